// Demo step: a script requires "utf8", upper-cases and slices a Cyrillic text by
// character, and checks what it got.
#include "prog/daruRoda/marlet/bindMarletEx/bindUtf8.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"

#include <stdarg.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{
const char *SCRIPT = R"(// Character-wise text handling through the "utf8" class.
let utf8 = require("utf8")
let text = utf8("Добро пожаловать в Sky Rend")
let upper = text.toUpper()
let word = text.slice(6, 16)
print($"    text: {text} ({text.charCount()} characters, {text.str().len()} bytes)\n")
print($"    toUpper: {upper}\n")
print($"    slice(6, 16): {word}, slice(-8): {text.slice(-8)}, indexof(\"Sky\"): {text.indexof("Sky")}\n")
return upper == "ДОБРО ПОЖАЛОВАТЬ В SKY REND" && word == "пожаловать" && text.charCount() == 27
)";

void print_to_stdout(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}
} // namespace

bool run_utf8_demo(const std::string &workDir)
{
  printf("  script \"utf8\" module:\n");
  const std::string path = workDir + "/utf8Demo.mrl";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << SCRIPT;
    if (!out.flush())
    {
      printf("    cannot write %s\n", path.c_str());
      return false;
    }
  }
  SDVM *vm = svm_create_vm(1024);
  svm_set_print_functions(vm, print_to_stdout, print_to_stdout);
  svmstd_set_default_error_handlers(vm);
  bool ok = false;
  {
    SdModules modules(vm, new SdModulesOrvanFileAccess(true, 0));
    bindmarlet::bind_utf8(modules);
    Sdbind::Object result;
    std::string error;
    if (!modules.requireModule(path.c_str(), true, "__main__", result, error))
      printf("    the script failed: %s\n", error.c_str());
    else
      ok = result.getType() == SDTYPE_BOOL && result.getHandle().raw != 0;
  }
  svm_destroy_vm(vm);
  printf("    %s\n", ok ? "ok" : "FAILED");
  return ok;
}
