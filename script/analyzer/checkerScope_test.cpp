/*
 * Tests the checker's scope model by working a CheckerVisitor directly: value merges, copied and
 * rejoined scope chains, unused-symbol reports, the hash tables underneath and the name
 * predicates. The central check runs one random list of scope operations on two checkers, one
 * copying plainly and one sharing maps, and compares a text dump of both chains after each step.
 * Other tests look at map addresses and reference counts, which such a dump can't show. The plain
 * or shared choice is process-wide and read when a checker is built, so a ModelSwitch has to exist
 * before its checker. Lookups by name start from the checker's currentScope, so the tests move
 * that pointer before they read or write a branch.
 */
#include "script/analyzer/checkerScope.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "script/analyzer/analyzerConfig.h"
#include "script/analyzer/analyzerTestUtil.h"
#include "script/analyzer/checkerVisitor.h"
#include "script/analyzer/nameShadowing.h"

namespace
{
using namespace SDCompilation;
using analyzertest::Tree;

// The model switch is process-wide: tests restore it.
class ModelSwitch
{
public:
  // The old setting is saved in the initializer, before the body overwrites it. Switches may nest
  // as long as they are destroyed in reverse order, so that the outermost one restores last.
  explicit ModelSwitch(bool plain) : saved(plain_scope_model()) { set_plain_scope_model(plain); }
  ~ModelSwitch() { set_plain_scope_model(saved); }

private:
  bool saved;
};

// Runs mergeValues over the 49 pairs of states. The table isn't symmetric, so the argument order
// matters: an unknown branch merged into an initialized destination gives unknown (row 4, column
// 2), while an initialized branch merged into an unknown destination gives varying (row 2, column
// 4).
TEST(MergeValuesTest, StateTableForVariables)
{
  // Row: the merged branch's state (V), column: the destination's (W).
  const int expected[7][7] = {
      {0, 5, 5, 5, 5, 5, 5}, {5, 1, 3, 3, 3, 5, 5}, {5, 3, 2, 3, 3, 5, 5}, {5, 3, 3, 3, 3, 5, 3},
      {5, 3, 4, 3, 4, 5, 5}, {5, 5, 5, 5, 5, 5, 5}, {5, 3, 2, 3, 5, 5, 6},
  };
  // The two initializers differ in value, so the merge can't take them for the same expression.
  // That is why the diagonal of the table isn't used: equal states are expected to become varying
  // here.
  Tree tree("local a = 1\nlocal b = 2\n");
  Expr *one = static_cast<VarDecl *>(tree.statement(0))->expression;
  Expr *two = static_cast<VarDecl *>(tree.statement(1))->expression;
  SymbolInfo variable;
  variable.kind = SK_VARIABLE;
  SymbolInfo constant;
  constant.kind = SK_CONST;
  for (int v = 0; v < 7; v++)
    for (int w = 0; w < 7; w++)
    {
      // mergeValues changes its first argument in place, so each pair of states starts from fresh
      // records.
      SymbolValue W, V;
      W.symbol = V.symbol = &variable;
      W.state = ValueState(w);
      V.state = ValueState(v);
      W.expression = one;
      V.expression = two;
      // Both sides start as not null, so the zero expected after the merge shows that the fact was
      // dropped, not that it was never there.
      W.flags = V.flags = VF_NOT_NULL;
      CheckerVisitor::mergeValues(&W, &V);
      // Equal states with different expressions vary; the table covers differing states.
      EXPECT_EQ(int(W.state), v == w ? int(VS_VARYING) : expected[v][w]) << "V " << v << " W " << w;
      EXPECT_EQ(W.flags, 0u);
      // A symbol other than a variable keeps its state; differing states drop the facts.
      SymbolValue X, Y;
      // X is the destination and Y the branch. Neither has an expression, so equal states agree
      // completely and the fact survives: states 2 and 2 keep VF_NOT_NULL, states 2 and 3 leave
      // state 2 with flags 0.
      X.symbol = Y.symbol = &constant;
      X.state = ValueState(w);
      Y.state = ValueState(v);
      X.flags = Y.flags = VF_NOT_NULL;
      CheckerVisitor::mergeValues(&X, &Y);
      EXPECT_EQ(int(X.state), w);
      EXPECT_EQ(X.flags, v == w ? VF_NOT_NULL : 0u);
    }
}

// When state and expression agree, the value stays and only its null facts are combined: not null
// must hold on both sides, may be null on one side is enough.
TEST(MergeValuesTest, AgreeingValuesMergeTheirNullFacts)
{
  Tree tree("local a = 1\nlocal b = 1\nlocal c = 2\n");
  Expr *one = static_cast<VarDecl *>(tree.statement(0))->expression;
  Expr *oneAgain = static_cast<VarDecl *>(tree.statement(1))->expression;
  Expr *two = static_cast<VarDecl *>(tree.statement(2))->expression;
  SymbolInfo variable;
  // w holds the destination's flags and v the branch's. Not null against no fact gives 0; not null
  // against may be null gives may be null, in either order.
  struct Case
  {
    uint64_t w, v, merged;
  } cases[] = {
      {VF_NOT_NULL, VF_NOT_NULL, VF_NOT_NULL},       {VF_NOT_NULL, 0, 0},
      {VF_NOT_NULL, VF_MAY_BE_NULL, VF_MAY_BE_NULL}, {0, VF_MAY_BE_NULL, VF_MAY_BE_NULL},
      {VF_MAY_BE_NULL, VF_NOT_NULL, VF_MAY_BE_NULL}, {0, 0, 0},
  };
  for (const Case &c : cases)
  {
    SymbolValue W, V;
    W.symbol = V.symbol = &variable;
    W.state = V.state = VS_ASSIGNED;
    W.expression = one;
    V.expression = oneAgain; // equal, not the same node
    W.flags = c.w;
    V.flags = c.v;
    // Set beforehand so that the merge is seen to clear it; a fresh record has false here already.
    W.assigned = true;
    CheckerVisitor::mergeValues(&W, &V);
    EXPECT_EQ(W.state, VS_ASSIGNED);
    EXPECT_EQ(W.flags, c.merged) << c.w << " " << c.v;
    EXPECT_FALSE(W.assigned);
  }
  // The counter-case: the same state with initializers 1 and 2. The value is no longer known, so
  // the expression goes, and the not-null fact goes too although both sides had it.
  SymbolValue W, V;
  W.symbol = V.symbol = &variable;
  W.state = V.state = VS_ASSIGNED;
  W.expression = one;
  V.expression = two;
  W.flags = V.flags = VF_NOT_NULL;
  CheckerVisitor::mergeValues(&W, &V);
  EXPECT_EQ(W.state, VS_VARYING);
  EXPECT_EQ(W.expression, nullptr);
  EXPECT_EQ(W.flags, 0u);
}

// One program of scope operations run on both models; each step's chain must read the
// same in both.
class ModelRun
{
public:
  // The forty names b0 to b39 fill the root level. The steps only write v0 to v5, so a change in a
  // b entry can come only from a copy, a reset or a merge.
  ModelRun(Tree &t, bool plain) : models(plain), checker(t.context.get()), tree(t)
  {
    checker.currentScope = checker.newScope(nullptr, nullptr);
    for (int i = 0; i < 40; i++)
    {
      std::string name = "b" + std::to_string(i);
      checker.declareValue(checker.currentScope, name.c_str(), checker.makeExternalValue(make_null(), nullptr));
    }
  }

