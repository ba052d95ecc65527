// The bytecode optimiser: the words it leaves for hand-derived cases, folded constants
// against Python (64-bit wrapping integers, numpy float32 floats) and against the same
// expressions run unoptimised, whole programs printing the same either way, and every
// optimised prototype passing the closure-stream validator.
#include "script/compiler/bytecodeOptimizer.h"

#include <gtest/gtest.h>

#include <string.h>

#include <sstream>
#include <vector>

#include "script/compiler/codeGenTestUtil.h"
#include "script/vm/closureStream.h"
#include "testing/testUtil.h"

namespace
{
constexpr const char *kNoOptimizer = "#disable-optimizer\n";

struct WordsCase
{
  const char *name;
  const char *source;
  int nested;
  const char *expected;
};

// Slots 0 and 1 of the main function are "this" and "vargv"; locals start at 2. A jump
// lands at its position + 1 + offset.
const WordsCase kWordsCases[] = {
    {"AddOfTwoLiteralsIsOneLoad", "local x = 2 + 3", -1, "LOADINT 2 5 0 0; RETURN 255 0 0 0"},
    {"FloatProductIsOneLoad", "local x = 2.5 * 2", -1, "LOADFLOAT 2 1084227584 0 0; RETURN 255 0 0 0"},
    {"MixedSumIsAFloat", "local x = 3 + 2.5", -1, "LOADFLOAT 2 1085276160 0 0; RETURN 255 0 0 0"},
    {"ChainFoldsToOneLoad", "local a = (1 + 2) * 4 - 3", -1, "LOADINT 2 9 0 0; RETURN 255 0 0 0"},
    {"PastInt32IsALiteral", "local a = 2147483647 + 1", -1, "LOAD 2 0 0 0; RETURN 255 0 0 0"},
    {"DivisionByZeroStays", "local a = 7 / 0", -1, "LOADINT 2 7 0 0; LOADINT 3 0 0 0; DIV 2 3 2 0; RETURN 255 0 0 0"},
    {"ModuloByMinusOneStays", "local a = 7 % -1", -1, "LOADINT 2 7 0 0; LOADINT 3 -1 0 0; MOD 2 3 2 0; RETURN 255 0 0 0"},
    {"FloatDivisionByZeroStays", "local a = 7.0 / 0.0", -1,
     "LOADFLOAT 2 1088421888 0 0; LOADFLOAT 3 0 0 0; DIV 2 3 2 0; RETURN 255 0 0 0"},
    {"FloatModuloStays", "local a = 7.5 % 2", -1,
     "LOADFLOAT 2 1089470464 0 0; LOADINT 3 2 0 0; MOD 2 3 2 0; RETURN 255 0 0 0"},
    {"ModuloFolds", "local a = 7 % 2", -1, "LOADINT 2 1 0 0; RETURN 255 0 0 0"},
    {"ShiftCountTakesLowSixBits", "local a = 1 << 65", -1, "LOADINT 2 2 0 0; RETURN 255 0 0 0"},
    {"NegativeShiftCountTakesLowSixBits", "local a = 1 << -63", -1, "LOADINT 2 2 0 0; RETURN 255 0 0 0"},
    {"RightShiftStays", "local a = 1 >> 1", -1, "LOADINT 2 1 0 0; LOADINT 3 1 0 0; BITW 2 3 2 5; RETURN 255 0 0 0"},
    // Both loads write named locals: they stay and the add becomes a load (its byte2 and
    // byte3 are the add's, unread).
    {"LoadsOfLocalsStay", "local a = 1\nlocal b = 2\nlocal c = a + b", -1,
     "LOADINT 2 1 0 0; LOADINT 3 2 0 0; LOADINT 4 3 2 0; RETURN 255 0 0 0"},
    {"AssignmentToALocalStays", "local x = 0\nx = 1\nlocal y = x + 1", -1,
     "LOADINT 2 0 0 0; LOADINT 2 1 0 0; LOADINT 3 2 2 0; RETURN 255 0 0 0"},
    {"ShortCompareIsJcmpi", "function f(v) { if (v < 10) return 1 }", 0,
     "JCMPI 2 10 1 3; LOADINT 2 1 0 0; RETURN 1 2 0 0; RETURN 255 0 0 0"},
    // The add-immediate is where `??` lands: the load before it is not folded into it.
    {"NullCoalescingLandingStays", "function f(a) { return (a ?? 5) + 3 }", 0,
     "NULLCOALESCE 2 3 1 0; MOVE 2 1 0 0; LOADINT 3 5 0 0; MOVE 2 3 0 0; ADDI 2 3 2 0; RETURN 1 2 0 0; RETURN 255 0 0 0"},
    // The else-jump over nothing goes and the test jump across it shortens by one.
    {"EmptyJumpRemoved", "if (this) {} else {}", -1, "JZ 0 0 0 0; RETURN 255 0 0 0"},
    // The loop's back jump lands on the break jump and is threaded to where that lands.
    {"BackJumpThreadedThroughBreak", "do { break } while (false)", -1,
     "JMP 0 3 0 0; LOADBOOL 2 0 0 0; JZ 2 1 0 0; JMP 0 0 0 0; RETURN 255 0 0 0"},
};

class OptimizedWords : public ::testing::TestWithParam<WordsCase>
{
};

// print() writes to the runner made last: one runner at a time.
std::string run_alone(const std::string &source)
{
  cgtest::Runner r;
  return r.run(source);
}

// Every prototype of the tree passes the validator, each against its parent.
bool tree_validates(const SDFunctionProto *p, const SDFunctionProto *parent = nullptr)
{
  if (!validate_proto(p, parent))
    return false;
  for (uint32_t k = 0; k < p->functionCount; k++)
    if (!tree_validates(p->functions[k].proto, p))
      return false;
  return true;
}
} // namespace

