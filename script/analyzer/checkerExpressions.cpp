// CheckerVisitor's expression visits: identifier use tracking, operator checks, the
// branches of '&&', '||', '??' and '?:', accesses and calls, and the value updates they
// make.
#include <string.h>

#include <ctype.h>

#include <limits>
#include <string>

#include "script/analyzer/analyzerConfig.h"
#include "script/analyzer/checkerVisitor.h"
#include "script/analyzer/structuralEquality.h"
#include "script/compiler/compileHost.h"
#include "script/vm/sdFunction.h"
#include "script/vm/svmApi.h"
#include "script/vm/svmHandleAccess.h"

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

bool is_decl_or_array(const Node *e)
{
  return e && (e->op == TO_DECL_EXPR || e->op == TO_ARRAYEXPR);
}

bool is_relative_op(TreeOp op)
{
  return op == TO_GE || op == TO_GT || op == TO_LE || op == TO_LT;
}

bool is_null_literal_node(const Node *e)
{
  return e && e->op == TO_LITERAL && static_cast<const LiteralExpr *>(e)->kind == LK_NULL;
}
} // namespace

void CheckerVisitor::visitId(Id *id)
{
  // Most names are only read: their record changes (and its level is written) only
  // when it is assigned here or loses a pending assignment.
  const SymbolValue *v = id->name ? lookupValue(id->name) : nullptr;
  if (!v || !v->symbol)
    return;
  auto writable = [&] { return lookupValueForWrite(id->name); };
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
      SymbolValue *w = writable();
      w->assigned = true;
      w->assignScope = currentScope;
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
        writable()->assigned = false;
      }
    }
  }
  else
  {
    s->used = true;
    if (v->assigned)
    {
      s->readAfterAssign = true;
      writable()->assigned = false;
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
  // What each side holds, asked once for every check below: they only read the model.
  const Expr *rl = resolveValue(l, false);
  const Expr *rr = resolveValue(r, false);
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
    const Expr *a = rl;
    const Expr *b = rr;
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
      (mayBeString(rl) || mayBeString(rr)))
    report(e, diagnostic_row(264));
  if (!reportsSuppressed && op == TO_NULLC && is_null_literal_node(rr))
    report(e, diagnostic_row(283));
  if (op == TO_NEWSLOT)
    checkTableMember(l, r);
  checkMoreBinary(e, rl, rr);
}

bool CheckerVisitor::cannotBeNull(const Expr *v)
{
  auto kind = [](const Expr *x)
  {
    if (!x)
      return false;
    switch (x->op)
    {
    case TO_OR:
    case TO_XOR:
    case TO_AND:
    case TO_NE:
    case TO_EQ:
    case TO_3CMP:
    case TO_GE:
    case TO_GT:
    case TO_LE:
    case TO_LT:
    case TO_IN:
    case TO_INSTANCEOF:
    case TO_USHR:
    case TO_SHR:
    case TO_SHL:
    case TO_MUL:
    case TO_DIV:
    case TO_ADD:
    case TO_SUB:
    case TO_NOT:
    case TO_BNOT:
    case TO_NEG:
    case TO_TYPEOF:
    case TO_RESUME:
    case TO_BASE:
    case TO_ROOT_TABLE_ACCESS:
    case TO_INC:
    case TO_DECL_EXPR:
    case TO_ARRAYEXPR: return true;
    case TO_LITERAL: return static_cast<const LiteralExpr *>(x)->kind != LK_NULL;
    default: return false;
    }
  };
  if (v && v->op == TO_NULLC)
    v = resolveValue(static_cast<const BinExpr *>(v)->right, false);
  if (!v)
    return false;
  if (v->op == TO_TERNARY)
    return kind(resolveValue(static_cast<const TerExpr *>(v)->whenTrue, false)) &&
           kind(resolveValue(static_cast<const TerExpr *>(v)->whenFalse, false));
  return kind(v);
}