  // Wraps around the number of statements, so that with eight of them k = 13 gives the sixth
  // initializer. The tree must consist of variable declarations, as the cast isn't checked.
  Expr *expr(int k) { return static_cast<VarDecl *>(tree.statement(uint32_t(k % tree.root->statements.size())))->expression; }

  // Runs one operation: op chooses it, a chooses the name and b the variant. Nothing random is
  // drawn in here, so two runs given the same triples stay in step. An operation that doesn't
  // apply, such as an assignment to a name not declared yet, does nothing.
  void step(int op, int a, int b)
  {
    std::string name = "v" + std::to_string(a % 6);
    switch (op)
    {
    case 0: // branch
      // The original waits on the stack while later steps work on the copy; branches nest, and the
      // last one opened is the first one ended.
      saved.push_back(checker.currentScope);
      checker.currentScope = checker.copyScope(checker.currentScope, b % 5 == 0);
      break;
    case 1: // declare a local in the innermost level
    {
      // With b = 9 and eight initializers this declares a constant (9 % 3 is 0) in state 2,
      // initialized, with the second initializer. Since there are only six names, a name also gets
      // declared again in its own level or hides one further out.
      SymbolInfo *s = checker.newSymbol(expr(b), b % 3 ? SK_VARIABLE : SK_CONST, checker.currentScope);
      checker.declareValue(checker.currentScope, name.c_str(), checker.newValue(s, ValueState(b % 7), expr(b)));
      break;
    }
    case 2: // assign
      // The record is asked for writing because the one a plain read returns may still be shared
      // with another branch, which would then see the change too.
      if (SymbolValue *v = checker.lookupValueForWrite(name.c_str()))
      {
        v->state = VS_ASSIGNED;
        v->expression = expr(b);
        v->assigned = true;
        v->assignScope = checker.currentScope;
        v->flags = b % 2 ? VF_MAY_BE_NULL : 0;
      }
      break;
    case 3: // narrow
      // Changes only the null facts; state, expression and pending assignment stay, unlike in the
      // assignment above.
      if (SymbolValue *v = checker.lookupValueForWrite(name.c_str()))
        v->flags = b % 2 ? VF_NOT_NULL : VF_MAY_BE_NULL;
      break;
    case 4: checker.forgetAllVariables(checker.currentScope); break;
    case 5: // end a branch: merge, join or overwrite
      if (!saved.empty())
      {
        // The original is the destination and the current chain the branch. The branch may be
        // deeper than the original by now, because blocks opened inside it are still there. It is
        // destroyed only after its values were carried over, and currentScope then leaves it.
        CheckerScope *original = saved.back();
        saved.pop_back();
        if (b % 3 == 0)
          checker.mergeScopes(original, checker.currentScope);
        else if (b % 3 == 1)
          checker.joinScopes(original, checker.currentScope);
        else
          checker.overwriteScopes(original, checker.currentScope);
        checker.destroyScope(checker.currentScope);
        checker.currentScope = original;
      }
      break;
    case 6: // a block
      blocks.push_back(checker.currentScope);
      // No operation closes a block by itself: the level stays innermost until the end of a branch
      // goes back to a scope saved before it.
      checker.currentScope = checker.newScope(checker.currentScope, checker.currentScope->owner);
      break;
    case 7: // the other branch: a sibling copy of the same original, merged or joined in
      // Goes ahead only while the branch is as deep as its original, since the sibling copied from
      // the original has that depth too.
      if (!saved.empty() && checker.currentScope->depth == saved.back()->depth)
      {
        CheckerScope *branch = checker.currentScope;
        // Copied from the original, not from the branch, so it has none of the branch's changes.
        // In the shared model three chains can now hold the same maps, which is the case this
        // operation is there to exercise.
        CheckerScope *sibling = checker.copyScope(saved.back(), false);
        checker.currentScope = sibling;
        if (b % 4 == 0)
          checker.forgetAllVariables(sibling);
        else if (SymbolValue *v = checker.lookupValueForWrite(name.c_str()))
        {
          // The assignment scope and null facts are left as they were, so the merge also meets
          // records that were only partly rewritten.
          v->state = VS_ASSIGNED;
          v->expression = expr(b);
          v->assigned = b % 2 == 0;
        }
        // The branch becomes current again before the sibling is destroyed, so that currentScope
        // never points to a freed scope. The saved original stays on the stack and still waits for
        // the branch to end.
        checker.currentScope = branch;
        if (b % 3 == 0)
          checker.joinScopes(branch, sibling);
        else
          checker.mergeScopes(branch, sibling);
        checker.destroyScope(sibling);
      }
      break;
    }
  }

