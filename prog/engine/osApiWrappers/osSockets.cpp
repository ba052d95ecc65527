/*
 * Wraps the system's socket calls so that a failure comes back as -1 with its error number kept
 * for the calling thread. Arguments refused here go through fail_with and system call results
 * through checked, so callers read both kinds with socket_last_error. A success does not clear the
 * number, so it means something only right after a failure. The use count is a separate
 * process-wide tally that the socket functions do not consult.
 */
#include "prog/engine/osApiWrappers/osSockets.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

namespace
{
constexpr int DEFAULT_LISTEN_BACKLOG = 128;

std::atomic<int> sockets_use_count{0};
// One per thread, like errno, so a failure on one thread cannot overwrite the number another is
// about to read.
thread_local int last_socket_error = 0;

int fail_with(int error)
{
  socket_set_last_error(error);
  return -1;
}

// Answers `result`, recording errno as the thread's last error when it is negative.
int checked(int result)
{
  // Callers pass the system call itself as the argument, so errno is read before another call can
  // change it.
  if (result < 0)
    socket_set_last_error(errno);
  return result;
}

int to_system_flags(int flags)
{
  // With MSG_NOSIGNAL, sending on a stream whose peer has gone fails with EPIPE instead of raising
  // SIGPIPE, which by default ends the process.
  int sys = MSG_NOSIGNAL;
  if (flags & OS_SOCKET_MSG_DONTROUTE)
    sys |= MSG_DONTROUTE;
  if (flags & OS_SOCKET_MSG_OOB)
    sys |= MSG_OOB;
  return sys;
}

int set_int_option(int fd, int level, int name, int value)
{
  return checked(setsockopt(fd, level, name, &value, sizeof(value)));
}

int set_timeout_option(int fd, int name, int seconds)
{
  timeval tv{};
  // 0 seconds means no time-out to the kernel: the call may block without limit.
  tv.tv_sec = seconds;
  return checked(setsockopt(fd, SOL_SOCKET, name, &tv, sizeof(tv)));
}
} // namespace

int os_sockets_init()
{
  sockets_use_count.fetch_add(1);
  return 0;
}

void os_sockets_shutdown()
{
  int cur = sockets_use_count.load();
  // A failed exchange reloads cur, so the count never drops below 0. If two threads shut down at a
  // count of 1, one takes it to 0 and the other sees 0 and stops.
  while (cur > 0 && !sockets_use_count.compare_exchange_weak(cur, cur - 1))
  {
  }
}

int os_sockets_use_count()
{
  return sockets_use_count.load();
}

int socket_last_error()
{
  return last_socket_error;
}
int *socket_last_error_ptr()
{
  // Points at the calling thread's own variable, so it must not be used after that thread ends.
  // Writing through it skips the EWOULDBLOCK mapping.
  return &last_socket_error;
}

void socket_set_last_error(int error)
{
  // EWOULDBLOCK and EAGAIN may differ elsewhere; callers test one number.
  last_socket_error = (error == EWOULDBLOCK) ? EAGAIN : error;
}

char *socket_error_text(int error, char *buf, size_t buf_size)
{
  if (!buf || buf_size == 0)
    return buf;
  // strerrorname_np gives null for a number the C library does not know.
  if (!strerrorname_np(error))
  {
    snprintf(buf, buf_size, "Unknown error %d", error);
    return buf;
  }
  char tmp[256];
  // This is the GNU strerror_r, which may return a constant string and leave tmp unwritten, so
  // only the returned pointer is used.
  const char *text = strerror_r(error, tmp, sizeof(tmp));
  snprintf(buf, buf_size, "%s", text);
  return buf;
}

int socket_open(int family, int protocol)
{
  int domain = 0;
  if (family == OSAF_IPV4)
    domain = AF_INET;
  else if (family == OSAF_LOCAL)
    domain = AF_UNIX;
  else
    return fail_with(EINVAL);

  int type = 0, proto = 0;
  if (protocol == OSP_STREAM)
  {
    type = SOCK_STREAM;
    proto = (domain == AF_INET) ? IPPROTO_TCP : 0;
  }
  else if (protocol == OSP_DATAGRAM)
  {
    type = SOCK_DGRAM;
    proto = (domain == AF_INET) ? IPPROTO_UDP : 0;
  }
  else
    return fail_with(EINVAL);
  // SOCK_CLOEXEC is set as the socket is made; a later fcntl would leave a gap in which another
  // thread's fork and exec could inherit it.
  return checked(socket(domain, type | SOCK_CLOEXEC, proto));
}

int socket_close(int fd)
{
  return checked(close(fd));
}

