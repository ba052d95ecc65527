/*
 * Checks the MD5 functions against fixed digests, Python's hashlib and the md5sum tool, then
 * against themselves with the same message cut or aligned differently. Further tests look into the
 * context directly to pin down padding, the carry between the count words and calls that must
 * change nothing. The python and md5sum cases start external programs, so they need those on the
 * machine.
 */
#include "prog/engine/coreUtil/md5.h"

#include <gtest/gtest.h>
#include <string.h>

#include "prog/engine/coreUtil/hashTestUtil.h"

namespace
{
// Hashes `data` in three updates cut at split1 and split2, which must be in ascending order and
// within the data. Left at their defaults, the first update takes everything and the other two
// have length 0, which also exercises the early return.
std::string md5_hex(const std::string &data, size_t split1 = std::string::npos, size_t split2 = std::string::npos)
{
  Md5Context ctx;
  md5_init(&ctx);
  size_t a = split1 == std::string::npos ? data.size() : split1;
  size_t b = split2 == std::string::npos ? data.size() : split2;
  md5_update(&ctx, data.data(), int(a));
  md5_update(&ctx, data.data() + a, int(b - a));
  md5_update(&ctx, data.data() + b, int(data.size() - b));
  uint8_t digest[MD5_DIGEST_BYTES];
  md5_final(&ctx, digest);
  return hashtest::to_hex(digest, sizeof(digest));
}
} // namespace

TEST(Md5, MatchesRfc1321TestSuite)
{
  struct Case
  {
    const char *input, *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(md5_hex(c.input), c.digest) << '"' << c.input << '"';
}

TEST(Md5, MatchesPythonHashlibForEveryLengthUpTo1000)
{
  const std::string data = hashtest::test_bytes(1000);
  std::vector<size_t> lengths = hashtest::lengths_up_to(1000);
  std::vector<std::string> expected =
      hashtest::python_prefix_oracle("import hashlib", "hashlib.md5(d).hexdigest()", data, lengths);
  ASSERT_EQ(expected.size(), lengths.size());
  // `expected` is indexed by the length itself, which relies on `lengths` holding 0 to 1000 in
  // order.
  for (size_t n : lengths)
    ASSERT_EQ(md5_hex(data.substr(0, n)), expected[n]) << "length " << n;
}

TEST(Md5, PiecesOfAnySizeGiveTheOneCallDigest)
{
  const std::string data = hashtest::test_bytes(300, 7);
  for (size_t n : hashtest::SPLIT_LENGTHS)
  {
    const std::string msg = data.substr(0, n);
    const std::string whole = md5_hex(msg);
    for (size_t k = 0; k <= n; ++k)
      ASSERT_EQ(md5_hex(msg, k), whole) << "length " << n << " split at " << k;
    // Pieces ending exactly on 64-byte boundaries.
    if (n >= 128)
    {
      // The guard above keeps the second cut inside the message. Neither of the first two updates
      // leaves a tail, so the buffer is bypassed until the last piece.
      ASSERT_EQ(md5_hex(msg, 64, 128), whole) << "length " << n;
    }

    // One byte per call sends every block through the context's buffer, the path that a single
    // large update skips.
    Md5Context ctx;
    md5_init(&ctx);
    for (char c : msg)
      md5_update(&ctx, &c, 1);
    uint8_t digest[MD5_DIGEST_BYTES];
    md5_final(&ctx, digest);
    ASSERT_EQ(hashtest::to_hex(digest, sizeof(digest)), whole) << "single bytes, length " << n;
  }
}

TEST(Md5, UnalignedInputGivesTheSameDigest)
{
  const std::string data = hashtest::test_bytes(512, 3);
  // Room for 512 bytes at the largest offset, 7. With the array aligned to 8, offsets 0 and 4 take
  // the in-place path of md5_transform and the other six the copying path.
  alignas(8) uint8_t buf[520];
  const std::string expected = md5_hex(data);
  for (size_t offset = 0; offset < 8; ++offset)
  {
    memcpy(buf + offset, data.data(), data.size());
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, buf + offset, int(data.size()));
    uint8_t digest[MD5_DIGEST_BYTES];
    md5_final(&ctx, digest);
    EXPECT_EQ(hashtest::to_hex(digest, sizeof(digest)), expected) << "offset " << offset;
  }
}

