/*
 * Holds script strings for native code and words the errors for arguments of the wrong type. Both
 * error texts take the type name from type_name_of_slot and are built by format_full, so a long
 * class name is not cut off.
 */
#include "prog/daruRoda/marlet/bindMarletEx/sdbindArgs.h"

#include <stdarg.h>
#include <stdio.h>

namespace Sdbind
{
namespace
{
const char WRONG_ARGUMENT_TYPE[] = "Wrong argument type, expected '%s', got '%s'";
const char WRONG_TYPE[] = "wrong type (%s expected, got %s)";
const char UNKNOWN_TYPE[] = "unknown";

// Formats in full: once to learn the length, once into a string of that size.
std::string format_full(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  // The measuring vsnprintf uses up args, so the writing pass needs its own copy, taken
  // beforehand.
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (n > 0)
  {
    // One extra byte takes the terminator: for "abc" n is 3, the buffer is 4 and is then trimmed
    // to 3.
    text.resize(size_t(n) + 1);
    vsnprintf(text.data(), text.size(), format, again);
    text.resize(size_t(n));
  }
  va_end(again);
  return text;
}
} // namespace

StringArg::StringArg(SDVM *machine, int64_t index) : vm(machine)
{
  int64_t top = svm_get_top(vm);
  if (svm_push_as_string(vm, index) >= 0 && svm_get_type(vm, -1) == SDTYPE_STRING)
  {
    // The reference must be taken before svm_set_top drops the converted string, or chars could
    // dangle.
    svm_get_handle(vm, -1, &handle);
    svm_add_ref(vm, &handle);
    svm_get_string_with_length(vm, -1, &chars, &length);
  }
  svm_set_top(vm, top);
}

void StringArg::reset()
{
  if (vm && handle.type != SDTYPE_NULL)
    svm_release_ref(vm, &handle);
  // Clearing the handle makes a second reset harmless; StringArgPair resets its second member
  // before that member's destructor does.
  handle = tagSDObject{};
  chars = "";
  length = 0;
}

std::string type_name_of_slot(SDVM *vm, int64_t index)
{
  int64_t top = svm_get_top(vm);
  std::string name = UNKNOWN_TYPE;
  if (svm_push_type_of(vm, index) >= 0 && svm_push_as_string(vm, -1) >= 0)
  {
    const char *text = nullptr;
    int64_t length = 0;
    if (svm_get_type(vm, -1) == SDTYPE_STRING && svm_get_string_with_length(vm, -1, &text, &length) >= 0)
      name.assign(text, size_t(length));
  }
  svm_set_top(vm, top);
  return name;
}

bool check_string_arg(SDVM *vm, int64_t index)
{
  if (svm_get_type(vm, index) == SDTYPE_STRING)
    return true;
  return raise_wrong_argument_type(vm, index, "string");
}

bool raise_wrong_argument_type(SDVM *vm, int64_t index, const char *expected)
{
  std::string text = format_full(WRONG_ARGUMENT_TYPE, expected, type_name_of_slot(vm, index).c_str());
  svm_raise_error(vm, text.c_str());
  return false;
}

std::string make_wrong_type_message(SDVM *vm, int64_t index, const char *expected)
{
  return format_full(WRONG_TYPE, expected, type_name_of_slot(vm, index).c_str());
}
} // namespace Sdbind
