/*
 * Exercises the load and save streams on real files in temporary folders and on one in-memory
 * file. The cases cover normal reads, writes, seeks and blocks, the behaviour without a file, and
 * who closes the handle. Failures are checked by exact message and position, so changing either in
 * the streams breaks these tests.
 */
#include "prog/engine/ioSys/fileStream.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/testUtil.h"

namespace
{
// Exc is named by the caller and needs message and position members. An exception of another type
// is not caught here and fails the test by escaping.
template <class Exc, class F> void expect_throw(F &&f, const char *text, int pos)
{
  try
  {
    f();
    ADD_FAILURE() << "no exception, expected " << text;
  }
  catch (const Exc &e)
  {
    EXPECT_STREQ(e.message, text);
    EXPECT_EQ(e.position, pos) << text;
  }
}
} // namespace

TEST(FullFileLoadCBTest, MissingFile)
{
  testutil::TempDir dir;
  const std::string path = dir.file("missing.bin");
  FullFileLoadCB crd(path.c_str());
  EXPECT_EQ(crd.fileHandle, nullptr);
  EXPECT_FALSE(crd.open(path.c_str(), VF_READ | VF_QUIET));
  EXPECT_EQ(crd.targetDataSize(), -1);
  // The failed open still leaves the requested name on the stream.
  EXPECT_EQ(std::string(crd.targetName()), path);
  char buf[4];
  EXPECT_EQ(crd.readSome(buf, 4), 0);
  expect_throw<IGenLoad::LoadException>([&] { crd.read(buf, 4); }, "file not open", 0);
  expect_throw<IGenLoad::LoadException>([&] { crd.tell(); }, "file not open", 0);
  expect_throw<IGenLoad::LoadException>([&] { crd.seekTo(0); }, "file not open", 0);
  expect_throw<IGenLoad::LoadException>([&] { crd.seekRel(0); }, "file not open", 0);
  // A null name, unlike a missing file, also clears the stored name.
  EXPECT_FALSE(crd.open(nullptr, VF_READ));
  EXPECT_STREQ(crd.targetName(), "");
}

