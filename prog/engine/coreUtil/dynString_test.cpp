/*
 * Pins down DynString's exact numbers: capacity after growth, usedSize() with the terminator
 * counted, return values and text. Each test drives fresh strings through a few calls, and later
 * expectations build on the state left by earlier ones. Three variadic wrappers turn plain
 * argument lists into the va_list that vprintf, avprintf and cvprintf take. The closing tests also
 * cover str_before_last_qmark, including calls whose source text lies inside the very string being
 * written.
 */
#include "prog/engine/coreUtil/dynString.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>

#include <string>

TEST(DynString, GrowthRuleGivesExactCapacities)
{
  DynString s;
  EXPECT_EQ(s.capacity(), 0u);
  EXPECT_STREQ(s.str(), "");
  EXPECT_EQ(s.append("abc", 3), 0);
  EXPECT_EQ(s.usedSize(), 4u);
  EXPECT_EQ(s.capacity(), 16u);
  // Needs 3 + 13 characters plus the terminator, 17 bytes. The result is the position where the
  // added text starts, not the new length.
  EXPECT_EQ(s.append("0123456789abc", 13), 3);
  EXPECT_EQ(s.usedSize(), 17u);
  EXPECT_EQ(s.capacity(), 17u); // twice used (8) is less than the 17 needed

  DynString t;
  t.assign("0123456789012345678");
  EXPECT_EQ(t.usedSize(), 20u);
  EXPECT_EQ(t.capacity(), 20u);
  // Now 21 bytes are needed, and twice the used 20 is larger, so the block grows to 40.
  t.append("x", 1);
  EXPECT_EQ(t.capacity(), 40u);

  DynString big;
  // resize leaves the new bytes unset, so the characters and the terminator are written by hand
  // before the text is read.
  big.resize(5000);
  memset(big.block(), 'a', 4999);
  big.block()[4999] = '\0';
  EXPECT_EQ(big.capacity(), 5000u);
  // At this size the growth step is half, not double: 5000 used gives 7500.
  big.append("b", 1);
  EXPECT_EQ(big.capacity(), 7500u);
  EXPECT_EQ(big.length(), 5000u);
  EXPECT_TRUE(big.hasSuffix("ab"));

  DynString c;
  c.setCapacity(3);
  EXPECT_EQ(c.capacity(), 16u);
  EXPECT_EQ(c.usedSize(), 0u);
  // Leaves only a terminator: used is 1, yet empty() holds, unlike the untouched string with used
  // 0.
  c.assign(nullptr);
  EXPECT_EQ(c.usedSize(), 1u);
  EXPECT_TRUE(c.empty());
}

TEST(DynString, InsertGapGrowsFromUsedLength)
{
  DynString s;
  s.assign("abcdef"); // used 7, capacity 16
  // 7 used + 20 opened = 27. The block may move, so the fill goes through the returned pointer.
  char *d = s.insertGap(s.block() + 2, 20);
  EXPECT_EQ(s.capacity(), 27u); // max(27, 14)
  memset(d + 2, '-', 20);
  EXPECT_STREQ(s.str(), "ab--------------------cdef");
  EXPECT_EQ(s.usedSize(), 27u);
}

TEST(DynString, InsertAndAppend)
{
  // Positions outside the text, -1 and 1000, append; the result is the position really used.
  const struct
  {
    int pos;
    const char *expected;
    int result;
  } cases[] = {{-1, "abcXY", 3}, {1000, "abcXY", 3}, {0, "XYabc", 0}, {1, "aXYbc", 1}, {3, "abcXY", 3}};
  for (const auto &c : cases)
  {
    DynString s;
    s.assign("abc");
    EXPECT_EQ(s.insert(c.pos, "XY", 2), c.result) << c.pos;
    EXPECT_STREQ(s.str(), c.expected) << c.pos;
    EXPECT_EQ(s.usedSize(), strlen(c.expected) + 1);
  }
  DynString e;
  EXPECT_EQ(e.insert(7, "XY", 2), 0);
  EXPECT_STREQ(e.str(), "XY");
  DynString n;
  n.assign("ab");
  n.insert(1, nullptr, 3);
  n.append(nullptr, 2);
  EXPECT_STREQ(n.str(), "a   b  ");

  DynString z;
  // With nothing to add, the result is still used - 1: here 0 - 1, and 4 - 1 once "abc" is set.
  EXPECT_EQ(z.append("x", 0), -1);
  EXPECT_EQ(z.usedSize(), 0u);
  z.assign("abc");
  EXPECT_EQ(z.append("x", 0), 3);
  EXPECT_EQ(z.insert(1, "x", 0), 1);
  EXPECT_STREQ(z.str(), "abc");

  // Sources inside the string itself survive the block moving.
  DynString self;
  self.assign("0123456789abcde"); // used 16 == capacity
  self.append(self.str(), 15);
  EXPECT_STREQ(self.str(), "0123456789abcde0123456789abcde");
  // The source lies behind the insertion point, so opening the gap shifts it too; the original
  // "abcde" must still be what gets inserted.
  self.insert(0, self.str() + 10, 5);
  EXPECT_STREQ(self.str(), "abcde0123456789abcde0123456789abcde");
  DynString other;
  other.appendString(self);
  other.appendString(other);
  EXPECT_EQ(other.length(), 70u);
  DynString blank;
  blank.assign("");
  other.appendString(blank);
  EXPECT_EQ(other.length(), 70u);
}

