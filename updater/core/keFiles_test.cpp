#include "updater/core/keFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/testUtil.h"
#include "updater/core/keLogCapture.h"

namespace
{
// The format must take one %s followed by one %d. At most 1023 characters fit, so the path has to
// be short enough for the whole line.
std::string errno_line(const char *format, const std::string &path, int err)
{
  char buf[1024];
  snprintf(buf, sizeof(buf), format, path.c_str(), err);
  return buf;
}
} // namespace

TEST(KeFiles, ReadMissingFileLogsStatsAndKeepsVector)
{
  testutil::TempDir dir;
  KeLogCapture log;
  // Two marker bytes show that a failed read leaves the caller's vector untouched instead of
  // clearing it first.
  std::vector<uint8_t> bytes{9, 9};
  EXPECT_FALSE(ke_read_file(KePath(dir.file("missing")), bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 9}));
  EXPECT_TRUE(log.contains(errno_line("Couldn't get file %s stats, error %d", dir.file("missing"), ENOENT)));
}

TEST(KeFiles, ReadWriteRoundTrip)
{
  testutil::TempDir dir;
  KePath path(dir.file("data.bin"));
  // Since 7 and 256 share no factor, uint8_t(i * 7) runs through all 256 byte values before
  // repeating, so zero bytes, line ends and high bytes all have to survive the trip.
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = uint8_t(i * 7);
  ASSERT_TRUE(ke_write_file(path, data));
  std::vector<uint8_t> back;
  ASSERT_TRUE(ke_read_file(path, back));
  EXPECT_EQ(back, data);
  // Writing nothing over the 100000 bytes must truncate the file, or the old content would come
  // back in the next read.
  ASSERT_TRUE(ke_write_text_file(path, ""));
  // Starting with one byte proves that reading an empty file succeeds and empties the vector,
  // rather than leaving or extending it.
  back = {1};
  EXPECT_TRUE(ke_read_file(path, back));
  EXPECT_TRUE(back.empty());
  ASSERT_TRUE(ke_write_text_file(path, "text"));
  EXPECT_EQ(testutil::read_file(path.str()), "text");
}

TEST(KeFiles, ReadFolderFailsWithCountLine)
{
  testutil::TempDir dir;
  KeLogCapture log;
  std::vector<uint8_t> bytes;
  // A folder can be examined, unlike the missing file above, so the failure arises differently.
  // Only the presence of a line is checked, not its wording.
  EXPECT_FALSE(ke_read_file(KePath(dir.path()), bytes));
  EXPECT_FALSE(log.all().empty());
}

TEST(KeFiles, WriteIntoMissingFolderLogsEnoent)
{
  testutil::TempDir dir;
  KeLogCapture log;
  // The folder "no" does not exist, and writing does not create it, hence ENOENT.
  const std::string path = dir.file("no/such.txt");
  EXPECT_FALSE(ke_write_text_file(KePath(path), "x"));
  EXPECT_TRUE(log.contains(errno_line("Couldn't save file %s, errno %d", path, ENOENT)));
}

TEST(KeFiles, WriteToFullDeviceFails)
{
  KeLogCapture log;
  // /dev/full opens normally but answers writes with ENOSPC. Ten bytes may sit in a buffer until
  // the flush or close, so an error reported that late must still make the result false.
  EXPECT_FALSE(ke_write_text_file(KePath("/dev/full"), "some bytes"));
  EXPECT_TRUE(log.contains(errno_line("Couldn't save file %s, errno %d", "/dev/full", ENOSPC)));
}

// Both forms write every byte where they are told (the offset form leaves the file's
// position alone), and a device that takes none fails with its error.
TEST(KeFiles, WriteAllAtThePositionOrAtAnOffset)
{
  testutil::TempDir dir;
  const std::string path = dir.file("w.bin");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ke_write_all(fd, "abcdef", 6));
  EXPECT_TRUE(ke_write_all(fd, "XY", 2, 1));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 6);
  EXPECT_TRUE(ke_write_all(fd, "gh", 2));
  close(fd);
  EXPECT_EQ(testutil::read_file(path), "aXYdefgh");

  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (const int64_t offset : {int64_t(-1), int64_t(0)})
  {
    errno = 0;
    EXPECT_FALSE(ke_write_all(full, "x", 1, offset));
    EXPECT_EQ(errno, ENOSPC) << offset;
  }
  close(full);
}

