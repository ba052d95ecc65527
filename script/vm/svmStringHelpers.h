// The string workers shared by the string type's built-in methods (string at stack
// index 1) and the string library's free functions (string at index 2), and the worker
// behind deduplicate_object. Each string worker reads its string at index i and further
// arguments at i+1 and i+2; it pushes one result and returns 1, or returns the failure
// result of svm_raise_error. Argument types are checked by the callers' declarations.
#pragma once

#include <stdint.h>

class SDVM;

int64_t strlib_strip(SDVM *vm, int64_t i);
int64_t strlib_lstrip(SDVM *vm, int64_t i);
int64_t strlib_rstrip(SDVM *vm, int64_t i);
// Separators are single bytes; an optional bool at i+2 skips empty pieces.
int64_t strlib_split_by_chars(SDVM *vm, int64_t i);
int64_t strlib_escape(SDVM *vm, int64_t i);
int64_t strlib_startswith(SDVM *vm, int64_t i);
int64_t strlib_endswith(SDVM *vm, int64_t i);

// A string worker as a native function whose string is at stack index `at`: 1 for the
// string type's methods, 2 for the library's free functions.
template <int64_t (*worker)(SDVM *, int64_t), int64_t at> int64_t strlib_native(SDVM *vm)
{
  return worker(vm, at);
}

// The scratch size escape needs for a string of `length` bytes (four bytes per byte and
// the terminator, in 64 bits); false when the scratch buffer cannot be that large.
bool strlib_escape_size(int64_t length, int64_t &size);
// The largest scratch buffer escape asks for.
inline constexpr int64_t STRLIB_ESCAPE_SCRATCH_LIMIT = int64_t(1) << 31;

// How deep deduplicate_object follows containers inside containers before it stops
// with an error (the walk recurses on the machine stack).
inline constexpr int64_t SVM_DEDUP_MAX_DEPTH = 1000;
