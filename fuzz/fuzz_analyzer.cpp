// Takes arbitrary text through the static analyzer: as an analyzer configuration (read
// and applied), and as a module: parsed with comments kept, whitespace-checked,
// analysed against a fixed bindings table, and the global-name report made. The
// registry is emptied per input. Then the scope model itself: every if's condition is
// narrowed into copies of the chain, assignments and calls update values, and the
// shared and the plain model must read alike at every step. Two analyses of one tree
// report the same text; any two root statements are as far apart either way, and two
// that are close enough to be reported as similar share their shape.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>

#include "script/analyzer/analyzerConfig.h"
#include "script/analyzer/checkerVisitor.h"
#include "script/analyzer/similarCode.h"
#include "script/analyzer/staticChecker.h"
#include "script/compiler/compileHost.h"
#include "script/compiler/compiler.h"
#include "script/compiler/parseSource.h"
#include "script/vm/svmApi.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 1 << 14;

void ignore_report(SDVM *, int, const char *, const char *, int64_t, int64_t, const char *) {}

std::string g_findings;

void collect(SDVM *, const CompilerDiagnostic *d)
{
  g_findings += std::to_string(d->line) + ":" + std::to_string(d->column) + " " + (d->message ? d->message : "") + "\n";
}

void check_distances(const char *src, size_t size)
{
  using namespace SDCompilation;
  StandaloneCompileHost host;
  CompilerArena ast(&host, "AST");
  RootBlock *root = parse_to_root(&ast, &host, src, size, "distance.mrl", nullptr, false);
  if (!root)
    return;
  uint32_t n = root->statements.size() < 16 ? root->statements.size() : 16;
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t j = 0; j < n; j++)
    {
      const Node *a = root->statements[i], *b = root->statements[j];
      int32_t d = computeDistance(FUNCTION_DISTANCE_COSTS, a, b);
      check(d == computeDistance(FUNCTION_DISTANCE_COSTS, b, a));
      check(i != j || d == 0);
      if (d <= FUNCTION_DISTANCE_COSTS.limit)
        check(shape_hash(a) == shape_hash(b));
    }
}

int64_t stub_require_optional(SDVM *)
{
  return 0;
}

// A checker that drives the model operations the later visits will use, and logs what
// every scope it builds reads.
class ModelProbe : public SDCompilation::CheckerVisitor
{
public:
  using CheckerVisitor::CheckerVisitor;

  void visitIfStatement(SDCompilation::IfStatement *node) override
  {
    using namespace SDCompilation;
    CheckerScope *original = currentScope;
    CheckerScope *whenTrue = copyScope(original, false);
    CheckerScope *whenFalse = copyScope(original, steps++ % 3 == 0);
    narrowByCondition(node->condition, whenTrue, whenFalse);
    logChain(whenTrue);
    logChain(whenFalse);
    currentScope = whenTrue;
    node->thenBranch->visit(this);
    currentScope = whenFalse;
    if (node->elseBranch)
      node->elseBranch->visit(this);
    currentScope = original;
    mergeScopes(whenTrue, whenFalse);
    overwriteScopes(original, whenTrue);
    destroyScope(whenTrue);
    destroyScope(whenFalse);
    logChain(original);
  }

  void visitBinExpr(SDCompilation::BinExpr *node) override
  {
    CheckerVisitor::visitBinExpr(node);
    if (node->op == TO_ASSIGN)
      recordAssignment(node);
    else if (node->op >= TO_PLUSEQ && node->op <= TO_MODEQ)
      recordModification(node->left);
  }

  void visitCallExpr(SDCompilation::CallExpr *node) override
  {
    visitNode(node);
    applyCallEffect(findSymbolValue(node->callee));
    logChain(currentScope);
  }

  void logChain(SDCompilation::CheckerScope *scope)
  {
    for (SDCompilation::CheckerScope *s = scope; s; s = s->parent)
    {
      log << '[' << s->depth << ' ' << s->changeCounter << ']';
      for (auto &[path, v] : levelEntries(s))
        log << ' ' << path << ':' << v->state << '/' << (v->expression ? v->expression->lineStart : -1) << ':'
            << (v->expression ? v->expression->columnStart : -1) << '/' << v->flags << '/' << v->assigned;
      log << '\n';
    }
  }

  std::ostringstream log;
  int steps = 0;
};

std::string probe(SDVM *vm, const char *src, size_t size, const tagSDObject &bindings, bool plain)
{
  SDCompilation::set_plain_scope_model(plain);
  StandaloneCompileHost host;
  CompilerArena ast(&host, "AST");
  CompilerArena analysis(&host, "Analyzer");
  SDCompilation::RootBlock *root = SDCompilation::parse_to_root(&ast, &host, src, size, "probe.mrl", nullptr, false);
  std::string out;
  if (root)
  {
    CompilationContext context(&host, &analysis, "probe.mrl", src, size, nullptr, false);
    ModelProbe checker(&context);
    checker.checkRoot(root, bindings);
    out = checker.log.str();
  }
  SDCompilation::set_plain_scope_model(false);
  (void)vm;
  return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > INPUT_LIMIT)
    return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *src = text.c_str();

  // The configuration reader: no name, so an include line is an error, never a file.
  AnalyzerSettings saved = analyzer_settings();
  KeyValueFile config([](const std::string &message) { check(!message.empty() && message.back() == '\n'); });
  if (config.loadFromString(src, ""))
    check(svm_apply_analyzer_config(config));
  config.getBool("report_missing_modules", false);
  analyzer_settings() = saved;
  svm_reset_analyzer_settings();

  SDVM *vm = svm_create_vm(64);
  check(vm != nullptr);
  svm_set_compile_error_handler(vm, ignore_report);
  SDCompilation::clear_global_name_registry();

  // The bindings: the base library's root table and one value of each kind.
  svm_create_table(vm);
  auto slot = [&](const char *name, auto push)
  {
    svm_push_string(vm, name, -1);
    push();
    svm_create_slot(vm, -3, false);
  };
  slot("base", [&] { svm_push_root_table(vm); });
  slot("require_optional", [&] { svm_create_native_closure(vm, stub_require_optional, 0); });
  slot("table", [&] { svm_create_table(vm); });
  slot("array", [&] { svm_create_array(vm, 2); });
  slot("cls", [&] { svm_create_class(vm, false); });
  slot("inst",
       [&]
       {
         svm_create_class(vm, false);
         svm_create_instance(vm, -1);
         svm_remove_at(vm, -2);
       });
  slot("nothing", [&] { svm_push_null(vm); });
  tagSDObject bindings;
  svm_get_handle(vm, -1, &bindings);

  svm_check_source_text(vm, "fuzz.mrl", src, int64_t(size));
  AstHolder *holder = svm_parse_to_ast(vm, src, int64_t(size), "fuzz.mrl", true, false);
  if (holder)
  {
    svm_set_diagnostic_callback(vm, collect);
    g_findings.clear();
    svm_analyze_ast(vm, holder, &bindings, src, int64_t(size));
    std::string first = g_findings;
    g_findings.clear();
    svm_analyze_ast(vm, holder, &bindings, src, int64_t(size));
    check(first == g_findings);
    svm_set_diagnostic_callback(vm, nullptr);
    svm_release_ast(vm, holder);
  }
  svm_report_global_name_issues(vm);

  check(probe(vm, src, size, bindings, false) == probe(vm, src, size, bindings, true));
  check_distances(src, size);

  svm_pop(vm, 1);
  check(svm_get_top(vm) == 0);
  svm_destroy_vm(vm);
  SDCompilation::clear_global_name_registry();
  return 0;
}
