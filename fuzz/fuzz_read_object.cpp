// Reads one object record from arbitrary bytes in a blob, with two script classes (one
// taking the classes table in __setstate, one with a defaulted constructor) and the native
// classes of "orvan.math" (restored through their __setstate, which reads any state): any
// input ends in a value or a clean error, never a crash, a leak or a runaway allocation.
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "script/stdlib/sdSerialize.h"

#include <string.h>

namespace
{
const char CLASSES[] = "class Point {\n"
                       "  v = null\n"
                       "  function __getstate() { return this.v }\n"
                       "  function __setstate(s) { this.v = s }\n"
                       "}\n"
                       "class Pair {\n"
                       "  v = null\n"
                       "  constructor(a = 1) {}\n"
                       "  function __getstate(classes) { return this.v }\n"
                       "  function __setstate(s, classes) { this.v = s }\n"
                       "}\n"
                       "return {Point = Point, Pair = Pair}\n";

void quiet(SDVM *, const char *, ...) {}

// Adds every export of "orvan.math" to the classes table.
void add_math_classes(const SdModules &modules, const tagSDObject &classes)
{
  SDVM *vm = modules.getVM();
  const Sdbind::Object *math = modules.findNativeModule("orvan.math");
  if (!math)
    return;
  Sdbind::TableIterator it(*math);
  Sdbind::Object key, value;
  while (it.next(key, value))
  {
    if (value.getType() != SDTYPE_CLASS)
      continue;
    svm_push_handle(vm, &classes);
    key.push(vm);
    value.push(vm);
    svm_set_slot_raw(vm, -3);
    svm_pop(vm, 1);
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  SDVM *vm = svm_create_vm(256);
  svm_set_print_functions(vm, quiet, quiet);
  auto *modules = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
  bindmarlet::bind_orvan_math(modules);
  svm_push_root_table(vm);
  svmstd_register_blob(vm);
  tagSDObject root{};
  svm_get_handle(vm, -1, &root);
  if (svm_compile_source(vm, CLASSES, sizeof(CLASSES) - 1, "classes", false, &root) == 0)
  {
    svm_push_root_table(vm);
    if (svm_call_closure(vm, 1, true, false) == 0)
    {
      tagSDObject classes{};
      svm_get_handle(vm, -1, &classes);
      add_math_classes(*modules, classes);
      void *bytes = svmstd_create_blob(vm, int64_t(size));
      if (bytes || size == 0)
      {
        if (size)
          memcpy(bytes, data, size);
        void *pointer = nullptr;
        if (size && svm_get_instance_pointer(vm, -1, &pointer, SDBLOB_TYPE_TAG) == 0)
          svmstd_read_object(vm, static_cast<SDStream *>(pointer), &classes);
      }
    }
  }
  svm_set_top(vm, 0);
  delete modules;
  svm_destroy_vm(vm);
  return 0;
}
