/*
 * Runs the socket layer against real kernel sockets: TCP and UDP over loopback, and a path-named
 * datagram socket. Nearly every check pairs a call's result with the thread's last error, which
 * has to be read before another socket call can replace it. Addresses come from loopback(), and
 * binding to port 0 lets the system pick a free port that bound_port() then reads back, so no
 * fixed port number is needed. The TCP data tests build a TcpPair, which holds both ends of one
 * connection on a single thread and closes them when the test ends.
 */
#include "prog/engine/osApiWrappers/osSockets.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "prog/engine/osApiWrappers/socketAddr.h"
#include "testing/testUtil.h"

namespace
{
// Port 0 is for binding; a destination needs the real port from bound_port(). The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
sockaddr_in loopback(int port)
{
  sockaddr_in in;
  EXPECT_EQ(socket_addr_from_string(OSAF_IPV4, "127.0.0.1", reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0);
  EXPECT_EQ(socket_addr_set_port(reinterpret_cast<sockaddr *>(&in), sizeof(in), port), 0);
  return in;
}

// Answers the port in host byte order. It also works for a socket that was never bound explicitly,
// once connect or a first send has made the system assign a port.
int bound_port(int fd)
{
  sockaddr_in in{};
  socklen_t len = sizeof(in);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&in), &len), 0);
  return ntohs(in.sin_port);
}

