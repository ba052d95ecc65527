/*
 * Checks the crash-dump handler by letting it write real dump files into temporary folders and
 * comparing what read_dumps reads back. Requested dumps run inside the test process and report
 * through record_dump into a Recorded. Crashes run in a forked child, because the signal ends the
 * process, so the parent sees just an exit code and the files left behind. The exit code shows
 * whether the signal reached the handler installed earlier, the files whether a dump was written.
 */
#include "platform/crashDump/crashDumpHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/crashDump/crashDumpTestReader.h"
#include "testing/testUtil.h"

namespace
{
using crash_dump_test::read_dumps;

// The child ends with 42 through previous_handler, 44 if crash_with returns, and 1 if the dump
// handler did not install.
constexpr int CHAINED_EXIT_CODE = 42;
constexpr int FILTERED_EXIT_CODE = 43;
// Lies in the lowest page, normally unmapped, so writing there faults; being nonzero, it also
// differs from an address field left at zero.
constexpr uintptr_t BAD_ADDRESS = 0x10;

struct Recorded
{
  std::string folder, id;
  bool succeeded = false;
  int calls = 0;
};

// Copies both strings, so the test can read them after the callback has returned. The copying may
// allocate, which is not allowed inside a signal handler; crash_in_child therefore passes no
// callback.
bool record_dump(const char *folder, const char *id, void *context, bool succeeded)
{
  auto *r = static_cast<Recorded *>(context);
  r->folder = folder;
  r->id = id;
  r->succeeded = succeeded;
  r->calls++;
  return true;
}

bool refuse(void *)
{
  return false;
}

// Stands for the engine's own crash handler, installed before the dump handler.
void previous_handler(int)
{
  // _exit may be called from a signal handler and skips the exit handlers and buffers the child
  // inherited from the test process.
  _exit(CHAINED_EXIT_CODE);
}

// SIGSEGV and SIGILL come from a faulting instruction, the others are sent by the process itself;
// the signal code in the dump differs accordingly. The volatile store cannot be optimised away.
void crash_with(int sig)
{
  switch (sig)
  {
  case SIGSEGV: *reinterpret_cast<volatile int *>(BAD_ADDRESS) = 1; break;
  case SIGILL: __builtin_trap();
  case SIGABRT: abort();
  default: raise(sig);
  }
}

// Forks a child that installs previous_handler, then the dump handler over folder, and
// crashes with sig; answers the child's exit code (or 128 + signal).
int crash_in_child(int sig, const std::string &folder, bool filtered)
{
  pid_t pid = fork();
  if (pid == 0)
  {
    struct sigaction sa
    {
    };
    sa.sa_handler = previous_handler;
    // Must come before the dump handler is built, which passes the signal on to whatever handler
    // it found at installation.
    sigaction(sig, &sa, nullptr);
    // Never deleted, since the destructor would uninstall the handler.
    static CrashDumpHandler *h = new CrashDumpHandler(folder.c_str(), filtered ? refuse : nullptr, nullptr, nullptr, true);
    if (!h->isInstalled())
      _exit(1);
    crash_with(sig);
    _exit(FILTERED_EXIT_CODE + 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
} // namespace

TEST(CrashDumpHandler, RequestedDumpHasHeaderThreadContextAndMemoryMap)
{
  testutil::TempDir dir;
  Recorded r;
  CrashDumpHandler h(dir.path().c_str(), nullptr, record_dump, &r, true);
  ASSERT_TRUE(h.isInstalled());
  ASSERT_TRUE(h.writeDumpNow(true));
  ASSERT_EQ(r.calls, 1);
  EXPECT_TRUE(r.succeeded);
  EXPECT_EQ(r.folder, dir.path());

  auto dumps = read_dumps(dir.path());
  // Later lookups by operator[] give an empty string for a field the reader did not print, so a
  // missing field fails its comparison.
  ASSERT_EQ(dumps.size(), 1u);
  auto &d = dumps[0];
  EXPECT_EQ(d["file"], r.id + ".dmp");
  EXPECT_EQ(d["id"], r.id);
  EXPECT_EQ(d["uuid4"], "1");
  EXPECT_EQ(d["flags"], std::to_string(CRASH_DUMP_FLAG_REQUESTED | CRASH_DUMP_FLAG_THREAD_CONTEXT));
  EXPECT_EQ(d["signal"], "0");
  EXPECT_EQ(d["pid"], std::to_string(getpid()));
  EXPECT_EQ(d["kinds"], "1,2,3");
  EXPECT_EQ(d["arch"], "1");
  EXPECT_EQ(d["regs"], "23");
  EXPECT_EQ(d["pc"], d["first_frame"]);
  // The requesting function, its caller and the test framework's frames above it.
  EXPECT_GE(std::stoi(d["frames"]), 3);
  EXPECT_EQ(d["maps_stack"], "1");
}

TEST(CrashDumpHandler, RequestedDumpWithoutThreadContextHoldsOnlyTheMap)
{
  testutil::TempDir dir;
  CrashDumpHandler h(dir.path().c_str(), nullptr, nullptr, nullptr, false);
  EXPECT_FALSE(h.isInstalled());
  ASSERT_TRUE(h.writeDumpNow(false));
  auto dumps = read_dumps(dir.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0]["flags"], std::to_string(CRASH_DUMP_FLAG_REQUESTED));
  EXPECT_EQ(dumps[0]["kinds"], "3");
}

TEST(CrashDumpHandler, EachDumpGetsItsOwnId)
{
  testutil::TempDir dir;
  Recorded r;
  CrashDumpHandler h(dir.path().c_str(), nullptr, record_dump, &r, false);
  ASSERT_TRUE(h.writeDumpNow(false));
  // Copied because the next dump overwrites r.id.
  std::string first = r.id;
  ASSERT_TRUE(h.writeDumpNow(false));
  EXPECT_NE(first, r.id);
  EXPECT_EQ(read_dumps(dir.path()).size(), 2u);
}

TEST(CrashDumpHandler, UnwritableFolderReportsFailureToTheCallback)
{
  testutil::TempDir dir;
  Recorded r;
  std::string missing = dir.file("missing");
  CrashDumpHandler h(missing.c_str(), nullptr, record_dump, &r, false);
  EXPECT_FALSE(h.writeDumpNow(true));
  EXPECT_EQ(r.calls, 1);
  EXPECT_FALSE(r.succeeded);
  // An id is made even when the file cannot be written: 36 is the length of a UUID's text, 32 hex
  // digits and four hyphens.
  EXPECT_EQ(r.id.size(), 36u);
}

TEST(CrashDumpHandler, TooLongFolderIsNotInstalled)
{
  // One character more than the handler's folder buffer can hold beside its terminator.
  std::string folder(CRASH_DUMP_MAX_FOLDER + 1, 'a');
  Recorded r;
  CrashDumpHandler h(folder.c_str(), nullptr, record_dump, &r, true);
  EXPECT_FALSE(h.isInstalled());
  EXPECT_FALSE(h.writeDumpNow(false));
  EXPECT_FALSE(r.succeeded);
}

TEST(CrashDumpHandler, OnlyOneHandlerIsInstalledAndUninstallRestoresThePreviousAction)
{
  struct sigaction before
  {
  };
  sigaction(SIGBUS, nullptr, &before);
  {
    CrashDumpHandler first("/tmp", nullptr, nullptr, nullptr, true);
    // Destroyed before first, as locals go in reverse order, so the restored action is checked
    // after both destructors have run.
    CrashDumpHandler second("/tmp", nullptr, nullptr, nullptr, true);
    EXPECT_TRUE(first.isInstalled());
    EXPECT_FALSE(second.isInstalled());
    struct sigaction now
    {
    };
    sigaction(SIGBUS, nullptr, &now);
    EXPECT_TRUE(now.sa_flags & SA_SIGINFO);
    EXPECT_TRUE(now.sa_flags & SA_ONSTACK);
  }
  struct sigaction after
  {
  };
  sigaction(SIGBUS, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(after.sa_flags, before.sa_flags);
}

// Each crashing signal writes a dump and then reaches the handler installed before.
TEST(CrashDumpHandler, CrashWritesDumpAndChainsToPreviousHandler)
{
  struct Case
  {
    int sig;
    bool fault; // raised by the instruction rather than sent
  };
  const Case cases[] = {{SIGSEGV, true}, {SIGILL, true}, {SIGBUS, false}, {SIGFPE, false}, {SIGABRT, false}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(strsignal(c.sig));
    testutil::TempDir dir;
    EXPECT_EQ(crash_in_child(c.sig, dir.path(), false), CHAINED_EXIT_CODE);
    auto dumps = read_dumps(dir.path());
    ASSERT_EQ(dumps.size(), 1u);
    auto &d = dumps[0];
    EXPECT_EQ(d["signal"], std::to_string(c.sig));
    EXPECT_EQ(d["flags"], std::to_string(CRASH_DUMP_FLAG_THREAD_CONTEXT));
    EXPECT_EQ(d["kinds"], "1,2,3");
    EXPECT_EQ(d["pc"], d["first_frame"]);
    if (c.sig == SIGSEGV)
    {
      EXPECT_EQ(d["addr"], std::to_string(BAD_ADDRESS));
    }
    // The kernel gives positive codes to faults it raises itself; raise and abort produce codes of
    // zero or below.
    EXPECT_EQ(std::stoi(d["code"]) > 0, c.fault);
  }
}

TEST(CrashDumpHandler, FilterRefusalWritesNoDumpButStillChains)
{
  testutil::TempDir dir;
  // The same exit code as with a dump: refusing skips the file, not the forwarding.
  EXPECT_EQ(crash_in_child(SIGSEGV, dir.path(), true), CHAINED_EXIT_CODE);
  EXPECT_TRUE(read_dumps(dir.path()).empty());
}

TEST(CrashDumpFile, PathJoinsFolderIdAndExtension)
{
  char out[64];
  ASSERT_TRUE(crash_dump_file_path("/a/b", "id", out, sizeof(out)));
  EXPECT_STREQ(out, "/a/b/id.dmp");
  ASSERT_TRUE(crash_dump_file_path("/a/b/", "id", out, sizeof(out)));
  EXPECT_STREQ(out, "/a/b/id.dmp");
  ASSERT_TRUE(crash_dump_file_path("", "id", out, sizeof(out)));
  EXPECT_STREQ(out, "id.dmp");
  // "/a/b/id.dmp" has 11 characters and needs a twelfth byte for the terminator.
  EXPECT_FALSE(crash_dump_file_path("/a/b", "id", out, 11));
  EXPECT_TRUE(crash_dump_file_path("/a/b", "id", out, 12));
}
