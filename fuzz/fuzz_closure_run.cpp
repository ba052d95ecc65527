// Runs every closure the stream reader accepts, under an instruction budget: whatever
// the accepted code does, the interpreter must not crash or leak. Half of the mutations
// aim at the fields the reader's validator checks (fuzz/closureFuzzUtil.h), so that
// code one check short of valid gets run.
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
    vm->instructionBudget = 20000;
    int64_t base = vm->stackTop;
    vm->push(vm->rootTable.value);
    ValueRef result;
    vm->execute(closure.value, 1, base, result.value, false);
    vm->pop(vm->stackTop - base);
  }
  vm->finalize();
  return 0;
}
