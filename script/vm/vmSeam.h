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
// Formats and raises through the seam (no-op without a VM or a seam).
void vm_raise_error(SDVM *vm, const char *format, ...) __attribute__((format(printf, 2, 3)));
