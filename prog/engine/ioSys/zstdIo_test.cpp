/*
 * Checks the zstd calls on memory and streams mostly against the zstd command line tool: what the
 * wrappers pack, the tool must unpack to the same bytes, and the other way round. A mistake shared
 * by both halves of the wrappers thus cannot cancel itself out. StringSave catches stream output,
 * and an in-memory load stream serves as the source, whose position shows where decoding stopped.
 * The tests need a tool that can be started as "zstd".
 */
#include "prog/engine/ioSys/zstdIo.h"

#include <gtest/gtest.h>
#include <vector>

#include "prog/engine/ioSys/compressTestUtil.h"
#include "testing/testUtil.h"

using compresstest::StringSave;

namespace
{
// Pipes input through the tool: -c sends the result to stdout, and args choose the direction, so
// "-d" unpacks and "-19" packs at that level. A non-zero exit marks the test as failed but does
// not stop it; the caller still gets whatever output there was.
std::string zstd_cli(const std::vector<std::string> &args, const std::string &input)
{
  std::vector<std::string> argv = {"zstd", "-q", "-c"};
  argv.insert(argv.end(), args.begin(), args.end());
  testutil::ProcessResult r = testutil::run_process(argv, input);
  EXPECT_EQ(r.exitCode, 0) << "zstd " << (args.empty() ? "" : args[0]);
  return r.out;
}

// Samples for dictionary training: many short records sharing structure.
std::vector<std::string> dict_samples(int count)
{
  std::vector<std::string> samples;
  // The note takes i + 1000, so with 400 samples its numbers 1000 to 1399 never meet the 0 to 399
  // used for the player names.
  for (int i = 0; i < count; i++)
    samples.push_back("{\"player\":\"" + compresstest::text_data(12, i) + "\",\"score\":" + std::to_string(i * 37) +
                      ",\"region\":\"eu-west\",\"flags\":[\"ranked\",\"solo\"],\"note\":\"" +
                      compresstest::text_data(40, i + 1000) + "\"}");
  return samples;
}
} // namespace

TEST(ZstdIo, OneShotRoundTripsAndMatchesCli)
{
  // Only 300000 sets a window log: 20 gives a window of 1 MiB, which spans the whole input. The
  // smaller sizes pass 0, the default.
  for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(300000)})
  {
    std::string data = compresstest::text_data(size, unsigned(size));
    std::string packed(zstd_compress_bound(size), '\0');
    size_t n = zstd_compress(packed.data(), packed.size(), data.data(), size, 3, size > 1000 ? 20 : 0);
    ASSERT_FALSE(ZSTD_isError(n));
    packed.resize(n);
    EXPECT_EQ(zstd_cli({"-d"}, packed), data) << size;

    std::string cli_packed = zstd_cli({"-19"}, data);
    // The spare byte keeps the buffer non-empty for size 0 and leaves room for one byte too many,
    // which the comparison below would then show.
    std::string back(size + 1, '\0');
    size_t m = zstd_decompress(back.data(), back.size(), cli_packed.data(), cli_packed.size());
    ASSERT_FALSE(ZSTD_isError(m));
    EXPECT_EQ(back.substr(0, m), data);
  }
}

TEST(ZstdIo, OneShotErrorsComeBackAsZstdCodes)
{
  std::string garbage = compresstest::random_data(64, 5);
  char out[256];
  EXPECT_TRUE(ZSTD_isError(zstd_decompress(out, sizeof(out), garbage.data(), garbage.size())));
  std::string data = compresstest::text_data(1000, 1);
  // A capacity of 4 has room for no more than the frame's magic number, so the call must fail
  // although out itself is larger.
  EXPECT_TRUE(ZSTD_isError(zstd_compress(out, 4, data.data(), data.size(), 1)));
}

TEST(ZstdIo, EmptyDictionariesGiveNull)
{
  // The size alone decides: the pointer is valid in both calls.
  EXPECT_EQ(zstd_create_cdict("x", 0, 3, false), nullptr);
  EXPECT_EQ(zstd_create_ddict("x", 0, true), nullptr);
}

