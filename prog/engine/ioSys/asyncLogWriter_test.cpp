// The log writing its files through AsyncWriterCB: complete files under many threads,
// flushing, closing and reopening, the fatal path, failures, and byte-for-byte the same
// files as the standard-stream fallback.
#include "prog/engine/ioSys/asyncLogWriter.h"

#include <atomic>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <thread>
#include <vector>

#include "prog/engine/ioSys/asyncWriter.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/osApiWrappers/consoleOutput.h"
#include "testing/testUtil.h"

namespace
{
// Empty lines are kept, and a final newline adds no extra empty line: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> split_lines(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size())
  {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos)
      nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The line without its "%3d.%02d " time prefix; false when it has none. Lines run to
// hundreds of kilobytes, too long for a backtracking regex.
bool strip_time(const std::string &line, std::string *rest)
{
  // A line of nothing but blanks gives npos here. The digit loop then does not run, and the test
  // for no digits returns false before npos is used in a sum.
  size_t i = line.find_first_not_of(' ');
  const size_t digits = i;
  while (i < line.size() && isdigit((unsigned char)line[i]))
    i++;
  // For "  3.07 [D]  x" the digits start at 2 and the dot is at 3, so the rest begins at 7 with
  // "[D]  x". The length check comes before the indexed reads behind the dot.
  if (i == digits || i + 4 > line.size() || line[i] != '.' || !isdigit((unsigned char)line[i + 1]) ||
      !isdigit((unsigned char)line[i + 2]) || line[i + 3] != ' ')
    return false;
  *rest = line.substr(i + 4);
  return true;
}

// Ends each line with a newline, so two texts that differ just in a missing last newline compare
// equal here.
std::string without_time(const std::string &text)
{
  std::string out;
  for (const std::string &line : split_lines(text))
  {
    std::string rest;
    out += (strip_time(line, &rest) ? rest : line) + "\n";
  }
  return out;
}

// The writing threads and the checking loop both call this, so the check can rebuild the padding
// from the line number alone: 500 gives 200000, 100 gives 5000, 136 gives 25 and 37 gives 0.
size_t pad_length(int n)
{
  return n % 500 == 0 ? 200000 : n % 100 == 0 ? 5000 : size_t(n % 37);
}

// Counts the requests the writers issue, and fails the chosen ones without writing
// anything, as a disk that stopped taking data would: refused by aio_write, or accepted
// and then completed with an error.
struct CountingAio
{
  static inline std::atomic<int> writes{0};
  static inline std::atomic<int> failFrom{-1}; // request number from which requests fail; -1 never
  static inline std::atomic<bool> failAtCompletion{false};
  static inline std::atomic<const struct aiocb *> failedRequest{nullptr};

  // Requests are numbered from 0, so failFrom 0 fails the very first one. A refusal sets EIO and
  // not EAGAIN, because the writer would retry EAGAIN for a while. For a failure at completion the
  // control block's address is remembered and 0 returned; the writer learns of the error when it
  // next asks through error().
  static int write(struct aiocb *cb)
  {
    const int n = writes++;
    const int from = failFrom.load();
    if (from < 0 || n < from)
      return aio_write(cb);
    if (failAtCompletion)
    {
      failedRequest = cb;
      return 0;
    }
    errno = EIO;
    return -1;
  }
  // A request failed on purpose never reached the system, so its status must be answered here and
  // not by aio_error.
  static int error(const struct aiocb *cb) { return cb == failedRequest.load() ? EIO : aio_error(cb); }
  static ssize_t result(struct aiocb *cb) { return cb == failedRequest.load() ? -1 : aio_return(cb); }

