// Demo step: a script using the string, math and date-time libraries: a formatted line,
// a regular-expression search and the broken-down form of time 0 in UTC.
#include "demo/demoScript.h"
#include "script/stdlib/svmStd.h"
#include "script/vm/svmApi.h"

#include <stdio.h>

#include <string>

namespace
{
const char SCRIPT[] = "println(format(\"%-8s|%6.2f|%04x\", \"pi\", PI, 48879))\n"
                      "local m = regexp(\"\\\\d+x\").search(\"size 640x480\")\n"
                      "println(format(\"match at %d..%d\", m.begin, m.end))\n"
                      "local d = date(0, 'u')\n"
                      "println(format(\"date(0, 'u'): %d-%02d-%02d %02d:%02d:%02d wday %d yday %d\", d.year,\n"
                      "  d.month + 1, d.day, d.hour, d.min, d.sec, d.wday, d.yday))\n";
} // namespace

bool run_script_stdlib_demo(const std::string &)
{
  printf("script standard libraries:\n");
  SDVM *vm = demo_script_vm();
  svm_push_root_table(vm);
  bool ok = svmstd_register_string(vm) == 0 && svmstd_register_math(vm) == 0 && svmstd_register_datetime(vm) == 0;
  svm_pop(vm, 1);
  ok = ok && demo_run_source(vm, SCRIPT, "stdlib_demo.mrl", false);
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
