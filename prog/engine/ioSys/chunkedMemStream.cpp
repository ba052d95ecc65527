/*
 * Stores stream data in a linked chain of heap chunks, with a writer that grows the chain and a
 * reader that walks it. Chunk offsets follow on from one another, and data continues into the next
 * chunk only when the current one is full, so the first chunk that is not full marks the end. The
 * writer keeps this rule as it links new chunks. A finished chain passes from takeMem to a reader,
 * and the ownership flag decides which stream frees it.
 */
#include "prog/engine/ioSys/chunkedMemStream.h"

#include <string.h>

#include "prog/engine/memory/memAlloc.h"

MemoryChunk *MemoryChunk::create(int64_t size)
{
  void *block = default_heap()->alloc(sizeof(MemoryChunk) + size_t(size));
  MemoryChunk *c = static_cast<MemoryChunk *>(block);
  c->next = nullptr;
  // The heap may hand out more than was asked for, and the surplus becomes usable room. Callers
  // must therefore go by capacity, not by the size they requested.
  c->capacity = int64_t(default_heap()->getSize(block)) - int64_t(sizeof(MemoryChunk));
  c->offset = 0;
  c->used = 0;
  return c;
}

void MemoryChunk::freeChain(MemoryChunk *first)
{
  while (first)
  {
    // The link lives inside the block about to be freed, so it has to be read first.
    MemoryChunk *next = first->next;
    default_heap()->free(first);
    first = next;
  }
}

int64_t MemoryChunk::dataSize(const MemoryChunk *first)
{
  int64_t size = 0;
  for (const MemoryChunk *c = first; c; c = c->next)
  {
    size += c->used;
    // A partly filled chunk ends the data, and whatever follows is spare room. Two chunks of
    // capacity 32 with 32 and 5 bytes used give 37.
    if (c->used < c->capacity)
      break;
  }
  return size;
}

namespace
{
// Counts spare chunks too, unlike dataSize: this is the room available before the chain has to
// grow.
int64_t chain_capacity(const MemoryChunk *first)
{
  int64_t cap = 0;
  for (const MemoryChunk *c = first; c; c = c->next)
    cap += c->capacity;
  return cap;
}

// The chunk where the chain's data ends: the first that is not full, else the last.
MemoryChunk *data_end_chunk(MemoryChunk *first)
{
  MemoryChunk *c = first;
  while (c && c->next && c->used == c->capacity)
    c = c->next;
  return c;
}
} // namespace

MemorySaveCB::MemorySaveCB() = default;

MemorySaveCB::MemorySaveCB(MemoryChunk *first_chunk, bool owns)
    : first(first_chunk), current(first_chunk), capacity(chain_capacity(first_chunk)), ownsChunks(owns)
{
}

MemorySaveCB::MemorySaveCB(int size) : ownsChunks(true)
{
  first = current = MemoryChunk::create(size > 0 ? size : 0);
  capacity = first->capacity;
}

MemorySaveCB::~MemorySaveCB()
{
  if (ownsChunks)
    MemoryChunk::freeChain(first);
}

MemoryChunk *MemorySaveCB::lastChunk() const
{
  MemoryChunk *c = current ? current : first;
  while (c && c->next)
    c = c->next;
  return c;
}

MemoryChunk *MemorySaveCB::findChunk(int64_t pos) const
{
  // Links only lead forward, so the search can start at the current chunk only if pos does not lie
  // before it. A pos equal to the total capacity yields the last chunk.
  MemoryChunk *c = (current && pos >= current->offset) ? current : first;
  for (; c; c = c->next)
    if (c->offset + c->capacity > pos || !c->next)
      return c;
  return nullptr;
}

void MemorySaveCB::growTo(int64_t target)
{
  MemoryChunk *last = lastChunk();
  while (capacity < target)
  {
    const int64_t need = target - capacity;
    // Asks for the missing bytes, raised to the minimum and cut to the maximum. With the defaults,
    // 20000000 bytes from empty take two chunks of 8388608 and a third for the rest.
    const int64_t size = need > maxChunkSize ? maxChunkSize : (need > minChunkSize ? need : minChunkSize);
    MemoryChunk *c = MemoryChunk::create(size);
    if (last)
    {
      // A chunk with a successor must count as full, or readers would stop there. Bytes skipped by
      // a seek past the end thereby become part of the data.
      last->used = last->capacity;
      c->offset = last->offset + last->capacity;
      last->next = c;
    }
    else
      first = current = c;
    // Adds the real capacity, which may exceed the size requested, so the loop can finish sooner.
    capacity += c->capacity;
    last = c;
  }
}