TEST(ZstdIo, StreamCompressionDecodesWithCli)
{
  struct Case
  {
    int dataSize;
    int declaredSize; // what the caller passes: the size, -1, or more than the source has
  };
  // A size of -1 reads until the source is dry, so the frame cannot pledge its length up front.
  // The pair 70000 and 90000 leaves the pledge 20000 bytes short.
  const Case cases[] = {{0, 0}, {1, 1}, {5000, 5000}, {400000, 400000}, {400000, -1}, {70000, 90000}, {1000, -1}};
  for (const Case &c : cases)
  {
    std::string data = compresstest::text_data(size_t(c.dataSize), 77);
    InPlaceMemLoadCB src(data.data(), int(data.size()));
    StringSave dst;
    int n = zstd_compress_data(dst, src, c.declaredSize, 5);
    if (c.declaredSize > c.dataSize)
    {
      // The frame pledged more than the source had: zstd refuses to end it.
      EXPECT_LT(n, 0);
      continue;
    }
    // Holds for the case of 0 bytes too, since an empty input still makes a frame with a header.
    ASSERT_GT(n, 0) << c.dataSize;
    EXPECT_EQ(n, int(dst.dataSize));
    EXPECT_EQ(zstd_cli({"-d"}, dst.str()), data) << c.dataSize << " " << c.declaredSize;
  }
}

TEST(ZstdIo, SolidCompressionDecodesWithCli)
{
  std::string data = compresstest::text_data(200000, 3);
  InPlaceMemLoadCB src(data.data(), int(data.size()));
  StringSave dst;
  int n = zstd_compress_data_solid(dst, src, int(data.size()), 9);
  ASSERT_GT(n, 0);
  EXPECT_EQ(zstd_cli({"-d"}, dst.str()), data);
}

TEST(ZstdIo, StreamDecompressionLeavesSourceBehindFrame)
{
  std::string data = compresstest::text_data(250000, 11);
  std::string frame = zstd_cli({"-3"}, data);
  std::string trailer = "TRAILER-BYTES";
  std::string input = frame + trailer;
  // Each value picks another entry point: 0 the form without a size, -1 the dictionary form with
  // size 0 and no dictionary, the third the sized form. That last size also covers the 13 trailer
  // bytes, yet the source must stop at the end of the frame.
  for (int declared : {0, int(input.size()), -1})
  {
    InPlaceMemLoadCB src(input.data(), int(input.size()));
    StringSave dst;
    int n = declared == 0    ? zstd_decompress_data(dst, src)
            : declared == -1 ? zstd_decompress_data_with_dict(dst, src, 0, nullptr)
                             : zstd_decompress_data(dst, src, declared);
    ASSERT_EQ(n, int(data.size()));
    EXPECT_EQ(dst.str(), data);
    EXPECT_EQ(src.tell(), int(frame.size())) << declared;
  }
}

TEST(ZstdIo, StreamDecompressionFailuresGiveMinusOne)
{
  std::string data = compresstest::text_data(100000, 12);
  std::string frame = zstd_cli({"-3"}, data);
  {
    InPlaceMemLoadCB src(frame.data(), int(frame.size()));
    StringSave dst;
    EXPECT_EQ(zstd_decompress_data(dst, src, 0), -1);
  }
  // 5 bytes hold the magic number and one header byte. With only the last byte gone, all content
  // may already be decoded, but the checksum is incomplete and the result must still be -1.
  for (size_t cut : {size_t(0), size_t(5), frame.size() / 2, frame.size() - 1})
  {
    std::string truncated = frame.substr(0, cut);
    InPlaceMemLoadCB src(truncated.data(), int(truncated.size()));
    StringSave dst;
    EXPECT_EQ(zstd_decompress_data(dst, src), -1) << cut;
    InPlaceMemLoadCB sized(truncated.data(), int(truncated.size()));
    // A cut of 0 is left out because the sized form rejects size 0 by itself, which the block
    // above covers. Only return values are compared, so dst may carry output over from the first
    // call.
    if (cut)
    {
      EXPECT_EQ(zstd_decompress_data(dst, sized, int(cut)), -1) << cut;
    }
  }
  std::string corrupt = frame;
  // Damage in the middle either breaks a block or decodes to other content, which the checksum the
  // tool appends then catches.
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  InPlaceMemLoadCB src(corrupt.data(), int(corrupt.size()));
  StringSave dst;
  EXPECT_EQ(zstd_decompress_data(dst, src), -1);
}

