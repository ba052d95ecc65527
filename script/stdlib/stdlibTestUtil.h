// A script world for the standard-library tests: a VM whose root table holds the base
// library and the libraries under test, a print function that collects the output, and
// a run of compiled Marlet source that answers what it printed (then "<error: TEXT>"
// when compiling or running failed).
#pragma once

#include "script/stdlib/svmStd.h"
#include "script/vm/svmApi.h"

#include <stdarg.h>
#include <stdio.h>

#include <initializer_list>
#include <string>

namespace stdlibtest
{
using Registrar = int64_t (*)(SDVM *);

class ScriptRunner
{
public:
  explicit ScriptRunner(std::initializer_list<Registrar> libraries)
  {
    vm = svm_create_vm(1024);
    svm_set_host_pointer(vm, this);
    svm_set_print_functions(vm, collect, discard);
    svm_push_root_table(vm);
    for (Registrar r : libraries)
      registered = registered && r(vm) == 0;
    svm_pop(vm, 1);
  }
  ~ScriptRunner() { svm_destroy_vm(vm); }
  ScriptRunner(const ScriptRunner &) = delete;
  ScriptRunner &operator=(const ScriptRunner &) = delete;

  std::string run(const std::string &source)
  {
    output.clear();
    int64_t top = svm_get_top(vm);
    svm_push_root_table(vm);
    tagSDObject root;
    svm_get_handle(vm, -1, &root);
    // The root table is the bindings; the VM keeps it alive.
    svm_pop(vm, 1);
    int64_t compiled = svm_compile_source(vm, source.data(), int64_t(source.size()), "test.mrl", false, &root);
    if (compiled != 0)
      return output + "<error: " + lastError() + ">";
    svm_push_root_table(vm);
    bool ok = svm_call_closure(vm, 1, false, false) == 0;
    svm_set_top(vm, top);
    if (!ok)
      return output + "<error: " + lastError() + ">";
    return output;
  }

  std::string lastError()
  {
    svm_push_last_error(vm);
    const char *text = nullptr;
    int64_t length = 0;
    std::string s = svm_get_string_with_length(vm, -1, &text, &length) == 0 ? std::string(text, size_t(length)) : "?";
    svm_pop(vm, 1);
    return s;
  }

  SDVM *vm = nullptr;
  bool registered = true;
  std::string output;

private:
  static void collect(SDVM *vm, const char *format, ...)
  {
    auto *self = static_cast<ScriptRunner *>(svm_get_host_pointer(vm));
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
      vsnprintf(text.data(), size_t(n) + 1, format, again);
    va_end(again);
    self->output += text;
  }
  static void discard(SDVM *, const char *, ...) {}
};
} // namespace stdlibtest
