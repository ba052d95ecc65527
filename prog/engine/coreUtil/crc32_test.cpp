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
  for (size_t n : lengths)
  {
    char hex[9];
    snprintf(hex, sizeof(hex), "%08x", crc32_calc(data.data(), uint32_t(n), CRC_START));
    ASSERT_EQ(hex, expected[n]) << "length " << n;
  }
}

TEST(Crc32, ContinuesOverFurtherDataFromTheComplementOfAResult)
{
  const std::string data = hashtest::test_bytes(257, 5);
  const uint32_t whole = crc32_calc(data.data(), uint32_t(data.size()), CRC_START);
  for (size_t k = 0; k <= data.size(); ++k)
  {
    uint32_t head = crc32_calc(data.data(), uint32_t(k), CRC_START);
    ASSERT_EQ(crc32_calc(data.data() + k, uint32_t(data.size() - k), ~head), whole) << "split at " << k;
    uint32_t raw = crc32_calc_raw(data.data(), uint32_t(k), CRC_START);
    ASSERT_EQ(~crc32_calc_raw(data.data() + k, uint32_t(data.size() - k), raw), whole) << "raw split at " << k;
  }
}
