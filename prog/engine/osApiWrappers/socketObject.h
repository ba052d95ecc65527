// sockets::Socket: one descriptor with its family, kind and last error; a
// datagram socket the system reports as gone is re-created on the next send.
#pragma once

#include "prog/engine/osApiWrappers/osSockets.h"
#include "prog/engine/osApiWrappers/socketAddr.h"

namespace sockets
{
// Used by one thread at a time. Each failed call stores the error in the object
// and in the thread's last socket error.
class Socket
{
public:
  // Opens a descriptor like socket_open when `create` is set; on failure it stays -1.
  Socket(OsSocketAddressFamily family, OsSocketProtocol protocol, bool create);
  ~Socket() { close(); }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  // Closes an open descriptor; the descriptor reads -1 afterwards.
  void close();
  // Closes and creates the descriptor again with the same family and kind;
  // answers whether a descriptor results.
  bool reopen();

  // Bytes sent or -1. Flags are engine send flags.
  int send(const void *data, int length, int flags = 0);
  int sendTo(const sockaddr *addr, int addr_size, const void *data, int length, int flags = 0);
  int sendTo(const SocketAddr &addr, const void *data, int length, int flags = 0);
  int setNonBlocking(int command, bool on);
  int connect(const SocketAddr &addr);

  int getDescriptor() const { return fd; }
  bool isOpen() const { return fd >= 0; }
  int getLastError() const { return lastError; }
  OsSocketAddressFamily getFamily() const { return family; }
  OsSocketProtocol getProtocol() const { return protocol; }

private:
  int fd = -1;
  int lastError = 0;
  OsSocketAddressFamily family;
  OsSocketProtocol protocol;

  // Answers `result`; a negative one stores the thread's last error in the object.
  int track(int result);
};
} // namespace sockets
