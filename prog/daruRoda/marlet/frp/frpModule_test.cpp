/*
 * Runs script fixtures against stored expected text and checks that changing a Watched from a
 * second script thread fails.
 */
#include "prog/daruRoda/marlet/frp/frpTestUtil.h"

#include <gtest/gtest.h>

namespace
{
using frptest::fixture_text;
using frptest::FrpFixture;

TEST_F(FrpFixture, MembersAnswerWithTheirResultsAndMessages)
{
  EXPECT_EQ(runFixture("members"), fixture_text("members.expected"));
}

TEST_F(FrpFixture, PropagationFollowsDeferredAndImmediateSettings)
{
  EXPECT_EQ(runFixture("propagation"), fixture_text("propagation.expected"));
}

} // namespace

namespace
{
TEST_F(FrpFixture, ChangesFromAnotherScriptThreadAreRefused)
{
  // The thread returns the caught error text; the trailing 1 shows that the refused set() left the
  // value alone.
  EXPECT_EQ(run("let w = frp.Watched(1)\nlet t = newthread(function() {\n  try {\n    w.set(5)\n    return \"set\"\n"
                "  } catch (e) {\n    return e\n  }\n})\nreturn [t.call(), w.get()]"),
            "[\"Invalid VM\", 1]");
}
} // namespace