  std::string snapshot()
  {
    std::ostringstream out;
    for (CheckerScope *s = checker.currentScope; s; s = s->parent)
    {
      out << "[" << s->depth << " " << s->changeCounter << "]";
      for (auto &[path, v] : checker.levelEntries(s))
        out << ' ' << path << ':' << v->state << '/' << (v->expression ? int(v->expression->lineStart) : -1) << '/' << v->flags
            << '/' << v->assigned << '/' << (v->assignScope ? v->assignScope->depth : -1);
      out << '\n';
    }
    return out.str();
  }

private:
  // Must stay declared before checker: members are built in order of declaration, so the setting
  // is in place when the checker reads it, and it is restored only after the checker is gone.
  ModelSwitch models;

public:
  CheckerVisitor checker;

private:
  Tree &tree;
  std::vector<CheckerScope *> saved;
  std::vector<CheckerScope *> blocks;
};

// Each of the 150 seeds makes a program of 60 operations. The chains are compared after each
// operation, so the first one that makes the models differ ends the test, and the message lists
// the operations that led there.
TEST(ScopeModelTest, SharedAndPlainModelsReadAlike)
{
  // The initializers repeat 0, 1, 2, so e0, e3 and e6 are equal expressions in different nodes.
  // Merges thus meet equal values as well as differing ones.
  std::string source;
  for (int i = 0; i < 8; i++)
    source += "local e" + std::to_string(i) + " = " + std::to_string(i % 3) + "\n";
  for (uint32_t seed = 1; seed <= 150; seed++)
  {
    Tree plainTree(source), sharedTree(source);
    // While both runs live the process-wide setting is the second one's. The plain run keeps its
    // model because its checker read the setting when it was built.
    ModelRun plain(plainTree, true);
    ModelRun shared(sharedTree, false);
    std::mt19937 random(seed);
    std::string ops;
    for (int i = 0; i < 60; i++)
    {
      int op = int(random() % 8), a = int(random() % 100), b = int(random() % 100);
      // Only a % 6 matters to a step, but b is used with several divisors and is therefore printed
      // whole.
      ops += std::to_string(op) + "(" + std::to_string(a % 6) + "," + std::to_string(b) + ") ";
      plain.step(op, a, b);
      shared.step(op, a, b);
      ASSERT_EQ(shared.snapshot(), plain.snapshot()) << "seed " << seed << " ops " << ops;
    }
  }
}

// Checks what sharing is for: a branch that stays in an inner level must not copy the thousand
// names of the root, and one that writes a single root name must record only that name.
TEST(ScopeModelTest, ABranchThatTouchesAnInnerLevelLeavesTheRootShared)
{
  ModelSwitch shared(false);
  Tree tree("local a = 1\n");
  CheckerVisitor checker(tree.context.get());
  CheckerScope *root = checker.newScope(nullptr, nullptr);
  for (int i = 0; i < 1000; i++)
    checker.declareValue(root, ("n" + std::to_string(i)).c_str(), checker.makeExternalValue(make_integer(i), nullptr));
  CheckerScope *inner = checker.newScope(root, nullptr);
  SymbolInfo *x = checker.newSymbol(tree.statement(0), SK_VARIABLE, inner);
  checker.declareValue(inner, "x", checker.newValue(x, VS_INITIALIZED, static_cast<VarDecl *>(tree.statement(0))->expression));
  // The map's address is what is watched from here on: a copied level would have another one.
  SymbolMap *rootMap = root->symbols;

  checker.currentScope = inner;
  CheckerScope *branch = checker.copyScope(inner, false);
  checker.currentScope = branch;
  checker.lookupValueForWrite("x")->flags = VF_NOT_NULL;
  checker.forgetAllVariables(branch);
  EXPECT_EQ(branch->parent->symbols, rootMap); // copied, written and reset: still one map
  checker.mergeScopes(inner, branch);
  checker.destroyScope(branch);
  EXPECT_EQ(root->symbols, rootMap);
  // The branch's share in the map was given back when it was destroyed. A count left above 1 would
  // make later writes to the root copy needlessly.
  EXPECT_EQ(rootMap->references, 1);
  checker.currentScope = inner;
  // An unknown branch value merged into an initialized one gives unknown. The root's n5 is no
  // variable, so forgetting the variables left it initialized.
  EXPECT_EQ(checker.lookupValue("x")->state, VS_UNKNOWN);
  EXPECT_EQ(checker.lookupValue("n5")->state, VS_INITIALIZED);

  // A branch that writes a name of the root lays its change over the root's map.
  SymbolInfo *counter = checker.newSymbol(tree.statement(0), SK_VARIABLE, root);
  // Declared after the first branch is gone and before the second is made, so the writer finds the
  // name in the root level it shares.
  checker.declareValue(root, "counter", checker.newValue(counter, VS_NO_VALUE, nullptr));
  CheckerScope *writer = checker.copyScope(inner, false);
  checker.currentScope = writer;
  checker.lookupValueForWrite("counter")->state = VS_VARYING;
  ASSERT_NE(writer->parent->symbols, root->symbols);
  // The writer's root level has a map of its own that holds just the change; n999, which it never
  // wrote, is still found through the map below.
  EXPECT_EQ(writer->parent->symbols->lower, root->symbols);
  EXPECT_EQ(writer->parent->symbols->find("n999")->state, VS_INITIALIZED);
  // Overwriting takes the writer's value as it is, so counter ends as varying. A merge would have
  // given partly defined, as the destination had no value.
  checker.overwriteScopes(inner, writer);
  checker.destroyScope(writer);
  checker.currentScope = inner;
  EXPECT_EQ(checker.lookupValue("counter")->state, VS_VARYING);
  EXPECT_EQ(checker.lookupValue("n999")->state, VS_INITIALIZED);
}

TEST(ScopeModelTest, BreakMergeLeavesTheBranchItsOwnRecords)
{
  // A merge copies the branch's record before changing it: the branch may go on.
  for (bool plain : {true, false})
  {
    // Built anew in each round, so the setting is restored before the next model is chosen.
    ModelSwitch model(plain);
    Tree tree("local a = 1\n");
    CheckerVisitor checker(tree.context.get());
    CheckerScope *root = checker.newScope(nullptr, nullptr);
    checker.currentScope = root;
    CheckerScope *branch = checker.copyScope(root, false);
    SymbolInfo *y = checker.newSymbol(tree.statement(0), SK_VARIABLE, branch);
    checker.declareValue(branch, "y", checker.newValue(y, VS_ASSIGNED, static_cast<VarDecl *>(tree.statement(0))->expression));
    // y exists only in the branch, so on the root's side it comes out as partly defined. If the
    // merge wrote that into the branch's own record, the last lookup below would no longer read
    // assigned.
    checker.mergeToCommonDepth(root, branch);
    checker.currentScope = root;
    EXPECT_EQ(checker.lookupValue("y")->state, VS_PARTLY_DEFINED);
    checker.currentScope = branch;
    EXPECT_EQ(checker.lookupValue("y")->state, VS_ASSIGNED);
    checker.destroyScope(branch);
  }
}

TEST(ScopeModelTest, ReadsInACopyShareTheRecordAndKeepLaterAssignments)
{
  ModelSwitch shared(false);
  Tree tree("local a = 1\n");
  CheckerVisitor checker(tree.context.get());
  CheckerScope *root = checker.newScope(nullptr, nullptr);
  SymbolInfo *x = checker.newSymbol(tree.statement(0), SK_VARIABLE, root);
  checker.declareValue(root, "x", checker.newValue(x, VS_INITIALIZED, static_cast<VarDecl *>(tree.statement(0))->expression));
  checker.currentScope = root;
  // The copy's reset (forget pending assignments) changes nothing in x: reading it
  // neither copies the record nor the level.
  CheckerScope *branch = checker.copyScope(root, false);
  checker.currentScope = branch;
  // The address is kept to see whether a second read gives the same record: a reset that has
  // nothing to change must not make a copy.
  const SymbolValue *first = checker.lookupValue("x");
  EXPECT_EQ(checker.lookupValue("x"), first);
  EXPECT_EQ(branch->symbols, root->symbols);
  // A pending assignment made after that reset stays pending.
  SymbolValue *w = checker.lookupValueForWrite("x");
  // The reset carries the time of the copy and this record is newer, so the next read must not
  // apply the reset again and lose the assignment.
  w->assigned = true;
  w->assignScope = branch;
  EXPECT_TRUE(checker.lookupValue("x")->assigned);
  // A copy of the branch forgets it; the branch keeps it.
  CheckerScope *inner = checker.copyScope(branch, false);
  checker.currentScope = inner;
  // The new copy's reset hits a record that does have something to forget. It has to be applied to
  // a separate record, because the branch still reads the old one and must keep its pending
  // assignment.
  EXPECT_FALSE(checker.lookupValue("x")->assigned);
  checker.currentScope = branch;
  EXPECT_TRUE(checker.lookupValue("x")->assigned);
  EXPECT_EQ(checker.lookupValue("x")->state, VS_INITIALIZED);
  checker.destroyScope(inner);
  checker.destroyScope(branch);
}

TEST(ScopeModelTest, UnusedDeclarations)
{
  Tree tree("local a = 1\nlocal _b = 2\nlocal c = 3\nlocal d = 4\n");
  CheckerVisitor checker(tree.context.get());
  CheckerScope *scope = checker.newScope(nullptr, nullptr);
  checker.currentScope = scope;
  // node picks the statement whose position a report will show. The symbol is returned so that a
  // caller can change it after it was declared.
  auto declare = [&](const char *path, SymbolKind kind, uint32_t node, bool used)
  {
    SymbolInfo *s = checker.newSymbol(tree.statement(node), kind, scope);
    s->used = used;
    checker.declareValue(scope, path, checker.newValue(s, VS_INITIALIZED, nullptr));
    return s;
  };
  // Four of these nine declarations are reported: an unused variable, an unused parameter, an
  // unused import, and _param, which is used in spite of its underscore. Unused names with an
  // underscore, the enum constant, "this" and the used variable stay quiet.
  declare("unusedLocal", SK_VARIABLE, 0, false);
  declare("_quiet", SK_VARIABLE, 1, false);
  declare("_param", SK_PARAMETER, 1, true);
  declare("_unreadParam", SK_PARAMETER, 1, false);
  declare("param", SK_PARAMETER, 2, false);
  declare("E.A", SK_ENUM_CONST, 2, false);
  declare("this", SK_PARAMETER, 2, false);
  declare("used", SK_VARIABLE, 3, true);
  ImportRecord import{7, 12, "imported"};
  SymbolInfo *imp = declare("imported", SK_IMPORT, 3, false);
  // An import has no declaring node; its report takes the position from the record, hence 7:12
  // below and not the fourth statement's place.
  imp->node = nullptr;
  imp->import = &import;
  checker.reportUnusedSymbols(scope);
  std::vector<std::string> got;
  for (const auto &f : tree.findings)
    got.push_back(std::to_string(f.id) + " " + std::to_string(f.line) + ":" + std::to_string(f.column) + " w" +
                  std::to_string(f.width) + " " + f.message);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "228 1:0 w5 WARNING: w228 (declared-never-used) variable 'unusedLocal' was declared but never used.",
                     "291 2:0 w5 WARNING: w291 (invalid-underscore) The name of parameter '_param' is invalid. The identifier is "
                     "marked as an unused with a prefix underscore, but it is used.",
                     "228 3:0 w5 WARNING: w228 (declared-never-used) parameter 'param' was declared but never used.",
                     "230 7:12 w8 WARNING: w230 (imported-never-used) Imported field 'imported' was never used.",
                 }));
  // Suppressed reports say nothing.
  tree.findings.clear();
  checker.reportsSuppressed = true;
  checker.reportUnusedSymbols(scope);
  EXPECT_TRUE(tree.findings.empty());
}

