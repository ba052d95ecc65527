// libstdc++'s <regex> trips GCC 12's maybe-uninitialized analysis under the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "prog/engine/log/log.h"

#include "platform/systemLog/systemLog.h"

#include "prog/engine/osApiWrappers/timeBase.h"
#include "testing/testUtil.h"

#include <atomic>
#include <dirent.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Splits at '\n' and drops it. A final newline adds no empty element, so "a\n\nb\n" gives {"a",
// "", "b"}, while a last line without a newline is still returned. The line counts checked in the
// tests rest on this.
std::vector<std::string> split_lines(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size())
  {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos)
    {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A folder that cannot be opened gives an empty list, so an empty answer does not tell a missing
// folder from an empty one. Names starting with '.' are skipped, which also drops "." and "..".
// The order is whatever readdir gives.
std::vector<std::string> list_folder(const std::string &path)
{
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str()))
  {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Puts the log back into a neutral state: no files, no filters, default formats.
void reset_log()
{
  // Closing comes first, so files left by the previous test are finished before the opener and
  // formats they were opened with are changed.
  close_log_files();
  log_set_file_opener(nullptr);
  log_set_interceptor(nullptr);
  log_set_notify_callback(nullptr);
  log_set_filter_lists(nullptr, 0, nullptr, 0, nullptr, 0);
  // Pattern and size cap belong to the whole process; a cap left by one test would silently drop
  // lines in the next.
  log_set_scramble(nullptr, 0);
  log_set_extra_files(true);
  log_set_sticky_auto_flush(false);
  log_set_thread_marks(false);
  log_set_newline(true);
  // The null path leaves the log without a file name, which LogBeforeStart depends on. The default
  // arguments ask for time stamps without wall clock and for a file that is not appended to.
  start_log_to_file(nullptr);
}

// Gives each test a log started on "log.txt" in its own temporary folder. The log's settings are
// global, so they are reset both before and after a test, which also protects tests outside this
// fixture. The folder object is a member and outlives TearDown, so the log has closed its files
// before the folder object is destroyed.
class LogTest : public ::testing::Test
{
protected:
  testutil::TempDir dir;
  std::string path;

  void SetUp() override
  {
    reset_log();
    path = dir.file("log.txt");
    start_log_to_file(path.c_str());
  }
  void TearDown() override { reset_log(); }

  // Flushes first, because written lines may still sit in a buffer. It reads `path`, so a test
  // that starts the log on another file must read that file itself.
  std::string contents()
  {
    flushDebugFile();
    return testutil::read_file(path);
  }
  // The lines after the banner and its empty line.
  std::vector<std::string> body()
  {
    std::vector<std::string> lines = split_lines(contents());
    // The two lines go only when they really are a banner and an empty line; otherwise the lines
    // are returned whole and the test's count check shows it. rfind with position 0 is a "starts
    // with" test.
    if (lines.size() >= 2 && lines[0].rfind("BUILD TIMESTAMP:   ", 0) == 0 && lines[1].empty())
      lines.erase(lines.begin(), lines.begin() + 2);
    return lines;
  }
};

// "%3d.%02d " with the seconds and hundredths since start.
const std::string TIME_RE = R"( *(\d+)\.(\d\d) )";

// At least three lines are needed: banner, empty line and "x". The pattern lets the day of the
// month be padded with a space.
TEST_F(LogTest, FirstLineIsTheBuildBanner)
{
  logdbg("x");
  const std::vector<std::string> lines = split_lines(contents());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(BUILD TIMESTAMP:   [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d)")))
      << lines[0];
  EXPECT_EQ(lines[1], "");
}

TEST_F(LogTest, LinesCarryTimeAndTagOrChannel)
{
  // Levels show as a bracketed letter and channels as their four characters. The code built by
  // hand from 'A', 'B' and 'C' has a zero top byte, which must show as a space, and "D3DE" is
  // followed by an error tag.
  struct Case
  {
    int code;
    const char *shown;
  } cases[] = {
      {LOGLEVEL_FATAL, "[F] "},
      {LOGLEVEL_ERR, "[E] "},
      {LOGLEVEL_WARN, "[W] "},
      {LOGLEVEL_DEBUG, "[D] "},
      {LOGLEVEL_REMARK, "[R] "},
      {log_channel_code("LAG "), "LAG "},
      {log_channel_code("HTTP"), "HTTP"},
      {int('A' | 'B' << 8 | 'C' << 16), "ABC "},
      {log_channel_code("D3DE"), "D3DE [E] "},
  };
  // Keeps the fatal, error and warning cases to the main file, the only one this test reads.
  log_set_extra_files(false);
  std::vector<int> before, after;
  for (const Case &c : cases)
  {
    // The exact moment of logging is not known to the test, so clock readings on both sides of the
    // call bound the stamp that the line may carry.
    before.push_back(get_time_msec());
    logmessage(c.code, "text %d", c.code);
    after.push_back(get_time_msec());
  }
  const std::vector<std::string> lines = body();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); i++)
  {
    std::smatch m;
    // The space that ends a level tag and the one added here make two: "[W] " gives "[W]  text 2",
    // while "HTTP" gives a single space before the text.
    const std::string text = std::string(cases[i].shown) + " text " + std::to_string(cases[i].code);
    // The brackets are escaped before the text becomes a regular expression, since "[E]" would
    // otherwise be a character class matching a lone 'E'.
    ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(TIME_RE + std::regex_replace(text, std::regex(R"([\[\]])"), R"(\$&)"))))
        << lines[i];
    // A stamp of "12.34" becomes 1234. The millisecond readings are divided by 10 with the
    // fraction dropped, so 12345 ms also gives 1234 and both sides compare in the same unit.
    const int hundredths = std::stoi(m[1]) * 100 + std::stoi(m[2]);
    EXPECT_GE(hundredths, before[i] / 10);
    EXPECT_LE(hundredths, after[i] / 10);
  }
  // The seconds field is at least three characters wide.
  EXPECT_GE(lines[0].find('.'), 3u);
}

