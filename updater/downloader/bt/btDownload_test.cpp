// Downloads into the in-place storage from real sources on loopback: an aria2c
// seeder reached as a forced peer, and nginx as a web seed.
#include <gtest/gtest.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_flags.hpp>
#include "updater/core/keFiles.h"
#include "updater/downloader/bt/btTestUtil.h"

namespace
{
using namespace bttest;
using testutil::read_file;
using testutil::TempDir;

const std::vector<SourceFile> kGame = {
  {"data/a.bin", 100000, 1}, {"data/b.bin", 65536, 2}, {"c.txt", 777, 3}, {"sub/dir/d.bin", 300001, 4}};
const int kPieceLength = 32768;

struct Fixture
{
  TempDir dir;
  std::string kepBytes;
  std::string kepPath;
  KedKepContent kep;
  KePath game, cache;
  Fixture()
  {
    kepPath = dir.file("game.kep");
    kepBytes = make_game(dir.file("src"), "game", kGame, kPieceLength, kepPath);
    EXPECT_TRUE(readKepManifest(KePath(kepPath), kep, 0));
    game = KePath(dir.file("install"));
    ke_create_folders(game);
  }
  lt::torrent_handle add(lt::session &session, LtStorageRegistry &registry, LtStorageFiles &files,
                         std::vector<uint8_t> resume = {})
  {
    lt::add_torrent_params params;
    if (!resume.empty())
    {
      lt::error_code ec;
      params = lt::read_resume_data({reinterpret_cast<const char *>(resume.data()), int(resume.size())}, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    lt::error_code ec;
    params.ti = std::make_shared<lt::torrent_info>(kepBytes.data(), int(kepBytes.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
    params.save_path = game.str();
    params.flags &= ~lt::torrent_flags::auto_managed;
    params.flags &= ~lt::torrent_flags::paused;
    registry.put(kep.infoHash, &files, resume);
    return session.add_torrent(std::move(params));
  }
  void expectInstalled()
  {
    for (const SourceFile &f : kGame)
    {
      EXPECT_EQ(read_file(dir.file("install/" + f.path)), read_file(dir.file("src/game/" + f.path))) << f.path;
      EXPECT_EQ(ke_file_mtime(KePath(game, f.path)), 1600000000 + f.seed) << f.path;
    }
  }
};

TEST(BtDownload, FromAria2SeederIntoEmptyFolder)
{
  Fixture fx;
  add_pad_files(fx.dir.file("src"), "game", fx.kepBytes);
  testutil::ServerProcess seeder;
  int port = start_aria2_seeder(seeder, fx.dir.file("src"), fx.kepPath, fx.dir.file("aria2.log"));
  ASSERT_NE(port, 0);
  fx.cache = KePath(fx.dir.file("install/game_kepcache"));
  LtStorageFiles files(&fx.kep, &fx.game, &fx.cache);
  KedLoader *loader = new KedLoader();
  loopback_options(*loader);
  lt::session *session = loader->getSession();
  lt::torrent_handle handle = fx.add(*session, loader->storageRegistry(), files);
  handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(port)));
  PumpResult result = pump_until_finished(*session, handle, files);
  EXPECT_TRUE(result.finished);
  fx.expectInstalled();
  std::vector<int> sorted = result.completedFiles;
  std::sort(sorted.begin(), sorted.end());
  // torrent indices of the four files: pads follow a.bin and c.txt
  EXPECT_EQ(sorted, (std::vector<int>{0, 2, 3, 5}));
  EXPECT_EQ(testutil::run_process({"find", fx.cache.str(), "-type", "f"}).out, "");
  loader->release();
}

TEST(BtDownload, FromNginxWebSeedWithoutCache)
{
  Fixture fx;
  testutil::NginxServer nginx;
  int port = testutil::free_tcp_port();
  ke_create_folders(KePath(fx.dir.file("nginx")));
  ASSERT_TRUE(nginx.start(fx.dir.file("nginx"),
                          "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + fx.dir.file("src") + "; }", port));
  LtStorageFiles files(&fx.kep, &fx.game, &fx.cache);
  KedLoader *loader = new KedLoader();
  loopback_options(*loader);
  lt::session *session = loader->getSession();
  lt::torrent_handle handle = fx.add(*session, loader->storageRegistry(), files);
  handle.add_url_seed("http://127.0.0.1:" + std::to_string(port) + "/");
  PumpResult result = pump_until_finished(*session, handle, files);
  EXPECT_TRUE(result.finished);
  for (const SourceFile &f : kGame)
    EXPECT_EQ(read_file(fx.dir.file("install/" + f.path)), read_file(fx.dir.file("src/game/" + f.path))) << f.path;
  EXPECT_TRUE(result.completedFiles.empty());
  EXPECT_NE(nginx.accessLog().find("GET /game/sub/dir/d.bin"), std::string::npos) << nginx.accessLog();
  loader->release();
}
} // namespace
