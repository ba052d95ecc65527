/*
 * Checks the formatter's buffer, stream, length and va_list entries against hand-written texts,
 * the C library, Python and coreutils. Many tests go through fmt_all, which runs one format
 * through the buffer, the length count and the stream and requires them to agree before the text
 * is compared. The random tables draw directives and values from a seeded generator, so a failure
 * repeats on the next run. The process locale is shared state: the expectations rely on the "C"
 * locale, and the one test that changes it has to put it back.
 */
#include "prog/engine/coreUtil/safeFmt.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <locale.h>
#include <math.h>
#include <memory>
#include <string.h>
#include <string>
#include <vector>

#include "testing/testUtil.h"

namespace
{
// Formats into an exactly sized heap buffer, so AddressSanitizer sees any byte past it.
std::string fmt_buf(int size, const char *format, const std::vector<SafeFmtArg> &args, int *result = nullptr)
{
  std::unique_ptr<char[]> buf(new char[size > 0 ? size : 1]);
  // A size below 1 passes a null buffer, so a single stored byte would crash the test instead of
  // going unnoticed.
  const int r = safe_snprintf(size > 0 ? buf.get() : nullptr, size, format, args.data(), int(args.size()));
  if (result)
    *result = r;
  if (size < 1)
    return {};
  // The result counts stored characters, so it stays below size even when the text was cut, and
  // buf[r] is the terminator.
  EXPECT_LT(r, size);
  EXPECT_EQ(buf[r], '\0');
  return std::string(buf.get(), size_t(r));
}

std::string fmt_stream(const char *format, const std::vector<SafeFmtArg> &args, int *result = nullptr)
{
  char *mem = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&mem, &len);
  const int r = safe_fprintf(f, format, args.data(), int(args.size()));
  // open_memstream publishes the final mem and len on close or flush, so the stream is closed
  // before they are read. The buffer then belongs to the caller, hence the free.
  fclose(f);
  std::string out(mem, len);
  free(mem);
  if (result)
    *result = r;
  return out;
}

// Every output agrees: the length count, a large buffer and the stream.
std::string fmt_all(const char *format, const std::vector<SafeFmtArg> &args)
{
  int r = 0;
  // The text must fit in 4095 characters; a longer one would be cut and then disagree with the
  // length count, which knows no limit.
  const std::string s = fmt_buf(4096, format, args, &r);
  EXPECT_EQ(uint32_t(r), safe_fmt_length(format, args.data(), int(args.size()))) << format;
  int sr = 0;
  const std::string viaStream = fmt_stream(format, args, &sr);
  // Compared with the stream's own text rather than with s, so the count is checked even when an
  // object makes the two texts differ.
  EXPECT_EQ(sr, int(viaStream.size())) << format;
  // The stream form has no room to hand an object and prints nothing for it.
  const bool hasObject = std::any_of(args.begin(), args.end(), [](const SafeFmtArg &a) { return a.type == SFAT_OBJECT; });
  if (!hasObject)
  {
    EXPECT_EQ(viaStream, s) << format;
  }
  return s;
}

// Borrows its text and stores no NUL, since print hands over characters only. With "object-text"
// and a room of 4 it stores "obje" and leaves a room of 0.
class Obj final : public ISafeFmtObject
{
public:
  explicit Obj(const char *t) : text(t) {}
  void print(char *dst, int *room) const override
  {
    const int n = std::min(*room, int(strlen(text)));
    memcpy(dst, text, size_t(n));
    *room -= n;
  }
  int length() const override { return int(strlen(text)); }

private:
  const char *text;
};

// Named constants rather than temporaries, because SafeFmtArg keeps addresses and the case tables
// are read long after the statement that fills them.
const Point2 P2{1.5f, -2.f};
const Point3 P3{0.5f, 1.f, 2.f};
const Point4 P4{1, 2, 3, 4};
const IPoint2 IP2{-1, 2};
const IPoint3 IP3{1, 2, 3};
const IPoint4 IP4{1, 2, 3, -4};
const Color3 C3{0.25f, 0.5f, 1.f};
const Color4 C4{0.f, 0.125f, 0.5f, 1.f};
// Printed as red, green, blue, alpha: 0xFF is 255, 0x40 is 64, 0x20 is 32, and the top byte 0x80
// comes last as 128.
const E3DCOLOR E3{0x80FF4020u};
const TMatrix TM{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {10, 20, 30}}};
const BBox2 BB2{{{0, 1}, {2, 3}}};
const BBox3 BB3{{{0, 1, 2}, {3, 4, 5}}};
const IBBox2 IBB2{{{0, -1}, {2, 3}}};
const IBBox3 IBB3{{{0, 1, 2}, {3, 4, -5}}};
} // namespace

