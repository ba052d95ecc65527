/*
 * Tests the fatal path, process exit, restart, assertion reports and the crash handler. Cases that
 * end the process run in a death-test child that writes its log into a folder shared with the
 * parent, which then reads the file and checks texts, counts and order. Cases in which the process
 * survives run directly in the test process, and have to put back the hooks they set. The folder's
 * name travels in an environment variable that SetUp creates and TearDown removes.
 */
#include "prog/engine/log/fatal.h"

#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/processInfo.h"
#include "testing/testUtil.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char SHARED_DIR_VAR[] = "ORVAN_FATAL_TEST_DIR";

// Death-test children re-run the test body from the start; they must find the
// folder the parent made, so its name travels in the environment.
std::string shared_dir()
{
  if (const char *d = getenv(SHARED_DIR_VAR))
    return d;
  // An unset or empty TMPDIR falls back to /tmp.
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/orvan_fatal_XXXXXX";
  if (!mkdtemp(templ.data()))
    return {};
  // Set only after mkdtemp has replaced the X characters, so children inherit the real name.
  setenv(SHARED_DIR_VAR, templ.c_str(), 1);
  return templ;
}

size_t count_of(const std::string &text, const std::string &what)
{
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches would count as well.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
    n++;
  return n;
}

class FatalTest : public ::testing::Test
{
protected:
  std::string dir;
  std::string logPath;

