// CompilerArena: the named chunked bump allocator of every compiler stage. Objects placed
// in it are never freed one by one; releaseAll gives every chunk and large block back to
// the world's heap at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

class CompileHost;

class CompilerArena
{
public:
  static constexpr size_t DEFAULT_CHUNK_SIZE = 16384;
  // Rounded requests above this get a zeroed block of their own.
  static constexpr size_t LARGE_REQUEST = 4096;

  // A null host takes memory straight from the engine default heap.
  CompilerArena(CompileHost *host, const char *name, size_t chunkSize = DEFAULT_CHUNK_SIZE);
  ~CompilerArena() { releaseAll(); }
  CompilerArena(const CompilerArena &) = delete;
  CompilerArena &operator=(const CompilerArena &) = delete;

  // At least size bytes, 8-byte aligned; chunk memory is not cleared, large blocks are.
  // Inline for the common case, room in the newest chunk: a parse makes hundreds of
  // thousands of small requests.
  void *allocate(size_t size)
  {
    size = (size + 7) & ~size_t(7);
    if (size <= LARGE_REQUEST && chunks)
    {
      // The newest chunk is the rightmost leaf: when it has room it is what the tree
      // search would find. Its free count in the tree is refreshed only before the tree
      // is read.
      Chunk *newest = byAge[chunks - 1];
      if (size_t(newest->start + newest->size - newest->current) >= size)
      {
        void *p = newest->current;
        newest->current += size;
        newestStale = true;
        return p;
      }
    }
    return allocateOutsideNewest(size);
  }
  // Storage for a growing list: newSize bytes holding the first `used` bytes of `old`,
  // a block of oldSize bytes from this arena (or null with oldSize 0) which the caller
  // no longer uses. A large old block goes
  // back to the heap at once and the new one is not cleared, so that a list doubling
  // into large blocks keeps one block, not the sum of all its sizes, and touches no
  // memory past what it fills; chunk storage is abandoned as with any arena object.
  void *grow(void *old, size_t oldSize, size_t used, size_t newSize);
  // Frees every large block and every chunk; the arena stays usable under its name.
  void releaseAll();

  const char *name() const { return arenaName; }
  size_t chunkSize() const { return chunkBytes; }
  size_t chunkCount() const { return chunks; }
  size_t largeBlockCount() const;
  // Bytes taken from the heap and not yet given back: chunks, large blocks and the
  // arena's own records and index.
  size_t reservedBytes() const { return reserved; }
  // The most reservedBytes has been since the arena was made.
  size_t peakReservedBytes() const { return peakReserved; }
  CompileHost *host() const { return memHost; }

  // Text copy (with its terminator) in the arena.
  char *copyText(const char *text, size_t length);
  char *copyText(const char *text);

private:
  struct Chunk
  {
    Chunk *next;
    char *start;
    char *current;
    size_t size;
  };
  struct LargeBlock
  {
    LargeBlock *next;
    CompileHost *allocator;
    void *block;
    size_t size;
  };

  // allocate's request (rounded) when it is large or the newest chunk lacks room.
  void *allocateOutsideNewest(size_t size);
  void *rawAlloc(size_t size);
  // A large block of its own for size bytes (rounded), not cleared.
  void *allocateLarge(size_t size);
  void rawFree(void *block, size_t size);
  // Creation index of the newest chunk whose free space holds size bytes, or NO_CHUNK:
  // the chunk a walk of the list from its head finds first, looked up in a max tree over
  // the chunks' free space so that many nearly full chunks do not make every request
  // walk them all.
  static constexpr size_t NO_CHUNK = ~size_t(0);
  size_t findChunkWithRoom(size_t size) const;
  void addChunkToIndex(Chunk *chunk);
  void updateFree(size_t index);

  Chunk *chunkList = nullptr;
  CompileHost *memHost;
  LargeBlock *largeList = nullptr;
  const char *arenaName;
  size_t chunkBytes;

  // Chunks in creation order (the list holds them newest first), and a max tree over
  // their free bytes: leaves at [treeLeaves, 2 * treeLeaves).
  Chunk **byAge = nullptr;
  uint32_t *freeTree = nullptr;
  bool newestStale = false; // the newest chunk's free count in freeTree is out of date
  size_t chunks = 0;
  size_t treeLeaves = 0;
  size_t reserved = 0;
  size_t peakReserved = 0;
};

// Places a T (an ArenaObj) in the arena. No destructor runs for it.
template <typename T, typename... Args> T *arena_new(CompilerArena &arena, Args &&...args)
{
  return new (arena.allocate(sizeof(T))) T(static_cast<Args &&>(args)...);
}
