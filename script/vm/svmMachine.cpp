// Embedding interface: machines, hooks, errors, memory and call levels.
#include "script/vm/languageBits.h"
#include "script/vm/scriptWorld.h"
#include "script/vm/svmApi.h"
#include "script/vm/svmInternal.h"

#include <stdio.h>
#include <string.h>

namespace
{
constexpr int64_t TYPE_ERROR_BYTES = 100;
const char *const UNKNOWN_TYPE_NAME = "<unknown>";
const char *const VAR_TRACE_DISABLED = "vartrace is disabled - use build with SD_VAR_TRACE_ENABLED=1 option set";
const char *const UNKNOWN_NAME = "unknown";
const char *const NATIVE_SOURCE = "NATIVE";

// Runs a fresh VM's start-up: the base library when it has no friend.
bool init_new_vm(SDVM *vm, SDVM *friendVm, int64_t stackSize)
{
  if (!vm->init(friendVm, stackSize))
    return false;
  // Only a VM without a friend gets the base library here, and only once init has succeeded.
  if (!friendVm)
    return svm_install_base_lib(vm);
  return true;
}

const char *string_or_null(const tagSDObject &v)
{
  return v.type == SDTYPE_STRING ? v.string->chars : nullptr;
}
} // namespace

// The new VM is stored in rootVm before start-up runs, so destroying the world is the whole
// clean-up when init_new_vm fails. Both failure paths return null.
SDVM *svm_create_vm(int64_t initialStackSize)
{
  VmSharedState *ss = create_script_world(svm_base_delegate_lists());
  if (!ss)
    return nullptr;
  install_interpreter_seam();
  SDVM *vm = ss->make<SDVM>(ss);
  ss->rootVm.assign(make_object(SDTYPE_THREAD, vm));
  svm_heap_set_owner(ss->heap, vm);
  if (!init_new_vm(vm, nullptr, initialStackSize))
  {
    destroy_script_world(ss);
    return nullptr;
  }
  return vm;
}

SDVM *svm_create_thread(SDVM *vm, int64_t initialStackSize)
{
  SDVM *thread = vm->shared->make<SDVM>(vm->shared);
  // Holds a reference while start-up runs: on failure the thread is released on return, and on
  // success the push gives the parent's stack its own reference before this one ends. The returned
  // raw pointer is valid only while some reference to the thread remains.
  ValueRef hold(make_object(SDTYPE_THREAD, thread));
  if (!init_new_vm(thread, vm, initialStackSize))
    return nullptr;
  svm_stack_room(vm, "svm_create_thread");
  vm->push(hold.value);
  return thread;
}

// Tears down the whole shared state, not just the VM passed in, so a thread made from it must not
// be used afterwards. Null is accepted and does nothing.
void svm_destroy_vm(SDVM *vm)
{
  if (!vm)
    return;
  VmSharedState *ss = vm->shared;
  // The flag goes up before finalize so that strings released during teardown already meet it. The
  // world itself must go last, because finalize still works inside it.
  ss->strings.closing = true;
  if (ss->rootVm.value.type == SDTYPE_THREAD)
    ss->rootVm.value.thread->finalize();
  destroy_script_world(ss);
}

int64_t svm_get_vm_state(SDVM *vm)
{
  // Suspension is tested first, since a suspended VM can still hold call frames and would
  // otherwise be reported as running (1). With no frames the answer is 0.
  if (vm->suspended)
    return 2;
  return vm->frameCount > 0 ? 1 : 0;
}

int64_t svm_suspend_vm(SDVM *vm)
{
  return vm->suspend();
}

int64_t svm_wake_up_vm(SDVM *vm, bool useTopAsResult, bool pushResult, bool raiseError, bool throwError)
{
  if (!vm->suspended)
    return svm_raise_error(vm, "cannot resume a vm that is not running any code");
  // The suspended call's result slot, counted from the frame base, or -1 when the result is not
  // wanted. With stackBase 10 and target 3 the resume value goes to stack slot 13.
  int64_t target = vm->suspendedTarget;
  if (useTopAsResult)
  {
    if (target != -1)
      assign_value(vm->stack.data[vm->stackBase + target], *vm->top());
    // The top value is consumed even when there is no target for it.
    vm->popTop();
  }
  else if (target != -1)
    set_null(vm->stack.data[vm->stackBase + target]);
  ValueRef result;
  int kind = throwError ? EXEC_RESUME_THROW : EXEC_RESUME_VM;
  // debugHookFlag picks the interpreter loop, so the hook setters below must keep it in step with
  // the installed hook.
  bool ok = vm->debugHookFlag ? vm->executeWithHooks(make_null(), 0, 0, result.value, raiseError, kind)
                              : vm->execute(make_null(), 0, 0, result.value, raiseError, kind);
  if (!ok)
    return -1;
  if (pushResult)
  {
    svm_stack_room(vm, "svm_wake_up_vm");
    vm->push(result.value);
  }
  return 0;
}

