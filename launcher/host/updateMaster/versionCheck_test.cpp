/*
 * Tests version comparison, manifest paths and the launcher and game update checks. Comparison and
 * paths are held against small Python models; the checks talk to Python services on loopback
 * addresses, whose scripted answers are used up in order, so the order of calls in a test matters.
 * Recorder collects answers that arrive on request threads and lets a test wait for them. Both
 * fixtures change process-wide state, the launcher's address and version or its session pointer,
 * and undo this in TearDown.
 */
#include "launcher/host/updateMaster/versionCheck.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <random>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherVersionState.h"
#include "prog/engine/log/logCapture.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/keOwned.h"
#include "updater/core/net/keHttp.h"
#include "updater/session/ikestrun2Session.h"
#include "updater/session/keSessionSettings.h"

using testutil::run_python;

namespace
{
using Answer = std::pair<bool, int>;

// Keeps every answer; the checks answer on request threads.
class Recorder : public IScriptCall
{
public:
  // The answer is stored under the lock before the event is set, so a thread woken by the event
  // finds it in the list.
  void result(bool ok, int value) override
  {
    std::lock_guard<std::mutex> hold(mutex);
    answers.emplace_back(ok, value);
    got.set();
  }
  // Waits for the first answer (the tests wait on events, never on a clock).
  Answer first()
  {
    // A missing answer fails the test after a minute and does not hang it. The result is then
    // {false, -1}, which matches no expected answer.
    EXPECT_TRUE(got.wait(60000));
    std::lock_guard<std::mutex> hold(mutex);
    return answers.empty() ? Answer{false, -1} : answers[0];
  }
  size_t count()
  {
    // Takes the lock because a request thread may be adding an answer at this moment.
    std::lock_guard<std::mutex> hold(mutex);
    return answers.size();
  }

