#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/analyzer/analyzerConfig.h"
#include "script/analyzer/analyzerTestUtil.h"
#include "script/analyzer/checkerVisitor.h"
#include "script/vm/svmApi.h"

namespace
{
using namespace SDCompilation;
using analyzertest::fact;
using analyzertest::seed_root_locals;
using analyzertest::Tree;

class ModelSwitch
{
public:
  explicit ModelSwitch(bool plain) : saved(plain_scope_model()) { set_plain_scope_model(plain); }
  ~ModelSwitch() { set_plain_scope_model(saved); }

private:
  bool saved;
};

class NullabilityTest : public ::testing::TestWithParam<bool>
{
protected:
  void SetUp() override
  {
    saved = analyzer_settings();
    reset_analyzer_settings();
  }
  void TearDown() override { analyzer_settings() = saved; }
  AnalyzerSettings saved;
};

// Seeds the root locals, narrows the last statement's condition into two copies and
// answers "T: name=fact ... F: name=fact ...".
std::string narrowed(const std::string &seeds, const std::string &condition, const std::vector<const char *> &names)
{
  Tree tree(seeds + "if (" + condition + ") {}\n");
  if (!tree.root)
    return "parse error";
  CheckerVisitor checker(tree.context.get());
  seed_root_locals(checker, tree);
  CheckerScope *root = checker.currentScope;
  CheckerScope *whenTrue = checker.copyScope(root, false);
  CheckerScope *whenFalse = checker.copyScope(root, false);
  checker.narrowByCondition(tree.condition(tree.root->statements.size() - 1), whenTrue, whenFalse);
  EXPECT_EQ(checker.currentScope, root);
  std::string out = "T:";
  for (const char *n : names)
    out += std::string(" ") + n + "=" + fact(checker, whenTrue, n);
  out += " F:";
  for (const char *n : names)
    out += std::string(" ") + n + "=" + fact(checker, whenFalse, n);
  checker.destroyScope(whenTrue);
  checker.destroyScope(whenFalse);
  return out;
}

TEST_P(NullabilityTest, NarrowingTable)
{
  ModelSwitch model(GetParam());
  const std::string nullX = "local x = null\n";
  const std::string ab = "local a = f()\nlocal b = null\n";
  struct Case
  {
    std::string seeds, condition;
    std::vector<const char *> names;
    const char *expected;
  } cases[] = {
      {nullX, "x != null", {"x"}, "T: x=N F: x=M"},
      {nullX, "x == null", {"x"}, "T: x=M F: x=N"},
      {nullX, "null == x", {"x"}, "T: x=M F: x=N"},
      {nullX, "x", {"x"}, "T: x=N F: x=M"},
      {nullX, "!x", {"x"}, "T: x=M F: x=N"},
      {nullX, "x?.len ?? 0", {"x"}, "T: x=N F: x=M"},
      {nullX, "x?.ok ?? true", {"x"}, "T: x=M F: x=N"},
      {nullX, "(x?.n ?? 0) == 0", {"x"}, "T: x=M F: x=N"},
      {nullX, "(x?.n ?? 0) != 0", {"x"}, "T: x=N F: x=M"},
      {nullX, "(x?.n ?? 0) > 0", {"x"}, "T: x=N F: x=M"},
      {nullX, "x.y", {"x"}, "T: x=N F: x=M"},
      {nullX + "local k = null\n", "x[k]", {"x", "k"}, "T: x=N k=N F: x=M k=M"},
      {nullX + "local k = null\n", "k in x", {"x", "k"}, "T: x=N k=N F: x=M k=M"},
      {nullX, "x instanceof C", {"x"}, "T: x=N F: x=M"},
      {nullX, "x < 3", {"x"}, "T: x=N F: x=M"},
      {nullX, "x == 3", {"x"}, "T: x=N F: x=M"},
      {nullX, "typeof x == \"string\"", {"x"}, "T: x=N F: x=M"},
      {nullX, "typeof x == \"null\"", {"x"}, "T: x=M F: x=N"},
      {nullX, "type(x) == \"table\"", {"x"}, "T: x=N F: x=M"},
      {nullX, "check(x)", {"x"}, "T: x=N F: x=M"},
      {nullX, "x?.f()", {"x"}, "T: x=N F: x=M"},
      {ab, "a && b?.c", {"a", "b"}, "T: a=N b=N F: a=- b=M"},
      {ab, "a || b == null", {"a", "b"}, "T: a=- b=M F: a=- b=N"},
      {ab, "!(a && b)", {"a", "b"}, "T: a=- b=M F: a=N b=N"},
      // Through a variable's value: the condition it holds narrows too, calls do not.
      {nullX + "local c = x != null\n", "c", {"x", "c"}, "T: x=N c=N F: x=M c=-"},
      {nullX + "local c = check(x)\n", "c", {"x", "c"}, "T: x=M c=N F: x=M c=-"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(narrowed(c.seeds, c.condition, c.names), c.expected) << c.condition;
}

TEST_P(NullabilityTest, MayBeNull)
{
  ModelSwitch model(GetParam());
  Tree tree("local a = {}\n"
            "local b = a?.f\n"       // null-safe access
            "local n = indexof(a)\n" // listed as may return null
            "local t = a ? null : 1\n"
            "local u = a ?? null\n"
            "local s = b\n" // through the chain
            "local k = a.f\n"
            "local m = a ? 1 : 2\n"
            "local w\n");
  CheckerVisitor checker(tree.context.get());
  seed_root_locals(checker, tree);
  const char *expected = "a=- b=M n=M t=M u=M s=M k=- m=- w=M";
  std::string got;
  for (const char *n : {"a", "b", "n", "t", "u", "s", "k", "m", "w"})
    got += std::string(got.empty() ? "" : " ") + n + "=" + fact(checker, checker.currentScope, n);
  EXPECT_EQ(got, expected);
}

TEST_P(NullabilityTest, ValueChainsStopAtTheLinkCap)
{
  ModelSwitch model(GetParam());
  // The plain model copies every entry per narrowing step: its long chain is shorter.
  for (int length : {10, 100, GetParam() ? 2000 : 20000})
  {
    // c0 = x != null; cN = cN-1 && q: a flat chain a recursive walk would follow to the end.
    std::string seeds = "local x = null\nlocal q = 1\nlocal c0 = x != null\n";
    for (int i = 1; i < length; i++)
      seeds += "local c" + std::to_string(i) + " = c" + std::to_string(i - 1) + " && q\n";
    std::string last = "c" + std::to_string(length - 1);
    std::string result = narrowed(seeds, last, {"x"});
    // Within the cap the first link narrows x; past it the chain counts as unknown.
    EXPECT_EQ(result, length < CheckerVisitor::MAX_VALUE_LINKS ? "T: x=N F: x=M" : "T: x=M F: x=M") << length;
  }
  // An assignment cycle ends too.
  Tree tree("local a = null\nlocal b = a\n");
  CheckerVisitor checker(tree.context.get());
  seed_root_locals(checker, tree);
  SymbolValue *a = checker.lookupValueForWrite("a");
  a->state = VS_ASSIGNED;
  a->expression = static_cast<VarDecl *>(tree.statement(1))->expression; // a = b, b = a
  a->flags = 0;
  EXPECT_FALSE(checker.mayBeNull(static_cast<Expr *>(a->expression)));
}

TEST_P(NullabilityTest, AssignmentsAndModificationsOutsideFunctions)
{
  ModelSwitch model(GetParam());
  Tree tree("x = null\nprint += 1\nlocal y = 1\ny.z = 2\n");
  CheckerVisitor checker(tree.context.get());
  checker.currentScope = checker.newScope(nullptr, nullptr);
  checker.declareValue(checker.currentScope, "print", checker.makeExternalValue(make_integer(1), nullptr));
  auto assignment = [&](uint32_t i) { return static_cast<BinExpr *>(tree.expression(i)); };
  // At the root there is no current function: nothing to record the change in.
  checker.recordAssignment(assignment(0));
  EXPECT_EQ(fact(checker, checker.currentScope, "x"), "M");
  checker.recordModification(assignment(1)->left);
  // In a function, an external binding (no scope of its own) is recorded by the level
  // that holds it.
  SDCompilation::FunctionInfo info;
  checker.currentFunction = &info;
  checker.recordModification(assignment(1)->left);
  checker.recordModification(assignment(1)->left);
  ASSERT_EQ(info.modifiedSymbols.size(), 1u);
  EXPECT_STREQ(info.modifiedSymbols[0].path, "print");
  checker.currentFunction = nullptr;
  EXPECT_EQ(checker.lookupValue("print")->state, VS_INITIALIZED); // not a variable
}

TEST_P(NullabilityTest, CallEffects)
{
  ModelSwitch model(GetParam());
  Tree tree("local v = 1\nlocal w = 2\nlocal f = function() { v = 3 }\nv = 3\n");
  CheckerVisitor checker(tree.context.get());
  seed_root_locals(checker, tree);
  checker.declareValue(checker.currentScope, "ext", checker.makeExternalValue(make_integer(7), nullptr));
  Expr *fExpr = static_cast<VarDecl *>(tree.statement(2))->expression;
  // The function's visit would have recorded that it assigns v of the root.
  auto *info = new SDCompilation::FunctionInfo();
  info->declaration = static_cast<FunctionDecl *>(static_cast<DeclExpr *>(fExpr)->declaration);
  info->addModified(nullptr, "v");
  checker.functionInfos.emplace(info->declaration, info);

  CheckerScope *branch = checker.copyScope(checker.currentScope, false);
  checker.currentScope = branch;
  checker.applyCallEffect(checker.lookupValue("f"));
  EXPECT_EQ(checker.lookupValue("v")->state, VS_UNKNOWN);
  EXPECT_EQ(checker.lookupValue("w")->state, VS_INITIALIZED);
  // An unknown global function changes nothing; an external binding every variable.
  checker.applyCallEffect(nullptr);
  EXPECT_EQ(checker.lookupValue("w")->state, VS_INITIALIZED);
  checker.applyCallEffect(checker.lookupValue("ext"));
  EXPECT_EQ(checker.lookupValue("w")->state, VS_UNKNOWN);
  EXPECT_EQ(checker.lookupValue("ext")->state, VS_INITIALIZED);
  checker.destroyScope(branch);
}

TEST(FunctionInfoTest, ModifiedSymbolsWithoutDuplicatesAndNestedMerge)
{
  Tree tree("local f = function() {}\nlocal g = function() {}\n");
  Node *outerOwner = tree.statement(0);
  Node *elsewhere = tree.statement(1);
  SDCompilation::FunctionInfo outer, nested;
  outer.owner = outerOwner;
  outer.addModified(elsewhere, "a");
  outer.addModified(elsewhere, "a");
  nested.addModified(outerOwner, "b"); // the enclosing function's own owner: skipped
  nested.addModified(elsewhere, "a");  // already listed
  nested.addModified(elsewhere, "c");
  nested.addModified(elsewhere, nullptr); // every variable of that owner's scopes
  outer.mergeNested(nested);
  std::vector<std::string> paths;
  for (const auto &m : outer.modifiedSymbols)
    paths.push_back(m.path ? m.path : "*");
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "c", "*"}));
}

