/*
 * Checks the address functions against Python's ipaddress and socket modules and against the
 * system's own byte-order macros. Valid texts are parsed, read back through the accessors, printed
 * and parsed again. Other tests fix the error code for each kind of bad input, the look-up of
 * names, the limit on local paths and the host name with its fallback. The name tests depend on
 * the machine's resolver, and the Python comparisons need an interpreter.
 */
#include "prog/engine/osApiWrappers/socketAddr.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/un.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testUtil.h"

namespace
{
std::string hex(const void *data, size_t size) { return testutil::to_hex(data, size); }

struct AddrCase
{
  int family;
  const char *text;
  const char *host; // the host part for the oracle
  int port;         // -1: no port in the text
};

// The texts cover both port limits, a port of 0 as opposed to no port, and IPv6 with and without
// brackets. Some are not in canonical form, such as the upper-case one with written-out zeros, so
// that printing has something to normalise.
const AddrCase ADDR_CASES[] = {
    {OSAF_IPV4, "127.0.0.1:8125", "127.0.0.1", 8125},
    {OSAF_IPV4, "127.0.0.1", "127.0.0.1", -1},
    {OSAF_IPV4, "10.1.2.3:0", "10.1.2.3", 0},
    {OSAF_IPV4, "255.255.255.255:65535", "255.255.255.255", 65535},
    {OSAF_IPV4, "0.0.0.0", "0.0.0.0", -1},
    {OSAF_IPV6, "[::1]:8080", "::1", 8080},
    {OSAF_IPV6, "::1", "::1", -1},
    {OSAF_IPV6, "2001:db8::1", "2001:db8::1", -1},
    {OSAF_IPV6, "[fe80::1:2]:1", "fe80::1:2", 1},
    {OSAF_IPV6, "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", -1},
    {OSAF_IPV6, "[2001:DB8:0:0:0:0:0:ff]:443", "2001:DB8:0:0:0:0:0:ff", 443},
    {OSAF_IPV6, "::ffff:1.2.3.4", "::ffff:1.2.3.4", -1},
};

// One Python run answers every case: the packed address (ipaddress) and the
// system's canonical text (inet_ntop of inet_pton).
std::vector<std::pair<std::string, std::string>> python_addresses()
{
  std::string hosts;
  // One host per line, in table order; the results are matched to the cases by index alone.
  for (const AddrCase &c : ADDR_CASES)
    hosts += std::string(c.host) + "\n";
  const auto res = testutil::run_python("import sys, socket, ipaddress\n"
                                        "for h in sys.stdin.read().split():\n"
                                        "  a = ipaddress.ip_address(h)\n"
                                        "  fam = socket.AF_INET if a.version == 4 else socket.AF_INET6\n"
                                        "  print(a.packed.hex(), socket.inet_ntop(fam, socket.inet_pton(fam, h)))\n",
                                        {}, hosts);
  EXPECT_EQ(res.exitCode, 0);
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(res.out);
  std::string packed, text;
  // Neither the hex nor the address text contains a space, so each printed line yields exactly one
  // pair.
  while (lines >> packed >> text)
    out.emplace_back(packed, text);
  return out;
}

TEST(SocketAddr, TextRoundTripsMatchPython)
{
  const auto expected = python_addresses();
  // Must stop the test on a mismatch, because the loop indexes ADDR_CASES by the size of the
  // Python output.
  ASSERT_EQ(expected.size(), std::size(ADDR_CASES));
  for (size_t i = 0; i < expected.size(); i++)
  {
    const AddrCase &c = ADDR_CASES[i];
    SCOPED_TRACE(c.text);
    // The IPv6 record is the larger of the two, so it can hold either family; `size` tells the
    // functions which one is meant. It starts uninitialised, so the zeroing in
    // socket_addr_from_string is exercised as well.
    sockaddr_in6 storage;
    sockaddr *addr = reinterpret_cast<sockaddr *>(&storage);
    const int size = c.family == OSAF_IPV4 ? SOCKET_ADDR_IPV4_SIZE : SOCKET_ADDR_IPV6_SIZE;
    ASSERT_EQ(socket_addr_from_string(c.family, c.text, addr, size), 0);
    EXPECT_EQ(socket_addr_get_family(addr, size), c.family);
    EXPECT_EQ(addr->sa_family, c.family == OSAF_IPV4 ? AF_INET : AF_INET6);
    // Without a port in the text the zeroed record reads back 0, the same as an explicit ":0".
    EXPECT_EQ(socket_addr_get_port(addr, size), c.port < 0 ? 0 : c.port);
    uint8_t ip[16];
    // The 16-byte buffer is accepted for IPv4 too, which fills only the first 4; the comparison is
    // limited to match.
    ASSERT_EQ(socket_addr_get_ip(addr, size, ip, sizeof(ip)), 0);
    EXPECT_EQ(hex(ip, c.family == OSAF_IPV4 ? 4 : 16), expected[i].first);
    char text[64];
    ASSERT_EQ(socket_addr_to_string(addr, size, text, sizeof(text)), 0);
    // Expected text is the shortened lower-case form: "2001:DB8:0:0:0:0:0:ff" prints as
    // "2001:db8::ff".
    EXPECT_EQ(std::string(text), expected[i].second);

    // The text we produce reads back as the same address.
    sockaddr_in6 again;
    ASSERT_EQ(socket_addr_from_string(c.family, text, reinterpret_cast<sockaddr *>(&again), size), 0);
    uint8_t ip_again[16];
    ASSERT_EQ(socket_addr_get_ip(reinterpret_cast<sockaddr *>(&again), size, ip_again, sizeof(ip_again)), 0);
    EXPECT_EQ(memcmp(ip_again, ip, c.family == OSAF_IPV4 ? 4 : 16), 0);
  }
}

TEST(SocketAddr, PortIsStoredInNetworkOrder)
{
  sockaddr_in in;
  ASSERT_EQ(socket_addr_from_string(OSAF_IPV4, "127.0.0.1:8125", reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0);
  EXPECT_EQ(in.sin_family, AF_INET);
  // 8125 is 0x1FBD, so the record must hold the bytes 1F BD whatever the machine's own order is. A
  // round trip through the accessors alone would not notice a missing swap.
  EXPECT_EQ(in.sin_port, htons(8125));
  EXPECT_EQ(in.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(socket_htons(8125), htons(8125));
  EXPECT_EQ(socket_ntohs(socket_htons(8125)), 8125);
  EXPECT_EQ(socket_htonl(0x7f000001u), htonl(0x7f000001u));
  EXPECT_EQ(socket_ntohl(socket_htonl(0x01020304u)), 0x01020304u);
}

TEST(SocketAddr, RejectsBadTextWithClearErrors)
{
  // One character over the 255 allowed before ":port", so the length check refuses it before any
  // look-up.
  const std::string long_host(256, 'a');
  const std::string long_host_port = long_host + ":80";
  // `size` is the record size claimed to the function, not that of the real buffer, so records
  // that are too small can be tested without a short buffer.
  struct Bad
  {
    int family;
    const char *text;
    int size;
    int error;
  } cases[] = {
      {OSAF_IPV4, "127.0.0.1:70000", SOCKET_ADDR_IPV4_SIZE, EINVAL},
      {OSAF_IPV4, "127.0.0.1:80a", SOCKET_ADDR_IPV4_SIZE, EINVAL},
      {OSAF_IPV4, "127.0.0.1:", SOCKET_ADDR_IPV4_SIZE, EINVAL},
      {OSAF_IPV4, "127.0.0.1:99999999999999999999", SOCKET_ADDR_IPV4_SIZE, EINVAL},
      {OSAF_IPV4, "", SOCKET_ADDR_IPV4_SIZE, EINVAL},
      {OSAF_IPV4, nullptr, SOCKET_ADDR_IPV4_SIZE, EINVAL},
      {OSAF_IPV4, long_host_port.c_str(), SOCKET_ADDR_IPV4_SIZE, EINVAL},
      {OSAF_IPV4, "127.0.0.1", SOCKET_ADDR_IPV4_SIZE - 1, EINVAL},
      {OSAF_IPV6, "::1", SOCKET_ADDR_IPV4_SIZE, EINVAL},
      {OSAF_IPV6, "[::1]:65536", SOCKET_ADDR_IPV6_SIZE, EINVAL},
      {OSAF_LOCAL, "/tmp/x", SOCKET_ADDR_IPV6_SIZE, EINVAL},
      {7, "127.0.0.1", SOCKET_ADDR_IPV6_SIZE, EAFNOSUPPORT},
      {OSAF_INVALID, "127.0.0.1", SOCKET_ADDR_IPV6_SIZE, EAFNOSUPPORT},
  };
  for (const Bad &c : cases)
  {
    SCOPED_TRACE(c.text ? std::string(c.text).substr(0, 40) : "(null)");
    // The largest of the record types, so zeroing `c.size` bytes stays inside it for each case.
    sockaddr_un storage;
    // Reset so that a call that forgets to set an error cannot pass on the one left by the
    // previous case.
    socket_set_last_error(0);
    EXPECT_EQ(socket_addr_from_string(c.family, c.text, reinterpret_cast<sockaddr *>(&storage), c.size), -1);
    EXPECT_EQ(socket_last_error(), c.error);
  }
}

TEST(SocketAddr, UnresolvableNameFails)
{
  sockaddr_in in;
  socket_set_last_error(0);
  // The .invalid domain is reserved and never resolves. The next check accepts any error, because
  // a resolver may report an unknown name or a temporary failure, and these map to different
  // codes.
  EXPECT_EQ(socket_addr_from_string(OSAF_IPV4, "no-such-host.invalid:80", reinterpret_cast<sockaddr *>(&in), sizeof(in)), -1);
  EXPECT_NE(socket_last_error(), 0);
}

TEST(SocketAddr, NamesResolveToLoopback)
{
  sockaddr_in in;
  // "localhost" is not numeric, so this takes the getaddrinfo path; the port is stored after the
  // look-up.
  ASSERT_EQ(socket_addr_from_string(OSAF_IPV4, "localhost:20011", reinterpret_cast<sockaddr *>(&in), sizeof(in)), 0);
  EXPECT_EQ(in.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(socket_addr_get_port(reinterpret_cast<sockaddr *>(&in), sizeof(in)), 20011);

  // socket_resolve_host keeps the record's port.
  in.sin_addr.s_addr = 0;
  // The address was just cleared, so finding loopback there again proves that the look-up wrote
  // it, while the port must survive the copy of the whole record.
  EXPECT_TRUE(socket_resolve_host("localhost", reinterpret_cast<sockaddr *>(&in), sizeof(in)));
  EXPECT_EQ(in.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(socket_addr_get_port(reinterpret_cast<sockaddr *>(&in), sizeof(in)), 20011);
}

TEST(SocketAddr, LocalPathsAndTheirLimit)
{
  sockaddr_un un;
  sockaddr *addr = reinterpret_cast<sockaddr *>(&un);
  ASSERT_EQ(socket_addr_from_string(OSAF_LOCAL, "/tmp/engine.sock", addr, sizeof(un)), 0);
  EXPECT_EQ(socket_addr_get_family(addr, sizeof(un)), OSAF_LOCAL);
  char text[128];
  ASSERT_EQ(socket_addr_to_string(addr, sizeof(un), text, sizeof(text)), 0);
  EXPECT_STREQ(text, "/tmp/engine.sock");

  // Both sides of the limit: with a 108-byte path field, 107 characters fit beside the terminator
  // and 108 do not.
  const std::string longest(sizeof(un.sun_path) - 1, 'p');
  EXPECT_EQ(socket_addr_from_string(OSAF_LOCAL, longest.c_str(), addr, sizeof(un)), 0);
  const std::string too_long(sizeof(un.sun_path), 'p');
  EXPECT_EQ(socket_addr_from_string(OSAF_LOCAL, too_long.c_str(), addr, sizeof(un)), -1);
  EXPECT_EQ(socket_last_error(), ENAMETOOLONG);
  // A local record has no port.
  EXPECT_EQ(socket_addr_get_port(addr, sizeof(un)), -1);
  // The size is right for the family here, so the refusal comes from check_ip_record rejecting
  // AF_UNIX, not from the size check.
  EXPECT_EQ(socket_last_error(), EAFNOSUPPORT);
}

TEST(SocketAddr, FieldAccessors)
{
  sockaddr_in6 storage{};
  sockaddr *addr = reinterpret_cast<sockaddr *>(&storage);
  // The zeroed record has the family AF_UNSPEC, which reads as unset.
  EXPECT_EQ(socket_addr_get_family(addr, sizeof(storage)), OSAF_INVALID);

  // The family has to come first: setting the address or port on an unset record fails with
  // EAFNOSUPPORT.
  ASSERT_EQ(socket_addr_set_family(addr, sizeof(storage), OSAF_IPV6), 0);
  EXPECT_EQ(storage.sin6_family, AF_INET6);
  const uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  ASSERT_EQ(socket_addr_set_ip(addr, sizeof(storage), ip6, sizeof(ip6)), 0);
  ASSERT_EQ(socket_addr_set_port(addr, sizeof(storage), 443), 0);
  char text[64];
  ASSERT_EQ(socket_addr_to_string(addr, sizeof(storage), text, sizeof(text)), 0);
  EXPECT_STREQ(text, "2001:db8::42");
  EXPECT_EQ(socket_addr_get_port(addr, sizeof(storage)), 443);

  // Too small a buffer or record, and values out of range.
  uint8_t ip4[4];
  // The record is IPv6, so 16 bytes are needed and a 4-byte buffer is refused rather than filled
  // in part.
  EXPECT_EQ(socket_addr_get_ip(addr, sizeof(storage), ip4, sizeof(ip4)), -1);
  EXPECT_EQ(socket_last_error(), EINVAL);
  // The same record with a smaller claimed size: the family still says IPv6, so the IPv4 size is
  // too short.
  EXPECT_EQ(socket_addr_get_port(addr, SOCKET_ADDR_IPV4_SIZE), -1);
  EXPECT_EQ(socket_last_error(), EINVAL);
  EXPECT_EQ(socket_addr_set_port(addr, sizeof(storage), 65536), -1);
  EXPECT_EQ(socket_addr_set_family(addr, SOCKET_ADDR_IPV4_SIZE, OSAF_IPV6), -1);
  EXPECT_EQ(socket_addr_set_family(addr, sizeof(storage), OSAF_LOCAL), -1);
  EXPECT_EQ(socket_last_error(), EAFNOSUPPORT);
  // "2001:db8::42" needs 13 bytes with its terminator, so 4 cannot hold it.
  EXPECT_EQ(socket_addr_to_string(addr, sizeof(storage), text, 4), -1);

  // Reuses the IPv6 storage for IPv4. A record larger than its family needs is accepted, so the
  // full size can still be passed.
  ASSERT_EQ(socket_addr_set_family(addr, sizeof(storage), OSAF_IPV4), 0);
  const uint8_t ip[4] = {192, 0, 2, 7};
  ASSERT_EQ(socket_addr_set_ip(addr, sizeof(storage), ip, sizeof(ip)), 0);
  ASSERT_EQ(socket_addr_to_string(addr, sizeof(storage), text, sizeof(text)), 0);
  EXPECT_STREQ(text, "192.0.2.7");

  // Unlike the unset family above, an unknown one is an error: the answer is the same
  // OSAF_INVALID, but the last error is set.
  storage.sin6_family = 12345;
  EXPECT_EQ(socket_addr_get_family(addr, sizeof(storage)), OSAF_INVALID);
  EXPECT_EQ(socket_last_error(), EAFNOSUPPORT);
}

TEST(SocketAddr, HostNameMatchesPythonAndFallsBack)
{
  const auto res = testutil::run_python("import socket; print(socket.gethostname())");
  ASSERT_EQ(res.exitCode, 0);
  char buf[256];
  ASSERT_NE(get_host_name(buf, sizeof(buf), "fallback"), nullptr);
  // Python's print ends the name with a newline, so one is added here.
  EXPECT_EQ(std::string(buf) + "\n", res.out);

  // A buffer too small for the name gets the fallback, cut to fit.
  char tiny[1];
  // One byte has room only for the terminator, so the machine's name cannot fit and the fallback
  // is cut to an empty string. The buffer is still returned, which tells this apart from the null
  // result without a fallback.
  EXPECT_EQ(get_host_name(tiny, sizeof(tiny), "fallback"), tiny);
  EXPECT_STREQ(tiny, "");
  EXPECT_EQ(get_host_name(tiny, sizeof(tiny), nullptr), nullptr);
  EXPECT_EQ(get_host_name(nullptr, 0, "x"), nullptr);
}
} // namespace
