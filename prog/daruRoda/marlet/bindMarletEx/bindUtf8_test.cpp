#include "prog/daruRoda/marlet/bindMarletEx/bindUtf8.h"

#include "prog/engine/log/log.h"
#include "script/stdlib/sdModulesTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using bindmarlet::Utf8;

// A copy in a heap block of exactly its size, so that a read past its terminator is caught.
std::unique_ptr<char[]> exact_copy(const std::string &s)
{
  std::unique_ptr<char[]> block(new char[s.size() + 1]);
  memcpy(block.get(), s.c_str(), s.size() + 1);
  return block;
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Captures the engine log's lines (their format and level) and keeps them out of the log file.
struct LogCapture
{
  struct Line
  {
    int code;
    std::string format;
  };
  static std::vector<Line> &lines()
  {
    static std::vector<Line> seen;
    return seen;
  }
  static int intercept(int code, const char *format, const SafeFmtArg *, int, const char *, int)
  {
    lines().push_back({code, format ? format : ""});
    return 0;
  }
  LogCapture()
  {
    lines().clear();
    previous = log_set_interceptor(intercept);
  }
  ~LogCapture() { log_set_interceptor(previous); }
  std::string only()
  {
    if (lines().empty())
      return "";
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].code, LOGLEVEL_ERR);
    return lines()[0].format;
  }

  LogInterceptor previous;
};

TEST(Utf8Validate, ReportsEachKindOfFault)
{
  struct Case
  {
    std::string bytes;
    int result;
    uint32_t codePoint;
  } cases[] = {
    {"A", utf8_sequence_ok, 0x41},
    {"\xC3\xA9", utf8_sequence_ok, 0xE9},
    {"\xE2\x82\xAC", utf8_sequence_ok, 0x20AC},
    {"\xF0\x9F\x98\x80", utf8_sequence_ok, 0x1F600},
    {"\xF4\x8F\xBF\xBF", utf8_sequence_ok, 0x10FFFF},
    {"\xE2\x82", utf8_sequence_truncated, 0},
    {"\xF0\x9F\x98", utf8_sequence_truncated, 0},
    {"\x80", utf8_sequence_bad_lead, 0},
    {"\xBF", utf8_sequence_bad_lead, 0},
    {"\xF8\x88\x80\x80\x80", utf8_sequence_bad_lead, 0},
    {"\xFF", utf8_sequence_bad_lead, 0},
    {"\xC3" "A", utf8_sequence_bad_continuation, 0},
    {"\xE2\x82" "A", utf8_sequence_bad_continuation, 0},
    {"\xC0\xAF", utf8_sequence_overlong, 0},
    {"\xC1\xBF", utf8_sequence_overlong, 0},
    {"\xE0\x9F\xBF", utf8_sequence_overlong, 0},
    {"\xF0\x8F\xBF\xBF", utf8_sequence_overlong, 0},
    {"\xED\xA0\x80", utf8_sequence_out_of_range, 0},
    {"\xED\xBF\xBF", utf8_sequence_out_of_range, 0},
    {"\xF4\x90\x80\x80", utf8_sequence_out_of_range, 0},
    {"\xF7\xBF\xBF\xBF", utf8_sequence_out_of_range, 0},
  };
  for (const Case &c : cases)
  {
    auto block = exact_copy(c.bytes);
    const char *cursor = block.get();
    uint32_t codePoint = 0;
    EXPECT_EQ(utf8_validate_next(cursor, block.get() + c.bytes.size(), &codePoint), c.result) << testutil::to_hex(c.bytes);
    if (c.result == utf8_sequence_ok)
    {
      EXPECT_EQ(codePoint, c.codePoint);
      EXPECT_EQ(cursor, block.get() + c.bytes.size());
    }
    else
      EXPECT_EQ(cursor, block.get()) << testutil::to_hex(c.bytes);
  }
}

