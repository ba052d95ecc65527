#include "prog/daruRoda/marlet/bindMarletEx/compiledRegExp.h"

#include "testing/testUtil.h"

#include <pcre.h>

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
std::vector<std::string> all_matches(CompiledRegExp &re, const char *rewrite, const char *text)
{
  std::vector<std::string> out;
  MatchCursor cursor;
  re.beginMatches(cursor, text);
  while (const char *s = re.nextMatch(cursor, rewrite))
    out.push_back(s);
  return out;
}

std::string from_hex(const std::string &hex)
{
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(CompiledRegExp, MatchAndFullMatch)
{
  CompiledRegExp re("b+");
  EXPECT_TRUE(re.partialMatch("abbbc"));
  EXPECT_FALSE(re.fullMatch("abbbc"));
  EXPECT_TRUE(re.partialMatch("bbb"));
  EXPECT_TRUE(re.fullMatch("bbb"));
  EXPECT_FALSE(re.partialMatch(nullptr));
  EXPECT_FALSE(re.fullMatch(nullptr));
  EXPECT_STREQ(re.getPattern(), "b+");
}

// Python's re on patterns both dialects read alike: search, fullmatch, sub (group n as \g<n>)
// and the iteration, which stops after an empty match unless a non-empty one starts there.
TEST(CompiledRegExp, AgreesWithPythonReOnCommonSyntax)
{
  const std::vector<std::string> patterns = {
    "b+", "a*", "x?", "(\\w+)@(\\w+)\\.com", "(\\d+)-(\\d+)", "[aeiou]", "^\\s*(\\w+)", "(foo|bar)baz",
    "((?:a|b)*)c", "\\bcat\\b", "[^,]+", "[^,]*", "(\\d{2,4})", ".", "\u00e9+", "(?i)hello", "a.c", "\\d*",
    "(ab)+", "[\u0430-\u044f]+", "(.)\\1", "(?:x|y){2}", "(?=a)", "$", "^", "\\s+$", "(\\w)(\\w)?", "(?m)^(\\w+)$",
    "[.]", "\\.", "(a)|b", "\\b", "(\\S+)\\s*=\\s*(\\S+)"};
  const std::vector<std::string> texts = {
    "", "abbbc", "bbb", "baab", "john@example.com, ann@test.com", "10-20 and 300-4000", "hello world",
    "  indented line", "foobaz barbaz", "concatenate cat category", "a,b,,c", "h\u00e9llo \u00e9\u00e9 w\u00f6rld",
    "\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", "HeLLo hello", "aac abc", "1234567", "ababab",
    "xxyyxy", "line1\nline2\n", "k = v  x=y", "a.b.c"};
  const std::vector<std::string> rewrites = {"<\\0>", "\\1", "[\\1|\\0]", "-", "", "\\\\", "\\2-\\1", "x\\0\\0"};

  std::string input;
  for (auto &p : patterns)
    for (auto &t : texts)
      for (auto &r : rewrites)
        input += testutil::to_hex(p) + " " + testutil::to_hex(t) + " " + testutil::to_hex(r) + "\n";
  // A rewrite naming a group the pattern lacks, or one that took no part in a match, is
  // compared elsewhere: there the rules differ.
  const char *oracle = R"PY(
import re, sys
def usable(rx, ms, rw):
    refs = [int(d) for d in re.findall(r'\\(\d)', rw.replace('\\\\', ''))]
    if any(n > rx.groups for n in refs):
        return False
    return all(m.start(n) != -1 for m in ms for n in refs)
for line in open(sys.argv[1]).read().splitlines():
    p, t, r = (bytes.fromhex(x).decode() for x in line.split(' '))
    rx = re.compile(p, re.ASCII)
    ms = list(rx.finditer(t))
    if not usable(rx, ms, r):
        print('skip'); continue
    py = re.sub(r'\\(\d)', r'\\g<\1>', r)
    out = []
    prev = None
    for m in ms:
        if prev is not None and prev.start() == prev.end() and m.start() != prev.end():
            break
        out.append(m.expand(py))
        prev = m
    print(int(bool(rx.search(t))), int(bool(rx.fullmatch(t))), 'x' + rx.sub(py, t).encode().hex(),
          *('x' + o.encode().hex() for o in out))
)PY";
  // The cases go through a file: a pipe both ways could fill up on both sides.
  testutil::TempDir dir;
  std::string casesPath = dir.path() + "/cases";
  ASSERT_TRUE(testutil::write_file(casesPath, input));
  testutil::ProcessResult py = testutil::run_python(oracle, {casesPath});
  ASSERT_EQ(py.exitCode, 0) << py.out;
  std::istringstream lines(py.out);
  int compared = 0;
  for (auto &p : patterns)
  {
    CompiledRegExp re(p.c_str());
    ASSERT_TRUE(re.isCompiled()) << p << ": " << re.getCompileError();
    for (auto &t : texts)
      for (auto &r : rewrites)
      {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        if (line == "skip")
          continue;
        std::istringstream fields(line);
        int search = 0, full = 0;
        std::string sub, item;
        fields >> search >> full >> sub;
        std::vector<std::string> expected;
        while (fields >> item)
          expected.push_back(from_hex(item.substr(1)));
        std::string where = "pattern '" + p + "' text '" + t + "' rewrite '" + r + "'";
        EXPECT_EQ(re.partialMatch(t.c_str()), search != 0) << where;
        EXPECT_EQ(re.fullMatch(t.c_str()), full != 0) << where;
        EXPECT_EQ(re.replaceAll(r.c_str(), t.c_str()), from_hex(sub.substr(1))) << where;
        EXPECT_EQ(all_matches(re, r.c_str(), t.c_str()), expected) << where;
        compared++;
      }
    // The unanchored calls above ran as machine code.
    EXPECT_TRUE(re.isJitCompiled()) << p;
  }
  EXPECT_GT(compared, int(patterns.size() * texts.size()));
}

