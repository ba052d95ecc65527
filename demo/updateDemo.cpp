// Demo step: an installed game moves to its next manifest, then is cleaned and removed.
// Version 1.0 is installed; version 2.0 changes one file, renames one and drops one. A
// second BitTorrent session in this process seeds 2.0 on 127.0.0.1. The project compares
// the manifests (the renamed file is moved, the obsolete files listed), updates (only
// the changed file comes over the network), purifies junk by masks and uninstalls.
#include "updater/core/keFiles.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedQuietProjectCB.h"
#include <chrono>
#include <functional>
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

bool run_update_demo(const std::string &workDir);

namespace
{
const char *const PYTHON = "/usr/bin/python3";
const int64_t kTime = 1700000000;

struct DemoFile
{
  const char *path;
  size_t size;
  uint32_t seed;
};
const DemoFile kV1[] = {
    {"bin/game.exe", 200000, 1}, {"data/level1.pak", 300000, 2}, {"data/level2.pak", 150000, 3}, {"readme.txt", 1234, 4}};
// level1.pak changes, level2.pak becomes level2b.pak, readme.txt is dropped.
const DemoFile kV2[] = {{"bin/game.exe", 200000, 1}, {"data/level1.pak", 300000, 22}, {"data/level2b.pak", 150000, 3}};

bool write_files(const KePath &root, const DemoFile *files, size_t count)
{
  for (size_t i = 0; i < count; ++i)
  {
    uint32_t x = files[i].seed;
    std::vector<uint8_t> bytes(files[i].size);
    for (uint8_t &b : bytes)
      b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    KePath path(root, files[i].path);
    if (!ke_create_folders(path.parent()) || !ke_write_file(path, bytes) || !ke_set_file_mtime(path, kTime + files[i].seed))
      return false;
  }
  return true;
}

bool make_manifest(const KePath &root, const KePath &out, const char *version, const DemoFile *files, size_t count)
{
  std::string tool = std::string(ORVAN_SOURCE_DIR) + "/testdata/kep/kepmaker.py";
  std::vector<std::string> args = {PYTHON,           tool,    "--root",    root.str(), "--out",     out.str(),
                                   "--piece-length", "32768", "--project", "game",     "--version", version};
  for (size_t i = 0; i < count; ++i)
    args.push_back(files[i].path);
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

std::string joined(IKestrun2Strings *files)
{
  std::string s;
  for (uint32_t i = 0; files && i < files->count(); ++i)
    s += (i ? ", " : "") + std::string(files->get(i));
  return s;
}

class PrintingCB final : public KedQuietProjectCB
{
public:
  bool done = false, obsoleteSeen = false, purified = false, uninstalled = false, terminated = false;
  std::string toDownload;
  void onStatus(int state, int previous) override { printf("  state %d (was %d)\n", state, previous); }
  void onTerminated() override
  {
    printf("  stopped\n");
    terminated = true;
  }
  void onDownloadDone() override
  {
    printf("  update done\n");
    done = true;
  }
  void onUninstallDone() override
  {
    printf("  uninstall done\n");
    uninstalled = true;
  }
  void onPurifyDone() override
  {
    printf("  purify done\n");
    purified = true;
  }
  void onError(int code) override { printf("  error %d\n", code); }
  void onFilesToDownload(IKestrun2Strings *files) override
  {
    toDownload = joined(files);
    printf("  files to fetch: %s\n", toDownload.c_str());
  }
  void onDownloadSize(int64_t toFetch, int64_t total) override
  {
    printf("  %lld of %lld bytes to fetch\n", (long long)toFetch, (long long)total);
  }
  void onObsoleteFiles(IKestrun2Strings *files) override
  {
    printf("  obsolete files: %s\n", files ? joined(files).c_str() : "(no previous manifest)");
    obsoleteSeen = true;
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

bool same_files(const KePath &a, const KePath &b, const DemoFile *files, size_t count)
{
  for (size_t i = 0; i < count; ++i)
  {
    std::vector<uint8_t> x, y;
    if (!ke_read_file(KePath(a, files[i].path), x) || !ke_read_file(KePath(b, files[i].path), y) || x != y)
      return false;
  }
  return true;
}
} // namespace

bool run_update_demo(const std::string &workDir)
{
  printf("== An installed game updated to its next manifest, purified and uninstalled ==\n");
  KePath base(workDir + "/update_demo");
  KePath seedGame(KePath(base, "seed"), "game"), game(base, "game");
  KePath kepPath(game, "game.kep");
  if (!write_files(game, kV1, 4) || !make_manifest(game, ked_old_kep_path(kepPath), "1.0", kV1, 4) ||
      !write_files(seedGame, kV2, 3) || !make_manifest(seedGame, kepPath, "2.0", kV2, 3))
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
  seed.save_path = seedGame.parent().str();
  seed.flags |= lt::torrent_flags::seed_mode;
  seeder.add_torrent(seed);

  KedLoader *loader = new KedLoader(KePath(base, "home"));
  KedSessionTestOptions options;
  options.loopbackOnly = true;
  loader->setTestOptions(options);
  loader->setDht(false);
  loader->setLsd(false);
  loader->setListenPortRange(0, 0);
  loader->addForcedPeer("127.0.0.1", seeder.listen_port());
  PrintingCB cb;
  IKestrun2DownloaderProject *project = loader->createProject("game", game.c_str(), &cb);
  project->setKepCacheFolder("game_kepcache");

  printf("-- compare 1.0 with 2.0\n");
  project->compareKep();
  bool compared = poll_until(project, [&] { return cb.obsoleteSeen; });

  printf("-- update\n");
  project->update();
  bool updated = poll_until(project, [&] { return cb.done; });
  bool same = same_files(seedGame, game, kV2, 3);
  bool onlyChanged = cb.toDownload == "data/level1.pak";
  bool dropped = !ke_file_exists(KePath(game, "readme.txt"));
  printf("game files %s; fetched %s; readme.txt %s\n", same ? "all equal to 2.0" : "MISMATCH",
         onlyChanged ? "only the changed file" : "MORE THAN THE CHANGED FILE", dropped ? "deleted" : "STILL THERE");
  // the update goes on seeding until stopped
  project->stop();
  poll_until(project, [&] { return cb.terminated; });

  printf("-- purify by masks (crash dumps and logs)\n");
  ke_write_text_file(KePath(game, "crash.tmp"), "dump");
  ke_create_folders(KePath(game, "logs"));
  ke_write_text_file(KePath(game, "logs/launcher.log"), "log");
  const char *masks[] = {"*.tmp", "logs/*"};
  project->purifyEx(masks, 2, nullptr, 0);
  bool purified = poll_until(project, [&] { return cb.purified; });
  bool junkGone = !ke_file_exists(KePath(game, "crash.tmp")) && !ke_file_exists(KePath(game, "logs/launcher.log"));
  printf("junk %s, game files %s\n", junkGone ? "removed" : "STILL THERE",
         same_files(seedGame, game, kV2, 3) ? "kept" : "DAMAGED");

  printf("-- uninstall\n");
  project->uninstall();
  bool uninstalled = poll_until(project, [&] { return cb.uninstalled; });
  bool gone = true;
  for (const DemoFile &f : kV2)
    gone = gone && !ke_file_exists(KePath(game, f.path));
  printf("game files %s\n", gone ? "removed" : "STILL THERE");
  loader->release();
  return compared && updated && same && onlyChanged && dropped && purified && junkGone && uninstalled && gone;
}