// Colliding paths can be told apart only by comparing their text: "Aa" is 65 * 31 + 97 and "BB" is
// 66 * 31 + 66, both 2112.
TEST(ScopeModelTablesTest, PathIndexFindsEveryPathThroughGrowthAndEqualHashes)
{
  // "Aa" and "BB" (and their concatenations) share one x31 hash; "a" is a prefix of "ab".
  for (size_t count : {1u, 6u, 7u, 100u, 5000u})
  {
    std::vector<std::string> paths = {"Aa", "BB", "AaBB", "BBAa", "AaAa", "BBBB", "a", "ab"};
    for (size_t i = paths.size(); i < count; i++)
      paths.push_back("p" + std::to_string(i));
    // Cuts the list back when count is below eight, so a count of 1 leaves only "Aa". The list
    // must not change after this, because the index keeps pointers to these texts.
    paths.resize(count);
    PathIndex index;
    for (size_t i = 0; i < paths.size(); i++)
    {
      // The check after an insertion looks at all earlier paths at first and at a sample later:
      // with i = 4999 the stride is 100, which makes 50 lookups instead of 5000.
      index.insert(paths[i].c_str(), paths[i].size(), path_hash(paths[i]), int32_t(i));
      // Every path inserted so far stays found while the table grows.
      for (size_t j = 0; j <= i; j += 1 + i / 50)
        ASSERT_EQ(index.find(paths[j], path_hash(paths[j])), int32_t(j)) << count << " " << paths[j];
    }
    for (size_t i = 0; i < paths.size(); i++)
      EXPECT_EQ(index.find(paths[i], path_hash(paths[i])), int32_t(i)) << count << " " << paths[i];
    for (const char *missing : {"", "A", "b", "Ab", "BBB", "AaB", "p", "p99999"})
      EXPECT_EQ(index.find(missing, path_hash(missing)), -1) << count << " " << missing;
  }
  // An index without slots must answer before it computes a mask from the slot count.
  EXPECT_EQ(PathIndex().find("x", path_hash("x")), -1);
}