TEST(ZstdIo, CliTrainedDictionaryFramesDecode)
{
  testutil::TempDir dir;
  std::vector<std::string> samples = dict_samples(400);
  std::vector<std::string> args = {"zstd", "-q", "--train", "--maxdict=4096", "-o", dir.file("dict")};
  // The tool takes one file per sample, so the file borders do what the list of sizes does in
  // zstd_train_dict_buffer.
  for (size_t i = 0; i < samples.size(); i++)
  {
    ASSERT_TRUE(testutil::write_file(dir.file("s" + std::to_string(i)), samples[i]));
    args.push_back(dir.file("s" + std::to_string(i)));
  }
  ASSERT_EQ(testutil::run_process(args).exitCode, 0);
  std::string dict = testutil::read_file(dir.file("dict"));
  ASSERT_FALSE(dict.empty());

  std::string record = samples[7] + samples[300];
  std::string frame = zstd_cli({"-D", dir.file("dict")}, record);
  ZSTD_DDict *ddict = zstd_create_ddict(dict.data(), dict.size(), false);
  ASSERT_NE(ddict, nullptr);
  ZSTD_DCtx *dctx = zstd_create_dctx(false);
  std::string back(record.size(), '\0');
  // One comparison covers errors too: a zstd error code is a huge size_t and can't equal the
  // record size.
  EXPECT_EQ(zstd_decompress_with_dict(dctx, back.data(), back.size(), frame.data(), frame.size(), ddict), record.size());
  EXPECT_EQ(back, record);

  InPlaceMemLoadCB src(frame.data(), int(frame.size()));
  StringSave dst;
  EXPECT_EQ(zstd_decompress_data_with_dict(dst, src, int(frame.size()), ddict), int(record.size()));
  EXPECT_EQ(dst.str(), record);

  // Without the dictionary the frame cannot be decoded.
  InPlaceMemLoadCB plain(frame.data(), int(frame.size()));
  EXPECT_EQ(zstd_decompress_data(dst, plain), -1);
  zstd_destroy_dctx(dctx);
  zstd_destroy_ddict(ddict);
}

TEST(ZstdIo, OwnTrainedDictionaryWorksWithCli)
{
  std::vector<std::string> samples = dict_samples(400);
  std::string all;
  std::vector<size_t> sizes;
  // The sizes are the only record of where a sample ends in the joined text, so both must grow in
  // the same order.
  for (const std::string &s : samples)
  {
    all += s;
    sizes.push_back(s.size());
  }
  std::string dict(8192, '\0');
  size_t dict_size = zstd_train_dict_buffer(dict.data(), dict.size(), 3, all.data(), sizes.data(), unsigned(sizes.size()));
  ASSERT_GT(dict_size, 0u);
  // Cuts the 8192 byte buffer to the trained length, because dict.size() is passed on as the
  // dictionary size from here on.
  dict.resize(dict_size);
  // One sample is too few to train from, and the failure is a plain 0, not a zstd error code.
  EXPECT_EQ(zstd_train_dict_buffer(dict.data(), dict.size(), 3, all.data(), sizes.data(), 1), 0u);

  testutil::TempDir dir;
  ASSERT_TRUE(testutil::write_file(dir.file("dict"), dict));
  // Made by reference: dict must not be changed, resized or destroyed before zstd_destroy_cdict.
  ZSTD_CDict *cdict = zstd_create_cdict(dict.data(), dict.size(), 3, true);
  ZSTD_CCtx *cctx = zstd_create_cctx();
  std::string record = samples[42];
  std::string packed(zstd_compress_bound(record.size()), '\0');
  size_t n = zstd_compress_with_dict(cctx, packed.data(), packed.size(), record.data(), record.size(), cdict);
  ASSERT_FALSE(ZSTD_isError(n));
  packed.resize(n);
  EXPECT_EQ(zstd_cli({"-d", "-D", dir.file("dict")}, packed), record);

  InPlaceMemLoadCB src(record.data(), int(record.size()));
  StringSave dst;
  ASSERT_GT(zstd_compress_data_with_dict(dst, src, int(record.size()), 3, cdict), 0);
  EXPECT_EQ(zstd_cli({"-d", "-D", dir.file("dict")}, dst.str()), record);
  zstd_destroy_cctx(cctx);
  zstd_destroy_cdict(cdict);
}
