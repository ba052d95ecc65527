// GuaranteedPurityCheckVisitor: whether a function literal can be created once and
// shared: nothing in it names a local or outer variable of the function it stands in,
// yields or throws. Syntactic and conservative; calls are not looked into.
#pragma once

#include "script/compiler/funcState.h"
#include "script/compiler/syntaxTree.h"

namespace SDCompilation
{
class GuaranteedPurityCheckVisitor : public Visitor
{
public:
  explicit GuaranteedPurityCheckVisitor(FunctionCompileState *fs) : state(fs) {}

  // Names are looked up in fs as code generation would, so an outer variable found
  // while checking is registered in fs.
  static bool isGuaranteedPure(FunctionCompileState *fs, Node *node);

  void visitNode(Node *node) override;

private:
  FunctionCompileState *state;
  bool result = true;
};
} // namespace SDCompilation
