/*
 * Checks the text reportException prints and how it ends the process. The first test mirrors the
 * console into a file, reports without terminating, and compares the file; the second runs the
 * terminating call in a death-test child and matches its exit code and stderr.
 */
#include "prog/engine/ioSys/orvanException.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

#include "prog/engine/ioSys/genStream.h"
#include "prog/engine/osApiWrappers/consoleOutput.h"
#include "testing/testUtil.h"

namespace
{
// Mirrors the console into a file for the scope's life.
class ConsoleToFile
{
public:
  explicit ConsoleToFile(const std::string &path) : previous(get_console_mirror()), stream(fopen(path.c_str(), "w"))
  {
    set_console_mirror(stream);
  }
  ~ConsoleToFile()
  {
    // The mirror is switched back before the file is closed, so the console is not left with a
    // closed stream.
    set_console_mirror(previous);
    if (stream)
      fclose(stream);
  }

private:
  FILE *previous;
  FILE *stream;
};

TEST(ReportException, PrintsCodeThenMessageTextToTheConsole)
{
  struct Case
  {
    const OrvanException &e;
    const char *expected;
  };
  const IGenSave::SaveException save("write error", 10);
  const IGenLoad::LoadException load("read error", 0);
  const OrvanException percent(7, "100% %s %d"); // printed as it stands, never as a format
  const OrvanException empty(-3, "");
  const Case cases[] = {
      {save, "reportException: code=1write error"},
      {load, "reportException: code=2read error"},
      {percent, "reportException: code=7100% %s %d"},
      {empty, "reportException: code=-3"},
  };
  testutil::TempDir dir;
  for (const Case &c : cases)
  {
    const std::string path = dir.file("console.txt");
    {
      // The inner scope ends before the file is read, since the destructor's fclose is what
      // flushes the text.
      ConsoleToFile mirror(path);
      reportException(c.e, false);
    }
    EXPECT_EQ(testutil::read_file(path), c.expected);
  }
}

void say_exit_handler_ran()
{
  fputs("exit handler ran\n", stderr);
}

TEST(ReportExceptionDeathTest, TerminateEndsWithCodeTwoWithoutExitHandlers)
{
  const IGenSave::SaveException e("write error", 3);
  // The child mirrors the console to stderr because that is the output EXPECT_EXIT matches;
  // exit(0) is reached only if reportException returns, and then fails the code check.
  EXPECT_EXIT(
      {
        atexit(say_exit_handler_ran);
        set_console_mirror(stderr);
        reportException(e, true);
        exit(0);
      },
      ::testing::ExitedWithCode(2),
      ::testing::AllOf(::testing::HasSubstr("reportException: code=1write error"),
                       ::testing::Not(::testing::HasSubstr("exit handler ran"))));
}
} // namespace
