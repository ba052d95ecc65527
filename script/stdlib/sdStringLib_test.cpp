// The string library through compiled scripts: the regexp class, format and printf,
// and the shared string functions; format against Python's % on float32 values, also
// under a locale whose decimal separator is a comma.
#include "script/stdlib/sdStringLib.h"

#include "script/stdlib/stdlibTestUtil.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace
{
using stdlibtest::ScriptRunner;

// One script and the exact text its run must return. A failing script is checked the same way,
// since its error comes back as text of the form "<error: message>".
struct ScriptCase
{
  const char *source;
  std::string expected;
};

// Runs the cases in order on one shared runner. EXPECT_EQ, unlike ASSERT_EQ, lets the remaining
// cases run after a mismatch, and the source is appended to tell which one failed.
void run_cases(ScriptRunner &r, const std::vector<ScriptCase> &cases)
{
  for (const ScriptCase &c : cases)
    EXPECT_EQ(r.run(c.source), c.expected) << c.source;
}

// The cases pin the order of checks in svmstd_format. A lone "%" with no argument reports missing
// parameters, because arguments are counted before the conversion is parsed; with an argument it
// reaches the parser and is an invalid format. The length limit is met exactly: 19 dashes and "5"
// make 20 characters and pass, one more dash fails. "%x" of -1 prints sixteen f's because the
// value is taken as 64 unsigned bits.
TEST(StringLib, FormatFollowsItsConversionRules)
{
  ScriptRunner r({svmstd_register_string});
  ASSERT_TRUE(r.registered);
  run_cases(r, {
                   {"print(format(\"%5.2f|%-4d|%s\", 3.14159, 7, \"ab\"))", " 3.14|7   |ab"},
                   {"print(format(\"%x\", -1))", "ffffffffffffffff"},
                   {"print(format(\"%o|%X|%u|%i|%d\", 8, 255, -1, -9223372036854775807 - 1, 0))",
                    "10|FF|18446744073709551615|-9223372036854775808|0"},
                   {"print(format(\"%s%s|%s\", \"\", \"ab\", \"c\" + \"d\"))", "ab|cd"},
                   {"print(format(\"%c\", 65))", "A"},
                   {"print(format(\"100%%\"))", "100%"},
                   {"print(format(\"%d %d %d\", 2.9, true, -7))", "2 1 -7"},
                   {"print(format(\"%.1s|%3s\", \"xyz\", \"q\"))", "x|  q"},
                   {"print(format(\"%e\", 3))", "3.000000e+00"},
                   // An integer goes through the language's float, which is 32 bits wide,
                   // as float(16777217) does.
                   {"print(format(\"%.1f\", 16777217) + \"|\" + ((16777217).tofloat() == 16777216))", "16777216.0|true"},
                   {"print(format(\"%d\", 1, 2, 3))", "1"},
                   {"print(format(\"%c\", 0).len())", "1"},
                   {"print(format(\"%-+ #0d\", 5))", "+5"},
                   {"print(format(\"%d\"))", "<error: not enough parameters for the given format string>"},
                   {"print(format(\"%\"))", "<error: not enough parameters for the given format string>"},
                   {"print(format(\"%\", 1))", "<error: invalid format>"},
                   {"print(format(\"%100d\", 1))", "<error: width format too long>"},
                   {"print(format(\"%.100f\", 1.0))", "<error: precision format too long>"},
                   {"print(format(\"%ld\", 1))", "<error: invalid format>"},
                   {"print(format(\"%F\", 1.0))", "<error: invalid format>"},
                   {"print(format(\"%n\", 1))", "<error: invalid format>"},
                   {"print(format(\"%d\", \"x\"))", "<error: integer expected for the specified format>"},
                   {"print(format(\"%f\", \"x\"))", "<error: float expected for the specified format>"},
                   {"print(format(\"%s\", 1))", "<error: string expected for the specified format>"},
                   {"print(format(\"%-------------------5d\", 1))", "1    "},
                   {"print(format(\"%--------------------5d\", 1))", "<error: format too long>"},
                   {"printf(\"%d-%s\", 4, \"z\")", "4-z"},
               });
}

// Offsets count from the start of the whole string even when a start is given, and the end is
// exclusive: searching "abbc" from 2 gives 2 and 3, not 0 and 1. Capture entry 0 is the whole
// match, so "(a)|b" counts two subexpressions. A group that took no part, such as "(x)?" on "a",
// yields 0,0 and keeps its place in the array.
TEST(StringLib, RegexpClassSearchesAndCaptures)
{
  ScriptRunner r({svmstd_register_string});
  run_cases(r, {
                   {"local m = regexp(\"b+\").search(\"abbc\")\nprint(m.begin + \" \" + m.end)", "1 3"},
                   {"local m = regexp(\"b+\").search(\"abbc\", 2)\nprint(m.begin + \" \" + m.end)", "2 3"},
                   {"print(regexp(\"b+\").search(\"abbc\", 3))", "null"},
                   {"local m = regexp(\"b+\").search(\"abbc\", -5)\nprint(m.begin)", "1"},
                   {"print(regexp(\"b+\").search(\"abbc\", 4))", "null"},
                   {"print(regexp(\"b+\").search(\"abbc\", 99))", "null"},
                   {"print(regexp(\"b+\").capture(\"abbc\", 99))", "null"},
                   {"local c = regexp(\"(a)(x)?\").capture(\"a\")\n"
                    "foreach (s in c) print(s.begin + \",\" + s.end + \" \")",
                    "0,1 0,1 0,0 "},
                   {"local c = regexp(\"(b)c\").capture(\"abc\", 1)\n"
                    "foreach (s in c) print(s.begin + \",\" + s.end + \" \")",
                    "1,3 1,2 "},
                   {"print(regexp(\"a\").match(\"ab\") + \" \" + regexp(\"a.\").match(\"ab\"))", "false true"},
                   {"print(regexp(\"(a)|b\").subexpcount())", "2"},
                   {"print(typeof regexp(\"a\"))", "regexp"},
                   {"local r = regexp(\"a\")\nr.constructor(\"b\")", "<error: invalid regexp object>"},
                   {"regexp(\"[z-a]\")", "<error: invalid range>"},
                   {"regexp(\"(a\")", "<error: expected paren>"},
               });
}

TEST(StringLib, RegexpWithoutExpressionIsRefused)
{
  ScriptRunner r({svmstd_register_string});
  // An instance made without running the constructor holds no expression.
  svm_push_root_table(r.vm);
  svm_push_string(r.vm, "regexp", -1);
  // The lookup replaces the key with the class, leaving root table, class and then the new
  // instance on the stack.
  ASSERT_EQ(svm_get_slot(r.vm, -2), 0);
  ASSERT_EQ(svm_create_instance(r.vm, -1), 0);
  for (const char *method : {"match", "search", "capture", "subexpcount"})
  {
    // Each round starts with the instance on top. The lookup puts the method above it, and the
    // copy of the instance becomes the call's `this`.
    svm_push_string(r.vm, method, -1);
    ASSERT_EQ(svm_get_slot(r.vm, -2), 0);
    svm_push_copy(r.vm, -2);
    svm_push_string(r.vm, "a", -1);
    // The argument count includes `this`. subexpcount takes nothing else, so the "a" pushed for
    // the other methods is dropped again for it.
    int64_t args = strcmp(method, "subexpcount") == 0 ? 1 : 2;
    if (args == 1)
      svm_pop(r.vm, 1);
    // The instance has the right type tag but a null pointer, so self_rex raises the error and the
    // method returns -1.
    EXPECT_EQ(svm_call_closure(r.vm, args, true, false), -1) << method;
    EXPECT_EQ(r.lastError(), "regexp object has no expression") << method;
    // The failed call has consumed its arguments but not the closure; popping that leaves the
    // instance on top for the next method.
    svm_pop(r.vm, 1);
  }
  svm_set_top(r.vm, 0);
  // The deep-nesting refusal reaches scripts unchanged.
  EXPECT_EQ(r.run("local p = \"\"\nfor (local i = 0; i < 2000; i++)\n  p += \"(\"\nregexp(p)"),
            "<error: expressions nested too deeply>");
}

// Edge cases worth keeping: a trailing separator adds no empty piece ("a," splits into one),
// skip_empty drops the gap in "a,,b", an empty prefix matches, and a suffix longer than the string
// does not.
TEST(StringLib, StringFunctionsTakeTheStringAsFirstArgument)
{
  ScriptRunner r({svmstd_register_string});
  run_cases(r, {
                   {"print(\"[\" + strip(\" \\t a b \\n\") + \"]\")", "[a b]"},
                   {"print(\"[\" + lstrip(\"  a \") + \"]\")", "[a ]"},
                   {"print(\"[\" + rstrip(\"  a \") + \"]\")", "[  a]"},
                   {"print(\"[\" + strip(\"a b\") + lstrip(\"c\") + rstrip(\"d\") + strip(\"\") + \"]\")", "[a bcd]"},
                   {"print(split_by_chars(\"a b,c\", \" ,\").len())", "3"},
                   {"print(split_by_chars(\"a,,b\", \",\", true).len())", "2"},
                   {"print(split_by_chars(\"a,\", \",\").len())", "1"},
                   {"print(split_by_chars(\"a\", \"\"))", "<error: empty separators string>"},
                   {"print(escape(\"a\\\"b\"))", "a\\\"b"},
                   {"print(startswith(\"abc\", \"\") + \" \" + endswith(\"ab\", \"abc\"))", "true false"},
               });
}

// The format adds five characters around the text, so "short" needs 10 and fits the first 256-byte
// buffer, while 255 letters need 260 and take the second pass with a larger buffer and a restarted
// argument list.
TEST(StringLib, PushStringFmtFormatsAgainWhenTheFirstBufferIsShort)
{
  ScriptRunner r({});
  std::string longText(300, 'q');
  for (const std::string &text : {std::string("short"), std::string(255, 'a'), std::string(256, 'b'), longText})
  {
    svmstd_push_string_fmt(r.vm, "<%s|%d>", text.c_str(), 42);
    const char *s = nullptr;
    int64_t n = 0;
    ASSERT_EQ(svm_get_string_with_length(r.vm, -1, &s, &n), 0);
    EXPECT_EQ(std::string(s, size_t(n)), "<" + text + "|42>");
    svm_pop(r.vm, 1);
  }
}

// --- format against Python's % operator -------------------------------------------

struct FormatCase
{
  // The whole conversion from "%" to its letter, handed unchanged to both formatters.
  std::string spec;
  char kind; // 'i' integer, 'f' float, 's' string
  int64_t i = 0;
  // Kept at 32 bits, the width of the script float, so that both sides start from the same rounded
  // value.
  float f = 0;
  std::string s;
};

// The fixed seed gives the same 600 cases on every call. Each draw feeds the next, so adding or
// moving one changes all later cases. At most two flags, a width up to 25 and a precision up to 11
// stay inside the formatter's limits, so no case should be refused.
std::vector<FormatCase> generate_format_cases()
{
  std::mt19937 rng(99);
  std::vector<FormatCase> cases;
  const char intLetters[] = "diouxX";
  const char floatLetters[] = "eEfgG";
  const int64_t ints[] = {0, 1, -1, 42, -42, 255, INT64_MAX, INT64_MIN, 1234567, -99999};
  const float floats[] = {0.0f, -0.0f, 0.5f, 1.5f, 3.14159f, -2.75f, 1e-7f, 123456.789f, 3.4e38f, -1e10f, 0.1f};
  for (int n = 0; n < 600; n++)
  {
    FormatCase c;
    std::string flags, width, precision;
    int kind = int(rng() % 3);
    // Flags are limited to those on which C and Python agree. "#" is left out for integers because
    // Python writes octal as 0o10 where C writes 010, and strings get only "-" because C leaves
    // "0" undefined for them.
    std::string flagSet = kind == 1 ? "-+ #0" : (kind == 0 ? "-+ 0" : "-");
    for (int k = int(rng() % 3); k > 0; k--)
      flags += flagSet[rng() % flagSet.size()];
    if (rng() % 2)
      width = std::to_string(1 + rng() % 25);
    if (rng() % 2)
      precision = "." + std::to_string(rng() % 12);
    if (kind == 0)
    {
      // A zero flag beside a precision means different things to C and Python.
      if (!precision.empty())
        flags.erase(std::remove(flags.begin(), flags.end(), '0'), flags.end());
      c.kind = 'i';
      // The modulus must equal the array's size, here and for the floats below; an entry added
      // without raising it would not be drawn.
      c.i = ints[rng() % 10];
      char letter = intLetters[rng() % 6];
      // C ignores the sign flags of unsigned conversions, Python does not; and C prints
      // nothing for zero at precision 0.
      if (strchr("ouxX", letter))
      {
        flags.erase(std::remove(flags.begin(), flags.end(), '+'), flags.end());
        flags.erase(std::remove(flags.begin(), flags.end(), ' '), flags.end());
      }
      if (precision == ".0")
        precision = ".1";
      c.spec = "%" + flags + width + precision + letter;
    }
    else if (kind == 1)
    {
      c.kind = 'f';
      c.f = floats[rng() % 11];
      c.spec = "%" + flags + width + precision + floatLetters[rng() % 5];
    }
    else
    {
      c.kind = 's';
      // Takes 0 to 11 characters, from empty to the whole text. It must hold no tab or newline,
      // which separate fields and cases in the oracle's input.
      c.s = std::string("hello world").substr(0, rng() % 12);
      c.spec = "%" + flags + width + precision + "s";
    }
    cases.push_back(c);
  }
  return cases;
}

// Sends the whole batch to one Python process, one line per case with spec, kind and value
// separated by tabs, and returns one bracketed line per case in the same order.
std::string python_format_oracle(const std::vector<FormatCase> &cases)
{
  std::string input;
  char buf[64];
  for (const FormatCase &c : cases)
  {
    input += c.spec + "\t" + c.kind + "\t";
    if (c.kind == 'i')
      input += std::to_string(c.i);
    else if (c.kind == 'f')
    {
      // The float travels as its bit pattern, so no decimal rounding creeps in and -0.0 keeps its
      // sign. 0.5 is sent as 3f000000; Python reverses the bytes and unpacks them as
      // little-endian.
      uint32_t bits;
      memcpy(&bits, &c.f, 4);
      snprintf(buf, sizeof(buf), "%08x", bits);
      input += buf;
    }
    else
      input += c.s;
    input += "\n";
  }
  // Python integers have no fixed width, so negative values for unsigned letters are masked to 64
  // bits first: -1 becomes 18446744073709551615. The brackets make padding visible, and [:-1]
  // drops the empty piece after the last newline.
  testutil::ProcessResult py = testutil::run_python("import struct, sys\n"
                                                    "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                                                    "    spec, kind, v = line.split('\\t')\n"
                                                    "    if kind == 'i':\n"
                                                    "        v = int(v)\n"
                                                    "        if spec[-1] in 'xXou' and v < 0: v &= 2**64 - 1\n"
                                                    "    elif kind == 'f':\n"
                                                    "        v = struct.unpack('<f', bytes.fromhex(v)[::-1])[0]\n"
                                                    "    print('[' + (spec % v) + ']')\n",
                                                    {}, input);
  // An ASSERT cannot be used here because the function returns a value.
  EXPECT_EQ(py.exitCode, 0);
  return py.out;
}

// Calls the formatter directly, without a script, and renders the results in the oracle's layout
// so that the two texts compare whole.
std::string own_format(SDVM *vm, const std::vector<FormatCase> &cases)
{
  std::string out;
  for (const FormatCase &c : cases)
  {
    // The formatter takes everything above the format string as arguments, and index 1 must be the
    // format itself, so each case starts from an empty stack.
    svm_set_top(vm, 0);
    svm_push_string(vm, c.spec.data(), int64_t(c.spec.size()));
    if (c.kind == 'i')
      svm_push_int(vm, c.i);
    else if (c.kind == 'f')
      svm_push_float(vm, c.f);
    else
      svm_push_string(vm, c.s.data(), int64_t(c.s.size()));
    int64_t length = 0;
    char *text = nullptr;
    // The text lies in the VM's scratch buffer, which the next call reuses, so it is copied at
    // once. An error still yields a line, keeping later cases aligned with the oracle.
    if (svmstd_format(vm, 1, &length, &text) != 0)
      out += "<error>\n";
    else
      out += "[" + std::string(text, size_t(length)) + "]\n";
  }
  svm_set_top(vm, 0);
  return out;
}

TEST(StringLib, FormatAgreesWithPythonOnFloat32)
{
  std::vector<FormatCase> cases = generate_format_cases();
  std::string expected = python_format_oracle(cases);
  ScriptRunner r({});
  EXPECT_EQ(own_format(r.vm, cases), expected);
}

TEST(StringLib, FormatKeepsTheDotUnderACommaLocale)
{
  testutil::TempDir dir;
  std::string locpath = dir.path();
  // Builds the locale in a temporary directory, so the machine need not have it installed, only
  // localedef and its sources.
  testutil::ProcessResult made = testutil::run_process({"localedef", "-i", "de_DE", "-f", "UTF-8", locpath + "/de_DE.UTF-8"});
  ASSERT_EQ(made.exitCode, 0);
  const char *oldLocpath = getenv("LOCPATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string savedLocpath = oldLocpath ? oldLocpath : "";
  // Must come before setlocale, which looks in LOCPATH for the locale.
  setenv("LOCPATH", locpath.c_str(), 1);
  ASSERT_TRUE(setlocale(LC_NUMERIC, "de_DE.UTF-8"));
  char probe[32];
  // Records what plain snprintf prints under the locale. Without the comma checked below, the test
  // could pass with no locale in effect.
  snprintf(probe, sizeof(probe), "%.1f", 0.5);
  std::vector<FormatCase> cases = generate_format_cases();
  ScriptRunner r({svmstd_register_string});
  std::string mine = own_format(r.vm, cases);
  std::string script = r.run("print(format(\"%f|%g|%.2e\", 0.5, 1.25, -3.5))");
  // Everything that depends on the locale has been computed by now, so it is put back before the
  // comparisons and before the Python process starts.
  setlocale(LC_NUMERIC, "C");
  // The pointer is only tested for null here, which tells an unset variable from one set to an
  // empty value; the saved copy is empty in both cases.
  if (oldLocpath)
    setenv("LOCPATH", savedLocpath.c_str(), 1);
  else
    unsetenv("LOCPATH");
  EXPECT_STREQ(probe, "0,5");
  EXPECT_EQ(script, "0.500000|1.25|-3.50e+00");
  EXPECT_EQ(mine, python_format_oracle(cases));
}
} // namespace
