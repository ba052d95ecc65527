// Shared by the fuzz targets that drive a native module through a script: the steps
// source is compiled once with the module's exports as one root-table name, and its
// result (the function that runs one decoded operation) is held.
#pragma once

#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "script/stdlib/sdModules.h"
#include "script/vm/svmApi.h"

#include <stddef.h>

// Compiles `steps` with the exports of native module `module` reachable as the root
// table's `name`, runs it and holds what it returns; a null holder when any step fails.
inline Sdbind::Object compile_fuzz_steps(SDVM *vm, SdModules &modules, const char *module, const char *name,
                                         const char *steps, size_t length)
{
  Sdbind::Object step;
  svm_push_root_table(vm);
  if (const Sdbind::Object *exports = modules.findNativeModule(module))
  {
    svm_push_string(vm, name, -1);
    exports->push(vm);
    svm_create_slot(vm, -3, false);
  }
  tagSDObject root{};
  svm_get_handle(vm, -1, &root);
  if (svm_compile_source(vm, steps, int64_t(length), "steps", false, &root) == 0)
  {
    svm_push_root_table(vm);
    if (svm_call_closure(vm, 1, true, false) == 0)
      step = Sdbind::Object::fromStack(vm, -1);
  }
  svm_set_top(vm, 0);
  return step;
}
