/*
 * Tests the storage against real folders and manifests made by Python in a temporary directory.
 * They cover the entry file's name and content, lookup across two installations, removal of stale
 * entries, an empty home and repeated registration. Some go through the loader thread and poll for
 * its result, others call the loading methods directly.
 */
#include "updater/downloader/kedStorage.h"

#include <gtest/gtest.h>

#include "updater/core/keFiles.h"
#include "updater/core/keLogCapture.h"
#include "updater/downloader/kedProjectTestUtil.h"

using kedtest::wait_for;
using testutil::TempDir;

namespace
{
// Two installations of "game" with the same files, each with its manifest.
struct Installs
{
  TempDir d;
  std::string home = d.file("home");
  std::string one = d.file("One");
  std::string two = d.file("two");
  Installs()
  {
    // Both copies of f.bin hold the same 50 bytes and so share one hash, while their mtimes are
    // 1000 and 2000. The times are set before make_kep runs, so that the manifest can match the
    // disk.
    kedtest::py("for r,t in ((sys.argv[1],1000),(sys.argv[2],2000)):\n  os.makedirs(r+'/sub')\n"
                "  open(r+'/sub/f.bin','wb').write(b'f'*50)\n  os.utime(r+'/sub/f.bin',(t,t))\n"
                "  open(r+'/game.kep','wb').write(kepmaker.make_kep(r,['sub/f.bin']))\n",
                {one, two});
  }
};
} // namespace

TEST(KedStorage, EntryFileNamedBySha1OfTheFolderHoldsOnlyTheFolder)
{
  Installs in;
  KedStorage s{KePath(in.home)};
  s.registerFolder(KePath(in.one), "game");
  std::string sha = kedtest::py("print(hashlib.sha1(sys.argv[1].encode()).hexdigest(),end='')", {in.one});
  std::string entry = in.home + "/My Games/Vellmark/download/game/" + sha;
  ASSERT_TRUE(ke_file_exists(KePath(entry)));
  EXPECT_EQ(kedtest::py("print(kepmaker.bdecode(open(sys.argv[1],'rb').read()),end='')", {entry}), "{b'folder': b'" + in.one + "'}");
  // A marker: a rewrite by the second registerFolder would replace this old time.
  ke_set_file_mtime(KePath(entry), 1000);
  s.registerFolder(KePath(in.one), "game");
  EXPECT_EQ(ke_file_mtime(KePath(entry)), 1000);
}

TEST(KedStorage, FindsTheSameFileInAnotherInstallation)
{
  Installs in;
  KeLogCapture log;
  KedStorage s{KePath(in.home)};
  s.registerFolder(KePath(in.one), "game");
  s.registerFolder(KePath(in.two), "game");
  s.scanProject("game");
  // One file from each folder makes 2; the loader works in the background, so the test has to
  // poll.
  ASSERT_TRUE(wait_for([&] { return s.registeredFileCount() == 2; }));
  std::string hash = kedtest::py("print(hashlib.sha1(b'f'*50).hexdigest(),end='')");
  // The skipped folder compares without regard to case.
  EXPECT_EQ(s.findIdenticalFile(hash, KePath(in.d.file("ONE")), 50), in.two + "/sub/f.bin");
  EXPECT_EQ(s.findIdenticalFile(hash, KePath(in.two), 50), in.one + "/sub/f.bin");
  // Same hash, but the copy on disk has 50 bytes, not 51.
  EXPECT_EQ(s.findIdenticalFile(hash, KePath(in.two), 51), "");
  // The index still holds 1000 for this file, so a time of 5 rules out the one candidate left.
  ke_set_file_mtime(KePath(in.one + "/sub/f.bin"), 5);
  EXPECT_EQ(s.findIdenticalFile(hash, KePath(in.two), 50), "");
  EXPECT_EQ(s.findIdenticalFile("00", KePath(in.two), 50), "");
}

TEST(KedStorage, StaleEntryIsLoggedAndDeleted)
{
  Installs in;
  KedStorage s{KePath(in.home)};
  std::string gone = in.d.file("gone");
  // The folder was never created; registerFolder writes the entry without checking that it exists.
  s.registerFolder(KePath(gone), "game");
  KePath entry = s.entryPath(KePath(gone), "game");
  ASSERT_TRUE(ke_file_exists(entry));
  KeLogCapture log;
  s.loadProjectEntries("game");
  EXPECT_FALSE(ke_file_exists(entry));
  EXPECT_TRUE(log.contains("Folder " + gone + " from " + entry.str() + " doesn't exist or have no proper .kep file"));
}

TEST(KedStorage, NoHomeMeansNoDatabase)
{
  // Must come before the storage, whose constructor logs the message.
  KeLogCapture log;
  KedStorage s{KePath()};
  EXPECT_TRUE(log.contains(".kep DB folder not used"));
  s.registerFolder(KePath("/x"), "game");
  s.scanProject("game");
  EXPECT_EQ(s.findIdenticalFile("aa", KePath(), 1), "");
}

// The second call gets folder index 1, so its reference to sub/f.bin is no duplicate of the one
// under index 0, and the count reaches 2.
TEST(KedStorage, SameManifestTwiceAddsASecondFolder)
{
  Installs in;
  KedStorage s{KePath(in.home)};
  KeLogCapture log;
  EXPECT_TRUE(s.registerProjectFiles(KePath(in.one), KePath(in.one + "/game.kep")));
  EXPECT_TRUE(s.registerProjectFiles(KePath(in.one), KePath(in.one + "/game.kep")));
  EXPECT_EQ(log.count("Registered 1 files from " + in.one + "/game.kep"), 2u);
  EXPECT_EQ(s.registeredFileCount(), 2u);
}
