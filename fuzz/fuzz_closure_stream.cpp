// Feeds arbitrary bytes to the closure-stream reader: no crash or leak, and a closure
// it accepts is written, read and written again to the same bytes. Half of the
// mutations aim at the fields the reader's validator checks (fuzz/closureFuzzUtil.h).
#include <stdlib.h>

#include "fuzz/closureFuzzUtil.h"
#include "script/vm/closureStream.h"
#include "script/vm/scriptWorld.h"

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
  return closure_fuzz::custom_mutate(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  ScriptWorld world;
  SDVM *vm = create_vm(world.get(), 64);
  ValueRef hold(make_object(SDTYPE_THREAD, vm));
  FuzzStream in = fuzz_stream(data, size);
  ValueRef closure;
  if (read_closure_stream(vm, &in, fuzz_read, closure))
  {
    std::vector<uint8_t> first, second;
    if (!write_closure_stream(vm, closure.value, &first, fuzz_write))
      abort();
    FuzzStream again{first.data(), first.size(), 0, 0};
    ValueRef reread;
    if (!read_closure_stream(vm, &again, fuzz_read, reread) ||
        !write_closure_stream(vm, reread.value, &second, fuzz_write) || first != second)
      abort();
  }
  vm->finalize();
  return 0;
}