// The table starts with 8 slots and may fill 75 percent of them, so six entries fit and the
// seventh doubles it; the counts 6 and 7 lie on either side of that.
TEST(ScopeModelTablesTest, IndexTableKeepsTheLastValueAndCountsNewIndicesOnly)
{
  for (int32_t count : {1, 6, 7, 1000})
  {
    IndexTable<int32_t> table;
    for (int32_t i = 0; i < count; i++)
      EXPECT_TRUE(table.set(i * 7, i));
    // Rewrites every second key: set returns false and the size stays. Key 28 then holds -4, while
    // key 21 still holds 3.
    for (int32_t i = 0; i < count; i += 2)
      EXPECT_FALSE(table.set(i * 7, -i));
    EXPECT_EQ(table.size(), size_t(count));
    for (int32_t i = 0; i < count; i++)
    {
      const int32_t *v = table.find(i * 7);
      ASSERT_NE(v, nullptr) << count << " " << i;
      EXPECT_EQ(*v, i % 2 ? i : -i);
      // The keys are multiples of 7, so one more than a key is never in the table.
      EXPECT_EQ(table.find(i * 7 + 1), nullptr);
    }
    // A copy is independent of the table it came from.
    IndexTable<int32_t> copy = table;
    copy.set(count * 7, 1);
    EXPECT_EQ(table.find(count * 7), nullptr);
    EXPECT_EQ(copy.size(), size_t(count) + 1);
  }
}