TEST_F(LogTest, MessageEndingInNewlineIsFollowedByEmptyLine)
{
  // The log adds its own newline even after one in the message, so two calls give three lines. The
  // following line still gets its stamp and tag, so the log does not take it for a continuation.
  logdbg("one\n");
  logdbg("two");
  const std::vector<std::string> lines = body();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(TIME_RE + R"(\[D\]  one)")));
  EXPECT_EQ(lines[1], "");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(TIME_RE + R"(\[D\]  two)")));
}

TEST_F(LogTest, WithoutTimeStampsDebugHasNoPrefixAndOthersKeepTheirTag)
{
  // Without stamps a line's text is fully predictable, which is why many tests below use this
  // setting and compare whole lines.
  log_set_time_format(false, false, 0);
  logdbg("plain");
  logwarn("careful");
  logmessage(log_channel_code("SDRL"), "script");
  EXPECT_EQ(body(), (std::vector<std::string>{"plain", "[W]  careful", "SDRL script"}));
}

TEST_F(LogTest, LineLeftOpenIsContinuedWithoutTimeOrDebugTag)
{
  // Five calls make three lines here. "def" joins "abc" with neither stamp nor tag, whereas a
  // warning that continues a line keeps its tag, as "ghi [W]  jkl" shows.
  log_printf_no_newline("abc");
  logdbg("def");
  // Holds for one line only: "ghi " stays open, "jkl" closes it, and "next" starts a new line
  // without any further call.
  log_set_newline(false);
  logdbg("ghi ");
  logwarn("jkl");
  logdbg("next");
  const std::vector<std::string> lines = body();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(TIME_RE + R"(\[D\]  abcdef)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(TIME_RE + R"(\[D\]  ghi \[W\]  jkl)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(TIME_RE + R"(\[D\]  next)"))) << lines[2];
}

TEST_F(LogTest, SourceContextPrefixesOnlyTheNextLine)
{
  // The leading "./" is stripped from the name, so the '.' in the expected ". src/a.cpp,10: "
  // belongs to the prefix and not to the path. "first" uses the context up and "second" shows
  // none.
  log_set_context("./src/a.cpp", 10);
  logerr("first");
  logerr("second");
  log_checkpoint("../../b/c.cpp", 7);
  const std::vector<std::string> lines = body();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(TIME_RE + R"(\[E\]  \. src/a\.cpp,10: first)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(TIME_RE + R"(\[E\]  second)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(TIME_RE + R"(\[D\]  cp: b/c\.cpp,7)"))) << lines[2];
}

TEST_F(LogTest, LongMessagesAreWrittenWholeUpToOneMebibyte)
{
  log_set_time_format(false, false, 0);
  // 5000 characters exceed the 4096-byte line buffer, 2 MiB exceeds the longest message, and
  // exactly 1 MiB (1048576 characters) checks that the limit itself is still written whole.
  const std::string medium(5000, 'm');
  const std::string huge(2 << 20, 'h');
  const std::string exact(1 << 20, 'e');
  logdbg("%s", medium.c_str());
  logdbg("%s", huge.c_str());
  logdbg("%s", exact.c_str());
  log_printf("%s|", medium.c_str()); // printf convention, past the stack buffer
  logdbg(medium.c_str());            // no arguments: the format is the text
  const std::vector<std::string> lines = body();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], medium);
  EXPECT_EQ(lines[1], huge.substr(0, 1 << 20));
  EXPECT_EQ(lines[2], exact);
  EXPECT_EQ(lines[3], medium + "|");
  EXPECT_EQ(lines[4], medium);
}

