// Argument holders and type checks shared by every native bound through the binding
// layer: a string argument kept alive by a host reference, and the wrong-type checks
// and messages, so that every module reports bad arguments with the same words.
#pragma once

#include "script/vm/svmApi.h"

#include <stdint.h>

#include <string>
#include <utility>

namespace Sdbind
{
// The string conversion of one stack slot (honours "_tostring"), held by one host
// reference so the characters stay valid while the holder lives. When the conversion
// fails the holder is empty: null handle, "" and length 0.
class StringArg
{
public:
  StringArg(SDVM *vm, int64_t index);
  // The string conversion of a held value (pushed, converted, popped).
  StringArg(SDVM *vm, const tagSDObject &value);
  ~StringArg() { reset(); }
  StringArg(const StringArg &) = delete;
  StringArg &operator=(const StringArg &) = delete;

  void reset();

  tagSDObject handle{};
  SDVM *vm = nullptr;
  const char *chars = "";
  int64_t length = 0;
};

// Two string arguments from consecutive slots.
struct StringArgPair
{
  StringArgPair(SDVM *vm, int64_t index) : first(vm, index), second(vm, index + 1) {}
  ~StringArgPair() { second.reset(); }

  StringArg first;
  StringArg second;
};

// The scalar conversions every adapter, pack and member setter shares; the slot's type
// decides. A float outside the 32-bit range, or NaN, becomes -2147483648: never a C++ cast
// of a value the target cannot hold.
int32_t float_to_int32(float value);
// Float truncated toward zero, integer's low 32 bits, bool 0 or 1, any other type 0.
int32_t read_int32(SDVM *vm, int64_t index);
// Float as is, integer converted, bool 0 or 1, any other type 0.
float read_float(SDVM *vm, int64_t index);
// Float widened, integer converted, bool 0 or 1, any other type 0.
double read_double(SDVM *vm, int64_t index);
// The VM's truth of the slot (null, false, 0 and 0.0 are false).
bool read_truth(SDVM *vm, int64_t index);

// A string argument and the value after it.
struct StringIntArgs
{
  StringIntArgs(SDVM *vm, int64_t index) : text(vm, index), value(read_int32(vm, index + 1)) {}
  StringArg text;
  int32_t value;
};
struct StringBoolArgs
{
  StringBoolArgs(SDVM *vm, int64_t index) : text(vm, index), value(read_truth(vm, index + 1)) {}
  StringArg text;
  bool value;
};
struct StringFloatArgs
{
  StringFloatArgs(SDVM *vm, int64_t index) : text(vm, index), value(read_float(vm, index + 1)) {}
  StringArg text;
  float value;
};

// Two 32-bit integers from slots index and index + 1 by the integer rule.
std::pair<int32_t, int32_t> read_int_pair(SDVM *vm, int64_t index);
// An owned copy (on string_heap; release with free_string_copy) of the slot's text,
// "_tostring" honoured; "n/a" when the slot cannot be converted. The stack is unchanged.
char *read_string_copy(SDVM *vm, int64_t index);

// Each check accepts what its comment says; otherwise it raises "Wrong argument type,
// expected '<kind>', got '<type>'" and returns false.
// An integer or a float ("integer").
bool check_int_arg(SDVM *vm, int64_t index);
// An integer or a float ("float").
bool check_float_arg(SDVM *vm, int64_t index);
// An array or null ("array").
bool check_array_arg(SDVM *vm, int64_t index);
// A closure, a native closure, a class or null ("closure").
bool check_closure_arg(SDVM *vm, int64_t index);

// The typeof text of a slot ("_typeof" honoured), or "unknown"; leaves the stack as it was.
std::string type_name_of_slot(SDVM *vm, int64_t index);

// True when the slot holds a string; otherwise raises "Wrong argument type, expected
// 'string', got '<type>'" and returns false. No conversion is attempted.
bool check_string_arg(SDVM *vm, int64_t index);

// "Wrong argument type, expected '<expected>', got '<type>'" raised as the VM's error.
// Always false, so a check can return it.
bool raise_wrong_argument_type(SDVM *vm, int64_t index, const char *expected);

// "wrong type (<expected> expected, got <type>)"; raises nothing.
std::string make_wrong_type_message(SDVM *vm, int64_t index, const char *expected);
} // namespace Sdbind
