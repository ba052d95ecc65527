/*
 * Implements the slower paths of a bump allocator: requests the newest chunk cannot serve, large
 * blocks, list growth and release. Such a request either gets its own block, goes to an older
 * chunk with room found through a max tree of free sizes, or opens a new chunk. Every byte passes
 * through rawAlloc and rawFree, index arrays included, so the reserved count returns to zero on
 * release. The newest chunk's leaf may lag behind its real free space and must be refreshed before
 * the tree is read.
 */
#include "script/compiler/compilerArena.h"

#include <new>
#include <string.h>

#include "prog/engine/memory/memAlloc.h"
#include "script/compiler/compileHost.h"

CompilerArena::CompilerArena(CompileHost *host, const char *name, size_t chunkSize)
    : memHost(host), arenaName(name), chunkBytes(chunkSize)
{
}

void *CompilerArena::rawAlloc(size_t size)
{
  reserved += size;
  if (reserved > peakReserved)
    peakReserved = reserved;
  return memHost ? memHost->heapAlloc(size) : default_heap_alloc(size);
}

void CompilerArena::rawFree(void *block, size_t size)
{
  reserved -= size;
  if (memHost)
    memHost->heapFree(block, size);
  else
    default_heap_free(block);
}

size_t CompilerArena::largeBlockCount() const
{
  size_t n = 0;
  for (LargeBlock *b = largeList; b; b = b->next)
    n++;
  return n;
}

size_t CompilerArena::findChunkWithRoom(size_t size) const
{
  // The root holds the largest free space of all chunks, so one comparison rules out a useless
  // search.
  if (!chunks || freeTree[1] < size)
    return NO_CHUNK;
  // Descend towards the newest (rightmost) leaf whose free space suffices.
  size_t node = 1;
  // With 8 leaves and chunks having 100, 40 and 8 bytes free, a request for 32 goes through nodes
  // 1, 2, 4 and 9, which is chunk 1. Unused leaves hold 0 and so never attract a nonzero request.
  while (node < treeLeaves)
    node = freeTree[2 * node + 1] >= size ? 2 * node + 1 : 2 * node;
  return node - treeLeaves;
}

void CompilerArena::updateFree(size_t index)
{
  size_t node = treeLeaves + index;
  Chunk *c = byAge[index];
  freeTree[node] = uint32_t(c->start + c->size - c->current);
  // With 8 leaves, chunk 2 sits at node 10, and the maxima at 5, 2 and 1 are recomputed.
  for (node /= 2; node >= 1; node /= 2)
  {
    uint32_t l = freeTree[2 * node], r = freeTree[2 * node + 1];
    freeTree[node] = l > r ? l : r;
  }
}

void CompilerArena::addChunkToIndex(Chunk *chunk)
{
  if (chunks == treeLeaves)
  {
    // The index starts at 8 leaves and doubles when full. Doubling moves each leaf, chunk 0 going
    // from node 8 to 16, so the tree is rebuilt rather than copied.
    size_t leaves = treeLeaves ? treeLeaves * 2 : 8;
    Chunk **ages = static_cast<Chunk **>(rawAlloc(leaves * sizeof(Chunk *)));
    uint32_t *tree = static_cast<uint32_t *>(rawAlloc(2 * leaves * sizeof(uint32_t)));
    memset(tree, 0, 2 * leaves * sizeof(uint32_t));
    if (chunks)
      memcpy(ages, byAge, chunks * sizeof(Chunk *));
    if (byAge)
    {
      // The old sizes derive from treeLeaves, so these frees must come before it is updated.
      rawFree(byAge, treeLeaves * sizeof(Chunk *));
      rawFree(freeTree, 2 * treeLeaves * sizeof(uint32_t));
    }
    byAge = ages;
    freeTree = tree;
    treeLeaves = leaves;
    for (size_t i = 0; i < chunks; i++)
      freeTree[treeLeaves + i] = uint32_t(byAge[i]->start + byAge[i]->size - byAge[i]->current);
    // Runs downwards so that both children are final before their parent.
    for (size_t node = treeLeaves - 1; node >= 1; node--)
      freeTree[node] = freeTree[2 * node] > freeTree[2 * node + 1] ? freeTree[2 * node] : freeTree[2 * node + 1];
  }
  byAge[chunks++] = chunk;
  updateFree(chunks - 1);
}

