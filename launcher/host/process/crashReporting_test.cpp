/*
 * Runs a child program in a chosen crash mode and checks what it leaves behind: exit code, marker
 * files, dump and the reporter's recorded command line. Every run has its own temporary folder,
 * handed to the child through environment variables. runChild waits for the child, while
 * reporterArgs polls the folder because the reporter may finish later. Only the hang test calls a
 * crash callback inside the test process; onCrashDumped ends its process, so it needs a child.
 */
#include "launcher/host/process/crashReporting.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "testing/testUtil.h"
#include "updater/core/keMachineId.h"
#include "updater/core/keWatchdog.h"

extern char **environ;

namespace
{
using Args = std::vector<std::string>;

// Each argument ends in a zero byte. Empty ones are kept, so "a", "", "b" come back as three
// entries and options stay next to their values.
Args splitNul(const std::string &data)
{
  Args out;
  for (size_t at = 0; at < data.size();)
  {
    size_t end = data.find('\0', at);
    out.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The first match wins. An option in last place has no value and counts as missing, as does any
// option when the list is empty, so a test without a reporter record fails on the comparison.
std::string valueAfter(const Args &args, const std::string &option)
{
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == option)
      return args[i + 1];
  return "(missing)";
}

std::string childFolder()
{
  std::string path = CRASH_CHILD_PATH;
  return path.substr(0, path.rfind('/'));
}

// One run of the launcher stand-in.
struct ChildRun
{
  // Stays -1 when the spawn or the wait fails, which matches no exit code the tests expect.
  int exitCode = -1;
  testutil::TempDir dir;
  std::string marks() const { return dir.path(); }
  std::string mark(const std::string &name) const { return testutil::read_file(dir.file(name)); }

  // The reporter's command line: it is started and not waited for, so its record may come
  // after the child has ended (up to 10 s).
  Args reporterArgs() const
  {
    // 1000 tries with a 10 ms pause give the 10 seconds; the pause comes only after a try that
    // found no record.
    for (int tries = 0; tries < 1000; tries++)
    {
      if (DIR *d = opendir(dir.path().c_str()))
      {
        std::string found;
        while (dirent *e = readdir(d))
        {
          std::string name = e->d_name;
          // A name containing ".tmp" does not count as a record, so polling goes on until a final
          // name appears.
          if (name.rfind("args.", 0) == 0 && name.find(".tmp") == std::string::npos)
            found = name;
        }
        closedir(d);
        if (!found.empty())
          return splitNul(testutil::read_file(dir.file(found)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  bool hasDump() const
  {
    bool found = false;
    if (DIR *d = opendir(dir.path().c_str()))
    {
      while (dirent *e = readdir(d))
      {
        std::string name = e->d_name;
        // The length test comes first because size() - 4 would wrap around for shorter names.
        // Accumulating with |= keeps an earlier hit when later entries do not match.
        found |= name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0;
      }
      closedir(d);
    }
    return found;
  }
};

// Returns nothing because the ASSERT macros need a void function; the result travels in run. A
// failed ASSERT leaves only this function, and the calling test goes on.
void runChild(ChildRun &run, const Args &options, const std::map<std::string, std::string> &settings)
{
  Args argv{CRASH_CHILD_PATH};
  argv.insert(argv.end(), options.begin(), options.end());
  std::vector<std::string> envText;
  for (char **e = environ; *e; e++)
    envText.push_back(*e);
  envText.push_back("CRASH_MARKS=" + run.marks());
  envText.push_back("CRASH_ARGS_DIR=" + run.marks());
  for (const auto &[name, value] : settings)
    envText.push_back(name + "=" + value);
  // These arrays point into the strings of argv and envText, so neither vector may change before
  // the spawn. Both arrays must end with a null pointer.
  std::vector<char *> rawArgs, rawEnv;
  for (std::string &a : argv)
    rawArgs.push_back(a.data());
  rawArgs.push_back(nullptr);
  for (std::string &e : envText)
    rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, rawArgs.data(), rawEnv.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Death by a signal becomes 128 plus its number, for example 139 for signal 11, so it cannot
  // pass for the crash handler's own exit code 1.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
} // namespace

// The quiet option drives two results: the reporter's silent flag and the relaunch. A visible
// reporter sets reporterStarted, and onCrashDumped then leaves the relaunch out.
TEST(CrashReporting, ReporterCommandLineAndRelaunchByQuietFlag)
{
  struct Case
  {
    const char *name;
    Args options;
    const char *silent;
    bool relaunched;
  } cases[] = {
      {"visible", {}, "0", false},
      {"quiet", {"-quiet"}, "1", true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ChildRun run;
    runChild(run, c.options, {{"CRASH_MODE", "segv"}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.mark("relaunch"), c.relaunched ? "1\n" : "");
    Args args = run.reporterArgs();
    ASSERT_FALSE(args.empty()) << "no reporter ran";
    // The reporter by its full path beside the executable, never a bare name.
    EXPECT_EQ(args[0], childFolder() + "/crashpost");
    EXPECT_EQ(valueAfter(args, "--useragent"), "QV");
    EXPECT_EQ(valueAfter(args, "--systemid"), ke_machine_id());
    EXPECT_EQ(valueAfter(args, "--silent"), c.silent);
    EXPECT_EQ(valueAfter(args, "--ProductName"), "Launcher");
    EXPECT_EQ(valueAfter(args, "--Version"), "4.5.6");
    EXPECT_EQ(valueAfter(args, "--crashtype"), "Exception");
    EXPECT_EQ(valueAfter(args, "--lang"), "en-US");
    EXPECT_EQ(valueAfter(args, "--uid"), "0");
    EXPECT_EQ(valueAfter(args, "--D3DDriver"), "<Unknown>");
    EXPECT_EQ(valueAfter(args, "--log"), run.marks() + "/launcher.log");
    // Only the beginning is compared, so a log folder below the run's folder passes too.
    EXPECT_EQ(valueAfter(args, "--dump_dir").substr(0, run.marks().size()), run.marks());
    // The set-up clears the environment list, so the option must be absent altogether; an option
    // with an empty value would return "" here.
    EXPECT_EQ(valueAfter(args, "--env"), "(missing)");
    EXPECT_TRUE(run.hasDump());
  }
}

// No crash mode is passed, so the child is expected to end normally with 0.
TEST(CrashReporting, DoubleDumpFlagFollowsTheOption)
{
  for (bool given : {false, true})
  {
    ChildRun run;
    runChild(run, given ? Args{"-doublecrashdump"} : Args{}, {});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.mark("context"), given ? "doubleDump=1\n" : "doubleDump=0\n");
  }
}

// For "-" updateCrashReportInfo returns before it looks at the version, so both values from the
// set-up remain. Any other id that is not empty replaces the product.
TEST(CrashReporting, ProductInfoUpdatedUnlessTheIdIsADash)
{
  struct Case
  {
    const char *id, *product, *version;
  } cases[] = {
      {"-", "Launcher", "4.5.6"},
      {"skyrend", "skyrend", "7.8.9"},
  };
  for (const Case &c : cases)
  {
    ChildRun run;
    runChild(run, {}, {{"CRASH_MODE", "segv"}, {"CRASH_ID", c.id}});
    Args args = run.reporterArgs();
    EXPECT_EQ(valueAfter(args, "--ProductName"), c.product) << c.id;
    EXPECT_EQ(valueAfter(args, "--Version"), c.version) << c.id;
  }
}

// The crash counter reaches the statistics server before the process ends; the client is
// started for the project "unknown" when it was not running.
TEST(CrashReporting, CrashCounterReachesTheStatisticsServer)
{
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one; getsockname reads it back for the
  // child's settings.
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr *>(&address), &length), 0);

  ChildRun run;
  runChild(run, {"-quiet"}, {{"CRASH_MODE", "segv"}, {"CRASH_STATS_PORT", std::to_string(ntohs(address.sin_port))}});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.mark("stats"), "unknown\n");
  EXPECT_FALSE(run.reporterArgs().empty()) << "no reporter ran";
  // Sent before the child ended: already queued on the loopback socket.
  std::string received;
  char buffer[512];
  // Without waiting, recv fails once the queue is empty and ends the loop. The newline keeps
  // separate datagrams apart.
  for (ssize_t n; (n = recv(receiver, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;)
    received += std::string(buffer, size_t(n)) + "\n";
  close(receiver);
  EXPECT_NE(received.find("crash:1|c"), std::string::npos) << received;
}

// The fatal-error hook writes its dump directly, yet the same after-dump callback must follow,
// hence the same exit code and relaunch mark as for a signal. The log check proves the message
// reached the file although _exit flushes no stdio buffers.
TEST(CrashReporting, FatalErrorWritesADumpThroughTheHook)
{
  ChildRun run;
  runChild(run, {"-quiet"}, {{"CRASH_MODE", "fatal"}});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.hasDump());
  Args args = run.reporterArgs();
  ASSERT_FALSE(args.empty()) << "no reporter ran";
  EXPECT_EQ(valueAfter(args, "--silent"), "1");
  EXPECT_EQ(run.mark("relaunch"), "1\n");
  EXPECT_NE(run.mark("launcher.log").find("launcher gave up: on purpose"), std::string::npos) << run.mark("launcher.log");
}

// A dump is a hang only while the watchdog has fired.
TEST(CrashReporting, HangQueryReadsTheWatchdog)
{
  // Static because the hook is a plain function pointer: the lambda may capture nothing and can
  // reach only static storage.
  static KeWatchdog *current = nullptr;
  KeWatchdog watchdog(30);
  // The hooks are one object for the whole process, so the old values are put back at the end for
  // later tests.
  CrashReportingHooks saved = crashReportingHooks();
  crashReportingHooks().watchdog = [] { return current; };
  // Step 0 has no watchdog, step 1 one that has not fired, step 2 one that has: the expected hang
  // values are 0, 0 and 1.
  for (int step = 0; step < 3; step++)
  {
    current = step == 0 ? nullptr : &watchdog;
    if (step == 2)
      watchdog.firedEvent.set();
    // A new record for each step, since isHangDump only ever sets the mark and never clears it.
    CrashReportState state;
    isHangDump(&state);
    EXPECT_EQ(state.hang, step == 2 ? 1 : 0) << step;
  }
  crashReportingHooks() = saved;
}
