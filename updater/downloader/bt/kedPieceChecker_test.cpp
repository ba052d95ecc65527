// The piece checker against pieces hashed by Python's hashlib, and the obsolete-file
// clean-up of a finished download around symbolic links.
#include "updater/core/keFiles.h"
#include "updater/downloader/bt/kedDownload.h"
#include "updater/downloader/bt/kedPieceChecker.h"
#include "updater/downloader/kedProjectTestUtil.h"
#include "testing/testUtil.h"
#include <gtest/gtest.h>
#include <libtorrent/torrent_info.hpp>
#include <unistd.h>

namespace
{
using testutil::TempDir;


// Two files, the first followed by a pad file; the manifest tool hashes the pieces.
struct Torrent
{
  TempDir dir;
  std::shared_ptr<lt::torrent_info> info;
  Torrent()
  {
    testutil::ProcessResult r = testutil::run_python(R"(
import os, random, sys
sys.path.insert(0, sys.argv[1])
import kepmaker
root = os.path.join(sys.argv[2], "src")
os.makedirs(os.path.join(root, "d"))
open(os.path.join(root, "a.bin"), "wb").write(random.Random(1).randbytes(40000))
open(os.path.join(root, "d", "b.bin"), "wb").write(random.Random(2).randbytes(20000))
open(os.path.join(sys.argv[2], "t.kep"), "wb").write(kepmaker.make_kep(root, ["a.bin", "d/b.bin"], piece_length=16384))
)",
                                                     {testutil::source_dir() + "/testdata/kep", dir.path()});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::string bytes = testutil::read_file(dir.file("t.kep"));
    lt::error_code ec;
    info = std::make_shared<lt::torrent_info>(bytes.data(), int(bytes.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
};

// pieces: a.bin 0..2 (its last piece padded), b.bin 3..4 (the torrent's short last piece)
TEST(KedPieceChecker, PiecesOfGameFolderCacheAndDamagedFiles)
{
  Torrent t;
  ASSERT_EQ(t.info->num_pieces(), 5);
  KePath game(t.dir.file("src")), cache(t.dir.file("cache")), empty;
  {
    KedPieceChecker checker(*t.info, game, empty);
    for (int p = 0; p < 5; ++p)
      EXPECT_TRUE(checker.checkPiece(p)) << p;
    EXPECT_FALSE(checker.checkPiece(5));
    EXPECT_FALSE(checker.checkPiece(-1));
  }
  // a file only in the cache folder is checked there
  ASSERT_TRUE(ke_rename_file(KePath(game, "d/b.bin"), KePath(cache, "d/b.bin"), true));
  {
    KedPieceChecker checker(*t.info, game, cache);
    EXPECT_TRUE(checker.checkPiece(3));
    EXPECT_TRUE(checker.checkPiece(4));
    KedPieceChecker noCache(*t.info, game, empty);
    EXPECT_FALSE(noCache.checkPiece(3));
  }
  // a short file fails its last pieces only; a flipped byte fails its piece only
  ASSERT_TRUE(ked_truncate_file(KePath(cache, "d/b.bin"), 17000));
  std::string a = testutil::read_file(t.dir.file("src/a.bin"));
  a[20000] ^= 1;
  ASSERT_TRUE(testutil::write_file(t.dir.file("src/a.bin"), a));
  KedPieceChecker checker(*t.info, game, cache);
  const bool expected[] = {true, false, true, true, false};
  for (int p = 0; p < 5; ++p)
    EXPECT_EQ(checker.checkPiece(p), expected[p]) << p;
}

// The clean-up moves a link that matches a mask as an entry of its own and never
// walks through it into the folder it points at.
TEST(KedDownloadCleanup, SymbolicLinksAreMovedNotEntered)
{
  TempDir d;
  std::string game = d.file("game"), outside = d.file("outside");
  ASSERT_TRUE(ke_create_folders(KePath(game + "/data")));
  ASSERT_TRUE(ke_create_folders(KePath(outside)));
  ASSERT_TRUE(testutil::write_file(outside + "/precious.dat", "keep me"));
  ASSERT_TRUE(testutil::write_file(game + "/data/keep.dat", "listed"));
  ASSERT_TRUE(testutil::write_file(game + "/data/old.dat", "obsolete"));
  ASSERT_EQ(symlink(outside.c_str(), (game + "/data/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (game + "/linked").c_str()), 0);
  ASSERT_EQ(symlink(game.c_str(), (game + "/data/loop").c_str()), 0);
  kedtest::RecordingCB cb;
  KedProject project(nullptr, "game", game.c_str(), &cb);
  project.addCleanupMask("*");
  KedProject::Download download(&project);
  download.removeObsoleteIn(KePath(game), {KePath("data/keep.dat")}, nullptr);
  EXPECT_EQ(testutil::read_file(outside + "/precious.dat"), "keep me");
  EXPECT_TRUE(ke_file_exists(KePath(game + "/data/keep.dat")));
  EXPECT_FALSE(ke_file_exists(KePath(game + "/data/old.dat")));
  struct stat st;
  EXPECT_NE(lstat((game + "/linked").c_str(), &st), 0);
  EXPECT_NE(lstat((game + "/data/link").c_str(), &st), 0);
  // the links went into ".obsolete" (which the project's clean-up thread may empty
  // meanwhile, removing links as links): what they pointed at is untouched
  EXPECT_TRUE(ke_file_exists(KePath(outside + "/precious.dat")));
}
} // namespace