void MemorySaveCB::write(const void *src, int n)
{
  if (!src || n <= 0 || position >= rangeHigh)
    return;
  int64_t count = n;
  if (position + count > rangeHigh)
    count = rangeHigh - position;
  if (capacity < position + count)
    growTo(position + count);
  // Growth may have happened while current was null or at its end, so the chunk is looked up
  // again.
  if (!current || position < current->offset || position >= current->offset + current->capacity)
    current = findChunk(position);

  const char *from = static_cast<const char *>(src);
  while (count > 0 && current)
  {
    const int64_t inChunk = position - current->offset;
    const int64_t room = current->capacity - inChunk;
    const int64_t piece = room < count ? room : count;
    memcpy(current->bytes() + inChunk, from, size_t(piece));
    from += piece;
    count -= piece;
    position += piece;
    // The count only rises: overwriting 3 bytes at 2 in a chunk with 10 used leaves it at 10.
    if (current->used < inChunk + piece)
      current->used = inChunk + piece;
    // Moves on as soon as the chunk is full. After a full last chunk this is null, and the next
    // write grows the chain and finds its place again.
    if (inChunk + piece == current->capacity)
      current = current->next;
  }
}

void MemorySaveCB::seekTo64(int64_t pos)
{
  // The window is applied before growth, so a seek beyond rangeHigh does not allocate for the part
  // that is cut off.
  if (pos < rangeLow)
    pos = rangeLow;
  if (pos > rangeHigh)
    pos = rangeHigh;
  if (pos > capacity)
    growTo(pos);
  position = pos;
  current = findChunk(pos);
}

void MemorySaveCB::seekTo(int pos)
{
  seekTo64(pos);
}

void MemorySaveCB::seekToEnd(int ofs)
{
  // The end is where the data stops, not the chain's capacity; a negative ofs steps back from it.
  seekTo64(MemoryChunk::dataSize(first) + ofs);
}

void MemorySaveCB::closeOpenBlocks()
{
  while (blockLevel() > 0)
    endBlock(0);
}

MemoryChunk *MemorySaveCB::takeMem()
{
  // Must come before the chain is let go, because closing a block writes its length into a header
  // stored in that chain.
  closeOpenBlocks();
  MemoryChunk *chain = first;
  first = current = nullptr;
  ownsChunks = false;
  capacity = position = 0;
  return chain;
}

void MemorySaveCB::setMem(MemoryChunk *first_chunk, bool owns)
{
  closeOpenBlocks();
  // Passing the chain already held must not free it; then only the ownership and the stream state
  // change.
  if (ownsChunks && first != first_chunk)
    MemoryChunk::freeChain(first);
  first = first_chunk;
  ownsChunks = owns;
  // Also derives capacity and the current chunk from the adopted chain, so it must follow the
  // assignment to first.
  resetState();
}

void MemorySaveCB::deleteMem()
{
  if (ownsChunks)
    MemoryChunk::freeChain(first);
  first = current = nullptr;
  ownsChunks = false;
  capacity = position = 0;
  // Open blocks are dropped rather than closed, since the headers they would patch went with the
  // chain.
  clearBlocks();
}

void MemorySaveCB::resetState()
{
  rangeLow = 0;
  rangeHigh = INT64_MAX;
  position = 0;
  current = first;
  capacity = chain_capacity(first);
  minChunkSize = DEFAULT_MIN_CHUNK;
  maxChunkSize = DEFAULT_MAX_CHUNK;
}

void MemorySaveCB::setRange(int low, int high)
{
  rangeLow = low;
  rangeHigh = high;
  if (first && (position < rangeLow || position > rangeHigh))
    seekTo64(position);
}