TEST_F(LogTest, FilterListsAndNotify)
{
  log_set_time_format(false, false, 0);
  log_set_extra_files(false);
  // Static because the callback is a plain function pointer, so its lambda cannot capture a local.
  // It is cleared since it would keep its content if the test ran twice in one process.
  static std::vector<int> notified;
  notified.clear();
  log_set_notify_callback([](int code, const char *, const SafeFmtArg *, int) { notified.push_back(code); });

  const int only[] = {LOGLEVEL_ERR};
  const int notify[] = {LOGLEVEL_ERR, LOGLEVEL_DEBUG};
  // Debug is on the notify list but not on the only-these list. It is dropped before the callback
  // hears of it, so `notified` ends up holding just the error code.
  log_set_filter_lists(only, 1, nullptr, 0, notify, 2);
  logdbg("dropped");
  logerr("kept");
  const int never[] = {LOGLEVEL_WARN, log_channel_code("HTTP")};
  // The call replaces all three lists. The emptied only-these list lets debug through again, and
  // the emptied notify list keeps "passes" out of `notified`.
  log_set_filter_lists(nullptr, 0, never, 2, nullptr, 0);
  logwarn("dropped too");
  logmessage(log_channel_code("HTTP"), "dropped as well");
  logdbg("passes");
  logmessage(LOG_CODE_NONE, "never logged");
  EXPECT_EQ(body(), (std::vector<std::string>{"[E]  kept", "passes"}));
  EXPECT_EQ(notified, (std::vector<int>{LOGLEVEL_ERR}));
}

TEST_F(LogTest, InterceptorDecidesInsteadOfTheLists)
{
  log_set_time_format(false, false, 0);
  log_set_extra_files(false);
  struct Seen
  {
    int code;
    std::string format, file;
    int line;
    int count;
  };
  static std::vector<Seen> seen;
  seen.clear();
  // Records what it is given and lets everything but warnings through. It captures nothing, so
  // that it converts to the LogInterceptor pointer, and therefore writes to a static vector.
  const LogInterceptor passAll = [](int code, const char *format, const SafeFmtArg *, int count, const char *file, int line)
  {
    seen.push_back({code, format, file ? file : "", line, count});
    return code == LOGLEVEL_WARN ? 0 : 1;
  };
  EXPECT_EQ(log_set_interceptor(passAll), nullptr);
  const int only[] = {LOGLEVEL_ERR};
  // This list alone would drop the debug line. "debug 1" is written all the same because the
  // interceptor decides, and "debug again" is dropped once the interceptor is gone and the list
  // counts again.
  log_set_filter_lists(only, 1, nullptr, 0, nullptr, 0);
  log_set_context("/x/y.cpp", 3);
  logdbg("debug %d", 1);
  logwarn("warn");
  EXPECT_EQ(log_set_interceptor(nullptr), passAll);
  logdbg("debug again");
  EXPECT_EQ(body(), (std::vector<std::string>{". x/y.cpp,3: debug 1"}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, LOGLEVEL_DEBUG);
  // The interceptor sees the format before the arguments are put in; the argument is reported
  // through the count of 1.
  EXPECT_EQ(seen[0].format, "debug %d");
  EXPECT_EQ(seen[0].file, "x/y.cpp");
  EXPECT_EQ(seen[0].line, 3);
  EXPECT_EQ(seen[0].count, 1);
  EXPECT_EQ(seen[1].file, ""); // the context went with the first line
}

TEST_F(LogTest, ManyThreadsNeverInterleaveLines)
{
  constexpr int THREADS = 8;
  constexpr int LINES = 1500;
  static const char *const NAMES[THREADS] = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"};
  log_set_thread_marks(true);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back(
        [t, &go]
        {
          log_set_thread_name(NAMES[t]);
          // The threads wait here until all have been created, so that they start logging together
          // and really compete for the log.
          while (!go)
            std::this_thread::yield();
          for (int i = 0; i < LINES; i++)
          {
            // Every 100th line is longer than the stack buffer.
            const std::string pad(i % 100 == 0 ? 5000 : i % 37, char('a' + t));
            // The padding is made of the thread's own letter and its length follows from i, so
            // text from another thread or a cut line would show in the check below.
            logwarn("t%d n%d %s end", t, i, pad.c_str());
          }
          log_set_thread_name(nullptr);
        });
  go = true;
  for (std::thread &th : threads)
    th.join();

  // TIME_RE brings two groups of its own, so the mark is group 3, the thread 4, the line number 5
  // and the padding 6.
  const std::regex lineRe(TIME_RE + R"(\[W\]  \$([0-9A-F]{2}) t(\d) n(\d+) ([a-h]*) end)");
  const std::regex headerRe(R"(---\$([0-9A-F]{2}) (w\d) ---)");
  std::vector<int> next(THREADS, 0);
  std::vector<std::string> markOf(THREADS);
  int headers = 0;
  for (const std::string &line : body())
  {
    std::smatch m;
    if (std::regex_match(line, m, headerRe))
    {
      headers++;
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, lineRe)) << line.substr(0, 200);
    const int t = std::stoi(m[4]);
    const int n = std::stoi(m[5]);
    // Each thread's numbers must run 0, 1, 2 and so on in file order. With the final check against
    // LINES this shows that no line was lost, repeated or moved ahead of an earlier one.
    EXPECT_EQ(n, next[t]) << "thread " << t;
    next[t] = n + 1;
    EXPECT_EQ(m[6].str(), std::string(n % 100 == 0 ? 5000 : n % 37, char('a' + t)));
    if (markOf[t].empty())
      markOf[t] = m[3];
    // A thread keeps the mark of its first line to the end.
    EXPECT_EQ(markOf[t], m[3].str());
  }
  // One header for each thread, although their lines alternate in the file.
  EXPECT_EQ(headers, THREADS);
  for (int t = 0; t < THREADS; t++)
    EXPECT_EQ(next[t], LINES);
}

