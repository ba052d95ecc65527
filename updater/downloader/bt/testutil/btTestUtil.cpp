/*
 * Builds the pieces of a BitTorrent download test: a folder of pseudo-random files with its
 * manifest, an aria2c process seeding it, and a loop that drives a libtorrent session to the end.
 * The file work is done by inline Python scripts, which take paths as arguments and bulk data on
 * standard input. A failing script is recorded as a gtest expectation, so the helper still runs
 * on. The pump passes verified pieces to the storage and gathers the files that completes.
 */
#include "updater/downloader/bt/testutil/btTestUtil.h"
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace bttest
{
std::string make_game(const std::string &root, const std::string &project, const std::vector<SourceFile> &files, int pieceLength,
                      const std::string &kepPath, const std::string &tagsJson)
{
  // One line per file goes to the script, as path, size and seed split by tabs, so a path must
  // hold no tab or line break.
  std::string list;
  for (const SourceFile &f : files)
    list += f.path + "\t" + std::to_string(f.size) + "\t" + std::to_string(f.seed) + "\n";
  // The seed fixes both content and modification time, so equal input gives equal files: seed 7
  // always yields the same bytes and the time 1600000007. An empty tags object is passed on as
  // None.
  testutil::ProcessResult r = testutil::run_python(
      R"(
import json, os, random, sys
sys.path.insert(0, sys.argv[1])
import kepmaker
root, project, piece, out = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
rels = []
for line in sys.stdin.read().splitlines():
    rel, size, seed = line.split("\t")
    full = os.path.join(root, project, rel)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(random.Random(int(seed)).randbytes(int(size)))
    os.utime(full, (1600000000 + int(seed), 1600000000 + int(seed)))
    rels.append(rel)
data = kepmaker.make_kep(os.path.join(root, project), rels, piece_length=piece, project=project,
                         tags=json.loads(sys.argv[6]) or None)
os.makedirs(os.path.dirname(out), exist_ok=True)
open(out, "wb").write(data)
)",
      {testutil::source_dir() + "/testdata/kep", root, project, std::to_string(pieceLength), kepPath, tagsJson}, list);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return testutil::read_file(kepPath);
}

void add_pad_files(const std::string &root, const std::string &project, const std::string &kepBytes)
{
  // Only entries whose attribute is exactly "p" are created. Truncating a newly opened file up to
  // its length makes it read as zeros without writing them.
  testutil::ProcessResult r = testutil::run_python(R"(
import os, sys
sys.path.insert(0, sys.argv[1])
import kepmaker
meta = kepmaker.bdecode(sys.stdin.buffer.read())
for e in meta[b"info"][b"files"]:
    if e.get(b"attr") == b"p":
        full = os.path.join(sys.argv[2], sys.argv[3], *[p.decode() for p in e[b"path"]])
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.truncate(e[b"length"])
)",
                                                   {testutil::source_dir() + "/testdata/kep", root, project}, kepBytes);
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

int start_aria2_seeder(testutil::ServerProcess &server, const std::string &seedDir, const std::string &kepPath,
                       const std::string &logPath, const std::vector<std::string> &extraArgs)
{
  int port = testutil::free_tcp_port();
  // Peer discovery is switched off, so peers must be connected explicitly or come from a tracker
  // in extraArgs. A ratio of 0.0 keeps aria2c seeding however much it has uploaded, and unverified
  // seeding skips the hash check, so altered files in seedDir are served as they are.
  std::vector<std::string> argv = {"aria2c",
                                   "--seed-ratio=0.0",
                                   "--bt-seed-unverified=true",
                                   "--dir=" + seedDir,
                                   "--listen-port=" + std::to_string(port),
                                   "--enable-dht=false",
                                   "--enable-dht6=false",
                                   "--bt-enable-lpd=false",
                                   "--enable-peer-exchange=false",
                                   "--disable-ipv6=true",
                                   "--no-conf=true",
                                   "--console-log-level=warn",
                                   "--summary-interval=0"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  argv.insert(argv.end(), {"-T", kepPath});
  // Waiting for the port keeps a test from connecting before aria2c listens.
  if (!server.start(argv, logPath) || !server.waitForPort(port))
    return 0;
  return port;
}

PumpResult pump_until_finished(lt::session &session, const lt::torrent_handle &handle, LtStorageFiles &files, bool stopOnBan)
{
  PumpResult result;
  // The limit counts from the last batch of alerts, not from the start, so a slow download may run
  // far longer than 60 seconds as long as alerts keep coming.
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < std::chrono::seconds(60))
  {
    session.wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert *> alerts;
    // The session owns these alerts and they stay valid only until the next pop, so all are
    // handled within this pass.
    session.pop_alerts(&alerts);
    if (!alerts.empty())
      quietSince = std::chrono::steady_clock::now();
    for (lt::alert *a : alerts)
    {
      if (getenv("BT_TEST_ALERTS")) // to follow a failing run
        fprintf(stderr, "alert: %s\n", a->message().c_str());
      if (auto *p = lt::alert_cast<lt::piece_finished_alert>(a))
        files.onPieceVerified(static_cast<int>(p->piece_index));
      else if (lt::alert_cast<lt::hash_failed_alert>(a))
        ++result.hashFailed;
      else if (lt::alert_cast<lt::peer_ban_alert>(a))
        ++result.peerBanned;
      else if (lt::alert_cast<lt::fastresume_rejected_alert>(a))
        ++result.resumeRejected;
      else if (auto *e = lt::alert_cast<lt::file_error_alert>(a))
        ADD_FAILURE() << e->message();
      if (lt::alert_cast<lt::torrent_finished_alert>(a))
        result.finished = true;
    }
    // Drained after the whole batch, so files completed by its pieces are in the result before
    // either return below.
    int index;
    while (files.popCompletedFile(index))
      result.completedFiles.push_back(index);
    // Both counters must be set; a ban alone does not end the loop.
    if (stopOnBan && result.peerBanned && result.hashFailed)
      return result;
    // The flag stays set once the alert was seen, so the handle is asked too whether the torrent
    // is finished now.
    if (result.finished && handle.status().is_finished)
      return result;
  }
  return result;
}

KedLoader *new_test_loader()
{
  // Created on the first call and kept until the process exits, so all loaders made here share one
  // folder. The caller owns the returned loader.
  static testutil::TempDir home;
  return new KedLoader(KePath(home.path()));
}

void loopback_options(KedLoader &loader)
{
  KedSessionTestOptions options;
  options.loopbackOnly = true;
  loader.setTestOptions(options);
  loader.setDht(false);
  loader.setLsd(false);
  int port = testutil::free_tcp_port();
  // The range spans six ports, which leaves alternatives if the probed one is taken before the
  // session binds it.
  loader.setListenPortRange(port, port + 5);
}
} // namespace bttest
