// CheckerVisitor: the walk, reports, predicates, nullability, narrowing and value
// updates. The scope and value model's own operations are in checkerScope.cpp.
#include "script/analyzer/checkerVisitor.h"

#include <string.h>

#include "script/analyzer/analyzerConfig.h"
#include "script/analyzer/staticChecker.h"
#include "script/analyzer/structuralEquality.h"
#include "script/vm/sdTable.h"
#include "script/vm/sharedState.h"

namespace SDCompilation
{
// Turns a diagnostic id into its row index in diagnostic_table through a lookup built once, on the
// first call. Ids outside 0 to 399, and ids with no row, give -1, which report() takes as nothing
// to report. If two rows carried the same id, the later one would win.
int diagnostic_row(int32_t id)
{
  // Numbered rows have ids below 400; the table itself never changes.
  static const std::vector<int> rows = []
  {
    std::vector<int> byId(400, -1);
    for (int row = 0; row < DIAGNOSTIC_ROW_COUNT; row++)
      if (diagnostic_table[row].id >= 0 && diagnostic_table[row].id < 400)
        byId[size_t(diagnostic_table[row].id)] = row;
    return byId;
  }();
  return id >= 0 && id < 400 ? rows[size_t(id)] : -1;
}

namespace
{
bool is_field_access(const Node *e)
{
  return e->op == TO_GETFIELD || e->op == TO_SETFIELD;
}

bool is_slot_access(const Node *e)
{
  return e->op == TO_GETSLOT || e->op == TO_SETSLOT;
}

bool is_comparison(TreeOp op)
{
  return op == TO_EQ || op == TO_NE || op == TO_GE || op == TO_GT || op == TO_LE || op == TO_LT || op == TO_3CMP;
}

bool literal_is_falsy(const LiteralExpr *l)
{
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

// Expects a callee already stripped of parentheses. A callee that is neither a name nor a field
// access, such as a slot access, has no name and gives nullptr. The text returned belongs to the
// tree.
const char *callee_name(const Expr *callee)
{
  if (callee->op == TO_ID)
    return static_cast<const Id *>(callee)->name;
  if (is_field_access(callee))
    return static_cast<const FieldAccessExpr *>(callee)->name;
  return nullptr;
}

bool contains_lowercase(const char *s)
{
  for (; *s; s++)
    if (*s >= 'a' && *s <= 'z')
      return true;
  return false;
}
} // namespace

CheckerVisitor::CheckerVisitor(CompilationContext *ctx) : context(ctx), arena(ctx->arena()), plainModel(plain_scope_model())
{
  trueLiteral = new (arena->allocate(sizeof(LiteralExpr))) LiteralExpr(true);
  falseLiteral = new (arena->allocate(sizeof(LiteralExpr))) LiteralExpr(false);
  nullLiteral = new (arena->allocate(sizeof(LiteralExpr))) LiteralExpr();
}

CheckerVisitor::~CheckerVisitor()
{
  // Arena objects: the destructor drops each held value's reference, the arena frees
  // the memory later.
  for (ExternalValueExpr *e : externalValues)
    e->~ExternalValueExpr();
  // functionInfoOf allocates these with plain new and the map holds only pointers, so each one has
  // to be deleted here.
  functionInfos.forEach([](const void *, FunctionInfo *info) { delete info; });
  while (SymbolMap *map = liveMaps)
  {
    // The next link is read before the delete, because it lives inside the map being freed.
    liveMaps = map->liveNext;
    delete map;
  }
}

// Declares the host's bindings in a fresh root scope, walks the tree, then tears the scope down.
// The bindings must go in before the visit, since names in the script are looked up against them.
// With a null root the scope is still built and destroyed, but nothing is walked.
void CheckerVisitor::checkRoot(RootBlock *root, const tagSDObject &bindings)
{
  currentScope = newScope(nullptr, nullptr);
  if (bindings.type == SDTYPE_TABLE)
  {
    tagSDObject position = make_integer(0);
    tagSDObject key;
    tagSDObject value;
    int64_t next;
    // The table hands back the position to resume from, which is fed into the next call; a
    // negative result ends the loop. Entries whose key is not a string are skipped, as no name in
    // a script could refer to them.
    while ((next = bindings.table->next(false, position, key, value)) >= 0)
    {
      if (key.type == SDTYPE_STRING)
        declareValue(currentScope, key.string->chars, makeExternalValue(value, root));
      position = make_integer(next);
    }
  }
  moduleRoot = root;
  if (root)
    root->visit(this);
  moduleRoot = nullptr;
  // The scope to destroy is read back after the walk, so every visit that changes currentScope has
  // to restore it before returning; otherwise the wrong scope would be destroyed here.
  CheckerScope *rootScope = currentScope;
  currentScope = nullptr;
  destroyScope(rootScope);
}

void CheckerVisitor::visitNode(Node *node)
{
  // While the children are visited, the stack holds this node above its ancestors, so a check can
  // see what encloses it. Push and pop must stay paired around the visit.
  nodeStack.push_back({NodeStackEntry::NODE, node});
  node->visitChildren(this);
  nodeStack.pop_back();
}

// Drops the report silently when reports are suppressed, when the row is -1 (an id without a row)
// or when there is no node, so callers can pass the result of diagnostic_row unchecked. The
// variable arguments have to match the format of the chosen row.
void CheckerVisitor::report(const Node *node, int row, ...)
{
  if (reportsSuppressed || row < 0 || !node)
    return;
  va_list args;
  va_start(args, row);
  // A node that ends left of where it starts (on a later line) has no width to give:
  // -1, never a negative count.
  int width = node->columnEnd >= node->columnStart ? node->columnEnd - node->columnStart : -1;
  context->vreportDiagnostic(row, node->lineStart, node->columnStart, width, args);
  va_end(args);
}

// For places known only by line and column, with no node to measure: the width is the byte length
// of the name, and the row is fixed to id 230.
void CheckerVisitor::reportAt(int32_t line, int32_t column, const char *name)
{
  if (reportsSuppressed || !name)
    return;
  context->reportDiagnostic(diagnostic_row(230), line, column, int(strlen(name)), name);
}

// ---------------------------------------------------------------------------
// Predicates

bool CheckerVisitor::isBoolLike(const Node *node)
{
  while (node && node->op < TO_BASE)
  {
    switch (node->op)
    {
    case TO_NULLC:
    case TO_OROR:
    case TO_ANDAND: node = static_cast<const BinExpr *>(node)->right; continue;
    case TO_NE:
    case TO_EQ:
    case TO_GE:
    case TO_GT:
    case TO_LE:
    case TO_LT:
    case TO_IN:
    case TO_NOT: return true;
    case TO_LITERAL: return static_cast<const LiteralExpr *>(node)->kind == LK_BOOL;
    default: return false;
    }
  }
  return false;
}

bool CheckerVisitor::isUpperCaseName(const Node *node)
{
  const char *text = nullptr;
  if (!node)
    return false;
  if (node->op == TO_ID)
    text = static_cast<const Id *>(node)->name;
  else if (node->op == TO_LITERAL && static_cast<const LiteralExpr *>(node)->kind == LK_STRING)
    text = static_cast<const LiteralExpr *>(node)->value.s;
  else if (is_field_access(node))
    text = static_cast<const FieldAccessExpr *>(node)->name;
  // Only a to z count as lowercase, so a name without any letters, such as _1, passes as upper
  // case.
  return text && !contains_lowercase(text);
}

// Looks for a size word standing as a whole word within a name. For a slot access the key is the
// name judged, for a call the callee: both a[count] and a.len() qualify. Only one such step is
// taken, so a call whose callee is itself a slot access gives false.
bool CheckerVisitor::isSizeLikeName(const Node *node)
{
  auto unparen = [](const Node *n)
  {
    while (n && (n->op == TO_PAREN))
      n = static_cast<const UnExpr *>(n)->operand;
    return n;
  };
  node = unparen(node);
  if (node && is_slot_access(node))
    node = unparen(static_cast<const SlotAccessExpr *>(node)->key);
  else if (node && node->op == TO_CALL)
    node = unparen(static_cast<const CallExpr *>(node)->callee);
  if (!node)
    return false;
  const char *text = nullptr;
  if (node->op == TO_ID)
    text = static_cast<const Id *>(node)->name;
  else if (is_field_access(node))
    text = static_cast<const FieldAccessExpr *>(node)->name;
  if (!text)
    return false;
  static const char *const PATTERNS[] = {"len", "Len", "length", "Length", "count", "Count",
                                         "cnt", "Cnt", "size",   "Size",   "Num",   "Number"};
  // A match needs a word boundary on both sides. itemCount passes: Count follows a lowercase
  // letter and ends the name. discount fails because count follows an s, and counter fails because
  // an e comes after it. Longer words are listed beside their short forms since len is refused
  // inside length, where a g follows.
  for (const char *pattern : PATTERNS)
  {
    const char *at = strstr(text, pattern);
    if (!at)
      continue;
    bool upperPattern = pattern[0] >= 'A' && pattern[0] <= 'Z';
    char before = at == text ? 0 : at[-1];
    bool startOk = at == text || before == '_' || (upperPattern && before >= 'a' && before <= 'z');
    char after = at[strlen(pattern)];
    bool endOk = after == 0 || after == '_' || (after >= 'A' && after <= 'Z');
    if (startOk && endOk)
      return true;
  }
  return false;
}

bool CheckerVisitor::hasBoolPrefix(const char *name)
{
  return has_listed_prefix(analyzer_settings().shouldReturnBoolPrefix, name);
}

bool CheckerVisitor::canReturnNull(const char *name)
{
  return list_has(analyzer_settings().canReturnNull, name);
}

// ---------------------------------------------------------------------------
// Paths and values

const Expr *CheckerVisitor::strip(const Expr *e) const
{
  // Wrappers that leave the value unchanged are peeled off, however deeply nested. Other methods
  // compare nodes by pointer and switch on op, so they have to strip first. Null passes through as
  // null.
  while (e && (e->op == TO_PAREN || e->op == TO_STATIC_MEMO))
    e = static_cast<const UnExpr *>(e)->operand;
  return e;
}

// Builds the key under which a name or field chain is stored: for (a.b).c the fields are gathered
// as c, b and the result is a.b.c. A chain that passes through a call or slot access has no path.
// A dotted result points into the shared buffer, so it holds only until the next call that builds
// one.
const char *CheckerVisitor::accessPath(const Expr *expression)
{
  // Field names from the outermost access inwards; the base decides whether there is a
  // path at all. One buffer serves every lookup; only stored keys are copied.
  const Expr *e = strip(expression);
  // A bare name is its own key: the name's text in the tree, no copy.
  if (e && e->op == TO_ID)
    return static_cast<const Id *>(e)->name;
  // Every key comes in through declareValue: with no dotted key declared, a field path
  // finds nothing, and every caller treats that as having no path.
  if (e && is_field_access(e) && !dottedKeys)
    return nullptr;
  std::vector<const char *> &fields = scratchFields;
  fields.clear();
  while (e && is_field_access(e))
  {
    fields.push_back(static_cast<const FieldAccessExpr *>(e)->name);
    e = strip(static_cast<const FieldAccessExpr *>(e)->receiver);
  }
  if (!e)
    return nullptr;
  scratch.clear();
  if (e->op == TO_ID)
    scratch = static_cast<const Id *>(e)->name;
  else if (e->op == TO_BASE)
    scratch = "base";
  else if (e->op == TO_ROOT_TABLE_ACCESS)
    scratch = "::";
  else
    return nullptr;
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
  {
    scratch += '.';
    scratch += *it;
  }
  return scratch.c_str();
}

// Looks first for a value bound to the node itself, then for one stored under its path. Nodes with
// neither, such as an unbound call or a literal, give nullptr, which callers read as nothing
// known.
const SymbolValue *CheckerVisitor::findSymbolValue(const Expr *expression)
{
  const Expr *e = strip(expression);
  if (!e)
    return nullptr;
  // Values are bound only to declarations, host fields and calls: other nodes (names
  // above all, the commonest question) need not search a map, and a field or a call
  // only the small one.
  if (e->op == TO_GETFIELD || e->op == TO_CALL)
  {
    if (SymbolValue *const *bound = boundResults.find(e))
      return *bound;
  }
  else if (e->op == TO_VAR)
  {
    if (SymbolValue *const *bound = boundValues.find(e))
      return *bound;
  }
  const char *path = accessPath(e);
  return path ? lookupValue(path) : nullptr;
}

const Expr *CheckerVisitor::resolveValue(const Expr *expression, bool followExternal, int32_t *changeCounter, int *linksWalked)
{
  const Expr *e = strip(expression);
  return resolveFrom(e, e ? findSymbolValue(e) : nullptr, followExternal, changeCounter, linksWalked, nullptr);
}

// Follows assigned values from name to expression: with x = y and y = 5, x leads to y and then to
// the literal 5, two links. The caller passes the first value in v so it is not looked up twice.
// The cap on links ends cycles such as x = y, y = x.
const Expr *CheckerVisitor::resolveFrom(const Expr *e, const SymbolValue *v, bool followExternal, int32_t *changeCounter,
                                        int *linksWalked, const SymbolValue **endValue)
{
  int links = 0;
  for (; e && links < MAX_VALUE_LINKS; links++)
  {
    if (links > 0)
      v = findSymbolValue(e);
    // Only a value known to come from a definite expression is followed. An unknown, missing or
    // partly defined value ends the chain, and e stays at the last expression reached.
    if (!v || (v->state != VS_ASSIGNED && v->state != VS_INITIALIZED) || !v->expression || !v->expression->isExpression())
      break;
    const Expr *next = strip(static_cast<const Expr *>(v->expression));
    // Without followExternal the result stays at the expression the host value is bound to,
    // instead of becoming the external node.
    if (!followExternal && next->op == TO_EXTERNAL_VALUE)
      break;
    // Overwritten at each link, so the caller ends up with the counter of the last value followed.
    // With no link followed it keeps what the caller put there.
    if (changeCounter)
      *changeCounter = v->changeCounter;
    e = next;
    v = nullptr;
  }
  if (linksWalked)
    *linksWalked = links;
  // Past the cap the end's value was never looked up.
  if (endValue)
    *endValue = links < MAX_VALUE_LINKS || v ? v : findSymbolValue(e);
  return e;
}

bool CheckerVisitor::mayBeNull(const Expr *expression)
{
  // One budget is shared by all branches of the question. The link cap alone bounds depth only,
  // and nested ternaries could still double the work at each level.
  int budget = MAX_NULLABILITY_STEPS;
  return mayBeNullAt(expression, 0, budget);
}

bool CheckerVisitor::mayBeNullAt(const Expr *expression, int links, int &budget)
{
  const Expr *e = strip(expression);
  // Past the cap a value counts as unknown: not nullable.
  if (!e || links >= MAX_VALUE_LINKS || --budget < 0)
    return false;
  const SymbolValue *first = findSymbolValue(e);
  if (first)
  {
    // Facts recorded by narrowing or assignment outrank whatever the expression suggests, so they
    // are asked first. That is how x counts as not null inside if (x), even when it was assigned
    // from a nullable call.
    if (first->flags & VF_MAY_BE_NULL)
      return true;
    if (first->flags & VF_NOT_NULL)
      return false;
    if (first->state == VS_NO_VALUE || first->state == VS_PARTLY_DEFINED)
      return true;
  }
  int walked = 0;
  // The end's value, looked up on the way: nothing below changes the model before it is read.
  const SymbolValue *v = nullptr;
  const Expr *r = resolveFrom(e, first, false, nullptr, &walked, &v);
  links += walked;
  if (links >= MAX_VALUE_LINKS)
    return false;
  switch (r->op)
  {
  case TO_LITERAL: return static_cast<const LiteralExpr *>(r)->kind == LK_NULL;
  case TO_GETFIELD:
  case TO_GETSLOT:
    if (static_cast<const AccessExpr *>(r)->nullSafe)
      return true;
    break;
  case TO_NULLC: return mayBeNullAt(static_cast<const BinExpr *>(r)->right, links, budget);
  case TO_TERNARY:
  {
    auto t = static_cast<const TerExpr *>(r);
    return mayBeNullAt(t->whenTrue, links, budget) || mayBeNullAt(t->whenFalse, links, budget);
  }
  case TO_CALL:
  {
    auto c = static_cast<const CallExpr *>(r);
    if (c->nullSafe || canReturnNull(callee_name(strip(c->callee))))
      return true;
    break;
  }
  default: break;
  }
  // The chain may end at a value whose expression was not followed, such as a host value. That
  // expression is then judged on its own, unless it is the node already examined, which would only
  // repeat the question.
  if (!v)
    return false;
  if (v->state == VS_ASSIGNED || v->state == VS_INITIALIZED)
    return v->expression && v->expression->isExpression() && v->expression != r &&
           mayBeNullAt(static_cast<const Expr *>(v->expression), links + 1, budget);
  return v->state == VS_NO_VALUE || v->state == VS_PARTLY_DEFINED;
}

// Replaces both null flags at once, so a value never carries the two opposite facts. A null scope,
// a null expression or an expression without a path is ignored, which lets narrowing pass along
// whatever it finds without checks.
void CheckerVisitor::setNullFact(CheckerScope *scope, const Expr *e, bool notNull)
{
  if (!scope || !e)
    return;
  const char *path = accessPath(e);
  if (!path)
    return;
  // lookupValueForWrite works from currentScope, so the target scope is put in its place for the
  // lookup and restored afterwards.
  CheckerScope *saved = currentScope;
  currentScope = scope;
  if (SymbolValue *v = lookupValueForWrite(path))
    v->flags = (v->flags & ~(VF_MAY_BE_NULL | VF_NOT_NULL)) | (notNull ? VF_NOT_NULL : VF_MAY_BE_NULL);
  currentScope = saved;
}

void CheckerVisitor::markNotNull(const Expr *expression)
{
  setNullFact(currentScope, strip(expression), true);
}

void CheckerVisitor::markNullable(const Expr *expression)
{
  setNullFact(currentScope, strip(expression), false);
}

// Gives the name that must be non-null if the whole expression is. For a?.b.c that is a, since a
// null a would make the chain null. For a.b?.c the guarded receiver is a.b, not a plain name, so
// the result is null. A plain name stands for itself, and a chain without any null-safe step gives
// null.
const Expr *CheckerVisitor::nullSafeRoot(const Expr *expression)
{
  const Expr *e = strip(expression);
  const Expr *root = nullptr;
  bool anyNullSafe = false;
  for (const Expr *cur = e; cur;)
  {
    const Expr *receiver;
    bool nullSafe;
    if (cur->op == TO_CALL)
    {
      receiver = static_cast<const CallExpr *>(cur)->callee;
      nullSafe = static_cast<const CallExpr *>(cur)->nullSafe;
    }
    else if (is_field_access(cur) || is_slot_access(cur))
    {
      receiver = static_cast<const AccessExpr *>(cur)->receiver;
      nullSafe = static_cast<const AccessExpr *>(cur)->nullSafe;
    }
    else
      break;
    receiver = strip(receiver);
    if (nullSafe)
    {
      anyNullSafe = true;
      // The walk runs from the outermost access inwards, so the last assignment wins: a?.b?.c
      // first sets a?.b and then a.
      root = receiver;
    }
    cur = receiver;
  }
  if (anyNullSafe)
    return root && root->op == TO_ID ? root : nullptr;
  return e && e->op == TO_ID ? e : nullptr;
}

// ---------------------------------------------------------------------------
// Narrowing

struct CheckerVisitor::NarrowState
{
  // Set while narrowing the operand of a comparison with null. Only then does the failing side
  // mean null; in a plain if (x) it could also be 0 or false.
  bool strictNull = false;
  int budget = MAX_NULLABILITY_STEPS;
  // Set while narrowing through a variable's value: calls say nothing there, and
  // identifiers set after that value are left alone.
  bool throughValue = false;
  // Change counter of the variable whose value is being looked through, compared with the counters
  // of the names found inside that value.
  int32_t valueCounter = 0;
};

// Writes what a condition proves into the scope of each outcome. Either scope may be null when the
// caller needs only one side.
void CheckerVisitor::narrowByCondition(const Expr *condition, CheckerScope *whenTrue, CheckerScope *whenFalse)
{
  NarrowState state;
  narrow(condition, whenTrue, whenFalse, state, 0);
}

void CheckerVisitor::narrow(const Expr *c, CheckerScope *y, CheckerScope *n, NarrowState &st, int links)
{
  c = strip(c);
  if (!c || links >= MAX_VALUE_LINKS || --st.budget < 0)
    return;
  auto notNullIn = [&](CheckerScope *scope, const Expr *e) { setNullFact(scope, e, true); };
  // Where a && b holds, both operands hold, so both write into yy. Where it fails, it is not known
  // which one failed: each is narrowed in its own copy of nn, and the joined copies replace nn.
  // The neg flags exchange an operand's two scopes, which lets || reuse this.
  auto narrowAnd = [&](const Expr *a, bool negA, const Expr *b, bool negB, CheckerScope *yy, CheckerScope *nn)
  {
    auto signedNarrow = [&](const Expr *e, bool neg, CheckerScope *ys, CheckerScope *ns)
    {
      if (neg)
        narrow(e, ns, ys, st, links);
      else
        narrow(e, ys, ns, st, links);
    };
    if (!nn)
    {
      signedNarrow(a, negA, yy, nullptr);
      signedNarrow(b, negB, yy, nullptr);
      return;
    }
    CheckerScope *copyA = copyScope(nn, false);
    CheckerScope *copyB = copyScope(nn, false);
    signedNarrow(a, negA, yy, copyA);
    signedNarrow(b, negB, yy, copyB);
    joinScopes(copyA, copyB);
    overwriteScopes(nn, copyA);
    destroyScope(copyA);
    destroyScope(copyB);
  };

  switch (c->op)
  {
  case TO_NOT: narrow(static_cast<const UnExpr *>(c)->operand, n, y, st, links); return;
  case TO_ANDAND:
  {
    auto b = static_cast<const BinExpr *>(c);
    narrowAnd(b->left, false, b->right, false, y, n);
    return;
  }
  case TO_OROR:
  {
    // Where a || b fails, both a and b fail: !a && !b with the scopes exchanged.
    auto b = static_cast<const BinExpr *>(c);
    narrowAnd(b->left, true, b->right, true, n, y);
    return;
  }
  default: break;
  }

  if (is_comparison(c->op))
  {
    auto b = static_cast<const BinExpr *>(c);
    // Not-equal is handled as equal with the outcomes exchanged, so the cases below deal with one
    // form only.
    CheckerScope *yy = c->op == TO_NE ? n : y;
    CheckerScope *nn = c->op == TO_NE ? y : n;
    TreeOp op = c->op == TO_NE ? TO_EQ : c->op;
    const Expr *l = strip(b->left), *r = strip(b->right);
    // e ?? d compared with d (or with an identifier).
    for (int side = 0; side < 2 && op != TO_3CMP; side++)
    {
      const Expr *coalesce = side ? r : l;
      const Expr *other = side ? l : r;
      if (coalesce->op != TO_NULLC)
        continue;
      auto nc = static_cast<const BinExpr *>(coalesce);
      if (other->op != TO_ID && !isEqual(other, strip(nc->right)))
        continue;
      const Expr *x = nullSafeRoot(nc->left);
      if (op == TO_EQ || op == TO_LE || op == TO_GE)
        notNullIn(nn, x);
      else
        notNullIn(yy, x);
      return;
    }
    if (op == TO_EQ)
    {
      const LiteralExpr *literal = nullptr;
      const Expr *e = nullptr;
      if (r->op == TO_LITERAL)
        literal = static_cast<const LiteralExpr *>(r), e = l;
      else if (l->op == TO_LITERAL)
        literal = static_cast<const LiteralExpr *>(l), e = r;
      if (literal && literal->kind == LK_NULL)
      {
        // e == null is narrowed as the truth test of e with the scopes exchanged: e is not null
        // where the comparison fails and may be null where it holds. The flag is put back so that
        // it does not reach the other operands of a surrounding && or ||.
        bool wasStrict = st.strictNull;
        st.strictNull = true;
        narrow(e, nn, yy, st, links);
        st.strictNull = wasStrict;
        return;
      }
      if (literal)
      {
        // The literal is not null here, so equality with it proves the root: x?.y == 5 cannot hold
        // when x is null.
        notNullIn(yy, nullSafeRoot(e));
        // The type test: typeof e == "t" or type(e) == "t".
        e = strip(e);
        const Expr *tested = nullptr;
        if (e->op == TO_TYPEOF)
          tested = strip(static_cast<const UnExpr *>(e)->operand);
        else if (e->op == TO_CALL)
        {
          auto call = static_cast<const CallExpr *>(e);
          const Expr *callee = strip(call->callee);
          if (callee->op == TO_ID && strcmp(static_cast<const Id *>(callee)->name, "type") == 0 && call->arguments.size() == 1)
            tested = strip(call->arguments[0]);
        }
        if (tested && literal->kind == LK_STRING)
        {
          const Expr *root = nullSafeRoot(tested);
          if (strcmp(literal->value.s, "null") == 0)
          {
            // Only a plain name is marked nullable. When typeof x?.y gives "null", the null may
            // come from y, so nothing follows for x; any other type does prove x is not null.
            if (root && root == tested)
              setNullFact(yy, root, false);
            notNullIn(nn, root);
          }
          else
            notNullIn(yy, root);
        }
        return;
      }
    }
    // An ordering that holds is taken as proof that plain names on both sides are not null. The
    // failing side learns nothing.
    if (op == TO_LT || op == TO_LE || op == TO_GT || op == TO_GE || op == TO_3CMP)
    {
      if (l->op == TO_ID)
        notNullIn(yy, l);
      if (r->op == TO_ID)
        notNullIn(yy, r);
    }
    return;
  }

  switch (c->op)
  {
  case TO_NULLC:
  {
    auto b = static_cast<const BinExpr *>(c);
    const Expr *d = strip(b->right);
    if (d->op != TO_LITERAL)
      return;
    const Expr *x = nullSafeRoot(b->left);
    notNullIn(literal_is_falsy(static_cast<const LiteralExpr *>(d)) ? y : n, x);
    return;
  }
  case TO_CALL:
  {
    // A call stored in a variable ran earlier, so with ok = f(x) a later if (ok) is not used to
    // say anything about x.
    if (st.throughValue)
      return;
    auto call = static_cast<const CallExpr *>(c);
    for (const Expr *a : call->arguments)
      if (strip(a)->op == TO_ID)
        notNullIn(y, strip(a));
    notNullIn(y, nullSafeRoot(call->callee));
    return;
  }
  case TO_ID:
  {
    const SymbolValue *v = findSymbolValue(c);
    // With ok = x != null stamped 3 and x assigned again at 5, if (ok) speaks of the old x. Since
    // 5 is greater than 3, the new value is left alone.
    if (st.throughValue && v && v->changeCounter > st.valueCounter)
      return;
    notNullIn(y, c);
    if (st.strictNull)
      setNullFact(n, c, false);
    int32_t counter = v ? v->changeCounter : 0;
    int walked = 0;
    const Expr *r = resolveFrom(c, v, false, &counter, &walked, nullptr);
    if (r != c)
    {
      NarrowState saved = st;
      st.throughValue = true;
      st.valueCounter = v ? v->changeCounter : counter;
      narrow(r, y, n, st, links + walked);
      // The mode flags go back to what they were, but the budget spent stays spent; otherwise each
      // variable looked through would renew the allowance.
      int budget = st.budget;
      st = saved;
      st.budget = budget;
    }
    return;
  }
  case TO_GETFIELD:
  case TO_SETFIELD:
  case TO_GETSLOT:
  case TO_SETSLOT:
  {
    auto a = static_cast<const AccessExpr *>(c);
    // A truthy access means its receiver could be read, and a name used as the key is taken as not
    // null too.
    notNullIn(y, nullSafeRoot(a->receiver));
    if (is_slot_access(c))
      notNullIn(y, strip(static_cast<const SlotAccessExpr *>(c)->key));
    return;
  }
  case TO_IN:
  {
    auto b = static_cast<const BinExpr *>(c);
    notNullIn(y, nullSafeRoot(b->left));
    notNullIn(y, nullSafeRoot(b->right));
    return;
  }
  case TO_INSTANCEOF: notNullIn(y, nullSafeRoot(static_cast<const BinExpr *>(c)->left)); return;
  default: return;
  }
}

// ---------------------------------------------------------------------------
// Value updates

FunctionInfo *CheckerVisitor::functionInfoOf(const Node *declaration)
{
  // One record per declaration. The owner is fixed by the scope current at the first request, and
  // later calls return the same record whatever scope is current then.
  if (FunctionInfo **known = functionInfos.find(declaration))
    return *known;
  FunctionInfo *info = new FunctionInfo();
  info->declaration = const_cast<FunctionDecl *>(static_cast<const FunctionDecl *>(declaration));
  info->owner = currentScope ? currentScope->owner : nullptr;
  functionInfos.emplace(declaration, info);
  return info;
}

// Handles plain names only. The new value replaces every earlier fact about the name, including
// what narrowing had established.
void CheckerVisitor::recordAssignment(const BinExpr *assignment)
{
  const Expr *target = strip(assignment->left);
  if (!target || target->op != TO_ID)
    return;
  const char *name = static_cast<const Id *>(target)->name;
  // Decided before the value changes: x = x?.y asks about x's previous value.
  bool nullable = mayBeNull(assignment->right);
  SymbolValue *w = lookupValueForWrite(name);
  if (!w)
  {
    // A name with no value yet gets a variable in the current scope and is noted as modified by
    // the current function. The lookup is then repeated to fetch the entry just declared.
    SymbolInfo *symbol = newSymbol(const_cast<BinExpr *>(assignment), SK_VARIABLE, currentScope);
    declareValue(currentScope, name, newValue(symbol, VS_NO_VALUE, nullptr));
    noteModified(currentFunction, currentScope->owner, name);
    w = lookupValueForWrite(name);
  }
  w->state = VS_ASSIGNED;
  w->expression = assignment->right;
  w->assigned = true;
  w->assignScope = currentScope;
  // This stamp is what narrow() compares to tell whether a name changed after a condition was
  // stored in a variable.
  w->changeCounter = currentScope->changeCounter;
  w->flags = nullable ? VF_MAY_BE_NULL : 0;
}

// For changes whose resulting value is not tracked. A variable loses its expression and becomes
// unknown; other kinds of symbol keep theirs, but null facts are dropped for both.
void CheckerVisitor::recordModification(const Expr *target)
{
  const char *path = accessPath(target);
  if (!path)
    return;
  CheckerScope *where = nullptr;
  SymbolValue *v = lookupValueForWrite(path, &where);
  if (!v)
    return;
  // External bindings have no scope of their own: the level holding them stands in.
  const CheckerScope *holder = v->symbol && v->symbol->ownerScope ? v->symbol->ownerScope : where;
  noteModified(currentFunction, holder->owner, path);
  if (v->symbol && v->symbol->kind == SK_VARIABLE)
  {
    v->state = VS_UNKNOWN;
    v->expression = nullptr;
  }
  v->flags = 0;
  v->changeCounter = currentScope->changeCounter;
}

// Makes unknown in the caller what the called function is recorded as modifying. A host function
// may change anything, so all variables are forgotten. A callee that resolves to neither a host
// value nor a declaration leaves the model as it is.
void CheckerVisitor::applyCallEffect(const SymbolValue *calleeValue)
{
  if (!calleeValue || (calleeValue->state != VS_ASSIGNED && calleeValue->state != VS_INITIALIZED) || !calleeValue->expression ||
      !calleeValue->expression->isExpression())
    return;
  const Expr *r = resolveValue(static_cast<const Expr *>(calleeValue->expression), true);
  if (r->op == TO_EXTERNAL_VALUE)
  {
    forgetAllVariables(currentScope);
    return;
  }
  if (r->op != TO_DECL_EXPR)
    return;
  const Decl *decl = static_cast<const DeclExpr *>(r)->declaration;
  const Node *function = nullptr;
  if (decl->op == TO_FUNCTION || decl->op == TO_CONSTRUCTOR)
    function = decl;
  else if (decl->op == TO_CLASS)
  {
    // Calling a class runs its constructor, so that member's record is the one applied. A class
    // without a constructor among its members changes nothing.
    for (const TableMember &m : static_cast<const ClassDecl *>(decl)->members)
    {
      const Node *value = m.value;
      if (value && value->op == TO_DECL_EXPR)
        value = static_cast<const DeclExpr *>(value)->declaration;
      if (value && value->op == TO_CONSTRUCTOR)
        function = value;
    }
    if (!function)
      return;
  }
  else
  {
    forgetAllVariables(currentScope);
    return;
  }
  FunctionInfo **info = functionInfos.find(function);
  if (!info)
    return;
  // The list may grow while it is applied (the current function records what it makes
  // unknown): walk a copy.
  std::vector<FunctionInfo::Modified> modified = (*info)->modifiedSymbols;
  for (const FunctionInfo::Modified &m : modified)
  {
    // An entry without a path stands for all variables of that owner. Several levels can share an
    // owner, so the walk goes on to the outermost scope instead of stopping at the first match.
    if (!m.path)
    {
      for (CheckerScope *level = currentScope; level; level = level->parent)
        if (level->owner == m.owner)
          forgetLevelVariables(level);
      continue;
    }
    CheckerScope *scope = findScopeByOwner(currentScope, m.owner);
    if (!scope)
      continue;
    int32_t i = scope->symbols->indexOf(m.path);
    if (i < 0)
      continue;
    // The symbol's kind is checked on the value as read, and ownLevelValue is asked only once a
    // write is certain. Functions, classes and other symbols that are not variables keep their
    // values.
    const SymbolValue *seen = readLevel(scope, i);
    if (seen && seen->symbol && seen->symbol->kind == SK_VARIABLE)
      makeUnknown(scope, m.path, ownLevelValue(scope, i));
  }
}

void CheckerVisitor::checkAssignedTwice(Block *block)
{
  if (reportsSuppressed)
    return;
  int row = diagnostic_row(206);
  // The shared search calls back for each second assignment it finds; the row is looked up once,
  // outside the callback.
  check_assigned_twice(block, [&](Expr *second) { report(second, row); });
}

void CheckerVisitor::recordDeclaredGlobal(const char *name, const Node *node)
{
  // The first argument tells a declaration from a use, and each kind reports under its own id: 307
  // here, 295 for uses.
  record_global_name(true, context, diagnostic_row(307), name, node);
}

void CheckerVisitor::recordUsedGlobal(const char *name, const Node *node)
{
  record_global_name(false, context, diagnostic_row(295), name, node);
}
} // namespace SDCompilation
