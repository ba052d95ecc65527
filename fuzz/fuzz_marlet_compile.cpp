// Compiles arbitrary text as a Marlet source on a fresh VM and lists the prototype it
// gives: a compilation either gives a prototype or sets the last error, never both,
// and the listing of what compiled always has text. The same text compiled with the
// optimiser off, or with closure hoisting on, compiles or fails alike, and every
// optimised or hoisted prototype passes the closure-stream validator. Inputs holding "pure" are skipped:
// a constant may call a pure script function at compile time, and script code may loop
// by design.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "script/compiler/bytecodeListing.h"
#include "script/compiler/compiler.h"
#include "script/vm/closureStream.h"
#include "script/vm/scriptWorld.h"
#include "script/vm/sdVM.h"
#include "script/vm/svmApi.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 1 << 16;
constexpr char NO_OPTIMIZER[] = "#disable-optimizer\n";

bool tree_validates(const SDFunctionProto *p, const SDFunctionProto *parent)
{
  if (!validate_proto(p, parent))
    return false;
  for (uint32_t k = 0; k < p->functionCount; k++)
    if (!tree_validates(p->functions[k].proto, p))
      return false;
  return true;
}

bool compiles(SDVM *vm, const std::string &src, ValueRef &proto)
{
  bool ok = SDCompilation::compile_source(vm, src.data(), src.size(), nullptr, "fuzz.mrl", proto, false);
  check(ok == (proto.value.type == SDTYPE_FUNCPROTO));
  check(ok || vm->lastError.value.type == SDTYPE_STRING);
  return ok;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > INPUT_LIMIT || memmem(data, size, "pure", 4))
    return 0;
  ScriptWorld world;
  SDVM *vm = create_vm(world.get(), 1024);
  ValueRef hold(make_object(SDTYPE_THREAD, vm));
  {
    ValueRef proto, plain;
    std::string src(reinterpret_cast<const char *>(data), size);
    bool ok = compiles(vm, src, proto);
    if (ok)
    {
      SDCompilation::MemoryOutputStream out;
      SDCompilation::dump_function_proto(out, proto.value.proto, true, -1);
      check(out.size() > 0);
      check(tree_validates(proto.value.proto, nullptr));
    }
    check(compiles(vm, NO_OPTIMIZER + src, plain) == ok);
    ValueRef hoisted;
    svm_set_option_bits(vm, 0x2, true);
    check(compiles(vm, src, hoisted) == ok);
    svm_set_option_bits(vm, 0x2, false);
    if (ok)
      check(tree_validates(hoisted.value.proto, nullptr));
  }
  vm->finalize();
  return 0;
}
