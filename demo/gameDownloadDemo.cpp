// Demo step: the downloader installs a small game the way the launcher asks for it.
// A second BitTorrent session in this process seeds it on 127.0.0.1; a polling
// project downloads it through KedProject::download (rate-limited so it can be
// stopped half way), printing its messages; the second download starts from the
// resume data the stop saved.
#include "updater/core/keFiles.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedQuietProjectCB.h"
#include <chrono>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <spawn.h>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char **environ;

bool run_game_download_demo(const std::string &workDir);

namespace
{
const char *const PYTHON = "/usr/bin/python3";
const char *const kFiles[] = {"bin/game.exe", "data/level1.pak", "data/level2.pak", "readme.txt"};
const size_t kSizes[] = {300000, 500000, 200000, 1234};
const unsigned kSlowRate = 150000;

bool write_game(const KePath &root)
{
  uint32_t x = 777;
  for (size_t i = 0; i < 4; ++i)
  {
    std::vector<uint8_t> bytes(kSizes[i]);
    for (uint8_t &b : bytes)
      b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    KePath path(root, kFiles[i]);
    if (!ke_create_folders(path.parent()) || !ke_write_file(path, bytes))
      return false;
  }
  return true;
}

bool make_manifest(const std::string &root, const std::string &out)
{
  std::string tool = std::string(ORVAN_SOURCE_DIR) + "/testdata/kep/kepmaker.py";
  std::vector<std::string> args = {PYTHON, tool, "--root", root, "--out", out, "--piece-length", "32768", "--project", "game"};
  for (const char *f : kFiles)
    args.push_back(f);
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, PYTHON, nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Prints what the project reports; the main thread polls it.
class PrintingCB final : public KedQuietProjectCB
{
public:
  int lastDecile = -1;
  bool done = false, terminated = false;
  void onStatus(int state, int previous) override { printf("  state %d (was %d)\n", state, previous); }
  void onProgress(float p) override
  {
    if (int(p / 10) != lastDecile)
      printf("  progress %.0f%%\n", double(p));
    lastDecile = int(p / 10);
  }
  void onPackComplete(const char *pack) override { printf("  pack complete: %s\n", pack); }
  void onFileDone(const char *path, int, int *) override { printf("  file done: %s\n", path); }
  void onTerminated() override
  {
    printf("  stopped\n");
    terminated = true;
  }
  void onDownloadDone() override
  {
    printf("  download done\n");
    done = true;
  }
  void onError(int code) override { printf("  error %d\n", code); }
  void onFilesToDownload(IKestrun2Strings *files) override { printf("  %u files to download\n", files->count()); }
  void onDownloadSize(int64_t toDownload, int64_t total) override
  {
    printf("  %lld of %lld bytes to fetch\n", (long long)toDownload, (long long)total);
  }
  bool wantsPolling() override { return true; }
};

bool poll_until(IKestrun2DownloaderProject *project, const std::function<bool()> &done)
{
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until)
  {
    while (project->poll())
    {
    }
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
} // namespace

bool run_game_download_demo(const std::string &workDir)
{
  printf("== A game installed through a downloader project, stopped and resumed ==\n");
  KePath base(workDir + "/game_download_demo");
  KePath seedRoot(base, "seed"), game(base, "game");
  KePath kepPath(game, "game.kep");
  if (!write_game(KePath(seedRoot, "game")) || !ke_create_folders(game) ||
      !make_manifest(KePath(seedRoot, "game").str(), kepPath.str()))
  {
    printf("could not write the demo game\n");
    return false;
  }
  std::vector<uint8_t> kepBytes;
  if (!ke_read_file(kepPath, kepBytes))
    return false;
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(reinterpret_cast<const char *>(kepBytes.data()), int(kepBytes.size()), ec);
  if (ec)
    return false;
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  for (auto s : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd, lt::settings_pack::enable_upnp,
                 lt::settings_pack::enable_natpmp})
    pack.set_bool(s, false);
  pack.set_int(lt::settings_pack::alert_mask, 0);
  lt::session seeder{lt::session_params(std::move(pack))};
  lt::add_torrent_params seed;
  seed.ti = info;
  seed.save_path = seedRoot.str();
  seed.flags |= lt::torrent_flags::seed_mode;
  seeder.add_torrent(seed);

  // Installations of this demo alone: a game left by another run would be copied
  // instead of downloaded.
  KedLoader *loader = new KedLoader(KePath(base, "home"));
  KedSessionTestOptions options;
  options.loopbackOnly = true;
  loader->setTestOptions(options);
  loader->setDht(false);
  loader->setLsd(false);
  loader->setListenPortRange(0, 0);
  loader->addForcedPeer("127.0.0.1", seeder.listen_port());
  loader->setDownloadLimit(kSlowRate);
  PrintingCB cb;
  IKestrun2DownloaderProject *project = loader->createProject("game", game.c_str(), &cb);
  project->setKepCacheFolder("game_kepcache");
  printf("-- first download, slowed down and stopped half way\n");
  project->download();
  KedNetStatus net;
  bool halfWay = poll_until(project, [&] { return project->getNetStatus(&net) && net.downloaded > 400000; });
  project->stop();
  bool stopped = poll_until(project, [&] { return cb.terminated; });
  bool saved = ke_file_exists(KePath(kepPath.str() + ".resume"));
  printf("-- stopped after %lld bytes; resume data %s\n", (long long)net.downloaded, saved ? "saved" : "MISSING");

  printf("-- second download, from the resume data\n");
  loader->setDownloadLimit(0);
  cb.lastDecile = -1;
  project->download();
  bool finished = poll_until(project, [&] { return cb.done && project->getState() == 6; });
  bool same = true;
  for (const char *f : kFiles)
  {
    std::vector<uint8_t> a, b;
    same = same && ke_read_file(KePath(KePath(seedRoot, "game"), f), a) && ke_read_file(KePath(game, f), b) && a == b;
  }
  loader->release();
  printf("game files %s\n", same ? "all equal to the seed" : "MISMATCH");
  return halfWay && stopped && saved && finished && same;
}
