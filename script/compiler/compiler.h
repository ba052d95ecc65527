// The compiler's one-step entry: Marlet source text to the "__main__" function
// prototype of a VM's world, and the empty static analysis hook of the step-wise road.
#pragma once

#include <stddef.h>

#include "script/vm/sdObject.h"

class SDVM;
class CompilationContext;

namespace SDCompilation
{
class RootBlock;

// True with the prototype in outProto (one reference); false after the first compile
// error, whose full message is then the VM's last error. bindings may be null or a
// table whose entries the source sees as constants.
bool compile_source(SDVM *vm, const char *source, size_t length, const tagSDObject *bindings, const char *sourceName,
                    ValueRef &outProto, bool raiseError);

// The static analyzer's walk; it reports nothing until the analyzer is built.
class StaticChecker
{
public:
  explicit StaticChecker(CompilationContext *ctx) : context(ctx) {}
  CompilationContext *context;
};
void run_static_analysis(StaticChecker &checker, RootBlock *root, const tagSDObject &bindings);
} // namespace SDCompilation
