// Code generation: scripts compiled from source and run, and the shapes of the code.
#include "script/compiler/codeGen.h"

#include <gtest/gtest.h>

#include "script/compiler/codeGenTestUtil.h"

namespace
{
struct RunCase
{
  const char *name;
  const char *source;
  const char *expected;
};

const RunCase kRunCases[] = {
    {"Empty", "", ""},
    {"Print", "print(1, \"a\", 2.5, true, null)", "1 a 2.5 true null\n"},
    {"LocalsAndArithmetic", "local a = 7\nlocal b = 3\nprint(a + b, a - b, a * b, a / b, a % b, -a / 2, -a % 3)",
     "10 4 21 2 1 -3 -1\n"},
    {"AddImmediateKeepsOperandOrder", "local s = \"x\"\nprint(5 + s, s + 5)", "5x x5\n"},
    {"SubImmediateOfStringFails", "local s = \"x\"\nprint(s - 5)", "<error: arith op - on between 'string' and 'integer'>"},
    {"IfElse", "local x = 3\nif (x > 2) { print(\"big\") } else { print(\"small\") }\nif (x < 2) { print(\"a\") } else { print(\"b\") }",
     "big\nb\n"},
    {"WhileBreakContinue",
     "local i = 0\nlocal s = 0\nwhile (true) { i++\n if (i % 2 == 0) continue\n if (i > 9) break\n s += i }\nprint(s)",
     "25\n"},
    {"ForLoop", "local s = 0\nfor (local i = 0; i < 10; i++) s += i\nprint(s)", "45\n"},
    {"ForModifierShortCircuit", "local x = 0\nlocal a = 0\nfor (local i = 0; i < 3; i++, x = a || 7) a = 0\nprint(x)",
     "7\n"},
    {"ForModifierTernary", "local n = 0\nfor (local i = 0; i < 5; i = i < 2 ? i + 1 : i + 2) n++\nprint(n)", "4\n"},
    {"ForParamCondition", "function f(c) { local n = 0\n for (; c; c = false) n++\n return n }\nprint(f(true), f(false))",
     "1 0\n"},
    {"DoWhile", "local i = 0\ndo { i += 3 } while (i < 10)\nprint(i)", "12\n"},
    {"Functions", "function add(a, b = 10) { return a + b }\nprint(add(1, 2), add(5))", "3 15\n"},
    {"Closures",
     "function counter() { local n = 0\n return function() { n++\n return n } }\nlocal c = counter()\nc()\nc()\nprint(c())",
     "3\n"},
    {"TablesAndArrays", "local t = {a = 1, b = \"x\"}\nt.c <- 3\nlocal a = [1, 2, t.c]\nprint(t.a, t.b, a[2], a[0] + a[1])",
     "1 x 3 3\n"},
    {"Foreach", "local s = 0\nforeach (i, v in [10, 20, 30]) s += i * v\nprint(s)", "80\n"},
    {"TryCatchThrow", "try { throw \"boom\" } catch (e) { print(\"caught\", e) }", "caught boom\n"},
    {"Constants", "const A = 1 + 2 * 3\nconst B = \"ab\" + \"cd\"\nconst C = 7 / 2\nprint(A, B, C)", "7 abcd 3\n"},
    {"Enums", "enum E { X = 1, Y = \"y\" }\nprint(E.X, E.Y)", "1 y\n"},
    {"Classes",
     "class P { x = 0\n constructor(v) { this.x = v }\n function get() { return this.x } }\nlocal p = P(4)\nprint(p.get())",
     "4\n"},
    {"TailCallsDeep",
     "function loop(n, acc) { if (n == 0) return acc\n return loop(n - 1, acc + 1) }\nprint(loop(1000000, 0))", "1000000\n"},
};

class Runs : public ::testing::TestWithParam<RunCase>
{
};
} // namespace

TEST_P(Runs, PrintsWhatTheScriptComputes)
{
  cgtest::Runner r;
  EXPECT_EQ(r.run(GetParam().source), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Runs, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

TEST(CodeShape, EmptySourceReturnsNull)
{
  cgtest::Runner r;
  EXPECT_EQ(r.words(""), "RETURN 255 0 0 0");
}
