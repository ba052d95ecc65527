/*
 * Compares syntax trees by structure and, built on that, finds assignments that overwrite a value
 * nobody has used. isEqual decides whether two trees match, and structural_hash narrows the
 * candidates first, so the two must agree on what counts as the same. Small visitors search a tree
 * for a target, a modification or a call. check_assigned_twice goes through a block once with a
 * table of open assignments, while check_assigned_twice_by_rescans scans forward from each
 * assignment; both leave the final decision to overwrite_is_reported.
 */
#include "script/analyzer/structuralEquality.h"

#include <string.h>

#include <unordered_map>
#include <vector>

namespace SDCompilation
{
namespace
{
// A null text equals only another null, not an empty one.
bool same_text(const char *a, const char *b)
{
  if (!a || !b)
    return a == b;
  return strcmp(a, b) == 0;
}

bool same_literal(const LiteralExpr *a, const LiteralExpr *b)
{
  if (a->kind != b->kind)
    return false;
  switch (a->kind)
  {
  case LK_STRING:
    // Literals may hold zero bytes: compare the whole text, not up to the first zero.
    if (!a->value.s || !b->value.s)
      return a->value.s == b->value.s;
    // The lengths are compared first, so memcmp never reads past the shorter text.
    return a->length == b->length && memcmp(a->value.s, b->value.s, size_t(a->length)) == 0;
  case LK_INT: return a->value.i == b->value.i;
  case LK_FLOAT:
  {
    // Floats are compared by their bits: 0.0 and -0.0 differ here, and a NaN matches the same NaN.
    // structural_hash uses the bits too, so equal literals hash alike.
    uint32_t x, y;
    memcpy(&x, &a->value.f, sizeof(x));
    memcpy(&y, &b->value.f, sizeof(y));
    return x == y;
  }
  case LK_BOOL: return a->value.b == b->value.b;
  case LK_NULL: return true;
  }
  return false;
}

// Order counts: the lists a, b and b, a differ. Two empty lists are equal.
template <typename T> bool equal_lists(const ArenaVector<T *> &a, const ArenaVector<T *> &b)
{
  if (a.size() != b.size())
    return false;
  for (uint32_t i = 0; i < a.size(); i++)
    if (!isEqual(a[i], b[i]))
      return false;
  return true;
}

// Members must stand in the same order and carry the same flags, so tables with the same pairs in
// another order are not equal.
bool equal_members(const ArenaVector<TableMember> &a, const ArenaVector<TableMember> &b)
{
  if (a.size() != b.size())
    return false;
  for (uint32_t i = 0; i < a.size(); i++)
    if (!isEqual(a[i].key, b[i].key) || !isEqual(a[i].value, b[i].value) || a[i].flags != b[i].flags)
      return false;
  return true;
}

// Leaves out plain assignment and increments, which callers test for separately.
bool is_compound_assignment(TreeOp op)
{
  return op == TO_PLUSEQ || op == TO_MINUSEQ || op == TO_MULEQ || op == TO_DIVEQ || op == TO_MODEQ;
}

// Depends on the order of the TreeOp values. An op added inside either range is cast to BinExpr by
// the default branches of isEqual and structural_hash unless it gets a case of its own there.
bool is_binary(TreeOp op)
{
  return (op >= TO_NULLC && op <= TO_SUB) || (op >= TO_NEWSLOT && op <= TO_MODEQ);
}

// Also a range over TreeOp, with the same risk for new ops, here a cast to UnExpr.
// TO_CODE_BLOCK_EXPR is excluded by name, so two separate nodes of that op end at the final false
// in isEqual.
bool is_unary(TreeOp op)
{
  return op >= TO_NOT && op <= TO_DELETE && op != TO_CODE_BLOCK_EXPR;
}

// The multiplication after the xor makes the result depend on the order of the values mixed in.
// Overflow is well defined, as the arithmetic is unsigned.
uint32_t mix(uint32_t h, uint32_t v)
{
  return (h ^ v) * 16777619u;
}

// Null hashes like an empty text, and hashing stops at the first zero byte. Both only cause
// collisions, which isEqual sorts out.
uint32_t text_hash(const char *s)
{
  uint32_t h = 2166136261u;
  for (; s && *s; s++)
    h = mix(h, uint8_t(*s));
  return h;
}
} // namespace

// Source positions are never compared, so the same expression written on two lines is equal. Two
// nulls are equal too, which lets the cases below pass optional children without a check.
bool isEqual(const Node *a, const Node *b)
{
  if (a == b)
    return true;
  // Every cast below rests on this test: both nodes have the same op, hence the same type.
  if (!a || !b || a->op != b->op)
    return false;
  switch (a->op)
  {
  case TO_BLOCK:
  {
    auto x = static_cast<const Block *>(a), y = static_cast<const Block *>(b);
    return x->isRoot == y->isRoot && x->isBody == y->isBody && equal_lists(x->statements, y->statements);
  }
  case TO_IF:
  {
    auto x = static_cast<const IfStatement *>(a), y = static_cast<const IfStatement *>(b);
    // A missing else is null on both sides or makes the statements differ.
    return isEqual(x->condition, y->condition) && isEqual(x->thenBranch, y->thenBranch) && isEqual(x->elseBranch, y->elseBranch);
  }
  case TO_WHILE:
  {
    auto x = static_cast<const WhileStatement *>(a), y = static_cast<const WhileStatement *>(b);
    return isEqual(x->condition, y->condition) && isEqual(x->body, y->body);
  }
  case TO_DOWHILE:
  {
    auto x = static_cast<const DoWhileStatement *>(a), y = static_cast<const DoWhileStatement *>(b);
    return isEqual(x->body, y->body) && isEqual(x->condition, y->condition);
  }
  case TO_FOR:
  {
    auto x = static_cast<const ForStatement *>(a), y = static_cast<const ForStatement *>(b);
    return isEqual(x->initializer, y->initializer) && isEqual(x->condition, y->condition) && isEqual(x->modifier, y->modifier) &&
           isEqual(x->body, y->body);
  }
  case TO_FOREACH:
  {
    auto x = static_cast<const ForeachStatement *>(a), y = static_cast<const ForeachStatement *>(b);
    return isEqual(x->key, y->key) && isEqual(x->value, y->value) && isEqual(x->container, y->container) &&
           isEqual(x->body, y->body);
  }
  case TO_SWITCH:
  {
    auto x = static_cast<const SwitchStatement *>(a), y = static_cast<const SwitchStatement *>(b);
    // The counts must match before the loop, which indexes both lists with one counter.
    if (!isEqual(x->subject, y->subject) || x->cases.size() != y->cases.size())
      return false;
    for (uint32_t i = 0; i < x->cases.size(); i++)
      if (!isEqual(x->cases[i].value, y->cases[i].value) || !isEqual(x->cases[i].body, y->cases[i].body))
        return false;
    return isEqual(x->defaultBody, y->defaultBody);
  }
  case TO_RETURN:
  {
    auto x = static_cast<const ReturnStatement *>(a), y = static_cast<const ReturnStatement *>(b);
    return x->isLambdaResult == y->isLambdaResult && isEqual(x->argument, y->argument);
  }
  // Both ops use the same node type; a yield still never equals a throw, as the ops were compared
  // above.
  case TO_YIELD:
  case TO_THROW:
    return isEqual(static_cast<const TerminateStatement *>(a)->argument, static_cast<const TerminateStatement *>(b)->argument);
  case TO_EXPR_STMT:
    return isEqual(static_cast<const ExprStatement *>(a)->expression, static_cast<const ExprStatement *>(b)->expression);
  case TO_DECL_EXPR: return isEqual(static_cast<const DeclExpr *>(a)->declaration, static_cast<const DeclExpr *>(b)->declaration);
  case TO_TRY:
  {
    auto x = static_cast<const TryStatement *>(a), y = static_cast<const TryStatement *>(b);
    return isEqual(x->tryBody, y->tryBody) && isEqual(x->exceptionId, y->exceptionId) && isEqual(x->catchBody, y->catchBody);
  }
  // These nodes hold nothing further to compare, so the same op is enough.
  case TO_BREAK:
  case TO_CONTINUE:
  case TO_EMPTY:
  case TO_BASE:
  case TO_ROOT_TABLE_ACCESS: return true;
  case TO_ID: return same_text(static_cast<const Id *>(a)->name, static_cast<const Id *>(b)->name);
  case TO_COMMA:
    return equal_lists(static_cast<const CommaExpr *>(a)->expressions, static_cast<const CommaExpr *>(b)->expressions);
  case TO_ARRAYEXPR: return equal_lists(static_cast<const ArrayExpr *>(a)->elements, static_cast<const ArrayExpr *>(b)->elements);
  case TO_DECL_GROUP:
    return equal_lists(static_cast<const DeclGroup *>(a)->declarations, static_cast<const DeclGroup *>(b)->declarations);
  case TO_LITERAL: return same_literal(static_cast<const LiteralExpr *>(a), static_cast<const LiteralExpr *>(b));
  case TO_INC:
  {
    auto x = static_cast<const IncExpr *>(a), y = static_cast<const IncExpr *>(b);
    return x->form == y->form && x->step == y->step && isEqual(x->operand, y->operand);
  }
  case TO_GETFIELD:
  case TO_SETFIELD:
  {
    auto x = static_cast<const FieldAccessExpr *>(a), y = static_cast<const FieldAccessExpr *>(b);
    if (x->nullSafe != y->nullSafe || !same_text(x->name, y->name) || !isEqual(x->receiver, y->receiver))
      return false;
    // Only the set form has a value. The test on the op must come first, since a TO_GETFIELD node
    // is no SetFieldExpr.
    return a->op == TO_GETFIELD ||
           isEqual(static_cast<const SetFieldExpr *>(a)->value, static_cast<const SetFieldExpr *>(b)->value);
  }
  case TO_GETSLOT:
  case TO_SETSLOT:
  {
    auto x = static_cast<const SlotAccessExpr *>(a), y = static_cast<const SlotAccessExpr *>(b);
    if (x->nullSafe != y->nullSafe || !isEqual(x->key, y->key) || !isEqual(x->receiver, y->receiver))
      return false;
    return a->op == TO_GETSLOT || isEqual(static_cast<const SetSlotExpr *>(a)->value, static_cast<const SetSlotExpr *>(b)->value);
  }
  case TO_CALL:
  {
    auto x = static_cast<const CallExpr *>(a), y = static_cast<const CallExpr *>(b);
    // Equal calls are calls written alike; this says nothing about whether they return the same
    // result.
    return x->nullSafe == y->nullSafe && isEqual(x->callee, y->callee) && equal_lists(x->arguments, y->arguments);
  }
  case TO_TERNARY:
  {
    auto x = static_cast<const TerExpr *>(a), y = static_cast<const TerExpr *>(b);
    return isEqual(x->condition, y->condition) && isEqual(x->whenTrue, y->whenTrue) && isEqual(x->whenFalse, y->whenFalse);
  }
  case TO_VAR:
  {
    auto x = static_cast<const VarDecl *>(a), y = static_cast<const VarDecl *>(b);
    return x->assignable == y->assignable && isEqual(x->expression, y->expression) && same_text(x->name, y->name);
  }
  case TO_PARAM:
  {
    auto x = static_cast<const ParamDecl *>(a), y = static_cast<const ParamDecl *>(b);
    return isEqual(x->expression, y->expression) && same_text(x->name, y->name);
  }
  case TO_CONST:
  {
    auto x = static_cast<const ConstDecl *>(a), y = static_cast<const ConstDecl *>(b);
    return x->isGlobal == y->isGlobal && same_text(x->name, y->name) && isEqual(x->value, y->value);
  }
  case TO_DESTRUCTURE:
  {
    auto x = static_cast<const DestructuringDecl *>(a), y = static_cast<const DestructuringDecl *>(b);
    return x->type == y->type && isEqual(x->initializer, y->initializer);
  }
  case TO_FUNCTION:
  case TO_CONSTRUCTOR:
  {
    auto x = static_cast<const FunctionDecl *>(a), y = static_cast<const FunctionDecl *>(b);
    return x->isVararg == y->isVararg && x->isLambda == y->isLambda && same_text(x->name, y->name) &&
           equal_lists(x->parameters, y->parameters) && isEqual(x->body, y->body);
  }
  case TO_CLASS:
  {
    auto x = static_cast<const ClassDecl *>(a), y = static_cast<const ClassDecl *>(b);
    return isEqual(x->classBase, y->classBase) && isEqual(x->classKey, y->classKey) && equal_members(x->members, y->members);
  }
  case TO_ENUM:
  {
    auto x = static_cast<const EnumDecl *>(a), y = static_cast<const EnumDecl *>(b);
    if (x->isGlobal != y->isGlobal || !same_text(x->name, y->name) || x->members.size() != y->members.size())
      return false;
    for (uint32_t i = 0; i < x->members.size(); i++)
    {
      const EnumMember &m = x->members[i], &n = y->members[i];
      // The negations compare whether each member has a value at all. same_literal runs only when
      // both do, because it reads through its arguments without a null check.
      if (!same_text(m.name, n.name) || !m.value != !n.value || (m.value && !same_literal(m.value, n.value)))
        return false;
    }
    return true;
  }
  case TO_TABLE: return equal_members(static_cast<const TableDecl *>(a)->members, static_cast<const TableDecl *>(b)->members);
  default:
    if (is_binary(a->op))
    {
      auto x = static_cast<const BinExpr *>(a), y = static_cast<const BinExpr *>(b);
      return isEqual(x->left, y->left) && isEqual(x->right, y->right);
    }
    if (is_unary(a->op))
      return isEqual(static_cast<const UnExpr *>(a)->operand, static_cast<const UnExpr *>(b)->operand);
    return false;
  }
}

// Nodes that isEqual accepts must hash alike, so nothing that isEqual ignores may be mixed in. The
// reverse need not hold: callers confirm each hit with isEqual. A field added to isEqual can
// therefore be left out here, at the cost of more collisions.
uint32_t structural_hash(const Node *node)
{
  // Stands for an absent child, so that optional children can be hashed without a check.
  if (!node)
    return 0x9e3779b9u;
  uint32_t h = mix(2166136261u, uint32_t(node->op));
  switch (node->op)
  {
  case TO_ID: return mix(h, text_hash(static_cast<const Id *>(node)->name));
  case TO_LITERAL:
  {
    auto l = static_cast<const LiteralExpr *>(node);
    h = mix(h, uint32_t(l->kind));
    if (l->kind == LK_STRING)
      return mix(h, text_hash(l->value.s));
    // Mixes in the low and the high 32 bits separately, so 1 and 4294967297, whose low halves are
    // both 1, still hash differently.
    if (l->kind == LK_INT)
      return mix(mix(h, uint32_t(l->value.i)), uint32_t(uint64_t(l->value.i) >> 32));
    if (l->kind == LK_BOOL)
      return mix(h, l->value.b);
    if (l->kind == LK_FLOAT)
    {
      uint32_t bits;
      memcpy(&bits, &l->value.f, sizeof(bits));
      return mix(h, bits);
    }
    return h;
  }
  case TO_GETFIELD:
  case TO_SETFIELD:
  {
    auto f = static_cast<const FieldAccessExpr *>(node);
    // The value of a set node is left out, so writes of different values to the same field
    // collide; isEqual tells them apart.
    return mix(mix(mix(h, f->nullSafe), text_hash(f->name)), structural_hash(f->receiver));
  }
  case TO_GETSLOT:
  case TO_SETSLOT:
  {
    auto s = static_cast<const SlotAccessExpr *>(node);
    return mix(mix(mix(h, s->nullSafe), structural_hash(s->key)), structural_hash(s->receiver));
  }
  case TO_CALL:
  {
    auto c = static_cast<const CallExpr *>(node);
    h = mix(mix(h, c->nullSafe), structural_hash(c->callee));
    // Arguments count by number only: f(1) and f(2) share a hash, f(1) and f(1, 2) normally do
    // not.
    return mix(h, c->arguments.size());
  }
  case TO_INC:
  {
    auto i = static_cast<const IncExpr *>(node);
    return mix(mix(mix(h, uint32_t(i->form)), uint32_t(i->step)), structural_hash(i->operand));
  }
  default:
    if (is_binary(node->op))
    {
      auto b = static_cast<const BinExpr *>(node);
      return mix(mix(h, structural_hash(b->left)), structural_hash(b->right));
    }
    if (is_unary(node->op))
      return mix(h, structural_hash(static_cast<const UnExpr *>(node)->operand));
    // Other kinds hash by kind alone: equal ones still hash alike.
    return h;
  }
}

// A matching node is not searched any further, but its siblings are still visited; found simply
// stays true.
void ExistsChecker::visitNode(Node *node)
{
  if (predicate(target, node))
  {
    found = true;
    return;
  }
  if (descend)
    node->visitChildren(this);
}

bool ExistsChecker::predicate(const Node *t, const Node *node)
{
  return isEqual(t, node);
}

// Matches a node that writes to the target. For the target i, both i += 1 and i++ match, while x =
// i does not, since i is only read there.
bool CheckModificationVisitor::predicate(const Node *t, const Node *node)
{
  if (node->op == TO_ASSIGN || is_compound_assignment(node->op))
    return isEqual(static_cast<const BinExpr *>(node)->left, t);
  if (node->op == TO_INC)
    return isEqual(static_cast<const IncExpr *>(node)->operand, t);
  return false;
}

void ModificationChecker::visitNode(Node *node)
{
  // Once something is found, the rest of the walk returns at once.
  if (found)
    return;
  if (node->op == TO_ASSIGN || is_compound_assignment(node->op) || node->op == TO_INC)
  {
    found = true;
    return;
  }
  node->visitChildren(this);
}

void AssignSeqTerminatorFinder::visitNode(Node *node)
{
  if (!usesTarget && !hasCall)
    node->visitChildren(this);
}

// Children come first, then the expression itself, so the target is noticed at any depth,
// including the whole expression.
void AssignSeqTerminatorFinder::visitExpr(Expr *node)
{
  visitNode(node);
  if (isEqual(target, node))
    usesTarget = true;
}

// The callee and the arguments are not searched: a call ends the scan for the target whatever it
// is given.
void AssignSeqTerminatorFinder::visitCallExpr(CallExpr *)
{
  hasCall = true;
}

// Left empty so that bodies are not searched: creating a function does not run it, and so uses no
// target yet.
void AssignSeqTerminatorFinder::visitFunctionDecl(FunctionDecl *) {}

namespace
{
// The assignment (plain or compound) that an expression statement holds, or null.
BinExpr *assignment_of(Statement *s, bool plainOnly)
{
  if (s->op != TO_EXPR_STMT)
    return nullptr;
  Expr *e = static_cast<ExprStatement *>(s)->expression;
  if (e->op == TO_ASSIGN || (!plainOnly && is_compound_assignment(e->op)))
    return static_cast<BinExpr *>(e);
  return nullptr;
}

bool contains_equal(Node *where, const Node *target)
{
  ExistsChecker finder;
  finder.target = target;
  // Without this only the top node would be compared.
  finder.descend = true;
  where->visit(&finder);
  return finder.found;
}

bool modifies_anything(Node *expression)
{
  ModificationChecker checker;
  expression->visit(&checker);
  return checker.found;
}

bool overwrite_is_reported(const Expr *target, const BinExpr *second, bool keyModifiedBetween)
{
  // In x = 1; x = x + 1 the second assignment reads the first value, so the first was not wasted.
  if (contains_equal(second->right, target))
    return false;
  if (target->op == TO_GETSLOT || target->op == TO_SETSLOT)
  {
    Expr *key = static_cast<const SlotAccessExpr *>(target)->key;
    // With a changed key the two assignments may write different slots, as in a[i] = 1; i++; a[i]
    // = 2. A key such as i++ changes itself on each evaluation, so it rules the report out even
    // with nothing in between.
    if (modifies_anything(key) || keyModifiedBetween)
      return false;
  }
  return true;
}

// Collects, in one walk of a statement, what the open runs ask of it: every expression
// outside nested functions and calls (a use ends a run), whether it calls anything, and
// every target it assigns or increments anywhere (a slot run's key may be among them).
class StatementFacts : public Visitor
{
public:
  explicit StatementFacts(bool wantModified) : wantModified(wantModified) {}

