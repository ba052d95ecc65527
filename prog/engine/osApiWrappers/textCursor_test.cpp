/*
 * Checks the text, the remaining count and the position after appends and formatted writes, for
 * text that fits and text that is cut. The two cuts differ: an append leaves remaining at 0, a
 * formatted write leaves 1.
 */
#include "prog/engine/osApiWrappers/textCursor.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace
{
// Builds the va_list that text_cursor_vprintf takes.
void cursor_printf(TextCursor &cursor, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  text_cursor_vprintf(cursor, format, args);
  va_end(args);
}
} // namespace

TEST(TextCursor, AppendCopiesWhatFitsAndAlwaysTerminates)
{
  struct Case
  {
    int size;
    const char *text;
    const char *expected;
    int remaining;
  };
  const Case cases[] = {
      {10, "abc", "abc", 7}, // fits
      {4, "abc", "abc", 1},  // fits with the terminator exactly
      {3, "abc", "ab", 0},   // one too long: cut, terminator in the last byte
      {1, "abc", "", 0},     // room for the terminator only
  };
  for (const Case &c : cases)
  {
    // With the '#' filling, a missing terminator shows up as extra characters in the comparison.
    std::string buf(size_t(c.size), '#');
    TextCursor cursor{buf.data(), c.size};
    text_cursor_append(cursor, c.text, int(strlen(c.text)));
    EXPECT_STREQ(buf.c_str(), c.expected) << c.size;
    EXPECT_EQ(cursor.remaining, c.remaining) << c.size;
    EXPECT_EQ(cursor.pos, buf.data() + strlen(c.expected)) << c.size;
  }
}

TEST(TextCursor, AppendsChainAndAFullCursorDoesNothing)
{
  char buf[8];
  TextCursor cursor{buf, sizeof(buf)};
  text_cursor_append(cursor, "ab", 2);
  cursor_printf(cursor, "%d-", 42);
  EXPECT_STREQ(buf, "ab42-");
  // Five characters are in, so 3 bytes remain; "xyz" needs 4 with its terminator and is cut to
  // "xy".
  text_cursor_append(cursor, "xyz", 3);
  EXPECT_STREQ(buf, "ab42-xy");
  EXPECT_EQ(cursor.remaining, 0);
  text_cursor_append(cursor, "more", 4);
  cursor_printf(cursor, "%s", "more");
  EXPECT_STREQ(buf, "ab42-xy");

  // A negative remaining counts as full.
  TextCursor negative{buf, -5};
  text_cursor_append(negative, "zz", 2);
  EXPECT_STREQ(buf, "ab42-xy");
}

TEST(TextCursor, PrintfIsCutAndAdvancesByWhatWasWritten)
{
  char buf[6];
  TextCursor cursor{buf, sizeof(buf)};
  cursor_printf(cursor, "%s", "abcdefgh");
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(cursor.pos, buf + 5);
  EXPECT_EQ(cursor.remaining, 1);
}