// The argument count is the size of args, so an empty list means count 0 and the format is
// expected back unchanged.
struct Case
{
  const char *format;
  std::vector<SafeFmtArg> args;
  const char *expected;
};

// The argument's type wins over the conversion letter: a string given to "%d" prints as a string,
// and 42 given to "%s" prints as 42. A typed directive such as "%~p3" that meets another type is
// printed literally but still uses up its argument, so {P2, 5} gives "%~p3|5". An unknown name as
// in "%~zz%d" uses none, and the 7 goes to "%d".
TEST(SafeFmt, DirectiveRulesAndArgumentMatching)
{
  const Obj obj("<obj>");
  // Some rows need working out. "%lld" of -2.5 truncates to -2 and shows it as an unsigned 32-bit
  // number, 4294967294. "%hhd" of 300 keeps the low byte, 300 - 256 = 44. In "%*d|" the string "w"
  // is used up as the star's argument but sets no width, so 7 prints unpadded. "% d%d" stops at
  // the space: the marker "~(% )~" uses up the 1, "d" is plain text and the last directive prints
  // 2.
  const Case cases[] = {
      {"a%%b", {1}, "a%b"},
      {"%d", {}, "%d"}, // count 0: plain text
      {"%d%d", {1}, "1~(%d)~"},
      {"x%5.2f", {"s"}, "xs"},
      {"%s%5.2f", {"s"}, "s~(%5.2f)~"},
      {"% d%d", {1, 2}, "~(% )~d2"},
      {"%5%|%d", {1, 2}, "~(%5%)~|2"},
      {"%q", {1}, "q"},
      {"ab%", {1}, "ab"},
      {"%@%@", {1}, "1%@"},
      {"%~zz%d", {7}, "%~zz7"},
      {"%~p3|%d", {P2, 5}, "%~p3|5"},
      {"%s", {42}, "42"},
      {"%d", {"str"}, "str"},
      {"%.1f", {3}, "3.0"},
      {"%d", {2.9}, "2"},
      {"%lld", {-2.5}, "4294967294"},
      {"%x", {-1.0}, "ffffffff"},
      {"%d", {1e300}, "-2147483648"},
      {"%-5s|", {"ab"}, "ab   |"},
      {"%*d", {4, 7}, "   7"},
      {"%*d|", {"w", 7}, "7|"},
      {"%-*.*f|", {8, 2, 3.14159}, "3.14    |"},
      {"%***d|%d", {1, 2, 3, 4}, "3|4"}, // only two stars take arguments
      {"%s", {(const char *)nullptr}, "(null)"},
      {"%d", {(int64_t)-9223372036854775807LL - 1}, "0"},
      {"%lld", {(int64_t)-9223372036854775807LL - 1}, "-9223372036854775808"},
      {"%llu", {-1}, "18446744073709551615"},
      {"%hhd", {300}, "44"},
      {"%c%c", {65, 66.9}, "AB"},
      {"%5.3s|", {"abcdef"}, "  abc|"},
      {"%ls", {L"wide"}, "wide"},
      {"%s", {L"w\u00e9"}, "w\xc3\xa9"},
      {"%@", {L"\U0001F600"}, "\xF0\x9F\x98\x80"},
      {"%*s", {3, L"w"}, "w"},
      {"%1$d|%nd|%Qd", {1, 2, 3}, "1|2|3"}, // positions and %n never reach the C library
      {"%@|%@|%@", {obj, 5, 2.5}, "<obj>|5|2.5"},
      {"%@", {E3}, "(255,64,32,128)"},
      {"%~c4 %~c4", {E3, C4}, "(255,64,32,128) (0.00,0.12,0.50,1.00)"},
      {"%@", {C3}, "(0.25,0.50,1.00)"},
      {"%~c3", {C3}, "(0.25,0.50,1.00)"},
      {"%~p2 %~p2", {P2, IP2}, "(1.500,-2.000) (-1,2)"},
      {"%~p3 %~p3", {P3, IP3}, "(0.500,1.000,2.000) (1,2,3)"},
      {"%~p4 %~p4", {P4, IP4}, "(1.000,2.000,3.000,4.000) (1,2,3,-4)"},
      {"%~tm", {TM}, "{(1.000,0.000,0.000) (0.000,1.000,0.000) (0.000,0.000,1.000) (10.000,20.000,30.000)}"},
      {"%~bb2 %~bb2", {BB2, IBB2}, "(0.000,1.000)-(2.000,3.000) (0,-1)-(2,3)"},
      {"%~bb3 %~bb3", {BB3, IBB3}, "(0.000,1.000,2.000)-(3.000,4.000,5.000) (0,1,2)-(3,4,-5)"},
      {"%~p2x", {P3, 1}, "%~p2x"},
      {"%~c3|%~tm|%~bb2|%~bb3|%~c4", {C4, P2, TM, BB2, P2}, "%~c3|%~tm|%~bb2|%~bb3|%~c4"},
      {"%~p3", {}, "%~p3"},
      {"%~", {1}, "%~"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fmt_all(c.format, c.args), c.expected) << c.format;
  // Raw values of other kinds go through "%p".
  char expect[64];
  // Addresses differ from run to run, so the expected text is built here instead of standing in
  // the table.
  snprintf(expect, sizeof(expect), "%p|%p", (const void *)&obj, (const void *)&P3);
  EXPECT_EQ(fmt_all("%f|%p", {obj, P3}), expect);
  // The cast selects the const void * constructor; without it the argument would be a Point3 and
  // print its components.
  snprintf(expect, sizeof(expect), "%p", (const void *)&P3);
  EXPECT_EQ(fmt_all("%@", {SafeFmtArg((const void *)&P3)}), expect);
}

TEST(SafeFmt, UnknownCodesPrintNothingAndAreConsumed)
{
  SafeFmtArg odd(1);
  // No constructor yields this code, so it is set by hand. Both copies print nothing yet each
  // takes up its directive, which leaves 5 for "%s".
  odd.type = 99;
  EXPECT_EQ(fmt_all("[%@][%d][%s]", {odd, odd, 5}), "[][][5]");
  // A hand-built record of an object kind without an object does not crash.
  SafeFmtArg empty(P3);
  empty.value.p = nullptr;
  EXPECT_EQ(fmt_all("%@", {empty}), "(null)");
}

TEST(SafeFmt, StreamWritesMarkerAndSkipsObjects)
{
  const Obj obj("<obj>");
  int r = 0;
  // The object uses up the only argument, so "%d" finds none. The result is "a%b|" with 4
  // characters plus a marker of 6, which makes 10.
  EXPECT_EQ(fmt_stream("a%%b%@|%d", {obj}, &r), "a%b|~(%d)~");
  EXPECT_EQ(r, 10);
  // With no arguments "%%" is not folded into one sign, so all 8 characters of the format are
  // written.
  EXPECT_EQ(fmt_stream("100%% %d", {}, &r), "100%% %d");
  EXPECT_EQ(r, 8);
}

TEST(SafeFmt, CountZeroIsPlainText)
{
  const char *f = "100%% %d";
  EXPECT_EQ(safe_fmt_length(f, nullptr, 0), 8u);
  EXPECT_EQ(fmt_buf(100, f, {}), f);
  // A size of 5 leaves 4 characters beside the terminator.
  EXPECT_EQ(fmt_buf(5, f, {}), "100%");
  EXPECT_EQ(fmt_stream(f, {}), f);
  // A null array with a count finds no arguments.
  char buf[16];
  // The count is not 0, so the format is still parsed, and the missing argument shows as a marker
  // of 6 characters.
  EXPECT_EQ(safe_snprintf(buf, sizeof(buf), "%d", nullptr, 3), 6);
  EXPECT_STREQ(buf, "~(%d)~");
}

TEST(SafeFmt, SearchWindowIsThirtyCharacters)
{
  // The conversion letter is the 30th character after the percent sign here and the 31st in the
  // other string, one on each side of the limit.
  const std::string inside = "%" + std::string(29, 'l') + "d";
  const std::string outside = "%" + std::string(30, 'l') + "d";
  // 29 'l' are no length modifier the C library knows: the argument is printed plainly.
  EXPECT_EQ(fmt_all(inside.c_str(), {5}), "5");
  // With no conversion letter found in the window, the percent sign is dropped and the rest is
  // printed as text.
  EXPECT_EQ(fmt_all(outside.c_str(), {5}), std::string(30, 'l') + "d");
  EXPECT_EQ(fmt_all(("%s" + inside).c_str(), {"-"}), "-~(" + inside + ")~");
}

// glibc's "%ls" and "%lc" fail (-1) for characters the C locale cannot encode; the text
// around them must stay where it is and the length count must agree.
TEST(SafeFmt, FailedCLibraryConversionNeverMovesBack)
{
  // The null argument only queries the locale. The cases below depend on it: in a UTF-8 locale the
  // accented letters would encode and nothing would fail.
  ASSERT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
  // One character that cannot be encoded drops the whole converted string, including the plain 't'
  // in its middle.
  EXPECT_EQ(fmt_all("ab%lscd", {L"\u00e9t\u00e9"}), "abcd");
  EXPECT_EQ(fmt_all("ab%lccd", {0xE9}), "abcd");
  // Each size must give a prefix of "abcd": size 3 gives "ab", and sizes 5 to 7 give all four
  // characters. A -1 added to the position would overwrite the 'b'.
  for (int size = 1; size < 8; size++)
  {
    int r = 0;
    const std::string s = fmt_buf(size, "ab%lscd", {L"\u00e9"}, &r);
    EXPECT_EQ(s, std::string("abcd").substr(0, size_t(size - 1)));
  }
}

// Whatever the size, the output must be a byte prefix of the full text, even if the cut falls
// inside a UTF-8 sequence. Every directive here has its argument, because markers do not follow
// the plain prefix rule.
TEST(SafeFmt, TruncationAtEveryBufferSize)
{
  const Obj obj("object-text");
  const struct
  {
    const char *format;
    std::vector<SafeFmtArg> args;
  } cases[] = {
      {"abcdef", {1}},
      {"x=%d y=%08.3f s=%-6s|", {-42, 3.14159, "str"}},
      {"%@ and %~p3 then %@", {obj, P3, L"w\u00e9de"}},
      {"%~tm%%%s", {TM, "end"}},
      {"%5x%@%c", {255, E3, 66}},
  };
  for (const auto &c : cases)
  {
    const uint32_t full = safe_fmt_length(c.format, c.args.data(), int(c.args.size()));
    // The full length plus one is the smallest buffer that holds everything, so this also tests
    // the exact fit.
    const std::string whole = fmt_buf(int(full) + 1, c.format, c.args);
    ASSERT_EQ(whole.size(), full) << c.format;
    // Runs from no buffer at all to one byte more than needed.
    for (int size = 0; size <= int(full) + 2; size++)
    {
      int r = -1;
      const std::string s = fmt_buf(size, c.format, c.args, &r);
      const int expected = size < 1 ? 0 : std::min<int>(int(full), size - 1);
      EXPECT_EQ(r, expected) << c.format << " size " << size;
      EXPECT_EQ(s, whole.substr(0, size_t(std::max(expected, 0)))) << c.format << " size " << size;
    }
  }
}

// A "~(...)~" marker is written whole or not at all: without room for it the output ends
// before it.
TEST(SafeFmt, MarkerNeedsRoomForItself)
{
  const struct
  {
    int size;
    const char *expected;
  } cases[] = {{1, ""}, {2, "a"}, {6, "a"}, {7, "a~(%d)"}, {8, "a~(%d)~"}, {9, "a~(%d)~b"}, {20, "a~(%d)~b"}};
  // (count 0 would make it plain text: the first directive takes the one argument.)
  for (const auto &c : cases)
    EXPECT_EQ(fmt_buf(c.size, "%sa%db", {""}), c.expected) << c.size;
  // The marker has 6 characters, with 'a' before and 'b' after it, which makes 8. The temporary
  // vector lives until the whole expression ends, so its data() is still valid during the call.
  EXPECT_EQ(safe_fmt_length("%sa%db", std::vector<SafeFmtArg>{""}.data(), 1), 8u);
}

namespace
{
int vsn(char *buf, int size, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  const int r = safe_vsnprintf(buf, size, format, (const SafeFmtArg *)&ap, -1);
  // The list was copied, not consumed: it still yields the first argument.
  const int first = va_arg(ap, int);
  va_end(ap);
  EXPECT_EQ(first, 12);
  return r;
}

int vfp(FILE *f, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  const int r = safe_vfprintf(f, format, (const SafeFmtArg *)&ap, -1);
  va_end(ap);
  return r;
}
} // namespace

TEST(SafeFmt, NegativeCountTakesAVaList)
{
  char buf[32];
  EXPECT_EQ(vsn(buf, sizeof(buf), "%d-%s", 12, "ab"), 5);
  EXPECT_STREQ(buf, "12-ab");
  // The result is the number of characters stored, 3, and not the 5 that the C library's vsnprintf
  // would report for the same call.
  EXPECT_EQ(vsn(buf, 4, "%d-%s", 12, "ab"), 3);
  EXPECT_STREQ(buf, "12-");
  EXPECT_EQ(vsn(buf, 0, "%d-%s", 12, "ab"), 0);
  // An encoding failure of the C library reports an empty text, not -1.
  EXPECT_EQ(vsn(buf, sizeof(buf), "%d%ls", 12, L"\u00e9"), 0);
  EXPECT_STREQ(buf, "");
  // Typed arguments through the same entry.
  const SafeFmtArg a[] = {7};
  // A positive count takes the same pointer as an array of typed arguments.
  EXPECT_EQ(safe_vsnprintf(buf, sizeof(buf), "<%d>", a, 1), 3);
  EXPECT_STREQ(buf, "<7>");

  char *mem = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&mem, &len);
  EXPECT_EQ(vfp(f, "%d:%s", 5, "x"), 3);
  // Both calls write to the same stream, the first from a va_list and the second from typed
  // arguments, and the text is checked once after the close.
  EXPECT_EQ(safe_vfprintf(f, "|%@", a, 1), 2);
  fclose(f);
  EXPECT_EQ(std::string(mem, len), "5:x|7");
  free(mem);
}

