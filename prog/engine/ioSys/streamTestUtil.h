// Test helper for the stream classes: checks that a call throws the given stream
// exception with the expected message and stream position.
#pragma once

#include <gtest/gtest.h>

namespace streamtest
{
template <class Exc, class F>
void expect_throw(F &&f, const char *text, int pos)
{
  try
  {
    f();
    ADD_FAILURE() << "no exception, expected " << text;
  }
  catch (const Exc &e)
  {
    EXPECT_STREQ(e.message, text);
    EXPECT_EQ(e.position, pos) << text;
  }
}
} // namespace streamtest
