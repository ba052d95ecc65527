/*
 * Copies script values from one machine's stack to another's, and calls a function of another
 * machine with copied arguments and a copied result. Scalars and strings are pushed directly,
 * blobs are copied byte for byte, and arrays and tables are rebuilt by recursion; classes and
 * other instances arrive as plain tables. Functions and other types can't cross and fail with a
 * message. Both stacks are worked by index, so the code notes a stack top and returns to it around
 * its steps.
 */
#include "prog/daruRoda/marlet/http/copyValue.h"

#include "script/stdlib/sdStream.h"

#include <stdio.h>
#include <string.h>

namespace
{
void set_error(std::string *error, const std::string &text)
{
  if (error)
    *error = text;
}

// Turns a top-relative index into a fixed one: with a top of 5, -1 becomes 5. Pushes onto the
// source during the copy would otherwise shift what the index means.
int64_t absolute(SDVM *vm, int64_t index)
{
  return index < 0 ? svm_get_top(vm) + index + 1 : index;
}
} // namespace

// Once the thread checks pass, one value is left on the destination whatever happens: the copy, a
// container missing its failed parts, or null. The source's top ends where it was.
bool copy_value_to_vm_impl(SDVM *source, int64_t index, SDVM *destination, uint32_t depth, std::string *error)
{
  if (!svm_can_access_from_thread(source))
  {
    set_error(error, "Can't access source VM from this thread");
    return false;
  }
  if (!svm_can_access_from_thread(destination))
  {
    set_error(error, "Can't access destination VM from this thread");
    return false;
  }
  // Cleared by the outermost call only, so a later sibling's copy does not wipe a nested failure's
  // message.
  if (depth == 0 && error)
    error->clear();
  // Kept for the type error's text, which shows the index as passed: a bad array element is
  // reported as obj #-1.
  int64_t given = index;
  index = absolute(source, index);
  uint32_t type = svm_get_type(source, index);
  switch (type)
  {
  case SDTYPE_NULL: svm_push_null(destination); return true;
  case SDTYPE_BOOL:
  {
    int64_t b = 0;
    svm_get_bool(source, index, &b);
    svm_push_bool(destination, b);
    return true;
  }
  case SDTYPE_INTEGER:
  {
    int64_t i = 0;
    svm_get_int(source, index, &i);
    svm_push_int(destination, i);
    return true;
  }
  case SDTYPE_FLOAT:
  {
    float f = 0;
    svm_get_float(source, index, &f);
    svm_push_float(destination, f);
    return true;
  }
  case SDTYPE_STRING:
  {
    // With its length: a zero byte inside a string is part of it.
    const char *text = nullptr;
    int64_t length = 0;
    svm_get_string_with_length(source, index, &text, &length);
    svm_push_string(destination, text ? text : "", text ? length : 0);
    return true;
  }
  default: break;
  }
  bool container = type == SDTYPE_ARRAY || type == SDTYPE_TABLE || type == SDTYPE_CLASS || type == SDTYPE_INSTANCE;
  // Only containers count against the limit, as scalars can't recurse. Without it, a table that
  // holds itself would recurse until the native stack ran out.
  if (container && depth >= COPY_VALUE_MAX_DEPTH)
  {
    char text[128];
    snprintf(text, sizeof(text), "Nesting deeper than %u levels at obj #%d (a value that holds itself?)", COPY_VALUE_MAX_DEPTH,
             int(index));
    set_error(error, text);
    svm_push_null(destination);
    return false;
  }
  if (type == SDTYPE_ARRAY)
  {
    int64_t n = svm_get_size(source, index);
    svm_create_array(destination, int32_t(n));
    int64_t target = svm_get_top(destination);
    bool ok = true;
    for (int64_t i = 0; i < n; i++)
    {
      int64_t sourceTop = svm_get_top(source);
      svm_push_int(source, i);
      if (svm_get_slot_raw(source, index) != 0)
      {
        svm_set_top(source, sourceTop);
        continue;
      }
      svm_push_int(destination, i);
      // The call stands before `&& ok`, so the remaining elements are still copied after a
      // failure. A failed element is stored as null, which keeps the others at their indexes.
      ok = copy_value_to_vm_impl(source, -1, destination, depth + 1, error) && ok;
      if (svm_set_slot_raw(destination, target) != 0)
        svm_set_top(destination, target);
      svm_set_top(source, sourceTop);
    }
    return ok;
  }
  if (type == SDTYPE_INSTANCE)
  {
    void *bytes = nullptr;
    if (svmstd_get_blob_data(source, index, &bytes) >= 0)
    {
      int64_t size = svmstd_get_blob_size(source, index);
      void *copy = svmstd_create_blob(destination, size);
      if (!copy)
      {
        set_error(error, "Failed to create blob");
        svm_push_null(destination);
        return false;
      }
      if (size > 0)
        memcpy(copy, bytes, size_t(size));
      return true;
    }
    // Not a blob: the failed probe's error is cleared and the instance is copied below like a
    // table.
    svm_clear_error(source);
  }
  if (container)
  {
    svm_create_table(destination);
    int64_t target = svm_get_top(destination);
    int64_t sourceTop = svm_get_top(source);
    bool ok = true;
    // The null is the iterator's start. Each round puts a key and a value above it, and popping
    // two leaves the iterator for the next round.
    svm_push_null(source);
    while (svm_iterate_next(source, index) == 0)
    {
      // The value is copied even when the key failed, and the value's index -1 still holds because
      // copying the key restores the source's top. Unlike array elements, an entry with a failed
      // half is left out.
      bool keyOk = copy_value_to_vm_impl(source, -2, destination, depth + 1, error);
      bool valueOk = copy_value_to_vm_impl(source, -1, destination, depth + 1, error);
      if (keyOk && valueOk)
      {
        if (svm_set_slot_raw(destination, target) != 0)
          svm_clear_error(destination);
      }
      else
        ok = false;
      svm_set_top(destination, target);
      svm_pop(source, 2);
    }
    svm_clear_error(source);
    svm_set_top(source, sourceTop);
    return ok;
  }
  char text[128];
  snprintf(text, sizeof(text), "Unexpected obj #%d type %X (depth: %d)", int(given), type, int(depth));
  set_error(error, text);
  svm_push_null(destination);
  return false;
}