TEST_P(OptimizedWords, AreTheDerivedOnes)
{
  cgtest::Runner r;
  EXPECT_EQ(r.words(GetParam().source, GetParam().nested), GetParam().expected) << GetParam().source;
  ValueRef proto;
  std::string error;
  ASSERT_TRUE(r.compile(GetParam().source, proto, error)) << error;
  EXPECT_TRUE(tree_validates(proto.value.proto));
}

INSTANTIATE_TEST_SUITE_P(Cases, OptimizedWords, ::testing::ValuesIn(kWordsCases),
                         [](const ::testing::TestParamInfo<WordsCase> &i) { return std::string(i.param.name); });

TEST(OptimizedWords, LongCompareJumpTakesTheConstantAsALiteral)
{
  std::string body;
  for (int i = 0; i < 130; i++)
    body += "v = " + std::to_string(i) + "\n";
  cgtest::Runner r;
  std::string src = "function f(v) { if (v < 10) {\n" + body + "} }";
  std::string words = r.words(src, 0);
  EXPECT_EQ(words.substr(0, words.find(';')), "JCMPK 0 130 1 3");
  ValueRef proto;
  std::string error;
  ASSERT_TRUE(r.compile(src, proto, error)) << error;
  const SDFunctionProto *f = proto.value.proto->functions[0].proto;
  ASSERT_GE(f->literalCount, 1u);
  EXPECT_EQ(f->literals[0].type, SDTYPE_INTEGER);
  EXPECT_EQ(f->literals[0].integer, 10);
}

// Hand-built words: what the generator does not produce on its own.
namespace
{
struct StateRun
{
  cgtest::Runner runner;
  FunctionCompileState state{runner.world.get(), nullptr, nullptr};
  OptimizerScratch ownScratch;
  OptimizerScratch &scratch;
  // scratch: lists another function's optimization has used (a compile keeps one set).
  explicit StateRun(OptimizerScratch *kept = nullptr) : scratch(kept ? *kept : ownScratch)
  {
    state.languageFlags |= LANG_DISABLE_OPTIMIZER; // no emit-time merges
  }
  std::string optimize()
  {
    BytecodeOptimizer(&state, scratch).optimize();
    std::ostringstream s;
    for (uint32_t i = 0; i < state.instructions.count; i++)
    {
      const SDInstruction &w = state.instructions[i];
      s << (i ? "; " : "") << sd_opcode_name(w.op) + 4 << " " << int(w.target) << " " << w.wide << " " << int(w.byte2)
        << " " << int(w.byte3);
    }
    return s.str();
  }
};
} // namespace

