/*
 * xap/xap.h - the xAP endpoint runtime and message handling.
 *
 * One endpoint context per process, reached through gXAP. Start-up fills it
 * (xapInit, or the hub's own start-up), listeners and timers are registered
 * with the event loop, and xapProcess runs the loop on the calling thread.
 * Every callback runs on that thread; nothing here is thread-safe.
 *
 * Usable from C11 and C++; every symbol has C linkage.
 */
#ifndef XAP_XAP_H
#define XAP_XAP_H

#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Constants
 */

/* The xAP broadcast port; the hub owns it on its host. */
#define XAP_PORT 3639
/* Loopback ports tried, in order, when XAP_PORT is taken. */
#define XAP_PORT_FIRST_LOCAL 3640
#define XAP_PORT_LAST_LOCAL 4638
/* Size of a message text buffer; a message holds at most XAP_DATA_LEN - 1
 * bytes, and the buffer has one more byte for its terminator. */
#define XAP_DATA_LEN 1500
/* Elements of a parsed message's table. */
#define XAP_MAX_MSG_ELEMENTS 150
/* Heartbeat period of the hub and of device applications, in seconds. */
#define XAP_HEARTBEAT_SECS 60

/* Message types, decided by the name of a message's first block. */
#define MSG_TYPE_NONE 0
#define MSG_TYPE_HEARTBEAT 1
#define MSG_TYPE_HEADER 2
#define MSG_TYPE_CONFIG_REQUEST 3
#define MSG_TYPE_CACHE_REQUEST 4
#define MSG_TYPE_CONFIG_REPLY 5
#define MSG_TYPE_CACHE_REPLY 6

/* Log levels, most severe first; labels emg alr crt err wrn ntc inf dbg. */
#define XAP_LOG_EMG 0
#define XAP_LOG_ALR 1
#define XAP_LOG_CRT 2
#define XAP_LOG_ERR 3
#define XAP_LOG_WRN 4
#define XAP_LOG_NTC 5
#define XAP_LOG_INF 6
#define XAP_LOG_DBG 7

/* ------------------------------------------------------------------------
 * Records
 */

/* One element of a parsed message: every pointer points into the raw text
 * of the ParsedMessage that was parsed. key and value are both null for
 * the element that stands for a block without pairs. */
typedef struct MessageElement {
    char *section;
    char *key;
    char *value;
} MessageElement;

/* A message text and its element table. raw holds at most XAP_DATA_LEN - 1
 * bytes and a terminator; parsing writes terminators into it. */
typedef struct ParsedMessage {
    int32_t rawLength;
    char raw[XAP_DATA_LEN + 1];
    int32_t elementCount;
    MessageElement elements[XAP_MAX_MSG_ELEMENTS];
} ParsedMessage;

typedef void (*xapSocketCallback)(int fd, void *userData);
typedef void (*xapTimeoutCallback)(int interval, void *userData);
typedef void (*xapFilterCallback)(void *userData);

/* A descriptor watched by the event loop. The loop waits for it to become
 * readable and, while wantWrite is not 0, also writable; before each
 * callback it sets ready to what the descriptor is (XAP_READY_ bits). */
typedef struct SocketListener {
    int fd;
    void *userData;
    xapSocketCallback callback;
    struct SocketListener *next;
    int wantWrite;
    int ready;
} SocketListener;

#define XAP_READY_READ 1
#define XAP_READY_WRITE 2

/* A periodic timer; interval in whole seconds. nextDue is in whole seconds
 * of CLOCK_MONOTONIC (tv_sec of clock_gettime(CLOCK_MONOTONIC)), not a
 * wall-clock time as time() gives it: steps of the wall clock do not move
 * timers. 0 means due at once. */
typedef struct TimeoutAction {
    xapTimeoutCallback callback;
    void *userData;
    int interval;
    time_t nextDue;
    struct TimeoutAction *next;
} TimeoutAction;

/* One filter condition; the three texts are owned copies. */
typedef struct XapFilter {
    char *section;
    char *key;
    char *value;
    struct XapFilter *next;
} XapFilter;