  void visitNode(Node *node) override
  {
    // Without slot runs only uses and calls outside nested functions count, and after a
    // call nothing does.
    if (hasCall && !wantModified)
      return;
    if (node->op == TO_ASSIGN || is_compound_assignment(node->op))
      modified.push_back(static_cast<BinExpr *>(node)->left);
    else if (node->op == TO_INC)
      modified.push_back(static_cast<IncExpr *>(node)->operand);
    // Taken before the depths go up, so a call counts as outside itself: it sets hasCall and is
    // listed as a use, while its callee and arguments are not.
    bool outside = functionDepth == 0 && callDepth == 0;
    if (outside && node->op == TO_CALL)
      hasCall = true;
    if (outside && node->isExpression())
      uses.push_back(node);
    bool function = node->op == TO_FUNCTION || node->op == TO_CONSTRUCTOR;
    // Nothing inside a function or call can add a use, so the walk goes in there only when
    // modifications are wanted.
    if (!wantModified && (function || node->op == TO_CALL))
      return;
    // The depths are raised just for the children and lowered again afterwards, so that the next
    // sibling is judged correctly.
    functionDepth += function;
    callDepth += node->op == TO_CALL;
    node->visitChildren(this);
    functionDepth -= function;
    callDepth -= node->op == TO_CALL;
  }