TEST(OptimizerWords, EmptyJumpAtZeroStays)
{
  StateRun s;
  s.state.emit(_OP_JMP, 0, 0);
  s.state.emit(_OP_JMP, 0, 0);
  s.state.emit(_OP_RETURN, 255);
  EXPECT_EQ(s.optimize(), "JMP 0 0 0 0; RETURN 255 0 0 0");
}

TEST(OptimizerWords, ByteJumpThreadedOnlyWithinAByte)
{
  StateRun s;
  s.state.emit(_OP_JCMPI, 1, 7, 2, 3); // lands on 2
  s.state.emit(_OP_JCMPI, 0, 7, 2, 3); // lands on 2
  s.state.emit(_OP_JMP, 0, 200);       // far
  for (int i = 0; i < 200; i++)
    s.state.emit(_OP_LOADINT, 2, i);
  s.state.emit(_OP_JMP, 0, -3); // lands on 201, a load
  s.state.emit(_OP_RETURN, 255);
  std::string words = s.optimize();
  // The jump at 2 is threaded (it lands on a jump back to 201); the byte jumps cannot follow it.
  EXPECT_EQ(words.substr(0, words.find("; LOADINT")), "JCMPI 1 7 2 3; JCMPI 0 7 2 3; JMP 0 198 0 0");

  StateRun near;
  near.state.emit(_OP_JCMPI, 1, 7, 2, 3); // lands on the jump at 2
  near.state.emit(_OP_LOADINT, 2, 0);
  near.state.emit(_OP_JMP, 0, 1);
  near.state.emit(_OP_LOADINT, 2, 1);
  near.state.emit(_OP_RETURN, 255);
  EXPECT_EQ(near.optimize(), "JCMPI 3 7 2 3; LOADINT 2 0 0 0; JMP 0 1 0 0; LOADINT 2 1 0 0; RETURN 255 0 0 0");
}

namespace
{
// A memo placeholder, LOADINT 2, LOADINT 3, ADD, SAVE: the fold removes two words between
// the placeholder and its save; answers the optimized words.
std::string optimize_memo_around_a_fold(StateRun &s)
{
  s.state.staticMemoCount = 1;
  s.state.emit(_OP_DATA_NOP, 4, 0, 0, 4);
  s.state.emit(_OP_LOADINT, 5, 2);
  s.state.emit(_OP_LOADINT, 6, 3);
  s.state.emit(_OP_ADD, 5, 6, 5, 0);
  s.state.emit(_OP_SAVE_STATIC_MEMO, 5, 0, 0, 5);
  s.state.emit(_OP_RETURN, 1, 4);
  return s.optimize();
}
} // namespace

TEST(OptimizerWords, MemoDistancesFollowAFoldInside)
{
  StateRun s;
  EXPECT_EQ(optimize_memo_around_a_fold(s), "DATA_NOP 4 0 0 2; LOADINT 5 5 0 0; SAVE_STATIC_MEMO 5 0 0 3; RETURN 1 4 0 0");
}

TEST(OptimizerWords, ListsKeptFromALargerFunctionChangeNothing)
{
  // The larger function leaves jump records, landing counts and deletions behind at
  // indexes the smaller one reuses.
  OptimizerScratch kept;
  StateRun large(&kept);
  large.state.staticMemoCount = 1;
  for (int i = 0; i < 40; i++)
  {
    large.state.emit(_OP_LOADINT, 2, i);
    large.state.emit(_OP_LOADINT, 3, 1);
    large.state.emit(_OP_ADD, 4, 3, 2, 0);
    large.state.emit(_OP_JMP, 0, 0);
    large.state.emit(_OP_JCMPI, 4, 7, 2, 3);
  }
  large.state.emit(_OP_RETURN, 255);
  large.optimize();

  StateRun fresh, reused(&kept);
  EXPECT_EQ(optimize_memo_around_a_fold(reused), "DATA_NOP 4 0 0 2; LOADINT 5 5 0 0; SAVE_STATIC_MEMO 5 0 0 3; RETURN 1 4 0 0");
  EXPECT_EQ(optimize_memo_around_a_fold(fresh), "DATA_NOP 4 0 0 2; LOADINT 5 5 0 0; SAVE_STATIC_MEMO 5 0 0 3; RETURN 1 4 0 0");
}

