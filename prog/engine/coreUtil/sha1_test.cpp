/*
 * Checks the SHA-1 wrapper against published vectors, Python's hashlib and the sha1sum tool, then
 * checks what the wrapper adds itself: the 64-bit byte count and the refusal of negative lengths.
 * Most digests come from a helper that runs init, two updates and final, so cutting a message
 * between calls is tested along with the hash.
 */
#include "prog/engine/coreUtil/sha1.h"

#include <gtest/gtest.h>
#include <string.h>

#include "prog/engine/coreUtil/hashTestUtil.h"

namespace
{
// Without a split the first update takes the whole message and the second gets length 0, so an
// empty update is exercised as well.
std::string sha1_hex(const std::string &data, size_t split = std::string::npos)
{
  Sha1Context ctx;
  sha1_init(&ctx);
  size_t a = split == std::string::npos ? data.size() : split;
  sha1_update(&ctx, data.data(), int(a));
  sha1_update(&ctx, data.data() + a, int(data.size() - a));
  uint8_t digest[SHA1_DIGEST_BYTES];
  EXPECT_EQ(sha1_final(&ctx, digest), 1);
  return hashtest::to_hex(digest, sizeof(digest));
}
} // namespace

TEST(Sha1, MatchesFips180TestVectors)
{
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

  uint8_t digest[SHA1_DIGEST_BYTES];
  EXPECT_EQ(sha1_buffer("abc", 3, digest), 1);
  EXPECT_EQ(hashtest::to_hex(digest, sizeof(digest)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, MatchesPythonHashlibForEveryLengthAndSplit)
{
  const std::string data = hashtest::test_bytes(1000);
  std::vector<size_t> lengths = hashtest::lengths_up_to(1000);
  std::vector<std::string> expected =
      hashtest::python_prefix_oracle("import hashlib", "hashlib.sha1(d).hexdigest()", data, lengths);
  // Stops the test here on a short result, because expected[n] below uses the length itself as the
  // index.
  ASSERT_EQ(expected.size(), lengths.size());
  for (size_t n : lengths)
    ASSERT_EQ(sha1_hex(data.substr(0, n)), expected[n]) << "length " << n;
  // k includes both 0 and n, so the empty part falls once before and once after the data.
  for (size_t n : hashtest::SPLIT_LENGTHS)
    for (size_t k = 0; k <= n; ++k)
      ASSERT_EQ(sha1_hex(data.substr(0, n), k), expected[n]) << "length " << n << " split at " << k;
}

TEST(Sha1, CountsBytesWithCarryIntoTheHighHalf)
{
  Sha1Context ctx;
  sha1_init(&ctx);
  EXPECT_EQ(ctx.byteCountLo, 0u);
  EXPECT_EQ(ctx.byteCountHi, 0u);
  sha1_update(&ctx, "abcdef", 6);
  EXPECT_EQ(ctx.byteCountLo, 6u);

  // Presetting the low half avoids hashing 4 GiB: 0xFFFFFFF0 + 32 is 0x100000010, which leaves
  // 0x10 low and carries 1 into the high half.
  ctx.byteCountLo = 0xFFFFFFF0u;
  const std::string data = hashtest::test_bytes(32);
  sha1_update(&ctx, data.data(), int(data.size()));
  EXPECT_EQ(ctx.byteCountLo, 0x10u);
  EXPECT_EQ(ctx.byteCountHi, 1u);
}

TEST(Sha1, RefusesANegativeLengthWithoutTouchingTheDigest)
{
  Sha1Context ctx, before;
  sha1_init(&ctx);
  sha1_update(&ctx, "abc", 3);
  memcpy(&before, &ctx, sizeof(ctx));
  sha1_update(&ctx, "abc", -1);
  EXPECT_EQ(memcmp(&before, &ctx, sizeof(ctx)), 0);
  uint8_t digest[SHA1_DIGEST_BYTES];
  sha1_final(&ctx, digest);
  EXPECT_EQ(hashtest::to_hex(digest, sizeof(digest)), "a9993e364706816aba3e25717850c26c9cd0d89d");

  uint8_t untouched[SHA1_DIGEST_BYTES];
  memset(untouched, 0xAB, sizeof(untouched));
  EXPECT_EQ(sha1_buffer("abc", -3, untouched), 0);
  for (uint8_t b : untouched)
    EXPECT_EQ(b, 0xAB);
}

TEST(Sha1, MatchesCoreutilsOnAFileReadInChunks)
{
  testutil::TempDir dir;
  // The shift binds before the OR, giving 1048576 + 777 = 1049353 bytes.
  const std::string data = hashtest::test_bytes(1 << 20 | 777, 13);
  ASSERT_TRUE(testutil::write_file(dir.file("blob"), data));
  testutil::ProcessResult r = testutil::run_process({"sha1sum", dir.file("blob")});
  ASSERT_EQ(r.exitCode, 0);

  Sha1Context ctx;
  sha1_init(&ctx);
  // 4093 is no multiple of SHA-1's 64-byte block, so chunk ends fall at changing offsets within a
  // block.
  constexpr size_t CHUNK = 4093;
  for (size_t off = 0; off < data.size(); off += CHUNK)
    sha1_update(&ctx, data.data() + off, int(std::min(CHUNK, data.size() - off)));
  uint8_t digest[SHA1_DIGEST_BYTES];
  ASSERT_EQ(sha1_final(&ctx, digest), 1);
  // sha1sum prints the file name after the digest, so only the first 40 hex digits are compared.
  EXPECT_EQ(hashtest::to_hex(digest, sizeof(digest)), r.out.substr(0, 2 * SHA1_DIGEST_BYTES));
  EXPECT_EQ(ctx.byteCountLo, uint32_t(data.size()));
}
