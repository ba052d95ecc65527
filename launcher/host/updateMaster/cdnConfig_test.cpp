#include "launcher/host/updateMaster/cdnConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/script/hostTestUtil.h"
#include "launcher/host/updateMaster/cdnConfigTestUtil.h"
#include "prog/engine/log/logCapture.h"

using Lines = std::vector<std::string>;

namespace
{
// SeedsCb with a destructor the test may call: the request chain is not started.
class Probe final : public SeedsCb
{
public:
  using SeedsCb::SeedsCb;
  ~Probe() override = default;
};

const char *const TWO_TRACKERS_ANSWER = R"({"status": "OK", "ip": "10.1.2.3", "country": "NL",
  "trackers": ["udp://t1", "udp://t2", "udp://t1"], "local_trackers": ["udp://l1"], "seed_trackers": ["udp://s1"],
  "seeds": [{"url": "http://a/", "tier": 0}, {"url": "http://b/", "tier": 1, "https": 1}, {"url": "http://c/", "tier": 3},
            {"url": "", "tier": 5}],
  "high_seeds": ["http://h/"], "force_seeds": ["http://f/"],
  "speed_min": 10, "speed_good": 20, "hb_check": 30, "silent": {"conn": 4}})";

// Addresses holding a NUL byte: the downloader takes C strings, so each would arrive cut
// short - an empty seed, an empty high-bandwidth seed, a tracker twice, a different forced
// seed.
const char *const NUL_ADDRESSES_ANSWER = R"({"status": "OK",
  "trackers": ["\u0000udp://t1", "udp://t1", "udp://t1\u0000x"], "local_trackers": ["\u0000"],
  "seeds": [{"url": "\u0000http://b/", "tier": 1}, {"url": "http://a/\u0000junk", "tier": 2}, {"url": "http://c/", "tier": 3}],
  "high_seeds": ["\u0000"], "force_seeds": ["http://f/\u0000x", "http://g/"]})";

struct Case
{
  const char *what;
  const char *answer;
  // The script callback: a function body taking `cfg`, or empty for a callback that is no
  // closure (an event name).
  const char *script;
  Lines installed;
  const char *seen = ""; // what the script saw, "key=value;" in key order
};