// Plain C conversions against outside implementations of printf: Python's '%' operator
// and coreutils printf, each run once over a whole table.
TEST(SafeFmt, PlainConversionsMatchPythonAndCoreutils)
{
  // kind names the one field among i, d and s that is used; the other two are fillers.
  struct OracleCase
  {
    const char *format;
    char kind; // i: integer, d: double, s: string
    long long i;
    double d;
    const char *s;
  };
  const OracleCase python[] = {
      {"%d", 'i', 0, 0, nullptr},
      {"%5d|", 'i', -42, 0, nullptr},
      {"%-5d|", 'i', 42, 0, nullptr},
      {"%+d", 'i', 42, 0, nullptr},
      {"%05d", 'i', -42, 0, nullptr},
      {"%.3d", 'i', 7, 0, nullptr},
      {"%i", 'i', 2147483647, 0, nullptr},
      {"%u", 'i', 123, 0, nullptr},
      {"%x", 'i', 48879, 0, nullptr},
      {"%X", 'i', 48879, 0, nullptr},
      {"%#x", 'i', 255, 0, nullptr},
      {"%#X", 'i', 255, 0, nullptr},
      {"%8.4x|", 'i', 255, 0, nullptr},
      {"%c", 'i', 97, 0, nullptr},
      {"%3c|", 'i', 97, 0, nullptr},
      {"%ld", 'i', -5000000000LL, 0, nullptr},
      {"%f", 'd', 0, 3.14159265, nullptr},
      {"%.0f", 'd', 0, 2.5, nullptr},
      {"%10.3f|", 'd', 0, -1.0005, nullptr},
      {"%-10.2e|", 'd', 0, 12345.678, nullptr},
      {"%E", 'd', 0, 1e-10, nullptr},
      {"%g", 'd', 0, 1e-5, nullptr},
      {"%G", 'd', 0, 1e20, nullptr},
      {"%#g", 'd', 0, 1.0, nullptr},
      {"%.10g", 'd', 0, 1.0 / 3, nullptr},
      {"%+.2f", 'd', 0, 0.005, nullptr},
      {"%F", 'd', 0, 1.5, nullptr},
      {"%f", 'd', 0, 1e300, nullptr},
      {"%f", 'i', 12, 0, nullptr},
      {"%e", 'i', -3, 0, nullptr},
      {"%s", 's', 0, 0, "hello"},
      {"%10s|", 's', 0, 0, "hi"},
      {"%-10s|", 's', 0, 0, "hi"},
      {"%.2s", 's', 0, 0, "hello"},
      {"%8.3s|", 's', 0, 0, "hello"},
      {"%s", 's', 0, 0, ""},
  };
  // One line per case: format, kind and value, separated by tabs. Neither a format nor a string
  // value may therefore contain a tab or a newline.
  std::string input;
  for (const OracleCase &c : python)
  {
    input += c.format;
    input += '\t';
    input += c.kind;
    input += '\t';
    if (c.kind == 'i')
      input += std::to_string(c.i);
    else if (c.kind == 'd')
    {
      char tmp[64];
      // Seventeen significant digits are enough to read back the identical double, so Python
      // formats the same value.
      snprintf(tmp, sizeof(tmp), "%.17g", c.d);
      input += tmp;
    }
    else
      input += c.s;
    input += '\n';
  }
  // The results are joined with NUL bytes, which none of the printed texts contains. The
  // blank-line test skips the empty piece after the final newline.
  const char *script = R"(import sys
out = []
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    f, kind, v = line.split('\t')
    val = int(v) if kind == 'i' else float(v) if kind == 'd' else v
    # Python has no length modifiers; an integer given to a float conversion is a float.
    f = f.replace('l', '')
    if kind == 'i' and f[-1] in 'eEfFgG':
        val = float(val)
    out.append(f % val)
sys.stdout.write('\0'.join(out))
)";
  const testutil::ProcessResult py = testutil::run_python(script, {}, input);
  ASSERT_EQ(py.exitCode, 0);
  std::vector<std::string> expected;
  size_t from = 0;
  // Runs one step past the end because the last result has no separator behind it.
  for (size_t i = 0; i <= py.out.size(); i++)
    if (i == py.out.size() || py.out[i] == '\0')
    {
      expected.push_back(py.out.substr(from, i - from));
      from = i + 1;
    }
  // An assertion rather than an expectation, since the loop below indexes expected by the table's
  // positions.
  ASSERT_EQ(expected.size(), std::size(python));
  for (size_t k = 0; k < std::size(python); k++)
  {
    const OracleCase &c = python[k];
    // kind picks the constructor, so a row such as "%f" with kind 'i' really hands an integer to a
    // float conversion.
    const SafeFmtArg arg = c.kind == 'i' ? SafeFmtArg(c.i) : c.kind == 'd' ? SafeFmtArg(c.d) : SafeFmtArg(c.s);
    EXPECT_EQ(fmt_all(c.format, {arg}), expected[k]) << c.format;
  }

  // coreutils printf: octal forms and 64-bit values that Python spells differently.
  const struct
  {
    // arg and value are the same number, once as text for the external command and once for the
    // formatter, and must be changed together.
    const char *format;
    const char *arg;
    long long value;
  } coreutils[] = {
      {"%o", "8", 8},     {"%#o", "8", 8},    {"%#5o", "64", 64},  {"%lld", "-9223372036854775807", -9223372036854775807LL},
      {"%llx", "-1", -1}, {"%llo", "-1", -1}, {"%-+8d", "17", 17},
  };
  std::vector<std::string> argv = {"printf"};
  std::string joined;
  for (const auto &c : coreutils)
  {
    joined += c.format;
    // The doubled backslash passes the escape on as text, and the external printf turns it into
    // byte 1. The comparison string below appends that byte directly.
    joined += "\\001";
  }
  argv.push_back(joined);
  // The values follow in table order, because the joined format takes them one by one.
  for (const auto &c : coreutils)
    argv.push_back(c.arg);
  const testutil::ProcessResult pr = testutil::run_process(argv);
  ASSERT_EQ(pr.exitCode, 0);
  std::string ours;
  for (const auto &c : coreutils)
    ours += fmt_all(c.format, {c.value}) + "\001";
  EXPECT_EQ(ours, pr.out);
}

