#include "script/compiler/compiler.h"

#include "script/compiler/codeGen.h"
#include "script/compiler/parseSource.h"
#include "script/compiler/worldCompileHost.h"
#include "script/vm/sdVM.h"

namespace SDCompilation
{
namespace
{
void set_vm_last_error(SDVM *vm, const char *message)
{
  vm->lastError.assign(make_string(vm->shared, message ? message : ""));
}
} // namespace

bool compile_source(SDVM *vm, const char *source, size_t length, const tagSDObject *bindings, const char *sourceName,
                    ValueRef &outProto, bool raiseError)
{
  WorldCompileHost host(vm->shared, vm, set_vm_last_error);
  CompilerArena astArena(&host, "AST");
  RootBlock *root = parse_to_root(&astArena, &host, source, length, sourceName, nullptr, raiseError);
  if (!root)
    return false;
  CompilerArena codegenArena(&host, "Codegen");
  CompilationContext context(&host, &codegenArena, sourceName, source, length, nullptr, raiseError);
  CodeGenVisitor generator(&codegenArena, bindings ? *bindings : make_null(), vm, sourceName, &context);
  return generator.generate(root, outProto);
}

void run_static_analysis(StaticChecker &, RootBlock *, const tagSDObject &)
{
}
} // namespace SDCompilation
