/*
 * Runs real lookups and plays the main loop itself: it marks the current thread as main, starts a
 * resolve and performs delayed actions until the callback has filled in a result. One test covers
 * a successful lookup, the other shows that failed ones also reach the callback, on the same
 * thread and with an invalid address.
 */
#include "prog/engine/osApiWrappers/resolveSocketAddr.h"

#include <netinet/in.h>

#include <string>

#include <gtest/gtest.h>

#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/osApiWrappers/osSleep.h"

namespace
{
constexpr int WAIT_LIMIT_MS = 10000;

struct Result
{
  bool called = false;
  bool onMainThread = false;
  sockets::SocketAddr addr;
};

// The main loop of the test: runs delayed actions until the callback has come.
Result resolve_and_wait(const char *host, int port)
{
  // Must come before the resolve, as the callback compares its own thread with the marked one.
  mark_main_thread();
  Result result;
  sockets::resolve_socket_addr_async(host, port,
                                     [&result](const sockets::SocketAddr &addr)
                                     {
                                       result.called = true;
                                       result.onMainThread = get_current_thread_id() == get_main_thread_id();
                                       result.addr = addr;
                                     });
  // Gives up after 10,000 rounds of about 1 ms, so a lost callback fails the test instead of
  // hanging it.
  for (int waited = 0; !result.called && waited < WAIT_LIMIT_MS; waited++)
  {
    perform_delayed_actions_main();
    if (!result.called)
      sleep_ms(1);
  }
  return result;
}

TEST(ResolveSocketAddrAsync, DeliversTheAddressOnTheMainThread)
{
  LogCapture log;
  const Result r = resolve_and_wait("localhost", 8125);
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "[network] async resolving address localhost:8125")) << log.text();
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "[network] localhost:8125 has been resolved: 127.0.0.1")) << log.text();
  ASSERT_TRUE(r.called);
  EXPECT_TRUE(r.onMainThread);
  EXPECT_TRUE(r.addr.isValid());
  // The address and port are kept in network byte order, hence htonl and htons on the expected
  // values.
  EXPECT_EQ(r.addr.in.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(r.addr.in.sin_port, htons(8125));
}

TEST(ResolveSocketAddrAsync, FailureStillReachesTheCallback)
{
  // Four ways to fail: a name under the reserved "invalid" domain, a null host, an empty host, and
  // a numeric host whose port exceeds 65535.
  const struct
  {
    const char *host;
    int port;
  } cases[] = {{"statsd-test.invalid", 8125}, {nullptr, 8125}, {"", 1}, {"127.0.0.1", 70000}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.host ? c.host : "(null)");
    LogCapture log;
    const Result r = resolve_and_wait(c.host, c.port);
    // A null host is logged as empty text, giving ":8125".
    const std::string hostPort = std::string(c.host ? c.host : "") + ":" + std::to_string(c.port);
    EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "[network] " + hostPort + " has been failed")) << log.text();
    ASSERT_TRUE(r.called);
    EXPECT_TRUE(r.onMainThread);
    EXPECT_FALSE(r.addr.isValid());
    EXPECT_EQ(socket_addr_get_family(r.addr.get(), r.addr.SIZE), OSAF_INVALID);
  }
}
} // namespace
