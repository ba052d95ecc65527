// Starts the engine core on a built-in example and prints what it did.
#include <stdio.h>

#include "prog/engine/memory/memAlloc.h"

int main()
{
  void *p = default_heap()->alloc(100);
  printf("engine core: default heap gave a block of %zu bytes\n", default_heap()->getSize(p));
  default_heap()->free(p);
  return 0;
}
