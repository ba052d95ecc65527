/*
 * Checks both filters against the zstd command-line tool, so that an error made alike in
 * compressor and decompressor cannot cancel out. Compressed output is decoded by the tool, and
 * frames made by the tool are fed to the decoder in various piece sizes. The remaining cases cover
 * frame boundaries, damaged input and null sources.
 */
#include "prog/engine/ioSys/zstdSaveCB.h"

#include <gtest/gtest.h>
#include <vector>

#include "prog/engine/ioSys/compressTestUtil.h"
#include "testing/testUtil.h"

using compresstest::StringSave;

namespace
{
// Runs the tool with input on its standard input and returns its standard output. Without
// exit_code a nonzero status fails the test; with it the caller receives the status instead.
std::string zstd_cli(const std::string &flag, const std::string &input, int *exit_code = nullptr)
{
  testutil::ProcessResult r = testutil::run_process({"zstd", "-q", "-c", flag}, input);
  if (exit_code)
    *exit_code = r.exitCode;
  else
    EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

// Counts the bytes reaching it, to see what a flush pushes out.
class CountingSave : public StringSave
{
public:
  void write(const void *src, int n) override
  {
    writes++;
    StringSave::write(src, n);
  }
  int writes = 0;
};
} // namespace

TEST(ZstdSaveCB, PiecesOfEverySizeDecodeWithCli)
{
  std::string data = compresstest::text_data(500000, 21);
  // The sizes lie around the 32768-byte gathering limit. In the first round 1 + 100 bytes gather,
  // 32767 more overflow and leave 100, 32768 again leaves 100, and 32769 first pushes those 100
  // out and then goes to zstd directly.
  const std::vector<int> piece_sizes = {1, 100, 32767, 32768, 32769, 40000, 7};
  StringSave dst;
  {
    ZstdSaveCB z(dst, 3);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); i++)
    {
      int n = std::min(piece_sizes[i % piece_sizes.size()], int(data.size() - at));
      EXPECT_EQ(z.writeSome(data.data() + at, n), n);
      at += size_t(n);
    }
    z.finish();
  }
  EXPECT_EQ(zstd_cli("-d", dst.str()), data);
}

TEST(ZstdSaveCB, FlushKeepsGatheredBytesAndFinishWritesThem)
{
  std::string data = compresstest::text_data(100, 1);
  CountingSave dst;
  ZstdSaveCB z(dst, 3);
  z.write(data.data(), 100);
  z.flush();
  int exit_code = 0;
  // Only a frame header (if anything) has left: the 100 bytes still gather.
  EXPECT_EQ(zstd_cli("-d", dst.str(), &exit_code), "");
  z.finish();
  EXPECT_EQ(zstd_cli("-d", dst.str()), data);
}

TEST(ZstdSaveCB, LargeWriteAfterFlushDecodesInOrder)
{
  std::string data = compresstest::text_data(140000, 8);
  StringSave dst;
  ZstdSaveCB z(dst, 1);
  z.write(data.data(), 10);
  // The 10 gathered bytes must reach zstd before these 40000, or the decoded text would be out of
  // order.
  z.write(data.data() + 10, 40000); // bypasses the gathering area
  z.flush();
  z.write(data.data() + 40010, int(data.size()) - 40010);
  z.finish();
  EXPECT_EQ(zstd_cli("-d", dst.str()), data);
}

TEST(ZstdDecompressSaveCB, DecodesCliFramesFedInPieces)
{
  std::string data = compresstest::text_data(300000, 31);
  std::string frame = zstd_cli("-5", data);
  // One byte at a time splits the frame at each possible place, headers included, while 65536
  // offers more than one decode step may need.
  for (int piece : {1, 333, 65536})
  {
    StringSave dst;
    ZstdDecompressSaveCB z(dst);
    for (size_t at = 0; at < frame.size(); at += size_t(piece))
      z.write(frame.data() + at, int(std::min(frame.size() - at, size_t(piece))));
    z.finish();
    EXPECT_TRUE(z.isDone());
    EXPECT_FALSE(z.hasError());
    EXPECT_EQ(dst.str(), data) << piece;
  }
}

TEST(ZstdDecompressSaveCB, SecondFrameOnlyWithMultipleFrames)
{
  std::string a = compresstest::text_data(50000, 1), b = compresstest::text_data(30000, 2);
  std::string frames = zstd_cli("-3", a) + zstd_cli("-3", b);
  {
    StringSave dst;
    ZstdDecompressSaveCB z(dst, nullptr, false, false);
    z.write(frames.data(), int(frames.size()));
    z.finish();
    // The second frame is in the same write but is ignored, because the end of the first set done.
    EXPECT_EQ(dst.str(), a);
  }
  {
    // Both frames in one write: the second must not be lost at the frame boundary.
    StringSave dst;
    ZstdDecompressSaveCB z(dst, nullptr, false, true);
    z.write(frames.data(), int(frames.size()));
    z.finish();
    EXPECT_TRUE(z.isDone());
    EXPECT_EQ(dst.str(), a + b);
  }
}

TEST(ZstdDecompressSaveCB, CorruptOrTruncatedInputIsReportedNotFatal)
{
  std::string data = compresstest::text_data(100000, 5);
  std::string frame = zstd_cli("-3", data);
  // Random bytes do not begin with a valid frame header, so decoding fails and the error flag is
  // set without an exception.
  std::string corrupt = compresstest::random_data(3000, 3);
  StringSave dst;
  ZstdDecompressSaveCB bad(dst);
  bad.write(corrupt.data(), int(corrupt.size()));
  bad.finish();
  EXPECT_TRUE(bad.hasError());

  StringSave dst2;
  ZstdDecompressSaveCB cut(dst2);
  // Dropping the last 10 bytes leaves a valid but incomplete frame: finish logs it, yet neither
  // done nor error is set.
  cut.write(frame.data(), int(frame.size()) - 10);
  cut.finish();
  EXPECT_FALSE(cut.isDone());
  EXPECT_FALSE(cut.hasError());
}

TEST(ZstdSaveCB, NullSourceWritesNothing)
{
  std::string data = compresstest::text_data(100, 3);
  StringSave packed;
  {
    ZstdSaveCB z(packed, 3);
    z.write(data.data(), 50);
    // A null source with a positive length must leave the 50 gathered bytes untouched, and the
    // next piece must follow them directly.
    z.write(nullptr, 7);
    z.write(data.data() + 50, 50);
    z.finish();
  }
  EXPECT_EQ(zstd_cli("-d", packed.str()), data);

  StringSave out;
  ZstdDecompressSaveCB d(out);
  d.write(nullptr, 7);
  d.write(packed.data, int(packed.dataSize));
  d.finish();
  EXPECT_TRUE(d.isDone());
  EXPECT_FALSE(d.hasError());
  EXPECT_EQ(out.str(), data);
}
