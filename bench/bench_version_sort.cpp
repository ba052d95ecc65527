// Sorting version texts: 100k generated dotted versions sorted with compareVersionStrings
// against coreutils `sort -V` on the same file. Both sides read the file, sort and write
// the result; the outputs must be byte-equal (the texts have no leading zeros, so both
// orders agree). Rounds interleaved, median ratio held to 1.5.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchRatio.h"
#include "launcher/host/updateMaster/versionCheck.h"

extern char **environ;

namespace
{
constexpr size_t VERSION_COUNT = 100000;
constexpr double SORT_GOAL = 1.5;

std::string temp_folder()
{
  static std::string folder = []
  {
    char pattern[] = "/tmp/bench_version_sort_XXXXXX";
    return std::string(mkdtemp(pattern) ? pattern : "/tmp");
  }();
  return folder;
}

// Two to five parts, each a number below 10000 written without leading zeros.
std::string write_versions()
{
  std::mt19937 random(4711);
  std::string text;
  for (size_t i = 0; i < VERSION_COUNT; i++)
  {
    int parts = 2 + int(random() % 4);
    for (int p = 0; p < parts; p++)
    {
      text += std::to_string(random() % (p == 0 ? 40 : 10000));
      text += p + 1 < parts ? "." : "\n";
    }
  }
  std::string path = temp_folder() + "/versions.txt";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string read_all(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Our side: the same file in, the sorted lines out to a file.
void sort_ours(const std::string &in, const std::string &out)
{
  std::string text = read_all(in);
  std::vector<const char *> lines;
  for (size_t at = 0; at < text.size();)
  {
    size_t nl = text.find('\n', at);
    text[nl] = '\0';
    lines.push_back(text.data() + at);
    at = nl + 1;
  }
  std::sort(lines.begin(), lines.end(), [](const char *a, const char *b) { return compareVersionStrings(a, b) < 0; });
  FILE *f = fopen(out.c_str(), "wb");
  for (const char *line : lines)
  {
    fputs(line, f);
    fputc('\n', f);
  }
  fclose(f);
}

// The reference: `sort -V IN -o OUT` in the C locale, started directly.
bool sort_reference(const std::string &in, const std::string &out)
{
  const char *argv[] = {"sort", "-V", in.c_str(), "-o", out.c_str(), nullptr};
  std::vector<std::string> envText{"LC_ALL=C", "PATH=/usr/bin:/bin"};
  std::vector<char *> env;
  for (std::string &e : envText)
    env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sort", nullptr, nullptr, const_cast<char *const *>(argv), env.data()) != 0)
    return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_VersionSortVsSortV(benchmark::State &state)
{
  static const std::string input = write_versions();
  const std::string ours = temp_folder() + "/ours.txt", theirs = temp_folder() + "/theirs.txt";
  benchratio::Samples samples;
  for (auto _ : state)
  {
    double a = benchratio::time_once([&] { sort_ours(input, ours); });
    bool ran = false;
    double b = benchratio::time_once([&] { ran = sort_reference(input, theirs); });
    if (!ran || read_all(ours) != read_all(theirs))
    {
      benchratio::record_mismatch("version_sort/vs_sort_V", benchratio::AT_MOST, SORT_GOAL,
                                  ran ? "the sorted files differ" : "sort -V did not run");
      state.SkipWithError("mismatch");
      return;
    }
    samples.add(a, b);
  }
  benchratio::record("version_sort/vs_sort_V", samples, benchratio::AT_MOST, SORT_GOAL);
}
BENCHMARK(BM_VersionSortVsSortV)->Unit(benchmark::kMillisecond)->Iterations(9);
} // namespace