// Where the rules differ from Python's: the iteration never steps past an empty match, and a
// rewrite ends at a group the match did not produce (Python inserts nothing and goes on), at
// a lone backslash and at any other escape.
TEST(CompiledRegExp, RewriteAndIterationRules)
{
  struct Case
  {
    const char *pattern, *rewrite, *text;
    std::vector<std::string> matches;
    const char *replaced;
  };
  const Case cases[] = {
    {"a*", "-", "baab", {"-"}, "-b--b-"},
    {"(x)?a", "<\\1|\\0>", "ab", {"<"}, "<b"},
    {"(a)(x)?", "<\\1|\\2>", "ab", {"<a|"}, "<a|b"},
    {"(\\w+)", "[\\1\\", "ab cd", {"[ab", "[cd"}, "[ab [cd"},
    {"(\\w+)", "\\1\\n", "ab cd", {"ab", "cd"}, "ab cd"},
    {"(\\w+)", "<\\3>", "ab cd", {"<", "<"}, "< <"},
    {"(\\w+)", "\\\\\\1", "ab", {"\\ab"}, "\\ab"},
    {"(\\d)(\\d)", "\\2\\1", "12 34 5", {"21", "43"}, "21 43 5"},
    {"z", "-", "abc", {}, "abc"},
    {"", "-", "", {"-"}, "-"},
  };
  for (const Case &c : cases)
  {
    CompiledRegExp re(c.pattern);
    EXPECT_EQ(all_matches(re, c.rewrite, c.text), c.matches) << c.pattern << " " << c.rewrite;
    EXPECT_STREQ(re.replaceAll(c.rewrite, c.text), c.replaced) << c.pattern << " " << c.rewrite;
  }
}

// Every group a rewrite can name reaches the iteration, groups 6 to 9 included.
TEST(CompiledRegExp, IterationSeesGroupsSixToNine)
{
  CompiledRegExp re("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)");
  EXPECT_EQ(all_matches(re, "\\9\\8\\7\\6\\1", "abcdefghij-abcdefghij"), (std::vector<std::string>{"ihgfa", "ihgfa"}));
  CompiledRegExp nine("(a)(b)(c)(d)(e)(f)(g)(h)(i)");
  EXPECT_EQ(all_matches(nine, "\\9-\\6", "abcdefghi"), std::vector<std::string>{"i-f"});
  EXPECT_STREQ(nine.replaceAll("\\9-\\6", "abcdefghi"), "i-f");
}

