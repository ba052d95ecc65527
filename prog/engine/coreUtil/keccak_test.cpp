/*
 * Checks the Keccak sponge against digests from outside it (fixed vectors and Python's libraries)
 * and against itself (one call versus pieces, chosen versus generic permutation). The one-shot
 * helper goes through keccak_hash_buffer, while the piecewise helpers drive init, padding, absorb
 * and finish on a context. That order matters: init overwrites the word that holds the padding
 * flag, and finish pads and permutes the lanes in place, so a context gives one digest per init.
 */
#include "prog/engine/coreUtil/keccak.h"

#include <gtest/gtest.h>
#include <string.h>

#include "prog/engine/coreUtil/hashTestUtil.h"

namespace
{
struct Variant
{
  unsigned bits;
  unsigned padding;
};
// The order is relied on twice: ORACLE_EXPR prints its digests in it, and the cut-pair test takes
// entries 0 and 3 as the 256-bit variant of each padding.
constexpr Variant VARIANTS[] = {{256, KECCAK_PADDING_SHA3},   {384, KECCAK_PADDING_SHA3},   {512, KECCAK_PADDING_SHA3},
                                {256, KECCAK_PADDING_KECCAK}, {384, KECCAK_PADDING_KECCAK}, {512, KECCAK_PADDING_KECCAK}};

// The oracle line holds one digest per variant, in VARIANTS order.
const char *ORACLE_IMPORTS = "import hashlib\nfrom Cryptodome.Hash import keccak";
const char *ORACLE_EXPR = "' '.join([hashlib.sha3_256(d).hexdigest(), hashlib.sha3_384(d).hexdigest(), "
                          "hashlib.sha3_512(d).hexdigest()] + [keccak.new(digest_bits=b, data=d).hexdigest() "
                          "for b in (256, 384, 512)])";

// Steps over one space per preceding digest, so the line must hold more than variant fields. For
// "aa bb cc" and variant 1, start becomes 3 and end 5, giving "bb"; the last digest has no space
// after it and runs to the end of the line.
std::string oracle_digest(const std::string &line, size_t variant)
{
  size_t start = 0;
  for (size_t i = 0; i < variant; ++i)
    start = line.find(' ', start) + 1;
  size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Returns void because ASSERT_EQ needs it; a failure there leaves this helper, not the calling
// test.
void init_variant(KeccakContext *ctx, const Variant &v)
{
  ASSERT_EQ(keccak_init(ctx, v.bits), 0);
  EXPECT_EQ(keccak_set_padding(ctx, v.padding), v.padding);
}

// The returned pointer leads into the context's own lanes, so the hex is made while the context is
// still alive.
std::string finish_hex(KeccakContext *ctx, const Variant &v)
{
  return hashtest::to_hex(keccak_finish(ctx), v.bits / 8);
}

// Absorbs the bytes in up to three pieces split at a <= b.
std::string pieces_hex(const Variant &v, const std::string &msg, size_t a, size_t b)
{
  // Needs a <= b <= msg.size(), as the piece lengths are unsigned differences. Empty pieces are
  // passed on too and must leave the state unchanged.
  KeccakContext ctx;
  init_variant(&ctx, v);
  keccak_absorb(&ctx, msg.data(), a);
  keccak_absorb(&ctx, msg.data() + a, b - a);
  keccak_absorb(&ctx, msg.data() + b, msg.size() - b);
  return finish_hex(&ctx, v);
}

std::string one_shot_hex(const Variant &v, const std::string &msg)
{
  // Sized for the 512-bit digest; shorter digests leave the tail unset, so only bits / 8 bytes are
  // read back.
  uint8_t out[64];
  EXPECT_EQ(keccak_hash_buffer(v.bits, v.padding, msg.data(), uint32_t(msg.size()), out, sizeof(out)), 0);
  return hashtest::to_hex(out, v.bits / 8);
}
} // namespace

TEST(Keccak, PermutationOfTheZeroStateMatchesTheReference)
{
  // In the first round an all-zero state stays zero until the round constant is xored in, so
  // everything that follows grows from the constants.
  uint64_t lanes[25] = {};
  keccak_f1600(lanes);
  EXPECT_EQ(lanes[0], 0xF1258F7940E1DDE7ull);
  EXPECT_EQ(lanes[24], 0xEAF1FF7B5CECA249ull);
}

// The permutation this processor runs (a BMI build where the processor has it) and
// the generic one agree on chained pseudo-random states.
TEST(Keccak, FastAndGenericPermutationsAgree)
{
  uint64_t fast[25], generic[25];
  // The xorshift seed must not be zero, since zero would only ever produce zero lanes.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t &lane : fast)
  {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    lane = x;
  }
  memcpy(generic, fast, sizeof(fast));
  for (int i = 0; i < 1000; i++)
  {
    keccak_f1600(fast);
    keccak_f1600_generic(generic);
    ASSERT_EQ(memcmp(fast, generic, sizeof(fast)), 0) << "after " << i + 1 << " permutations";
  }
  // Where the processor lacks BMI both names run the same code and the loop above proves little,
  // so the generic form is also held to the known value.
  const uint64_t zero[25] = {};
  uint64_t lanes[25] = {};
  keccak_f1600_generic(lanes);
  EXPECT_EQ(lanes[0], 0xF1258F7940E1DDE7ull);
  EXPECT_NE(memcmp(lanes, zero, sizeof(zero)), 0);
}

TEST(Keccak, MatchesPublishedVectors)
{
  struct Case
  {
    unsigned bits, padding;
    const char *input, *digest;
  } cases[] = {
      {256, KECCAK_PADDING_SHA3, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {256, KECCAK_PADDING_SHA3, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {384, KECCAK_PADDING_SHA3, "abc",
       "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25"},
      {512, KECCAK_PADDING_SHA3, "abc",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274"
       "eec53f0"},
      {256, KECCAK_PADDING_KECCAK, "", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
  };
  // Inputs become std::string at their terminating zero, so a vector with a zero byte inside would
  // be cut short.
  for (const Case &c : cases)
    EXPECT_EQ(one_shot_hex({c.bits, c.padding}, c.input), c.digest) << c.bits << "/" << c.padding << " \"" << c.input << '"';
}

TEST(Keccak, MatchesHashlibAndCryptodomeForEveryLengthUpTo1000)
{
  // 1000 bytes span several blocks of each rate: 136 bytes for 256 bits, 104 for 384 and 72 for
  // 512. Lengths such as 135 leave one free byte, where both pad bits meet.
  const std::string data = hashtest::test_bytes(1000);
  std::vector<size_t> lengths = hashtest::lengths_up_to(1000);
  std::vector<std::string> expected = hashtest::python_prefix_oracle(ORACLE_IMPORTS, ORACLE_EXPR, data, lengths);
  ASSERT_EQ(expected.size(), lengths.size());
  for (size_t n : lengths)
  {
    const std::string msg = data.substr(0, n);
    for (size_t i = 0; i < std::size(VARIANTS); ++i)
    {
      // Indexing by n itself relies on lengths running 0, 1, 2 and so on without gaps.
      const std::string want = oracle_digest(expected[n], i);
      ASSERT_EQ(one_shot_hex(VARIANTS[i], msg), want) << VARIANTS[i].bits << "/" << VARIANTS[i].padding << " length " << n;
      ASSERT_EQ(pieces_hex(VARIANTS[i], msg, n, n), want) << "incremental, length " << n;
    }
  }
}

TEST(Keccak, PiecesOfAnySizeGiveTheOneCallDigest)
{
  const std::string data = hashtest::test_bytes(300, 21);
  for (const Variant &v : VARIANTS)
  {
    // No split length may exceed the 300 bytes of data: substr would clip the message and the cut
    // at n would lie past its end.
    for (size_t n : hashtest::SPLIT_LENGTHS)
    {
      const std::string msg = data.substr(0, n);
      const std::string whole = one_shot_hex(v, msg);
      for (size_t k = 0; k <= n; ++k)
        ASSERT_EQ(pieces_hex(v, msg, k, n), whole) << v.bits << "/" << v.padding << " length " << n << " split " << k;

      // Byte by byte, seven calls only fill partialWord and the eighth absorbs it as a lane, so
      // the whole-block loop in keccak_absorb is never entered.
      KeccakContext ctx;
      init_variant(&ctx, v);
      for (char c : msg)
        keccak_absorb(&ctx, &c, 1);
      ASSERT_EQ(finish_hex(&ctx, v), whole) << "single bytes, length " << n;
    }
  }
  // Every pair of cut points: pieces that stay inside one word, complete it, or end
  // on a rate boundary (136 bytes for 256 bits).
  for (const Variant &v : {VARIANTS[0], VARIANTS[3]})
  {
    // One byte more than the 136-byte rate, so cuts fall before, on and after the block boundary.
    const std::string msg = data.substr(0, 137);
    const std::string whole = one_shot_hex(v, msg);
    for (size_t a = 0; a <= msg.size(); ++a)
      for (size_t b = a; b <= msg.size(); ++b)
        ASSERT_EQ(pieces_hex(v, msg, a, b), whole) << "cuts " << a << "," << b;
  }
}

TEST(Keccak, InitRefusesUnsupportedSizesAndLeavesTheContext)
{
  for (unsigned bits : {0u, 128u, 224u, 255u, 1024u})
  {
    KeccakContext ctx;
    // The fill pattern makes a stray write visible here, and below it shows that the zeros come
    // from init.
    memset(&ctx, 0x5A, sizeof(ctx));
    KeccakContext before = ctx;
    EXPECT_EQ(keccak_init(&ctx, bits), 1) << bits;
    EXPECT_EQ(memcmp(&ctx, &before, sizeof(ctx)), 0) << bits;
  }
  struct Case
  {
    unsigned bits;
    uint32_t capacityWords;
  } cases[] = {{256, 8}, {384, 12}, {512, 16}};
  for (const Case &c : cases)
  {
    KeccakContext ctx;
    memset(&ctx, 0x5A, sizeof(ctx));
    EXPECT_EQ(keccak_init(&ctx, c.bits), 0);
    EXPECT_EQ(ctx.capacityWords, c.capacityWords);
    EXPECT_EQ(ctx.partialWord, 0u);
    EXPECT_EQ(ctx.byteIndex, 0u);
    EXPECT_EQ(ctx.wordIndex, 0u);
    for (uint64_t lane : ctx.lanes)
      EXPECT_EQ(lane, 0u);
  }
}

TEST(Keccak, FixedSizeInitsAndPaddingSelection)
{
  KeccakContext ctx;
  keccak_init_384(&ctx);
  EXPECT_EQ(ctx.capacityWords, 12u);
  keccak_init_512(&ctx);
  EXPECT_EQ(ctx.capacityWords, 16u);
  keccak_init_256(&ctx);
  EXPECT_EQ(ctx.capacityWords, 8u);
  // Tried before 3 because the setter only ors the flag in; once set, it takes another init to
  // clear it.
  EXPECT_EQ(keccak_set_padding(&ctx, 2), 0u); // only bit 0 counts
  EXPECT_EQ(ctx.capacityWords, 8u);
  EXPECT_EQ(keccak_set_padding(&ctx, 3), 1u);
  EXPECT_EQ(ctx.capacityWords, 8u | KECCAK_PADDING_FLAG);
}

TEST(Keccak, HashBufferRefusesWithoutWritingAndCopiesAtMostTheDigest)
{
  const std::string full256 = one_shot_hex({256, KECCAK_PADDING_SHA3}, "abc");

  uint8_t out[64];
  // Paddings 2 and 7 are refused here, whereas keccak_set_padding would mask them to bit 0. The
  // last two pairs have a valid padding, so the size alone causes the refusal.
  for (auto [bits, padding] : {std::pair{256u, 2u}, std::pair{256u, 7u}, std::pair{224u, 0u}, std::pair{128u, 1u}})
  {
    memset(out, 0xCC, sizeof(out));
    EXPECT_EQ(keccak_hash_buffer(bits, padding, "abc", 3, out, sizeof(out)), 1) << bits << "/" << padding;
    for (uint8_t b : out)
      ASSERT_EQ(b, 0xCC);
  }

  memset(out, 0xCC, sizeof(out));
  // An outLength of 16 cuts the 32-byte digest in half: 32 hex digits match and out[16] keeps its
  // fill.
  EXPECT_EQ(keccak_hash_buffer(256, KECCAK_PADDING_SHA3, "abc", 3, out, 16), 0);
  EXPECT_EQ(hashtest::to_hex(out, 16), full256.substr(0, 32));
  EXPECT_EQ(out[16], 0xCC);

  memset(out, 0xCC, sizeof(out));
  EXPECT_EQ(keccak_hash_buffer(256, KECCAK_PADDING_SHA3, "abc", 3, out, sizeof(out)), 0);
  EXPECT_EQ(hashtest::to_hex(out, 32), full256);
  // With room for 64 bytes the copy still stops at the digest's 32.
  EXPECT_EQ(out[32], 0xCC);
}
