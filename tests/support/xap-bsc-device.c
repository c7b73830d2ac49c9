/*
 * xap-bsc-device: a BSC device for the tests, in plain C, with one
 * endpoint of each sort.
 *
 *   xap-bsc-device -i IF [-d LEVEL] CONTROL-FIFO [UID]
 *
 * Source acme.bsc.device, UID FF00B000 (or UID), and the endpoints
 *   01 dimmer   output level of 16 steps
 *   02 relay    output binary; the callback sets the state itself, as a
 *               device that drives its relay by hand, and takes it too
 *   03 display  output text; the callback refuses the text "no", sets
 *               "set by the device" itself and refuses "mine", and
 *               removes its own endpoint for "remove"
 *   04 temp     input level without a range, unit C, kind temperature
 * Each command an endpoint takes is printed as "took ID state=S level=L
 * text=T" (-1, -1 and (none) for what the command does not give). Lines
 * written to CONTROL-FIFO act as the device's own program would:
 *   level ID VALUE   set a level           unknown ID   mark an input unknown
 *   state ID on|off  set a state           text ID TEXT set a text
 *   add ID NAME      add a binary input    addnow ID NAME  and announce it
 *   announce ID      announce an endpoint  remove ID    remove one
 * each answered with "set ID: R", R being what the call returned, and
 *   infos SECONDS    repeat the infos every SECONDS, answered "infos: R";
 *   declare ID NAME DIRECTION TYPE RANGE  xapBscAddEndpoint with these
 *                    numbers, answered "declared ID: ok" or the errno's
 *                    name;
 *   nulls            every function with a null handle, answered "nulls:"
 *                    and what each returned.
 * Before xapInit it tries to add an endpoint and prints "before start:"
 * with the errno's name; it prints "ready" before the loop, or exits 1
 * when an endpoint is refused.
 */
#define _POSIX_C_SOURCE 200809L

#include "xap/bsc.h"
#include "xap/xap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char *interfaceName = "eth0";
static XapBscEndpoint *byId[256];
static char pending[512];
static size_t pendingLength = 0;

static const char *errnoName(int code) {
    switch (code) {
    case ENODEV: return "ENODEV";
    case EINVAL: return "EINVAL";
    case EEXIST: return "EEXIST";
    case ENOMEM: return "ENOMEM";
    default: return "other";
    }
}

static int onCommand(XapBscEndpoint *endpoint, XapBscValue *value,
                     void *userData) {
    const int id = xapBscGetId(endpoint);
    (void)userData;
    printf("took %02X state=%d level=%g text=%s\n", id,
           value->hasState ? (int)value->state : -1,
           value->hasLevel ? value->level : -1.0,
           value->text != NULL ? value->text : "(none)");
    if (id == 2 && value->hasState) xapBscSetState(endpoint, value->state);
    if (id != 3 || value->text == NULL) return 1;
    if (strcmp(value->text, "mine") == 0) {
        xapBscSetText(endpoint, "set by the device");
        return 0;
    }
    if (strcmp(value->text, "remove") == 0) {
        byId[id] = NULL;
        return xapBscRemoveEndpoint(endpoint) == 0;
    }
    return strcmp(value->text, "no") != 0;
}

static void declare(const char *line) {
    char name[64] = "";
    int id = 0, direction = 0, type = 0, range = 0;
    XapBscDeclaration declaration = {.name = name};
    XapBscEndpoint *endpoint;
    if (sscanf(line, "declare %d %63s %d %d %d", &id, name, &direction, &type,
               &range) != 5)
        return;
    declaration.id = id;
    declaration.direction = (XapBscDirection)direction;
    declaration.type = (XapBscType)type;
    declaration.range = range;
    errno = 0;
    endpoint = xapBscAddEndpoint(&declaration, NULL, NULL);
    if (endpoint != NULL && id >= 1 && id <= 255) byId[id] = endpoint;
    printf("declared %d: %s\n", id, endpoint != NULL ? "ok" : errnoName(errno));
}

static void nulls(void) {
    const XapBscValue value = {.hasState = 1, .state = XAP_BSC_ON};
    printf("nulls: %d %d %d %d %d %d %d %d %d %g %s %s %d %s %s\n",
           xapBscSet(NULL, &value), xapBscSetState(NULL, XAP_BSC_ON),
           xapBscSetLevel(NULL, 1), xapBscSetText(NULL, "x"),
           xapBscSetUnknown(NULL), xapBscRemoveEndpoint(NULL),
           xapBscAnnounce(NULL), xapBscSet(byId[2], NULL),
           (int)xapBscGetState(NULL), xapBscGetLevel(NULL),
           xapBscGetText(NULL) == NULL ? "(null)" : "?",
           xapBscGetName(NULL) == NULL ? "(null)" : "?", xapBscGetId(NULL),
           xapBscGetSource(NULL) == NULL ? "(null)" : "?",
           xapBscGetUID(NULL) == NULL ? "(null)" : "?");
}

