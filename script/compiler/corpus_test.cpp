// The corpus in testdata/marlet: every statement, expression, declaration, directive,
// import and docstring form, each source beside the dump its tree must give.
#include <gtest/gtest.h>

#include <string>

#include "script/compiler/parserTestUtil.h"
#include "testing/testUtil.h"

namespace
{
class MarletCorpus : public ::testing::TestWithParam<const char *>
{
};
} // namespace

TEST_P(MarletCorpus, TreeDumpMatchesTheDerivedOne)
{
  std::string base = testutil::source_dir() + "/testdata/marlet/" + GetParam();
  std::string src = testutil::read_file(base + ".mrl");
  std::string expected = testutil::read_file(base + ".dump");
  ASSERT_FALSE(src.empty()) << base;
  ASSERT_FALSE(expected.empty()) << base;
  std::string name = std::string(GetParam()) + ".mrl";
  parsetest::ParseResult r = parsetest::parse(src, true, true, 0x14, name.c_str());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reports.size(), 0u) << (r.reports.empty() ? "" : r.reports[0].message);
  EXPECT_EQ(r.dump, expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, MarletCorpus,
                         ::testing::Values("statements", "expressions", "declarations", "imports", "functions", "literals",
                                           "loops", "misc", "more"));