TEST(Utf8, KeepsTheLongestWellFormedPrefix)
{
  struct Case
  {
    std::string bytes;
    std::string kept;
    int32_t count;
  } cases[] = {
    {"abc\x80" "def", "abc", 3},
    {"\xC0\xAF" "abc", "", 0},
    {"", "", 0},
    {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8", 3},
    {"a\xF0\x9F\x98\x80" "b", "a\xF0\x9F\x98\x80" "b", 3},
    {"ab\xE2\x82", "ab", 2},
    {"x\xED\xA0\x80y", "x", 1},
  };
  for (const Case &c : cases)
  {
    Utf8 u(c.bytes.c_str());
    EXPECT_EQ(std::string(u.str()), c.kept) << testutil::to_hex(c.bytes);
    EXPECT_EQ(u.charCount(), c.count) << testutil::to_hex(c.bytes);
  }
  EXPECT_STREQ(Utf8(nullptr).str(), "");
  EXPECT_EQ(Utf8(nullptr).charCount(), 0);
  EXPECT_STREQ(Utf8().str(), "");
}

// Random byte strings mixing well-formed characters of every length with every kind of fault:
// the kept prefix ends where Python's strict decoder reports its first error, and charCount
// is the length of the decoded prefix.
TEST(Utf8, KeptPrefixAndCountMatchPythonDecoder)
{
  const std::vector<std::string> pieces = {
    "a", "Z", "~", "\xC3\xA9", "\xD0\xAF", "\xE2\x82\xAC", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
    "\x80", "\xBF", "\xC0\xAF", "\xC1\x81", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8", "\xFF",
    "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xF5\x80\x80\x80", "\xE0\xA0\x80", "\xEE\x80\x80",
  };
  std::mt19937 random(29);
  std::vector<std::string> samples;
  std::string input;
  for (int i = 0; i < 3000; i++)
  {
    std::string s;
    const int n = int(random() % 8);
    for (int k = 0; k < n; k++)
    {
      if (random() % 6 == 0)
        s += char(1 + random() % 255);
      else
        s += pieces[random() % pieces.size()];
    }
    samples.push_back(s);
    input += testutil::to_hex(s) + "\n";
  }
  auto result = testutil::run_python(R"(
import sys
for line in sys.stdin.read().split('\n')[:-1]:
    data = bytes.fromhex(line)
    try:
        text = data.decode('utf-8')
        kept = len(data)
    except UnicodeDecodeError as e:
        kept = e.start
        text = data[:kept].decode('utf-8')
    print(kept, len(text))
)", {}, input);
  ASSERT_EQ(result.exitCode, 0);
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), samples.size());
  for (size_t i = 0; i < samples.size(); i++)
  {
    Utf8 u(samples[i].c_str());
    const std::string ours = std::to_string(strlen(u.str())) + " " + std::to_string(u.charCount());
    EXPECT_EQ(ours, lines[i]) << testutil::to_hex(samples[i]);
  }
}

const char *const ORACLE_TEXTS[] = {
  "",
  "a",
  "hello",
  "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",       // Привет
  "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",                 // aé€😀z
  "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x80x",     // 😀😁😀x
  "ab\xC3\xA9" "ab\xC3\xA9" "ab",                            // abéabéab
};

// Code-point slicing: Python's s[start:end] agrees for every pair of positions in range
// and beyond it, negative ones included, with and without an end.
TEST(Utf8, SliceMatchesPythonCodePointSlicing)
{
  std::string input;
  std::vector<std::string> ours;
  for (const char *text : ORACLE_TEXTS)
  {
    Utf8 u(text);
    for (int start = -9; start <= 9; start++)
    {
      input += testutil::to_hex(std::string(text)) + " " + std::to_string(start) + " None\n";
      ours.push_back(testutil::to_hex(std::string(u.sliceChars(start, 0, false))));
      for (int end = -9; end <= 9; end++)
      {
        input += testutil::to_hex(std::string(text)) + " " + std::to_string(start) + " " + std::to_string(end) + "\n";
        ours.push_back(testutil::to_hex(std::string(u.sliceChars(start, end, true))));
      }
    }
  }
  auto result = testutil::run_python(R"(
import sys
for line in sys.stdin.read().split('\n')[:-1]:
    text, start, end = line.split(' ')
    s = bytes.fromhex(text).decode('utf-8')
    print(s[int(start):None if end == 'None' else int(end)].encode('utf-8').hex())
)", {}, input);
  ASSERT_EQ(result.exitCode, 0);
  const auto lines = lines_of(result.out + "\n");
  ASSERT_GE(lines.size(), ours.size());
  const auto questions = lines_of(input);
  for (size_t i = 0; i < ours.size(); i++)
    EXPECT_EQ(ours[i], lines[i]) << questions[i];
}

