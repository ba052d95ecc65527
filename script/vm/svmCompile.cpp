// Embedding interface: compiling source text into a closure through the compiler's
// one-step entry.
#include "script/compiler/compiler.h"
#include "script/vm/svmApi.h"

#include <string.h>

int64_t svm_compile_source(SDVM *vm, const char *source, int64_t length, const char *sourceName, bool raiseError,
                           const tagSDObject *bindings)
{
  size_t bytes = length < 0 ? strlen(source) : size_t(length);
  ValueRef proto;
  if (!SDCompilation::compile_source(vm, source, bytes, bindings, sourceName, proto, raiseError))
    return -1;
  ValueRef closure;
  vm->makeClosure(closure.value, proto.value.proto);
  vm->push(closure.value);
  return 0;
}
