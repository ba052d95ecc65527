/*
 * Checks the "regexp2" class mostly through scripts: a body runs with the class as R, and its
 * result, or the error it throws, is compared as text. Most behaviour sits in one table of cases
 * run by a single parameterized test. The last test uses the native object directly, without a VM,
 * for what scripts cannot pass, such as null text.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindRegexp2.h"

#include "script/stdlib/sdModulesTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using sdmodulestest::ModulesFixture;

class Regexp2Module : public ModulesFixture
{
protected:
  void SetUp() override
  {
    ModulesFixture::SetUp();
    bindmarlet::bind_regexp2(*mods);
  }

  // The value of a script body run with the class as R, or "ERROR: " and what it throws.
  std::string run(const std::string &body) { return runWithModule("regexp2", "R", body); }
};

// One table row: the test's name, the script body and the exact text of its result or error.
struct ScriptCase
{
  const char *name;
  const char *body;
  const char *expected;
};

class Regexp2Cases : public Regexp2Module, public ::testing::WithParamInterface<ScriptCase>
{
};

TEST_P(Regexp2Cases, Behaves)
{
  EXPECT_EQ(run(GetParam().body), GetParam().expected) << output();
}

// Some results need a second look. "a*" on "baab" first matches the empty string before the "b",
// which gives "[]", and the iteration ends there. A rewrite is cut at a lone backslash or a group
// the pattern lacks, so "<\1\2>" on "3" gives "<3" without the closing bracket. multiExtract
// converts its arguments: 12345 has five digits, hence five times "7". "ab", a zero byte and "cd"
// have length 5, yet "cd" is not found, since matching stops at the zero.
const ScriptCase MEMBER_CASES[] = {
  {"MatchAndFullmatch", R"S(let r = R("b+")
return [r.match("abbbc"), r.fullmatch("abbbc"), r.match("bbb"), r.fullmatch("bbb"), r.match("ac")])S",
   "[true, false, true, true, false]"},
  {"ReplaceSwapsGroupsInEveryMatch", R"S(let r = R("(\\w+)=(\\w+)")
return [r.replace("\\2=\\1", "a=1, b=2"), r.replace("\\2=\\1", "none here")])S",
   R"S(["1=a, 2=b", "none here"])S"},
  {"MultiExtractInTextOrder", R"S(return R("<(\\w+)>").multiExtract("\\1", "<a> x <bc> <d>"))S", R"S(["a", "bc", "d"])S"},
  {"MultiExtractStopsAfterEmptyMatch", R"S(return R("a*").multiExtract("[\\0]", "baab"))S", R"S(["[]"])S"},
  {"RewriteCutAtLoneBackslashOrMissingGroup", R"S(let r = R("(\\d)")
return [r.multiExtract("<\\1\\", "1 2"), r.multiExtract("<\\1\\2>", "3"), r.replace("<\\1\\", "1 2")])S",
   R"S([["<1", "<2"], ["<3"], "<1 <2"])S"},
  {"MultiExtractConvertsArguments", R"S(return [R("\\d").multiExtract(7, 12345), R("3").multiExtract("\\0", 12345)])S",
   R"S([["7", "7", "7", "7", "7"], ["3"]])S"},
  {"BadPatternMakesAnInstanceThatMatchesNothing", R"S(let r = R("(")
return [r.match("("), r.fullmatch(""), r.replace("x", "(a"), r.multiExtract("x", "(a"), r.pattern()])S",
   R"S([false, false, "(a", [], "("])S"},
  {"PatternIsKeptUnchanged", R"S(return R("a\\d+ é").pattern())S", R"S("a\d+ é")S"},
  {"InvalidUtf8SubjectMatchesNothing", R"S(let r = R(".")
let bad = "a".slice(0, 0) + "\xff"
return [r.match(bad), r.multiExtract("\\0", bad), r.replace("-", bad) == bad])S",
   R"S([false, [], true])S"},
  // A script string may hold zero bytes; the match reads it up to the first, as the other
  // methods do, and what follows (a match, an invalid byte) is left out.
  {"TextEndsAtItsFirstZeroByte", R"S(let nul = (0).tochar()
let s = "ab" + nul + "cd"
let t = nul + "\xff"
return [s.len(), R("cd").match(s), R("b").match(s), R("ab").fullmatch(s), R("^$").match(t), R("^$").fullmatch(t),
  R("").match("\xff")])S",
   R"S([5, false, true, true, true, true, false])S"},
  {"TypeofAndTostring", R"S(let r = R("x")
return [typeof r, r.tostring().slice(0, 11), r instanceof R, typeof R])S",
   R"S(["regexp2", "regexp2 (0x", true, "class"])S"},
  {"CloneMatchesLikeItsSourceWithItsOwnBuffer", R"S(local r = R("(\\w)x")
let c = clone r
let a = r.replace("\\1", "axbx")
let b = c.replace("[\\1]", "cx")
r = null
return [a, b, c.match("zx"), c.pattern(), c.multiExtract("\\1", "ax bx")])S",
   R"S(["ab", "[c]", true, "(\w)x", ["a", "b"]])S"},
  {"WeakrefToInstance", R"S(let r = R("x")
let w = r.weakref()
return [typeof w, w.ref() == r])S",
   R"S(["weakref", true])S"},
  {"InstanceWithoutNativeObjectExtractsNothing", R"S(return R.instance().multiExtract("\\0", "abc"))S", "[]"},
  {"NonStringArgumentRefused", R"S(return R("x").match(5))S", "ERROR: Wrong argument type, expected 'string', got 'integer'"},
  {"NonStringPatternRefused", R"S(return R(5))S", "ERROR: Wrong argument type, expected 'string', got 'integer'"},
  {"NonStringRewriteRefused", R"S(return R("x").replace(1, "x"))S",
   "ERROR: Wrong argument type, expected 'string', got 'integer'"},
  {"ReceiverWithoutNativeObjectRefused", R"S(return R.instance().match("x"))S",
   "ERROR: wrong type (regexp2 expected, got regexp2)"},
  {"ForeignReceiverRefused", R"S(return R("x").pattern.call(5))S", "ERROR: wrong type (regexp2 expected, got integer)"},
  {"ForeignReceiverOfMultiExtractRefused", R"S(return R("x").multiExtract.call({}, "a", "b"))S",
   "ERROR: Wrong argument type, expected 'regexp2', got 'table'"},
  {"MissingMemberFails", R"S(return R("x").search)S", "ERROR: the index 'search' (type='string') does not exist"},
};
// The row's name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Members, Regexp2Cases, ::testing::ValuesIn(MEMBER_CASES),
                         [](const ::testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.name); });

// The VM checks each member's parameter count before the native runs.
TEST_F(Regexp2Module, WrongArgumentCountsAreRefused)
{
  for (const char *call : {"R()S", "R(\"a\", \"b\")S", "R(\"a\").match()S", "R(\"a\").fullmatch(\"a\", \"b\")S",
                           "R(\"a\").replace(\"a\")S", "R(\"a\").multiExtract(\"a\")S", "R(\"a\").pattern(1)S"})
    EXPECT_EQ(run(std::string("return ") + call).compare(0, 7, "ERROR: "), 0) << call;
}

// A second registration leaves the first; the export is the class itself.
TEST_F(Regexp2Module, RegisteredOncePerVm)
{
  // SetUp has already registered the module, so this is the second time. R is still equal to what
  // require returns and still matches.
  bindmarlet::bind_regexp2(*mods);
  EXPECT_EQ(run("return [require(\"regexp2\") == R, R(\"a\").match(\"cat\")]"), "[true, true]") << output();
}

// Covers the native side alone, including the null arguments that the bound methods refuse before
// they get here.
TEST(RegExpNative, ForEachMatchHandsEveryMatchToTheCallback)
{
  bindmarlet::RegExp re("(\\d+)");
  std::vector<std::string> seen;
  // Each item is copied into a std::string, because the pointer is valid only during the call.
  re.forEachMatch("<\\1>", "a1b22c333", [&](const char *s) { seen.push_back(s); });
  EXPECT_EQ(seen, (std::vector<std::string>{"<1>", "<22>", "<333>"}));
  // An empty callback must make the call return at once; reaching it with a match would throw.
  re.forEachMatch("x", "1", {});
  EXPECT_EQ(re.replace(nullptr, "a"), nullptr);
  EXPECT_EQ(re.replace("a", nullptr), nullptr);
  EXPECT_FALSE(re.match(nullptr));
  EXPECT_FALSE(re.fullmatch(nullptr));
  // The default constructor passes a null pattern, which reads back as an empty string and not as
  // null.
  EXPECT_STREQ(bindmarlet::RegExp().pattern(), "");
}
} // namespace