TEST(ScopeModelTablesTest, ExprMemoForgetsEverythingOnClearAndGrowsAcrossStatements)
{
  Tree tree("return a + b + c + d + e\n");
  std::vector<const Expr *> nodes;
  // Addition groups to the left, so the walk goes down the left operands and collects four sums
  // and their right operands, eight nodes; the leftmost name is left out.
  for (const Expr *e = static_cast<ReturnStatement *>(tree.statement(0))->argument; e && e->op == TO_ADD;
       e = static_cast<const BinExpr *>(e)->left)
  {
    nodes.push_back(e);
    nodes.push_back(static_cast<const BinExpr *>(e)->right);
  }
  ExprMemo memo;
  EXPECT_EQ(memo.find(nodes[0]), -1);
  // The expected answers flip from round to round, so an answer that outlived clear would show.
  // find gives 0 or 1 for a stored answer and -1 for none.
  for (int round = 0; round < 3; round++)
  {
    for (size_t i = 0; i < nodes.size(); i++)
      memo.set(nodes[i], (i + round) % 2 != 0);
    // Sets one node a second time, with the answer it already has in that round: false, true,
    // false.
    memo.set(nodes[0], round == 1);
    for (size_t i = 1; i < nodes.size(); i++)
      EXPECT_EQ(memo.find(nodes[i]), int((i + round) % 2 != 0)) << round << " " << i;
    EXPECT_EQ(memo.find(nodes[0]), int(round == 1));
    memo.clear();
    for (const Expr *e : nodes)
      EXPECT_EQ(memo.find(e), -1);
  }
  // Far more answers than the first table holds, by address only (never dereferenced).
  std::vector<char> many(3000);
  for (size_t i = 0; i < many.size(); i++)
    memo.set(reinterpret_cast<const Expr *>(&many[i]), i % 3 == 0);
  for (size_t i = 0; i < many.size(); i++)
    ASSERT_EQ(memo.find(reinterpret_cast<const Expr *>(&many[i])), int(i % 3 == 0)) << i;
  memo.clear();
  EXPECT_EQ(memo.find(reinterpret_cast<const Expr *>(&many[5])), -1);
}