const Case CASES[] = {
    {"status other than OK", R"({"status": "MAINTENANCE", "error": "later"})", "return null", {}},
    // Tiers 0, 1, 3 give 1, 1, 3; without a closure the https flag adds nothing.
    {"no closure",
     TWO_TRACKERS_ANSWER,
     "",
     {"global udp://t1 udp://t2", "local udp://l1", "seeder udp://s1", "seed http://a/ 1", "seed http://b/ 1", "seed http://c/ 3",
      "highband http://h/", "forced http://f/", "speeds 10 20", "hb 30", "silent 0 4"}},
    // The script sees the https form as a second key; a null return installs what it saw.
    {"closure returning null",
     TWO_TRACKERS_ANSWER,
     "return null",
     {"global udp://t1 udp://t2", "local udp://l1", "seeder udp://s1", "seed http://a/ 1", "seed http://b/ 1",
      "seed https://b/ 1", "seed http://c/ 3", "highband http://h/", "forced http://f/", "speeds 10 20", "hb 30", "silent 0 4"},
     "country=NL;good_speed=20;hb_check=30;http_seed_0_1=http://a/;http_seed_1_1=http://b/;http_seed_2_1=https://b/;"
     "http_seed_3_3=http://c/;local_tracker_0=udp://l1;min_speed=10;tracker_0=udp://t1;tracker_1=udp://t2;"
     "tracker_2=udp://t1;"},
    {"script drops a tracker and sets the minimal speed",
     TWO_TRACKERS_ANSWER,
     "return {tracker_0 = \"\", tracker_2 = \"\", min_speed = \"100\", http_seed_9 = \"http://new/\", hb_check = \"-5\"}",
     {"global udp://t2", "local udp://l1", "seeder udp://s1", "seed http://a/ 1", "seed http://b/ 1", "seed https://b/ 1",
      "seed http://c/ 3", "seed http://new/ 1", "highband http://h/", "forced http://f/", "speeds 100 20", "hb 0", "silent 0 4"}},
    {"addresses with a NUL byte, no closure",
     NUL_ADDRESSES_ANSWER,
     "",
     {"global udp://t1", "seed http://c/ 3", "forced http://g/", "speeds 0 0", "hb 0", "silent 0 0"}},
    // The script is shown the answer's trackers as they came; what it hands back is
    // checked again.
    {"addresses with a NUL byte, closure returning null",
     NUL_ADDRESSES_ANSWER,
     "return null",
     {"global udp://t1", "seed http://c/ 3", "forced http://g/", "speeds 0 0", "hb 0", "silent 0 0"}},
    // Tiers past the 32-bit range, from the answer's numbers and from the script's key
    // texts, are the last tier, not a wrapped negative one.
    {"tiers beyond 32 bits",
     R"({"status": "OK", "seeds": [{"url": "http://a/", "tier": 99999999999999999999990}, {"url": "http://b/", "tier": 4294967297}]})",
     "return {http_seed_7_99999999999999999999 = \"http://c/\", http_seed_8_4294967298 = \"http://d/\"}",
     {"seed http://a/ 2147483647", "seed http://b/ 2147483647", "seed http://c/ 2147483647", "seed http://d/ 2147483647",
      "speeds 0 0", "hb 0", "silent 0 0"}},
    // Speeds past the 32-bit range, in the answer and in the script's texts, are the
    // largest, not wrapped ones.
    {"speeds beyond 32 bits",
     R"({"status": "OK", "speed_min": 99999999999, "speed_good": 4294967297, "hb_check": 5})",
     "return {min_speed = \"4294967297\", good_speed = \"99999999999999999999999\"}",
     {"speeds 2147483647 2147483647", "hb 5", "silent 0 0"}},
    {"script fails",
     R"({"status": "OK", "trackers": ["udp://t1"], "speed_min": -3})",
     "throw \"broken\"",
     {"global udp://t1", "speeds 0 0", "hb 0", "silent 0 0"}},
};

class CdnConfigCases : public hosttest::ScriptVmTest, public testing::WithParamInterface<Case>
{
protected:
  void SetUp() override
  {
    ScriptVmTest::SetUp();
    launcherVersionState().downloader = &downloader;
    run("::seen <- \"\"");
  }
  void TearDown() override
  {
    launcherVersionState().downloader = nullptr;
    launcherProcess().appStopping.reset();
    ScriptVmTest::TearDown();
  }
  Sdbind::Object callbackFor(const char *script)
  {
    if (!*script)
      return run("return \"cdn_event\"");
    return run(std::string("return function(cfg) { local keys = cfg.keys(); keys.sort(); ::seen <- \"\"; "
                           "foreach (k in keys) ::seen += k + \"=\" + cfg[k] + \";\"; ") +
               script + " }");
  }
  // Runs onAnswer on its own thread, as the HTTP layer does, while this thread runs the
  // queued script calls; the answer must have been accepted.
  void answer(Probe &probe, const std::string &body)
  {
    std::vector<uint8_t> bytes(body.begin(), body.end());
    ASSERT_TRUE(probe.acceptAnswer(bytes));
    std::atomic<bool> finished{false};
    std::thread http(
        [&]
        {
          probe.onAnswer(bytes);
          finished = true;
        });
    while (!finished)
      if (!runNextQueuedScriptCallback(scriptCbQueue()))
        std::this_thread::yield();
    http.join();
    drain();
  }
  std::string seen()
  {
    Sdbind::Object v = run("return ::seen");
    Sdbind::StringArg s = v.toStringArg();
    return std::string(s.chars, size_t(s.length));
  }

  RecordingDownloader downloader;
};

TEST_P(CdnConfigCases, InstallsWhatTheAnswerAndScriptLeave)
{
  const Case &c = GetParam();
  {
    Probe probe("http://127.0.0.1/launcher/cdn_conf.php", {}, callbackFor(c.script), "first", "game");
    answer(probe, c.answer);
  }
  EXPECT_EQ(downloader.calls, c.installed);
  if (*c.seen)
    EXPECT_EQ(seen(), c.seen);
}

