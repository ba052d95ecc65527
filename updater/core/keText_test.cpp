/*
 * Checks the text helpers against tables of inputs with expected results and, where a second
 * opinion is worth having, against other programs. SHA-1 texts are compared with sha1sum, sizes
 * with Python's formatting and the UCS-2LE conversions with iconv, so these tools must be present
 * when the tests run. units_as_bytes and bytes_as_units translate between UTF-16 strings and the
 * raw bytes that iconv reads and writes.
 */
#include "updater/core/keText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testUtil.h"

using Strings = std::vector<std::string>;
using StrSet = std::set<std::string>;

TEST(KeText, PrefixTests)
{
  EXPECT_TRUE(ke_starts_with("abc", "ab"));
  EXPECT_TRUE(ke_starts_with("abc", ""));
  EXPECT_FALSE(ke_starts_with("ab", "abc"));
  EXPECT_FALSE(ke_starts_with(nullptr, "a"));
  EXPECT_FALSE(ke_starts_with("a", nullptr));
  // The NUL in the middle shows that the size, and not a terminator, bounds the data.
  const uint8_t bytes[] = {'p', 'a', 'c', 'k', '_', 0, 'x'};
  EXPECT_TRUE(ke_bytes_start_with(bytes, sizeof(bytes), "pack_"));
  EXPECT_TRUE(ke_bytes_start_with(bytes, sizeof(bytes), ""));
  EXPECT_FALSE(ke_bytes_start_with(bytes, 0, ""));
  // The bytes do begin with "pack", but a range of 3 is too short to hold it.
  EXPECT_FALSE(ke_bytes_start_with(bytes, 3, "pack"));
  EXPECT_FALSE(ke_bytes_start_with(bytes, sizeof(bytes), nullptr));
}

TEST(KeText, SplitRule)
{
  struct Case
  {
    std::string text;
    Strings fields;
  };
  const Case cases[] = {
      {"", {}},      {"a,b", {"a", "b"}}, {",a", {"", "a"}}, {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}}, {",", {""}},         {",,", {"", ""}},  {"abc", {"abc"}},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(ke_split(c.text, ','), c.fields) << c.text;
    EXPECT_EQ(ke_split_view(std::string_view(c.text), ','), c.fields) << c.text;
    // Each comma becomes ", ", so the same table also covers a separator of two characters: ",,"
    // turns into ", , " and must still give two empty fields.
    EXPECT_EQ(ke_split_text(ke_replace(c.text, ',', ", "), ", "), c.fields) << c.text;
  }
  EXPECT_EQ(ke_split("a/b/", '/'), (Strings{"a", "b"}));
  EXPECT_EQ(ke_split("/", '/'), (Strings{""}));
  EXPECT_EQ(ke_split_text("a, b", ", "), (Strings{"a", "b"}));
  EXPECT_EQ(ke_split_text_to_set("b, a, b", ", "), (StrSet{"a", "b"}));
  EXPECT_EQ(ke_split_to_set("z;y;z;", ';'), (StrSet{"y", "z"}));
  // a view ends at its length, not at a NUL
  const char raw[] = "x.y.z";
  EXPECT_EQ(ke_split_view(std::string_view(raw, 3), '.'), (Strings{"x", "y"}));
}

TEST(KeText, JoinRule)
{
  const Strings abc = {"a", "b", "c"};
  EXPECT_EQ(ke_join(Strings{}, ','), "");
  EXPECT_EQ(ke_join(abc, ','), "a,b,c");
  EXPECT_EQ(ke_join(abc, ',', 1, -1), "b,c");
  EXPECT_EQ(ke_join(abc, ',', 1, 1), "b");
  EXPECT_EQ(ke_join(abc, ',', 1, 99), "b,c");
  // Starting exactly at the end is allowed and gives an empty text.
  EXPECT_EQ(ke_join(abc, ',', 3, -1), "");
  EXPECT_EQ(ke_join(abc, std::string(", "), 0, 2), "a, b");
  EXPECT_EQ(ke_join(Strings{"", "a", "", "b"}, '/'), "a//b");
  // The empty first element leaves the output empty, so no separator goes before "x".
  EXPECT_EQ(ke_join(std::list<std::string>{"", "x", "y"}, std::string("--")), "x--y");
  EXPECT_EQ(ke_join(std::list<std::string>{"x", "y"}, ' '), "x y");
  EXPECT_EQ(ke_join(StrSet{"b", "a"}, '+'), "a+b");
  EXPECT_EQ(ke_join(StrSet{"b", "a"}, std::string("::")), "a::b");
}

