// Closure hoisting: the rewritten trees (as tree dumps derived by hand), the stop rule,
// the numbering of the new locals, and whole programs printing the same either way.
#include <gtest/gtest.h>

#include <string>

#include "script/compiler/closureHoisting.h"
#include "script/compiler/codeGenTestUtil.h"
#include "script/compiler/parserTestUtil.h"
#include "script/vm/closureStream.h"
#include "script/vm/svmApi.h"
#include "testing/testUtil.h"

namespace
{
// The same bit serves as the parser's option word in dump and as the VM option bit in run_with.
constexpr uint64_t kHoist = SDCompilation::COMPILER_OPTION_CLOSURE_HOISTING;

// A failed parse is recorded with EXPECT, so the test goes on and compares whatever dump the
// helper returned; the parse error then shows up as a failure of its own beside the mismatch.
std::string dump(const std::string &src, uint64_t options)
{
  parsetest::ParseResult r = parsetest::parse(src, false, false, 0x14, "test.mrl", options);
  EXPECT_TRUE(r.ok) << r.error;
  return r.dump;
}

// One source and the exact dump it must have with the option on. A null expected text asks for the
// same dump with the option on as with it off, which is how the cases that must not move are
// written.
struct HoistCase
{
  const char *what;
  const char *source;
  const char *expected; // null: the tree stays as parsed
};

// OptionBitClearLeavesTheTree reads the first entry by its index, so that place must keep a source
// whose function does move. In the expected dumps a moved function keeps its own name, such as
// 'inner' or '(test.mrl:2)'; only the local that holds it is called $chN.
const HoistCase kCases[] = {
    {"an inner function declared by statement moves to the root, its uses follow",
     "function outer() {\n"
     "  function inner() { return 1 }\n"
     "  return inner\n"
     "}\n",
     "Block isRoot = 1, isBody = 0\n"
     "|-VarDecl 'let', name = '$ch0', type = 'any'\n"
     "|   Initializer\n"
     "|     DeclExpr\n"
     "|       FunctionDecl name = 'inner', resultType = 'any'\n"
     "|       |-Parameters count = 0\n"
     "|       `-Body\n"
     "|           Block isRoot = 0, isBody = 1\n"
     "|             ReturnStatement\n"
     "|               LiteralExpr LK_INT 1\n"
     "`-VarDecl 'let', name = 'outer', type = 'any'\n"
     "    Initializer\n"
     "      DeclExpr\n"
     "        FunctionDecl name = 'outer', resultType = 'any'\n"
     "        |-Parameters count = 0\n"
     "        `-Body\n"
     "            Block isRoot = 0, isBody = 1\n"
     "            |-VarDecl 'let', name = 'inner', type = 'any'\n"
     "            |   Initializer\n"
     "            |     Id '$ch0'\n"
     "            `-ReturnStatement\n"
     "                Id '$ch0'\n"},
    {"a function reading a local of its parent stays",
     "function f() {\n  local x = 1\n  return function() { return x }\n}\n", nullptr},
    {"a function reading a parameter of its parent stays", "function f(p) {\n  return function() { return p }\n}\n", nullptr},
    {"functions at the root and methods stay",
     "function top() { return 1 }\nclass C {\n  function m() { return 2 }\n}\n", nullptr},
    {"a function using a local of its grandparent moves into the grandparent's body",
     "function f() {\n"
     "  local x = 1\n"
     "  function g() {\n"
     "    return function() { return x }\n"
     "  }\n"
     "  return g\n"
     "}\n",
     "Block isRoot = 1, isBody = 0\n"
     "  VarDecl 'let', name = 'f', type = 'any'\n"
     "    Initializer\n"
     "      DeclExpr\n"
     "        FunctionDecl name = 'f', resultType = 'any'\n"
     "        |-Parameters count = 0\n"
     "        `-Body\n"
     "            Block isRoot = 0, isBody = 1\n"
     "            |-VarDecl 'local', name = 'x', type = 'any'\n"
     "            |   Initializer\n"
     "            |     LiteralExpr LK_INT 1\n"
     "            |-VarDecl 'let', name = '$ch0', type = 'any'\n"
     "            |   Initializer\n"
     "            |     DeclExpr\n"
     "            |       FunctionDecl name = '(test.mrl:4)', resultType = 'any'\n"
     "            |       |-Parameters count = 0\n"
     "            |       `-Body\n"
     "            |           Block isRoot = 0, isBody = 1\n"
     "            |             ReturnStatement\n"
     "            |               Id 'x'\n"
     "            |-VarDecl 'let', name = 'g', type = 'any'\n"
     "            |   Initializer\n"
     "            |     DeclExpr\n"
     "            |       FunctionDecl name = 'g', resultType = 'any'\n"
     "            |       |-Parameters count = 0\n"
     "            |       `-Body\n"
     "            |           Block isRoot = 0, isBody = 1\n"
     "            |             ReturnStatement\n"
     "            |               Id '$ch0'\n"
     "            `-ReturnStatement\n"
     "                Id 'g'\n"},
    {"a function inside a method moves, the method stays",
     "class C {\n  function m() { return function() { return 3 } }\n}\n",
     "Block isRoot = 1, isBody = 0\n"
     "|-VarDecl 'let', name = '$ch0', type = 'any'\n"
     "|   Initializer\n"
     "|     DeclExpr\n"
     "|       FunctionDecl name = '(test.mrl:2)', resultType = 'any'\n"
     "|       |-Parameters count = 0\n"
     "|       `-Body\n"
     "|           Block isRoot = 0, isBody = 1\n"
     "|             ReturnStatement\n"
     "|               LiteralExpr LK_INT 3\n"
     "`-VarDecl 'let', name = 'C', type = 'any'\n"
     "    Initializer\n"
     "      DeclExpr\n"
     "        ClassDecl\n"
     "        |-Key: <anonymous>\n"
     "        `-Members\n"
     "            DeclExpr\n"
     "              FunctionDecl name = 'm', resultType = 'any'\n"
     "              |-Parameters count = 0\n"
     "              `-Body\n"
     "                  Block isRoot = 0, isBody = 1\n"
     "                    ReturnStatement\n"
     "                      Id '$ch0'\n"},
    {"a function expression assigned to a local moves, the local keeps its name",
     "function f() {\n  local g = function() { return 1 }\n  return g\n}\n",
     "Block isRoot = 1, isBody = 0\n"
     "|-VarDecl 'let', name = '$ch0', type = 'any'\n"
     "|   Initializer\n"
     "|     DeclExpr\n"
     "|       FunctionDecl name = '(test.mrl:2)', resultType = 'any'\n"
     "|       |-Parameters count = 0\n"
     "|       `-Body\n"
     "|           Block isRoot = 0, isBody = 1\n"
     "|             ReturnStatement\n"
     "|               LiteralExpr LK_INT 1\n"
     "`-VarDecl 'let', name = 'f', type = 'any'\n"
     "    Initializer\n"
     "      DeclExpr\n"
     "        FunctionDecl name = 'f', resultType = 'any'\n"
     "        |-Parameters count = 0\n"
     "        `-Body\n"
     "            Block isRoot = 0, isBody = 1\n"
     "            |-VarDecl 'local', name = 'g', type = 'any'\n"
     "            |   Initializer\n"
     "            |     Id '$ch0'\n"
     "            `-ReturnStatement\n"
     "                Id 'g'\n"},
    // Functions standing inside constants stay: the constant evaluator cannot see a
    // local made for them.
    {"a const function stays", "function f() {\n  const function k() { return 1 }\n  return k()\n}\n", nullptr},
    {"a function in a const initializer stays", "function f() {\n  const K = function() { return 1 }\n  return K\n}\n",
     nullptr},
    {"a function in an inline const operand stays", "function f() {\n  return const(function() { return 2 })\n}\n", nullptr},
    {"a function nested in a const function stays",
     "function f() {\n  const function k() { return function() { return 1 } }\n  return k\n}\n", nullptr},
};
} // namespace

