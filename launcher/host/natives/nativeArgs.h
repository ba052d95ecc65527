// Argument reading and registration shared by the version and content natives, with the
// binding layer's rules: a text parameter must hold a string, an integer one a number
// (a float truncated, then narrowed to 32 bits), a bool takes any value by its truth,
// and an "any" parameter is taken as it is. A failed check has raised the script error
// and the native returns its result.
#pragma once

#include <stdint.h>

#include <string>

#include "prog/daruRoda/marlet/bindMarletEx/sdbindArgs.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "script/vm/svmApi.h"

namespace nativeargs
{
// The string at index; false (error raised) for any other type.
inline bool text(SDVM *vm, int64_t index, std::string &out)
{
  if (!Sdbind::check_string_arg(vm, index))
    return false;
  const char *chars = "";
  int64_t length = 0;
  svm_get_string_with_length(vm, index, &chars, &length);
  out.assign(chars, size_t(length));
  return true;
}

inline bool integer(SDVM *vm, int64_t index, int32_t &out)
{
  if (!Sdbind::check_int_arg(vm, index))
    return false;
  int64_t value = 0;
  svm_get_int(vm, index, &value);
  out = int32_t(value);
  return true;
}

inline bool truth(SDVM *vm, int64_t index)
{
  int64_t value = 0;
  svm_get_truth(vm, index, &value);
  return value != 0;
}

inline Sdbind::Object value(SDVM *vm, int64_t index)
{
  return Sdbind::Object::fromStack(vm, index);
}

inline bool isClosure(const Sdbind::Object &v)
{
  return v.getType() == SDTYPE_CLOSURE || v.getType() == SDTYPE_NATIVECLOSURE;
}

// The value converted to text ("_tostring" honoured); empty when that fails.
inline std::string toText(const Sdbind::Object &v)
{
  Sdbind::StringArg s = v.toStringArg();
  return std::string(s.chars, size_t(s.length));
}

// Results: each pushes one value and answers 1 (the native returns it).
inline int64_t returnBool(SDVM *vm, bool b)
{
  svm_push_bool(vm, b);
  return 1;
}
inline int64_t returnInt(SDVM *vm, int64_t i)
{
  svm_push_int(vm, i);
  return 1;
}
inline int64_t returnText(SDVM *vm, const std::string &t)
{
  svm_push_string(vm, t.data(), int64_t(t.size()));
  return 1;
}

// Sets a native closure of that name, taking exactly params values with `this`, as a
// slot of the root table.
inline void addRootNative(SDVM *vm, const char *name, NativeFunction function, int64_t params)
{
  svm_push_root_table(vm);
  svm_push_string(vm, name, -1);
  svm_create_native_closure(vm, function, 0);
  svm_set_native_arg_check(vm, params, nullptr);
  svm_set_native_closure_name(vm, -1, name);
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
}
} // namespace nativeargs