INSTANTIATE_TEST_SUITE_P(Answers, CdnConfigCases, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &info) { return "Case" + std::to_string(info.index); });

TEST_F(CdnConfigCases, StatusOtherThanOkIsLoggedAndNothingCalled)
{
  LogCapture log;
  {
    Probe probe("http://127.0.0.1/launcher/cdn_conf.php", {}, callbackFor("::seen <- \"called\"; return null"), "f", "game");
    answer(probe, R"({"status": "FAIL", "error": "no such project"})");
  }
  EXPECT_NE(log.text().find("CDN config error: FAIL (no such project)"), std::string::npos);
  EXPECT_TRUE(downloader.calls.empty());
  EXPECT_EQ(seen(), "");
}

// The page hears why no configuration came: the answer's refusal, or no usable answer
// from any host (garbage, as a captive portal serves). A failure value that is no
// function, as older pages pass none, is left alone.
TEST_F(CdnConfigCases, TheFailureCallbackHearsWhyNoConfigurationCame)
{
  const Sdbind::Object failure = run("return function(why) { ::seen <- \"failed: \" + why }");
  {
    Probe probe("http://127.0.0.1/launcher/cdn_conf.php", {}, callbackFor("return null"), "f", "game", failure);
    answer(probe, R"({"status": "FAIL", "error": "no such project"})");
  }
  EXPECT_EQ(seen(), "failed: The CDN configuration was refused: FAIL (no such project)");
  run("::seen <- \"\"");
  {
    Probe probe("http://127.0.0.1/launcher/cdn_conf.php", {}, callbackFor("return null"), "f", "game", failure);
    for (const char *body : {"<html>portal</html>", "[1]"})
      EXPECT_FALSE(probe.acceptAnswer(std::vector<uint8_t>(body, body + strlen(body))));
    probe.onFailed();
    // Once only, whatever else the request reports.
    probe.onFailed();
  }
  drain();
  EXPECT_EQ(seen(), "failed: No usable CDN configuration from the update master");
  run("::seen <- \"\"");
  {
    Probe probe("http://127.0.0.1/launcher/cdn_conf.php", {}, callbackFor("return null"), "f", "game", run("return 5"));
    probe.onFailed();
  }
  drain();
  EXPECT_EQ(seen(), "");
  EXPECT_TRUE(downloader.calls.empty());
}

TEST_F(CdnConfigCases, UnusableAnswersAreRefused)
{
  LogCapture log;
  Probe probe("http://127.0.0.1/launcher/cdn_conf.php", {}, callbackFor(""), "f", "game");
  for (const char *body : {"<html>", "[1, 2]", "{\"state\": \"OK\"}"})
    EXPECT_FALSE(probe.acceptAnswer(std::vector<uint8_t>(body, body + strlen(body)))) << body;
  EXPECT_NE(log.text().find("Couldn't parse CDN config"), std::string::npos);
  EXPECT_NE(log.text().find("Wrong CDN config"), std::string::npos);
}

// The launcher quits while the script call waits in the queue: the HTTP thread gives up,
// installs nothing, and the callback object left behind touches nothing of it.
TEST_F(CdnConfigCases, QuittingWhileTheScriptCallIsQueuedInstallsNothing)
{
  LogCapture log;
  {
    Probe probe("http://127.0.0.1/launcher/cdn_conf.php", {}, callbackFor("return {min_speed = \"7\"}"), "f", "game");
    const std::string body = TWO_TRACKERS_ANSWER;
    std::vector<uint8_t> bytes(body.begin(), body.end());
    ASSERT_TRUE(probe.acceptAnswer(bytes));
    std::thread http([&] { probe.onAnswer(bytes); });
    while (scriptCbQueue().size() == 0)
      std::this_thread::yield();
    launcherProcess().appStopping.set();
    http.join();
  }
  EXPECT_NE(log.text().find("CDN config terminated due to application stop"), std::string::npos);
  EXPECT_TRUE(downloader.calls.empty());
  drain(); // the callback still runs on its own copy and writes nothing back
  EXPECT_TRUE(downloader.calls.empty());
}
} // namespace
