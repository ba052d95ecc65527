#include "script/compiler/parseSource.h"

#include "script/compiler/closureHoisting.h"
#include "script/compiler/parser.h"

namespace SDCompilation
{
RootBlock *parse_to_root(CompilerArena *astArena, CompileHost *host, const char *source, size_t length, const char *sourceName,
                         SourceComments *comments, bool raiseError)
{
  CompilerArena parserArena(host, "Parser");
  CompilationContext context(host, &parserArena, sourceName, source, length, comments, raiseError);
  Parser parser(host, source, length, sourceName, astArena, &context, comments);
  RootBlock *root = parser.parse();
  if (root)
  {
    // Rewrites the tree in place; does nothing unless the world's option asks for it.
    ClosureHoistingOpt hoisting(host->compilerOptions(), astArena);
    hoisting.run(root);
  }
  return root;
}
} // namespace SDCompilation
