// Embedding interface: compiling source text into a closure. The compiler's code
// generation is not part of this build yet, so every compilation fails with a clear
// message instead of pushing anything; connecting it replaces the body below.
#include "script/vm/svmApi.h"

int64_t svm_compile_source(SDVM *vm, const char *, int64_t, const char *, bool, const tagSDObject *)
{
  return svm_raise_error(vm, "compilation is not available: the code generator is not built in");
}
