// The plugins on a real torrent: our web-seed fetcher downloads from nginx on loopback, a
// slowed casual seed alone at first, and the balancer's early check attaches the
// highband seed, which the fetcher asks too.
#include "updater/core/keFiles.h"
#include "updater/downloader/bt/kedTorrentPlugins.h"
#include "updater/downloader/bt/kedWebSeedFetcher.h"
#include "updater/downloader/bt/testutil/btTestUtil.h"
#include "updater/downloader/kedPluginTestUtil.h"
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_flags.hpp>

namespace
{
using namespace bttest;
using testutil::read_file;

// The parameters of the manifest's torrent, installed into `install` and started at once.
lt::add_torrent_params running_params(const std::string &kepBytes, const KePath &install)
{
  lt::add_torrent_params params;
  lt::error_code ec;
  params.ti = std::make_shared<lt::torrent_info>(kepBytes.data(), int(kepBytes.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  params.save_path = install.str();
  params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  return params;
}

TEST(KedTorrentPlugins, EarlyCheckAttachesTheHighbandSeedOnARealDownload)
{
  testutil::TempDir dir;
  const std::vector<SourceFile> game = {{"data/big.bin", 1 << 20, 7}, {"small.txt", 1000, 8}};
  const std::string kepPath = dir.file("game.kep");
  const std::string kepBytes = make_game(dir.file("src"), "game", game, 65536, kepPath);
  KedKepContent kep;
  ASSERT_TRUE(readKepManifest(KePath(kepPath), kep, 0));
  KePath install(dir.file("install")), cache;
  ke_create_folders(install);

  // /slow/ trickles at 16 KB/s; /fast/ is the highband seed.
  testutil::NginxServer nginx;
  const int port = testutil::free_tcp_port();
  ke_create_folders(KePath(dir.file("nginx")));
  const std::string src = dir.file("src");
  ASSERT_TRUE(nginx.start(dir.file("nginx"),
                          "server { listen 127.0.0.1:" + std::to_string(port) + ";\n" +
                            "  location /slow/game/1.0/ { alias " + src + "/; limit_rate 16k; }\n" +
                            "  location /fast/game/1.0/ { alias " + src + "/; } }",
                          port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  KedLoader *loader = bttest::new_test_loader();
  loopback_options(*loader);
  loader->addHttpSeed((base + "/slow/").c_str(), 1);
  loader->addHighbandSeed((base + "/fast/").c_str());
  loader->setSeedSpeeds(512 * 1024, 0);
  loader->setHighbandCheckPeriod(2);
  const std::string slowSeed = loader->seeds().nextCasualSeed("game", "1.0");
  ASSERT_FALSE(slowSeed.empty());

  KeLogCapture log;
  LtStorageFiles files(&kep, &install, &cache);
  lt::session *session = loader->getSession();
  lt::add_torrent_params params = running_params(kepBytes, install);
  ASSERT_TRUE(params.ti && params.ti->is_valid());
  KedTorrentPluginSettings settings;
  settings.project = "game";
  settings.version = "1.0";
  settings.registry = &loader->seeds();
  settings.balancer = ked_balancer_settings(*loader);
  settings.statsdEnabled = &loader->statsdEnabled;
  auto link = std::make_shared<KedTorrentPluginLink>();
  link->attach(slowSeed + "/");
  std::shared_ptr<const lt::torrent_info> info = params.ti;
  ked_add_torrent_plugins(params, settings, link);
  loader->storageRegistry().put(kep.infoHash, &files, {});
  lt::torrent_handle handle = session->add_torrent(std::move(params));
  KedWebSeedFetcher fetcher(handle, info, link, {});
  fetcher.start();

  PumpResult result = pump_until_finished(*session, handle, files);
  EXPECT_TRUE(result.finished);
  // libtorrent's "finished" leaves out the pieces the fetcher still has on their way:
  // the end is once they are verified too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((fetcher.busy() || !handle.status({}).is_finished) && std::chrono::steady_clock::now() < deadline)
  {
    session->wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert *> alerts;
    session->pop_alerts(&alerts);
    for (lt::alert *a : alerts)
      if (auto *p = lt::alert_cast<lt::piece_finished_alert>(a))
      {
        files.onPieceVerified(static_cast<int>(p->piece_index));
        fetcher.onPiecesVerified({static_cast<int>(p->piece_index)});
      }
  }
  EXPECT_FALSE(fetcher.busy());
  fetcher.stop();
  for (const SourceFile &f : game)
    EXPECT_TRUE(read_file(dir.file("install/" + f.path)) == read_file(src + "/game/" + f.path)) << f.path;
  EXPECT_NE(link->stats.load(), nullptr);
  const std::string access = nginx.accessLog();
  EXPECT_NE(access.find("GET /slow/game/1.0/game/"), std::string::npos) << access;
  EXPECT_NE(access.find("GET /fast/game/1.0/game/"), std::string::npos) << access;
  EXPECT_TRUE(log.contains("Turned on highband HTTP seed usage"));
  bool checked = false;
  for (const std::string &line : kedplugintest::take(log))
    checked |= line.rfind("After 2 sec downloading", 0) == 0 && line.find("less than minimal 512.0KB/s") != std::string::npos;
  EXPECT_TRUE(checked);
  session->remove_torrent(handle);
  loader->release();
}

// A loopback peer that answers the BitTorrent handshake for the torrent and then says
// nothing, as a peer that has no piece to offer yet: each connection it answered stays
// open while it runs. Other connections (the port probe) are closed.
const char *const SILENT_PEER_PY = "import socket, sys\n"
                                   "s = socket.socket()\n"
                                   "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                   "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                   "s.listen(8)\n"
                                   "held = []\n"
                                   "while True:\n"
                                   "    c, _ = s.accept()\n"
                                   "    data = b''\n"
                                   "    while len(data) < 68:\n"
                                   "        chunk = c.recv(68 - len(data))\n"
                                   "        if not chunk:\n"
                                   "            break\n"
                                   "        data += chunk\n"
                                   "    if len(data) == 68 and data[:20] == b'\\x13BitTorrent protocol':\n"
                                   "        # no extensions, the torrent's info-hash, a peer id of its own\n"
                                   "        c.sendall(data[:20] + bytes(8) + data[28:48] + b'-SP0001-silentpeer01')\n"
                                   "        held.append(c)\n"
                                   "    else:\n"
                                   "        c.close()\n";

// The statistics plugin counts the torrent's peers: the web-seed fetcher leaves out
// its look at libtorrent's queue only while the count says that no peer was there, so
// a peer must show in it before it can be asked for a piece and stay in it while it
// lives. A connection that never says which pieces it has (the launcher reaching
// itself through a tracker's list, a peer with nothing yet) is no such peer: counting
// it sent every batch of the fetcher to libtorrent's thread for the queue.
TEST(KedTorrentPlugins, CountsPeerConnectionsMadeAndStillThere)
{
  testutil::TempDir dir;
  const std::vector<SourceFile> game = {{"data/big.bin", 1 << 20, 7}};
  const std::string kepPath = dir.file("game.kep");
  const std::string kepBytes = make_game(dir.file("src"), "game", game, 65536, kepPath);
  KedKepContent kep;
  ASSERT_TRUE(readKepManifest(KePath(kepPath), kep, 0));
  add_pad_files(dir.file("src"), "game", kepBytes);
  testutil::ServerProcess seeder;
  const int port = start_aria2_seeder(seeder, dir.file("src"), kepPath, dir.file("aria2.log"));
  ASSERT_NE(port, 0);
  KePath install(dir.file("install")), cache;
  ke_create_folders(install);

  KedLoader *loader = bttest::new_test_loader();
  loopback_options(*loader);
  LtStorageFiles files(&kep, &install, &cache);
  loader->storageRegistry().put(kep.infoHash, &files, {});
  lt::add_torrent_params params = running_params(kepBytes, install);
  ASSERT_TRUE(params.ti && params.ti->is_valid());
  auto link = std::make_shared<KedTorrentPluginLink>();
  EXPECT_EQ(link->peersMade.load(), -1); // no plugin counts yet
  ked_add_torrent_plugins(params, KedTorrentPluginSettings(), link);
  lt::session *session = loader->getSession();
  // The silent peer below speaks the plain handshake only, on the seeder's address.
  lt::settings_pack plain;
  plain.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
  plain.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  session->apply_settings(plain);
  lt::torrent_handle handle = session->add_torrent(std::move(params));
  EXPECT_EQ(link->peersMade.load(), 0);
  EXPECT_EQ(link->peersLive.load(), 0);

  auto waitFor = [&](const std::function<bool()> &done)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
    {
      session->wait_for_alert(std::chrono::milliseconds(50));
      std::vector<lt::alert *> alerts;
      session->pop_alerts(&alerts);
    }
    return done();
  };
  const std::string silentScript = dir.file("silent_peer.py");
  ASSERT_TRUE(testutil::write_file(silentScript, SILENT_PEER_PY));
  const int silentPort = testutil::free_tcp_port();
  testutil::ServerProcess silent;
  ASSERT_TRUE(silent.start({"/usr/bin/python3", silentScript, std::to_string(silentPort)}, dir.file("silent.log")));
  ASSERT_TRUE(silent.waitForPort(silentPort));
  handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(silentPort)));
  auto silentConnected = [&]
  {
    std::vector<lt::peer_info> peers;
    handle.get_peer_info(peers);
    for (const lt::peer_info &p : peers)
      if (p.ip.port() == silentPort && !(p.flags & lt::peer_info::handshake))
        return true;
    return false;
  };
  ASSERT_TRUE(waitFor(silentConnected));
  EXPECT_EQ(link->peersMade.load(), 0);
  EXPECT_EQ(link->peersLive.load(), 0);

  handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(port)));
  EXPECT_TRUE(waitFor([&] { return link->peersMade.load() >= 1 && link->peersLive.load() >= 1; }))
      << link->peersMade.load() << " made, " << link->peersLive.load() << " there";
  const int64_t made = link->peersMade.load();
  session->remove_torrent(handle);
  EXPECT_TRUE(waitFor([&] { return link->peersLive.load() == 0; })) << link->peersLive.load() << " still there";
  EXPECT_EQ(link->peersMade.load(), made); // made stays counted
  loader->release();
}
} // namespace