// Integers and strings with simple fields are laid out without the C library: they must
// match it byte for byte.
TEST(SafeFmt, SimpleFieldsMatchTheCLibrary)
{
  // These formats have no length modifier, so the formatter has to narrow its 64-bit argument to
  // 32 bits by itself.
  const char *intFormats[] = {"%d", "%5d", "%-5d|", "%05d", "%-05d|", "%1d", "%x", "%08X", "%-8x|", "%u", "%12u"};
  const long long values[] = {0, 7, -7, 123456, -2147483648LL, 2147483647, 4294967295LL};
  char expect[128];
  for (const char *f : intFormats)
    for (long long v : values)
    {
      // The cast gives the C library the int it reads. 4294967295 becomes -1, which "%d" prints as
      // -1 and "%u" as 4294967295.
      snprintf(expect, sizeof(expect), f, int(v));
      EXPECT_EQ(fmt_all(f, {v}), expect) << f << " " << v;
    }
  const char *longFormats[] = {"%lld", "%20lld|", "%-20lld|", "%020lld", "%llx", "%016llX", "%llu"};
  // The smallest value is written as a subtraction because its magnitude does not fit in a long
  // long literal.
  const long long longValues[] = {0, -1, 9223372036854775807LL, -9223372036854775807LL - 1};
  for (const char *f : longFormats)
    for (long long v : longValues)
    {
      snprintf(expect, sizeof(expect), f, v);
      EXPECT_EQ(fmt_all(f, {v}), expect) << f << " " << v;
    }
  // Precisions 5 and 6 lie on either side of the six characters of "(null)", which glibc prints
  // for a null string only if the precision leaves room for all of it.
  const char *strFormats[] = {"%s|", "%8s|", "%-8s|", "%08s|", "%.2s|", "%8.3s|", "%-8.0s|", "%.6s|", "%.5s|"};
  const char *strings[] = {"", "abc", "abcdefghij", nullptr};
  for (const char *f : strFormats)
    for (const char *s : strings)
    {
      snprintf(expect, sizeof(expect), f, s);
      EXPECT_EQ(fmt_all(f, {s}), expect) << f << " " << (s ? s : "null");
    }
}

