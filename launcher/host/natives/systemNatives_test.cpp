// The system, shell, network and locale natives called from scripts, against Python's
// os.environ and locale, and nginx on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "launcher/host/natives/httpNatives.h"
#include "launcher/host/natives/launcherNativesTestUtil.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "prog/engine/coreUtil/localization/locLanguages.h"
#include "prog/engine/log/logCapture.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"

namespace
{
using Calls = std::vector<std::string>;
using nativestest::hookCalls;
using testutil::run_process;
using testutil::run_python;

// Sets or removes one environment variable for the test's duration.
class ScopedEnv
{
public:
  // The old value is copied before the change, because setenv may invalidate getenv's pointer.
  // `had` keeps a variable that was empty apart from one that was missing; a null `value` removes
  // the variable.
  ScopedEnv(const char *name, const char *value) : name(name)
  {
    if (const char *old = getenv(name))
      previous = old, had = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Guards undo their changes in reverse order of construction, so several on the same variable
  // step back through its states correctly.
  ~ScopedEnv()
  {
    if (had)
      setenv(name.c_str(), previous.c_str(), 1);
    else
      unsetenv(name.c_str());
  }

private:
  std::string name, previous;
  bool had = false;
};

class SystemNatives : public nativestest::NativesTest
{
};

// The hook records each start as one line with the path, the split arguments and the kind, and the
// test compares that line.
TEST_F(SystemNatives, ShellExecuteSplitsItsParametersAtSpaces)
{
  testutil::TempDir dir;
  run_process({"mkdir", "-p", dir.file("Game.app/Contents")});
  // An empty path answers false and starts nothing. Paths are tidied before the start:
  // "/bin/./echo" becomes "/bin/echo" and "Game.app/" loses its slash. The third and fourth
  // arguments leave no trace in the record.
  struct Case
  {
    std::string call;
    const char *result;
    std::string run;
  } cases[] = {
      {"::shellExecute(\"\", \"x\", \"\", 0)", "false", ""},
      {"::shellExecute(\"/bin/echo\", \"a  b c \", \"/ignored\", 3)", "true", "run /bin/echo [a|b|c] binary"},
      {"::shellExecute(\"/bin/./echo\", \"\", \"\", 0)", "true", "run /bin/echo [] binary"},
      {"::shellExecuteAdministrator(\"" + dir.file("Game.app/") + "\", \"-x 1\", \"\", 0)", "true",
       "run " + dir.file("Game.app") + " [-x|1] bundle"},
  };
  for (const Case &c : cases)
  {
    // The record is shared between the cases, so it is emptied for each to see only its own start.
    hookCalls().clear();
    EXPECT_EQ(eval(c.call), c.result) << c.call;
    EXPECT_EQ(hookCalls(), c.run.empty() ? Calls() : Calls{c.run}) << c.call;
  }
}

// "SteamAppId" counts as Steam when some entry starts with it; the id is the number
// after "SteamAppId=".
TEST_F(SystemNatives, SteamEnvironmentAgreesWithOsEnviron)
{
  // "SteamAppIdX" counts as Steam but gives the id 0, as do an empty value and "0"; the last row,
  // without a variable, gives false and 0.
  struct Case
  {
    const char *name;
    const char *value;
  } cases[] = {{"SteamAppId", "480"}, {"SteamAppId", ""}, {"SteamAppIdX", "1"}, {"SteamAppId", "0"}, {nullptr, nullptr}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name ? std::string(c.name) + "=" + c.value : "none");
    // Both names are removed first, so that a variable set on the test machine cannot change a
    // case. `set` is declared later and therefore undone first, before these two restore the
    // original state.
    ScopedEnv clean1("SteamAppId", nullptr), clean2("SteamAppIdX", nullptr);
    std::unique_ptr<ScopedEnv> set;
    if (c.name)
      set = std::make_unique<ScopedEnv>(c.name, c.value);
    std::string ours = eval("::is_launched_from_steam()") + " " + eval("::get_steam_appid()");
    // Relies on the Python process inheriting the environment set above, so that both sides read
    // the same entries.
    std::string theirs = run_python("import os\n"
                                    "v = os.environ.get('SteamAppId')\n"
                                    "steam = any(k.startswith('SteamAppId') for k in os.environ)\n"
                                    "print(str(steam).lower(), int(v) if v and v.isdigit() else 0, end='')")
                             .out;
    EXPECT_EQ(ours, theirs);
  }
}

// The country of the environment's locale, as Python's locale module names it; a
// locale without one is "en".
TEST_F(SystemNatives, LocationAgreesWithPythonLocale)
{
  testutil::TempDir dir;
  // The locale is compiled into the temporary folder and LOCPATH points the C library there, so
  // Python's setlocale finds de_AT even on a machine that does not have it installed.
  ASSERT_EQ(run_process({"localedef", "-i", "de_AT", "-f", "UTF-8", dir.file("de_AT.UTF-8")}).exitCode, 0);
  ScopedEnv locpath("LOCPATH", dir.path().c_str());
  for (const char *locale : {"de_AT.UTF-8", "C", "POSIX"})
  {
    ScopedEnv all("LC_ALL", locale);
    // From "de_AT" Python takes the part after the underscore, "AT", and answers "at"; "C" and
    // "POSIX" have no such part and give "en".
    std::string theirs = run_python("import locale\n"
                                    "locale.setlocale(locale.LC_ALL, '')\n"
                                    "name = locale.getlocale()[0] or ''\n"
                                    "country = name.split('_')[1] if '_' in name else ''\n"
                                    "print(country[:2].lower() if len(country) >= 2 else 'en', end='')")
                             .out;
    EXPECT_EQ(eval("::getSystemLocation()"), theirs) << locale;
  }
  // A fixed expectation besides the comparison: if both sides fell back to "en", the loop alone
  // would still pass.
  ScopedEnv all("LC_ALL", "de_AT.UTF-8");
  EXPECT_EQ(eval("::getSystemLocation()"), "at");
}

TEST_F(SystemNatives, DefaultLanguageIsTheTablesOne)
{
  EXPECT_EQ(eval("::getDefaultLanguage()"), get_default_lang());
}

TEST_F(SystemNatives, GpuNameKeepsOnlyLettersDigitsAndUnderscores)
{
  struct Case
  {
    const char *name;
    // The empty name stands for an unknown card; "ü" takes two bytes in UTF-8 and so gives two
    // underscores.
    const char *shown;
  } cases[] = {{"", "unknown"}, {"GeForce GTX-1080 (Ti)", "GeForce_GTX_1080__Ti_"}, {"a_b9", "a_b9"}, {"ü", "__"}};
  for (const Case &c : cases)
  {
    launcherProcess().gpuNameText = c.name;
    EXPECT_EQ(eval("::getGpuNameUnderscore()"), c.shown) << c.name;
  }
  // The name belongs to the process, not to the fixture, so it is cleared for the tests that
  // follow.
  launcherProcess().gpuNameText.clear();
}

// A list over borrowed pointers: the texts must outlive it, which the literals below do, and at()
// does not check its index.
struct Names : StringList
{
  explicit Names(std::vector<const char *> n) : names(std::move(n)) {}
  uint32_t count() const override { return uint32_t(names.size()); }
  const char *at(uint32_t i) const override { return names[i]; }
  std::vector<const char *> names;
};

// At most five names are shown, each ending its line, then the format with the count of the
// others: seven names give 7 - 5 = 2. Exactly five add no such line, a null format leaves it out,
// and a null name becomes an empty line.
TEST(FormatStringListText, FiveNamesThenTheRest)
{
  struct Case
  {
    std::vector<const char *> names;
    const char *format;
    const char *text;
  } cases[] = {
      {{}, "and %d more", ""},
      {{"a"}, nullptr, "a\n"},
      {{"a", nullptr, "c"}, "and %d more", "a\n\nc\n"},
      {{"a", "b", "c", "d", "e"}, "and %d more", "a\nb\nc\nd\ne\n"},
      {{"a", "b", "c", "d", "e", "f", "g"}, "and %d more", "a\nb\nc\nd\ne\nand 2 more\n"},
      {{"a", "b", "c", "d", "e", "f", "g"}, nullptr, "a\nb\nc\nd\ne\n"},
      {{"a", "b", "c", "d", "e", "f"}, "+%d", "a\nb\nc\nd\ne\n+1\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(formatStringListText(Names(c.names), c.format), c.text) << c.names.size();
}

// The HTTP natives through the script: news cut to the body, JSON posts echoed.
class SystemNativesHttp : public SystemNatives
{
protected:
  void SetUp() override
  {
    SystemNatives::SetUp();
    // Needed before the server starts, since both its configuration and url() contain the port.
    port = testutil::free_tcp_port();
    ASSERT_GT(port, 0);
    run_process({"mkdir", "-p", dir.file("www/news"), dir.file("nginx")});
    testutil::write_file(dir.file("www/news/page.html"), "<html><head></head><body>Hi</body></html>");
    // Without a closing body tag there is nothing to cut at, and the test expects this text to
    // arrive unchanged.
    testutil::write_file(dir.file("www/news/short.html"), "<body>short");
    // The echo location sends the posted body back. The body has to be read explicitly first, or
    // $request_body would be empty, and -n keeps a line break from being added to the answer.
    ASSERT_TRUE(nginx.start(dir.file("nginx"),
                            "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + dir.file("www") +
                                ";\n location = /echo { echo_read_request_body; echo -n $request_body; } }",
                            port));
    run("::record <- function record(text) { ::calls.append(text) }");
  }
  // Requests are stopped and the queue is drained before the base class ends, because queued
  // answers hold script callbacks. The events and the stopping flag belong to the process and are
  // reset for the next test.
  void TearDown() override
  {
    KeHttpManager::instance().stopAll();
    drain();
    launcherProcess().waitableEvents.clear();
    launcherProcess().appStopping.reset();
    SystemNatives::TearDown();
  }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Runs queued callbacks on this thread until `count` calls have been recorded in total, not
  // since the last use. After ten seconds it returns what there is, so a missing answer shows up
  // as a failed comparison.
  Calls reported(size_t count)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls().size() < count && std::chrono::steady_clock::now() < deadline)
    {
      if (!runNextQueuedScriptCallback(scriptCbQueue()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return calls();
  }

  int port = 0;
  testutil::TempDir dir;
  testutil::NginxServer nginx;
};

TEST_F(SystemNativesHttp, NewsAndJsonPostsReachTheCallback)
{
  run("::getGameNews(\"" + url("/news/page.html") + "\", ::record)");
  ASSERT_EQ(reported(1), Calls{"Hi"});
  run("::getGameNews(\"" + url("/news/short.html") + "\", ::record)");
  ASSERT_EQ(reported(2), (Calls{"Hi", "<body>short"}));
  EXPECT_EQ(eval("::httpPostJson(\"" + url("/echo") + "\", {b = 2, a = \"x\"}, ::record)"), "true");
  Calls got = reported(3);
  ASSERT_EQ(got.size(), 3u);
  // The number 2 arrives as the text "2". Python's dictionary keeps the document's order, so this
  // also shows that `a` was written before `b`, although the script's table names `b` first.
  EXPECT_EQ(run_python("import sys, json\nprint(json.loads(sys.stdin.read()), end='')", {}, got[2]).out, "{'a': 'x', 'b': '2'}");
  EXPECT_EQ(eval("::httpPostJsonSync(\"" + url("/echo") + "\", \"[1]\", ::record)"), "true");
  EXPECT_EQ(reported(4).back(), "[1]");
  LogCapture log;
  // A number is refused as a body, and so is an empty address; both answer false at once.
  EXPECT_EQ(eval("::httpPostJson(\"" + url("/echo") + "\", 5, ::record)"), "false");
  EXPECT_EQ(eval("::httpPostJson(\"\", \"x\", null)"), "false");
}
} // namespace
