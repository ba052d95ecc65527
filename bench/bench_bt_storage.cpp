// Download throughput from an aria2c seeder on loopback into the in-place storage,
// against libtorrent's own disk I/O, in one run: the same torrent and seeder for both
// sides, rounds interleaved, every download checked against the seed, and the median
// ratio printed beside its goal. BT_BENCH_MIB sets the size (default 512).
#include "updater/core/keFiles.h"
#include "updater/downloader/bt/ltStorage.h"
#include "updater/downloader/kedFileUtils.h"
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{
// Held against their time / our time, so higher is better: 0.9 lets our download take up to about
// 1.11 times as long.
const double kGoal = 0.9;
const int kFiles = 8;
const int kRounds = 3;

// Starts a program found through PATH and returns its pid without waiting, or -1 when it could not
// be started. `args` is taken by value because argv points into its strings, which must be
// writable and outlive the call.
pid_t spawn(std::vector<std::string> args, const std::string &log)
{
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of descriptor 1: stderr is made a copy of the log, not of the stdout
  // inherited from us.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool run(std::vector<std::string> args)
{
  pid_t pid = spawn(std::move(args), "/dev/null");
  int status = 0;
  // True only for a child that exited by itself with status 0; a failed start or a death by signal
  // counts as failure.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The socket
// is closed again so that the seeder can listen on that port.
int free_port()
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Seconds for one full download, or a negative number when it failed or differs.
double download(bool ours, const std::shared_ptr<lt::torrent_info> &info, KedKepContent &kep, const KePath &into,
                const std::string &source, int seedPort)
{
  // Leftovers of the previous round must go, or the download would not start from nothing.
  run({"rm", "-rf", into.str()});
  ke_create_folders(into);
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  // With every kind of peer discovery off, the data comes from the one seeder connected explicitly
  // below.
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  // The loop below depends on both categories: status brings the finished alert that ends it,
  // piece_progress the piece alerts our storage is told about.
  pack.set_int(lt::settings_pack::alert_mask,
               int(static_cast<uint32_t>(lt::alert_category::status | lt::alert_category::piece_progress)));
  lt::session_params params(std::move(pack));
  // Declared before the session so that they are destroyed after it, as its disk I/O may use them
  // until it has shut down.
  LtStorageRegistry registry;
  KePath noCache;
  LtStorageFiles files(&kep, &into, &noCache);
  // Without this constructor the session keeps libtorrent's default disk I/O, which is the
  // reference side. The files are registered under the info-hash before the torrent is added.
  if (ours)
  {
    params.disk_io_constructor = lt_storage_disk_io(&registry);
    registry.put(kep.infoHash, &files);
  }
  lt::session session(std::move(params));
  lt::add_torrent_params add;
  add.ti = info;
  add.save_path = into.str();
  auto start = std::chrono::steady_clock::now();
  lt::torrent_handle h = session.add_torrent(add);
  h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(seedPort)));
  bool finished = false;
  auto until = start + std::chrono::minutes(10);
  while (!finished && std::chrono::steady_clock::now() < until)
  {
    session.wait_for_alert(std::chrono::milliseconds(100));
    std::vector<lt::alert *> alerts;
    session.pop_alerts(&alerts);
    // The alert pointers stay valid only until the next pop_alerts, so each one is handled within
    // this pass.
    for (lt::alert *a : alerts)
    {
      if (auto *p = lt::alert_cast<lt::piece_finished_alert>(a); p && ours)
        files.onPieceVerified(static_cast<int>(p->piece_index));
      if (lt::alert_cast<lt::torrent_finished_alert>(a))
        finished = true;
    }
  }
  // Taken before the cleanup and the comparison, so neither counts as download time.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  h.flush_cache();
  session.remove_torrent(h);
  files.closeAll();
  // Checked after the cleanup, so a timed out download also releases its torrent and files. The
  // caller treats -1 (not finished) and -2 (content differs) alike.
  if (!finished)
    return -1;
  for (int i = 0; i < kFiles; ++i)
  {
    std::string rel = "f" + std::to_string(i) + ".bin";
    if (!run({"cmp", "-s", source + "/" + rel, into.str() + (ours ? "/" : "/game/") + rel}))
      return -2;
  }
  return seconds;
}
} // namespace