TEST(KeText, Trim)
{
  EXPECT_EQ(ke_trim(" \t\r\n"), "");
  EXPECT_EQ(ke_trim("  a b \r\n"), "a b");
  // The lengths are given because a plain literal would end at its first NUL. The leading NUL
  // stays, and the two at the back go.
  EXPECT_EQ(ke_trim(std::string("\0a\0\0", 4)), std::string("\0a", 2));
  EXPECT_EQ(ke_trim(std::string("a \0", 3)), "a");
  EXPECT_EQ(ke_trim(""), "");
}

TEST(KeText, ReplaceAllDoesNotOverlapOrRescan)
{
  // The match at 0 becomes "b", and the single "a" left behind it is too short for another match.
  EXPECT_EQ(ke_replace(std::string("aaa"), std::string("aa"), std::string("b")), "ba");
  EXPECT_EQ(ke_replace(std::string("aa"), std::string("a"), std::string("aa")), "aaaa");
  EXPECT_EQ(ke_replace(std::string("a.b.c"), '.', std::string("::")), "a::b::c");
  EXPECT_EQ(ke_replace_char("a\\b\\c", '\\', '/'), "a/b/c");
  EXPECT_EQ(ke_replace(std::u16string(u"aaa"), std::u16string(u"aa"), std::u16string(u"b")), u"ba");
  EXPECT_EQ(ke_replace(std::u16string(u"x-y"), u'-', std::u16string(u"--")), u"x--y");
  EXPECT_EQ(ke_replace_char(std::u16string(u"Москва"), u'к', u'К'), u"МосКва");
}

TEST(KeText, HexAndSha1MatchSha1sum)
{
  const uint8_t two[] = {0x00, 0xAB};
  EXPECT_EQ(ke_to_hex(two, 2), "00ab");
  EXPECT_EQ(ke_to_hex(two, 0), "");
  // Covers the empty input, a short one, and a long one that ends in bytes outside printable text.
  for (const std::string &input : {std::string(), std::string("abc"), std::string(100000, 'z') + "\x01\xff"})
  {
    auto r = testutil::run_process({"sha1sum"}, input);
    ASSERT_EQ(r.exitCode, 0);
    // sha1sum prints the 40 hexadecimal digits first and a file name after them, which is cut off
    // here.
    EXPECT_EQ(ke_sha1_hex(input.data(), input.size()), r.out.substr(0, 40));
  }
  // Starts with old content to show that the digest replaces it instead of being appended.
  std::vector<uint8_t> digest{1, 2, 3};
  ke_sha1("abc", 3, digest);
  ASSERT_EQ(digest.size(), 20u);
  EXPECT_EQ(digest[0], 0xa9);
}

TEST(KeText, SizeTextMatchesPythonFormatting)
{
  // The counts sit on both sides of the limits: 512 and 513, 524288 and 524289, 536870912 and
  // 536870913 are half a unit and one more.
  const std::vector<long long> counts = {0,
                                         1,
                                         -5,
                                         512,
                                         513,
                                         600,
                                         1023,
                                         1024,
                                         524288,
                                         524289,
                                         1048576,
                                         536870912,
                                         536870913,
                                         700000000,
                                         1073741824,
                                         5000000000LL,
                                         10995116277760LL};
  // Applies the same unit rule in Python, so the two sides differ if the printf rounding or a
  // limit differs. It prints one line per argument, which is why a line break is added to our
  // texts too.
  std::string code = "import sys\n"
                     "for a in sys.argv[1:]:\n"
                     "  c=int(a)\n"
                     "  if c/2**30>0.5: print('%.1fGB'%(c/2**30))\n"
                     "  elif c/2**20>0.5: print('%.1fMB'%(c/2**20))\n"
                     "  elif c/2**10>0.5: print('%.1fKB'%(c/2**10))\n"
                     "  else: print('%dB'%c)\n";
  std::vector<std::string> args;
  std::string ours;
  for (long long c : counts)
  {
    args.push_back(std::to_string(c));
    ours += ke_size_text(c, "GB", "MB", "KB", "B") + "\n";
  }
  auto r = testutil::run_python(code, args);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(ours, r.out);
  // Fixed results as well, so a mistake made alike in both versions of the rule would still show.
  EXPECT_EQ(ke_size_text(600, "GB", "MB", "KB", "B"), "0.6KB");
  EXPECT_EQ(ke_size_text(512, "GB", "MB", "KB", "B"), "512B");
  EXPECT_EQ(ke_size_text(513, "GB", "MB", "KB", "B"), "0.5KB");
}

