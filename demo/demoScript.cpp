/*
 * Creates script VMs that print to standard output and runs script text in them, either as a
 * source called on a caller's VM or as a file loaded through a module manager.
 * demo_run_main_script writes the file, lets the caller bind modules to a new VM, passes the
 * script's exports to check and destroys the VM.
 */
#include "demo/demoScript.h"

#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModulesFileAccess.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>

namespace
{
void print_to_stdout(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}
} // namespace

SDVM *demo_script_vm()
{
  SDVM *vm = svm_create_vm(1024);
  svm_set_print_functions(vm, print_to_stdout, print_to_stdout);
  return vm;
}

bool demo_run_source(SDVM *vm, const char *source, const char *name, bool raiseError)
{
  svm_push_root_table(vm);
  tagSDObject root;
  svm_get_handle(vm, -1, &root);
  svm_pop(vm, 1);
  if (svm_compile_source(vm, source, int64_t(strlen(source)), name, raiseError, &root) != 0)
    return false;
  svm_push_root_table(vm);
  return svm_call_closure(vm, 1, true, raiseError) == 0;
}

bool demo_run_main_script(const std::string &path, const char *text, const std::function<void(SdModules &)> &bind,
                          const std::function<bool(const Sdbind::Object &)> &check)
{
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing brings out a write error that buffered output can still hide.
    if (!out.flush())
    {
      printf("    cannot write %s\n", path.c_str());
      return false;
    }
  }
  SDVM *vm = demo_script_vm();
  svmstd_set_default_error_handlers(vm);
  bool ok = false;
  {
    // The inner block ends the module manager and the exports before svm_destroy_vm, since both
    // refer to the VM.
    SdModules modules(vm, new SdModulesOrvanFileAccess(true, 0));
    bind(modules);
    Sdbind::Object exports;
    std::string error;
    if (!modules.requireModule(path.c_str(), true, "__main__", exports, error))
      printf("    %s failed: %s\n", std::filesystem::path(path).filename().c_str(), error.c_str());
    else
      ok = check(exports);
  }
  svm_destroy_vm(vm);
  printf("    %s\n", ok ? "ok" : "FAILED");
  return ok;
}

bool demo_write_text(const std::string &path, const char *text)
{
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = fputs(text, f) >= 0;
  // fclose stands first so the file is closed even after a failed fputs; its own result covers
  // data still buffered.
  return fclose(f) == 0 && ok;
}