  std::vector<const Node *> uses;
  // Holds the written expressions, not the assignments. It is complete only when wantModified is
  // set.
  std::vector<const Node *> modified;
  bool hasCall = false;

private:
  bool wantModified;
  int functionDepth = 0;
  int callDepth = 0;
};

// An assignment whose value has not been seen used yet. keyModified matters for slot targets only
// and records that a later statement wrote to the key.
struct OpenRun
{
  Expr *target;
  bool keyModified;
};
} // namespace

// Each statement first closes the run it overwrites, then ends runs it uses, then marks changed
// keys, and opens its own run last so that it cannot affect that run itself. With a[i] = 1; i = 2;
// a[i] = 3 the first statement opens a run for a[i], the second marks its key as modified, and the
// third finds the run but reports nothing.
void check_assigned_twice(Block *block, const std::function<void(Expr *second)> &report)
{
  ArenaVector<Statement *> &s = block->statements;
  if (s.size() < 2)
    return;
  // Open runs by the hash of their target; at most one run per target is open.
  std::unordered_multimap<uint32_t, OpenRun> runs;
  // Finds slot runs by the hash of their key. The pointers lead into runs, whose elements keep
  // their address when the map grows, so an entry must go whenever its run does.
  std::unordered_multimap<uint32_t, OpenRun *> slotRunsByKey;
  auto endRun = [&](std::unordered_multimap<uint32_t, OpenRun>::iterator it)
  {
    Expr *t = it->second.target;
    if (t->op == TO_GETSLOT || t->op == TO_SETSLOT)
    {
      auto range = slotRunsByKey.equal_range(structural_hash(static_cast<SlotAccessExpr *>(t)->key));
      for (auto k = range.first; k != range.second; ++k)
        if (k->second == &it->second)
        {
          slotRunsByKey.erase(k);
          break;
        }
    }
    // Comes last, since t and the address compared above are read from this element.
    runs.erase(it);
  };
  auto findRun = [&](const Node *target)
  {
    // The hash only selects candidates; isEqual decides.
    auto range = runs.equal_range(structural_hash(target));
    for (auto it = range.first; it != range.second; ++it)
      if (isEqual(it->second.target, target))
        return it;
    return runs.end();
  };

  for (uint32_t k = 0; k < s.size(); k++)
  {
    // Only a plain assignment discards the old value. A compound one such as x += 1 reads it, so
    // it is handled as a use below and ends the run for x.
    BinExpr *plain = assignment_of(s[k], true);
    if (plain)
    {
      auto it = findRun(plain->left);
      if (it != runs.end())
      {
        if (overwrite_is_reported(it->second.target, plain, it->second.keyModified))
          report(plain);
        // Ended whether or not it was reported. The new run opened below would otherwise be a
        // second one for the same target.
        endRun(it);
      }
    }
    StatementFacts facts(!slotRunsByKey.empty());
    bool factsTaken = false;
    // Both places below may need the facts, but a second visit would append everything again, so
    // the walk happens at most once per statement.
    auto takeFacts = [&]()
    {
      if (!factsTaken)
        s[k]->visit(&facts);
      factsTaken = true;
    };
    if (!plain && !runs.empty())
    {
      takeFacts();
      // The called code may read any target, so no open run survives a call.
      if (facts.hasCall)
      {
        runs.clear();
        // Has to be emptied together with runs, or its pointers would lead to destroyed elements.
        slotRunsByKey.clear();
      }
      for (const Node *use : facts.uses)
      {
        if (runs.empty())
          break;
        auto it = findRun(use);
        if (it != runs.end())
          endRun(it);
      }
    }
    // Whatever this statement assigns or increments may be the key of an open slot run
    // (an assignment to another target does not end a run, but it can change its key).
    if (!slotRunsByKey.empty())
    {
      takeFacts();
      for (const Node *m : facts.modified)
      {
        // Looks the written expression up as a key, so only slot runs whose key could match are
        // compared.
        auto range = slotRunsByKey.equal_range(structural_hash(m));
        for (auto it = range.first; it != range.second; ++it)
          if (isEqual(static_cast<SlotAccessExpr *>(it->second->target)->key, m))
            it->second->keyModified = true;
      }
    }
    // Compound assignments open a run as well, since their result can be overwritten unused. The
    // last statement opens none, as nothing follows it.
    if (BinExpr *a = assignment_of(s[k], false); a && k + 1 < s.size())
    {
      auto it = runs.emplace(structural_hash(a->left), OpenRun{a->left, false});
      if (a->left->op == TO_GETSLOT || a->left->op == TO_SETSLOT)
        slotRunsByKey.emplace(structural_hash(static_cast<SlotAccessExpr *>(a->left)->key), &it->second);
    }
  }
}

// Looks ahead from every assignment until a statement uses the target or calls something, so its
// cost grows with the square of the block length when runs are long. One assignment can be
// reported more than once: in x = 1; x = 2; x = 3 the third is reported from the first and again
// from the second.
void check_assigned_twice_by_rescans(Block *block, const std::function<void(Expr *second)> &report)
{
  ArenaVector<Statement *> &s = block->statements;
  if (s.size() < 2)
    return;
  for (uint32_t i = 0; i + 1 < s.size(); i++)
  {
    BinExpr *first = assignment_of(s[i], false);
    if (!first)
      continue;
    Expr *target = first->left;
    for (uint32_t j = i + 1; j < s.size(); j++)
    {
      if (BinExpr *second = assignment_of(s[j], true))
      {
        if (!isEqual(second->left, target))
          continue;
        bool keyModified = false;
        if (target->op == TO_GETSLOT || target->op == TO_SETSLOT)
        {
          // Only the statements strictly between the two assignments are searched for a write to
          // the key, and the search stops at the first one.
          CheckModificationVisitor between;
          between.target = static_cast<SlotAccessExpr *>(target)->key;
          for (uint32_t m = i + 1; m < j && !between.found; m++)
            s[m]->visit(&between);
          keyModified = between.found;
        }
        if (overwrite_is_reported(target, second, keyModified))
          report(second);
        // The scan goes on past an assignment to the same target, so later ones are compared with
        // the same first assignment.
        continue;
      }
      AssignSeqTerminatorFinder finder;
      finder.target = target;
      s[j]->visit(&finder);
      // Ends the scan for this first assignment only; the outer loop goes on with the next
      // statement.
      if (finder.usesTarget || finder.hasCall)
        break;
    }
  }
}
} // namespace SDCompilation