TEST(KeText, DurationTexts)
{
  // The rows sit at the points where a larger unit takes over, plus values whose rest is dropped.
  // The largest one is 1657 months of 2592000 s with 23295 s left, which is 0 days and 6 full
  // hours.
  const std::pair<uint32_t, const char *> seconds[] = {
      {0, "0s"},
      {59, "59s"},
      {60, "1m0s"},
      {3599, "59m59s"},
      {3600, "1H0m0s"},
      {86400, "1D0H0m"},
      {90061, "1D1H1m"},
      {2592000, "1M0D0H"},
      {2592000u + 86400u * 3 + 3600u * 5 + 7, "1M3D5H"},
      {4294967295u, "1657M0D6H"},
  };
  for (auto &c : seconds)
    EXPECT_EQ(ke_duration_text(c.first), c.second) << c.first;
  // Rows from 1000 to 1205 cover the choice of fraction digits, and 61100 and 61150 the two sides
  // of the tenth-of-a-second limit. The largest value leaves 1702967295 ms after one month: 19
  // days and 17 hours.
  const std::pair<uint32_t, const char *> millis[] = {
      {0, "0ms"},
      {999, "999ms"},
      {1000, "1s"},
      {1500, "1.5s"},
      {1250, "1.25s"},
      {1050, "1.05s"},
      {1205, "1.205s"},
      {61000, "1m1s"},
      {61100, "1m1s"},
      {61150, "1m1.1s"},
      {3600000, "1H0m0s"},
      {86400000, "1D0H0m"},
      {2592000000u, "1M0D0H"},
      {4294967295u, "1M19D17H"},
  };
  for (auto &c : millis)
    EXPECT_EQ(ke_duration_text_ms(c.first), c.second) << c.first;
}

TEST(KeText, DurationParsing)
{
  // One bad part voids the whole text: "5s3" gives 0 although "5s" is valid. Repeated units add
  // up, so "10s10s" is 20.
  const std::pair<const char *, uint32_t> seconds[] = {
      {"1h30m", 5400}, {"90", 0}, {"", 0}, {"x5s", 0}, {"2d", 172800}, {"1m30s", 90}, {"5s3", 0}, {"5q", 0}, {"10s10s", 20},
  };
  for (auto &c : seconds)
    EXPECT_EQ(ke_parse_duration(c.first), c.second) << c.first;
  // "1m30s" and "250ms" together show that an 'm' is read as minutes unless an 's' follows it
  // directly.
  const std::pair<const char *, uint32_t> millis[] = {
      {"5s", 5000}, {"1m", 60000}, {"x5s", 0}, {"1m30s", 90000}, {"250ms", 250}, {"1h", 3600000}, {"1s250ms", 1250}, {"7", 0},
  };
  for (auto &c : millis)
    EXPECT_EQ(ke_parse_duration_ms(c.first), c.second) << c.first;
}

TEST(KeText, KeyValueLines)
{
  auto parse = [](const std::string &s) { return ke_parse_key_values((const uint8_t *)s.data(), s.size()); };
  using Map = std::map<std::string, std::string>;
  // The line "c" has no "=" and is skipped, the second "a" replaces the first, and the extra "="
  // belongs to the value of "d".
  EXPECT_EQ(parse("a=1\nb=2\r\nc\nd==x\na=3"), (Map{{"a", "3"}, {"b", "2"}, {"d", "=x"}}));
  // Just one CR is removed, so the other one stays in the value.
  EXPECT_EQ(parse("k=v\r\r\n"), (Map{{"k", "v\r"}}));
  EXPECT_EQ(parse("a=1\nlast="), (Map{{"a", "1"}}));
  // An empty value is kept when an LF ends the line, unlike the "last=" in the case before.
  EXPECT_EQ(parse("a=\n"), (Map{{"a", ""}}));
  // the data's first byte always belongs to the first key
  EXPECT_EQ(parse("=x\nb=1"), (Map{{"b", "1"}}));
  // Blanks around keys and values are not trimmed.
  EXPECT_EQ(parse(" a = b "), (Map{{" a ", " b "}}));
  EXPECT_EQ(parse(""), Map{});
}

