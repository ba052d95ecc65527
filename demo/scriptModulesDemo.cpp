// Demo step: the module manager runs a built-in "script.mrl" as "__main__"; it imports
// from the standard "string", "math" and "datetime" modules, requires a sibling module
// and keeps a counter with persist, which survives a reload of every
// module. Then a failing module prints the uncaught-error report into the log, with the
// credential held in one of its locals masked.
#include "prog/engine/log/log.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"
#include "script/vm/svmHandleAccess.h"

#include <stdarg.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{
// Writes three script modules to disk and runs them through the module manager in one VM. The
// entry module is run, then reloaded, and its exported visit count has to go from 1 to 2. Next a
// module that throws is required, and the error report is checked for its wording and for the
// masked local. All VM output passes through one print function, which also collects it in a
// shared string; that string is cleared before the failing module so that it holds only the
// report.
const char *MAIN_SCRIPT = R"(// The launcher's entry script.
from "string" import format, regexp
from "math" import PI
from "datetime" import date
let greeting = require("greeting.mrl")
let state = persist("visits", function() { return {count = 0} })
state.count++
print($"    {__name__}: {greeting.hello("player")}, visits = {state.count}\n")
print(format("    %-8s|%6.2f|%04x\n", "pi", PI, 48879))
let m = regexp("\\d+x").search("size 640x480")
print(format("    regexp search: %d..%d\n", m.begin, m.end))
let d = date(0, 'u')
print(format("    date(0, 'u'): %d-%02d-%02d %02d:%02d\n", d.year, d.month + 1, d.day, d.hour, d.min))
return {visits = state.count}
)";

const char *GREETING_MODULE = R"(// A sibling module: found beside the script that requires it.
return {
  hello = function(name) { return $"hello, {name}" }
}
)";

// The throw happens inside connect, while token and retries are live locals, so the report has a
// credential to mask.
const char *FAILING_MODULE = R"(// A module whose body fails with a credential in a local.
function connect(server) {
  local token = "eyJhbGciOiJIUzI1NiJ9.demo.signature"
  local retries = 3
  throw $"cannot reach {server}"
}
local reached = connect("login.server"); return reached
)";

// The text collected by print_to_log and examined by the demo; it is created on first use and
// shared by all callers.
std::string &captured()
{
  static std::string text;
  return text;
}

void print_to_log(SDVM *, const char *format, ...)
{
  char buf[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  // The formatted text is passed as an argument, never as the format, so percent signs in script
  // output are not interpreted again. Output beyond 2047 bytes per call is cut off above.
  log_printf_no_newline("%s", buf);
  printf("%s", buf);
  captured() += buf;
}

bool write_text(const std::string &path, const char *text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing first makes a failed write show in the stream state; a file that could not be opened
  // also gives false.
  return bool(out.flush());
}

// Reads the integer "visits" from a module's exports, or gives -1 when the member cannot be read
// or is not an integer. The key is made by pushing the string, taking it off the stack as an
// object and popping it, which leaves the stack as it was.
int64_t visits_of(SDVM *vm, const Sdbind::Object &exports)
{
  Sdbind::Object key(vm, make_null());
  svm_push_string(vm, "visits", -1);
  key = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 1);
  tagSDObject value;
  if (svm_get_handle_member(vm, &exports.getHandle(), &key.getHandle(), &value, 0) != 0)
    return -1;
  return value.type == SDTYPE_INTEGER ? value.integer : -1;
}
} // namespace

bool run_script_modules_demo(const std::string &workDir)
{
  printf("  script module manager:\n");
  std::string folder = workDir + "/scriptModules";
  std::filesystem::create_directories(folder);
  std::string mainPath = folder + "/script.mrl";
  if (!write_text(mainPath, MAIN_SCRIPT) || !write_text(folder + "/greeting.mrl", GREETING_MODULE) ||
      !write_text(folder + "/failing.mrl", FAILING_MODULE))
  {
    printf("    cannot write the demo modules into %s\n", folder.c_str());
    return false;
  }

  SDVM *vm = svm_create_vm(1024);
  svm_set_print_functions(vm, print_to_log, print_to_log);
  svmstd_set_default_error_handlers(vm);
  bool ok = true;
  {
    // This scope ends before svm_destroy_vm, so the manager and the export objects let go of their
    // values while the VM still exists.
    SdModules modules(vm, new SdModulesOrvanFileAccess(true, 0));
    bool registered = modules.registerMathLib() && modules.registerStringLib() && modules.registerSystemLib() &&
                      modules.registerDateTimeLib() && modules.registerDebugLib();
    Sdbind::Object exports;
    std::string error;
    bool ran = modules.requireModule(mainPath.c_str(), true, "__main__", exports, error);
    int64_t first = ran ? visits_of(vm, exports) : -1;
    if (!ran)
      printf("    script.mrl failed: %s\n", error.c_str());
    bool reloaded = modules.reloadAll(error);
    // The exports object still holds the first run's table, whose visits stays 1, so the second
    // figure has to come from the module's current record.
    const SdModules::ModuleRecord *record = modules.findModule(mainPath.c_str());
    int64_t second = record ? visits_of(vm, record->exports) : -1;
    printf("    persist across a reload of all modules: %lld then %lld\n", (long long)first, (long long)second);
    ok = registered && ran && reloaded && first == 1 && second == 2;

    captured().clear();
    std::string failing = folder + "/failing.mrl";
    bool failed = !modules.requireModule(failing.c_str(), true, nullptr, exports, error);
    printf("    %s\n", error.c_str());
    // Both halves are needed: the mask must appear beside the name, and the start of the
    // credential must appear nowhere in the output.
    bool masked = captured().find("[token] \"***\"") != std::string::npos &&
                  captured().find("eyJhbGci") == std::string::npos;
    printf("    the token local is masked in the report: %s\n", masked ? "yes" : "no");
    // Position 1 means that exactly one character precedes the heading, so nothing else may be
    // printed ahead of the report.
    ok = ok && failed && masked && captured().find("AN ERROR HAS OCCURRED [cannot reach login.server]") == 1;
  }
  svm_destroy_vm(vm);
  printf("    %s\n", ok ? "ok" : "FAILED");
  return ok;
}