TEST_F(LogTest, AutoFlushMakesLinesVisibleAtOnce)
{
  log_set_auto_flush(true);
  logdbg("visible");
  // Reads the file directly, because contents() would flush and make the line visible even if auto
  // flush did nothing.
  EXPECT_NE(testutil::read_file(path).find("visible"), std::string::npos);
  log_set_auto_flush(false);
}

TEST_F(LogTest, WallClockPrefix)
{
  // The log's clock starts from the whole second at which the format is set, so it may
  // run up to a second behind; read `before` ahead of that start, or a slow `date` that
  // ends in the next second would be ahead of the line.
  const std::string before = testutil::run_process({"date", "+%H:%M:%S"}).out;
  log_set_time_format(true, true, 2);
  logdbg("wall");
  const std::string after = testutil::run_process({"date", "+%H:%M:%S"}).out;
  const std::vector<std::string> lines = body();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(([ \d]\d:\d\d:\d\d)\.\d\d \[D\]  wall)"))) << lines[0];
  // The log pads the hour with a space and `date` with a zero. After the change " 9:05:01" reads
  // "09:05:01", and times of equal width can be compared as strings.
  std::string shown = m[1];
  if (shown[0] == ' ')
    shown[0] = '0';
  EXPECT_GE(shown, before.substr(0, 8));
  EXPECT_LE(shown, after.substr(0, 8));
}

TEST_F(LogTest, AppendWritesSeparatorAndBannerAndReopenAfterClose)
{
  logdbg("first run");
  close_log_files();
  // The last argument asks for appending, so the earlier run stays in the file and the new one
  // begins with a separator and its own banner.
  start_log_to_file(path.c_str(), true, false, 0, true);
  logdbg("second run");
  close_log_files();
  logdbg("after close");
  const std::string text = contents();
  const size_t sep1 = text.find("\n-------\n\nBUILD TIMESTAMP:   ");
  ASSERT_NE(sep1, std::string::npos) << text;
  EXPECT_LT(text.find("first run"), sep1);
  const size_t second = text.find("second run");
  EXPECT_GT(second, sep1);
  // The search starts at "second run", since from the beginning it would find the first separator
  // again. A reopening after close_log_files writes the separator but no further banner.
  const size_t sep2 = text.find("\n-------\n\n", second);
  ASSERT_NE(sep2, std::string::npos);
  EXPECT_EQ(text.find("BUILD TIMESTAMP", sep2), std::string::npos);
  EXPECT_NE(text.find("after close", sep2), std::string::npos);
}

TEST_F(LogTest, StartWithoutAppendReplacesTheFile)
{
  logdbg("old");
  // Puts "old" into the file before the restart, so its absence later means that the file was
  // emptied and not that the line was still buffered.
  close_log_files();
  start_log_to_file(path.c_str());
  logdbg("new");
  const std::string text = contents();
  EXPECT_EQ(text.find("old"), std::string::npos);
  EXPECT_NE(text.find("new"), std::string::npos);
}

TEST_F(LogTest, StartingAgainMovesLinesToTheNewFile)
{
  logdbg("in the first");
  const std::string second = dir.file("second.txt");
  // The first file is still open here; starting on another path must be enough to move later
  // lines.
  start_log_to_file(second.c_str());
  logdbg("in the second");
  flushDebugFile();
  EXPECT_EQ(testutil::read_file(path).find("in the second"), std::string::npos);
  EXPECT_NE(testutil::read_file(second).find("in the second"), std::string::npos);
}

TEST_F(LogTest, FolderPathGetsDateTimeAndProcessName)
{
  const std::string folder = dir.file("logs/");
  // 19 characters are the stamp without the newline that `date` prints. Fields have fixed width
  // and run from year to second, so string order is time order.
  const std::string before = testutil::run_process({"date", "+%Y_%m_%d_%H_%M_%S"}).out.substr(0, 19);
  start_log_to_file(folder.c_str());
  // Taken before the first line is logged: the name has to be fixed when the log is started, not
  // when the file is created.
  const std::string after = testutil::run_process({"date", "+%Y_%m_%d_%H_%M_%S"}).out.substr(0, 19);
  EXPECT_TRUE(list_folder(dir.file("logs")).empty()); // nothing before the first line
  logdbg("hello");
  flushDebugFile();
  const std::vector<std::string> names = list_folder(dir.file("logs"));
  ASSERT_EQ(names.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(names[0], m, std::regex(R"((\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d)__(\d+)\.txt)"))) << names[0];
  EXPECT_GE(m[1].str(), before);
  EXPECT_LE(m[1].str(), after);
  EXPECT_EQ(std::stoi(m[2]), int(getpid()));
  EXPECT_EQ(std::string(get_log_filename()), dir.file("logs/") + names[0]);
  EXPECT_EQ(std::string(get_log_directory()), dir.file("logs/"));
  EXPECT_EQ(testutil::read_file(get_log_filename()).rfind("BUILD TIMESTAMP:   ", 0), 0u);
}

