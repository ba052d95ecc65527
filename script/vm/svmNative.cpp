// Embedding interface: native closures, their declarations, docstrings, parameter
// checks and purity.
#include "script/vm/functionTypes.h"
#include "script/vm/svmApi.h"
#include "script/vm/svmInternal.h"

#include <string>

namespace
{
tagSDObject &slot_at(SDVM *vm, int64_t index)
{
  return svm_slot(vm, index);
}

// Keyed by the C function's address, not by the closure, so closures over one function share a
// docstring entry.
tagSDObject function_key(NativeFunction fn)
{
  return make_user_pointer(reinterpret_cast<void *>(fn));
}

// The key under which a bound function's declaration is kept.
tagSDObject declaration_key(NativeFunction fn)
{
  // The inverted address gives the same function a second key in the one docstrings table: 0x1000
  // becomes 0xFFFFFFFFFFFFEFFF with 64-bit pointers.
  return make_user_pointer(reinterpret_cast<void *>(~reinterpret_cast<uintptr_t>(fn)));
}

void store_doc(SDVM *vm, const tagSDObject &key, const char *text)
{
  vm->shared->docstrings.value.table->newSlot(key, make_string(vm->shared, text));
}

// Makes the closure with n free variables taken from the top (the top is the first).
SDNativeClosure *take_native_closure(SDVM *vm, NativeFunction fn, int64_t n)
{
  SDNativeClosure *c = SDNativeClosure::create(vm->shared, fn, uint32_t(n));
  for (int64_t i = 0; i < n; i++)
    assign_value(c->freeVars[i], *vm->stackFromTop(-1 - i));
  vm->pop(n);
  return c;
}
} // namespace

void svm_create_native_closure(SDVM *vm, NativeFunction function, int64_t freeVars)
{
  SDNativeClosure *c = take_native_closure(vm, function, freeVars);
  svm_stack_room(vm, "svm_create_native_closure");
  vm->push(make_object(SDTYPE_NATIVECLOSURE, c));
}

// Expects the target table directly under the free variables and leaves it on the top. The free
// variables are consumed before the declaration is parsed, so they are gone even when binding
// fails.
int64_t svm_bind_native_function(SDVM *vm, NativeFunction function, int64_t freeVars, const char *declaration,
                                 const char *doc)
{
  SDNativeClosure *c = take_native_closure(vm, function, freeVars);
  // The closure is in no stack slot until the end; this reference holds it meanwhile and lets it
  // go on the error return.
  ValueRef closure(make_object(SDTYPE_NATIVECLOSURE, c));
  // The closure keeps its name and masks; the declaration itself is kept as text. Every
  // native is bound at start-up, so the parameter names and defaults are not made into
  // the world's strings here only to be dropped.
  FunctionTypeDecl sig;
  int errorPos = 0;
  std::string message;
  if (!parse_function_type_text(declaration ? declaration : "", sig, errorPos, message))
  {
    if (PrintFunction print = vm->shared->errorFunction)
      print(vm, "%s at position %d of type '%s'\n", message.c_str(), errorPos, declaration ? declaration : "");
    return svm_raise_error(vm, "invalid function type string");
  }
  svm_stack_room(vm, "svm_bind_native_function", 2);
  tagSDObject name = make_string(vm->shared, sig.name.data(), int64_t(sig.name.size()));
  vm->push(name);
  c->name.assign(name);
  c->pure = sig.pure;
  c->nodiscard = sig.nodiscard;
  c->typeChecks.resize(0);
  // Entry 0 checks this, and the parameters follow from entry 1. The cast stops sign extension, so
  // a mask of all ones is stored as 0xFFFFFFFF, not as -1.
  c->typeChecks.push_back(int64_t(uint32_t(sig.objectMask)));
  for (uint32_t mask : sig.paramMasks)
    c->typeChecks.push_back(int64_t(mask));
  c->resultTypeMask = int32_t(sig.returnMask);
  // The count includes this, and a negative one is a minimum. Two parameters with one optional
  // give -(1 + 1) = -2, no parameters give exactly 1, and varargs alone give -1.
  int64_t params = int64_t(sig.paramMasks.size());
  if (sig.varargsMask != 0 || params != sig.requiredCount)
    c->paramCheck = -(sig.requiredCount + 1);
  else
    c->paramCheck = params + 1;
  if (doc)
    store_doc(vm, function_key(function), doc);
  // A null declaration does not get this far: it is parsed as an empty string, which the parser
  // refuses.
  store_doc(vm, declaration_key(function), declaration);
  vm->push(closure.value);
  return svm_create_slot(vm, -3, false);
}

// For a native closure params is the raw paramCheck, so it may be negative (a minimum). On failure
// neither output is written.
int64_t svm_get_closure_arity(SDVM *vm, int64_t index, int64_t *params, int64_t *freeVars)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type == SDTYPE_NATIVECLOSURE)
  {
    *params = v.nativeClosure->paramCheck;
    *freeVars = v.nativeClosure->freeVarCount;
    return 0;
  }
  if (v.type == SDTYPE_CLOSURE)
  {
    *params = v.closure->proto->parameterCount;
    *freeVars = v.closure->proto->outerVarCount;
    return 0;
  }
  return svm_raise_error(vm, "the object is not a closure");
}

int64_t svm_set_native_closure_name(SDVM *vm, int64_t index, const char *name)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_NATIVECLOSURE)
    return svm_raise_error(vm, "the object is not a nativeclosure");
  v.nativeClosure->name.assign(make_string(vm->shared, name));
  return 0;
}

int64_t svm_set_native_closure_doc(SDVM *vm, int64_t index, const char *doc)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_NATIVECLOSURE)
    return svm_raise_error(vm, "the object is not a nativeclosure");
  store_doc(vm, function_key(v.nativeClosure->function), doc);
  return 0;
}

int64_t svm_set_object_doc(SDVM *vm, const tagSDObject *handle, const char *doc)
{
  tagSDObject key;
  switch (handle->type)
  {
  case SDTYPE_CLOSURE:
    // Script closures are keyed by their prototype, so closures made from the same function share
    // the text.
    key = make_user_pointer(handle->closure->proto);
    break;
  case SDTYPE_NATIVECLOSURE:
    key = function_key(handle->nativeClosure->function);
    break;
  case SDTYPE_CLASS:
  case SDTYPE_TABLE:
    key = make_user_pointer(handle->pointer);
    break;
  default:
    return svm_raise_error(vm, "the object is not a table, class or function");
  }
  store_doc(vm, key, doc);
  return 0;
}

// Works on the closure at the stack top. The count is stored before the masks are parsed: after an
// invalid typemask the call fails with the new count and the old masks in place.
int64_t svm_set_native_arg_check(SDVM *vm, int64_t paramCheck, const char *typeMask)
{
  const tagSDObject &v = *vm->top();
  if (v.type != SDTYPE_NATIVECLOSURE)
    return svm_raise_error(vm, "native closure expected");
  SDNativeClosure *c = v.nativeClosure;
  // Resolved member loads may have been found through this closure, so they must be looked up
  // anew.
  vm->shared->accessorsChanged();
  c->paramCheck = paramCheck;
  int64_t result = 0;
  if (!typeMask)
    c->typeChecks.resize(0);
  else
  {
    TypeMaskVector masks(vm->shared->heap);
    if (!compile_typemask(masks, typeMask))
      result = svm_raise_error(vm, "invalid typemask");
    else
    {
      c->typeChecks.copyFrom(masks);
      if (paramCheck == SVM_COUNT_FROM_MASKS)
        c->paramCheck = masks.count;
    }
  }
  // Checked parameters: the VM must make the call, and the closure keeps no member reader.
  if (!c->answersMemberReads())
    c->memberReader = nullptr;
  return result;
}

// Returns 0 even when the reader is not kept. A reader dropped by parameter checks does not come
// back when the checks are lifted; it must be set again.
int64_t svm_set_native_member_reader(SDVM *vm, int64_t index, NativeMemberReader reader)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_NATIVECLOSURE)
    return svm_raise_error(vm, "the object is not a nativeclosure");
  // A closure the VM must call (see answersMemberReads) keeps no reader.
  vm->shared->accessorsChanged();
  v.nativeClosure->memberReader = v.nativeClosure->answersMemberReads() ? reader : nullptr;
  return 0;
}

int64_t svm_set_native_member_load(SDVM *vm, int64_t index, const NativeMemberLoad &load)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_NATIVECLOSURE)
    return svm_raise_error(vm, "the object is not a nativeclosure");
  // The range test relies on the enum's order: a kind placed after UINT32 would be refused. An
  // invalid load, such as a default one, clears the declaration and still returns 0.
  const bool valid = load.typeTag && load.kind > NativeMemberKind::NONE && load.kind <= NativeMemberKind::UINT32;
  vm->shared->accessorsChanged();
  v.nativeClosure->memberLoad = valid ? load : NativeMemberLoad{};
  return 0;
}

// Purity of a script function sits on its prototype and so reaches the closures sharing it; a
// native closure is marked alone.
int64_t svm_mark_pure(SDVM *vm, int64_t index)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type == SDTYPE_NATIVECLOSURE)
    v.nativeClosure->pure = 1;
  else if (v.type == SDTYPE_CLOSURE)
    v.closure->proto->pure = 1;
  else
  {
    vm->raiseErrorFmt("Type '%s' cannot be marked as a pure function", svm_get_type_name(v.type));
    return -1;
  }
  return 0;
}

// A null handle or a value that is no function answers false and raises nothing.
bool svm_is_pure_function(const tagSDObject *handle)
{
  if (!handle)
    return false;
  if (handle->type == SDTYPE_NATIVECLOSURE)
    return handle->nativeClosure->pure != 0;
  if (handle->type == SDTYPE_CLOSURE)
    return handle->closure->proto->pure != 0;
  return false;
}
