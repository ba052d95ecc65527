// The component updater's requests against loopback update masters (a network namespace
// of the test's own gives it 127.0.0.2 to 127.0.0.5).
#include "launcher/content/appUpdater.h"

#include <gtest/gtest.h>

#include <mutex>

#include "prog/engine/log/logCapture.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/keSync.h"
#include "updater/session/keSessionSettings.h"

using Events = std::vector<std::string>;

namespace
{
// Drives the updater's requests against local HTTP servers and checks three things: the reported
// outcome, the number of fallbacks logged and the requests each server received. The updater's
// callbacks turn each outcome into a short string and signal an event, and the test blocks on that
// event before it checks anything. The fixture puts all servers on one port at different loopback
// addresses, so an address with no server started stands for a host that fails.
class Recorder final : public AppUpdater
{
public:
  Recorder(std::string base, std::vector<std::string> hosts) : AppUpdater(std::move(base), std::move(hosts), 1) {}
  // The wait belongs in this destructor: a callback still running uses the overrides and the
  // members below, which are gone by the time the base destructor runs.
  ~Recorder() override { waitForRequests(); }
  std::string getAppId() override { return "component"; }
  std::string getLocalVersion() override { return local; }
  bool isStopping() override { return false; }
  void onVersionChecked(bool update) override { add(update ? "update" : "current"); }
  void onVersionCheckFailed(int32_t code) override { add("check failed " + std::to_string(code)); }
  void onUpdateReceived(const std::vector<uint8_t> &, const std::string &type) override { add("received " + type); }
  void onUpdateFailed(int32_t code) override { add("update failed " + std::to_string(code)); }

  // The next answer (30 s at most).
  std::string next()
  {
    answered.wait(30000);
    std::lock_guard<std::mutex> hold(lock);
    // Reset under the lock that add() holds while it signals, so no event can slip in between the
    // reset and the read and lose its signal.
    answered.reset();
    return events.empty() ? "none" : events.back();
  }

  // A served "2" against this gives "update", a served "1" gives "current". Change it before
  // making the request.
  std::string local = "1";

private:
  void add(const std::string &event)
  {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(event);
    answered.set();
  }
  std::mutex lock; // guards events
  Events events;
  KeEvent answered;
};

class AppUpdaterRequests : public testing::Test
{
protected:
  void SetUp() override
  {
    // One port serves every host, because the fallback hosts and the address in session.cfg are
    // given without a port.
    port = testutil::free_tcp_port();
    testutil::write_file(dir.file("session.cfg"), "kepmasterFallbackAddress=127.0.0.5\n");
    ASSERT_TRUE(ke_session_load_settings(KePath(dir.file("session.cfg"))));
  }
  // The loaded settings outlive the fixture object, so they are reset for the next test.
  void TearDown() override { ke_session_reset_settings(); }

  void serve(testutil::ServerProcess &server, const std::string &host, const std::string &paths)
  {
    // The paths text is pasted in as JSON members, so callers pass it with its quotes escaped.
    testutil::write_file(dir.file(host + ".json"), "{\"answers\": [{\"status\": 404}], \"paths\": {" + paths + "}}");
    ASSERT_TRUE(
        server.start({testutil::PYTHON, testutil::source_dir() + "/testdata/net/version_service.py", "--host", host, "--port",
                      std::to_string(port), "--scenario", dir.file(host + ".json"), "--log", dir.file(host + ".log")},
                     dir.file(host + ".out")));
    // Without this wait a request could arrive before the server listens, and the updater would
    // move on to another address.
    ASSERT_TRUE(server.waitForPort(port, host));
  }
  // One line per logged request, in log order; a host without a log file gives an empty string.
  std::string served(const std::string &host)
  {
    return testutil::run_python("import sys,json,os\n"
                                "p=sys.argv[1]\n"
                                "for r in (map(json.loads, open(p)) if os.path.exists(p) else []): print(r['path'], r['fields'])",
                                {dir.file(host + ".log")})
        .out;
  }
  std::string url(const char *host) { return std::string("http://") + host + ":" + std::to_string(port); }
  // Counts from the creation of the capture, so a later check sees earlier fallbacks too.
  size_t fallbacks(LogCapture &log)
  {
    size_t count = 0;
    for (size_t at = log.text().find("doing failback call"); at != std::string::npos;
         at = log.text().find("doing failback call", at + 1))
      count++;
    return count;
  }

  testutil::TempDir dir;
  int port = 0;
};

// No fallback hosts: the built-in address answers, and from then on is asked first.
TEST_F(AppUpdaterRequests, BuiltInAddressAfterTheListAndStickyAfterASuccess)
{
  testutil::ServerProcess builtin, base;
  serve(builtin, "127.0.0.5", "\"/launcher/version.php\": [\"2\"]");
  LogCapture log;
  Recorder r(url("127.0.0.2"), {});
  r.requestVersion();
  EXPECT_EQ(r.next(), "update");
  EXPECT_EQ(fallbacks(log), 1u);
  // The base address now works but would answer "current"; a second "update" shows that the
  // built-in address was asked instead.
  serve(base, "127.0.0.2", "\"/launcher/version.php\": [\"1\"]");
  r.requestVersion();
  EXPECT_EQ(r.next(), "update");
  EXPECT_EQ(fallbacks(log), 1u);
  EXPECT_EQ(served("127.0.0.2"), "");
  EXPECT_EQ(served("127.0.0.5"), "/launcher/version.php [['app_id', 'component']]\n"
                                 "/launcher/version.php [['app_id', 'component']]\n");
}

TEST_F(AppUpdaterRequests, TwoHostsTriedInOrder)
{
  testutil::ServerProcess second;
  serve(second, "127.0.0.4", "\"/launcher/version.php\": [\"1\"]");
  LogCapture log;
  // Nothing listens on the first two addresses, so the third is reached after two fallbacks.
  Recorder r(url("127.0.0.2"), {"127.0.0.3", "127.0.0.4"});
  r.requestVersion();
  EXPECT_EQ(r.next(), "current");
  EXPECT_EQ(fallbacks(log), 2u);
}

// The last failure, at the built-in address, is final and carries its own code.
TEST_F(AppUpdaterRequests, EveryAddressFailingReportsTheLastCode)
{
  LogCapture log;
  Recorder r(url("127.0.0.2"), {});
  r.requestVersion();
  EXPECT_EQ(r.next(), "check failed 7");
  EXPECT_EQ(fallbacks(log), 1u);
}

TEST_F(AppUpdaterRequests, UpdateQuerySendsADashForNoVersionAndNoItemFails)
{
  testutil::ServerProcess master;
  serve(master, "127.0.0.2", "\"/launcher/update.php\": [\"NOITEM\"]");
  Recorder r(url("127.0.0.2"), {});
  r.local = "";
  r.requestUpdate();
  EXPECT_EQ(r.next(), "update failed 78");
  // The single logged request carries "-" for the empty version.
  EXPECT_EQ(served("127.0.0.2"), "/launcher/update.php [['app_id', 'component'], ['consist', '1'], ['ver', '-']]\n");
}
} // namespace
