/*
 * Checks the copy helpers by the size of each write and by the bytes that arrive. PieceRecorder is
 * a memory stream that notes every write before passing it on, so a test sees both the splitting
 * and the content. The tests also cover sources that are short or missing, including what was
 * written before the exception.
 */
#include "prog/engine/ioSys/streamCopy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prog/engine/ioSys/fileStream.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"
#include "testing/testUtil.h"

namespace
{
// Records the size of every write and checks the bytes are zero.
class PieceRecorder : public DynamicMemGeneralSaveCB
{
public:
  PieceRecorder() : DynamicMemGeneralSaveCB(default_heap()) {}
  void write(const void *src, int n) override
  {
    pieces.push_back(n);
    DynamicMemGeneralSaveCB::write(src, n);
  }
  std::vector<int> pieces;
};
} // namespace

TEST(WriteZeros, WritesPiecesOfAtMost32KiB)
{
  // 65537 is two full pieces and 1 byte, 32768 is exactly one with no empty write after it, and 0
  // makes no write.
  const struct
  {
    int n;
    std::vector<int> pieces;
  } cases[] = {{65537, {32768, 32768, 1}}, {32768, {32768}}, {32769, {32768, 1}}, {5, {5}}, {0, {}}};
  for (const auto &c : cases)
  {
    PieceRecorder rec;
    write_zeros(rec, c.n);
    EXPECT_EQ(rec.pieces, c.pieces) << c.n;
    EXPECT_EQ(rec.dataSize, c.n);
    // data may be null when nothing was written, and std::string must not be built from null.
    EXPECT_EQ(std::string(rec.data ? rec.data : "", size_t(rec.dataSize)), std::string(size_t(c.n), '\0'));
  }
}

TEST(CopyStreamToStream, MovesBytesAndThrowsOnShortSource)
{
  std::string src(70000, '\0');
  for (size_t i = 0; i < src.size(); i++)
    src[i] = char(i * 7);
  MemGeneralLoadCB crd(src.data(), int(src.size()));
  PieceRecorder rec;
  copy_stream_to_stream(crd, rec, 69999);
  // 69999 - 2 * 32768 = 4463 for the last piece.
  EXPECT_EQ(rec.pieces, (std::vector<int>{32768, 32768, 4463}));
  EXPECT_EQ(std::string(rec.data, size_t(rec.dataSize)), src.substr(0, 69999));
  copy_stream_to_stream(crd, rec, 0);
  copy_stream_to_stream(crd, rec, -3);
  // One of the 70000 bytes is left, so asking for 2 runs short.
  EXPECT_THROW(copy_stream_to_stream(crd, rec, 2), IGenLoad::LoadException);
}

TEST(CopyNamedFileToStream, CopiesWholeFileAndReportsMissingOne)
{
  testutil::TempDir dir;
  std::string content(100000, '\0');
  // The period 251 does not divide the piece size, so a repeated or swapped piece would show.
  for (size_t i = 0; i < content.size(); i++)
    content[i] = char(i % 251);
  const std::string in = dir.file("in.bin");
  const std::string out = dir.file("out.bin");
  ASSERT_TRUE(testutil::write_file(in, content));
  {
    // The scope closes the output before cmp reads it.
    FullFileSaveCB cwr(out.c_str());
    copy_named_file_to_stream(in.c_str(), cwr);
  }
  EXPECT_EQ(testutil::run_process({"cmp", in, out}).exitCode, 0);

  PieceRecorder rec;
  try
  {
    copy_named_file_to_stream(dir.file("missing.bin").c_str(), rec);
    FAIL();
  }
  catch (const IGenSave::SaveException &e)
  {
    EXPECT_STREQ(e.message, "file not found");
    EXPECT_EQ(e.position, 0);
  }
  EXPECT_TRUE(rec.pieces.empty());
}

TEST(CopyFileToStream, ShortFileThrowsAfterCopyingWhatItHad)
{
  testutil::TempDir dir;
  const std::string in = dir.file("in.bin");
  ASSERT_TRUE(testutil::write_file(in, "abcdef"));
  FileHandle fp = file_open(in.c_str(), VF_READ);
  ASSERT_NE(fp, nullptr);
  PieceRecorder rec;
  try
  {
    // Six bytes are written before the throw, so tell() gives position 6.
    copy_file_to_stream(fp, rec, 10);
    FAIL();
  }
  catch (const IGenSave::SaveException &e)
  {
    EXPECT_STREQ(e.message, "read error");
    EXPECT_EQ(e.position, 6);
  }
  EXPECT_EQ(std::string(rec.data, size_t(rec.dataSize)), "abcdef");

  // The whole-file copy starts at the current position.
  file_seek_to(fp, 0);
  PieceRecorder whole;
  copy_whole_file_to_stream(fp, whole);
  EXPECT_EQ(std::string(whole.data, size_t(whole.dataSize)), "abcdef");
  file_close(fp);
}