int socket_connect(int fd, const sockaddr *addr, int addr_size)
{
  if (!addr || addr_size <= 0)
    return fail_with(EINVAL);
  return checked(connect(fd, addr, socklen_t(addr_size)));
}

int socket_bind(int fd, const sockaddr *addr, int addr_size)
{
  if (!addr || addr_size <= 0)
    return fail_with(EINVAL);
  return checked(bind(fd, addr, socklen_t(addr_size)));
}

int socket_listen(int fd, int backlog)
{
  // Only a negative backlog selects the default; 0 is passed on.
  return checked(listen(fd, backlog < 0 ? DEFAULT_LISTEN_BACKLOG : backlog));
}

int socket_accept(int fd, sockaddr *addr, int *addr_size)
{
  if (addr && (!addr_size || *addr_size < 0))
    return fail_with(EINVAL);
  socklen_t len = addr ? socklen_t(*addr_size) : 0;
  const int res = checked(accept4(fd, addr, addr ? &len : nullptr, SOCK_CLOEXEC));
  // The kernel reports the address's full size, which can exceed the room given when the address
  // was cut short. On failure the caller's value stays as it was.
  if (res >= 0 && addr)
    *addr_size = int(len);
  return res;
}

int socket_recv_from(int fd, void *buf, int buf_size, int flags, sockaddr *addr, int *addr_size)
{
  // A null buffer is accepted only with size 0, and an address only together with its size.
  if (buf_size < 0 || (!buf && buf_size > 0) || (addr && (!addr_size || *addr_size < 0)))
    return fail_with(EINVAL);
  socklen_t len = addr ? socklen_t(*addr_size) : 0;
  const int sys_flags = (flags & OS_SOCKET_MSG_OOB) ? MSG_OOB : 0;
  // On a stream, 0 for a non-empty buffer means the peer has finished sending; on a datagram
  // socket it can be an empty packet.
  const int res = checked(int(recvfrom(fd, buf, size_t(buf_size), sys_flags, addr, addr ? &len : nullptr)));
  if (res >= 0 && addr)
    *addr_size = int(len);
  return res;
}

int socket_send_to(int fd, const void *data, int length, int flags, const sockaddr *addr, int addr_size)
{
  if (length < 0 || (!data && length > 0) || addr_size < 0)
    return fail_with(EINVAL);
  return checked(int(sendto(fd, data, size_t(length), to_system_flags(flags), addr, socklen_t(addr_size))));
}

int socket_send(int fd, const void *data, int length, int flags)
{
  if (length < 0 || (!data && length > 0))
    return fail_with(EINVAL);
  // A stream may take fewer bytes than asked, so the caller must compare the result with length
  // and send the rest.
  return checked(int(send(fd, data, size_t(length), to_system_flags(flags))));
}

int socket_set_nonblocking(int fd, int command, bool on)
{
  if (command != 0)
    return fail_with(EINVAL);
  // The current flags are read first so that only O_NONBLOCK changes.
  const int fl = checked(fcntl(fd, F_GETFL));
  if (fl < 0)
    return -1;
  return checked(fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)));
}

int socket_wait_readable(int fd, int seconds, int microseconds)
{
  // select() cannot watch descriptors at or above FD_SETSIZE; FD_SET would write
  // outside the set.
  if (fd < 0 || fd >= FD_SETSIZE)
    return fail_with(EBADF);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval tv{};
  tv.tv_sec = seconds;
  tv.tv_usec = microseconds;
  // The first argument is the highest watched descriptor plus one. The result is 1 when readable
  // and 0 on time-out; a zero time only polls.
  return checked(select(fd + 1, &readable, nullptr, nullptr, &tv));
}

int socket_set_reuse_addr(int fd, bool on)
{
  return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}
int socket_set_no_delay(int fd, bool on)
{
  return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}
int socket_set_send_timeout(int fd, int seconds)
{
  return set_timeout_option(fd, SO_SNDTIMEO, seconds);
}
int socket_set_recv_timeout(int fd, int seconds)
{
  return set_timeout_option(fd, SO_RCVTIMEO, seconds);
}
int socket_set_broadcast(int fd, bool on)
{
  return set_int_option(fd, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

int socket_set_no_sigpipe(int fd, bool)
{
  // Nothing is switched here, as the sends already pass MSG_NOSIGNAL; reading the descriptor flags
  // just makes a bad descriptor fail.
  const int res = checked(fcntl(fd, F_GETFD));
  return res < 0 ? -1 : 0;
}

int socket_get_error(int fd)
{
  int err = 0;
  socklen_t len = sizeof(err);
  // Reading SO_ERROR also clears it, so a second call does not see the same error. A pending error
  // is returned as a positive number and is not recorded as the thread's last error.
  if (checked(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len)) < 0)
    return -1;
  return err;
}