namespace
{
// A fixed-seed generator, so every run checks the same table.
struct Lcg
{
  uint64_t state;
  uint64_t next()
  {
    // Wraps modulo 2^64, which is well defined for unsigned types.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so 11 are dropped and 53
    // remain.
    return state >> 11;
  }
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

// Values that stress rounding: raw bit patterns (NaN, infinities, subnormals
// included), exact ties in binary, values just beside a decimal rounding edge,
// integers, powers of ten and ordinary magnitudes.
double random_double(Lcg &rng)
{
  switch (rng.below(8))
  {
  case 0:
  {
    // One draw has 53 bits and leaves the low 11 empty after the shift; the second draw fills
    // them, so every bit of the pattern can vary.
    const uint64_t bits = (rng.next() << 11) ^ rng.next();
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
  }
  // Divides by a power of two from 1 to 2048, so the decimal expansion is finite and can end in an
  // exact tie: 1/8 is 0.125, halfway between 0.12 and 0.13.
  case 1: return double(int64_t(rng.below(2000001)) - 1000000) / double(1u << rng.below(12));
  case 2:
  {
    // Puts a 5 right after the last kept digit: 3 with an exponent of -2 gives 3.005, an edge for
    // two decimals.
    const double edge = double(rng.below(100000)) + 0.5 * pow(10.0, -double(rng.below(8)));
    // Half of the draws take the next double below the edge, a quarter the edge itself and a
    // quarter the next one above.
    return rng.below(2) ? nextafter(edge, 0.0) : rng.below(2) ? edge : nextafter(edge, 1e300);
  }
  case 3: return double(int64_t(rng.next()) >> rng.below(64));
  case 4: return (rng.below(2) ? -1.0 : 1.0) * pow(10.0, double(int(rng.below(80)) - 40));
  case 5: return double(rng.next() % 1000000) * 1e-3 * (rng.below(2) ? -1 : 1);
  case 6:
  {
    const double specials[] = {0.0, -0.0, HUGE_VAL, -HUGE_VAL, NAN, -NAN, 5e-324, 1.7976931348623157e308, 0.5, 2.5, 1e15, 1e16};
    return specials[rng.below(sizeof(specials) / sizeof(specials[0]))];
  }
  // A fraction in [0, 1) scaled by a power of two from -100 to 99.
  default: return ldexp(double(rng.next()) / double(1ull << 53), int(rng.below(200)) - 100);
  }
}

std::string random_float_directive(Lcg &rng)
{
  const char flags[] = "-0+#";
  std::string d = "%";
  for (const char *f = flags; *f; f++)
    if (rng.below(5) == 0)
      d += *f;
  // The width may come out as 0, which then reads as the zero flag.
  if (rng.below(2))
    d += std::to_string(rng.below(31));
  // Three directives in four have a precision. Most stay at 20 or below, and about one in ten of
  // them may reach 79.
  if (rng.below(4) != 0)
    d += "." + std::to_string(rng.below(10) == 0 ? rng.below(80) : rng.below(21));
  if (rng.below(10) == 0)
    d += rng.below(2) ? "l" : "L";
  d += "fFeEgG"[rng.below(6)];
  return d;
}
} // namespace

// The formatter lays floats out itself; everything it prints for %f, %e and %g,
// with any flags, width and precision, must be what the C library prints.
TEST(SafeFmt, FloatDirectivesMatchTheCLibraryOnALargeRandomTable)
{
  Lcg rng{20240611};
  // The longest text is the largest double in "%f" with 79 decimals: 309 digits, a point, 79
  // decimals, a sign and the two brackets, 392 characters in all.
  char expect[512], got[512];
  int mismatches = 0;
  for (int i = 0; i < 200000 && mismatches < 20; i++)
  {
    // The directive and the value come from one generator, so swapping these draws or adding
    // another changes the whole table.
    const std::string directive = random_float_directive(rng);
    const double v = random_double(rng);
    // The C library reads a double for 'l' and none; 'L' would read a long double.
    std::string cDirective = directive;
    if (const size_t at = cDirective.find('L'); at != std::string::npos)
      cDirective.erase(at, 1);
    const std::string format = "<" + directive + ">";
    snprintf(expect, sizeof(expect), ("<" + cDirective + ">").c_str(), v);
    const SafeFmtArg arg[] = {v};
    const int n = safe_snprintf(got, int(sizeof(got)), format.c_str(), arg, 1);
    const uint32_t counted = safe_fmt_length(format.c_str(), arg, 1);
    if (std::string(got) != expect || size_t(n) != strlen(expect) || counted != strlen(expect))
    {
      mismatches++;
      ADD_FAILURE() << directive << " of " << std::hexfloat << v << ": got \"" << got << "\" expected \"" << expect << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(SafeFmt, IntegerArgumentsOfFloatDirectivesMatchTheCLibrary)
{
  Lcg rng{7};
  char expect[256];
  for (int i = 0; i < 5000; i++)
  {
    // The shift to the left brings a random bit into the sign position, and the one to the right
    // spreads the magnitudes from 64 bits down to 0 and -1.
    const long long v = (long long)(rng.next() << 11) >> rng.below(64);
    const std::string directive = random_float_directive(rng);
    std::string cDirective = directive;
    if (const size_t at = cDirective.find('L'); at != std::string::npos)
      cDirective.erase(at, 1);
    snprintf(expect, sizeof(expect), cDirective.c_str(), double(v));
    EXPECT_EQ(fmt_buf(256, directive.c_str(), {v}), expect) << directive << " " << v;
  }
}

// Typed values print each component as %.3f (%.2f for colours) and a bare double as %g.
TEST(SafeFmt, TypedFloatValuesMatchTheCLibraryOnARandomTable)
{
  Lcg rng{99};
  char expect[1024];
  auto f = [&rng]
  {
    const double d = random_double(rng);
    // Converting a finite double beyond the float range is undefined, so such values are scaled
    // down first: 1e305 becomes 1e5. NaN and infinities pass through unchanged.
    return float(std::isfinite(d) && fabs(d) > 3e38 ? d * 1e-300 : d);
  };
  for (int i = 0; i < 5000; i++)
  {
    // Braces evaluate their elements from left to right, so the draws reach the components in a
    // fixed order.
    const Point3 p{f(), f(), f()};
    snprintf(expect, sizeof(expect), "(%.3f,%.3f,%.3f)", double(p.x), double(p.y), double(p.z));
    EXPECT_EQ(fmt_all("%@", {p}), expect);
    const Point2 p2{f(), f()};
    snprintf(expect, sizeof(expect), "(%.3f,%.3f)", double(p2.x), double(p2.y));
    EXPECT_EQ(fmt_all("%~p2", {p2}), expect);
    const Color4 c{f(), f(), f(), f()};
    snprintf(expect, sizeof(expect), "(%.2f,%.2f,%.2f,%.2f)", double(c.r), double(c.g), double(c.b), double(c.a));
    EXPECT_EQ(fmt_all("%@", {c}), expect);
    const BBox3 b{{{f(), f(), f()}, {f(), f(), f()}}};
    snprintf(expect, sizeof(expect), "(%.3f,%.3f,%.3f)-(%.3f,%.3f,%.3f)", double(b.lim[0].x), double(b.lim[0].y),
             double(b.lim[0].z), double(b.lim[1].x), double(b.lim[1].y), double(b.lim[1].z));
    EXPECT_EQ(fmt_all("%@", {b}), expect);
    const double d = random_double(rng);
    snprintf(expect, sizeof(expect), "%g", d);
    EXPECT_EQ(fmt_all("%@", {d}), expect);
  }
  const TMatrix tm{{{f(), f(), f()}, {f(), f(), f()}, {f(), f(), f()}, {f(), f(), f()}}};
  std::string m = "{";
  // Builds the expected rows with a space before each one but the first, inside one pair of
  // braces.
  for (int r = 0; r < 4; r++)
  {
    snprintf(expect, sizeof(expect), "%s(%.3f,%.3f,%.3f)", r ? " " : "", double(tm.m[r][0]), double(tm.m[r][1]),
             double(tm.m[r][2]));
    m += expect;
  }
  EXPECT_EQ(fmt_all("%@", {tm}), m + "}");
}

// Under a locale whose decimal point is not '.', floats still print as the C library
// prints them there.
TEST(SafeFmt, FloatsFollowTheCLibraryLocaleDecimalPoint)
{
  testutil::TempDir dir;
  const testutil::ProcessResult made =
      testutil::run_process({"localedef", "-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")});
  if (made.exitCode != 0)
    GTEST_SKIP() << "localedef could not build a de_DE locale";
  const char *oldPath = getenv("LOCPATH");
  // Copied because the pointer from getenv may become invalid once setenv changes the variable.
  const std::string savedPath = oldPath ? oldPath : "";
  // glibc looks for compiled locales in this directory, so it has to be set before setlocale is
  // called.
  setenv("LOCPATH", dir.path().c_str(), 1);
  const bool set = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  if (set)
  {
    char expect[128];
    // Only the decimal point changes, not the commas between components, so the point prints as
    // (0,500,1,000,2,000).
    snprintf(expect, sizeof(expect), "%.3f|%g|%+08.2e|(%.3f,%.3f,%.3f)", 1.5, 0.25, -3.0, 0.5, 1.0, 2.0);
    EXPECT_NE(strchr(expect, ','), nullptr);
    EXPECT_EQ(fmt_all("%.3f|%@|%+08.2e|%@", {1.5, 0.25, -3.0, Point3{0.5f, 1.f, 2.f}}), expect);
  }
  // Restored before any skip returns from the test, since the locale and the environment belong to
  // the whole process and the other tests expect a '.'.
  setlocale(LC_NUMERIC, "C");
  if (oldPath)
    setenv("LOCPATH", savedPath.c_str(), 1);
  else
    unsetenv("LOCPATH");
  if (!set)
    GTEST_SKIP() << "the built locale could not be selected";
}