  // The counters are static because the table holds plain function pointers, so they are reset for
  // each test. The table is static as well, since the writer code keeps a pointer to it.
  CountingAio()
  {
    writes = 0;
    failFrom = -1;
    failAtCompletion = false;
    failedRequest = nullptr;
    static const AsyncWriterAio table = {write, error, result};
    async_writer_set_aio(&table);
  }
  ~CountingAio() { async_writer_set_aio(nullptr); }
};

// The log's settings are global to the process, so this runs before and after each test to keep
// one test's opener, scrambling or line format out of the next.
void reset_log()
{
  close_log_files();
  log_set_file_opener(nullptr);
  log_set_scramble(nullptr, 0);
  log_set_extra_files(true);
  log_set_thread_marks(false);
  log_set_newline(true);
  start_log_to_file(nullptr);
}

// The aio member is constructed before SetUp opens a log file, so requests are counted from the
// first one. TearDown closes the files before the members are destroyed, which means no log file
// is still being written when the system's aio calls are put back.
class AsyncLogTest : public ::testing::Test
{
protected:
  testutil::TempDir dir;
  std::string path;
  CountingAio aio;

  void SetUp() override
  {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a forked child would inherit the parent's aio threads' state
    reset_log();
    install_async_log_writer();
    path = dir.file("log.txt");
    start_log_to_file(path.c_str());
  }
  void TearDown() override { reset_log(); }

  std::string contents()
  {
    flushDebugFile();
    return testutil::read_file(path);
  }
};

TEST_F(AsyncLogTest, ManyThreadsGiveACompleteFileWithoutInterleaving)
{
  constexpr int THREADS = 8;
  constexpr int LINES = 2000;
  // Holds the threads back until all of them exist, so that their lines really compete for the
  // log.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back(
        [t, &go]
        {
          while (!go)
            std::this_thread::yield();
          for (int i = 0; i < LINES; i++)
          {
            // Some lines are longer than the log's stack buffer, a few longer than the
            // writer's whole buffer.
            const std::string pad(pad_length(i), char('a' + t));
            logwarn("t%d n%d %s end", t, i, pad.c_str());
          }
        });
  go = true;
  for (std::thread &th : threads)
    th.join();
  close_log_files(); // ends the file through the writer's close

  const std::vector<std::string> lines = split_lines(testutil::read_file(path));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("BUILD TIMESTAMP:   ", 0), 0u);
  EXPECT_EQ(lines[1], "");
  // Lines of different threads may come in any order, but those of one thread must count up from
  // 0. Comparing with the next expected number finds lost, repeated and swapped lines.
  std::vector<int> next(THREADS, 0);
  for (size_t i = 2; i < lines.size(); i++)
  {
    std::string rest;
    ASSERT_TRUE(strip_time(lines[i], &rest)) << lines[i].substr(0, 200);
    int t = -1, n = -1, used = 0;
    // %n stores how many characters were consumed and is not counted in the result, hence 2 and
    // not 3. The padding is compared from that position on.
    ASSERT_EQ(sscanf(rest.c_str(), "[W]  t%d n%d%n", &t, &n, &used), 2) << rest.substr(0, 200);
    ASSERT_TRUE(t >= 0 && t < THREADS) << rest.substr(0, 200);
    ASSERT_EQ(n, next[t]) << "thread " << t;
    next[t] = n + 1;
    // A plain true/false check keeps a mismatch from printing 200000 characters.
    EXPECT_TRUE(rest.substr(size_t(used)) == " " + std::string(pad_length(n), char('a' + t)) + " end") << rest.substr(0, 200);
  }
  for (int t = 0; t < THREADS; t++)
    EXPECT_EQ(next[t], LINES);
  EXPECT_GT(CountingAio::writes.load(), 0); // the lines went through the writer
}

