// Structural equality of syntax subtrees, a hash consistent with it, the small finders
// that search a subtree (for an equal subtree, for any modification, for a modification
// of one target, for what ends a run of assignments) and the assigned-twice check.
#pragma once

#include <stdint.h>

#include <functional>

#include "script/compiler/syntaxTree.h"

namespace SDCompilation
{
// Same shape, same operators, same names and literals all the way down.
bool isEqual(const Node *a, const Node *b);
// Equal subtrees hash alike (unequal ones may collide).
uint32_t structural_hash(const Node *node);

// Looks for a subtree that matches the target (isEqual unless a derived class says
// otherwise); with descend set the whole subtree is searched, nested functions included.
class ExistsChecker : public Visitor
{
public:
  void visitNode(Node *node) override;
  virtual bool predicate(const Node *target, const Node *node);

  bool descend = true;
  bool found = false;
  const Node *target = nullptr;
};

// Matches an assignment or compound assignment to the target, or an increment of it.
class CheckModificationVisitor : public ExistsChecker
{
public:
  bool predicate(const Node *target, const Node *node) override;
};

// Does the expression assign, compound-assign, increment or decrement anything?
class ModificationChecker : public Visitor
{
public:
  void visitNode(Node *node) override;
  bool found = false;
};

// What ends a run of assignments to the target: a use of it or any call; nested
// functions are not searched.
class AssignSeqTerminatorFinder : public Visitor
{
public:
  void visitNode(Node *node) override;
  void visitExpr(Expr *node) override;
  void visitCallExpr(CallExpr *node) override;
  void visitFunctionDecl(FunctionDecl *node) override;

  const Node *target = nullptr;
  bool usesTarget = false;
  bool hasCall = false;
};

// Reports (through report, with the second assignment's expression) every assignment
// that overwrites the value of an equal target assigned earlier in the block without a
// use or a call in between. One pass over the statements.
void check_assigned_twice(Block *block, const std::function<void(Expr *second)> &report);
// The same decisions made the slow way (every earlier assignment scans forward); kept
// as the model the tests compare the one-pass check with.
void check_assigned_twice_by_rescans(Block *block, const std::function<void(Expr *second)> &report);
} // namespace SDCompilation
