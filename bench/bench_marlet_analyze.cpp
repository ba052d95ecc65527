// The static analyzer. First, the whole kept-tree road a host with analysis on runs per
// module (parse keeping comments, the whitespace check, code generation, analysis)
// against luac5.4 compiling the Lua twin of the same generated program (1 MB), goal at
// most 3.0 now that the analysis walks the whole module with every check. Second, the scope model's cost against the size of the root scope: the same
// function body (a few hundred ifs, each narrowed into two copies of the chain, an
// assignment to a local and one to a module-level variable in one branch, a call of a host function in the other, merged and
// written back) under a root of 10,000 host names and under one of 10, goal at most 1.2. The branch visits that drive the model
// land later, so the second side drives the model's own operations, as those visits will.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchRatio.h"
#include "marletVsLuac.h"
#include "script/analyzer/checkerScope.h"
#include "script/analyzer/checkerVisitor.h"
#include "script/compiler/compileHost.h"
#include "script/compiler/parseSource.h"
#include "script/vm/svmApi.h"

namespace
{
using SDCompilation::set_plain_scope_model;

bool analyze_ours(const std::string &path)
{
  std::string src = marletvsluac::read_file(path);
  SDVM *vm = svm_create_vm(1024);
  svm_check_source_text(vm, path.c_str(), src.data(), int64_t(src.size()));
  AstHolder *holder = svm_parse_to_ast(vm, src.data(), int64_t(src.size()), path.c_str(), true, false);
  bool ok = holder != nullptr;
  if (holder)
  {
    ok = svm_generate_from_ast(vm, holder, nullptr, src.data(), int64_t(src.size()), false) == 0;
    if (ok)
      svm_pop(vm, 1);
    svm_analyze_ast(vm, holder, nullptr, src.data(), int64_t(src.size()));
    svm_release_ast(vm, holder);
  }
  svm_destroy_vm(vm);
  return ok;
}

bool compile_luac(const std::string &path)
{
  return marletvsluac::run_luac({"-o", "/dev/null"}, path);
}

void BM_CompileAndAnalyzeVsLuac(benchmark::State &state)
{
  marletvsluac::Program p = marletvsluac::make_program(1, marletvsluac::Naming::TABLE_MEMBERS);
  marletvsluac::compare(state, p, analyze_ours, compile_luac, 3.0, "marlet_compile_analyze_vs_luac_1MB");
}
BENCHMARK(BM_CompileAndAnalyzeVsLuac)->Iterations(7)->Unit(benchmark::kMillisecond);

// The function body the model walks: ifs over two locals.
std::string model_body(int ifs)
{
  std::string s = "local x = null\nlocal y = 1\n";
  for (int i = 0; i < ifs; i++)
    s += "if (x != null && y) {\n  x = " + std::to_string(i) + "\n  count = " + std::to_string(i) + "\n} else {\n  print(x)\n}\n";
  return s;
}

// Walks the body under a root of `rootNames` host names; answers what x and y read at
// the end (the same whatever the root's size), and the seconds the ifs took (filling
// the root is not part of what is measured).
std::string walk_model(const std::string &body, int rootNames, double &seconds)
{
  using namespace SDCompilation;
  StandaloneCompileHost host;
  CompilerArena ast(&host, "AST");
  CompilerArena analysis(&host, "Analyzer");
  RootBlock *root = parse_to_root(&ast, &host, body.data(), body.size(), "model.mrl", nullptr, false);
  if (!root)
    return "parse error";
  CompilationContext context(&host, &analysis, "model.mrl", body.data(), body.size(), nullptr, false);
  CheckerVisitor checker(&context);
  CheckerScope *top = checker.newScope(nullptr, nullptr);
  checker.currentScope = top;
  for (int i = 0; i < rootNames; i++)
    checker.declareValue(top, ("host" + std::to_string(i)).c_str(), checker.makeExternalValue(make_integer(i), nullptr));
  checker.declareValue(top, "print", checker.makeExternalValue(make_integer(0), nullptr));
  // A module-level variable the branches write: its level is the large one.
  checker.declareValue(top, "count", checker.newValue(checker.newSymbol(root, SK_VARIABLE, top), VS_NO_VALUE, nullptr));
  CheckerScope *function = checker.newScope(top, root);
  checker.currentScope = function;
  benchratio::Clock::time_point start = benchratio::Clock::now();
  for (Statement *s : root->statements)
  {
    if (s->op == TO_VAR)
    {
      auto decl = static_cast<VarDecl *>(s);
      SymbolValue *v = checker.newValue(checker.newSymbol(decl, SK_VARIABLE, function), VS_INITIALIZED, decl->expression);
      v->flags = checker.mayBeNull(decl->expression) ? VF_MAY_BE_NULL : 0;
      checker.declareValue(function, decl->name, v);
      continue;
    }
    auto branch = static_cast<IfStatement *>(s);
    CheckerScope *current = checker.currentScope;
    CheckerScope *whenTrue = checker.copyScope(current, false);
    CheckerScope *whenFalse = checker.copyScope(current, false);
    checker.narrowByCondition(branch->condition, whenTrue, whenFalse);
    checker.currentScope = whenTrue;
    for (Statement *assignment : static_cast<Block *>(branch->thenBranch)->statements)
      checker.recordAssignment(static_cast<BinExpr *>(static_cast<ExprStatement *>(assignment)->expression));
    checker.currentScope = whenFalse;
    checker.applyCallEffect(checker.lookupValue("print"));
    checker.currentScope = current;
    checker.mergeScopes(whenTrue, whenFalse);
    checker.overwriteScopes(current, whenTrue);
    checker.destroyScope(whenTrue);
    checker.destroyScope(whenFalse);
  }
  seconds = std::chrono::duration<double>(benchratio::Clock::now() - start).count();
  std::string out;
  for (const char *name : {"x", "y", "count"})
  {
    const SymbolValue *v = checker.lookupValue(name);
    out += std::to_string(v->state) + "/" + std::to_string(v->flags) + " ";
  }
  return out;
}

void model_ratio(benchmark::State &state, bool plain, int ifs, const std::string &name, const char *op, double goal)
{
  set_plain_scope_model(plain);
  const std::string body = model_body(ifs);
  benchratio::Samples samples;
  bool same = true;
  int round = 0;
  for (auto _ : state)
  {
    std::string large, small;
    double ours = 0, reference = 0;
    auto timeOurs = [&] { large = walk_model(body, 10000, ours); };
    auto timeReference = [&] { small = walk_model(body, 10, reference); };
    if (round++ % 2)
      timeOurs(), timeReference();
    else
      timeReference(), timeOurs();
    same = same && large == small;
    samples.add(ours, reference);
  }
  set_plain_scope_model(false);
  state.counters["median_ratio"] = samples.median();
  if (!same)
    benchratio::record_mismatch(name, op, goal, "final values differ");
  else
    benchratio::record(name, samples, op, goal);
}

void BM_ModelUnderLargeRoot(benchmark::State &state)
{
  model_ratio(state, false, 400, "analyzer_model_root_10000_vs_10", benchratio::AT_MOST, 1.2);
}
BENCHMARK(BM_ModelUnderLargeRoot)->Iterations(15)->Unit(benchmark::kMillisecond);

// The model that copies every entry, for comparison only.
void BM_PlainModelUnderLargeRoot(benchmark::State &state)
{
  model_ratio(state, true, 100, "analyzer_plain_model_root_10000_vs_10", benchratio::NO_GOAL, 0);
}
BENCHMARK(BM_PlainModelUnderLargeRoot)->Iterations(3)->Unit(benchmark::kMillisecond);
} // namespace