TEST(DynString, ReplaceAll)
{
  // Matches are taken left to right without overlap, so "aaaa" gives two hits for "aa", and an
  // empty pattern changes nothing.
  const struct
  {
    const char *text, *pattern, *replacement, *expected;
  } cases[] = {
      {"{a}{a}", "{a}", "X", "XX"}, {"{{a}", "{a}", "X", "{X"}, {"aab", "ab", "", "a"}, {"abc", "", "X", "abc"},
      {"aaaa", "aa", "b", "bb"},    {"xyz", "q", "Q", "xyz"},   {"ab", "ab", "", ""},   {"a.b.c", ".", "::", "a::b::c"},
  };
  for (const auto &c : cases)
  {
    DynString s;
    s.assign(c.text);
    s.replaceAll(c.pattern, c.replacement);
    EXPECT_STREQ(s.str(), c.expected) << c.text << " " << c.pattern;
    // Removing all the text drops used to 0, not to 1 for a lone terminator.
    if (!*c.expected)
    {
      EXPECT_EQ(s.usedSize(), 0u);
    }
  }
}

TEST(DynString, SearchAndCase)
{
  DynString s;
  s.assign("a/b/c");
  EXPECT_EQ(s.findChar('/', nullptr, false), s.str() + 3);
  EXPECT_EQ(s.findChar('/'), s.str() + 1);
  EXPECT_EQ(s.findChar('/', s.str() + 2), s.str() + 3);
  // A backward search skips the start character itself: index 3 holds '/', but the hit is index 1.
  EXPECT_EQ(s.findChar('/', s.str() + 3, false), s.str() + 1);
  EXPECT_EQ(s.findChar('a', s.str(), false), nullptr);
  EXPECT_EQ(s.findChar('q'), nullptr);
  EXPECT_EQ(s.find("b/"), s.str() + 2);
  EXPECT_EQ(s.find("/", s.str() + 2), s.str() + 3);
  EXPECT_EQ(s.find("zz"), nullptr);
  EXPECT_TRUE(s.hasPrefix(""));
  EXPECT_TRUE(s.hasPrefix("a/"));
  EXPECT_FALSE(s.hasPrefix("b"));
  EXPECT_TRUE(s.hasSuffix("/c"));
  EXPECT_FALSE(s.hasSuffix("xa/b/c"));
  DynString none;
  EXPECT_EQ(none.findChar('a'), nullptr);
  EXPECT_EQ(none.find(""), none.str());
  EXPECT_TRUE(none.hasPrefix(""));
  EXPECT_FALSE(none.hasSuffix("a"));

  DynString t;
  // Only ASCII letters change case; the two-byte UTF-8 letters pass through untouched.
  t.assign("MiXeD_\xc3\x89t\xc3\xa9");
  EXPECT_STREQ(t.toUpper().str(), "MIXED_\xc3\x89T\xc3\xa9");
  EXPECT_STREQ(t.toLower().str(), "mixed_\xc3\x89t\xc3\xa9");
  none.toUpper();
  EXPECT_EQ(none.usedSize(), 0u);
}

