// Demo step: a Marlet script compiled through the embedding interface, run (its
// prints go to standard output), and its bytecode listed; then a script with a
// semantic error refused with the compiler's report; a loop listed with the optimiser
// off and on, and a static memo whose function runs once for three iterations.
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

const char LOOP[] = "local s = 0\n"
                    "for (local i = 0; i < 10; i++) {\n"
                    "  if (i < 2 * 3)\n"
                    "    s += i * (4 + 1)\n"
                    "}\n"
                    "println($\"s={s}\")\n";

const char MEMO[] = "function [pure] table_of(n) {\n"
                    "  println($\"  computing table_of({n})\")\n"
                    "  local t = []\n"
                    "  for (local i = 0; i < n; i++)\n"
                    "    t.append(i * i)\n"
                    "  return t\n"
                    "}\n"
                    "for (local i = 0; i < 3; i++) {\n"
                    "  local t = static table_of(5)\n"
                    "  println($\"  iteration {i}: {t.len()} squares, the last {t[4]}\")\n"
                    "}\n";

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

  // The same loop without and with the bytecode optimiser.
  bool listed = true;
  for (bool optimise : {false, true})
  {
    printf("marlet loop listing, optimiser %s:\n", optimise ? "on" : "off");
    std::string src = std::string(optimise ? "" : "#disable-optimizer\n") + LOOP;
    listed = compile(vm, src.data(), src.size(), "loop.mrl") && listed;
    if (!listed)
      break;
    SDCompilation::FileOutputStream out(stdout);
    SDCompilation::dump_function_value(out, *vm->top(), -1);
    svm_push_root_table(vm);
    listed = svm_call_closure(vm, 1, false, true) == 0;
    svm_pop(vm, 1);
  }
  fflush(stdout);

  printf("marlet static memo (the function runs once):\n");
  bool memo = compile(vm, MEMO, sizeof(MEMO) - 1, "memo.mrl");
  if (memo)
  {
    svm_push_root_table(vm);
    memo = svm_call_closure(vm, 1, false, true) == 0;
    svm_pop(vm, 1);
  }
  fflush(stdout);
  svm_destroy_vm(vm);
  return ok && refused && listed && memo;
}
