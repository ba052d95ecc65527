// The static analyzer. First, the whole kept-tree road a host with analysis on runs per
// module (parse keeping comments, the whitespace check, code generation, analysis, the
// host bindings handed to both) against luac5.4 compiling the Lua twin of the same
// generated program (make_analysis_program: per megabyte 10,000 module locals, a
// 10,000-case switch, same-shape functions with calls of bindings and methods inside
// branches and runs of assignments), 1 and 5 MB, goal at most 3.0; the analysis alone
// against the one-step compile of the 1 MB program, at most 2.0; and the 5 MB road
// against the 1 MB one, at most 5.5 (linear). Second, the scope model's cost against the size of the
// root scope: the same function body (a few hundred ifs, each narrowed into two copies of the chain, an assignment to a local and
// one to a module-level variable in one branch, a call of a host function in the other, merged and written back) under a root of
// 10,000 host names and under one of 10, goal at most 1.2. The branch visits that drive the model land later, so the second side
// drives the model's own operations, as those visits will. Third, the repeated-code checks at scale: the 1 MB program plus a
// table of 10,000 handler functions of one shape, in pairs one literal apart (reported as similar) and four apart from every
// other pair (too far to report: each is checked against every earlier one of its shape), a table of 100,000 small function
// members and a run of 10,000 assigned values paired the same way, against luac5.4 on the twin, goal at most 3.0; the same
// at 4 MB shows the cost stays linear. Last, the peak of the analysis
// arena against the syntax tree's arena for that program, goal at most 2.0 (copies or records piling up per statement show here).
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchRatio.h"
#include "marletVsLuac.h"
#include "script/analyzer/checkerScope.h"
#include "script/analyzer/checkerVisitor.h"
#include "script/analyzer/staticChecker.h"
#include "script/compiler/compileHost.h"
#include "script/compiler/parseSource.h"
#include "script/vm/svmApi.h"