bool svm_can_access_from_thread(SDVM *)
{
  return true;
}

// ---------------------------------------------------------------------------
// Hooks

namespace
{
bool is_callable_hook(const tagSDObject &v)
{
  // Null is accepted because it is how a hook is removed.
  return v.type == SDTYPE_CLOSURE || v.type == SDTYPE_NATIVECLOSURE || v.type == SDTYPE_NULL;
}
} // namespace

void svm_set_error_handler(SDVM *vm)
{
  // A value that cannot be a handler is left on the stack and the old handler stays; only an
  // accepted value is popped.
  if (!is_callable_hook(*vm->top()))
    return;
  vm->errorHandler.assign(*vm->top());
  vm->popTop();
}

tagSDObject svm_get_error_handler(SDVM *vm)
{
  return vm->errorHandler.value;
}

void svm_set_debug_hook(SDVM *vm)
{
  // This is a reference into the stack slot, so the pop must come after the last use of hook,
  // including the null test.
  const tagSDObject &hook = *vm->top();
  if (!is_callable_hook(hook))
    return;
  vm->scriptDebugHook.assign(hook);
  vm->nativeDebugHook = nullptr;
  vm->debugHookFlag = is_null(hook) ? 0 : 1;
  vm->popTop();
}

void svm_set_native_debug_hook(SDVM *vm, NativeDebugHook hook)
{
  // Script and native hooks replace each other: setting one clears the other, and the flag is 0
  // when neither is installed.
  vm->nativeDebugHook = hook;
  vm->scriptDebugHook.reset();
  vm->debugHookFlag = hook ? 1 : 0;
}

CallHook svm_set_call_hook(SDVM *vm, CallHook hook)
{
  CallHook old = vm->callHook;
  vm->callHook = hook;
  return old;
}

WatchdogHook svm_set_watchdog_hook(SDVM *vm, WatchdogHook hook)
{
  WatchdogHook old = vm->watchdogHook;
  vm->watchdogHook = hook;
  return old;
}

bool svm_kick_watchdog(SDVM *vm)
{
  return vm->watchdogHook ? vm->watchdogHook(vm, true) : false;
}

int64_t svm_set_watchdog_timeout(SDVM *vm, int64_t milliseconds)
{
  // The timeout is in the shared state and so applies to every VM that uses it, whereas the hook
  // called below belongs to this VM alone. Zero and negative values are stored as 0.
  int64_t old = int64_t(vm->shared->watchdogTimeout);
  vm->shared->watchdogTimeout = milliseconds > 0 ? uint32_t(milliseconds) : 0;
  if (vm->watchdogHook)
    vm->watchdogHook(vm, true);
  return old;
}

int64_t svm_set_call_depth_limit(SDVM *vm, int64_t frames)
{
  // A limit below 1 is refused and changes nothing; otherwise the previous limit is returned so
  // the caller can put it back.
  if (frames < 1)
    return -1;
  int64_t old = vm->callDepthLimit;
  vm->setCallDepthLimit(frames);
  return old;
}

int64_t svm_get_call_depth_limit(SDVM *vm)
{
  return vm->callDepthLimit;
}

void *svm_set_aux_hook_a(SDVM *vm, void *pointer)
{
  void *old = reinterpret_cast<void *>(vm->hostWords[1]);
  vm->hostWords[1] = reinterpret_cast<int64_t>(pointer);
  return old;
}

void *svm_set_aux_hook_b(SDVM *vm, void *pointer)
{
  void *old = reinterpret_cast<void *>(vm->hostWords[2]);
  vm->hostWords[2] = reinterpret_cast<int64_t>(pointer);
  return old;
}

void svm_set_host_pointer(SDVM *vm, void *pointer)
{
  vm->foreignPointer = pointer;
}