/* A registered filter action; it owns its filter list. */
typedef struct FilterAction {
    xapFilterCallback callback;
    void *userData;
    XapFilter *filters;
    struct FilterAction *next;
} FilterAction;

/* The endpoint context. Made once at start-up and never released. */
typedef struct XapEndpoint {
    char *sourceAddr;
    char *uidText;
    int32_t listenPort;
    int listenSocket;
    char *interfaceIp;
    struct sockaddr_in broadcastAddr;
    int broadcastSocket;
    ParsedMessage lastMessage;
    SocketListener *socketListeners;
    TimeoutAction *timeoutActions;
    FilterAction *filterActions;
} XapEndpoint;

/* The process's endpoint context; null until start-up. */
extern XapEndpoint *gXAP;

/* Filter values meaning "present with any value" and "absent". Each points
 * to a constant string equal to its own name; filters recognise them by
 * text. xapGetValueF returns XAP_FILTER_ANY for a key-less look-up that
 * finds a block without pairs. */
extern const char *const XAP_FILTER_ANY;
extern const char *const XAP_FILTER_ABSENT;

/* ------------------------------------------------------------------------
 * Log writer
 */

/* Sets the log threshold: levels above it print nothing. No range check. */
void setLoglevel(int level);
/* The current threshold; 3 (err) until set. */
int getLoglevel(void);
/* Writes "[label][file:line:func] message\n" on standard output when level
 * is at or below the threshold. The message is cut to 2047 characters. */