TEST(ScopeModelTablesTest, NodeTableFindsEveryNodeThroughGrowthAndKeepsTheFirstEmplace)
{
  // Keys by address only (never dereferenced), neighbours in memory as tree nodes are.
  std::vector<char> nodes(5000);
  // Sixteen slots filled to one half hold eight entries, so the ninth is the first to double the
  // table.
  for (size_t count : {1u, 8u, 9u, 5000u})
  {
    NodeTable<int> table;
    EXPECT_EQ(table.find(&nodes[0]), nullptr);
    for (size_t i = 0; i < count; i++)
    {
      EXPECT_TRUE(table.emplace(&nodes[i], int(i)));
      for (size_t j = 0; j <= i; j += 1 + i / 50)
        ASSERT_NE(table.find(&nodes[j]), nullptr) << count << " " << j;
    }
    // emplace leaves an existing value alone, while operator[] below replaces it: afterwards node
    // 4 still has 4 and node 5 has -5.
    for (size_t i = 0; i < count; i += 2)
      EXPECT_FALSE(table.emplace(&nodes[i], -1));
    for (size_t i = 1; i < count; i += 2)
      table[&nodes[i]] = -int(i);
    EXPECT_EQ(table.size(), count);
    for (size_t i = 0; i < count; i++)
    {
      const int *v = table.find(&nodes[i]);
      ASSERT_NE(v, nullptr) << count << " " << i;
      EXPECT_EQ(*v, i % 2 ? -int(i) : int(i));
    }
    // With 5000 entries there is no further element to index, so the lookup of an absent node is
    // left out.
    if (count < nodes.size())
    {
      EXPECT_EQ(table.find(&nodes[count]), nullptr);
    }
    // A new entry through operator[] starts value-initialized.
    EXPECT_EQ(table[&nodes.back() + 1], 0);
    size_t seen = 0;
    table.forEach([&](const void *, int) { seen++; });
    EXPECT_EQ(seen, table.size());
  }
}

