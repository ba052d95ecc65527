// Argument holders and type checks shared by every native bound through the binding
// layer: a string argument kept alive by a host reference, and the wrong-type checks
// and messages, so that every module reports bad arguments with the same words.
#pragma once

#include "script/vm/svmApi.h"

#include <string>

namespace Sdbind
{
// The string conversion of one stack slot (honours "_tostring"), held by one host
// reference so the characters stay valid while the holder lives. When the conversion
// fails the holder is empty: null handle, "" and length 0.
class StringArg
{
public:
  StringArg(SDVM *vm, int64_t index);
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
