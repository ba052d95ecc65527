// Demo step: a Marlet script compiled through the embedding interface, run (its
// prints go to standard output), and its bytecode listed; then a script with a
// semantic error refused with the compiler's report.
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "script/compiler/bytecodeListing.h"
#include "script/vm/svmApi.h"

namespace
{
const char SAMPLE[] = "class Counter {\n"
                      "  n = 0\n"
                      "  function step(by = 1) { this.n += by\n return this }\n"
                      "}\n"
                      "local c = Counter()\n"
                      "for (local i = 0; i < 4; i++)\n"
                      "  c.step(i)\n"
                      "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) }\n"
                      "println($\"counter={c.n} fib(20)={fib(20)}\")\n";

const char BROKEN[] = "let fixed = 1\n"
                      "fixed = 2\n";

void print_to_stdout(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

// The globals of the base library reach the script as bound names.
bool compile(SDVM *vm, const char *source, size_t length, const char *name)
{
  svm_push_root_table(vm);
  ValueRef root(*vm->top());
  svm_pop(vm, 1);
  return svm_compile_source(vm, source, int64_t(length), name, false, &root.value) == 0;
}
} // namespace

bool run_marlet_compile_demo(const std::string &)
{
  printf("marlet compile and run:\n");
  SDVM *vm = svm_create_vm(1024);
  svm_set_print_functions(vm, print_to_stdout, print_to_stdout);
  bool ok = compile(vm, SAMPLE, sizeof(SAMPLE) - 1, "sample.mrl");
  if (ok)
  {
    SDCompilation::FileOutputStream out(stdout);
    SDCompilation::dump_function_value(out, *vm->top(), -1);
    svm_push_root_table(vm);
    ok = svm_call_closure(vm, 1, false, true) == 0;
    svm_pop(vm, 1);
  }
  fflush(stdout);
  bool refused = !compile(vm, BROKEN, sizeof(BROKEN) - 1, "broken.mrl");
  if (refused)
  {
    const tagSDObject &e = vm->lastError.value;
    printf("  refused: %s\n", e.type == SDTYPE_STRING ? e.string->chars : "?");
  }
  svm_destroy_vm(vm);
  return ok && refused;
}
