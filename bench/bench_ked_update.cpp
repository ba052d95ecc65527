// PurifyEx by one mask over a 10k-file tree against `find DIR -name MASK -delete` on the
// same tree (the files left checked equal); the copy from another installation has its
// own benchmark (bench_ked_copy). The sides alternate which runs first in each round; the median of the per-round
// ratios is reported beside its goal.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchRatio.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedProject.h"
#include "updater/downloader/kedQuietProjectCB.h"

namespace
{
double timed(const std::function<void()> &fn)
{
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs both sides `state` rounds, alternating the order, `prepare` before each side
// (untimed); `same` checks each round. The median of ours / theirs goes out as `name`
// (for a throughput goal the ratio is theirs / ours: above 1 ours is faster).
void compare(benchmark::State &state, const char *name, const char *op, double goal, const std::function<void()> &prepare,
             const std::function<void()> &ours, const std::function<void()> &theirs, const std::function<bool()> &same)
{
  std::vector<double> ratios;
  bool first = true;
  for (auto _ : state)
  {
    double x = 0, y = 0;
    for (int side = 0; side < 2; ++side)
    {
      prepare();
      if ((side == 0) == first)
        x = timed(ours);
      else
        y = timed(theirs);
      if (!same())
      {
        benchratio::record_mismatch(name, op, goal, "the two sides disagree");
        state.SkipWithError("the two sides disagree");
        return;
      }
    }
    first = !first;
    ratios.push_back(op == benchratio::AT_MOST ? x / y : y / x);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["median_ratio"] = ratios[ratios.size() / 2];
  state.counters["goal"] = goal;
  benchratio::record(name, ratios[ratios.size() / 2], op, goal);
}

std::string temp_folder()
{
  char tmpl[] = "/tmp/bench_ked_update.XXXXXX";
  return mkdtemp(tmpl);
}

void run(const std::string &cmd)
{
  if (system(cmd.c_str()) != 0)
    fprintf(stderr, "failed: %s\n", cmd.c_str());
}

int count_lines(const std::string &cmd)
{
  FILE *p = popen(cmd.c_str(), "r");
  int n = 0;
  char line[4096];
  while (fgets(line, sizeof line, p))
    n++;
  pclose(p);
  return n;
}

void put(std::string &out, const std::string &s)
{
  out += std::to_string(s.size()) + ":" + s;
}

class PurifyCB : public KedQuietProjectCB
{
public:
  std::atomic<int> done{0};
  void onTerminated() override { done++; }
  void onPurifyDone() override { done++; }
  void onError(int) override { done++; }
};

void BM_PurifyExVsFind(benchmark::State &state)
{
  constexpr int JUNK = 10000, KEPT = 1000, FOLDERS = 100;
  const std::string root = temp_folder();
  const std::string game = root + "/g";
  // The manifest lists the kept files; the tree is rebuilt before each side.
  std::string list = "l";
  for (int i = 0; i < KEPT; ++i)
  {
    list += "d6:lengthi1e5:mtimei1600000000e4:pathl";
    put(list, "d" + std::to_string(i % FOLDERS));
    put(list, "k" + std::to_string(i) + ".dat");
    list += "e4:sha120:" + std::string(20, 's') + "e";
  }
  list += "e";
  const std::string kep = "d4:infod5:files" + list + "4:name1:g12:piece lengthi16384ee3:kepd11:kep_versioni2eee";
  auto prepare = [&]
  {
    run("rm -rf " + game);
    mkdir(game.c_str(), 0755);
    for (int d = 0; d < FOLDERS; ++d)
      mkdir((game + "/d" + std::to_string(d)).c_str(), 0755);
    for (int i = 0; i < JUNK; ++i)
      ke_write_text_file(KePath(game + "/d" + std::to_string(i % FOLDERS) + "/j" + std::to_string(i) + ".tmp"), "x");
    for (int i = 0; i < KEPT; ++i)
      ke_write_text_file(KePath(game + "/d" + std::to_string(i % FOLDERS) + "/k" + std::to_string(i) + ".dat"), "x");
    ke_write_text_file(KePath(game + "/game.kep"), kep);
  };
  PurifyCB cb;
  KedProject project(nullptr, "game", game.c_str(), &cb);
  const char *masks[] = {"*.tmp"};
  compare(
      state, "purify_ex_10k_files/vs_find", benchratio::AT_MOST, 2.0, prepare,
      [&]
      {
        int before = cb.done;
        project.purifyEx(masks, 1, nullptr, 0);
        while (cb.done == before)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
      },
      [&] { run("find " + game + " -name '*.tmp' -delete"); },
      [&] { return count_lines("find " + game + " -type f") == KEPT + 1; });
  run("rm -rf " + root);
}
BENCHMARK(BM_PurifyExVsFind)->Unit(benchmark::kMillisecond)->Iterations(7);

} // namespace