namespace
{
using SDCompilation::set_plain_scope_model;

// A host function the bindings table hands to the program; the benchmarks only compile.
int64_t host_function(SDVM *)
{
  return 0;
}

// The bindings a module manager would pass: the generator's host names, as native
// functions, in a table on the VM's stack (the handle stays valid while it is there).
tagSDObject push_bindings(SDVM *vm)
{
  svm_create_table(vm);
  for (const char *name : marletvsluac::HOST_BINDINGS)
  {
    svm_push_string(vm, name, -1);
    svm_create_native_closure(vm, host_function, 0);
    svm_create_slot(vm, -3, false);
  }
  tagSDObject bindings;
  svm_get_handle(vm, -1, &bindings);
  return bindings;
}

// The kept-tree road of a host with analysis on: the whitespace check, a parse keeping
// comments, code generation and the analysis, with or without the host bindings.
bool compile_and_analyze(const std::string &path, bool withBindings)
{
  std::string src = marletvsluac::read_file(path);
  SDVM *vm = svm_create_vm(1024);
  tagSDObject bindings;
  if (withBindings)
    bindings = push_bindings(vm);
  const tagSDObject *b = withBindings ? &bindings : nullptr;
  svm_check_source_text(vm, path.c_str(), src.data(), int64_t(src.size()));
  AstHolder *holder = svm_parse_to_ast(vm, src.data(), int64_t(src.size()), path.c_str(), true, false);
  bool ok = holder != nullptr;
  if (holder)
  {
    ok = svm_generate_from_ast(vm, holder, b, src.data(), int64_t(src.size()), false) == 0;
    if (ok)
      svm_pop(vm, 1);
    svm_analyze_ast(vm, holder, b, src.data(), int64_t(src.size()));
    svm_release_ast(vm, holder);
  }
  svm_destroy_vm(vm);
  return ok;
}

bool analyze_ours(const std::string &path)
{
  return compile_and_analyze(path, false);
}

bool analyze_with_bindings(const std::string &path)
{
  return compile_and_analyze(path, true);
}

bool compile_luac(const std::string &path)
{
  return marletvsluac::run_luac({"-o", "/dev/null"}, path);
}

void BM_CompileAndAnalyzeVsLuac(benchmark::State &state)
{
  const std::string mb = std::to_string(state.range(0));
  marletvsluac::Program p = marletvsluac::make_analysis_program(size_t(state.range(0)));
  marletvsluac::compare(state, p, analyze_with_bindings, compile_luac, 3.0, "marlet_compile_analyze_vs_luac_" + mb + "MB");
}
BENCHMARK(BM_CompileAndAnalyzeVsLuac)->Arg(1)->Arg(5)->Iterations(7)->Unit(benchmark::kMillisecond);

// The same without the switch, shown only: luac compiles the 10,000-branch elseif chain
// that stands for it in time that grows faster than the chain, so the row above is far
// below its goal mostly through that chain.
void BM_CompileAndAnalyzeVsLuacNoSwitch(benchmark::State &state)
{
  marletvsluac::Program p = marletvsluac::make_analysis_program(1, false);
  marletvsluac::compare(state, p, analyze_with_bindings, compile_luac, 3.0, "");
  benchratio::record("marlet_compile_analyze_vs_luac_1MB_no_switch", state.counters["median_ratio"], benchratio::NO_GOAL, 0);
}
BENCHMARK(BM_CompileAndAnalyzeVsLuacNoSwitch)->Iterations(7)->Unit(benchmark::kMillisecond);

int g_findings = 0;
void count_finding(SDVM *, const CompilerDiagnostic *)
{
  g_findings++;
}

// The findings one analysis of the tree reports (through a diagnostic callback).
int count_findings(SDVM *vm, AstHolder *holder, const tagSDObject &bindings, const std::string &src)
{
  g_findings = 0;
  svm_set_diagnostic_callback(vm, count_finding);
  svm_analyze_ast(vm, holder, &bindings, src.data(), int64_t(src.size()));
  svm_set_diagnostic_callback(vm, nullptr);
  return g_findings;
}

// The analysis alone (over a tree parsed with comments beforehand) against the one-step
// compile (parse and code generation) of the same 1 MB program, through the VM's calls,
// with the same bindings. The timed analyses run as the compile does, with no handler
// or callback taking the findings (a host that has one also pays for formatting them);
// one analysis before the rounds and one after count the findings, which must agree.
// The compile must succeed every round.
void BM_AnalyzeAloneVsCompile(benchmark::State &state)
{
  marletvsluac::Program p = marletvsluac::make_analysis_program(1);
  const std::string src = marletvsluac::read_file(p.marletPath);
  unlink(p.marletPath.c_str());
  unlink(p.luaPath.c_str());
  const char *name = "analysis1.mrl";
  SDVM *vm = svm_create_vm(1024);
  tagSDObject bindings = push_bindings(vm);
  AstHolder *holder = svm_parse_to_ast(vm, src.data(), int64_t(src.size()), name, true, false);
  if (!holder)
  {
    svm_destroy_vm(vm);
    state.SkipWithError("the program did not parse");
    return;
  }
  const int before = count_findings(vm, holder, bindings, src);
  benchratio::Samples samples;
  bool compiled = true;
  int round = 0;
  for (auto _ : state)
  {
    double analysis = 0, compile = 0;
    auto timeAnalysis = [&]
    { analysis = benchratio::time_once([&] { svm_analyze_ast(vm, holder, &bindings, src.data(), int64_t(src.size())); }); };
    auto timeCompile = [&]
    {
      int64_t rc = 0;
      compile =
          benchratio::time_once([&] { rc = svm_compile_source(vm, src.data(), int64_t(src.size()), name, false, &bindings); });
      compiled = compiled && rc == 0;
      if (rc == 0)
        svm_pop(vm, 1);
    };
    if (round++ % 2)
      timeAnalysis(), timeCompile();
    else
      timeCompile(), timeAnalysis();
    samples.add(analysis, compile);
  }
  const int after = count_findings(vm, holder, bindings, src);
  svm_release_ast(vm, holder);
  svm_destroy_vm(vm);
  const char *ratioName = "marlet_analyze_alone_vs_compile_1MB";
  state.counters["median_ratio"] = samples.median();
  state.counters["findings"] = before;
  if (!compiled)
    benchratio::record_mismatch(ratioName, benchratio::AT_MOST, 2.0, "the program did not compile");
  else if (before != after)
    benchratio::record_mismatch(ratioName, benchratio::AT_MOST, 2.0, "two analyses reported different findings");
  else
    benchratio::record(ratioName, samples, benchratio::AT_MOST, 2.0);
}
BENCHMARK(BM_AnalyzeAloneVsCompile)->Iterations(9)->Unit(benchmark::kMillisecond);

// Linearity: compile plus analysis of the 5 MB program against the 1 MB one (same
// make-up per megabyte), interleaved; at most 5.5 times as long.
void BM_CompileAnalyzeFiveVsOne(benchmark::State &state)
{
  marletvsluac::Program one = marletvsluac::make_analysis_program(1);
  marletvsluac::Program five = marletvsluac::make_analysis_program(5);
  benchratio::Samples samples;
  bool ok = true;
  int round = 0;
  for (auto _ : state)
  {
    double small = 0, large = 0;
    auto timeSmall = [&] { small = benchratio::time_once([&] { ok = analyze_with_bindings(one.marletPath) && ok; }); };
    auto timeLarge = [&] { large = benchratio::time_once([&] { ok = analyze_with_bindings(five.marletPath) && ok; }); };
    if (round++ % 2)
      timeSmall(), timeLarge();
    else
      timeLarge(), timeSmall();
    samples.add(large, small);
  }
  state.counters["size_ratio"] =
      double(marletvsluac::read_file(five.marletPath).size()) / double(marletvsluac::read_file(one.marletPath).size());
  for (const marletvsluac::Program *p : {&one, &five})
  {
    unlink(p->marletPath.c_str());
    unlink(p->luaPath.c_str());
  }
  state.counters["median_ratio"] = samples.median();
  const char *ratioName = "marlet_compile_analyze_5MB_vs_1MB";
  if (!ok)
    benchratio::record_mismatch(ratioName, benchratio::AT_MOST, 5.5, "a program did not compile");
  else
    benchratio::record(ratioName, samples, benchratio::AT_MOST, 5.5);
}
BENCHMARK(BM_CompileAnalyzeFiveVsOne)->Iterations(7)->Unit(benchmark::kMillisecond);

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

// The repeated-code sections, appended to a program of the given size in both languages.
marletvsluac::Program make_similar_program(size_t megabytes)
{
  using namespace marletvsluac;
  std::string marlet = "local M = {}\nlocal foo = function(x, a, b, c) { return x }\n";
  std::string lua = "local M = {}\nlocal function foo(x, a, b, c) return x end\n";
  for (int n = 0; marlet.size() < megabytes * 1000000; n++)
    append_function(marlet, lua, n, Naming::TABLE_MEMBERS);
  // Handlers of one shape: pairs one literal apart (p), four apart from the other pairs (g).
  marlet += "M.handlers <- {\n";
  lua += "M.handlers = {\n";
  for (int i = 0; i < 10000; i++)
  {
    std::string id = std::to_string(i), g = std::to_string(i / 2), p = std::to_string(i % 2 + 2);
    marlet += "  h" + id +
              " = function(e, s) {\n"
              "    local x = e.value + s.count * 2 - (e.size % 3)\n"
              "    if (x > 10 && e.kind != s.kind) {\n"
              "      s.count = x - " +
              g +
              "\n"
              "    } else {\n"
              "      s.count = x + " +
              g +
              "\n"
              "    }\n"
              "    local t = { k = x, v = [e.a, e.b, e.c], s = s.name }\n"
              "    while (x > " +
              g +
              ")\n"
              "      x = x / " +
              p + "\n    return foo(x, t.k, t.v[1], " + g + ")\n  }\n";
    lua += "  h" + id +
           " = function(e, s)\n"
           "    local x = e.value + s.count * 2 - (e.size % 3)\n"
           "    if x > 10 and e.kind ~= s.kind then\n"
           "      s.count = x - " +
           g +
           "\n"
           "    else\n"
           "      s.count = x + " +
           g +
           "\n"
           "    end\n"
           "    local t = { k = x, v = {e.a, e.b, e.c}, s = s.name }\n"
           "    while x > " +
           g +
           " do\n"
           "      x = x / " +
           p + "\n    end\n    return foo(x, t.k, t.v[1], " + g + ")\n  end,\n";
  }
  marlet += "}\n";
  lua += "}\n";
  // Many small members.
  marlet += "M.small <- {\n";
  lua += "M.small = {\n";
  for (int i = 0; i < 100000; i++)
  {
    std::string id = std::to_string(i);
    marlet += "  s" + id + " = function(a) { return a + " + id + " }\n";
    lua += "  s" + id + " = function(a) return a + " + id + " end,\n";
  }
  marlet += "}\n";
  lua += "}\n";
  // A run of assigned values, paired as the handlers are (three literals apart between pairs).
  marlet += "M.fill <- function(t, a, b, c, d) {\n";
  lua += "function M.fill(t, a, b, c, d)\n";
  for (int i = 0; i < 10000; i++)
  {
    std::string id = std::to_string(i), g = std::to_string(i / 2), p = std::to_string(i % 2 + 2);
    std::string value = "a.get(b, c, " + g + ").value(b, c, " + g + ") + a.get(b, c, " + g + ").other(b, c, " + p + ")\n";
    marlet += "  t.v" + id + " <- " + value;
    lua += "  t.v" + id + " = " + value;
  }
  marlet += "}\nreturn M\n";
  lua += "end\nreturn M\n";
  std::string size = "similar" + std::to_string(megabytes);
  Program p{temp_path(size + ".mrl"), temp_path(size + ".lua")};
  write_file(p.marletPath, marlet);
  write_file(p.luaPath, lua);
  return p;
}

void BM_SimilarCodeVsLuac(benchmark::State &state)
{
  size_t megabytes = size_t(state.range(0));
  marletvsluac::Program p = make_similar_program(megabytes);
  marletvsluac::compare(state, p, analyze_ours, compile_luac, 3.0,
                        "marlet_analyze_similar_code_vs_luac_" + std::to_string(megabytes) + "MB");
}
BENCHMARK(BM_SimilarCodeVsLuac)->Arg(1)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond);

