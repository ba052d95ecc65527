// Demo step: a script requires "regexp2" and pulls fields out of a launcher log excerpt:
// the failed requests' paths and statuses with multiExtract, the user names masked with
// replace, and a count of the lines that report an error.
#include "demo/demoScript.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindRegexp2.h"

#include <stdio.h>

#include <filesystem>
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
} // namespace

bool run_regexp2_demo(const std::string &workDir)
{
  printf("  regexp2 (PCRE) from a script:\n");
  std::string folder = workDir + "/regexp2";
  std::filesystem::create_directories(folder);
  return demo_run_main_script(
      folder + "/logFields.mrl", FIELDS_SCRIPT,
      [](SdModules &modules)
      {
        modules.registerStringLib();
        bindmarlet::bind_regexp2(modules);
      },
      [](const Sdbind::Object &exports)
      { return exports.getType() == SDTYPE_INTEGER && exports.getHandle().integer == 22; });
}