// With whole characters as the substring, the character index is what str.find gives.
TEST(Utf8, IndexofMatchesPythonFind)
{
  const char *const needles[] = {"a", "b", "ab", "\xC3\xA9", ("\xC3\xA9" "ab"), "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80x",
                                 "z", "\xD0\xB2\xD0\xB5", "q", "hello!", "l"};
  std::string input;
  std::vector<int32_t> ours;
  for (const char *text : ORACLE_TEXTS)
  {
    Utf8 u(text);
    for (const char *needle : needles)
      for (int start = 0; start <= 10; start++)
      {
        input += testutil::to_hex(std::string(text)) + " " + testutil::to_hex(std::string(needle)) + " " +
                 std::to_string(start) + "\n";
        ours.push_back(u.indexOfBytes(needle, int64_t(strlen(needle)), start));
      }
  }
  auto result = testutil::run_python(R"(
import sys
for line in sys.stdin.read().split('\n')[:-1]:
    text, needle, start = line.split(' ')
    print(bytes.fromhex(text).decode('utf-8').find(bytes.fromhex(needle).decode('utf-8'), int(start)))
)", {}, input);
  ASSERT_EQ(result.exitCode, 0);
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), ours.size());
  const auto questions = lines_of(input);
  for (size_t i = 0; i < ours.size(); i++)
    EXPECT_EQ(std::to_string(ours[i]), lines[i]) << questions[i];
}

TEST(Utf8, IndexofCountsCharactersAndMatchesOnlyWholeCharacters)
{
  Utf8 u("a\xC3\xA9" "bc");
  EXPECT_EQ(u.indexOfBytes("b", 1, 0), 2);
  EXPECT_EQ(u.indexOfBytes("\xC3\xA9", 2, 0), 1);
  EXPECT_EQ(u.indexOfBytes("\xC3\xA9", 2, 2), -1); // the match at character 1 lies before the start
  EXPECT_EQ(u.indexOfBytes("c", 1, 2), 3);         // counted from the text's beginning
  EXPECT_EQ(u.indexOfBytes("a\xC3", 2, 0), -1);    // stops inside a character
  EXPECT_EQ(u.indexOfBytes("\xA9", 1, 0), -1);     // a continuation byte is no character start
  EXPECT_EQ(u.indexOfBytes("", 0, 0), -1);
  EXPECT_EQ(u.indexOfBytes("a", 1, -1), -1);
  EXPECT_EQ(u.indexOfBytes("c", 1, 4), -1);
  EXPECT_EQ(u.indexOfBytes("c", 1, 5), -1);
  EXPECT_EQ(u.indexOfBytes("bc\0", 3, 0), -1); // the terminator is no part of the text
  EXPECT_EQ(Utf8().indexOfBytes("a", 1, 0), -1);
}

