/*
 * Decodes frames through ZstdLoadFromMemCB and ZstdLoadCB and compares the bytes with the data
 * that was packed, mostly by the command line tool. Besides the content, the tests pin down where
 * the source stands after finishReading or detachSource, and how the end of input differs from
 * damage: readSome answers 0 at the end, read throws when it can't fill its buffer, and a decoder
 * error throws or ends the process depending on fatal_errors. Tiny reads and a source that
 * trickles exercise the refill and hold-back paths.
 */
#include "prog/engine/ioSys/zstdLoadCB.h"

#include <gtest/gtest.h>
#include <vector>

#include "prog/engine/ioSys/compressTestUtil.h"
#include "prog/engine/ioSys/zstdIo.h"
#include "testing/testUtil.h"

namespace
{
// The level argument is simply one more option for the tool: some tests pass "--check" or
// "--no-check" there, and the tool then packs at its default level.
std::string zstd_cli_pack(const std::string &data, const std::string &level = "-3")
{
  testutil::ProcessResult r = testutil::run_process({"zstd", "-q", "-c", level}, data);
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

// Reads everything with readSome in uneven pieces.
std::string drain(IGenLoad &in)
{
  std::string out;
  char buf[7000];
  // The pieces run 1, 4, 13, 40, 121, 364, 1093, 3280, 2844 and so on. The remainder is at most
  // 6996, so a piece never exceeds 6997 and fits into buf.
  for (int piece = 1;; piece = piece * 3 % 6997 + 1)
  {
    int n = in.readSome(buf, piece);
    // A 0 counts as the end of the data, so a stream that answered 0 too early would show up as
    // missing bytes. Exceptions pass through to the test.
    if (n <= 0)
      return out;
    out.append(buf, size_t(n));
  }
}

// A source that hands out at most a few bytes per readSome, like a slow socket.
class TrickleLoad : public InPlaceMemLoadCB
{
public:
  using InPlaceMemLoadCB::InPlaceMemLoadCB;
  // ZstdLoadCB refills through readSome, so this limit makes it decode from 3 input bytes at a
  // time, and frame borders fall in the middle of a refill.
  int readSome(void *dst, int n) override { return InPlaceMemLoadCB::readSome(dst, n < 3 ? n : 3); }
};
} // namespace

TEST(ZstdLoadCB, DecodesCliFramesFromMemoryAndStreams)
{
  for (size_t size : {size_t(1), size_t(40000), size_t(600000)})
  {
    std::string data = compresstest::text_data(size, unsigned(size));
    std::string frame = zstd_cli_pack(data);

    ZstdLoadFromMemCB mem(frame.data(), int(frame.size()));
    EXPECT_EQ(drain(mem), data) << size;

    InPlaceMemLoadCB src(frame.data(), int(frame.size()));
    ZstdLoadCB sized(src, int(frame.size()));
    std::string exact(size, '\0');
    sized.read(exact.data(), int(size));
    EXPECT_EQ(exact, data);
    char extra;
    // With all content out, readSome takes in what is left of the frame and gives 0. The read
    // below throws even though errors are fatal by default, because running short is not a decoder
    // error.
    EXPECT_EQ(sized.readSome(&extra, 1), 0);
    EXPECT_THROW(sized.read(&extra, 1), IGenLoad::LoadException);
  }
}

TEST(ZstdLoadCB, ZeroSizedReadsGiveZero)
{
  std::string frame = zstd_cli_pack("hello");
  ZstdLoadFromMemCB mem(frame.data(), int(frame.size()));
  char c;
  // A size of 0 returns before the decoder is touched, so it says nothing about the end of the
  // data.
  EXPECT_EQ(mem.readSome(&c, 0), 0);
  InPlaceMemLoadCB src(frame.data(), int(frame.size()));
  ZstdLoadCB stream(src, int(frame.size()));
  EXPECT_EQ(stream.readSome(&c, 0), 0);
  EXPECT_STREQ(stream.targetName(), src.targetName());
}

TEST(ZstdLoadCB, FinishReadingPutsSourceBehindFrame)
{
  std::string data = compresstest::text_data(200000, 9);
  std::string frame = zstd_cli_pack(data);
  std::string block = frame + std::string(10, 'x'); // a declared length with slack after the frame
  std::string input = block + "TAIL";

  // Without a length: right behind the frame, whatever was fetched ahead.
  {
    TrickleLoad trickle(input.data(), int(input.size()));
    InPlaceMemLoadCB fast(input.data(), int(input.size()));
    for (IGenLoad *src : {(IGenLoad *)&trickle, (IGenLoad *)&fast})
    {
      // 0x7FFFFFFF lies above UNKNOWN_SIZE_THRESHOLD, so the frame alone tells where it ends.
      // After the read its checksum may still be pending: finishReading decodes on to the frame
      // end, then seeks the source back over bytes fetched too far, such as the slack and TAIL.
      ZstdLoadCB stream(*src, 0x7FFFFFFF);
      std::string out(data.size(), '\0');
      stream.read(out.data(), int(out.size()));
      EXPECT_EQ(out, data);
      EXPECT_TRUE(stream.finishReading());
      EXPECT_EQ(src->tell(), int(frame.size()));
    }
  }
  // With a length: at the end of the declared block, read fully or not.
  for (int consumed : {0, 1000, int(data.size())})
  {
    // With 0 consumed, nothing has been fetched and finishReading seeks over the whole block.
    // Otherwise it skips only the part not yet fetched; the rest of the frame is not decoded, and
    // the 10 slack bytes count as part of the block.
    InPlaceMemLoadCB src(input.data(), int(input.size()));
    ZstdLoadCB stream(src, int(block.size()));
    std::string out(size_t(consumed), '\0');
    stream.read(out.data(), consumed);
    EXPECT_TRUE(stream.finishReading());
    EXPECT_EQ(src.tell(), int(block.size())) << consumed;
  }
}

TEST(ZstdLoadCB, DetachSourceFinishesOnlyFullyConsumedData)
{
  std::string data = compresstest::text_data(1000, 4);
  std::string frame = zstd_cli_pack(data);
  std::string input = frame + "after";
  InPlaceMemLoadCB src(input.data(), int(input.size()));
  ZstdLoadCB stream(src, int(frame.size()));
  EXPECT_EQ(drain(stream), data);
  // Draining has used up the declared length and the input buffer, the condition under which
  // detachSource finishes the stream. That frees the decoder, so the readSome below gives 0.
  stream.detachSource();
  EXPECT_EQ(src.tell(), int(frame.size()));
  char c;
  EXPECT_EQ(stream.readSome(&c, 1), 0);
}

TEST(ZstdLoadCB, SeekRelSkipsForward)
{
  std::string data = compresstest::text_data(20000, 5);
  std::string frame = zstd_cli_pack(data);
  ZstdLoadFromMemCB mem(frame.data(), int(frame.size()));
  // Skipped by decoding into a scratch buffer: three pieces of 4096 and one of 57.
  mem.seekRel(12345);
  char buf[10];
  mem.read(buf, 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(12345, 10));
}

TEST(ZstdLoadCB, DictionaryFramesDecode)
{
  // Plain text instead of a trained dictionary: zstd then uses the bytes as raw content to refer
  // back to. The data below is a slice of it, so the frame leans on the dictionary.
  std::string dict_text = compresstest::text_data(3000, 99);
  ZSTD_CDict *cdict = zstd_create_cdict(dict_text.data(), dict_text.size(), 3, false);
  ZSTD_DDict *ddict = zstd_create_ddict(dict_text.data(), dict_text.size(), false);
  ZSTD_CCtx *cctx = zstd_create_cctx();
  std::string data = dict_text.substr(100, 2000);
  std::string packed(zstd_compress_bound(data.size()), '\0');
  // An error code would be a huge size here, and resize would throw instead of letting a bad frame
  // through.
  packed.resize(zstd_compress_with_dict(cctx, packed.data(), packed.size(), data.data(), data.size(), cdict));
  InPlaceMemLoadCB src(packed.data(), int(packed.size()));
  ZstdLoadCB stream(src, int(packed.size()), ddict, true);
  EXPECT_EQ(drain(stream), data);
  // The decoder refers to ddict and must be freed before it. It also lives in the thread's frame
  // allocator, so it has to be freed on this thread.
  stream.close();
  zstd_destroy_cctx(cctx);
  zstd_destroy_cdict(cdict);
  zstd_destroy_ddict(ddict);
}

TEST(ZstdLoadCB, TruncatedFrameEndsShortAndReadThrows)
{
  std::string data = compresstest::text_data(100000, 6);
  std::string frame = zstd_cli_pack(data);
  // 3 bytes are less than the magic number. Cutting 5 takes the checksum and one byte more, since
  // without the checksum alone all the content could still be read.
  for (size_t cut : {size_t(3), frame.size() / 3, frame.size() - 5}) // the last 4 bytes are the checksum
  {
    std::string truncated = frame.substr(0, cut);
    InPlaceMemLoadCB src(truncated.data(), int(truncated.size()));
    // The default fatal mode is fine here: missing input makes decodeStep give 0, and read turns
    // that into the exception.
    ZstdLoadCB stream(src, int(cut));
    std::string out(data.size(), '\0');
    try
    {
      stream.read(out.data(), int(out.size()));
      ADD_FAILURE() << "no exception at cut " << cut;
    }
    catch (const IGenLoad::LoadException &e)
    {
      EXPECT_STREQ(e.message, "Zstd read error");
      EXPECT_EQ(e.position, -1);
    }
  }
}

TEST(ZstdLoadCB, CorruptInputThrowsInNonFatalMode)
{
  std::string data = compresstest::text_data(100000, 7);
  std::string frame = zstd_cli_pack(data);
  std::string corrupt = frame;
  // The first 20 bytes stay intact, so the frame header is accepted and decoding fails later,
  // while the random garbage fails at the start.
  for (size_t i = 20; i < corrupt.size(); i += 97)
    corrupt[i] ^= 0x5A;
  std::string garbage = compresstest::random_data(5000, 1);
  for (const std::string *bad : {&corrupt, &garbage})
  {
    InPlaceMemLoadCB src(bad->data(), int(bad->size()));
    ZstdLoadCB stream(src, int(bad->size()), nullptr, false, false);
    std::string out(data.size(), '\0');
    EXPECT_THROW(stream.read(out.data(), int(out.size())), IGenLoad::LoadException);
    char c;
    EXPECT_EQ(stream.readSome(&c, 1), 0); // the decoder is gone; nothing more comes out

    ZstdLoadFromMemCB mem(bad->data(), int(bad->size()), nullptr, false, false);
    // Unlike a cut frame, which just ends early in readSome, damage throws from there as well.
    EXPECT_THROW(drain(mem), IGenLoad::LoadException);
  }
}

TEST(ZstdLoadCBDeathTest, CorruptInputIsFatalByDefault)
{
  std::string garbage = compresstest::random_data(5000, 2);
  // The block runs in a child process, and the pattern is matched against what that process writes
  // to stderr before it dies.
  EXPECT_DEATH(
      {
        ZstdLoadFromMemCB mem(garbage.data(), int(garbage.size()));
        drain(mem);
      },
      "zstd error.*ZSTD_decompressStream");
}

TEST(ZstdLoadCB, SmallReadsGetOutputHeldAfterInputIsUsedUp)
{
  // zstd may take in a whole last block (and, without a checksum, the whole frame)
  // while the caller's buffer holds only part of its output: the rest must still come.
  for (const char *check : {"--no-check", "--check"})
    for (size_t size : {size_t(100), size_t(5000), size_t(300000)})
    {
      std::string data = compresstest::text_data(size, unsigned(size) + 1);
      std::string frame = zstd_cli_pack(data, check);

      ZstdLoadFromMemCB mem(frame.data(), int(frame.size()));
      std::string out;
      char c;
      // Once the input is used up, refillInput gives false, yet decodeStep still asks the decoder
      // once per call; that is how the held bytes come out one by one.
      while (mem.readSome(&c, 1) == 1)
        out += c;
      EXPECT_EQ(out, data) << check << " " << size;

      InPlaceMemLoadCB src(frame.data(), int(frame.size()));
      ZstdLoadCB stream(src, int(frame.size()));
      std::string exact(size, '\0');
      for (size_t at = 0; at < size; at += 10)
        stream.read(exact.data() + at, int(std::min<size_t>(10, size - at)));
      EXPECT_EQ(exact, data) << check << " " << size;
    }
}

// The literal is split before "abcde" because these letters are hex digits and would be drawn into
// the last escape. Its length, 4 + 4 + 5 = 13, is passed since the zero bytes would otherwise end
// the string.
TEST(ZstdLoadCB, FramesWithoutOutputDoNotEndTheData)
{
  // A skippable frame (magic, little-endian length, payload) and an empty frame are
  // valid data: what follows them must still be read.
  const std::string skippable("\x50\x2A\x4D\x18\x05\x00\x00\x00" "abcde", 13);
  const std::string empty = zstd_cli_pack("");
  const std::string data = compresstest::text_data(3000, 5);
  const std::string frame = zstd_cli_pack(data);
  const struct
  {
    std::string lead;
    // Where the source must stand after finishing at once. In the third case that is 13, behind
    // the skippable frame and before the empty one.
    size_t firstFrameSize;
  } cases[] = {{skippable, skippable.size()}, {empty, empty.size()}, {skippable + empty, skippable.size()}};
  for (const auto &[lead, firstFrameSize] : cases)
  {
    const std::string input = lead + frame;
    ZstdLoadFromMemCB mem(input.data(), int(input.size()), nullptr, false, false);
    EXPECT_EQ(drain(mem), data) << lead.size();

    // In pieces of 3, the fifth refill holds the last byte of the 13 byte skippable frame and two
    // of the next, so decoding must go on within the same buffer.
    TrickleLoad src(input.data(), int(input.size()));
    ZstdLoadCB stream(src, int(input.size()), nullptr, false, false);
    std::string out(data.size(), '\0');
    stream.read(out.data(), int(out.size()));
    EXPECT_EQ(out, data) << lead.size();

    // Finishing a stream of unknown length at once stops behind the first frame.
    InPlaceMemLoadCB whole(input.data(), int(input.size()));
    ZstdLoadCB unknown(whole, 0x7FFFFFFF);
    // Nothing has been read yet, so finishReading decodes into a scratch buffer, stops at the
    // first frame end even without output, and seeks back over the rest it fetched.
    EXPECT_TRUE(unknown.finishReading());
    EXPECT_EQ(whole.tell(), int(firstFrameSize)) << lead.size();
  }
}

TEST(ZstdLoadCB, SmallReadsGetEverythingTheDecoderHolds)
{
  // Stored (raw) blocks are copied through the decoder's own buffer: once it has taken
  // in the last input bytes, small reads must still get what it holds, for a complete
  // frame as for a cut one.
  const std::string data = compresstest::random_data(3000, 11);
  const std::string frame = zstd_cli_pack(data, "--no-check");
  std::string whole;
  {
    ZstdLoadFromMemCB mem(frame.data(), int(frame.size()), nullptr, false, false);
    whole = drain(mem);
  }
  EXPECT_TRUE(whole == data);
  for (size_t cut : {frame.size(), frame.size() - 1, frame.size() / 2})
  {
    ZstdLoadFromMemCB big(frame.data(), int(cut), nullptr, false, false);
    std::string all(data.size(), '\0');
    // One large read sets the measure: it gives all that the decoder can get out of the input,
    // which for a cut frame is a short count and not an exception.
    const int expected = big.readSome(all.data(), int(all.size()));
    ZstdLoadFromMemCB small(frame.data(), int(cut), nullptr, false, false);
    std::string out;
    char c;
    while (small.readSome(&c, 1) == 1)
      out += c;
    EXPECT_EQ(out.size(), size_t(expected)) << cut;
    // Compared as a bool so that a failure does not print the random bytes.
    EXPECT_TRUE(out == all.substr(0, size_t(expected))) << cut;
  }
}