// A pattern that does not compile (bad syntax, invalid UTF-8) makes an object that matches
// nothing and keeps its pattern.
TEST(CompiledRegExp, UncompiledPatternMatchesNothing)
{
  for (const char *pattern : {"(", "[a", "a{2,1}", "\xff", "a\xc3"})
  {
    CompiledRegExp re(pattern);
    EXPECT_FALSE(re.isCompiled()) << pattern;
    EXPECT_FALSE(re.getCompileError().empty()) << pattern;
    EXPECT_STREQ(re.getPattern(), pattern);
    EXPECT_FALSE(re.partialMatch("(abc"));
    EXPECT_FALSE(re.fullMatch(""));
    EXPECT_STREQ(re.replaceAll("-", "(abc"), "(abc");
    EXPECT_TRUE(all_matches(re, "-", "(abc").empty());
    EXPECT_STREQ(re.extract("-", "(abc"), "");
  }
  CompiledRegExp none(nullptr);
  EXPECT_STREQ(none.getPattern(), "");
  EXPECT_TRUE(none.fullMatch(""));
}

// The check takes plain ASCII in blocks of bytes: a bad or a good sequence is found wherever
// it sits against the blocks, in texts of every length around them.
// A script string's buffer: exactly the text's bytes and a terminating zero, so that a read
// past them is caught.
struct ExactBuffer
{
  explicit ExactBuffer(const std::string &text) : bytes(new char[text.size() + 1]), length(text.size())
  {
    memcpy(bytes.get(), text.data(), length);
    bytes[length] = 0;
  }
  std::unique_ptr<char[]> bytes;
  size_t length;
};

TEST(CompiledRegExp, Utf8CheckSeesEveryPosition)
{
  CompiledRegExp re("b");
  const char *good[] = {"\u00e9", "\u20ac", "\U0001f600"};
  const char *bad[] = {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80", "\x80"};
  for (size_t length :
       {size_t(1), size_t(7), size_t(8), size_t(9), size_t(15), size_t(16), size_t(17), size_t(31), size_t(32), size_t(33),
        size_t(47), size_t(48), size_t(63), size_t(64), size_t(65), size_t(70), size_t(127), size_t(128), size_t(140)})
    for (size_t at = 0; at <= length; at++)
    {
      std::string plain(length, 'a');
      plain += "b";
      for (const char *g : good)
      {
        std::string text = plain.substr(0, at) + g + plain.substr(at);
        ExactBuffer buffer(text);
        EXPECT_TRUE(re.partialMatch(text.c_str())) << length << " " << at << " " << g;
        EXPECT_TRUE(re.partialMatch(buffer.bytes.get(), buffer.length)) << length << " " << at << " " << g;
      }
      for (const char *x : bad)
      {
        std::string text = plain.substr(0, at) + x + plain.substr(at);
        ExactBuffer buffer(text);
        EXPECT_FALSE(re.partialMatch(text.c_str())) << length << " " << at;
        EXPECT_FALSE(re.partialMatch(buffer.bytes.get(), buffer.length)) << length << " " << at;
      }
    }
}

// The length forms see what the zero-terminated forms see: the text up to its first zero
// byte, whatever follows it (a match, an invalid byte) left out, and a sequence the zero
// cuts short invalid. Zero at every position around the 16- and 8-byte steps of the check.
TEST(CompiledRegExp, LengthFormsEndTheTextAtItsFirstZeroByte)
{
  CompiledRegExp partial("b");
  CompiledRegExp full("a*b?");
  for (size_t length : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(15), size_t(16), size_t(17), size_t(33), size_t(50)})
    for (size_t nul = 0; nul <= length; nul++)
    {
      std::string plain(length, 'a');
      struct
      {
        std::string text;
        bool partial;
        bool full;
      } cases[] = {
          {plain.substr(0, nul) + std::string(1, '\0') + "b" + plain.substr(nul), false, true},
          {plain.substr(0, nul) + "b" + std::string(1, '\0') + "b" + plain.substr(nul), true, true},
          {plain.substr(0, nul) + std::string(1, '\0') + "\xff" + plain.substr(nul), false, true},
          {plain.substr(0, nul) + "b" + std::string(1, '\0') + "\xc3" + plain.substr(nul), true, true},
          {plain.substr(0, nul) + "\xc3" + std::string(1, '\0') +
               "\xa9"
               "b" +
               plain.substr(nul),
           false, false},
          {plain.substr(0, nul) +
               "\xc3\xa9"
               "b" +
               std::string(1, '\0') + plain.substr(nul),
           true, false},
      };
      for (const auto &c : cases)
      {
        ExactBuffer buffer(c.text);
        std::string where = std::to_string(length) + " " + std::to_string(nul) + " " + c.text;
        EXPECT_EQ(partial.partialMatch(buffer.bytes.get(), buffer.length), c.partial) << where;
        EXPECT_EQ(partial.partialMatch(buffer.bytes.get()), c.partial) << where;
        EXPECT_EQ(full.fullMatch(buffer.bytes.get(), buffer.length), c.full) << where;
        EXPECT_EQ(full.fullMatch(buffer.bytes.get()), c.full) << where;
      }
    }
  EXPECT_FALSE(partial.partialMatch(nullptr, 0));
  EXPECT_FALSE(full.fullMatch(nullptr, 0));
  EXPECT_TRUE(full.fullMatch("", 0));
}