  void SetUp() override
  {
    // In this style the child starts the test program anew instead of continuing from a fork,
    // which is why SetUp runs there too and must find the existing folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dir = shared_dir();
    ASSERT_FALSE(dir.empty());
    logPath = dir + "/log.txt";
  }
  void TearDown() override
  {
    // Without this the next test would take over the name of a folder that is about to be deleted.
    unsetenv(SHARED_DIR_VAR);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Runs in the child: a fresh log in the shared folder.
  void startLog() const { start_log_to_file(logPath.c_str(), false); }
  std::string logText() const
  {
    // Matters when the test process itself is logging; a child's log was already flushed on its
    // way out.
    flushDebugFile();
    return testutil::read_file(logPath);
  }
};

TEST_F(FatalTest, FatalWithContextLogsLocationMessageAndStackAndExitsWithOne)
{
  EXPECT_EXIT(
      {
        startLog();
        const SafeFmtArg arg(3);
        fatal_with_context("../../src/x", 12, "broken %d", &arg, 1);
      },
      ::testing::ExitedWithCode(1), "");
  // The leading "../../" is gone from the path, and the stack text follows the message directly.
  EXPECT_NE(logText().find("[F]  FATAL ERROR:\nsrc/x,12:\n    broken 3\nCall stack ("), std::string::npos) << logText();
  EXPECT_EXIT(
      {
        startLog();
        ORVAN_FATAL("value %d is bad", 42);
      },
      ::testing::ExitedWithCode(1), "");
  const std::string text = logText();
  // The file as the compiler named it, without its leading dots and slashes.
  const std::string file = __FILE__;
  // The line number is left out of the expected text, so moving this test within the file does not
  // break it.
  const std::string head = "[F]  FATAL ERROR:\n" + file.substr(file.find_first_not_of("./\\"));
  EXPECT_NE(text.find(head), std::string::npos) << text;
  EXPECT_NE(text.find(":\n    value 42 is bad\nCall stack ("), std::string::npos) << text;
  // The same line reached the fatal file.
  EXPECT_NE(testutil::read_file(logPath + ".fatal").find("    value 42 is bad\n"), std::string::npos);
}

TEST_F(FatalTest, FatalWithoutLogFileStillSaysWhyOnStandardError)
{
  EXPECT_EXIT(
      {
        start_log_to_file("/proc/no/such/folder/log.txt"); // neither it nor its .fatal can open
        set_fatal_context("../../src/x", 12);
        const SafeFmtArg arg(7);
        fatal_error_core("boom %d", &arg, 1);
      },
      ::testing::ExitedWithCode(1), "FATAL ERROR:\nsrc/x,12:\n    boom 7\nCall stack \\(");
}

TEST_F(FatalTest, PrintfEntriesFormat)
{
  // No context is recorded in these two calls, so only the end of the logged line, the formatted
  // message, is compared.
  EXPECT_EXIT(fatal_error_printf("%s-%d", "p", 5), ::testing::ExitedWithCode(1), "    p-5\n");
  EXPECT_EXIT(fatal_error_i64("big %lld", int64_t(1) << 40), ::testing::ExitedWithCode(1), "    big 1099511627776\n");
}

TEST_F(FatalTest, HookThatFailsFatallyIsNotEnteredAgain)
{
  EXPECT_EXIT(
      {
        startLog();
        create_quit_critsec();
        fatal_hook = [](const char *, const char *, const char *, int)
        {
          logerr("fatal hook entered");
          // Starts a second fatal pass inside the first. It calls crash_hook again, skips
          // fatal_hook because that is still on the list of running hooks, and ends the process,
          // so the return below is never reached.
          ORVAN_FATAL("inside the hook");
          return true;
        };
        crash_hook = [] { logerr("crash hook entered"); };
        ORVAN_FATAL("outer");
      },
      ::testing::ExitedWithCode(1), "");
  const std::string text = logText();
  EXPECT_EQ(count_of(text, "fatal hook entered"), 1u) << text;
  // Only the hook that failed is skipped on the second pass.
  EXPECT_EQ(count_of(text, "crash hook entered"), 2u) << text;
  // One heading comes from the outer error and one from the error inside the hook.
  EXPECT_EQ(count_of(text, "FATAL ERROR:"), 2u);
  EXPECT_LT(text.find("    outer\n"), text.find("    inside the hook\n"));
}

TEST_F(FatalTest, HookAnsweringTrueKeepsOtherDyingThreadsWaiting)
{
  EXPECT_EXIT(
      {
        startLog();
        create_quit_critsec();
        fatal_hook = [](const char *, const char *, const char *, int) { return true; };
        fatal_message_box_hook = [](const char *title, const char *message, const char *)
        {
          logerr("box %s: %s", title, message);
          // Detached because the thread never finishes: it waits for the quit lock until _exit
          // ends the process.
          std::thread([] { ORVAN_FATAL("second thread"); }).detach();
          // The second thread says so before it blocks on the quit lock; wait for that
          // line (a loaded machine may start the thread late), then give a thread that
          // wrongly went on a moment to show it.
          const std::string path = std::string(getenv(SHARED_DIR_VAR)) + "/log.txt";
          // Waits at most 3000 times 10 ms, about 30 seconds, and stops as soon as the line
          // appears.
          for (int i = 0; i < 3000; i++)
          {
            flushDebugFile();
            if (testutil::read_file(path).find("enter_quit_critsec") != std::string::npos)
              break;
            usleep(10 * 1000);
          }
          usleep(200 * 1000);
          logerr("box closed");
        };
        ORVAN_FATAL("first");
      },
      ::testing::ExitedWithCode(1), "");
  const std::string text = logText();
  EXPECT_NE(text.find("box FATAL ERROR: first"), std::string::npos) << text;
  EXPECT_NE(text.find("enter_quit_critsec"), std::string::npos) << text;
  EXPECT_NE(text.find("box closed"), std::string::npos);
  // The second thread would log its message only after getting the lock, so the missing text
  // proves that it stayed blocked.
  EXPECT_EQ(text.find("second thread"), std::string::npos);
}

TEST_F(FatalTest, ExceptionFromHookClearsFatalInProgress)
{
  startLog();
  // Runs without a death test because the exception leads back out of the fatal path. The message
  // was logged before the hook was called, so it can still be found afterwards.
  fatal_hook = [](const char *, const char *, const char *, int) -> bool { throw 5; };
  try
  {
    ORVAN_FATAL("thrown out");
  }
  catch (int v)
  {
    EXPECT_EQ(v, 5);
  }
  // Hooks are global, and this one would otherwise throw in later tests of the same process.
  fatal_hook = nullptr;
  EXPECT_EQ(fatal_in_progress.load(), 0);
  EXPECT_NE(logText().find("    thrown out\n"), std::string::npos);
  start_log_to_file(nullptr);
}

TEST_F(FatalTest, ExitRunsShutdownHooksInOrderAndLogs)
{
  EXPECT_EXIT(
      {
        startLog();
        pre_shutdown_hook = [] { logdbg("pre shutdown"); };
        shutdown_hook = [] { logdbg("shutdown"); };
        exit_process(3);
      },
      ::testing::ExitedWithCode(3), "");
  std::string text = logText();
  const size_t pre = text.find("pre shutdown\n");
  // The leading newline keeps this search from matching the end of "pre shutdown".
  const size_t post = text.find("\nshutdown\n");
  // The message carries its own newline and the log adds another, hence two.
  const size_t said = text.find("shutdown with code 3\n\n");
  const size_t exit = text.find("Exit with code 3\n\n");
  ASSERT_NE(pre, std::string::npos) << text;
  EXPECT_LT(pre, post);
  EXPECT_LT(post, said);
  EXPECT_LT(said, exit);
  // Searching from the exit line onwards shows that the final flush is logged after it.
  EXPECT_NE(text.find("flush_all_std_and_debug\n", exit), std::string::npos);

  EXPECT_EXIT(
      {
        startLog();
        pre_shutdown_hook = [] { logdbg("pre shutdown"); };
        exit_process(-1);
      },
      ::testing::ExitedWithCode(255), "");
  // The parent sees status 255 because only the low 8 bits of -1 are passed on.
  text = logText();
  EXPECT_EQ(text.find("pre shutdown"), std::string::npos);
  EXPECT_NE(text.find("Exit with code -1"), std::string::npos);
}

TEST_F(FatalTest, PrepareExitDoesNotEndTheProcess)
{
  startLog();
  static int calls = 0;
  shutdown_hook = [] { calls++; };
  prepare_exit(0);
  prepare_exit(-1);
  shutdown_hook = nullptr;
  // Two calls but one hook run: code 0 runs shutdown_hook and code -1 skips it.
  EXPECT_EQ(calls, 1);
  const std::string text = logText();
  EXPECT_NE(text.find("shutdown with code 0"), std::string::npos) << text;
  EXPECT_NE(text.find("shutdown with code -1"), std::string::npos);
  start_log_to_file(nullptr);
}

const char *const EXTRA_ONE[] = {"extra", nullptr};
const char *const EXTRA_TWO[] = {"x1", "x2", nullptr};

TEST_F(FatalTest, RestartRunsTheProgramWithItsArgumentsWithoutAShell)
{
  const std::string out = dir + "/argv.txt";
  // 40 saved arguments: the program, "-c", the script and 37 more; only 31 go on.
  static std::vector<std::string> saved;
  // Python leaves the interpreter and the script text out of sys.argv, so sys.argv[1] is the
  // output path and the script writes that path and everything after it.
  saved = {testutil::PYTHON, "-c", "import sys\nopen(sys.argv[1], 'w').write('\\n'.join(sys.argv[1:]))\n", out};
  // The first filler holds a space, a semicolon, a variable and backticks, each of which a shell
  // would have changed.
  for (int i = 0; saved.size() < 40; i++)
    saved.push_back(i == 0 ? "a b; echo $HOME `id`" : "arg" + std::to_string(i));
  static std::vector<const char *> ptrs;
  ptrs.clear();
  for (const std::string &s : saved)
    ptrs.push_back(s.c_str());
  EXPECT_EXIT(
      {
        set_restart_command_line(int(ptrs.size()), ptrs.data());
        exit_process(0, true, EXTRA_ONE);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string got = testutil::read_file(out);
  // Entries 0 to 30 are passed on and the script reports from entry 3, which leaves 28 lines.
  // "extra" must be absent because the saved arguments already fill the list.
  std::vector<std::string> expected(saved.begin() + 3, saved.begin() + 31);
  std::string joined;
  for (const std::string &s : expected)
    joined += (joined.empty() ? "" : "\n") + s;
  EXPECT_EQ(got, joined);

  // With room left, the extra arguments follow the saved ones.
  saved.resize(5);
  // Shrinking both lists leaves the first five strings in place, so the pointers to them stay
  // valid.
  ptrs.resize(5);
  EXPECT_EXIT(
      {
        set_restart_command_line(int(ptrs.size()), ptrs.data());
        exit_process(0, true, EXTRA_TWO);
      },
      ::testing::ExitedWithCode(0), "");
  // The five saved arguments leave room, so both extras arrive, in order, after the last saved
  // one.
  EXPECT_EQ(testutil::read_file(out), out + "\n" + saved[4] + "\nx1\nx2");
}

TEST_F(FatalTest, FailedRestartBecomesAnOrdinaryExit)
{
  // The path does not exist, so execve returns and exit_process carries on to its normal end with
  // code 5.
  static const char *const argv[] = {"/nonexistent/program", "x"};
  EXPECT_EXIT(
      {
        set_restart_command_line(2, argv);
        exit_process(5, true);
      },
      ::testing::ExitedWithCode(5), "");
}

TEST_F(FatalTest, AssertReportNeverReadsItsTextsAsFormats)
{
  startLog();
  log_set_extra_files(false);
  const SafeFmtArg arg(5);
  // File, function and condition all contain percent signs that must appear unchanged in the log,
  // while "value %d" is the one text that is formatted.
  report_assert_failure(true, "src/m%s.cpp", 10, "f%n", "x % 2 == 0", "value %d", &arg, 1);
  report_assert_failure(false, "a.cpp", 3, "g", "p != nullptr", nullptr, nullptr, 0);
  // 2000 characters exceed the 1024-byte text buffer and force the cut.
  const std::string longCondition(2000, 'c');
  report_assert_failure(false, "a.cpp", 4, "h", longCondition.c_str(), nullptr, nullptr, 0);
  const std::string text = logText();
  EXPECT_NE(text.find("[E]  verify failed in src/m%s.cpp:10,f%n() :\n\"x % 2 == 0\"\n\nvalue 5\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[E]  assert failed in a.cpp:3,g() :\n\"p != nullptr\"\n\n"), std::string::npos);
  // Truncation removes the text's own newline, so the one matched here is added by the log.
  const size_t cut = text.find("ccc...\n");
  ASSERT_NE(cut, std::string::npos);
  log_set_extra_files(true);
  start_log_to_file(nullptr);
}

TEST_F(FatalTest, CrashSignalHandlerLogsAndLetsTheSystemReport)
{
  EXPECT_EXIT(
      {
        startLog();
        crash_hook = [] { logerr("crash hook"); };
        install_crash_signal_handlers("test");
        raise(SIGBUS); // handled: restores the default action and returns
        raise(SIGBUS); // the default action ends the process
      },
      ::testing::KilledBySignal(SIGBUS), "");
  // The child died from the signal without an orderly exit, so these lines are present only
  // because the handler flushed the log itself.
  const std::string text = logText();
  EXPECT_NE(text.find("[E]  crash hook\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[E]  see crash log in ~/Library/Logs/DiagnosticReports/" + std::string(get_process_name()) + "_*.crash\n"),
            std::string::npos)
      << text;
}
} // namespace
