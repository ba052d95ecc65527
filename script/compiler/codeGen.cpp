// The expression half of the code generator: visits, constants, identifiers, reads,
// calls, operators, assignments and the container and function literals.
#include "script/compiler/codeGen.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "script/compiler/constGen.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdTable.h"
#include "script/vm/sdVM.h"

namespace SDCompilation
{
namespace
{

// An expression whose score reaches this value is compiled as a static memo without the script
// asking for one; see visitForValue.
constexpr int64_t AUTO_MEMO_MIN_SCORE = 11;

// Lines are recorded for the first hundred elements or members of a literal.
constexpr uint32_t LITERAL_LINE_LIMIT = 99;

// Lets the checks on an assignment or call target see (a.b) as a.b, however many parentheses are
// nested. Null passes through.
Expr *skip_parens(Expr *e)
{
  while (e && e->op == TO_PAREN)
    e = static_cast<UnExpr *>(e)->operand;
  return e;
}

bool is_access(const Node *n)
{
  return n->op == TO_GETFIELD || n->op == TO_GETSLOT;
}

// An access on base needs its own test because its visit leaves one target, the value read, even
// in reference mode. Code that would then release an object and a key must turn such an access
// away first.
bool receiver_is_base(const Node *n)
{
  return is_access(n) && static_cast<const AccessExpr *>(n)->receiver->op == TO_BASE;
}

// Covers the whole 32-bit range, including -2147483648. The ranges tested in emitLoadConstInt and
// emitSub leave that one value out.
bool fits_int32(int64_t v)
{
  return v >= INT32_MIN && v <= INT32_MAX;
}

// Copies the representation rather than converting the value, so 0.0 and -0.0 give different bits.
// Both the load instruction and the duplicate key check depend on this.
uint32_t float_bits(float f)
{
  uint32_t bits;
  memcpy(&bits, &f, sizeof(bits));
  return bits;
}

// A name scores at most 2 and a literal 1: alone they never reach a memo.
static_assert(AUTO_MEMO_MIN_SCORE > 2);
bool is_scored_leaf(TreeOp op)
{
  return op == TO_ID || op == TO_LITERAL || op == TO_INLINE_CONST;
}

// Compares identity, not text. It works for names because equal strings are expected to be the
// same string object.
bool same_name(const tagSDObject &a, const tagSDObject &b)
{
  return a.type == b.type && a.raw == b.raw;
}
} // namespace

CodeGenVisitor::CodeGenVisitor(CompilerArena *a, const tagSDObject &bindings, SDVM *vm, const char *name,
                               CompilationContext *context)
    : machine(vm), shared(vm->shared), constScopes(vm->shared->heap), delegateMemberNames(vm->shared->heap), sourceName(name),
      arena(a), ctx(context)
{
  // Bindings that are no table are ignored. The scope list then starts empty, and
  // innermostConstTable adds an entry when the first constant is stored.
  if (bindings.type == SDTYPE_TABLE)
    constScopes.push_back(bindings);
}

CodeGenVisitor::~CodeGenVisitor()
{
  constScopes.freeAll();
}

// Callers such as emitNewSlot write no return after reporting an error, since they count on the
// throw. A node without a positive width, for example one spanning several lines, is reported with
// width 1.
void CodeGenVisitor::reportNodeDiagnostic(Node *node, int row, ...)
{
  int width = node->columnEnd - node->columnStart;
  va_list args;
  va_start(args, row);
  // An error row throws out of here; the list ends with the unwinding.
  struct End
  {
    va_list &list;
    ~End() { va_end(list); }
  } end{args};
  ctx->vreportDiagnostic(row, node->lineStart, node->columnStart, width > 0 ? width : 1, args);
}

void CodeGenVisitor::setPosition(Node *node)
{
  // A node without a line leaves the last position in place, so a diagnostic still points at the
  // nearest known source.
  if (fs && node->lineStart >= 0)
  {
    int width = node->columnEnd - node->columnStart;
    fs->setReportPosition(node->lineStart, node->columnStart, width > 0 ? width : 1);
  }
}

// ---------------------------------------------------------------------------
// Visits

void CodeGenVisitor::visitPlain(Node *node)
{
  // Operands must produce a value even when the expression around them is visited for its place:
  // in a.b.c = 1, only the outermost access is a place, and a.b is read normally.
  bool saved = referenceMode;
  referenceMode = false;
  node->visit(this);
  referenceMode = saved;
}

// Visits a node for its place instead of its value. A local leaves its own slot, an access leaves
// the object with the key above it, and an outer variable leaves no target, only refOuterIndex. A
// caller needing that index must copy it before visiting anything else, because another reference
// visit resets it.
void CodeGenVisitor::visitReference(Node *node)
{
  bool saved = referenceMode;
  referenceMode = true;
  refOuterIndex = -1;
  node->visit(this);
  referenceMode = saved;
}

// Visits an expression for its value, wrapping it in a static memo when its score is high enough.
// The result tells whether the expression scored above zero. That is meaningful only when scoring
// took place: for a plain leaf without wantMemoizable the answer is false.
bool CodeGenVisitor::visitForValue(Node *node, bool wantMemoizable)
{
  bool saved = referenceMode;
  referenceMode = false;
  int64_t score = 0;
  // Code at the top level of the main function outside loops runs once: a memo there
  // would only cost.
  const bool memoMayStand = !(fs->languageFlags & LANG_DISABLE_OPTIMIZER) && nestingDepth > 0 && !is_scored_leaf(node->op);
  if (node->op >= TO_ID && node->op < TO_EXPR_MARK && !insideStaticMemo && (memoMayStand || wantMemoizable))
  {
    score = memoScoreOf(node, (fs->languageFlags & LANG_ALLOW_AUTO_FREEZE) != 0);
    // An explicit static memo is not wrapped again. A score taken only because the caller asked
    // for it, with memos not allowed here, does not lead to a memo either.
    if (score >= AUTO_MEMO_MIN_SCORE && node->op != TO_STATIC_MEMO && memoMayStand)
    {
      emitStaticMemo(node, true);
      referenceMode = saved;
      return true;
    }
  }
  bool freeze =
      (fs->languageFlags & LANG_ALLOW_AUTO_FREEZE) &&
      (node->op == TO_ARRAYEXPR || (node->op == TO_DECL_EXPR && static_cast<DeclExpr *>(node)->declaration->op == TO_TABLE));
  node->visit(this);
  if (freeze)
  {
    // The literal's target is exchanged for a new one, so the expression still leaves exactly one
    // target, now holding the frozen object.
    int64_t s = fs->releaseTarget();
    int64_t t = fs->acquireTarget(-1);
    fs->emit(_OP_FREEZE, t, s);
  }
  referenceMode = saved;
  return score > 0;
}

void CodeGenVisitor::visitNode(Node *node)
{
  if (node->op == TO_DECL_EXPR)
  {
    static_cast<DeclExpr *>(node)->declaration->visit(this);
    return;
  }
  // These nodes produce no code, and their children are not visited.
  if (node->op == TO_EMPTY || node->op == TO_IMPORT || node->op == TO_EXTERNAL_VALUE)
    return;
  node->visitChildren(this);
}

void CodeGenVisitor::addExpressionLine(Node *node)
{
  // Off unless the host asked for a line entry per expression (svm_enable_line_info):
  // the entries make the line table larger and the merges see the same code either way.
  if (shared->lineInfoEverywhere && node->lineStart != -1)
    fs->addLineInfo(node->lineStart, true, false);
}

// ---------------------------------------------------------------------------
// Constants

void CodeGenVisitor::emitLoadConstInt(int64_t value, int64_t slot)
{
  if (slot == -1)
    slot = fs->acquireTarget(-1);
  // The value -2147483648 lies outside this range and is loaded from the literal table, as are all
  // larger magnitudes.
  if (value >= -2147483647 && value <= 2147483647)
    fs->emit(_OP_LOADINT, slot, value);
  else
    fs->emit(_OP_LOAD, slot, fs->intLiteralIndex(value));
}

void CodeGenVisitor::emitLoadConstFloat(int64_t slot, float value)
{
  fs->emit(_OP_LOADFLOAT, slot, int32_t(float_bits(value)));
}

void CodeGenVisitor::emitLoadConstValue(int64_t slot, const tagSDObject &value)
{
  switch (value.type)
  {
  case SDTYPE_NULL: fs->emit(_OP_LOADNULLS, slot, 1); break;
  case SDTYPE_BOOL: fs->emit(_OP_LOADBOOL, slot, value.raw ? 1 : 0); break;
  case SDTYPE_INTEGER: emitLoadConstInt(value.integer, slot); break;
  case SDTYPE_FLOAT: emitLoadConstFloat(slot, float_value(value)); break;
  default: fs->emit(_OP_LOAD, slot, fs->literalIndex(value)); break;
  }
}

bool CodeGenVisitor::findScopedConstantByKey(const tagSDObject &key, tagSDObject &out)
{
  // Searching from the innermost scope outward lets an inner constant hide an outer one of the
  // same name. Entries that are no table are scopes in which no constant has been stored yet.
  for (int64_t i = int64_t(constScopes.count) - 1; i >= 0; i--)
  {
    const tagSDObject &scope = constScopes[uint32_t(i)];
    if (scope.type != SDTYPE_TABLE)
      continue;
    if (scope.table->get(key, out))
    {
      // The scope table's immutability is passed on to the value found. visitGetFieldExpr looks
      // for this flag before it folds a member read into a constant.
      if (scope.flags & SDOBJ_FLAG_IMMUTABLE)
        out.flags |= SDOBJ_FLAG_IMMUTABLE;
      return true;
    }
  }
  return false;
}

bool CodeGenVisitor::findGlobalConstantByKey(const tagSDObject &key, tagSDObject &out)
{
  const tagSDObject &constants = shared->constants.value;
  return constants.type == SDTYPE_TABLE && constants.table->get(key, out);
}

// Makes the table for the current scope only when the first constant arrives, so scopes without
// constants cost no table. The scope list holds the table; the returned pointer is for immediate
// use.
SDTable *CodeGenVisitor::innermostConstTable()
{
  if (constScopes.count == 0)
    constScopes.push_back(make_null());
  tagSDObject &top = constScopes[constScopes.count - 1];
  if (top.type != SDTYPE_TABLE)
  {
    SDTable *t = SDTable::create(shared, 0);
    assign_value(top, make_table_value(t));
  }
  return top.table;
}

void CodeGenVisitor::storeConstant(bool global, const char *name, const tagSDObject &value)
{
  tagSDObject key = nameString(name);
  if (global)
  {
    // The global table is also made on first use, which is why findGlobalConstantByKey checks the
    // type before looking anything up.
    if (shared->constants.value.type != SDTYPE_TABLE)
      shared->constants.assign(make_table_value(SDTable::create(shared, 0)));
    shared->constants.value.table->newSlot(key, value);
  }
  else
    innermostConstTable()->newSlot(key, value);
}

// ---------------------------------------------------------------------------
// Names

namespace
{
// Hashes the string's address, not its text, and takes the upper half of the product, where the
// address bits are well mixed. The mask must be a power of two minus one.
uint32_t name_slot_of(const SDString *s, uint32_t mask)
{
  return uint32_t((uint64_t(uintptr_t(s)) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}
} // namespace

// Gathers the string keys of the default delegates into one open-addressed set, so that a name is
// tested with a single probe sequence instead of a lookup in every delegate.
void CodeGenVisitor::collectDelegateMemberNames()
{
  uint32_t keys = 0;
  tagSDObject key, value;
  for (int i = 0; i < DD_COUNT; i++)
  {
    const tagSDObject &d = shared->defaultDelegates[i].value;
    if (d.type == SDTYPE_CLASS)
      keys += d.klass->members->nodeCount();
  }
  uint32_t room = 16;
  // The size stays a power of two for the mask and at least twice the key count, so an empty slot
  // remains to end a probe. With 20 keys 42 places are needed and 64 are taken.
  while (room < 2 * keys + 2)
    room *= 2;
  delegateMemberNames.resize(room);
  const uint32_t mask = room - 1;
  for (int i = 0; i < DD_COUNT; i++)
  {
    const tagSDObject &d = shared->defaultDelegates[i].value;
    if (d.type != SDTYPE_CLASS)
      continue;
    for (int64_t pos = 0; (pos = d.klass->members->next(true, make_integer(pos), key, value)) >= 0;)
    {
      if (key.type != SDTYPE_STRING)
        continue;
      uint32_t at = name_slot_of(key.string, mask);
      // A name found in several delegates takes one slot, because the probe also stops at an equal
      // pointer.
      while (delegateMemberNames[at] && delegateMemberNames[at] != key.string)
        at = (at + 1) & mask;
      delegateMemberNames[at] = key.string;
    }
  }
}

bool CodeGenVisitor::isDefaultDelegateMember(const char *name)
{
  if (fs->languageFlags & LANG_FORBID_IMPLICIT_DEF_DELEGATE)
    return false;
  // The set is built at the first question. Its size is then at least 16, so a zero count can only
  // mean that it has not been built.
  if (!delegateMemberNames.count)
    collectDelegateMemberNames();
  const SDString *key = nameString(name).string;
  const uint32_t mask = delegateMemberNames.count - 1;
  for (uint32_t at = name_slot_of(key, mask); delegateMemberNames[at]; at = (at + 1) & mask)
    if (delegateMemberNames[at] == key)
      return true;
  return false;
}

bool CodeGenVisitor::isTableDelegateMember(const char *name)
{
  // With implicit default delegates forbidden, no name can come from one, so the answer is false
  // without a lookup.
  if (fs->languageFlags & LANG_FORBID_IMPLICIT_DEF_DELEGATE)
    return false;
  tagSDObject found;
  const tagSDObject &d = shared->defaultDelegates[DD_TABLE].value;
  return d.type == SDTYPE_CLASS && d.klass->members->get(nameString(name), found);
}

// True when the name means the running function itself and no local has taken it. Assignments and
// increments use it to keep such a name from being treated as a variable.
bool CodeGenVisitor::isFunctionSelfReference(const char *name)
{
  tagSDObject n = nameString(name);
  return same_name(fs->name.value, n) && fs->findLocal(n, nullptr) < 0;
}

// ---------------------------------------------------------------------------
// Literals, identifiers, reads

void CodeGenVisitor::visitLiteralExpr(LiteralExpr *node)
{
  addExpressionLine(node);
  switch (node->kind)
  {
  case LK_STRING:
  {
    int64_t t = fs->acquireTarget(-1);
    fs->emit(_OP_LOAD, t, fs->literalIndex(fs->makeString(node->value.s, node->length)));
    break;
  }
  case LK_INT: emitLoadConstInt(node->value.i, -1); break;
  case LK_FLOAT: emitLoadConstFloat(fs->acquireTarget(-1), node->value.f); break;
  case LK_BOOL: fs->emit(_OP_LOADBOOL, fs->acquireTarget(-1), node->value.b ? 1 : 0); break;
  default: fs->emit(_OP_LOADNULLS, fs->acquireTarget(-1), 1); break;
  }
}

void CodeGenVisitor::visitId(Id *node)
{
  addExpressionLine(node);
  tagSDObject name = fs->makeString(node->name);
  VariableInfo info;
  int64_t local = fs->findLocal(name, &info);
  // The function's own name is loaded as the callee before outer variables are tried, so recursion
  // needs no captured variable. A local that carries the function's name is reported as a
  // conflict.
  if (same_name(fs->name.value, name))
  {
    if (local < 0)
    {
      fs->emit(_OP_LOADCALLEE, fs->acquireTarget(-1));
      return;
    }
    reportNodeDiagnostic(node, DR_CONFLICTS, "variable", node->name, "function name");
  }
  if (local >= 0)
  {
    // A local needs no instruction: its own slot becomes the target. Consumers must therefore
    // expect a target that is a live variable and not a temporary.
    fs->acquireTarget(local);
    return;
  }
  int64_t outer = fs->findOuter(name, &info);
  if (outer >= 0)
  {
    // In reference mode only the index is recorded, since the caller may want to write the
    // variable without reading it.
    if (referenceMode)
      refOuterIndex = outer;
    else
      fs->emit(_OP_GETOUTER, fs->acquireTarget(-1), outer);
    return;
  }
  tagSDObject value;
  if (findConstant(node->name, value))
  {
    // Holds a reference while the load is emitted, because emitting can add to the literal table.
    ValueRef hold(value);
    emitLoadConstValue(fs->acquireTarget(-1), value);
    return;
  }
  reportNodeDiagnostic(node, DR_UNKNOWN_VARIABLE, node->name);
}

void CodeGenVisitor::visitGetFieldExpr(GetFieldExpr *node)
{
  addExpressionLine(node);
  Expr *r = node->receiver;
  tagSDObject constant;
  // A member of an immutable constant table is read at compile time. The null-safe form is left to
  // the normal path below.
  if (r->op == TO_ID && !node->nullSafe && findConstant(static_cast<Id *>(r)->name, constant) && constant.type == SDTYPE_TABLE &&
      (constant.flags & SDOBJ_FLAG_IMMUTABLE))
  {
    tagSDObject member;
    if (constant.table->get(fs->makeString(node->name), member))
    {
      switch (member.type)
      {
      // Functions, generators, classes and instances are not folded into a literal; the read is
      // emitted as for any other object.
      case SDTYPE_CLOSURE:
      case SDTYPE_NATIVECLOSURE:
      case SDTYPE_GENERATOR:
      case SDTYPE_CLASS:
      case SDTYPE_INSTANCE: break;
      default:
      {
        ValueRef hold(member);
        emitLoadConstValue(fs->acquireTarget(-1), member);
        return;
      }
      }
    }
    else if (!isTableDelegateMember(node->name))
      reportNodeDiagnostic(node, DR_INVALID_ENUM, node->name, "enum");
  }

  visitPlain(r);
  int32_t k = fs->literalIndex(fs->makeString(node->name));
  int64_t keyTarget = fs->acquireTarget(-1);
  bool delegateMember = isDefaultDelegateMember(node->name);
  uint8_t flags = uint8_t((delegateMember ? GETF_DEFAULT_DELEGATE : 0) | (node->nullSafe ? GETF_NULL_SAFE : 0) |
                          (node->builtInMemberAccess ? GETF_BUILTIN_MEMBER : 0));
  // A read through base is done at once, even in reference mode. The key target and the receiver
  // are both given back and one target takes their place.
  if (r->op == TO_BASE)
  {
    fs->releaseTarget();
    int64_t o = fs->releaseTarget();
    fs->emit(_OP_GETK, fs->acquireTarget(-1), k, o, flags);
    return;
  }
  // The key goes into the target reserved above the object, and both stay. Callers then release
  // the key first and the object second.
  if (referenceMode)
  {
    fs->emit(_OP_LOAD, keyTarget, k);
    return;
  }
  fs->releaseTarget();
  int64_t o = fs->releaseTarget();
  int64_t t = fs->acquireTarget(-1);
  if (node->nullSafe || delegateMember)
    fs->emit(_OP_GETK, t, k, o, flags);
  else
  {
    fs->emit(_OP_GET_LITERAL, t, k, o, flags);
    fs->emit(_OP_DATA_NOP);
  }
}

void CodeGenVisitor::visitGetSlotExpr(GetSlotExpr *node)
{
  addExpressionLine(node);
  visitPlain(node->receiver);
  visitForValue(node->key);
  // Reference mode leaves the object and the key on the target stack for the caller; an access on
  // base is still read here.
  if (referenceMode && node->receiver->op != TO_BASE)
    return;
  int64_t key = fs->releaseTarget();
  int64_t o = fs->releaseTarget();
  fs->emit(_OP_GET, fs->acquireTarget(-1), key, o, node->nullSafe ? GETF_NULL_SAFE : 0);
}

void CodeGenVisitor::visitBaseExpr(BaseExpr *node)
{
  addExpressionLine(node);
  fs->emit(_OP_GETBASE, fs->acquireTarget(-1));
}

void CodeGenVisitor::visitRootTableAccessExpr(RootTableAccessExpr *node)
{
  addExpressionLine(node);
  fs->emit(_OP_LOADROOT, fs->acquireTarget(-1));
}

// ---------------------------------------------------------------------------
// Calls

void CodeGenVisitor::visitCallExpr(CallExpr *node)
{
  addExpressionLine(node);
  // Parentheses are dropped so that (a.b)(1) is compiled as a method call, with a passed as this.
  Expr *c = skip_parens(node->callee);
  bool builtin = c->op == TO_GETFIELD && static_cast<GetFieldExpr *>(c)->builtInMemberAccess;
  bool nullcall = node->nullSafe;
  visitReference(c);
  if (is_access(c) && !receiver_is_base(c))
  {
    bool forbid = (fs->languageFlags & LANG_FORBID_IMPLICIT_DEF_DELEGATE) != 0;
    if (builtin || nullcall || forbid)
    {
      // The object is copied to a target above the key, because the function read below may be
      // written into the object's own slot. The copy then becomes this for the call. Without it,
      // this could be the function just read.
      int64_t o = fs->peekTarget(1);
      int64_t m = fs->acquireTarget(-1);
      fs->mergeAllowed = false;
      fs->emit(_OP_MOVE, m, o);
      fs->releaseTarget();
      // The flag choice is ordered: a built-in member access wins, then the ban on implicit
      // delegates gives no flag at all, and otherwise default delegates take part.
      uint8_t flags = builtin ? GETF_BUILTIN_MEMBER : (forbid ? 0 : GETF_DEFAULT_DELEGATE);
      if (nullcall)
        flags |= GETF_NULL_SAFE;
      int64_t k = fs->releaseTarget();
      o = fs->releaseTarget();
      int64_t f = fs->acquireTarget(-1);
      fs->emit(_OP_GET, f, k, o, flags);
      int64_t th = fs->acquireTarget(-1);
      fs->mergeAllowed = false;
      fs->emit(_OP_MOVE, th, m);
    }
    else
    {
      // In the plain case a single instruction fills both the function and the this target from
      // the object and key.
      int64_t k = fs->releaseTarget();
      int64_t o = fs->releaseTarget();
      int64_t f = fs->acquireTarget(-1);
      int64_t th = fs->acquireTarget(-1);
      fs->emit(_OP_PREPCALL, f, k, o, th);
    }
  }
  else
  {
    // The reference visit only noted the index of an outer variable, so the function has to be
    // read now. Slot 0 of the calling function is then passed on as this.
    if (c->op == TO_ID && refOuterIndex >= 0)
      fs->emit(_OP_GETOUTER, fs->acquireTarget(-1), refOuterIndex);
    int64_t th = fs->acquireTarget(-1);
    fs->emit(_OP_MOVE, th, 0);
  }
  for (Expr *arg : node->arguments)
  {
    visitForValue(arg);
    // Arguments must stand in consecutive targets after this. An argument that is just a local
    // would leave the variable's own slot instead, so it is copied into a new target.
    if (fs->isNamedLocal(fs->peekTarget(0)))
    {
      int64_t local = fs->releaseTarget();
      fs->emit(_OP_MOVE, fs->acquireTarget(-1), local);
    }
  }
  for (uint32_t i = 0; i < node->arguments.size(); i++)
    fs->releaseTarget();
  int64_t th = fs->releaseTarget();
  int64_t f = fs->releaseTarget();
  int64_t r = fs->acquireTarget(-1);
  // The count includes this: a call with two arguments passes 3.
  fs->emit(nullcall ? _OP_NULLCALL : _OP_CALL, r, f, th, int64_t(node->arguments.size()) + 1);
}

// ---------------------------------------------------------------------------
// Unary operators

void CodeGenVisitor::visitUnExpr(UnExpr *node)
{
  addExpressionLine(node);
  uint8_t op;
  switch (node->op)
  {
  // The operand is visited in the current mode, so a parenthesised target such as (a.b) still
  // leaves its object and key when a place is wanted.
  case TO_PAREN: node->operand->visit(this); return;
  case TO_INLINE_CONST:
  {
    ValueRef value;
    // The operand runs through the constant evaluator during compilation, and only its result
    // enters the code, as a literal.
    ConstGenVisitor::evaluate(ctx, machine, fs, this, node->operand, value);
    fs->emit(_OP_LOAD, fs->acquireTarget(-1), fs->literalIndex(value.value));
    return;
  }
  case TO_STATIC_MEMO: visitExplicitMemo(node); return;
  case TO_DELETE:
  {
    Expr *x = node->operand;
    // The visit comes before the checks, which look at the operand without its parentheses. Only
    // an access on something other than base reaches the instruction, as only that leaves an
    // object and a key to release.
    visitReference(x);
    Expr *bare = skip_parens(x);
    if (bare->op == TO_ID)
      reportNodeDiagnostic(node, DR_CANT_DELETE, "an (outer) local");
    if (bare->op == TO_BASE || receiver_is_base(bare))
      reportNodeDiagnostic(node, DR_CANT_DELETE, "'base'");
    if (!is_access(bare))
      reportNodeDiagnostic(node, DR_CANT_DELETE, "an expression");
    int64_t k = fs->releaseTarget();
    int64_t o = fs->releaseTarget();
    fs->emit(_OP_DELETE, fs->acquireTarget(-1), o, k);
    return;
  }
  case TO_NOT: op = _OP_NOT; break;
  case TO_BNOT: op = _OP_BWNOT; break;
  case TO_NEG: op = _OP_NEG; break;
  case TO_TYPEOF: op = _OP_TYPEOF; break;
  case TO_RESUME: op = _OP_RESUME; break;
  default: op = _OP_CLONE; break;
  }
  visitForValue(node->operand);
  // An operand that left no target has no value to work on, and releasing one would take the stack
  // below empty.
  if (fs->targetCount() == 0)
    reportNodeDiagnostic(node, DR_CANNOT_EVAL_UNARY);
  int64_t s = fs->releaseTarget();
  fs->emit(op, fs->acquireTarget(-1), s);
}

// ---------------------------------------------------------------------------
// Binary operators

void CodeGenVisitor::emitSimpleBin(BinExpr *node, uint8_t op, uint8_t byte3)
{
  visitPlain(node->left);
  visitPlain(node->right);
  // Targets come back in reverse order of the visits, right operand first. The instruction
  // likewise takes the right operand before the left.
  int64_t r = fs->releaseTarget();
  int64_t l = fs->releaseTarget();
  fs->emit(op, fs->acquireTarget(-1), r, l, byte3);
}

void CodeGenVisitor::emitAdd(BinExpr *node)
{
  Expr *left = node->left, *right = node->right;
  // The literal goes into the instruction itself, and the flag records that it stood on the left.
  // When both sides are such literals this branch wins: 1 + 2 loads 2 and adds 1 to it.
  if (left->op == TO_LITERAL && static_cast<LiteralExpr *>(left)->kind == LK_INT &&
      fits_int32(static_cast<LiteralExpr *>(left)->value.i))
  {
    visitPlain(right);
    int64_t s = fs->releaseTarget();
    fs->emit(_OP_ADDI, fs->acquireTarget(-1), static_cast<LiteralExpr *>(left)->value.i, s, ADDI_LITERAL_LEFT);
    return;
  }
  if (right->op == TO_LITERAL && static_cast<LiteralExpr *>(right)->kind == LK_INT &&
      fits_int32(static_cast<LiteralExpr *>(right)->value.i))
  {
    visitPlain(left);
    int64_t s = fs->releaseTarget();
    fs->emit(_OP_ADDI, fs->acquireTarget(-1), static_cast<LiteralExpr *>(right)->value.i, s, 0);
    return;
  }
  emitSimpleBin(node, _OP_ADD, 0);
}

void CodeGenVisitor::emitSub(BinExpr *node)
{
  Expr *right = node->right;
  if (right->op == TO_LITERAL && static_cast<LiteralExpr *>(right)->kind == LK_INT)
  {
    int64_t v = static_cast<LiteralExpr *>(right)->value.i;
    // The literal is negated, so x - 5 becomes an addition of -5. The lower bound leaves out
    // -2147483648, whose negation does not fit in 32 bits. The flag tells the VM that the source
    // had a subtraction.
    if (v >= -2147483647 && v <= 2147483647)
    {
      visitPlain(node->left);
      int64_t s = fs->releaseTarget();
      fs->emit(_OP_ADDI, fs->acquireTarget(-1), -v, s, ADDI_FROM_SUB);
      return;
    }
  }
  emitSimpleBin(node, _OP_SUB, 0);
}

void CodeGenVisitor::emitShortCircuit(BinExpr *node, uint8_t op)
{
  visitPlain(node->left);
  int64_t s = fs->releaseTarget();
  int64_t t = fs->acquireTarget(-1);
  int64_t p = fs->instructionCount();
  fs->emit(op, t, 0, s);
  if (t != s)
    fs->emit(_OP_MOVE, t, s);
  visitPlain(node->right);
  fs->mergeAllowed = false;
  int64_t r = fs->releaseTarget();
  if (t != r)
    fs->emit(_OP_MOVE, t, r);
  fs->mergeAllowed = false;
  // The jump was emitted with distance 0 and is filled in here, counted from the instruction after
  // it. With the jump at 10 and the next free place at 14 the distance is 3, which lands at 14.
  fs->setInstructionArg(p, 1, fs->instructionCount() - p - 1);
}

void CodeGenVisitor::emitAssign(BinExpr *node)
{
  Expr *x = node->left;
  Expr *bare = skip_parens(x);
  // A plain field write with a name known at compile time takes a shorter path that needs no
  // target for the key. Names of default delegate members go the general way.
  if (bare->op == TO_GETFIELD && !receiver_is_base(bare) && !static_cast<GetFieldExpr *>(bare)->nullSafe &&
      !isDefaultDelegateMember(static_cast<GetFieldExpr *>(bare)->name))
  {
    GetFieldExpr *f = static_cast<GetFieldExpr *>(bare);
    int32_t k = fs->literalIndex(fs->makeString(f->name));
    visitPlain(f->receiver);
    visitForValue(node->right);
    int64_t v = fs->releaseTarget();
    int64_t o = fs->releaseTarget();
    fs->emit(_OP_SET_LITERAL, fs->acquireTarget(-1), k, o, v);
    fs->emit(_OP_DATA_NOP);
    return;
  }
  visitReference(x);
  // Copied now, because the right side can contain reference visits of its own, such as a call,
  // and those overwrite refOuterIndex.
  int64_t outer = refOuterIndex;
  visitForValue(node->right);
  if (bare->op == TO_ID)
  {
    const char *name = static_cast<Id *>(bare)->name;
    tagSDObject n = fs->makeString(name);
    VariableInfo info;
    if (!isFunctionSelfReference(name) && fs->findLocal(n, &info) >= 0)
    {
      if (!(info.flags & VF_ASSIGNABLE))
        reportNodeDiagnostic(node, DR_ASSIGN_TO_BINDING, name);
      // Only the value is released. The local's slot stays as the result of the assignment, so a =
      // b = 1 can go on reading it.
      int64_t v = fs->releaseTarget();
      int64_t l = fs->peekTarget(0);
      fs->emit(_OP_MOVE, l, v);
      // A mask of -1 means no type restriction, so no check is emitted. The check follows the move
      // and tests the variable after it has been written.
      if (l < 256 && info.typeMask != -1)
        fs->emit(_OP_CHECK_TYPE, l, info.typeMask);
      return;
    }
    if (outer >= 0)
    {
      // This second lookup is only for the flags and the type mask; the index is already known
      // from the reference visit.
      fs->findOuter(n, &info);
      if (!(info.flags & VF_ASSIGNABLE))
        reportNodeDiagnostic(node, DR_ASSIGN_TO_BINDING, name);
      int64_t v = fs->releaseTarget();
      int64_t t = fs->acquireTarget(-1);
      fs->emit(_OP_SETOUTER, t, outer, v);
      if (v < 256 && info.typeMask != -1)
        fs->emit(_OP_CHECK_TYPE, v, info.typeMask);
      return;
    }
    // Names that reach this point are neither a local nor an outer variable, for example a
    // constant or the function's own name.
    reportNodeDiagnostic(node, DR_ASSIGN_TO_EXPR);
  }
  if (!is_access(bare) || receiver_is_base(bare))
    reportNodeDiagnostic(node, DR_ASSIGN_TO_EXPR);
  int64_t v = fs->releaseTarget();
  int64_t k = fs->releaseTarget();
  int64_t o = fs->releaseTarget();
  fs->emit(_OP_SET, fs->acquireTarget(-1), k, o, v);
}

void CodeGenVisitor::emitNewSlot(BinExpr *node)
{
  Expr *bare = skip_parens(node->left);
  // As in emitAssign, a field name known at compile time is passed as a literal index, so no key
  // target is needed.
  if (bare->op == TO_GETFIELD && !receiver_is_base(bare) && !static_cast<GetFieldExpr *>(bare)->nullSafe &&
      !isDefaultDelegateMember(static_cast<GetFieldExpr *>(bare)->name))
  {
    GetFieldExpr *f = static_cast<GetFieldExpr *>(bare);
    int32_t k = fs->literalIndex(fs->makeString(f->name));
    visitPlain(f->receiver);
    visitForValue(node->right);
    int64_t v = fs->releaseTarget();
    int64_t o = fs->releaseTarget();
    fs->emit(_OP_NEWSLOTK, fs->acquireTarget(-1), k, o, v);
    return;
  }
  // A slot of "base" is read in one target: there is no object and key to create in.
  if (!is_access(bare) || receiver_is_base(bare))
    reportNodeDiagnostic(node, DR_NEWSLOT_LOCAL);
  visitReference(node->left);
  visitForValue(node->right);
  int64_t v = fs->releaseTarget();
  int64_t k = fs->releaseTarget();
  int64_t o = fs->releaseTarget();
  fs->emit(_OP_NEWSLOT, fs->acquireTarget(-1), k, o, v);
}

void CodeGenVisitor::emitCompoundAssign(BinExpr *node, uint8_t op, char ch)
{
  Expr *bare = skip_parens(node->left);
  if (bare->op == TO_GETFIELD)
  {
    GetFieldExpr *f = static_cast<GetFieldExpr *>(bare);
    int32_t k = fs->literalIndex(fs->makeString(f->name));
    // The literal index has to fit in one byte of this instruction. Fields with a higher index go
    // through the general path, which keeps the key in a target.
    if (k <= 255)
    {
      visitPlain(f->receiver);
      // Keeps one target occupied where the general path would have the key, while the right side
      // is evaluated. It is released between the value and the object.
      fs->acquireTarget(-1);
      visitForValue(node->right);
      int64_t v = fs->releaseTarget();
      fs->releaseTarget();
      int64_t o = fs->releaseTarget();
      // Two slots travel in one argument, the object in the upper part and the value in the low 16
      // bits: object 3 and value 7 give 196615.
      fs->emit(_OP_COMPARITH_K, fs->acquireTarget(-1), o * 65536 + v, k, ch);
      return;
    }
  }
  // An access on "base" reads in one target: there is no object and key to write back.
  if (receiver_is_base(bare))
    reportNodeDiagnostic(node, DR_ASSIGN_TO_EXPR);
  visitReference(node->left);
  int64_t outer = refOuterIndex;
  visitForValue(node->right);
  if (bare->op == TO_ID)
  {
    const char *name = static_cast<Id *>(bare)->name;
    tagSDObject n = fs->makeString(name);
    VariableInfo info;
    if (!isFunctionSelfReference(name) && fs->findLocal(n, &info) >= 0)
    {
      if (!(info.flags & VF_ASSIGNABLE))
        reportNodeDiagnostic(node, DR_ASSIGN_TO_BINDING, name);
      int64_t v = fs->releaseTarget();
      // The local's slot is taken off the stack and put back as the result. The operation uses it
      // both as left operand and as destination.
      int64_t l = fs->releaseTarget();
      fs->acquireTarget(l);
      fs->emit(op, l, v, l);
      if (l < 256 && info.typeMask != -1)
        fs->emit(_OP_CHECK_TYPE, l, info.typeMask);
      fs->mergeAllowed = false;
      return;
    }
    if (outer >= 0)
    {
      fs->findOuter(n, &info);
      if (!(info.flags & VF_ASSIGNABLE))
        reportNodeDiagnostic(node, DR_ASSIGN_TO_BINDING, name);
      int64_t v = fs->peekTarget(0);
      // The variable is read only after the right side has been evaluated, so in x += f() a change
      // that f makes to x is seen. The result is computed in this temporary and then written back.
      int64_t g = fs->acquireTarget(-1);
      fs->emit(_OP_GETOUTER, g, outer);
      fs->emit(op, g, v, g);
      if (g < 256 && info.typeMask != -1)
        fs->emit(_OP_CHECK_TYPE, g, info.typeMask);
      fs->releaseTarget();
      fs->releaseTarget();
      fs->emit(_OP_SETOUTER, fs->acquireTarget(-1), outer, g);
      return;
    }
    reportNodeDiagnostic(node, DR_ASSIGN_TO_EXPR);
  }
  if (!is_access(bare))
    reportNodeDiagnostic(node, DR_ASSIGN_TO_EXPR);
  int64_t v = fs->releaseTarget();
  int64_t k = fs->releaseTarget();
  int64_t o = fs->releaseTarget();
  fs->emit(_OP_COMPARITH, fs->acquireTarget(-1), o * 65536 + v, k, ch);
}

void CodeGenVisitor::visitBinExpr(BinExpr *node)
{
  addExpressionLine(node);
  switch (node->op)
  {
  case TO_NULLC: return emitShortCircuit(node, _OP_NULLCOALESCE);
  case TO_ASSIGN: return emitAssign(node);
  case TO_OROR: return emitShortCircuit(node, _OP_OR);
  case TO_ANDAND: return emitShortCircuit(node, _OP_AND);
  case TO_OR: return emitSimpleBin(node, _OP_BITW, BW_OR);
  case TO_XOR: return emitSimpleBin(node, _OP_BITW, BW_XOR);
  case TO_AND: return emitSimpleBin(node, _OP_BITW, BW_AND);
  case TO_NE: return emitSimpleBin(node, _OP_NE, 0);
  case TO_EQ: return emitSimpleBin(node, _OP_EQ, 0);
  case TO_3CMP: return emitSimpleBin(node, _OP_CMP, CMP_3W);
  case TO_GE: return emitSimpleBin(node, _OP_CMP, CMP_GE);
  case TO_GT: return emitSimpleBin(node, _OP_CMP, CMP_G);
  case TO_LE: return emitSimpleBin(node, _OP_CMP, CMP_LE);
  case TO_LT: return emitSimpleBin(node, _OP_CMP, CMP_L);
  case TO_IN: return emitSimpleBin(node, _OP_EXISTS, 0);
  case TO_INSTANCEOF: return emitSimpleBin(node, _OP_INSTANCEOF, 0);
  case TO_USHR: return emitSimpleBin(node, _OP_BITW, BW_USHIFTR);
  case TO_SHR: return emitSimpleBin(node, _OP_BITW, BW_SHIFTR);
  case TO_SHL: return emitSimpleBin(node, _OP_BITW, BW_SHIFTL);
  case TO_MUL: return emitSimpleBin(node, _OP_MUL, 0);
  case TO_DIV: return emitSimpleBin(node, _OP_DIV, 0);
  case TO_MOD: return emitSimpleBin(node, _OP_MOD, 0);
  case TO_ADD: return emitAdd(node);
  case TO_SUB: return emitSub(node);
  case TO_NEWSLOT: return emitNewSlot(node);
  case TO_PLUSEQ: return emitCompoundAssign(node, _OP_ADD, '+');
  case TO_MINUSEQ: return emitCompoundAssign(node, _OP_SUB, '-');
  case TO_MULEQ: return emitCompoundAssign(node, _OP_MUL, '*');
  case TO_DIVEQ: return emitCompoundAssign(node, _OP_DIV, '/');
  case TO_MODEQ: return emitCompoundAssign(node, _OP_MOD, '%');
  default: visitNode(node); return;
  }
}

// ---------------------------------------------------------------------------
// Increments, ternary, comma

void CodeGenVisitor::visitIncExpr(IncExpr *node)
{
  addExpressionLine(node);
  Expr *bare = skip_parens(node->operand);
  bool postfix = node->form == IF_POSTFIX;
  int64_t d = node->step;
  // Rejected before the visit: base accesses leave no object and key, and other expressions are no
  // place to write.
  if (receiver_is_base(bare) || (bare->op != TO_ID && !is_access(bare)))
    reportNodeDiagnostic(node, DR_INC_NOT_ASSIGNABLE);
  visitReference(node->operand);
  if (is_access(bare))
  {
    int64_t k = fs->releaseTarget();
    int64_t o = fs->releaseTarget();
    fs->emit(postfix ? _OP_PINC : _OP_INC, fs->acquireTarget(-1), o, k, d);
    return;
  }
  const char *name = static_cast<Id *>(bare)->name;
  tagSDObject n = fs->makeString(name);
  VariableInfo info;
  if (!isFunctionSelfReference(name) && fs->findLocal(n, &info) >= 0)
  {
    if (!(info.flags & VF_ASSIGNABLE))
      reportNodeDiagnostic(node, DR_INC_NOT_ASSIGNABLE);
    if (postfix)
    {
      // The postfix form needs a second target for the old value, since the local itself is
      // changed. The prefix form below can use the local's slot as its result.
      int64_t l = fs->releaseTarget();
      fs->emit(_OP_PINCL, fs->acquireTarget(-1), l, 0, d);
    }
    else
    {
      int64_t l = fs->peekTarget(0);
      fs->emit(_OP_INCL, l, l, 0, d);
    }
    return;
  }
  int64_t outer = refOuterIndex;
  if (outer < 0)
    reportNodeDiagnostic(node, DR_INC_NOT_ASSIGNABLE);
  fs->findOuter(n, &info);
  if (!(info.flags & VF_ASSIGNABLE))
    reportNodeDiagnostic(node, DR_INC_NOT_ASSIGNABLE);
  int64_t t = fs->acquireTarget(-1);
  // For the postfix form, one target receives the old value as the result while the other is
  // stepped and written back. The extra target is then released, so one result remains.
  int64_t v = postfix ? fs->acquireTarget(-1) : t;
  fs->emit(_OP_GETOUTER, v, outer);
  fs->emit(_OP_PINCL, t, v, 0, d);
  fs->emit(_OP_SETOUTER, v, outer, v);
  if (postfix)
    fs->releaseTarget();
}

void CodeGenVisitor::visitTerExpr(TerExpr *node)
{
  addExpressionLine(node);
  visitPlain(node->condition);
  int64_t c = fs->releaseTarget();
  fs->emit(_OP_JZ, c, 0);
  int64_t j = fs->instructionCount() - 1;
  // The result target is chosen before either branch is compiled, and both write to it. A branch
  // that leaves another slot, such as a local's, gets a move.
  int64_t t = fs->acquireTarget(-1);
  visitForValue(node->whenTrue);
  int64_t s = fs->releaseTarget();
  if (s != t)
    fs->emit(_OP_MOVE, t, s);
  int64_t m = fs->instructionCount();
  fs->emit(_OP_JMP);
  visitForValue(node->whenFalse);
  s = fs->releaseTarget();
  if (s != t)
    fs->emit(_OP_MOVE, t, s);
  // The false branch starts right after the jump at m. With j at 5 and m at 9, JZ gets 4 and lands
  // at 10; the jump at m is set to land after the false branch.
  fs->setInstructionArg(m, 1, fs->instructionCount() - m - 1);
  fs->setInstructionArg(j, 1, m - j);
  fs->mergeAllowed = false;
}

void CodeGenVisitor::visitCommaExpr(CommaExpr *node)
{
  addExpressionLine(node);
  for (Expr *e : node->expressions)
    visitPlain(e);
}

// ---------------------------------------------------------------------------
// Container and function literals

void CodeGenVisitor::visitArrayExpr(ArrayExpr *node)
{
  addExpressionLine(node);
  int64_t t = fs->acquireTarget(-1);
  // The element count is passed along with the new array. The array's target stays at the bottom
  // while elements are evaluated and appended one by one, and at the end it is the result.
  fs->emit(_OP_NEWOBJ, t, node->elements.size(), 0, NOT_ARRAY);
  for (uint32_t i = 0; i < node->elements.size(); i++)
  {
    Expr *e = node->elements[i];
    if (i <= LITERAL_LINE_LIMIT && e->lineStart >= 0)
      fs->addLineInfo(e->lineStart, false, false);
    visitForValue(e);
    int64_t v = fs->releaseTarget();
    fs->emit(_OP_APPENDARRAY, fs->peekTarget(0), v, AAT_STACK, 0);
  }
}

void CodeGenVisitor::registerDocstring(const tagSDObject &key, const char *text)
{
  if (shared->docstrings.value.type != SDTYPE_TABLE)
    shared->docstrings.assign(make_table_value(SDTable::create(shared, 0)));
  shared->docstrings.value.table->newSlot(key, make_string(shared, text));
}

// Files the text in the shared table under a fresh number and emits that number with the object.
// The object must be the top target, so this has to be called right after the object is created
// and before its members.
void CodeGenVisitor::emitDocObjectPatch(const char *docstring)
{
  shared->docstringCounter += 2;
  int64_t id = shared->docstringCounter;
  registerDocstring(make_user_pointer(reinterpret_cast<void *>(uintptr_t(id))), docstring);
  fs->emit(_OP_PATCH_DOCOBJ, fs->peekTarget(0), id);
}

namespace
{
// A key of a table or class literal as the duplicate check sees it.
struct SeenKey
{
  int kind;      // -1 identifier, else the literal kind
  uint32_t hash; // filled in by the set
  const char *text;
  int64_t bits; // a scalar key's bits, or the byte length of a text key
};

// Keys seen so far in one literal, by a hash of their text or bits: a literal with
// many members stays linear. The keys sit in a list in the order they came, and the
// open-addressed slots hold a key's hash and place in it, eight bytes a slot: a large
// literal's probes then reach over a quarter of the memory that slots holding whole
// keys would. The first keys and slots live in the set itself, as most literals are
// small; a larger set's lists come from the heap and go back to it with the set, for
// the rest of the compile to use again.
class KeySet
{
public:
  explicit KeySet(VmHeap *heap) : keyList(heap), slotList(heap)
  {
    // A zero key field marks an empty slot, so the inline slots must be cleared before the first
    // insert.
    memset(static_cast<void *>(inlineSlots), 0, sizeof(inlineSlots));
  }
  // False when an equal key was there already.
  bool insert(const SeenKey &k)
  {
    const uint32_t h = hashOf(k);
    uint64_t at = h & (capacity - 1);
    // The stored hash is compared first, and the full key is looked at only when it agrees. The
    // loop ends because the set is kept at most half full.
    for (; slots[at].key; at = (at + 1) & (capacity - 1))
      if (slots[at].hash == h && equal(keys[slots[at].key - 1], k))
        return false;
    if (count == keyRoom)
      growKeys();
    keys[count] = k;
    keys[count].hash = h;
    slots[at] = Slot{h, uint32_t(++count)};
    // The ninth key makes 18 exceed the 16 inline slots and doubles them to 32. The eight inline
    // keys were already outgrown just before, when that key found no room.
    if (count * 2 > capacity)
      growSlots();
    return true;
  }

private:
  struct Slot
  {
    uint32_t hash;
    uint32_t key; // place in keys + 1; 0: empty
  };
  static uint32_t hashOf(const SeenKey &k)
  {
    uint64_t h = 0xcbf29ce484222325ull ^ uint64_t(k.kind + 2);
    if (k.text)
      for (int64_t i = 0; i < k.bits; i++)
        h = (h ^ uint8_t(k.text[i])) * 0x100000001b3ull;
    else
      h = (h ^ uint64_t(k.bits)) * 0x9E3779B97F4A7C15ull;
    // The slot is chosen by the low bits, so higher bits are folded into them before the cut to 32
    // bits.
    return uint32_t(h ^ (h >> 29));
  }
  static bool equal(const SeenKey &a, const SeenKey &b)
  {
    if (a.kind != b.kind)
      return false;
    // Texts are compared by length and bytes, so a string with a zero byte inside is compared in
    // full.
    if (a.text || b.text)
      return a.text && b.text && a.bits == b.bits && memcmp(a.text, b.text, size_t(a.bits)) == 0;
    return a.bits == b.bits;
  }
  void growKeys()
  {
    keyRoom *= 2;
    keyList.setCapacity(uint32_t(keyRoom));
    // Only the first growth has to copy by hand, from the keys inside the set. Later the list
    // itself carries its data over.
    if (keys == inlineKeys)
      memcpy(static_cast<void *>(keyList.data), inlineKeys, sizeof(inlineKeys));
    keys = keyList.data;
  }
  void growSlots()
  {
    capacity *= 2;
    // The old slots are thrown away and rebuilt from the keys and their stored hashes. No
    // comparison is needed here, because the keys are already known to differ.
    slotList.freeAll();
    slotList.resize(uint32_t(capacity));
    slots = slotList.data;
    for (uint64_t i = 0; i < count; i++)
    {
      uint64_t at = keys[i].hash & (capacity - 1);
      while (slots[at].key)
        at = (at + 1) & (capacity - 1);
      slots[at] = Slot{keys[i].hash, uint32_t(i + 1)};
    }
  }

  static constexpr uint64_t INLINE_SLOTS = 16;

  Slot inlineSlots[INLINE_SLOTS];
  SeenKey inlineKeys[INLINE_SLOTS / 2];
  PlainHeapVector<SeenKey> keyList; // room only: the set counts its keys
  PlainHeapVector<Slot> slotList;
  Slot *slots = inlineSlots;
  SeenKey *keys = inlineKeys;
  uint64_t capacity = INLINE_SLOTS;
  uint64_t keyRoom = INLINE_SLOTS / 2;
  uint64_t count = 0;
};

// The keys of one table literal whose literals the function made after the table
// literal began, marked by literal index: equal keys share a literal and a new key's
// literal takes the next index, so a large literal's keys are marked in order rather
// than probed for at scattered places. Keys with older literals go to the key set.
class LiteralMarks
{
public:
  // The base is the function's literal count when the table literal begins. Callers must ask
  // covers before mark, since a lower index would give a negative bit position.
  LiteralMarks(VmHeap *heap, int64_t base) : base(base), words(heap) {}
  bool covers(int64_t index) const { return index >= base; }
  // False when the index was marked already.
  bool mark(int64_t index)
  {
    const uint64_t bit = uint64_t(index - base);
    // With base 10, index 80 is bit 70: it goes to the first heap word, at bit 6. Bits 0 to 63
    // stay in the inline word.
    uint64_t &w = bit < 64 ? first : wordAt(uint32_t(bit / 64 - 1));
    const uint64_t m = uint64_t(1) << (bit % 64);
    if (w & m)
      return false;
    w |= m;
    return true;
  }

private:
  uint64_t &wordAt(uint32_t word)
  {
    if (word >= words.count)
    {
      // Capacity at least doubles when it runs out, so marking indexes in rising order does not
      // reallocate for every new word.
      if (word >= words.capacity)
        words.setCapacity(word + 1 > words.capacity * 2 ? word + 1 : words.capacity * 2);
      words.resize(word + 1);
    }
    return words[word];
  }

  int64_t base;
  // The marks of the first 64 literals live here, as most literals are small; the
  // rest come from the heap.
  uint64_t first = 0;
  PlainHeapVector<uint64_t> words;
};
} // namespace

// Expects the new table or class to be the top target and leaves it there. For every member it
// checks the key for a duplicate, evaluates the value and stores the pair.
void CodeGenVisitor::emitTableMembers(TableDecl *node, bool isClass)
{
  KeySet seen(shared->heap);
  LiteralMarks marked(shared->heap, fs->literalCount);
  for (uint32_t i = 0; i < node->members.size(); i++)
  {
    TableMember &m = node->members[i];
    if (i <= LITERAL_LINE_LIMIT && m.key->lineStart >= 0)
      fs->addLineInfo(m.key->lineStart, false, false);
    SeenKey key{0, 0, nullptr, 0};
    bool checked = false;
    if (m.key->op == TO_ID)
    {
      const char *name = static_cast<Id *>(m.key)->name;
      key = SeenKey{-1, 0, name, int64_t(strlen(name))};
      checked = true;
    }
    else if (m.key->op == TO_LITERAL)
    {
      LiteralExpr *l = static_cast<LiteralExpr *>(m.key);
      key.kind = l->kind;
      if (l->kind == LK_STRING)
      {
        key.text = l->value.s;
        key.bits = l->length;
      }
      else if (l->kind == LK_FLOAT)
        key.bits = int64_t(float_bits(l->value.f));
      else if (l->kind == LK_BOOL)
        key.bits = l->value.b ? 1 : 0;
      else if (l->kind == LK_INT)
        key.bits = l->value.i;
      checked = true;
    }
    // A key stored by literal (not in a class) gets its literal before the check, which
    // then goes by the literal's index when the table literal made it.
    const bool byLiteral = !isClass && m.key->op == TO_LITERAL;
    int32_t index = -1;
    if (byLiteral)
    {
      LiteralExpr *l = static_cast<LiteralExpr *>(m.key);
      switch (l->kind)
      {
      case LK_STRING: index = fs->literalIndex(fs->makeString(l->value.s, l->length)); break;
      case LK_INT: index = fs->intLiteralIndex(l->value.i); break;
      case LK_FLOAT: index = fs->floatLiteralIndex(l->value.f); break;
      case LK_BOOL: index = fs->literalIndex(make_bool(l->value.b)); break;
      default: index = fs->literalIndex(make_null()); break;
      }
    }
    bool fresh = true;
    // Equal literal keys share one index, so they go to the same of the two checks, and a repeat
    // is found there. Identifier keys and the keys of a class go through the key set.
    if (checked)
      fresh = byLiteral && index >= 0 && marked.covers(index) ? marked.mark(index) : seen.insert(key);
    if (!fresh)
    {
      if (key.text)
        reportNodeDiagnostic(m.key, DR_DUPLICATE_KEY, key.text);
      char number[32];
      snprintf(number, sizeof(number), "%llu", (unsigned long long)uint64_t(key.bits));
      reportNodeDiagnostic(m.key, DR_DUPLICATE_KEY, number);
    }

    // Here the key is evaluated into a target of its own, above the object. The value follows it,
    // and both are released before the store.
    if (!byLiteral)
    {
      visitForValue(m.key);
      visitForValue(m.value);
      int64_t v = fs->releaseTarget();
      int64_t k = fs->releaseTarget();
      int64_t o = fs->peekTarget(0);
      if (isClass)
        fs->emit(_OP_NEWSLOTA, (m.flags & TMF_STATIC) ? NEWSLOTA_STATIC : 0, o, k, v);
      else
        fs->emit(_OP_NEWSLOT, NO_TARGET, k, o, v);
      continue;
    }
    visitForValue(m.value);
    int64_t v = fs->releaseTarget();
    // The key travels as a literal index, so only the value needs a target. Nothing reads a result
    // of the store, hence no result target.
    fs->emit(_OP_NEWSLOTK, NO_TARGET, index, fs->peekTarget(0), v);
  }
}

void CodeGenVisitor::visitTableDecl(TableDecl *node)
{
  if (node->lineStart >= 0)
    fs->addLineInfo(node->lineStart, true, false);
  int64_t t = fs->acquireTarget(-1);
  fs->emit(_OP_NEWOBJ, t, node->members.size(), 0, NOT_TABLE);
  if (node->docstring)
    emitDocObjectPatch(node->docstring);
  emitTableMembers(node, false);
}

void CodeGenVisitor::visitClassDecl(ClassDecl *node)
{
  if (node->lineStart >= 0)
    fs->addLineInfo(node->lineStart, true, false);
  int64_t b = -1;
  if (node->classBase)
  {
    visitPlain(node->classBase);
    // The base is evaluated first and its target released before the class gets one, so the class
    // may take over the same slot. Without a base the instruction receives -1.
    b = fs->releaseTarget();
  }
  int64_t t = fs->acquireTarget(-1);
  fs->emit(_OP_NEWOBJ, t, b, 0, NOT_CLASS);
  if (node->docstring)
    emitDocObjectPatch(node->docstring);
  emitTableMembers(node, true);
}

void CodeGenVisitor::visitFunctionDecl(FunctionDecl *node)
{
  bool savedMemo = insideStaticMemo;
  // A function body is compiled on its own terms: even when the function stands inside a memo,
  // expressions in its body may become memos. The old state returns afterwards.
  insideStaticMemo = false;
  ValueRef proto;
  generateFunction(proto, node, false, nullptr);
  // The finished proto joins the enclosing function's list, and the closure instruction names it
  // by its place there. The count is read after the push, so the last index is the new one.
  fs->functions.push_back(proto.value);
  int64_t t = fs->acquireTarget(-1);
  fs->emit(_OP_CLOSURE, t, int64_t(fs->functions.count) - 1, node->isLambda ? 1 : 0);
  insideStaticMemo = savedMemo;
}
} // namespace SDCompilation
