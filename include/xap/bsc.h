/*
 * xap/bsc.h - BSC endpoints of a device application.
 *
 * A device declares its endpoints once, after xapInit; the runtime then
 * answers xAPBSC.query with one xAPBSC.info per endpoint addressed, carries
 * out xAPBSC.cmd (asking the endpoint's callback first) with one
 * xAPBSC.event per endpoint that changed, announces every endpoint with an
 * xAPBSC.info, and sends an xAPBSC.event whenever the program sets a new
 * value. Each endpoint has a source address of its own, the device's with
 * ":NAME" after it, and a UID of its own, the device's with its ID as the
 * last two hex digits; the device keeps its one heartbeat.
 *
 * Each info and event carries one input.state or output.state block with
 * every parameter the endpoint has: State=ON, OFF, or ? while an input's
 * value is unknown (a level or text input is ON while known); a level
 * endpoint's Level=N/range (?/range while unknown); a text endpoint's
 * Text= (? while it has none); a measured value (a level input without a
 * range) as Text= with its number; then Unit=, Kind=, Category= and
 * Precision= when declared, keys that other applications ignore.
 * Commands are read in every form the schema allows: the block
 * output.state or output.state.N in any case, ID=* or the endpoint's two
 * hex digits, keys and values in any case, keys it does not know
 * ignored.
 *
 * Everything runs on the loop's thread, like the rest of the runtime.
 * Usable from C11 and C++; every symbol has C linkage.
 */
#ifndef XAP_BSC_H
#define XAP_BSC_H

#include "xap/xap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The enums below are the size of an int in C and C++ alike; C++ gives
 * them int as their type, so that whatever int a C caller stores in one
 * is a value the runtime reads and refuses, never undefined behaviour. */
#ifdef __cplusplus
#define XAP_BSC_ENUM(name) enum name : int
#else
#define XAP_BSC_ENUM(name) enum name
#endif

/* Direction: an input reports (a switch contact, a thermometer), an
 * output can also be commanded (a relay, a dimmer, a display). */
typedef XAP_BSC_ENUM(XapBscDirection) {
    XAP_BSC_INPUT = 0,
    XAP_BSC_OUTPUT = 1
} XapBscDirection;

/* What an endpoint holds: a state alone, a level, or a text. */
typedef XAP_BSC_ENUM(XapBscType) {
    XAP_BSC_BINARY = 0,
    XAP_BSC_LEVEL = 1,
    XAP_BSC_TEXT = 2
} XapBscType;

/* States. An input's value may be unknown (a probe unplugged, a failed
 * read): it is then sent as State=?, with Level=?/range or Text=?. */
typedef XAP_BSC_ENUM(XapBscState) {
    XAP_BSC_UNKNOWN = -1,
    XAP_BSC_OFF = 0,
    XAP_BSC_ON = 1
} XapBscState;

#undef XAP_BSC_ENUM

/* Limits of a declaration and of a text value, in bytes. */
#define XAP_BSC_NAME_MAX 63
#define XAP_BSC_UNIT_MAX 15
#define XAP_BSC_TEXT_MAX 255
/* The most steps a level range may have. */
#define XAP_BSC_RANGE_MAX 1000000

/* One endpoint, made by xapBscAddEndpoint and valid until
 * xapBscRemoveEndpoint (or the end of the process). Every function below
 * takes a null handle without harm: a setter returns -1, a getter its
 * "none" value. */
typedef struct XapBscEndpoint XapBscEndpoint;

/* What a device declares of an endpoint; best written with designated
 * initialisers (fields left out are 0 or null):
 *
 *   const XapBscDeclaration light = {.name = "light", .id = 1,
 *       .direction = XAP_BSC_OUTPUT, .type = XAP_BSC_LEVEL, .range = 100};
 *
 * The texts are copied: they need to last only for the call. */