TEST(OptimizerWords, ScopesAndLinesFollowDeletions)
{
  cgtest::Runner r;
  ValueRef proto;
  std::string error;
  ASSERT_TRUE(r.compile("local a = 2 + 3\nlocal b = a\nprint(b)", proto, error)) << error;
  const SDFunctionProto *p = proto.value.proto;
  EXPECT_TRUE(tree_validates(p));
  // a's scope begins right after its folded load, b's after the move of a into b.
  bool sawA = false;
  for (uint32_t i = 0; i < p->localVarInfoCount; i++)
  {
    const LocalVarInfo &l = p->localVarInfos[i];
    std::string name(l.name.string->chars, size_t(l.name.string->length));
    if (name == "a")
    {
      sawA = true;
      EXPECT_EQ(l.firstInstruction, 1u);
      EXPECT_EQ(l.lastInstruction, p->instructionCount - 2); // the word before the final return
    }
  }
  EXPECT_TRUE(sawA);
  EXPECT_EQ(r.run("local a = 2 + 3\nlocal b = a\nprint(b)"), "5\n");
}

// ---------------------------------------------------------------------------
// Folding against Python

namespace
{
struct FoldCase
{
  char op;
  bool leftFloat, rightFloat;
  int64_t left, right; // integers, or sixteenths for floats
};

std::string operand_text(bool isFloat, int64_t v)
{
  if (!isFloat)
    return std::to_string(v);
  std::ostringstream s;
  s.precision(17);
  s << double(v) / 16.0;
  std::string t = s.str();
  if (t.find('.') == std::string::npos && t.find('e') == std::string::npos)
    t += ".0";
  return t;
}

std::vector<FoldCase> fold_cases()
{
  const int64_t edges[] = {0, 1, -1, 2, -2, 63, 64, 65, -63, 2147483647, -2147483647, 65536, 46341, -46341};
  const char ops[] = {'+', '-', '*', '/', '%', '&', '|', '^', '<'};
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&]() {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 16;
  };
  auto value = [&](bool isFloat) -> int64_t {
    if (next() % 4 == 0)
      return edges[next() % (sizeof edges / sizeof edges[0])];
    if (isFloat)
      return int64_t(next() % 33554431) - 16777215; // sixteenths below 2^24: exact float32 values
    return int64_t(next() % 4294967295ull) - 2147483647;
  };
  std::vector<FoldCase> cases;
  for (int i = 0; i < 400; i++)
  {
    FoldCase c;
    c.op = ops[i % (sizeof ops)];
    bool arith = c.op == '+' || c.op == '-' || c.op == '*' || c.op == '/';
    c.leftFloat = arith && next() % 3 == 0;
    c.rightFloat = (arith || c.op == '%') && next() % 3 == 0;
    c.left = value(c.leftFloat);
    c.right = value(c.rightFloat);
    cases.push_back(c);
  }
  return cases;
}

std::string expression(const FoldCase &c)
{
  std::string op = c.op == '<' ? "<<" : std::string(1, c.op);
  return operand_text(c.leftFloat, c.left) + " " + op + " " + operand_text(c.rightFloat, c.right);
}

// "i VALUE", "f BITS" (as a signed 32-bit number) or "n" when the pair must not fold.
const char *kFoldOracle = R"PY(
import sys
import numpy as np
np.seterr(all='ignore')
def wrap(v):
    return (v + (1 << 63)) % (1 << 64) - (1 << 63)
