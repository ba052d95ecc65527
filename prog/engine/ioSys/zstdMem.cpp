/*
 * Gives zstd memory whose origin can be found again at release. Both callback pairs go through
 * alloc_block, which stores the origin in front of the pointer zstd sees, and free_block, which
 * steps back to read it and picks the matching release.
 */
#include "prog/engine/ioSys/zstdMem.h"

#include <string.h>

#include "prog/engine/memory/frameMemAlloc.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/memory/physMem.h"

namespace
{
void *alloc_block(IMemAlloc *allocator, size_t size)
{
  size_t total = size + ZSTD_BLOCK_HEADER_SIZE;
  char *block = nullptr;
  int64_t how = ZSTD_BLOCK_FROM_ALLOC;
  if (total >= ZSTD_LARGE_BLOCK_SIZE)
  {
    if ((block = (char *)allocator->tryAlloc(total)) != nullptr)
      how = ZSTD_BLOCK_FROM_TRY_ALLOC;
    else if ((block = (char *)phys_alloc(total, PHYS_PROT_READ | PHYS_PROT_WRITE)) != nullptr)
      how = ZSTD_BLOCK_FROM_PAGES;
  }
  // Reached directly by small requests, and by large ones when neither tryAlloc nor phys_alloc
  // gave a block.
  if (!block)
    block = (char *)allocator->alloc(total);
  memcpy(block, &how, sizeof(how));
  // Skipping 16 bytes keeps a block that starts on a 16-byte boundary aligned for zstd.
  return block + ZSTD_BLOCK_HEADER_SIZE;
}

void free_block(IMemAlloc *allocator, void *p)
{
  if (!p)
    return;
  char *block = (char *)p - ZSTD_BLOCK_HEADER_SIZE;
  int64_t how;
  memcpy(&how, block, sizeof(how));
  // Only this origin bypassed the allocator; the other two both return to it.
  if (how == ZSTD_BLOCK_FROM_PAGES)
    phys_release(block);
  else
    allocator->free(block);
}
} // namespace

void *zstd_heap_alloc(void *, size_t size)
{
  return alloc_block(default_heap(), size);
}
void zstd_heap_free(void *, void *p)
{
  free_block(default_heap(), p);
}
void *zstd_frame_alloc(void *, size_t size)
{
  return alloc_block(thread_frame_allocator(), size);
}
void zstd_frame_free(void *, void *p)
{
  free_block(thread_frame_allocator(), p);
}

ZSTD_customMem zstd_heap_mem()
{
  return {zstd_heap_alloc, zstd_heap_free, nullptr};
}
ZSTD_customMem zstd_frame_mem()
{
  return {zstd_frame_alloc, zstd_frame_free, nullptr};
}

// An empty request still allocates 1 byte.
HeapBuffer::HeapBuffer(size_t size) : data((char *)default_heap()->alloc(size ? size : 1)) {}
HeapBuffer::~HeapBuffer()
{
  default_heap()->free(data);
}
