// Taking a 1 GiB game file from another installation on the machine (the download's
// preparation: look-up in the shared-projects database, copy, manifest time set)
// against `cp` of the same file. Rounds alternate which side runs first; each round
// checks both copies equal to the source (`cmp`). The throughput ratio (cp's time over
// ours) is reported beside its goal.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bench/benchRatio.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/bt/kedDownload.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedQuietProjectCB.h"

namespace
{
// A ratio of cp's time to ours, so higher is better: 0.9 lets our copy take up to about 1.11 times
// as long as cp (1 / 0.9).
constexpr double kGoal = 0.9;
constexpr const char *kName = "ked_copy_from_installation_1GiB_vs_cp_throughput";

int sh(const std::string &cmd)
{
  // Gives the shell's wait status, so 0 means the whole command ran and succeeded.
  return system(cmd.c_str());
}

using NullCB = KedQuietProjectCB;

void BM_CopyFromInstallationVsCp(benchmark::State &state)
{
  char pattern[] = "/tmp/bench_ked_copy_XXXXXX";
  if (!mkdtemp(pattern))
  {
    state.SkipWithError("no temporary folder");
    return;
  }
  // The game folder gets the manifest but not big.bin, so the data has to come from the other
  // folder. The file's time is set before the manifest is made, and each round expects that same
  // 1600000000 on our copy. Pieces of 4194304 bytes split the 1 GiB into 256.
  const std::string root = pattern, other = root + "/other", game = root + "/game";
  const std::string make = "mkdir -p " + other + " " + game + " && head -c 1073741824 /dev/urandom > " + other +
                           "/big.bin && touch -d @1600000000 " + other + "/big.bin && /usr/bin/python3 -c \"import sys; " +
                           "sys.path.insert(0, '" + ORVAN_SOURCE_DIR + "/testdata/kep'); import kepmaker; " + "open('" + other +
                           "/game.kep', 'wb').write(kepmaker.make_kep('" + other + "', ['big.bin'], 4194304))\" && cp " + other +
                           "/game.kep " + game + "/game.kep";
  if (sh(make) != 0)
  {
    sh("rm -rf " + root);
    state.SkipWithError("could not make the game");
    return;
  }
  ke_set_log_sink(nullptr);
  KeOwned<KedLoader> loader(new KedLoader(KePath(root + "/home")));
  // Has to come before the copy, which looks for other installations in this database.
  loader->sharedProjects().registerProjectFiles(KePath(other), KePath(other + "/game.kep"));
  NullCB cb;
  auto *project = static_cast<KedProject *>(loader->createProject("game", game.c_str(), &cb));
  KedProject::Download download(project);
  // A failed init leaves `same` false: the loop stops before any copy and the run ends as a
  // mismatch, after the clean-up.
  const bool ready = download.init();
  const KePath ours(game + "/big.bin");
  const std::string theirs = root + "/cp.bin";
  benchratio::Samples samples;
  bool first = true, same = ready;
  for (auto _ : state)
  {
    if (!same)
      break;
    // Both sides write a new file every round. The sync keeps the previous round's unwritten data
    // from slowing whichever side goes first.
    ke_delete_file(ours);
    unlink(theirs.c_str());
    sh("sync");
    bool copied = false;
    // The call stands left of `&& same`, so the copy runs and is timed even when the other side
    // has already failed.
    auto runOurs = [&] { same = download.copyFromInstallation(0, ours, copied) && same; };
    auto runTheirs = [&] { same = sh("cp " + other + "/big.bin " + theirs) == 0 && same; };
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
    // Untimed. Only our copy is held to the source's time, as a plain cp gives its file a new one.
    same = same && sh("cmp -s " + other + "/big.bin " + ours.str()) == 0 && sh("cmp -s " + other + "/big.bin " + theirs) == 0 &&
           ke_file_mtime(ours) == 1600000000;
    // throughput: their time over ours
    samples.add(b, a);
  }
  // The loader goes before the folder that holds its home is deleted.
  loader.reset();
  sh("rm -rf " + root);
  if (!same)
  {
    benchratio::record_mismatch(kName, benchratio::AT_LEAST, kGoal, "a copy differs from the source");
    state.SkipWithError("a copy differs from the source");
    return;
  }
  state.counters["throughput_ratio"] = samples.median();
  benchratio::record(kName, samples, benchratio::AT_LEAST, kGoal);
}
// The benchmark's own time column also covers the sync, both copies and the comparisons; the
// throughput_ratio counter is the result to read.
BENCHMARK(BM_CopyFromInstallationVsCp)->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace
