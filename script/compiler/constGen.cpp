/*
 * Folds a syntax tree into a single script value by walking it with a visitor that keeps its
 * answer in result. Operands are evaluated by fresh visitors through evalChild, so a child cannot
 * overwrite its parent's state, and arithmetic, comparisons, lookups and calls are then handed to
 * the VM. Field and slot lookups also leave the object they read from in receiver, which a call
 * picks up as its this value. The code after a report or refuse relies on the error being thrown,
 * so control does not come back with an unusable operand.
 */
#include "script/compiler/constGen.h"

#include <stdarg.h>

#include "script/compiler/codeGen.h"
#include "script/compiler/diagnostics.h"
#include "script/compiler/funcState.h"
#include "script/vm/sdClass.h"
#include "script/vm/sdTable.h"
#include "script/vm/sdVM.h"

namespace SDCompilation
{
namespace
{

// Closures and native closures carry the purity mark in different places. Values of other types
// count as not pure, so a call on them is refused.
bool is_pure_function(const tagSDObject &v)
{
  if (v.type == SDTYPE_CLOSURE)
    return v.closure->proto->pure != 0;
  if (v.type == SDTYPE_NATIVECLOSURE)
    return v.nativeClosure->pure != 0;
  return false;
}

// Restores the VM stack height on every way out.
struct StackRestore
{
  SDVM *vm;
  int64_t top;
  explicit StackRestore(SDVM *v) : vm(v), top(v->stackTop) {}
  // Runs during unwinding too, so the object must be declared before the pushes it undoes.
  ~StackRestore() { vm->pop(vm->stackTop - top); }
};
} // namespace

void ConstGenVisitor::evaluate(CompilationContext *ctx, SDVM *vm, FunctionCompileState *fs, CodeGenVisitor *gen, Node *node,
                               ValueRef &out)
{
  // out is assigned only after the visit, so an error thrown inside leaves it as it was.
  ConstGenVisitor e(ctx, vm, fs, gen);
  node->visit(&e);
  out.assign(e.result.value);
}

void ConstGenVisitor::report(Node *node, int row, ...)
{
  // A node that ends on a later line can end at a smaller column: from column 10 to column 2 gives
  // -8, which is reported as width 1.
  int width = node->columnEnd - node->columnStart;
  va_list args;
  va_start(args, row);
  struct End
  {
    va_list &list;
    // An error report leaves by exception, so va_end has to run from a destructor.
    ~End() { va_end(list); }
  } end{args};
  ctx->vreportDiagnostic(row, node->lineStart, node->columnStart, width > 0 ? width : 1, args);
}

void ConstGenVisitor::refuse(Node *node, const char *what)
{
  report(node, DR_NOT_ALLOWED, what);
}

void ConstGenVisitor::reportVmFailure(Node *node)
{
  const tagSDObject &e = vm->lastError.value;
  // The text is copied out first, because the reset drops the VM's hold on the string it comes
  // from.
  std::string text = e.type == SDTYPE_STRING ? std::string(e.string->chars, size_t(e.string->length))
                                             : std::string("internal error in binary operation");
  vm->lastError.reset();
  report(node, DR_LITERAL, text.c_str());
}

void ConstGenVisitor::evalChild(Node *node, ValueRef &out)
{
  ConstGenVisitor e(ctx, vm, fs, gen);
  node->visit(&e);
  out.assign(e.result.value);
}

void ConstGenVisitor::visitLiteralExpr(LiteralExpr *node)
{
  switch (node->kind)
  {
  case LK_STRING: setResult(fs->makeString(node->value.s, node->length)); break;
  case LK_INT: setResult(make_integer(node->value.i)); break;
  case LK_FLOAT: setResult(make_float(node->value.f)); break;
  case LK_BOOL: setResult(make_bool(node->value.b)); break;
  default: setResult(make_null()); break;
  }
}

void ConstGenVisitor::visitId(Id *node)
{
  tagSDObject v;
  if (!gen->findConstant(node->name, v))
    report(node, DR_NOT_CONSTANT, node->name);
  setResult(v);
}

void ConstGenVisitor::visitUnExpr(UnExpr *node)
{
  // These are refused before the operand is visited, so the message is about the operator and not
  // about something inside the operand.
  switch (node->op)
  {
  case TO_STATIC_MEMO:
  case TO_RESUME:
  case TO_CLONE:
  case TO_DELETE: refuse(node, "this unary expression"); return;
  default: break;
  }
  // An old error must not be mistaken for the failure of this operator.
  vm->lastError.reset();
  ValueRef operand;
  evalChild(node->operand, operand);
  const tagSDObject &v = operand.value;
  switch (node->op)
  {
  case TO_NOT: setResult(make_bool(value_is_false(v))); return;
  case TO_BNOT:
    if (v.type != SDTYPE_INTEGER)
      report(node, DR_LITERAL, "attempt to perform a bitwise op on a non-integer");
    setResult(make_integer(~v.integer));
    return;
  case TO_NEG:
  {
    // A refused negation is reported like every other operator failure.
    ValueRef r;
    if (!vm->negate(r.value, v))
      reportVmFailure(node);
    setResult(r.value);
    return;
  }
  case TO_TYPEOF:
  {
    ValueRef r;
    if (!vm->typeOf(v, r.value))
      report(node, DR_LITERAL, "typeof call failed");
    setResult(r.value);
    return;
  }
  // The remaining operators pass the operand's value through unchanged.
  default: setResult(v); return;
  }
}

void ConstGenVisitor::visitBinExpr(BinExpr *node)
{
  switch (node->op)
  {
  case TO_ASSIGN: return refuse(node, "assignment expression");
  case TO_NEWSLOT: return refuse(node, "new slot expression");
  case TO_PLUSEQ:
  case TO_MINUSEQ:
  case TO_MULEQ:
  case TO_DIVEQ:
  case TO_MODEQ: return refuse(node, "compound arithmetic expression");
  default: break;
  }
  vm->lastError.reset();
  ValueRef left, right;
  evalChild(node->left, left);
  evalChild(node->right, right);
  const tagSDObject &l = left.value, &r = right.value;
  ValueRef out;
  bool ok = true;
  switch (node->op)
  {
  case TO_NULLC: out.assign(l.type != SDTYPE_NULL ? l : r); break;
  case TO_OROR: out.assign(value_is_false(l) ? r : l); break;
  case TO_ANDAND: out.assign(value_is_false(l) ? l : r); break;
  case TO_EQ: out.assign(make_bool(values_equal(l, r))); break;
  case TO_NE: out.assign(make_bool(!values_equal(l, r))); break;
  case TO_GT: ok = vm->compareOp(CMP_G, l, r, out.value); break;
  case TO_GE: ok = vm->compareOp(CMP_GE, l, r, out.value); break;
  case TO_LT: ok = vm->compareOp(CMP_L, l, r, out.value); break;
  case TO_LE: ok = vm->compareOp(CMP_LE, l, r, out.value); break;
  case TO_3CMP: ok = vm->compareOp(CMP_3W, l, r, out.value); break;
  case TO_AND: ok = vm->bitwiseOp(BW_AND, out.value, l, r); break;
  case TO_OR: ok = vm->bitwiseOp(BW_OR, out.value, l, r); break;
  case TO_XOR: ok = vm->bitwiseOp(BW_XOR, out.value, l, r); break;
  case TO_SHL: ok = vm->bitwiseOp(BW_SHIFTL, out.value, l, r); break;
  case TO_SHR: ok = vm->bitwiseOp(BW_SHIFTR, out.value, l, r); break;
  case TO_USHR: ok = vm->bitwiseOp(BW_USHIFTR, out.value, l, r); break;
  case TO_ADD: ok = vm->arithOp('+', out.value, l, r); break;
  case TO_SUB: ok = vm->arithOp('-', out.value, l, r); break;
  case TO_MUL: ok = vm->arithOp('*', out.value, l, r); break;
  case TO_DIV: ok = vm->arithOp('/', out.value, l, r); break;
  case TO_MOD: ok = vm->arithOp('%', out.value, l, r); break;
  case TO_IN:
  {
    ValueRef v;
    // A failed lookup only means that the key is not in the container, so the earlier error value
    // is put back and the result is false.
    ValueRef savedError(vm->lastError.value);
    int found = vm->get(r, l, v.value, GET_QUIET | GET_NO_TYPE_METHODS);
    if (found == GET_ERROR)
      vm->lastError.assign(savedError.value);
    out.assign(make_bool(found == GET_FOUND));
    break;
  }
  case TO_INSTANCEOF:
    if (r.type != SDTYPE_CLASS)
      report(node, DR_LITERAL, "checking instance with non-class");
    out.assign(make_bool(l.type == SDTYPE_INSTANCE && l.instance->instanceOf(r.klass)));
    break;
  default: refuse(node, "this binary expression");
  }
  if (!ok)
    reportVmFailure(node);
  setResult(out.value);
}

void ConstGenVisitor::visitTerExpr(TerExpr *node)
{
  ValueRef c;
  evalChild(node->condition, c);
  ValueRef v;
  // Only the chosen branch is evaluated, so the other one may contain something that is not
  // constant.
  evalChild(value_is_false(c.value) ? node->whenFalse : node->whenTrue, v);
  setResult(v.value);
}

void ConstGenVisitor::visitArrayExpr(ArrayExpr *node)
{
  SDArray *a = SDArray::create(vm->shared, node->elements.size());
  // Keeps the array referenced while the elements are evaluated, since any of them can throw.
  ValueRef hold(make_object(SDTYPE_ARRAY, a));
  for (uint32_t i = 0; i < node->elements.size(); i++)
  {
    ValueRef v;
    evalChild(node->elements[i], v);
    assign_value(a->elements[i], v.value);
  }
  setResult(hold.value);
}

void ConstGenVisitor::visitTableDecl(TableDecl *node)
{
  SDTable *t = SDTable::create(vm->shared, node->members.size());
  ValueRef hold(make_table_value(t));
  for (const TableMember &m : node->members)
  {
    ValueRef k, v;
    evalChild(m.key, k);
    evalChild(m.value, v);
    t->newSlot(k.value, v.value);
  }
  setResult(hold.value);
}

void ConstGenVisitor::visitFunctionDecl(FunctionDecl *node)
{
  ValueRef c;
  gen->makeConstFunction(node, c);
  setResult(c.value);
}

void ConstGenVisitor::visitDeclExpr(DeclExpr *node)
{
  // Visiting with this visitor, not a fresh one, makes the declaration's value this node's result.
  node->declaration->visit(this);
}

void ConstGenVisitor::visitGetFieldExpr(GetFieldExpr *node)
{
  ValueRef obj;
  evalChild(node->receiver, obj);
  ValueRef v;
  int found;
  {
    StackRestore restore(vm);
    found = vm->get(obj.value, fs->makeString(node->name), v.value, 0);
  }
  vm->lastError.reset();
  if (found != GET_FOUND && !node->nullSafe)
    report(node, DR_FIELD_NOT_FOUND, node->name);
  // Assigned directly, because setResult would clear the receiver that a following call needs. A
  // null-safe access that finds nothing gives null.
  result.assign(found == GET_FOUND ? v.value : make_null());
  receiver.assign(obj.value);
}

void ConstGenVisitor::visitGetSlotExpr(GetSlotExpr *node)
{
  ValueRef obj, key;
  evalChild(node->receiver, obj);
  evalChild(node->key, key);
  ValueRef v;
  int found;
  {
    StackRestore restore(vm);
    found = vm->get(obj.value, key.value, v.value, 0);
  }
  vm->lastError.reset();
  if (found != GET_FOUND && !node->nullSafe)
  {
    ValueRef text;
    std::string keyText = "<\?\?\?>";
    if (vm->toString(key.value, text.value) && text.value.type == SDTYPE_STRING)
      keyText.assign(text.value.string->chars, size_t(text.value.string->length));
    vm->lastError.reset();
    const char *typeName = value_type_name(key.value);
    report(node, DR_SLOT_NOT_FOUND, typeName ? typeName : "null", keyText.c_str());
  }
  result.assign(found == GET_FOUND ? v.value : make_null());
  receiver.assign(obj.value);
}

void ConstGenVisitor::visitCallExpr(CallExpr *node)
{
  if (node->nullSafe || (node->callee->op == TO_GETFIELD && static_cast<GetFieldExpr *>(node->callee)->nullSafe))
    report(node, DR_LITERAL, "Nullable calls are not supported in constant expressions");
  // evalChild would hand back the value alone, and the call also needs the receiver. For a plain
  // name the receiver is empty.
  ConstGenVisitor calleeEval(ctx, vm, fs, gen);
  node->callee->visit(&calleeEval);
  ValueRef callee(calleeEval.result.value);
  ValueRef self(calleeEval.receiver.value);
  if (!is_pure_function(callee.value))
    report(node, DR_LITERAL, "Only calls to pure functions are allowed in constant expressions");
  // The arguments are collected before the first push, so that calls nested in them cannot leave
  // values between the ones pushed below.
  ValueVector args(vm->shared->heap);
  args.setCapacity(node->arguments.size() < 4 ? 4 : node->arguments.size());
  for (Expr *a : node->arguments)
  {
    ValueRef v;
    evalChild(a, v);
    args.push_back(v.value);
  }
  ValueRef out;
  bool ok;
  {
    StackRestore restore(vm);
    // The receiver goes to base and the arguments right after it. Two arguments take base + 1 and
    // base + 2, and the call is told a count of 3.
    int64_t base = vm->stackTop;
    vm->push(self.value);
    for (uint32_t i = 0; i < args.count; i++)
      vm->push(args[i]);
    ok = vm->callValue(callee.value, int64_t(args.count) + 1, base, out.value, true);
  }
  if (!ok)
  {
    vm->lastError.reset();
    report(node, DR_LITERAL, "Failed to evaluate constant initializer call");
  }
  setResult(out.value);
}
} // namespace SDCompilation
