// Demo step: a script saves an object graph holding a class instance to a file through
// the "io" module's file class, reads it back and compares; then the memory-inspection
// natives report the size of a table.
#include <stdio.h>

#include <string>

#include "demo/demoScript.h"
#include "script/stdlib/sdIoLib.h"
#include "script/vm/svmMemTrace.h"

namespace
{
// Runs one script that writes an object graph to a file, reads it back and returns whether the
// player and the first item's name survived. The class supplies its own state functions, and the
// same name-to-class table is passed for writing and reading. The same instance sits twice in the
// items array. The host prepares the root table first, because the script relies on the registered
// libraries and on a global named path.
const char SCRIPT[] = "class Item {\n"
                      "  name = null\n  count = 0\n"
                      "  function __getstate() { return [this.name, this.count] }\n"
                      "  function __setstate(s) { this.name = s[0]; this.count = s[1] }\n"
                      "}\n"
                      "let classes = {Item = Item}\n"
                      "let sword = Item()\nsword.name = \"sword\"\nsword.count = 1\n"
                      "let save = {player = \"Ilse\", level = 7, ratio = 0.5, items = [sword, sword], tags = "
                      "[\"a\", \"b\", \"a\"]}\n"
                      "local f = file(path, \"wb\")\n"
                      "f.writeobject(save, classes)\n"
                      "local written = f.len()\n"
                      "f.close()\n"
                      "f = file(path, \"rb\")\n"
                      "let back = f.readobject(classes)\n"
                      "f.close()\n"
                      "println($\"  saved {written} bytes to {path}\")\n"
                      "println($\"  read back: player={back.player} level={back.level} ratio={back.ratio} \"\n"
                      "  + $\"items={back.items.len()} first={back.items[0].name}x{back.items[0].count} \"\n"
                      "  + $\"is Item: {back.items[1] instanceof Item}\")\n"
                      "let report = get_marlet_object_size_as_string(save)\n"
                      "println(\"  memory of the saved table:\")\n"
                      "println(\"    \" + report.slice(0, report.indexof(\"\\n\")))\n"
                      "return back.player == save.player && back.items[0].name == \"sword\"\n";
} // namespace

bool run_script_streams_demo(const std::string &workDir)
{
  printf("script streams: an object graph saved through \"io\" and read back\n");
  SDVM *vm = demo_script_vm();
  svm_push_root_table(vm);
  svmstd_register_blob(vm);
  svmstd_register_io(vm);
  svm_register_memtrace_natives(vm);
  std::string path = workDir + "/save.bin";
  svm_push_string(vm, "path", -1);
  svm_push_string(vm, path.c_str(), -1);
  // Index -3 is the root table, lying below the key and the value just pushed; the pop that
  // follows removes the table itself.
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  int64_t same = 0;
  // The script's result is left on the stack and read only if the run succeeded. A false result,
  // or one that cannot be read as a bool, fails the step.
  bool ok = demo_run_source(vm, SCRIPT, "streams.mrl", true) && svm_get_bool(vm, -1, &same) == 0 && same;
  fflush(stdout);
  if (!ok)
    printf("  FAILED\n");
  svm_destroy_vm(vm);
  return ok;
}