TEST_F(LogTest, RelativePathLivesUnderTheCurrentFolderAndFatalLinesGoToFatalerr)
{
  char cwd[1024];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  // The relative log path and "fatalerr" both depend on the current folder. That folder belongs to
  // the whole process, so it is put back after the line has been written and flushed.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  start_log_to_file("logs/");
  logmessage(LOGLEVEL_FATAL, "the end %d", 1);
  flushDebugFile();
  ASSERT_EQ(chdir(cwd), 0);
  char real[1024];
  // The log's file name is expected with links resolved, so the temporary folder's path is
  // resolved too before the two are compared.
  ASSERT_TRUE(realpath(dir.path().c_str(), real));
  EXPECT_EQ(std::string(get_log_filename()).rfind(std::string(real) + "/logs/", 0), 0u) << get_log_filename();
  EXPECT_EQ(list_folder(dir.file("logs")).size(), 1u);
  const std::string fatal = testutil::read_file(dir.file("fatalerr"));
  // The match covers the whole file, so the fatal file holds the stamped line alone, without a
  // banner.
  EXPECT_TRUE(std::regex_match(fatal, std::regex(TIME_RE + R"(\[F\]  the end 1\n)"))) << fatal;
}

TEST_F(LogTest, AbsolutePathHasFatalFileBesideIt)
{
  logmessage(LOGLEVEL_FATAL, "bad");
  logmessage(LOGLEVEL_FATAL, "worse");
  // Read without a flush: fatal lines must already be in their file when the call returns, and the
  // second must be added to the first.
  const std::string fatal = testutil::read_file(path + ".fatal");
  EXPECT_EQ(split_lines(fatal).size(), 2u);
  EXPECT_NE(fatal.find("[F]  worse"), std::string::npos);
}

TEST_F(LogTest, FatalFileIsNeverOpenedThroughASymbolicLink)
{
  const std::string target = dir.file("victim");
  ASSERT_TRUE(testutil::write_file(target, "precious"));
  // The link stands exactly where the fatal file belongs, so opening it through the link would
  // change "precious".
  ASSERT_EQ(symlink(target.c_str(), (path + ".fatal").c_str()), 0);
  logmessage(LOGLEVEL_FATAL, "must not land in the victim");
  EXPECT_EQ(testutil::read_file(target), "precious");
  EXPECT_NE(contents().find("must not land"), std::string::npos); // the main file still has it
}

TEST_F(LogTest, FolderModeWritesDebugErrorWarningAndFatalFiles)
{
  // Only "launcher" is used from the prefix; "/some/where/" does not take part in the folder's
  // path.
  start_log_to_folder("/some/where/launcher", dir.path().c_str(), false);
  logdbg("d");
  logerr("e");
  logwarn("w");
  logmessage(LOGLEVEL_FATAL, "f");
  flushDebugFile();
  const std::string folder = dir.file("launcher/");
  EXPECT_EQ(std::string(get_log_directory()), folder);
  EXPECT_EQ(std::string(get_log_filename()), folder + "debug");
  EXPECT_EQ(split_lines(testutil::read_file(folder + "debug")).size(), 6u); // banner, empty, 4 lines
  const std::string err = testutil::read_file(folder + "logerr");
  EXPECT_NE(err.find("[E]  e\n"), std::string::npos);
  EXPECT_EQ(err.find("[W]"), std::string::npos);
  EXPECT_NE(testutil::read_file(folder + "logwarn").find("[W]  w\n"), std::string::npos);
  EXPECT_NE(testutil::read_file(folder + "fatalerr").find("[F]  f\n"), std::string::npos);
  // "last_debug" lies beside the log folder, not in it, and holds that folder's path with its
  // trailing '/' and no newline.
  EXPECT_EQ(testutil::read_file(dir.file("last_debug")), folder);
}

TEST_F(LogTest, TimeStampedFolderName)
{
  start_log_to_folder("app", dir.path().c_str(), true);
  logdbg("x");
  flushDebugFile();
  const std::vector<std::string> names = list_folder(dir.path());
  std::vector<std::string> logFolders;
  for (const std::string &n : names)
    if (n != "last_debug")
      logFolders.push_back(n);
  ASSERT_EQ(logFolders.size(), 1u);
  EXPECT_TRUE(std::regex_match(logFolders[0], std::regex(R"(app-\d{4}\.\d\d\.\d\d-\d\d\.\d\d\.\d\d)"))) << logFolders[0];
}

