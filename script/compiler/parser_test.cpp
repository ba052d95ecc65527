#include "script/compiler/parser.h"

#include <gtest/gtest.h>

#include "script/compiler/parserTestUtil.h"

using parsetest::parse;

TEST(ParserSmoke, Prints)
{
  auto r = parse("local x = 1 + 2 * 3\nfunction f(a, b = 2) { return a ?? b }\nif (x) foo(x)\nelse { bar() }\n");
  printf("%s\n%s\n", r.dump.c_str(), r.error.c_str());
}