bool copy_value_to_vm(SDVM *source, int64_t index, SDVM *destination, std::string *error)
{
  return copy_value_to_vm_impl(source, index, destination, 0, error);
}

// Expects the function's name, or an array of names leading to it, in the caller's slot 2 and the
// arguments from slot 3. A path that can't be followed gives null, while a failed copy or call
// raises in the caller.
int64_t call_function_in_vm(SDVM *caller, SDVM *target, const tagSDObject *value)
{
  int64_t targetTop = svm_get_top(target);
  svm_push_handle(target, value);
  auto give_null = [&]
  {
    svm_set_top(target, targetTop);
    svm_push_null(caller);
    return int64_t(1);
  };
  // Looks the name up in the value on top of the target's stack and leaves the result above it.
  // For the path ["a", "b"] the stack ends as root, a, b, so the function's holder lies just below
  // it.
  auto lookup = [&](int64_t nameIndex)
  {
    const char *name = nullptr;
    int64_t length = 0;
    if (svm_get_string_with_length(caller, nameIndex, &name, &length) < 0)
      return false;
    svm_push_string(target, name, length);
    if (svm_get_slot(target, -2) != 0)
    {
      svm_clear_error(target);
      return false;
    }
    return true;
  };
  uint32_t pathType = svm_get_type(caller, 2);
  if (pathType == SDTYPE_STRING)
  {
    if (!lookup(2))
      return give_null();
  }
  else if (pathType == SDTYPE_ARRAY)
  {
    int64_t n = svm_get_size(caller, 2);
    for (int64_t i = 0; i < n; i++)
    {
      int64_t top = svm_get_top(caller);
      svm_push_int(caller, i);
      bool ok = svm_get_slot_raw(caller, 2) == 0 && lookup(-1);
      svm_set_top(caller, top);
      if (!ok)
        return give_null();
    }
  }
  else
    return give_null();
  if (svm_get_type(target, -1) != SDTYPE_CLOSURE)
    return give_null();
  // The value that holds the function is its `this`.
  svm_push_copy(target, -2);
  std::string error;
  int64_t args = svm_get_top(caller);
  for (int64_t i = 3; i <= args; i++)
    if (!copy_value_to_vm(caller, i, target, &error))
    {
      svm_set_top(target, targetTop);
      return svm_raise_error(caller, error.c_str());
    }
  // The count includes `this`: a caller top of 5 means three arguments, so 5 - 2 + 1 = 4.
  if (svm_call_closure(target, args - 2 + 1, true, true) != 0)
  {
    svm_set_top(target, targetTop);
    return svm_raise_error(caller, "Failed to call function in another VM");
  }
  // The result is on top of the target's stack, so it is copied before that stack is cut back.
  bool ok = copy_value_to_vm(target, -1, caller, &error);
  svm_set_top(target, targetTop);
  if (!ok)
  {
    svm_pop(caller, 1);
    return svm_raise_error(caller, error.c_str());
  }
  return 1;
}
