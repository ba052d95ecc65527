// CheckerVisitor's walk: how statements carry the value model through control flow,
// how declarations fill it, what identifiers, operators, accesses and calls check, and
// the small return-type inference the function checks use.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "script/analyzer/analyzerConfig.h"
#include "script/analyzer/checkerVisitor.h"
#include "script/analyzer/nameShadowing.h"
#include "script/analyzer/structuralEquality.h"
#include "script/compiler/compileHost.h"
#include "script/vm/svmApi.h"
#include "script/vm/svmHandleAccess.h"

namespace SDCompilation
{
namespace
{
bool is_assignment(TreeOp op)
{
  return op == TO_ASSIGN || op == TO_PLUSEQ || op == TO_MINUSEQ || op == TO_MULEQ || op == TO_DIVEQ || op == TO_MODEQ;
}

bool is_comparison_op(TreeOp op)
{
  return op == TO_EQ || op == TO_NE || op == TO_GE || op == TO_GT || op == TO_LE || op == TO_LT;
}

// Looks through nested parentheses, so ((x)) gives x. A null expression comes back as null, so
// callers that may pass an absent expression must test the result before they read its op.
const Expr *stripped(const Expr *e)
{
  while (e && e->op == TO_PAREN)
    e = static_cast<const UnExpr *>(e)->operand;
  return e;
}

bool is_literal(const Node *e, LiteralKind kind)
{
  return e && e->op == TO_LITERAL && static_cast<const LiteralExpr *>(e)->kind == kind;
}

bool is_null_literal(const Node *e)
{
  return is_literal(e, LK_NULL);
}

// Every value bit of the literal zero: 0, 0.0, false, null.
bool literal_is_zero(const LiteralExpr *l)
{
  // Decides the word in the constant-condition report: 0, 0.0, null and false read as "false". A
  // string literal counts as true whatever its text.
  switch (l->kind)
  {
  case LK_NULL: return true;
  case LK_INT: return l->value.i == 0;
  case LK_FLOAT: return l->value.f == 0.0f;
  case LK_BOOL: return !l->value.b;
  case LK_STRING: return false;
  }
  return false;
}

bool is_terminator(const Node *s)
{
  return s && (s->op == TO_RETURN || s->op == TO_THROW || s->op == TO_BREAK || s->op == TO_CONTINUE);
}

// A return, throw, break or continue, or a block holding one among its statements.
bool is_terminating(const Node *s)
{
  // Looks one block deep and no further. { f(); return } counts as terminating, but { { return } }
  // does not, nor does an if whose two branches both return. visitIfStatement relies on this
  // answer to drop a branch's values.
  if (is_terminator(s))
    return true;
  if (s && s->op == TO_BLOCK)
    for (const Statement *t : static_cast<const Block *>(s)->statements)
      if (is_terminator(t))
        return true;
  return false;
}

// The last statement that is not empty, through nested blocks.
const Node *final_statement(const Node *s)
{
  // Goes down through the last non-empty statement of each nested block, so { f(); { break; } }
  // gives the break. The result is null for a null argument and for a block that holds nothing but
  // empty statements.
  while (s && s->op == TO_BLOCK)
  {
    const Block *b = static_cast<const Block *>(s);
    const Node *last = nullptr;
    for (const Statement *t : b->statements)
      if (t->op != TO_EMPTY)
        last = t;
    s = last;
  }
  return s;
}

// First character a letter or '_', the rest letters, digits or '_'.
bool looks_like_identifier(const char *s)
{
  if (!s || !(isalpha(static_cast<unsigned char>(*s)) || *s == '_'))
    return false;
  for (s++; *s; s++)
    if (!(isalnum(static_cast<unsigned char>(*s)) || *s == '_'))
      return false;
  return true;
}

bool prefix_then_break(const std::vector<std::string> &list, const char *name)
{
  return has_listed_prefix(list, name);
}

// Gives the declaration wrapped in a declaration expression, or null for another node or for null.
// Parentheses are not looked through here, so callers strip the expression first.
const Decl *declaration_of(const Node *e)
{
  return e && e->op == TO_DECL_EXPR ? static_cast<const DeclExpr *>(e)->declaration : nullptr;
}

bool is_function_decl(const Node *d)
{
  return d && (d->op == TO_FUNCTION || d->op == TO_CONSTRUCTOR);
}

std::string normalized_name(const char *name)
{
  // Drops underscores and lowers the case, so max_Count and maxCount both become "maxcount". A
  // null name gives an empty string.
  std::string out;
  for (; name && *name; name++)
    if (*name != '_')
      out += char(tolower(static_cast<unsigned char>(*name)));
  return out;
}

// A structural-equality group of switch case values: each later equal value is
// reported once, however many equal values came before it.
struct CaseGroup
{
  uint32_t hash;
  // The group's representative: later case values with the same hash are compared with this one.
  const Expr *first;
};
} // namespace

// ---------------------------------------------------------------------------
// Scopes

CheckerScope *CheckerVisitor::openScope(CheckerScope *parent)
{
  // The new level takes over its parent's owner, so it still belongs to the same function. Its
  // counter is one above the parent's, and a level without a parent starts at 0.
  CheckerScope *s = newScope(parent, parent ? parent->owner : nullptr);
  s->changeCounter = parent ? parent->changeCounter + 1 : 0;
  return s;
}

void CheckerVisitor::leaveScope(CheckerScope *level)
{
  // The unused-symbol report has to read the level before it is freed. The parent link is cut
  // before destroyScope because the levels above are still in use and are freed by whoever made
  // them.
  reportUnusedSymbols(level);
  level->parent = nullptr;
  destroyScope(level);
}

void CheckerVisitor::visitIn(Node *node, CheckerScope *scope)
{
  // Loops without a step and other optional parts pass null here, which leaves the scope
  // untouched. Otherwise the node is walked with the given scope as the current one, and the
  // caller's scope is put back afterwards.
  if (!node)
    return;
  CheckerScope *saved = currentScope;
  currentScope = scope;
  node->visit(this);
  currentScope = saved;
}

SymbolValue *CheckerVisitor::declareSymbol(Node *node, const char *path, SymbolKind kind, ValueState state, Node *expression)
{
  // The symbol goes into whatever scope is current, so a caller must install the right scope
  // first. The record is returned so that the caller can still set its flags or mark its symbol
  // used.
  SymbolInfo *symbol = newSymbol(node, kind, currentScope);
  SymbolValue *v = newValue(symbol, state, expression);
  declareValue(currentScope, path, v);
  return v;
}

// ---------------------------------------------------------------------------
// Control flow

void CheckerVisitor::visitBlock(Block *block)
{
  // A loop body is walked silently before it is walked with reports on. These checks depend on the
  // block's shape and would only repeat work in the silent walk.
  if (!reportsSuppressed)
  {
    checkForgottenDo(block);
    checkUnreachableCode(block);
    checkAssignedTwice(block);
    checkDuplicateFunctions(block);
    checkDuplicateAssignedExpressions(block);
  }
  CheckerScope *outer = currentScope;
  CheckerScope *inner = openScope(outer);
  currentScope = inner;
  nodeStack.push_back({NodeStackEntry::NODE, block});
  const Statement *previous = nullptr;
  for (Statement *s : block->statements)
  {
    memoStatement = s;
    // The string answers depend on the values variables hold, and the statement before may have
    // changed them. Answers are therefore kept no longer than one statement.
    stringMemo.clear();
    s->visit(this);
    // The name-shadowing check is told only about direct statements of the module's root block,
    // after each has been walked, so the two checks advance together.
    if (block == moduleRoot && alongside)
      alongside->moduleStatementWalked(s);
    // Empty statements take no part in the indentation check and do not become the previous
    // statement, so a stray semicolon does not separate two neighbours.
    if (s->op == TO_EMPTY)
      continue;
    checkIndentation(previous, s);
    previous = s;
  }
  nodeStack.pop_back();
  currentScope = outer;
  leaveScope(inner);
}

void CheckerVisitor::visitIfStatement(IfStatement *node)
{
  Expr *c = node->condition;
  checkThenEmptyBody(node->thenBranch);
  checkDuplicateIfExpression(node);
  if (!reportsSuppressed)
  {
    if (node->elseBranch && isEqual(node->thenBranch, node->elseBranch))
      report(node->elseBranch, diagnostic_row(213));
    // A declaration or array written as the condition is an object and so counts as true. For a
    // literal the value decides: if (0) is reported with "false" and if (5) with "true".
    const Expr *sc = stripped(c);
    if (sc->op == TO_DECL_EXPR || sc->op == TO_ARRAYEXPR || (sc->op > TO_EXPR_MARK && sc->op < TO_DECLARATION_MARK))
      report(c, diagnostic_row(232), "true");
    else if (sc->op == TO_LITERAL)
      report(c, diagnostic_row(232), literal_is_zero(static_cast<const LiteralExpr *>(sc)) ? "false" : "true");
  }
  checkSuspiciousFormatting(node->thenBranch, node);
  CheckerScope *o = currentScope;
  nodeStack.push_back({NodeStackEntry::NODE, node});
  // The condition runs before either branch: what it calls or increments reaches both
  // and what follows the if.
  c->visit(this);
  // Each branch works on its own copy of the scope chain, so what the then branch assigns is not
  // seen by the else branch.
  CheckerScope *t = copyScope(o, false);
  // Without an else, the outer scope itself stands for the path on which the condition failed, and
  // is narrowed directly. After if (x == null) return, the then copy is dropped and the outer
  // scope keeps x as not null.
  CheckerScope *e = node->elseBranch ? copyScope(o, false) : nullptr;
  narrowByCondition(c, t, e ? e : o);
  visitIn(node->thenBranch, t);
  bool thenEnds = is_terminating(node->thenBranch);
  if (e)
    visitIn(node->elseBranch, e);
  nodeStack.pop_back();
  // Only branches that can reach the code after the if may shape its values. If just one branch
  // ends, the outer scope takes the values of the other. If both end, it is left as it was. If
  // neither ends, the two copies are merged and replace it, since one of them has certainly run.
  if (e && is_terminating(node->elseBranch))
  {
    if (!thenEnds)
      overwriteScopes(o, t);
  }
  else if (!thenEnds)
  {
    if (e)
    {
      mergeScopes(t, e);
      overwriteScopes(o, t);
    }
    else
      mergeScopes(o, t);
  }
  else if (e)
    overwriteScopes(o, e);
  destroyScope(t);
  if (e)
    destroyScope(e);
}

// One pass over a loop body (and the step after it) with the loop's record installed.
void CheckerVisitor::loopBody(Node *statement, CheckerScope *scope, CheckerScope *exit, Node *body, Node *after)
{
  // The record lives on this call's stack and links to the enclosing one, so it must be unlinked
  // before the function returns. Breaks and continues inside the body find their target scopes
  // through it. The step is walked in the same scope as the body, after it.
  LoopRecord record{0, loopRecord, statement, scope, exit};
  loopRecord = &record;
  visitIn(body, scope);
  visitIn(after, scope);
  loopRecord = record.outer;
}

void CheckerVisitor::visitWhileStatement(WhileStatement *node)
{
  checkUnconditionalLoop(node->body);
  checkLoopEmptyBody(node->body);
  checkSuspiciousFormatting(node->body, node);
  CheckerScope *o = currentScope;
  node->condition->visit(this);
  CheckerScope *l = copyScope(o, false);
  bool silent = reportsSuppressed;
  // The silent pass collects what the body assigns, so that the reporting pass starts with values
  // an earlier iteration may have left. With x null before the loop and x = 5 at the end of the
  // body, a use of x at the top can see either.
  reportsSuppressed = true;
  loopBody(node, l, nullptr, node->body, nullptr);
  reportsSuppressed = silent;
  // Inside an outer loop's silent pass one walk is enough. This keeps nesting cheap: the innermost
  // of three nested loops is walked 4 times, where two passes at every level would make 8.
  if (!silent)
  {
    // Narrowing follows the silent pass, whose assignments would otherwise undo it. The outer
    // scope is narrowed by the failed condition before the reporting pass, because breaks in that
    // pass merge their values into it.
    narrowByCondition(node->condition, l, o);
    loopBody(node, l, o, node->body, nullptr);
  }
  // The body may not run at all, so its values are merged with those from before the loop instead
  // of replacing them.
  mergeScopes(o, l);
  destroyScope(l);
  currentScope = o;
}

void CheckerVisitor::visitDoWhileStatement(DoWhileStatement *node)
{
  checkUnconditionalLoop(node->body);
  CheckerScope *o = currentScope;
  CheckerScope *l = copyScope(o, false);
  bool silent = reportsSuppressed;
  reportsSuppressed = true;
  // The condition is passed as the step after the body, so it is checked with the values the body
  // leaves behind.
  loopBody(node, l, nullptr, node->body, node->condition);
  reportsSuppressed = silent;
  if (!silent)
    loopBody(node, l, o, node->body, node->condition);
  // The body runs at least once.
  overwriteScopes(o, l);
  destroyScope(l);
  currentScope = o;
}

void CheckerVisitor::visitForStatement(ForStatement *node)
{
  checkUnconditionalLoop(node->body);
  checkForLoopVariable(node);
  checkSuspiciousFormatting(node->body, node);
  CheckerScope *o = currentScope;
  // Two levels are set up: p is a copy of the surrounding chain that gathers the loop's effects,
  // and f above it holds the loop's own variables. The real outer scope o is not changed until the
  // merge at the end.
  CheckerScope *p = copyScope(o, false);
  CheckerScope *f = openScope(p);
  currentScope = f;
  if (node->initializer)
    node->initializer->visit(this);
  if (node->condition)
    node->condition->visit(this);
  bool silent = reportsSuppressed;
  reportsSuppressed = true;
  // The silent pass runs on a further copy, which is then merged into f. The reporting pass so
  // sees both the values from the initializer and those a previous iteration could have left.
  CheckerScope *l = copyScope(f, false);
  loopBody(node, l, nullptr, node->body, node->modifier);
  mergeScopes(f, l);
  destroyScope(l);
  reportsSuppressed = silent;
  if (!silent)
  {
    // f is narrowed for the body by a condition that held, and p, where breaks also arrive, by one
    // that failed.
    if (node->condition)
      narrowByCondition(node->condition, f, p);
    loopBody(node, f, p, node->body, node->modifier);
  }
  // f's chain runs through p, so changes the body made to outer variables are already in p. The
  // merge has to come before p is destroyed. Leaving f reports loop variables that were not used.
  mergeScopes(o, p);
  currentScope = o;
  leaveScope(f);
  destroyScope(p);
}

void CheckerVisitor::visitForeachStatement(ForeachStatement *node)
{
  checkUnconditionalLoop(node->body);
  if (!reportsSuppressed && mayBeNull(node->container))
    report(node->container, diagnostic_row(220));
  checkSuspiciousFormatting(node->body, node);
  CheckerScope *o = currentScope;
  CheckerScope *p = copyScope(o, false);
  CheckerScope *f = openScope(p);
  currentScope = f;
  // Key and value are each optional. What they hold comes from the container at run time, so both
  // are declared with an unknown value, in the loop's own level f.
  for (VarDecl *v : {node->key, node->value})
    if (v && v->name)
      declareSymbol(v, v->name, SK_FOREACH_VAR, VS_UNKNOWN, nullptr);
  nodeStack.push_back({NodeStackEntry::NODE, node});
  node->container->visit(this);
  bool silent = reportsSuppressed;
  reportsSuppressed = true;
  CheckerScope *l = copyScope(f, false);
  loopBody(node, l, nullptr, node->body, nullptr);
  mergeScopes(f, l);
  destroyScope(l);
  reportsSuppressed = silent;
  if (!silent)
    loopBody(node, f, p, node->body, nullptr);
  nodeStack.pop_back();
  mergeScopes(o, p);
  currentScope = o;
  leaveScope(f);
  destroyScope(p);
}

void CheckerVisitor::visitSwitchStatement(SwitchStatement *node)
{
  if (!reportsSuppressed)
  {
    // Finds repeated case values without comparing each pair. The hash picks the candidates and
    // isEqual confirms them, as different expressions can share a hash. For cases 1, 2, 1, 1 there
    // are two groups and two reports.
    std::vector<CaseGroup> groups;
    std::unordered_multimap<uint32_t, size_t> byHash;
    for (const SwitchCase &c : node->cases)
    {
      if (!c.value)
        continue;
      uint32_t h = structural_hash(c.value);
      bool repeated = false;
      auto range = byHash.equal_range(h);
      for (auto it = range.first; it != range.second && !repeated; ++it)
        repeated = isEqual(groups[it->second].first, c.value);
      if (repeated)
        report(c.value, diagnostic_row(211));
      else
      {
        byHash.emplace(h, groups.size());
        groups.push_back({h, c.value});
      }
    }
  }
  checkMissedBreak(node);
  CheckerScope *o = currentScope;
  node->subject->visit(this);
  // Kind 1 marks a switch. A break directly inside it leaves the switch, so visitBreakStatement
  // must not merge into a loop's exit scope, while a continue passes over this record to the loop
  // outside.
  LoopRecord record{1, loopRecord, node, o, nullptr};
  loopRecord = &record;
  // The copies are kept until the last body has been walked. Merging one straight after its case
  // would let its assignments show up in the cases that follow. Case values themselves are walked
  // in the outer scope.
  std::vector<CheckerScope *> kept;
  for (const SwitchCase &c : node->cases)
  {
    if (c.value)
      c.value->visit(this);
    CheckerScope *copy = copyScope(o, false);
    visitIn(c.body, copy);
    kept.push_back(copy);
  }
  if (node->defaultBody)
  {
    CheckerScope *copy = copyScope(o, false);
    visitIn(node->defaultBody, copy);
    kept.push_back(copy);
  }
  for (CheckerScope *copy : kept)
  {
    mergeScopes(o, copy);
    destroyScope(copy);
  }
  currentScope = o;
  loopRecord = record.outer;
}

void CheckerVisitor::visitTryStatement(TryStatement *node)
{
  CheckerScope *o = currentScope;
  CheckerScope *t = copyScope(o, false);
  visitIn(node->tryBody, t);
  // The catch side starts from a fresh copy of the outer chain, with one more level on top that
  // holds the exception variable.
  CheckerScope *base = copyScope(o, false);
  CheckerScope *h = openScope(base);
  currentScope = h;
  if (node->exceptionId && node->exceptionId->name)
    declareSymbol(node->exceptionId, node->exceptionId->name, SK_EXCEPTION, VS_UNKNOWN, nullptr);
  if (node->exceptionId)
    node->exceptionId->visit(this);
  if (node->catchBody)
    node->catchBody->visit(this);
  currentScope = o;
  // Execution continues either from the try body or from the catch body, so the two results are
  // merged first and then replace the outer values.
  mergeScopes(t, base);
  overwriteScopes(o, t);
  // The catch variable is never reported unused.
  h->parent = nullptr;
  destroyScope(h);
  destroyScope(base);
  destroyScope(t);
}

void CheckerVisitor::visitBreakStatement(BreakStatement *node)
{
  // Only a break whose innermost record is a loop counts, and only in the reporting pass, as the
  // silent pass has no exit scope. The values at this point are merged into the exit scope, which
  // usually lies further out, hence the merge at common depth.
  if (loopRecord && loopRecord->kind == 0 && loopRecord->exitScope && loopRecord->exitScope != currentScope)
    mergeToCommonDepth(loopRecord->exitScope, currentScope);
  visitNode(node);
}

void CheckerVisitor::visitContinueStatement(ContinueStatement *node)
{
  LoopRecord *r = loopRecord;
  // A continue inside a switch belongs to the loop around it, so switch records are skipped. Its
  // values are merged into the loop's scope, from where the next iteration starts.
  while (r && r->kind != 0)
    r = r->outer;
  if (r && r->loopScope != currentScope)
    mergeToCommonDepth(r->loopScope, currentScope);
  visitNode(node);
}

void CheckerVisitor::visitExprStatement(ExprStatement *node)
{
  checkResultUsed(node);
  visitNode(node);
}

bool CheckerVisitor::nameImpliesResult(const char *name, const CallExpr *call)
{
  if (!name)
    return false;
  const AnalyzerSettings &settings = analyzer_settings();
  // Names on the configured list imply a result whatever their arguments are. The tests below
  // concern only names with a bool prefix.
  if (list_has(settings.resultMustBeUtilized, name))
    return true;
  if (!hasBoolPrefix(name))
    return false;
  // With exactly one argument a bool-prefixed function may be a setter, such as isOn(true), whose
  // result may be ignored. With no argument, or with several, it is taken as a question whose
  // answer matters.
  if (call->arguments.size() != 1)
    return true;
  auto through = [](const Expr *a)
  {
    a = stripped(a);
    while (a && (a->op == TO_NULLC || a->op == TO_OROR || a->op == TO_ANDAND))
      a = stripped(static_cast<const BinExpr *>(a)->right);
    return a;
  };
  auto boolish = [](const Expr *a)
  { return a && (is_comparison_op(a->op) || a->op == TO_IN || a->op == TO_NOT || is_literal(a, LK_BOOL)); };
  const Expr *arg = call->arguments[0];
  if (boolish(through(arg)))
    return false;
  const Expr *a = stripped(arg);
  if (a->op == TO_ID && hasBoolPrefix(static_cast<const Id *>(a)->name))
    return false;
  if (a->op == TO_CALL)
  {
    const CallExpr *inner = static_cast<const CallExpr *>(a);
    const Expr *callee = stripped(inner->callee);
    const char *innerName = callee->op == TO_ID ? static_cast<const Id *>(callee)->name
                            : (callee->op == TO_GETFIELD || callee->op == TO_SETFIELD)
                                ? static_cast<const FieldAccessExpr *>(callee)->name
                                : nullptr;
    // The argument is itself a call. If that inner call yields an answer by the same rules, the
    // outer call looks like a setter being given a bool, and its own result is not required.
    return !nameImpliesResult(innerName, inner);
  }
  // As a last step a variable is followed to its known value: after local v = true, a call with v
  // is judged like one with true.
  return !boolish(through(resolveValue(a, false)));
}

void CheckerVisitor::checkResultUsed(ExprStatement *statement)
{
  if (reportsSuppressed || !statement->expression)
    return;
  // Assignments, new slots, deletes and increments do their work as statements. Calls are judged
  // by what they call, and an expression of another kind has no use on its own and is reported.
  const Expr *x = stripped(statement->expression);
  if (is_assignment(x->op) || x->op == TO_NEWSLOT || x->op == TO_DELETE || x->op == TO_INC)
    return;
  if (x->op == TO_CALL)
  {
    const CallExpr *call = static_cast<const CallExpr *>(x);
    bool isClass = false;
    // A callee that cannot be traced to a known declaration gives neither a class nor a record,
    // and the call passes without a report.
    FunctionInfo *info = findFunctionInfo(call->callee, &isClass);
    if (isClass || (info && info->declaration && info->declaration->op == TO_CONSTRUCTOR))
      report(x, diagnostic_row(238), "<constructor>");
    else if (info && info->declaration && nameImpliesResult(info->declaration->name, call))
      report(x, diagnostic_row(238), info->declaration->name);
    return;
  }
  report(statement, diagnostic_row(221));
}

// ---------------------------------------------------------------------------
// Declarations

void CheckerVisitor::visitFunctionDecl(FunctionDecl *decl)
{
  CheckerScope *o = currentScope;
  // The body is walked on an entry copy of the surrounding chain, so its assignments to outer
  // variables do not change the values seen by the code after the declaration. The function's own
  // level f is owned by the declaration, which tells its variables from captured ones.
  CheckerScope *entry = copyScope(o, true);
  CheckerScope *f = newScope(entry, decl);
  f->changeCounter = entry->changeCounter + 1;
  // A generated name ("(file:line)") is never written as an identifier, so nothing could
  // look it up; declared, every unnamed function of a large table would grow the level
  // around it while the function's entry copy shares it (a copy of its changes each).
  if (decl->name && decl->name[0] != '(')
  {
    SymbolValue *v = declareSymbol(decl, decl->name, SK_FUNCTION, VS_FUNCTION_VALUE, nullptr);
    // The declaration itself counts as a use, so a function's own name is not reported as unused.
    v->symbol->used = true;
  }
  FunctionInfo *info = functionInfoOf(decl);
  currentScope = f;
  FunctionInfo *outerFunction = currentFunction;
  currentFunction = info;
  // Runs before the declaration is pushed onto the node stack, where the search for an unnamed
  // function's name expects the enclosing table member or new slot.
  checkFunctionName(decl);
  // The function is its own entry on the node stack while its parameters and body are
  // walked: checks look for the function that owns the current scope there.
  nodeStack.push_back({NodeStackEntry::NODE, decl});
  LoopRecord *outerLoop = loopRecord;
  // A loop around the declaration is no target for a break or continue in the function's body, so
  // the record is hidden during the walk and restored afterwards.
  loopRecord = nullptr;
  for (ParamDecl *p : decl->parameters)
    p->visit(this);
  if (decl->body)
    decl->body->visit(this);
  loopRecord = outerLoop;
  nodeStack.pop_back();
  // What the inner function's record gathered is passed on to the enclosing function, once the
  // body has been walked and the record is complete.
  if (outerFunction)
    outerFunction->mergeNested(*info);
  currentFunction = outerFunction;
  currentScope = o;
  leaveScope(f);
  destroyScope(entry);
}

void CheckerVisitor::visitParamDecl(ParamDecl *decl)
{
  // The default value is walked before the parameter is declared, so a name in it cannot refer to
  // the parameter itself.
  if (decl->expression)
    decl->expression->visit(this);
  if (!decl->name)
    return;
  SymbolValue *v = declareSymbol(decl, decl->name, SK_PARAMETER, VS_UNKNOWN, nullptr);
  if (is_null_literal(stripped(decl->expression)))
    v->flags = VF_MAY_BE_NULL;
  if (decl->isVararg || strcmp(decl->name, "vargv") == 0)
    v->symbol->used = true;
  if (!reportsSuppressed && currentFunction)
  {
    // Recorded only when reports are on, so the silent pass of an enclosing loop adds no second
    // set of names. The text is stored through storePath because the string is local.
    std::string n = normalized_name(decl->name);
    currentFunction->parameterNames.push_back(storePath(n.c_str()));
  }
}

void CheckerVisitor::visitVarDecl(VarDecl *decl)
{
  // The initializer is walked before the name exists, so in local x = x the right side means an
  // outer x.
  if (decl->expression)
    decl->expression->visit(this);
  if (!decl->name)
    return;
  Expr *init = decl->expression;
  // A variable without an initializer starts as the null literal, so later questions about it find
  // a real value.
  const Expr *r = init ? resolveValue(init, true) : nullLiteral;
  const Expr *s = init ? stripped(init) : nullptr;
  uint64_t flags = 0;
  // A copy inherits what is known about its source: after local b = a, b carries the flags of a,
  // including that it may be null. If the initializer merely resolves to a name, that name's flags
  // are used instead.
  if (s && s->op == TO_ID)
  {
    if (const SymbolValue *from = lookupValue(static_cast<const Id *>(s)->name))
      flags = from->flags;
  }
  else if (r && r->op == TO_ID)
  {
    if (const SymbolValue *from = lookupValue(static_cast<const Id *>(r)->name))
      flags = from->flags;
  }
  // A destructured name without a default takes its value from the container, not null.
  if (is_null_literal(r) && (init || !decl->destructured))
    flags = VF_MAY_BE_NULL;
  SymbolKind kind = decl->assignable ? SK_VARIABLE : SK_LET;
  // A destructured name stays unknown here, because its value depends on the container.
  // checkDestructuredValue fills it in afterwards if the container is a known host value.
  SymbolValue *v = decl->destructured ? declareSymbol(decl, decl->name, kind, VS_UNKNOWN, nullptr)
                                      : declareSymbol(decl, decl->name, kind, VS_INITIALIZED, const_cast<Expr *>(r));
  v->flags = flags;
  // A named function or class declaration is never reported unused.
  const Decl *d = declaration_of(s);
  if (d && (d->op == TO_CLASS ||
            (is_function_decl(d) && !static_cast<const FunctionDecl *>(d)->isLambda &&
             static_cast<const FunctionDecl *>(d)->name && strcmp(static_cast<const FunctionDecl *>(d)->name, decl->name) == 0)))
    v->symbol->used = true;
  boundValues[decl] = v;
}

void CheckerVisitor::visitConstDecl(ConstDecl *decl)
{
  if (decl->isGlobal && !reportsSuppressed)
    recordDeclaredGlobal(decl->name, decl);
  if (decl->name)
  {
    SymbolValue *v = declareSymbol(decl, decl->name, SK_CONST, VS_INITIALIZED, decl->value);
    // A global constant can be used from outside this module, so it is marked used from the start.
    // A local one must earn the mark.
    v->symbol->used = decl->isGlobal;
  }
  visitNode(decl);
}

void CheckerVisitor::visitEnumDecl(EnumDecl *decl)
{
  if (decl->isGlobal && !reportsSuppressed)
    recordDeclaredGlobal(decl->name, decl);
  if (!decl->name)
  {
    visitNode(decl);
    return;
  }
  SymbolValue *v = declareSymbol(decl, decl->name, SK_ENUM, VS_FUNCTION_VALUE, nullptr);
  v->symbol->used = decl->isGlobal;
  nodeStack.push_back({NodeStackEntry::NODE, decl});
  for (const EnumMember &m : decl->members)
  {
    // Members are declared under a dotted path beside the enum itself: enum E { A, B } gives the
    // keys E, E.A and E.B. The key is built in a local string, so storePath has to provide the
    // text the scope keeps.
    std::string key = std::string(decl->name) + "." + (m.name ? m.name : "");
    SymbolValue *c = declareSymbol(decl, storePath(key.c_str()), SK_ENUM_CONST, VS_INITIALIZED, m.value);
    c->symbol->used = decl->isGlobal;
    if (m.value)
      m.value->visit(this);
  }
  nodeStack.pop_back();
}

void CheckerVisitor::checkTableMember(const Expr *key, const Expr *value)
{
  if (reportsSuppressed || !key || !value)
    return;
  const Expr *k = stripped(key);
  const char *keyText = nullptr;
  // The key's text can come from a field access, a string literal, or a slot access whose key is a
  // string literal. For other computed keys there is no text, and the check gives up.
  if (k->op == TO_GETFIELD || k->op == TO_SETFIELD)
    keyText = static_cast<const FieldAccessExpr *>(k)->name;
  else if (is_literal(k, LK_STRING))
    keyText = static_cast<const LiteralExpr *>(k)->value.s;
  else if ((k->op == TO_GETSLOT || k->op == TO_SETSLOT) &&
           is_literal(stripped(static_cast<const SlotAccessExpr *>(k)->key), LK_STRING))
    keyText = static_cast<const LiteralExpr *>(stripped(static_cast<const SlotAccessExpr *>(k)->key))->value.s;
  const Decl *d = declaration_of(stripped(value));
  if (!keyText || !d || d->op != TO_FUNCTION)
    return;
  const FunctionDecl *f = static_cast<const FunctionDecl *>(d);
  // Lambdas and generated names starting with '(' were not chosen to match the key. A key that is
  // no identifier could not serve as a function name, so a difference means nothing there.
  if (f->isLambda || !f->name || f->name[0] == '(' || !looks_like_identifier(keyText))
    return;
  if (strcmp(keyText, f->name) != 0)
    report(value, diagnostic_row(256), keyText, f->name);
}

void CheckerVisitor::visitTableDecl(TableDecl *decl)
{
  checkDuplicateTableFunctions(decl);
  for (TableMember &m : decl->members)
  {
    checkTableMember(m.key, m.value);
    // The member is on the stack while its key and value are walked. checkFunctionName reads it
    // there to name a function that has no name of its own.
    nodeStack.push_back({NodeStackEntry::MEMBER, &m});
    if (m.key)
      m.key->visit(this);
    if (m.value)
      m.value->visit(this);
    nodeStack.pop_back();
  }
}

void CheckerVisitor::visitClassDecl(ClassDecl *decl)
{
  nodeStack.push_back({NodeStackEntry::NODE, decl});
  if (decl->classKey)
    decl->classKey->visit(this);
  if (decl->classBase)
    decl->classBase->visit(this);
  visitTableDecl(decl);
  nodeStack.pop_back();
}

void CheckerVisitor::visitDestructuringDecl(DestructuringDecl *decl)
{
  if (!reportsSuppressed && decl->initializer && mayBeNull(decl->initializer))
  {
    // A default covers the case of a missing value, so a container that may be null is reported
    // only if at least one of the names has none.
    bool withoutDefault = false;
    for (VarDecl *d : decl->declarations)
      withoutDefault = withoutDefault || !d->expression;
    if (withoutDefault)
    {
      const Expr *i = stripped(decl->initializer);
      report(decl, diagnostic_row(248), i->op == TO_ID ? static_cast<const Id *>(i)->name : "expression", "container");
    }
  }
  nodeStack.push_back({NodeStackEntry::NODE, decl});
  for (VarDecl *d : decl->declarations)
    d->visit(this);
  if (decl->initializer)
    decl->initializer->visit(this);
  nodeStack.pop_back();
  // Comes last because it rewrites the records that the walk over the declarations has just made.
  checkDestructuredValue(decl);
}

void CheckerVisitor::checkDestructuredValue(DestructuringDecl *decl)
{
  const SymbolValue *bound = decl->initializer ? findSymbolValue(decl->initializer) : nullptr;
  // Goes on only when the initializer is known to hold a value supplied by the host. Values of
  // script expressions are not taken apart here.
  if (!bound || (bound->state != VS_ASSIGNED && bound->state != VS_INITIALIZED) || !bound->expression ||
      bound->expression->op != TO_EXTERNAL_VALUE)
    return;
  SDVM *vm = context->host() ? context->host()->compilingVirtualMachine() : nullptr;
  if (!vm)
    return;
  tagSDObject value;
  memcpy(static_cast<void *>(&value), &static_cast<const ExternalValueExpr *>(bound->expression)->value, sizeof(value));
  bool asArray = decl->type == DT_ARRAY;
  // An array pattern accepts only an array, while a table pattern accepts a table, class or
  // instance. Other types are reported by name. A value of type 0 is let through, but no member is
  // looked up in it, so each name depends on its default.
  const char *mismatch = nullptr;
  if (value.type == SDTYPE_ARRAY && !asArray)
    mismatch = "array";
  else if (asArray && value.type == SDTYPE_TABLE)
    mismatch = "table";
  else if (asArray && value.type == SDTYPE_CLASS)
    mismatch = "class";
  else if (asArray && value.type == SDTYPE_INSTANCE)
    mismatch = "instance";
  else if (value.type != 0 && value.type != SDTYPE_ARRAY && value.type != SDTYPE_TABLE && value.type != SDTYPE_CLASS &&
           value.type != SDTYPE_INSTANCE)
    mismatch = svm_get_type_name(value.type);
  if (mismatch)
  {
    report(decl, diagnostic_row(310), mismatch);
    return;
  }
  // The lookups push names onto the host machine's stack. Its height is remembered here and
  // restored after the loop, so the machine is left as it was found.
  int64_t top = svm_get_top(vm);
  uint32_t index = 0;
  for (VarDecl *d : decl->declarations)
  {
    tagSDObject found;
    bool have = false;
    if (value.type != 0 && d->name)
    {
      tagSDObject key;
      if (asArray)
        key = make_integer(int64_t(index));
      else
      {
        svm_push_string(vm, d->name, -1);
        svm_get_handle(vm, -1, &key);
      }
      have = svm_get_handle_member(vm, &value, &key, &found, 0) == 0;
    }
    // The position advances for each declaration, including ones without a name or without a
    // match, so later names keep their own array index.
    index++;
    // The record may be shared with other copies of the scope chain, so it is fetched for writing
    // before it is changed.
    SymbolValue *v = d->name ? lookupValueForWrite(d->name) : nullptr;
    if (!v)
      continue;
    if (have)
    {
      SymbolValue *made = makeExternalValue(found, d);
      v->state = VS_INITIALIZED;
      v->expression = made->expression;
      v->flags = made->flags;
      continue;
    }
    // The host value has no such member, so the name takes its default. Without one the missing
    // member is reported and the value stays unknown.
    const Expr *fallback = d->expression ? resolveValue(d->expression, false) : nullptr;
    if (fallback)
    {
      v->state = VS_INITIALIZED;
      v->expression = const_cast<Expr *>(fallback);
    }
    else
      report(d, diagnostic_row(309), d->name);
  }
  svm_set_top(vm, top);
}

void CheckerVisitor::visitImportStmt(ImportStmt *stmt)
{
  auto declareImport = [&](const char *name, int32_t line, int32_t column)
  {
    // An import of "*" binds no name that could be looked up or go unused.
    if (!name || strcmp(name, "*") == 0)
      return;
    ImportRecord *record = new (arena->allocate(sizeof(ImportRecord))) ImportRecord{line, column, name};
    // An import has no syntax node of its own, so the symbol gets a null node and the record
    // carries the position and name for the report.
    SymbolInfo *symbol = newSymbol(nullptr, SK_IMPORT, currentScope);
    symbol->import = record;
    declareValue(currentScope, name, newValue(symbol, VS_FUNCTION_VALUE, nullptr));
  };
  // Without slots the module itself is bound, under its alias if there is one. With slots only the
  // slots are bound, again by alias first.
  if (stmt->slots.empty())
  {
    if (stmt->moduleAlias)
      declareImport(stmt->moduleAlias, stmt->lineStart, stmt->aliasCol);
    else
      declareImport(stmt->moduleName, stmt->lineStart, stmt->nameCol);
  }
  for (const ImportSlot &s : stmt->slots)
    declareImport(s.alias ? s.alias : s.name, s.line, s.column);
  visitNode(stmt);
}

// ---------------------------------------------------------------------------
// Function return checks

void CheckerVisitor::checkFunctionName(FunctionDecl *decl)
{
  if (reportsSuppressed || !decl->body)
    return;
  const char *name = decl->name;
  if (!name || name[0] == '(')
  {
    name = nullptr;
    // Searches outwards from the innermost entry for the table member or new slot whose value is
    // this very declaration. Entries for other values are passed over. A key without plain text
    // ends the search with no name, which switches off the checks that depend on a name.
    for (size_t i = nodeStack.size(); i-- > 0;)
    {
      const NodeStackEntry &entry = nodeStack[i];
      if (entry.kind == NodeStackEntry::MEMBER)
      {
        const TableMember *m = static_cast<const TableMember *>(entry.pointer);
        if (declaration_of(stripped(m->value)) == decl)
        {
          const Expr *k = stripped(m->key);
          if (is_literal(k, LK_STRING))
            name = static_cast<const LiteralExpr *>(k)->value.s;
          break;
        }
        continue;
      }
      const Node *n = static_cast<const Node *>(entry.pointer);
      if (n->op == TO_NEWSLOT && declaration_of(stripped(static_cast<const BinExpr *>(n)->right)) == decl)
      {
        const Expr *k = stripped(static_cast<const BinExpr *>(n)->left);
        if (is_literal(k, LK_STRING))
          name = static_cast<const LiteralExpr *>(k)->value.s;
        else if (k->op == TO_GETFIELD || k->op == TO_SETFIELD)
          name = static_cast<const FieldAccessExpr *>(k)->name;
        break;
      }
    }
  }
  uint64_t flags = inferReturnFlags(decl->body);
  uint32_t types = uint32_t(flags);
  // A path that runs off the end returns nothing, so that bit is added unless every path returns
  // or throws.
  uint32_t b = types | ((flags & RF_ENDS) ? 0 : TF_NOTHING);
  const AnalyzerSettings &settings = analyzer_settings();
  bool boolReported = false;
  // A bool-prefixed name allows bool, null, and results of calls or unknown kind. If such a
  // function returns a bool on one path and runs off its end on another, b is 4 | 1 = 5, the 1
  // remains after masking, and it is reported.
  if ((b & ~uint32_t(TF_NULL | TF_BOOL | TF_CALL | TF_UNKNOWN)) && name && hasBoolPrefix(name))
  {
    report(decl, diagnostic_row(239), name);
    boolReported = true;
  }
  const uint32_t valueLike = TF_NUMBER | TF_STRING | TF_TABLE | TF_ARRAY | TF_FUNCTION | TF_UNKNOWN | TF_THROWS | TF_CLASS;
  // Some paths give a value and others give nothing. A function that throws is spared the report,
  // but the checks below are skipped for it too.
  if ((types & valueLike) && (b & TF_NOTHING))
  {
    if (!(types & TF_THROWS))
      report(decl, diagnostic_row(225));
    return;
  }
  if (!b)
    return;
  // Counts the distinct kinds of value returned, leaving out nothing, null, calls, unknown and
  // throws. Returning 1 on one path and "a" on another gives 8 | 16 = 24, two bits, and the
  // mixed-type report.
  const uint32_t valueTypes = types & ~uint32_t(TF_NOTHING | TF_NULL | TF_CALL | TF_UNKNOWN | TF_THROWS);
  int count = 0;
  for (uint32_t bit = 1; bit; bit <<= 1)
    count += (valueTypes & bit) != 0;
  if (count <= 1)
  {
    // Nothing is returned although the name promises a result. A bool-prefixed name already
    // reported above is not reported a second time.
    if (!boolReported && (b & TF_NOTHING) && name &&
        (prefix_then_break(settings.shouldReturnBoolPrefix, name) ||
         prefix_then_break(settings.shouldReturnSomethingPrefix, name) ||
         ((strstr(name, "_ctor") || strstr(name, "Ctor")) && strncmp(name, "set", 3) != 0)))
      report(decl, diagnostic_row(260), name);
  }
  else
    report(decl, diagnostic_row(226));
}

// ---------------------------------------------------------------------------
// Type inference

uint64_t CheckerVisitor::inferReturnFlags(const Node *s)
{
  if (!s)
    return 0;
  switch (s->op)
  {
  case TO_BLOCK:
  {
    // The kinds of value add up over all statements, but whether the block ends is decided by its
    // last non-empty statement. { if (c) return 1; return "a"; } gives 8 | 16 with RF_ENDS.
    uint64_t low = 0, last = 0;
    for (const Statement *t : static_cast<const Block *>(s)->statements)
    {
      if (t->op == TO_EMPTY)
        continue;
      last = inferReturnFlags(t);
      low |= last & 0xFFFFFFFFu;
    }
    return low | (last & RF_ENDS);
  }
  case TO_IF:
  {
    const IfStatement *i = static_cast<const IfStatement *>(s);
    uint64_t t = inferReturnFlags(i->thenBranch);
    // The condition may fail, so without an else the if cannot be the end of every path. With an
    // else both branches have to end.
    if (!i->elseBranch)
      return t & 0xFFFFFFFFu;
    uint64_t e = inferReturnFlags(i->elseBranch);
    return ((t | e) & 0xFFFFFFFFu) | (t & e & RF_ENDS);
  }
  // A return inside a loop contributes its type, but RF_ENDS is removed because the loop is not
  // relied on to reach it.
  case TO_WHILE:
  case TO_DOWHILE:
  case TO_FOR:
  case TO_FOREACH: return inferReturnFlags(static_cast<const LoopStatement *>(s)->body) & 0xFFFFFFFFu;
  case TO_SWITCH:
  {
    const SwitchStatement *w = static_cast<const SwitchStatement *>(s);
    uint64_t low = 0;
    bool broken = false;
    for (const SwitchCase &c : w->cases)
    {
      uint64_t f = inferReturnFlags(c.body);
      low |= f & 0xFFFFFFFFu;
      // A case that does not end may simply run into the next one, which does no harm. One whose
      // last statement is a break reaches the code after the switch, so the switch no longer ends
      // every path.
      if (!(f & RF_ENDS))
      {
        const Node *last = final_statement(c.body);
        if (last && last->op == TO_BREAK)
          broken = true;
      }
    }
    // Without a default no case may match, so execution can pass the switch whatever the cases do.
    if (!w->defaultBody)
      return low;
    uint64_t d = inferReturnFlags(w->defaultBody);
    low |= d & 0xFFFFFFFFu;
    return low | (!broken ? (d & RF_ENDS) : 0);
  }
  case TO_RETURN:
  {
    const Expr *a = static_cast<const TerminateStatement *>(s)->argument;
    return (a ? inferTypeFlags(a) : TF_NOTHING) | RF_ENDS;
  }
  case TO_THROW: return TF_THROWS | RF_ENDS;
  case TO_TRY:
  {
    const TryStatement *t = static_cast<const TryStatement *>(s);
    uint64_t a = inferReturnFlags(t->tryBody), b = inferReturnFlags(t->catchBody);
    return ((a | b) & 0xFFFFFFFFu) | (a & b & RF_ENDS);
  }
  default: return 0;
  }
}

uint32_t CheckerVisitor::inferTypeFlags(const Expr *e)
{
  if (!e)
    return TF_UNKNOWN;
  switch (e->op)
  {
  case TO_ID: return hasBoolPrefix(static_cast<const Id *>(e)->name) ? TF_BOOL : TF_UNKNOWN;
  case TO_NULLC:
  case TO_OROR:
  case TO_ANDAND:
  {
    const BinExpr *b = static_cast<const BinExpr *>(e);
    uint32_t x = inferTypeFlags(b->left), y = inferTypeFlags(b->right);
    uint32_t r;
    // A bool combined with a number by || or && counts as a bool. Otherwise null on the right
    // wins, then a string on either side, and then the right operand's kinds. The call bit of both
    // sides is kept throughout.
    if (e->op != TO_NULLC && (((x & TF_BOOL) && (y & TF_NUMBER)) || ((x & TF_NUMBER) && (y & TF_BOOL))))
      r = TF_BOOL;
    else if (y & TF_NULL)
      r = TF_NULL;
    else if ((x | y) & TF_STRING)
      r = TF_STRING;
    else
      r = y & ~uint32_t(TF_CALL | TF_UNKNOWN);
    return r | ((x | y) & TF_CALL);
  }
  case TO_ASSIGN: return TF_NOTHING;
  case TO_OR:
  case TO_XOR:
  case TO_AND:
  case TO_3CMP:
  case TO_USHR:
  case TO_SHR:
  case TO_SHL:
  case TO_MUL:
  case TO_DIV:
  case TO_SUB:
  case TO_BNOT:
  case TO_NEG:
  case TO_INC: return TF_NUMBER;
  case TO_NE:
  case TO_EQ:
  case TO_GE:
  case TO_GT:
  case TO_LE:
  case TO_LT:
  case TO_IN:
  case TO_INSTANCEOF:
  case TO_NOT: return TF_BOOL;
  case TO_MOD: return mayBeString(static_cast<const BinExpr *>(e)->right) ? TF_UNKNOWN : TF_NUMBER;
  case TO_ADD:
  {
    const BinExpr *b = static_cast<const BinExpr *>(e);
    // A string on either side makes the sum a string, and a number comes next: "a" + 1 gives 16 |
    // 8, which is answered as string alone.
    uint32_t f = inferTypeFlags(b->left) | inferTypeFlags(b->right);
    return (f & TF_STRING) ? TF_STRING : (f & TF_NUMBER) ? TF_NUMBER : f;
  }
  case TO_PAREN: return inferTypeFlags(static_cast<const UnExpr *>(e)->operand);
  case TO_LITERAL:
    switch (static_cast<const LiteralExpr *>(e)->kind)
    {
    case LK_STRING: return TF_STRING;
    case LK_BOOL: return TF_BOOL;
    case LK_NULL: return TF_NULL;
    default: return TF_NUMBER;
    }
  case TO_DECL_EXPR:
  {
    const Decl *d = static_cast<const DeclExpr *>(e)->declaration;
    return d->op == TO_FUNCTION ? TF_FUNCTION : d->op == TO_CLASS ? TF_CLASS : d->op == TO_TABLE ? TF_TABLE : 0;
  }
  case TO_ARRAYEXPR: return TF_ARRAY;
  case TO_GETFIELD:
  case TO_SETFIELD:
  {
    const FieldAccessExpr *f = static_cast<const FieldAccessExpr *>(e);
    return (hasBoolPrefix(f->name) ? TF_BOOL : TF_UNKNOWN) | (f->nullSafe ? TF_NULL : 0);
  }
  case TO_GETSLOT:
  case TO_SETSLOT: return static_cast<const AccessExpr *>(e)->nullSafe ? TF_NULL : 0;
  case TO_CALL:
  {
    const CallExpr *c = static_cast<const CallExpr *>(e);
    const char *name = calleeName(c->callee);
    return TF_CALL | (mayBeString(c) ? TF_STRING : 0) | (name && hasBoolPrefix(name) ? TF_BOOL : 0) | (c->nullSafe ? TF_NULL : 0);
  }
  case TO_TERNARY:
  {
    uint32_t r = 0;
    // Follows the else side in a loop, so a long a ? b : c ? d : e chain does not deepen the
    // recursion.
    while (e->op == TO_TERNARY)
    {
      r |= inferTypeFlags(static_cast<const TerExpr *>(e)->whenTrue);
      e = static_cast<const TerExpr *>(e)->whenFalse;
    }
    return r | inferTypeFlags(e);
  }
  default: return mayBeString(e) ? TF_STRING : TF_UNKNOWN;
  }
}

int ExprMemo::find(const Expr *e) const
{
  // An empty table has no valid shift yet, so home must not be called before the first grow.
  if (slots.empty())
    return -1;
  // The slot count is a power of two, so the mask wraps the probe around. set keeps at least half
  // the slots empty, which guarantees that the search for an absent key stops.
  const size_t mask = slots.size() - 1;
  for (size_t i = home(e);; i = (i + 1) & mask)
  {
    if (slots[i].key == e)
      return slots[i].answer;
    if (!slots[i].key)
      return -1;
  }
}

void ExprMemo::set(const Expr *e, bool answer)
{
  // Grows before the table would be more than half full: 16 slots take 8 answers, and the ninth
  // doubles them to 32.
  if ((used.size() + 1) * 2 > slots.size())
    grow();
  const size_t mask = slots.size() - 1;
  size_t i = home(e);
  while (slots[i].key && slots[i].key != e)
    i = (i + 1) & mask;
  // Only a newly filled slot is noted. Overwriting an answer must not list its slot twice, as the
  // list's length is also the entry count.
  if (!slots[i].key)
    used.push_back(uint32_t(i));
  slots[i] = {e, answer};
}

void ExprMemo::clear()
{
  // Slots are emptied all together and not singly, so no probe sequence is left with a gap in
  // front of a live key.
  for (uint32_t i : used)
    slots[i] = Slot();
  used.clear();
}

void ExprMemo::grow()
{
  std::vector<Slot> old = std::move(slots);
  slots.assign(old.empty() ? 16 : old.size() * 2, Slot());
  // home takes the top bits of the product: 16 slots need 4 bits, a shift of 60, and each doubling
  // needs one bit more. The shift must be set before the old entries are placed again.
  shift = old.empty() ? 64 - 4 : shift - 1;
  // The noted positions belong to the old layout and are rebuilt as the entries move.
  used.clear();
  const size_t mask = slots.size() - 1;
  for (const Slot &slot : old)
  {
    if (!slot.key)
      continue;
    size_t i = home(slot.key);
    while (slots[i].key)
      i = (i + 1) & mask;
    slots[i] = slot;
    used.push_back(uint32_t(i));
  }
}

bool CheckerVisitor::mayBeString(const Expr *expression)
{
  // Memoised within a statement: a chain of n '+' asks about each link's operands.
  const Expr *e = stripped(expression);
  if (!e)
    return false;
  int found = stringMemo.find(e);
  if (found >= 0)
    return found != 0;
  bool answer = false;
  if (e->op == TO_LITERAL)
    answer = static_cast<const LiteralExpr *>(e)->kind == LK_STRING;
  else if (e->op == TO_ADD)
  {
    // Iterative over the left-leaning chain: a + b + c ... is ((a + b) + c). The links
    // are kept on a stack the nested questions (about right operands) share.
    const size_t start = addChains.size();
    const Expr *x = e;
    // Collects links down the left side until an operand is no '+' or already has an answer, which
    // the question below then finds in the memo.
    while (x && x->op == TO_ADD && stringMemo.find(x) < 0)
    {
      addChains.push_back(static_cast<const BinExpr *>(x));
      x = stripped(static_cast<const BinExpr *>(x)->left);
    }
    bool below = x ? mayBeString(x) : false;
    // Works from the innermost link outwards, and once one operand may be a string, so may each
    // link above it. For a + b + "s" + c with unknown a, b and c, a + b is false and the two outer
    // links are true. The last link handled is e itself, so below is its answer.
    for (size_t i = addChains.size(); i-- > start;)
    {
      const BinExpr *link = addChains[i];
      below = below || mayBeString(link->right);
      stringMemo.set(link, below);
    }
    // Nested questions push onto the same stack, so each call must cut it back to where it
    // started. The loop goes by index because a nested push may move the vector's storage.
    addChains.resize(start);
    return below;
  }
  else if (e->op == TO_NULLC && is_literal(stripped(static_cast<const BinExpr *>(e)->right), LK_STRING))
    answer = mayBeString(static_cast<const BinExpr *>(e)->left);
  else if (e->op == TO_CALL)
  {
    const Expr *callee = stripped(static_cast<const CallExpr *>(e)->callee);
    const char *name = callee->op == TO_ID ? static_cast<const Id *>(callee)->name
                       : (callee->op == TO_GETFIELD || callee->op == TO_SETFIELD)
                           ? static_cast<const FieldAccessExpr *>(callee)->name
                           : nullptr;
    answer = name && (strcmp(name, "loc") == 0 || list_has(analyzer_settings().canReturnString, name));
  }
  else
  {
    // Another expression counts as a string only when its known value is a string literal. Testing
    // that r differs from e avoids asking the same question again.
    const Expr *r = resolveValue(e, false);
    answer = r && r != e && r->op == TO_LITERAL && mayBeString(r);
  }
  stringMemo.set(e, answer);
  return answer;
}

const char *CheckerVisitor::calleeName(const Expr *callee)
{
  // A callee held in a variable is followed to its value first, so the name returned is that of
  // the field, identifier or function it stands for, not of the variable.
  const Expr *r = resolveValue(callee, false);
  if (!r)
    return nullptr;
  if (r->op == TO_GETFIELD || r->op == TO_SETFIELD)
    return static_cast<const FieldAccessExpr *>(r)->name;
  if (r->op == TO_ID)
    return static_cast<const Id *>(r)->name;
  const Decl *d = declaration_of(r);
  if (is_function_decl(d))
    return static_cast<const FunctionDecl *>(d)->name;
  return nullptr;
}

FunctionInfo *CheckerVisitor::findFunctionInfo(const Expr *callee, bool *isClass)
{
  *isClass = false;
  const Expr *r = resolveValue(callee, false);
  auto fromDecl = [&](const Decl *d) -> FunctionInfo *
  {
    if (!d)
      return nullptr;
    if (d->op == TO_CLASS)
    {
      *isClass = true;
      return nullptr;
    }
    if (is_function_decl(d))
    {
      // Only a function whose record has already been made is found. A declaration the walk has
      // not reached yet gives null.
      FunctionInfo **info = functionInfos.find(d);
      return info ? *info : nullptr;
    }
    return nullptr;
  };
  if (const Decl *d = declaration_of(r))
    return fromDecl(d);
  // The path may lie in the shared scratch buffer, so it is looked up at once, before another
  // accessPath call can overwrite it.
  const char *path = accessPath(r);
  if (!path)
    return nullptr;
  const SymbolValue *v = lookupValue(path);
  if (!v || (v->state != VS_ASSIGNED && v->state != VS_INITIALIZED) || !v->expression || !v->expression->isExpression())
    return nullptr;
  // The value found may itself be a name, so it is resolved once more before its declaration is
  // examined.
  return fromDecl(declaration_of(resolveValue(static_cast<const Expr *>(v->expression), false)));
}
} // namespace SDCompilation