TEST(KeFiles, Queries)
{
  testutil::TempDir dir;
  const std::string file = dir.file("f.txt");
  ASSERT_TRUE(testutil::write_file(file, "12345"));
  EXPECT_TRUE(ke_file_exists(KePath(file)));
  EXPECT_FALSE(ke_file_exists(KePath(dir.file("missing"))));
  EXPECT_TRUE(ke_is_writable(KePath(file)));
  EXPECT_TRUE(ke_is_folder(dir.path()));
  EXPECT_FALSE(ke_is_folder(file));
  EXPECT_TRUE(ke_is_folder_path(KePath(dir.path())));
  // The link points at the folder that contains it; ke_is_folder has to look at the target, not at
  // the link.
  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  EXPECT_TRUE(ke_is_folder(dir.file("link")));
  EXPECT_EQ(ke_file_size(KePath(file)), 5);
  EXPECT_EQ(ke_file_size(KePath(dir.file("missing"))), -1);
  EXPECT_EQ(ke_file_mtime(KePath(dir.file("missing"))), 0);
  ASSERT_TRUE(ke_set_file_mtime(KePath(file), 1234567890));
  EXPECT_EQ(ke_file_mtime(KePath(file)), 1234567890);
  // The access time has no query function of its own, so it is read with stat, which does not
  // change it.
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 0);
  EXPECT_FALSE(ke_set_file_mtime(KePath(dir.file("missing")), 5));
}

TEST(KeFiles, FreeSpaceAgreesWithStat)
{
  testutil::TempDir dir;
  // %f counts free blocks including those reserved for the superuser, where %a would leave them
  // out; %S is the block size that goes with the count.
  auto before = testutil::run_process({"stat", "-f", "-c", "%f %S", dir.path()});
  uint64_t ours = ke_free_space(KePath(dir.path()));
  auto after = testutil::run_process({"stat", "-f", "-c", "%f %S", dir.path()});
  ASSERT_EQ(before.exitCode, 0);
  unsigned long long b1 = 0, s1 = 0, b2 = 0, s2 = 0;
  ASSERT_EQ(sscanf(before.out.c_str(), "%llu %llu", &b1, &s1), 2);
  ASSERT_EQ(sscanf(after.out.c_str(), "%llu %llu", &b2, &s2), 2);
  // Other processes write meanwhile: ours must lie between the two readings.
  uint64_t lo = std::min(b1 * s1, b2 * s2), hi = std::max(b1 * s1, b2 * s2);
  // The slack of 1 << 24 bytes (16 MiB) is added to ours rather than subtracted from lo, because
  // an unsigned subtraction would wrap when lo is smaller than the slack.
  EXPECT_GE(ours + (1u << 24), lo);
  EXPECT_LE(ours, hi + (1u << 24));
  EXPECT_EQ(ke_free_space(KePath(dir.file("missing"))), 0u);
}

TEST(KeFiles, FolderEmptiness)
{
  testutil::TempDir dir;
  EXPECT_TRUE(ke_is_folder_empty(KePath(dir.path())));
  EXPECT_TRUE(ke_is_folder_empty(KePath(dir.file("missing"))));
  ASSERT_TRUE(testutil::write_file(dir.file(".hidden"), ""));
  EXPECT_FALSE(ke_is_folder_empty(KePath(dir.path())));
}

TEST(KeFiles, CreateFolders)
{
  testutil::TempDir dir;
  KeLogCapture log;
  EXPECT_TRUE(ke_create_folders(KePath(dir.file("a/b/c"))));
  EXPECT_TRUE(ke_is_folder(dir.file("a/b/c")));
  // Drops whatever the first creation logged, so that the empty log below shows that existing
  // levels are passed over silently.
  log.clear();
  EXPECT_TRUE(ke_create_folders(KePath(dir.file("a/b"))));
  EXPECT_TRUE(log.all().empty());
  ASSERT_TRUE(testutil::write_file(dir.file("x"), ""));
  // The regular file x blocks the first missing level. The expected line names x and not x/y/z,
  // which pins the order from shortest to longest.
  EXPECT_FALSE(ke_create_folders(KePath(dir.file("x/y/z"))));
  EXPECT_TRUE(log.contains(errno_line("Couldn't create folder %s, error %d", dir.file("x"), EEXIST)));
  // The single-level function treats an existing folder as a failure, whereas ke_create_folders
  // accepts it.
  EXPECT_FALSE(ke_create_folder(KePath(dir.file("a"))));
  EXPECT_TRUE(log.contains(errno_line("Couldn't create folder %s, error %d", dir.file("a"), EEXIST)));
}

TEST(KeFiles, DeleteFileAndFolder)
{
  testutil::TempDir dir;
  KeLogCapture log;
  ASSERT_TRUE(testutil::write_file(dir.file("f"), ""));
  EXPECT_TRUE(ke_delete_file(KePath(dir.file("f"))));
  EXPECT_FALSE(ke_delete_file(KePath(dir.file("f"))));
  EXPECT_TRUE(log.contains(errno_line("Couldn't delete file %s, error %d", dir.file("f"), ENOENT)));
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  ASSERT_TRUE(testutil::write_file(dir.file("d/x"), ""));
  // Only an empty folder can be deleted this way; the file x inside has to go first.
  EXPECT_FALSE(ke_delete_folder(KePath(dir.file("d"))));
  EXPECT_TRUE(log.contains(errno_line("Couldn't delete folder %s, error %d", dir.file("d"), ENOTEMPTY)));
  unlink(dir.file("d/x").c_str());
  EXPECT_TRUE(ke_delete_folder(KePath(dir.file("d"))));
}

