// Checks on the shape of statements: loops that always leave at the first pass, code
// after a terminator, a while that lost its do, empty bodies, braceless bodies laid out
// as if braced, statements of one block that do not line up, for loops whose condition
// or step names another variable, switch cases that run into the next one and else-if
// chains that test one condition twice.
#include <stdio.h>
#include <string.h>

#include "script/analyzer/checkerVisitor.h"
#include "script/analyzer/structuralEquality.h"

namespace SDCompilation
{
namespace
{
bool is_terminator(const Node *s)
{
  return s && (s->op == TO_RETURN || s->op == TO_THROW || s->op == TO_BREAK || s->op == TO_CONTINUE);
}

const char *terminator_name(const Node *s)
{
  switch (s ? s->op : TO_EMPTY)
  {
  case TO_RETURN: return "return";
  case TO_THROW: return "throw";
  case TO_BREAK: return "break";
  case TO_CONTINUE: return "continue";
  default: return "<unknown terminator>";
  }
}

// Finds the first terminator at the unconditional level of a loop body. Nested loops
// and declarations (nested functions among them) are not searched.
class LoopTerminatorCollector : public Visitor
{
public:
  void visitIfStatement(IfStatement *node) override
  {
    bool saved = atLoopLevel;
    atLoopLevel = false;
    visitNode(node);
    atLoopLevel = saved;
  }
  void visitLoopStatement(LoopStatement *) override {}
  void visitSwitchStatement(SwitchStatement *node) override
  {
    bool savedLevel = atLoopLevel, savedSwitch = inSwitch;
    atLoopLevel = false;
    inSwitch = true;
    visitNode(node);
    atLoopLevel = savedLevel;
    inSwitch = savedSwitch;
  }
  void visitTryStatement(TryStatement *node) override
  {
    bool saved = inTry;
    inTry = true;
    if (node->tryBody)
      node->tryBody->visit(this);
    inTry = saved;
    if (node->catchBody)
      node->catchBody->visit(this);
  }
  void visitReturnStatement(ReturnStatement *node) override { found(node); }
  void visitThrowStatement(ThrowStatement *node) override
  {
    if (!inTry)
      found(node);
  }
  void visitBreakStatement(BreakStatement *node) override { found(node); }
  void visitContinueStatement(ContinueStatement *node) override
  {
    if (atLoopLevel)
      found(node);
    else if (!hasUnconditional)
      hasConditionalContinue = true;
  }
  void visitDecl(Decl *) override {}

