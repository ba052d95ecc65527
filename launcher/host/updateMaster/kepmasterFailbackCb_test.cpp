/*
 * Runs whole request chains against small Python version services and checks which addresses were
 * tried, in which order, and how the chain ended. The services listen on different loopback
 * addresses but share one port, so a URL differs from its fallback only in the host. A test first
 * starts its services and sets the built-in address, then calls runChain, which creates a request,
 * starts it and blocks until the request has deleted itself. What the request reports is collected
 * in an Outcome owned by the fixture, since the request itself can no longer be asked by then.
 */
#include "launcher/host/updateMaster/kepmasterFailbackCb.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "prog/engine/log/logCapture.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/session/keSessionSettings.h"

namespace
{
using Events = std::vector<std::string>;

// What a request chain reported; outlives the chain, which deletes itself.
struct Outcome
{
  std::mutex mutex; // guards events
  Events events;
  KeEvent deleted;

  void add(const std::string &e)
  {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(e);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  Events all()
  {
    std::lock_guard<std::mutex> hold(mutex);
    return events;
  }
};

// Accepts answers that start with "good".
class TestRequest : public KepmasterFailbackCb
{
public:
  TestRequest(const std::string &url, const std::vector<std::string> &hosts, KeEvent *stop, Outcome *out)
      : KepmasterFailbackCb(url, {{"app_id", "7"}}, hosts, stop), out(out)
  {
  }
  // Recorded before the base class decides, so a start that the base refuses still shows up as an
  // event.
  bool onStart(const std::string &u) override
  {
    out->add("start " + u);
    return KepmasterFailbackCb::onStart(u);
  }
  void onFailed() override { out->add("failed"); }
  bool acceptAnswer(const std::vector<uint8_t> &body) override
  {
    // With start position 0, rfind can match only at the very beginning: "good 1.2.3" is accepted,
    // "bad answer" and "not good" are not.
    return std::string(body.begin(), body.end()).rfind("good", 0) == 0;
  }
  void onAnswer(const std::vector<uint8_t> &body) override { out->add("answer " + std::string(body.begin(), body.end())); }

protected:
  // The request's last use of out: setting the event releases runChain. A chain that never deletes
  // itself leaves the event unset and fails the wait there.
  ~TestRequest() override { out->deleted.set(); }

private:
  Outcome *out;
};

// Version services on loopback addresses of their own, all on one port: a refused
// address has none.
class KepmasterFailback : public ::testing::Test
{
protected:
  void SetUp() override
  {
    port = testutil::free_tcp_port();
    ASSERT_GT(port, 0);
  }
  // The settings outlive a fixture, so a built-in address left in them would give the next test an
  // extra host to try.
  void TearDown() override { ke_session_reset_settings(); }

  // The answer is JSON text placed into the scenario's list as it stands: a quoted string is a
  // body, while an object such as {"status": 500} describes the reply. The quotes therefore belong
  // to the argument.
  void serve(const std::string &host, const std::string &answer)
  {
    auto &service = services.emplace_back(std::make_unique<testutil::ServerProcess>());
    std::string scenario = dir.file(host + ".json"), log = dir.file(host + ".log");
    testutil::write_file(scenario, "{\"answers\": [" + answer + "]}");
    ASSERT_TRUE(service->start({testutil::PYTHON, testutil::source_dir() + "/testdata/net/version_service.py", "--host", host,
                                "--port", std::to_string(port), "--scenario", scenario, "--log", log},
                               dir.file(host + ".out")));
    // Without this wait a service still starting up would refuse the connection and look like a
    // host that has none.
    ASSERT_TRUE(service->waitForPort(port, host));
  }
  // Has to be called before runChain, because the request takes the address from the session
  // settings.
  void builtinAddress(const std::string &address)
  {
    testutil::write_file(dir.file("session.cfg"), "kepmasterFallbackAddress=" + address + "\n");
    ASSERT_TRUE(ke_session_load_settings(KePath(dir.file("session.cfg"))));
  }
  std::string url(const std::string &host) const
  {
    return "http://" + host + ":" + std::to_string(port) + "/launcher/version.php";
  }
  // The requests one service saw, as Python reads its log.
  std::string served(const std::string &host)
  {
    // A host that wrote no log prints as an empty list, so "no request seen" can be compared like
    // any other result.
    return testutil::run_python(
               "import sys,json,os\n"
               "p=sys.argv[1]\n"
               "print([(r['path'], r['fields']) for r in map(json.loads, open(p))] if os.path.exists(p) else [])",
               {dir.file(host + ".log")})
        .out;
  }
  Events runChain(const std::string &host, const std::vector<std::string> &fallbacks, KeEvent *stop = nullptr)
  {
    // Allocated with new because the request deletes itself; the pointer must not be used after
    // start().
    auto *request = new TestRequest(url(host), fallbacks, stop, &outcome);
    request->start();
    EXPECT_TRUE(outcome.deleted.wait(30000));
    return outcome.all();
  }
  // Compares the complete line, so a line about another host or with different wording is not
  // counted.
  size_t fallbackLines(const LogCapture &log, const std::string &host)
  {
    size_t n = 0;
    for (const auto &line : log.lines())
      n += line.text == "Couldn't work with " + url(host) + ", doing failback call" ? 1 : 0;
    return n;
  }

