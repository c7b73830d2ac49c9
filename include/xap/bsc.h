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
 * Everything runs on the loop's thread, like the rest of the runtime.
 * Usable from C11 and C++; every symbol has C linkage.
 */
#ifndef XAP_BSC_H
#define XAP_BSC_H

#include "xap/xap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Direction: an input reports (a switch contact, a thermometer), an
 * output can also be commanded (a relay, a dimmer, a display). */
#define XAP_BSC_INPUT 0
#define XAP_BSC_OUTPUT 1

/* What an endpoint holds: a state alone, a level, or a text. */
#define XAP_BSC_BINARY 0
#define XAP_BSC_LEVEL 1
#define XAP_BSC_TEXT 2

/* States. An input's value may be unknown (a probe unplugged, a failed
 * read): it is then sent as State=?, with Level=?/range or Text=?. */
#define XAP_BSC_OFF 0
#define XAP_BSC_ON 1
#define XAP_BSC_UNKNOWN (-1)

/* Limits of a declaration and of a text value, in bytes. */
#define XAP_BSC_NAME_MAX 63
#define XAP_BSC_UNIT_MAX 15
#define XAP_BSC_TEXT_MAX 255
/* The most steps a level range may have. */
#define XAP_BSC_RANGE_MAX 1000000

/* One endpoint; made by xapBscAddEndpoint, kept for the life of the
 * process. */
typedef struct XapBscEndpoint XapBscEndpoint;

/* What a device declares of an endpoint. The texts are copied. */
typedef struct XapBscDeclaration {
    /* The sub-address: 1 to XAP_BSC_NAME_MAX printable ASCII characters
     * (dots allowed), without blanks, ':', '*', '>', '=', '{' or '}'. */
    const char *name;
    /* The BSC ID, 1 to 255; unique within the device. */
    int id;
    int direction; /* XAP_BSC_INPUT or XAP_BSC_OUTPUT */
    int type;      /* XAP_BSC_BINARY, XAP_BSC_LEVEL or XAP_BSC_TEXT */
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
} XapBscDeclaration;

/* A value, or the part of one that a command asks for: each field is used
 * only when its has... flag (or, for text, the pointer) says so. */
typedef struct XapBscValue {
    int hasState;
    int state; /* XAP_BSC_OFF or XAP_BSC_ON; a toggle is already resolved */
    int hasLevel;
    double level; /* steps of the range, or the measured value */
    const char *text; /* null: none */
} XapBscValue;

/* Called for each output a command reaches, with what the command asks
 * of it (for the fields it names; the others are not set). A block with
 * ID=* gives each output the keys it has (the state alone to a relay);
 * one ID names an endpoint that must have them all. The callback
 * may change *value (lower a level, say) and returns 1 to take it, 0 to
 * refuse it. Once taken, the runtime sets the endpoint's value and, when
 * it changed, sends one xAPBSC.event. A null callback takes every
 * command. */
typedef int (*xapBscCommandCallback)(XapBscEndpoint *endpoint,
                                     XapBscValue *value, void *userData);

/* Declares an endpoint of the device started by xapInit. Its xAPBSC.info
 * goes out at the end of the loop's next pass (so values set before the
 * loop runs are in it, and send no event); an endpoint added later is
 * announced the same way. An input starts unknown, an output off (level
 * 0, no text). Null, logged at err, when the runtime is not started, the
 * declaration is not valid (a bad name, unit or kind, an ID out of range
 * or taken, a name taken, a range out of bounds) or memory runs out. */
XapBscEndpoint *xapBscAddEndpoint(const XapBscDeclaration *declaration,
                                  xapBscCommandCallback callback,
                                  void *userData);

/* Set the fields of value that it gives (a state to an output or binary
 * input; a level to a level endpoint, rounded to a whole step of its
 * range, or to three decimals without one; a text of 1 to XAP_BSC_TEXT_MAX
 * bytes, none below 0x20 or 0x7F, not starting with a blank, to a text
 * endpoint) and, when the value changed and the endpoint is announced,
 * send one xAPBSC.event. A value that does not fit the endpoint changes
 * nothing. Return 1 when the value changed, 0 when it was already so, -1
 * when it does not fit (logged at err). */
int xapBscSet(XapBscEndpoint *endpoint, const XapBscValue *value);
int xapBscSetState(XapBscEndpoint *endpoint, int state);
int xapBscSetLevel(XapBscEndpoint *endpoint, double level);
int xapBscSetText(XapBscEndpoint *endpoint, const char *text);
/* Marks an input's value unknown, as xapBscSet does (-1 for an output). */
int xapBscSetUnknown(XapBscEndpoint *endpoint);

/* Every announced endpoint's xAPBSC.info goes out again every
 * XAP_BSC_INFO_INTERVAL seconds unless the device sets another interval,
 * so that a controller that starts later learns every value without a
 * query. xapBscSetInfoInterval takes 1 to 86400 seconds, or 0 for never,
 * counted from the call; it returns 0, or -1 (nothing changed) for a value
 * out of range or when memory runs out. */
#define XAP_BSC_INFO_INTERVAL 300
int xapBscSetInfoInterval(int seconds);

/* The endpoint's value: XAP_BSC_UNKNOWN for an input not known, its
 * level (0 before one is set), its text (null before one is set). */
int xapBscGetState(const XapBscEndpoint *endpoint);
double xapBscGetLevel(const XapBscEndpoint *endpoint);
const char *xapBscGetText(const XapBscEndpoint *endpoint);
/* Its declaration: the name, the ID, its own source address and UID. */
const char *xapBscGetName(const XapBscEndpoint *endpoint);
int xapBscGetId(const XapBscEndpoint *endpoint);
const char *xapBscGetSource(const XapBscEndpoint *endpoint);
const char *xapBscGetUID(const XapBscEndpoint *endpoint);

#ifdef __cplusplus
}
#endif

#endif /* XAP_BSC_H */
