// Static memos: the warnings of explicit memos at the offending node, the size limit,
// a memoized call of a pure native computed once per prototype until the memos are
// reset, where automatic memos are made, and the purity check of function literals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/compiler/bytecodeListing.h"
#include "script/compiler/codeGenTestUtil.h"
#include "script/compiler/compileHost.h"
#include "script/vm/closureStream.h"
#include "script/vm/svmApi.h"

namespace
{
struct Seen
{
  int id;
  int line, column;
};
// The diagnostic callback is a plain function that is handed no place to store results, so the
// records live in a static shared by the tests. Each MemoRunner empties it.
std::vector<Seen> &seen()
{
  static std::vector<Seen> s;
  return s;
}

void record_diagnostic(SDVM *, const CompilerDiagnostic *d)
{
  seen().push_back(Seen{d->id, d->line, d->column});
}

int64_t &tick_calls()
{
  static int64_t n = 0;
  return n;
}

// Returns the running count, so printed output tells a memo from a fresh call: a repeated number
// means the native did not run again. The 1 returned is the number of results pushed.
int64_t tick(SDVM *vm)
{
  vm->push(make_integer(++tick_calls()));
  return 1;
}

// A runner whose bindings also hold "tick", a native declared pure that counts its calls.
struct MemoRunner : cgtest::Runner
{
  MemoRunner()
  {
    SDNativeClosure *t = SDNativeClosure::create(world.get(), tick, 0);
    // Without this mark the call would score 0, and no automatic memo would be made for it.
    t->pure = 1;
    t->name.assign(make_string(world.get(), "tick"));
    bindings.value.table->newSlot(make_string(world.get(), "tick"), make_object(SDTYPE_NATIVECLOSURE, t));
    svm_set_diagnostic_callback(vm, record_diagnostic);
    // The records and the counter outlive a runner, so they are reset here. Building a second
    // runner therefore wipes what the first one collected.
    seen().clear();
    tick_calls() = 0;
  }

  // The member proto owns the result, so the pointer holds until the next compilation into it or
  // the end of the runner. A failed compile is recorded without stopping, hence the null check in
  // the callers.
  const SDFunctionProto *compiled(const std::string &src)
  {
    std::string error;
    EXPECT_TRUE(compile(src, proto, error)) << error;
    return proto.value.type == SDTYPE_FUNCPROTO ? proto.value.proto : nullptr;
  }

  // Runs the prototype of the last compiled() call, which must have succeeded. Nothing is
  // recompiled, so memos saved by one run are still there in the next, even though each run makes
  // a new closure.
  std::string runCompiled()
  {
    output.clear();
    ValueRef closure;
    vm->makeClosure(closure.value, proto.value.proto);
    int64_t base = vm->stackTop;
    // The root table is the one argument passed to execute, and it sits at base.
    vm->push(vm->rootTable.value);
    ValueRef result;
    bool ok = vm->execute(closure.value, 1, base, result.value, false);
    // Brings the stack back to its starting height whether or not the run succeeded.
    vm->pop(vm->stackTop - base);
    return ok ? output : output + "<error>";
  }

  ValueRef proto;
};

// Looks at this prototype only; memos in nested functions have to be counted on their own
// prototypes.
uint32_t count_ops(const SDFunctionProto *p, uint8_t op)
{
  uint32_t n = 0;
  for (uint32_t i = 0; i < p->instructionCount; i++)
    n += p->instructions[i].op == op;
  return n;
}

// Each nested prototype is validated against its direct parent, down to the innermost one.
bool tree_validates(const SDFunctionProto *p, const SDFunctionProto *parent = nullptr)
{
  if (!validate_proto(p, parent))
    return false;
  for (uint32_t k = 0; k < p->functionCount; k++)
    if (!tree_validates(p->functions[k].proto, p))
      return false;
  return true;
}

struct WarningCase
{
  const char *name;
  const char *source;
  int id; // 0: no warning
  int line, column;
};

// Lines count from 1 and columns from 0: in "local x = static 1" the word static begins at column
// 10, and an operand after it at column 17.
const WarningCase kWarnings[] = {
    {"LiteralIsTooSimple", "local x = static 1", 317, 1, 10}, // no offending node: at "static"
    {"ParameterIsNotConstant", "function f(p) { return static p }", 316, 1, 30},
    {"CallOfAnImpureLocalFunction", "function g() { return 1 }\nlocal x = static g()", 316, 2, 17},
    {"PureNativeCall", "local x = static tick()", 0, 0, 0},
    {"PureScriptFunctionCall", "function [pure] g(a) { return a * 2 }\nlocal x = static g(3)", 0, 0, 0},
    {"ConstantArithmetic", "const K = 4\nlocal x = static (K * 2 + 1)", 0, 0, 0},
    {"FieldOfAConstantTable", "const T = { a = { b = 1 } }\nlocal x = static T.a.b", 0, 0, 0},
    {"FieldOfALocalCopyFails", "const T = { a = 1 }\nlocal t = T\nlocal x = static t.a", 316, 3, 17},
    {"PureFunctionLiteral", "local f = static function() { return 1 }", 0, 0, 0},
    {"FunctionLiteralThatThrows", "local f = static function() { if (1) throw \"x\"\n return 1 }", 316, 1, 17},
    {"NestedThrowCounts", "local f = static function() { local g = function() { throw 1 }\n return 1 }", 316, 1, 17},
    {"ParameterNamedLikeALocal", "local a = 1\nlocal f = static function(a) { return a }", 316, 2, 17},
    {"ReadingAnEnclosingLocal", "local a = 1\nlocal f = static function() { return a }", 316, 2, 17},
    {"ReadingAConstantAndAnEnum", "const C = 1\nenum E { A = 2 }\nlocal f = static function() { return C + E.A }", 0, 0, 0},
    {"LiteralFromThis", "local f = static function() { return this }", 316, 1, 17},
};

class MemoWarnings : public ::testing::TestWithParam<WarningCase>
{
};
} // namespace