// A connected TCP pair on loopback: {client, accepted}.
struct TcpPair
{
  int listener = -1, client = -1, server = -1;
  TcpPair()
  {
    listener = socket_open(OSAF_IPV4, OSP_STREAM);
    EXPECT_GE(listener, 0);
    EXPECT_EQ(socket_set_reuse_addr(listener, true), 0);
    sockaddr_in any = loopback(0);
    EXPECT_EQ(socket_bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
    EXPECT_EQ(socket_listen(listener, -1), 0);
    client = socket_open(OSAF_IPV4, OSP_STREAM);
    sockaddr_in dest = loopback(bound_port(listener));
    // This blocking connect can finish before accept is called on the same thread, because the
    // kernel completes the handshake and queues the connection on the listener.
    EXPECT_EQ(socket_connect(client, reinterpret_cast<sockaddr *>(&dest), sizeof(dest)), 0);
    sockaddr_in peer{};
    int peer_size = sizeof(peer);
    server = socket_accept(listener, reinterpret_cast<sockaddr *>(&peer), &peer_size);
    EXPECT_GE(server, 0);
    EXPECT_EQ(peer_size, int(sizeof(peer)));
    EXPECT_EQ(peer.sin_port, htons(uint16_t(bound_port(client))));
  }
  ~TcpPair()
  {
    // Descriptors still at -1 are skipped, which covers a failed open and a test that closed one
    // end itself.
    for (int fd : {listener, client, server})
      if (fd >= 0)
        socket_close(fd);
  }
};

TEST(OsSockets, OpenRefusesUnsupportedFamiliesAndKinds)
{
  const int cases[][2] = {
      {OSAF_IPV6, OSP_STREAM}, {OSAF_IPV6, OSP_DATAGRAM}, {OSAF_INVALID, OSP_STREAM}, {OSAF_IPV4, 2}, {9, OSP_DATAGRAM}};
  for (const auto &c : cases)
  {
    // Cleared on every round so that an EINVAL left by the previous case cannot satisfy the check.
    socket_set_last_error(0);
    EXPECT_EQ(socket_open(c[0], c[1]), -1);
    EXPECT_EQ(socket_last_error(), EINVAL);
  }
}

TEST(OsSockets, UseCounterNeverGoesNegative)
{
  const int before = os_sockets_use_count();
  EXPECT_EQ(os_sockets_init(), 0);
  EXPECT_EQ(os_sockets_use_count(), before + 1);
  os_sockets_shutdown();
  EXPECT_EQ(os_sockets_use_count(), before);
  // Runs before + 1 times, one more than the uses held: with before = 2, two calls reach 0 and the
  // third must leave it there.
  for (int i = 0; i <= before; i++)
    os_sockets_shutdown();
  EXPECT_EQ(os_sockets_use_count(), 0);
}

TEST(OsSockets, TcpConnectSendRecvOnLoopback)
{
  TcpPair pair;
  EXPECT_EQ(socket_set_no_delay(pair.client, true), 0);
  EXPECT_EQ(socket_set_recv_timeout(pair.server, 5), 0);
  EXPECT_EQ(socket_set_send_timeout(pair.client, 5), 0);
  EXPECT_EQ(socket_set_no_sigpipe(pair.client, true), 0);
  EXPECT_EQ(socket_get_error(pair.client), 0);

  // A zero time makes this a poll, and 0 means nothing has arrived yet.
  EXPECT_EQ(socket_wait_readable(pair.server, 0, 0), 0);
  const char hello[] = "hello over tcp";
  EXPECT_EQ(socket_send(pair.client, hello, int(strlen(hello)), 0), int(strlen(hello)));
  EXPECT_EQ(socket_wait_readable(pair.server, 5, 0), 1);
  char buf[64] = {};
  int got = 0;
  // TCP keeps no message boundaries, so the text may arrive in pieces. The assert inside ends the
  // test on 0 or -1, which would otherwise keep the loop from finishing.
  while (got < int(strlen(hello)))
  {
    const int n = socket_recv_from(pair.server, buf + got, int(sizeof(buf)) - got, 0, nullptr, nullptr);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(buf, size_t(got)), hello);

  const char reply[] = "and back";
  EXPECT_EQ(socket_send(pair.server, reply, int(strlen(reply)), 0), int(strlen(reply)));
  // Without clearing, the 8-byte reply would run into the old text and compare as "and backer
  // tcp".
  memset(buf, 0, sizeof(buf));
  EXPECT_EQ(socket_recv_from(pair.client, buf, int(strlen(reply)), 0, nullptr, nullptr), int(strlen(reply)));
  EXPECT_STREQ(buf, reply);
}

TEST(OsSockets, SendToAClosedPeerFailsWithoutSignal)
{
  TcpPair pair;
  socket_close(pair.server);
  // Keeps the destructor from closing this number a second time.
  pair.server = -1;
  const char data[1024] = {};
  int res = 0;
  // The first send may still be accepted; the peer's reset makes a later one fail.
  for (int i = 0; i < 100 && res >= 0; i++)
  {
    res = socket_send(pair.client, data, sizeof(data), 0);
    usleep(1000);
  }
  EXPECT_EQ(res, -1);
  EXPECT_TRUE(socket_last_error() == EPIPE || socket_last_error() == ECONNRESET) << socket_last_error();
}

TEST(OsSockets, WouldBlockIsRecordedAsEagain)
{
  TcpPair pair;
  EXPECT_EQ(socket_set_nonblocking(pair.server, 1, true), -1);
  EXPECT_EQ(socket_last_error(), EINVAL);
  ASSERT_EQ(socket_set_nonblocking(pair.server, 0, true), 0);
  char buf[16];
  EXPECT_EQ(socket_recv_from(pair.server, buf, sizeof(buf), 0, nullptr, nullptr), -1);
  EXPECT_EQ(socket_last_error(), EAGAIN);

  // A full send buffer on a non-blocking socket reports the same number.
  ASSERT_EQ(socket_set_nonblocking(pair.client, 0, true), 0);
  // The server never reads, so repeated 64 KB sends fill the buffers. A partial send still answers
  // a positive count, and the loop goes on until -1.
  const std::string chunk(64 << 10, 'x');
  int res = 0;
  for (int i = 0; i < 10000 && res >= 0; i++)
    res = socket_send(pair.client, chunk.data(), int(chunk.size()), 0);
  EXPECT_EQ(res, -1);
  EXPECT_EQ(socket_last_error(), EAGAIN);

  char text[128];
  EXPECT_STREQ(socket_error_text(socket_last_error(), text, sizeof(text)), strerror(EAGAIN));
  // Switching back clears the mode.
  EXPECT_EQ(socket_set_nonblocking(pair.server, 0, false), 0);
}

TEST(OsSockets, ErrorTexts)
{
  char text[128];
  EXPECT_STREQ(socket_error_text(ECONNREFUSED, text, sizeof(text)), strerror(ECONNREFUSED));
  EXPECT_STREQ(socket_error_text(99999, text, sizeof(text)), "Unknown error 99999");
  char small[8];
  // Eight bytes hold seven characters and the terminator, so the text is cut, not overrun.
  EXPECT_STREQ(socket_error_text(ECONNREFUSED, small, sizeof(small)), std::string(strerror(ECONNREFUSED), 7).c_str());
}

TEST(OsSockets, UdpDatagramsOnLoopback)
{
  const int rx = socket_open(OSAF_IPV4, OSP_DATAGRAM);
  const int tx = socket_open(OSAF_IPV4, OSP_DATAGRAM);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in any = loopback(0);
  ASSERT_EQ(socket_bind(rx, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
  EXPECT_EQ(socket_set_broadcast(tx, true), 0);
  sockaddr_in dest = loopback(bound_port(rx));
  EXPECT_EQ(socket_send_to(tx, "ping", 4, OS_SOCKET_MSG_DONTROUTE, reinterpret_cast<sockaddr *>(&dest), sizeof(dest)), 4);
  char buf[16] = {};
  sockaddr_in from{};
  int from_size = sizeof(from);
  EXPECT_EQ(socket_recv_from(rx, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &from_size), 4);
  EXPECT_STREQ(buf, "ping");
  // tx was never bound; its first send gave it the port seen here.
  EXPECT_EQ(ntohs(from.sin_port), bound_port(tx));
  // Null data with a non-zero length is refused with EINVAL.
  EXPECT_EQ(socket_send_to(tx, nullptr, 4, 0, reinterpret_cast<sockaddr *>(&dest), sizeof(dest)), -1);
  EXPECT_EQ(socket_last_error(), EINVAL);
  socket_close(rx);
  socket_close(tx);
  EXPECT_EQ(socket_close(tx), -1);
  EXPECT_EQ(socket_last_error(), EBADF);
}

TEST(OsSockets, LocalDatagramSocket)
{
  testutil::TempDir dir;
  const std::string path = dir.file("rx.sock");
  sockaddr_un un;
  // The same address serves to bind rx and as the destination for tx, which stays unbound and so
  // has no path of its own.
  ASSERT_EQ(socket_addr_from_string(OSAF_LOCAL, path.c_str(), reinterpret_cast<sockaddr *>(&un), sizeof(un)), 0);
  const int rx = socket_open(OSAF_LOCAL, OSP_DATAGRAM);
  const int tx = socket_open(OSAF_LOCAL, OSP_DATAGRAM);
  ASSERT_EQ(socket_bind(rx, reinterpret_cast<sockaddr *>(&un), sizeof(un)), 0);
  EXPECT_EQ(socket_send_to(tx, "local", 5, 0, reinterpret_cast<sockaddr *>(&un), sizeof(un)), 5);
  char buf[16] = {};
  EXPECT_EQ(socket_recv_from(rx, buf, sizeof(buf), 0, nullptr, nullptr), 5);
  EXPECT_STREQ(buf, "local");
  socket_close(rx);
  socket_close(tx);
}
} // namespace
