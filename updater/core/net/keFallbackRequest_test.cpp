#include "updater/core/net/keFallbackRequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "updater/core/keLogCapture.h"
#include "updater/core/net/httpTestServers.h"

using httptest::Recorder;
using httptest::Servers;

namespace
{
class Fallback : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(Servers::get().ok) << "test servers did not start";
    httptest::reset_manager();
    KeHttpManager::instance().dnsServers = {"127.0.0.1:5353"};
  }
  const Servers &s = Servers::get();
  std::string plainPort = std::to_string(Servers::get().plain);
};

TEST(FallbackHosts, IpAddressesAreRecognised)
{
  EXPECT_TRUE(ke_is_ip_address("127.0.0.1"));
  EXPECT_TRUE(ke_is_ip_address("::1"));
  EXPECT_TRUE(ke_is_ip_address("[::1]"));
  EXPECT_FALSE(ke_is_ip_address("h1.test"));
  EXPECT_FALSE(ke_is_ip_address("127.0.0"));
  KeFallbackRequest a(std::vector<std::string>{"", "h2", ""}, "h3", false);
  EXPECT_EQ(a.hosts, (std::vector<std::string>{"h2", "h3"}));
  KeFallbackRequest b("", false);
  EXPECT_TRUE(b.hosts.empty());
  EXPECT_EQ(b.get("http://x/", {}, nullptr), nullptr);
}

// h1 refuses, h2 answers 404, h3 serves the file.
TEST_F(Fallback, FailuresMoveToTheNextHostUntilOneSucceeds)
{
  KeLogCapture log;
  Recorder owner;
  auto *request = new KeFallbackRequest(std::vector<std::string>{"h2.test"}, "h3.test", true);
  std::string u1 = "http://dead.test:" + plainPort + "/hello.txt";
  std::string u2 = "http://h2.test:" + plainPort + "/hello.txt";
  std::string u3 = "http://h3.test:" + plainPort + "/hello.txt";
  ASSERT_NE(request->get(u1, {}, &owner), nullptr);
  ASSERT_TRUE(owner.finished.wait(20000));
  EXPECT_EQ(owner.all(), (std::vector<std::string>{"start " + u1, "start " + u2, "start " + u3, "success " + u3, "finished"}));
  EXPECT_EQ(log.count("Couldn't work with " + u1 + ", doing fallback call"), 1u);
  EXPECT_EQ(log.count("Couldn't work with " + u2 + ", doing fallback call"), 1u);
  KeHttpManager::instance().stopAll();
}

TEST_F(Fallback, WithoutHostsTheFailureReachesTheOwnerAtOnce)
{
  KeLogCapture log;
  Recorder owner;
  KeFallbackRequest request("", false);
  std::string url = "http://127.0.0.1:" + std::to_string(s.closed) + "/";
  ASSERT_NE(request.postForm(url, {{"a", "1"}}, &owner), nullptr);
  ASSERT_TRUE(owner.finished.wait(20000));
  EXPECT_EQ(owner.all(), (std::vector<std::string>{"start " + url, "error 7 " + url, "finished"}));
  EXPECT_TRUE(log.contains("Couldn't work with " + url + ", no fallback left"));
  KeHttpManager::instance().stopAll();
}

TEST_F(Fallback, CancelGives42AndTriesNoOtherHost)
{
  Recorder owner;
  KeFallbackRequest request("h3.test", false);
  std::string url = s.plainUrl("/slow/data.bin");
  ASSERT_NE(request.get(url, {}, &owner), nullptr);
  EXPECT_TRUE(request.cancel());
  ASSERT_TRUE(owner.finished.wait(20000));
  EXPECT_EQ(owner.all(), (std::vector<std::string>{"start " + url, "error 42 " + url, "finished"}));
  KeHttpManager::instance().stopAll();
}

// The address replaces only the connection: TLS still checks dead.test's certificate,
// and the explicit port goes with the address.
TEST_F(Fallback, IpHostKeepsTheNameForTls)
{
  Recorder owner;
  KeFallbackRequest request("127.0.0.1", false);
  std::string url = "https://dead.test:" + std::to_string(s.tls) + "/hello.txt";
  ASSERT_NE(request.get(url, {}, &owner), nullptr);
  ASSERT_TRUE(owner.finished.wait(20000));
  EXPECT_EQ(owner.all(), (std::vector<std::string>{"start " + url, "start " + url, "success " + url, "finished"}));
  EXPECT_EQ(std::string(owner.body.begin(), owner.body.end()), "hello\n");
  KeHttpManager::instance().stopAll();
}
} // namespace

namespace
{
// Holds the starter back until the transfer has answered, then still works on the object,
// as a starter does when a fast transfer ends on its own thread before the launch returns.
class SlowStarter : public KeFallbackRequest
{
public:
  explicit SlowStarter(Recorder &answers) : KeFallbackRequest("", true), answers(answers) {}

  KeHttp::HttpReqAsync *start() override
  {
    KeHttp::HttpReqAsync *started = KeFallbackRequest::start();
    for (int i = 0; i < 2000 && !answered(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Time for the transfer's onFinished to run as far as it may.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    launchesRecorded += 1; // a use after free under ASan when onFinished did not wait
    return started;
  }

  int launchesRecorded = 0;

private:
  bool answered()
  {
    std::lock_guard<std::mutex> g(answers.mutex);
    return !answers.events.empty() && answers.events.back().rfind("success ", 0) == 0;
  }
  Recorder &answers;
};
} // namespace

// A self-freeing request whose transfer ends before its starter returns is freed only
// after the starter is done with it, and the owner still hears onFinished once.
TEST_F(Fallback, TransferEndingBeforeTheStarterReturnsWaitsForIt)
{
  Recorder owner;
  auto *request = new SlowStarter(owner);
  std::string u = "http://127.0.0.1:" + plainPort + "/hello.txt";
  ASSERT_NE(request->get(u, {}, &owner), nullptr);
  ASSERT_TRUE(owner.finished.wait(20000));
  EXPECT_EQ(owner.all(), (std::vector<std::string>{"start " + u, "success " + u, "finished"}));
  KeHttpManager::instance().stopAll();
}
