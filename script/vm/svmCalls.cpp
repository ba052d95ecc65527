// Embedding interface: calls, tail calls from natives, generator resumption, host
// references, release callbacks and closure streams.
#include "script/vm/svmApi.h"
#include "script/vm/svmInternal.h"

namespace
{
tagSDObject &slot_at(SDVM *vm, int64_t index)
{
  return svm_slot(vm, index);
}
} // namespace

// nargs counts `this` as well, and the callee sits just below the arguments. The arguments are
// popped but the callee stays, so with a top of 10 and nargs 3 the base is 7, the callee is in
// slot 6, and the top ends at 7, or at 8 with the result pushed.
int64_t svm_call_closure(SDVM *vm, int64_t nargs, bool pushResult, bool raiseError)
{
  if (vm->callHook)
    vm->callHook(vm);
  int64_t base = vm->stackTop - nargs;
  // Taken as a copy, because the call works on the stack that holds the original slot.
  ValueRef callee(vm->stack.data[base - 1]);
  ValueRef result;
  bool ok = vm->callValue(callee.value, nargs, base, result.value, raiseError);
  // A suspended call still needs its stack, so nothing is popped and no result is pushed, even
  // with pushResult set.
  if (ok && vm->suspended)
    return 0;
  // Counted from base rather than nargs, so the top comes back to base wherever the call left it.
  vm->pop(vm->stackTop - base);
  if (!ok)
    return -1;
  if (pushResult)
  {
    svm_stack_room(vm, "svm_call_closure");
    vm->push(result.value);
  }
  return 0;
}

// The callee lies below its nargs arguments, as for svm_call_closure, but it must be a script
// closure and not a generator.
int64_t svm_tail_call(SDVM *vm, int64_t nargs)
{
  const tagSDObject &callee = *vm->stackFromTop(-(nargs + 1));
  if (callee.type != SDTYPE_CLOSURE)
    return svm_raise_error(vm, "only closure can be tail called");
  if (callee.closure->proto->isGenerator)
    return svm_raise_error(vm, "generators cannot be tail called");
  // Only the interpreter loop completes a tail call: a native entered straight from the
  // host (no script frame right below it) has nobody to hand the new frame to.
  bool fromScript = vm->frameCount >= 2 && vm->frames[vm->frameCount - 2].closure.type == SDTYPE_CLOSURE;
  if (!fromScript)
    return svm_raise_error(vm, "root calls cannot invoke tailcalls");
  ValueRef closure(callee);
  if (!vm->tailCall(closure.value, vm->stackTop - nargs, nargs))
    return -1;
  // A marker rather than a result count: the new frame has been set up but has not run yet.
  return NATIVE_TAILCALL;
}

// The generator stays on the stack in every case. With it in slot 4, the null goes to slot 5 and
// execution starts at base 6; the top ends at 6 with the result pushed, otherwise at 5.
int64_t svm_resume_generator(SDVM *vm, bool pushResult, bool raiseError)
{
  if (vm->top()->type != SDTYPE_GENERATOR)
    return svm_raise_error(vm, "only generators can be resumed");
  ValueRef gen(*vm->top());
  svm_stack_room(vm, "svm_resume_generator");
  vm->pushNull();
  int64_t resultSlot = vm->stackTop - 1;
  ValueRef result;
  bool ok = vm->debugHookFlag
                ? vm->executeWithHooks(gen.value, 0, vm->stackTop, result.value, raiseError, EXEC_RESUME_GENERATOR)
                : vm->execute(gen.value, 0, vm->stackTop, result.value, raiseError, EXEC_RESUME_GENERATOR);
  if (!ok)
  {
    // Drops the reserved slot too, leaving the generator on top again.
    vm->pop(vm->stackTop - resultSlot);
    return -1;
  }
  // The result replaces the reserved null first, then whatever the run left above it is popped.
  assign_value(vm->stack.data[resultSlot], result.value);
  if (vm->stackTop > resultSlot + 1)
    vm->pop(vm->stackTop - resultSlot - 1);
  if (!pushResult)
    vm->popTop();
  return 0;
}

// ---------------------------------------------------------------------------
// Host references

void *svm_add_ref(SDVM *vm, const tagSDObject *handle)
{
  if (!is_refcounted(handle->type))
    return nullptr;
  vm->shared->hostRefs.addRef(*handle);
  // The entry is found again by its value; the object stands for it.
  return handle->pointer;
}

bool svm_release_ref(SDVM *vm, const tagSDObject *handle)
{
  // Values without a reference count were never entered by svm_add_ref, so there is nothing to
  // release and the answer is true.
  if (!is_refcounted(handle->type))
    return true;
  return vm->shared->hostRefs.release(*handle);
}

uint64_t svm_get_ref_count(SDVM *vm, const tagSDObject *handle)
{
  if (!is_refcounted(handle->type))
    return 0;
  return vm->shared->hostRefs.refCount(*handle);
}

// ---------------------------------------------------------------------------
// Release callbacks

void svm_set_release_callback(SDVM *vm, int64_t index, ReleaseHook hook)
{
  const tagSDObject &v = slot_at(vm, index);
  // Values of other types are ignored without an error.
  if (v.type == SDTYPE_CLASS)
    v.klass->releaseHook = hook;
  else if (v.type == SDTYPE_INSTANCE)
    v.instance->releaseHook = hook;
  else if (v.type == SDTYPE_USERDATA)
    v.userData->releaseHook = hook;
}

ReleaseHook svm_get_release_callback(SDVM *vm, int64_t index)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type == SDTYPE_CLASS)
    return v.klass->releaseHook;
  if (v.type == SDTYPE_INSTANCE)
    return v.instance->releaseHook;
  if (v.type == SDTYPE_USERDATA)
    return v.userData->releaseHook;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Closure streams

int64_t svm_write_closure(SDVM *vm, ClosureWriteFn write, void *user)
{
  const tagSDObject &top = *vm->top();
  if (top.type != SDTYPE_CLOSURE)
    return svm_raise_wrong_type(vm, "closure", top);
  // The closure is only read here and stays on the stack for the caller to pop.
  ValueRef closure(top);
  return write_closure_stream(vm, closure.value, user, write) ? 0 : -1;
}

int64_t svm_read_closure(SDVM *vm, ClosureReadFn read, void *user)
{
  ValueRef closure;
  // On failure nothing has been pushed, so the caller has nothing to pop.
  if (!read_closure_stream(vm, user, read, closure))
    return -1;
  svm_stack_room(vm, "svm_read_closure");
  vm->push(closure.value);
  return 0;
}
