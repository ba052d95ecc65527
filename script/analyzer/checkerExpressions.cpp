// CheckerVisitor's expression visits: identifier use tracking, operator checks, the
// branches of '&&', '||', '??' and '?:', accesses and calls, and the value updates they
// make.
#include <string.h>

#include <limits>

#include "script/analyzer/analyzerConfig.h"
#include "script/analyzer/checkerVisitor.h"
#include "script/analyzer/structuralEquality.h"

namespace SDCompilation
{
namespace
{
const Expr *bare(const Expr *e)
{
  while (e && e->op == TO_PAREN)
    e = static_cast<const UnExpr *>(e)->operand;
  return e;
}

bool is_compound(TreeOp op)
{
  return op == TO_PLUSEQ || op == TO_MINUSEQ || op == TO_MULEQ || op == TO_DIVEQ || op == TO_MODEQ;
}

bool is_comparison_op(TreeOp op)
{
  return op == TO_EQ || op == TO_NE || op == TO_GE || op == TO_GT || op == TO_LE || op == TO_LT;
}

bool is_int_or_float(const Node *e)
{
  return e && e->op == TO_LITERAL &&
         (static_cast<const LiteralExpr *>(e)->kind == LK_INT || static_cast<const LiteralExpr *>(e)->kind == LK_FLOAT);
}

bool is_int(const Node *e)
{
  return e && e->op == TO_LITERAL && static_cast<const LiteralExpr *>(e)->kind == LK_INT;
}

bool null_safe_chain(const Expr *e)
{
  for (e = bare(e); e; e = bare(e))
  {
    if (e->op == TO_GETFIELD || e->op == TO_SETFIELD || e->op == TO_GETSLOT || e->op == TO_SETSLOT)
    {
      const AccessExpr *a = static_cast<const AccessExpr *>(e);
      if (a->nullSafe)
        return true;
      e = a->receiver;
    }
    else if (e->op == TO_CALL)
    {
      if (static_cast<const CallExpr *>(e)->nullSafe)
        return true;
      e = static_cast<const CallExpr *>(e)->callee;
    }
    else
      return false;
  }
  return false;
}

bool is_null_literal_node(const Node *e)
{
  return e && e->op == TO_LITERAL && static_cast<const LiteralExpr *>(e)->kind == LK_NULL;
}
} // namespace

void CheckerVisitor::visitId(Id *id)
{
  SymbolValue *v = id->name ? lookupValueForWrite(id->name) : nullptr;
  if (!v || !v->symbol)
    return;
  SymbolInfo *s = v->symbol;
  // An iterator captured by a closure made inside its loop.
  if (s->kind == SK_FOREACH_VAR && s->ownerScope && currentScope && s->ownerScope->owner != currentScope->owner &&
      !reportsSuppressed)
  {
    bool inPlace = false;
    for (size_t i = nodeStack.size(); i-- > 0;)
    {
      const NodeStackEntry &entry = nodeStack[i];
      if (entry.kind != NodeStackEntry::NODE || entry.pointer != currentScope->owner)
        continue;
      if (i >= 2 && nodeStack[i - 2].kind == NodeStackEntry::NODE &&
          static_cast<const Node *>(nodeStack[i - 2].pointer)->op == TO_CALL)
      {
        const CallExpr *call = static_cast<const CallExpr *>(nodeStack[i - 2].pointer);
        bool passed = false;
        for (const Expr *a : call->arguments)
        {
          const Expr *b = bare(a);
          passed = passed || (b->op == TO_DECL_EXPR && static_cast<const DeclExpr *>(b)->declaration == entry.pointer);
        }
        const Expr *callee = bare(call->callee);
        const char *name = callee->op == TO_ID ? static_cast<const Id *>(callee)->name
                           : (callee->op == TO_GETFIELD || callee->op == TO_SETFIELD)
                               ? static_cast<const FieldAccessExpr *>(callee)->name
                               : nullptr;
        inPlace = passed && name && list_has(analyzer_settings().callsLambdaInPlace, name);
      }
      break;
    }
    if (!inPlace)
      report(id, diagnostic_row(274), id->name);
  }
  const Node *parent = nullptr;
  if (!nodeStack.empty() && nodeStack.back().kind == NodeStackEntry::NODE)
    parent = static_cast<const Node *>(nodeStack.back().pointer);
  bool fromStatement = false;
  if (parent && parent->op == TO_EXPR_STMT)
  {
    parent = static_cast<const ExprStatement *>(parent)->expression;
    fromStatement = true;
  }
  if (parent && (parent->isExpression() || fromStatement))
  {
    bool assignment = parent->op == TO_ASSIGN || is_compound(parent->op);
    const BinExpr *b = assignment ? static_cast<const BinExpr *>(parent) : nullptr;
    if (b && b->left == id)
    {
      if (!s->used)
      {
        bool mentions = s->readAfterAssign;
        if (!mentions)
        {
          ExistsChecker finder;
          finder.target = id;
          const_cast<Expr *>(b->right)->visit(&finder);
          mentions = finder.found;
        }
        s->used = mentions;
      }
      bool wasAssigned = v->assigned;
      v->assigned = true;
      v->assignScope = currentScope;
      s->readAfterAssign = false;
      if (parent->op == TO_ASSIGN)
        return;
      s->used = true;
      if (wasAssigned)
        s->readAfterAssign = true;
    }
    else
    {
      s->used = true;
      if (v->assigned)
      {
        s->readAfterAssign = true;
        v->assigned = false;
      }
    }
  }
  else
  {
    s->used = true;
    if (v->assigned)
    {
      s->readAfterAssign = true;
      v->assigned = false;
    }
  }
  if (v->state == VS_NO_VALUE)
    report(id, diagnostic_row(303));
  else if (v->state == VS_PARTLY_DEFINED)
    report(id, diagnostic_row(302), id->name);
}

void CheckerVisitor::checkContainerModified(const Expr *receiver, const Node *at)
{
  if (reportsSuppressed)
    return;
  for (size_t i = nodeStack.size(); i-- > 0;)
  {
    const NodeStackEntry &entry = nodeStack[i];
    if (entry.kind != NodeStackEntry::NODE || static_cast<const Node *>(entry.pointer)->op != TO_FOREACH)
      continue;
    const ForeachStatement *loop = static_cast<const ForeachStatement *>(entry.pointer);
    if (!isEqual(loop->container, receiver))
      continue;
    for (size_t j = nodeStack.size(); j-- > i;)
    {
      const NodeStackEntry &inner = nodeStack[j];
      if (inner.kind != NodeStackEntry::NODE || static_cast<const Node *>(inner.pointer)->op != TO_BLOCK)
        continue;
      const Block *block = static_cast<const Block *>(inner.pointer);
      if (!block->statements.empty())
      {
        TreeOp last = block->statements[block->statements.size() - 1]->op;
        if (last == TO_RETURN || last == TO_THROW || last == TO_BREAK)
          return;
      }
    }
    report(at, diagnostic_row(292));
    return;
  }
}

void CheckerVisitor::visitUnExpr(UnExpr *expr)
{
  const Expr *target = bare(expr->operand);
  if (expr->op == TO_DELETE && target &&
      (target->op == TO_GETFIELD || target->op == TO_SETFIELD || target->op == TO_GETSLOT || target->op == TO_SETSLOT))
    checkContainerModified(static_cast<const AccessExpr *>(target)->receiver, expr);
  visitNode(expr);
}

void CheckerVisitor::visitBranchWithNarrowing(Expr *left, Expr *right, bool rightRunsWhenFalse)
{
  left->visit(this);
  CheckerScope *previous = currentScope;
  CheckerScope *copy = copyScope(previous, false);
  if (rightRunsWhenFalse)
    narrowByCondition(left, nullptr, copy);
  else
    narrowByCondition(left, copy, nullptr);
  currentScope = copy;
  right->visit(this);
  currentScope = previous;
  mergeScopes(previous, copy);
  destroyScope(copy);
}

void CheckerVisitor::checkBinary(BinExpr *e)
{
  const Expr *l = e->left;
  const Expr *r = e->right;
  const Expr *sl = bare(l);
  const Expr *sr = bare(r);
  TreeOp op = e->op;
  if (op == TO_OROR && (l->op == TO_ANDAND || r->op == TO_ANDAND))
    report(e, diagnostic_row(202));
  if ((op == TO_OROR || op == TO_ANDAND) && (l->op == TO_OR || l->op == TO_AND || r->op == TO_OR || r->op == TO_AND))
    report(e, diagnostic_row(203));
  if (op == TO_NULLC)
    for (const Expr *x : {l, r})
    {
      TreeOp o = x->op;
      if ((o >= TO_OROR && o <= TO_ADD && o != TO_SUB) || o == TO_BNOT)
        if (const char *symbol = o == TO_IN ? "in" : o == TO_INSTANCEOF ? "instanceof" : operator_symbol(o))
          report(x, diagnostic_row(240), symbol);
    }
  if (op == TO_ASSIGN && isEqual(sl, sr))
    report(e, diagnostic_row(209));
  bool sameOperandsOp = (op >= TO_OROR && op <= TO_LT) || op == TO_USHR || op == TO_SHR || op == TO_SHL || op == TO_DIV ||
                        op == TO_MOD || op == TO_SUB;
  if (sameOperandsOp && !is_int_or_float(sl) && isEqual(sl, sr))
    report(e, diagnostic_row(216), operator_symbol(op));
  if (op == TO_DIV || op == TO_MOD || op == TO_DIVEQ || op == TO_MODEQ)
  {
    const Expr *a = resolveValue(l, false);
    const Expr *b = resolveValue(r, false);
    if (b && b->op == TO_LITERAL)
    {
      const LiteralExpr *bl = static_cast<const LiteralExpr *>(b);
      if (bl->kind == LK_NULL || (bl->kind == LK_INT && bl->value.i == 0) || (bl->kind == LK_FLOAT && bl->value.f == 0.0f) ||
          (bl->kind == LK_BOOL && !bl->value.b))
        report(e, diagnostic_row(234));
      else if (is_int(a) && is_int(b))
      {
        int64_t x = static_cast<const LiteralExpr *>(a)->value.i, y = bl->value.i;
        if (y == -1 && x == std::numeric_limits<int64_t>::min())
          report(e, diagnostic_row(304));
        else if ((op == TO_DIV || op == TO_DIVEQ) && x % y != 0)
          report(e, diagnostic_row(235));
      }
    }
  }
  bool nullableOps =
      op == TO_ASSIGN || op == TO_NEWSLOT || (op >= TO_GE && op <= TO_LT) || (op >= TO_USHR && op <= TO_SUB) || is_compound(op);
  if (nullableOps)
  {
    const char *what = (op >= TO_GE && op <= TO_LT) ? "Comparison operation" : "Arithmetic operation";
    bool ml = mayBeNull(l), mr = mayBeNull(r);
    if ((ml || mr) && !mayBeString(l) && !mayBeString(r))
    {
      bool assign = op == TO_ASSIGN || op == TO_NEWSLOT;
      if (ml)
      {
        if (assign)
        {
          if (sl->op != TO_ID)
            report(l, diagnostic_row(208));
        }
        else
          report(l, diagnostic_row(200), what);
      }
      if (mr && !assign)
        report(r, diagnostic_row(200), what);
    }
  }
  if ((op == TO_EQ || op == TO_NE) && (l->op == TO_EQ || l->op == TO_NE || r->op == TO_EQ || r->op == TO_NE))
    report(e, diagnostic_row(306));
  if (!reportsSuppressed && (op == TO_OROR || op == TO_ANDAND))
  {
    auto constant = [](const Expr *x)
    { return x->op == TO_LITERAL || x->op == TO_DECL_EXPR || x->op == TO_ARRAYEXPR || isUpperCaseName(x); };
    if (constant(sl) || constant(sr))
      report(e, diagnostic_row(233));
  }
  if (!reportsSuppressed && (op == TO_USHR || op == TO_SHR || op == TO_SHL))
    for (const Expr *x : {l, r})
      if (x->op == TO_MUL || x->op == TO_DIV || x->op == TO_MOD || x->op == TO_ADD || x->op == TO_SUB)
      {
        report(e, diagnostic_row(236));
        break;
      }
  if (!reportsSuppressed && (op == TO_ADD || op == TO_PLUSEQ) &&
      (mayBeString(resolveValue(l, false)) || mayBeString(resolveValue(r, false))))
    report(e, diagnostic_row(264));
  if (!reportsSuppressed && op == TO_NULLC && is_null_literal_node(resolveValue(r, false)))
    report(e, diagnostic_row(283));
  if (op == TO_NEWSLOT)
    checkTableMember(l, r);
}

void CheckerVisitor::visitBinExpr(BinExpr *expr)
{
  const Expr *target = bare(expr->left);
  bool rootSlot = expr->op == TO_NEWSLOT && target->op == TO_GETFIELD &&
                  bare(static_cast<const GetFieldExpr *>(target)->receiver)->op == TO_ROOT_TABLE_ACCESS;
  checkBinary(expr);
  if (rootSlot && !reportsSuppressed)
    recordDeclaredGlobal(static_cast<const GetFieldExpr *>(target)->name, target);
  const Node *savedTarget = newSlotTarget;
  if (rootSlot)
    newSlotTarget = target;
  nodeStack.push_back({NodeStackEntry::NODE, expr});
  if (expr->op == TO_ASSIGN || expr->op == TO_NEWSLOT || is_compound(expr->op))
  {
    expr->right->visit(this);
    expr->left->visit(this);
  }
  else if (expr->op == TO_NULLC || expr->op == TO_OROR)
    visitBranchWithNarrowing(expr->left, expr->right, true);
  else if (expr->op == TO_ANDAND)
    visitBranchWithNarrowing(expr->left, expr->right, false);
  else
    expr->visitChildren(this);
  nodeStack.pop_back();
  newSlotTarget = savedTarget;
  if (expr->op == TO_ASSIGN)
    recordAssignment(expr);
  else if (is_compound(expr->op))
    recordModification(expr->left);
}

void CheckerVisitor::visitTerExpr(TerExpr *t)
{
  const Expr *c = bare(t->condition);
  if (!reportsSuppressed)
  {
    if (isEqual(t->whenTrue, t->whenFalse))
      report(t, diagnostic_row(214));
    if (c->op == TO_DECL_EXPR || c->op == TO_ARRAYEXPR || (c->op > TO_EXPR_MARK && c->op < TO_DECLARATION_MARK))
      report(t->condition, diagnostic_row(232), "true");
    else if (c->op == TO_LITERAL)
    {
      const LiteralExpr *l = static_cast<const LiteralExpr *>(c);
      bool zero = l->kind == LK_NULL || (l->kind == LK_INT && l->value.i == 0) || (l->kind == LK_FLOAT && l->value.f == 0.0f) ||
                  (l->kind == LK_BOOL && !l->value.b);
      report(t->condition, diagnostic_row(232), zero ? "false" : "true");
    }
  }
  nodeStack.push_back({NodeStackEntry::NODE, t});
  t->condition->visit(this);
  CheckerScope *previous = currentScope;
  CheckerScope *th = copyScope(previous, false);
  CheckerScope *el = copyScope(previous, false);
  narrowByCondition(t->condition, th, el);
  currentScope = th;
  t->whenTrue->visit(this);
  currentScope = el;
  t->whenFalse->visit(this);
  currentScope = previous;
  nodeStack.pop_back();
  mergeScopes(th, el);
  overwriteScopes(previous, th);
  destroyScope(th);
  destroyScope(el);
}

void CheckerVisitor::visitIncExpr(IncExpr *expr)
{
  if (const char *path = accessPath(bare(expr->operand)))
  {
    std::string kept(path);
    if (lookupValue(kept.c_str()))
      if (SymbolValue *v = lookupValueForWrite(kept.c_str()))
      {
        v->state = VS_VARYING;
        v->expression = nullptr;
        v->flags = 0;
      }
  }
  visitNode(expr);
}

void CheckerVisitor::checkReceiver(const AccessExpr *access)
{
  if (!reportsSuppressed && !null_safe_chain(access) && mayBeNull(access->receiver))
    report(access->receiver, diagnostic_row(248), "expression", "container");
}

void CheckerVisitor::visitGetFieldExpr(GetFieldExpr *expr)
{
  checkReceiver(expr);
  if (expr != newSlotTarget && bare(expr->receiver)->op == TO_ROOT_TABLE_ACCESS && !reportsSuppressed)
    recordUsedGlobal(expr->name, expr);
  visitNode(expr);
}

void CheckerVisitor::visitGetSlotExpr(GetSlotExpr *expr)
{
  const Expr *key = resolveValue(expr->key, false);
  if (!reportsSuppressed && key && (is_comparison_op(key->op) || key->op == TO_IN || key->op == TO_NOT))
    report(expr->key, diagnostic_row(222));
  if (!reportsSuppressed && !null_safe_chain(expr) && mayBeNull(expr->key))
    report(expr->key, diagnostic_row(210));
  checkReceiver(expr);
  visitNode(expr);
}

void CheckerVisitor::visitCallExpr(CallExpr *call)
{
  const Expr *callee = bare(call->callee);
  if (!reportsSuppressed && !call->nullSafe && mayBeNull(call->callee))
    report(call->callee, diagnostic_row(248), callee->op == TO_ID ? static_cast<const Id *>(callee)->name : "expression",
           "function");
  if (!reportsSuppressed)
    if (const char *name = calleeName(call->callee))
      if (list_has(analyzer_settings().forbiddenFunctions, name))
        report(call, diagnostic_row(278), name);
  nodeStack.push_back({NodeStackEntry::NODE, call});
  call->visitChildren(this);
  nodeStack.pop_back();
  // What the callee may change: a known function's recorded changes, a host function
  // anything.
  const char *path = accessPath(callee);
  applyCallEffect(path ? findSymbolValue(callee) : nullptr);
}
} // namespace SDCompilation
