// Patching a 1 GiB resource folder (eight 128 MiB resource packs of 1 MiB entries, every
// tenth entry replaced by a new one, so 90 % of the bytes are reused) against `cp` of the same folder.
// The folder and the packs the patch must produce are written once by the generator of
// testdata/; every round starts the patch from hard links of the installed folder (the
// patcher replaces packs by renaming, so the originals stay intact), alternates which side
// runs first, and checks the rebuilt packs equal to the expected ones and the copy equal to
// the source (`cmp`). Each side's time ends with `sync`: the patcher replaces every pack by a
// rename over the old one, which makes ext4 start writing the new file back at once, while
// cp's new files would otherwise leave all their write-back to after the clock stops. The
// throughput ratio (cp's time over ours) is reported beside its goal.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench/benchRatio.h"
#include "launcher/content/gameResPatcher.h"

namespace
{
constexpr double kGoal = 0.8;
constexpr const char *kName = "res_patch_1GiB_90pct_reuse_vs_cp_throughput";
constexpr int kPacks = 8, kEntries = 128, kEntrySize = 1 << 20;

int sh(const std::string &cmd)
{
  return system(cmd.c_str());
}

std::string read_all(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string state(bool updated)
{
  std::string out = R"({"grp": [)";
  for (int p = 0; p < kPacks; p++)
  {
    out += std::string(p ? "," : "") + R"({"name": "p)" + std::to_string(p) + R"(.grp", "entries": [)";
    for (int e = 0; e < kEntries; e++)
    {
      const bool changed = updated && e % 10 == 3;
      // The patcher matches entries by name and size: a changed entry is a new name.
      const std::string id = std::to_string(p) + "_" + std::to_string(e) + (changed ? "v2" : "");
      out += std::string(e ? "," : "") + R"(["e)" + id + R"(", )" + std::to_string(kEntrySize) + R"(, "s)" + id + R"("])";
    }
    out += "]}";
  }
  return out + "]}";
}

void BM_PatchVsCp(benchmark::State &bstate)
{
  char pattern[] = "/tmp/bench_res_patch_XXXXXX";
  if (!mkdtemp(pattern))
  {
    bstate.SkipWithError("no temporary folder");
    return;
  }
  const std::string root = pattern, gen = root + "/gen", work = root + "/work", copy = root + "/copy";
  const std::string desc = R"({"old": )" + state(false) + R"(, "new": )" + state(true) + "}";
  std::ofstream(root + "/desc.json") << desc;
  if (sh("/usr/bin/python3 " + std::string(ORVAN_SOURCE_DIR) + "/testdata/respack_gen.py " + root + "/desc.json " + gen +
         " > /dev/null") != 0)
  {
    sh("rm -rf " + root);
    bstate.SkipWithError("could not make the folder");
    return;
  }
  const std::string image = read_all(gen + "/new.vromfs.bin");
  const int expectedPercent = atoi(read_all(gen + "/result.txt").c_str());

  benchratio::Samples samples;
  bool first = true, same = !image.empty();
  for (auto _ : bstate)
  {
    if (!same)
      break;
    same = sh("rm -rf " + work + " " + copy + " && mkdir -p " + work + " && cp -al " + gen + "/game " + work + "/game") == 0;
    sh("sync");
    int result = -1;
    auto runOurs = [&]
    {
      result = patch_update_game_resources((work + "/game").c_str(), nullptr, image.data(), int(image.size()), "res", nullptr,
                                           false, GRP_HEADERS_IMAGE_NAME, RES_PACK_LIST_NAME);
      sh("sync");
    };
    auto runTheirs = [&]
    {
      same = sh("cp -r " + gen + "/game/res " + copy) == 0 && same;
      sh("sync");
    };
    double a, b;
    if (first)
    {
      a = benchratio::time_once(runOurs);
      b = benchratio::time_once(runTheirs);
    }
    else
    {
      b = benchratio::time_once(runTheirs);
      a = benchratio::time_once(runOurs);
    }
    first = !first;
    if (result != expectedPercent)
      fprintf(stderr, "the patch answered %d, expected %d\n", result, expectedPercent);
    same = same && result == expectedPercent && sh("cmp -s " + gen + "/game/res/p0.grp " + copy + "/p0.grp") == 0;
    for (int p = 0; same && p < kPacks; p++)
    {
      const std::string name = "/res/p" + std::to_string(p) + ".grp";
      same = sh("cmp -s " + work + "/game" + name + " " + gen + "/expected" + name) == 0;
    }
    // throughput: their time over ours
    samples.add(b, a);
  }
  sh("rm -rf " + root);
  if (!same)
  {
    benchratio::record_mismatch(kName, benchratio::AT_LEAST, kGoal, "a rebuilt pack or the copy differs from what was expected");
    bstate.SkipWithError("a rebuilt pack or the copy differs");
    return;
  }
  bstate.counters["throughput_ratio"] = samples.median();
  bstate.counters["reuse_percent"] = expectedPercent;
  benchratio::record(kName, samples, benchratio::AT_LEAST, kGoal);
}
BENCHMARK(BM_PatchVsCp)->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace
