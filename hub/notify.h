// The hub and its service manager: readiness, status, watchdog, and the
// socket handed over by socket activation. Every call is a no-op when the
// hub runs outside a service manager or was built without libsystemd.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Sends one notification ("READY=1", "STATUS=text", ...) to the service
 * manager. Logs nothing; a failed send is ignored. */
void hubNotify(const char *state);

/* Pings the watchdog when the service manager asked for one. Cheap: safe
 * to call on every pass of a loop. */
void hubWatchdogPing(void);

/* The socket handed over by socket activation, or -1 when there is none.
 * A socket of the wrong kind ends the process with status 1. */
int hubActivatedSocket(void);

#ifdef __cplusplus
}
#endif