TEST_F(AsyncLogTest, FlushCloseAndReopenForAppending)
{
  logdbg("first");
  EXPECT_NE(contents().find("[D]  first\n"), std::string::npos); // flushDebugFile waits for the writer
  close_log_files();
  logdbg("after close");
  close_log_files();
  start_log_to_file(path.c_str(), true, false, 0, true);
  logdbg("second run");
  close_log_files();

  const std::string text = testutil::read_file(path);
  const size_t first = text.find("first\n");
  const size_t sep1 = text.find("\n-------\n\n", first);
  ASSERT_NE(sep1, std::string::npos) << text;
  const size_t afterClose = text.find("after close\n", sep1);
  ASSERT_NE(afterClose, std::string::npos) << text;
  // The separator is 10 characters long, so adding 10 gives the place of the header behind it. The
  // equality says that the first header after the first separator belongs to the second run:
  // logging after a close reopened the file without a new header. If nothing is found, the right
  // side wraps to 9 and the check fails.
  EXPECT_EQ(text.find("BUILD TIMESTAMP", sep1), text.find("\n-------\n\nBUILD TIMESTAMP:   ", afterClose) + 10);
  EXPECT_NE(text.find("second run\n", afterClose), std::string::npos) << text;
  EXPECT_EQ(text.rfind("BUILD TIMESTAMP:   ", 0), 0u);
  // The three messages are separated by a flush or a close, so they cannot share a request.
  EXPECT_GE(CountingAio::writes.load(), 3);
}

TEST_F(AsyncLogTest, FatalLineReachesTheFileBeforeExit)
{
  // The child runs this test again from the start, with a temporary folder of its own:
  // it learns the parent's file through the environment it inherits.
  static constexpr char PATH_VAR[] = "ORVAN_ASYNC_LOG_FATAL_PATH";
  // The variable is set just once, by the parent. The child finds it set and keeps the parent's
  // path, although its own path member names another folder.
  if (!getenv(PATH_VAR))
    setenv(PATH_VAR, path.c_str(), 1);
  EXPECT_EXIT(
      {
        reset_log();
        install_async_log_writer();
        start_log_to_file(getenv(PATH_VAR), false);
        logdbg("before the end");
        ORVAN_FATAL("broken %d", 42);
      },
      ::testing::ExitedWithCode(1), "");
  // Removed again so that a repeated run in this process does not pick up the path of a folder
  // from this run.
  unsetenv(PATH_VAR);
  const std::string text = testutil::read_file(path);
  const size_t before = text.find("before the end\n");
  ASSERT_NE(before, std::string::npos) << text;
  const size_t fatal = text.find("[F]  FATAL ERROR:\n", before);
  ASSERT_NE(fatal, std::string::npos) << text;
  EXPECT_NE(text.find(":\n    broken 42\nCall stack (", fatal), std::string::npos) << text;
  EXPECT_NE(text.find("Exit with code 1\n", fatal), std::string::npos) << text;
}

// Logs the same lines into the file at `file`, through the writer or the standard stream.
void log_sample(const std::string &file, bool through_writer, bool time_stamps, bool scrambled)
{
  // Also removes the opener, so without through_writer the log falls back to standard streams.
  reset_log();
  if (through_writer)
    install_async_log_writer();
  if (scrambled)
  {
    uint8_t pattern[LOG_SCRAMBLE_PATTERN_SIZE];
    for (int i = 0; i < LOG_SCRAMBLE_PATTERN_SIZE; i++)
      pattern[i] = uint8_t(i * 13 + 5);
    log_set_scramble(pattern, 0);
  }
  start_log_to_file(file.c_str(), time_stamps);
  logdbg("plain %d", 1);
  logwarn("warning %s", "w");
  logerr("error");
  logmessage(log_channel_code("LAG "), "channel");
  log_printf_no_newline("open ");
  logdbg("continued");
  logdbg("ends in newline\n");
  logdbg("%s", std::string(5000, 'm').c_str());
  logdbg("%s", std::string(300000, 'h').c_str());
  for (int i = 0; i < 3000; i++)
    logdbg("line %d", i);
  close_log_files();
  // Logging after the close makes the log open the file again, so the comparison covers that path
  // too.
  logdbg("after reopening");
  close_log_files();
}