TEST_P(MemoWarnings, ReportAtTheOffendingNode)
{
  MemoRunner r;
  const SDFunctionProto *p = r.compiled(GetParam().source);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(tree_validates(p));
  if (GetParam().id == 0)
  {
    // The message after << is evaluated only on failure, when there is a first element to read.
    EXPECT_TRUE(seen().empty()) << seen()[0].id;
  }
  else
  {
    // Asserting the count first stops the test before an empty list is indexed, and also rules out
    // a second diagnostic.
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].id, GetParam().id);
    EXPECT_EQ(seen()[0].line, GetParam().line);
    EXPECT_EQ(seen()[0].column, GetParam().column);
  }
  // The memo is emitted either way.
  uint32_t saves = 0;
  // The memo may sit in the first nested function, as with "return static p". Without nested
  // functions p is visited twice and its saves count double, so the check below asks for at least
  // one.
  for (const SDFunctionProto *q : {p, p->functionCount ? p->functions[0].proto : p})
    saves += count_ops(q, _OP_SAVE_STATIC_MEMO);
  EXPECT_GE(saves, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoWarnings, ::testing::ValuesIn(kWarnings),
                         [](const ::testing::TestParamInfo<WarningCase> &i) { return std::string(i.param.name); });

TEST(StaticMemo, MemoOfAMemoIsOneMemo)
{
  MemoRunner r;
  const SDFunctionProto *p = r.compiled("const K = 2\nlocal x = static static (K + 1)\nprint(x)");
  ASSERT_NE(p, nullptr);
  // The outer operand scores 9999 as a memo, which keeps the warnings away, and emitStaticMemo
  // strips the inner wrapper before it takes a slot.
  EXPECT_EQ(p->staticMemoCount, 1u);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(r.runCompiled(), "3\n");
}

TEST(StaticMemo, SizeLimitIs65533Words)
{
  // An array of n literals is one NEWOBJ and n appends.
  for (int words : {65533, 65534})
  {
    std::string src = "local x = static [1";
    // The source already holds one element, so the loop brings the total to words - 1; with the
    // NEWOBJ that makes exactly the wanted number of words.
    for (int i = 1; i < words - 1; i++)
      src += ",1";
    src += "]";
    MemoRunner r;
    ValueRef proto;
    std::string error;
    bool ok = r.compile(src, proto, error);
    if (words == 65533)
    {
      ASSERT_TRUE(ok) << error;
      EXPECT_TRUE(tree_validates(proto.value.proto));
      // The array is the first code of the script, so its placeholder is instruction 0. It stores
      // 65533 + 1 = 65534.
      EXPECT_EQ(proto.value.proto->instructions[0].byte2 * 256 + proto.value.proto->instructions[0].byte3, 65534);
    }
    else
    {
      EXPECT_FALSE(ok);
      // Only the first line of the error text is compared.
      EXPECT_EQ(error.substr(0, error.find('\n')), "ERROR: static expression is too big");
    }
  }
}

// A memo the generator chooses itself (here an array frozen in a loop) whose code is too
// long for the placeholder and the save to reach each other is left out: the program
// compiles and runs, computing the value each time. Up to the limit it stays a memo.
TEST(StaticMemo, AutomaticMemoPastTheLimitIsSkipped)
{
  struct Case
  {
    int elements;
    // An array of n elements takes n + 1 words, so 65532 elements reach the limit of 65533 exactly
    // and one more passes it.
    bool memo;
  } cases[] = {{65532, true}, {65533, false}, {70000, false}};
  for (const Case &c : cases)
  {
    // The loop and the directive are both needed for the generator to choose a memo for the array
    // by itself.
    std::string src = "#allow-auto-freeze\nlocal n = 0\nfor (local i = 0; i < 2; i++) {\n  local a = [1";
    for (int i = 1; i < c.elements; i++)
      src += ",1";
    src += "]\n  n += a.len()\n}\nprint(n)";
    MemoRunner r;
    const SDFunctionProto *p = r.compiled(src);
    ASSERT_NE(p, nullptr) << c.elements;
    EXPECT_TRUE(tree_validates(p)) << c.elements;
    EXPECT_EQ(count_ops(p, _OP_SAVE_STATIC_MEMO), c.memo ? 1u : 0u) << c.elements;
    for (uint32_t i = 0; i < p->instructionCount; i++)
      if (p->instructions[i].op == _OP_SAVE_STATIC_MEMO)
      {
        const SDInstruction &save = p->instructions[i];
        // The save stores 65533 + 2 = 65535, which fills its two bytes.
        EXPECT_EQ(save.byte2 * 256 + save.byte3, 65535) << "the save reaches back as far as it can";
      }
    // Two passes each add the length, so 65532 elements print 131064, with or without a memo.
    EXPECT_EQ(r.runCompiled(), std::to_string(2 * c.elements) + "\n") << c.elements;
    // Leaving out an automatic memo is silent, unlike the error for an explicit one.
    EXPECT_TRUE(seen().empty()) << c.elements;
  }
}

