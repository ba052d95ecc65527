// The launcher program installing a signed game, as a player does: run from an emulated
// bundle, its page clicked through the event FIFO, its script fetching the manifest from
// the update master over HTTPS, checking its signature and downloading the game from
// the sources the CDN configuration names (an nginx web seed, opentracker and, where the
// row says so, an aria2c seeder), all on loopback. Timed from the click to the page
// saying "Installed"; the program's start-up is not timed. The outside clients fetch the
// same game from the same servers, timed from their start to their end:
//   - many_files_vs_curl: a 5,000-file / 200 MiB game, the web seed alone, against one
//     `curl -Z --parallel-max 8` fetching every file from the same nginx. Goal <= 1.5.
//   - big_game_vs_curl: a 1 GiB / 400-file game, the web seed alone, against the same
//     curl. Goal <= 1.0.
//   - big_game_vs_aria2c: the 1 GiB game with the seeder, against aria2c fetching the
//     same ".kep" (the tracker as "announce", the web seed as "url-list", the info-hash
//     unchanged) from the same three servers. Goal <= 0.5.
//   - big_game_peak_rss_vs_aria2c: the peak resident size of those two sides. Goal <= 2.0.
//   - big_game_rss_kept_MiB: the launcher's resident size one second after "Installed"
//     less that at "ready", in MiB (not a ratio). Goal <= 32.
//   - capped_vs_aria2c, capped_vs_curl: the 5,000-file game from the web seed alone,
//     every request capped at 2 MiB/s from its first byte (a common CDN limit), against
//     aria2c with the same url-list and against the same curl. Goals <= 1.0 and <= 1.2.
//     The web seed is testing/fault_seed.py pacing each answer, without faults: nginx's
//     limit_rate lets the first second's worth of every answer pass, more than any file
//     of this game. Before the rounds one curl of an 8 MiB file from the same place shows
//     that the cap holds (capped_single_request_MiB_per_s, at most 2.2).
// Every side starts from an empty folder (each launcher run with a home of its own) and
// its files are checked with sha1sum -c against the source's sums; the sides of a round
// take turns at going first, each after a sync; the median of the per-round ratios is
// recorded.
// LAUNCHER_BENCH_ROUNDS sets the rounds (default 3); LAUNCHER_BENCH_ONLY=many, big or
// capped runs one game; LAUNCHER_BENCH_LOG names a file that keeps the log of the
// launcher's last install.
#include "bench/benchRatio.h"
#include "testing/launcherProof/launcherProof.h"
#include "testing/testUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace
{
int envInt(const char *name, int fallback)
{
  const char *v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

bool sumsMatch(const std::string &folder, const std::string &sums)
{
  return testutil::run_process({"env", "-C", folder, "sha1sum", "-c", "--quiet", sums}).exitCode == 0;
}

// A program run to its end with its output in `log`: whether it exited 0, its seconds
// and its peak resident size in KiB.
struct Run
{
  bool ok = false;
  double seconds = -1;
  uint64_t peakKiB = 0;
};

Run runMeasured(std::vector<std::string> args, const std::string &peakFile)
{
  // GNU time's child starts from time's own small image: a peak taken from our own
  // wait would count this process's pages, which a spawned child shares until exec.
  args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", peakFile});
  Run run;
  testutil::ProcessResult result;
  run.seconds = benchratio::time_once([&] { result = testutil::run_process(args); });
  run.ok = result.exitCode == 0;
  // the last line holds the figure (a failed command's status comes before it)
  std::string peak = testutil::read_file(peakFile);
  while (!peak.empty() && peak.back() == '\n')
    peak.pop_back();
  const size_t line = peak.rfind('\n');
  run.peakKiB = strtoull(peak.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
  if (!run.ok)
    printf("%s failed: %s\n", args[5].c_str(), result.out.c_str());
  return run;
}

// The launcher's side in a root of its own (removed after): its run, or !ok.
Run launcherSide(proof::Swarm &swarm, const std::string &root, proof::InstallMemory *memory)
{
  testutil::run_process({"rm", "-rf", root});
  testutil::run_process({"mkdir", "-p", root});
  Run run;
  proof::Launcher launcher;
  std::string error;
  if (!launcher.layout(root, swarm, error))
  {
    printf("launcher: %s\n", error.c_str());
    return run;
  }
  run.seconds = proof::timedInstall(launcher, error, memory);
  if (run.seconds < 0)
    printf("launcher: %s\n%s\n", error.c_str(), launcher.log(0).c_str());
  run.ok = run.seconds > 0 && sumsMatch(launcher.gameDir, swarm.sumsPath);
  if (memory)
    run.peakKiB = memory->peakKiB;
  if (getenv("LAUNCHER_BENCH_LOG"))
    testutil::write_file(getenv("LAUNCHER_BENCH_LOG"), launcher.log(0));
  testutil::run_process({"rm", "-rf", root});
  return run;
}

// The plain files' sums: the zip section stays packed with the outside clients.
std::string plainSums(proof::Swarm &swarm)
{
  const std::string path = swarm.root + "/plain.sums";
  testutil::run_process({"sh", "-c", "grep -v '\\.\\./' \"$0\" > \"$1\"", swarm.sumsPath, path});
  return path;
}

// curl fetching every file of the game (the zip section too) from the web seed, 8 at once.
Run curlSide(proof::Swarm &swarm, const std::string &root)
{
  testutil::run_process({"rm", "-rf", root});
  testutil::run_process({"mkdir", "-p", root});
  std::string config;
  std::string list = testutil::read_file(swarm.plainList) + "content/ui.zip\n";
  for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
  {
    const std::string rel = list.substr(at, end - at);
    config += "url = \"" + swarm.webSeedUrl + "demo/1.0/demo/" + rel + "\"\noutput = \"" + root + "/demo/" + rel + "\"\n";
  }
  const std::string configPath = root + "/../curl.config";
  testutil::write_file(configPath, config);
  Run run = runMeasured({"curl", "-s", "--fail", "--create-dirs", "-Z", "--parallel-max", "8", "-K", configPath},
                        root + "/../curl.peak");
  run.ok = run.ok && sumsMatch(root + "/demo", plainSums(swarm));
  testutil::run_process({"rm", "-rf", root});
  return run;
}

// aria2c's side: the same manifest as a plain torrent naming the same servers.
Run aria2cSide(proof::Swarm &swarm, const std::string &root)
{
  testutil::run_process({"rm", "-rf", root});
  testutil::run_process({"mkdir", "-p", root + "/dl"});
  const std::string torrent = root + "/demo.torrent";
  const testutil::ProcessResult made =
      testutil::run_python("import sys; sys.path.insert(0, sys.argv[1]); import kepmaker\n"
                           "d = kepmaker.bdecode(open(sys.argv[2], 'rb').read())\n"
                           "d[b'announce'] = sys.argv[3].encode(); d[b'url-list'] = sys.argv[4].encode()\n"
                           "data = kepmaker.bencode(d)\n"
                           "assert kepmaker.info_hash(data) == sys.argv[5]\n"
                           "open(sys.argv[6], 'wb').write(data)\n",
                           {testutil::source_dir() + "/testdata/kep", swarm.kepPath, swarm.announceUrl,
                            swarm.webSeedUrl + "demo/1.0/", swarm.infoHash, torrent});
  if (made.exitCode != 0)
  {
    printf("aria2c: no torrent copy: %s\n", made.out.c_str());
    return {};
  }
  const int port = testutil::free_tcp_port();
  Run run = runMeasured({"aria2c", "--seed-time=0", "--dir=" + root + "/dl", "--listen-port=" + std::to_string(port),
                         "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                         "--disable-ipv6=true", "--no-conf=true", "--console-log-level=warn", "--summary-interval=0",
                         "--file-allocation=none", "-T", torrent},
                        root + "/aria2c.peak");
  run.ok = run.ok && sumsMatch(root + "/dl/demo", plainSums(swarm));
  testutil::run_process({"rm", "-rf", root + "/dl"});
  return run;
}

struct Side
{
  const char *name;
  std::function<Run()> run;
};

// Rounds of the launcher and its references, the order turning each round; per round
// every reference's ratio goes to its row. False when a side failed (its rows then
// record a mismatch).
bool rounds(const char *game, int count, const std::function<Run()> &ours, const std::vector<Side> &references,
            const std::function<void(const Run &ours, const std::vector<Run> &theirs)> &record)
{
  for (int round = 0; round < count; ++round)
  {
    const size_t sides = references.size() + 1;
    Run a;
    std::vector<Run> b(references.size());
    for (size_t k = 0; k < sides; ++k)
    {
      // Every side starts with no dirty pages of the one before it (or of the game just
      // made) still being written back under it.
      testutil::run_process({"sync"});
      const size_t side = (k + size_t(round)) % sides;
      if (side == 0)
        a = ours();
      else
        b[side - 1] = references[side - 1].run();
    }
    printf("%s round %d: launcher %.2f s (peak %llu KiB)", game, round, a.ok ? a.seconds : -1.0, (unsigned long long)a.peakKiB);
    for (size_t i = 0; i < b.size(); ++i)
      printf(", %s %.2f s (peak %llu KiB)", references[i].name, b[i].ok ? b[i].seconds : -1.0, (unsigned long long)b[i].peakKiB);
    printf("\n");
    fflush(stdout);
    bool failed = !a.ok;
    for (const Run &r : b)
      failed = failed || !r.ok;
    if (failed)
      return false;
    record(a, b);
  }
  return true;
}

// A swarm of the game, false with the reason printed.
// `cap`: bytes a second each request of the web seed is held to (0: nginx, no cap).
bool startSwarm(proof::Swarm &swarm, const std::string &root, int files, int mib, int pieceLength, bool seeder, long long cap = 0)
{
  proof::SwarmOptions options;
  options.gameMiB = mib;
  options.files = files;
  options.pieceLength = pieceLength;
  options.webRate.clear();
  options.faultSeed = cap > 0;
  options.faultRate = cap;
  options.seederUpload.clear();
  options.seeder = seeder;
  options.statsd = false;
  std::string error;
  if (swarm.start(root, options, error))
    return true;
  printf("the swarm did not start: %s\n", error.c_str());
  return false;
}

void mismatch(const char *name, double goal, const char *what)
{
  benchratio::record_mismatch(name, benchratio::AT_MOST, goal, what);
}

bool wanted(const char *game)
{
  const char *only = getenv("LAUNCHER_BENCH_ONLY");
  return !only || !*only || strcmp(only, game) == 0;
}

constexpr long long CAP_BYTES_PER_S = 2 << 20;
constexpr double CAP_MIB_PER_S = 2;
constexpr int MANY_FILES = 5000, MANY_MIB = 200, MANY_PIECE = 16384;
constexpr int BIG_FILES = 400, BIG_MIB = 1024, BIG_PIECE = 262144;

bool manyFiles(const testutil::TempDir &dir, int count)
{
  proof::Swarm swarm;
  if (!startSwarm(swarm, dir.file("many"), MANY_FILES, MANY_MIB, MANY_PIECE, false))
    return mismatch("many_files_vs_curl", 1.5, "no swarm"), false;
  benchratio::Samples curl;
  const bool ok = rounds(
      "many_files", count, [&] { return launcherSide(swarm, dir.file("ours"), nullptr); },
      {{"curl", [&] { return curlSide(swarm, dir.file("curl")); }}},
      [&](const Run &a, const std::vector<Run> &b) { curl.add(a.seconds, b[0].seconds); });
  if (!ok)
    return mismatch("many_files_vs_curl", 1.5, "a side failed"), false;
  benchratio::record("many_files_vs_curl", curl, benchratio::AT_MOST, 1.5);
  return true;
}

bool bigGame(const testutil::TempDir &dir, int count)
{
  proof::Swarm swarm;
  if (!startSwarm(swarm, dir.file("big"), BIG_FILES, BIG_MIB, BIG_PIECE, true))
  {
    mismatch("big_game_vs_aria2c", 0.5, "no swarm");
    mismatch("big_game_peak_rss_vs_aria2c", 2.0, "no swarm");
    mismatch("big_game_vs_curl", 1.0, "no swarm");
    return false;
  }
  benchratio::Samples aria2c, peak;
  std::vector<double> keptMiB;
  proof::InstallMemory memory;
  bool ok = rounds(
      "big_game", count,
      [&]
      {
        Run r = launcherSide(swarm, dir.file("ours"), &memory);
        keptMiB.push_back((double(memory.afterKiB) - double(memory.readyKiB)) / 1024);
        printf("launcher resident: %llu KiB at ready, %llu KiB a second after \"Installed\", peak %llu KiB\n",
               (unsigned long long)memory.readyKiB, (unsigned long long)memory.afterKiB, (unsigned long long)memory.peakKiB);
        return r;
      },
      {{"aria2c", [&] { return aria2cSide(swarm, dir.file("aria2c")); }}},
      [&](const Run &a, const std::vector<Run> &b)
      {
        aria2c.add(a.seconds, b[0].seconds);
        peak.add(double(a.peakKiB), double(b[0].peakKiB));
      });
  if (ok)
  {
    benchratio::record("big_game_vs_aria2c", aria2c, benchratio::AT_MOST, 0.5);
    benchratio::record("big_game_peak_rss_vs_aria2c", peak, benchratio::AT_MOST, 2.0);
    std::sort(keptMiB.begin(), keptMiB.end());
    benchratio::record("big_game_rss_kept_MiB", keptMiB[keptMiB.size() / 2], benchratio::AT_MOST, 32);
  }
  else
  {
    mismatch("big_game_vs_aria2c", 0.5, "a side failed");
    mismatch("big_game_peak_rss_vs_aria2c", 2.0, "a side failed");
  }
  // curl has the web seed alone: the launcher's side gets the same single source.
  swarm.seeder.stop();
  benchratio::Samples curl;
  const bool curlOk = rounds(
      "big_game_web_seed", count, [&] { return launcherSide(swarm, dir.file("ours"), nullptr); },
      {{"curl", [&] { return curlSide(swarm, dir.file("curl")); }}},
      [&](const Run &a, const std::vector<Run> &b) { curl.add(a.seconds, b[0].seconds); });
  if (curlOk)
    benchratio::record("big_game_vs_curl", curl, benchratio::AT_MOST, 1.0);
  else
    mismatch("big_game_vs_curl", 1.0, "a side failed");
  return ok && curlOk;
}

// One request for an 8 MiB file beside the game, under the same cap: its rate in MiB/s,
// or a negative number when it failed.
double singleRequestRate(proof::Swarm &swarm)
{
  constexpr size_t SIZE = 8 << 20;
  const std::string name = "cap-check.bin";
  const std::string path = swarm.faultRoot() + "/demo/1.0/" + name;
  if (!testutil::write_file(path, std::string(SIZE, 'c')))
    return -1;
  const testutil::ProcessResult r = testutil::run_process(
      {"curl", "-s", "--fail", "-o", "/dev/null", "-w", "%{size_download} %{time_total}", swarm.webSeedUrl + "demo/1.0/" + name});
  unlink(path.c_str());
  double bytes = 0, seconds = 0;
  if (r.exitCode != 0 || sscanf(r.out.c_str(), "%lf %lf", &bytes, &seconds) != 2 || bytes != double(SIZE) || seconds <= 0)
    return -1;
  return bytes / seconds / (1 << 20);
}

bool capped(const testutil::TempDir &dir, int count)
{
  proof::Swarm swarm;
  if (!startSwarm(swarm, dir.file("capped"), MANY_FILES, MANY_MIB, MANY_PIECE, false, CAP_BYTES_PER_S))
  {
    mismatch("capped_vs_aria2c", 1.0, "no swarm");
    mismatch("capped_vs_curl", 1.2, "no swarm");
    return false;
  }
  // The rows mean nothing unless one request really is held to the cap.
  const double rate = singleRequestRate(swarm);
  printf("capped: one request of 8 MiB at %.2f MiB/s (cap %.0f MiB/s)\n", rate, CAP_MIB_PER_S);
  if (rate < 0 || rate > CAP_MIB_PER_S * 1.1)
  {
    benchratio::record_mismatch("capped_single_request_MiB_per_s", benchratio::AT_MOST, CAP_MIB_PER_S * 1.1,
                                rate < 0 ? "the request failed" : "the cap does not hold");
    mismatch("capped_vs_aria2c", 1.0, "no cap");
    mismatch("capped_vs_curl", 1.2, "no cap");
    return false;
  }
  benchratio::record("capped_single_request_MiB_per_s", rate, benchratio::AT_MOST, CAP_MIB_PER_S * 1.1);
  benchratio::Samples aria2c, curl;
  const bool ok = rounds(
      "capped", count, [&] { return launcherSide(swarm, dir.file("ours"), nullptr); },
      {{"aria2c", [&] { return aria2cSide(swarm, dir.file("aria2c")); }},
       {"curl", [&] { return curlSide(swarm, dir.file("curl")); }}},
      [&](const Run &a, const std::vector<Run> &b)
      {
        aria2c.add(a.seconds, b[0].seconds);
        curl.add(a.seconds, b[1].seconds);
      });
  if (!ok)
  {
    mismatch("capped_vs_aria2c", 1.0, "a side failed");
    mismatch("capped_vs_curl", 1.2, "a side failed");
    return false;
  }
  benchratio::record("capped_vs_aria2c", aria2c, benchratio::AT_MOST, 1.0);
  benchratio::record("capped_vs_curl", curl, benchratio::AT_MOST, 1.2);
  return true;
}
} // namespace

int main()
{
  if (!getenv("ORVAN_SOURCE_DIR"))
    setenv("ORVAN_SOURCE_DIR", ORVAN_SOURCE_DIR, 1);
  if (*proof::WAITS_FOR)
  {
    printf("launcher install: skipped, this build lacks %s (the downloader bridge behind the content natives)\n",
           proof::WAITS_FOR);
    return 0;
  }
  const int count = envInt("LAUNCHER_BENCH_ROUNDS", 3);
  testutil::TempDir dir;
  bool ok = true;
  if (wanted("many"))
    ok = manyFiles(dir, count) && ok;
  if (wanted("big"))
    ok = bigGame(dir, count) && ok;
  if (wanted("capped"))
    ok = capped(dir, count) && ok;
  return ok ? 0 : 1;
}
