// The Marlet parse (source text to syntax tree) against the Lua 5.4 compiler's parse
// (luac5.4 -p) on the same program generated in both languages, 1 MB and 5 MB. Each
// iteration reads and parses the Marlet file and runs luac on the Lua file, the two
// sides in alternating order; both must accept their program. Reports the median of
// ours / luac beside the goal (at most 1.0).
#include <string>

#include <benchmark/benchmark.h>

#include "marletVsLuac.h"
#include "script/compiler/compileHost.h"
#include "script/compiler/compilerArena.h"
#include "script/compiler/parseSource.h"

namespace
{
constexpr double GOAL = 1.0;

bool parse_ours(const std::string &path)
{
  std::string src = marletvsluac::read_file(path);
  StandaloneCompileHost host;
  CompilerArena ast(&host, "AST");
  return SDCompilation::parse_to_root(&ast, &host, src.data(), src.size(), path.c_str(), nullptr, false) != nullptr;
}

bool parse_luac(const std::string &path)
{
  return marletvsluac::run_luac({"-p"}, path);
}

void BM_ParseVsLuac(benchmark::State &state)
{
  marletvsluac::Program p = marletvsluac::make_program(size_t(state.range(0)), marletvsluac::Naming::GLOBAL_FUNCTIONS);
  marletvsluac::compare(state, p, parse_ours, parse_luac, GOAL, "marlet_parse_vs_luac_" + std::to_string(state.range(0)) + "MB");
}
} // namespace

BENCHMARK(BM_ParseVsLuac)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(15);