  int port = 0;
  testutil::TempDir dir;
  // Declared after dir and so destroyed before it: the service objects go while the folder holding
  // their scenarios and logs still exists.
  std::vector<std::unique_ptr<testutil::ServerProcess>> services;
  Outcome outcome;
};

// Covers three ways an attempt can fail: .2 refuses the connection, .3 replies with status 500 and
// .4 delivers a body that acceptAnswer rejects. The built-in address .5 then succeeds, so there
// are four starts but three fallback lines. Every service must have seen exactly one request with
// the original path and fields.
TEST_F(KepmasterFailback, TriesOwnHostThenEachFallbackThenTheBuiltInAddress)
{
  serve("127.0.0.3", "{\"status\": 500}");
  serve("127.0.0.4", "\"bad answer\"");
  serve("127.0.0.5", "\"good 1.2.3\"");
  builtinAddress("127.0.0.5");
  LogCapture log;
  Events events = runChain("127.0.0.2", {"127.0.0.3", "127.0.0.4"}); // nothing listens on .2
  EXPECT_EQ(events, (Events{"start " + url("127.0.0.2"), "start " + url("127.0.0.3"), "start " + url("127.0.0.4"),
                            "start " + url("127.0.0.5"), "answer good 1.2.3"}));
  for (const char *host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    EXPECT_EQ(fallbackLines(log, host), 1u) << host;
  EXPECT_EQ(fallbackLines(log, "127.0.0.5"), 0u);
  for (const char *host : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
    EXPECT_EQ(served(host), "[('/launcher/version.php', [['app_id', '7']])]\n") << host;
}

// Two fallback hosts give four attempts: the own host, both fallbacks and the built-in address.
// The line counts are added up, with .6 included, to show that the last failure announces no
// further fallback: four attempts, three moves.
TEST_F(KepmasterFailback, EveryHostFailingEndsInOneFailureAfterFourAttempts)
{
  serve("127.0.0.3", "{\"status\": 500}");
  builtinAddress("127.0.0.6");
  LogCapture log;
  Events events = runChain("127.0.0.2", {"127.0.0.3", "127.0.0.4"});
  EXPECT_EQ(events, (Events{"start " + url("127.0.0.2"), "start " + url("127.0.0.3"), "start " + url("127.0.0.4"),
                            "start " + url("127.0.0.6"), "failed"}));
  EXPECT_EQ(fallbackLines(log, "127.0.0.2") + fallbackLines(log, "127.0.0.3") + fallbackLines(log, "127.0.0.4") +
                fallbackLines(log, "127.0.0.6"),
            3u);
}

// Neither a fallback nor a log line may follow an accepted first answer.
TEST_F(KepmasterFailback, FirstAnswerAcceptedMeansNoFallback)
{
  serve("127.0.0.2", "\"good at once\"");
  LogCapture log;
  EXPECT_EQ(runChain("127.0.0.2", {"127.0.0.3"}), (Events{"start " + url("127.0.0.2"), "answer good at once"}));
  EXPECT_EQ(log.lines().size(), 0u) << log.text();
}

// With an empty list the chain moves straight from its own host to the built-in address, giving
// two starts.
TEST_F(KepmasterFailback, WithoutFallbackHostsTheBuiltInAddressIsTriedOnce)
{
  serve("127.0.0.5", "\"good\"");
  builtinAddress("127.0.0.5");
  EXPECT_EQ(runChain("127.0.0.2", {}), (Events{"start " + url("127.0.0.2"), "start " + url("127.0.0.5"), "answer good"}));
  EXPECT_EQ(served("127.0.0.5"), "[('/launcher/version.php', [['app_id', '7']])]\n");
}

// Left alone, a rejected answer with nothing left to try would end the chain without a
// word, and a version check would never answer its script.
TEST_F(KepmasterFailback, RejectedAnswerWithNothingLeftReportsFailure)
{
  serve("127.0.0.5", "\"bad\"");
  builtinAddress("127.0.0.5");
  EXPECT_EQ(runChain("127.0.0.2", {}), (Events{"start " + url("127.0.0.2"), "start " + url("127.0.0.5"), "failed"}));
}

// The start is recorded and then refused, and the chain ends in "failed" without moving to .3. The
// service on .2 is running, so its empty request list shows that nothing was sent.
TEST_F(KepmasterFailback, StoppingLauncherRefusesTheStartAsAborted)
{
  serve("127.0.0.2", "\"good\"");
  KeEvent stopping;
  stopping.set();
  LogCapture log;
  EXPECT_EQ(runChain("127.0.0.2", {"127.0.0.3"}, &stopping), (Events{"start " + url("127.0.0.2"), "failed"}));
  EXPECT_EQ(served("127.0.0.2"), "[]\n");
  EXPECT_EQ(log.lines().size(), 0u) << log.text();
}
} // namespace
