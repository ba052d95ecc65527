/*
 * Runs the deflating and inflating save streams against Python's zlib. For compression, StringSave
 * collects the output and Python inflates it; for decompression, Python packs the data and the
 * stream under test unpacks it into a StringSave. A compressed stream has to be finished before
 * python_inflate accepts it, while a flushed but open one goes through python_inflate_prefix.
 * Broken, cut and missing input is covered too, with fatal mode both on and off.
 */
#include "prog/engine/ioSys/zlibSaveCB.h"

#include <gtest/gtest.h>
#include <vector>

#include "prog/engine/ioSys/compressTestUtil.h"
#include "testing/testUtil.h"

using compresstest::StringSave;

namespace
{
// Python inflates: mode "zlib" or "raw"; prints the result, or "ERR" when the
// stream is bad or does not end.
std::string python_inflate(const std::string &packed, const char *mode)
{
  // decompress returns partial output for a cut stream without raising, so only d.eof tells a
  // complete stream from an unfinished one.
  testutil::ProcessResult r = testutil::run_python(R"(
import sys, zlib
b = sys.stdin.buffer.read()
d = zlib.decompressobj(-15 if sys.argv[1] == 'raw' else 15)
try:
    out = d.decompress(b)
    sys.stdout.buffer.write(out if d.eof else b'ERR')
except zlib.error:
    sys.stdout.buffer.write(b'ERR')
)",
                                                   {mode}, packed);
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

// A sync-flushed prefix must inflate to exactly what was written before it.
std::string python_inflate_prefix(const std::string &packed)
{
  // Leaves out the eof check, because a stream that was only flushed has no final block yet.
  return testutil::run_python("import sys, zlib\nd = zlib.decompressobj(-15)\n"
                              "sys.stdout.buffer.write(d.decompress(sys.stdin.buffer.read()))",
                              {}, packed)
      .out;
}

std::string python_deflate(const std::string &data, bool raw)
{
  return testutil::run_python("import sys, zlib\nc = zlib.compressobj(6, zlib.DEFLATED, -15 if sys.argv[1] == 'raw' else 15)\n"
                              "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())",
                              {raw ? "raw" : "zlib"}, data)
      .out;
}
} // namespace

TEST(ZlibSaveCB, DeflatesForPython)
{
  std::string text = compresstest::text_data(400000, 51);
  std::string noise = compresstest::random_data(200000, 52);
  // Random bytes barely shrink, so this input yields far more than one 65536-byte output buffer in
  // total.
  for (const std::string *data : {&text, &noise})
  {
    for (bool raw : {false, true})
    {
      StringSave dst;
      ZlibSaveCB z(dst, 6, raw);
      // Pieces grow 1, 6, 31, 156, 781 and then wrap below 70002, so some writes exceed the
      // 65536-byte output buffer. The position advances by the old piece before the next size is
      // computed, and min trims the last piece.
      for (size_t at = 0, piece = 1; at < data->size(); at += piece, piece = piece * 5 % 70001 + 1)
        EXPECT_EQ(z.writeSome(data->data() + at, int(std::min(piece, data->size() - at))),
                  int(std::min(piece, data->size() - at)));
      z.finish();
      // The second call must add nothing, or the output would no longer be the one stream checked
      // below.
      z.finish();
      EXPECT_EQ(python_inflate(dst.str(), raw ? "raw" : "zlib"), *data) << raw;
      EXPECT_GT(z.compressionRatio(), 0.f);
    }
  }
}

TEST(ZlibSaveCB, FlushMakesWrittenDataDecodable)
{
  std::string data = compresstest::text_data(10000, 53);
  StringSave dst;
  ZlibSaveCB z(dst, 6, true);
  // Nothing has been fed in yet, so the ratio must be 0 and not a division by zero.
  EXPECT_EQ(z.compressionRatio(), 0.f);
  z.write(data.data(), 6000);
  z.flush();
  EXPECT_EQ(python_inflate_prefix(dst.str()), data.substr(0, 6000));
  z.write(data.data() + 6000, 4000);
  z.syncFlush();
  // Inflates all output from the start again: a sync flush pads to a byte boundary but leaves the
  // stream open, so later writes continue it.
  EXPECT_EQ(python_inflate_prefix(dst.str()), data);
}