TEST_F(LogTest, UnopenableFileIsSkippedQuietly)
{
  // A plain file stands where a folder would be needed, so the log file cannot be created whatever
  // rights the test runs with. Logging must still answer 0.
  ASSERT_TRUE(testutil::write_file(dir.file("plainfile"), "x"));
  const std::string bad = dir.file("plainfile/sub/log.txt");
  start_log_to_file(bad.c_str());
  EXPECT_EQ(logdbg("nowhere"), 0);
  EXPECT_EQ(logerr("still nowhere"), 0);
  // A null buffer is accepted together with size 0.
  EXPECT_EQ(read_log_tail(nullptr, 0), 0);
  char buf[16];
  EXPECT_EQ(read_log_tail(buf, sizeof(buf)), 0);
}

TEST_F(LogTest, ThreadMarksGiveHeadersAndMarks)
{
  log_set_time_format(false, false, 0);
  log_set_thread_marks(true);
  // The thread is joined before the starter logs, which fixes the order. The named thread gets one
  // header before its first line and none before "again"; the unnamed starter gets none. Without
  // time stamps the lines themselves carry no mark.
  std::thread(
      []
      {
        log_set_thread_name("worker");
        logwarn("from worker");
        logwarn("again");
      })
      .join();
  logwarn("from starter");
  const std::vector<std::string> lines = body();
  ASSERT_EQ(lines.size(), 4u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(---\$([0-9A-F]{2}) worker ---)"))) << lines[0];
  const std::string mark = m[1];
  EXPECT_NE(mark, "00");
  EXPECT_EQ(lines[1], "[W]  from worker");
  EXPECT_EQ(lines[2], "[W]  again");
  EXPECT_EQ(lines[3], "[W]  from starter");
}

TEST_F(LogTest, OverlongThreadNameOrSourceFileStaysInsideTheLineBuffer)
{
  // Lines are built in a 4096-byte buffer; a prefix that fills it must not push the time
  // stamp, the newline or the terminator past its end.
  const std::string longName(6000, 'n');
  const std::string longFile(6000, 'f');
  log_set_thread_marks(true);
  std::thread(
      [&]
      {
        log_set_thread_name(longName.c_str());
        // The name alone fills the buffer, so this call leaves one shortened header line. "after"
        // must then be complete, with stamp and mark, which shows that the overflow does not spill
        // into the next line.
        logdbg("");
        logdbg("after");
      })
      .join();
  log_set_context(longFile.c_str(), 3);
  logwarn("");
  logdbg("last");
  const std::vector<std::string> lines = body();
  ASSERT_EQ(lines.size(), 4u);
  // At most 4094 characters may be shown: with newline and terminator that makes 4096, the
  // buffer's size.
  for (const std::string &line : lines)
    EXPECT_LT(line.size(), 4095u);
  EXPECT_EQ(lines[0].rfind("---$", 0), 0u);
  // Guards the other side: the name may be shortened, but at least 4000 of its characters must be
  // kept.
  EXPECT_NE(lines[0].find(std::string(4000, 'n')), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(TIME_RE + R"(\[D\]  \$\w\w after)"))) << lines[1];
  EXPECT_NE(lines[2].find(std::string(4000, 'f')), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(TIME_RE + R"(\[D\]  last)"))) << lines[3];
}

TEST_F(LogTest, SetupCrashDumpFileNameLogsTheName)
{
  log_set_extra_files(false);
  // The dump name is built on the log's path, "log.txt" becoming "log.txt-HH.MM.SS.dmp", and it is
  // logged at fatal level.
  setupCrashDumpFileName();
  const std::vector<std::string> lines = body();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(TIME_RE + R"(\[F\]  setupCrashDumpFileName dbgCrashDumpPath = '.*/log\.txt-\d\d\.\d\d\.\d\d\.dmp')")))
      << lines[0];
}

TEST_F(LogTest, StandardOutputTarget)
{
  start_log_to_file("*", false);
  ::testing::internal::CaptureStdout();
  logwarn("to stdout");
  flushDebugFile();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[W]  to stdout\n"), std::string::npos) << out;
  close_log_files(); // must not close the standard output
  EXPECT_NE(fflush(stdout), EOF);
}

// --- Scrambled form and reading back ---------------------------------------------

std::string xor_with(const std::string &data, const uint8_t *pattern, size_t start)
{
  std::string out = data;
  // XOR undoes itself, so the same loop scrambles and unscrambles. `start` is the file position of
  // the first byte: with 130, byte 0 uses pattern[2].
  for (size_t i = 0; i < out.size(); i++)
    out[i] = char(uint8_t(out[i]) ^ pattern[(start + i) % LOG_SCRAMBLE_PATTERN_SIZE]);
  return out;
}