void *svm_get_host_pointer(SDVM *vm)
{
  return vm->foreignPointer;
}

void svm_set_vm_release_hook(SDVM *vm, ReleaseHook hook)
{
  vm->releaseHook = hook;
}

ReleaseHook svm_get_vm_release_hook(SDVM *vm)
{
  return vm->releaseHook;
}

void svm_set_shared_host_pointer(SDVM *vm, void *pointer)
{
  vm->shared->hostPointer = pointer;
}

void *svm_get_shared_host_pointer(SDVM *vm)
{
  return vm->shared->hostPointer;
}

void svm_set_shared_release_hook(SDVM *vm, ReleaseHook hook)
{
  vm->shared->releaseHook = hook;
}

ReleaseHook svm_get_shared_release_hook(SDVM *vm)
{
  return vm->shared->releaseHook;
}

void svm_set_print_functions(SDVM *vm, PrintFunction print, PrintFunction errorPrint)
{
  vm->shared->printFunction = print;
  vm->shared->errorFunction = errorPrint;
}

PrintFunction svm_get_print_function(SDVM *vm)
{
  return vm->shared->printFunction;
}

PrintFunction svm_get_error_function(SDVM *vm)
{
  return vm->shared->errorFunction;
}

void svm_set_compile_error_handler(SDVM *vm, CompileErrorHandler handler)
{
  vm->shared->compileErrorHandler = handler;
}

CompileErrorHandler svm_get_compile_error_handler(SDVM *vm)
{
  return vm->shared->compileErrorHandler;
}

void svm_set_diagnostic_callback(SDVM *vm, DiagnosticCallback callback)
{
  vm->shared->diagnosticCallback = callback;
}

void svm_set_notify_all_errors(SDVM *vm, bool on)
{
  vm->shared->notifyAllErrors = on;
}

void svm_enable_line_info(SDVM *vm, bool on)
{
  vm->shared->lineInfoEverywhere = on;
}

void svm_set_option_bits(SDVM *vm, uint64_t mask, bool on)
{
  // With options 0101 and mask 0011 in binary, switching on gives 0111 and switching off gives
  // 0100.
  if (on)
    vm->shared->compilerOptions |= mask;
  else
    vm->shared->compilerOptions &= ~mask;
}

bool svm_has_option_bits(SDVM *vm, uint64_t mask)
{
  // One set bit of the mask is enough: options 2 with mask 6 gives true.
  return (vm->shared->compilerOptions & mask) != 0;
}

uint64_t svm_set_default_lang_bit10(SDVM *vm, bool on)
{
  if (on)
    vm->shared->languageFeatures |= LANG_FORBID_GLOBAL_CONST_REDECLARE;
  else
    vm->shared->languageFeatures &= ~LANG_FORBID_GLOBAL_CONST_REDECLARE;
  return vm->shared->languageFeatures;
}

// ---------------------------------------------------------------------------
// Errors

int64_t svm_raise_error(SDVM *vm, const char *text)
{
  vm->lastError.assign(make_string(vm->shared, text ? text : ""));
  // The fixed -1 lets a native function raise the error and report failure in a single return
  // statement.
  return -1;
}

int64_t svm_raise_type_error(SDVM *vm, uint32_t type)
{
  // The same constant sizes the request and bounds snprintf, so a long type name is cut: the fixed
  // text takes 16 characters, leaving 83 and the terminator.
  char *buf = static_cast<char *>(vm->shared->getScratchPad(TYPE_ERROR_BYTES));
  snprintf(buf, size_t(TYPE_ERROR_BYTES), "unexpected type %s", svm_get_type_name(type));
  vm->lastError.assign(make_string(vm->shared, buf));
  return -1;
}

void svm_raise_param_type_error(SDVM *vm, int64_t parameter, int64_t expectedMask, uint32_t actualType)
{
  vm->raiseParamTypeError(parameter, expectedMask, actualType);
}

int64_t svm_raise_top(SDVM *vm)
{
  vm->lastError.assign(*vm->top());
  vm->popTop();
  return -1;
}

void svm_clear_error(SDVM *vm)
{
  vm->lastError.reset();
}

void svm_push_last_error(SDVM *vm)
{
  svm_stack_room(vm, "svm_push_last_error");
  vm->push(vm->lastError.value);
}

const char *svm_get_type_name(uint32_t type)
{
  const char *name = type_name_of(type);
  return name ? name : UNKNOWN_TYPE_NAME;
}