TEST_F(AsyncLogTest, FilesEqualTheStandardStreamOutput)
{
  const struct
  {
    bool timeStamps;
    bool scrambled;
  } cases[] = {{false, false}, {true, false}, {false, true}};
  int i = 0;
  for (const auto &c : cases)
  {
    const std::string viaWriter = dir.file("writer" + std::to_string(i) + ".txt");
    const std::string viaStream = dir.file("stream" + std::to_string(i) + ".txt");
    i++;
    // The counter proves which way the lines went: it must rise for the first file and stay still
    // for the second. Otherwise the test could compare two files made in the same way.
    const int writesBefore = CountingAio::writes;
    log_sample(viaWriter, true, c.timeStamps, c.scrambled);
    EXPECT_GT(CountingAio::writes, writesBefore);
    const int writesBetween = CountingAio::writes;
    log_sample(viaStream, false, c.timeStamps, c.scrambled);
    EXPECT_EQ(CountingAio::writes, writesBetween);
    const std::string a = testutil::read_file(viaWriter);
    const std::string b = testutil::read_file(viaStream);
    ASSERT_GT(a.size(), 300000u);
    // The two files are written at different moments, so their time prefixes may differ and are
    // taken off first.
    if (c.timeStamps)
      EXPECT_TRUE(without_time(a) == without_time(b)) << "case " << i;
    else
      EXPECT_TRUE(a == b) << "case " << i; // scrambled bytes too: no diff of binary text
  }
}

TEST_F(AsyncLogTest, FolderModeFilesGoThroughTheWriterToo)
{
  start_log_to_folder("app", dir.path().c_str(), false);
  logdbg("d");
  logerr("e");
  logwarn("w");
  close_log_files();
  const std::string folder = dir.file("app/");
  EXPECT_NE(testutil::read_file(folder + "debug").find("[W]  w\n"), std::string::npos);
  EXPECT_NE(testutil::read_file(folder + "logerr").find("[E]  e\n"), std::string::npos);
  EXPECT_NE(testutil::read_file(folder + "logwarn").find("[W]  w\n"), std::string::npos);
  // Three files have content and no request serves two files, so at least three are needed.
  EXPECT_GE(CountingAio::writes.load(), 3);
}

TEST_F(AsyncLogTest, FailingWriterHandsTheFileToAStreamWithoutLosingLines)
{
  const std::string console = dir.file("console.txt");
  FILE *mirror = fopen(console.c_str(), "w");
  ASSERT_NE(mirror, nullptr);
  FILE *previousMirror = get_console_mirror();
  set_console_mirror(mirror);

  log_set_time_format(false, false, 0);
  // A number of 0 fails before anything is written, while 1 and 5 leave that many good requests in
  // front of the hand-over. Each number is tried with a refused request and with one that fails at
  // completion.
  const struct
  {
    int failFrom;
    bool atCompletion;
  } cases[] = {{0, false}, {1, false}, {5, false}, {0, true}, {1, true}, {5, true}};
  for (const auto &c : cases)
  {
    start_log_to_file(path.c_str(), false);
    // The count restarts so that failFrom is relative to this file. The remembered address must go
    // too, because a new writer may be allocated where the last one was and its good requests
    // would then look failed. failFrom is set last, once the other values are ready.
    CountingAio::writes = 0;
    CountingAio::failedRequest = nullptr;
    CountingAio::failAtCompletion = c.atCompletion;
    CountingAio::failFrom = c.failFrom;
    std::string expected;
    for (int i = 0; i < 4000; i++)
    {
      logdbg("line %d of a failing disk", i);
      expected += "line " + std::to_string(i) + " of a failing disk\n";
      if (i == 2000)
        flushDebugFile();
    }
    close_log_files();
    CountingAio::failFrom = -1;
    const std::string text = testutil::read_file(path);
    // The header ends at the first empty line, and the messages start two characters after the
    // position found.
    const size_t body = text.find("\n\n");
    ASSERT_NE(body, std::string::npos);
    // Comparing the whole text shows that the hand-over loses, repeats and reorders nothing.
    EXPECT_TRUE(text.substr(body + 2) == expected)
        << "failing from request " << c.failFrom << (c.atCompletion ? " at completion" : "");
  }
  // The mirror is taken off before its stream is closed, so no console output can reach a closed
  // stream. Closing it also writes out its buffer for the read below.
  set_console_mirror(previousMirror);
  fclose(mirror);
  EXPECT_NE(
      testutil::read_file(console).find("log: asynchronous writing of " + path + " failed; going on through a standard stream\n"),
      std::string::npos);
}
} // namespace