// The subject is checked for UTF-8 once per call; an invalid one matches nothing.
TEST(CompiledRegExp, InvalidUtf8SubjectMatchesNothing)
{
  CompiledRegExp re("b");
  for (const char *text : {"ab\xff", "ab\xc3", "b\xed\xa0\x80", "b\xc0\x80", "b\xf4\x90\x80\x80"})
  {
    EXPECT_FALSE(re.partialMatch(text));
    EXPECT_STREQ(re.replaceAll("-", text), text);
    EXPECT_STREQ(re.replaceFirst("-", text), text);
    EXPECT_STREQ(re.extract("-", text), "");
    EXPECT_TRUE(all_matches(re, "-", text).empty());
  }
  EXPECT_STREQ(re.replaceAll("-", "ab\xf4\x8f\xbf\xbf"), "a-\xf4\x8f\xbf\xbf");
}

// Debian's PCRE recurses on the machine stack: a long subject used to overflow it. The
// limits make such a call count as no match.
TEST(CompiledRegExp, LimitsStopRunawayMatchesAsNoMatch)
{
  std::string text(2 * 1024 * 1024, 'a');
  CompiledRegExp re("(?:a|b)*c");
  EXPECT_FALSE(re.partialMatch(text.c_str()));
  EXPECT_FALSE(re.fullMatch(text.c_str()));
  EXPECT_EQ(re.replaceAll("-", text.c_str()), text);
  EXPECT_TRUE(all_matches(re, "-", text.c_str()).empty());

  CompiledRegExp backtrack("(a+)+b");
  std::string as(40, 'a');
  EXPECT_FALSE(backtrack.partialMatch(as.c_str()));
  EXPECT_TRUE(backtrack.partialMatch("aaab"));
}

TEST(CompiledRegExp, ManyMatchesReplaceAndIterate)
{
  std::string text;
  std::string expected;
  for (int i = 0; i < 80000; i++)
  {
    text += "ab ";
    expected += "a- ";
  }
  CompiledRegExp re("b");
  EXPECT_EQ(re.replaceAll("-", text.c_str()), expected);
  EXPECT_EQ(all_matches(re, "\\0", text.c_str()).size(), 80000u);
}

TEST(CompiledRegExp, ReplaceFirstAndExtract)
{
  CompiledRegExp re("(\\d+)");
  EXPECT_STREQ(re.replaceFirst("<\\1>", "a1b22c"), "a<1>b22c");
  EXPECT_STREQ(re.replaceFirst("<\\1>", "abc"), "abc");
  EXPECT_STREQ(re.extract("n=\\1", "a1b22c"), "n=1");
  EXPECT_STREQ(re.extract("n=\\1", "abc"), "");
  EXPECT_STREQ(re.extract("n=\\3", "a1"), "n=");
}

// \K can put a match's start past its end or before the search position; the library's own
// replace aborts the process on such a match. These end the replacement or iteration there.
TEST(CompiledRegExp, MatchStartResetNeverBreaksReplaceOrIteration)
{
  CompiledRegExp ahead("(?=ab\\K)");
  EXPECT_STREQ(ahead.replaceAll("<\\0>", "xaby"), "xaby");
  EXPECT_STREQ(ahead.replaceFirst("<\\0>", "xaby"), "xaby");
  EXPECT_STREQ(ahead.extract("<\\0>", "xaby"), "");
  EXPECT_TRUE(all_matches(ahead, "<\\0>", "xaby").empty());

  CompiledRegExp behind("(?<=\\Ka)b");
  EXPECT_STREQ(behind.replaceAll("<\\0>", "abab"), "<ab><ab>");
  EXPECT_EQ(all_matches(behind, "\\0", "abab"), (std::vector<std::string>{"ab", "ab"}));

  CompiledRegExp plain("a\\Kb");
  EXPECT_STREQ(plain.replaceAll("<\\0>", "abcab"), "a<b>ca<b>");
  EXPECT_STREQ(plain.replaceAll("-", "\u00e9ab\u00e9"), "\u00e9a-\u00e9");
  CompiledRegExp empty("\\K");
  EXPECT_STREQ(empty.replaceAll("-", "a\u00e9"), "-a-\u00e9-");
  EXPECT_EQ(all_matches(empty, "-", "ab"), std::vector<std::string>{"-"});
}