// A std::map gets the same changes and serves as the reference. The seed is fixed, so a failing
// step can be repeated.
TEST(ScopeModelTablesTest, VisibleNameTableAgreesWithAMapThroughInsertsAndErasures)
{
  // Names sharing one x31 hash ("Aa", "BB" and their concatenations) and names landing
  // near one another chain through the same slots: an erasure must leave every name
  // probed past its slot findable.
  std::vector<std::string> names = {"Aa", "BB", "AaBB", "BBAa", "AaAa", "BBBB", "a", "ab"};
  for (int i = 0; i < 300; i++)
    names.push_back("n" + std::to_string(i));
  std::mt19937 random(7);
  VisibleNameTable table;
  std::map<std::string, size_t> expected;
  for (int step = 0; step < 20000; step++)
  {
    const std::string &name = names[random() % names.size()];
    const uint32_t hash = path_hash(name);
    auto it = expected.find(name);
    // Mostly inserts early, mostly erasures late, so the table fills and empties.
    const bool insert = it == expected.end() ? random() % 20000 >= unsigned(step) / 2 : false;
    if (it == expected.end() && insert)
    {
      // A name that at has just added reads NOT_DECLARED until it is given a value, so the value
      // is stored through the reference right away.
      size_t &entry = table.at(name, hash);
      EXPECT_EQ(entry, VisibleNameTable::NOT_DECLARED) << name;
      entry = size_t(step);
      expected[name] = size_t(step);
    }
    else if (it != expected.end() && random() % 3 == 0)
      table.at(name, hash) = it->second = size_t(step);
    else if (it != expected.end())
    {
      table.erase(name, hash);
      expected.erase(it);
    }
    ASSERT_EQ(table.size(), expected.size()) << step;
    // Looking up all 308 names after each step would be slow; the full comparison runs 207 times,
    // while the size is checked at each step.
    if (step % 97 == 0)
      for (const std::string &n : names)
      {
        const size_t *found = table.find(n, path_hash(n));
        auto e = expected.find(n);
        ASSERT_EQ(found != nullptr, e != expected.end()) << step << " " << n;
        if (found)
        {
          ASSERT_EQ(*found, e->second) << step << " " << n;
        }
      }
  }
}

TEST(CheckerPredicatesTest, NamesAndBooleanLikeExpressions)
{
  // The expected answers below hold for the settings as this reset leaves them.
  SDCompilation::reset_analyzer_settings();
  struct Case
  {
    const char *expression;
    bool boolLike, upperCase, sizeLike;
  } cases[] = {
      {"a == b", true, false, false},     {"a ?? (b < c)", false, false, false},
      {"a ?? b < c", true, false, false}, {"a && !b", true, false, false},
      {"a <=> b", false, false, false},   {"a instanceof b", false, false, false},
      {"true", true, false, false},       {"1", false, false, false},
      {"MAX_SIZE", false, true, false},   {"\"ABC\"", false, true, false},
      {"obj.LIMIT", false, true, false},  {"itemCount", false, false, true},
      {"item_len", false, false, true},   {"COUNT", false, true, false},
      {"numbers", false, false, false},   {"a[sizes]", false, false, false},
      {"a[(size)]", false, false, true},  {"(getCount)()", false, false, true},
      {"lengthy", false, false, false},   {"bigNumber", false, false, true},
      {"cntTotal", false, false, true},   {"cntx", false, false, false},
  };
  for (const Case &c : cases)
  {
    Tree tree(std::string("return ") + c.expression + "\n");
    const Node *e = static_cast<ReturnStatement *>(tree.statement(0))->argument;
    EXPECT_EQ(CheckerVisitor::isBoolLike(e), c.boolLike) << c.expression;
    EXPECT_EQ(CheckerVisitor::isUpperCaseName(e), c.upperCase) << c.expression;
    EXPECT_EQ(CheckerVisitor::isSizeLikeName(e), c.sizeLike) << c.expression;
  }
  // The prefix must be followed by a capital or an underscore, so "issue" doesn't count although
  // it begins with "is". A null name is allowed and gives false.
  EXPECT_TRUE(CheckerVisitor::hasBoolPrefix("isOpen"));
  EXPECT_TRUE(CheckerVisitor::hasBoolPrefix("need_more"));
  EXPECT_FALSE(CheckerVisitor::hasBoolPrefix("issue"));
  EXPECT_FALSE(CheckerVisitor::hasBoolPrefix(nullptr));
}
} // namespace