TEST(StaticMemo, PureCallInALoopRunsOncePerPrototypeUntilReset)
{
  MemoRunner r;
  const SDFunctionProto *p = r.compiled("for (local i = 0; i < 10; i++) print(tick())");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->staticMemoCount, 1u);
  EXPECT_TRUE(tree_validates(p));
  std::string ten;
  for (int i = 0; i < 10; i++)
    ten += "1\n";
  // The first pass calls tick and saves 1; the other nine read the memo. The second run repeats
  // the same output because the memo belongs to the prototype.
  EXPECT_EQ(r.runCompiled(), ten);
  EXPECT_EQ(tick_calls(), 1);
  EXPECT_EQ(r.runCompiled(), ten);
  EXPECT_EQ(tick_calls(), 1);
  // Running the code has turned the placeholder into a load, which is what later passes execute.
  EXPECT_EQ(count_ops(p, _OP_LOAD_STATIC_MEMO), 1u);

  SDCompilation::reset_static_memos(r.proto.value.proto, r.world.get());
  EXPECT_EQ(count_ops(p, _OP_LOAD_STATIC_MEMO), 0u);
  EXPECT_TRUE(is_null(p->staticMemos[0]));
  // A second reset finds nothing left to undo and must leave the code as it is.
  SDCompilation::reset_static_memos(r.proto.value.proto, r.world.get());
  EXPECT_EQ(count_ops(p, _OP_LOAD_STATIC_MEMO), 0u);
  std::string twos;
  for (int i = 0; i < 10; i++)
    twos += "2\n";
  // With the memo gone, the first pass calls tick a second time and saves 2 for the rest.
  EXPECT_EQ(r.runCompiled(), twos);
  EXPECT_EQ(tick_calls(), 2);
}

TEST(StaticMemo, AutomaticOnlyInsideLoopsOrFunctions)
{
  struct Case
  {
    const char *source;
    uint32_t memos;
  };
  // The counts are for the outermost prototype alone. An array literal needs the directive as well
  // as the loop, while a pure call needs only the loop.
  const Case cases[] = {
      {"print(tick())", 0},
      {"for (local i = 0; i < 2; i++) print(tick())", 1},
      {"function f() { return tick() }", 0}, // the memo is in f's prototype
      {"#disable-optimizer\nfor (local i = 0; i < 2; i++) print(tick())", 0},
      {"for (local i = 0; i < 2; i++) { local a = [1, 2] }", 0},
      {"#allow-auto-freeze\nfor (local i = 0; i < 2; i++) { local a = [1, 2] }", 1},
      {"#allow-auto-freeze\nlocal a = [1, 2]", 0},
  };
  for (const Case &c : cases)
  {
    MemoRunner r;
    const SDFunctionProto *p = r.compiled(c.source);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->staticMemoCount, c.memos) << c.source;
    EXPECT_TRUE(tree_validates(p)) << c.source;
  }
  // Looks inside f for the memo that its row in the table counts as 0 outside.
  MemoRunner r;
  const SDFunctionProto *p = r.compiled("function f() { return tick() }");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->functions[0].proto->staticMemoCount, 1u);
}

TEST(StaticMemo, FoldInsideAMemoKeepsThePairLinked)
{
  MemoRunner r;
  // Folding 2 + 3 can change the number of instructions between placeholder and save, so their
  // distances must still match afterwards. The second pass goes through the load, and 5 * 3 = 15
  // must come out both times.
  const SDFunctionProto *p = r.compiled("const K = 3\nfor (local i = 0; i < 2; i++) print(static (2 + 3) * K)");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(tree_validates(p));
  EXPECT_EQ(r.runCompiled(), "15\n15\n");
}

TEST(StaticMemo, ListingLinksPlaceholderAndSave)
{
  MemoRunner r;
  std::string l = r.listing("for (local i = 0; i < 2; i++) print(tick())");
  // Three instructions lie between the pair at 4 and 8. The placeholder's 4 counts from 5 and
  // gives 9; the save's 5 counts back from 9 and gives 4.
  EXPECT_NE(l.find("[op 004]    _OP_DATA_NOP 5 0 0 4  // LOAD_STATIC_MEMO: staticmemo[0] -> [5], jump to 9\n"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("_OP_SAVE_STATIC_MEMO 5 0 0 5  // [5] -> staticmemo[0], [5] -> [5], modify instr at 4\n"),
            std::string::npos)
      << l;
}
