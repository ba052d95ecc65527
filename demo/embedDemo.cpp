// Demo step: a script world made through the embedding interface, printing into the
// engine log; a native function bound from its declaration; an assembled program that
// sorts, joins and substitutes; and an uncaught error reaching the error handler, which
// lists the call-stack levels.
#include "prog/engine/log/log.h"
#include "script/vm/svmApi.h"
#include "script/vm/testasm/vmAssembler.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace
{
const char *PROGRAM = R"(
.func main stack=16 source=embed.asm
.line 1 stmt
  NEWOBJ t=1 c=1
  APPENDARRAY t=1 b=2 w=42
  APPENDARRAY t=1 b=2 w=7
  APPENDARRAY t=1 b=2 w=19
  APPENDARRAY t=1 b=2 w=3
.line 2 stmt
  PREPCALLK t=2 b=1 w=K:"sort" c=3
  CALL t=4 w=2 b=3 c=1
.line 3 stmt
  LOAD t=5 w=K:", "
  PREPCALLK t=6 b=5 w=K:"join" c=7
  MOVE t=8 w=1
  CALL t=9 w=6 b=7 c=2
.line 4 stmt
  LOADROOT t=10
  PREPCALLK t=11 b=10 w=K:"greet" c=12
  LOAD t=13 w=K:"embedder"
  CALL t=14 w=11 b=12 c=2
.line 5 stmt
  LOAD t=5 w=K:"{1}: sorted to {0}"
  PREPCALLK t=6 b=5 w=K:"subst" c=7
  MOVE t=8 w=9
  MOVE t=9 w=14
  CALL t=10 w=6 b=7 c=3
  LOADROOT t=11
  PREPCALLK t=12 b=11 w=K:"println" c=13
  MOVE t=14 w=10
  CALL t=255 w=12 b=13 c=2
  RETURN t=0 w=10
.end
)";

const char *FAILING = R"(
.func main stack=6 source=failing.asm
.line 10 stmt
  CLOSURE t=1 w=0
  LOADROOT t=2
  CALL t=3 w=1 b=2 c=1
  RETURN t=0 w=3
.func inner stack=4 source=failing.asm
.line 20 stmt
  LOAD t=1 w=K:"the disk is full"
  THROW t=1
.end
.end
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

bool run_assembled(SDVM *vm, const char *text, bool raiseError, std::string &result)
{
  ValueRef closure;
  std::string error;
  if (!assemble_closure(vm->shared, text, closure, error))
  {
    result = "assembly failed: " + error;
    return false;
  }
  svm_push_handle(vm, &closure.value);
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
  bool ran = run_assembled(vm, PROGRAM, false, result);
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
  bool failed = !run_assembled(vm, FAILING, true, result);
  svm_destroy_vm(vm);
  return bound && ran && failed;
}