TEST(ExternalValueTest, HoldsItsValueWhileTheCheckerLives)
{
  Tree tree("return 1\n");
  // A reference-counted value: a string made by a VM world.
  SDVM *vm = svm_create_vm(64);
  svm_push_string(vm, "held text", -1);
  tagSDObject text;
  svm_get_handle(vm, -1, &text);
  uint32_t before = text.refCounted->refCount;
  {
    CheckerVisitor checker(tree.context.get());
    checker.currentScope = checker.newScope(nullptr, nullptr);
    SymbolValue *v = checker.makeExternalValue(text, tree.statement(0));
    EXPECT_EQ(text.refCounted->refCount, before + 1);
    EXPECT_EQ(v->flags, 0u);
    EXPECT_EQ(v->expression->lineStart, 1);
    EXPECT_EQ(v->symbol->kind, SK_EXTERNAL);
    EXPECT_EQ(v->symbol->ownerScope, nullptr);
    // Null, and a record with no type at all, may be null.
    EXPECT_EQ(checker.makeExternalValue(make_null(), nullptr)->flags, VF_MAY_BE_NULL);
    tagSDObject none{};
    EXPECT_EQ(checker.makeExternalValue(none, nullptr)->flags, VF_MAY_BE_NULL);
  }
  EXPECT_EQ(text.refCounted->refCount, before);
  svm_pop(vm, 1);
  svm_destroy_vm(vm);
}

INSTANTIATE_TEST_SUITE_P(BothModels, NullabilityTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Plain" : "Shared"; });
} // namespace