bool svm_get_var_trace(SDVM *, const tagSDObject *, const tagSDObject *, char *buffer, int64_t bufferLength)
{
  if (!buffer || bufferLength <= 0)
    return false;
  // A 10-byte buffer gets the first 9 characters and a terminator. The function returns false even
  // when the text was written.
  size_t n = strlen(VAR_TRACE_DISABLED);
  if (n > size_t(bufferLength - 1))
    n = size_t(bufferLength - 1);
  memcpy(buffer, VAR_TRACE_DISABLED, n);
  buffer[n] = 0;
  buffer[bufferLength - 1] = 0;
  return false;
}

// ---------------------------------------------------------------------------
// Memory

void *svm_get_scratch_buffer(SDVM *vm, int64_t size)
{
  return vm->shared->getScratchPad(size);
}

int64_t svm_collect_garbage(SDVM *vm)
{
  return vm->shared->collectGarbage(vm);
}

int64_t svm_resurrect_unreachable(SDVM *vm)
{
  ValueRef array;
  vm->shared->resurrectUnreachable(vm, array);
  svm_stack_room(vm, "svm_resurrect_unreachable");
  vm->push(array.value);
  return 0;
}

VmHeap *svm_get_heap(SDVM *vm)
{
  return vm->shared->heap;
}

void *svm_alloc(VmHeap *heap, uint64_t size)
{
  return svm_heap_alloc(heap, size);
}

void *svm_realloc(VmHeap *heap, void *pointer, uint64_t oldSize, uint64_t newSize)
{
  return svm_heap_realloc(heap, pointer, oldSize, newSize);
}

void svm_free(VmHeap *heap, void *pointer, uint64_t size)
{
  svm_heap_free(heap, pointer, size);
}

// ---------------------------------------------------------------------------
// Call levels

int64_t svm_get_stack_info(SDVM *vm, int64_t level, StackInfo *out)
{
  if (level < 0 || level >= vm->frameCount)
    return -1;
  *out = StackInfo{nullptr, nullptr, 0};
  // Level 0 is the innermost call: with 3 frames, level 0 reads frames[2] and level 2 reads
  // frames[0], while level 3 was refused above with out untouched.
  const CallFrame &f = vm->frames[vm->frameCount - 1 - level];
  if (f.closure.type == SDTYPE_NATIVECLOSURE)
  {
    const char *name = string_or_null(f.closure.nativeClosure->name.value);
    out->functionName = name ? name : UNKNOWN_NAME;
    out->sourceName = NATIVE_SOURCE;
    out->line = -1;
    return 0;
  }
  if (f.closure.type != SDTYPE_CLOSURE)
    return 0;
  const SDFunctionProto *p = f.closure.closure->proto;
  out->functionName = string_or_null(p->name.value);
  out->sourceName = string_or_null(p->sourceName.value);
  // Without an instruction pointer the line stays at the 0 set above; otherwise lineOf looks up
  // the offset from the first instruction.
  if (f.ip)
    out->line = p->lineOf(f.ip - p->instructions, nullptr, nullptr);
  return 0;
}

int64_t svm_get_frame_function_info(SDVM *vm, int64_t level, FunctionInfo *out)
{
  // Bad levels and native frames raise the same error here, whereas svm_get_stack_info returns a
  // bare -1 for the first and describes the second.
  if (level < 0 || level >= vm->frameCount)
    return svm_raise_error(vm, "the object is not a closure");
  const CallFrame &f = vm->frames[vm->frameCount - 1 - level];
  if (f.closure.type != SDTYPE_CLOSURE)
    return svm_raise_error(vm, "the object is not a closure");
  SDFunctionProto *p = f.closure.closure->proto;
  const char *name = string_or_null(p->name.value);
  const char *source = string_or_null(p->sourceName.value);
  out->proto = p;
  out->functionName = name ? name : UNKNOWN_NAME;
  out->sourceName = source ? source : UNKNOWN_NAME;
  out->firstLine = 0;
  if (p->lineInfoCount)
  {
    // The line info starts with a 32-bit header holding the first line and a format flag. memcpy
    // avoids an unaligned read of the byte data, and the flag is masked off to leave the line.
    uint32_t header;
    memcpy(&header, p->lineInfo, sizeof(header));
    out->firstLine = int64_t(header & ~linetable::COMPACT_BIT);
  }
  return 0;
}
