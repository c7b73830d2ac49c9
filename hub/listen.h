// The hub's receive socket: settings for the socket it binds itself.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Asks for a receive buffer of bytes on fd: SO_RCVBUFFORCE, which only a
 * process with CAP_NET_ADMIN may use and which passes the system's limit
 * (net.core.rmem_max), else SO_RCVBUF, which the kernel caps at that
 * limit. Logs the size obtained at inf, at wrn when it is less than asked
 * for, and a failure as the errno pair at err; never ends the process. */
void hubSetReceiveBuffer(int fd, int bytes);

#ifdef __cplusplus
}
#endif
