// The byte regular-expression engine: compile errors, matching rules, and spans
// against Python's re.search on generated patterns where both engines agree.
#include "script/stdlib/sdRegexp.h"

#include "script/vm/svmApi.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{
// Each test gets its own VM, whose heap holds the compiled expressions, so an expression has to be
// freed before TearDown destroys the VM.
class RegexpTest : public ::testing::Test
{
protected:
  void SetUp() override { vm = svm_create_vm(256); }
  void TearDown() override { svm_destroy_vm(vm); }

  // The compile error text, or "" when the pattern compiles.
  std::string compileError(const std::string &pattern)
  {
    const char *error = nullptr;
    Rex *exp = svmstd_rex_compile(svm_get_heap(vm), pattern.c_str(), &error);
    // Also reached with null after a compile error, which svmstd_rex_free accepts. The message
    // outlives the expression because it is a static string.
    svmstd_rex_free(exp);
    return exp ? "" : error;
  }

  // "b-e" for a search's span, "none" when nothing matched, "error: ..." when the
  // pattern does not compile.
  std::string search(const std::string &pattern, const std::string &text)
  {
    const char *error = nullptr;
    Rex *exp = svmstd_rex_compile(svm_get_heap(vm), pattern.c_str(), &error);
    if (!exp)
      return std::string("error: ") + error;
    const char *b = nullptr, *e = nullptr;
    std::string r = "none";
    if (svmstd_rex_search(exp, text.c_str(), &b, &e))
      r = std::to_string(b - text.c_str()) + "-" + std::to_string(e - text.c_str());
    svmstd_rex_free(exp);
    return r;
  }

  // A pattern that does not compile gives -1, so a test expecting 0 for "no match" cannot pass
  // because of a compile error.
  int match(const std::string &pattern, const std::string &text)
  {
    const char *error = nullptr;
    Rex *exp = svmstd_rex_compile(svm_get_heap(vm), pattern.c_str(), &error);
    if (!exp)
      return -1;
    bool m = svmstd_rex_match(exp, text.c_str());
    svmstd_rex_free(exp);
    return m ? 1 : 0;
  }

  SDVM *vm = nullptr;
};

