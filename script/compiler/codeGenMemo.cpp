// Static memos: the scoring that decides whether an expression depends only on values
// that cannot change between runs of its function, and the placeholder/save pair that
// computes it once per prototype.
#include <string.h>

#include "script/compiler/codeGen.h"
#include "script/compiler/purityCheck.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdTable.h"
#include "script/vm/sdVM.h"
#include "script/vm/svmApi.h"

namespace SDCompilation
{
namespace
{
// The placeholder stores words + 1 and the save words + 2, each split over two bytes. With 65533
// words the save holds 65535, the largest distance that fits, so a higher limit would overflow it.
constexpr int64_t MAX_MEMO_WORDS = 0xFFFD;
constexpr int64_t MEMO_OF_MEMO_SCORE = 9999;
constexpr int64_t FUNCTION_SCORE = 10;
constexpr int64_t CONTAINER_SCORE = 50;
constexpr int64_t CALL_SCORE = 20;
constexpr int MAX_PURE_VALUE_DEPTH = 80;
// Variable flags that make a binding's value fixed, and those that let it change.
constexpr uint8_t VF_FIXED_INIT = VF_MEMOIZABLE_INIT | VF_FREEZE_INIT;
constexpr uint8_t VF_CHANGEABLE = VF_ASSIGNABLE | VF_DESTRUCTURED;

Expr *strip_parens(Expr *e)
{
  while (e && e->op == TO_PAREN)
    e = static_cast<UnExpr *>(e)->operand;
  return e;
}

bool is_binary_scored(TreeOp op)
{
  // The range test leans on the order of TreeOp. memoScore casts whatever passes to BinExpr, so an
  // operator placed between TO_OROR and TO_SUB must be a binary one.
  return op == TO_NULLC || (op >= TO_OROR && op <= TO_SUB);
}

bool is_freeze_callee(Expr *callee)
{
  callee = strip_parens(callee);
  return callee->op == TO_ID && strcmp(static_cast<Id *>(callee)->name, "freeze") == 0;
}

bool is_container(uint32_t type)
{
  return type == SDTYPE_ARRAY || type == SDTYPE_CLASS || type == SDTYPE_TABLE;
}
} // namespace

int CodeGenVisitor::findVariable(const char *name, VariableInfo &info)
{
  // Locals come first, so an inner declaration hides an outer one of the same name. Even a mere
  // query may register the outer variable in the function.
  tagSDObject n = fs->makeString(name);
  if (fs->findLocal(n, &info) >= 0)
    return 1;
  if (fs->findOuter(n, &info) >= 0)
    return 2;
  return 0;
}

int64_t CodeGenVisitor::memoScoreOf(Node *node, bool allowContainers)
{
  // Clearing the node here and not in memoScore lets a failure deep in the recursion survive up to
  // the caller. The container permission sits in a member for the same recursion and holds until
  // the next call.
  offendingNode = nullptr;
  containersAllowed = allowContainers;
  return memoScore(node);
}

// Adds the scores of the parts and a little for each operator; a part scoring 0 ends the walk. For
// (K * 2 + 1) with a constant K, the product gives 1 + 1 + 1 = 3, the sum 3 + 1 + 1 = 5 and the
// parentheses make it 6.
int64_t CodeGenVisitor::memoScore(Node *node)
{
  auto fail = [&](Node *at) -> int64_t
  {
    offendingNode = at;
    return 0;
  };
  TreeOp op = node->op;
  if (is_binary_scored(op))
  {
    BinExpr *b = static_cast<BinExpr *>(node);
    int64_t l = memoScore(b->left);
    if (l <= 0)
      return 0;
    int64_t r = memoScore(b->right);
    return r > 0 ? l + r + 1 : 0;
  }
  switch (op)
  {
  case TO_ID:
  {
    const char *name = static_cast<Id *>(node)->name;
    tagSDObject c;
    if (findConstant(name, c))
      return 1;
    VariableInfo info{0, -1, nullptr};
    int kind = findVariable(name, info);
    if (kind == 0)
      return fail(node);
    // The kind doubles as the score: 1 for a local, 2 for an outer variable. Both stay within the
    // "too simple" limit of visitExplicitMemo.
    if ((info.flags & VF_FIXED_INIT) && !(info.flags & VF_CHANGEABLE))
      return kind;
    // A top-level variable that cannot be assigned counts as fixed even when its initializer has
    // neither of the flags tested above.
    if ((info.flags & (VF_TOP_LEVEL | VF_ASSIGNABLE)) == VF_TOP_LEVEL)
      return 1;
    return fail(node);
  }
  case TO_NOT:
  case TO_BNOT:
  case TO_NEG:
  case TO_TYPEOF:
  case TO_PAREN:
  {
    int64_t s = memoScore(static_cast<UnExpr *>(node)->operand);
    return s > 0 ? s + 1 : 0;
  }
  // The operand is not scored again: the inner memo is taken as it stands, and the high score
  // keeps the enclosing expression eligible.
  case TO_STATIC_MEMO: return MEMO_OF_MEMO_SCORE;
  case TO_INLINE_CONST:
  case TO_LITERAL: return 1;
  case TO_DECL_EXPR: return memoScore(static_cast<DeclExpr *>(node)->declaration);
  // The purity check covers the function's whole body, but the score is flat, whatever the body's
  // length.
  case TO_FUNCTION: return GuaranteedPurityCheckVisitor::isGuaranteedPure(fs, node) ? FUNCTION_SCORE : fail(node);
  case TO_ARRAYEXPR:
  {
    // Evaluating the literal builds a new container each time, while a memo hands out the saved
    // one, so the caller has to permit it.
    if (!containersAllowed)
      return fail(node);
    int64_t sum = CONTAINER_SCORE;
    for (Expr *e : static_cast<ArrayExpr *>(node)->elements)
    {
      int64_t s = memoScore(e);
      if (s <= 0)
        return 0;
      // [1, 2] gives 50 + 2 + 2 = 54.
      sum += s + 1;
    }
    return sum;
  }
  case TO_TABLE:
  {
    if (!containersAllowed)
      return fail(node);
    int64_t sum = CONTAINER_SCORE;
    for (const TableMember &m : static_cast<TableDecl *>(node)->members)
    {
      int64_t k = memoScore(m.key);
      if (k <= 0)
        return 0;
      int64_t v = memoScore(m.value);
      if (v <= 0)
        return 0;
      sum += k + v + 1;
    }
    return sum;
  }
  case TO_GETFIELD:
  {
    Expr *receiver = static_cast<GetFieldExpr *>(node)->receiver;
    int64_t b = memoScore(receiver);
    if (b <= 0)
      return 0;
    Expr *r = strip_parens(receiver);
    tagSDObject c;
    // Only a named constant or a further field access may be the receiver. An inner access has
    // already passed this same test, so a chain must start at a constant: for T.a.b the scores are
    // 1, 3 and 5.
    if (r->op == TO_GETFIELD || (r->op == TO_ID && findConstant(static_cast<Id *>(r)->name, c)))
      return b + 2;
    return fail(receiver);
  }
  case TO_GETSLOT:
  {
    GetSlotExpr *g = static_cast<GetSlotExpr *>(node);
    int64_t b = memoScore(g->receiver);
    if (b <= 0)
      return 0;
    Node *r = strip_parens(g->receiver);
    if (r->op == TO_ID)
    {
      VariableInfo info{0, -1, nullptr};
      // A fixed binding is judged by what it was initialized with, seen through static,
      // parentheses and freeze. Only one step is taken: if the initializer names another variable,
      // that one is not followed.
      if (findVariable(static_cast<Id *>(r)->name, info) &&
          (info.flags & (VF_MEMOIZABLE_INIT | VF_FREEZE_INIT | VF_PURE_CALL_INIT)) && !(info.flags & VF_CHANGEABLE) &&
          info.initializer)
        r = stripMemoWrappers(info.initializer);
    }
    bool fixed = (r->op == TO_ID && isPureConstant(static_cast<Id *>(r)->name)) ||
                 (r->op == TO_LITERAL && static_cast<LiteralExpr *>(r)->kind == LK_STRING) ||
                 (r->op == TO_DECL_EXPR && static_cast<DeclExpr *>(r)->declaration->op == TO_TABLE) || r->op == TO_ARRAYEXPR;
    if (!fixed)
      return fail(g->receiver);
    int64_t k = memoScore(g->key);
    // The whole key is reported, replacing the inner node that memoScore recorded.
    if (k <= 0)
      return fail(g->key);
    return b + k + 1;
  }
  case TO_CALL: return memoScoreOfCall(static_cast<CallExpr *>(node));
  case TO_TERNARY:
  {
    TerExpr *t = static_cast<TerExpr *>(node);
    // Both arms must score although a run evaluates only one of them, since the condition is not
    // worked out here.
    int64_t c = memoScore(t->condition);
    if (c <= 0)
      return 0;
    int64_t a = memoScore(t->whenTrue);
    if (a <= 0)
      return 0;
    int64_t b = memoScore(t->whenFalse);
    return b > 0 ? a + b + c + 1 : 0;
  }
  default: return fail(node);
  }
}

// The built-in type of a method-call receiver: true with the type (or with known false
// when none is known); false when the receiver cannot have a fixed type at all.
bool CodeGenVisitor::receiverType(Expr *receiver, uint32_t &type, bool &known)
{
  Node *r = strip_parens(receiver);
  known = false;
  if (r->op == TO_ID)
  {
    const char *name = static_cast<Id *>(r)->name;
    tagSDObject c;
    if (findConstant(name, c))
    {
      // A mutable container leaves known false while the method still answers true. The caller
      // then reports the call and not the receiver.
      if (!is_container(c.type) || (c.flags & SDOBJ_FLAG_IMMUTABLE))
      {
        type = c.type;
        known = true;
      }
    }
    else
    {
      VariableInfo info{0, -1, nullptr};
      // The initializer replaces the name, and the literal and declaration tests below look at it.
      // One that is an ordinary call matches none of them and leaves the type unknown.
      if (findVariable(name, info) && (info.flags & (VF_MEMOIZABLE_INIT | VF_FREEZE_INIT | VF_PURE_CALL_INIT)) &&
          !(info.flags & VF_CHANGEABLE) && info.initializer)
        r = stripMemoWrappers(info.initializer);
    }
  }
  if (r->op == TO_DECL_EXPR)
  {
    TreeOp d = static_cast<DeclExpr *>(r)->declaration->op;
    if (d != TO_CLASS && d != TO_TABLE)
      return false;
    type = d == TO_CLASS ? SDTYPE_CLASS : SDTYPE_TABLE;
    known = true;
  }
  else if (r->op == TO_LITERAL)
  {
    switch (static_cast<LiteralExpr *>(r)->kind)
    {
    case LK_STRING: type = SDTYPE_STRING; break;
    case LK_INT: type = SDTYPE_INTEGER; break;
    case LK_FLOAT: type = SDTYPE_FLOAT; break;
    case LK_BOOL: type = SDTYPE_BOOL; break;
    case LK_NULL: type = SDTYPE_NULL; break;
    default: return false;
    }
    known = true;
  }
  else if (r->op == TO_ARRAYEXPR)
  {
    type = SDTYPE_ARRAY;
    known = true;
  }
  return true;
}

int64_t CodeGenVisitor::memoScoreOfCall(CallExpr *call)
{
  Expr *callee = strip_parens(call->callee);
  if (callee->op == TO_ID)
  {
    const char *name = static_cast<Id *>(callee)->name;
    bool accepted = isPureFunctionCall(call);
    if (!accepted)
    {
      VariableInfo info{0, -1, nullptr};
      tagSDObject c;
      // Comparing the masked flags with one bit tests two things at once: the variable was
      // initialized by a pure call and cannot change afterwards.
      if (findVariable(name, info))
        accepted = (info.flags & (VF_PURE_CALL_INIT | VF_CHANGEABLE)) == VF_PURE_CALL_INIT;
      else
        accepted = findConstant(name, c) && svm_is_pure_function(&c);
    }
    if (!accepted)
    {
      offendingNode = call;
      return 0;
    }
  }
  else if (callee->op == TO_GETFIELD)
  {
    GetFieldExpr *g = static_cast<GetFieldExpr *>(callee);
    Expr *receiver = strip_parens(g->receiver);
    if (memoScore(receiver) <= 0)
    {
      offendingNode = receiver;
      return 0;
    }
    uint32_t type = 0;
    bool known = false;
    if (!receiverType(receiver, type, known))
    {
      offendingNode = receiver;
      return 0;
    }
    tagSDObject method;
    // Testing known first keeps an unset type out of the lookup. The method must both exist for
    // the built-in type and be pure.
    if (!known || !findTypeMethod(type, g->name, method) || !svm_is_pure_function(&method))
    {
      offendingNode = call;
      return 0;
    }
  }
  else
  {
    offendingNode = call;
    return 0;
  }
  // A call without arguments scores 20; g(3) scores 20 + 1 + 1 = 22.
  int64_t sum = CALL_SCORE;
  for (Expr *a : call->arguments)
  {
    int64_t s = memoScore(a);
    if (s <= 0)
      return 0;
    sum += s + 1;
  }
  return sum;
}

bool CodeGenVisitor::findTypeMethod(uint32_t type, const char *name, tagSDObject &out)
{
  if (type == SDTYPE_NATIVECLOSURE)
    type = SDTYPE_CLOSURE; // closures and native closures share one delegate class
  SDClass *delegate = machine->defaultDelegateOf(type);
  // A type without a delegate class has no methods to find and answers false.
  return delegate && delegate->getMember(nameString(name), out);
}

bool CodeGenVisitor::isPureFunctionCall(Node *node)
{
  Expr *e = strip_parens(static_cast<Expr *>(node));
  if (e->op != TO_CALL)
    return false;
  Expr *callee = strip_parens(static_cast<CallExpr *>(e)->callee);
  if (callee->op != TO_ID)
    return false;
  const char *name = static_cast<Id *>(callee)->name;
  VariableInfo info{0, -1, nullptr};
  // A variable hides a constant of the same name: once one is found, only its initializer decides.
  // That must be the function declaration itself, as wrappers are not stripped here.
  if (findVariable(name, info))
  {
    Node *init = info.initializer;
    if (!init || init->op != TO_DECL_EXPR)
      return false;
    Decl *d = static_cast<DeclExpr *>(init)->declaration;
    return d->op == TO_FUNCTION && static_cast<FunctionDecl *>(d)->isPure;
  }
  tagSDObject c;
  return findConstant(name, c) && svm_is_pure_function(&c);
}

bool CodeGenVisitor::isFreezeCall(Node *node)
{
  Expr *e = strip_parens(static_cast<Expr *>(node));
  // The single argument is part of the contract, since stripMemoWrappers reads arguments[0]
  // without checking.
  return e->op == TO_CALL && is_freeze_callee(static_cast<CallExpr *>(e)->callee) &&
         static_cast<CallExpr *>(e)->arguments.size() == 1;
}

Node *CodeGenVisitor::stripMemoWrappers(Node *node)
{
  for (;;)
  {
    // Peels one layer per round, so static (freeze([1])) ends at the array. isFreezeCall looks
    // through parentheses itself, and the op test beside it keeps the cast to CallExpr tied to the
    // node in hand.
    if (node->op == TO_STATIC_MEMO || node->op == TO_PAREN)
      node = static_cast<UnExpr *>(node)->operand;
    else if (isFreezeCall(node) && node->op == TO_CALL)
      node = static_cast<CallExpr *>(node)->arguments[0];
    else
      return node;
  }
}

bool CodeGenVisitor::isPureConstant(const char *name)
{
  tagSDObject c;
  return findConstant(name, c) && isPureValue(c, 0);
}

bool CodeGenVisitor::isPureValue(const tagSDObject &value, int depth)
{
  const tagSDObject &v = read_through_weak(value);
  switch (v.type)
  {
  case SDTYPE_INTEGER:
  case SDTYPE_FLOAT:
  case SDTYPE_NULL:
  case SDTYPE_BOOL:
  case SDTYPE_STRING: return true;
  default: break;
  }
  // Scalars and pure functions are accepted before the depth is tested, so the limit applies only
  // to what would need a further search.
  if (svm_is_pure_function(&v))
    return true;
  // Bounds the recursion, which a container holding itself would otherwise never leave. Containers
  // at depths 0 to 80 are searched; one at 81 makes the whole value impure.
  if (depth > MAX_PURE_VALUE_DEPTH)
    return false;
  tagSDObject key, val;
  switch (v.type)
  {
  case SDTYPE_ARRAY:
    for (uint32_t i = 0; i < v.array->size(); i++)
      if (!isPureValue(v.array->elements[i], depth + 1))
        return false;
    return true;
  case SDTYPE_CLASS:
  {
    int64_t pos = 0;
    // next takes the last position and returns the following one, negative at the end. Keys are
    // checked as well as values, because either can hold an impure object.
    while ((pos = v.klass->next(make_integer(pos), key, val)) >= 0)
      if (!isPureValue(key, depth + 1) || !isPureValue(val, depth + 1))
        return false;
    return true;
  }
  case SDTYPE_TABLE:
  {
    int64_t pos = 0;
    while ((pos = v.table->next(false, make_integer(pos), key, val)) >= 0)
      if (!isPureValue(key, depth + 1) || !isPureValue(val, depth + 1))
        return false;
    return true;
  }
  default: return false;
  }
}

// Lays out a no-op placeholder, the expression's code and a save, which refer to each other by
// distance. The placeholder goes in first to hold its place, and its arguments are filled in once
// the length is known.
void CodeGenVisitor::emitStaticMemo(Node *node, bool automatic)
{
  // Nested "static" wrappers collapse into one, so they share a single memo slot.
  while (node->op == TO_STATIC_MEMO)
    node = static_cast<UnExpr *>(node)->operand;
  bool saved = insideStaticMemo;
  insideStaticMemo = true;
  int64_t index = fs->staticMemoCount++;
  int64_t placeholder = fs->instructionCount();
  fs->emit(_OP_DATA_NOP);
  visitPlain(node);
  if (fs->targetCount() == 0)
    reportNodeDiagnostic(node, DR_CANNOT_EVAL_UNARY);
  // The value may lie in a different slot from the fresh target that callers read, so both numbers
  // are kept.
  int64_t value = fs->releaseTarget();
  int64_t result = fs->acquireTarget(-1);
  // Counts the instructions strictly between placeholder and save, so it must be taken before
  // either the move or the save is emitted.
  int64_t words = fs->instructionCount() - placeholder - 1;
  if (words > MAX_MEMO_WORDS && automatic)
  {
    // The placeholder and the save could not reach each other: the expression is
    // computed every time instead, and its memo slot stays unused. The placeholder left
    // all zero is a plain no-op.
    fs->setInstructionArgs(placeholder, 0, 0, 0, 0);
    // Without a save, the move alone brings the value into the target.
    if (result != value)
      fs->emit(_OP_MOVE, result, value);
    insideStaticMemo = saved;
    return;
  }
  if (words > MAX_MEMO_WORDS)
    reportNodeDiagnostic(node, DR_STATIC_TOO_BIG);
  // Both distances count from the following instruction. With the placeholder at 4 and 3 words of
  // code, the save is at 8: the placeholder's 4 leads to 5 + 4 = 9, just past the save, and the
  // save's 5 leads back to 9 - 5 = 4.
  fs->setInstructionArgs(placeholder, result, index, (words + 1) >> 8, (words + 1) & 255);
  fs->emit(_OP_SAVE_STATIC_MEMO, value, index, (words + 2) >> 8, (words + 2) & 255);
  insideStaticMemo = saved;
}

// An explicit "static" expression: memoized whatever its score, with a warning when the
// score says it cannot be or need not be.
void CodeGenVisitor::visitExplicitMemo(UnExpr *node)
{
  int64_t score = memoScoreOf(node->operand, true);
  // A successful score leaves no offending node, so the "too simple" warning falls back to the
  // static expression itself.
  Node *at = offendingNode ? offendingNode : node;
  if (score == 0)
    reportNodeDiagnostic(at, DR_NOT_A_CONST);
  else if (score <= 2)
    reportNodeDiagnostic(at, DR_STATIC_TOO_SIMPLE);
  emitStaticMemo(node->operand);
}
} // namespace SDCompilation