TEST_F(LogTest, ScrambledFileRoundTrip)
{
  uint8_t pattern[LOG_SCRAMBLE_PATTERN_SIZE];
  // Only the low 8 bits are kept: i = 37 gives 260, stored as 4. No two of the 128 values are
  // equal, so reading with a shifted pattern cannot go unnoticed.
  for (int i = 0; i < LOG_SCRAMBLE_PATTERN_SIZE; i++)
    pattern[i] = uint8_t(i * 7 + 1);
  // The pattern is set before the start, so that it is in place when the ".clog" name is chosen
  // and the first byte is written.
  log_set_scramble(pattern, 0);
  start_log_to_file((dir.path() + "/#").c_str());
  EXPECT_TRUE(std::regex_match(std::string(get_log_filename()), std::regex(R"(.*/\d{4}(_\d\d){5}__\d+\.clog)")));
  std::string expected;
  for (int i = 0; i < 50; i++)
    logerr("secret line %d", i);
  flushDebugFile();
  const std::string raw = testutil::read_file(get_log_filename());
  EXPECT_EQ(raw.find("secret"), std::string::npos);
  const std::string plain = xor_with(raw, pattern, 0);
  EXPECT_EQ(plain.rfind("BUILD TIMESTAMP:   ", 0), 0u);
  EXPECT_NE(plain.find("[E]  secret line 49\n"), std::string::npos);

  // Python decodes the same file with the same pattern.
  const std::string py = testutil::run_python("import sys\n"
                                              "d = open(sys.argv[1], 'rb').read()\n"
                                              "p = bytes((i * 7 + 1) & 255 for i in range(128))\n"
                                              "sys.stdout.buffer.write(bytes(b ^ p[i % 128] for i, b in enumerate(d)))\n",
                                              {get_log_filename()})
                             .out;
  EXPECT_EQ(py, plain);

  // Every tail read back is the plain end of the file.
  for (int size : {1, 50, 127, 128, 129, 300, 1000, int(raw.size()), int(raw.size()) + 100})
  {
    std::vector<char> buf(size_t(size) + 1);
    const int got = read_log_tail(buf.data(), size);
    ASSERT_GE(got, 0);
    ASSERT_LE(got, size);
    const int wanted = std::min(size, int(raw.size()));
    // A scrambled tail may come out up to 127 bytes short: asking for 300 must give at least 173.
    // Whatever is returned must still be the very end of the file.
    EXPECT_GT(got, wanted - LOG_SCRAMBLE_PATTERN_SIZE) << size;
    EXPECT_EQ(std::string(buf.data(), size_t(got)), plain.substr(plain.size() - size_t(got))) << size;
  }
}

TEST_F(LogTest, ScrambledNameWithZeroPatternIsPlainTextWithCap)
{
  const uint8_t zeros[LOG_SCRAMBLE_PATTERN_SIZE] = {};
  log_set_scramble(zeros, 0);
  start_log_to_file((dir.path() + "/#").c_str());
  EXPECT_TRUE(std::regex_match(std::string(get_log_filename()), std::regex(R"(.*/\d{4}(_\d\d){5}__\d+\.txt)")));
  const std::string line(1000, 'z');
  for (int i = 0; i < 100; i++)
    logdbg("%s", line.c_str());
  flushDebugFile();
  EXPECT_NE(testutil::read_file(get_log_filename()).find(line), std::string::npos);
}

TEST_F(LogTest, SizeCapDropsLaterLines)
{
  log_set_scramble(nullptr, 300);
  for (int i = 0; i < 20; i++)
    logdbg("line %02d of some length", i);
  const std::string text = contents();
  EXPECT_NE(text.find("line 00"), std::string::npos);
  EXPECT_EQ(text.find("line 19"), std::string::npos);
  EXPECT_LT(text.size(), 300u + 64u); // at most one line past the cap
}

TEST_F(LogTest, ReadLogTailOfShortAndLongPlainFiles)
{
  logdbg("short");
  const std::string whole = contents();
  // Checks that this file is shorter than one pattern length, the short case the test is about.
  ASSERT_LT(whole.size(), 128u);
  std::vector<char> buf(1 << 16);
  ASSERT_EQ(read_log_tail(buf.data(), int(buf.size())), int(whole.size()));
  EXPECT_EQ(std::string(buf.data(), whole.size()), whole);
  EXPECT_EQ(read_log_tail(buf.data(), 5), 5);
  EXPECT_EQ(std::string(buf.data(), 5), whole.substr(whole.size() - 5));

  for (int i = 0; i < 2000; i++)
    logdbg("longer line %d", i);
  const std::string big = contents();
  const int got = read_log_tail(buf.data(), 1000);
  // A plain file must fill the request exactly, unlike the scrambled one, whose tail may fall
  // short.
  ASSERT_EQ(got, 1000);
  EXPECT_EQ(std::string(buf.data(), 1000), big.substr(big.size() - 1000));
}

// --- File writers from an installed opener -----------------------------------------

// Keeps what the log gives it in memory and records how it was opened and used.
class RecordingWriter final : public LogFileWriter
{
public:
  struct Record
  {
    std::string path;
    int bufferSize;
    bool append;
    std::string text;
    int flushes = 0;
    bool closed = false;
  };
  // Static, because a writer is gone after close() while the test still has to look at what it
  // received.
  static inline std::vector<Record> records;

