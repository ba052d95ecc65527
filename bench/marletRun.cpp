// Runs one Marlet script file the launcher's way and exits: makes a machine through the
// embedding interface, registers the standard modules and requires the file as "__main__"
// through the module manager (compiled by our compiler with its default options). The
// benchmarks start it as our side of every whole-process comparison; it is an
// executable of its own so that its start-up carries only what running a script needs.
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"
#include "script/vm/svmApi.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace
{
void print_to_stdout(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
}

void print_to_stderr(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

int run_marlet_file(const char *path)
{
  SDVM *vm = svm_create_vm(1024);
  svm_set_print_functions(vm, print_to_stdout, print_to_stderr);
  svmstd_set_default_error_handlers(vm);
  bool ok;
  {
    SdModules modules(vm, new SdModulesOrvanFileAccess(true, 0));
    ok = modules.registerMathLib() && modules.registerStringLib() && modules.registerSystemLib() &&
         modules.registerDateTimeLib() && modules.registerDebugLib() && modules.registerIoLib();
    Sdbind::Object exports;
    std::string error;
    if (ok && !modules.requireModule(path, true, "__main__", exports, error))
    {
      fprintf(stderr, "%s: %s\n", path, error.c_str());
      ok = false;
    }
  }
  svm_destroy_vm(vm);
  fflush(stdout);
  return ok ? 0 : 1;
}
} // namespace

int main(int argc, char **argv)
{
  if (argc != 2)
  {
    fprintf(stderr, "usage: %s SCRIPT\n", argv[0]);
    return 2;
  }
  return run_marlet_file(argv[1]);
}