// The interpreter's answer to one unanchored match call from offset 0, with the class's
// limits: the library's own match call without machine code.
int interpreter_call(const std::string &pattern, const std::string &text, int *vec)
{
  const char *error = nullptr;
  int offset = 0;
  pcre *re = pcre_compile(pattern.c_str(), PCRE_UTF8, &error, &offset, nullptr);
  if (!re)
    return PCRE_ERROR_NULL;
  pcre_extra limits{};
  limits.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  limits.match_limit = CompiledRegExp::kMatchLimit;
  limits.match_limit_recursion = CompiledRegExp::kMatchLimitRecursion;
  int rc = pcre_exec(re, &limits, text.data(), int(text.size()), 0, 0, vec, CompiledRegExp::kMatchVectorSize);
  pcre_free(re);
  return rc;
}

// Unanchored calls run as machine code; they must give what the interpreter gives: whether
// there is a match, and its groups (through extract with every group a rewrite can name).
// Backtracking verbs, \K, look-behind, back references, possessive and atomic forms, case
// folding beyond ASCII, recursion, and \C (which the library cannot translate) included.
TEST(CompiledRegExp, MachineCodeGivesTheInterpretersAnswers)
{
  const std::vector<std::string> patterns = {
      "status=5[0-9][0-9] .*ms", "(\\w+)=(\\w+)", "a*", "(a|ab)(c|bcd)(d*)", "(?:a|b)*c", "(a+)+b", "(.)\\1",
      "(?<=a)b", "a\\Kb", "\\K", "(?=ab\\K)", "(*COMMIT)abc", "a+(*SKIP)b|.", "a(*PRUNE)b|ac", "(*FAIL)|x",
      "a++b", "(?>a+)b", "(?i)\u00e9\u00c9", "(?i)\u0434+", "\\C", "^$", "(?m)^\\w+$", "(?s).+", "\\b\\w{3}\\b",
      "[^\\x00-\\x7f]+", "x*?y", "(a)?(b)?(c)?(d)?(e)?(f)?(g)?(h)?(i)?(j)?(k)?", "(?|(a)|(b))\\1", "(?(?=a)ab|cd)",
      "(a(?1)?b)", "\\d+(?!px)", ""};
  const std::vector<std::string> texts = {
      "", "ab", "abab aab", "abcd abcbcd", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "2026-12-17 [INFO] request id=12 user=bob status=503 took 120ms", "\u00e9\u00e9\u00c9 \u0414\u0434",
      "line1\nline2\n", "aacab acab", "12px 34 56px7", "cdab aabb", "xxy y", "\u00e9a\u00e9b", "xyzabc", "aaabc"};
  const char allGroups[] = "\\0|\\1|\\2|\\3|\\4|\\5|\\6|\\7|\\8|\\9";
  int compared = 0;
  for (const std::string &p : patterns)
  {
    CompiledRegExp re(p.c_str());
    ASSERT_TRUE(re.isCompiled()) << p << ": " << re.getCompileError();
    EXPECT_EQ(re.isJitCompiled(), p != "\\C") << p;
    for (const std::string &t : texts)
    {
      std::string where = "pattern '" + p + "' text '" + t + "'";
      int vec[CompiledRegExp::kMatchVectorSize];
      int rc = interpreter_call(p, t, vec);
      // Where the interpreter reaches a limit the machine code may still finish.
      if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT)
        continue;
      std::string expected;
      int pairs = rc == 0 ? CompiledRegExp::kMatchVectorPairs : rc;
      // A match or group that splits a character (\C) is no match for extract.
      bool splits = false;
      for (int n = 0; n < pairs; n++)
        for (int k = 0; k < 2 && vec[2 * n] >= 0; k++)
          splits = splits || (size_t(vec[2 * n + k]) < t.size() && (t[size_t(vec[2 * n + k])] & 0xC0) == 0x80);
      if (rc >= 0 && vec[1] >= vec[0] && !splits)
      {
        for (int n = 0; n < 10; n++)
        {
          if (n > 0)
            expected += "|";
          if (n >= pairs)
            break;
          if (vec[2 * n] >= 0)
            expected.append(t, size_t(vec[2 * n]), size_t(vec[2 * n + 1] - vec[2 * n]));
        }
      }
      EXPECT_EQ(re.partialMatch(t.c_str()), rc >= 0) << where;
      EXPECT_EQ(re.extract(allGroups, t.c_str()), expected) << where;
      compared++;
    }
  }
  EXPECT_GT(compared, int(patterns.size() * texts.size() * 9 / 10));
}