void CheckerVisitor::checkMoreBinary(BinExpr *e, const Expr *rl, const Expr *rr)
{
  const Expr *l = e->left;
  const Expr *r = e->right;
  TreeOp op = e->op;
  // w232 for '&&' and '||'.
  if (op == TO_OROR || op == TO_ANDAND)
  {
    TreeOp want = op == TO_ANDAND ? TO_EQ : TO_NE;
    auto constant = [](const Expr *x) { return x && (x->op == TO_LITERAL || isUpperCaseName(x)); };
    if (l->op == want && r->op == want)
    {
      const BinExpr *a = static_cast<const BinExpr *>(l);
      const BinExpr *b = static_cast<const BinExpr *>(r);
      if (constant(a->right) && constant(b->right) && isEqual(a->left, b->left) && !isEqual(a->right, b->right))
        report(e, diagnostic_row(232), op == TO_ANDAND ? "false" : "true");
    }
    else
    {
      bool leftNot = l->op == TO_NOT && isEqual(static_cast<const UnExpr *>(l)->operand, r);
      bool rightNot = r->op == TO_NOT && isEqual(static_cast<const UnExpr *>(r)->operand, l);
      if (leftNot != rightNot)
        report(e, diagnostic_row(232), op == TO_OROR ? "true" : "false");
    }
  }
  // w286
  bool arith = op == TO_OROR || op == TO_ANDAND || op == TO_3CMP || is_relative_op(op) || op == TO_USHR || op == TO_SHR ||
               op == TO_SHL || op == TO_MUL || op == TO_DIV || op == TO_MOD || op == TO_ADD || op == TO_SUB || is_compound(op);
  if (arith)
  {
    if (is_decl_or_array(rl))
      report(l, diagnostic_row(286));
    if (op != TO_OROR && op != TO_ANDAND && is_decl_or_array(rr))
      report(r, diagnostic_row(286));
  }
  // w204
  if (!reportsSuppressed && (op == TO_OR || op == TO_XOR || op == TO_AND) && (isBoolLike(rl) || isBoolLike(rr)))
    report(e, diagnostic_row(204));
  // w223
  if ((op == TO_EQ || op == TO_NE || is_relative_op(op)) &&
      !(l->op == TO_EQ || l->op == TO_NE || r->op == TO_EQ || r->op == TO_NE) && l->op != TO_PAREN && r->op != TO_PAREN &&
      ((rl && is_comparison_op(rl->op)) || (rr && is_comparison_op(rr->op))))
  {
    auto boolName = [&](const Expr *x)
    {
      x = bare(x);
      while (x && x->op == TO_CALL)
        x = bare(static_cast<const CallExpr *>(x)->callee);
      if (!x)
        return false;
      const char *name = nullptr;
      if (x->op == TO_GETFIELD || x->op == TO_SETFIELD)
        name = static_cast<const FieldAccessExpr *>(x)->name;
      else if (x->op == TO_ID)
        name = static_cast<const Id *>(x)->name;
      else
      {
        const Expr *v = resolveValue(x, false);
        if (v && v->op == TO_DECL_EXPR)
        {
          const Decl *d = static_cast<const DeclExpr *>(v)->declaration;
          if (d->op == TO_FUNCTION || d->op == TO_CONSTRUCTOR)
            name = static_cast<const FunctionDecl *>(d)->name;
        }
      }
      return name && hasBoolPrefix(name);
    };
    if (is_relative_op(op))
      report(e, diagnostic_row(223));
    else if (!(boolName(l) || boolName(r) || boolName(rr) || boolName(rl)) && !(bare(l)->op == TO_ID && bare(r)->op == TO_ID))
      report(e, diagnostic_row(223));
  }
  // w305
  if (is_relative_op(op))
  {
    auto boolSide = [&](const Expr *x)
    { return isBoolLike(x) || isBoolLike(bare(x)) || isBoolLike(resolveValue(bare(x), false)); };
    if (boolSide(l) != boolSide(r))
      report(e, diagnostic_row(305));
  }
  // w229
  if (!reportsSuppressed && (op == TO_OROR || op == TO_ANDAND || op == TO_OR) && r->op == op)
    for (const Expr *c = r; c && c->op == op; c = static_cast<const BinExpr *>(c)->right)
      if (isEqual(l, static_cast<const BinExpr *>(c)->left) || isEqual(l, static_cast<const BinExpr *>(c)->right))
        report(c, diagnostic_row(229));
  // w250
  if (!reportsSuppressed && (op == TO_NE || op == TO_EQ || op == TO_3CMP || is_relative_op(op)))
  {
    if (l->op == TO_ARRAYEXPR || r->op == TO_ARRAYEXPR)
      report(e, diagnostic_row(250), "array");
    if (l->op == TO_DECL_EXPR || r->op == TO_DECL_EXPR)
      report(e, diagnostic_row(250), "declaration");
  }
  // w254
  if (op == TO_IN && isBoolLike(rl))
    report(e, diagnostic_row(254), "in");
  if ((op == TO_IN || op == TO_INSTANCEOF) && isBoolLike(rr))
    report(e, diagnostic_row(254), op == TO_IN ? "in" : "instanceof");
  // w285
  if (op == TO_NULLC && cannotBeNull(rl))
    report(l, diagnostic_row(285), "null coalescing");
  if (op == TO_EQ || op == TO_NE)
  {
    if (!is_null_literal_node(rl) && is_null_literal_node(rr) && cannotBeNull(rl))
      report(l, diagnostic_row(285), "equal check");
    else if (is_null_literal_node(rl) && cannotBeNull(rr))
      report(r, diagnostic_row(285), "equal check");
  }
  // w284 and w287
  if ((op == TO_OROR || op == TO_ANDAND) && rl && rr)
  {
    bool pRel = rl->op == TO_3CMP || is_relative_op(rl->op);
    bool qRel = rr->op == TO_3CMP || is_relative_op(rr->op);
    if (pRel && qRel)
    {
      const BinExpr *pp = static_cast<const BinExpr *>(rl);
      const BinExpr *q = static_cast<const BinExpr *>(rr);
      auto up = [](TreeOp o) { return o == TO_GE || o == TO_GT; };
      auto down = [](TreeOp o) { return o == TO_LE || o == TO_LT; };
      if (((up(pp->op) && up(q->op)) || (down(pp->op) && down(q->op))) && isEqual(pp->left, q->left))
      {
        const Expr *a = resolveValue(pp->right, false), *b = resolveValue(q->right, false);
        auto constant = [](const Expr *x) { return x && (x->op == TO_LITERAL || isUpperCaseName(x)); };
        if (constant(a) && constant(b))
          report(e, diagnostic_row(284));
      }
      int sign = 0;
      const Expr *pOther = nullptr, *qOther = nullptr;
      if (isEqual(pp->left, q->left))
      {
        sign = 1;
        pOther = pp->right;
        qOther = q->right;
      }
      else if (isEqual(pp->right, q->left))
      {
        sign = -1;
        pOther = pp->left;
        qOther = q->right;
      }
      else if (isEqual(pp->left, q->right))
      {
        sign = 1;
        pOther = pp->right;
        qOther = q->left;
      }
      auto inclusive = [](TreeOp o) { return o == TO_GE || o == TO_LE; };
      auto strict = [](TreeOp o) { return o == TO_GT || o == TO_LT; };
      if (sign && pOther && pOther->op == TO_LITERAL && static_cast<const LiteralExpr *>(pOther)->kind == LK_INT &&
          static_cast<const LiteralExpr *>(pOther)->value.i == 0 && isSizeLikeName(resolveValue(qOther, false)) &&
          ((inclusive(pp->op) && inclusive(q->op)) || (strict(pp->op) && strict(q->op))))
      {
        int pDir = up(pp->op) ? sign : -sign;
        int qDir = up(q->op) ? 1 : -1;
        if (pDir != qDir)
          report(e, diagnostic_row(287));
      }
    }
  }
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
  if (expr->op == TO_ASSIGN && bare(expr->left)->op == TO_ID)
  {
    recordAssignment(expr);
    // What a function assigns, a call of it changes: the outer local it sets is noted
    // like any other modification.
    CheckerScope *where = nullptr;
    const char *name = static_cast<const Id *>(bare(expr->left))->name;
    if (const SymbolValue *v = lookupValue(name, &where))
    {
      const CheckerScope *holder = v->symbol && v->symbol->ownerScope ? v->symbol->ownerScope : where;
      if (holder)
        noteModified(currentFunction, holder->owner, name);
    }
  }
  else if (expr->op == TO_ASSIGN || is_compound(expr->op))
    recordModification(expr->left);
}

