/*
 * Implements the heap side of the standalone host and a process-wide cache of chunk-sized blocks
 * behind it. An allocation of exactly the chunk size tries the cache first, and a free of that
 * size goes there while it has room; other sizes go straight to the engine heap. The list and its
 * byte count change together under one mutex, since hosts on different threads share them.
 */
#include "script/compiler/compileHost.h"

#include <mutex>

#include "prog/engine/memory/memAlloc.h"
#include "script/compiler/compilerArena.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COMPILE_HOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define COMPILE_HOST_ASAN 1
#endif
#ifdef COMPILE_HOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace
{
// Blocks match by exact size alone, so every list entry is interchangeable and its size need not
// be stored.
constexpr size_t CACHED_SIZE = CompilerArena::DEFAULT_CHUNK_SIZE;

struct CachedChunk
{
  CachedChunk *next;
};

constinit std::mutex cache_lock;
constinit CachedChunk *cache_head = nullptr;
constinit size_t cache_bytes = 0;

// A cached block is nobody's memory: under the address checker a stray use of it
// (a tree kept past its arena) is reported as it would be after a real free. The link
// word stays readable so that the leak checker follows the list.
void hide(CachedChunk *c)
{
#ifdef COMPILE_HOST_ASAN
  ASAN_POISON_MEMORY_REGION(c + 1, CACHED_SIZE - sizeof(CachedChunk));
#else
  (void)c;
#endif
}

void reveal(CachedChunk *c)
{
#ifdef COMPILE_HOST_ASAN
  ASAN_UNPOISON_MEMORY_REGION(c + 1, CACHED_SIZE - sizeof(CachedChunk));
#else
  (void)c;
#endif
}

// Takes the block cached last; its contents are not cleared.
void *take_cached()
{
  std::lock_guard<std::mutex> hold(cache_lock);
  CachedChunk *c = cache_head;
  if (!c)
    return nullptr;
  reveal(c);
  cache_head = c->next;
  cache_bytes -= CACHED_SIZE;
  return c;
}

bool give_cached(void *block)
{
  std::lock_guard<std::mutex> hold(cache_lock);
  // The limit of 64 MiB holds 4096 blocks of 16384 bytes; one more is refused and heapFree returns
  // it to the heap.
  if (cache_bytes + CACHED_SIZE > StandaloneCompileHost::CHUNK_CACHE_LIMIT)
    return false;
  CachedChunk *c = static_cast<CachedChunk *>(block);
  c->next = cache_head;
  hide(c);
  cache_head = c;
  cache_bytes += CACHED_SIZE;
  return true;
}
} // namespace

void *StandaloneCompileHost::heapAlloc(size_t size)
{
  bytesInUse += int64_t(size);
  if (size == CACHED_SIZE)
    if (void *block = take_cached())
      return block;
  return default_heap_alloc(size ? size : 1);
}

void StandaloneCompileHost::heapFree(void *block, size_t size)
{
  if (!block)
    return;
  // A cached block counts as given back, though the process still holds it.
  bytesInUse -= int64_t(size);
  if (size == CACHED_SIZE && give_cached(block))
    return;
  default_heap_free(block);
}

size_t StandaloneCompileHost::cachedChunkBytes()
{
  std::lock_guard<std::mutex> hold(cache_lock);
  return cache_bytes;
}

void StandaloneCompileHost::releaseCachedChunks()
{
  // The list is detached under the lock and freed outside it, so other threads are not kept
  // waiting.
  CachedChunk *list;
  {
    std::lock_guard<std::mutex> hold(cache_lock);
    list = cache_head;
    cache_head = nullptr;
    cache_bytes = 0;
  }
  while (list)
  {
    reveal(list);
    CachedChunk *next = list->next;
    default_heap_free(list);
    list = next;
  }
}
