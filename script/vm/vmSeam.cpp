#include "script/vm/vmSeam.h"

#include <stdio.h>

namespace
{
VmSeam installed_seam;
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

void vm_raise_error(SDVM *vm, const char *format, ...)
{
  if (!vm || !installed_seam.raiseError)
    return;
  char text[RAISE_BUFFER];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  installed_seam.raiseError(vm, text);
}