TEST(Md5, PaddingBringsTheLengthTo56Mod64)
{
  // 55 bytes take one pad byte before the 8 length bytes; 56 need a whole extra block.
  struct Case
  {
    int length;
    // md5_final feeds padding and length through md5_update, so they show up in the bit count: 55
    // + 1 + 8 is one block or 512 bits, 56 + 64 + 8 is two or 1024.
    uint32_t bitsAfterFinal;
  } cases[] = {{55, (55 + 1 + 8) * 8}, {56, (56 + 64 + 8) * 8}, {63, (63 + 57 + 8) * 8}, {64, (64 + 56 + 8) * 8}};
  const std::string data = hashtest::test_bytes(64);
  for (const Case &c : cases)
  {
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data.data(), c.length);
    uint8_t digest[MD5_DIGEST_BYTES];
    md5_final(&ctx, digest);
    EXPECT_EQ(ctx.bitCount[0], c.bitsAfterFinal) << "length " << c.length;
    EXPECT_EQ(ctx.bitCount[1], 0u);
  }
}

TEST(Md5, BitCountCarriesIntoTheHighWord)
{
  Md5Context ctx;
  md5_init(&ctx);
  // This is 2^32 - 512, so adding 128 bytes (1024 bits) wraps the low word to 512, or 0x200, with
  // a carry of 1.
  ctx.bitCount[0] = 0xFFFFFE00u; // a multiple of 512 bits, so the buffer is empty
  const std::string data = hashtest::test_bytes(128);
  md5_update(&ctx, data.data(), int(data.size()));
  EXPECT_EQ(ctx.bitCount[0], 0x200u);
  EXPECT_EQ(ctx.bitCount[1], 1u);
}

TEST(Md5, IgnoresZeroAndNegativeLengths)
{
  Md5Context ctx, before;
  md5_init(&ctx);
  md5_update(&ctx, "abc", 3);
  // The copy includes buffer bytes that were never written, so comparing the whole struct is still
  // meaningful.
  memcpy(&before, &ctx, sizeof(ctx));
  md5_update(&ctx, "xyz", 0);
  md5_update(&ctx, "xyz", -5);
  EXPECT_EQ(memcmp(&before, &ctx, sizeof(ctx)), 0);
  uint8_t digest[MD5_DIGEST_BYTES];
  md5_final(&ctx, digest);
  EXPECT_EQ(hashtest::to_hex(digest, sizeof(digest)), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, MatchesMd5sumOnAFileReadInChunks)
{
  testutil::TempDir dir;
  // 1048576 + 333 bytes, which is 13 past a multiple of 64, so the file ends in a partial block.
  const std::string data = hashtest::test_bytes(1 << 20 | 333, 11);
  ASSERT_TRUE(testutil::write_file(dir.file("blob"), data));
  testutil::ProcessResult r = testutil::run_process({"md5sum", dir.file("blob")});
  ASSERT_EQ(r.exitCode, 0);

  Md5Context ctx;
  md5_init(&ctx);
  // 4093 is 61 mod 64, so the fill level drops by 3 with each full chunk: 61, 58, 55.
  constexpr size_t CHUNK = 4093; // odd on purpose: most chunks start unaligned in the block buffer
  for (size_t off = 0; off < data.size(); off += CHUNK)
    md5_update(&ctx, data.data() + off, int(std::min(CHUNK, data.size() - off)));
  uint8_t digest[MD5_DIGEST_BYTES];
  md5_final(&ctx, digest);
  // md5sum prints the file name after the digest, so only its 32 hex digits are compared.
  EXPECT_EQ(hashtest::to_hex(digest, sizeof(digest)), r.out.substr(0, 32));
}
