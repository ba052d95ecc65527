// Demo step: a module with typical mistakes required through the module manager with
// static analysis on. The default compile-error handler prints what the analyzer finds.
#include <stdarg.h>
#include <stdio.h>

#include <filesystem>
#include <string>

#include "prog/engine/ioSys/basePath.h"
#include "script/analyzer/analyzerConfig.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "script/vm/svmApi.h"

namespace
{
// Nothing here runs but the module body, which only builds its exports: the mistakes
// are in functions the demo never calls.
const char *MISTAKES = "let function isReady(state) {\n"
                       "  if (state > 0)\n"
                       "    return 1\n"
                       "}\n"
                       "let function area(w, h) {\n"
                       "  local unused = 0\n"
                       "  return w * w\n"
                       "}\n"
                       "let function show() {\n"
                       "  local items = null\n"
                       "  foreach (item in items)\n"
                       "    print(item)\n"
                       "  let total = area(2, 3, 4)\n"
                       "  isReady(total)\n"
                       "  return 7 / 2\n"
                       "}\n"
                       "return {isReady, area, show}\n";

int g_findings = 0;

// The four spaces go out once for each call, not for each line, so a message made of several lines
// is indented on its first line, and a line printed in several calls gets the indent several
// times.
void print_indented(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  fputs("    ", stdout);
  vprintf(format, args);
  va_end(args);
}

// Holds the handler that was installed before count_and_print took its place; count_and_print
// skips the forwarding while this is null.
CompileErrorHandler g_print = nullptr;

// Sits in front of the default handler: it adds one to g_findings and passes every argument on
// unchanged, so the usual output stays the same while the demo gets a number to test.
void count_and_print(SDVM *vm, int kind, const char *message, const char *source, int64_t line, int64_t column,
                     const char *excerpt)
{
  g_findings++;
  if (g_print)
    g_print(vm, kind, message, source, line, column, excerpt);
}
} // namespace

bool run_analyzer_walk_demo(const std::string &workDir)
{
  printf("  static analysis of a required module:\n");
  std::string folder = workDir + "/analyzerWalk";
  std::filesystem::create_directories(folder);
  FILE *f = fopen((folder + "/mistakes.mrl").c_str(), "wb");
  if (!f)
    return false;
  fputs(MISTAKES, f);
  fclose(f);
  // The settings are shared through a reference, so a copy is kept here and assigned back at the
  // end; without that, the reset would leak into whatever runs next.
  AnalyzerSettings saved = analyzer_settings();
  svm_reset_analyzer_settings();
  clear_base_paths();
  add_base_path((folder + "/").c_str());
  SDVM *vm = svm_create_vm(1024);
  svm_set_print_functions(vm, print_indented, print_indented);
  svmstd_set_default_error_handlers(vm);
  // The default handler has to be read before the next line replaces it. Read afterwards, g_print
  // would be count_and_print itself, and the first finding would recurse without end.
  g_print = svm_get_compile_error_handler(vm);
  svm_set_compile_error_handler(vm, count_and_print);
  g_findings = 0;
  bool ran = false;
  {
    // The inner block makes the exports object and the module manager go away before
    // svm_destroy_vm, as both refer to the VM.
    SdModules modules(vm, new SdModulesOrvanFileAccess(true, 0));
    modules.doStaticAnalysis = true;
    Sdbind::Object exports;
    std::string error;
    ran = modules.requireModule("mistakes.mrl", true, nullptr, exports, error);
    if (!ran)
      printf("    require: %s\n", error.c_str());
  }
  svm_destroy_vm(vm);
  clear_base_paths();
  analyzer_settings() = saved;
  printf("    %d findings in mistakes.mrl\n", g_findings);
  return g_findings >= 5;
}
