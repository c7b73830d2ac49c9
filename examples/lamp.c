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
 * It logs at wrn and above unless -d sets another level, so that a
 * command it refuses is seen.
 * The INI file (default lamp.ini; a missing file means defaults) may hold
 * "uid" (4 hex digits) in section [lamp] and "instance" in section [xap].
 */
#define _POSIX_C_SOURCE 200809L

#include "xap/bsc.h"
#include "xap/xap.h"

#include <stdio.h>
#include <unistd.h>

static char *interfaceName = "eth0";

/* Called once for each command that reaches an endpoint, with what it
 * asks for. A real lamp would drive its hardware here. */
static int onCommand(XapBscEndpoint *endpoint, XapBscValue *value,
                     void *userData) {
    const XapBscState state =
        value->hasState ? value->state : xapBscGetState(endpoint);
    const char *on = state == XAP_BSC_ON ? "on" : "off";
    (void)userData;
    if (xapBscGetId(endpoint) == 1)
        printf("light: %s at %.0f%%\n", on,
               value->hasLevel ? value->level : xapBscGetLevel(endpoint));
    else
        printf("switch: %s\n", on);
    return 1; /* taken: the runtime sends the event */
}

int main(int argc, char *argv[]) {
    const XapBscDeclaration light = {.name = "light",
                                     .id = 1,
                                     .direction = XAP_BSC_OUTPUT,
                                     .type = XAP_BSC_LEVEL,
                                     .range = 100};
    const XapBscDeclaration wallSwitch = {.name = "switch",
                                          .id = 2,
                                          .direction = XAP_BSC_OUTPUT,
                                          .type = XAP_BSC_BINARY};
    XapBscEndpoint *lamp;

    setvbuf(stdout, NULL, _IOLBF, 0);
    setLoglevel(XAP_LOG_WRN); /* refused commands show; -d sets another level */
    simpleCommandLine(argc, argv, &interfaceName);
    xapInitFromINI("lamp", "acme.lamp", "desk", "00A1", interfaceName,
                   optind < argc ? argv[optind] : "lamp.ini");

    /* Null with errno set when a declaration is refused (logged too). */
    lamp = xapBscAddEndpoint(&light, onCommand, NULL);
    if (lamp == NULL || xapBscAddEndpoint(&wallSwitch, onCommand, NULL) == NULL) {
        perror("xap-example-lamp: endpoint not added");
        return 1;
    }
    /* Off, at full brightness when it is switched on. */
    xapBscSetLevel(lamp, 100);

    printf("%s UID %s ready\n", xapGetSource(), xapGetUID());
    /* Returns on SIGINT or SIGTERM, after the stop heartbeat. */
    xapProcess();
    return 0;
}
