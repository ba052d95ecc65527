/*
 * Runs script calls against a real downloader and checks its state, so the argument conversion and
 * the forwarding are tested together. The fixture publishes its loader through the global launcher
 * state, which is where the natives look it up on each call. Scripts therefore have to run between
 * SetUp and TearDown.
 */
#include <gtest/gtest.h>

#include <climits>

#include "launcher/host/natives/versionNatives.h"
#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/script/hostTestUtil.h"
#include "script/stdlib/sdErrorReport.h"
#include "testing/testUtil.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/bt/kedLoader.h"

namespace
{
// The switches against the launcher's real downloader, read back from it.
class DownloaderSwitchNatives : public hosttest::ScriptVmTest
{
protected:
  void SetUp() override
  {
    // The base set-up comes first because the two registrations below need its `vm`.
    ScriptVmTest::SetUp();
    svmstd_set_default_error_handlers(vm);
    registerDownloaderSwitchNatives(vm);
    loader.reset(new KedLoader(KePath(dir.path())));
    launcherVersionState().downloader = loader.get();
  }
  void TearDown() override
  {
    // The global holds a plain pointer, so it is cleared before the loader it points to is
    // released.
    launcherVersionState().downloader = nullptr;
    loader.reset();
    ScriptVmTest::TearDown();
  }
  std::string textOf(const std::string &expression)
  {
    Sdbind::Object v = run("return (" + expression + ").tostring()");
    Sdbind::StringArg s = v.toStringArg();
    return std::string(s.chars, size_t(s.length));
  }

  testutil::TempDir dir;
  KeOwned<KedLoader> loader;
};

TEST_F(DownloaderSwitchNatives, SwitchesReadBackFromTheLoader)
{
  // The switches take truthiness, so 0 and null turn them off like false. The fractional limit
  // loses its fraction: 65536.9 arrives as 65536.
  run("::setDHT(false); ::setPeerExchange(0); ::setUTP(null)\n"
      "::setDownloadLimit(1048576); ::setUploadLimit(65536.9); ::setForeignCdnTimeout(45)");
  EXPECT_FALSE(loader->dht);
  EXPECT_FALSE(loader->peerExchange);
  EXPECT_FALSE(loader->utp);
  EXPECT_EQ(loader->downloadLimit.load(), 1048576u);
  EXPECT_EQ(loader->uploadLimit.load(), 65536u);
  EXPECT_EQ(loader->foreignCdnTimeout.load(), 45);
  run("::setDHT(true); ::setPeerExchange(\"yes\"); ::setUTP(1)");
  EXPECT_TRUE(loader->dht);
  EXPECT_TRUE(loader->peerExchange);
  EXPECT_TRUE(loader->utp);
}

TEST_F(DownloaderSwitchNatives, ForcedPeersAndSeeds)
{
  // Port 0 or an empty host never reaches the downloader.
  EXPECT_EQ(textOf("::forceAddPeer(\"127.0.0.1\", 0)"), "false");
  // The port is valid here, so the empty host alone causes the refusal.
  EXPECT_EQ(textOf("::forceAddPeer(\"\", 6881)"), "false");
  EXPECT_TRUE(loader->forcedPeers().empty());
  EXPECT_EQ(textOf("::forceAddPeer(\"127.0.0.1\", 6881)"), "true");
  EXPECT_EQ(loader->forcedPeers(), (std::set<std::string>{"127.0.0.1:6881"}));

  run("::forceHttpSeed(\"http://127.0.0.1/a/\"); ::forceHttpSeed([\"http://127.0.0.1/b/\", 5]); ::forceHttpSeed(7)");
  // Three forced seeds (the integer element by its text), and nothing for a lone integer.
  EXPECT_EQ(loader->seeds().tierOf(0), -1);
  EXPECT_EQ(loader->seeds().tierOf(1), -1);
  EXPECT_EQ(loader->seeds().tierOf(2), -1);
  // Index 3 would hold a fourth seed, had the lone 7 been added.
  EXPECT_EQ(loader->seeds().tierOf(3), INT32_MIN);
}
} // namespace