TEST(ZlibSaveCB, DroppingAnUnfinishedStreamIsNotFatal)
{
  std::string data = compresstest::text_data(10000, 54);
  StringSave dst;
  {
    ZlibSaveCB z(dst, 6, false);
    z.write(data.data(), int(data.size()));
  }
  // The destructor frees the state without writing an end, so Python finds the stream incomplete.
  EXPECT_EQ(python_inflate(dst.str(), "zlib"), "ERR");
}

TEST(ZlibSaveCB, CompressDataMatchesPythonAndReportsShortSource)
{
  std::string data = compresstest::text_data(300000, 55);
  // Zero takes the branch that only finishes the stream, 65536 is exactly one piece, and 300000
  // needs five: four full ones and 37856 bytes.
  for (int size : {0, 1, 65536, 300000})
  {
    InPlaceMemLoadCB src(data.data(), size);
    StringSave dst;
    int n = zlib_compress_data(dst, 9, src, size);
    EXPECT_EQ(n, int(dst.dataSize));
    EXPECT_EQ(python_inflate(dst.str(), "zlib"), data.substr(0, size_t(size)));
  }
  InPlaceMemLoadCB src(data.data(), 1000);
  StringSave dst;
  // The first read gives 1000 bytes and the next gives none. The result is -1, yet the stream is
  // still ended, so Python can decode those 1000 bytes.
  EXPECT_EQ(zlib_compress_data(dst, 9, src, 5000), -1);
  EXPECT_EQ(python_inflate(dst.str(), "zlib"), data.substr(0, 1000));
}

TEST(ZlibDecompressSaveCB, InflatesPythonStreamsFedInPieces)
{
  std::string data = compresstest::text_data(250000, 56);
  for (bool raw : {false, true})
  {
    // Input after the stream end must be dropped, whether it shares a write with the end or
    // arrives in later writes. Fatal mode is on below, so treating it as an error would kill the
    // test.
    std::string packed = python_deflate(data, raw) + "ignored trailer";
    for (int piece : {1, 999, 100000})
    {
      StringSave dst;
      ZlibDecompressSaveCB z(dst, raw, true);
      z.flush(); // nothing written yet: no failure
      for (size_t at = 0; at < packed.size(); at += size_t(piece))
      {
        z.write(packed.data() + at, int(std::min(size_t(piece), packed.size() - at)));
        z.syncFlush();
      }
      z.finish();
      EXPECT_TRUE(z.isEnded());
      EXPECT_FALSE(z.hasError());
      EXPECT_EQ(dst.str(), data) << raw << " " << piece;
    }
  }
}

TEST(ZlibDecompressSaveCB, BadInputFailsQuietlyWithoutFatalMode)
{
  std::string data = compresstest::text_data(50000, 57);
  std::string packed = python_deflate(data, false);
  std::string garbage = compresstest::random_data(2000, 9);
  StringSave dst;
  ZlibDecompressSaveCB bad(dst, false, false);
  bad.write(garbage.data(), int(garbage.size()));
  bad.finish();
  EXPECT_TRUE(bad.hasError());

  StringSave dst2;
  ZlibDecompressSaveCB cut(dst2, false, false);
  // Without its last 20 bytes the stream never reaches its end. finish logs this but leaves
  // hasError false, so isEnded is what reveals the cut.
  cut.write(packed.data(), int(packed.size()) - 20);
  cut.finish();
  EXPECT_FALSE(cut.isEnded());
  EXPECT_EQ(dst2.str(), data.substr(0, dst2.str().size()));
}

TEST(ZlibDecompressSaveCBDeathTest, UnfinishedStreamIsFatalInFatalMode)
{
  std::string packed = python_deflate(compresstest::text_data(5000, 58), true);
  // finish reports Z_DATA_ERROR, which is -3, when half a stream is all it got.
  EXPECT_DEATH(
      {
        StringSave dst;
        ZlibDecompressSaveCB z(dst, true, true);
        z.write(packed.data(), int(packed.size()) / 2);
        z.finish();
      },
      "zlib error.*-3.*finish|zlib error.*finish.*-3");
}

TEST(ZlibSaveCB, NullSourceWritesNothing)
{
  std::string data = compresstest::text_data(100, 4);
  StringSave packed;
  {
    ZlibSaveCB z(packed, 6);
    z.write(data.data(), 50);
    // A null source is ignored whatever its length, so the two halves around it must join without
    // a gap.
    z.write(nullptr, 7);
    z.write(data.data() + 50, 50);
    z.finish();
  }
  EXPECT_EQ(python_inflate(packed.str(), "zlib"), data);
}
