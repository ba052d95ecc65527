/*
 * Starts a real recording script, both as the program to run and as the desktop opener, and
 * compares the arguments it received with the texts that were passed in. Each launch is
 * asynchronous, so the tests wait for the script's output file, read it and remove it before the
 * next launch. Requests that must fail are judged by their log line and by that file not
 * appearing.
 */
#include "prog/engine/osApiWrappers/shellExecute.h"

#include "platform/workspace/workspace.h"
#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A program that writes its arguments, each followed by a NUL, to "<itself>.out".
// It renames a finished file into place, so a reader never sees half of it.
constexpr const char *RECORDER = "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.tmp\"\n"
                                 "mv \"$0.tmp\" \"$0.out\"\n";

// Gives each test its own directory and script, and registers the script as opener for the length
// of the test.
struct ShellExecuteTest : ::testing::Test
{
  testutil::TempDir dir;
  std::string recorder;

  void SetUp() override
  {
    // The space in the name also checks that the program path is not split.
    recorder = dir.file("record args");
    ASSERT_TRUE(testutil::write_file(recorder, RECORDER));
    // The script needs execute permission to be started directly.
    ASSERT_EQ(chmod(recorder.c_str(), 0755), 0);
    workspace_set_opener(recorder.c_str());
  }
  // The opener setting outlives the fixture, so it is cleared before the script's directory goes
  // away.
  void TearDown() override { workspace_set_opener(nullptr); }

  // The arguments the recorder got, waiting for it up to a few seconds.
  std::vector<std::string> recorded()
  {
    const std::string out = recorder + ".out";
    // Polls up to 500 times at 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && access(out.c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string data = testutil::read_file(out);
    // Removed so that the next call waits for fresh output instead of reading this one again.
    unlink(out.c_str());
    std::vector<std::string> args;
    size_t start = 0;
    // Each NUL ends one argument: "a", NUL, NUL gives "a" and an empty text, so empty arguments
    // are kept.
    for (size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
      args.push_back(data.substr(start, end - start));
    return args;
  }
  bool recorderRan() { return access((recorder + ".out").c_str(), F_OK) == 0; }
};

// Spaces, quotes, substitutions, redirections and a newline would all be changed or acted on by a
// shell; arriving unaltered shows that none interpreted them. The empty text must still arrive as
// an argument.
const char *const HOSTILE_TEXTS[] = {
    "plain",
    "with spaces  and\ttabs",
    "semi;colon; rm -rf ~",
    "quotes \"double\" 'single'",
    "$(touch pwned) `touch pwned` $HOME",
    "pipe | and & amp > redirect < in",
    "new\nline",
    "",
};
} // namespace

TEST_F(ShellExecuteTest, StartPassesParametersAsOneVerbatimArgument)
{
  for (const char *params : HOSTILE_TEXTS)
  {
    shell_execute("start", recorder.c_str(), params, nullptr);
    // A vector with exactly one element also proves that the text was not split at its spaces.
    EXPECT_EQ(recorded(), std::vector<std::string>{params});
  }
  EXPECT_NE(access(dir.file("pwned").c_str(), F_OK), 0);

  // Null differs from the empty text above: it passes no argument at all.
  shell_execute("start", recorder.c_str(), nullptr, nullptr);
  EXPECT_EQ(recorded(), std::vector<std::string>{});
}

TEST_F(ShellExecuteTest, OpenAndExploreHandTheTextToTheOpener)
{
  const std::string url = "https://example.com/a b?x=1&y='2';z=$(id)";
  shell_execute("open", url.c_str());
  EXPECT_EQ(recorded(), std::vector<std::string>{url});
  // A null operation takes the same route as "open".
  shell_execute(nullptr, "file:///tmp/x y");
  EXPECT_EQ(recorded(), std::vector<std::string>{"file:///tmp/x y"});

  const std::string folder = dir.file("a folder; with `odd` \"name\"");
  // "explore" takes its target from `dir`, so the `file` text must not reach the opener.
  shell_execute("explore", "ignored", nullptr, folder.c_str());
  EXPECT_EQ(recorded(), std::vector<std::string>{folder});
  // A relative folder that looks like an option is made a path.
  shell_execute("explore", nullptr, nullptr, "-rf");
  EXPECT_EQ(recorded(), std::vector<std::string>{"./-rf"});
}

TEST_F(ShellExecuteTest, WideFormsConvertToUtf8)
{
  // Widening the path byte by byte is correct only while the path is plain ASCII.
  shell_execute_w(L"start", std::wstring(recorder.begin(), recorder.end()).c_str(), L"gr\u00fc\u00dfe; \u4e16\u754c");
  // The literal is split because a hex escape takes every hex digit that follows, and the "e"
  // would be read as part of \x9f.
  EXPECT_EQ(recorded(), std::vector<std::string>{"gr\xc3\xbc\xc3\x9f"
                                                 "e; \xe4\xb8\x96\xe7\x95\x8c"});
  shell_execute_w(L"open", L"https://example.com/\u00e9");
  EXPECT_EQ(recorded(), std::vector<std::string>{"https://example.com/\xc3\xa9"});
}

TEST_F(ShellExecuteTest, BadRequestsAreLoggedAndStartNothing)
{
  struct Case
  {
    const char *op, *file, *params, *dir;
    std::string logged;
  };
  // The expected texts come from strerror, so they match the wording of the C library in use.
  const std::string invalid = strerror(EINVAL), missingFile = strerror(ENOENT);
  const Case cases[] = {
      {"print", "f.txt", "p1", "d1", "unsupported: shell_execute(print, f.txt, p1, d1)"},
      {"open", "-option-like", nullptr, nullptr, "shell_execute: cannot open '-option-like': " + invalid},
      {"open", nullptr, nullptr, nullptr, "shell_execute: cannot open '': " + invalid},
      {"explore", nullptr, nullptr, nullptr, "shell_execute: cannot explore '': " + invalid},
      {"start", "/nonexistent/program", "x", nullptr, "shell_execute: cannot start '/nonexistent/program': " + missingFile},
  };
  LogCapture log;
  for (const Case &c : cases)
  {
    // Cleared for each case, so a line left by an earlier case cannot satisfy this one.
    log.clear();
    shell_execute(c.op, c.file, c.params, c.dir);
    EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, c.logged)) << c.logged << " in " << log.text();
  }
  log.clear();
  shell_execute_w(L"print", L"f", nullptr, nullptr);
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "unsupported: shell_execute_w()")) << log.text();
  log.clear();
  // Half of a surrogate pair stands for no character and has no valid UTF-8 form, so the
  // conversion must refuse it.
  const wchar_t lone_surrogate[] = {0xD800, 0};
  shell_execute_w(L"start", lone_surrogate, nullptr);
  EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, "shell_execute_w: a text is not valid Unicode")) << log.text();

  // Allows a script started by mistake some time to write its file before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(recorderRan());
}
