#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanDebug.h"

#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "prog/engine/memory/memStats.h"
#include "script/stdlib/sdModules.h"
#include "script/vm/svmApi.h"
#include "script/vm/svmMemTrace.h"

namespace
{
// get_memory_allocated_kb([from_system]): kilobytes the engine heap holds for its
// callers, or (true) what it took from the system.
int64_t native_get_memory_allocated_kb(SDVM *vm)
{
  int64_t fromSystem = 0;
  if (svm_get_top(vm) >= 2)
    svm_get_bool(vm, 2, &fromSystem);
  svm_push_int(vm, get_memory_allocated_kb(fromSystem != 0));
  return 1;
}
} // namespace

bool bindmarlet::bind_orvan_debug(SdModules &modules)
{
  SDVM *vm = modules.getVM();
  Sdbind::TableObject table(vm);
  int64_t top = svm_get_top(vm);
  table.push();
  svm_register_memtrace_natives(vm);
  svm_push_string(vm, "get_memory_allocated_kb", -1);
  svm_create_native_closure(vm, native_get_memory_allocated_kb, 0);
  svm_set_native_arg_check(vm, -1, ".b");
  svm_set_native_closure_name(vm, -1, "get_memory_allocated_kb");
  svm_create_slot(vm, -3, false);
  svm_set_top(vm, top);
  return modules.addNativeModule("orvan.memtrace", table);
}
