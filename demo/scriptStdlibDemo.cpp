// Demo step: a script using the string, math and date-time libraries: a formatted line,
// a regular-expression search and the broken-down form of time 0 in UTC.
#include "script/stdlib/svmStd.h"
#include "script/vm/svmApi.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace
{
const char SCRIPT[] = "println(format(\"%-8s|%6.2f|%04x\", \"pi\", PI, 48879))\n"
                      "local m = regexp(\"\\\\d+x\").search(\"size 640x480\")\n"
                      "println(format(\"match at %d..%d\", m.begin, m.end))\n"
                      "local d = date(0, 'u')\n"
                      "println(format(\"date(0, 'u'): %d-%02d-%02d %02d:%02d:%02d wday %d yday %d\", d.year,\n"
                      "  d.month + 1, d.day, d.hour, d.min, d.sec, d.wday, d.yday))\n";

void print_to_stdout(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}
} // namespace

bool run_script_stdlib_demo(const std::string &)
{
  printf("script standard libraries:\n");
  SDVM *vm = svm_create_vm(1024);
  svm_set_print_functions(vm, print_to_stdout, print_to_stdout);
  svm_push_root_table(vm);
  bool ok = svmstd_register_string(vm) == 0 && svmstd_register_math(vm) == 0 && svmstd_register_datetime(vm) == 0;
  tagSDObject root;
  svm_get_handle(vm, -1, &root);
  svm_pop(vm, 1);
  ok = ok && svm_compile_source(vm, SCRIPT, int64_t(strlen(SCRIPT)), "stdlib_demo.mrl", false, &root) == 0;
  if (ok)
  {
    svm_push_root_table(vm);
    ok = svm_call_closure(vm, 1, false, false) == 0;
  }
  if (!ok)
  {
    svm_push_last_error(vm);
    const char *text = "?";
    svm_get_string(vm, -1, &text);
    printf("  failed: %s\n", text);
  }
  fflush(stdout);
  svm_destroy_vm(vm);
  return ok;
}