// Some rows pin down the order of checks. In "[!-\" the backslash lies above "!", so the range
// check passes and the cut-off escape is reported; in "[a-\" it lies below "a", so the range
// itself is refused. Ten digits overflow a count, nine do not.
TEST_F(RegexpTest, CompileErrorsHaveTheirTexts)
{
  struct Case
  {
    std::string pattern;
    const char *error;
  } cases[] = {
      {"", "letter expected"},
      {"a)", "unexpected character"},
      {"(a", "expected paren"},
      {"()", "expected paren"},
      {"(?a)", "expected paren"},
      {"[]", "empty class"},
      {"[z-a]", "invalid range"},
      {"[\\d-z]", "invalid range"},
      {"a{", "number expected"},
      {"a{2", ", or } expected"},
      {"a{2,3", "expected paren"},
      {"a{1234567890}", "overflow in numeric constant"},
      {"a{123456789}", ""},
      {"\\m(", "balanced chars expected"},
      {"\\m", "balanced chars expected"},
      {"\\m((", "open/close char can't be the same"},
      {"ab\\", "letter expected for argument of escape sequence"},
      {"[!-\\", "letter expected for argument of escape sequence"},
      {"[a-\\", "invalid range"},
      {"a|", "letter expected"},
      {"[ab", "letter expected"},
      {"[!-", "invalid range"},
      {"[a-", "invalid range"},
      {"a**", "unexpected character"},
      {"\x7f", "letter expected"},
      {"a\xe9", "letter expected"},
      {"\\\xe9", ""},
      {"a*?", ""},
      {"(?:a)", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(compileError(c.pattern), c.error) << c.pattern;
}

TEST_F(RegexpTest, DeepNestingIsRefusedWithItsOwnMessage)
{
  // The parser gives up at paren REX_MAX_NESTING + 1, long before the end of this string; the
  // balanced pattern after it sits exactly on the limit.
  std::string deep(100000, '(');
  EXPECT_EQ(compileError(deep), "expressions nested too deeply");
  std::string balanced = std::string(REX_MAX_NESTING, '(') + "a" + std::string(REX_MAX_NESTING, ')');
  EXPECT_EQ(compileError(balanced), "");
  EXPECT_EQ(search(balanced, "xa"), "1-2");
  // Long sequences and alternations are parsed without recursion.
  EXPECT_EQ(compileError(std::string(100000, 'a')), "");
  std::string alternatives;
  for (int i = 0; i < 50000; i++)
    alternatives += "a|";
  EXPECT_EQ(compileError(alternatives + "b"), "");
}

TEST_F(RegexpTest, MatchesThatRecurseTooDeepStopWithAFlag)
{
  // Each further alternative is matched one level deeper, so the final "b" lies beyond
  // REX_MAX_MATCH_DEPTH. The text "a" matches the first alternative near the top, which shows that
  // the flag is reset and the expression stays usable.
  std::string alternatives;
  for (int i = 0; i < 20000; i++)
    alternatives += "a|";
  alternatives += "b";
  const char *error = nullptr;
  Rex *exp = svmstd_rex_compile(svm_get_heap(vm), alternatives.c_str(), &error);
  ASSERT_TRUE(exp);
  const char *b = nullptr, *e = nullptr;
  EXPECT_FALSE(svmstd_rex_search(exp, "b", &b, &e));
  EXPECT_TRUE(svmstd_rex_depth_exceeded(exp));
  EXPECT_TRUE(svmstd_rex_search(exp, "a", &b, &e));
  EXPECT_FALSE(svmstd_rex_depth_exceeded(exp));
  svmstd_rex_free(exp);
}

// Spans are byte offsets, end exclusive. "a*a" on "aaa" gives 0-2 because the repetition stops as
// soon as the next "a" fits. "(a?)*b" checks that a repetition matching the empty text ends
// instead of looping.
TEST_F(RegexpTest, SearchAndMatchFollowTheEngineRules)
{
  struct Case
  {
    std::string pattern, text, span;
  } cases[] = {
      {"[-a]", "x-", "1-2"},
      {"[-a]", "xa", "1-2"},
      {"[a-c-e]", "b", "0-1"},
      {"[a-c-e]", "-", "0-1"},
      {"[a-c-e]", "e", "0-1"},
      {"[a-c-e]", "d", "none"},
      {"\\m()", "x(a(b)c)y", "1-8"},
      {"\\m()", "(a(b", "none"},
      {"|a", "|a", "0-2"},
      {"a*a", "aaa", "0-2"},
      {"x*", "", "none"},
      {"\\d+", "ab12c", "2-4"},
      {"^b", "ab", "none"},
      {"b$", "abc", "none"},
      {"c$", "abc", "2-3"},
      // A boundary looks at the byte at the position and the one after it.
      {"\\bfoo", "foo", "0-3"},
      {"\\bfoo", "a foo", "none"},
      {"o\\b", "foo bar", "1-2"},
      {"\\Bo", "foo", "1-2"},
      {"[^a-z]", "ab1", "2-3"},
      {"a{2,3}", "aaaa", "0-3"},
      {"a{2}", "a aa", "2-4"},
      {"a|b|c", "xxc", "2-3"},
      {"(?:ab)+", "xababa", "1-5"},
      {"\\x\\x", "zz0f", "2-4"},
      {"[\\s]x", "a x", "1-3"},
      {"a?b", "b", "0-1"},
      {"(a?)*b", "c", "none"},
      {"(a?)*b", "cb", "1-2"},
      {"(?:a*)+c", "aac", "0-3"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(search(c.pattern, c.text), c.span) << c.pattern << " on " << c.text;
  // A whole match needs the end as well: "a*a" stops at 2 of 3. "x*" matches the empty text here,
  // although a search finds nothing in it because no start position lies before its end.
  EXPECT_EQ(match("a*a", "aaa"), 0);
  EXPECT_EQ(match("x*", ""), 1);
  EXPECT_EQ(match("a", "ab"), 0);
  EXPECT_EQ(match("a.", "ab"), 1);
}

// Capture 0 is the whole match, so three written groups count as four. "(c)" takes part in the
// match but records nothing: after "((a)b)" the counter is back at 2, while that group's number is
// 3.
TEST_F(RegexpTest, CapturingGroupsRecordByTheCounterRule)
{
  const char *error = nullptr;
  Rex *exp = svmstd_rex_compile(svm_get_heap(vm), "((a)b)(c)", &error);
  ASSERT_TRUE(exp);
  EXPECT_EQ(svmstd_rex_get_subexp_count(exp), 4);
  const char *text = "abc";
  ASSERT_TRUE(svmstd_rex_match(exp, text));
  RexMatch m;
  std::vector<std::string> spans;
  for (int i = 0; i < 4; i++)
  {
    ASSERT_TRUE(svmstd_rex_get_subexp(exp, i, &m));
    // A null begin means that the group recorded nothing, and a string must not be built from it.
    spans.push_back(m.begin ? std::string(m.begin, size_t(m.len)) : "<none>");
  }
  EXPECT_EQ(spans, (std::vector<std::string>{"abc", "ab", "a", "<none>"}));
  EXPECT_FALSE(svmstd_rex_get_subexp(exp, 4, &m));
  EXPECT_FALSE(svmstd_rex_get_subexp(exp, -1, &m));
  svmstd_rex_free(exp);
}

// Generated patterns on which this engine and Python's agree: repetitions followed by
// bytes they cannot match, alternatives whose first bytes differ, no word boundaries.
std::string generate_pattern(std::mt19937 &rng)
{
  static const char *const atoms[] = {"a", "b", "c", "[ab]", "[^c]", "\\d", "x", "(?:ab|c)", "(?:x|yz)", "."};
  static const char *const repeatable[] = {"a", "b", "\\d", "[ab]"};
  std::string p;
  // Every part consumes at least one byte, because a repetition is followed by a fixed one. No
  // pattern can match the empty text, so it makes no difference that this engine does not try the
  // position at the text's end.
  int parts = 1 + int(rng() % 4);
  for (int i = 0; i < parts; i++)
  {
    if (rng() % 3 == 0)
    {
      // A repetition, then a byte it cannot match (and that the text may hold).
      const char *r = repeatable[rng() % 4];
      static const char *const quant[] = {"*", "+", "?", "{1,2}", "{2}"};
      p += r;
      p += quant[rng() % 5];
      p += (std::string(r) == "\\d") ? "x" : "c";
    }
    else
      p += atoms[rng() % 10];
  }
  // The anchor applies to the whole pattern, since alternations occur only inside groups.
  if (rng() % 5 == 0)
    p = "^" + p;
  // Python's "$" also matches before a final newline, but the texts contain none.
  if (rng() % 5 == 0)
    p += "$";
  return p;
}

TEST_F(RegexpTest, SpansAgreeWithPythonOnGeneratedPatterns)
{
  // A fixed seed with mt19937 and plain remainders gives the same cases on every run, so a failure
  // can be repeated.
  std::mt19937 rng(2024);
  std::vector<std::pair<std::string, std::string>> cases;
  std::string input;
  for (int i = 0; i < 400; i++)
  {
    std::string p = generate_pattern(rng);
    std::string t;
    for (int n = 1 + int(rng() % 10); n > 0; n--)
      t += "abcxyz12"[rng() % 8];
    cases.push_back({p, t});
    // Tab and newline can serve as separators because neither occurs in a generated pattern or
    // text.
    input += p + "\t" + t + "\n";
  }
  // One Python process handles all cases. Patterns and texts are encoded so that it matches bytes
  // too, and it prints the same "b-e" or "none" form as search(). The [:-1] drops the empty piece
  // after the last newline.
  testutil::ProcessResult py = testutil::run_python("import re, sys\n"
                                                    "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                                                    "    p, t = line.split('\\t')\n"
                                                    "    m = re.search(p.encode(), t.encode())\n"
                                                    "    print('%d-%d' % m.span() if m else 'none')\n",
                                                    {}, input);
  ASSERT_EQ(py.exitCode, 0);
  std::string mine;
  for (auto &c : cases)
    mine += search(c.first, c.second) + "\n";
  // Compare line by line so a difference names its pattern.
  size_t a = 0, b = 0;
  for (auto &c : cases)
  {
    size_t ea = mine.find('\n', a), eb = py.out.find('\n', b);
    // Stops the test if Python printed too few lines, before the missing position is used to cut a
    // substring.
    ASSERT_NE(eb, std::string::npos);
    EXPECT_EQ(mine.substr(a, ea - a), py.out.substr(b, eb - b)) << c.first << " on " << c.second;
    a = ea + 1;
    b = eb + 1;
  }
}
} // namespace