TEST(KeText, TableLines)
{
  auto parse = [](const std::string &s) { return ke_parse_table((const uint8_t *)s.data(), s.size()); };
  using Rows = std::vector<Strings>;
  EXPECT_EQ(parse(""), Rows{});
  EXPECT_EQ(parse("a;b\nc"), (Rows{{"a", "b"}, {"c"}}));
  EXPECT_EQ(parse("a;b;"), (Rows{{"a", "b"}}));
  // Here the ";" is followed by an LF, so the empty field after it counts; in "a;b;" the data ends
  // at the ";" and it does not.
  EXPECT_EQ(parse("a;\n"), (Rows{{"a", ""}}));
  // A blank line is a row with one empty field, not a row without fields.
  EXPECT_EQ(parse("a\n\nb\n"), (Rows{{"a"}, {""}, {"b"}}));
  // A CR stays in its field, in contrast to the key=value lines.
  EXPECT_EQ(parse("x\r;y\r\n"), (Rows{{"x\r", "y\r"}}));
  EXPECT_EQ(parse(";"), (Rows{{""}}));
}

TEST(KeText, PutArray)
{
  std::map<std::string, std::string> m;
  const char *values[] = {"x", "y", nullptr, "z"};
  EXPECT_TRUE(ke_put_array(m, "list", values, 0));
  EXPECT_TRUE(ke_put_array(m, "list", values, 2));
  // Equality also proves that the call with count 0 stored nothing.
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"list[0]", "x"}, {"list[1]", "y"}}));
  EXPECT_FALSE(ke_put_array(m, "more", values, 4));
  // The entries before the null at index 2 remain, and "z" behind it is not reached.
  EXPECT_EQ(m.count("more[1]"), 1u);
  EXPECT_EQ(m.count("more[3]"), 0u);
  const char *none[] = {nullptr};
  EXPECT_FALSE(ke_put_array(m, "n", none, 1));
}

TEST(KeText, CommandLineQuoting)
{
  EXPECT_EQ(ke_quote_arg(nullptr), "");
  EXPECT_EQ(ke_quote_arg(""), "");
  EXPECT_EQ(ke_quote_arg("a b"), "'a b'");
  EXPECT_EQ(ke_quote_arg("ab"), "ab");
  const char *args[] = {"prog", "", "-x", "my file", nullptr, "z"};
  // The empty and the null argument vanish without leaving extra spaces, and "prog" is left out by
  // starting at 1.
  EXPECT_EQ(ke_join_args(args, 6, 1), "-x 'my file' z");
  EXPECT_EQ(ke_join_args(args, 4, 3), "'my file'");
  EXPECT_EQ(ke_join_args(args, 2, 1), "");
}

