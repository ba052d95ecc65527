/*
 * Checks the SHA-256 wrapper in three ways: against fixed vectors, against digests computed by
 * Python's hashlib, and against sha256sum on a file. Further tests reach into the context to check
 * the byte count's carry and to show that a refused update leaves the record unchanged. The shared
 * helper always feeds a message through two updates, so the incremental path is what most
 * comparisons cover.
 */
#include "prog/engine/coreUtil/sha256.h"

#include <gtest/gtest.h>
#include <string.h>

#include "prog/engine/coreUtil/hashTestUtil.h"

namespace
{
// The split is the number of bytes given to the first update and must not exceed the data size;
// when omitted, the second update receives length 0.
std::string sha256_hex(const std::string &data, size_t split = std::string::npos)
{
  Sha256Context ctx;
  sha256_init(&ctx);
  size_t a = split == std::string::npos ? data.size() : split;
  sha256_update(&ctx, data.data(), int(a));
  sha256_update(&ctx, data.data() + a, int(data.size() - a));
  uint8_t digest[SHA256_DIGEST_BYTES];
  EXPECT_EQ(sha256_final(&ctx, digest), 1);
  return hashtest::to_hex(digest, sizeof(digest));
}
} // namespace

TEST(Sha256, MatchesFips180TestVectors)
{
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  uint8_t digest[SHA256_DIGEST_BYTES];
  EXPECT_EQ(sha256_buffer("abc", 3, digest), 1);
  EXPECT_EQ(hashtest::to_hex(digest, sizeof(digest)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, MatchesPythonHashlibForEveryLengthAndSplit)
{
  const std::string data = hashtest::test_bytes(1000);
  std::vector<size_t> lengths = hashtest::lengths_up_to(1000);
  std::vector<std::string> expected =
      hashtest::python_prefix_oracle("import hashlib", "hashlib.sha256(d).hexdigest()", data, lengths);
  // A failed oracle run must end the test here, since the loops index expected by message length.
  ASSERT_EQ(expected.size(), lengths.size());
  for (size_t n : lengths)
    ASSERT_EQ(sha256_hex(data.substr(0, n)), expected[n]) << "length " << n;
  // Each cut point of these lengths is tried, including 0 and n, where one of the updates is
  // empty.
  for (size_t n : hashtest::SPLIT_LENGTHS)
    for (size_t k = 0; k <= n; ++k)
      ASSERT_EQ(sha256_hex(data.substr(0, n), k), expected[n]) << "length " << n << " split at " << k;
}

TEST(Sha256, CountsBytesWithCarryIntoTheHighHalf)
{
  Sha256Context ctx;
  sha256_init(&ctx);
  EXPECT_EQ(ctx.byteCountLo, 0u);
  EXPECT_EQ(ctx.byteCountHi, 0u);
  sha256_update(&ctx, "abcdef", 6);
  EXPECT_EQ(ctx.byteCountLo, 6u);

  // Only the counter is preset, not the hash state; adding 32 wraps the low half from 0xFFFFFFF0
  // to 0x10 and must raise the high half to 1.
  ctx.byteCountLo = 0xFFFFFFF0u;
  const std::string data = hashtest::test_bytes(32);
  sha256_update(&ctx, data.data(), int(data.size()));
  EXPECT_EQ(ctx.byteCountLo, 0x10u);
  EXPECT_EQ(ctx.byteCountHi, 1u);
}

TEST(Sha256, RefusesANegativeLengthWithoutTouchingTheDigest)
{
  Sha256Context ctx, before;
  sha256_init(&ctx);
  sha256_update(&ctx, "abc", 3);
  // The snapshot covers the hash state and both counters, so the comparison after the refused call
  // catches a change in any of them.
  memcpy(&before, &ctx, sizeof(ctx));
  sha256_update(&ctx, "abc", -1);
  EXPECT_EQ(memcmp(&before, &ctx, sizeof(ctx)), 0);
  uint8_t digest[SHA256_DIGEST_BYTES];
  sha256_final(&ctx, digest);
  EXPECT_EQ(hashtest::to_hex(digest, sizeof(digest)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  uint8_t untouched[SHA256_DIGEST_BYTES];
  // A known fill makes a write to the output visible after the refused one-shot call.
  memset(untouched, 0xAB, sizeof(untouched));
  EXPECT_EQ(sha256_buffer("abc", -3, untouched), 0);
  for (uint8_t b : untouched)
    EXPECT_EQ(b, 0xAB);
}

TEST(Sha256, MatchesCoreutilsOnAFileReadInChunks)
{
  testutil::TempDir dir;
  const std::string data = hashtest::test_bytes(1 << 20 | 777, 13);
  ASSERT_TRUE(testutil::write_file(dir.file("blob"), data));
  testutil::ProcessResult r = testutil::run_process({"sha256sum", dir.file("blob")});
  ASSERT_EQ(r.exitCode, 0);

  Sha256Context ctx;
  sha256_init(&ctx);
  // The 1049353 bytes take 256 full chunks and a last one of 1545, which std::min cuts to size.
  constexpr size_t CHUNK = 4093;
  for (size_t off = 0; off < data.size(); off += CHUNK)
    sha256_update(&ctx, data.data() + off, int(std::min(CHUNK, data.size() - off)));
  uint8_t digest[SHA256_DIGEST_BYTES];
  ASSERT_EQ(sha256_final(&ctx, digest), 1);
  EXPECT_EQ(hashtest::to_hex(digest, sizeof(digest)), r.out.substr(0, 2 * SHA256_DIGEST_BYTES));
  EXPECT_EQ(ctx.byteCountLo, uint32_t(data.size()));
}
