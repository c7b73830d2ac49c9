// The registry across restarts: a small state file that a new hub reads
// at start-up, so that every client is relayed to again at once.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The state file: the --state option's path, else "registry" in the first
 * of the colon-separated paths of RUNTIME_DIRECTORY, else none (null).
 * The text is the option's own or a static buffer. */
const char *hubStatePath(void);

/* Reads the state file, when there is one, and gives each saved client
 * to addOrUpdateHubEntry as its heartbeat would; then registers the timer
 * that rewrites the file, atomically and at most once a second, whenever
 * the set of live clients changes. A missing file is no error; a stale or
 * malformed one is ignored with a wrn line. The file is read without
 * blocking, and a link is followed as the INI writer follows one; a path
 * that leads to anything but a regular file is neither read nor rewritten
 * while it stays so (one wrn line). Without a state file it does nothing.
 * Call once, before the event loop. */
void hubRestoreState(void);

#ifdef __cplusplus
}
#endif
