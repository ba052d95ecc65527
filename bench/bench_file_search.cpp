// Folder listing against find(1) alone on the same 10k-file tree (both must list the same
// paths), and a mounted-image entry lookup against a bare binary search over the same
// sorted names.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/benchRatio.h"
#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/findFiles.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/ioSys/vromfsTestImage.h"

namespace
{
// Times two file searches against simpler references. The listing benchmark builds a temporary
// tree once, then in each iteration lists its ".blk" files with the engine and with a spawned
// find, compares the sorted results and records the time ratio. The entry benchmarks share one
// image mounted on first use and step through its names in the same order, one through the mount
// and the other through std::lower_bound. These two run separately, so their times are compared by
// reading them side by side.
constexpr int FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 100;

// A tree of 100 folders (ten of them nested one level deeper) with 100 files each;
// half the files end in ".blk".
struct Tree
{
  std::string root;
  Tree()
  {
    char tmpl[] = "/tmp/bench_file_search_XXXXXX";
    root = mkdtemp(tmpl);
    for (int d = 0; d < FOLDERS; d++)
    {
      // The first 90 values of d make d0 to d89. The last ten wrap onto d0 to d9, where mkdir
      // fails harmlessly because the folder exists, and then get a subfolder: d = 93 gives d3/n93.
      std::string dir = root + "/d" + std::to_string(d % 90);
      ::mkdir(dir.c_str(), 0777);
      if (d >= 90)
      {
        dir += "/n" + std::to_string(d);
        ::mkdir(dir.c_str(), 0777);
      }
      for (int f = 0; f < FILES_PER_FOLDER; f++)
      {
        // Odd f gives ".blk", so each folder holds 50 matches and the whole tree 5,000.
        std::string path = dir + "/f" + std::to_string(f) + (f % 2 ? ".blk" : ".txt");
        if (FILE *fp = fopen(path.c_str(), "w"))
          fclose(fp);
      }
    }
  }
  ~Tree()
  {
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0)
      fprintf(stderr, "could not remove %s\n", root.c_str());
  }
};

Tree &tree()
{
  // Built on first call and removed by the destructor at normal program exit.
  static Tree t;
  return t;
}

// The reference: `find ROOT -type f -name '*.blk'` started directly (no shell, no sort),
// its output read whole from a pipe. Empty when it could not run.
std::string run_find(const std::string &root)
{
  int fds[2];
  if (pipe(fds) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const char *argv[] = {"find", root.c_str(), "-type", "f", "-name", "*.blk", nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading; otherwise the read loop would never see end
  // of file. If the spawn failed, no writer is left and the loop ends at once.
  close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
    out.append(buf, size_t(n));
  close(fds[0]);
  // The child is reaped only after the pipe is drained, since find would block on a full pipe and
  // never exit. Testing spawned first avoids waiting on a pid that was never set.
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {};
  return out;
}

// Both lists as sorted path sets, for the equality check outside the timed part.
std::vector<std::string> sorted_lines(const std::string &text)
{
  std::vector<std::string> v;
  for (size_t at = 0, nl; at < text.size(); at = nl + 1)
  {
    nl = text.find('\n', at);
    // A last line without a newline still counts: "a\nb" gives "a", then "b" with nl = 3, and at =
    // 4 ends the loop.
    if (nl == std::string::npos)
      nl = text.size();
    v.push_back(text.substr(at, nl - at));
  }
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> sorted_names(const FileNameList &list)
{
  std::vector<std::string> v(list.items, list.items + list.count);
  std::sort(v.begin(), v.end());
  return v;
}

constexpr double FIND_GOAL = 1.5;

void BM_FindFilesVsFind(benchmark::State &state)
{
  // Taking the root here builds the tree before the timed loop starts.
  const std::string &root = tree().root;
  benchratio::Samples samples;
  size_t ourCount = 0, findCount = 0;
  bool ourFirst = true;
  for (auto _ : state)
  {
    FileNameList list;
    std::string found;
    double ours = 0, theirs = 0;
    // Alternate which side runs first, so that neither always meets the warmer cache.
    auto runOurs = [&] { ours = benchratio::time_once([&] { find_files_in_folder(list, root.c_str(), ".blk", false, true, true); }); };
    auto runFind = [&] { theirs = benchratio::time_once([&] { found = run_find(root); }); };
    if (ourFirst)
      runOurs(), runFind();
    else
      runFind(), runOurs();
    ourFirst = !ourFirst;
    state.PauseTiming();
    const std::vector<std::string> a = sorted_names(list), b = sorted_lines(found);
    ourCount = a.size();
    findCount = b.size();
    // The empty check matters because two failed listings would otherwise compare equal.
    if (a != b || a.empty())
      benchratio::record_mismatch("find_files_in_folder/vs_find", benchratio::AT_MOST, FIND_GOAL,
                                  std::to_string(a.size()) + " names against find's " + std::to_string(b.size()));
    state.ResumeTiming();
    samples.add(ours, theirs);
  }
  state.counters["files"] = double(ourCount);
  state.counters["find_files"] = double(findCount);
  state.counters["ratio_vs_find"] = samples.median();
  benchratio::record("find_files_in_folder/vs_find", samples, benchratio::AT_MOST, FIND_GOAL);
}
BENCHMARK(BM_FindFilesVsFind)->Unit(benchmark::kMillisecond)->Iterations(21);

struct MountedImage
{
  std::vector<std::string> names;
  std::vector<const char *> sorted;
  VromfsImage *img;
  MountedImage()
  {
    std::map<std::string, std::string> files;
    for (int i = 0; i < FOLDERS * FILES_PER_FOLDER; i++)
    {
      std::string name = "content/d";
      name.append(std::to_string(i / FILES_PER_FOLDER)).append("/f").append(std::to_string(i)).append(".blk");
      files.emplace(std::move(name), std::string(1, 'x'));
    }
    img = vromfs_test::make_image(files);
    for (auto &f : files)
      names.push_back(f.first);
    // Pointers are taken only once names is complete, because growing the vector can move the
    // strings. They inherit the map's byte order, which the binary search relies on:
    // "content/d10/..." comes before "content/d2/...".
    for (auto &n : names)
      sorted.push_back(n.c_str());
    add_base_path("");
    add_vromfs(img);
  }
};

MountedImage &mounted()
{
  static MountedImage m;
  return m;
}

void BM_VromfsFindEntry(benchmark::State &state)
{
  MountedImage &m = mounted();
  size_t i = 0, found = 0;
  // Read after mounting, so the image's own memory stays out of the delta.
  size_t before = mallinfo2().uordblks;
  for (auto _ : state)
  {
    VromfsSpan s = vromfs_find_entry(m.sorted[i++ % m.sorted.size()]);
    // Each hit is paired with one unlock; a miss makes no unlock call.
    if (s.data)
    {
      found++;
      vromfs_read_unlock();
    }
    benchmark::DoNotOptimize(s);
  }
  state.counters["found_fraction"] = double(found) / double(state.iterations());
  state.counters["heap_bytes_delta"] = double(mallinfo2().uordblks - before);
}
BENCHMARK(BM_VromfsFindEntry);

void BM_BareSortedNameLookup(benchmark::State &state)
{
  MountedImage &m = mounted();
  size_t i = 0;
  // Compares the characters; the default comparison would order the pointers by address.
  auto less = [](const char *a, const char *b) { return strcmp(a, b) < 0; };
  for (auto _ : state)
  {
    const char *key = m.sorted[i++ % m.sorted.size()];
    auto it = std::lower_bound(m.sorted.begin(), m.sorted.end(), key, less);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_BareSortedNameLookup);
} // namespace
