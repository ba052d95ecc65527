/*
 * Walks a tree with a short-lived visitor whose result starts true and drops to false at the first
 * disqualifying node; visits after that return at once.
 */
#include "script/compiler/purityCheck.h"

namespace SDCompilation
{
bool GuaranteedPurityCheckVisitor::isGuaranteedPure(FunctionCompileState *fs, Node *node)
{
  GuaranteedPurityCheckVisitor v(fs);
  node->visit(&v);
  return v.result;
}

void GuaranteedPurityCheckVisitor::visitNode(Node *node)
{
  if (!result)
    return;
  if (node->op == TO_YIELD || node->op == TO_THROW)
  {
    result = false;
    return;
  }
  if (node->op == TO_ID)
  {
    tagSDObject name = state->makeString(static_cast<Id *>(node)->name);
    // A negative index from both lookups counts as not found.
    if (state->findLocal(name, nullptr) >= 0 || state->findOuter(name, nullptr) >= 0)
      result = false;
    return;
  }
  node->visitChildren(this);
}
} // namespace SDCompilation
