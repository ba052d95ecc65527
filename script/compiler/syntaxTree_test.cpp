/*
 * Parses short scripts and checks how the resulting trees are walked, rewritten and printed.
 * Parsed owns the host, the arena and the root; small Visitor and Transformer subclasses record or
 * change what they meet, and the tests compare that with the source. The SyntaxTree tests fix the
 * order of the walk, the forwarding between operations and the results of a transform, while the
 * TreeDump tests compare printed text. Nodes live in the arena of their Parsed object, so they may
 * be used only while that object exists.
 */
#include "script/compiler/syntaxTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/compiler/compileHost.h"
#include "script/compiler/parseSource.h"
#include "script/compiler/treeDump.h"
#include "script/vm/languageBits.h"

using namespace SDCompilation;

namespace
{
// The order of the members matters: the arena is given the host's address and so is declared after
// it, which also means it is destroyed first.
struct Parsed
{
  StandaloneCompileHost host;
  CompilerArena arena{&host, "AST"};
  RootBlock *root = nullptr;
  explicit Parsed(const std::string &src, uint64_t bits = 0x14)
  {
    // Has to be set before the parse below, which is handed this host.
    host.defaultBits = bits;
    root = parse_to_root(&arena, &host, src.data(), src.size(), "t", nullptr, false);
  }
};

// Records each kind before going down, so the list shows parents ahead of their children.
struct KindCounter : Visitor
{
  std::vector<int> ops;
  void visitNode(Node *n) override
  {
    ops.push_back(n->op);
    Visitor::visitNode(n);
  }
};

// The call to the base operation keeps the walk going below a group; without it, nested groups
// would be missed.
struct DeclGroupOnly : Visitor
{
  int groups = 0;
  void visitDeclGroup(DeclGroup *n) override
  {
    groups++;
    Visitor::visitDeclGroup(n);
  }
};

struct IdCollector : Visitor
{
  std::vector<std::string> ids;
  bool blocks = false;
  // Does not forward, which loses nothing because an Id has no children.
  void visitId(Id *n) override { ids.push_back(n->name); }
  void visitBlock(Block *n) override
  {
    blocks = true;
    Visitor::visitBlock(n);
  }
};

struct BodyReplacer : Transformer
{
  CompilerArena *arena;
  explicit BodyReplacer(CompilerArena *a) : arena(a) {}
  Node *transformBlock(Block *b) override
  {
    // The root is walked as usual; replacing it as well would throw away the statements whose
    // bodies are to be replaced.
    if (b->isRoot)
      return Transformer::transformBlock(b);
    // The new block has isBody false, so a true value afterwards must come from the transform.
    return arena_new<Block>(*arena, arena);
  }
};

// Renames in transformId without reaching transformNode, so calls counts the other nodes only.
struct Renamer : Transformer
{
  int calls = 0;
  Node *transformId(Id *n) override
  {
    n->name = "renamed";
    return n;
  }
  Node *transformNode(Node *n) override
  {
    calls++;
    return Transformer::transformNode(n);
  }
};
} // namespace

TEST(SyntaxTree, DefaultWalkReachesEveryNode)
{
  Parsed p("local a = [1, f(x)]\nif (a) { b <- -c } else d\ntry e() catch (err) g");
  ASSERT_NE(p.root, nullptr);
  KindCounter k;
  p.root->visit(&k);
  // The else branch "d" appears inside a TO_BLOCK of its own, whereas the bodies of try and catch
  // follow TO_TRY directly as expression statements.
  std::vector<int> expect = {TO_BLOCK, TO_VAR,   TO_ARRAYEXPR, TO_LITERAL,   TO_CALL,    TO_ID,        TO_ID,
                             TO_IF,    TO_ID,    TO_BLOCK,     TO_EXPR_STMT, TO_NEWSLOT, TO_ID,        TO_NEG,
                             TO_ID,    TO_BLOCK, TO_EXPR_STMT, TO_ID,        TO_TRY,     TO_EXPR_STMT, TO_CALL,
                             TO_ID,    TO_ID,    TO_EXPR_STMT, TO_ID};
  EXPECT_EQ(k.ops, expect);
}

