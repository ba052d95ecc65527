// Measures for copy-and-paste code: the size of a subtree (so that trivial code is never
// reported), a bounded edit distance between two subtrees (so that "nearly identical"
// has a precise meaning) and a shape hash that two subtrees close enough to be reported
// always share.
#pragma once

#include <stdint.h>

#include "script/compiler/syntaxTree.h"

namespace SDCompilation
{
// Adds each node's weight; stops descending once the count passes the limit.
class NodeComplexityComputer : public Visitor
{
public:
  explicit NodeComplexityComputer(int32_t l) : limit(l) {}
  void visitNode(Node *node) override;
  void visitUnExpr(UnExpr *node) override;
  void visitBinExpr(BinExpr *node) override;
  void visitTerExpr(TerExpr *node) override;
  void visitCallExpr(CallExpr *node) override;
  void visitId(Id *node) override;
  void visitGetFieldExpr(GetFieldExpr *node) override;
  void visitGetSlotExpr(GetSlotExpr *node) override;
  void visitLiteralExpr(LiteralExpr *node) override;
  void visitIncExpr(IncExpr *node) override;
  void visitArrayExpr(ArrayExpr *node) override;
  void visitCommaExpr(CommaExpr *node) override;
  void visitBlock(Block *node) override;
  void visitIfStatement(IfStatement *node) override;
  void visitLoopStatement(LoopStatement *node) override;
  void visitWhileStatement(WhileStatement *node) override;
  void visitDoWhileStatement(DoWhileStatement *node) override;
  void visitForStatement(ForStatement *node) override;
  void visitForeachStatement(ForeachStatement *node) override;
  void visitSwitchStatement(SwitchStatement *node) override;
  void visitTryStatement(TryStatement *node) override;
  void visitTerminateStatement(TerminateStatement *node) override;
  void visitValueDecl(ValueDecl *node) override;
  void visitTableDecl(TableDecl *node) override;
  void visitClassDecl(ClassDecl *node) override;
  void visitFunctionDecl(FunctionDecl *node) override;
  void visitConstDecl(ConstDecl *node) override;
  void visitEnumDecl(EnumDecl *node) override;
  void visitDeclGroup(DeclGroup *node) override;
  void visitDestructuringDecl(DestructuringDecl *node) override;

  int32_t complexity = 0;
  int32_t limit;
};

int32_t computeComplexity(const Node *node, int32_t limit);

// The costs of the edit distance. A sum that passes the limit is returned at once: only
// "within the limit" and the exact value below it matter to the callers.
struct NodeDistanceComputer
{
  int32_t kindCost;
  int32_t lengthBase;
  int32_t lengthStep;
  int32_t absentCost;
  int32_t formCost;
  int32_t signCost;
  int32_t nameCost;
  int32_t literalCost;
  int32_t assignabilityCost;
  int32_t staticCost;
  int32_t nullSafeCost;
  int32_t limit;

  int32_t computeDistance(const Node *a, const Node *b) const;
};

inline constexpr NodeDistanceComputer FUNCTION_DISTANCE_COSTS{40, 30, 11, 30, 2, 1, 1, 1, 1, 2, 3, 4};
inline constexpr NodeDistanceComputer ASSIGNED_DISTANCE_COSTS{40, 30, 11, 30, 2, 1, 1, 1, 1, 2, 3, 3};

int32_t computeDistance(const NodeDistanceComputer &costs, const Node *a, const Node *b);

// Equal for any two subtrees whose distance is below every structural cost (a kind, a
// list length, a missing child, a directive): names, literals, increment forms and
// signs, static and null-safe flags and assignability are left out.
uint64_t shape_hash(const Node *node);

// One function (or assigned value) of a statement list or table, as the repeated-code
// checks compare it.
struct SimilarItem
{
  const Node *at;   // where a report about it goes
  const Node *tree; // what is compared
  const char *name; // of a function
};
} // namespace SDCompilation