TEST(KeText, Utf8Length)
{
  EXPECT_EQ(ke_utf8_length(""), 0u);
  EXPECT_EQ(ke_utf8_length("Москва"), 6u);
  EXPECT_EQ(ke_utf8_length("a\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(ke_utf8_length("\xE2\x82"), 1u); // a truncated last sequence still counts
  // Bytes that cannot start a character count one each. The literal is split because "a" is a
  // hexadecimal digit and would otherwise join the escape before it.
  EXPECT_EQ(ke_utf8_length("\xFF\xFE"
                           "a"),
            3u);
  // The old six-byte form is stepped over as one character, which leaves "b" as the second.
  EXPECT_EQ(ke_utf8_length("\xFC\x80\x80\x80\x80\x80"
                           "b"),
            2u);
}

namespace
{
// The UCS-2LE bytes iconv makes of a UTF-8 text, or exit code != 0 when it refuses.
testutil::ProcessResult iconv_to_ucs2(const std::string &utf8)
{
  return testutil::run_process({"iconv", "-f", "UTF-8", "-t", "UCS-2LE"}, utf8);
}

// Writes the low byte first whatever the machine's own order is: 0x041C becomes 0x1C, 0x04.
std::string units_as_bytes(const std::u16string &s)
{
  std::string out;
  for (char16_t u : s)
  {
    out += char(u & 0xFF);
    out += char(u >> 8);
  }
  return out;
}

// The reverse of units_as_bytes. The casts to uint8_t keep bytes from 0x80 up from being
// sign-extended into the other half, and an odd last byte is ignored.
std::u16string bytes_as_units(const std::string &b)
{
  std::u16string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2)
    out += char16_t(uint8_t(b[i]) | (uint8_t(b[i + 1]) << 8));
  return out;
}
} // namespace

TEST(KeText, Ucs2ConversionsAgreeWithIconv)
{
  // Besides plain texts there is a byte-order mark, a character beyond U+FFFF, an invalid byte, a
  // cut-off sequence and an encoded surrogate. Where iconv refuses the text, our result must be
  // empty.
  const std::string texts[] = {"",
                               "plain",
                               "Москва",
                               "日本語テキスト",
                               "a\xEF\xBF\xBD"
                               "b",
                               "\xEF\xBB\xBF"
                               "bom",
                               "\xC3\xA9t\xC3\xA9",
                               "\xF0\x9F\x98\x80",
                               "bad\xFF",
                               "cut\xE2\x82",
                               "\xED\xA0\x80"};
  for (const std::string &text : texts)
  {
    auto oracle = iconv_to_ucs2(text);
    std::u16string ours = ke_utf8_to_ucs2(text);
    if (oracle.exitCode != 0)
    {
      EXPECT_TRUE(ours.empty()) << text;
      continue;
    }
    EXPECT_EQ(units_as_bytes(ours), oracle.out) << text;
    // The way back starts from iconv's bytes and not from our own result, so an error in one
    // direction cannot hide one in the other.
    auto back = testutil::run_process({"iconv", "-f", "UCS-2LE", "-t", "UTF-8"}, oracle.out);
    ASSERT_EQ(back.exitCode, 0);
    EXPECT_EQ(ke_ucs2_to_utf8(bytes_as_units(oracle.out)), back.out) << text;
  }
  // The last three checks use fixed answers and do not depend on what iconv said.
  EXPECT_EQ(ke_utf8_to_ucs2("Москва").size(), 6u);
  EXPECT_TRUE(ke_utf8_to_ucs2("\xFF").empty());
  EXPECT_TRUE(ke_utf8_to_ucs2("\xF0\x9F\x98\x80").empty());
}

TEST(KeText, Ucs2ToUtf8RejectsLoneSurrogatesLikeIconv)
{
  // A lone high surrogate, a low one after a valid letter, and U+FFFF. The "a" shows that a good
  // start does not survive when the rest is refused.
  const std::u16string inputs[] = {u"\xD800", std::u16string(u"a") + char16_t(0xDC00), u"\xFFFF"};
  for (const std::u16string &in : inputs)
  {
    auto oracle = testutil::run_process({"iconv", "-f", "UCS-2LE", "-t", "UTF-8"}, units_as_bytes(in));
    std::string ours = ke_ucs2_to_utf8(in);
    // Whether a unit is acceptable is left to iconv; the test demands only the same verdict.
    if (oracle.exitCode != 0)
    {
      EXPECT_TRUE(ours.empty());
    }
    else
    {
      EXPECT_EQ(ours, oracle.out);
    }
  }
}

TEST(KeText, ConversionIntoOutputsAndRanges)
{
  std::string out = "old";
  ke_ucs2_to_utf8_into(u"Sky", out);
  EXPECT_EQ(out, "Sky");
  std::u16string wide = u"old";
  ke_utf8_to_ucs2_into("Rend", wide);
  EXPECT_EQ(wide, u"Rend");
  // `wide` still holds "Rend" here, so the empty result proves that a failed conversion clears the
  // output.
  ke_utf8_to_ucs2_into("\xFF", wide);
  EXPECT_TRUE(wide.empty());
  const char16_t range[] = u"abcdef";
  // The end is exclusive: units 1 to 3 are converted. The reversed range after it gives an empty
  // text.
  EXPECT_EQ(ke_ucs2_range_to_utf8(range + 1, range + 4), "bcd");
  EXPECT_EQ(ke_ucs2_range_to_utf8(range + 4, range + 1), "");
}
