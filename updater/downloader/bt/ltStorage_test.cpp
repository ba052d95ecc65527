#include "updater/core/keFiles.h"
#include "updater/downloader/bt/btTestUtil.h"
#include "updater/downloader/bt/ltStorage.h"
#include <gtest/gtest.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

namespace
{
using testutil::read_file;
using testutil::TempDir;

KedKepContent manifest_of_sizes(const std::vector<int64_t> &sizes, int32_t pieceLength)
{
  KedKepContent kep;
  kep.pieceLength = pieceLength;
  kep.infoHash.assign(20, 1);
  for (size_t i = 0; i < sizes.size(); ++i)
  {
    KedKepContent::File f;
    f.path = KePath("dir/f" + std::to_string(i));
    f.size = sizes[i];
    kep.files.push_back(f);
  }
  return kep;
}

struct MapCase
{
  std::vector<int64_t> sizes;
  std::vector<int32_t> torrentFiles;
  int pieces;
};

TEST(LtStorageFiles, PieceMapsAndPadEntries)
{
  const MapCase cases[] = {
      {{40, 16}, {0, -1, 1}, 4},     // 40 = 2.5 pieces: a pad follows
      {{32, 5}, {0, 1}, 3},          // whole pieces: no pad
      {{5, 0, 7}, {0, -1, 1, 2}, 2}, // an empty file takes no piece
      {{20, 20}, {0, -1, 1}, 4},     // the last record never gets a pad
  };
  for (const MapCase &c : cases)
  {
    KedKepContent kep = manifest_of_sizes(c.sizes, 16);
    KePath game("/nonexistent-game"), cache;
    LtStorageFiles files(&kep, &game, &cache);
    files.attach(4);
    EXPECT_EQ(files.torrentFileRecords(), c.torrentFiles);
    EXPECT_EQ(files.pieceCount(), c.pieces);
  }
}

TEST(LtStorageFiles, PadAreaWritesNothingAndReadsZeros)
{
  TempDir dir;
  KedKepContent kep = manifest_of_sizes({20, 16}, 16);
  KePath game(dir.path()), cache;
  LtStorageFiles files(&kep, &game, &cache);
  files.attach(4);
  lt::storage_error error;
  char block[8];
  memset(block, 'x', sizeof(block));
  // piece 1 holds bytes 16..19 of file 0, then the pad
  EXPECT_EQ(files.write(block, 8, 1, 8, error), 8);
  EXPECT_FALSE(ke_file_exists(KePath(game, "dir/f0")));
  EXPECT_EQ(files.write(block, 8, 1, 0, error), 8);
  ASSERT_FALSE(error) << error.ec.message();
  EXPECT_EQ(ke_file_size(KePath(game, "dir/f0")), 20);
  char back[8];
  EXPECT_EQ(files.read(back, 8, 1, 0, error), 8);
  EXPECT_EQ(std::string(back, 4), "xxxx");
  EXPECT_EQ(std::string(back + 4, 4), std::string(4, '\0'));
  EXPECT_EQ(files.read(back, 8, 1, 8, error), 8);
  EXPECT_EQ(std::string(back, 8), std::string(8, '\0'));
  EXPECT_EQ(files.read(back, 8, 7, 0, error), -1);
  EXPECT_EQ(error.ec, lt::error_code(lt::errors::invalid_piece_index));
  EXPECT_EQ(error.operation, lt::operation_t::partfile_read);
}

// Reading back what was just written through the same stream needs a seek in between.
TEST(LtStorageFiles, ReadAfterWriteAtSamePositionSeesTheWrite)
{
  TempDir dir;
  KedKepContent kep = manifest_of_sizes({64}, 64);
  KePath game(dir.path()), cache;
  LtStorageFiles files(&kep, &game, &cache);
  files.attach(2);
  lt::storage_error error;
  std::string a(16, 'a'), b(16, 'b');
  ASSERT_EQ(files.write(a.data(), 16, 0, 0, error), 16);
  char back[16];
  ASSERT_EQ(files.read(back, 16, 0, 16, error), 16); // position 16 == stream position
  EXPECT_EQ(std::string(back, 16), std::string(16, '\0'));
  ASSERT_EQ(files.write(b.data(), 16, 0, 32, error), 16); // stream position 32 after the read
  ASSERT_EQ(files.read(back, 16, 0, 48, error), 16);
  ASSERT_EQ(files.write(b.data(), 16, 0, 16, error), 16);
  files.closeAll();
  EXPECT_EQ(read_file(dir.path() + "/dir/f0"), a + b + b + std::string(16, '\0'));
}

TEST(LtStorageFiles, FileMovesIntoPlaceOnlyWhenAllPiecesVerifiedAndWritten)
{
  TempDir dir;
  KedKepContent kep = manifest_of_sizes({20}, 16);
  kep.files[0].mtime = 1500000000;
  KePath game(dir.path() + "/game"), cache(dir.path() + "/cache");
  LtStorageFiles files(&kep, &game, &cache);
  files.attach(2);
  lt::storage_error error;
  std::string data(20, 'z');
  ASSERT_EQ(files.write(data.data(), 16, 0, 0, error), 16);
  EXPECT_TRUE(files.onPieceVerified(0) == false);
  EXPECT_TRUE(files.onPieceVerified(1) == false); // verified before its bytes arrived
  EXPECT_FALSE(ke_file_exists(KePath(game, "dir/f0")));
  ASSERT_EQ(files.write(data.data() + 16, 4, 1, 0, error), 4);
  EXPECT_TRUE(files.isFileFinal(0));
  EXPECT_EQ(read_file(dir.path() + "/game/dir/f0"), data);
  EXPECT_FALSE(ke_file_exists(KePath(cache, "dir/f0")));
  EXPECT_EQ(ke_file_mtime(KePath(game, "dir/f0")), 1500000000);
  int index = -1;
  ASSERT_TRUE(files.popCompletedFile(index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(files.write(data.data(), 4, 0, 0, error), -1);
  EXPECT_EQ(error.operation, lt::operation_t::partfile_write);
}

TEST(LtStorageFiles, CachingOffLeavesFilesAndPostsNothing)
{
  TempDir dir;
  KedKepContent kep = manifest_of_sizes({8}, 16);
  KePath game(dir.path()), cache;
  LtStorageFiles files(&kep, &game, &cache);
  files.attach(2);
  lt::storage_error error;
  ASSERT_EQ(files.write("12345678", 8, 0, 0, error), 8);
  EXPECT_TRUE(files.onPieceVerified(0));
  int index;
  EXPECT_FALSE(files.popCompletedFile(index));
  EXPECT_FALSE(files.isFileFinal(0));
}

// An update reloads the manifest; the next torrent must be mapped on the new one.
TEST(LtStorageFiles, MapsRebuiltWhenManifestChanged)
{
  KedKepContent kep = manifest_of_sizes({40}, 16);
  KePath game("/nonexistent-game"), cache;
  LtStorageFiles files(&kep, &game, &cache);
  files.attach(2);
  EXPECT_EQ(files.pieceCount(), 3);
  kep = manifest_of_sizes({40, 40}, 16);
  kep.infoHash.assign(20, 2);
  files.attach(2);
  EXPECT_EQ(files.pieceCount(), 6);
  EXPECT_EQ(files.torrentFileRecords(), (std::vector<int32_t>{0, -1, 1}));
}
} // namespace
