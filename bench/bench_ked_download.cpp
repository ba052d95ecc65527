// The Download action end to end on loopback, against outside clients doing the same
// fetch in the same run:
//   - download_vs_aria2c: our project finds an aria2c seeder through opentracker and
//     also pulls from an nginx web seed; aria2c fetches the same torrent (a copy that
//     names the tracker and the web seed as "url-list") from the same three servers.
//     Goal: at most aria2c's time.
//   - many_files_vs_aria2c: the same race on a game of 5,000 small files (200 MiB, most
//     pieces ending in pad bytes). Goal: at most aria2c's time.
//   - web_seed_vs_curl: the web seed alone against one curl process (8 transfers at
//     once) fetching the same files from the same nginx to the same disk. Goal: at
//     least 0.8 of curl's throughput, our time at most 1/0.8 of its time.
// Every round starts from an empty folder and every side's files are compared with the
// sources; sides alternate which runs first; the median ratio of our time to the other
// side's is printed. DOWNLOAD_BENCH_MIB sets the game's size (default 256);
// DOWNLOAD_BENCH_ONLY=aria2c or =curl runs that comparison alone, DOWNLOAD_BENCH_ROUNDS
// the number of rounds (default 3).
#include "bench/benchRatio.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/keFiles.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedKep.h"
#include "updater/downloader/kedQuietProjectCB.h"
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{
const int kRounds = getenv("DOWNLOAD_BENCH_ROUNDS") ? atoi(getenv("DOWNLOAD_BENCH_ROUNDS")) : 3;
const int kFiles = 8;
const int kPieceLength = 262144;
// The many-file game: about 200 MiB in 5,000 files of 1 byte to 80 KiB, most pieces
// ending in pad bytes. DOWNLOAD_BENCH_MANY_FILES sets the count (0 skips the game).
const int kManyFiles = getenv("DOWNLOAD_BENCH_MANY_FILES") ? atoi(getenv("DOWNLOAD_BENCH_MANY_FILES")) : 5000;
const int kManyPieceLength = 16384;
const char *const kProject = "game";
const double kAria2Goal = 1.0;
const double kCurlGoal = 1.0 / 0.8;

bool run(std::vector<std::string> args, const std::string &log = "/dev/null")
{
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reports the end of a download; everything else is ignored.
class DoneCB final : public KedQuietProjectCB
{
public:
  std::atomic<bool> done{false}, failed{false};
  void onTerminated() override { failed = true; }
  void onDownloadDone() override { done = true; }
  void onError(int) override { failed = true; }
};

struct Bench
{
  std::string dir, source, kepPath, torrentPath, announce, webBase;
  std::vector<std::string> files; // relative to the game folder
  int seederPort = 0;

  bool same(const std::string &folder) const
  {
    if (files.size() > 100)
    {
      std::vector<std::string> args = {
          "/usr/bin/python3", "-c",
          "import sys\n"
          "src, dst = sys.argv[1], sys.argv[2]\n"
          "for f in sys.argv[3:]:\n"
          "    if open(src + '/' + f, 'rb').read() != open(dst + '/' + f, 'rb').read(): sys.exit(1)\n",
          source, folder};
      args.insert(args.end(), files.begin(), files.end());
      if (run(args))
        return true;
      fprintf(stderr, "%s differs from the source\n", folder.c_str());
      return false;
    }
    for (const std::string &f : files)
      if (!run({"cmp", "-s", source + "/" + f, folder + "/" + f}))
      {
        fprintf(stderr, "%s/%s differs from the source\n", folder.c_str(), f.c_str());
        return false;
      }
    return true;
  }

  // Seconds for our project to download into a new folder, or -1.
  double ours(bool withPeers, const std::string &folder)
  {
    run({"rm", "-rf", folder, folder + "_home"});
    ke_create_folders(KePath(folder));
    if (!ke_copy_file(KePath(kepPath), KePath(folder + "/" + kProject + ".kep"), false))
      return -1;
    // A database of installations of its own: an earlier round's game would be copied.
    KeOwned<KedLoader> loader(new KedLoader(KePath(folder + "_home")));
    KedSessionTestOptions options;
    options.loopbackOnly = true;
    loader->setTestOptions(options);
    loader->setDht(false);
    loader->setLsd(false);
    const int port = testutil::free_tcp_port();
    loader->setListenPortRange(port, port + 5);
    loader->addHttpSeed(webBase.c_str(), 1);
    if (withPeers)
    {
      const char *urls[] = {announce.c_str()};
      loader->addGlobalTrackers(urls, 1);
    }
    DoneCB cb;
    IKestrun2DownloaderProject *project = loader->createProject(kProject, folder.c_str(), &cb);
    const auto start = std::chrono::steady_clock::now();
    project->download();
    const auto until = start + std::chrono::minutes(10);
    while (!cb.done && !cb.failed && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    loader.reset();
    return cb.done && same(folder) ? seconds : -1;
  }

  double aria2c(const std::string &folder)
  {
    run({"rm", "-rf", folder});
    const int port = testutil::free_tcp_port();
    const auto start = std::chrono::steady_clock::now();
    const bool ok =
        run({"aria2c", "--seed-time=0", "--dir=" + folder, "--listen-port=" + std::to_string(port), "--enable-dht=false",
             "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
             "--no-conf=true", "--console-log-level=warn", "--summary-interval=0", "--file-allocation=none", "-T", torrentPath},
            dir + "/aria2-leech.log");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok && same(folder + "/" + kProject) ? seconds : -1;
  }

  double curl(const std::string &folder)
  {
    run({"rm", "-rf", folder});
    std::vector<std::string> args = {"curl", "-s", "--fail", "--create-dirs", "--parallel", "--parallel-max", "8"};
    for (const std::string &f : files)
    {
      args.push_back("-o");
      args.push_back(folder + "/" + f);
      args.push_back(webBase + kProject + "/1.0/" + kProject + "/" + f);
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run(args);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok && same(folder) ? seconds : -1;
  }
};

// Our time and the reference's, alternating which runs first; false when a side failed.
bool compare(const char *name, double goal, const std::function<double()> &ourSide, const std::function<double()> &reference)
{
  benchratio::Samples samples;
  for (int round = 0; round < kRounds; ++round)
  {
    double a, b;
    if (round % 2 == 0)
    {
      a = ourSide();
      b = reference();
    }
    else
    {
      b = reference();
      a = ourSide();
    }
    printf("%s round %d: ours %.2f s, reference %.2f s\n", name, round, a, b);
    fflush(stdout);
    if (a <= 0 || b <= 0)
    {
      benchratio::record_mismatch(name, benchratio::AT_MOST, goal, a <= 0 ? "our download failed" : "the reference failed");
      return false;
    }
    samples.add(a, b);
  }
  benchratio::record(name, samples, benchratio::AT_MOST, goal);
  return true;
}

// A copy of the manifest that aria2c fetches as a plain torrent: the tracker and the
// web seed named in it, the info dictionary (and so the info hash) unchanged.
bool write_torrent_copy(Bench &b, const std::vector<uint8_t> &kepBytes, const std::vector<uint8_t> &infoHash)
{
  lt::error_code ec;
  lt::bdecode_node node = lt::bdecode({reinterpret_cast<const char *>(kepBytes.data()), long(kepBytes.size())}, ec);
  if (ec)
    return false;
  lt::entry e;
  e = node;
  e["announce"] = b.announce;
  e["url-list"] = b.webBase + kProject + "/1.0/";
  std::vector<char> out;
  lt::bencode(std::back_inserter(out), e);
  lt::torrent_info check(out.data(), int(out.size()), ec);
  if (ec || memcmp(check.info_hashes().v1.data(), infoHash.data(), 20) != 0)
    return false;
  return ke_write_file(KePath(b.torrentPath), std::vector<uint8_t>(out.begin(), out.end()));
}

bool write_content(const std::string &path, size_t size, uint64_t seed)
{
  std::vector<uint64_t> words(size / 8 + 1);
  uint64_t x = seed;
  for (uint64_t &w : words)
  {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    w = x;
  }
  std::vector<uint8_t> bytes(size);
  memcpy(bytes.data(), words.data(), size);
  return ke_write_file(KePath(path), bytes);
}
} // namespace

// One game in its own folder with its own servers: `count` files of `mib` MiB in all
// (equal sizes, or spread from 1 byte to twice the mean when `spread`), compared under
// `aria2Name` against aria2c and, with curlName set, under it against curl.
bool bench_game(int count, size_t mib, int pieceLength, bool spread, const char *aria2Name, const char *curlName)
{
  char tmpl[] = "/tmp/orvan_download_bench_XXXXXX";
  if (!mkdtemp(tmpl))
    return false;
  Bench b;
  b.dir = tmpl;
  // the shared-projects database goes under the home folder
  setenv("HOME", (b.dir + "/home").c_str(), 1);
  ke_create_folders(KePath(b.dir + "/home"));
  b.source = b.dir + "/src/" + kProject;
  b.kepPath = b.dir + "/" + kProject + ".kep";
  b.torrentPath = b.dir + "/copy.torrent";
  std::vector<std::string> kepArgs = {"/usr/bin/python3",
                                      testutil::source_dir() + "/testdata/kep/kepmaker.py",
                                      "--root",
                                      b.source,
                                      "--out",
                                      b.kepPath,
                                      "--piece-length",
                                      std::to_string(pieceLength),
                                      "--project",
                                      kProject};
  const size_t perFile = mib * 1048576 / size_t(count) - 777; // pads between the files
  uint64_t sizes = 0x2545f4914f6cdd1d;
  bool ok = true;
  for (int i = 0; ok && i < count; ++i)
  {
    std::string rel = (i % 2 ? "data/" : "bin/") + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin";
    sizes ^= sizes << 13, sizes ^= sizes >> 7, sizes ^= sizes << 17;
    const size_t size = spread ? 1 + size_t(sizes % (2 * perFile)) : perFile;
    ok = ke_create_folders(KePath(b.source + "/" + rel).parent()) && write_content(b.source + "/" + rel, size, 0x9e37 + i);
    b.files.push_back(rel);
    kepArgs.push_back(rel);
  }
  KedKepContent kep;
  std::vector<uint8_t> kepBytes;
  ok = ok && run(kepArgs) && readKepManifest(KePath(b.kepPath), kep, 0) && ke_read_file(KePath(b.kepPath), kepBytes);
  if (!ok)
  {
    fprintf(stderr, "could not make the game in %s\n", b.dir.c_str());
    return false;
  }
  // aria2c knows no pad files: both its sides get zero-filled ones
  lt::error_code ec;
  lt::torrent_info info(reinterpret_cast<const char *>(kepBytes.data()), int(kepBytes.size()), ec);
  for (const lt::file_index_t f : info.files().file_range())
    if (info.files().pad_file_at(f))
    {
      KePath pad(b.dir + "/src/" + info.files().file_path(f));
      ke_create_folders(pad.parent());
      ked_truncate_file(pad, info.files().file_size(f));
    }

  testutil::NginxServer nginx;
  testutil::ServerProcess tracker, seeder;
  const int webPort = testutil::free_tcp_port();
  ke_create_folders(KePath(b.dir + "/nginx"));
  b.webBase = "http://127.0.0.1:" + std::to_string(webPort) + "/";
  ok = nginx.start(b.dir + "/nginx",
                   "server { listen 127.0.0.1:" + std::to_string(webPort) + "; location /" + kProject + "/1.0/ { alias " + b.dir +
                       "/src/; } }",
                   webPort);
  // Debian's opentracker serves only whitelisted torrents, reading the list inside the
  // folder it confines itself to, as user "nobody".
  const int trackerPort = testutil::free_tcp_port();
  b.announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  chmod(b.dir.c_str(), 0755);
  ok = ok &&
       ke_write_file(KePath(b.dir + "/whitelist"),
                     [&]
                     {
                       std::string hex = ked_hex_text(kep.infoHash.data(), kep.infoHash.size()) + "\n";
                       return std::vector<uint8_t>(hex.begin(), hex.end());
                     }()) &&
       tracker.start({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P", std::to_string(trackerPort),
                      "-d", b.dir, "-w", "/whitelist"},
                     b.dir + "/tracker.log") &&
       tracker.waitForPort(trackerPort);
  b.seederPort = testutil::free_tcp_port();
  ok = ok && write_torrent_copy(b, kepBytes, kep.infoHash) &&
       seeder.start({"aria2c", "--seed-ratio=0.0", "--bt-seed-unverified=true", "--dir=" + b.dir + "/src",
                     "--listen-port=" + std::to_string(b.seederPort), "--enable-dht=false", "--enable-dht6=false",
                     "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true", "--no-conf=true",
                     "--console-log-level=warn", "--summary-interval=0", "--bt-tracker=" + b.announce, "-T", b.kepPath},
                    b.dir + "/aria2.log") &&
       seeder.waitForPort(b.seederPort);
  if (ok)
  {
    const char *only = getenv("DOWNLOAD_BENCH_ONLY");
    // let the seeder announce itself before the first leecher asks
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (!only || strcmp(only, "aria2c") == 0)
      ok = compare(
          aria2Name, kAria2Goal, [&] { return b.ours(true, b.dir + "/ours"); }, [&] { return b.aria2c(b.dir + "/aria2c"); });
    if (curlName && (!only || strcmp(only, "curl") == 0))
      ok = compare(
               curlName, kCurlGoal, [&] { return b.ours(false, b.dir + "/ours"); }, [&] { return b.curl(b.dir + "/curl"); }) &&
           ok;
  }
  else
    fprintf(stderr, "could not start the servers in %s\n", b.dir.c_str());
  seeder.stop();
  tracker.stop();
  nginx.stop();
  run({"rm", "-rf", b.dir});
  return ok;
}

int main()
{
  const size_t mib = getenv("DOWNLOAD_BENCH_MIB") ? size_t(atoll(getenv("DOWNLOAD_BENCH_MIB"))) : 256;
  if (!getenv("ORVAN_SOURCE_DIR"))
    setenv("ORVAN_SOURCE_DIR", ORVAN_SOURCE_DIR, 1);
  bool ok = bench_game(kFiles, mib, kPieceLength, false, "download_vs_aria2c", "web_seed_vs_curl");
  if (kManyFiles > 0)
    ok = bench_game(kManyFiles, 200, kManyPieceLength, true, "many_files_vs_aria2c", nullptr) && ok;
  return ok ? 0 : 1;
}
