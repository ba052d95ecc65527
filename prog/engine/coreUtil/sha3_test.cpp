/*
 * Compares SHA3-256 digests with Python's hashlib, through both the incremental calls and the
 * one-shot call, which reach the Keccak code by different routes. It also checks that negative
 * lengths leave the context and the output buffer unchanged.
 */
#include "prog/engine/coreUtil/sha3.h"

#include <gtest/gtest.h>
#include <string.h>

#include "prog/engine/coreUtil/hashTestUtil.h"

namespace
{
// Unlike the one-shot helper below, this one cuts the message at split, which must not exceed the
// data size.
std::string sha3_hex(const std::string &data, size_t split)
{
  Sha3_256Context ctx;
  sha3_256_init(&ctx);
  EXPECT_EQ(ctx.digestBits, 256u);
  sha3_256_update(&ctx, data.data(), int(split));
  sha3_256_update(&ctx, data.data() + split, int(data.size() - split));
  uint8_t digest[SHA3_256_DIGEST_BYTES];
  sha3_256_final(&ctx, digest);
  return hashtest::to_hex(digest, sizeof(digest));
}

std::string sha3_buffer_hex(const std::string &data)
{
  uint8_t digest[SHA3_256_DIGEST_BYTES];
  EXPECT_EQ(sha3_256_buffer(data.data(), int(data.size()), digest), 0);
  return hashtest::to_hex(digest, sizeof(digest));
}
} // namespace

TEST(Sha3_256, MatchesHashlibIncrementallyAndInOneCall)
{
  const std::string data = hashtest::test_bytes(1000, 17);
  std::vector<size_t> lengths = hashtest::lengths_up_to(1000);
  std::vector<std::string> expected =
      hashtest::python_prefix_oracle("import hashlib", "hashlib.sha3_256(d).hexdigest()", data, lengths);
  // The loops below look up expected by length, so a short list has to stop the test first.
  ASSERT_EQ(expected.size(), lengths.size());
  for (size_t n : lengths)
  {
    const std::string msg = data.substr(0, n);
    ASSERT_EQ(sha3_buffer_hex(msg), expected[n]) << "length " << n;
    // A cut at a third of the length gives two uneven parts; for lengths 0 to 2 the first part is
    // empty.
    ASSERT_EQ(sha3_hex(msg, n / 3), expected[n]) << "length " << n;
  }
  for (size_t n : hashtest::SPLIT_LENGTHS)
    for (size_t k = 0; k <= n; ++k)
      ASSERT_EQ(sha3_hex(data.substr(0, n), k), expected[n]) << "length " << n << " split " << k;
}

TEST(Sha3_256, RefusesANegativeLength)
{
  Sha3_256Context ctx, before;
  sha3_256_init(&ctx);
  sha3_256_update(&ctx, "abc", 3);
  memcpy(&before, &ctx, sizeof(ctx));
  sha3_256_update(&ctx, "abc", -1);
  EXPECT_EQ(memcmp(&before, &ctx, sizeof(ctx)), 0);

  uint8_t digest[SHA3_256_DIGEST_BYTES];
  // The fill value lets the loop below detect a single byte written by the refused call.
  memset(digest, 0xEE, sizeof(digest));
  EXPECT_EQ(sha3_256_buffer("abc", -1, digest), 1);
  for (uint8_t b : digest)
    EXPECT_EQ(b, 0xEE);
}

TEST(Sha3_256, MatchesPythonOnAFileReadInChunks)
{
  testutil::TempDir dir;
  const std::string data = hashtest::test_bytes(1 << 20 | 99, 19);
  ASSERT_TRUE(testutil::write_file(dir.file("blob"), data));
  testutil::ProcessResult r = testutil::run_python(
      "import hashlib, sys\nprint(hashlib.sha3_256(open(sys.argv[1], 'rb').read()).hexdigest())", {dir.file("blob")});
  ASSERT_EQ(r.exitCode, 0);

  Sha3_256Context ctx;
  sha3_256_init(&ctx);
  // SHA3-256 absorbs 136-byte blocks and 4093 is no multiple of that, so chunks keep ending inside
  // a block.
  constexpr size_t CHUNK = 4093;
  for (size_t off = 0; off < data.size(); off += CHUNK)
    sha3_256_update(&ctx, data.data() + off, int(std::min(CHUNK, data.size() - off)));
  uint8_t digest[SHA3_256_DIGEST_BYTES];
  sha3_256_final(&ctx, digest);
  // Python's print ends the digest with a newline, which is added here so that the whole output is
  // compared.
  EXPECT_EQ(hashtest::to_hex(digest, sizeof(digest)) + "\n", r.out);
}
