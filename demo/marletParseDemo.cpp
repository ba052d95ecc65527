// Demo step: a Marlet script parsed into its syntax tree (printed with positions), and a
// broken line reported as the compile-error handler sees it, with the quoted source and
// the marker under the offending token.
#include <stdio.h>

#include <string>

#include "script/compiler/compilerArena.h"
#include "script/compiler/parseSource.h"
#include "script/compiler/treeDump.h"
#include "script/compiler/worldCompileHost.h"
#include "script/vm/scriptWorld.h"

namespace
{
// Parses two embedded scripts, one well formed and one broken, and succeeds only if the first
// yields a tree and the second does not. Both go through one helper, which dumps the tree to
// stdout when the parser returns a root. The error handler is installed on the world before the
// host is built over it, and the host's last error text is printed at the end.
const char SAMPLE[] = "let greeting = \"hello\"\n"
                      "function shout(text, times = 2) {\n"
                      "  return $\"{text}!\" * times\n"
                      "}\n"
                      "foreach (i, v in [1, 2]) print(shout(greeting, v))\n";

// The parenthesis opened in the second line is never closed, so no root may come back.
const char BROKEN[] = "local a = 1\n"
                      "local b = (a + 2\n"
                      "print(b)\n";

void print_compile_error(SDVM *, int kind, const char *message, const char *sourceName, int64_t line, int64_t column,
                         const char *excerpt)
{
  // The format ends without a newline: an excerpt has to bring its own, and a null one is replaced
  // by a bare newline.
  printf("  [%s] %s (%s:%lld:%lld)%s",
         kind == 2   ? "error"
         : kind == 1 ? "warning"
                     : "hint",
         message, sourceName, (long long)line, (long long)column, excerpt ? excerpt : "\n");
}

bool parse_and_print(WorldCompileHost &host, const char *src, size_t length, const char *name)
{
  // The tree is built in this arena, so it has to be dumped before the function returns.
  CompilerArena ast(&host, "AST");
  SDCompilation::RootBlock *root = SDCompilation::parse_to_root(&ast, &host, src, length, name, nullptr, true);
  if (!root)
    return false;
  SDCompilation::FileOutputStream out(stdout);
  SDCompilation::dump_ast(root, true, out);
  fflush(stdout);
  return true;
}
} // namespace

bool run_marlet_parse_demo(const std::string &)
{
  printf("marlet parse:\n");
  ScriptWorld world;
  world->compileErrorHandler = print_compile_error;
  WorldCompileHost host(world.get(), nullptr);
  bool ok = parse_and_print(host, SAMPLE, sizeof(SAMPLE) - 1, "sample.mrl");
  printf("  a broken script:\n");
  bool rejected = !parse_and_print(host, BROKEN, sizeof(BROKEN) - 1, "broken.mrl");
  printf("  last error: %s\n", host.keptLastError().c_str());
  return ok && rejected;
}
