/*
 * Wraps one socket descriptor and passes the result of each system-facing call through track,
 * which copies the thread's last error into the object when the result is negative. Success leaves
 * the stored error alone, so it is meaningful only right after a failed call. Sending to an
 * address can replace the descriptor, so callers should not keep a copy of it.
 */
#include "prog/engine/osApiWrappers/socketObject.h"

#include <errno.h>

#include "prog/engine/log/log.h"

namespace
{
// The destination as text in the "socket had been destroyed" line.
constexpr int DEST_TEXT_SIZE = 32;
} // namespace

namespace sockets
{
Socket::Socket(OsSocketAddressFamily fam, OsSocketProtocol proto, bool create) : family(fam), protocol(proto)
{
  if (create)
    fd = track(socket_open(family, protocol));
}

int Socket::track(int result)
{
  if (result < 0)
    lastError = socket_last_error();
  return result;
}

void Socket::close()
{
  if (fd < 0)
    return;
  track(socket_close(fd));
  // Dropped even when the close reports an error, so the destructor cannot close the same number
  // again.
  fd = -1;
}

bool Socket::reopen()
{
  close();
  // Only family and kind are carried over; an earlier connect is not repeated on the new
  // descriptor.
  fd = track(socket_open(family, protocol));
  return fd >= 0;
}

int Socket::send(const void *data, int length, int flags)
{
  return track(socket_send(fd, data, length, flags));
}

int Socket::sendTo(const sockaddr *addr, int addr_size, const void *data, int length, int flags)
{
  const int sent = track(socket_send_to(fd, data, length, flags, addr, addr_size));
  if (sent >= 0)
    return sent;
  // A datagram socket can be invalidated under us (the system answers EINVAL);
  // a fresh descriptor gets the datagram out.
  if (lastError != EINVAL || protocol != OSP_DATAGRAM)
    return -1;
  // Starts empty so the log line still has a valid string when the address cannot be printed.
  char dest[DEST_TEXT_SIZE] = "";
  socket_addr_to_string(addr, addr_size, dest, DEST_TEXT_SIZE);
  logdbg("[network] failed to send UDP frame to %s. socket had been destroyed.", dest);
  if (!reopen())
    return -1;
  // Tried once only: a second failure goes to the caller, so a lasting EINVAL cannot loop.
  return track(socket_send_to(fd, data, length, flags, addr, addr_size));
}

int Socket::sendTo(const SocketAddr &addr, const void *data, int length, int flags)
{
  return sendTo(addr.get(), SocketAddr::SIZE, data, length, flags);
}

int Socket::setNonBlocking(int command, bool on)
{
  return track(socket_set_nonblocking(fd, command, on));
}

int Socket::connect(const SocketAddr &addr)
{
  return track(socket_connect(fd, addr.get(), SocketAddr::SIZE));
}
} // namespace sockets