// A host that knows how much of the heap its arenas hold at most.
class CountingHost : public StandaloneCompileHost
{
public:
  void *heapAlloc(size_t size) override
  {
    current += size;
    peak = std::max(peak, current);
    return StandaloneCompileHost::heapAlloc(size);
  }
  void heapFree(void *block, size_t size) override
  {
    current -= size;
    StandaloneCompileHost::heapFree(block, size);
  }
  size_t current = 0;
  size_t peak = 0;
};

void BM_AnalyzerArenaAgainstTree(benchmark::State &state)
{
  marletvsluac::Program p = make_similar_program(1);
  std::string src = marletvsluac::read_file(p.marletPath);
  unlink(p.marletPath.c_str());
  unlink(p.luaPath.c_str());
  double ratio = 0;
  for (auto _ : state)
  {
    using namespace SDCompilation;
    CountingHost treeHost, analysisHost;
    CompilerArena ast(&treeHost, "AST");
    SourceComments comments(&treeHost);
    RootBlock *root = parse_to_root(&ast, &treeHost, src.data(), src.size(), "similar.mrl", &comments, true);
    if (!root)
    {
      state.SkipWithError("the program did not parse");
      return;
    }
    CompilerArena analysis(&analysisHost, "Analyzer");
    {
      CompilationContext context(&analysisHost, &analysis, "similar.mrl", src.data(), src.size(), &comments, true);
      StaticChecker checker(&context);
      run_static_analysis(checker, root, make_null());
    }
    ratio = double(analysisHost.peak) / double(treeHost.peak);
    state.counters["tree_MB"] = double(treeHost.peak) / 1e6;
    state.counters["analyzer_MB"] = double(analysisHost.peak) / 1e6;
  }
  state.counters["ratio"] = ratio;
  benchratio::record("analyzer_arena_peak_vs_ast_arena", ratio, benchratio::AT_MOST, 2.0);
}
BENCHMARK(BM_AnalyzerArenaAgainstTree)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