TEST(DynString, TypedPrintfMeasuresThenFormats)
{
  DynString s;
  const SafeFmtArg three[] = {3};
  EXPECT_EQ(s.printf(0, "%d items", three, 1), 7);
  EXPECT_STREQ(s.str(), "3 items");
  EXPECT_EQ(s.usedSize(), 8u);
  const SafeFmtArg more[] = {"x", 2.5};
  // Returns the characters added, not the total length: used goes from 8 to 15.
  EXPECT_EQ(s.aprintf(0, ", %s=%.1f", more, 2), 7);
  EXPECT_STREQ(s.str(), "3 items, x=2.5");
  EXPECT_EQ(s.usedSize(), 15u);
  EXPECT_EQ(s.cprintf(1, 0, "<%@>", three, 1), 3);
  EXPECT_STREQ(s.str(), "3<3> items, x=2.5");
  // With no arguments the format is copied as it stands, so "%%" stays two characters and the
  // result is 5.
  EXPECT_EQ(s.printf(0, "100%%", nullptr, 0), 5);
  EXPECT_STREQ(s.str(), "100%%");

  DynString e;
  EXPECT_EQ(e.aprintf(0, "%d", three, 1), 1);
  EXPECT_STREQ(e.str(), "3");
  DynString big;
  const std::string longText(5000, 'q');
  const SafeFmtArg longArg[] = {longText.c_str()};
  EXPECT_EQ(big.printf(0, "[%s]", longArg, 1), 5002);
  EXPECT_EQ(big.usedSize(), 5003u);
  EXPECT_EQ(big.capacity(), 5003u);
}

namespace
{
int vp(DynString &s, int hint, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  const int r = s.vprintf(hint, format, ap);
  va_end(ap);
  return r;
}
int avp(DynString &s, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  const int r = s.avprintf(0, format, ap);
  va_end(ap);
  return r;
}
int cvp(DynString &s, int pos, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  const int r = s.cvprintf(pos, 4, format, ap);
  va_end(ap);
  return r;
}
} // namespace

TEST(DynString, VarargPrintf)
{
  DynString s;
  // The hint of 4 is too small for 13 characters, and the text must still come out whole.
  EXPECT_EQ(vp(s, 4, "%s-%d", "abcdefghij", 42), 13);
  EXPECT_STREQ(s.str(), "abcdefghij-42");
  EXPECT_EQ(s.usedSize(), 14u);
  EXPECT_EQ(s.capacity(), 16u);
  EXPECT_EQ(vp(s, 100, "%d", 7), 1);
  EXPECT_EQ(s.capacity(), 16u); // trimmed back
  EXPECT_EQ(avp(s, "+%s", "x"), 2);
  EXPECT_STREQ(s.str(), "7+x");
  EXPECT_EQ(cvp(s, 0, "%c", 'A'), 1);
  EXPECT_STREQ(s.str(), "A7+x");
  // glibc fails "%ls" for characters the C locale cannot encode: the string is emptied.
  EXPECT_LT(vp(s, 0, "%ls", L"\u00e9"), 0);
  EXPECT_EQ(s.usedSize(), 0u);
  DynString t;
  t.assign("keep");
  // A failed insert keeps the old text, whereas the failed vprintf above empties the string.
  EXPECT_LT(cvp(t, 0, "%ls", L"\u00e9"), 0);
  EXPECT_STREQ(t.str(), "keep");

  DynString large;
  const std::string text(6000, 'z');
  EXPECT_EQ(vp(large, 0, "%s", text.c_str()), 6000);
  EXPECT_EQ(large.usedSize(), 6001u);
  EXPECT_EQ(large.capacity(), 6001u);
  EXPECT_EQ(std::string(large.str()), text);
}

TEST(DynString, BeforeLastQuestionMark)
{
  const char *plain = "file.txt";
  // Without a '?' the input pointer itself comes back, not a copy.
  EXPECT_EQ(str_before_last_qmark(plain), plain);
  EXPECT_STREQ(str_before_last_qmark("file.txt?v=2?x"), "file.txt?v=2");
  DynString out;
  EXPECT_STREQ(str_before_last_qmark("?x", &out), "");
  EXPECT_STREQ(str_before_last_qmark("a?b", &out), "a");
  EXPECT_EQ(str_before_last_qmark(nullptr), nullptr);
}

TEST(DynString, SetCapacityNeverCutsTheUsedBytes)
{
  DynString s;
  const std::string text(40, 'k');
  s.assign(text.c_str());
  // The text uses 41 bytes, so the request for 8 is raised to 41.
  s.setCapacity(8);
  EXPECT_EQ(s.capacity(), 41u);
  EXPECT_EQ(std::string(s.str()), text);
  s.append("!", 1);
  EXPECT_EQ(s.length(), 41u);
}

// The shared result can be fed back in: the text before a '?' is moved within the same block.
TEST(DynString, BeforeLastQuestionMarkOfItsOwnResult)
{
  EXPECT_STREQ(str_before_last_qmark(str_before_last_qmark("dir/a.txt?v=2?x")), "dir/a.txt");
  DynString out;
  EXPECT_STREQ(str_before_last_qmark(str_before_last_qmark("p?q?r", &out), &out), "p");
  out.assign("xy?left?right");
  // The source starts at offset 3 of the output string, so "left" has to move to the front of its
  // own block.
  EXPECT_STREQ(str_before_last_qmark(out.str() + 3, &out), "left");
}
