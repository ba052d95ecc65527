// Demo step: a small game is seeded by a second BitTorrent session in this process on
// 127.0.0.1 and downloaded into the in-place storage; each file is printed as it
// moves from the manifest-contents cache into the game folder.
#include "demo/demoGame.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/bt/kedLoader.h"
#include <chrono>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_info.hpp>
#include <stdio.h>
#include <string>
#include <vector>

bool run_bt_download_demo(const std::string &workDir);

namespace
{
// The sizes vary against the 32768-byte pieces demo_make_manifest asks for: 150000 is four pieces
// plus 18928 bytes, 65536 is exactly two, and 1234 is a small part of one. The final check expects
// as many placed files as there are entries here.
const std::vector<DemoGameFile> kGame = {{"bin/game.exe", 150000, 12345},
                                         {"data/level1.pak", 400000, 12346},
                                         {"data/level2.pak", 65536, 12347},
                                         {"readme.txt", 1234, 12348}};
} // namespace

bool run_bt_download_demo(const std::string &workDir)
{
  printf("== BitTorrent download into the game folder ==\n");
  KePath base(workDir + "/bt_demo");
  KePath seedRoot(base, "seed"), game(base, "install"), cache(base, "install/game_kepcache");
  KePath kepPath(base, "game.kep");
  // The files go to seed/game, while the seeder later gets seed as its save path, because the
  // torrent's project name "game" supplies the last folder. The downloading side uses install
  // directly as its game folder.
  if (!demo_write_files(KePath(seedRoot, "game"), kGame) || !demo_make_manifest(KePath(seedRoot, "game"), kepPath, kGame))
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

  std::unique_ptr<lt::session> seeder = demo_seeder(kepPath, seedRoot);
  if (!seeder)
    return false;
  // The seeder listens on port 0, so the system picks a free port, and the real number has to be
  // asked for. It is needed for connect_peer, as DHT and local discovery are off.
  const int seedPort = seeder->listen_port();

  KeOwned<KedLoader> loader(new KedLoader(KePath(base, "home")));
  KedSessionTestOptions options;
  options.loopbackOnly = true;
  loader->setTestOptions(options);
  loader->setDht(false);
  loader->setLsd(false);
  loader->setListenPortRange(0, 0);
  lt::session *session = loader->getSession();
  LtStorageFiles files(&kep, &game, &cache);
  // The storage object is registered under the info hash before the torrent is added, so it can
  // already be found when the session starts on that torrent.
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
    // The 200 ms limit brings control back to the deadline test even when no alert arrives.
    session->wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert *> alerts;
    session->pop_alerts(&alerts);
    for (lt::alert *a : alerts)
    {
      // Each verified piece is handed to the storage object, which later yields completed files by
      // index. The alert pointers are valid only until the next pop_alerts, so they are used up
      // within this round.
      if (auto *p = lt::alert_cast<lt::piece_finished_alert>(a))
        files.onPieceVerified(static_cast<int>(p->piece_index));
      else if (lt::alert_cast<lt::torrent_finished_alert>(a))
        finished = true;
    }
    int index;
    // Runs after the whole batch of alerts, so files completed in the same round as the finished
    // alert are still taken out before the outer loop ends.
    while (files.popCompletedFile(index))
    {
      ++placed;
      printf("  in place: %s\n", info->files().file_path(lt::file_index_t(index)).c_str());
    }
  }
  bool same = true;
  for (const DemoGameFile &f : kGame)
  {
    std::vector<uint8_t> a, b;
    same = same && ke_read_file(KePath(KePath(seedRoot, "game"), f.path), a) && ke_read_file(KePath(game, f.path), b) && a == b;
  }
  // The loader is reset by hand because files was declared after it and would be destroyed first
  // on return, while the registry still holds its address.
  loader.reset();
  seeder.reset();
  printf("downloaded %zu files from 127.0.0.1:%d, %s\n", placed, seedPort, same ? "all equal to the seed" : "MISMATCH");
  return finished && same && placed == 4;
}