  bool atLoopLevel = true;
  bool inSwitch = false;
  bool inTry = false;
  bool hasConditionalContinue = false;
  bool hasUnconditional = false;
  const Node *terminator = nullptr;

private:
  void found(const Node *node)
  {
    if (!atLoopLevel)
      return;
    hasUnconditional = true;
    if (!terminator)
      terminator = node;
  }
};

bool is_assignment(TreeOp op)
{
  return op == TO_ASSIGN || op == TO_PLUSEQ || op == TO_MINUSEQ || op == TO_MULEQ || op == TO_DIVEQ || op == TO_MODEQ;
}

const char *id_name(const Node *e)
{
  return e && e->op == TO_ID ? static_cast<const Id *>(e)->name : nullptr;
}

bool same_name(const char *a, const char *b)
{
  return a && b && strcmp(a, b) == 0;
}

// The else branch of an if, through blocks that hold exactly one statement that is not
// empty; none for an empty block.
const Node *unwrap_else(const Node *e)
{
  while (e && e->op == TO_BLOCK)
  {
    const Block *b = static_cast<const Block *>(e);
    if (b->statements.empty())
      return nullptr;
    if (b->statements.size() != 1 || b->statements[0]->op == TO_EMPTY)
      return e;
    e = b->statements[0];
  }
  return e;
}
} // namespace

void CheckerVisitor::checkUnconditionalLoop(const Node *body)
{
  if (reportsSuppressed || !body)
    return;
  LoopTerminatorCollector collector;
  const_cast<Node *>(body)->visit(&collector);
  if (collector.hasUnconditional && !collector.hasConditionalContinue)
    report(collector.terminator, diagnostic_row(217), terminator_name(collector.terminator));
}

void CheckerVisitor::checkUnreachableCode(const Block *block)
{
  if (reportsSuppressed)
    return;
  const auto &s = block->statements;
  uint32_t n = s.size();
  for (uint32_t i = 0; i + 1 < n; i++)
  {
    if (!is_terminator(s[i]))
      continue;
    const Statement *next = s[i + 1];
    // A break after a return, as at the end of a switch case, is accepted.
    if (next->op == TO_BREAK)
      continue;
    if (next->op == TO_EMPTY)
    {
      uint32_t k = i + 1;
      while (k < n && s[k]->op == TO_EMPTY)
        k++;
      if (k == n)
        continue;
    }
    report(next, diagnostic_row(205), terminator_name(s[i]));
    return;
  }
}

void CheckerVisitor::checkForgottenDo(const Block *block)
{
  if (reportsSuppressed)
    return;
  const auto &s = block->statements;
  for (uint32_t i = 1; i < s.size(); i++)
    if (s[i]->op == TO_WHILE && s[i - 1]->op == TO_BLOCK)
      report(s[i], diagnostic_row(266));
}

namespace
{
const Node *empty_body_at(const Node *body)
{
  const Node *n = body;
  while (n && n->op == TO_BLOCK && !static_cast<const Block *>(n)->statements.empty())
  {
    const Block *b = static_cast<const Block *>(n);
    n = b->statements[b->statements.size() - 1];
  }
  return n && n->op == TO_EMPTY ? n : nullptr;
}
} // namespace

void CheckerVisitor::checkLoopEmptyBody(const Node *body)
{
  if (reportsSuppressed)
    return;
  if (const Node *at = empty_body_at(body))
    report(at, diagnostic_row(224), "while");
}

void CheckerVisitor::checkThenEmptyBody(const Node *thenBranch)
{
  if (reportsSuppressed)
    return;
  if (const Node *at = empty_body_at(thenBranch))
    report(at, diagnostic_row(224), "then");
}

void CheckerVisitor::checkSuspiciousFormatting(const Node *body, const Node *owner)
{
  if (reportsSuppressed || !body || !owner || body->op != TO_BLOCK)
    return;
  const Block *b = static_cast<const Block *>(body);
  if (b->statements.size() != 1)
    return;
  const Node *s = b->statements[0];
  // Written without braces: the block is the statement's own span.
  if (s->lineStart != b->lineStart || s->columnStart != b->columnStart || s->lineEnd != b->lineEnd ||
      s->columnEnd != b->columnEnd)
    return;
  if (owner->lineStart == b->lineStart || b->columnStart > owner->columnStart)
    return;
  // Bodies inside an if's branches and else-if chains are left alone.
  size_t n = nodeStack.size();
  for (size_t k = 1; k <= 2 && k <= n; k++)
  {
    const NodeStackEntry &e = nodeStack[n - k];
    if (e.kind == NodeStackEntry::NODE && static_cast<const Node *>(e.pointer)->op == TO_IF)
      return;
  }
  report(b, diagnostic_row(262));
}

void CheckerVisitor::checkIndentation(const Node *previous, const Node *statement)
{
  if (reportsSuppressed || !previous || !statement)
    return;
  if (previous->lineStart == statement->lineStart || previous->columnStart == statement->columnStart)
    return;
  char a[16], b[16];
  snprintf(a, sizeof a, "%d", int(previous->lineStart));
  snprintf(b, sizeof b, "%d", int(statement->lineStart));
  report(statement, diagnostic_row(315), a, b);
}

void CheckerVisitor::checkForLoopVariable(const ForStatement *loop)
{
  if (reportsSuppressed)
    return;
  const Node *init = loop->initializer;
  if (init && init->op == TO_EXPR_STMT)
    init = static_cast<const ExprStatement *>(init)->expression;
  const char *variable = nullptr;
  if (init && init->op == TO_VAR)
    variable = static_cast<const VarDecl *>(init)->name;
  else if (init && init->op == TO_ASSIGN)
    variable = id_name(static_cast<const BinExpr *>(init)->left);
  if (!variable)
    return;
  const Expr *c = loop->condition;
  if (c && c->op >= TO_OROR && c->op <= TO_SUB)
  {
    const BinExpr *b = static_cast<const BinExpr *>(c);
    const char *left = id_name(b->left);
    if (left && !same_name(left, variable) && !same_name(id_name(b->right), variable))
      report(c, diagnostic_row(279));
  }
  const Expr *step = loop->modifier;
  if (!step)
    return;
  if (is_assignment(step->op))
  {
    const char *target = id_name(static_cast<const BinExpr *>(step)->left);
    if (!target)
      return;
    if (!same_name(target, variable))
      report(step, diagnostic_row(279));
  }
  else if (step->op == TO_INC)
  {
    const char *target = id_name(static_cast<const IncExpr *>(step)->operand);
    if (target && !same_name(target, variable))
      report(step, diagnostic_row(279));
  }
}

void CheckerVisitor::checkMissedBreak(const SwitchStatement *node)
{
  if (reportsSuppressed)
    return;
  const Node *pending = nullptr;
  for (const SwitchCase &c : node->cases)
  {
    if (pending)
      report(pending, diagnostic_row(275));
    pending = nullptr;
    if (inferReturnFlags(c.body) & RF_ENDS)
      continue;
    // The final statement: through blocks, the last one that is not empty.
    const Node *last = c.body;
    bool none = false;
    while (last && last->op == TO_BLOCK)
    {
      const Block *b = static_cast<const Block *>(last);
      const Node *found = nullptr;
      for (const Statement *t : b->statements)
        if (t->op != TO_EMPTY)
          found = t;
      if (!found)
      {
        none = true;
        break;
      }
      last = found;
    }
    // Only a break closes a case: one that ends in continue is reported as falling
    // through too.
    if (none || !last || last->op == TO_BREAK)
      continue;
    // Reported at the case's very last statement (an empty one counts).
    const Node *at = c.body;
    while (at && at->op == TO_BLOCK)
    {
      const Block *b = static_cast<const Block *>(at);
      at = b->statements.empty() ? nullptr : b->statements[b->statements.size() - 1];
    }
    pending = at;
  }
  if (pending && node->defaultBody)
    report(pending, diagnostic_row(275));
}

void CheckerVisitor::checkDuplicateIfExpression(const IfStatement *node)
{
  if (reportsSuppressed)
    return;
  const Node *e = unwrap_else(node->elseBranch);
  while (e && e->op == TO_IF)
  {
    const IfStatement *next = static_cast<const IfStatement *>(e);
    if (isEqual(node->condition, next->condition))
    {
      report(next->condition, diagnostic_row(212));
      return;
    }
    e = unwrap_else(next->elseBranch);
  }
}
} // namespace SDCompilation
