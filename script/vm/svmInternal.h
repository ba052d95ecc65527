// What the embedding interface's files share: index resolution, the checked room for
// pushes, and the base library's entry points that machine creation calls.
#pragma once

#include "script/vm/sdVM.h"

// The absolute stack slot of an interface index (negative: from the top; positive:
// from the frame base, 1 = first value of the frame).
inline int64_t svm_abs_index(const SDVM *vm, int64_t index)
{
  return index < 0 ? vm->stackTop + index : vm->stackBase + index - 1;
}
inline tagSDObject &svm_slot(SDVM *vm, int64_t index)
{
  return vm->stack.data[svm_abs_index(vm, index)];
}

// Stops with a fatal error naming the operation when one more push would write past
// the stack: callers must reserve room, and a silent overrun corrupts the heap.
void svm_stack_room(SDVM *vm, const char *operation, int64_t count = 1);

// Raises "wrong argument type, expected '%s' got '%.50s'".
int64_t svm_raise_wrong_type(SDVM *vm, const char *expected, const tagSDObject &got);

// The base library: the delegate registration lists for the shared state and the global
// functions installed into a new root table.
const NativeRegistration *const *svm_base_delegate_lists();
// (svm_install_base_lib in svmApi.h installs the globals.)
