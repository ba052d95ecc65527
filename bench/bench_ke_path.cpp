// The updater's recursive file search against find(1) on the same 10k-file tree, and
// sorting 100k mixed-case paths through KePath's folded order against plain strings
// lower-cased once by ICU. Both sides of each pair run in the same iteration, their
// results are checked equal, and the median of the per-iteration ratios is reported
// beside its goal.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <unicode/ustring.h>

#include "updater/core/keFind.h"
#include "updater/core/kePath.h"

namespace
{
// 100 folders of 100 files make the 10,000 files that both searches must count.
constexpr int FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 100;
constexpr int SORT_PATHS = 100000;
constexpr double FIND_GOAL = 1.5;
constexpr double SORT_GOAL = 1.2;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// 1, 2, 3, 4 gives 3.
double median(std::vector<double> v)
{
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 100 folders (ten nested one level deeper) of 100 files, some of them hidden.
struct Tree
{
  std::string root;
  Tree()
  {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/bench_ke_path_XXXXXX";
    root = mkdtemp(tmpl);
    for (int d = 0; d < FOLDERS; d++)
    {
      // Folders 0 to 89 get their own directory. Numbers 90 to 99 wrap to Dir0 to Dir9, where
      // mkdir finds the directory already made, and their files go into a Nested directory below
      // it.
      std::string dir = root + "/Dir" + std::to_string(d % 90);
      mkdir(dir.c_str(), 0777);
      if (d >= 90)
      {
        dir += "/Nested" + std::to_string(d);
        mkdir(dir.c_str(), 0777);
      }
      for (int f = 0; f < FILES_PER_FOLDER; f++)
      {
        // Files 0, 10, 20 and so on get a leading dot, ten in each folder. find counts hidden
        // files too, so the search must not skip them.
        std::string path = dir + (f % 10 == 0 ? "/.f" : "/F") + std::to_string(f) + ".bin";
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

// Counts one file per line, which holds because the tree's paths contain no newline and are far
// shorter than the buffer. The time of a call includes starting the shell and find.
size_t run_find(const std::string &root)
{
  std::string cmd = "find '" + root + "' -type f";
  FILE *p = popen(cmd.c_str(), "r");
  size_t lines = 0;
  char buf[4096];
  while (fgets(buf, sizeof(buf), p))
    lines++;
  pclose(p);
  return lines;
}

void BM_KeFindFilesVsFind(benchmark::State &state)
{
  // Static, so the tree is built once, before the timed loop, and removed at program exit.
  static Tree tree;
  std::vector<double> ratios;
  size_t ours = 0, theirs = 0;
  for (auto _ : state)
  {
    // Interleaved, alternating which side goes first.
    double tOurs = 0, tFind = 0;
    for (int side = 0; side < 2; side++)
    {
      // The number of stored ratios is the number of finished rounds: ours goes first when it is
      // even and second when it is odd.
      if ((side == 0) == (ratios.size() % 2 == 0))
      {
        auto t = Clock::now();
        ours = ke_find_files(KePath(tree.root), "*", true).size();
        tOurs = seconds_since(t);
      }
      else
      {
        auto t = Clock::now();
        theirs = run_find(tree.root);
        tFind = seconds_since(t);
      }
    }
    if (ours != theirs)
      state.SkipWithError("ke_find_files and find disagree");
    ratios.push_back(tOurs / tFind);
  }
  state.counters["files"] = double(ours);
  state.counters["median_ratio"] = median(ratios);
  state.counters["goal"] = FIND_GOAL;
}
BENCHMARK(BM_KeFindFilesVsFind)->Unit(benchmark::kMillisecond)->Iterations(15);

std::vector<std::string> mixed_case_paths()
{
  static const char *const PARTS[] = {"Games", "sky", "REND", "Content", "\xC3\x89t\xC3\xA9", "Pack", "data", "Bin"};
  std::vector<std::string> out;
  uint32_t seed = 12345;
  for (int i = 0; i < SORT_PATHS; i++)
  {
    std::string p;
    for (int level = 0; level < 4; level++)
    {
      seed = seed * 1103515245u + 12345u;
      p += "/";
      // Bits 16 to 18 pick the part, as the lowest bits of this kind of generator repeat after a
      // few steps. The fixed seed gives the same paths in each run.
      p += PARTS[(seed >> 16) % 8];
    }
    seed = seed * 1103515245u + 12345u;
    p += "/File" + std::to_string(seed % 100000) + ((seed >> 20) % 2 ? ".BIN" : ".txt");
    out.push_back(p);
  }
  return out;
}

// Goes from UTF-8 to UTF-16, lower-cases there and converts back. The empty locale name selects
// ICU's root rules, so the result does not depend on the machine's language settings.
std::string icu_lower(const std::string &s)
{
  UErrorCode err = U_ZERO_ERROR;
  int32_t wideLen = 0;
  // UTF-8 text never needs more UTF-16 units than it has bytes, and the extra unit leaves room for
  // the terminator.
  std::u16string wide(s.size() + 1, u'\0');
  u_strFromUTF8(reinterpret_cast<UChar *>(wide.data()), int32_t(wide.size()), &wideLen, s.c_str(), int32_t(s.size()), &err);
  std::u16string lower(size_t(wideLen) * 3 + 1, u'\0');
  int32_t lowerLen = u_strToLower(reinterpret_cast<UChar *>(lower.data()), int32_t(lower.size()),
                                  reinterpret_cast<const UChar *>(wide.data()), wideLen, "", &err);
  // One UTF-16 unit takes at most three bytes in UTF-8.
  std::string out(size_t(lowerLen) * 3 + 1, '\0');
  int32_t outLen = 0;
  u_strToUTF8(out.data(), int32_t(out.size()), &outLen, reinterpret_cast<const UChar *>(lower.data()), lowerLen, &err);
  out.resize(size_t(outLen));
  return out;
}

void BM_KePathSortVsIcuKeys(benchmark::State &state)
{
  const std::vector<std::string> texts = mixed_case_paths();
  std::vector<double> ratios;
  for (auto _ : state)
  {
    state.PauseTiming();
    // Fresh copies in each iteration, since sorting the previous ones again would start from
    // ordered paths. The copying is kept out of the benchmark's own time.
    std::vector<KePath> paths(texts.begin(), texts.end()); // no folded forms yet
    std::vector<std::string> keys;
    keys.reserve(texts.size());
    state.ResumeTiming();
    double tOurs = 0, tIcu = 0;
    for (int side = 0; side < 2; side++)
    {
      if ((side == 0) == (ratios.size() % 2 == 0))
      {
        auto t = Clock::now();
        std::sort(paths.begin(), paths.end());
        tOurs = seconds_since(t);
      }
      else
      {
        auto t = Clock::now();
        // Making the keys is timed with the sort, because the KePath side also has to fold its
        // paths within its measured time.
        for (const std::string &s : texts)
          keys.push_back(icu_lower(s));
        std::sort(keys.begin(), keys.end());
        tIcu = seconds_since(t);
      }
    }
    // Compares position by position, so this checks both the order and that each folded form
    // equals ICU's lower-cased text.
    for (size_t i = 0; i < keys.size(); i++)
      if (paths[i].folded() != keys[i])
      {
        state.SkipWithError("orders disagree");
        break;
      }
    ratios.push_back(tOurs / tIcu);
  }
  state.counters["median_ratio"] = median(ratios);
  state.counters["goal"] = SORT_GOAL;
}
BENCHMARK(BM_KePathSortVsIcuKeys)->Unit(benchmark::kMillisecond)->Iterations(9);
} // namespace
