#include "updater/downloader/kedFileUtils.h"

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <thread>

#include <gtest/gtest.h>

#include "updater/core/keFiles.h"
#include "updater/core/keLogCapture.h"
#include "updater/downloader/kedStrings.h"
#include "updater/downloader/kedTestUtil.h"

using testutil::TempDir;

namespace
{
// Strips the line end that a Python print leaves, so tool output can be compared with an exact
// string.
std::string trim(std::string s)
{
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

// Holds an archive and one open entry for the length of a scope. The entry and its stat record are
// valid only while this object lives, so an unpack call must finish before it goes out of scope.
struct ZipEntry
{
  zip_t *archive = nullptr;
  zip_file_t *file = nullptr;
  zip_stat_t st{};
  ZipEntry(const std::string &path, int index)
  {
    int err = 0;
    archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
    // The stat record supplies the size and modification time that the unpack call is given as its
    // expected values.
    zip_stat_index(archive, zip_uint64_t(index), 0, &st);
    file = zip_fopen_index(archive, zip_uint64_t(index), 0);
  }
  ~ZipEntry()
  {
    // The entry is closed before its archive. zip_discard then drops the archive without writing
    // anything back, so the zip on disk stays as it was.
    if (file)
      zip_fclose(file);
    if (archive)
      zip_discard(archive);
  }
};
} // namespace

// The lookup answers as a look at each file would, folders missing at any depth and a
// file standing where a folder is named included; a folder made later is seen once
// the lookup forgets what it saw.
TEST(KedFileUtils, FileLookupAnswersAsALookAtEachFile)
{
  TempDir d;
  const std::string root = d.path();
  ASSERT_TRUE(ke_create_folders(KePath(root + "/game/content/a")));
  testutil::write_file(root + "/game/content/a/f1.bin", "1");
  testutil::write_file(root + "/game/plain", "x");
  KedFileLookup lookup;
  // The two answers differ on purpose. For "/game/plain/f6.bin" the parent name exists but is a
  // plain file, so folderMayHold stays true while exists is false. For "b/c/d/f4.bin" the missing
  // "b" already settles both as false.
  const struct
  {
    const char *path;
    bool exists, folderMayHold;
  } cases[] = {
      {"/game/content/a/f1.bin", true, true},
      {"/game/content/a/f2.bin", false, true},
      {"/game/content/b/f3.bin", false, false},
      {"/game/content/b/c/d/f4.bin", false, false},
      {"/nothing/here/f5.bin", false, false},
      {"/game/plain/f6.bin", false, true},
      {"/game/plain", true, true},
  };
  for (int pass = 0; pass < 2; ++pass) // the second pass answers from what the first saw
    for (const auto &c : cases)
    {
      const KePath path(root + c.path);
      EXPECT_EQ(lookup.exists(path), c.exists) << c.path;
      EXPECT_EQ(lookup.exists(path), ke_file_exists(path)) << c.path;
      EXPECT_EQ(lookup.folderMayHold(path), c.folderMayHold) << c.path;
    }
  ASSERT_TRUE(ke_create_folders(KePath(root + "/game/content/b")));
  testutil::write_file(root + "/game/content/b/f3.bin", "3");
  // The passes above recorded "content/b" as missing. Without forgetting that, the new f3.bin
  // would still be reported as absent.
  lookup.forget();
  EXPECT_TRUE(lookup.exists(KePath(root + "/game/content/b/f3.bin")));
  // The game folder or the cache folder, as ked_file_path chooses without a lookup.
  for (const char *rel : {"content/a/f1.bin", "content/b/f3.bin", "content/z/f9.bin"})
  {
    // Both flags start false, so the comparison holds whether ked_file_path writes the flag in
    // each case or only when it picks the cache.
    bool viaLookup = false, plain = false;
    const KePath game(root + "/game"), cache(root + "/cache");
    EXPECT_EQ(ked_file_path(game, cache, KePath(rel), &viaLookup, &lookup).str(),
              ked_file_path(game, cache, KePath(rel), &plain).str())
        << rel;
    EXPECT_EQ(viaLookup, plain) << rel;
  }
}

TEST(KedFileUtils, NamesBesideTheManifest)
{
  EXPECT_EQ(ked_resume_path(KePath("/g/game.kep")).str(), "/g/game.kep.resume");
  EXPECT_EQ(ked_update_list_path(KePath("/g/game.kep")).str(), "/g/game.kep.update");
  // The old manifest's suffix goes before the extension, unlike the resume and update names, which
  // are appended after it.
  EXPECT_EQ(ked_old_kep_path(KePath("/g/dir/game.kep")).str(), "/g/dir/game_old.kep");
  // The version file keeps a dotted pack name whole.
  EXPECT_EQ(ked_pack_version_path(KePath("/p"), "hd.textures").str(), "/p/hd.textures.ver");
  EXPECT_EQ(ked_pack_request_name(KePath("/p/hd.textures.rq2")), "hd.textures");
}

TEST(KedFileUtils, Sha1AndCrcMatchOutsideTools)
{
  TempDir d;
  std::string f = d.file("data.bin");
  // The size is three MiB plus 17 bytes, so a hasher reading in large blocks must also handle a
  // short last read. The fixed seed gives the same bytes on each run.
  kedtest::py("import random\nrandom.seed(7)\nopen(sys.argv[1],'wb').write(bytes(random.getrandbits(8) for _ in range(3*1048576+17)))", {f});
  // sha1sum prints 40 hex digits followed by the file name; only the digits are kept.
  std::string sum = testutil::run_process({"sha1sum", f}).out.substr(0, 40);
  EXPECT_EQ(ked_sha1_file(KePath(f)), sum);
  std::string crc = trim(kedtest::py("print(zlib.crc32(open(sys.argv[1],'rb').read()))", {f}));
  EXPECT_EQ(std::to_string(ked_crc32_file(KePath(f))), crc);
  // A file that cannot be read gives an empty text, while an empty file gives the real SHA-1 of no
  // bytes, so callers can tell them apart. The CRC has no such distinction: 0 is also the CRC-32
  // of empty data.
  EXPECT_EQ(ked_sha1_file(KePath(d.file("missing"))), "");
  EXPECT_EQ(ked_crc32_file(KePath(d.file("missing"))), 0u);
  std::string empty = d.file("empty");
  testutil::write_file(empty, "");
  EXPECT_EQ(ked_sha1_file(KePath(empty)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(KedFileUtils, ZeroPaddedSha1EqualsHashOfPaddedBytes)
{
  KedZeroBuffer zeros;
  std::string data = "abc";
  std::string padded = data + std::string(100, '\0');
  EXPECT_EQ(ked_sha1_zero_padded(data.data(), data.size(), padded.size(), zeros), ked_sha1(padded.data(), padded.size()));
  // The total is 103 bytes and the data 3, so the buffer holds just the 100 padding zeros, not the
  // whole padded piece.
  EXPECT_EQ(zeros.zeros.size(), 100u);
  ked_release_zero_buffer(zeros);
  EXPECT_TRUE(zeros.zeros.empty());
}

TEST(KedFileUtils, ZeroPaddedSha1FromTwoThreadsWithOwnBuffers)
{
  std::string data = "piece";
  auto job = [&](size_t step) {
    KedZeroBuffer zeros;
    // The first total equals the length of "piece", which covers the case of no padding at all.
    // The different steps make the two threads grow their buffers to different sizes at the same
    // time.
    for (size_t total = 5; total < 5000; total += step)
    {
      std::string padded = data + std::string(total - data.size(), '\0');
      ASSERT_EQ(ked_sha1_zero_padded(data.data(), data.size(), total, zeros), ked_sha1(padded.data(), padded.size()));
    }
  };
  std::thread a(job, 7), b(job, 11);
  a.join();
  b.join();
}

TEST(KedFileUtils, UpdateListRoundTripDecodedByTool)
{
  TempDir d;
  KePath kep(d.file("game.kep"));
  KedStrings *empty = new KedStrings;
  EXPECT_TRUE(ked_save_update_list(kep, empty));
  empty->release();
  // Saving an empty list succeeds but leaves no file, and loading then gives null. A caller must
  // therefore accept null as "nothing pending".
  EXPECT_FALSE(ke_file_exists(ked_update_list_path(kep)));
  EXPECT_EQ(ked_load_update_list(kep), nullptr);

  KedStrings *list = new KedStrings({"a/b.txt", "c d.bin"});
  EXPECT_TRUE(ked_save_update_list(kep, list));
  list->release();
  EXPECT_EQ(trim(kedtest::py("print(kepmaker.bdecode(open(sys.argv[1],'rb').read()))", {d.file("game.kep.update")})),
            "[b'a/b.txt', b'c d.bin']");
  KedStrings *back = ked_load_update_list(kep);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->count(), 2u);
  EXPECT_STREQ(back->get(1), "c d.bin");
  // An index equal to the count answers null, so reading one past the end is defined.
  EXPECT_EQ(back->get(2), nullptr);
  back->release();

  // This is valid bencode, but a dictionary rather than a list. It loads as an empty list, whereas
  // text that is not bencode at all loads as null.
  testutil::write_file(d.file("game.kep.update"), "d1:ai1ee");
  back = ked_load_update_list(kep);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->count(), 0u);
  back->release();
  testutil::write_file(d.file("game.kep.update"), "not bencode");
  EXPECT_EQ(ked_load_update_list(kep), nullptr);
  EXPECT_TRUE(ked_remove_update_list(kep));
  // The second call finds no file and still succeeds: removal promises that the list is gone, not
  // that it was there.
  EXPECT_TRUE(ked_remove_update_list(kep));
}

TEST(KedFileUtils, FileTimesMatchRules)
{
  EXPECT_TRUE(ked_file_times_match(101, 101, false));
  EXPECT_FALSE(ked_file_times_match(101, 100, false));
  // With coarse times an odd expected second matches either even neighbour, so 101 accepts 100 and
  // 102. It does not accept 101 itself, while an even 100 matches exactly.
  EXPECT_TRUE(ked_file_times_match(101, 100, true));
  EXPECT_TRUE(ked_file_times_match(101, 102, true));
  EXPECT_FALSE(ked_file_times_match(101, 101, true));
  EXPECT_TRUE(ked_file_times_match(100, 100, true));
  EXPECT_FALSE(ked_coarse_file_times(KePath("/")));
}

TEST(KedFileUtils, SetFileTime)
{
  TempDir d;
  KePath f(d.file("f"));
  testutil::write_file(f.str(), "x");
  KeLogCapture log;
  EXPECT_FALSE(ked_set_file_time(f, 0, false));
  EXPECT_TRUE(log.contains("File " + f.str() + " time is 0, nothing to set"));
  EXPECT_TRUE(ked_set_file_time(f, 1000000, false));
  EXPECT_EQ(ke_file_mtime(f), 1000000);
  // Clearing the log isolates the second call. The time is already right by then, so that call
  // must succeed without logging anything.
  log.clear();
  EXPECT_TRUE(ked_set_file_time(f, 1000000, false));
  EXPECT_TRUE(log.all().empty());
}

TEST(KedFileUtils, PackTagsAndNames)
{
  EXPECT_EQ(ked_pack_tag("hd"), "pack_hd");
  EXPECT_STREQ(ked_pack_name("pack_hd"), "hd");
  // Only the prefix is matched without regard to case; the name after it is returned with its own
  // letters unchanged.
  EXPECT_STREQ(ked_pack_name("PACK_Hd"), "Hd");
  EXPECT_EQ(ked_pack_name("pack_"), nullptr);
  EXPECT_EQ(ked_pack_name("pac"), nullptr);
  EXPECT_EQ(ked_pack_name(nullptr), nullptr);
  EXPECT_TRUE(stringEqualsCStr("ab", "ab"));
  EXPECT_FALSE(stringEqualsCStr("ab", "abc"));
  EXPECT_TRUE(ked_is_platform_tag("scarlett"));
  EXPECT_FALSE(ked_is_platform_tag("Mac"));
}

TEST(KedFileUtils, MasksMatchPathOrName)
{
  std::set<std::string> masks = {"*.log", "cache/*"};
  EXPECT_TRUE(ked_matches_any_mask(KePath("a/b/x.LOG"), masks));
  EXPECT_TRUE(ked_matches_any_mask(KePath("cache/x/y"), masks));
  EXPECT_FALSE(ked_matches_any_mask(KePath("a/cache.txt"), masks));
}

TEST(KedFileUtils, RemoveTruncateCopy)
{
  TempDir d;
  KePath f(d.file("f"));
  EXPECT_TRUE(ked_remove_file(f, true));
  testutil::write_file(f.str(), "0123456789");
  // The file has 10 bytes, fewer than the limit of 20. The call succeeds and must not extend it
  // with zeros.
  EXPECT_TRUE(ked_truncate_if_longer(f, 20));
  EXPECT_EQ(ke_file_size(f), 10);
  EXPECT_TRUE(ked_truncate_file(f, 4));
  EXPECT_EQ(testutil::read_file(f.str()), "0123");
  KePath to(d.file("x/y/copy"));
  // The folder "x/y" does not exist yet, so the copy fails unless the caller asks for folders to
  // be made.
  EXPECT_FALSE(ked_copy_file(f, to, nullptr, false));
  EXPECT_TRUE(ked_copy_file(f, to, nullptr, true));
  EXPECT_EQ(testutil::read_file(to.str()), "0123");
  KeEvent stop;
  stop.set();
  EXPECT_FALSE(ked_copy_file(f, KePath(d.file("z")), &stop, true));
  EXPECT_TRUE(ked_make_executable(f));
  EXPECT_EQ(access(f.c_str(), X_OK), 0);
}

TEST(KedFileUtils, ObsoleteMoveAndClearNeverFollowsLinks)
{
  TempDir d, outside;
  std::string game = d.file("game");
  mkdir(game.c_str(), 0755);
  testutil::write_file(game + "/old.bin", "old");
  KePath moved;
  ASSERT_TRUE(moveToObsoleteFile(KePath(game + "/old.bin"), KePath(game), moved));
  EXPECT_EQ(moved.parent().str(), game + "/.obsolete");
  // The moved file keeps its old name as a prefix and gains a further suffix after a dot.
  EXPECT_EQ(moved.fileName().str().rfind("old.bin.", 0), 0u);
  EXPECT_EQ(testutil::read_file(moved.str()), "old");

  // A link to an outside folder moved into the obsolete folder: the link goes, the
  // folder it names and its files stay.
  testutil::write_file(outside.file("keep.txt"), "keep");
  ASSERT_EQ(symlink(outside.path().c_str(), (game + "/.obsolete/link").c_str()), 0);
  mkdir((game + "/.obsolete/sub").c_str(), 0755);
  testutil::write_file(game + "/.obsolete/sub/deep", "d");
  EXPECT_TRUE(ked_clear_obsolete_folder(KePath(game), nullptr));
  EXPECT_EQ(testutil::read_file(outside.file("keep.txt")), "keep");
  struct stat st;
  // lstat looks at the link itself, so a failure here proves that the link was removed, whatever
  // became of its target.
  EXPECT_NE(lstat((game + "/.obsolete/link").c_str(), &st), 0);
  EXPECT_FALSE(ke_file_exists(KePath(game + "/.obsolete/sub/deep")));
  EXPECT_FALSE(ke_file_exists(moved));
  KeEvent stop;
  stop.set();
  // A stop that is already set answers false even though the folder was emptied just before, so
  // false does not prove that entries remain.
  EXPECT_FALSE(ked_clear_obsolete_folder(KePath(game), &stop));
}

// A completed file leaves the download cache for its place in the game with the
// manifest's time; a link in the cache is never moved, and a link among the game's
// folders is never followed out of the game.
TEST(KedFileUtils, CachePopMovesOnlyAFileAndFollowsNoLink)
{
  TempDir d, outside;
  const std::string game = d.file("game"), cache = d.file("cache");
  // Only the cache side is created. The pop has to make "game/a/b" itself before it can move the
  // file there.
  ASSERT_TRUE(ke_create_folders(KePath(cache + "/a/b")));
  testutil::write_file(cache + "/a/b/f.bin", "file");
  const int64_t time = 1500000000;
  ASSERT_TRUE(ked_kep_cache_pop(KePath(game), KePath(cache), KePath("a/b/f.bin"), time, false));
  EXPECT_EQ(testutil::read_file(game + "/a/b/f.bin"), "file");
  EXPECT_FALSE(ke_file_exists(KePath(cache + "/a/b/f.bin")));
  EXPECT_EQ(ke_file_mtime(KePath(game + "/a/b/f.bin")), time);

  // a link in the cache stays where it is, and what it names too
  testutil::write_file(outside.file("target"), "outside");
  ASSERT_EQ(symlink(outside.file("target").c_str(), (cache + "/a/link.bin").c_str()), 0);
  // A link in the cache counts as nothing to move, not as a failure: the answer is true, yet no
  // file appears in the game. Success alone does not prove that the file is in place.
  EXPECT_TRUE(ked_kep_cache_pop(KePath(game), KePath(cache), KePath("a/link.bin"), time, false));
  struct stat st;
  EXPECT_NE(lstat((game + "/a/link.bin").c_str(), &st), 0);
  EXPECT_EQ(lstat((cache + "/a/link.bin").c_str(), &st), 0);

  // a game folder that is a link to another place: the move is refused
  ASSERT_EQ(symlink(outside.path().c_str(), (game + "/x").c_str()), 0);
  ASSERT_TRUE(ke_create_folders(KePath(cache + "/x")));
  testutil::write_file(cache + "/x/g.bin", "g");
  EXPECT_FALSE(ked_kep_cache_pop(KePath(game), KePath(cache), KePath("x/g.bin"), time, false));
  EXPECT_FALSE(ke_file_exists(KePath(outside.file("g.bin"))));
  // A refused move must leave the cached file whole, so the finished download is not lost.
  EXPECT_EQ(testutil::read_file(cache + "/x/g.bin"), "g");
  errno = 0;
  EXPECT_LT(ked_open_under(KePath(game), KePath("x/new.bin"), O_WRONLY | O_CREAT, true), 0);
  EXPECT_FALSE(ke_file_exists(KePath(outside.file("new.bin"))));
}

// Builds a zip with one compressed entry before each test and offers two routes to its bytes: the
// helper under test and the unzip tool as reference.
class KedUnpack : public ::testing::Test
{
protected:
  TempDir d;
  std::string zipPath;
  void SetUp() override
  {
    zipPath = d.file("s.zip");
    // 2.5 MiB of text; a DOS time (even seconds).
    kedtest::py("import random\nrandom.seed(3)\ndata=bytes(random.getrandbits(8) for _ in range(2621440))\n"
                "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                "i=zipfile.ZipInfo('dir/e.bin',(2020,5,6,7,8,10))\ni.compress_type=zipfile.ZIP_DEFLATED\nz.writestr(i,data)\nz.close()",
                {zipPath});
  }
  bool unpack(const std::string &dest, KeEvent *stop = nullptr)
  {
    // The archive is opened anew for each call because an entry is read as a stream, and a second
    // unpack needs it from the beginning.
    ZipEntry e(zipPath, 0);
    return ked_unpack_zip_entry(e.file, KePath(d.path()), KePath(dest), int64_t(e.st.size), int64_t(e.st.mtime), false, false, stop);
  }
  std::string oracle() { return testutil::run_process({"unzip", "-p", zipPath, "dir/e.bin"}).out; }
};

TEST_F(KedUnpack, WritesTheEntryAsUnzipDoes)
{
  // Neither "out" nor "out/dir" exists, so this also covers the creation of the folders on the
  // way.
  std::string dest = d.file("out/dir/e.bin");
  KeLogCapture log;
  ASSERT_TRUE(unpack(dest));
  EXPECT_EQ(testutil::read_file(dest), oracle());
  EXPECT_TRUE(log.contains("Unpacked " + dest));
  EXPECT_EQ(ke_file_mtime(KePath(dest)) % 2, 0);
}

TEST_F(KedUnpack, IdenticalFileIsNotWritten)
{
  std::string dest = d.file("e.bin");
  ASSERT_TRUE(unpack(dest));
  // The capture starts after the first unpack, whose own message would otherwise make the check
  // below fail.
  KeLogCapture log;
  ASSERT_TRUE(unpack(dest));
  EXPECT_FALSE(log.contains("Unpacked " + dest));
}

TEST_F(KedUnpack, RewritesOnlyFromTheFirstDifferingBlock)
{
  std::string dest = d.file("e.bin");
  std::string good = oracle();
  std::string bad = good;
  // Flipping one bit of the last byte keeps the size equal, so the difference can be found only by
  // comparing contents. It lies in the third block, and 2621440 - 2 * 1048576 leaves 524288 bytes
  // to write.
  bad[bad.size() - 1] ^= 1;
  testutil::write_file(dest, bad);
  KeLogCapture log;
  ASSERT_TRUE(unpack(dest));
  EXPECT_EQ(testutil::read_file(dest), good);
  // 2.5 MiB: blocks at 0, 1 MiB and 2 MiB; only the last half MiB is written.
  EXPECT_TRUE(log.contains("Unpacking 524288 bytes to " + dest + ", exe = 0"));
}

TEST_F(KedUnpack, LongerFileIsTruncatedFirst)
{
  std::string dest = d.file("e.bin");
  // The first bytes already equal the entry, so comparing blocks would find nothing to rewrite.
  // The four extra bytes go only if the length is cut as well.
  testutil::write_file(dest, oracle() + "tail");
  ASSERT_TRUE(unpack(dest));
  EXPECT_EQ(testutil::read_file(dest), oracle());
}

TEST_F(KedUnpack, StopEventAnswersFalse)
{
  KeEvent stop;
  stop.set();
  EXPECT_FALSE(unpack(d.file("e.bin"), &stop));
}

// The tail of an entry can sit in the stream's buffer until the file closes; a disk that
// refuses it only then (full; here the file size limit) fails the unpack.
TEST(KedUnpackDeathTest, AWriteRefusedAtCloseFailsTheUnpack)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir d;
  const std::string zipPath = d.file("small.zip"), dest = d.file("small.bin");
  kedtest::py("z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\nz.writestr('small.bin',b'x'*3000)\nz.close()", {zipPath});
  auto child = [&]
  {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    ZipEntry e(zipPath, 0);
    const bool unpacked = ked_unpack_zip_entry(e.file, KePath(d.path()), KePath(dest), int64_t(e.st.size), int64_t(e.st.mtime),
                                               false, false, nullptr);
    _exit(unpacked ? 1 : 0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
