#include "testing/testUtil.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/bt/testutil/btTestUtil.h"
#include "updater/downloader/kedProjectTestUtil.h"
#include <gtest/gtest.h>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <stdlib.h>
#include <thread>

namespace
{
namespace sp = lt;

// The shared-projects database lives under the home folder: keep it in a temporary one.
struct HomeInTemp
{
  testutil::TempDir home;
  std::string saved;
  HomeInTemp()
  {
    const char *h = getenv("HOME");
    // Copied at once, because the pointer getenv returns may stop being valid when setenv changes
    // the variable; a null becomes an empty string.
    saved = h ? h : "";
    setenv("HOME", home.path().c_str(), 1);
  }
  // The body runs before the members are destroyed, so HOME no longer names the temporary folder
  // when that object goes away.
  ~HomeInTemp() { setenv("HOME", saved.c_str(), 1); }
};

TEST(KedLoader, SessionStartsWithTheStoredOptions)
{
  HomeInTemp home;
  KedLoader *loader = bttest::new_test_loader();
  bttest::loopback_options(*loader);
  KedSessionStats stats;
  EXPECT_FALSE(loader->getSessionStats(&stats));
  loader->setUtp(false);
  loader->setDownloadLimit(1000000);
  loader->setUploadLimit(2000000);
  loader->setSilentLimits(0, 80);
  loader->setSilentMode(true);
  loader->setForceOutgoingEncryption(true);
  loader->setAllowedEncryptionLevel(1);
  loader->setHighbandCheckPeriod(0);
  EXPECT_EQ(loader->highbandCheckPeriod.load(), 60);
  // A download reads the limit its torrent gets before the session is made: the limit
  // the session is then made with.
  EXPECT_EQ(loader->connectionsLimit(), 50);
  lt::session *session = loader->getSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(loader->getSession(), session);
  lt::settings_pack s = session->get_settings();
  EXPECT_EQ(s.get_str(sp::settings_pack::user_agent), "keload/4.0.1.1");
  EXPECT_EQ(s.get_int(sp::settings_pack::connections_limit), 50);
  EXPECT_EQ(s.get_int(sp::settings_pack::download_rate_limit), 1000000);
  EXPECT_EQ(s.get_int(sp::settings_pack::upload_rate_limit), 2000000);
  EXPECT_FALSE(s.get_bool(sp::settings_pack::enable_outgoing_utp));
  EXPECT_FALSE(s.get_bool(sp::settings_pack::enable_dht));
  EXPECT_FALSE(s.get_bool(sp::settings_pack::enable_lsd));
  EXPECT_FALSE(s.get_bool(sp::settings_pack::enable_upnp));
  EXPECT_FALSE(s.get_bool(sp::settings_pack::enable_natpmp));
  EXPECT_EQ(s.get_int(sp::settings_pack::out_enc_policy), int(sp::settings_pack::pe_forced));
  EXPECT_EQ(s.get_int(sp::settings_pack::in_enc_policy), int(sp::settings_pack::pe_enabled));
  EXPECT_EQ(s.get_int(sp::settings_pack::allowed_enc_level), 1);
  EXPECT_EQ(s.get_int(sp::settings_pack::file_pool_size), 20);
  EXPECT_EQ(s.get_int(sp::settings_pack::alert_queue_size), 10000);
  EXPECT_EQ(uint32_t(s.get_int(sp::settings_pack::alert_mask)), 0x40025Bu);
  EXPECT_EQ(session->listen_port(), loader->firstPort.load());

  // changes reach the running session
  loader->setSilentLimits(3000, 10);
  loader->setSilentMode(true);
  loader->setDht(true);
  s = session->get_settings();
  EXPECT_EQ(s.get_int(sp::settings_pack::connections_limit), 10);
  EXPECT_EQ(loader->connectionsLimit(), 10);
  EXPECT_EQ(s.get_int(sp::settings_pack::download_rate_limit), 3000);
  // New silent limits wait for the next switch of the mode, in the session and here.
  loader->setSilentLimits(3000, 5);
  EXPECT_EQ(session->get_settings().get_int(sp::settings_pack::connections_limit), 10);
  EXPECT_EQ(loader->connectionsLimit(), 10);
  EXPECT_TRUE(s.get_bool(sp::settings_pack::enable_dht));
  loader->setDht(false);
  EXPECT_TRUE(loader->getSessionStats(&stats));
  loader->release();
}

// Two projects starting downloads together still share one session.
TEST(KedLoader, ConcurrentFirstUseCreatesOneSession)
{
  HomeInTemp home;
  KedLoader *loader = bttest::new_test_loader();
  bttest::loopback_options(*loader);
  // Each thread writes its own slot and both are joined before the reads, so the array needs no
  // lock.
  lt::session *seen[2] = {};
  std::thread a([&] { seen[0] = loader->getSession(); });
  std::thread b([&] { seen[1] = loader->getSession(); });
  a.join();
  b.join();
  // Without this check two null results would pass as equal.
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  loader->release();
}

// A download starts making the session while it reads its manifest: the action thread
// then gets that session, and a loader released while it is being made waits for it.
TEST(KedLoader, ConcurrentFirstUseWithTheSessionMadeAhead)
{
  HomeInTemp home;
  // The first round uses the session from another thread before release; the second releases at
  // once, possibly while the session is still being made.
  for (bool askAfter : {true, false})
  {
    KedLoader *loader = bttest::new_test_loader();
    bttest::loopback_options(*loader);
    loader->createSessionAhead();
    loader->createSessionAhead(); // once is enough
    if (askAfter)
    {
      lt::session *seen = nullptr;
      std::thread action([&] { seen = loader->getSession(); });
      action.join();
      EXPECT_NE(seen, nullptr);
      EXPECT_EQ(loader->getSession(), seen);
      EXPECT_TRUE(loader->hasSession());
    }
    // The loader must join its helper thread before going away: destroying a std::thread that is
    // still joinable ends the process.
    loader->release();
  }
}

// A new manifest is compared before the script asks for the download that follows it:
// the session is begun then, while the comparison runs.
TEST(KedLoader, ComparingANewManifestBeginsTheSession)
{
  HomeInTemp home;
  testutil::TempDir dir;
  kedtest::RecordingCB cb;
  KedLoader *loader = bttest::new_test_loader();
  bttest::loopback_options(*loader);
  IKestrun2DownloaderProject *p = loader->createProject("game", dir.path().c_str(), &cb);
  ASSERT_NE(p, nullptr);
  // hasSession only reads a flag, whereas getSession would create the session and spoil the check.
  // Creating a project must not start one.
  EXPECT_FALSE(loader->hasSession());
  p->compareKep();
  // Polled, since the session is made on a thread of its own and may not be ready when compareKep
  // returns.
  EXPECT_TRUE(kedtest::wait_for([&] { return loader->hasSession(); }));
  loader->release();
}

TEST(KedLoader, ProjectsKeyedByNameThenFolderCaseInsensitively)
{
  HomeInTemp home;
  testutil::TempDir dir;
  kedtest::RecordingCB cb;
  IKestrun2Downloader *loader = createKedLoader();
  IKestrun2DownloaderProject *a = loader->createProject("game", (dir.path() + "/Game").c_str(), &cb);
  ASSERT_NE(a, nullptr);
  // Only the folder's case differs, so the existing project comes back; on the next line the
  // name's case differs, which makes another key.
  EXPECT_EQ(loader->createProject("game", (dir.path() + "/GAME").c_str(), &cb), a);
  EXPECT_NE(loader->createProject("Game", (dir.path() + "/Game").c_str(), &cb), a);
  // An empty folder or a null callback yields no project.
  EXPECT_EQ(loader->createProject("game", "", &cb), nullptr);
  EXPECT_EQ(loader->createProject("game", dir.path().c_str(), nullptr), nullptr);
  loader->release();
}

TEST(KedLoader, ForcedPeersResolvedAndCopied)
{
  HomeInTemp home;
  KedLoader *loader = bttest::new_test_loader();
  loader->addForcedPeer("127.0.0.1", 6881);
  loader->addForcedPeer("127.0.0.1", 6881);
  loader->addForcedPeer("localhost", 7000);
  loader->addForcedPeer("name.that.does.not.resolve.invalid", 1);
  std::set<std::string> peers = loader->forcedPeers();
  // Four calls leave two entries: the repeated address collapses in the set, localhost is stored
  // as its resolved address, and the name that cannot resolve is dropped.
  EXPECT_EQ(peers, (std::set<std::string>{"127.0.0.1:6881", "127.0.0.1:7000"}));
  loader->release();
}
} // namespace
