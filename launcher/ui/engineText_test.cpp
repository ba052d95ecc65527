// The engine-boundary text pair against iconv's own command-line program.
#include "launcher/ui/engineText.h"

#include "testing/testUtil.h"

#include <gtest/gtest.h>

TEST(EngineText, RoundTripsAgreeWithIconv)
{
  // The emoji lie beyond 16 bits, so each takes a surrogate pair: four UTF-8 bytes become two
  // units.
  const std::string samples[] = {"", "plain", "Grüße", "日本語", "emoji \xF0\x9F\x98\x80 inside", "\xF0\x9F\x8E\xAE"};
  for (const std::string &s : samples)
  {
    std::u16string u = engineTextFromUtf8(s);
    auto iconv = testutil::run_process({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, s);
    ASSERT_EQ(iconv.exitCode, 0);
    // Sizes are compared first, in bytes at two per unit, so memcmp stays within both buffers.
    ASSERT_EQ(iconv.out.size(), u.size() * 2) << s;
    EXPECT_EQ(0, memcmp(iconv.out.data(), u.data(), iconv.out.size())) << s;
    EXPECT_EQ(engineTextToUtf8(u), s);
  }
}