for line in sys.stdin:
    op, lf, rf, l, r = line.split()
    lf, rf, l, r = lf == '1', rf == '1', int(l), int(r)
    if not lf and not rf:
        if op in '/%' and r in (0, -1):
            print('n'); continue
        if op == '/' or op == '%':
            q = abs(l) // abs(r)
            if (l < 0) != (r < 0):
                q = -q
            v = q if op == '/' else l - r * q
        elif op == '+': v = l + r
        elif op == '-': v = l - r
        elif op == '*': v = l * r
        elif op == '&': v = l & r
        elif op == '|': v = l | r
        elif op == '^': v = l ^ r
        else: v = l << (r & 63)
        print('i', wrap(v)); continue
    if op not in '+-*/':
        print('n'); continue
    a = np.float32(l) / np.float32(16) if lf else np.float32(l)
    b = np.float32(r) / np.float32(16) if rf else np.float32(r)
    if op == '/' and (b == 0 or np.isnan(b)):
        print('n'); continue
    v = {'+': a + b, '-': a - b, '*': a * b, '/': a / b}[op]
    print('f', int(np.array([v], dtype=np.float32).view(np.int32)[0]))
)PY";
} // namespace

TEST(Folding, EqualsPythonAndTheUnoptimisedRun)
{
  std::vector<FoldCase> cases = fold_cases();
  std::string input;
  for (const FoldCase &c : cases)
    input += std::string(c.op == '<' ? "<" : std::string(1, c.op)) + " " + (c.leftFloat ? "1" : "0") + " " +
             (c.rightFloat ? "1" : "0") + " " + std::to_string(c.left) + " " + std::to_string(c.right) + "\n";
  testutil::ProcessResult py = testutil::run_python(kFoldOracle, {}, input);
  ASSERT_EQ(py.exitCode, 0) << py.out;
  std::istringstream lines(py.out);
  cgtest::Runner r;

  std::string script;
  for (const FoldCase &c : cases)
  {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::string e = expression(c);
    script += "try { print(" + e + ") } catch (e) { print(\"error\") }\n";
    ValueRef proto;
    std::string error;
    ASSERT_TRUE(r.compile("local v = " + e, proto, error)) << e << ": " << error;
    const SDFunctionProto *p = proto.value.proto;
    EXPECT_TRUE(tree_validates(p));
    if (line == "n")
    {
      EXPECT_GT(p->instructionCount, 2u) << e << " must not fold";
      continue;
    }
    ASSERT_EQ(p->instructionCount, 2u) << e << " must fold to one load";
    const SDInstruction &w = p->instructions[0];
    std::string got;
    if (w.op == _OP_LOADINT)
      got = "i " + std::to_string(w.wide);
    else if (w.op == _OP_LOAD && p->literals[w.wide].type == SDTYPE_INTEGER)
      got = "i " + std::to_string(p->literals[w.wide].integer);
    else if (w.op == _OP_LOADFLOAT)
      got = "f " + std::to_string(w.wide);
    EXPECT_EQ(got, line) << e;
  }
  std::string optimised = r.run(script);
  EXPECT_EQ(optimised, run_alone(kNoOptimizer + script));
}

// ---------------------------------------------------------------------------
// Whole programs

namespace
{
class Differential : public ::testing::TestWithParam<const char *>
{
};
} // namespace

TEST_P(Differential, PrintsTheSameWithAndWithoutTheOptimizer)
{
  std::string src = testutil::read_file(testutil::source_dir() + "/testdata/marlet/run/" + GetParam() + ".mrl");
  ASSERT_FALSE(src.empty());
  std::string optimised = run_alone(src);
  EXPECT_EQ(optimised.find("<error"), std::string::npos) << optimised;
  EXPECT_EQ(optimised, run_alone(kNoOptimizer + src));

  cgtest::Runner r;
  ValueRef proto;
  std::string error;
  ASSERT_TRUE(r.compile(src, proto, error)) << error;
  EXPECT_TRUE(tree_validates(proto.value.proto));
}

// The tail-call program is left out: with the optimiser off the emit-time merges are off
// too, so its deep recursion runs without tail calls.
INSTANTIATE_TEST_SUITE_P(Programs, Differential, ::testing::Values("arith", "loops", "classes", "functions", "hotpaths"));

TEST(Differential, TailCallProgramValidatesOptimised)
{
  std::string src = testutil::read_file(testutil::source_dir() + "/testdata/marlet/run/tailcalls.mrl");
  cgtest::Runner r;
  ValueRef proto;
  std::string error;
  ASSERT_TRUE(r.compile(src, proto, error)) << error;
  EXPECT_TRUE(tree_validates(proto.value.proto));
}