static void control(const char *line) {
    char verb[16] = "", rest[300] = "";
    int id = 0, result = -2;
    if (sscanf(line, "infos %d", &id) == 1) {
        printf("infos: %d\n", xapBscSetInfoInterval(id));
        return;
    }
    if (strncmp(line, "declare ", 8) == 0) {
        declare(line);
        return;
    }
    if (strcmp(line, "nulls") == 0) {
        nulls();
        return;
    }
    if (sscanf(line, "%15s %d %299[^\n]", verb, &id, rest) < 2 || id < 1 ||
        id > 255)
        return;
    if (strcmp(verb, "add") == 0 || strcmp(verb, "addnow") == 0) {
        const XapBscDeclaration declaration = {.name = rest,
                                               .id = id,
                                               .direction = XAP_BSC_INPUT,
                                               .type = XAP_BSC_BINARY};
        byId[id] = xapBscAddEndpoint(&declaration, NULL, NULL);
        result = byId[id] != NULL;
        if (byId[id] != NULL && strcmp(verb, "addnow") == 0)
            result = xapBscAnnounce(byId[id]) == 0;
    } else if (byId[id] == NULL) {
        result = -2;
    } else if (strcmp(verb, "level") == 0) {
        result = xapBscSetLevel(byId[id], strtod(rest, NULL));
    } else if (strcmp(verb, "state") == 0) {
        result = xapBscSetState(byId[id],
                                strcmp(rest, "on") == 0 ? XAP_BSC_ON : XAP_BSC_OFF);
    } else if (strcmp(verb, "text") == 0) {
        result = xapBscSetText(byId[id], rest);
    } else if (strcmp(verb, "unknown") == 0) {
        result = xapBscSetUnknown(byId[id]);
    } else if (strcmp(verb, "announce") == 0) {
        result = xapBscAnnounce(byId[id]);
    } else if (strcmp(verb, "remove") == 0) {
        result = xapBscRemoveEndpoint(byId[id]);
        byId[id] = NULL;
    }
    printf("set %02X: %d\n", id, result);
}

/* Socket listener of the control FIFO: every whole line it holds. */
static void onControl(int fd, void *userData) {
    char *end;
    const ssize_t got =
        read(fd, pending + pendingLength, sizeof pending - 1 - pendingLength);
    (void)userData;
    if (got <= 0) return;
    pendingLength += (size_t)got;
    pending[pendingLength] = '\0';
    while ((end = strchr(pending, '\n')) != NULL) {
        *end = '\0';
        control(pending);
        pendingLength -= (size_t)(end + 1 - pending);
        memmove(pending, end + 1, pendingLength + 1);
    }
    if (pendingLength == sizeof pending - 1) pendingLength = 0;
}

int main(int argc, char *argv[]) {
    static const XapBscDeclaration declarations[] = {
        {.name = "dimmer", .id = 1, .direction = XAP_BSC_OUTPUT,
         .type = XAP_BSC_LEVEL, .range = 16},
        {.name = "relay", .id = 2, .direction = XAP_BSC_OUTPUT,
         .type = XAP_BSC_BINARY},
        {.name = "display", .id = 3, .direction = XAP_BSC_OUTPUT,
         .type = XAP_BSC_TEXT},
        {.name = "temp", .id = 4, .direction = XAP_BSC_INPUT,
         .type = XAP_BSC_LEVEL, .unit = "C", .kind = "temperature"},
    };
    size_t i;
    int fd;

    setvbuf(stdout, NULL, _IOLBF, 0);
    simpleCommandLine(argc, argv, &interfaceName);
    if (optind >= argc) return 2;
    /* Read and write: the FIFO never reads as ended between writers. */
    fd = open(argv[optind], O_RDWR | O_NONBLOCK);
    if (fd < 0) return 2;
    errno = 0;
    if (xapBscAddEndpoint(&declarations[0], NULL, NULL) == NULL)
        printf("before start: %s\n", errnoName(errno));
    xapInit("acme.bsc.device", optind + 1 < argc ? argv[optind + 1] : "FF00B000",
            interfaceName);
    if (gXAP == NULL) return 1;
    for (i = 0; i < sizeof declarations / sizeof declarations[0]; ++i) {
        byId[declarations[i].id] = xapBscAddEndpoint(&declarations[i], onCommand, NULL);
        if (byId[declarations[i].id] == NULL) return 1;
    }
    if (xapAddSocketListener(fd, onControl, NULL) == NULL) return 1;
    printf("ready\n");
    xapProcess();
    return 0;
}