TEST(SyntaxTree, DestructuringIsNotADeclGroupForVisitors)
{
  Parsed p("local a = 1, b = 2\nlocal [c, d] = e");
  DeclGroupOnly v;
  p.root->visit(&v);
  // The first line forms one group of two variables; the second is a destructuring and must not
  // raise the count.
  EXPECT_EQ(v.groups, 1);
}

TEST(SyntaxTree, TryHandsTheExceptionVariableStraightToVisitId)
{
  Parsed p("try a() catch (err) b()");
  IdCollector c;
  p.root->visit(&c);
  EXPECT_TRUE(c.blocks);
  EXPECT_EQ(c.ids, (std::vector<std::string>{"a", "err", "b"}));
  // visitChildren of an enum visits nothing, and marks visit nothing.
  Parsed e("enum E { A = 1 }");
  KindCounter k;
  e.root->statements[0]->visitChildren(&k);
  EXPECT_TRUE(k.ops.empty());
  // A bare Node is enough here, as a mark has no class of its own.
  Node mark(TO_EXPR_MARK);
  mark.visit(&k);
  EXPECT_TRUE(k.ops.empty());
}

TEST(SyntaxTree, TransformKeepsFunctionBodiesMarked)
{
  Parsed p("function f() { return 1 }");
  BodyReplacer r(&p.arena);
  p.root->transform(&r);
  // A function statement is reached in three steps: the variable, its DeclExpr, then the function.
  VarDecl *v = static_cast<VarDecl *>(p.root->statements[0]);
  FunctionDecl *f = static_cast<FunctionDecl *>(static_cast<DeclExpr *>(v->expression)->declaration);
  EXPECT_TRUE(f->body->isBody);
  EXPECT_TRUE(f->body->statements.empty());
}

TEST(SyntaxTree, TransformOfDirectivesAndImportsCallsNothing)
{
  Parsed p("#strict\nimport \"m\"\nx = y");
  Renamer r;
  EXPECT_EQ(p.root->statements[0]->transform(&r), p.root->statements[0]);
  EXPECT_EQ(p.root->statements[1]->transform(&r), p.root->statements[1]);
  // Checked before the whole tree is transformed, because the assignment would raise the count.
  EXPECT_EQ(r.calls, 0);
  p.root->transform(&r);
  BinExpr *assign = static_cast<BinExpr *>(static_cast<ExprStatement *>(p.root->statements[2])->expression);
  EXPECT_STREQ(static_cast<Id *>(assign->left)->name, "renamed");
}

TEST(SyntaxTree, OperatorSymbols)
{
  EXPECT_STREQ(operator_symbol(TO_NULLC), "??");
  EXPECT_STREQ(operator_symbol(TO_3CMP), "<=>");
  EXPECT_STREQ(operator_symbol(TO_NEG), "-");
  EXPECT_STREQ(operator_symbol(TO_MODEQ), "%=");
  // 200 lies beyond the last kind and checks that numbers out of range also give null.
  for (int op : {int(TO_IN), int(TO_INSTANCEOF), int(TO_COMMA), int(TO_TYPEOF), int(TO_BLOCK), 200})
    EXPECT_EQ(operator_symbol(op), nullptr) << op;
  EXPECT_STREQ(TREE_OP_NAMES[TO_3CMP], "3CMP");
  EXPECT_STREQ(TREE_OP_NAMES[TO_DECLARATION_MARK], "DECLARATION_MARK");
}

TEST(SyntaxTree, ExternalValueReleasesItsReference)
{
  // Static because the hook is a plain function pointer: a lambda converts to one only if it
  // captures nothing, and a static can be used without capture. The reset on the next line keeps a
  // repeated run from starting at 42.
  static int released = 0;
  released = 0;
  CompilerArena arena(nullptr, "Analyzer");
  ExternalValueExpr *e = arena_new<ExternalValueExpr>(
      arena, ExternalValue{0x08000010, 0, 42}, [](void *, const ExternalValue &v) { released += int(v.payload); }, nullptr);
  // Run by name, as the arena would not do it. The sum reaches 42 only if the hook runs once and
  // gets the stored value.
  e->~ExternalValueExpr();
  EXPECT_EQ(released, 42);
}

