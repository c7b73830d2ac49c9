/*
 * lamp.c - a lamp as a small xAP device application.
 *
 * It answers each xapbsc.cmd message whose target reaches it and whose
 * output.state.1 block holds a state (on, off or toggle) with an
 * xapbsc.event that tells its new state.
 *
 *   xap-example-lamp [-i IF] [-d LEVEL] [INI-FILE]
 *
 * The INI file (default lamp.ini; a missing file means defaults) may hold
 * "uid" (4 hex digits) in section [lamp] and "instance" in section [xap].
 * The lamp's address is then acme.lamp.[INSTANCE.]desk.
 */
#define _POSIX_C_SOURCE 200809L

#include "xap/xap.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static char *interfaceName = "eth0";
static int lampOn = 0;

/* Filter callback: the message is the endpoint's last one received. */
static void onCommand(void *userData) {
    const char *state = xapGetValue("output.state.1", "state");
    char reply[128];
    char *message;
    (void)userData;

    if (xapIsValue("output.state.1", "state", "toggle"))
        lampOn = !lampOn;
    else if (xapIsValue("output.state.1", "state", "on"))
        lampOn = 1;
    else if (xapIsValue("output.state.1", "state", "off"))
        lampOn = 0;
    else
        return;
    printf("state=%s: the lamp is %s\n", state, lampOn ? "on" : "off");

    /* A short message: fillShortXap adds v, hop, uid and source. */
    snprintf(reply, sizeof reply,
             "xap-header\n{\nclass=xapbsc.event\n}\n"
             "output.state\n{\nstate=%s\n}\n",
             lampOn ? "on" : "off");
    message = fillShortXap(reply);
    if (message != NULL) {
        xapSend(message);
        free(message);
    }
}

int main(int argc, char *argv[]) {
    XapFilter *filters = NULL;

    setvbuf(stdout, NULL, _IOLBF, 0);
    simpleCommandLine(argc, argv, &interfaceName);
    xapInitFromINI("lamp", "acme.lamp", "desk", "00A1", interfaceName,
                   optind < argc ? argv[optind] : "lamp.ini");

    /* Commands sent to this lamp (the target may hold wildcards) that say
     * which state to take. */
    xapAddFilter(&filters, "xap-header", "class", "xapbsc.cmd");
    xapAddFilter(&filters, "xap-header", "target", xapGetSource());
    xapAddFilter(&filters, "output.state.1", "state", XAP_FILTER_ANY);
    xapAddFilterAction(onCommand, filters, NULL);

    printf("%s UID %s ready\n", xapGetSource(), xapGetUID());
    /* Returns on SIGINT or SIGTERM, after the stop heartbeat. */
    xapProcess();
    return 0;
}
