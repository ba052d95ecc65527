// Stack-free calls on script values held as handles: describe a function, read numbers
// out of an array, look a key up, test truth, compare, and reach a user-data payload.
// None pushes anything or adds a host reference; only the comparison raises an error.
#pragma once

#include "script/vm/sdVM.h"

struct HandleFunctionInfo
{
  const void *functionId; // the closure's prototype or the native's host function
  const char *name;
  const char *source; // "native" for a native closure
  int64_t line;       // the function's first line, -1 for a native closure
};

int64_t svm_get_handle_function_info(tagSDObject handle, HandleFunctionInfo *out);
int64_t svm_read_array_floats(tagSDObject handle, int32_t first, int32_t count, float *out);
int32_t svm_get_array_int(tagSDObject handle, int32_t index, int32_t defaultValue);
float svm_get_array_float(tagSDObject handle, int32_t index, float defaultValue);
// The value is borrowed; the out handle is null when nothing was found (result -1).
int64_t svm_get_handle_member(SDVM *vm, const tagSDObject *object, const tagSDObject *key, tagSDObject *out,
                              uint32_t accessFlags);
int64_t svm_get_handle_truth(const tagSDObject *handle);
bool svm_compare_handle_values(SDVM *vm, const tagSDObject *a, const tagSDObject *b, int64_t *out);
bool svm_handles_equal(SDVM *vm, const tagSDObject *a, const tagSDObject *b);
bool svm_handles_equal_deep(const tagSDObject *a, const tagSDObject *b, int32_t depth);
int64_t svm_get_handle_user_data(const tagSDObject *handle, void **payload, uint64_t *typeTag);
