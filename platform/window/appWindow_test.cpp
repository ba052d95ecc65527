// The main display's text form: the main screen, then one mode per line.
#include "platform/window/appWindow.h"

#include <gtest/gtest.h>

namespace
{
TEST(DisplayModes, ParsesTheScreenAndModesAndRefusesMalformedLines)
{
  AppDisplaySize screen;
  std::vector<AppDisplaySize> modes;
  // The blank line is skipped, and the carriage return, leading spaces, tab and trailing space
  // don't disturb the numbers.
  ASSERT_TRUE(parse_display_modes("1920 1080\n\n1024 768\r\n  800\t600 \n", screen, modes));
  EXPECT_EQ(screen, AppDisplaySize(1920, 1080));
  EXPECT_EQ(modes, (std::vector<AppDisplaySize>{{1024, 768}, {800, 600}}));
  // The vector still holds two modes from the call above, so the empty check proves that old
  // entries are dropped.
  ASSERT_TRUE(parse_display_modes("-1 2147483647", screen, modes));
  EXPECT_EQ(screen, AppDisplaySize(-1, 2147483647));
  EXPECT_TRUE(modes.empty());
  // 2147483648 is one past the signed 32-bit maximum.
  for (const char *text :
       {"", "\n\n", "1920", "1920 1080 7", "1920 x 1080", "1920 1080\n800", "2147483648 1", "1920 1080\nabc def"})
    EXPECT_FALSE(parse_display_modes(text, screen, modes)) << text;
}
} // namespace
