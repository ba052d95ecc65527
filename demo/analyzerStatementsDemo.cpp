// Demo step: two modules analysed one after the other, then the report over every
// module seen. The first declares a global constant the second reads; the second also
// reads a global nobody declares, has two functions with one body and a parameter
// named like one of its module's locals. Findings go to the VM's compile-error handler.
#include <stdio.h>

#include <string>

#include "script/analyzer/analyzerConfig.h"
#include "script/analyzer/staticChecker.h"
#include "script/vm/svmApi.h"

namespace
{
const char *SETTINGS = "global const MAX_PLAYERS = 16\n"
                       "return {maxPlayers = MAX_PLAYERS}\n";

const char *LOBBY = "local players = []\n"
                    "function join(players, name) {\n"
                    "  if (players.len() >= ::MAX_PLAYERS)\n"
                    "    return false\n"
                    "  players.append(name)\n"
                    "  return true\n"
                    "}\n"
                    "function score(player) {\n"
                    "  local total = player.kills * 3 + player.assists - player.deaths\n"
                    "  if (player.team != null)\n"
                    "    total = total + player.team.bonus * 2 - player.team.penalty\n"
                    "  print(total)\n"
                    "  return total\n"
                    "}\n"
                    "function leaderScore(player) {\n"
                    "  local total = player.kills * 3 + player.assists - player.deaths\n"
                    "  if (player.team != null)\n"
                    "    total = total + player.team.bonus * 2 - player.team.penalty\n"
                    "  print(total)\n"
                    "  return total\n"
                    "}\n"
                    "return {players, join, score, leaderScore, mode = ::gameMode}\n";

int g_findings = 0;

void print_finding(SDVM *, int, const char *message, const char *source, int64_t line, int64_t column, const char *)
{
  g_findings++;
  printf("    %s:%lld:%lld %s\n", source, (long long)line, (long long)column, message);
}

bool analyze(SDVM *vm, const char *name, const char *text)
{
  AstHolder *holder = svm_parse_to_ast(vm, text, -1, name, true, false);
  if (!holder)
    return false;
  svm_analyze_ast(vm, holder, nullptr, text, -1);
  svm_release_ast(vm, holder);
  return true;
}
} // namespace

bool run_analyzer_statements_demo(const std::string &)
{
  printf("  static analysis of two modules and the global names they share:\n");
  AnalyzerSettings saved = analyzer_settings();
  svm_reset_analyzer_settings();
  SDCompilation::clear_global_name_registry();
  SDVM *vm = svm_create_vm(256);
  svm_set_compile_error_handler(vm, print_finding);
  g_findings = 0;
  bool parsed = analyze(vm, "settings.mrl", SETTINGS) && analyze(vm, "lobby.mrl", LOBBY);
  int moduleFindings = g_findings;
  printf("    global names over both modules:\n");
  svm_report_global_name_issues(vm);
  int globalFindings = g_findings - moduleFindings;
  svm_destroy_vm(vm);
  SDCompilation::clear_global_name_registry();
  analyzer_settings() = saved;
  printf("    %d findings in the modules, %d about global names\n", moduleFindings, globalFindings);
  // The copied function and the hidden local at least; the undefined global.
  return parsed && moduleFindings >= 2 && globalFindings >= 1;
}
