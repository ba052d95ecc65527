// What the object model needs of the interpreter: raising an error on a VM and
// calling a class's "_lock" metamethod. The interpreter installs these once; until
// then a raise is dropped and a "_lock" call fails.
#pragma once

#include "script/vm/sdObject.h"

#include <stdarg.h>

struct VmSeam
{
  // Makes the text the VM's last error.
  void (*raiseError)(SDVM *vm, const char *text) = nullptr;
  // Calls the metamethod with the class as its only argument, errors raised; the
  // stack is restored and the result dropped. True on success.
  bool (*callLockMetamethod)(SDVM *vm, const tagSDObject &metamethod, const tagSDObject &cls) = nullptr;
};

void set_vm_seam(const VmSeam &seam);
const VmSeam &vm_seam();

// What the base library's "compilestring" needs of the compiler, which stands above the
// VM: linking the compiler installs it. Until then compiling a string fails.
struct CompileSeam
{
  // As svm_compile_source: pushes the closure of the text's main function, or -1.
  int64_t (*compileSource)(SDVM *vm, const char *source, int64_t length, const char *sourceName, bool raiseError,
                           const tagSDObject *bindings) = nullptr;
};

void set_compile_seam(const CompileSeam &seam);
const CompileSeam &compile_seam();
// Formats and raises through the seam (no-op without a VM or a seam).
void vm_raise_error(SDVM *vm, const char *format, ...) __attribute__((format(printf, 2, 3)));