  std::mutex mutex; // guards answers
  std::vector<Answer> answers;
  KeEvent got;
};

// The text as the body of a JSON string (the cases hold no quote or backslash).
std::string jsonText(const std::string &text)
{
  // A raw newline is not allowed inside a JSON string, so it is written as a backslash and an n;
  // other characters pass through unchanged.
  std::string out;
  for (char c : text)
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// ---------------------------------------------------------------------------------
// compareVersionStrings and kepManifestPath against Python

TEST(CompareVersionStrings, EdgeCases)
{
  // Only the first digit run of a part counts, so "x9y8" reads as 9. A zero loses all its digits
  // but still counts as a number, which makes "1.0" longer than "1" and so greater. "2" is below
  // "10" because one digit is shorter than two.
  struct Case
  {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"1.2", "1.2.0", -1},
      {"1.10", "1.9", 1},
      {"release1.2", "1.2", 0},
      {"1..2", "1.2", 0},
      {"", "", 0},
      {"", "1", -1},
      {"abc", "", 0},
      {"1.a.2", "1.2", 0},
      {"1.2b7", "1.2", 0},
      {"007", "7", 0},
      {".1.", "1", 0},
      {"1.0", "1", 1},
      {"2", "10", -1},
      {"1.2-rc3", "1.2", 0},
      {"x9y8", "9", 0},
      // Far beyond 64 bits: compared as digit runs, no overflow.
      {"1.99999999999999999999999", "1.100000000000000000000000", -1},
      {"18446744073709551616", "18446744073709551615", 1},
      {"000000000000000000000000001", "1", 0},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(compareVersionStrings(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also proves the order is consistent
    // both ways.
    EXPECT_EQ(compareVersionStrings(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
  // A null text reads as an empty one: equal to "" and below anything that holds a number.
  EXPECT_EQ(compareVersionStrings(nullptr, ""), 0);
  EXPECT_EQ(compareVersionStrings(nullptr, "1"), -1);
}

// Random version-like texts (digits, dots, letters, dashes, long runs and leading zeros)
// compared against a model in Python, whose integers have no width.
TEST(CompareVersionStrings, AgreesWithPythonModel)
{
  // The seed is fixed so that a mismatch shows up again on the next run.
  std::mt19937 random(20261218);
  // The dot is repeated to make it come up often, which gives texts of several parts and some
  // empty parts.
  const std::string alphabet = "0123456789..........abcxyz-_ ";
  auto make = [&]
  {
    std::string text;
    // Lengths run from 0 to 13, so empty texts occur too.
    int length = int(random() % 14);
    for (int i = 0; i < length; i++)
      text += alphabet[random() % alphabet.size()];
    // About one text in eight gets up to 29 copies of one digit, enough to pass 64 bits or to form
    // a long run of zeros.
    if (random() % 8 == 0)
      text += std::string(size_t(random() % 30), char('0' + random() % 10));
    return text;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 4000; i++)
  {
    std::string a = make();
    // Near neighbours too, so that equal prefixes and equal lists are common.
    std::string b = random() % 3 == 0 ? a + (random() % 2 ? ".0" : "x") : make();
    // A neighbour made with ".0" holds one number more, so a must come out smaller; one made with
    // "x" holds the same numbers and must compare equal.
    pairs.emplace_back(a, b);
  }
  std::string input, ours;
  for (const auto &p : pairs)
  {
    // Each text takes a line of its own. The alphabet has no newline, so the pairs stay in step
    // even when a text is empty.
    input += p.first + "\n" + p.second + "\n";
    ours += std::to_string(compareVersionStrings(p.first.c_str(), p.second.c_str())) + "\n";
  }
  // Python compares lists number by number and then by length, the same rule as ours. The 8000
  // input lines split into 8001 pieces, the last one empty, and len(lines) - 1 leaves that one
  // out.
  auto python = run_python("import sys, re\n"
                           "def nums(t):\n"
                           "    out = []\n"
                           "    for part in t.split('.'):\n"
                           "        m = re.search('[0-9]+', part)\n"
                           "        if m: out.append(int(m.group()))\n"
                           "    return out\n"
                           "lines = sys.stdin.read().split('\\n')\n"
                           "for i in range(0, len(lines) - 1, 2):\n"
                           "    a, b = nums(lines[i]), nums(lines[i + 1])\n"
                           "    print((a > b) - (a < b))\n",
                           {}, input);
  ASSERT_EQ(python.exitCode, 0);
  EXPECT_EQ(ours, python.out);
}

// Only the last extension is replaced: "my game.v2.pre" gives "my game.v2.kep", and "game.beta"
// gives "game.kep". A dot in the folder, as in "/a/b.c", must stay untouched.
TEST(KepManifestPath, AgreesWithOsPath)
{
  struct Case
  {
    const char *folder, *project;
  } cases[] = {
      {"/games/x", "game.beta"}, {"/games/x", "game"},    {"/games/x/", "game"},  {"/games/x", "my game.v2.pre"},
      {"/a/b.c", "proj"},        {"relative/dir", "g.x"}, {"/games", "game.kep"}, {"/games", "tar.gz.old"},
  };
  // Folder and project go to Python as alternating arguments, which the script reads back in steps
  // of two.
  std::vector<std::string> args;
  std::string ours;
  for (const Case &c : cases)
  {
    KePath out;
    kepManifestPath(out, c.folder, c.project);
    ours += out.str() + "\n";
    args.push_back(c.folder);
    args.push_back(c.project);
  }
  auto python = run_python("import sys, os.path\n"
                           "a = sys.argv[1:]\n"
                           "for i in range(0, len(a), 2):\n"
                           "    print(os.path.splitext(os.path.join(a[i], a[i + 1]))[0] + '.kep')\n",
                           args);
  ASSERT_EQ(python.exitCode, 0);
  // os.path keeps a doubled "/" where the folder ends in one; the path value does not.
  std::string expected = python.out;
  // Each pass removes one slash and searches again, so a longer run would also shrink to a single
  // one.
  for (size_t at; (at = expected.find("//")) != std::string::npos;)
    expected.erase(at, 1);
  EXPECT_EQ(ours, expected);
}

// ---------------------------------------------------------------------------------
// The launcher check against the version service on loopback addresses of its own

class LauncherVersionCheck : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // One port serves all the hosts of a test; they differ only in their loopback address.
    port = testutil::free_tcp_port();
    ASSERT_GT(port, 0);
    // These settings belong to the whole process, so they are kept here and put back in TearDown.
    savedUrl = launcherProcess().kepmasterUrl;
    savedFallbacks = launcherProcess().kepmasterFallbacks;
    LauncherVersionState &state = launcherVersionState();
    // The expected queries in the tests spell out this id and version, so they must change
    // together.
    state.launcherId = "skyrend-test";
    state.launcherVersion = "1.2.3";
    builtinAddress("127.0.0.9"); // nothing listens there
  }
  void TearDown() override
  {
    launcherProcess().kepmasterUrl = savedUrl;
    launcherProcess().kepmasterFallbacks = savedFallbacks;
    launcherVersionState().launcherId.clear();
    launcherVersionState().launcherVersion.clear();
    // One test sets this event. Left set, it would make the launcher checks of later tests fail
    // without a request.
    launcherProcess().appStopping.reset();
    ke_session_reset_settings();
  }

  // versionAnswers is the inside of a JSON list, quotes included, with one entry per expected
  // request. Call it once per host; the services run side by side.
  void serve(const std::string &host, const std::string &versionAnswers)
  {
    auto &service = services.emplace_back(std::make_unique<testutil::ServerProcess>());
    std::string scenario = dir.file(host + ".json");
    testutil::write_file(scenario, "{\"paths\": {\"/launcher/version.php\": [" + versionAnswers + "]}}");
    ASSERT_TRUE(service->start({testutil::PYTHON, testutil::source_dir() + "/testdata/net/version_service.py", "--host", host,
                                "--port", std::to_string(port), "--scenario", scenario, "--log", dir.file(host + ".log")},
                               dir.file(host + ".out")));
    // Without this wait the first check could be refused while the service is still starting.
    ASSERT_TRUE(service->waitForPort(port, host));
  }
  void builtinAddress(const std::string &address)
  {
    testutil::write_file(dir.file("session.cfg"), "kepmasterFallbackAddress=" + address + "\n");
    ASSERT_TRUE(ke_session_load_settings(KePath(dir.file("session.cfg"))));
  }
  // Fallbacks are bare host names and are reached on the same port as the main address. Leaving
  // them out clears the list of an earlier call.
  void point(const std::string &host, std::vector<std::string> fallbacks = {})
  {
    launcherProcess().kepmasterUrl = "http://" + host + ":" + std::to_string(port);
    launcherProcess().kepmasterFallbacks = std::move(fallbacks);
  }
  // The requests one service saw, as parse_qsl read them.
  std::string served(const std::string &host)
  {
    // A log that does not exist prints nothing, so a service that was never asked yields an empty
    // string.
    return run_python("import sys,json,os\n"
                      "p=sys.argv[1]\n"
                      "for r in (map(json.loads, open(p)) if os.path.exists(p) else []): print(r['path'], r['fields'])",
                      {dir.file(host + ".log")})
        .out;
  }
  Answer ask()
  {
    Recorder recorder;
    // With a receiver given, the return value only says the question was started; the answer
    // itself comes through the recorder.
    EXPECT_EQ(check_launcher_update(&recorder), 0);
    Answer answer = recorder.first();
    // The recorder lives on this stack frame, so the answer has to be in before returning. The
    // count catches a second answer that has arrived by now.
    EXPECT_EQ(recorder.count(), 1u);
    return answer;
  }

  int port = 0;
  testutil::TempDir dir;
  // Declared after dir, so the services are destroyed before the folder that holds their scenario
  // and log files.
  std::vector<std::unique_ptr<testutil::ServerProcess>> services;
  std::string savedUrl;
  std::vector<std::string> savedFallbacks;
};

TEST_F(LauncherVersionCheck, EqualNewerAndOlderAsTable)
{
  struct Case
  {
    const char *served;
    Answer expected;
  } cases[] = {
      {"1.2.3", {true, 0}},  {"1.2.4", {true, 1}},    {"1.2.2", {true, 1}}, // older too: the service may roll back
      {"1.10.0", {true, 1}}, {"v1.2.3\n", {true, 0}}, {"1.2.3.0", {true, 1}}, {"1.02.3", {true, 0}},
  };
  std::string answers, queries;
  for (const Case &c : cases)
  {
    answers += std::string(answers.empty() ? "" : ", ") + "\"" + jsonText(c.served) + "\"";
    queries += "/launcher/version.php [['app_id', 'skyrend-test'], ['ver', '1.2.3']]\n";
  }
  serve("127.0.0.2", answers);
  point("127.0.0.2");
  for (const Case &c : cases)
    EXPECT_EQ(ask(), c.expected) << c.served;
  EXPECT_EQ(served("127.0.0.2"), queries);
}

TEST_F(LauncherVersionCheck, BlockingFormReturnsTheAnswer)
{
  serve("127.0.0.2", "\"1.2.3\", \"2.0\"");
  point("127.0.0.2");
  // Null makes the check wait on this thread and return the value: first 0 for the equal version,
  // then 1 for "2.0".
  EXPECT_EQ(check_launcher_update(nullptr), 0);
  EXPECT_EQ(check_launcher_update(nullptr), 1);
}

TEST_F(LauncherVersionCheck, RefusedHostThenFallback)
{
  serve("127.0.0.3", "\"1.3\"");
  point("127.0.0.2", {"127.0.0.3"}); // nothing listens on .2
  LogCapture log;
  EXPECT_EQ(ask(), (Answer{true, 1}));
  // The answer alone would not show that the first host was tried; the log line does.
  EXPECT_NE(log.text().find("Couldn't work with http://127.0.0.2:" + std::to_string(port) +
                            "/launcher/version.php, doing failback call"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(served("127.0.0.3"), "/launcher/version.php [['app_id', 'skyrend-test'], ['ver', '1.2.3']]\n");
}

// An error page (no digit) or an empty body is no version: the next host is asked, and
// with every host refused the answer is a failure, not an update.
TEST_F(LauncherVersionCheck, ErrorPagesAreRefusedAndTheNextHostAsked)
{
  // The first body has text but no digit, the second is empty, and only the third holds a version,
  // equal to ours.
  serve("127.0.0.2", "\"<html>Service unavailable</html>\"");
  serve("127.0.0.3", "\"\"");
  serve("127.0.0.4", "\"1.2.3\"");
  point("127.0.0.2", {"127.0.0.3", "127.0.0.4"});
  EXPECT_EQ(ask(), (Answer{true, 0}));
  for (const char *host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    EXPECT_EQ(served(host), "/launcher/version.php [['app_id', 'skyrend-test'], ['ver', '1.2.3']]\n") << host;

  // The same services without the good host: two refused bodies must end as a failure, which the
  // blocking form turns into 2.
  point("127.0.0.2", {"127.0.0.3"});
  EXPECT_EQ(ask(), (Answer{false, 0}));
  EXPECT_EQ(check_launcher_update(nullptr), 2);
}

TEST_F(LauncherVersionCheck, EveryHostFailingAnswersFalseAndBlockingTwo)
{
  // No service is started in this test, so neither address has a listener.
  point("127.0.0.2", {"127.0.0.3"});
  EXPECT_EQ(ask(), (Answer{false, 0}));
  EXPECT_EQ(check_launcher_update(nullptr), 2);
}

TEST_F(LauncherVersionCheck, StoppingLauncherAnswersFalseWithoutARequest)
{
  // This version would count as an update, so a false answer can only come from the stop event.
  serve("127.0.0.2", "\"9.9\"");
  point("127.0.0.2");
  launcherProcess().appStopping.set();
  EXPECT_EQ(ask(), (Answer{false, 0}));
  EXPECT_EQ(served("127.0.0.2"), "");
}

// The answer handler on its own, for bodies no server would send.
TEST(LauncherVersionRequest, AcceptsOnlyBodiesWithADigit)
{
  struct Case
  {
    // The bodies are strings with explicit lengths because a plain pointer would end at the zero
    // byte. The literal is split after "\0" since a digit right behind it would join the octal
    // escape. Its four bytes start with the zero, so the text is empty although digits follow.
    std::string body;
    bool accepted;
  } cases[] = {
      {"", false},
      {std::string("\0"
                   "1.2",
                   4),
       false},
      {"error", false},
      {"1", true},
      {"v2", true},
      {std::string("1.2\0garbage", 11), true},
  };
  Recorder recorder;
  // The request's destructor is protected. Probe makes it public so that a request can live on the
  // stack, never started and so without network traffic.
  class Probe : public LauncherVersionRequest
  {
  public:
    using LauncherVersionRequest::LauncherVersionRequest;
    ~Probe() override = default;
  };
  Probe probe("http://127.0.0.1/launcher/version.php", {}, {}, nullptr, "1.2", &recorder);
  for (const Case &c : cases)
    EXPECT_EQ(probe.acceptAnswer(std::vector<uint8_t>(c.body.begin(), c.body.end())), c.accepted) << c.body;
  // The text ends at the zero byte, so the 9 behind it is not read and "1.2" equals the local
  // version. The next body, "1.3", differs. Both answers come within the call, so no wait is
  // needed.
  probe.onAnswer({'1', '.', '2', 0, '9'});
  probe.onAnswer({'1', '.', '3'});
  ASSERT_EQ(recorder.count(), 2u);
  EXPECT_EQ(recorder.answers[0], (Answer{true, 0}));
  EXPECT_EQ(recorder.answers[1], (Answer{true, 1}));
}

// ---------------------------------------------------------------------------------
// The game check through a real session against the update master on loopback

class GameVersionCheck : public ::testing::Test
{
protected:
  void SetUp() override
  {
    port = testutil::free_tcp_port();
    ASSERT_GT(port, 0);
    // No version address is known yet, so this session starts without one; startMaster or
    // pointSession supplies it.
    freshSession();
    folder = dir.path();
  }
  void TearDown() override
  {
    // The shared pointer is cleared before the session it names is released, so nobody is left
    // with a dangling one.
    launcherVersionState().session = nullptr;
    session.reset();
    // The HTTP manager is a shared instance that outlives the fixture, so its timeout is set to a
    // fixed value for the tests that follow.
    KeHttpManager::instance().connectTimeout = 15;
  }
  // The session answers a request before it frees the request's slot, so a check right
  // after an answer may find the slot still taken: each case asks a session of its own.
  void freshSession()
  {
    // Until the shared pointer is updated below it still names the former session, so no check may
    // run in between.
    session.reset(ke_create_session(nullptr));
    ASSERT_TRUE(session);
    ASSERT_EQ(session->setIntOption(18, 0), 0u); // no fallback hosts: one request per check
    ASSERT_EQ(session->setIntOption(1, 5), 0u);
    launcherVersionState().session = session.get();
    // Options belong to a session, so a new one has to be given the version address again.
    if (!versionUrl.empty())
    {
      ASSERT_EQ(session->setStringOption(9, versionUrl.c_str()), 0u);
    }
  }
  void startMaster(const std::string &scenario)
  {
    ASSERT_TRUE(testutil::write_file(dir.file("scenario.json"), scenario));
    ASSERT_TRUE(
        master.start({testutil::PYTHON, testutil::source_dir() + "/testdata/net/update_master.py", "--host", "127.0.0.1",
                      "--port", std::to_string(port), "--scenario", dir.file("scenario.json"), "--log", dir.file("queries.log")},
                     dir.file("master.out")));
    ASSERT_TRUE(master.waitForPort(port));
    pointSession(port);
  }
  void pointSession(int at)
  {
    // The address is remembered as well as applied, so that later calls of freshSession can reuse
    // it.
    versionUrl = "http://127.0.0.1:" + std::to_string(at) + "/keitem/get_version.php";
    ASSERT_EQ(session->setStringOption(9, versionUrl.c_str()), 0u);
  }
  void manifest(const std::string &name, const std::string &version)
  {
    // Writes the smallest manifest these tests need: a bencoded dictionary whose "kep" entry holds
    // the version.
    ASSERT_EQ(run_python("import sys, libtorrent as lt\n"
                         "open(sys.argv[1], 'wb').write(lt.bencode({'kep': {'version': sys.argv[2]}}))",
                         {dir.file(name), version})
                  .exitCode,
              0);
  }
  std::string queries() { return testutil::logged_queries(dir.file("queries.log")); }

  int port = 0;
  testutil::TempDir dir;
  std::string folder, versionUrl;
  testutil::ServerProcess master;
  KeOwned<IKestrun2Session> session;
};

// A failed request (a 500, "NOITEM") is no answer: it reads (false, 0), never "no update".
TEST_F(GameVersionCheck, AnswersAsTable)
{
  // The manifest must exist first; without it the check would answer "update" and never ask the
  // master.
  manifest("game.kep", "1.0");
  startMaster(R"({"/keitem/get_version.php": ["1.0", "1.1", {"status": 500}, "NOITEM", "1.0"]})");
  struct Case
  {
    const char *tag;
    Answer expected;
  } cases[] = {
      {"", {true, 0}}, {"", {true, 1}}, {"", {false, 0}}, {"", {false, 0}}, {"beta", {true, 0}},
  };
  for (const Case &c : cases)
  {
    freshSession();
    Recorder recorder;
    EXPECT_EQ(check_game_update(folder, "game", c.tag, &recorder), 0);
    EXPECT_EQ(recorder.first(), c.expected) << c.tag;
  }
  // Five checks make exactly five queries, so the failed ones were not retried. An empty tag is
  // still sent, as an empty field.
  EXPECT_EQ(queries(), "/keitem/get_version.php [['proj', 'game'], ['tag', '']]\n"
                       "/keitem/get_version.php [['proj', 'game'], ['tag', '']]\n"
                       "/keitem/get_version.php [['proj', 'game'], ['tag', '']]\n"
                       "/keitem/get_version.php [['proj', 'game'], ['tag', '']]\n"
                       "/keitem/get_version.php [['proj', 'game'], ['tag', 'beta']]\n");
}

TEST_F(GameVersionCheck, BlockingFormAnswersOneZeroOrTwo)
{
  manifest("game.kep", "1.0");
  startMaster(R"({"/keitem/get_version.php": ["1.0", "2.0", {"status": 500}]})");
  // With "1.0" installed, the served "1.0" gives 0, "2.0" gives 1 and the status 500 gives 2.
  for (int expected : {0, 1, 2})
  {
    freshSession();
    EXPECT_EQ(check_game_update(folder, "game", "", nullptr), expected);
  }
}

TEST_F(GameVersionCheck, MissingManifestAnswersOneWithoutARequest)
{
  startMaster(R"({"/keitem/get_version.php": ["1.0"]})");
  LogCapture log;
  Recorder recorder;
  // The extension is replaced, so the file looked for is "game.kep", as the log line below
  // confirms. The return value is 1 here even with a receiver, which hears the answer before the
  // call returns.
  EXPECT_EQ(check_game_update(folder, "game.beta", "", &recorder), 1);
  EXPECT_EQ(recorder.first(), (Answer{true, 1}));
  EXPECT_EQ(check_game_update(folder, "game.beta", "", nullptr), 1);
  EXPECT_NE(log.text().find(folder + "/game.kep not found"), std::string::npos) << log.text();
  EXPECT_EQ(queries(), "");
}

TEST_F(GameVersionCheck, EmptyFolderOrProjectAnswersNothing)
{
  // With the manifest in place, the zeros below can only come from the empty arguments.
  manifest("game.kep", "1.0");
  Recorder recorder;
  EXPECT_EQ(check_game_update("", "game", "", &recorder), 0);
  EXPECT_EQ(check_game_update(folder, "", "", &recorder), 0);
  EXPECT_EQ(check_game_update("", "", "", nullptr), 0);
  EXPECT_EQ(recorder.count(), 0u);
}

// While one check holds the session's version slot a second one is refused at once; it
// must still be answered, or a blocking caller would wait for good.
TEST_F(GameVersionCheck, RequestTheSessionRefusesIsAnsweredAsFailure)
{
  manifest("game.kep", "1.0");
  // A listener that never accepts: the first request waits in its backlog.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(port));
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  // The system completes connections into the backlog without an accept, so the first request
  // connects and then waits for a reply that never comes.
  ASSERT_EQ(listen(listener, 4), 0);
  pointSession(port);

  // The pending request keeps a pointer to its recorder, so the test must see its answer before it
  // ends.
  Recorder hanging, refused;
  EXPECT_EQ(check_game_update(folder, "game", "", &hanging), 0);
  // A refused start still returns 0; the failure reaches the caller only through the recorder.
  EXPECT_EQ(check_game_update(folder, "game", "", &refused), 0);
  EXPECT_EQ(refused.first(), (Answer{false, 0}));
  // The blocking form gets the same refusal as 2, while the first request is still open and
  // unanswered.
  EXPECT_EQ(check_game_update(folder, "game", "", nullptr), 2);
  EXPECT_EQ(hanging.count(), 0u);
  close(listener); // the waiting request fails now
  EXPECT_EQ(hanging.first(), (Answer{false, 0}));
}

TEST_F(GameVersionCheck, NoSessionIsAFailure)
{
  manifest("game.kep", "1.0");
  // Without a session the start code keeps its initial nonzero value, so the check answers the
  // failure itself.
  launcherVersionState().session = nullptr;
  Recorder recorder;
  EXPECT_EQ(check_game_update(folder, "game", "", &recorder), 0);
  EXPECT_EQ(recorder.first(), (Answer{false, 0}));
}
} // namespace
