// Demo step: a script builds a BLK document with = and <-, prints it, saves and reloads it,
// has a view of a removed block refused, logs an error line with its call stack, and runs
// a deferred call and a timer through two work cycles of the host.
#include "demo/demoScript.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanDebug.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanWorkcycle.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"

#include <stdio.h>

#include <filesystem>
#include <string>

namespace
{
// Plain = sets a parameter, while <- appends, so tag ends up twice and again % "tag" collects both
// as [first, second]. The size 3000000000 lies above 2147483647, the largest signed 32-bit value.
// video is taken before removeBlock, so writing through it afterwards must throw; again is a
// separate document loaded earlier and keeps its own video block. The script returns true only if
// the refusal, the save, the reloaded width and both queued calls worked out.
const char *BLK_SCRIPT = R"MRL(// BLK documents, log lines and work cycles from a script.
let DataBlock = require("DataBlock")
let joined = function(values) { local text = ""
 foreach (v in values) text += (text == "" ? "" : ", ") + v
 return $"[{text}]" }
let {Point3} = require("orvan.math")
let debug = require("orvan.debug")
let wc = require("orvan.workcycle")
let doc = DataBlock()
doc.name = "demo"
doc.size = 3000000000
doc.tag <- "first"
doc.tag <- "second"
doc.pos = Point3(1, 2, 3)
let video = doc.addBlock("video")
video.width = 1920
video.fullscreen = true
print("    built:\n" + doc.formatAsString(6))
let path = __FILE__ + ".blk"
let saved = doc.saveToTextFile(path)
let again = DataBlock()
again.load(path)
print($"    saved and reloaded: {saved}, tags {joined(again % "tag")}, video width {again.video.width}\n")
doc.removeBlock("video")
local refused = false
try { video.width = 1280 } catch (e) { refused = true; print($"    view of the removed block: {e}\n") }
let report = function(token) { debug.logerr("demo error line (its call stack is in the log)") }
report("not shown")
let fired = []
wc.defer(@() fired.append("deferred"))
wc.setTimeout(0, @() fired.append("timer"))
::demo_cycle()
::demo_cycle()
print($"    after two work cycles: {joined(fired)}\n")
::demo_close()
return refused && saved && again.video.width == 1920 && fired.len() == 2
)MRL";

// Lets the script drive the host's work cycle itself, so it can queue calls, run two cycles and
// look at the outcome within one run of its body.
int64_t native_demo_cycle(SDVM *vm)
{
  bindmarlet::workcycle_perform_vm(vm);
  return 0;
}

// What the host does before it closes a VM.
int64_t native_demo_close(SDVM *vm)
{
  // The script calls this near its end, after both cycles, so the work cycle registration and the
  // log interceptors are gone before the VM is closed.
  bindmarlet::workcycle_unregister_vm(vm);
  bindmarlet::remove_vm_logerr_interceptors(vm);
  return 0;
}

// The stack holds the root table, then the name, then the closure, which puts the table at -3 for
// svm_create_slot. That call consumes the name and the closure, and the final pop removes the
// table, leaving the stack as it was found.
void bind_root_native(SDVM *vm, const char *name, NativeFunction fn)
{
  svm_push_root_table(vm);
  svm_push_string(vm, name, -1);
  svm_create_native_closure(vm, fn, 0);
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
}
} // namespace

bool run_blk_script_demo(const std::string &workDir)
{
  printf("  DataBlock, orvan.debug and orvan.workcycle from a script:\n");
  std::string folder = workDir + "/blkScript";
  std::filesystem::create_directories(folder);
  // The final check looks at the type before the raw value, because a nonzero raw value of another
  // type would otherwise pass for true. A script that returns false or some other type fails the
  // demo.
  return demo_run_main_script(
      folder + "/blk.mrl", BLK_SCRIPT,
      [](SdModules &modules)
      {
        bindmarlet::bind_orvan_debug(modules, true);
        bindmarlet::bind_orvan_math(&modules);
        bindmarlet::bind_orvan_workcycle(&modules, false, "demo");
        // The VM is registered under the same "demo" name that the module binding above uses, and
        // native_demo_close undoes this registration.
        bindmarlet::workcycle_register_vm(modules.getVM(), false, "demo");
        bindmarlet::bind_datablock(modules, true);
        bind_root_native(modules.getVM(), "demo_cycle", native_demo_cycle);
        bind_root_native(modules.getVM(), "demo_close", native_demo_close);
      },
      [](const Sdbind::Object &exports) { return exports.getType() == SDTYPE_BOOL && exports.getHandle().raw != 0; });
}