void log_write_ex(int level, const char *file, int line, const char *func,
                  const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

/* Logs with the caller's own file, line and function. The arguments are
 * not evaluated when the level is above the threshold, so a filtered
 * line costs one comparison. */
#define xapLog(level, ...)                                                \
    do {                                                                  \
        const int xapLevel_ = (level);                                    \
        if (xapLevel_ <= getLoglevel())                                   \
            log_write_ex(xapLevel_, __FILE__, __LINE__, __func__,         \
                         __VA_ARGS__);                                    \
    } while (0)

/* Reports a failed system call: "errno %d (%s)" with the current errno,
 * then the caller's line naming what failed, both at one level and from
 * one source line. */
#define xapLogErrno(level, ...)                                           \
    do {                                                                  \
        const int xapErrno_ = errno;                                      \
        log_write_ex((level), __FILE__, __LINE__, __func__,               \
                     "errno %d (%s)", xapErrno_, strerror(xapErrno_));    \
        log_write_ex((level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)

/* ------------------------------------------------------------------------
 * Endpoint context and network set-up
 */

/* The context's own texts; callers neither change nor free them. Only
 * valid after start-up. */
char *xapGetSource(void);
char *xapGetUID(void);
char *xapGetIP(void);

/* Opens the transmit socket (broadcasting allowed), reads the interface's
 * address and netmask and fills in the subnet broadcast address on port
 * 3639. A null interfaceName means "eth0". *interfaceIp gets a heap
 * buffer of 16 bytes, room for any dotted quad, so that the interface
 * watcher can rewrite it in place. Returns only on success: any failure
 * is logged at crt and ends the process with status 1. */
void discoverBroadcastNetwork(struct sockaddr_in *broadcastAddr,
                              int *broadcastSocket, char **interfaceIp,
                              const char *interfaceName);

/* Opens the non-blocking receive socket and binds it to port 3639 of the
 * wildcard address or, when that is taken, to the first free loopback
 * port from 3640 to 4638. Returns only when a port was bound; otherwise
 * logs at crt and ends the process with status 1. The third argument is
 * not used. */
void discoverHub(int32_t *listenPort, int *listenSocket,
                 struct sockaddr_in *unused);

/* Called by the interface watcher: hasAddress 1 after the interface's
 * IPv4 address or netmask changed or came back (interfaceIp and
 * broadcastAddr of the context already hold the new values), 0 when it
 * lost its address (the context keeps the last values). */
typedef void (*xapInterfaceCallback)(int hasAddress, void *userData);

/* Follows the interface's IPv4 address for the rest of the process, from
 * a listener for the system's address events or, where those cannot be
 * had, a timer that asks every 2 seconds. A change rewrites interfaceIp
 * in place and the broadcast address, with SIGTERM and SIGINT blocked,
 * is logged at ntc, and makes the heartbeat timer due a second later; the
 * loss of the address is logged once at wrn, and until an address is back
 * the heartbeat timer sends nothing. callback may be null.
 * xapInit calls it; call it once, after discoverBroadcastNetwork. */
void xapFollowInterface(const char *interfaceName,
                        xapInterfaceCallback callback, void *userData);
/* 1 when the interface exists and has an IPv4 address and netmask, else
 * 0. Logs nothing. */
int xapInterfaceHasAddress(const char *interfaceName);
/* Returns once xapInterfaceHasAddress would give 1, however long that
 * takes, calling tick (may be null) about once a second meanwhile. Logs
 * nothing. */
void xapWaitForInterface(const char *interfaceName, void (*tick)(void));

/* Reads the hub-style options -i/--interface, -d/--debug, -h/--help and
 * -V/--version. -i replaces *interfaceName with a heap copy; -h prints the
 * usage text and ends the process with status 1; -V prints the program's
 * name and the version ("xap-example-lamp 1.2.3") and ends it with
 * status 0. */
void simpleCommandLine(int argc, char *argv[], char **interfaceName);

/* ------------------------------------------------------------------------
 * Event loop, socket listeners and timers
 */

/* Registers fd with the loop. A negative descriptor, or one the read set
 * cannot hold (FD_SETSIZE or more), is refused: logged at err, null
 * returned. Null also when memory runs out. */
SocketListener *xapAddSocketListener(int fd, xapSocketCallback callback,
                                     void *userData);
/* The newest listener for fd, or null. */
SocketListener *xapFindSocketListenerByFD(int fd);
/* Unlinks and frees the listener; returns its user data. A listener may
 * delete itself or any other listener from inside its callback. */
void *xapDelSocketListener(SocketListener *listener);
/* Asks the loop to wait for the listener's descriptor to become writable
 * too (on not 0), or for readable alone (0, as every listener starts).
 * The callback is then also called when the descriptor can take bytes. */
void xapSetSocketListenerWrite(SocketListener *listener, int on);

/* Registers a periodic timer, due at once. An interval of 0 or less is
 * logged at crt and ends the process with status 1. Returns the node, or
 * null when memory runs out. */
TimeoutAction *xapAddTimeoutAction(xapTimeoutCallback callback, int interval,
                                   void *userData);
TimeoutAction *xapFindTimeoutByFunc(xapTimeoutCallback callback);
TimeoutAction *xapFindTimeoutByUserData(void *userData);
/* Moves the timer's next run to one full interval from now. */
void xapTimeoutReset(TimeoutAction *timeout);
/* Unlinks and frees the timer; returns its user data. Safe from inside
 * any timer callback, its own included. */
void *xapDelTimeoutAction(TimeoutAction *timeout);
/* Deletes the newest timer with this callback, if there is one. */
void xapDelTimeoutActionByFunc(xapTimeoutCallback callback);
/* Runs every due timer once. */
void timeoutDispatch(void);

/* Runs the loop until gXAP is null or a signal interrupts its wait. A
 * SIGINT or SIGTERM handled by termHandler while a callback runs ends the
 * loop too, at the start of its next pass. */
void xapProcess(void);

/* ------------------------------------------------------------------------
 * Transmit and heartbeats
 */

/* Broadcasts the text, without its terminator, as one datagram to the
 * context's broadcast address. Returns 0 when the datagram was handed to
 * the network, -1 when the send failed (logged at err). */
int xapSend(const char *msg);
/* Timer callback: broadcasts an alive heartbeat carrying interval. */
void heartbeatHandler(int interval, void *userData);
/* Signal handler: broadcasts a stop heartbeat; async-signal-safe. The
 * "send" log line for it is written later by the loop's thread. */
void termHandler(int signum);

/* ------------------------------------------------------------------------
 * Device start-up
 */

/* Starts the endpoint: uid must be exactly 8 characters (else crt and
 * exit status 1, before anything else), interfaceName may be null
 * ("eth0"). Registers the heartbeat and the receive handler and installs
 * termHandler for SIGTERM and SIGINT. Does not run the loop. When memory
 * runs out: for the context itself, returns at once with gXAP still null
 * and nothing logged; for its texts, logs "Out of memory" at crt and ends
 * the process with status 1; for the heartbeat timer, the receive
 * listener or the interface watch, logs "Out of memory" at err and goes
 * on without it. */
void xapInit(const char *source, const char *uid, const char *interfaceName);
/* Reads "uid" from section and "instance" from section "xap" of iniFile,
 * builds the UID "FF<4 digits>00" and the source address
 * prefix.[instance.]name, and calls xapInit. */
void xapInitFromINI(const char *section, const char *prefix,
                    const char *name, const char *defaultUid,
                    const char *interfaceName, const char *iniFile);

/* ------------------------------------------------------------------------
 * Parsed message and parser
 */

/* Parses msg->raw (msg->rawLength bytes, at most 1500 examined; none when
 * negative) in place: writes terminators into raw and points the elements
 * into it; allocates and copies nothing. Returns the number of elements.
 * When the 150th element is stored (a pair, or a block without pairs),
 * logs "Dropping key/section pairs" at ntc and ignores the rest. */
int parseMsgF(ParsedMessage *msg);
int parseMsg(void);
/* The value of key in block section (both without regard to case), the
 * first match; with a null key, XAP_FILTER_ANY when the message has a
 * block of that name without pairs. Null when nothing matches. The text
 * belongs to the message and lasts until its raw text is overwritten.
 * Logs the question and the value found at dbg ("(none)" for a null key
 * or value). */
char *xapGetValueF(const ParsedMessage *msg, const char *section,
                   const char *key);
char *xapGetValue(const char *section, const char *key);
/* 1 when the value found equals value without regard to case, else 0
 * (also when nothing is found). */
int xapIsValueF(const ParsedMessage *msg, const char *section,
                const char *key, const char *value);
int xapIsValue(const char *section, const char *key, const char *value);
/* One of the MSG_TYPE_ codes, by the name of the first element's block
 * without regard to case; MSG_TYPE_NONE without elements. */
int xapGetTypeF(const ParsedMessage *msg);
int xapGetType(void);

/* ------------------------------------------------------------------------
 * Message writer and normaliser
 */

/* Writes the element table back as message text into buffer (size bytes,
 * terminator included), leaving out every block named without (no regard
 * to case; null leaves out nothing). Returns the length of the complete
 * text; when that is size or more the buffer holds its first size - 1
 * bytes and a terminator. A size of 0 or less writes nothing. */
int parsedMsgToRawWithoutSectionF(const ParsedMessage *msg, char *buffer,
                                  int size, const char *without);
int parsedMsgToRawF(const ParsedMessage *msg, char *buffer, int size);
int parsedMsgToRaw(char *buffer, int size);
int parsedMsgToRawWithoutSection(char *buffer, int size, const char *without);
/* Completes a short message with the endpoint's standard header (v=12,
 * hop=1, the endpoint's uid and source, the short header's class and
 * target); only the first 1499 bytes of the short text are read, and the
 * result is cut to 1499 bytes. Returns a heap text that the caller frees
 * with free, or null: when the short text (or a null one) has no class in
 * an xap-header block, logged at err as "Missing mandatory class element",
 * and when memory runs out. */
char *fillShortXap(const char *shortMsg);
/* Lower-cases block names, keys, the header's source, target and class,
 * and the state values of xapbsc messages, in place. */
void xapLowerMessageF(ParsedMessage *msg);
void xapLowerMessage(void);
/* Lower-cases ASCII letters in place; null is left alone. Returns str. */
char *xapLowerString(char *str);

/* ------------------------------------------------------------------------
 * Filters and receive dispatch
 */

/* Pushes a new filter with copies of the three texts at the head of
 * *list and returns it; logs them at inf. Null, logged at err and with
 * *list unchanged, when memory runs out or an argument is null. */
XapFilter *xapAddFilter(XapFilter **list, const char *section,
                        const char *key, const char *value);
/* Registers callback for messages that every filter of the list matches,
 * at the head of the context's list; logs the first filter and userData at
 * inf. The action owns the list from now on. Null, logged at err, when
 * memory runs out; the list then stays the caller's. */
FilterAction *xapAddFilterAction(xapFilterCallback callback,
                                 XapFilter *filters, void *userData);
/* Unlinks and frees the action and its filters; returns its user data,
 * or null for an action that is not registered. Safe from inside any
 * filter callback, for its own action or any other: a running dispatch
 * then skips the removed action. */
void *xapDelFilterAction(FilterAction *action);
/* Removes every action with this user data; returns how many. Safe from
 * inside a filter callback. */
int xapDelFilterActionForUserData(void *userData);
/* Frees a filter list that was never handed to an action. */
void xapFreeFilterList(XapFilter *filters);
/* 1 when every filter holds for the context's lastMessage (an empty list
 * always holds), else 0. Values XAP_FILTER_ANY and XAP_FILTER_ABSENT are
 * recognised by exact text. */
int xapCompareFilters(const XapFilter *filters);
/* 1 when address matches pattern ('*' one level, '>' up to the
 * subaddress; a null or empty pattern matches everything), else 0. */
int xapFilterAddrSubaddress(const char *pattern, const char *address);
/* Calls every action whose filters hold for lastMessage, newest first,
 * each once. Actions added by a callback wait for the next message. */
void filterDispatch(void);
/* Reads one datagram into lastMessage; returns its byte count or the
 * failed receive's result (logged at err). */
int readXapData(void);
/* Socket listener of a device's receive socket: read, parse, dispatch. */
void handleXapPacket(int fd, void *userData);

/* A program's look at each datagram the endpoint's socket receives (what
 * the hub relays), before the runtime parses it: its bytes (length of
 * them, terminated at bytes[length]), which last until the callback
 * returns. Return not 0 to have the runtime go on with it as with any
 * datagram (into lastMessage, parsed, dispatched to the filter actions),
 * 0 to end it there. */
typedef int (*xapDatagramCallback)(const char *bytes, int length,
                                   void *userData);
/* Around the datagrams of one wake-up that brought more than one: called
 * with begin 1 before the first is offered and with begin 0 after the
 * last one's dispatch. */
typedef void (*xapDatagramBatchCallback)(int begin, void *userData);
/* Gives the datagrams to onDatagram from now on (and the batches to
 * onBatch, which may be null), replacing any earlier callback; the
 * receive listener then reads every datagram waiting, at most 64, at each
 * wake-up. A null onDatagram gives them back to the runtime alone, one a
 * wake-up. Safe from inside the callbacks; a change takes effect with the
 * next datagram. Returns 0, or -1 when the memory for the reads cannot be
 * had (logged at err; nothing changes). */
int xapSetDatagramCallback(xapDatagramCallback onDatagram,
                           xapDatagramBatchCallback onBatch, void *userData);

/* ------------------------------------------------------------------------
 * Shared helpers, declared for every program. libxap defines them itself
 * when the C library it was built with has none (glibc before 2.38), so a
 * program may use them whatever its own C library and compiler options.
 * In C++ the declaration matches glibc's, which cannot throw.
 */
#if defined(__cplusplus) && defined(__GLIBC__)
#define XAP_STRL_NOTHROW noexcept(true)
#else
#define XAP_STRL_NOTHROW
#endif
/* Copies at most size - 1 characters, always terminated when size is not
 * 0; returns strlen(src). A result of size or more means the text was cut. */
size_t strlcpy(char *dst, const char *src, size_t size) XAP_STRL_NOTHROW;
/* Appends within size, terminated; returns the old length of dst (at most
 * size) plus strlen(src). */
size_t strlcat(char *dst, const char *src, size_t size) XAP_STRL_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* XAP_XAP_H */