namespace
{
std::string dump(Node *root, bool positions = false)
{
  MemoryOutputStream out;
  dump_ast(root, positions, out);
  return std::string(reinterpret_cast<const char *>(out.data()), out.size());
}
} // namespace

TEST(TreeDump, NullRootAndSimpleReturn)
{
  EXPECT_EQ(dump(nullptr), "(null)");
  Parsed p("return 1");
  EXPECT_EQ(dump(p.root), "Block isRoot = 1, isBody = 0\n  ReturnStatement\n    LiteralExpr LK_INT 1\n");
  // The numbers are line and column of the start, lines counted from 1 and columns from 0: the
  // literal in "return 1" stands at 7.
  EXPECT_EQ(dump(p.root, true),
            "Block isRoot = 1, isBody = 0  [1:0]\n  ReturnStatement  [1:0]\n    LiteralExpr LK_INT 1  [1:7]\n");
}

// A switch is written with its subject, each case's value and body, and the default.
TEST(TreeDump, SwitchStatementWithCasesAndDefault)
{
  // A set bit forbids the statement, so it is cleared from the usual bits to let the switch parse.
  const uint64_t switchAllowed = 0x14 & ~uint64_t(LANG_FORBID_SWITCH_STMT);
  Parsed p("switch (x) {\ncase 1:\n  break\ndefault:\n  y\n}", switchAllowed);
  EXPECT_EQ(dump(p.root), "Block isRoot = 1, isBody = 0\n"
                          "  SwitchStatement\n"
                          "  |-Subject\n"
                          "  |   Id 'x'\n"
                          "  |-Case #1\n"
                          "  | |-Value\n"
                          "  | |   LiteralExpr LK_INT 1\n"
                          "  | `-Body\n"
                          "  |     Block isRoot = 0, isBody = 0\n"
                          "  |       BreakStatement\n"
                          "  `-Default\n"
                          "      Block isRoot = 0, isBody = 0\n"
                          "        ExprStatement\n"
                          "          Id 'y'\n");
  Parsed bare("switch (x) {}", switchAllowed);
  EXPECT_EQ(dump(bare.root, true),
            "Block isRoot = 1, isBody = 0  [1:0]\n  SwitchStatement  [1:0]\n    Subject\n      Id 'x'  [1:8]\n");
}

TEST(TreeDump, SiblingsAndContinuationBars)
{
  // An entry with a sibling after it gets "|-", the last one "`-"; an only child gets no bar.
  Parsed p("a\nb\nc(x)");
  EXPECT_EQ(dump(p.root), "Block isRoot = 1, isBody = 0\n"
                          "|-ExprStatement\n"
                          "|   Id 'a'\n"
                          "|-ExprStatement\n"
                          "|   Id 'b'\n"
                          "`-ExprStatement\n"
                          "    CallExpr\n"
                          "    |-Callee\n"
                          "    |   Id 'c'\n"
                          "    `-Arguments\n"
                          "        Argument #1\n"
                          "          Id 'x'\n");
}

TEST(TreeDump, LongLinesAreCut)
{
  Parsed p("x = \"" + std::string(400, 'a') + "\"");
  std::string d = dump(p.root);
  size_t longest = 0, start = 0;
  // Runs one step past the last character, so that a final line without a newline is measured too.
  for (size_t i = 0; i <= d.size(); i++)
    if (i == d.size() || d[i] == '\n')
    {
      longest = std::max(longest, i - start);
      start = i + 1;
    }
  // Prefix (written on its own) plus 255 formatted characters.
  EXPECT_LE(longest, 255u + 8u);
  // Guards the other side: the line may be cut, but at least 200 of the 400 letters must survive.
  EXPECT_NE(d.find(std::string(200, 'a')), std::string::npos);
}