// Both dumps are taken for every case, though the one with the option off is compared only where
// no expected text is given. The label is printed on a mismatch, since the loop runs the whole
// table inside a single test.
TEST(ClosureHoisting, RewritesTheTreeAsDerived)
{
  for (const HoistCase &c : kCases)
  {
    std::string off = dump(c.source, 0);
    std::string on = dump(c.source, kHoist);
    EXPECT_EQ(on, c.expected ? c.expected : off) << c.what;
  }
}

// The first check shows that the parser alone makes no $ch name. The second sets the other bits of
// the option word and leaves only this one clear, so the tree must stay as parsed whatever else is
// switched on.
TEST(ClosureHoisting, OptionBitClearLeavesTheTree)
{
  std::string off = dump(kCases[0].source, 0);
  EXPECT_EQ(off.find("$ch"), std::string::npos);
  EXPECT_EQ(dump(kCases[0].source, ~kHoist), off);
}

TEST(ClosureHoisting, NamesAreNumberedAcrossIterations)
{
  // g moves first; the function using g can only move once its use names the root's
  // $ch0, on the second iteration, and takes the next number.
  const char *src = "function f() {\n"
                    "  function g() { return 1 }\n"
                    "  return function() { return g() }\n"
                    "}\n";
  // In the first round g uses no outer name, so its level is 2 and it lands in the root at index
  // 0, while the returned function finds g at level 1 and stays. After the remap it calls $ch0,
  // which the second round finds at level 2. The statement of f then stands at index 1, so $ch1 is
  // inserted between $ch0 and f.
  const char *expected = "Block isRoot = 1, isBody = 0\n"
                         "|-VarDecl 'let', name = '$ch0', type = 'any'\n"
                         "|   Initializer\n"
                         "|     DeclExpr\n"
                         "|       FunctionDecl name = 'g', resultType = 'any'\n"
                         "|       |-Parameters count = 0\n"
                         "|       `-Body\n"
                         "|           Block isRoot = 0, isBody = 1\n"
                         "|             ReturnStatement\n"
                         "|               LiteralExpr LK_INT 1\n"
                         "|-VarDecl 'let', name = '$ch1', type = 'any'\n"
                         "|   Initializer\n"
                         "|     DeclExpr\n"
                         "|       FunctionDecl name = '(test.mrl:3)', resultType = 'any'\n"
                         "|       |-Parameters count = 0\n"
                         "|       `-Body\n"
                         "|           Block isRoot = 0, isBody = 1\n"
                         "|             ReturnStatement\n"
                         "|               CallExpr\n"
                         "|                 Callee\n"
                         "|                   Id '$ch0'\n"
                         "`-VarDecl 'let', name = 'f', type = 'any'\n"
                         "    Initializer\n"
                         "      DeclExpr\n"
                         "        FunctionDecl name = 'f', resultType = 'any'\n"
                         "        |-Parameters count = 0\n"
                         "        `-Body\n"
                         "            Block isRoot = 0, isBody = 1\n"
                         "            |-VarDecl 'let', name = 'g', type = 'any'\n"
                         "            |   Initializer\n"
                         "            |     Id '$ch0'\n"
                         "            `-ReturnStatement\n"
                         "                Id '$ch1'\n";
  EXPECT_EQ(dump(src, kHoist), expected);
}

