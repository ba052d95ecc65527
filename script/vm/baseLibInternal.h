// What the base library's files share: argument access, the frozen check, the callback
// protocol and the registration lists of the built-in type classes.
#pragma once

#include "script/vm/svmApi.h"
#include "script/vm/svmInternal.h"

namespace baselib
{
// Results of a native.
inline constexpr int64_t RESULT = 1;
inline constexpr int64_t NO_RESULT = 0;
inline constexpr int64_t FAILED = -1;

inline tagSDObject &arg(SDVM *vm, int64_t i)
{
  return svm_slot(vm, i);
}
inline int64_t arg_count(SDVM *vm)
{
  return svm_get_top(vm);
}
inline int64_t push(SDVM *vm, const tagSDObject &v)
{
  svm_stack_room(vm, "base library result");
  vm->push(v);
  return RESULT;
}

// Fails with "Cannot modify immutable object" when `this` is a frozen reference.
bool refuse_frozen(SDVM *vm);

// A number argument as an integer (floats toward zero); false for other types.
bool number_arg(const tagSDObject &v, int64_t &out);

// The callback protocol: P of the callback (counting `this`), the count of step values
// passed (1-3, reduce 2-4), and one call with the raise-error flag on.
int64_t callback_values(const tagSDObject &callback, bool reduce);
bool call_callback(SDVM *vm, const tagSDObject &callback, const tagSDObject *values, int64_t count, ValueRef &result);

// The array constructor shared with the global array().
int64_t array_constructor(SDVM *vm);
// Slice bounds by the array rules: false when the result is empty.
bool slice_bounds(SDVM *vm, int64_t length, int64_t &start, int64_t &end);

// The function-information table of a function value, pushed; false when it is none.
bool push_function_info(SDVM *vm, const tagSDObject &fn);

// Registration lists.
extern const NativeRegistration TABLE_METHODS[];
extern const NativeRegistration ARRAY_METHODS[];
extern const NativeRegistration STRING_METHODS[];
extern const NativeRegistration NULL_METHODS[];
extern const NativeRegistration INTEGER_METHODS[];
extern const NativeRegistration FLOAT_METHODS[];
extern const NativeRegistration BOOL_METHODS[];
extern const NativeRegistration FUNCTION_METHODS[];
extern const NativeRegistration GENERATOR_METHODS[];
extern const NativeRegistration THREAD_METHODS[];
extern const NativeRegistration CLASS_METHODS[];
extern const NativeRegistration INSTANCE_METHODS[];
extern const NativeRegistration WEAKREF_METHODS[];
extern const NativeRegistration USERDATA_METHODS[];

// Methods shared between the classes.
int64_t m_len(SDVM *vm);
int64_t m_weakref(SDVM *vm);
int64_t m_tostring(SDVM *vm);
int64_t m_clone(SDVM *vm);
int64_t m_is_frozen(SDVM *vm);
int64_t m_rawget(SDVM *vm);
int64_t m_rawset(SDVM *vm);
int64_t m_rawin(SDVM *vm);
int64_t m_hasindex(SDVM *vm);
int64_t m_update(SDVM *vm);
int64_t m_merge(SDVM *vm);
int64_t m_swap(SDVM *vm);
int64_t m_getfuncinfos(SDVM *vm);
} // namespace baselib