TEST(Utf8, SliceCases)
{
  Utf8 u("ab\xC3\xA9" "d\xF0\x9F\x98\x80"); // five characters: a b é d 😀
  struct Case
  {
    int32_t start;
    int32_t end;
    bool hasEnd;
    std::string expected;
  } cases[] = {
    {1, 0, false, "b\xC3\xA9" "d\xF0\x9F\x98\x80"},
    {-2, 0, false, "d\xF0\x9F\x98\x80"},
    {1, -1, true, "b\xC3\xA9" "d"},
    {3, 1, true, ""},
    {0, 100, true, "ab\xC3\xA9" "d\xF0\x9F\x98\x80"},
    {4, 5, true, "\xF0\x9F\x98\x80"},
    {-100, 2, true, "ab"},
    {5, 0, false, ""},
    {0, 0, true, ""},
    // The span doubled overflows 32 bits: computed in 64.
    {INT32_MIN, INT32_MAX, true, "ab\xC3\xA9" "d\xF0\x9F\x98\x80"},
    {INT32_MIN + 2, INT32_MAX, true, "ab\xC3\xA9" "d\xF0\x9F\x98\x80"},
    {INT32_MAX, INT32_MIN, true, ""},
    {-1, INT32_MIN, true, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(std::string(u.sliceChars(c.start, c.end, c.hasEnd)), c.expected) << c.start << " " << c.end;
  EXPECT_STREQ(Utf8().sliceChars(0, 3, true), "");
  EXPECT_STREQ(Utf8().sliceChars(-1, 0, false), "");
}

TEST(Utf8, StrtrTranslatesCharacterByCharacter)
{
  struct Case
  {
    std::string text, from, to, expected;
  } cases[] = {
    {"abcab", "ab", "xy", "xycxy"},
    {"abcab", "aa", "xy", "xbcxb"},               // the first counterpart wins
    {"abcab", "", "xy", "abcab"},                 // nothing to translate
    {"abcab", "abc", "x", "xx"},                  // positions `to` lacks remove the character
    {"abcab", "cab", "", ""},
    {"\xD0\xB0\xD0\xB1" "c", "\xD0\xB1" "c", "\xF0\x9F\x98\x80\xC3\xA9", "\xD0\xB0\xF0\x9F\x98\x80\xC3\xA9"}, // grows
    {"a\xE2\x82\xAC", "\xE2\x82\xAC", "E", "aE"},
    // Ill-formed lists: a lead byte without its continuation bytes is a character of its
    // own, and the walk ends at each list's terminator.
    {"ab", "\xE2", "x", "ab"},
    {"ab", "x\xE2", "yz", "ab"},
    {"ab", "\xE2\x82" "b", "x\xF0", "a\xF0"},
    {"a\xE2\x82\xAC", "\xE2\x82\xAC", "\xF0\x9F", "a\xF0\x9F"},
    {"ab", "\x80\x80" "a", "\xFF\xFE" "z", "zb"},
    {"", "a", "b", ""},
  };
  for (const Case &c : cases)
  {
    Utf8 u(c.text.c_str());
    auto from = exact_copy(c.from);
    auto to = exact_copy(c.to);
    EXPECT_EQ(testutil::to_hex(std::string(u.strtr(from.get(), to.get()))), testutil::to_hex(c.expected))
      << testutil::to_hex(c.text) << " " << testutil::to_hex(c.from) << " " << testutil::to_hex(c.to);
    EXPECT_EQ(std::string(u.str()), c.text); // the kept text never changes
  }
  Utf8 u("abc");
  EXPECT_STREQ(u.strtr(nullptr, "x"), "abc");
  EXPECT_STREQ(u.strtr("a", nullptr), "abc");
}

TEST(Utf8, CaseMappingCases)
{
  struct Case
  {
    const char *text, *lower, *upper;
  } cases[] = {
    {"AbZ", "abz", "ABZ"},
    {"\xD0\x81", "\xD1\x91", "\xD0\x81"},           // Ё
    {"\xCE\xA3", "\xCF\x82", "\xCE\xA3"},           // Σ lowers to final sigma
    {"\xCF\x83\xCF\x82", "\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3"},
    {"\xC4\xB1", "\xC4\xB1", "I"},                  // dotless i
    {"I", "i", "I"},                                // below 128 the tables are not consulted
    {"\xC3\xBF", "\xC3\xBF", "\xC5\xB8"},           // ÿ
    {"\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},           // ß has no pair
    {"\xEF\xBC\xA1\xEF\xBD\x81", "\xEF\xBD\x81\xEF\xBD\x81", "\xEF\xBC\xA1\xEF\xBC\xA1"}, // fullwidth
    {"\xF0\x9F\x98\x80" "a", "\xF0\x9F\x98\x80" "a", "\xF0\x9F\x98\x80" "A"},
    {"", "", ""},
  };
  for (const Case &c : cases)
  {
    Utf8 u(c.text);
    EXPECT_EQ(testutil::to_hex(std::string(u.toLower())), testutil::to_hex(std::string(c.lower))) << c.text;
    EXPECT_EQ(testutil::to_hex(std::string(u.toUpper())), testutil::to_hex(std::string(c.upper))) << c.text;
    EXPECT_STREQ(u.str(), c.text);
  }
}

// The Python side rebuilds the pairs from the published ranges; they must equal our tables
// entry for entry. It then compares each pair with str.lower()/str.upper() (Unicode's own
// full case mapping) and lists where they differ.
const char CASE_TABLE_ORACLE[] = R"(
import sys
pairs = []
def each(a, b, d, step=1):
    pairs.extend((u, u + d) for u in range(a, b + 1, step))
def alt(a, b, d=1):
    each(a, b, d, 2)
for a, b in [(0xC0, 0xD6), (0xD8, 0xDE), (0x391, 0x3A1), (0x3A4, 0x3AB), (0x410, 0x42F), (0xFF21, 0xFF3A)]:
    each(a, b, 32)
each(0x18E, 0x18F, 202); each(0x1B1, 0x1B2, 217); each(0x386, 0x386, 38); each(0x388, 0x38A, 37)
each(0x38C, 0x38C, 64); each(0x38E, 0x38F, 63); each(0x401, 0x40C, 80); each(0x40E, 0x40F, 80)
each(0x531, 0x556, 48); each(0x10A0, 0x10C5, 48); each(0x24B6, 0x24CF, 26)
for a, b in [(0x1F08, 0x1F0F), (0x1F18, 0x1F1D), (0x1F28, 0x1F2F), (0x1F38, 0x1F3F), (0x1F48, 0x1F4D),
             (0x1F68, 0x1F6F), (0x1F88, 0x1F8F), (0x1F98, 0x1F9F), (0x1FA8, 0x1FAF), (0x1FB8, 0x1FB9),
             (0x1FD8, 0x1FD9), (0x1FE8, 0x1FE9)]:
    each(a, b, -8)
for a, b in [(0x100, 0x12E), (0x132, 0x136), (0x139, 0x147), (0x14A, 0x176), (0x179, 0x17D), (0x1A0, 0x1A4),
             (0x1CD, 0x1DB), (0x1DE, 0x1EE), (0x1FA, 0x216), (0x3E2, 0x3EE), (0x460, 0x480), (0x490, 0x4BE),
             (0x4D0, 0x4EA), (0x4EE, 0x4F4), (0x1E00, 0x1E94), (0x1EA0, 0x1EF8)]:
    alt(a, b)
alt(0x1F59, 0x1F5F, -8)
pairs += [(0x49, 0x131), (0x178, 0xFF), (0x181, 0x253), (0x182, 0x183), (0x184, 0x185), (0x186, 0x254),
          (0x187, 0x188), (0x18A, 0x257), (0x18B, 0x18C), (0x190, 0x25B), (0x191, 0x192), (0x193, 0x260),
          (0x194, 0x263), (0x196, 0x269), (0x197, 0x268), (0x198, 0x199), (0x19C, 0x26F), (0x19D, 0x272),
          (0x19F, 0x275), (0x1A7, 0x1A8), (0x1A9, 0x283), (0x1AC, 0x1AD), (0x1AE, 0x288), (0x1AF, 0x1B0),
          (0x1B3, 0x1B4), (0x1B5, 0x1B6), (0x1B7, 0x292), (0x1B8, 0x1B9), (0x1BC, 0x1BD), (0x1C4, 0x1C6),
          (0x1C7, 0x1C9), (0x1CA, 0x1CC), (0x1F1, 0x1F3), (0x1F4, 0x1F5), (0x3A3, 0x3C3), (0x4C1, 0x4C2),
          (0x4C3, 0x4C4), (0x4C7, 0x4C8), (0x4CB, 0x4CC), (0x4F8, 0x4F9)]
pairs.append((0x3A3, 0x3C2))  # later in the lists: it wins for upper to lower
print(len(pairs))
lower = {}
upper = {}
for u, l in pairs:
    lower[u] = l
    upper[l] = u
for u in sorted(lower):
    print('L %x %x' % (u, lower[u]))
for l in sorted(upper):
    print('U %x %x' % (l, upper[l]))
def show(s):
    return '+'.join('%x' % ord(c) for c in s)
for u in sorted(lower):
    if chr(u).lower() != chr(lower[u]):
        print('DL %x %x %s' % (u, lower[u], show(chr(u).lower())))
for l in sorted(upper):
    if chr(l).upper() != chr(upper[l]):
        print('DU %x %x %s' % (l, upper[l], show(chr(l).upper())))
)";

std::string hex_of(uint32_t value)
{
  char b[16];
  snprintf(b, sizeof(b), "%x", value);
  return b;
}

// Where the tables differ from Python's (Unicode 14) case mapping, as (first key, last key,
// what Python gives for the first one); keys of a row run in steps of one.
struct CaseDifference
{
  const char *direction;
  uint32_t first, last;
  uint32_t ours;   // our value for the first key; the row's values step with the keys
  const char *python;
};
const CaseDifference CASE_DIFFERENCES[] = {
  // Turkish capital I to dotless i: lowering below 128 never reads the table.
  {"DL", 0x49, 0x49, 0x131, "69"},
  // Capital reversed E to schwa-like U+0258 (Unicode: U+01DD), and back.
  {"DL", 0x18E, 0x18E, 0x258, "1dd"},
  {"DU", 0x258, 0x258, 0x18E, "258"},
  // Capital sigma to final sigma (Python: sigma when out of context).
  {"DL", 0x3A3, 0x3A3, 0x3C2, "3c3"},
  // Georgian capitals to Mkhedruli (Unicode: Nuskhuri U+2D00...), Mkhedruli to the old
  // capitals (Unicode 11 and later: Mtavruli U+1C90...).
  {"DL", 0x10A0, 0x10C5, 0x10D0, "2d00"},
  {"DU", 0x10D0, 0x10F5, 0x10A0, "1c90"},
  // Greek with ypogegrammeni upper-cases to the title-case letter; Python's full mapping
  // gives two characters.
  {"DU", 0x1F80, 0x1F87, 0x1F88, "1f08+399"},
  {"DU", 0x1F90, 0x1F97, 0x1F98, "1f28+399"},
  {"DU", 0x1FA0, 0x1FA7, 0x1FA8, "1f68+399"},
};

TEST(Utf8CaseTables, MatchThePublishedRangesAndListTheirDifferencesFromUnicode)
{
  utf8_build_case_tables();
  EXPECT_EQ(utf8_upper_to_lower.size(), 640u);
  EXPECT_EQ(utf8_lower_to_upper.size(), 641u);
  auto result = testutil::run_python(CASE_TABLE_ORACLE);
  ASSERT_EQ(result.exitCode, 0);
  const auto lines = lines_of(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "641");
  std::vector<std::string> theirs(lines.begin() + 1, lines.end());

  std::vector<std::string> ours;
  auto sorted = [](const Utf8CaseTable &table) {
    std::vector<std::pair<uint32_t, uint32_t>> v(table.begin(), table.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  for (auto [from, to] : sorted(utf8_upper_to_lower))
    ours.push_back("L " + hex_of(from) + " " + hex_of(to));
  for (auto [from, to] : sorted(utf8_lower_to_upper))
    ours.push_back("U " + hex_of(from) + " " + hex_of(to));
  for (const char *direction : {"DL", "DU"})
    for (const CaseDifference &d : CASE_DIFFERENCES)
    {
      if (strcmp(d.direction, direction) != 0)
        continue;
      for (uint32_t key = d.first; key <= d.last; key++)
      {
        std::string python = d.python;
        // The first code point of Python's answer steps with the key.
        const size_t plus = python.find('+');
        const uint32_t head = uint32_t(strtoul(python.substr(0, plus).c_str(), nullptr, 16)) + (key - d.first);
        ours.push_back(std::string(direction) + " " + hex_of(key) + " " + hex_of(d.ours + (key - d.first)) + " " +
                       hex_of(head) + (plus == std::string::npos ? "" : python.substr(plus)));
      }
    }
  EXPECT_EQ(ours, theirs);
}

TEST(Utf8CaseTables, ConcurrentFirstUseBuildsOnce)
{
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (size_t i = 0; i < results.size(); i++)
    threads.emplace_back([&results, i] {
      Utf8 u("\xD0\x81\xD0\xB6");
      results[i] = u.toUpper();
    });
  for (auto &t : threads)
    t.join();
  for (const std::string &r : results)
    EXPECT_EQ(r, "\xD0\x81\xD0\x96");
}

TEST(Utf8, CloneCopiesBothStrings)
{
  auto source = std::make_unique<Utf8>("\xD0\x90\xD0\xB1");
  source->toLower();
  Utf8 clone(*source);
  EXPECT_STREQ(clone.str(), "\xD0\x90\xD0\xB1");
  EXPECT_NE(clone.str(), source->str());
  source.reset();
  EXPECT_STREQ(clone.toUpper(), "\xD0\x90\xD0\x91");
  Utf8 empty;
  Utf8 emptyClone(empty);
  EXPECT_STREQ(emptyClone.str(), "");
}

// The script forms read their arguments from the stack (slot 1 is `this`).
class Utf8Stack : public ::testing::Test
{
protected:
  Utf8Stack() { vm = svm_create_vm(64); }
  ~Utf8Stack() override { svm_destroy_vm(vm); }

  // Pushes `this` and the arguments: "i:N" integer, "f:X" float, "s:T" string, "n" null, "b" bool.
  void push_args(const std::vector<std::string> &args)
  {
    svm_set_top(vm, 0);
    svm_push_null(vm);
    for (const std::string &a : args)
    {
      if (a[0] == 'i')
        svm_push_int(vm, std::stoll(a.substr(2)));
      else if (a[0] == 'f')
        svm_push_float(vm, std::stof(a.substr(2)));
      else if (a[0] == 's')
        svm_push_string(vm, a.c_str() + 2, int64_t(a.size() - 2));
      else if (a[0] == 'b')
        svm_push_bool(vm, 1);
      else
        svm_push_null(vm);
    }
  }

  SDVM *vm;
};

TEST_F(Utf8Stack, SliceChecksItsArguments)
{
  struct Case
  {
    std::vector<std::string> args;
    std::string expected;
    std::string logged;
  } cases[] = {
    {{"i:1"}, "bcde", ""},
    {{"i:1", "i:3"}, "bc", ""},
    {{"i:-2"}, "de", ""},
    {{"i:1", "i:3", "s:ignored"}, "bc", ""},
    {{}, "", "utf8.slice: expected one or 2 params"},
    {{"f:1.5"}, "", "utf8.slice: expected integer as first param"},
    {{"s:1"}, "", "utf8.slice: expected integer as first param"},
    {{"i:1", "n"}, "", "utf8.slice: expected integer as second param"},
    {{"i:1", "f:2"}, "", "utf8.slice: expected integer as second param"},
    // Only the low 32 bits count: 2^32 + 1 is 1, 2^32 - 1 is -1.
    {{"i:4294967297"}, "bcde", ""},
    {{"i:0", "i:4294967295"}, "abcd", ""},
  };
  Utf8 u("abcde");
  for (const Case &c : cases)
  {
    LogCapture log;
    push_args(c.args);
    EXPECT_EQ(std::string(u.slice(vm)), c.expected) << c.args.size();
    EXPECT_EQ(log.only(), c.logged);
  }
}

TEST_F(Utf8Stack, IndexofChecksItsArguments)
{
  const std::string message = "utf8.indexof expected params: (substring [, startIndex])";
  struct Case
  {
    std::vector<std::string> args;
    int32_t expected;
    std::string logged;
  } cases[] = {
    {{"s:c"}, 3, ""},
    {{"s:c", "i:3"}, 3, ""},
    {{"s:c", "i:4"}, -1, ""},
    {{"s:a", "i:-1"}, -1, ""},
    {{"s:"}, -1, ""},
    {{"s:c", "i:1", "n"}, 3, ""},
    {{}, -1, message},
    {{"i:1"}, -1, message},
    {{"s:c", "f:1"}, -1, message},
    {{"s:c", "n"}, -1, message},
  };
  Utf8 u("a\xC3\xA9" "bc");
  for (const Case &c : cases)
  {
    LogCapture log;
    push_args(c.args);
    EXPECT_EQ(u.indexof(vm), c.expected) << c.args.size();
    EXPECT_EQ(log.only(), c.logged);
  }
}
// The class as scripts see it through require("utf8").
class Utf8Module : public sdmodulestest::ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    bindmarlet::bind_utf8(*mods);
  }

  // The value of a script body run with utf8 in scope, or "ERROR: " and what it throws.
  std::string run(const std::string &body) { return runWithModule("utf8", "utf8", body); }
};

TEST_F(Utf8Module, ScriptsCountCutSearchTranslateAndCaseMap)
{
  EXPECT_EQ(run("let u = utf8(\"Привет, мир\")\n"
                "return [u.charCount(), u.toUpper(), u.toLower(), u.slice(0, 6), u.slice(-3), u.indexof(\"мир\"),\n"
                "  u.indexof(\"Привет\", 1), u.strtr(\"ир\", \"ИР\"), u.str(), \"\" + u, typeof u, u instanceof utf8]"),
            "[11, \"ПРИВЕТ, МИР\", \"привет, мир\", \"Привет\", \"мир\", 8, null, \"ПРИвет, мИР\", \"Привет, мир\", "
            "\"Привет, мир\", \"utf8\", true]")
    << output();
}

TEST_F(Utf8Module, BadSliceAndIndexofArgumentsAreLoggedNotRaised)
{
  LogCapture log;
  EXPECT_EQ(run("return utf8(\"abc\").slice(1.5)"), "\"\"");
  EXPECT_EQ(log.only(), "utf8.slice: expected integer as first param");
  LogCapture second;
  EXPECT_EQ(run("return utf8(\"abc\").indexof(1)"), "null");
  EXPECT_EQ(second.only(), "utf8.indexof expected params: (substring [, startIndex])");
  LogCapture third;
  EXPECT_EQ(run("return utf8(\"abc\").indexof(\"a\", -1)"), "null");
  EXPECT_EQ(third.only(), "");
}

const struct
{
  const char *body;
  const char *expected;
} UTF8_SCRIPT_CASES[] = {
  {"return utf8(\"abc\\x80def\").str()", "\"abc\""},
  {"return utf8(5)", "ERROR: Wrong argument type, expected 'string', got 'integer'"},
  {"return utf8(\"a\").strtr(1, \"x\")", "ERROR: Wrong argument type, expected 'string', got 'integer'"},
  {"return utf8(\"a\").strtr(\"a\", null)", "ERROR: Wrong argument type, expected 'string', got 'null'"},
  {"return utf8(\"a\").toLower(1)", "ERROR: wrong number of parameters passed to native closure 'toLower' (2 passed, 1 required)"},
  {"return utf8(\"abc\").slice()", "ERROR: wrong number of parameters passed to native closure 'slice' (1 passed, at least 2 required)"},
  {"return utf8(\"abcd\").slice(1, 3, \"ignored\")", "\"bc\""},
  {"return utf8.slice.call({}, 1)", "ERROR: Wrong argument type, expected 'utf8', got 'table'"},
  {"return utf8.indexof.call(null, \"a\")", "ERROR: Wrong argument type, expected 'utf8', got 'null'"},
  {"return utf8.str.call({})", "ERROR: wrong type (utf8 expected, got table)"},
  // An instance made without its constructor has no text: every member refuses it alike.
  {"return utf8.instance().str()", "ERROR: wrong type (utf8 expected, got utf8)"},
  {"return utf8.instance().slice(0)", "ERROR: wrong type (utf8 expected, got utf8)"},
  {"return utf8.instance().indexof(\"a\")", "ERROR: wrong type (utf8 expected, got utf8)"},
  {"local u = utf8(\"Ёж\")\nlet c = clone u\nu = null\nreturn [c.toLower(), c.charCount()]", "[\"ёж\", 2]"},
  {"let u = utf8(\"ab\")\nreturn [u.weakref().ref() == u, u.nothing]", "ERROR: the index 'nothing' (type='string') does not exist"},
  {"let u = utf8(\"ΣΑΣ\")\nreturn [u.toLower(), u.toUpper(), utf8(u.toLower()).toUpper()]", "[\"ςας\", \"ΣΑΣ\", \"ΣΑΣ\"]"},
};

TEST_F(Utf8Module, MembersCheckTheirArgumentsAndReceivers)
{
  for (const auto &c : UTF8_SCRIPT_CASES)
    EXPECT_EQ(run(c.body), c.expected) << c.body << "\n" << output();
}

// A second registration binds the members again into the one class; the manager keeps the
// first export.
TEST_F(Utf8Module, SecondRegistrationKeepsOneClass)
{
  bindmarlet::bind_utf8(*mods);
  EXPECT_EQ(run("return [utf8(\"ab\").toUpper(), typeof utf8(\"x\")]"), "[\"AB\", \"utf8\"]") << output();
}
} // namespace