TEST(ClosureHoisting, StopsWhenNamesAndCandidatesReach256)
{
  // Six functions each holding one movable function; the root declares the six plus
  // the given number of locals.
  auto source = [](int locals)
  {
    std::string s;
    for (int i = 0; i < locals; i++)
      s += "local v" + std::to_string(i) + " = 0\n";
    // A function statement adds one name to the root, because its local and its function node
    // record the same name. The function it returns uses no outer name and so counts as one
    // candidate.
    for (int i = 0; i < 6; i++)
      s += "function f" + std::to_string(i) + "() { return function() { return 1 } }\n";
    return s;
  };
  // The sum meets the limit exactly, so the loop ends before any move and the dump equals the one
  // with the option off.
  std::string at256 = source(244); // 250 names + 6 candidates
  EXPECT_EQ(dump(at256, kHoist), dump(at256, 0));
  // One local fewer gives 255, just below the limit. The six moves take the numbers 0 to 5; the
  // root then has 255 names and no candidate is left, so a $ch6 would mean an unexpected seventh
  // move.
  std::string at255 = source(243); // 249 names + 6 candidates
  std::string moved = dump(at255, kHoist);
  EXPECT_NE(moved.find("name = '$ch5'"), std::string::npos);
  EXPECT_EQ(moved.find("name = '$ch6'"), std::string::npos);
}

