#include "script/analyzer/staticChecker.h"

#include <stdarg.h>

#include <set>
#include <tuple>
#include <unordered_set>

#include "script/analyzer/analyzerConfig.h"
#include "script/analyzer/checkerVisitor.h"
#include "script/analyzer/nameShadowing.h"
#include "script/compiler/analyzerSeam.h"
#include "script/compiler/compilerArena.h"
#include "script/compiler/diagnostics.h"
#include "script/compiler/worldCompileHost.h"
#include "script/vm/sdTable.h"
#include "script/vm/sdVM.h"
#include "script/vm/sharedState.h"

namespace SDCompilation
{
namespace
{
// The registry outlives single analyses: it gathers the global names of every module of
// the process. Unlocked: analyses run on the thread that owns the VMs.
struct GlobalNameRegistry
{
  std::set<std::string> knownGlobalNames;
  // Node-based: a record's pointer to its text stays valid as the set grows.
  std::set<std::string> sourceNames;
  // Maps keep the order names were first recorded, so reports come out stably.
  struct NameList
  {
    std::unordered_map<std::string, size_t> index;
    std::vector<std::pair<std::string, std::vector<GlobalNameRecord>>> names;
    // (name, source, line, column) of every record, so that a module analysed again adds
    // nothing without a scan of the name's list.
    std::set<std::tuple<size_t, const char *, int32_t, int32_t>> positions;

    // False when a record of that position is listed already.
    bool add(const char *name, const GlobalNameRecord &record)
    {
      auto [it, added] = index.emplace(name, names.size());
      if (added)
        names.emplace_back(name, std::vector<GlobalNameRecord>());
      if (!positions.emplace(it->second, record.sourceName, record.line, record.column).second)
        return false;
      names[it->second].second.push_back(record);
      return true;
    }
    const std::vector<GlobalNameRecord> *find(const std::string &name) const
    {
      auto it = index.find(name);
      return it == index.end() ? nullptr : &names[it->second].second;
    }
  };
  NameList declaredGlobals;
  NameList usedGlobals;
};

GlobalNameRegistry &registry()
{
  static GlobalNameRegistry r;
  return r;
}

void format_row(CompilationContext &formatter, std::string &out, int row, ...)
{
  va_list args;
  va_start(args, row);
  formatter.formatDiagnostic(row, out, args);
  va_end(args);
}

void report_records(SDVM *vm, int row, const std::string &name, const std::vector<GlobalNameRecord> &records)
{
  auto handler = vm->shared->compileErrorHandler;
  for (const GlobalNameRecord &r : records)
  {
    if (r.suppressed)
      continue;
    // Straight to the handler: these reports name no single source text to quote.
    std::string message;
    CompilationContext formatter(nullptr, nullptr, r.sourceName, "", 0, nullptr, true);
    format_row(formatter, message, row, name.c_str());
    handler(vm, 1, message.c_str(), r.sourceName, r.line, r.column, "\n");
  }
}

void analyze_module(CompilationContext *context, RootBlock *root, const tagSDObject &bindings)
{
  StaticChecker checker(context);
  run_static_analysis(checker, root, bindings);
}

bool apply_config_file(const KeyValueFile &file)
{
  return apply_analyzer_config(file);
}
} // namespace

void StaticChecker::checkTrailingWhitespace(SDVM *vm, const char *sourceName, const char *text, size_t length)
{
  // Only errors become the VM's last error, and this check reports warnings.
  WorldCompileHost host(vm->shared, vm);
  CompilerArena arena(&host, "tmp");
  CompilationContext context(&host, &arena, sourceName ? sourceName : "", text, length, nullptr, true);
  int line = 1;
  int column = 1;
  for (size_t i = 0; i + 1 < length; i++, column++)
  {
    char c = text[i];
    char next = text[i + 1];
    if ((c == ' ' || c == '\t') && (next == '\n' || next == '\r' || next == 0))
      context.reportDiagnostic(DR_SPACE_AT_EOL, line, column - 1, 1);
    else if (c == '\n')
    {
      line++;
      column = 0;
    }
  }
}

void StaticChecker::reportGlobalNameIssues(SDVM *vm)
{
  if (!vm || !vm->shared->compileErrorHandler)
    return;
  GlobalNameRegistry &r = registry();
  for (const auto &[name, records] : r.declaredGlobals.names)
    if (records.size() >= 2)
      report_records(vm, diagnostic_row(307), name, records);
  for (const auto &[name, records] : r.usedGlobals.names)
    if (!r.knownGlobalNames.count(name) && !r.declaredGlobals.find(name))
      report_records(vm, diagnostic_row(295), name, records);
}

void StaticChecker::mergeKnownBindings(const tagSDObject &bindings)
{
  if (bindings.type != SDTYPE_TABLE)
    return;
  tagSDObject position = make_integer(0);
  tagSDObject key;
  tagSDObject value;
  int64_t next;
  while ((next = bindings.table->next(false, position, key, value)) >= 0)
  {
    if (key.type == SDTYPE_STRING)
      registry().knownGlobalNames.emplace(key.string->chars, size_t(key.string->length));
    position = make_integer(next);
  }
}

bool StaticChecker::isKnownGlobalName(const char *name)
{
  return name && registry().knownGlobalNames.count(name) != 0;
}

void run_static_analysis(StaticChecker &checker, RootBlock *root, const tagSDObject &bindings)
{
  StaticChecker::mergeKnownBindings(bindings);
  if (!root)
  {
    CheckerVisitor visitor(checker.context);
    visitor.checkRoot(root, bindings);
    return;
  }
  // The name-shadowing pass walks each top-level statement right after the checker
  // (its reports still come after the checker's).
  NameShadowingChecker shadowing(checker.context, bindings);
  shadowing.startModule(root);
  {
    CheckerVisitor visitor(checker.context);
    visitor.alongside = &shadowing;
    visitor.checkRoot(root, bindings);
  }
  shadowing.finishModule();
}

void record_global_name(bool declared, CompilationContext *context, int row, const char *name, const Node *node)
{
  if (!name || !node || row < 0)
    return;
  GlobalNameRegistry &r = registry();
  const char *source = r.sourceNames.emplace(context->sourceName() ? context->sourceName() : "").first->c_str();
  GlobalNameRecord record{source, node->lineStart, node->columnStart, context->isDisabled(row, node->lineStart)};
  (declared ? r.declaredGlobals : r.usedGlobals).add(name, record);
}

std::vector<GlobalNameRecord> global_name_records(bool declared, const char *name)
{
  const auto *list = (declared ? registry().declaredGlobals : registry().usedGlobals).find(name ? name : "");
  return list ? *list : std::vector<GlobalNameRecord>();
}

void clear_global_name_registry()
{
  registry() = GlobalNameRegistry();
}

void install_static_analyzer()
{
  AnalyzerSeam seam;
  seam.analyze = analyze_module;
  seam.checkTrailingWhitespace = StaticChecker::checkTrailingWhitespace;
  seam.reportGlobalNameIssues = StaticChecker::reportGlobalNameIssues;
  seam.mergeKnownBindings = StaticChecker::mergeKnownBindings;
  seam.resetSettings = reset_analyzer_settings;
  seam.loadConfig = load_analyzer_config;
  seam.applyConfig = apply_config_file;
  set_analyzer_seam(seam);
}
} // namespace SDCompilation

// Pulled into every executable that links the library (its CMakeLists names it as an
// undefined symbol), so that linking the analyzer is what turns it on.
extern "C" int orvan_static_analyzer_anchor;
int orvan_static_analyzer_anchor = (SDCompilation::install_static_analyzer(), 1);
