/*
 * Checks wildcard_match in three ways: hand-picked cases with null arguments among them, a long
 * text that would expose runaway backtracking, and every pairing of two lists judged by Python's
 * fnmatchcase. The last sends its pairs to one Python process and matches the answers back by
 * position, so it needs a working Python.
 */
#include "prog/engine/ioSys/wildcardMatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testUtil.h"

namespace
{
TEST(WildcardMatch, EdgeCases)
{
  EXPECT_TRUE(wildcard_match("*", ""));
  EXPECT_TRUE(wildcard_match("a?c", "abc"));
  EXPECT_FALSE(wildcard_match("a?c", "ac"));
  EXPECT_TRUE(wildcard_match("*.blk", "x.blk"));
  EXPECT_TRUE(wildcard_match("*.blk", ".blk"));
  EXPECT_FALSE(wildcard_match("*.blk", "x.BLK"));
  EXPECT_TRUE(wildcard_match("[", "["));
  EXPECT_FALSE(wildcard_match("[", "a"));
  EXPECT_TRUE(wildcard_match("a*/b", "a/x/b")) << "'/' is an ordinary character";
  EXPECT_FALSE(wildcard_match(nullptr, "a"));
  EXPECT_FALSE(wildcard_match("a", nullptr));
}

TEST(WildcardMatch, ManyStarsStayFast)
{
  // The text has no 'b', so the last star retries at each remaining character before the match
  // fails. No time is measured: a matcher that also retried the earlier stars would practically
  // never finish.
  std::string text(4000, 'a');
  EXPECT_FALSE(wildcard_match("*a*a*a*a*a*a*a*a*a*a*b", text.c_str()));
}

// Python's fnmatchcase with '[' escaped (there are no character classes here) is the oracle.
TEST(WildcardMatch, AgreesWithPythonFnmatch)
{
  const std::vector<std::string> patterns = {"",      "*",   "?",     "**",    "*.*",   "*.blk", "a*",   "*a",
                                             "a*b",   "a?b", "?*?",   "*a*b*", "a**b",  "[ab]",  "[",    "*[*",
                                             "x.bl?", "*/*", "a*a*a", "?.*",   "*?*?*", "]",     "a\\*", "*.b*k"};
  const std::vector<std::string> texts = {"",     "a",    "b", "ab",    "aab",  "abb",   "a.blk", ".blk", "x.BLK",
                                          "[ab]", "a",    "[", "x[y",   "d/e",  "x.blk", "aaa",   "a.b",  "ba",
                                          "a\\b", "a\\*", "]", "a.bak", "abab", "a*b",   "a?b"};
  std::string input;
  // The comparison loop below must nest the same way, since answers carry no labels. Tab and
  // newline are separators, so neither list may contain them.
  for (auto &p : patterns)
    for (auto &t : texts)
      input += p + "\t" + t + "\n";
  auto res = testutil::run_python(R"(
import sys, fnmatch
out = []
for line in sys.stdin.read().split('\n'):
    if '\t' not in line:
        continue
    p, t = line.split('\t')
    out.append('1' if fnmatch.fnmatchcase(t, p.replace('[', '[[]')) else '0')
print(''.join(out))
)",
                                  {}, input);
  ASSERT_EQ(res.exitCode, 0);
  size_t k = 0;
  for (auto &p : patterns)
    for (auto &t : texts)
    {
      // Stops at short script output instead of indexing past its end.
      ASSERT_LT(k, res.out.size());
      EXPECT_EQ(wildcard_match(p.c_str(), t.c_str()), res.out[k] == '1') << "pattern '" << p << "' text '" << t << "'";
      k++;
    }
}
} // namespace