  // A writer keeps an index and not a pointer, since a later open() appends to the vector and may
  // move its records.
  explicit RecordingWriter(size_t index) : at(index) {}
  void write(const char *text, int len) override { records[at].text.append(text, size_t(len)); }
  void flush() override { records[at].flushes++; }
  void close() override
  {
    records[at].closed = true;
    // The log gives up the writer with close(), and the base class's protected destructor keeps
    // others from deleting it through that type, so it has to delete itself. No member may be
    // touched afterwards.
    delete this;
  }

  static LogFileWriter *open(const char *path, int buffer_size, bool append)
  {
    records.push_back({path, buffer_size, append, "", 0, false});
    return new RecordingWriter(records.size() - 1);
  }

private:
  size_t at;
};

TEST_F(LogTest, InstalledOpenerGetsEveryWriteFlushAndClose)
{
  RecordingWriter::records.clear();
  // Installed before the first line, so no file is open yet and the very first one already goes
  // through the opener.
  EXPECT_EQ(log_set_file_opener(RecordingWriter::open), nullptr);
  log_set_time_format(false, false, 0);
  log_set_extra_files(false);
  start_log_to_file(path.c_str(), false);
  logdbg("one");
  flushDebugFile();
  close_log_files();
  logwarn("two");
  // Starting elsewhere also closes the second writer, which the check of r[1].closed relies on.
  start_log_to_file("*", false); // the standard output is never handed to the opener
  EXPECT_EQ(log_set_file_opener(nullptr), RecordingWriter::open);

  const auto &r = RecordingWriter::records;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].path, path);
  EXPECT_EQ(r[0].bufferSize, 128 << 10);
  EXPECT_FALSE(r[0].append);
  // The first "\n\n" ends the banner and its empty line; skipping these two characters leaves only
  // what was logged.
  EXPECT_EQ(r[0].text.substr(r[0].text.find("\n\n") + 2), "one\n");
  EXPECT_GE(r[0].flushes, 1);
  EXPECT_TRUE(r[0].closed);
  EXPECT_TRUE(r[1].append); // reopened after close_log_files: separator, no banner
  EXPECT_EQ(r[1].text, "\n-------\n\n[W]  two\n");
  EXPECT_TRUE(r[1].closed);
  EXPECT_EQ(testutil::read_file(path), ""); // nothing went around the writer
}

TEST_F(LogTest, OpenerThatCannotOpenLeavesTheFileToAStandardStream)
{
  log_set_file_opener([](const char *, int, bool) -> LogFileWriter * { return nullptr; });
  log_set_time_format(false, false, 0);
  logwarn("still written");
  log_set_file_opener(nullptr);
  EXPECT_NE(contents().find("[W]  still written\n"), std::string::npos);
}

// Frees itself on close, so a line written through a handle that was already closed is
// a use of freed memory; every call comes under the log mutex.
class CountingWriter final : public LogFileWriter
{
public:
  // Shared by all writers, as each reopening makes a new one and the lines have to be counted
  // across all of them.
  static inline std::string text;
  void write(const char *t, int len) override { text.append(t, size_t(len)); }
  void flush() override {}
  void close() override { delete this; }
  static LogFileWriter *open(const char *, int, bool) { return new CountingWriter; }
};

TEST_F(LogTest, LinesRacingWithCloseReachTheReopenedFile)
{
  CountingWriter::text.clear();
  log_set_file_opener(CountingWriter::open);
  log_set_time_format(false, false, 0);
  // Keeps warnings to the main file, so that each counts once in the shared text.
  log_set_extra_files(false);
  start_log_to_file(path.c_str(), false);
  constexpr int THREADS = 4;
  constexpr int LINES = 2000;
  std::atomic<int> running{THREADS};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back(
        [&running, t]
        {
          for (int i = 0; i < LINES; i++)
            logwarn("racer %d %d", t, i);
          running--;
        });
  // Each reopen also says so on the console: keep that out of the system log.
  system_log_set_sink([](const char *) {});
  // Closes the files again and again until the last racer has finished, so that many lines meet a
  // log that was just closed and must reopen it.
  while (running.load() > 0)
  {
    close_log_files();
    usleep(50);
  }
  for (std::thread &t : threads)
    t.join();
  // Closes the last writer while the racers are already joined, so its text is complete before
  // counting and no writer outlives the test.
  close_log_files();
  system_log_set_sink(nullptr);
  log_set_file_opener(nullptr);

  size_t lines = 0;
  for (size_t at = CountingWriter::text.find("[W]  racer "); at != std::string::npos;
       at = CountingWriter::text.find("[W]  racer ", at + 1))
    lines++;
  // Exactly 4 * 2000 = 8000: fewer would mean lines lost in a close, more would mean lines written
  // twice.
  EXPECT_EQ(lines, size_t(THREADS * LINES));
}

TEST(LogBeforeStart, LinesWithoutAFileAreDropped)
{
  // This test does not use the fixture, so nothing starts the log on a path after the reset.
  reset_log();
  EXPECT_EQ(logdbg("nowhere"), 0);
  EXPECT_EQ(std::string(get_log_filename()), "");
}
} // namespace
