// Demo step: a script world made through the embedding interface, printing into the
// engine log; a native function bound from its declaration; a compiled program that
// sorts, joins, compiles a string and substitutes; and an uncaught error reaching the
// error handler, which lists the call-stack levels.
#include "prog/engine/log/log.h"
#include "script/vm/svmApi.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace
{
// The template is compiled at run time by the script itself.
const char *PROGRAM = R"(let numbers = [42, 7, 19, 3]
numbers.sort()
let joined = ", ".join(numbers)
let who = ::greet("embedder")
let template = ::compilestring("return \"{1}: sorted to {0}\"", "template.mrl")()
let line = template.subst(joined, who)
::println(line)
return line
)";

const char *FAILING = R"(local function inner() {
  throw "the disk is full"
}
return inner()
)";

void print_to_log(SDVM *, const char *format, ...)
{
  char buf[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  log_printf_no_newline("%s", buf);
  printf("%s", buf);
}

int64_t greet(SDVM *vm)
{
  const char *name = "";
  svm_get_string(vm, 2, &name);
  std::string text = std::string("hello, ") + name;
  svm_push_string(vm, text.c_str(), -1);
  return 1;
}

// The error handler: the error, then every call level as the launcher reports them.
int64_t report_error(SDVM *vm)
{
  const char *text = "?";
  if (svm_push_as_string(vm, 2) == 0)
    svm_get_string(vm, -1, &text);
  print_to_log(vm, "    uncaught error: %s\n", text);
  StackInfo info;
  for (int64_t level = 0; svm_get_stack_info(vm, level, &info) == 0; level++)
  {
    if (level == 0 && info.line < 0)
      continue;
    print_to_log(vm, "    *FUNCTION [%s()] %s:%d\n", info.functionName ? info.functionName : "unknown",
                 info.sourceName ? info.sourceName : "unknown", int(info.line));
  }
  return 0;
}

bool run_compiled(SDVM *vm, const char *source, const char *name, bool raiseError, std::string &result)
{
  if (svm_compile_source(vm, source, -1, name, true, nullptr) != 0)
  {
    result = "compilation failed";
    return false;
  }
  svm_push_root_table(vm);
  bool ok = svm_call_closure(vm, 1, true, raiseError) == 0;
  if (ok)
  {
    const char *s = "";
    svm_get_string(vm, -1, &s);
    result = s;
  }
  svm_set_top(vm, 0);
  return ok;
}
} // namespace

bool run_embed_demo(const std::string &)
{
  printf("  script embedding interface and base library:\n");
  SDVM *vm = svm_create_vm(1024);
  if (!vm)
  {
    printf("    svm_create_vm failed\n");
    return false;
  }
  svm_set_print_functions(vm, print_to_log, print_to_log);
  svm_push_root_table(vm);
  bool bound = svm_bind_native_function(vm, greet, 0, "pure greet(name: string): string", "Greets by name.") == 0;
  svm_pop(vm, 1);
  printf("    bound greet from its declaration: %s\n", bound ? "yes" : "no");
  printf("    program prints: ");
  std::string result;
  bool ran = run_compiled(vm, PROGRAM, "embed.mrl", false, result);
  if (!ran)
    printf("    program failed: %s\n", vm->lastError.value.type == SDTYPE_STRING ? vm->lastError.value.string->chars : "?");

  svm_push_root_table(vm);
  svm_push_string(vm, "report_error", -1);
  svm_create_native_closure(vm, report_error, 0);
  svm_set_native_closure_name(vm, -1, "report_error");
  svm_push_copy(vm, -1);
  svm_set_error_handler(vm);
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  bool failed = !run_compiled(vm, FAILING, "failing.mrl", true, result);
  svm_destroy_vm(vm);
  return bound && ran && failed;
}
