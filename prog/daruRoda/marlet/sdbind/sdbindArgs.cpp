#include "prog/daruRoda/marlet/sdbind/sdbindArgs.h"

#include "prog/engine/memory/memAlloc.h"

#include <math.h>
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
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (n > 0)
  {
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
    svm_get_handle(vm, -1, &handle);
    svm_add_ref(vm, &handle);
    svm_get_string_with_length(vm, -1, &chars, &length);
  }
  svm_set_top(vm, top);
}

StringArg::StringArg(SDVM *machine, const tagSDObject &value) : vm(machine)
{
  if (!vm)
    return; // a holder without a VM converts to the empty text
  int64_t top = svm_get_top(vm);
  svm_push_handle(vm, &value);
  if (svm_push_as_string(vm, -1) >= 0 && svm_get_type(vm, -1) == SDTYPE_STRING)
  {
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

int32_t float_to_int32(float value)
{
  // -2^31 and 2^31 are exact floats; NaN fails both comparisons.
  if (!(value >= -2147483648.0f && value < 2147483648.0f))
    return INT32_MIN;
  return int32_t(value);
}

int32_t read_int32(SDVM *vm, int64_t index)
{
  tagSDObject v;
  svm_get_handle(vm, index, &v);
  switch (v.type)
  {
  case SDTYPE_FLOAT: return float_to_int32(float_value(v));
  case SDTYPE_INTEGER: return int32_t(uint32_t(uint64_t(v.integer)));
  case SDTYPE_BOOL: return v.raw ? 1 : 0;
  default: return 0;
  }
}

float read_float(SDVM *vm, int64_t index)
{
  tagSDObject v;
  svm_get_handle(vm, index, &v);
  switch (v.type)
  {
  case SDTYPE_FLOAT: return float_value(v);
  case SDTYPE_INTEGER: return float(v.integer);
  case SDTYPE_BOOL: return v.raw ? 1.0f : 0.0f;
  default: return 0.0f;
  }
}

double read_double(SDVM *vm, int64_t index)
{
  tagSDObject v;
  svm_get_handle(vm, index, &v);
  switch (v.type)
  {
  case SDTYPE_FLOAT: return double(float_value(v));
  case SDTYPE_INTEGER: return double(v.integer);
  case SDTYPE_BOOL: return v.raw ? 1.0 : 0.0;
  default: return 0.0;
  }
}

bool read_truth(SDVM *vm, int64_t index)
{
  int64_t truth = 0;
  svm_get_truth(vm, index, &truth);
  return truth != 0;
}

std::pair<int32_t, int32_t> read_int_pair(SDVM *vm, int64_t index)
{
  if (index < 0)
    index = svm_get_top(vm) + index + 1;
  return {read_int32(vm, index), read_int32(vm, index + 1)};
}

char *read_string_copy(SDVM *vm, int64_t index)
{
  StringArg text(vm, index);
  return strdup_with_allocator(text.handle.type == SDTYPE_STRING ? text.chars : "n/a", string_heap);
}

bool check_int_arg(SDVM *vm, int64_t index)
{
  if (is_numeric(svm_get_type(vm, index)))
    return true;
  return raise_wrong_argument_type(vm, index, "integer");
}

bool check_float_arg(SDVM *vm, int64_t index)
{
  if (is_numeric(svm_get_type(vm, index)))
    return true;
  return raise_wrong_argument_type(vm, index, "float");
}

bool check_array_arg(SDVM *vm, int64_t index)
{
  uint32_t type = svm_get_type(vm, index);
  if (type == SDTYPE_ARRAY || type == SDTYPE_NULL)
    return true;
  return raise_wrong_argument_type(vm, index, "array");
}

bool check_closure_arg(SDVM *vm, int64_t index)
{
  uint32_t type = svm_get_type(vm, index);
  if (type == SDTYPE_CLOSURE || type == SDTYPE_NATIVECLOSURE || type == SDTYPE_CLASS || type == SDTYPE_NULL)
    return true;
  return raise_wrong_argument_type(vm, index, "closure");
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