void MemorySaveCB::setChunkSizes(int min_size, int max_size)
{
  minChunkSize = min_size;
  maxChunkSize = max_size;
}

MemoryLoadCB::MemoryLoadCB(MemoryChunk *first_chunk, bool owns)
{
  setMem(first_chunk, owns);
}

MemoryLoadCB::~MemoryLoadCB()
{
  if (ownsChunks)
    MemoryChunk::freeChain(first);
}

void MemoryLoadCB::setMem(MemoryChunk *first_chunk, bool owns)
{
  if (ownsChunks && first != first_chunk)
    MemoryChunk::freeChain(first);
  first = current = first_chunk;
  ownsChunks = owns;
  dataSize = MemoryChunk::dataSize(first);
  position = 0;
}

MemoryChunk *MemoryLoadCB::takeMem()
{
  MemoryChunk *chain = first;
  first = current = nullptr;
  ownsChunks = false;
  dataSize = -1;
  position = 0;
  return chain;
}

void MemoryLoadCB::deleteMem()
{
  if (ownsChunks)
    MemoryChunk::freeChain(first);
  first = current = nullptr;
  ownsChunks = false;
  dataSize = -1;
  position = 0;
}

void MemoryLoadCB::rewind()
{
  position = 0;
  current = first;
}

int MemoryLoadCB::copyOut(void *dst, int n)
{
  if (!dst || n <= 0)
    return 0;
  int64_t count = n;
  if (blockLevel() > 0)
  {
    // Reads stop at the end of the innermost open block. The level is checked first because
    // blockRest throws when no block is open.
    const int rest = blockRest();
    if (rest < count)
      count = rest > 0 ? rest : 0;
  }

  char *to = static_cast<char *>(dst);
  int64_t copied = 0;
  while (copied < count && current)
  {
    const int64_t inChunk = position - current->offset;
    const int64_t avail = current->used - inChunk;
    if (inChunk < 0)
      break;
    if (avail <= 0)
    {
      // Nothing is left in this chunk: go on only if it is full and has a successor, otherwise the
      // data ends here.
      if (current->used < current->capacity || !current->next)
        break;
      current = current->next;
      continue;
    }
    const int64_t piece = avail < count - copied ? avail : count - copied;
    memcpy(to + copied, current->bytes() + inChunk, size_t(piece));
    copied += piece;
    position += piece;
    // Only a full chunk continues in the next one; the data ends in the first that is not.
    if (inChunk + piece == current->used && current->used == current->capacity && current->next)
      current = current->next;
  }
  // Clears what was not filled, whether the data or the open block ran out, so the caller finds no
  // stale bytes in dst.
  memset(to + copied, 0, size_t(n - copied));
  return int(copied);
}

void MemoryLoadCB::read(void *dst, int n)
{
  if (n <= 0)
    return;
  // The bytes that were available are already copied and passed over, so the position reported is
  // where the data ran out.
  if (copyOut(dst, n) < n)
    throw LoadException("read error", int(position));
}

int MemoryLoadCB::readSome(void *dst, int n)
{
  return copyOut(dst, n);
}

void MemoryLoadCB::seekTo(int pos)
{
  const int64_t target = pos < 0 ? 0 : pos;
  MemoryChunk *c = (current && target >= current->offset) ? current : first;
  for (; c; c = c->next)
  {
    // The upper bound is exclusive: a target on a chunk boundary belongs to the next chunk, and
    // one at the very end of the data falls through to the clamp below.
    if (target >= c->offset && target < c->offset + c->used)
    {
      current = c;
      position = target;
      return;
    }
    if (c->used < c->capacity)
      break;
  }
  current = data_end_chunk(first);
  position = current ? current->offset + current->used : 0;
}

void MemoryLoadCB::seekRel(int ofs)
{
  const int64_t before = position;
  // Positions are 32-bit on this interface; the sum wraps like one.
  const int target = int(uint32_t(position) + uint32_t(ofs));
  seekTo(target);
  // seekTo clamps silently, so a position other than the target is the sign that it was out of
  // range. A target exactly at the end of the data is accepted.
  if (position != target)
    throw LoadException("seek error", int(before));
}
