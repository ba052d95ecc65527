// Compiles arbitrary text as a Marlet source on a fresh VM and lists the prototype it
// gives: a compilation either gives a prototype or sets the last error, never both,
// and the listing of what compiled always has text. Inputs holding "pure" are skipped:
// a constant may call a pure script function at compile time, and script code may loop
// by design.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "script/compiler/bytecodeListing.h"
#include "script/compiler/compiler.h"
#include "script/vm/scriptWorld.h"
#include "script/vm/sdVM.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 1 << 16;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > INPUT_LIMIT || memmem(data, size, "pure", 4))
    return 0;
  ScriptWorld world;
  SDVM *vm = create_vm(world.get(), 1024);
  ValueRef hold(make_object(SDTYPE_THREAD, vm));
  {
    ValueRef proto;
    const char *src = reinterpret_cast<const char *>(data);
    bool ok = SDCompilation::compile_source(vm, src, size, nullptr, "fuzz.mrl", proto, false);
    check(ok == (proto.value.type == SDTYPE_FUNCPROTO));
    check(ok || vm->lastError.value.type == SDTYPE_STRING);
    if (ok)
    {
      SDCompilation::MemoryOutputStream out;
      SDCompilation::dump_function_proto(out, proto.value.proto, true, -1);
      check(out.size() > 0);
    }
  }
  vm->finalize();
  return 0;
}
