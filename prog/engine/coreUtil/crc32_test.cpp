/*
 * Checks the CRC-32 functions against fixed values and against Python's zlib, run as an oracle
 * over prefixes of generated bytes. Together the tests cover empty input, short and long lengths,
 * unaligned data, a non-standard start and input split in two. Results are compared as eight
 * lowercase hex digits, the form the oracle prints.
 */
#include "prog/engine/coreUtil/crc32.h"

#include <gtest/gtest.h>

#include "prog/engine/coreUtil/hashTestUtil.h"

namespace
{
constexpr uint32_t CRC_START = 0xFFFFFFFFu;
}

TEST(Crc32, MatchesTheIsoHdlcCheckValue)
{
  EXPECT_EQ(crc32_calc("123456789", 9, CRC_START), 0xCBF43926u);
  EXPECT_EQ(crc32_calc("The quick brown fox jumps over the lazy dog", 43, CRC_START), 0x414FA339u);
}

TEST(Crc32, EmptyInputReturnsTheStartValueOrItsComplement)
{
  EXPECT_EQ(crc32_calc("", 0, CRC_START), 0u);
  EXPECT_EQ(crc32_calc("", 0, 0x12345678u), ~0x12345678u);
  EXPECT_EQ(crc32_calc_raw("", 0, 0x12345678u), 0x12345678u);
  EXPECT_EQ(crc32_calc_raw("a", 1, CRC_START), ~crc32_calc("a", 1, CRC_START));
}

TEST(Crc32, MatchesZlibForEveryLengthUpTo1000)
{
  const std::string data = hashtest::test_bytes(1000);
  std::vector<size_t> lengths = hashtest::lengths_up_to(1000);
  std::vector<std::string> expected = hashtest::python_prefix_oracle("import zlib", "'%08x' % zlib.crc32(d)", data, lengths);
  ASSERT_EQ(expected.size(), lengths.size());
  // The length doubles as the index into expected, which relies on lengths holding 0, 1, 2 and so
  // on in order.
  for (size_t n : lengths)
  {
    // Eight digits and the terminator.
    char hex[9];
    snprintf(hex, sizeof(hex), "%08x", crc32_calc(data.data(), uint32_t(n), CRC_START));
    ASSERT_EQ(hex, expected[n]) << "length " << n;
  }
}

TEST(Crc32, ContinuesOverFurtherDataFromTheComplementOfAResult)
{
  const std::string data = hashtest::test_bytes(257, 5);
  const uint32_t whole = crc32_calc(data.data(), uint32_t(data.size()), CRC_START);
  // Both ends count: at k = 0 the head is 0 and its complement is the standard start again; at k =
  // 257 the second call gets no bytes and must give the result back unchanged.
  for (size_t k = 0; k <= data.size(); ++k)
  {
    uint32_t head = crc32_calc(data.data(), uint32_t(k), CRC_START);
    ASSERT_EQ(crc32_calc(data.data() + k, uint32_t(data.size() - k), ~head), whole) << "split at " << k;
    uint32_t raw = crc32_calc_raw(data.data(), uint32_t(k), CRC_START);
    // The raw register carries over as it is, so only the end result is complemented.
    ASSERT_EQ(~crc32_calc_raw(data.data() + k, uint32_t(data.size() - k), raw), whole) << "raw split at " << k;
  }
}

// Long inputs take the folding path: every length up to 300 and lengths around its
// 64- and 16-byte steps, at every alignment, from the standard start and from another
// register, against Python's zlib.
TEST(Crc32, LongInputsMatchZlibAtEveryAlignmentAndStart)
{
  const std::string data = hashtest::test_bytes(70000, 11);
  std::vector<size_t> lengths = hashtest::lengths_up_to(300);
  // 4096 + 13 leaves 13 bytes after the last full 16-byte step.
  for (size_t n : {1023, 1024, 1025, 4096 + 13, 65535, 65536, 65537, 69999, 70000})
    lengths.push_back(n);
  const uint32_t other = 0x12345678u;
  const std::vector<std::string> standard =
      hashtest::python_prefix_oracle("import zlib", "'%08x' % zlib.crc32(d)", data, lengths);
  // zlib takes an earlier result, not a register, so it is given 0xedcba987, the complement of
  // 0x12345678.
  const std::vector<std::string> continued =
      hashtest::python_prefix_oracle("import zlib", "'%08x' % zlib.crc32(d, 0xedcba987)", data, lengths);
  ASSERT_EQ(standard.size(), lengths.size());
  ASSERT_EQ(continued.size(), lengths.size());
  std::string shifted(data.size() + 16, '\0');
  for (size_t offset = 0; offset < 16; ++offset)
  {
    // Overwrites as many bytes as it inserts, so the string keeps its size and the 16 spare bytes
    // leave room for every offset.
    shifted.replace(offset, data.size(), data);
    for (size_t i = 0; i < lengths.size(); ++i)
    {
      char hex[9];
      snprintf(hex, sizeof(hex), "%08x", crc32_calc(shifted.data() + offset, uint32_t(lengths[i]), CRC_START));
      ASSERT_EQ(hex, standard[i]) << "length " << lengths[i] << " offset " << offset;
      snprintf(hex, sizeof(hex), "%08x", crc32_calc(shifted.data() + offset, uint32_t(lengths[i]), other));
      ASSERT_EQ(hex, continued[i]) << "length " << lengths[i] << " offset " << offset << " other start";
    }
  }
}
