/*
 * Exercises the socket wrapper over real loopback datagrams: opening on demand, sending with and
 * without a connection, storing errors and re-creating the descriptor after EINVAL. A bound
 * receiver supplies the destination and confirms what actually arrived.
 */
#include "prog/engine/osApiWrappers/socketObject.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace
{
// A datagram socket bound to loopback. The constructor leaves its real address in `addr`, ready to
// be used as a destination.
struct Receiver
{
  int fd = socket_open(OSAF_IPV4, OSP_DATAGRAM);
  sockets::SocketAddr addr;
  Receiver()
  {
    EXPECT_EQ(socket_addr_from_string(OSAF_IPV4, "127.0.0.1:0", addr.get(), addr.SIZE), 0);
    EXPECT_EQ(socket_bind(fd, addr.get(), addr.SIZE), 0);
    socklen_t len = sizeof(addr.in);
    // Binding to port 0 lets the system choose a free port; this reads the chosen one back into
    // `addr`, without which senders would aim at port 0.
    EXPECT_EQ(getsockname(fd, addr.get(), &len), 0);
    // Keeps a lost datagram from blocking the test for ever.
    EXPECT_EQ(socket_set_recv_timeout(fd, 5), 0);
  }
  ~Receiver() { socket_close(fd); }
  std::string recv()
  {
    char buf[256];
    const int n = socket_recv_from(fd, buf, sizeof(buf), 0, nullptr, nullptr);
    return n < 0 ? std::string("<error>") : std::string(buf, size_t(n));
  }
};

TEST(Socket, OpensOnlyWhenAsked)
{
  sockets::Socket lazy(OSAF_IPV4, OSP_DATAGRAM, false);
  EXPECT_EQ(lazy.getDescriptor(), -1);
  // Nothing was attempted, so no error is stored yet.
  EXPECT_EQ(lazy.getLastError(), 0);
  EXPECT_TRUE(lazy.reopen());
  EXPECT_GE(lazy.getDescriptor(), 0);
  lazy.close();
  EXPECT_EQ(lazy.getDescriptor(), -1);

  sockets::Socket v6(OSAF_IPV6, OSP_DATAGRAM, true);
  // An IPv6 datagram socket is refused on opening; the constructor does not throw but leaves -1
  // and the error, both in the object and in the thread.
  EXPECT_EQ(v6.getDescriptor(), -1);
  EXPECT_EQ(v6.getLastError(), EINVAL);
  EXPECT_EQ(socket_last_error(), EINVAL);
}

TEST(Socket, SendToAndConnectedSend)
{
  Receiver rx;
  sockets::Socket tx(OSAF_IPV4, OSP_DATAGRAM, true);
  EXPECT_EQ(tx.sendTo(rx.addr, "first", 5), 5);
  EXPECT_EQ(rx.recv(), "first");
  EXPECT_EQ(tx.connect(rx.addr), 0);
  // No address is given, so this relies on the connect just before it.
  EXPECT_EQ(tx.send("second", 6), 6);
  EXPECT_EQ(rx.recv(), "second");
  EXPECT_EQ(tx.setNonBlocking(0, true), 0);
  EXPECT_EQ(tx.setNonBlocking(3, true), -1);
  EXPECT_EQ(tx.getLastError(), EINVAL);
}

TEST(Socket, FailuresAreStoredInTheObject)
{
  sockets::Socket closed(OSAF_IPV4, OSP_STREAM, false);
  // A stream socket that was never opened: the send goes out with descriptor -1 and yields EBADF.
  EXPECT_EQ(closed.send("x", 1), -1);
  EXPECT_EQ(closed.getLastError(), EBADF);
  EXPECT_EQ(socket_last_error(), EBADF);
}

TEST(Socket, DatagramSocketIsRecreatedAfterEinval)
{
  // Sending to a record whose size is wrong for its family is refused with
  // EINVAL by the system: the datagram socket is re-created and the send tried
  // once more (which fails the same way here).
  Receiver rx;
  sockets::Socket tx(OSAF_IPV4, OSP_DATAGRAM, true);
  // The 3 bytes cover the family field but not an IPv4 record, so the first send and the retry
  // both fail.
  EXPECT_EQ(tx.sendTo(rx.addr.get(), 3, "x", 1), -1);
  EXPECT_EQ(tx.getLastError(), EINVAL);
  EXPECT_GE(tx.getDescriptor(), 0);
  // Shows that the re-created descriptor really works, not just that its number is valid.
  EXPECT_EQ(tx.sendTo(rx.addr, "after", 5), 5);
  EXPECT_EQ(rx.recv(), "after");
}
} // namespace
