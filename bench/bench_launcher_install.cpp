// The launcher program installing a signed game against aria2c fetching the same game:
//   - install_vs_aria2c: the launcher, run from an emulated bundle, is clicked to install:
//     its script fetches the manifest from the update master over HTTPS, checks its
//     signature and downloads the game from an aria2c seeder found through opentracker and
//     from an nginx web seed (the CDN configuration names both); timed from the click to
//     the page saying "Installed". aria2c fetches the same ".kep" (with the tracker as
//     "announce" and the web seed as "url-list" added; the info-hash unchanged) from the
//     same servers, timed from its start to its end. Goal: at most 1.3 times aria2c's time.
// One round (the launcher's start-up is not timed; each side starts from an empty folder
// and a home of its own); both sides' files are checked with sha1sum -c.
// LAUNCHER_BENCH_MIB sets the game's size (default 128).
#include "bench/benchRatio.h"
#include "testing/launcherProof/launcherProof.h"
#include "testing/testUtil.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace
{
constexpr const char *NAME = "install_vs_aria2c";
constexpr double GOAL = 1.3;

bool sumsMatch(const std::string &folder, const std::string &sums)
{
  return testutil::run_process({"env", "-C", folder, "sha1sum", "-c", "--quiet", sums}).exitCode == 0;
}

// The launcher's side in a root of its own: the seconds, or a negative number.
double ours(proof::Swarm &swarm, const std::string &root)
{
  testutil::run_process({"mkdir", "-p", root});
  proof::Launcher launcher;
  std::string error;
  if (!launcher.layout(root, swarm, error))
  {
    printf("launcher: %s\n", error.c_str());
    return -1;
  }
  const double seconds = proof::timedInstall(launcher, error);
  if (seconds < 0)
    printf("launcher: %s\n%s\n", error.c_str(), launcher.log(0).c_str());
  return seconds > 0 && sumsMatch(launcher.gameDir, swarm.sumsPath) ? seconds : -1;
}

// aria2c's side: the same manifest as a plain torrent naming the same servers.
double aria2c(proof::Swarm &swarm, const std::string &root)
{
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
    return -1;
  }
  const int port = testutil::free_tcp_port();
  const double seconds = benchratio::time_once(
      [&]
      {
        testutil::run_process({"aria2c", "--seed-time=0", "--dir=" + root + "/dl", "--listen-port=" + std::to_string(port),
                               "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                               "--enable-peer-exchange=false", "--disable-ipv6=true", "--no-conf=true",
                               "--console-log-level=warn", "--summary-interval=0", "--file-allocation=none",
                               "--log=" + root + "/aria2c.log", "-T", torrent});
      });
  // The zip section stays packed with aria2c: its plain files are what both sides share.
  const std::string plainSums = root + "/plain.sums";
  testutil::run_process({"sh", "-c", "grep -v '\\.\\./' \"$0\" > \"$1\"", swarm.sumsPath, plainSums});
  return sumsMatch(root + "/dl/demo", plainSums) ? seconds : -1;
}
} // namespace

int main()
{
  if (!getenv("ORVAN_SOURCE_DIR"))
    setenv("ORVAN_SOURCE_DIR", ORVAN_SOURCE_DIR, 1);
  if (*proof::WAITS_FOR)
  {
    printf("%s: skipped, this build lacks %s (the downloader bridge behind the content natives)\n", NAME, proof::WAITS_FOR);
    return 0;
  }
  testutil::TempDir dir;
  proof::SwarmOptions options;
  options.gameMiB = getenv("LAUNCHER_BENCH_MIB") ? atoi(getenv("LAUNCHER_BENCH_MIB")) : 128;
  options.webRate.clear();
  options.seederUpload.clear();
  options.statsd = false;
  proof::Swarm swarm;
  std::string error;
  if (!swarm.start(dir.file("swarm"), options, error))
  {
    printf("the swarm did not start: %s\n", error.c_str());
    return 1;
  }
  const double a = ours(swarm, dir.file("ours"));
  const double b = aria2c(swarm, dir.file("aria2c"));
  printf("%s: %d MiB game, launcher %.2f s, aria2c %.2f s\n", NAME, options.gameMiB, a, b);
  if (a <= 0 || b <= 0)
  {
    benchratio::record_mismatch(NAME, benchratio::AT_MOST, GOAL, a <= 0 ? "the launcher's install failed" : "aria2c failed");
    return 1;
  }
  benchratio::record(NAME, a / b, benchratio::AT_MOST, GOAL);
  return 0;
}
