// The system and date-time libraries: dates against Python's time.gmtime/localtime
// under several time zones, shell statuses against os.system, remove and rename
// against rm -d and mv -T.
#include "script/stdlib/sdSystemLib.h"

#include "script/stdlib/stdlibTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{
using stdlibtest::ScriptRunner;

// The environment belongs to the whole process, so the variable is cleared first to make the null
// answer certain, and again at the end to keep it from later tests.
TEST(SystemLib, EnvironmentThroughScripts)
{
  ScriptRunner r({svmstd_register_system});
  ASSERT_TRUE(r.registered);
  unsetenv("X_TEST");
  EXPECT_EQ(r.run("print(getenv(\"X_TEST\"))"), "null");
  EXPECT_EQ(r.run("setenv(\"X_TEST\", \"1\")\nprint(getenv(\"X_TEST\"))"), "1");
  // A name with '=' in it is refused by the C library, which makes this a dependable way to reach
  // the error path.
  EXPECT_EQ(r.run("setenv(\"A=B\", \"1\")"), "<error: setenv() failed>");
  unsetenv("X_TEST");
}

// Runs the same commands through the native and through Python's os.system, then compares the two
// outputs as whole texts, one status a line.
TEST(SystemLib, SystemAnswersTheRawStatusLikePython)
{
  ScriptRunner r({svmstd_register_system});
  // These cover a plain exit code, a shell that kills itself with a signal, an empty command,
  // success, and the largest exit code, 255 * 256 = 65280.
  const std::vector<std::string> commands = {"exit 3", "kill -9 $$", "", "true", "exit 255"};
  std::string input, mine;
  for (const std::string &c : commands)
  {
    input += c + "\n";
    mine += r.run("print(system(\"" + c + "\"))") + "\n";
  }
  // The input ends with a newline, so splitting yields one empty piece too many, which [:-1]
  // drops. The empty command in the middle keeps its own line.
  testutil::ProcessResult py =
      testutil::run_python("import os, sys\nfor c in sys.stdin.read().split('\\n')[:-1]: print(os.system(c))\n", {}, input);
  ASSERT_EQ(py.exitCode, 0);
  EXPECT_EQ(mine, py.out);
  EXPECT_EQ(r.run("print(system(\"exit 3\"))"), "768");
}

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as
// existing.
bool exists(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void make_file(const std::string &path)
{
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next call uses it.
  std::ofstream(path) << "x";
}

// Builds the same small tree under a root: a file, an empty and a full folder.
void make_tree(const std::string &root)
{
  make_file(root + "/f");
  make_file(root + "/g");
  mkdir((root + "/empty").c_str(), 0755);
  mkdir((root + "/empty2").c_str(), 0755);
  mkdir((root + "/full").c_str(), 0755);
  make_file(root + "/full/x");
}

// Builds two equal trees, lets the natives work on one and the command-line tools on the other,
// and after each case compares both the success and the names left behind.
TEST(SystemLib, RemoveAndRenameAgreeWithCoreutils)
{
  testutil::TempDir mineDir, theirsDir;
  make_tree(mineDir.path());
  make_tree(theirsDir.path());
  ScriptRunner r({svmstd_register_system});
  // The cases share one tree and run in order, so later ones build on earlier ones: g becomes h, h
  // and empty2 both fail to replace the non-empty full, full becomes moved, and only then does
  // moved/x exist. A null b marks an operation with one path.
  struct Case
  {
    const char *op;
    const char *a;
    const char *b;
  } cases[] = {
      {"remove", "missing", nullptr},   {"remove", "f", nullptr},     {"remove", "empty", nullptr},
      {"remove", "full", nullptr},      {"rename", "g", "h"},         {"rename", "missing", "z"},
      {"rename", "h", "full"},          {"rename", "empty2", "full"}, {"rename", "full", "moved"},
      {"rename", "moved/x", "moved/y"},
  };
  for (const Case &c : cases)
  {
    std::string m = mineDir.path() + "/", t = theirsDir.path() + "/";
    std::string script = std::string(c.op) + "(\"" + m + c.a + "\"" + (c.b ? ", \"" + m + c.b + "\"" : "") + ")";
    std::string result = r.run(script);
    // Neither native returns a value and the script prints nothing, so any output at all is the
    // error text.
    bool mineOk = result.empty();
    // -T makes mv treat the target as the final name, as rename() does, instead of moving into an
    // existing folder. -d lets rm take an empty folder, as remove() does.
    std::vector<std::string> argv =
        c.b ? std::vector<std::string>{"mv", "-T", t + c.a, t + c.b} : std::vector<std::string>{"rm", "-d", t + c.a};
    bool theirsOk = testutil::run_process(argv).exitCode == 0;
    EXPECT_EQ(mineOk, theirsOk) << script << " -> " << result;
    if (!mineOk)
    {
      EXPECT_EQ(result, std::string("<error: ") + c.op + "() failed>");
    }
    // All names that can appear in any case are checked each time, so a failed operation that
    // still changed something is noticed too.
    for (const char *name : {"f", "g", "h", "empty", "empty2", "full", "moved", "moved/x", "moved/y"})
      EXPECT_EQ(exists(m + name), exists(t + name)) << name << " after " << script;
  }
}

// Relies on /dev/shm being a file system of its own, apart from the temporary folder, and is
// skipped where it does not exist.
TEST(SystemLib, RenameAcrossFileSystemsFails)
{
  if (!exists("/dev/shm"))
    GTEST_SKIP() << "no /dev/shm";
  testutil::TempDir dir;
  make_file(dir.path() + "/f");
  // The process id keeps test processes running at the same time off each other's target.
  std::string target = "/dev/shm/orvan_rename_" + std::to_string(getpid());
  ScriptRunner r({svmstd_register_system});
  // mv would copy; rename refuses and leaves the file where it was.
  EXPECT_EQ(r.run("rename(\"" + dir.path() + "/f\", \"" + target + "\")"), "<error: rename() failed>");
  EXPECT_TRUE(exists(dir.path() + "/f"));
  EXPECT_FALSE(exists(target));
}

TEST(DatetimeLib, DateAgreesWithPythonUnderSeveralZones)
{
  // Besides whole-hour zones the list has offsets with half hours, and Lord Howe, whose summer
  // time moves the clock by only 30 minutes.
  const std::vector<std::string> zones = {"UTC",          "Europe/Berlin",       "America/New_York",
                                          "Asia/Kolkata", "Australia/Lord_Howe", "America/St_Johns"};
  // Negative values lie before 1970, 2147483647 and 2147483648 straddle the 32-bit limit, and
  // 1711846799 and 1711846800 are the seconds on either side of Berlin's change to summer time.
  const std::vector<int64_t> times = {0,          -1,         1,           1000000000, 1711846799,
                                      1711846800, 1730001599, 1730001600,  1710054000, 2147483647,
                                      2147483648, 4102444800, -2000000000, 1696089600, 1712415600};
  const char *const SHOW = "local d = date(%lld, %s)\n"
                           "print(d.sec + \" \" + d.min + \" \" + d.hour + \" \" + d.day + \" \" + d.month + \" \" + "
                           "d.year + \" \" + d.wday + \" \" + d.yday + \"\\n\")";
  const char *saved = getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv. Afterwards `saved`
  // only tells whether the variable was set.
  std::string savedTz = saved ? saved : "";
  ScriptRunner r({svmstd_register_datetime});
  ASSERT_TRUE(r.registered);
  for (const std::string &zone : zones)
  {
    setenv("TZ", zone.c_str(), 1);
    // localtime_r need not look at TZ again by itself; tzset makes the new zone take effect.
    tzset();
    std::string mine, args;
    for (int64_t t : times)
    {
      args += std::to_string(t) + " ";
      // UTC before local, the same order as the gmtime and localtime pair in the Python loop,
      // because the outputs are compared as text.
      for (const char *mode : {"'u'", "'l'"})
      {
        char script[512];
        snprintf(script, sizeof(script), SHOW, (long long)t, mode);
        mine += r.run(script);
      }
    }
    // Python counts months and days of the year from 1 and weekdays from Monday, so its values are
    // shifted to the C form: Sunday is 6 there and (6 + 1) % 7 = 0 here.
    testutil::ProcessResult py = testutil::run_python(
        "import os, sys, time\n"
        "os.environ['TZ'] = sys.argv[1]\ntime.tzset()\n"
        "for t in sys.argv[2].split():\n"
        "    for f in (time.gmtime, time.localtime):\n"
        "        s = f(int(t))\n"
        "        print(s.tm_sec, s.tm_min, s.tm_hour, s.tm_mday, s.tm_mon - 1, s.tm_year, (s.tm_wday + 1) % 7,"
        " s.tm_yday - 1)\n",
        {zone, args});
    ASSERT_EQ(py.exitCode, 0);
    EXPECT_EQ(mine, py.out) << zone;
  }
  // A variable that was unset is removed again rather than set to an empty text, which is a
  // different state.
  if (saved)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(DatetimeLib, DateEdgeCases)
{
  ScriptRunner r({svmstd_register_datetime});
  const char *saved = getenv("TZ");
  std::string savedTz = saved ? saved : "";
  // This zone is 5:30 ahead of UTC, so second 0 shows as 05:30 and a mix-up of the two modes
  // cannot go unnoticed.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  const char *SHOW = "local d = date(%s)\nprint(d.sec + \" \" + d.min + \" \" + d.hour + \" \" + d.day + \" \" + "
                     "d.month + \" \" + d.year + \" \" + d.wday + \" \" + d.yday)";
  char script[512];
  snprintf(script, sizeof(script), SHOW, "0, 'u'");
  EXPECT_EQ(r.run(script), "0 0 0 1 0 1970 4 0");
  snprintf(script, sizeof(script), SHOW, "0");
  EXPECT_EQ(r.run(script), "0 30 5 1 0 1970 4 0");
  // A mode that is neither 'u' nor 'l' gives local time, the same answer as no mode.
  snprintf(script, sizeof(script), SHOW, "0, 'x'");
  EXPECT_EQ(r.run(script), "0 30 5 1 0 1970 4 0");
  // Python raises for 2**62; the C library reports the overflow.
  snprintf(script, sizeof(script), SHOW, "4611686018427387904, 'u'");
  // 2^62 seconds is more than 10^11 years, far past what the int year field of the C library can
  // hold.
  EXPECT_EQ(r.run(script), "<error: crt api failure>");
  EXPECT_EQ(r.run("print(typeof date().year)"), "integer");
  EXPECT_EQ(r.run("local t = time()\nprint(typeof t + \" \" + (t > 1600000000))"), "integer true");
  // The loop spends processor time between the two readings; waiting would not do, as clock()
  // stands still while the process sleeps.
  EXPECT_EQ(r.run("local a = clock()\nlocal s = 0\nfor (local i = 0; i < 300000; i++) s += i\n"
                  "print(typeof a + \" \" + (clock() > a))"),
            "float true");
  if (saved)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(DatetimeLib, ArgvLandsInTheRootTable)
{
  // No library is needed, since svmstd_set_argv writes to the root table directly.
  ScriptRunner r({});
  const char *argv[] = {"launcher", "-x", "script.mrl"};
  svmstd_set_argv(r.vm, 3, argv);
  EXPECT_EQ(r.run("print(__argv.len() + \" \" + __argv[2])"), "3 script.mrl");
}
} // namespace
