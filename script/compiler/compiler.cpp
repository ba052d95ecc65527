/*
 * Drives compilation in one go or in steps over a kept tree. Both roads parse into an arena, then
 * hand the root to a generator that works in a second arena with its own context. In the step-wise
 * road the holder owns the tree, so imports, analysis and translation need it alive, and it is
 * released last. Errors reach the VM through the callback given to each host.
 */
#include "script/compiler/compiler.h"

#include "script/compiler/analyzerSeam.h"
#include "script/compiler/codeGen.h"
#include "script/compiler/parseSource.h"
#include "script/compiler/worldCompileHost.h"
#include "script/vm/sdVM.h"

#include <string.h>

namespace SDCompilation
{
namespace
{
// A null message is stored as an empty string.
void set_vm_last_error(SDVM *vm, const char *message)
{
  vm->lastError.assign(make_string(vm->shared, message ? message : ""));
}
} // namespace

bool compile_source(SDVM *vm, const char *source, size_t length, const tagSDObject *bindings, const char *sourceName,
                    ValueRef &outProto, bool raiseError)
{
  // Declaration order matters here: locals are destroyed in reverse, and both arenas give their
  // memory back through this host.
  WorldCompileHost host(vm->shared, vm, set_vm_last_error);
  CompilerArena astArena(&host, "AST");
  RootBlock *root = parse_to_root(&astArena, &host, source, length, sourceName, nullptr, raiseError);
  if (!root)
    return false;
  // The tree stays in its own arena until generate returns, because the generator reads it while
  // allocating here.
  CompilerArena codegenArena(&host, "Codegen");
  CompilationContext context(&host, &codegenArena, sourceName, source, length, nullptr, raiseError);
  CodeGenVisitor generator(&codegenArena, bindings ? *bindings : make_null(), vm, sourceName, &context);
  return generator.generate(root, outProto);
}

// The arena and the comment store keep the address of host, so host must stay declared before them
// in the struct.
AstHolder::AstHolder(SDVM *vm) : host(vm->shared, vm, set_vm_last_error), arena(&host, "AST"), comments(&host) {}

AstHolder *create_ast_holder(SDVM *vm)
{
  return heap_new<AstHolder>(vm->shared->heap, vm);
}

void release_ast_holder(AstHolder *holder)
{
  // The heap is looked up through the holder's own host, so no VM has to be passed; null is
  // accepted.
  if (holder)
    heap_delete(holder->host.sharedState()->heap, holder);
}

AstHolder *parse_source(SDVM *vm, const char *source, size_t length, const char *sourceName, bool keepComments, bool raiseError)
{
  AstHolder *holder = create_ast_holder(vm);
  if (sourceName)
  {
    strncpy(holder->sourceName, sourceName, sizeof(holder->sourceName));
    // strncpy writes no terminator when the name fills the buffer: a name of 300 characters is
    // kept as its first 255.
    holder->sourceName[sizeof(holder->sourceName) - 1] = 0;
  }
  // The parser gets the holder's copy of the name, so the caller's string need not outlive this
  // call. A null name is passed on as an empty one.
  holder->root = parse_to_root(&holder->arena, &holder->host, source, length, holder->sourceName,
                               keepComments ? &holder->comments : nullptr, raiseError);
  if (!holder->root)
  {
    release_ast_holder(holder);
    return nullptr;
  }
  return holder;
}

bool translate_ast(SDVM *vm, AstHolder *holder, const tagSDObject *bindings, const char *source, size_t length,
                   ValueRef &outProto, bool raiseError)
{
  if (!holder || !holder->root)
    return false;
  // Generation uses a host and arena of its own, so its working memory goes when this returns
  // while the holder keeps the tree.
  WorldCompileHost host(vm->shared, vm, set_vm_last_error);
  CompilerArena codegenArena(&host, "Codegen");
  CompilationContext context(&host, &codegenArena, holder->sourceName, source, length, &holder->comments, raiseError);
  CodeGenVisitor generator(&codegenArena, bindings ? *bindings : make_null(), vm, holder->sourceName, &context);
  return generator.generate(holder->root, outProto);
}

void analyze_source(SDVM *vm, AstHolder *holder, const tagSDObject *bindings, const char *source, size_t length)
{
  const AnalyzerSeam &seam = analyzer_seam();
  // A missing tree or analyzer makes this a silent no-op.
  if (!holder || !holder->root || !seam.analyze)
    return;
  WorldCompileHost host(vm->shared, vm, set_vm_last_error);
  CompilerArena analyzerArena(&host, "Analyzer");
  CompilationContext context(&host, &analyzerArena, holder->sourceName, source, length, &holder->comments, true);
  seam.analyze(&context, holder->root, bindings ? *bindings : make_null());
}

bool collect_imports(SDVM *vm, AstHolder *holder, int32_t *outCount, ImportInfo **outArray)
{
  if (!holder || !outCount || !outArray || !holder->root)
    return false;
  // Both passes below run this same walk, so the count that sizes the array always matches the
  // entries written. For directive, import, directive, import, expression, import it yields 2:
  // directives are stepped over and the expression ends the walk.
  auto leading = [&](auto &&each)
  {
    int32_t n = 0;
    for (Statement *s : holder->root->statements)
    {
      if (s->op == TO_DIRECTIVE)
        continue;
      if (s->op != TO_IMPORT)
        break;
      each(static_cast<ImportStmt *>(s), n++);
    }
    return n;
  };
  int32_t count = leading([](ImportStmt *, int32_t) {});
  // No leading imports is a success with a null array, whereas a false return leaves both outputs
  // untouched.
  if (count == 0)
  {
    *outCount = 0;
    *outArray = nullptr;
    return true;
  }
  size_t bytes = sizeof(ImportInfo) * size_t(count);
  // The array comes from the shared heap, not the holder's arena, so it must go back through
  // free_imports; the pointers inside it are good only while the holder lives.
  ImportInfo *array = static_cast<ImportInfo *>(svm_heap_alloc(vm->shared->heap, bytes));
  memset(static_cast<void *>(array), 0, bytes);
  leading(
      [&](ImportStmt *s, int32_t i)
      {
        ImportInfo &info = array[i];
        info.moduleName = s->moduleName;
        info.alias = s->moduleAlias;
        info.slotCount = int32_t(s->slots.size());
        info.slots = s->slots.size() ? s->slots.begin() : nullptr;
        info.line = s->lineStart;
        info.column = s->nameCol;
        info.aliasColumn = s->aliasCol;
      });
  *outCount = count;
  *outArray = array;
  return true;
}

void free_imports(SDVM *vm, int32_t count, ImportInfo *array)
{
  // The heap is told the block's size, so count must be the very number collect_imports returned.
  if (count > 0 && array)
    svm_heap_free(vm->shared->heap, array, sizeof(ImportInfo) * size_t(count));
}
} // namespace SDCompilation