namespace
{
// A new runner for every run keeps the two sides of a comparison apart. The option must be set
// before run, as it acts while the source is being compiled.
std::string run_with(const std::string &src, bool hoist)
{
  cgtest::Runner r;
  svm_set_option_bits(r.vm, kHoist, hoist);
  return r.run(src);
}

// Checks a proto and then, depth first, the protos nested in it, handing down the enclosing proto
// as the parent; the outermost one has none. The first failure ends the walk.
bool tree_validates(const SDFunctionProto *p, const SDFunctionProto *parent = nullptr)
{
  if (!validate_proto(p, parent))
    return false;
  for (uint32_t k = 0; k < p->functionCount; k++)
    if (!tree_validates(p->functions[k].proto, p))
      return false;
  return true;
}

// The parameter is the bare name of a script in the run folder; the test adds the folder and the
// .mrl ending.
class HoistingDifferential : public ::testing::TestWithParam<const char *>
{
};
} // namespace

TEST_P(HoistingDifferential, PrintsTheSameWithAndWithoutHoisting)
{
  std::string src = testutil::read_file(testutil::source_dir() + "/testdata/marlet/run/" + GetParam() + ".mrl");
  // An empty source could print nothing on both sides and pass the comparison, so the test stops
  // here if no script text was read.
  ASSERT_FALSE(src.empty());
  std::string hoisted = run_with(src, true);
  // Both sides could fail with the same error text and still be equal, so the hoisted output is
  // first searched for an error mark.
  EXPECT_EQ(hoisted.find("<error"), std::string::npos) << hoisted;
  EXPECT_EQ(hoisted, run_with(src, false));

  // Equal output does not show that the bytecode is well formed, so the script is compiled once
  // more with the option on and its whole proto tree is validated without running it.
  cgtest::Runner r;
  svm_set_option_bits(r.vm, kHoist, true);
  ValueRef proto;
  std::string error;
  ASSERT_TRUE(r.compile(src, proto, error)) << error;
  EXPECT_TRUE(tree_validates(proto.value.proto));
}

INSTANTIATE_TEST_SUITE_P(Programs, HoistingDifferential,
                         ::testing::Values("arith", "loops", "classes", "functions", "tailcalls"));

TEST(ClosureHoisting, MovedProgramsRunAlike)
{
  // In order: a move to the root, a move to a grandparent whose local is read, a move that needs a
  // second round, a move out of a method, a const function that stays, and a function written in a
  // loop body that moves out past the loop.
  const char *const programs[] = {
      "function outer() {\n  function inner() { return 1 }\n  return inner\n}\nprint(outer()())",
      "function f() {\n  local x = 5\n  function g() { return function() { return x * 2 } }\n  return g()()\n}\nprint(f())",
      "function f() {\n  function g() { return 1 }\n  return function() { return g() + 1 }\n}\nprint(f()())",
      "class C {\n  function m() { return function(a) { return a + 3 } }\n}\nprint(C().m()(4))",
      "function f() {\n  const function k() { return 7 }\n  return k()\n}\nprint(f())",
      "function f() {\n  for (local i = 0; i < 2; i++) { local h = function() { return 9 }\n print(h()) }\n}\nf()",
  };
  for (const char *p : programs)
  {
    std::string plain = run_with(p, false);
    EXPECT_EQ(plain.find("<error"), std::string::npos) << plain;
    EXPECT_EQ(run_with(p, true), plain) << p;
  }
}

TEST(ClosureHoisting, AMovedClosureIsMadeOnce)
{
  // What the move buys: the closure is created once, not on every call of its parent.
  const char *src = "function outer() {\n  function inner() { return 1 }\n  return inner\n}\nprint(outer() == outer())";
  // Closures compare by identity here: two calls of outer make two objects, so the plain program
  // prints false. After the move both calls return the one closure held by the root's $ch0, and it
  // prints true.
  EXPECT_EQ(run_with(src, false), "false\n");
  EXPECT_EQ(run_with(src, true), "true\n");
}
