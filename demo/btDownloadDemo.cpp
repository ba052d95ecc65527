// Demo step: a small game is seeded by a second BitTorrent session in this process on
// 127.0.0.1 and downloaded into the in-place storage; each file is printed as it
// moves from the manifest-contents cache into the game folder.
#include "updater/core/keFiles.h"
#include "updater/downloader/bt/kedLoader.h"
#include <chrono>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <spawn.h>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

bool run_bt_download_demo(const std::string &workDir);

namespace
{
const char *const PYTHON = "/usr/bin/python3";
const char *const kFiles[] = {"bin/game.exe", "data/level1.pak", "data/level2.pak", "readme.txt"};
const size_t kSizes[] = {150000, 400000, 65536, 1234};

bool write_game(const KePath &root)
{
  uint32_t x = 12345;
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

std::unique_ptr<lt::session> make_seeder()
{
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_int(lt::settings_pack::alert_mask, 0);
  return std::make_unique<lt::session>(lt::session_params(std::move(pack)));
}
} // namespace

bool run_bt_download_demo(const std::string &workDir)
{
  printf("== BitTorrent download into the game folder ==\n");
  KePath base(workDir + "/bt_demo");
  KePath seedRoot(base, "seed"), game(base, "install"), cache(base, "install/game_kepcache");
  KePath kepPath(base, "game.kep");
  if (!write_game(KePath(seedRoot, "game")) || !make_manifest(KePath(seedRoot, "game").str(), kepPath.str()))
  {
    printf("could not write the demo game\n");
    return false;
  }
  KedKepContent kep;
  std::vector<uint8_t> kepBytes;
  if (!readKepManifest(kepPath, kep, 0) || !ke_read_file(kepPath, kepBytes) || !ke_create_folders(game))
    return false;
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(reinterpret_cast<const char *>(kepBytes.data()), int(kepBytes.size()), ec);
  if (ec)
    return false;

  std::unique_ptr<lt::session> seeder = make_seeder();
  lt::add_torrent_params seed;
  seed.ti = info;
  seed.save_path = seedRoot.str();
  seed.flags |= lt::torrent_flags::seed_mode;
  seeder->add_torrent(seed);
  const int seedPort = seeder->listen_port();

  KedLoader *loader = new KedLoader(KePath(base, "home"));
  KedSessionTestOptions options;
  options.loopbackOnly = true;
  loader->setTestOptions(options);
  loader->setDht(false);
  loader->setLsd(false);
  loader->setListenPortRange(0, 0);
  lt::session *session = loader->getSession();
  LtStorageFiles files(&kep, &game, &cache);
  loader->storageRegistry().put(kep.infoHash, &files);
  lt::add_torrent_params params;
  params.ti = info;
  params.save_path = game.str();
  lt::torrent_handle handle = session->add_torrent(params);
  handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(seedPort)));

  size_t placed = 0;
  bool finished = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!finished && std::chrono::steady_clock::now() < until)
  {
    session->wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert *> alerts;
    session->pop_alerts(&alerts);
    for (lt::alert *a : alerts)
    {
      if (auto *p = lt::alert_cast<lt::piece_finished_alert>(a))
        files.onPieceVerified(static_cast<int>(p->piece_index));
      else if (lt::alert_cast<lt::torrent_finished_alert>(a))
        finished = true;
    }
    int index;
    while (files.popCompletedFile(index))
    {
      ++placed;
      printf("  in place: %s\n", info->files().file_path(lt::file_index_t(index)).c_str());
    }
  }
  bool same = true;
  for (const char *f : kFiles)
  {
    std::vector<uint8_t> a, b;
    same = same && ke_read_file(KePath(KePath(seedRoot, "game"), f), a) && ke_read_file(KePath(game, f), b) && a == b;
  }
  loader->release();
  seeder.reset();
  printf("downloaded %zu files from 127.0.0.1:%d, %s\n", placed, seedPort, same ? "all equal to the seed" : "MISMATCH");
  return finished && same && placed == 4;
}
