#include "script/compiler/compileHost.h"

#include "prog/engine/memory/memAlloc.h"

void *StandaloneCompileHost::heapAlloc(size_t size)
{
  bytesInUse += int64_t(size);
  return default_heap_alloc(size ? size : 1);
}

void StandaloneCompileHost::heapFree(void *block, size_t size)
{
  if (!block)
    return;
  bytesInUse -= int64_t(size);
  default_heap_free(block);
}
