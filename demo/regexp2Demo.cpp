// Demo step: a script requires "regexp2" and pulls fields out of a launcher log excerpt:
// the failed requests' paths and statuses with multiExtract, the user names masked with
// replace, and a count of the lines that report an error.
#include "prog/daruRoda/marlet/bindMarletEx/bindRegexp2.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"

#include <stdarg.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{
const char *FIELDS_SCRIPT = R"MRL(// Fields of a log excerpt through the PCRE class.
let R = require("regexp2")
let excerpt = "12:00:01 [INFO] GET /manifest status=200 user=anna\n" +
              "12:00:02 [ERROR] GET /chunks/0042 status=503 user=boris\n" +
              "12:00:03 [INFO] GET /chunks/0043 status=200 user=anna\n" +
              "12:00:04 [ERROR] POST /login status=401 user=chen\n"
let failed = R("(GET|POST) (\\S+) status=([45]\\d\\d)").multiExtract("\\3 \\1 \\2", excerpt)
foreach (f in failed)
  print($"    failed request: {f}\n")
let masked = R("user=\\w+").replace("user=***", excerpt)
print($"    masked: {masked.slice(0, masked.indexof("\n"))}\n")
local errors = 0
let isError = R("^\\S+ \\[ERROR\\]")
foreach (line in excerpt.split("\n"))
  if (isError.match(line)) errors++
print($"    lines with [ERROR]: {errors}; typeof: {typeof isError}; pattern: {isError.pattern()}\n")
return failed.len() * 10 + errors
)MRL";

void print_out(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}
} // namespace

bool run_regexp2_demo(const std::string &workDir)
{
  printf("  regexp2 (PCRE) from a script:\n");
  std::string folder = workDir + "/regexp2";
  std::filesystem::create_directories(folder);
  std::string path = folder + "/logFields.mrl";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << FIELDS_SCRIPT;
    if (!out.flush())
    {
      printf("    cannot write %s\n", path.c_str());
      return false;
    }
  }
  SDVM *vm = svm_create_vm(1024);
  svm_set_print_functions(vm, print_out, print_out);
  svmstd_set_default_error_handlers(vm);
  bool ok = false;
  {
    SdModules modules(vm, new SdModulesOrvanFileAccess(true, 0));
    modules.registerStringLib();
    bindmarlet::bind_regexp2(modules);
    Sdbind::Object exports;
    std::string error;
    if (!modules.requireModule(path.c_str(), true, "__main__", exports, error))
      printf("    logFields.mrl failed: %s\n", error.c_str());
    else
      ok = exports.getType() == SDTYPE_INTEGER && exports.getHandle().integer == 22;
  }
  svm_destroy_vm(vm);
  printf("    %s\n", ok ? "ok" : "FAILED");
  return ok;
}
