// Decodes a sequence of table operations (insert, overwrite, remove, clear with and
// without resize, clone, set) from the bytes and runs it on an SDTable beside a
// std::unordered_map model: contents, each key once per walk and the node count at
// every rebuild point must agree after each step.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "script/vm/scriptWorld.h"
#include "script/vm/tableModelCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  ScriptWorld world;
  {
    tablemodel::Checker checker(world.get());
    if (!checker.run(data, size))
    {
      fprintf(stderr, "table model: %s\n", checker.failure.c_str());
      abort();
    }
  }
  return 0;
}