int main()
{
  const int mib = getenv("BT_BENCH_MIB") ? atoi(getenv("BT_BENCH_MIB")) : 512;
  char tmpl[] = "/tmp/orvan_bt_bench_XXXXXX";
  if (!mkdtemp(tmpl))
    return 1;
  const std::string dir = tmpl;
  const std::string source = dir + "/seed/game";
  ke_create_folders(KePath(source));
  // For 512 MiB each share is 67108864 bytes, exactly 256 pieces of 262144. Taking off 1000 ends
  // every file inside a piece, which leaves a gap for a pad to fill.
  const size_t perFile = size_t(mib) * 1048576 / kFiles - 1000; // pads between the files
  std::vector<std::string> kepArgs = {"/usr/bin/python3",
                                      std::string(ORVAN_SOURCE_DIR) + "/testdata/kep/kepmaker.py",
                                      "--root",
                                      source,
                                      "--out",
                                      dir + "/game.kep",
                                      "--piece-length",
                                      "262144",
                                      "--project",
                                      "game"};
  // A fixed start value gives the same contents in every run. It must not be zero, since the
  // shifts and xors below would then yield zeros forever.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < kFiles; ++i)
  {
    std::vector<uint8_t> bytes(perFile);
    for (size_t k = 0; k + 8 <= bytes.size(); k += 8)
    {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      memcpy(&bytes[k], &x, 8);
    }
    std::string rel = "f" + std::to_string(i) + ".bin";
    ke_write_file(KePath(source + "/" + rel), bytes);
    kepArgs.push_back(rel);
  }
  if (!run(kepArgs))
    return 1;
  KedKepContent kep;
  std::vector<uint8_t> kepBytes;
  // The same file is read in two forms: parsed for our storage, and as raw bytes from which
  // libtorrent builds its own torrent_info.
  if (!readKepManifest(KePath(dir + "/game.kep"), kep, 0) || !ke_read_file(KePath(dir + "/game.kep"), kepBytes))
    return 1;
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(reinterpret_cast<const char *>(kepBytes.data()), int(kepBytes.size()), ec);
  // aria2c knows no pad files: give it zero-filled ones
  for (const lt::file_index_t f : info->files().file_range())
    if (info->files().pad_file_at(f))
    {
      KePath pad(dir + "/seed/" + info->files().file_path(f));
      ke_create_folders(pad.parent());
      ked_truncate_file(pad, info->files().file_size(f));
    }
  const int port = free_port();
  // Serves the seed folder without checking it first, and a ratio of 0.0 keeps it seeding however
  // much it has uploaded, so one process lasts through all rounds.
  pid_t seeder =
      spawn({"aria2c", "--seed-ratio=0.0", "--bt-seed-unverified=true", "--dir=" + dir + "/seed",
             "--listen-port=" + std::to_string(port), "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--no-conf=true", "--summary-interval=0", "-T", dir + "/game.kep"},
            dir + "/aria2.log");
  // Gives the seeder time to start listening before the first download connects.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> ratios;
  bool ok = seeder > 0;
  for (int round = 0; ok && round < kRounds; ++round)
  {
    // our storage writes into the game folder itself; libtorrent's under the torrent name
    double theirs = download(false, info, kep, KePath(dir + "/theirs"), source, port);
    double mine = download(true, info, kep, KePath(dir + "/ours"), source, port);
    if (theirs <= 0 || mine <= 0)
    {
      printf("round %d failed (default %.2f, ours %.2f)\n", round, theirs, mine);
      ok = false;
      break;
    }
    printf("round %d: default disk I/O %.2f s, in-place storage %.2f s (%.0f MiB)\n", round, theirs, mine, double(mib));
    // Both sides move the same bytes, so the inverse ratio of times is the ratio of throughputs:
    // 2.0 s for theirs and 2.5 s for ours give 0.8, below the goal.
    ratios.push_back(theirs / mine);
  }
  if (seeder > 0)
  {
    kill(seeder, SIGTERM);
    // Waits for the seeder to be gone before the folder it serves is deleted.
    waitpid(seeder, nullptr, 0);
  }
  run({"rm", "-rf", dir});
  if (!ok)
    return 1;
  std::sort(ratios.begin(), ratios.end());
  // Reached only when all three rounds succeeded, so index 1 is the median. The goal is only
  // printed: missing it does not change the exit status.
  printf("in-place storage throughput / default disk I/O: median %.2fx (goal >= %.1fx)\n", ratios[ratios.size() / 2], kGoal);
  return 0;
}
