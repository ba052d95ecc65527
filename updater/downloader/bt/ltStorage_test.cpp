#include "updater/core/keFiles.h"
#include "updater/downloader/bt/ltStorage.h"
#include "updater/downloader/bt/testutil/btTestUtil.h"
#include "updater/downloader/kedFileUtils.h"
#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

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

// A download ending while the disk thread still holds a hash of its torrent: once the
// project (whose manifest the storage reads) is gone, the late jobs fail and touch
// nothing of it. Under ASan a read through the freed manifest aborts the test.
TEST(LtStorageFiles, ADetachedStorageFailsLateJobs)
{
  TempDir dir;
  auto kep = std::make_unique<KedKepContent>(manifest_of_sizes({20, 16}, 16));
  KePath game(dir.path()), cache;
  LtStorageFiles files(kep.get(), &game, &cache);
  files.attach(4);
  lt::storage_error error;
  char block[16];
  memset(block, 'x', sizeof(block));
  ASSERT_EQ(files.write(block, 16, 0, 0, error), 16);
  files.detach();
  kep.reset();
  EXPECT_EQ(files.read(block, 16, 0, 0, error), -1);
  EXPECT_EQ(error.ec, lt::error_code(lt::errors::invalid_piece_index));
  error = lt::storage_error();
  EXPECT_EQ(files.write(block, 16, 1, 0, error), -1);
  EXPECT_EQ(error.ec, lt::error_code(lt::errors::invalid_piece_index));
  const LtStorageFiles::Block run[] = {{block, 8, 0, 0}, {block, 8, 0, 8}};
  EXPECT_EQ(files.writeRun(run, 2), 0u);
  EXPECT_FALSE(files.onPieceVerified(0));
  files.onPieceFailed(0);
  files.attach(4); // a torrent added again for the same hash finds no maps to build
  EXPECT_EQ(files.pieceCount(), 0);
  EXPECT_TRUE(files.filePath(0).empty());
  error = lt::storage_error();
  EXPECT_FALSE(files.verifyResume({'d', 'e'}, error));
  EXPECT_EQ(read_file(dir.path() + "/dir/f0"), std::string(16, 'x') + std::string(4, '\0'));
}

