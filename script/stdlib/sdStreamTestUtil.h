// Test helpers for the stream libraries: a VM whose root table holds "stream", "blob",
// the byte-order functions and "file" with the standard handles, and a runner that
// compiles a script against that table and renders its result or its error.
#pragma once

#include "script/stdlib/sdIoLib.h"
#include "script/stdlib/sdStream.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace streamtest
{
struct Outcome
{
  bool ok = false;
  std::string text; // the result as the VM's string conversion, or the error message
};

inline void quiet_print(SDVM *, const char *, ...) {}

class ScriptVm
{
public:
  ScriptVm()
  {
    vm = svm_create_vm(1024);
    svm_set_print_functions(vm, quiet_print, quiet_print);
    svm_push_root_table(vm);
    svmstd_register_blob(vm);
    svmstd_register_io(vm);
    svm_pop(vm, 1);
  }
  ~ScriptVm() { svm_destroy_vm(vm); }
  ScriptVm(const ScriptVm &) = delete;
  ScriptVm &operator=(const ScriptVm &) = delete;

  // Compiles the source against the root table, runs it and leaves its result on the
  // stack top when it succeeds (the stack is as before otherwise).
  bool runKeep(const std::string &source, std::string *error = nullptr)
  {
    int64_t top = svm_get_top(vm);
    svm_push_root_table(vm);
    tagSDObject root{};
    svm_get_handle(vm, -1, &root);
    bool ok = svm_compile_source(vm, source.data(), int64_t(source.size()), "test", false, &root) == 0;
    if (ok)
    {
      svm_push_root_table(vm);
      ok = svm_call_closure(vm, 1, true, false) == 0;
      if (ok)
      {
        svm_remove_at(vm, -2);
        svm_remove_at(vm, -2);
        return true;
      }
    }
    if (error)
      *error = lastError();
    svm_set_top(vm, top);
    return false;
  }

  Outcome run(const std::string &source)
  {
    Outcome o;
    if (!runKeep(source, &o.text))
      return o;
    o.ok = true;
    o.text = topAsString();
    svm_pop(vm, 1);
    return o;
  }

  std::string topAsString()
  {
    std::string text;
    if (svm_get_type(vm, -1) == SDTYPE_NULL)
      return "null";
    if (svm_push_as_string(vm, -1) >= 0)
    {
      const char *s = nullptr;
      int64_t n = 0;
      svm_get_string_with_length(vm, -1, &s, &n);
      text.assign(s, size_t(n));
      svm_pop(vm, 1);
    }
    return text;
  }

  std::string lastError()
  {
    svm_push_last_error(vm);
    std::string text = topAsString();
    svm_pop(vm, 1);
    return text;
  }

  SDVM *vm;
};

// Expects the script to succeed with the given rendering of its result.
#define EXPECT_SCRIPT(svm, source, expected)                                                                           \
  do                                                                                                                   \
  {                                                                                                                    \
    streamtest::Outcome o_ = (svm).run(source);                                                                        \
    EXPECT_TRUE(o_.ok) << (source) << "\n  error: " << o_.text;                                                        \
    if (o_.ok)                                                                                                         \
    {                                                                                                                  \
      EXPECT_EQ(o_.text, expected) << (source);                                                                        \
    }                                                                                                                  \
  } while (0)

// Expects the script to fail with the given message.
#define EXPECT_SCRIPT_ERROR(svm, source, message)                                                                      \
  do                                                                                                                   \
  {                                                                                                                    \
    streamtest::Outcome o_ = (svm).run(source);                                                                        \
    EXPECT_FALSE(o_.ok) << (source) << "\n  result: " << o_.text;                                                      \
    if (!o_.ok)                                                                                                        \
    {                                                                                                                  \
      EXPECT_EQ(o_.text, message) << (source);                                                                         \
    }                                                                                                                  \
  } while (0)
} // namespace streamtest
