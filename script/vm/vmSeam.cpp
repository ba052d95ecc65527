/*
 * Keeps one process-wide copy of each seam: a setter replaces the whole struct, and a getter
 * returns a reference that sees later installations too.
 */
#include "script/vm/vmSeam.h"

#include <stdio.h>

namespace
{
VmSeam installed_seam;
// Constant-initialised, so the compiler's installation at static initialisation finds it.
CompileSeam installed_compile_seam;
constexpr size_t RAISE_BUFFER = 512;
} // namespace

void set_vm_seam(const VmSeam &seam)
{
  installed_seam = seam;
}

const VmSeam &vm_seam()
{
  return installed_seam;
}

void set_compile_seam(const CompileSeam &seam)
{
  installed_compile_seam = seam;
}

const CompileSeam &compile_seam()
{
  return installed_compile_seam;
}

void vm_raise_error(SDVM *vm, const char *format, ...)
{
  if (!vm || !installed_seam.raiseError)
    return;
  char text[RAISE_BUFFER];
  va_list args;
  va_start(args, format);
  // vsnprintf terminates within the buffer, so a message longer than 511 characters is cut.
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  installed_seam.raiseError(vm, text);
}
