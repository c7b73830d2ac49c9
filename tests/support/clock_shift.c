/*
 * clock_shift.c - an LD_PRELOAD shim that shifts the wall clock of one
 * program and nothing else.
 *
 * time(), gettimeofday() and clock_gettime() on the real-time clocks
 * return the real time plus a number of seconds read, at each call, from
 * the file that XAP_TEST_CLOCK_SHIFT names (a missing file or variable
 * means 0). A test writes -3600 there to step the clock back an hour
 * while the program runs. The monotonic clocks pass through unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long shiftSeconds(void) {
    const char *path = getenv("XAP_TEST_CLOCK_SHIFT");
    char text[32];
    ssize_t n;
    int fd;

    if (path == NULL) return 0;
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    return strtol(text, NULL, 10);
}

typedef int (*ClockGettime)(clockid_t, struct timespec *);

static int realClockGettime(clockid_t id, struct timespec *ts) {
    static ClockGettime real = NULL;
    if (real == NULL) {
        /* dlsym hands back an object pointer; copy it into the function
         * pointer, as POSIX allows. */
        void *symbol = dlsym(RTLD_NEXT, "clock_gettime");
        memcpy(&real, &symbol, sizeof real);
    }
    return real(id, ts);
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    const int result = realClockGettime(id, ts);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += shiftSeconds();
    return result;
}

time_t time(time_t *out) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != NULL) *out = now.tv_sec;
    return now.tv_sec;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
    struct timespec now;
    (void)tz;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}
