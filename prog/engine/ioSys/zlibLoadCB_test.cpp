/*
 * Checks the inflating readers against streams packed by Python's zlib, which serves as an
 * independent reference. A typical test makes text, has python_pack deflate it, wraps one blob in
 * an in-memory source and compares what drain or read returns with the text. Other tests look at
 * where the source stands once a reader has ended or been destroyed, and at what happens when
 * input is cut, corrupt or swapped by reopening. With the fatal flag off, errors come back as -1
 * or a LoadException; with it on, the process dies.
 */
#include "prog/engine/ioSys/zlibLoadCB.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

#include "prog/engine/ioSys/compressTestUtil.h"
#include "testing/testUtil.h"

namespace
{
// Python packs the data on stdin in every way a case needs; blobs come back
// length-prefixed: [wrapped, raw, wrapped level 0, raw flushed in the middle].
std::vector<std::string> python_pack(const std::string &data)
{
  const char *code = R"(
import sys, zlib, struct
d = sys.stdin.buffer.read()
def raw(level, split=None):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    if split is None:
        return c.compress(d) + c.flush()
    return c.compress(d[:split]) + c.flush(zlib.Z_SYNC_FLUSH) + c.compress(d[split:]) + c.flush()
blobs = [zlib.compress(d, 6), raw(9), zlib.compress(d, 0), raw(1, len(d) // 2)]
sys.stdout.buffer.write(b''.join(struct.pack('<Q', len(b)) + b for b in blobs))
)";
  testutil::ProcessResult r = testutil::run_python(code, {}, data);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> blobs;
  // The condition asks for a whole 8-byte length prefix, so empty output gives an empty vector and
  // a partial prefix at the end stops the loop.
  for (size_t at = 0; at + 8 <= r.out.size();)
  {
    uint64_t n;
    // The prefix can sit at an unaligned offset, hence the copy. Python writes it little-endian,
    // so this reads correctly only on a little-endian host.
    memcpy(&n, r.out.data() + at, 8);
    blobs.push_back(r.out.substr(at + 8, n));
    at += 8 + n;
  }
  return blobs;
}

// Python's own view of where a raw deflate stream ends inside buffer.
size_t python_raw_stream_end(const std::string &buffer)
{
  // unused_data holds what follows the stream, so 141 bytes with 41 left over give an end at 100.
  // If the stream does not end, -1 becomes a huge size_t that matches no real stream size.
  testutil::ProcessResult r =
      testutil::run_python("import sys, zlib\nb = sys.stdin.buffer.read()\nd = zlib.decompressobj(-15)\nd.decompress(b)\n"
                           "print(len(b) - len(d.unused_data) if d.eof else -1)",
                           {}, buffer);
  return size_t(std::stoll(r.out));
}

// Reads until readSome returns zero or less, so a clean end and an error look alike to the caller.
// Piece sizes vary to hit different buffer boundaries: with the default cap they run 1, 8, 57,
// 400, 2801, 1608 and so on. The remainder plus one never exceeds piece_cap, so buf is large
// enough.
std::string drain(IGenLoad &in, int piece_cap = 9000)
{
  std::string out;
  std::vector<char> buf(size_t(piece_cap) + 1);
  for (int piece = 1;; piece = piece * 7 % piece_cap + 1)
  {
    int n = in.readSome(buf.data(), piece);
    if (n <= 0)
      return out;
    out.append(buf.data(), size_t(n));
  }
}

class TrickleLoad : public InPlaceMemLoadCB
{
public:
  using InPlaceMemLoadCB::InPlaceMemLoadCB;
  // Hands out at most 5 bytes per call however many are wanted, so a reader must cope with short
  // reads that do not mean the end of the source.
  int readSome(void *dst, int n) override { return InPlaceMemLoadCB::readSome(dst, n < 5 ? n : 5); }
};
} // namespace

TEST(ZlibLoadCB, InflatesPythonStreams)
{
  std::string data = compresstest::text_data(300000, 41);
  std::vector<std::string> blobs = python_pack(data);
  ASSERT_EQ(blobs.size(), 4u);
  // Must follow the order of the blobs in python_pack: wrapped, raw, wrapped, raw.
  const bool raw_of[] = {false, true, false, true};
  for (size_t i = 0; i < blobs.size(); i++)
  {
    for (bool buffered : {false, true})
    {
      InPlaceMemLoadCB src(blobs[i].data(), int(blobs[i].size()));
      ZlibLoadCB plain(src, int(blobs[i].size()), raw_of[i], false);
      // Both readers are built in each pass, so each needs its own source; sharing one would let
      // them move each other's read position.
      InPlaceMemLoadCB src2(blobs[i].data(), int(blobs[i].size()));
      BufferedZlibLoadCB buf(src2, int(blobs[i].size()), raw_of[i], false);
      IGenLoad &in = buffered ? (IGenLoad &)buf : (IGenLoad &)plain;
      EXPECT_EQ(drain(in, buffered ? 3000 : 20000), data) << i << " " << buffered;
      char c;
      // The end must be stable: further readSome calls give 0, while an exact read of one byte
      // throws even though fatal mode is off.
      EXPECT_EQ(in.readSome(&c, 1), 0);
      EXPECT_EQ(in.readSome(&c, 0), 0);
      EXPECT_THROW(in.read(&c, 1), IGenLoad::LoadException);
    }
  }
}

TEST(ZlibLoadCB, ExactReadsAndSkips)
{
  std::string data = compresstest::text_data(50000, 42);
  std::string blob = python_pack(data)[1];
  InPlaceMemLoadCB src(blob.data(), int(blob.size()));
  BufferedZlibLoadCB in(src, int(blob.size()), true, false);
  char small[10];
  in.read(small, 10);
  EXPECT_EQ(std::string(small, 10), data.substr(0, 10));
  in.seekRel(20000);
  std::string big(25000, '\0');
  in.read(big.data(), int(big.size()));
  // The 10 bytes read and the 20000 skipped put the third step at offset 20010 of the inflated
  // data.
  EXPECT_EQ(big, data.substr(20010, 25000));
  EXPECT_STREQ(in.targetName(), src.targetName());
}

TEST(ZlibLoadCB, SourceStandsBehindStreamAfterEnd)
{
  std::string data = compresstest::text_data(120000, 43);
  std::string stream = python_pack(data)[1];
  std::string slack(37, 's');
  std::string input = stream + slack + "TAIL";
  ASSERT_EQ(python_raw_stream_end(input), stream.size());

  // Without a length: right behind the last byte of the deflate stream.
  TrickleLoad trickle(input.data(), int(input.size()));
  InPlaceMemLoadCB fast(input.data(), int(input.size()));
  for (IGenLoad *src : {(IGenLoad *)&trickle, (IGenLoad *)&fast})
  {
    ZlibLoadCB in(*src, 0x7FFFFFFF, true, true);
    EXPECT_EQ(drain(in), data);
    // The reader is still alive here, so the source must already be in place once drain has seen
    // the end, without help from the destructor.
    EXPECT_EQ(src->tell(), int(stream.size()));
  }
  // With a length that covers slack after the stream: at the end of the block,
  // also when the reader is dropped before the end.
  for (int consumed : {int(data.size()), 5000})
  {
    InPlaceMemLoadCB src(input.data(), int(input.size()));
    {
      ZlibLoadCB in(src, int(stream.size() + slack.size()), true, true);
      std::string out(size_t(consumed), '\0');
      in.read(out.data(), consumed);
      // Reading exactly the content does not yet show the end; one more call has to return 0. With
      // 5000 bytes consumed this is skipped, and only destroying the reader can move the source to
      // the end of the block.
      if (consumed == int(data.size()))
      {
        char c;
        EXPECT_EQ(in.readSome(&c, 1), 0);
      }
    }
    EXPECT_EQ(src.tell(), int(stream.size() + slack.size())) << consumed;
  }
}

TEST(ZlibLoadCB, TruncatedOrCorruptInputFailsWithoutFatalMode)
{
  std::string data = compresstest::text_data(200000, 44);
  std::vector<std::string> blobs = python_pack(data);
  for (int which : {0, 1})
  {
    for (size_t cut : {size_t(1), blobs[which].size() / 2, blobs[which].size() - 1})
    {
      std::string truncated = blobs[which].substr(0, cut);
      InPlaceMemLoadCB src(truncated.data(), int(truncated.size()));
      ZlibLoadCB in(src, int(cut), which == 1, false);
      std::string got;
      char buf[4096];
      int n;
      while ((n = in.readSome(buf, sizeof(buf))) > 0)
        got.append(buf, size_t(n));
      // A cut stream must end in -1, not in the 0 of a proper end, and whatever came out before
      // must be a correct prefix.
      EXPECT_EQ(n, -1) << which << " " << cut;
      EXPECT_EQ(got, data.substr(0, got.size()));

      // Cut inside the trailer, all content may still come out: only the end is missing.
      if (cut == blobs[which].size() - 1)
        continue;
      InPlaceMemLoadCB src2(truncated.data(), int(truncated.size()));
      ZlibLoadCB exact(src2, int(cut), which == 1, false);
      std::string out(data.size(), '\0');
      try
      {
        exact.read(out.data(), int(out.size()));
        ADD_FAILURE() << "no exception";
      }
      catch (const IGenLoad::LoadException &e)
      {
        EXPECT_STREQ(e.message, "ZLIB read error");
      }
    }
  }
  std::string garbage = compresstest::random_data(1000, 8);
  InPlaceMemLoadCB src(garbage.data(), int(garbage.size()));
  BufferedZlibLoadCB in(src, int(garbage.size()), false, false);
  char buf[100];
  EXPECT_THROW(in.read(buf, sizeof(buf)), IGenLoad::LoadException);
}

TEST(ZlibLoadCBDeathTest, TruncatedInputIsFatalInFatalMode)
{
  std::string data = compresstest::text_data(100000, 45);
  // The first 500 bytes keep the zlib header intact, so the reader gets going and fails later,
  // when the input runs out.
  std::string blob = python_pack(data)[0].substr(0, 500);
  EXPECT_DEATH(
      {
        InPlaceMemLoadCB src(blob.data(), int(blob.size()));
        ZlibLoadCB in(src, int(blob.size()), false, true);
        drain(in);
      },
      "zlib error.*inflate");
}

TEST(ZlibLoadCB, ReopenedBufferedReaderServesOnlyTheNewStream)
{
  std::string first = compresstest::text_data(20000, 46), second = compresstest::text_data(20000, 47);
  std::string blob1 = python_pack(first)[0], blob2 = python_pack(second)[1];
  InPlaceMemLoadCB src1(blob1.data(), int(blob1.size()));
  InPlaceMemLoadCB src2(blob2.data(), int(blob2.size()));
  // The first stream is wrapped and the second raw, so reopening must switch the format as well as
  // drop old bytes.
  BufferedZlibLoadCB in(src1, int(blob1.size()), false, false);
  char buf[10];
  in.read(buf, sizeof(buf)); // the buffer now holds more of the first stream
  EXPECT_EQ(std::string(buf, sizeof(buf)), first.substr(0, 10));
  in.close();
  in.open(src2, int(blob2.size()), true);
  in.read(buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, sizeof(buf)), second.substr(0, 10));
  in.open(src1, 0x7FFFFFFF, false); // open without close drops the buffered bytes too
  // The earlier reading has moved src1. Rewinding after open works only as long as open itself
  // takes nothing from the source.
  src1.seekTo(0);
  in.read(buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, sizeof(buf)), first.substr(0, 10));
}