typedef struct XapBscDeclaration {
    /* The sub-address: 1 to XAP_BSC_NAME_MAX printable ASCII characters
     * (dots allowed), without blanks, ':', '*', '>', '=', '{' or '}';
     * unique within the device without regard to case. */
    const char *name;
    /* The BSC ID, 1 to 255; unique within the device. */
    int id;
    XapBscDirection direction;
    XapBscType type;
    /* Levels only. The steps of the range: levels are whole numbers from
     * 0 to range, sent as "N/range". 0 gives an output 100 steps, and an
     * input no range: a measured value, any decimal number with up to
     * three decimals (a temperature), sent as a text ("Text=-3.25"). */
    int range;
    /* Optional (null: none), up to XAP_BSC_UNIT_MAX printable ASCII
     * characters without blanks, '=', '{' or '}': the unit of a level
     * ("C", "%", "hPa") and the kind of quantity ("temperature",
     * "humidity"), sent as Unit= and Kind= in every info and event. */
    const char *unit;
    const char *kind;
    /* Optional, as unit and kind: what the endpoint is to a controller
     * that sorts them ("diagnostic": the device's own health, such as its
     * CPU use, rather than what it measures), sent as Category=. */
    const char *category;
    /* The decimals worth showing of a measured value, 0 to 6, sent as
     * Precision= when hasPrecision is not 0. */
    int hasPrecision;
    int precision;
} XapBscDeclaration;

/* A value, or the part of one that a command asks for: each field is used
 * only when its has... flag (or, for text, the pointer) says so. */
typedef struct XapBscValue {
    int hasState;
    XapBscState state; /* XAP_BSC_OFF or XAP_BSC_ON; a toggle is resolved */
    int hasLevel;
    double level; /* steps of the range, or the measured value */
    const char *text; /* null: none */
} XapBscValue;

/* Called once for each output that a command reaches, with what the
 * command asks of it (the fields it names; the others are not set).
 *
 * A block with ID=* gives each output the keys it has (the state alone to
 * a relay); one ID names an endpoint that must have them all. Blocks of
 * one command that reach the same endpoint make one change, each key as
 * the last block that gives it says (State=toggle flips the state the
 * endpoint has before the command): one call, at most one event.
 *
 * The callback may change *value (lower a level, say; a text it points
 * value->text at need last only until it returns) and returns 1 to take
 * it, 0 to refuse it. value->text points into the received message and is
 * valid only during the call: copy it to keep it. Once the callback
 * returns, a value taken is set on the endpoint (a value that does not
 * fit it is logged at err and left out), and when the endpoint's value
 * is not what it was before the call, one xAPBSC.event goes out. The
 * callback may call the setters on its own endpoint: they take effect at
 * once (the getters see them) but send no event of their own; their
 * change goes out in that one event, together with what *value sets when
 * the callback returns 1. Setters on other endpoints send their events
 * as ever. A null callback takes every command. */
typedef int (*xapBscCommandCallback)(XapBscEndpoint *endpoint,
                                     XapBscValue *value, void *userData);

/* Declares an endpoint of the device started by xapInit; callback (may
 * be null) and userData are kept for its commands.
 *
 * Its xAPBSC.info goes out at the end of the loop's next pass (so values
 * set before the loop runs are in it, and send no event), or at once with
 * xapBscAnnounce; an endpoint added later is announced the same way. A
 * query or command that reaches the device before then (one that owns
 * port 3639 hears the network from its start) announces it at once and
 * is answered. An input starts
 * unknown, an output off (level 0, no text). Its UID is the device's
 * with the ID as the last two hex digits, which is why the device's UID
 * must end in 00 (its own).
 *
 * Returns the endpoint, or null with errno set (and a line at err):
 *   ENODEV  xapInit has not started the runtime;
 *   EINVAL  declaration is null or not valid (a bad name, unit, kind or
 *           category, an ID outside 1 to 255, a direction or type not one
 *           of the enums, a range outside 0 to XAP_BSC_RANGE_MAX, a
 *           precision outside 0 to 6, an address too long), or the
 *           device's UID does not end in 00;
 *   EEXIST  the ID or the name is the device's already;
 *   ENOMEM  memory ran out. */
XapBscEndpoint *xapBscAddEndpoint(const XapBscDeclaration *declaration,
                                  xapBscCommandCallback callback,
                                  void *userData);

/* Removes an endpoint: it answers no query or command from now on and
 * sends nothing more (BSC has no message for an endpoint gone), and its
 * ID and name are free for another. The handle is not valid after the
 * call, nor are the texts its getters returned; a callback may remove
 * its own endpoint or another (the memory goes once the command is
 * done). Returns 0, or -1 (errno EINVAL) for a null handle. */