void *CompilerArena::allocateLarge(size_t size)
{
  LargeBlock *rec = static_cast<LargeBlock *>(rawAlloc(sizeof(LargeBlock)));
  rec->block = rawAlloc(size);
  rec->allocator = memHost;
  rec->size = size;
  rec->next = largeList;
  largeList = rec;
  return rec->block;
}

void *CompilerArena::grow(void *old, size_t oldSize, size_t used, size_t newSize)
{
  const size_t rounded = (newSize + 7) & ~size_t(7);
  // Large storage bypasses allocate, which would clear it.
  void *fresh = rounded > LARGE_REQUEST ? allocateLarge(rounded) : allocate(rounded);
  if (used)
    memcpy(fresh, old, used);
  // Rounding as allocate does tells where the old block lives: 4096 bytes lie in a chunk, 4097
  // round to 4104 and have a block of their own.
  if (!old || ((oldSize + 7) & ~size_t(7)) <= LARGE_REQUEST)
    return fresh;
  // The old block is a large one of this arena: newest first, it is usually near the head.
  for (LargeBlock **at = &largeList; *at; at = &(*at)->next)
  {
    LargeBlock *rec = *at;
    if (rec->block != old)
      continue;
    *at = rec->next;
    rawFree(rec->block, rec->size);
    rawFree(rec, sizeof(LargeBlock));
    break;
  }
  return fresh;
}

void *CompilerArena::allocateOutsideNewest(size_t size)
{
  if (size > LARGE_REQUEST)
  {
    void *block = allocateLarge(size);
    memset(block, 0, size);
    return block;
  }
  if (newestStale)
  {
    // The inline path in allocate moves the newest chunk's pointer without touching the tree, so
    // its leaf is corrected before the search.
    updateFree(chunks - 1);
    newestStale = false;
  }
  size_t found = findChunkWithRoom(size);
  if (found != NO_CHUNK)
  {
    Chunk *c = byAge[found];
    void *p = c->current;
    c->current += size;
    updateFree(found);
    return p;
  }
  // With 256-byte chunks, a request for 1000 gets a chunk of exactly 1000, full from the start.
  size_t bytes = chunkBytes > size ? chunkBytes : size;
  Chunk *c = static_cast<Chunk *>(rawAlloc(sizeof(Chunk)));
  c->start = static_cast<char *>(rawAlloc(bytes));
  c->size = bytes;
  // The request is carved out before indexing, so the first leaf value is already right.
  c->current = c->start + size;
  c->next = chunkList;
  chunkList = c;
  addChunkToIndex(c);
  return c->start;
}

void CompilerArena::releaseAll()
{
  while (largeList)
  {
    LargeBlock *next = largeList->next;
    rawFree(largeList->block, largeList->size);
    rawFree(largeList, sizeof(LargeBlock));
    largeList = next;
  }
  while (chunkList)
  {
    Chunk *next = chunkList->next;
    rawFree(chunkList->start, chunkList->size);
    rawFree(chunkList, sizeof(Chunk));
    chunkList = next;
  }
  if (byAge)
  {
    rawFree(byAge, treeLeaves * sizeof(Chunk *));
    rawFree(freeTree, 2 * treeLeaves * sizeof(uint32_t));
  }
  // Clearing the index state lets the next allocate start afresh; the peak count is kept.
  byAge = nullptr;
  freeTree = nullptr;
  chunks = treeLeaves = 0;
  newestStale = false;
}

char *CompilerArena::copyText(const char *text, size_t length)
{
  char *p = static_cast<char *>(allocate(length + 1));
  if (length)
    memcpy(p, text, length);
  p[length] = 0;
  return p;
}

char *CompilerArena::copyText(const char *text)
{
  return copyText(text, strlen(text));
}
