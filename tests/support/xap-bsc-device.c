/*
 * xap-bsc-device: a BSC device for the tests, in plain C, with one
 * endpoint of each sort.
 *
 *   xap-bsc-device -i IF [-d LEVEL] CONTROL-FIFO
 *
 * Source acme.bsc.device, UID FF00B000, and the endpoints
 *   01 dimmer   output level of 16 steps
 *   02 relay    output binary
 *   03 display  output text; the callback refuses the text "no"
 *   04 temp     input level without a range, unit C, kind temperature
 * Each command an endpoint takes is printed as "took ID state=S level=L
 * text=T" (-1, -1 and (none) for what the command does not give). Lines
 * written to CONTROL-FIFO act as the device's own program would:
 *   level ID VALUE   set a level           unknown ID   mark an input unknown
 *   state ID on|off  set a state           text ID TEXT set a text
 *   add ID NAME      add a binary input
 * each answered with "set ID: R", R being what the call returned, and
 *   infos SECONDS    repeat the infos every SECONDS, answered "infos: R".
 * It
 * prints "ready" before the loop.
 */
#define _POSIX_C_SOURCE 200809L

#include "xap/bsc.h"
#include "xap/xap.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char *interfaceName = "eth0";
static XapBscEndpoint *byId[256];
static char pending[512];
static size_t pendingLength = 0;

static int onCommand(XapBscEndpoint *endpoint, XapBscValue *value,
                     void *userData) {
    (void)userData;
    printf("took %02X state=%d level=%g text=%s\n", xapBscGetId(endpoint),
           value->hasState ? value->state : -1,
           value->hasLevel ? value->level : -1.0,
           value->text != NULL ? value->text : "(none)");
    return value->text == NULL || strcmp(value->text, "no") != 0;
}

static void control(const char *line) {
    char verb[16] = "", rest[300] = "";
    int id = 0, result = -2;
    if (sscanf(line, "infos %d", &id) == 1) {
        printf("infos: %d\n", xapBscSetInfoInterval(id));
        return;
    }
    if (sscanf(line, "%15s %d %299[^\n]", verb, &id, rest) < 2 || id < 1 ||
        id > 255)
        return;
    if (strcmp(verb, "add") == 0) {
        const XapBscDeclaration declaration = {
            rest, id, XAP_BSC_INPUT, XAP_BSC_BINARY, 0, NULL, NULL};
        byId[id] = xapBscAddEndpoint(&declaration, NULL, NULL);
        result = byId[id] != NULL;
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
        {"dimmer", 1, XAP_BSC_OUTPUT, XAP_BSC_LEVEL, 16, NULL, NULL},
        {"relay", 2, XAP_BSC_OUTPUT, XAP_BSC_BINARY, 0, NULL, NULL},
        {"display", 3, XAP_BSC_OUTPUT, XAP_BSC_TEXT, 0, NULL, NULL},
        {"temp", 4, XAP_BSC_INPUT, XAP_BSC_LEVEL, 0, "C", "temperature"},
    };
    size_t i;
    int fd;

    setvbuf(stdout, NULL, _IOLBF, 0);
    simpleCommandLine(argc, argv, &interfaceName);
    if (optind >= argc) return 2;
    /* Read and write: the FIFO never reads as ended between writers. */
    fd = open(argv[optind], O_RDWR | O_NONBLOCK);
    if (fd < 0) return 2;
    xapInit("acme.bsc.device", "FF00B000", interfaceName);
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
