// The hub's command line: the options every xAP application reads, and
// the hub's own.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HubOptions {
    /* -w, --wait: wait for the interface and its IPv4 address instead of
     * ending with status 1 when it has none. */
    int waitForAddress;
    /* --state FILE: where the registry is kept across restarts; null when
     * not given. */
    const char *statePath;
    /* --receive-buffer BYTES: receive buffer of the socket the hub binds
     * itself; 0 keeps the system's default. */
    int receiveBuffer;
    /* --interface-only: relay only datagrams that arrive on the interface
     * given with -i. */
    int interfaceOnly;
} HubOptions;

/* Reads the whole command line as simpleCommandLine does (-i replaces
 * *interfaceName, -d sets the log threshold, -h prints the usage text and
 * ends the process with status 1, -V prints the version and ends it with
 * status 0, unknown options are reported by
 * getopt_long and ignored), and the hub's own options into *options. A
 * --receive-buffer that is not a whole number from 0 to INT_MAX is
 * reported on standard error and ignored. */
void hubCommandLine(int argc, char *argv[], char **interfaceName,
                    HubOptions *options);

#ifdef __cplusplus
}
#endif
