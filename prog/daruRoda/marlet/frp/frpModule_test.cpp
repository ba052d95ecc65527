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
