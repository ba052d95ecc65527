#include "prog/engine/ioSys/fileHandle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/ioSys/fileMmap.h"
#include "prog/engine/ioSys/fileNameExpand.h"
#include "prog/engine/ioSys/memFile.h"
#include "prog/engine/ioSys/namedMount.h"
#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

namespace
{
// The hooks are plain function pointers, so the lambdas assigned to them cannot capture, and what
// they record has to live outside the fixture.
std::vector<std::string> missing;
std::vector<std::string> opened;
int closedCount = 0;

class FileHandleTest : public ::testing::Test
{
protected:
  testutil::TempDir dir;

  void SetUp() override
  {
    clear_base_paths();
    missing.clear();
    opened.clear();
    closedCount = 0;
    file_missing_hook = [](const char *name) { missing.push_back(name); };
    file_opened_hook = [](const char *path, FILE *, int) { opened.push_back(path); };
    file_closed_hook = [](FILE *) { closedCount++; };
  }
  void TearDown() override
  {
    // Also drops file_open_allowed_hook, which SetUp does not install but a test may. The read
    // retry hooks are not touched here, so a test that sets one resets it itself.
    file_missing_hook = nullptr;
    file_opened_hook = nullptr;
    file_closed_hook = nullptr;
    file_open_allowed_hook = nullptr;
    clear_base_paths();
  }
  std::string base(const std::string &sub) { return dir.file(sub) + "/"; }
};

std::string read_all(FileHandle fp)
{
  std::string out;
  char buf[64];
  // Any result of 0 or less ends the loop, so a null handle reads as an empty string. For "from b"
  // the calls give 6 and then 0.
  for (int n; (n = file_read(fp, buf, sizeof(buf))) > 0;)
    out.append(buf, size_t(n));
  return out;
}

TEST_F(FileHandleTest, BadFlagsAreRefused)
{
  testutil::write_file(dir.file("f"), "x");
  const std::string expected =
      "cannot open '" + dir.file("f") + "', expected VF_READ or VF_WRITE or VF_RDWR or VF_APPEND in flags";
  // None of these carries a read, write or append bit, so open_mode returns null. A new capture on
  // each turn ties the error line to its own flags.
  for (int flags : {0, int(VF_CREATE), int(VF_QUIET)})
  {
    LogCapture log;
    EXPECT_EQ(file_open(dir.file("f").c_str(), flags), nullptr);
    EXPECT_TRUE(log.has_line(LOGLEVEL_ERR, expected)) << flags << ": " << log.text();
  }
  EXPECT_EQ(file_open(nullptr, VF_READ), nullptr);
  EXPECT_EQ(file_open("", VF_READ), nullptr);
  EXPECT_EQ(file_open("asset://x", VF_READ), nullptr);
  // The null, empty and asset names return before any search, and the bad flags are logged
  // instead, so nothing was passed to the missing hook.
  EXPECT_TRUE(missing.empty());
}

TEST_F(FileHandleTest, RelativeNamesTryBasePathsInOrderSkippingFolders)
{
  mkdir(dir.file("a").c_str(), 0777);
  mkdir(dir.file("b").c_str(), 0777);
  mkdir(dir.file("a/x.txt").c_str(), 0777); // a folder of the same name is skipped
  testutil::write_file(dir.file("b/x.txt"), "from b");
  // Base a is added first, so its folder x.txt is met before the file in b and has to be passed
  // over.
  add_base_path(base("a").c_str());
  add_base_path(base("b").c_str());

  FileHandle fp = file_open("x.txt", VF_READ);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(read_all(fp), "from b");
  // A single record shows that the folder's stream, opened and dropped on the way, was not
  // announced.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], dir.file("b/x.txt"));
  EXPECT_EQ(file_close(fp), 0);
  EXPECT_EQ(closedCount, 1);

  // An absolute name that is a folder is opened without that test.
  fp = file_open(dir.file("a/x.txt").c_str(), VF_READ);
  EXPECT_NE(fp, nullptr);
  file_close(fp);
}

TEST_F(FileHandleTest, EmptyListFindsNoRelativeName)
{
  // SetUp left no base paths, so the walk has no candidate to try and the name goes straight to
  // report_missing.
  EXPECT_EQ(file_open("x.txt", VF_READ), nullptr);
  EXPECT_EQ(missing, std::vector<std::string>{"x.txt"});
  EXPECT_EQ(file_open("x.txt", VF_READ | VF_QUIET), nullptr);
  EXPECT_EQ(missing.size(), 1u);
}

TEST_F(FileHandleTest, NamedMountLeadsUnderBasePath)
{
  mkdir(dir.file("res").c_str(), 0777);
  testutil::write_file(dir.file("res/a.blk"), "blk");
  add_base_path(base("").c_str());
  set_named_mount("data", "res");
  FileHandle fp = file_open("%data/a.blk", VF_READ);
  // Removed before the assertion, because a failing ASSERT_NE leaves the test at once and would
  // keep the mount for later tests. The open stream no longer needs it.
  set_named_mount("data", nullptr);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(read_all(fp), "blk");
  file_close(fp);
}

TEST_F(FileHandleTest, OpenModesFollowFlags)
{
  std::string f = dir.file("m.txt");
  EXPECT_EQ(file_open(f.c_str(), VF_RDWR), nullptr); // must exist without VF_CREATE
  FileHandle fp = file_open(f.c_str(), VF_RDWR | VF_CREATE);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(file_write(fp, "hello", 5), 5);
  EXPECT_EQ(file_printf(fp, " %d", 42), 3);
  const SafeFmtArg args[] = {SafeFmtArg("typed")};
  EXPECT_EQ(file_print_fmt(fp, " %s", args, 1), 6);
  // 5 bytes of "hello", 3 of " 42" and 6 of " typed" make 14, counted although nothing was flushed
  // explicitly.
  EXPECT_EQ(file_length(fp), 14);
  // C requires a positioning call between writing and reading on an update stream, besides the
  // need to start from the beginning.
  EXPECT_EQ(file_seek_to(fp, 0), 0);
  EXPECT_EQ(read_all(fp), "hello 42 typed");
  file_close(fp);

  fp = file_open(f.c_str(), VF_APPEND);
  ASSERT_NE(fp, nullptr);
  file_write(fp, "!", 1);
  file_close(fp);
  EXPECT_EQ(testutil::read_file(f), "hello 42 typed!");

  // Opening with VF_WRITE alone already empties the file; nothing has to be written.
  fp = file_open(f.c_str(), VF_WRITE);
  ASSERT_NE(fp, nullptr);
  file_close(fp);
  EXPECT_EQ(testutil::read_file(f), "");
}

TEST_F(FileHandleTest, OpenAllowedHookMakesNameMissing)
{
  testutil::write_file(dir.file("f"), "x");
  file_open_allowed_hook = [](const char *) { return false; };
  EXPECT_EQ(file_open(dir.file("f").c_str(), VF_READ), nullptr);
  // The file does exist, so the one report comes from the hook's refusal.
  EXPECT_EQ(missing.size(), 1u);
}

TEST_F(FileHandleTest, DiskSeekTellAndGets)
{
  testutil::write_file(dir.file("l.txt"), "one\ntwo\n");
  FileHandle fp = file_open(dir.file("l.txt").c_str(), VF_READ);
  ASSERT_NE(fp, nullptr);
  char buf[16];
  EXPECT_STREQ(file_gets(buf, sizeof(buf), fp), "one\n");
  EXPECT_EQ(file_tell(fp), 4);
  // The file has 8 bytes, so -4 from the end lands on offset 4, the start of "two".
  EXPECT_EQ(file_seek_end(fp, -4), 0);
  EXPECT_STREQ(file_gets(buf, sizeof(buf), fp), "two\n");
  EXPECT_EQ(file_gets(buf, sizeof(buf), fp), nullptr);
  // The position is 8 after the last line, and 8 - 100 is before the start of the file.
  EXPECT_EQ(file_seek_rel(fp, -100), -1);
  // The 7 is a marker: it must survive, since a disk stream leaves the size untouched.
  int size = 7;
  EXPECT_EQ(file_get_mem_data(fp, &size), nullptr);
  EXPECT_EQ(size, 7);
  // The descriptor reads the same file from its own offset.
  char first[3];
  ASSERT_GE(file_disk_fd(fp), 0);
  EXPECT_EQ(pread(file_disk_fd(fp), first, 3, 4), 3);
  EXPECT_EQ(std::string(first, 3), "two");
  file_close(fp);
}

TEST_F(FileHandleTest, NullHandleResults)
{
  char buf[4];
  EXPECT_EQ(file_close(nullptr), -1);
  EXPECT_EQ(file_read(nullptr, buf, 4), -1);
  EXPECT_EQ(file_write(nullptr, buf, 4), -1);
  EXPECT_EQ(file_printf(nullptr, "x"), -1);
  EXPECT_EQ(file_gets(buf, 4, nullptr), nullptr);
  EXPECT_EQ(file_seek_to(nullptr, 0), -1);
  EXPECT_EQ(file_tell(nullptr), -1);
  EXPECT_EQ(file_length(nullptr), -1);
  EXPECT_EQ(file_disk_fd(nullptr), -1);
  FileStat st;
  EXPECT_EQ(file_fstat(nullptr, &st), -1);
  // fflush(nullptr) would flush all output streams, which the test for a null stream in file_flush
  // prevents. There is no result to compare.
  file_flush(nullptr);
}

TEST_F(FileHandleTest, MemoryFileReadSeekAndGets)
{
  // "0123456789\nsecond" in base64, with an extension after the dot.
  FileHandle fp = file_open("b64://MDEyMzQ1Njc4OQpzZWNvbmQ=.txt", VF_READ);
  ASSERT_NE(fp, nullptr);
  // Ten digits, the newline and six letters make 17 bytes; the ".txt" is not part of the data.
  EXPECT_EQ(file_length(fp), 17);
  char buf[32];
  EXPECT_STREQ(file_gets(buf, sizeof(buf), fp), "0123456789");
  EXPECT_STREQ(file_gets(buf, sizeof(buf), fp), "second");
  EXPECT_EQ(file_gets(buf, sizeof(buf), fp), nullptr);

  EXPECT_EQ(file_seek_to(fp, 0), 0);
  EXPECT_STREQ(file_gets(buf, 5, fp), "0123"); // a long line comes in pieces
  EXPECT_EQ(file_tell(fp), 4);
  // 4 - 200 is negative, so the seek fails, and the next line checks that the position stayed at
  // 4.
  EXPECT_EQ(file_seek_rel(fp, -200), -1);
  EXPECT_EQ(file_tell(fp), 4);
  // From the end at 17, -18 gives -1 and +1 gives 18. Both are outside the range 0 to 17 and are
  // refused.
  EXPECT_EQ(file_seek_end(fp, -18), -1);
  EXPECT_EQ(file_seek_end(fp, 1), -1);
  // 17 - 7 is 10, the offset of the newline, so the read that asks for 100 bytes gets the 7 that
  // are left.
  EXPECT_EQ(file_seek_end(fp, -7), 0);
  EXPECT_EQ(file_read(fp, buf, 100), 7);
  EXPECT_EQ(std::string(buf, 7), "\nsecond");
  EXPECT_EQ(file_read(fp, buf, 100), 0);
  EXPECT_EQ(file_read(fp, buf, -1), 0);

  EXPECT_EQ(file_write(fp, "x", 1), 0);
  EXPECT_EQ(file_printf(fp, "x"), 0);
  int size = 0;
  const void *data = file_get_mem_data(fp, &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 17);
  EXPECT_EQ(std::string((const char *)data, 10), "0123456789");
  FileStat st;
  EXPECT_EQ(file_fstat(fp, &st), 0);
  EXPECT_EQ(st.size, 17);
  EXPECT_EQ(st.mtime, -1);
  EXPECT_EQ(file_disk_fd(fp), -1);
  EXPECT_EQ(file_close(fp), 0);
}

TEST_F(FileHandleTest, MemoryFileOfHundredBytesReadsTenAtNinety)
{
  // 100 bytes: 33 groups (99 bytes) and "AA==" (one byte).
  FileHandle fp = file_open(("b64://" + std::string(132, 'A') + "AA==").c_str(), VF_READ);
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(file_length(fp), 100);
  ASSERT_EQ(file_seek_to(fp, 90), 0);
  char buf[100];
  // 100 bytes are asked for from offset 90, and the read is cut to 100 - 90 = 10.
  EXPECT_EQ(file_read(fp, buf, 100), 10);
  file_close(fp);
}

TEST_F(FileHandleTest, OneHundredTwentyNinthMemoryFileFails)
{
  std::vector<FileHandle> open;
  // Takes all the memory-file records, so that the next open has none to claim.
  for (int i = 0; i < MAX_MEM_FILES; i++)
  {
    FileHandle fp = file_open("b64://QUJD", VF_READ);
    ASSERT_NE(fp, nullptr) << i;
    open.push_back(fp);
  }
  EXPECT_EQ(file_open("b64://QUJD", VF_READ), nullptr);
  // Closing one handle must free its record for the next open; otherwise the table would stay
  // full.
  EXPECT_EQ(file_close(open.back()), 0);
  open.pop_back();
  FileHandle again = file_open("b64://QUJD", VF_READ);
  EXPECT_NE(again, nullptr);
  open.push_back(again);
  for (FileHandle fp : open)
    file_close(fp);
}

// file_munmap looks through every record while other threads open memory files: a
// record must be filled under the record lock, never after it was claimed.
TEST_F(FileHandleTest, UnmapCheckRacesNoMemoryFileOpen)
{
  // Four of the five records are freed again, so the threads claim and release records while held
  // keeps its own in use.
  std::vector<FileHandle> first;
  for (int i = 0; i < 5; i++)
    first.push_back(file_open("b64://QUJD", VF_READ));
  FileHandle held = first.back();
  first.pop_back();
  for (FileHandle fp : first)
    file_close(fp);
  int size = 0;
  const void *inHeld = file_get_mem_data(held, &size);
  ASSERT_NE(inHeld, nullptr);

  std::atomic<bool> stop{false};
  std::vector<std::thread> openers;
  for (int t = 0; t < 3; t++)
    openers.emplace_back(
        [&stop]
        {
          while (!stop.load())
            if (FileHandle fp = file_open("b64://QUJD", VF_READ))
              file_close(fp);
        });
  for (int i = 0; i < 2000; i++)
    file_munmap(inHeld, size); // a pointer into a memory file: nothing is unmapped
  // The flag has to be raised before the joins, since the threads loop until they see it.
  stop.store(true);
  for (std::thread &t : openers)
    t.join();
  EXPECT_EQ(file_close(held), 0);
}

TEST_F(FileHandleTest, HandleOutsideRecordsIsNotAMemoryFile)
{
  FileHandle fp = file_open("b64://QUJD", VF_READ);
  ASSERT_NE(fp, nullptr);
  // A handle is a record's address plus one. Adding 2 keeps it odd but no longer matches the start
  // of a record.
  EXPECT_EQ(mem_file_from_handle((FileHandle)((uintptr_t)fp + 2)), nullptr);
  EXPECT_EQ(mem_file_from_handle((FileHandle)1), nullptr);
  // 3 is not null, matches no record and, being odd, is no stream either, so file_close has
  // nothing to do and returns 0.
  EXPECT_EQ(file_close((FileHandle)3), 0); // ignored
  file_close(fp);
}

TEST_F(FileHandleTest, StatOfNamesOnDiskAndInTheName)
{
  testutil::write_file(dir.file("s.bin"), std::string(1234, 'z'));
  add_base_path(base("").c_str());
  FileStat st;
  ASSERT_EQ(file_stat("s.bin", &st), 0);
  EXPECT_EQ(st.size, 1234);
  struct stat ref;
  ASSERT_EQ(stat(dir.file("s.bin").c_str(), &ref), 0);
  EXPECT_EQ(st.mtime, ref.st_mtime);
  EXPECT_EQ(st.atime, ref.st_atime);
  EXPECT_EQ(st.ctime, ref.st_ctime);
  EXPECT_EQ(file_stat(dir.file("s.bin").c_str(), &st), 0);
  EXPECT_EQ(file_stat("nothing.bin", &st), -1);
  EXPECT_EQ(file_stat(nullptr, &st), -1);
  EXPECT_EQ(file_stat("s.bin", nullptr), -1);

  ASSERT_EQ(file_stat("asset://x", &st), 2);
  EXPECT_EQ(st.size, -1);
  EXPECT_EQ(st.mtime, -1);
  ASSERT_EQ(file_stat("b64://QQ==.bin", &st), 0);
  // Four base64 characters stand for three bytes and each "=" takes one away, so "QQ==" leaves 1;
  // ".bin" is not counted.
  EXPECT_EQ(st.size, 1);
  EXPECT_EQ(st.atime, -1);
}

TEST_F(FileHandleTest, OverlongCandidateIsNeverCutShort)
{
  // A name cut to 515 characters would name another file; it is not found instead.
  std::string rel;
  std::string full, cut;
  // The sixty parts alone make 660 characters, well over the limit. Each added 'p' moves the cut
  // by one place inside the 11-character parts, until it has no slash on either side. The cut path
  // then ends in the middle of a folder's name and can be created as a file of its own.
  for (int pad = 0;; pad++)
  {
    rel = std::string(size_t(pad), 'p');
    for (int i = 0; i < 60; i++)
      rel += "dddddddddd/";
    rel += "f";
    full = dir.path() + "/" + rel;
    cut = full.substr(0, FILE_PATH_MAX_LEN);
    if (cut.back() != '/' && full[FILE_PATH_MAX_LEN] != '/')
      break;
  }
  std::filesystem::create_directories(std::filesystem::path(cut).parent_path());
  // This file sits exactly where a shortened name would lead, so a cut would show up as a
  // successful open.
  ASSERT_TRUE(testutil::write_file(cut, "wrong file"));
  add_base_path(base("").c_str());
  EXPECT_EQ(file_open(rel.c_str(), VF_READ | VF_QUIET), nullptr);
  EXPECT_EQ(file_open(full.c_str(), VF_READ), nullptr);
  // With VF_WRITE a shortened path would empty the planted file, which the last check of the test
  // would reveal.
  EXPECT_EQ(file_open(full.c_str(), VF_WRITE), nullptr);
  FileStat st;
  EXPECT_EQ(file_stat(rel.c_str(), &st), -1);
  EXPECT_EQ(testutil::read_file(cut), "wrong file");
}

TEST_F(FileHandleTest, TempFileIsCreatedFromTemplate)
{
  std::string tmpl = dir.file("tmpXXXXXX");
  // The template is rewritten in place, so it needs a writable buffer. The copied range has no
  // terminator, hence the extra push_back.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  FileHandle fp = file_open_temp(name.data());
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(std::string(name.data()).find("XXXXXX"), std::string::npos);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], name.data());
  EXPECT_EQ(file_write(fp, "abc", 3), 3);
  file_seek_to(fp, 0);
  EXPECT_EQ(read_all(fp), "abc");
  file_close(fp);
  EXPECT_EQ(testutil::read_file(name.data()), "abc");
  // An array and not a pointer to the literal, because the platform call may write to it. The
  // folder does not exist, so no file can be created.
  char bad[] = "/nonexistent-folder/tmpXXXXXX";
  EXPECT_EQ(file_open_temp(bad), nullptr);
}

int retries = 0;

TEST_F(FileHandleTest, EofRetryHookRepeatsTheWholeRead)
{
  testutil::write_file(dir.file("r"), "abc");
  retries = 0;
  read_eof_retry_hook = [](FILE *, int64_t start, int32_t len, int32_t got)
  {
    EXPECT_EQ(start, 1);
    EXPECT_EQ(len, 10);
    EXPECT_EQ(got, 2);
    // Two calls ask for a repeat and the third declines, which makes three reads. Each starts at
    // offset 1 of "abc" and gets "bc", so the result is 2, the last attempt's count and not a sum.
    return ++retries < 3;
  };
  FileHandle fp = file_open(dir.file("r").c_str(), VF_READ);
  ASSERT_NE(fp, nullptr);
  file_seek_to(fp, 1);
  char buf[10];
  EXPECT_EQ(file_read(fp, buf, 10), 2);
  EXPECT_EQ(retries, 3);
  // Reset here because the fixture's TearDown leaves this hook alone.
  read_eof_retry_hook = nullptr;
  file_close(fp);
}
} // namespace
