/*
 * Parses short scripts and checks what the subtree functions say about them. The first tests
 * compare pairs of nodes for equality and hash, then run the finders over chosen statements of one
 * parsed source. The rest drive the assigned-twice check through a helper that wraps statements in
 * a function, picks that function out of the tree and turns the reported expressions back into
 * line numbers. The rescanning version serves as the reference, on fixed cases and on random
 * blocks.
 */
#include "script/analyzer/structuralEquality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "script/analyzer/analyzerTestUtil.h"

namespace
{
using namespace SDCompilation;
using analyzertest::Tree;

// The first statement of each source, compared.
bool equal_statements(const std::string &a, const std::string &b)
{
  // Each source gets its own tree, so a match has to come from the shape and contents of the nodes
  // and not from shared pointers.
  Tree x(a), y(b);
  return isEqual(x.statement(0), y.statement(0));
}

TEST(IsEqualTest, PerKind)
{
  // Expressions only. Most unequal pairs differ in one detail: 1 and 1.0 are different literals, a
  // + b and b + a differ because operand order counts, and renaming a parameter makes a different
  // function.
  struct Case
  {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"a.b", "a.b", true},
      {"a?.b", "a.b", false},
      {"a[i]", "a[i]", true},
      {"a?[i]", "a[i]", false},
      {"1", "1.0", false},
      {"1.5", "1.5", true},
      {"\"s\"", "\"s\"", true},
      {"\"s\"", "\"t\"", false},
      {"null", "null", true},
      {"true", "false", false},
      {"a + b", "a + b", true},
      {"a + b", "a - b", false},
      {"a + b", "b + a", false},
      {"-a", "-a", true},
      {"!a", "-a", false},
      {"f(1, 2)", "f(1, 2)", true},
      {"f(1, 2)", "f(1)", false},
      {"x++", "x++", true},
      {"x++", "++x", false},
      {"x++", "x--", false},
      {"c ? a : b", "c ? a : b", true},
      {"c ? a : b", "c ? b : a", false},
      {"[1, 2]", "[1, 2]", true},
      {"[1, 2]", "[1, 2, 3]", false},
      {"{a = 1}", "{a = 1}", true},
      {"{a = 1}", "{a = 2}", false},
      {"::x", "::x", true},
      {"base.x", "base.x", true},
      {"function(a = 1) { return a }", "function(a = 1) { return a }", true},
      {"function(a = 1) { return a }", "function(a = 2) { return a }", false},
      {"function(a) { return a }", "function(b) { return b }", false},
      {"@(a) a", "@(a) a", true},
      {"class { x = 1 }", "class { x = 1 }", true},
      {"class { x = 1 }", "class { x = 2 }", false},
  };
  for (const Case &c : cases)
  {
    // The return puts the text in expression position. Without it {a = 1} would start a statement
    // and be read as a block instead of a table.
    EXPECT_EQ(equal_statements(std::string("return ") + c.a, std::string("return ") + c.b), c.equal) << c.a << " vs " << c.b;
    // Equal subtrees hash alike.
    if (c.equal)
    {
      Tree x(std::string("return ") + c.a), y(std::string("return ") + c.b);
      // The hash is taken from the returned expression itself, below the return statement that
      // only carries it.
      EXPECT_EQ(structural_hash(static_cast<ReturnStatement *>(x.statement(0))->argument),
                structural_hash(static_cast<ReturnStatement *>(y.statement(0))->argument))
          << c.a;
    }
  }
  // These sources are statements already and are parsed as they stand, with no return in front.
  // The unequal pairs cover a dropped else branch, a changed loop bound, another case label and a
  // different declaration keyword.
  struct StatementCase
  {
    const char *a, *b;
    bool equal;
  } statements[] = {
      {"if (a) b()\nelse c()", "if (a) b()\nelse c()", true},
      {"if (a) b()\nelse c()", "if (a) b()", false},
      {"while (a) b()", "while (a) b()", true},
      {"do { b() } while (a)", "do { b() } while (a)", true},
      {"for (local i = 0; i < 3; i++) f(i)", "for (local i = 0; i < 3; i++) f(i)", true},
      {"for (local i = 0; i < 3; i++) f(i)", "for (local i = 0; i < 4; i++) f(i)", false},
      {"foreach (k, v in t) f(k)", "foreach (k, v in t) f(k)", true},
      {"foreach (k, v in t) f(k)", "foreach (v in t) f(v)", false},
      {"switch (a) {\ncase 1:\n f()\n break\n}", "switch (a) {\ncase 1:\n f()\n break\n}", true},
      {"switch (a) {\ncase 1:\n f()\n break\n}", "switch (a) {\ncase 2:\n f()\n break\n}", false},
      {"try f() catch (e) g(e)", "try f() catch (e) g(e)", true},
      {"try f() catch (e) g(e)", "try f() catch (x) g(x)", false},
      {"throw a", "throw a", true},
      {"local a = 1", "local a = 1", true},
      {"local a = 1", "let a = 1", false},
      {"local {a, b} = t", "local {c, d} = t", true},
      {"local {a, b} = t", "local [a, b] = t", false},
      {"const C = 1", "const C = 1", true},
      {"const C = 1", "global const C = 1", false},
      {"enum E { A = 1, B }", "enum E { A = 1, B }", true},
      {"enum E { A = 1, B }", "enum E { A = 2, B }", false},
      {"{ f() }", "{ f() }", true},
      {"{ f() }", "{ f()\n g() }", false},
  };
  for (const StatementCase &c : statements)
    EXPECT_EQ(equal_statements(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(SubtreeFindersTest, ExistsModificationAndTerminators)
{
  Tree tree("return x\nreturn f(a.b + 1, function() { return a.b })\nt[i++] = 2\nreturn y\n");
  Expr *target = static_cast<ReturnStatement *>(tree.statement(0))->argument; // x
  // The target a.b comes from a separate tree, so finding it in the other one shows that the
  // search matches by structure.
  Tree ab("return a.b\n");
  Expr *abTarget = static_cast<ReturnStatement *>(ab.statement(0))->argument;

  ExistsChecker exists;
  exists.target = abTarget;
  tree.statement(1)->visit(&exists);
  EXPECT_TRUE(exists.found);
  ExistsChecker shallow;
  shallow.target = abTarget;
  // In statement 1 the first a.b lies below the return, the call and the addition, so a search
  // that does not descend ends before reaching it.
  shallow.descend = false;
  tree.statement(1)->visit(&shallow);
  EXPECT_FALSE(shallow.found);

  ModificationChecker modifies;
  tree.statement(2)->visit(&modifies);
  EXPECT_TRUE(modifies.found);
  ModificationChecker none;
  // Statement 1 has a call, an addition and a nested function, but nothing in it is assigned or
  // incremented.
  tree.statement(1)->visit(&none);
  EXPECT_FALSE(none.found);

  Tree it("return i\n");
  CheckModificationVisitor increments;
  increments.target = static_cast<ReturnStatement *>(it.statement(0))->argument;
  // The assignment here writes t[i++], not i, so a match can only come from the increment inside
  // the index.
  tree.statement(2)->visit(&increments);
  EXPECT_TRUE(increments.found);

  // A call ends a run at once; a use inside a nested function does not count.
  AssignSeqTerminatorFinder calls;
  calls.target = target;
  tree.statement(1)->visit(&calls);
  EXPECT_TRUE(calls.hasCall);
  Tree nested("local g = function() { return x }\nlocal h = x\n");
  AssignSeqTerminatorFinder inFunction;
  inFunction.target = target;
  nested.statement(0)->visit(&inFunction);
  EXPECT_FALSE(inFunction.usesTarget);
  EXPECT_FALSE(inFunction.hasCall);
  AssignSeqTerminatorFinder uses;
  uses.target = target;
  nested.statement(1)->visit(&uses);
  EXPECT_TRUE(uses.usesTarget);
}

// The lines of the statements reported by the check, in order.
std::vector<int> assigned_twice_lines(const std::string &body, bool byRescans = false)
{
  Tree tree("function f(a, i, t) {\n" + body + "\n}\n");
  struct FirstFunction : Visitor
  {
    // Keeps the first function reached and does not go on into its children, so a function nested
    // in the body cannot replace the wrapper.
    void visitFunctionDecl(FunctionDecl *f) override
    {
      if (!found)
        found = f;
    }
    FunctionDecl *found = nullptr;
  } first;
  tree.root->visit(&first);
  FunctionDecl *decl = first.found;
  // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
  // and the null case returns by hand.
  EXPECT_NE(decl, nullptr);
  if (!decl)
    return {};
  std::vector<int> lines;
  auto collect = [&](Expr *e) { lines.push_back(e->lineStart - 1); };
  if (byRescans)
    check_assigned_twice_by_rescans(decl->body, collect);
  else
    check_assigned_twice(decl->body, collect);
  return lines;
}

TEST(AssignedTwiceTest, Cases)
{
  struct Case
  {
    const char *body;
    std::vector<int> lines; // 1-based statement lines within the body
  } cases[] = {
      {"x = 1\nx = 2", {2}},
      {"x += 1\nx = 2", {2}},
      {"x = 1\nx += 2", {}},
      {"x = 1\nprint(1)\nx = 2", {}},
      {"x = 1\nlocal y = x\nx = 2", {}},
      {"x = 1\ny = x\nx = 2", {3}},
      {"x = f()\nx = x + 1", {}},
      {"a[i] = 1\ni = 5\na[i] = 2", {}},
      {"a[i] = 1\na[i] = 2", {2}},
      {"a[i++] = 1\na[i++] = 2", {}},
      {"x = 1\nlocal g = function() { return x }\nx = 2", {3}},
      {"x = 1\nx = 2\nx = 3", {2, 3}},
      {"x = 1\nx = x + 1\nx = 3", {3}},
      {"a.b = 1\na.b = 2\na.c = 3", {2}},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(assigned_twice_lines(c.body), c.lines) << c.body;
    // The rescanning model finds the same positions (it may name one more than once).
    std::vector<int> slow = assigned_twice_lines(c.body, true);
    // Compared as sets because each earlier assignment scans on its own: for x = 1, x = 2, x = 3
    // the first scan names 2 and 3, and the second names 3 again.
    EXPECT_EQ(std::set<int>(slow.begin(), slow.end()), std::set<int>(c.lines.begin(), c.lines.end())) << c.body;
  }
  // Three in a row: the rescans name the third twice, the one pass once.
  EXPECT_EQ(assigned_twice_lines("x = 1\nx = 2\nx = 3", true), (std::vector<int>{2, 3, 3}));
}

TEST(AssignedTwiceTest, OnePassMatchesRescansOnRandomBlocks)
{
  const char *statements[] = {"x = 1",    "x = 2", "y = x", "y = 3",    "x += 1",    "f()",     "local z = y", "a[i] = 1",
                              "a[i] = x", "i = 2", "i++",   "a[j] = 1", "x = x + 1", "a.b = 1", "a.b = 2",     "t[i] = y"};
  // The fixed seed gives the same 300 blocks on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int n = 0; n < 300; n++)
  {
    std::string body;
    // Between 2 and 13 statements; a single one could never overwrite an earlier value.
    int count = 2 + int(random() % 12);
    for (int k = 0; k < count; k++)
      body += std::string(statements[random() % std::size(statements)]) + "\n";
    std::vector<int> fast = assigned_twice_lines(body);
    std::vector<int> slow = assigned_twice_lines(body, true);
    std::set<int> slowSet(slow.begin(), slow.end());
    EXPECT_EQ(std::set<int>(fast.begin(), fast.end()), slowSet) << body;
    // The set comparison would hide a line reported twice by the one pass, as {2, 3, 3} and {2, 3}
    // make the same set; the sizes would then be 3 and 2.
    EXPECT_EQ(fast.size(), slowSet.size()) << body; // each once
  }
}
} // namespace
