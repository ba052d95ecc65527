// Demo step: the localization tables load a two-language CSV file (lookups, a missing key,
// Russian plural forms), and a script round-trips a table holding a blob through pretty
// and zstd-compressed JSON with the "json" module.
#include "demo/demoScript.h"
#include "prog/daruRoda/marlet/json/bindJson.h"
#include "prog/engine/coreUtil/localization/localization.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace
{
// The quoted field holds both a separator and doubled quotes, so it should load as files; "all".
// The Russian words are spelled as UTF-8 bytes, which keeps them independent of the source file's
// encoding.
const char *CSV = "key;English;Russian\n"
                  "play;Play;\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0\xD1\x82\xD1\x8C\n"
                  "files;\"files; \"\"all\"\"\";\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB\n";

// The size 123456789012 does not fit in 32 bits, so it shows that integers keep their width, and
// 0.5 has an exact binary form. The blob is written as the text "<instance>" and comes back as
// that string, not as a blob. The last test compares the plain and the compressed route by writing
// both results out again.
const char *SCRIPT = R"(// JSON through the "json" module.
let json = require("json")
let io = require("iostream")
let b = io.blob(4)
b[1] = 'x'
let value = {name = "Sky Rend", size = 123456789012, ratio = 0.5, tags = ["a", "b"], nested = {ok = true}, bytes = b}
let pretty = json.object_to_json_string(value, true)
print($"    pretty JSON:\n{pretty}\n")
let packed = json.object_to_zstd_json(value)
let back = json.parse_json_from_zstd_stream(packed)
let again = json.parse_json(pretty)
print($"    zstd JSON: {packed.len()} bytes; read back: size {back.size}, ratio {back.ratio}, bytes {back.bytes}\n")
return back.size == 123456789012 && typeof back.ratio == "float" && again.tags[1] == "b" && back.nested.ok &&
       back.bytes == "<instance>" && json.object_to_json_string(back) == json.object_to_json_string(again)
)";

bool localization_demo(const std::string &workDir)
{
  std::string path = workDir + "/ui.csv";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  fputs(CSV, f);
  fclose(f);
  bool loaded = load_localization_file(path.c_str(), "Russian");
  const char *play = get_localized_text_by_id(get_localized_text_id("play", false));
  LocTextId missing = get_localized_text_id("no.such.key", false);
  // A key without an id falls back to the key's own text, so the user sees which entry is absent.
  const char *shown = missing ? get_localized_text_by_id(missing) : intern_localization_string("no.such.key");
  PluralFormFn russian = get_plural_rule("Russian");
  printf("    loaded %s: play = %s, missing key shows as '%s'\n", loaded ? "ok" : "FAILED", play, shown);
  // The forms are chosen by the number's ending: 1 gives 0, 2 gives 1, 5 gives 2, and 21 gives 0
  // again because it ends in 1 and is not 11.
  printf("    Russian forms of 1, 2, 5, 21: %d %d %d %d\n", russian(1), russian(2), russian(5), russian(21));
  bool ok = loaded && strcmp(play, "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0\xD1\x82\xD1\x8C") == 0 &&
            strcmp(shown, "no.such.key") == 0 && russian(1) == 0 && russian(2) == 1 && russian(5) == 2 && russian(21) == 0;
  // Comes after the comparisons, because play and shown are plain pointers to text obtained from
  // the localization module.
  shutdown_localization();
  return ok;
}
} // namespace

bool run_json_loc_demo(const std::string &workDir)
{
  printf("  localization tables and the \"json\" module:\n");
  bool ok = localization_demo(workDir);
  // The script call stands left of && ok, so it runs and prints even when the localization part
  // failed. Swapping the two would skip it.
  ok = demo_run_main_script(
           workDir + "/jsonDemo.mrl", SCRIPT,
           [](SdModules &modules)
           {
             // Both modules are registered before the script runs, since it requires "json" and
             // "iostream" at its start.
             modules.registerIoStreamLib();
             bindmarlet::bind_json(modules);
           },
           [](const Sdbind::Object &result) { return result.getType() == SDTYPE_BOOL && result.getHandle().raw != 0; }) &&
       ok;
  return ok;
}
