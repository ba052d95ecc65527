// Thin engine layer over BSD socket descriptors: a use counter for the socket
// layer, open/connect/send/receive and options, and a per-thread last error.
#pragma once

#include <stddef.h>

struct sockaddr;

// The engine's own address family codes; the system's numbers stay behind them.
enum OsSocketAddressFamily
{
  OSAF_INVALID = 0,
  OSAF_IPV4 = 1,
  OSAF_IPV6 = 2,
  OSAF_LOCAL = 3, // a path-named (unix domain) socket
};

// Stream is TCP (or a local stream socket), datagram is UDP (or a local datagram socket).
enum OsSocketProtocol
{
  OSP_STREAM = 0,
  OSP_DATAGRAM = 1,
};

// Engine send flags; every other bit is dropped.
enum
{
  OS_SOCKET_MSG_DONTROUTE = 1 << 0,
  OS_SOCKET_MSG_OOB = 1 << 1,
};

// Takes a use of the socket layer; always 0.
int os_sockets_init();
// Gives a use back (nothing happens when there is none).
void os_sockets_shutdown();
// The number of uses currently held.
int os_sockets_use_count();

// The system error number of the last failed socket call on the calling thread;
// would-block is always stored as EAGAIN.
int socket_last_error();
int *socket_last_error_ptr();
// Stores `error` as the calling thread's last error (would-block folded to EAGAIN).
void socket_set_last_error(int error);

// The system's text for `error`, or "Unknown error %d"; answers `buf`.
char *socket_error_text(int error, char *buf, size_t buf_size);

// Each call below answers -1 on failure and stores the error as the thread's last
// error (unless stated otherwise).

// IPv4 stream is TCP, IPv4 datagram is UDP, local stream or datagram; every other
// family (IPv6 included) or kind fails with EINVAL.
int socket_open(int family, int protocol);
int socket_close(int fd);
int socket_connect(int fd, const sockaddr *addr, int addr_size);
int socket_bind(int fd, const sockaddr *addr, int addr_size);
// A negative backlog means 128.
int socket_listen(int fd, int backlog);
// `addr` may be null; `addr_size` is the record's size in and the address size out.
int socket_accept(int fd, sockaddr *addr, int *addr_size);
// Bytes received; `addr` may be null. `flags` are engine flags (only out-of-band applies).
int socket_recv_from(int fd, void *buf, int buf_size, int flags, sockaddr *addr, int *addr_size);
// Bytes sent. `flags` are engine flags; a send never raises SIGPIPE.
int socket_send_to(int fd, const void *data, int length, int flags, const sockaddr *addr, int addr_size);
int socket_send(int fd, const void *data, int length, int flags);
// `command` must be 0 (EINVAL otherwise); sets or clears the non-blocking mode.
int socket_set_nonblocking(int fd, int command, bool on);
// The select() result for `fd` becoming readable within the time.
int socket_wait_readable(int fd, int seconds, int microseconds);

// Options: each answers the system's result (0 or -1).
int socket_set_reuse_addr(int fd, bool on);
int socket_set_no_delay(int fd, bool on);
int socket_set_send_timeout(int fd, int seconds);
int socket_set_recv_timeout(int fd, int seconds);
int socket_set_broadcast(int fd, bool on);
// There is no per-socket switch on this platform: every send passes MSG_NOSIGNAL,
// so this only answers 0 for an open descriptor.
int socket_set_no_sigpipe(int fd, bool on);
// The pending socket error (SO_ERROR), or -1 when it cannot be read.
int socket_get_error(int fd);
