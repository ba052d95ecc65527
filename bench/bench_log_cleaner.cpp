// The log cleaner against `find DIR -type f -mtime +30 -delete` on copies of the same
// 10k-file tree (half of it 40 days old, half a day old): both must leave the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchRatio.h"
#include "launcher/host/natives/logCleaner.h"

// Times LogCleaner and find at deleting the old half of a generated tree. A static Tree builds the
// model directory once; every round copies it twice, since both sides use up their input, times
// each side on its own copy and compares the sorted lists of surviving files. Copying and
// comparing stay outside both timed spans.
extern char **environ;

namespace
{
constexpr int FOLDERS = 100, FILES_PER_FOLDER = 100;
constexpr double GOAL = 2.0;
constexpr int64_t DAY = 86400;

namespace fs = std::filesystem;

struct Tree
{
  std::string base, model;
  Tree()
  {
    char pattern[] = "/tmp/bench_log_cleaner_XXXXXX";
    base = mkdtemp(pattern);
    model = base + "/model";
    const time_t now = time(nullptr);
    for (int d = 0; d < FOLDERS; d++)
    {
      const std::string folder = model + "/d" + std::to_string(d);
      fs::create_directories(folder);
      for (int f = 0; f < FILES_PER_FOLDER; f++)
      {
        const std::string path = folder + "/log" + std::to_string(f) + ".txt";
        FILE *out = fopen(path.c_str(), "w");
        fputs("log line\n", out);
        fclose(out);
        // Odd-numbered files are 40 days old and even ones 12 hours, both far from the 30-day
        // limit, so rounding of ages can't change the result: 100 folders keep 50 files each,
        // 5,000 in all.
        const time_t stamp = f % 2 ? now - 40 * DAY : now - DAY / 2;
        struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
        // Set after fclose, because writing the file would move its modification time back to now.
        utimensat(AT_FDCWD, path.c_str(), times, 0);
      }
    }
  }
  ~Tree() { fs::remove_all(base); }
};

// Built on the first call, which copyOf makes while timing is paused, and removed from disk when
// the program exits.
Tree &tree()
{
  static Tree t;
  return t;
}

bool run(const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = 0;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh copy of the model tree, times kept.
std::string copyOf(const char *name)
{
  const std::string target = tree().base + "/" + name;
  // If the directory from the last round were still there, cp would put the model inside it as a
  // subfolder instead of replacing it.
  fs::remove_all(target);
  // The -a keeps modification times; without it every copied file would look new and neither side
  // would delete anything.
  run({"cp", "-a", tree().model, target});
  return target;
}

std::vector<std::string> remaining(const std::string &root)
{
  std::vector<std::string> names;
  // Paths are made relative to root so the two copies can be compared, and sorted below because
  // directory iteration has no fixed order.
  for (const auto &entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      names.push_back(fs::relative(entry.path(), root).string());
  std::sort(names.begin(), names.end());
  return names;
}

void BM_LogCleanerVsFind(benchmark::State &state)
{
  benchratio::Samples samples;
  bool ourFirst = true;
  size_t left = 0;
  for (auto _ : state)
  {
    state.PauseTiming();
    const std::string mine = copyOf("ours"), theirs = copyOf("find");
    state.ResumeTiming();
    double ours = 0, reference = 0;
    auto runOurs = [&]
    {
      ours = benchratio::time_once(
          [&]
          {
            LogCleaner cleaner({LogCleanupRule{mine, 30, 2147483647, 2047}});
            cleaner.start();
            cleaner.wait(-1);
          });
    };
    auto runFind = [&] {
      reference = benchratio::time_once([&] { run({"find", theirs, "-type", "f", "-mtime", "+30", "-delete"}); });
    };
    if (ourFirst)
      runOurs(), runFind();
    else
      runFind(), runOurs();
    ourFirst = !ourFirst;
    state.PauseTiming();
    const std::vector<std::string> a = remaining(mine), b = remaining(theirs);
    left = a.size();
    // The empty check catches a round where both lists agree only because nothing survived.
    if (a != b || a.empty())
      benchratio::record_mismatch("log_cleaner/vs_find_delete", benchratio::AT_MOST, GOAL,
                                  std::to_string(a.size()) + " files left against find's " + std::to_string(b.size()));
    state.ResumeTiming();
    samples.add(ours, reference);
  }
  state.counters["files_left"] = double(left);
  state.counters["ratio_vs_find"] = samples.median();
  benchratio::record("log_cleaner/vs_find_delete", samples, benchratio::AT_MOST, GOAL);
}
BENCHMARK(BM_LogCleanerVsFind)->Unit(benchmark::kMillisecond)->Iterations(11);
} // namespace