// The resume data's sizes and times are checked against the files where the storage
// would read them: a file of the game folder whose pieces are not all there is moved to
// the cache folder first. The folders on the way are looked at once, and looked at again
// after a move made one (case "after a missing file").
TEST(LtStorageFiles, ResumeDataIsCheckedAgainstTheFilesOnDisk)
{
  constexpr int64_t T = 1700000000;
  struct Placed
  {
    const char *where; // "game" or "cache"
    const char *name;
    int64_t size, time;
  };
  struct Case
  {
    const char *name;
    std::vector<Placed> files;
    int64_t size0, time0, size1, time1;
    const char *pieces; // one byte a piece: 1 verified
    lt::error_code expected;
    std::vector<std::string> afterwards; // files expected on disk after the check
  };
  const Case cases[] = {
      {"a first install", {}, 0, 0, 0, 0, "\0\0\0", {}, {}},
      {"finished files in place",
       {{"game", "dir/f0", 20, T}, {"game", "dir/f1", 8, T}},
       20,
       T,
       8,
       T,
       "\1\1\1",
       {},
       {"game/dir/f0", "game/dir/f1"}},
      {"an unfinished file after a missing file", {{"game", "dir/f1", 8, T}}, 0, 0, 8, T, "\0\0\0", {}, {"cache/dir/f1"}},
      {"a missing file the data counts", {}, 20, T, 0, 0, "\0\0\0", lt::errors::mismatching_file_size, {}},
      {"a file the data does not count",
       {{"cache", "dir/f1", 8, T}},
       0,
       0,
       0,
       0,
       "\0\0\0",
       lt::errors::mismatching_file_size,
       {"cache/dir/f1"}},
      {"a finished file of another time",
       {{"game", "dir/f0", 20, T + 5}},
       20,
       T,
       0,
       0,
       "\1\1\0",
       lt::errors::mismatching_file_timestamp,
       {"game/dir/f0"}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    TempDir dir;
    KedKepContent kep = manifest_of_sizes({20, 8}, 16);
    KePath game(dir.path() + "/game"), cache(dir.path() + "/cache");
    ASSERT_TRUE(ke_create_folders(game));
    for (const Placed &p : c.files)
    {
      const KePath path(dir.path() + "/" + p.where + "/" + p.name);
      ASSERT_TRUE(ke_create_folders(path.parent()));
      ASSERT_TRUE(write_file(path.str(), std::string(size_t(p.size), 'x')));
      ASSERT_TRUE(ke_set_file_mtime(path, p.time));
    }
    LtStorageFiles files(&kep, &game, &cache);
    files.attach(3);
    ASSERT_EQ(files.torrentFileRecords(), (std::vector<int32_t>{0, -1, 1}));
    lt::entry resume;
    lt::entry::list_type &mapped = resume["mapped_files"].list();
    lt::entry::list_type &priorities = resume["file_priority"].list();
    lt::entry::list_type &sizes = resume["file sizes"].list();
    const int64_t fileSizes[3][2] = {{c.size0, c.time0}, {12, 0}, {c.size1, c.time1}};
    for (int i = 0; i < 3; ++i)
    {
      mapped.emplace_back(i == 1 ? std::string(".pad/12") : "dir/f" + std::to_string(i / 2));
      priorities.emplace_back(i == 1 ? 0 : 1);
      lt::entry::list_type pair;
      pair.emplace_back(fileSizes[i][0]);
      pair.emplace_back(fileSizes[i][1]);
      sizes.emplace_back(std::move(pair));
    }
    resume["pieces"] = std::string(c.pieces, 3);
    std::vector<uint8_t> bytes;
    lt::bencode(std::back_inserter(bytes), resume);
    lt::storage_error error;
    const bool ok = files.verifyResume(bytes, error);
    EXPECT_EQ(ok, !c.expected);
    EXPECT_EQ(error.ec, c.expected) << error.ec.message();
    files.closeAll();
    for (const char *where : {"game", "cache"})
      for (const char *name : {"dir/f0", "dir/f1"})
      {
        const std::string rel = std::string(where) + "/" + name;
        const bool expected = std::find(c.afterwards.begin(), c.afterwards.end(), rel) != c.afterwards.end();
        EXPECT_EQ(ke_file_exists(KePath(dir.path() + "/" + rel)), expected) << rel;
      }
  }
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

// A file ends at a piece's end through a pad file of the torrent: each completed file is
// named by its own index among the torrent's files, pads counted.
TEST(LtStorageFiles, CompletedFilesNameTheirTorrentIndexPastPadFiles)
{
  TempDir dir;
  KedKepContent kep = manifest_of_sizes({20, 8, 5}, 16); // torrent: f0, pad, f1, pad, f2
  KePath game(dir.path() + "/game"), cache(dir.path() + "/cache");
  LtStorageFiles files(&kep, &game, &cache);
  files.attach(2);
  lt::storage_error error;
  const std::string data(20, 'x');
  int index = -1;
  ASSERT_EQ(files.write(data.data(), 5, 3, 0, error), 5);
  files.onPieceVerified(3);
  ASSERT_TRUE(files.popCompletedFile(index));
  EXPECT_EQ(index, 4);
  ASSERT_EQ(files.write(data.data(), 8, 2, 0, error), 8);
  files.onPieceVerified(2);
  ASSERT_TRUE(files.popCompletedFile(index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(files.popCompletedFile(index));
}

// A complete file is moved without the storage's lock, so that the disk thread writes
// on meanwhile: in that time it reads where it is and takes no write.
TEST(LtStorageFiles, AFileOnItsWayToTheGameFolderIsReadAndNeverMadeAgain)
{
  TempDir dir;
  KedKepContent kep = manifest_of_sizes({20, 8}, 16);
  KePath game(dir.path() + "/game"), cache(dir.path() + "/cache");
  LtStorageFiles files(&kep, &game, &cache);
  files.attach(2);
  lt::storage_error error;
  const std::string data = "abcdefghijklmnopqrst";
  ASSERT_EQ(files.write(data.data(), 16, 0, 0, error), 16);
  ASSERT_EQ(files.write(data.data() + 16, 4, 1, 0, error), 4);
  ASSERT_TRUE(files.onPieceVerified(0) == false);
  int calls = 0;
  LtStorageFiles::afterMove = [&](LtStorageFiles &f, int32_t record)
  {
    ++calls;
    EXPECT_EQ(record, 0);
    EXPECT_FALSE(f.isFileFinal(0));
    char buf[16] = {};
    lt::storage_error e;
    EXPECT_EQ(f.read(buf, 16, 0, 0, e), 16);
    EXPECT_EQ(std::string(buf, 16), data.substr(0, 16));
    // another file is written meanwhile; the moving one takes no bytes
    EXPECT_EQ(f.write("12345678", 8, 2, 0, e), 8);
    EXPECT_EQ(f.write(data.data(), 4, 0, 0, e), -1);
    EXPECT_FALSE(ke_file_exists(KePath(cache, "dir/f0")));
  };
  files.onPieceVerified(1);
  LtStorageFiles::afterMove = nullptr;
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(files.isFileFinal(0));
  EXPECT_EQ(read_file(dir.path() + "/game/dir/f0"), data);
  EXPECT_FALSE(ke_file_exists(KePath(cache, "dir/f0")));
  // read again once it is in place, through the file it was opened as before the move
  char buf[4] = {};
  EXPECT_EQ(files.read(buf, 4, 1, 0, error), 4);
  EXPECT_EQ(std::string(buf, 4), "qrst");
  int index = -1;
  ASSERT_TRUE(files.popCompletedFile(index));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(files.popCompletedFile(index));
  files.closeAll();
  EXPECT_EQ(read_file(dir.path() + "/cache/dir/f1"), "12345678");
}

// Nothing the storage opens, creates or moves goes through a symbolic link placed in
// the game or cache folder, before the download or while it runs: the outside stays as
// it was, and a link in the way fails the write or the move into place.
TEST(LtStorageFiles, LinksUnderTheGameOrCacheFolderAreNeverFollowed)
{
  struct Case
  {
    const char *name;
    bool caching;
    const char *link;  // under the test folder
    bool toFolder;     // the link points at the outside folder (else at the outside file)
    bool swappedLater; // placed after the first piece was written and the files closed
    bool endsFinal;    // the file still ends complete (the link replaced, not followed)
  } cases[] = {
      {"game folder link, no cache", false, "game/dir", true, false, false},
      {"game folder link, with cache", true, "game/dir", true, false, false},
      {"link to a file, no cache", false, "game/dir/f0", false, false, false},
      {"link to a file, with cache", true, "game/dir/f0", false, false, true},
      {"cache folder link", true, "cache/dir", true, false, false},
      {"swapped into the game folder", false, "game/dir", true, true, false},
      {"swapped into the cache folder", true, "cache/dir", true, true, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string outside = dir.file("outside");
    ASSERT_TRUE(ke_create_folders(KePath(outside)));
    ASSERT_TRUE(write_file(outside + "/f0", "precious"));
    KedKepContent kep = manifest_of_sizes({20}, 16);
    KePath game(dir.file("game")), cache(c.caching ? dir.file("cache") : "");
    ASSERT_TRUE(ke_create_folders(KePath(game, "dir")));
    LtStorageFiles files(&kep, &game, &cache);
    files.attach(2);
    auto placeLink = [&]
    {
      const std::string at = dir.file(c.link);
      ASSERT_TRUE(ke_create_folders(KePath(at).parent()));
      testutil::run_process({"rm", "-rf", at});
      ASSERT_EQ(symlink(c.toFolder ? outside.c_str() : (outside + "/f0").c_str(), at.c_str()), 0);
    };
    if (!c.swappedLater)
      placeLink();
    lt::storage_error error;
    std::string data(20, 'z');
    int first = files.write(data.data(), 16, 0, 0, error);
    if (c.swappedLater)
    {
      ASSERT_EQ(first, 16) << error.ec.message();
      files.closeAll();
      placeLink();
    }
    lt::storage_error second;
    int last = files.write(data.data() + 16, 4, 1, 0, second);
    files.onPieceVerified(0);
    files.onPieceVerified(1);
    EXPECT_EQ(read_file(outside + "/f0"), "precious");
    int moveError = 0;
    KePath movePath;
    const bool moveFailed = files.takeMoveFailure(moveError, movePath);
    EXPECT_EQ(files.isFileFinal(0), c.endsFinal);
    if (c.endsFinal)
    {
      EXPECT_FALSE(moveFailed);
      struct stat st;
      ASSERT_EQ(lstat((game.str() + "/dir/f0").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(read_file(game.str() + "/dir/f0"), data);
      continue;
    }
    // Refused, either where the bytes are written or where the file moves into place.
    const bool writeFailed = first < 0 || last < 0;
    EXPECT_TRUE(writeFailed || moveFailed);
    if (writeFailed)
    {
      const lt::error_code &ec = first < 0 ? error.ec : second.ec;
      EXPECT_TRUE(ec == lt::error_code(ELOOP, lt::system_category()) || ec == lt::error_code(ENOTDIR, lt::system_category()))
          << ec.message();
    }
    if (moveFailed)
    {
      EXPECT_TRUE(moveError == ELOOP || moveError == ENOTDIR) << moveError;
      EXPECT_EQ(movePath.str(), game.str() + "/dir/f0");
    }
  }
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
  // complete: every byte is in the file before anything closes the storage
  EXPECT_EQ(read_file(dir.path() + "/dir/f0"), "12345678");
  int index;
  EXPECT_FALSE(files.popCompletedFile(index));
  EXPECT_FALSE(files.isFileFinal(0));
}

// A write the disk refuses (a full disk; here the file size limit) fails that write: its
// bytes must never wait in a buffer whose failing flush, after the piece was verified
// from memory, would leave a complete-looking file without them.
TEST(LtStorageFilesDeathTest, AWriteTheDiskRefusesFailsAndCompletesNothing)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool cached : {false, true})
  {
    SCOPED_TRACE(cached ? "with a cache folder" : "without a cache folder");
    TempDir dir;
    KedKepContent kep = manifest_of_sizes({3000}, 4096);
    KePath game(dir.path() + "/game"), cache(cached ? dir.path() + "/cache" : "");
    // the file is already at its size, so only the write itself meets the limit
    const std::string place = (cached ? cache : game).str() + "/dir/f0";
    std::filesystem::create_directories(std::filesystem::path(place).parent_path());
    ASSERT_TRUE(write_file(place, std::string(3000, '\0')));
    auto child = [&]
    {
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{1024, 1024};
      setrlimit(RLIMIT_FSIZE, &lim);
      LtStorageFiles files(&kep, &game, &cache);
      files.attach(2);
      lt::storage_error error;
      const int written = files.write(std::string(3000, 'x').data(), 3000, 0, 0, error);
      const bool completed = files.onPieceVerified(0);
      int index;
      const bool posted = files.popCompletedFile(index);
      files.closeAll();
      _exit(written == -1 && error.ec.value() == EFBIG && !completed && !posted && !files.isPieceComplete(0) ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    if (cached)
    {
      EXPECT_FALSE(ke_file_exists(KePath(game, "dir/f0"))) << "an incomplete file moved into the game";
    }
  }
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
struct RunCase
{
  std::vector<LtStorageFiles::Block> blocks; // data filled in by the test
  size_t written;
  const char *why;
};

// Only blocks that continue one another inside one file go out together.
TEST(LtStorageFiles, WriteRunTakesTheLeadingBlocksThatFollowOneAnother)
{
  // 16-byte pieces; file 0 holds pieces 0..2 (piece 2: 8 bytes, then a pad), file 1 piece 3
  const RunCase cases[] = {
      {{{nullptr, 8, 0, 0}, {nullptr, 8, 0, 8}, {nullptr, 8, 1, 0}, {nullptr, 8, 1, 8}}, 4, "across a piece boundary"},
      {{{nullptr, 8, 1, 8}, {nullptr, 8, 2, 0}, {nullptr, 8, 3, 0}}, 2, "stops where the file changes"},
      {{{nullptr, 8, 0, 0}, {nullptr, 8, 1, 0}}, 0, "a gap leaves one block: none"},
      {{{nullptr, 8, 0, 8}, {nullptr, 8, 0, 0}}, 0, "backwards"},
      {{{nullptr, 8, 1, 8}, {nullptr, 16, 2, 0}}, 0, "the second runs into the pad"},
      {{{nullptr, 8, 0, 0}, {nullptr, 8, 9, 0}}, 0, "a piece past the end"},
      {{{nullptr, 8, 0, 0}}, 0, "a single block"},
  };
  for (const RunCase &c : cases)
  {
    TempDir dir;
    KedKepContent kep = manifest_of_sizes({40, 16}, 16);
    KePath game(dir.path()), cache;
    LtStorageFiles files(&kep, &game, &cache);
    files.attach(4);
    std::vector<LtStorageFiles::Block> blocks = c.blocks;
    std::vector<std::string> data;
    for (size_t i = 0; i < blocks.size(); ++i)
      data.push_back(std::string(size_t(blocks[i].length), char('a' + i)));
    for (size_t i = 0; i < blocks.size(); ++i)
      blocks[i].data = data[i].data();
    EXPECT_EQ(files.writeRun(blocks.data(), blocks.size()), c.written) << c.why;
    files.closeAll();
    // what a run wrote is where write() would have put it
    std::string expect(40, '\0');
    for (size_t i = 0; i < c.written; ++i)
      expect.replace(size_t(blocks[i].piece * 16 + blocks[i].offset), data[i].size(), data[i]);
    if (c.written)
      EXPECT_EQ(read_file(dir.path() + "/dir/f0"), expect) << c.why;
    else
      EXPECT_FALSE(ke_file_exists(KePath(game, "dir/f0"))) << c.why;
  }
}

// The bytes of a run count as written: the pieces complete and the file is moved.
TEST(LtStorageFiles, WriteRunCompletesPiecesAndFiles)
{
  TempDir dir;
  KedKepContent kep = manifest_of_sizes({32}, 16);
  KePath game(dir.path() + "/game"), cache(dir.path() + "/cache");
  LtStorageFiles files(&kep, &game, &cache);
  files.attach(2);
  EXPECT_FALSE(files.onPieceVerified(0)); // verified before its bytes arrived
  std::string data = "0123456789abcdefghijklmnopqrstuv";
  const LtStorageFiles::Block first[] = {{data.data(), 8, 0, 0}, {data.data() + 8, 8, 0, 8}, {data.data() + 16, 8, 1, 0}};
  ASSERT_EQ(files.writeRun(first, 3), 3u);
  EXPECT_TRUE(files.isPieceComplete(0));
  EXPECT_FALSE(files.isPieceComplete(1));
  EXPECT_FALSE(files.isFileFinal(0));
  lt::storage_error error;
  ASSERT_EQ(files.write(data.data() + 24, 8, 1, 8, error), 8);
  EXPECT_TRUE(files.onPieceVerified(1));
  EXPECT_TRUE(files.isFileFinal(0));
  EXPECT_EQ(read_file(dir.path() + "/game/dir/f0"), data);
  // a final file takes no more writes, in a run or alone
  EXPECT_EQ(files.writeRun(first, 2), 0u);
  EXPECT_EQ(files.write(data.data(), 8, 0, 0, error), -1);
  EXPECT_EQ(error.ec, lt::error_code(EACCES, lt::system_category()));
}

// ---- the disk I/O: a worker writing the files and a hasher behind it

const int kPiece = 32768; // two blocks

// Our disk I/O on an io_context that the test thread runs, over one game file.
struct DiskRig
{
  TempDir dir;
  KedKepContent kep;
  KePath game, cache;
  std::unique_ptr<LtStorageFiles> files;
  lt::file_storage layout;
  lt::io_context ioc;
  boost::asio::executor_work_guard<lt::io_context::executor_type> busy{ioc.get_executor()};
  lt::settings_pack settings;
  lt::counters counters;
  LtStorageRegistry registry;
  std::unique_ptr<lt::disk_interface> disk;
  std::string data; // the file's contents
  std::string path;
  lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;

  explicit DiskRig(int64_t size, int queueLimit = 1 << 20) : game(dir.path() + "/game")
  {
    kep = manifest_of_sizes({size}, kPiece);
    files.reset(new LtStorageFiles(&kep, &game, &cache));
    layout.set_piece_length(kPiece);
    layout.add_file("dir/f0", size);
    layout.set_num_pieces(int((size + kPiece - 1) / kPiece));
    registry.put(kep.infoHash, files.get());
    settings.set_int(lt::settings_pack::max_queued_disk_bytes, queueLimit);
    disk = lt_storage_disk_io(&registry)(ioc, settings, counters);
    uint32_t x = 12345;
    for (int64_t i = 0; i < size; ++i)
      data.push_back(char((x = x * 1103515245 + 12345) >> 24));
  }

  lt::storage_holder add(std::shared_ptr<void> torrent = {})
  {
    lt::sha1_hash hash;
    memcpy(hash.data(), kep.infoHash.data(), 20);
    lt::storage_params params(layout, nullptr, path, lt::storage_mode_sparse, priorities, hash);
    return disk->new_torrent(params, torrent);
  }

  int pieceSize(int piece) const { return layout.piece_size(lt::piece_index_t(piece)); }

  // Queues the write of block `block` of `piece`; `log` gets "w<piece>.<block>" once done.
  bool write(lt::storage_index_t storage, int piece, int block, std::vector<std::string> &log,
             std::shared_ptr<lt::disk_observer> observer = nullptr)
  {
    lt::peer_request r;
    r.piece = lt::piece_index_t(piece);
    r.start = block * lt::default_block_size;
    r.length = std::min(lt::default_block_size, pieceSize(piece) - r.start);
    const std::string name = "w" + std::to_string(piece) + "." + std::to_string(block);
    return disk->async_write(storage, r, data.data() + int64_t(piece) * kPiece + r.start, observer,
                             [&log, name](const lt::storage_error &e) { log.push_back(e ? name + " failed" : name); }, {});
  }

  // Queues the hash of `piece`; `log` gets "h<piece>" and `hashes` its hex digest.
  void hash(lt::storage_index_t storage, int piece, std::vector<std::string> &log, std::map<int, std::string> &hashes)
  {
    disk->async_hash(storage, lt::piece_index_t(piece), {}, {},
                     [&log, &hashes](lt::piece_index_t p, const lt::sha1_hash &h, const lt::storage_error &e)
                     {
                       log.push_back("h" + std::to_string(static_cast<int>(p)) + (e ? " failed" : ""));
                       std::ostringstream hex;
                       hex << h;
                       hashes[static_cast<int>(p)] = hex.str();
                     });
  }

  // Runs handlers on this thread until `done` holds (false after 30 s without).
  bool runUntil(const std::function<bool()> &done)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done())
    {
      if (std::chrono::steady_clock::now() > until)
        return false;
      ioc.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Python's SHA-1 of each piece of the contents.
  std::map<int, std::string> expectedHashes()
  {
    const std::string source = dir.path() + "/source";
    EXPECT_TRUE(write_file(source, data));
    testutil::ProcessResult r = testutil::run_python("import hashlib, sys\n"
                                                     "d = open(sys.argv[1], 'rb').read()\n"
                                                     "n = int(sys.argv[2])\n"
                                                     "for i in range(0, len(d), n):\n"
                                                     "    print(hashlib.sha1(d[i:i + n]).hexdigest())\n",
                                                     {source, std::to_string(kPiece)});
    std::map<int, std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    for (int piece = 0; std::getline(lines, line); ++piece)
      out[piece] = line;
    return out;
  }
};

size_t position_of(const std::vector<std::string> &log, const std::string &entry)
{
  return size_t(std::find(log.begin(), log.end(), entry) - log.begin());
}

// Pieces written in order are hashed as their blocks pass the hasher, the one written
// out of order is read back; either way each hash answers after the piece's writes.
TEST(LtDiskIo, HashesAnswerAfterTheirPiecesWritesInAnyBlockOrder)
{
  DiskRig rig(3 * kPiece + 5000);
  lt::storage_holder storage = rig.add();
  std::vector<std::string> log;
  std::map<int, std::string> hashes;
  // piece 1 comes block 1 first, piece 3 is a single short block
  const std::vector<std::pair<int, int>> order = {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {2, 0}, {2, 1}, {3, 0}};
  for (size_t i = 0; i < order.size(); ++i)
  {
    rig.write(storage, order[i].first, order[i].second, log);
    if (i + 1 == order.size() || order[i + 1].first != order[i].first)
      rig.hash(storage, order[i].first, log, hashes);
  }
  ASSERT_TRUE(rig.runUntil([&] { return hashes.size() == 4; }));
  EXPECT_EQ(hashes, rig.expectedHashes());
  for (const auto &[piece, block] : order)
  {
    const std::string w = "w" + std::to_string(piece) + "." + std::to_string(block);
    ASSERT_LT(position_of(log, w), log.size()) << w;
    EXPECT_LT(position_of(log, w), position_of(log, "h" + std::to_string(piece))) << w;
  }
  storage.reset();
  ASSERT_TRUE(rig.runUntil([&] { return log.size() == order.size() + 4; }));
  // A write answers once its block is in the store buffer; the file holds it only when
  // the disk threads have run their jobs, which the waiting abort makes sure of.
  rig.disk->abort(true);
  EXPECT_EQ(read_file(rig.dir.path() + "/game/dir/f0"), rig.data);
}

// A hash failed and the piece cleared: its new blocks start a new running hash.
TEST(LtDiskIo, ClearedPieceIsHashedFromItsNewBlocks)
{
  DiskRig rig(2 * kPiece);
  lt::storage_holder storage = rig.add();
  std::vector<std::string> log;
  std::map<int, std::string> hashes;
  const std::string good = rig.data;
  rig.data[5] ^= 1; // a bad first copy of piece 0
  rig.write(storage, 0, 0, log);
  rig.write(storage, 0, 1, log);
  rig.hash(storage, 0, log, hashes);
  ASSERT_TRUE(rig.runUntil([&] { return hashes.size() == 1; }));
  rig.data = good;
  EXPECT_NE(hashes[0], rig.expectedHashes()[0]);
  bool cleared = false;
  rig.disk->async_clear_piece(storage, lt::piece_index_t(0), [&](lt::piece_index_t) { cleared = true; });
  rig.write(storage, 0, 0, log);
  rig.write(storage, 0, 1, log);
  rig.hash(storage, 0, log, hashes);
  hashes.clear();
  ASSERT_TRUE(rig.runUntil([&] { return cleared && hashes.size() == 1; }));
  EXPECT_EQ(hashes[0], rig.expectedHashes()[0]);
  storage.reset();
  rig.disk->abort(true);
}

// Aborting with jobs still queued on both threads runs them all: every handler reaches
// the io_context, the files and hashes are whole.
TEST(LtDiskIo, AbortRunsTheQueuedJobsOfBothThreads)
{
  const int pieces = 48;
  DiskRig rig(int64_t(pieces) * kPiece);
  lt::storage_holder storage = rig.add();
  std::vector<std::string> log;
  std::map<int, std::string> hashes;
  for (int piece = 0; piece < pieces; ++piece)
  {
    // every third piece out of order: its hash reads the file back
    const bool swap = piece % 3 == 0;
    rig.write(storage, piece, swap ? 1 : 0, log);
    rig.write(storage, piece, swap ? 0 : 1, log);
    rig.hash(storage, piece, log, hashes);
  }
  storage.reset();
  rig.disk->abort(true);
  rig.ioc.poll(); // the handlers wait here: no thread of the disk I/O runs any more
  EXPECT_EQ(log.size(), size_t(pieces) * 3);
  EXPECT_EQ(hashes, rig.expectedHashes());
  EXPECT_EQ(read_file(rig.dir.path() + "/game/dir/f0"), rig.data);
}

// The storage holds the last reference to its torrent once removed; it goes back to the
// network thread (here the test thread) after the jobs queued before on both threads.
TEST(LtDiskIo, RemovedStorageLetsGoOfItsTorrentOnTheNetworkThread)
{
  DiskRig rig(8 * kPiece);
  std::atomic<bool> gone{false};
  std::thread::id goneOn;
  lt::storage_holder storage = rig.add(std::shared_ptr<void>(new int(0),
                                                             [&](void *p)
                                                             {
                                                               delete static_cast<int *>(p);
                                                               goneOn = std::this_thread::get_id();
                                                               gone = true;
                                                             }));
  std::vector<std::string> log;
  std::map<int, std::string> hashes;
  for (int piece = 0; piece < 8; ++piece)
  {
    rig.write(storage, piece, 1, log); // out of order: the hasher reads each piece back
    rig.write(storage, piece, 0, log);
    rig.hash(storage, piece, log, hashes);
  }
  storage.reset();
  ASSERT_TRUE(rig.runUntil([&] { return gone.load(); }));
  EXPECT_EQ(goneOn, std::this_thread::get_id());
  EXPECT_EQ(log.size(), 24u); // every handler came first
  EXPECT_EQ(hashes, rig.expectedHashes());
  rig.disk->abort(true);
}

// Closing the files waits for the hash jobs queued before, which read them back, and
// its handler reaches the network thread after theirs (each disk thread posts its
// finished jobs' handlers in batches: those must go before the close moves on). Several
// rounds, since a late batch shows only now and then.
TEST(LtDiskIo, ReleasedFilesAnswerAfterTheJobsQueuedBefore)
{
  DiskRig rig(8 * kPiece);
  lt::storage_holder storage = rig.add();
  for (int round = 0; round < 20; ++round)
  {
    std::vector<std::string> log;
    std::map<int, std::string> hashes;
    for (int piece = 0; piece < 8; ++piece)
    {
      rig.write(storage, piece, 1, log);
      rig.write(storage, piece, 0, log);
      rig.hash(storage, piece, log, hashes);
    }
    bool released = false;
    size_t before = 0;
    rig.disk->async_release_files(storage,
                                  [&]
                                  {
                                    released = true;
                                    before = log.size();
                                  });
    ASSERT_TRUE(rig.runUntil([&] { return released; }));
    ASSERT_EQ(before, 24u) << "round " << round;
    ASSERT_EQ(hashes, rig.expectedHashes()) << "round " << round;
  }
  storage.reset();
  rig.disk->abort(true);
}

struct CountingObserver final : lt::disk_observer
{
  std::atomic<int> calls{0};
  void on_disk() override { ++calls; }
};

// Blocks count against the queue limit until hashed; a peer told to wait is woken once
// the queue is down to half the limit.
TEST(LtDiskIo, WritesPastTheQueueLimitWaitForTheDisk)
{
  DiskRig rig(4 * kPiece, 2 * lt::default_block_size);
  lt::storage_holder storage = rig.add();
  auto observer = std::make_shared<CountingObserver>();
  std::vector<std::string> log;
  {
    // the worker cannot write (nor the hasher drain) while the test holds the files
    std::lock_guard<std::recursive_mutex> hold(rig.files->lock());
    EXPECT_FALSE(rig.write(storage, 0, 0, log, observer));
    EXPECT_FALSE(rig.write(storage, 0, 1, log, observer));
    EXPECT_TRUE(rig.write(storage, 1, 0, log, observer)); // past the limit: wait
  }
  ASSERT_TRUE(rig.runUntil([&] { return observer->calls > 0 && log.size() == 3; }));
  EXPECT_EQ(observer->calls, 1);
  storage.reset();
  rig.disk->abort(true);
}
} // namespace