void CheckerVisitor::visitTerExpr(TerExpr *t)
{
  const Expr *c = bare(t->condition);
  if (!reportsSuppressed)
  {
    TreeOp co = c->op;
    if (t->condition->op == co &&
        (co == TO_NULLC || co == TO_OR || co == TO_AND || co == TO_3CMP || co == TO_USHR || co == TO_SHR || co == TO_SHL ||
         co == TO_MUL || co == TO_DIV || co == TO_MOD || co == TO_ADD || co == TO_SUB))
    {
      const BinExpr *b = static_cast<const BinExpr *>(c);
      bool maskTest =
          co == TO_AND && (isUpperCaseName(b->left) || isUpperCaseName(b->right) ||
                           (b->right->op == TO_LITERAL && static_cast<const LiteralExpr *>(b->right)->kind == LK_INT));
      if (!maskTest)
        report(t->condition, diagnostic_row(215), operator_symbol(co));
    }
    if (isEqual(t->whenTrue, t->whenFalse))
      report(t, diagnostic_row(214));
    if (co == TO_NE && is_null_literal_node(bare(t->whenFalse)))
    {
      const BinExpr *b = static_cast<const BinExpr *>(c);
      const Expr *x = is_null_literal_node(bare(b->right)) ? b->left : is_null_literal_node(bare(b->left)) ? b->right : nullptr;
      if (x && isEqual(resolveValue(x, false), resolveValue(t->whenTrue, false)))
        report(t, diagnostic_row(284));
    }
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

void CheckerVisitor::visitLiteralExpr(LiteralExpr *literal)
{
  if (!reportsSuppressed && literal->kind == LK_STRING && literal->value.s)
  {
    const char *text = literal->value.s;
    const char *open = strchr(text, '{');
    bool looks = open && (isalpha(static_cast<unsigned char>(open[1])) || open[1] == '_') && strchr(open + 2, '}');
    for (const char *marker : {":i=", ":r=", ":t=", ":p2=", ":p3=", ":tm="})
      looks = looks && !strstr(text, marker);
    if (looks)
    {
      bool exempt = false;
      for (size_t i = nodeStack.size(); i-- > 0;)
      {
        const NodeStackEntry &entry = nodeStack[i];
        if (entry.kind != NodeStackEntry::NODE || static_cast<const Node *>(entry.pointer)->op != TO_CALL)
          continue;
        const CallExpr *call = static_cast<const CallExpr *>(entry.pointer);
        const Expr *callee = bare(call->callee);
        if (callee->op == TO_ID && strcmp(static_cast<const Id *>(callee)->name, "loc") == 0 && call->arguments.size() >= 2 &&
            bare(call->arguments[1]) == literal)
          exempt = true;
        else if (callee->op == TO_GETFIELD)
        {
          const GetFieldExpr *g = static_cast<const GetFieldExpr *>(callee);
          if (strcmp(g->name, "subst") == 0 && bare(g->receiver) == literal)
            exempt = true;
          else if (strcmp(g->name, "split") == 0 && call->arguments.size() >= 1 && bare(call->arguments[0]) == literal)
            exempt = true;
        }
        break;
      }
      if (!exempt)
        report(literal, diagnostic_row(271));
    }
  }
  visitNode(literal);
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
  if (!reportsSuppressed && bare(expr->receiver)->op == TO_ID &&
      strcmp(static_cast<const Id *>(bare(expr->receiver))->name, "this") == 0)
  {
    for (size_t i = nodeStack.size(); i-- > 0;)
    {
      if (nodeStack[i].kind != NodeStackEntry::MEMBER)
        continue;
      const TableMember *member = static_cast<const TableMember *>(nodeStack[i].pointer);
      if ((member->flags & TMF_STATIC) && i > 0 && nodeStack[i - 1].kind == NodeStackEntry::NODE &&
          static_cast<const Node *>(nodeStack[i - 1].pointer)->op == TO_CLASS)
      {
        const ClassDecl *cls = static_cast<const ClassDecl *>(nodeStack[i - 1].pointer);
        bool staticMember = false;
        for (const TableMember &m : cls->members)
        {
          const Expr *k = m.key ? bare(m.key) : nullptr;
          if (k && k->op == TO_LITERAL && static_cast<const LiteralExpr *>(k)->kind == LK_STRING &&
              strcmp(static_cast<const LiteralExpr *>(k)->value.s, expr->name) == 0 && (m.flags & TMF_STATIC))
            staticMember = true;
        }
        if (!staticMember)
          report(expr, diagnostic_row(244), expr->name, "static member");
      }
      break;
    }
  }
  if (expr != newSlotTarget && bare(expr->receiver)->op == TO_ROOT_TABLE_ACCESS && !reportsSuppressed)
    recordUsedGlobal(expr->name, expr);
  visitNode(expr);
  checkHostField(expr);
}

void CheckerVisitor::checkHostField(GetFieldExpr *expr)
{
  const Expr *r = resolveValue(expr->receiver, true);
  SDVM *vm = context->host() ? context->host()->compilingVirtualMachine() : nullptr;
  if (!vm || !r || r->op != TO_EXTERNAL_VALUE || !expr->name)
    return;
  tagSDObject value;
  memcpy(static_cast<void *>(&value), &static_cast<const ExternalValueExpr *>(r)->value, sizeof(value));
  if (value.type == SDTYPE_INSTANCE)
    return;
  int64_t top = svm_get_top(vm);
  tagSDObject key, found;
  svm_push_string(vm, expr->name, -1);
  svm_get_handle(vm, -1, &key);
  if (svm_get_handle_member(vm, &value, &key, &found, 0) == 0)
    boundResults[expr] = makeExternalValue(found, expr);
  else if (!expr->nullSafe && !reportsSuppressed)
  {
    bool dynamic = false;
    if (value.type == SDTYPE_TABLE)
    {
      tagSDObject marker;
      svm_push_string(vm, "__dynamic_content__", -1);
      svm_get_handle(vm, -1, &key);
      dynamic = svm_get_handle_member(vm, &value, &key, &marker, 0) == 0;
    }
    if (!dynamic)
    {
      const char *type = svm_get_type_name(value.type);
      report(expr, diagnostic_row(312), expr->name, type ? type : "unknown");
      std::string where = std::string("source of ") + (type ? type : "unknown");
      if (where.size() > 127)
        where.resize(127);
      report(r, diagnostic_row(314), where.c_str());
    }
  }
  svm_set_top(vm, top);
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

const Expr *CheckerVisitor::resolveExternalCallee(const Expr *callee)
{
  const Expr *r = resolveValue(callee, true);
  if (r && r->op == TO_EXTERNAL_VALUE)
    return r;
  const char *path = r ? accessPath(r) : nullptr;
  if (!path)
    return nullptr;
  const SymbolValue *v = lookupValue(path);
  if (!v || (v->state != VS_ASSIGNED && v->state != VS_INITIALIZED) || !v->expression || !v->expression->isExpression())
    return nullptr;
  const Expr *e = resolveValue(static_cast<const Expr *>(v->expression), true);
  return e && e->op == TO_EXTERNAL_VALUE ? e : nullptr;
}

void CheckerVisitor::checkRequire(CallExpr *call)
{
  if (call->arguments.size() != 1)
    return;
  const Expr *m = resolveValue(call->arguments[0], false);
  if (!m || m->op != TO_LITERAL || static_cast<const LiteralExpr *>(m)->kind != LK_STRING)
    return;
  const char *module = static_cast<const LiteralExpr *>(m)->value.s;
  bool isClass = false;
  FunctionInfo *info = findFunctionInfo(call->callee, &isClass);
  if (isClass)
    return;
  const char *name = nullptr;
  const Expr *callee = bare(call->callee);
  if (info && info->declaration)
    name = info->declaration->name;
  else if (callee->op == TO_ID)
    name = static_cast<const Id *>(callee)->name;
  else if (callee->op == TO_GETFIELD && bare(static_cast<const GetFieldExpr *>(callee)->receiver)->op == TO_ROOT_TABLE_ACCESS)
    name = static_cast<const GetFieldExpr *>(callee)->name;
  if (!name || (strcmp(name, "require") != 0 && strcmp(name, "require_optional") != 0))
    return;
  SDVM *vm = context->host() ? context->host()->compilingVirtualMachine() : nullptr;
  const SymbolValue *host = lookupValue("require_optional");
  if (vm && !context->isRequireCheckSkipped(call->lineStart) && host && host->expression &&
      host->expression->op == TO_EXTERNAL_VALUE)
  {
    tagSDObject function;
    memcpy(static_cast<void *>(&function), &static_cast<const ExternalValueExpr *>(host->expression)->value, sizeof(function));
    // The host may run the module (and analyse it, within this analysis): the stack is
    // put back on every path, after the result has been taken over.
    int64_t top = svm_get_top(vm);
    svm_push_handle(vm, &function);
    svm_push_null(vm);
    svm_push_string(vm, module, -1);
    bool called = svm_call_closure(vm, 2, true, false) >= 0;
    tagSDObject result = make_null();
    if (called)
      svm_get_handle(vm, -1, &result);
    if (called && result.type != SDTYPE_NULL)
      boundResults[call] = makeExternalValue(result, call);
    else if (analyzer_settings().reportMissingModules)
    {
      report(call, diagnostic_row(313), module);
      boundResults[call] = makeExternalValue(make_null(), call);
    }
    svm_set_top(vm, top);
  }
  if (nodeStack.size() <= 2 && !reportsSuppressed)
  {
    if (!requiredModules.insert(module).second)
      report(call, diagnostic_row(241), module);
  }
}

void CheckerVisitor::checkArguments(CallExpr *call)
{
  if (reportsSuppressed)
    return;
  bool isClass = false;
  FunctionInfo *info = findFunctionInfo(call->callee, &isClass);
  const char *name = nullptr;
  int64_t p = 0, defaults = 0;
  bool vararg = false;
  std::vector<const char *> names;
  if (info && info->declaration)
  {
    const FunctionDecl *d = info->declaration;
    name = d->name;
    p = int64_t(info->parameterNames.size());
    vararg = d->isVararg;
    for (const ParamDecl *param : d->parameters)
      defaults += param->expression != nullptr;
    names = info->parameterNames;
  }
  else if (const Expr *host = resolveExternalCallee(call->callee))
  {
    tagSDObject value;
    memcpy(static_cast<void *>(&value), &static_cast<const ExternalValueExpr *>(host)->value, sizeof(value));
    if (value.type == SDTYPE_NATIVECLOSURE)
    {
      const SDNativeClosure *native = value.nativeClosure;
      if (native->paramCheck == 0)
        return;
      name = native->name.value.type == SDTYPE_STRING ? native->name.value.string->chars : "unknown native";
      vararg = native->paramCheck < 0;
      p = (native->paramCheck < 0 ? -native->paramCheck : native->paramCheck) - 1;
    }
    else if (value.type == SDTYPE_CLOSURE)
    {
      const SDFunctionProto *proto = value.closure->proto;
      name = proto->name.value.type == SDTYPE_STRING ? proto->name.value.string->chars : "unknown";
      vararg = proto->varParams != 0;
      p = int64_t(proto->parameterCount) - 1;
      defaults = proto->defaultParamCount;
      // A script closure's parameter names are compared as written.
      for (uint32_t k = 1; k < proto->parameterCount; k++)
        names.push_back(proto->parameters[k].type == SDTYPE_STRING ? proto->parameters[k].string->chars : nullptr);
    }
    else
      return;
  }
  else
    return;
  int64_t pp = p > 0 ? p : 0;
  int64_t most = vararg ? 2147483647 : pp;
  int64_t least = (pp - (vararg ? 1 : 0) > 0 ? pp - (vararg ? 1 : 0) : 0) - defaults;
  int64_t count = int64_t(call->arguments.size());
  if (count > most || count < least)
  {
    report(call, diagnostic_row(288), name ? name : "unknown", int(least), int(most), int(count));
    if (const Expr *at = resolveValue(call->callee, true))
      report(at, diagnostic_row(314), "the function");
  }
  for (int64_t k = 0; k < pp && size_t(k) < names.size(); k++)
  {
    if (!names[size_t(k)])
      continue;
    for (uint32_t j = 0; j < call->arguments.size(); j++)
    {
      const Expr *a = bare(call->arguments[j]);
      const char *argName = a->op == TO_ID                                   ? static_cast<const Id *>(a)->name
                            : (a->op == TO_GETFIELD || a->op == TO_SETFIELD) ? static_cast<const FieldAccessExpr *>(a)->name
                                                                             : nullptr;
      if (!argName || int64_t(j) == k || (strcmp(names[size_t(k)], "vargv") == 0 && int64_t(j) == pp))
        continue;
      std::string normalized;
      for (const char *c = argName; *c; c++)
        if (*c != '_')
          normalized += char(tolower(static_cast<unsigned char>(*c)));
      if (normalized == names[size_t(k)])
        report(call->arguments[j], diagnostic_row(289), names[size_t(k)]);
    }
  }
}

void CheckerVisitor::visitCallExpr(CallExpr *call)
{
  const Expr *callee = bare(call->callee);
  const AnalyzerSettings &settings = analyzer_settings();
  bool on = !reportsSuppressed;
  if (on && callee->op == TO_GETFIELD && strcmp(static_cast<const GetFieldExpr *>(callee)->name, "extend") == 0 &&
      call->arguments.size() >= 1 && call->arguments[0]->op == TO_ARRAYEXPR)
    report(call, diagnostic_row(270));
  checkRequire(call);
  if (on && !call->nullSafe && mayBeNull(call->callee))
    report(call->callee, diagnostic_row(248), callee->op == TO_ID ? static_cast<const Id *>(callee)->name : "expression",
           "function");
  const char *name = calleeName(call->callee);
  if (on && name)
  {
    // Persist ids.
    const Expr *id = nullptr;
    if (strcmp(name, "persist") == 0 && call->arguments.size() >= 2)
      id = call->arguments[0];
    else if (strcmp(name, "mkWatched") == 0 && call->arguments.size() >= 2)
    {
      const Expr *first = resolveValue(call->arguments[0], false);
      if (first && first->op == TO_ID && strcmp(static_cast<const Id *>(first)->name, "persist") == 0)
        id = call->arguments[1];
    }
    const Expr *idValue = id ? resolveValue(id, false) : nullptr;
    if (idValue && idValue->op == TO_LITERAL && static_cast<const LiteralExpr *>(idValue)->kind == LK_STRING)
    {
      const char *text = static_cast<const LiteralExpr *>(idValue)->value.s;
      if (!persistIds.insert(text).second)
        report(id, diagnostic_row(293), text);
    }
    if (list_has(settings.forbiddenFunctions, name))
      report(call, diagnostic_row(278), name);
    if (list_has(settings.mustBeCalledFromRoot, name))
      for (const NodeStackEntry &e : nodeStack)
        if (e.kind == NodeStackEntry::NODE)
        {
          TreeOp op = static_cast<const Node *>(e.pointer)->op;
          if (op == TO_FUNCTION || op == TO_CONSTRUCTOR || op == TO_CLASS)
          {
            report(call, diagnostic_row(297), name);
            break;
          }
        }
    if (list_has(settings.forbiddenParentDir, name) && call->arguments.size() >= 1)
    {
      const Expr *path = resolveValue(call->arguments[0], false);
      if (path && path->op == TO_LITERAL && static_cast<const LiteralExpr *>(path)->kind == LK_STRING)
      {
        const char *dots = strstr(static_cast<const LiteralExpr *>(path)->value.s, "..");
        if (dots && (dots[2] == '\\' || dots[2] == '/'))
          report(call, diagnostic_row(280));
      }
    }
    // Format strings.
    for (uint32_t i = 0; i < call->arguments.size(); i++)
    {
      const Expr *a = bare(call->arguments[i]);
      if (a->op != TO_LITERAL || static_cast<const LiteralExpr *>(a)->kind != LK_STRING)
        continue;
      int64_t conversions = 0;
      for (const char *c = static_cast<const LiteralExpr *>(a)->value.s; *c; c++)
      {
        if (*c != '%')
          continue;
        if (c[1] == '%')
          c++;
        else
          conversions++;
      }
      if (conversions != 0 && conversions != int64_t(call->arguments.size()) - int64_t(i) - 1)
      {
        std::string lower;
        for (const char *c = name; *c; c++)
          lower += char(tolower(static_cast<unsigned char>(*c)));
        for (const std::string &fragment : settings.formatFunctionNameFragments)
          if (lower.find(fragment) != std::string::npos)
          {
            report(call->arguments[i], diagnostic_row(231));
            break;
          }
      }
      break;
    }
    bool access = callee->op == TO_GETFIELD || callee->op == TO_SETFIELD || callee->op == TO_GETSLOT || callee->op == TO_SETSLOT;
    if (access && list_has(settings.modifiesObject, name))
    {
      const Expr *receiver = static_cast<const AccessExpr *>(callee)->receiver;
      checkContainerModified(receiver, call);
      bool inNewSlot = !nodeStack.empty() && nodeStack.back().kind == NodeStackEntry::NODE &&
                       static_cast<const Node *>(nodeStack.back().pointer)->op == TO_NEWSLOT;
      const Expr *o = bare(receiver);
      const Expr *x = nullptr, *y = nullptr;
      if (o->op == TO_TERNARY)
      {
        x = static_cast<const TerExpr *>(o)->whenTrue;
        y = static_cast<const TerExpr *>(o)->whenFalse;
      }
      else if (o->op == TO_NULLC)
      {
        x = static_cast<const BinExpr *>(o)->left;
        y = static_cast<const BinExpr *>(o)->right;
      }
      auto made = [](const Expr *e)
      {
        e = bare(e);
        return e->op == TO_DECL_EXPR || e->op == TO_ARRAYEXPR;
      };
      if (!inNewSlot && x && made(x) != made(y))
        report(call, diagnostic_row(281), name);
    }
  }
  if (call->nullSafe && cannotBeNull(resolveValue(call->callee, false)))
    report(call->callee, diagnostic_row(285), "call");
  if (on && name)
  {
    if (list_has(settings.boolLambdaFunctions, name) && call->arguments.size() >= 1)
    {
      const Expr *a = bare(call->arguments[0]);
      const Decl *d = a->op == TO_DECL_EXPR ? static_cast<const DeclExpr *>(a)->declaration : nullptr;
      if (d && d->op == TO_FUNCTION)
      {
        uint64_t flags = inferReturnFlags(static_cast<const FunctionDecl *>(d)->body);
        const uint32_t allowed = TF_NULL | TF_BOOL | TF_NUMBER | TF_CALL | TF_UNKNOWN;
        if (!(flags & RF_ENDS) || (uint32_t(flags) & ~allowed))
          report(call->arguments[0], diagnostic_row(308), name);
      }
    }
  }
  // The call's effect on what is known.
  if (callee->op == TO_GETFIELD || callee->op == TO_SETFIELD)
  {
    const char *path = accessPath(callee);
    const SymbolValue *v = path ? lookupValue(path) : nullptr;
    if (v)
      applyCallEffect(v);
    else
      forgetAllVariables(currentScope);
  }
  else if (callee->op == TO_ID)
  {
    if (const SymbolValue *v = lookupValue(static_cast<const Id *>(callee)->name))
      applyCallEffect(v);
  }
  else
    forgetAllVariables(currentScope);
  const Expr *resolved = resolveValue(call->callee, false);
  if (resolved && resolved->op == TO_ID && strcmp(static_cast<const Id *>(resolved)->name, "assert") == 0 &&
      (call->arguments.size() == 1 || call->arguments.size() == 2))
    narrowByCondition(call->arguments[0], currentScope, nullptr);
  nodeStack.push_back({NodeStackEntry::NODE, call});
  call->visitChildren(this);
  nodeStack.pop_back();
  checkArguments(call);
}
} // namespace SDCompilation
