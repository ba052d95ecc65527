// Demo step: the static analyzer's configuration and a first finding. An analyzer
// configuration with a comment, a continued line and an include is loaded over the
// defaults and its lists are printed; then a sample text with a trailing space goes
// through the whitespace check, and a kept tree with a value assigned twice through the
// analysis, both reported through the VM's compile-error handler.
#include <stdio.h>

#include <filesystem>
#include <string>

#include "demo/demoScript.h"
#include "script/analyzer/analyzerConfig.h"
#include "script/compiler/diagnostics.h"
#include "script/vm/svmApi.h"

namespace
{
const char *MAIN_CONFIG = "; names the demo project forbids or treats specially\n"
                          "forbidden_function = dofile loadfile \\\n"
                          "    exit\n"
                          "report_missing_modules = yes\n"
                          "include extra.cfg\n";
const char *EXTRA_CONFIG = "function_can_return_null = find_player\n";

const char *SAMPLE = "local greeting = \"hello\" \n"
                     "function pick(n) {\n"
                     "  local v = 0\n"
                     "  v = n\n"
                     "  v = n * 2\n"
                     "  return v\n"
                     "}\n"
                     "return pick(greeting.len())\n";

int g_findings = 0;

void print_finding(SDVM *, int, const char *message, const char *source, int64_t line, int64_t column, const char *)
{
  g_findings++;
  printf("    %s:%lld:%lld %s\n", source, (long long)line, (long long)column, message);
}

void print_list(const char *name, const std::vector<std::string> &list)
{
  std::string joined;
  for (const std::string &s : list)
    joined += (joined.empty() ? "" : " ") + s;
  printf("    %-22s %s\n", name, joined.c_str());
}

} // namespace

bool run_analyzer_demo(const std::string &workDir)
{
  printf("  static analyzer configuration and findings:\n");
  std::string folder = workDir + "/analyzer";
  std::filesystem::create_directories(folder);
  if (!demo_write_text(folder + "/analyzer.cfg", MAIN_CONFIG) || !demo_write_text(folder + "/extra.cfg", EXTRA_CONFIG))
    return false;
  AnalyzerSettings saved = analyzer_settings();
  svm_reset_analyzer_settings();
  bool loaded = svm_load_analyzer_config((folder + "/analyzer.cfg").c_str());
  const AnalyzerSettings &s = analyzer_settings();
  printf("    configuration %s, report_missing_modules = %s\n", loaded ? "loaded" : "FAILED",
         s.reportMissingModules ? "yes" : "no");
  print_list("forbidden functions:", s.forbiddenFunctions);
  print_list("may return null:", s.canReturnNull);
  print_list("bool name prefixes:", s.shouldReturnBoolPrefix);
  print_list("must be called at root:", s.mustBeCalledFromRoot);
  bool listsExtended = s.forbiddenFunctions.size() == 3 && s.canReturnNull.back() == "find_player";
  analyzer_settings() = saved;

  SDVM *vm = svm_create_vm(256);
  svm_set_compile_error_handler(vm, print_finding);
  g_findings = 0;
  // A module manager switches the lexer's warnings off when it is made; this step wants
  // the whitespace one and puts the switch back afterwards.
  bool spaceCheckWasOff = diagnostic_table[DR_SPACE_AT_EOL].disabled.load();
  svm_switch_warning_by_name("space-at-eol", true);
  svm_check_source_text(vm, "sample.mrl", SAMPLE, -1);
  svm_switch_warning_by_name("space-at-eol", !spaceCheckWasOff);
  AstHolder *holder = svm_parse_to_ast(vm, SAMPLE, -1, "sample.mrl", true, true);
  bool parsed = holder != nullptr;
  if (holder)
  {
    svm_analyze_ast(vm, holder, nullptr, SAMPLE, -1);
    svm_release_ast(vm, holder);
  }
  svm_destroy_vm(vm);
  printf("    %d findings in sample.mrl\n", g_findings);
  // The whitespace finding and the value assigned twice, among what the walk reports.
  return loaded && listsExtended && parsed && g_findings >= 2;
}