TEST(FullFileLoadCBTest, ReadsSeeksAndReportsErrorsAtTheirPositions)
{
  testutil::TempDir dir;
  const std::string path = dir.file("data.bin");
  ASSERT_TRUE(testutil::write_file(path, "0123456789"));
  FullFileLoadCB crd(path.c_str());
  ASSERT_NE(crd.fileHandle, nullptr);
  EXPECT_EQ(crd.targetDataSize(), 10);
  EXPECT_EQ(crd.targetRomData().data, nullptr); // a disk file is not in memory
  EXPECT_EQ(crd.targetVromfs(), nullptr);
  char buf[16] = {};
  crd.read(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  crd.seekRel(2);
  EXPECT_EQ(crd.tell(), 6);
  // From offset 6 only 4 of the 8 bytes exist, so the read stops at 10, and that is the position
  // reported.
  expect_throw<IGenLoad::LoadException>([&] { crd.read(buf, 8); }, "read error", 10);
  // The target would be 10 - 20 = -10; the refused seek leaves the position at 10.
  expect_throw<IGenLoad::LoadException>([&] { crd.seekRel(-20); }, "seek error", 10);
  crd.seekTo(8);
  EXPECT_EQ(crd.readSome(buf, 16), 2);
  EXPECT_EQ(crd.beginFullFileBlock(), 10);
  // Opening the block did not move the stream, which already stands at the end, 10.
  EXPECT_EQ(crd.blockRest(), 0);
  crd.endBlock();
  EXPECT_EQ(crd.tell(), 10);

  // Reopening keeps the stream's own name and replaces the file.
  EXPECT_TRUE(crd.open(crd.targetName(), VF_READ));
  EXPECT_EQ(std::string(crd.targetName()), path);
  EXPECT_EQ(crd.tell(), 0);
}

TEST(FullFileLoadCBTest, MemoryFileGivesItsBytesInPlace)
{
  // The contents are encoded in the name itself, so no file on disk is needed and targetRomData()
  // has bytes to show.
  FullFileLoadCB crd("b64://aGVsbG8=.txt");
  ASSERT_NE(crd.fileHandle, nullptr);
  const RomDataSpan rom = crd.targetRomData();
  ASSERT_NE(rom.data, nullptr);
  EXPECT_EQ(std::string(static_cast<const char *>(rom.data), size_t(rom.size)), "hello");
  EXPECT_EQ(crd.targetDataSize(), 5);
  EXPECT_EQ(crd.targetVromfs(), nullptr); // not from a packed image
}

TEST(LFileGeneralLoadCBTest, WrapsAHandleWithoutClosingIt)
{
  testutil::TempDir dir;
  const std::string path = dir.file("data.bin");
  ASSERT_TRUE(testutil::write_file(path, "abc"));
  FileHandle fp = file_open(path.c_str(), VF_READ);
  ASSERT_NE(fp, nullptr);
  {
    LFileGeneralLoadCB crd(fp);
    EXPECT_STREQ(crd.targetName(), "");
    // Only FullFileLoadCB records a length; the plain wrapper keeps the base class's answer.
    EXPECT_EQ(crd.targetDataSize(), -1);
    char buf[4];
    crd.read(buf, 3);
    expect_throw<IGenLoad::LoadException>([&] { crd.read(buf, 1); }, "read error", 3);
  }
  EXPECT_EQ(file_seek_to(fp, 0), 0); // still open
  EXPECT_EQ(file_close(fp), 0);
}

TEST(FullFileSaveCBTest, WritesBlocksAndSeeksAndMatchesCmp)
{
  testutil::TempDir dir;
  const std::string path = dir.file("out.bin");
  const std::string expect = dir.file("expect.bin");
  {
    FullFileSaveCB cwr(path.c_str());
    ASSERT_NE(cwr.fileHandle, nullptr);
    EXPECT_EQ(std::string(cwr.targetName()), path);
    cwr.write("head", 4);
    cwr.beginBlock();
    EXPECT_EQ(cwr.writeSome("body", 4), 4);
    // The block's 4-byte header holds its length, 4, with the flag value 2 in the top two bits:
    // 0x80000004, stored low byte first as 04 00 00 80.
    cwr.endBlock(2);
    // The file is 4 + 4 + 4 = 12 bytes long, so this goes to offset 10. The next write replaces
    // "dy" and adds one byte, ending at 13.
    cwr.seekToEnd(-2);
    cwr.write("DY!", 3);
    EXPECT_EQ(cwr.tell(), 13);
    cwr.seekTo(0);
    cwr.write("H", 1);
    cwr.flush();
    // The position is 1 after the single "H", and the refused seek does not change it.
    expect_throw<IGenSave::SaveException>([&] { cwr.seekToEnd(-100); }, "seek error", 1);
  }
  // The explicit length 13 is needed because the header contains zero bytes. The literal is split
  // after \x80 because the 'b' that follows would otherwise be read as another hex digit.
  ASSERT_TRUE(testutil::write_file(expect, std::string("Head\x04\x00\x00\x80"
                                                       "boDY!",
                                                       13)));
  // Compared after the scope above has ended, so the stream has closed the file and its data is
  // written out.
  EXPECT_EQ(testutil::run_process({"cmp", path, expect}).exitCode, 0);
}

TEST(FullFileSaveCBTest, WithoutFileThrowsFileNotOpen)
{
  testutil::TempDir dir;
  const std::string path = dir.file("no/such/folder/out.bin");
  FullFileSaveCB cwr(path.c_str());
  EXPECT_EQ(cwr.fileHandle, nullptr);
  EXPECT_EQ(cwr.writeSome("x", 1), -1);
  cwr.flush();
  expect_throw<IGenSave::SaveException>([&] { cwr.write("x", 1); }, "file not open", 0);
  expect_throw<IGenSave::SaveException>([&] { cwr.tell(); }, "file not open", 0);
  expect_throw<IGenSave::SaveException>([&] { cwr.seekTo(0); }, "file not open", 0);
  expect_throw<IGenSave::SaveException>([&] { cwr.seekToEnd(0); }, "file not open", 0);
  // beginBlock fails the same way, since it has to use the stream's own calls on the missing file.
  expect_throw<IGenSave::SaveException>([&] { cwr.beginBlock(); }, "file not open", 0);

  const std::string ok = dir.file("ok.bin");
  // The same stream object becomes usable again after a failed constructor open.
  EXPECT_TRUE(cwr.open(ok.c_str(), VF_WRITE));
  cwr.write("x", 1);
  cwr.close();
  EXPECT_EQ(cwr.fileHandle, nullptr);
  EXPECT_EQ(testutil::read_file(ok), "x");
}

TEST(LFileGeneralSaveCBTest, WriteToReadOnlyFileThrowsWriteError)
{
  testutil::TempDir dir;
  const std::string path = dir.file("ro.bin");
  ASSERT_TRUE(testutil::write_file(path, "abc"));
  FileHandle fp = file_open(path.c_str(), VF_READ);
  ASSERT_NE(fp, nullptr);
  {
    LFileGeneralSaveCB cwr(fp);
    EXPECT_STREQ(cwr.targetName(), "");
    cwr.seekTo(1);
    // The handle was opened for reading only, so the write fails and the position stays where
    // seekTo(1) put it.
    expect_throw<IGenSave::SaveException>([&] { cwr.write("zz", 2); }, "write error", 1);
  }
  // The wrapper's destructor has run by now, and closing still succeeds because the handle stayed
  // with the test.
  EXPECT_EQ(file_close(fp), 0);
}