// The machine code has its own stack and counts the match limit its own way; where it stops,
// the interpreter answers, so a runaway match still ends as no match, never in a crash. It
// keeps no machine-stack frame per step, so it finishes subjects on which the interpreter
// reaches its recursion limit; the answer is the same on every call.
TEST(CompiledRegExp, MachineCodeKeepsTheLimits)
{
  CompiledRegExp re("(?:a|b)*c");
  CompiledRegExp backtrack("(a+)+b");
  ASSERT_TRUE(re.isJitCompiled());
  ASSERT_TRUE(backtrack.isJitCompiled());
  std::string text(2 * 1024 * 1024, 'a');
  EXPECT_FALSE(re.partialMatch(text.c_str()));
  EXPECT_EQ(re.replaceAll("-", text.c_str()), text);
  EXPECT_TRUE(all_matches(re, "-", text.c_str()).empty());
  text += "c";
  EXPECT_FALSE(re.partialMatch(text.c_str()));
  EXPECT_FALSE(re.fullMatch(text.c_str()));
  std::string as(40, 'a');
  EXPECT_FALSE(backtrack.partialMatch(as.c_str()));
  EXPECT_TRUE(backtrack.partialMatch("aaab"));

  std::string longer = std::string(3000, 'a') + "c";
  int vec[CompiledRegExp::kMatchVectorSize];
  EXPECT_EQ(interpreter_call("(?:a|b)*c", longer, vec), PCRE_ERROR_RECURSIONLIMIT);
  for (int i = 0; i < 3; i++)
  {
    EXPECT_TRUE(re.partialMatch(longer.c_str()));
    EXPECT_STREQ(re.replaceAll("-", longer.c_str()), "-");
    EXPECT_EQ(all_matches(re, "-", longer.c_str()), std::vector<std::string>{"-"});
  }
}

// \C takes one byte, also from inside a character. A match or a group that would split one
// ends the replacement or the iteration there, like the \K cases: the output stays UTF-8 and
// no search starts inside a character.
TEST(CompiledRegExp, SingleByteMatchNeverSplitsACharacter)
{
  CompiledRegExp byte("\\C");
  EXPECT_TRUE(byte.partialMatch("\u00e9"));
  EXPECT_STREQ(byte.replaceAll("-", "ab"), "--");
  EXPECT_STREQ(byte.replaceAll("-", "a\u00e9b"), "-\u00e9b");
  EXPECT_STREQ(byte.replaceFirst("-", "\u00e9b"), "\u00e9b");
  EXPECT_STREQ(byte.extract("<\\0>", "\U00028e95"), "");
  EXPECT_EQ(all_matches(byte, "\\0", "a\u00e9b"), std::vector<std::string>{"a"});

  CompiledRegExp pair("(\\C)\\C");
  EXPECT_STREQ(pair.replaceAll("[\\1]", "ab\u00e9"), "[a]\u00e9");
  EXPECT_STREQ(pair.extract("\\1", "\u00e9"), "");
  EXPECT_STREQ(pair.extract("\\0", "ab"), "ab");
}

TEST(CompiledRegExp, CloneCompilesAgainAndOwnsItsBuffer)
{
  CompiledRegExp re("(\\w)x");
  const char *first = re.replaceAll("\\1", "axbx");
  EXPECT_STREQ(first, "ab");
  CompiledRegExp copy(re);
  EXPECT_STREQ(copy.getPattern(), "(\\w)x");
  EXPECT_TRUE(copy.isCompiled());
  EXPECT_STREQ(copy.replaceAll("[\\1]", "cx"), "[c]");
  EXPECT_STREQ(re.replaceAll("\\1", "axbx"), "ab");
  CompiledRegExp broken("(");
  CompiledRegExp brokenCopy(broken);
  EXPECT_FALSE(brokenCopy.isCompiled());
  EXPECT_STREQ(brokenCopy.getPattern(), "(");
}
} // namespace