int xapBscRemoveEndpoint(XapBscEndpoint *endpoint);

/* Sends the endpoint's xAPBSC.info now rather than at the end of the
 * loop's pass, and from now on it answers queries and commands; for an
 * endpoint announced already, its info again. Returns 0, or -1 for a
 * null handle (errno EINVAL) or when the message could not be sent. */
int xapBscAnnounce(XapBscEndpoint *endpoint);

/* Sets the fields of value that it gives: a state to an output or a
 * binary input; a level to a level endpoint, rounded to a whole step of
 * its range, or to three decimals without one; a text of 1 to
 * XAP_BSC_TEXT_MAX bytes, none below 0x20 or 0x7F, not starting with a
 * blank, to a text endpoint (copied). When the value changed and the
 * endpoint is announced, one xAPBSC.event goes out (inside the
 * endpoint's own command callback, with the callback's one event). A
 * value that does not fit the endpoint changes nothing.
 * Returns 1 when the value changed, 0 when it was already so, -1 (errno
 * EINVAL) when it does not fit (logged at err) or a handle or value is
 * null. */
int xapBscSet(XapBscEndpoint *endpoint, const XapBscValue *value);

/* xapBscSet with a state alone: XAP_BSC_ON or XAP_BSC_OFF. */
int xapBscSetState(XapBscEndpoint *endpoint, XapBscState state);

/* xapBscSet with a level alone: steps of the range, or a measured
 * value. */
int xapBscSetLevel(XapBscEndpoint *endpoint, double level);

/* xapBscSet with a text alone; -1 for a null text. */
int xapBscSetText(XapBscEndpoint *endpoint, const char *text);

/* Marks an input's value unknown (State=?), with an event as xapBscSet
 * sends one. Returns 1 when it was known, 0 when it was unknown already,
 * -1 (errno EINVAL) for an output, which is always known, or a null
 * handle. */
int xapBscSetUnknown(XapBscEndpoint *endpoint);

/* Every announced endpoint's xAPBSC.info goes out again every
 * XAP_BSC_INFO_INTERVAL seconds unless the device sets another interval,
 * so that a controller that starts later learns every value without a
 * query. xapBscSetInfoInterval takes 1 to 86400 seconds, or 0 for never,
 * counted from the call; it returns 0, or -1 (nothing changed) for a value
 * out of range or when memory runs out. */
#define XAP_BSC_INFO_INTERVAL 300
int xapBscSetInfoInterval(int seconds);

/* The endpoint's state: XAP_BSC_ON or XAP_BSC_OFF; XAP_BSC_UNKNOWN for an
 * input whose value is not known, or a null handle. A level or text input
 * whose value is known is XAP_BSC_ON, as its infos say. */
XapBscState xapBscGetState(const XapBscEndpoint *endpoint);

/* The endpoint's level: steps of its range or the measured value; 0
 * before one is set, for an endpoint without a level, or a null
 * handle. */
double xapBscGetLevel(const XapBscEndpoint *endpoint);

/* The endpoint's text, null before one is set or for a null handle. It is
 * the endpoint's own copy, valid until its text changes (a setter or a
 * command) or the endpoint is removed: copy it to keep it. */
const char *xapBscGetText(const XapBscEndpoint *endpoint);

/* The endpoint's name as declared; null for a null handle. Valid until
 * the endpoint is removed. */
const char *xapBscGetName(const XapBscEndpoint *endpoint);

/* The endpoint's BSC ID, 1 to 255; 0 for a null handle. */
int xapBscGetId(const XapBscEndpoint *endpoint);

/* The endpoint's own source address, the device's with ":NAME" after it;
 * null for a null handle. Valid until the endpoint is removed. */
const char *xapBscGetSource(const XapBscEndpoint *endpoint);

/* The endpoint's own UID, the device's with the ID as its last two hex
 * digits; null for a null handle. Valid until the endpoint is removed. */
const char *xapBscGetUID(const XapBscEndpoint *endpoint);

#ifdef __cplusplus
}
#endif

#endif /* XAP_BSC_H */
