#include "script/stdlib/sdStreamTestUtil.h"

namespace
{
using streamtest::ScriptVm;

TEST(SdBlob, SmokeRuns)
{
  ScriptVm s;
  EXPECT_SCRIPT(s, "local b = blob(4)\nreturn b.len()", "4");
}
} // namespace
