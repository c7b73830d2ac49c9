/*
 * lamp.c - a dimmable lamp and a switch as a small xAP device application.
 *
 * Two BSC endpoints: acme.lamp.[INSTANCE.]desk:light, a level output of
 * 100 steps (ID 01), and acme.lamp.[INSTANCE.]desk:switch, a binary
 * output (ID 02). The runtime announces both, answers xapbsc.query and
 * carries out xapbsc.cmd; the lamp only says whether it takes a command.
 *
 *   xap-example-lamp [-i IF] [-d LEVEL] [INI-FILE]
 *
 * The INI file (default lamp.ini; a missing file means defaults) may hold
 * "uid" (4 hex digits) in section [lamp] and "instance" in section [xap].
 */
#define _POSIX_C_SOURCE 200809L

#include "xap/bsc.h"
#include "xap/xap.h"

#include <stdio.h>
#include <unistd.h>

static char *interfaceName = "eth0";

/* Called for each command that reaches an endpoint, with what it asks
 * for. A real lamp would drive its hardware here. */
static int onCommand(XapBscEndpoint *endpoint, XapBscValue *value,
                     void *userData) {
    const int on = value->hasState ? value->state : xapBscGetState(endpoint);
    (void)userData;
    if (xapBscGetId(endpoint) == 1)
        printf("light: %s at %.0f%%\n", on ? "on" : "off",
               value->hasLevel ? value->level : xapBscGetLevel(endpoint));
    else
        printf("switch: %s\n", on ? "on" : "off");
    return 1; /* taken: the runtime sends the event */
}

int main(int argc, char *argv[]) {
    const XapBscDeclaration light = {"light", 1, XAP_BSC_OUTPUT,
                                     XAP_BSC_LEVEL, 100, NULL, NULL};
    const XapBscDeclaration wallSwitch = {"switch", 2, XAP_BSC_OUTPUT,
                                          XAP_BSC_BINARY, 0, NULL, NULL};
    XapBscEndpoint *lamp;

    setvbuf(stdout, NULL, _IOLBF, 0);
    simpleCommandLine(argc, argv, &interfaceName);
    xapInitFromINI("lamp", "acme.lamp", "desk", "00A1", interfaceName,
                   optind < argc ? argv[optind] : "lamp.ini");

    lamp = xapBscAddEndpoint(&light, onCommand, NULL);
    if (lamp == NULL || xapBscAddEndpoint(&wallSwitch, onCommand, NULL) == NULL)
        return 1;
    /* Off, at full brightness when it is switched on. */
    xapBscSetLevel(lamp, 100);

    printf("%s UID %s ready\n", xapGetSource(), xapGetUID());
    /* Returns on SIGINT or SIGTERM, after the stop heartbeat. */
    xapProcess();
    return 0;
}
