#include "launcher/host/natives/logCleaner.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "testing/testUtil.h"

using testutil::run_process;
using testutil::run_python;

namespace
{
// What the rule should leave, worked out from the tree on disk before the cleaner runs:
// the files below the folder (folder links not entered) by modification time, then
// lower-case path; too large or too old go first, then the oldest beyond the count.
const char *const MODEL = R"(
import os, sys
folder, days, count, mib, now = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
files = []
for root, dirs, names in os.walk(folder):
    for n in names:
        p = os.path.join(root, n)
        st = os.stat(p)
        files.append((int(st.st_mtime), p.lower(), st.st_size, p))
files.sort()
kept = [f for f in files if not (f[2] > (mib << 20) or f[0] < now - days * 86400)]
if count >= 0 and len(kept) > count:
    kept = kept[len(kept) - count:]
for f in sorted(os.path.relpath(f[3], folder) for f in kept): print(f)
)";

// One file of a tree: its age in days (negative: in the future) and size.
struct TreeFile
{
  const char *name;
  double ageDays;
  const char *size; // as truncate -s takes it
};

struct Case
{
  const char *what;
  std::vector<TreeFile> files;
  LogCleanupRule rule; // folder filled in by the test
  int left = -1;       // the files the rule leaves, where the case is about that number
};

std::vector<TreeFile> fifteenSmallFiles()
{
  std::vector<TreeFile> files;
  static const char *names[] = {"a.log", "b.log", "c.log",  "d.log", "e.log",     "f.log",     "g.log",    "h.log",
                                "i.log", "j.log", "k.clog", "l.log", "sub/m.log", "sub/n.log", "sub/O.log"};
  const double ages[] = {45, 31.5, 60, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 12.5};
  for (int i = 0; i < 15; i++)
    files.push_back({names[i], ages[i], "100"});
  return files;
}

std::string listTree(const std::string &folder)
{
  return run_process({"sh", "-c", "cd \"$0\" && find . -type f | sed 's|^\\./||' | LC_ALL=C sort", folder}).out;
}

class LogCleanerTree : public testing::TestWithParam<Case>
{
protected:
  void TearDown() override { launcherProcess().appStopping.reset(); }
  testutil::TempDir dir;
};

TEST_P(LogCleanerTree, DeletesWhatTheModelDeletes)
{
  const Case &c = GetParam();
  const std::string folder = dir.file("logs");
  const int64_t now = int64_t(time(nullptr));
  run_process({"mkdir", "-p", folder + "/sub", dir.file("outside")});
  for (const TreeFile &f : c.files)
  {
    const std::string path = folder + "/" + f.name;
    ASSERT_EQ(run_process({"truncate", "-s", f.size, path}).exitCode, 0) << path;
    const std::string stamp = "@" + std::to_string(now - int64_t(f.ageDays * 86400));
    ASSERT_EQ(run_process({"touch", "-d", stamp, path}).exitCode, 0) << path;
  }
  // A link to a folder outside: never entered, whatever lies behind it.
  testutil::write_file(dir.file("outside/ancient.log"), "old");
  run_process({"touch", "-d", "@1000", dir.file("outside/ancient.log")});
  ASSERT_EQ(symlink(dir.file("outside").c_str(), (folder + "/linked").c_str()), 0);

  LogCleanupRule rule = c.rule;
  rule.folder = folder;
  const std::string expected = run_python(MODEL, {folder, std::to_string(rule.maxDays), std::to_string(rule.maxCount),
                                                  std::to_string(rule.maxMiB), std::to_string(now)})
                                   .out;
  LogCleaner cleaner({rule});
  // start() answers false when the cleaner has already ended by the time it looks.
  ASSERT_TRUE(cleaner.start() || cleaner.isDone());
  ASSERT_TRUE(cleaner.wait(-1));
  EXPECT_EQ(listTree(folder), expected) << c.what;
  if (c.left >= 0)
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), c.left) << c.what;
  EXPECT_EQ(testutil::read_file(dir.file("outside/ancient.log")), "old");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LogCleanerTree,
    testing::Values(
        // 3 older than 30 days go, then the 2 oldest of the 12 left: the 10 newest stay.
        Case{"fifteen", fifteenSmallFiles(), {"", 30, 10, 5}, 10},
        Case{"size", {{"big.log", 1, "6M"}, {"edge.log", 1, "5M"}, {"small.log", 1, "1"}}, {"", 30, 10, 5}},
        // Literal zeros: 0 MiB makes every non-empty file too large, 0 days every file older
        // than now obsolete; an empty file from the future survives both.
        Case{"zero size and age", {{"a.log", 1, "1"}, {"empty.log", 1, "0"}, {"future.log", -1, "0"}}, {"", 0, 5, 0}},
        Case{"zero count", {{"a.log", 1, "1"}, {"b.log", 2, "1"}}, {"", 30, 0, 5}},
        Case{"negative count keeps all", {{"a.log", 1, "1"}, {"b.log", 2, "1"}}, {"", 30, -1, 5}},
        // Equal times are ordered by the lower-case path: "A.log" goes before "b.log".
        Case{"tie", {{"b.log", 3, "1"}, {"A.log", 3, "1"}, {"c.log", 1, "1"}}, {"", 30, 2, 5}}),
    [](const testing::TestParamInfo<Case> &info) { return "Case" + std::to_string(info.index); });

TEST(LogCleaner, StopsBeforeTheFirstRuleWhileTheLauncherStops)
{
  testutil::TempDir dir;
  testutil::write_file(dir.file("old.log"), "x");
  run_process({"touch", "-d", "@1000", dir.file("old.log")});
  launcherProcess().appStopping.set();
  LogCleaner cleaner({LogCleanupRule{dir.path(), 30, 10, 5}});
  ASSERT_TRUE(cleaner.start() || cleaner.isDone()); // it ends at once: start() may see it done
  ASSERT_TRUE(cleaner.wait(-1));
  launcherProcess().appStopping.reset();
  EXPECT_EQ(testutil::read_file(dir.file("old.log")), "x");
}
} // namespace