TEST(KeFiles, RenameReplacesAndCreatesFoldersOnRequest)
{
  testutil::TempDir dir;
  KeLogCapture log;
  ASSERT_TRUE(testutil::write_file(dir.file("a"), "new"));
  ASSERT_TRUE(testutil::write_file(dir.file("b"), "old"));
  EXPECT_TRUE(ke_rename_file(KePath(dir.file("a")), KePath(dir.file("b")), false));
  EXPECT_EQ(testutil::read_file(dir.file("b")), "new");
  log.clear();
  // Without createFolder a missing target folder gives false and no log line, while the missing
  // source further down is logged with error 2, which is ENOENT.
  EXPECT_FALSE(ke_rename_file(KePath(dir.file("b")), KePath(dir.file("sub/c")), false));
  EXPECT_TRUE(log.all().empty());
  EXPECT_TRUE(ke_rename_file(KePath(dir.file("b")), KePath(dir.file("sub/deeper/c")), true));
  EXPECT_EQ(testutil::read_file(dir.file("sub/deeper/c")), "new");
  EXPECT_FALSE(ke_rename_file(KePath(dir.file("gone")), KePath(dir.file("z")), false));
  EXPECT_TRUE(log.contains("Couldn't rename " + dir.file("gone") + " to " + dir.file("z") + ", error 2"));
}

TEST(KeFiles, CopyFile)
{
  testutil::TempDir dir;
  // The 300000 bytes are meant to outgrow a single small buffer, and the changing pattern would
  // reveal blocks written twice or cut short.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = char(i * 13);
  ASSERT_TRUE(testutil::write_file(dir.file("src"), big));
  EXPECT_TRUE(ke_copy_file(KePath(dir.file("src")), KePath(dir.file("dst")), false));
  EXPECT_EQ(testutil::read_file(dir.file("dst")), big);
  EXPECT_FALSE(ke_copy_file(KePath(dir.file("src")), KePath(dir.file("in/dst")), false));
  EXPECT_TRUE(ke_copy_file(KePath(dir.file("src")), KePath(dir.file("in/dst")), true));
  EXPECT_FALSE(ke_copy_file(KePath(dir.file("missing")), KePath(dir.file("x")), true));
  // A target without a folder part is refused when createFolder is set. The name is relative to
  // the working directory, so the next check makes sure nothing was left there.
  EXPECT_FALSE(ke_copy_file(KePath(dir.file("src")), KePath("bare-name"), true));
  EXPECT_FALSE(ke_file_exists(KePath("bare-name")));
}

TEST(KeFiles, CopyToFullDeviceFailsAndLeavesDevice)
{
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::write_file(dir.file("src"), std::string(1000, 'x')));
  KeLogCapture log;
  // The write fails as it would on a full disk, but the target is a device. Removing it like an
  // incomplete file would, when run as root, delete /dev/full for the whole system.
  EXPECT_FALSE(ke_copy_file(KePath(dir.file("src")), KePath("/dev/full"), false));
  struct stat st;
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(KeFiles, CopyFromUnreadableSourceFailsAndRemovesTarget)
{
  // A folder opens for reading but every read fails with EISDIR.
  testutil::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  KeLogCapture log;
  EXPECT_FALSE(ke_copy_file(KePath(dir.file("folder")), KePath(dir.file("dst")), false));
  EXPECT_FALSE(ke_file_exists(KePath(dir.file("dst"))));
}

TEST(KeFilesDeathTest, ShortWriteUnderFileSizeLimitRemovesTarget)
{
  // The threadsafe style starts the test program again for the child and runs this test from its
  // beginning, so the setup below is executed there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::TempDir dir;
  ASSERT_TRUE(testutil::write_file(dir.file("src"), std::string(200000, 'y')));
  const KePath src(dir.file("src")), dst(dir.file("dst")), written(dir.file("written"));
  auto child = [&]
  {
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, so the functions can report it.
    signal(SIGXFSZ, SIG_IGN);
    // Both the 200000 byte copy and the 100000 byte text exceed 65536, so each starts well and
    // fails midway. The lowered hard limit cannot be raised again without privileges, which is why
    // this happens in a child process.
    rlimit lim{65536, 65536};
    setrlimit(RLIMIT_FSIZE, &lim);
    bool copied = ke_copy_file(src, dst, false);
    bool written2 = ke_write_text_file(written, std::string(100000, 'z'));
    // The exit code is the child's only report: 0 needs both calls to fail and the partial copy to
    // be gone. Whether the partial text file remains is not checked.
    _exit(!copied && !ke_file_exists(dst) && !written2 ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
