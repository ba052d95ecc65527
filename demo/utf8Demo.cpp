// Demo step: a script requires "utf8", upper-cases and slices a Cyrillic text by
// character, and checks what it got.
#include "demo/demoScript.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindUtf8.h"

#include <stdio.h>

#include <string>

namespace
{
// Checks text handling that counts characters, not bytes, and lets the script's own boolean
// decide. "Добро " fills indexes 0 to 5, so slice(6, 16), its end exclusive, gives the ten letters
// of "пожаловать". The 27 characters take 43 bytes in UTF-8, since the 16 Cyrillic letters need
// two each.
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
} // namespace

bool run_utf8_demo(const std::string &workDir)
{
  printf("  script \"utf8\" module:\n");
  // A result that is not a boolean fails the step, just as false does.
  return demo_run_main_script(
      workDir + "/utf8Demo.mrl", SCRIPT, [](SdModules &modules) { bindmarlet::bind_utf8(modules); },
      [](const Sdbind::Object &result) { return result.getType() == SDTYPE_BOOL && result.getHandle().raw != 0; });
}
