// The compiler's one-step entry: Marlet source text to the "__main__" function
// prototype of a VM's world, and the step-wise road over a kept tree (parse, imports,
// analysis through the analyzer seam, code generation).
#pragma once

#include <stddef.h>

#include "script/compiler/compilerArena.h"
#include "script/compiler/diagnostics.h"
#include "script/compiler/worldCompileHost.h"
#include "script/vm/sdObject.h"

class SDVM;
class CompilationContext;

namespace SDCompilation
{
class RootBlock;
struct ImportSlot;

// A kept parse: the tree in its own "AST" arena, the source name (at most 255
// characters), and the comment store (filled only when comments were kept).
struct AstHolder
{
  explicit AstHolder(SDVM *vm);
  WorldCompileHost host;
  CompilerArena arena;
  RootBlock *root = nullptr;
  char sourceName[256] = {};
  SourceComments comments;
};
AstHolder *create_ast_holder(SDVM *vm);
void release_ast_holder(AstHolder *holder);

// One leading import statement of a kept parse; texts and slots live in its arena.
struct ImportInfo
{
  const char *moduleName;
  const char *alias;
  int32_t slotCount;
  const ImportSlot *slots;
  int32_t line;
  int32_t column;
  int32_t aliasColumn;
};

// The holder of a parse, or null after the first error (the message is the VM's last
// error).
AstHolder *parse_source(SDVM *vm, const char *source, size_t length, const char *sourceName, bool keepComments, bool raiseError);
// Code generation over a kept parse; source must be the text it was parsed from.
bool translate_ast(SDVM *vm, AstHolder *holder, const tagSDObject *bindings, const char *source, size_t length,
                   ValueRef &outProto, bool raiseError);
// Runs the installed static analyzer over a kept tree in an "Analyzer" arena (nothing
// without one).
void analyze_source(SDVM *vm, AstHolder *holder, const tagSDObject *bindings, const char *source, size_t length);
// The leading imports (directives skipped, the first other statement ends the list).
bool collect_imports(SDVM *vm, AstHolder *holder, int32_t *outCount, ImportInfo **outArray);
void free_imports(SDVM *vm, int32_t count, ImportInfo *array);

// True with the prototype in outProto (one reference); false after the first compile
// error, whose full message is then the VM's last error. bindings may be null or a
// table whose entries the source sees as constants.
bool compile_source(SDVM *vm, const char *source, size_t length, const tagSDObject *bindings, const char *sourceName,
                    ValueRef &outProto, bool raiseError);

} // namespace SDCompilation
