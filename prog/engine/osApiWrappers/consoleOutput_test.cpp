/*
 * Checks what reaches the system log and the mirror stream. The fixture installs a sink that
 * collects each logged text in a shared vector, and takes both the sink and the mirror away again
 * after each test. The tests then compare that vector, or the mirror file, with the expected text.
 */
#include "prog/engine/osApiWrappers/consoleOutput.h"

#include "platform/systemLog/systemLog.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The sink runs on whichever thread writes, and one test writes from three at once.
std::mutex seen_lock;
std::vector<std::string> seen;
void record(const char *text)
{
  std::lock_guard<std::mutex> guard(seen_lock);
  seen.push_back(text);
}

struct ConsoleTest : ::testing::Test
{
  void SetUp() override
  {
    seen.clear();
    system_log_set_sink(record);
  }
  void TearDown() override
  {
    system_log_set_sink(nullptr);
    set_console_mirror(console_mirror_none());
  }
};
} // namespace

TEST_F(ConsoleTest, WritesToTheSystemLogAndTheMirror)
{
  EXPECT_EQ(get_console_mirror(), console_mirror_none());
  console_write("no mirror\n");

  testutil::TempDir dir;
  const std::string path = dir.file("mirror.txt");
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  set_console_mirror(f);
  EXPECT_EQ(get_console_mirror(), f);
  console_printf("%s=%d\n", "answer", 42);
  // Flushed at once: readable before the stream is closed.
  EXPECT_EQ(testutil::read_file(path), "answer=42\n");
  // Unset before fclose, so that no later write can reach a closed stream.
  set_console_mirror(console_mirror_none());
  fclose(f);

  const std::vector<std::string> expected = {"no mirror\n", "answer=42\n"};
  EXPECT_EQ(seen, expected);
  console_write(nullptr);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ConsoleTest, PrintfCutsAt8191CharactersPerThread)
{
  const std::string big(10000, 'a');
  auto writer = [&big] { console_printf("%s", big.c_str()); };
  std::thread t1(writer), t2(writer);
  writer();
  t1.join();
  t2.join();
  ASSERT_EQ(seen.size(), 3u);
  // Uncut and unmixed runs of 'a' from three writers need a buffer per thread; 8191 is 8192 less
  // the terminator.
  for (const std::string &s : seen)
    EXPECT_EQ(s, std::string(8191, 'a'));
}
