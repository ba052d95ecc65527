// The graph's limits, passes, loops, shutdown, pool and leak-safety, through fixtures of
// testdata/frp and host-made graphs.
#include "prog/daruRoda/marlet/frp/frpTestUtil.h"

#include <gtest/gtest.h>

namespace
{
using frptest::FrpFixture;

int count_lines_starting(const LogCapture &log, const std::string &prefix)
{
  int n = 0;
  for (const LogCapture::Line &line : log.lines())
    if (line.text.compare(0, prefix.size(), prefix) == 0)
      n++;
  return n;
}

TEST_F(FrpFixture, SubscriberLimitsDropTheQueue)
{
  LogCapture log;
  EXPECT_EQ(runFixture("limits"), frptest::fixture_text("limits.expected"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "[FRP] subscribers queue dump (201 functions):")) << log.text();
  // The 201 dropped calls, then the 2001st call (the running batch) and an empty queue.
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "[FRP] subscribers queue dump (1 functions):"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "[FRP] subscribers queue dump (0 functions):"));
  EXPECT_EQ(count_lines_starting(log, "* "), 201 + 1);
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "* (limits.mrl:17) ($D/limits.mrl:17), value = 1") ||
              log.contains("limits.mrl:17), value = 1"))
      << log.text().substr(0, 500);
}

TEST_F(FrpFixture, RecalculationPasses)
{
  LogCapture log;
  EXPECT_EQ(runFixture("passes"), frptest::fixture_text("passes.expected"));
  std::string text = log.text();
  EXPECT_NE(text.find("invalidated during recalc of"), std::string::npos) << text;
}
} // namespace

namespace
{
// The finding lines of the nested-observable check, call stacks cut off.
std::vector<std::string> nested_findings(const LogCapture &log)
{
  std::vector<std::string> out;
  for (const LogCapture::Line &line : log.lines())
    if (line.code == LOGLEVEL_ERR && line.text.compare(0, 6, "[FRP] ") == 0)
    {
      std::string text = line.text;
      size_t stack = text.find("\nCALLSTACK");
      if (stack == std::string::npos)
        stack = text.find("\n", text.find("path = "));
      out.push_back(text.substr(0, stack));
    }
  return out;
}

TEST_F(FrpFixture, NestedObservableCheckReportsMessagesAndPaths)
{
  LogCapture log;
  EXPECT_EQ(runFixture("nested"), frptest::fixture_text("nested.expected"));
  std::vector<std::string> findings = nested_findings(log);
  std::string all;
  for (const std::string &f : findings)
    all += f + "\n--\n";
  all = normalize(all);
  EXPECT_EQ(all, expected("nested.log.expected", all));
}
} // namespace

namespace
{
TEST_F(FrpFixture, StaleBaseObjectRefusesAndIsNeverReused)
{
  EXPECT_EQ(runFixture("stale"), frptest::fixture_text("stale.expected"));
}

TEST_F(FrpFixture, GraphChangesDuringUpdateLeaveNoMarks)
{
  LogCapture log;
  EXPECT_EQ(runFixture("graphchange"), frptest::fixture_text("graphchange.expected"));
  EXPECT_TRUE(log.contains("changed during recalc of")) << log.text();
  EXPECT_FALSE(log.contains("already marked")) << log.text();
}

} // namespace
