/*
 * Moves bytes between callers and contiguous memory, reporting bad sizes and positions by
 * exception. On the save side, writes that pass the allocated size go through resize(), which
 * rounds to the growth step and keeps position <= dataSize <= allocatedSize when an allocator is
 * present. On the load side, reads advance a position bounded by size, and freeData() consults
 * ownsData before releasing a block. The borrowing stream reuses that machinery with ownsData
 * cleared.
 */
#include "prog/engine/ioSys/memStream.h"

#include <string.h>

#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

DynamicMemGeneralSaveCB::DynamicMemGeneralSaveCB(IMemAlloc *alloc, int64_t initial_size, int64_t growth_step)
    : growthStep(growth_step), allocator(alloc)
{
  if (allocator && initial_size && growthStep)
    resize(initial_size);
}

DynamicMemGeneralSaveCB::~DynamicMemGeneralSaveCB()
{
  if (allocator && data)
    allocator->free(data);
}

void DynamicMemGeneralSaveCB::write(const void *src, int n)
{
  if (!src || !n)
    return;
  if (n < 0)
    throw SaveException("write error", int(position));
  // Growth is to the exact end of this write, rounded by resize(). With step 2048, a write ending
  // at byte 2049 gives 4096 allocated bytes; with step 0 a growing write allocates just what it
  // needs.
  if (position + n > allocatedSize)
    resize(position + n);
  memcpy(data + position, src, size_t(n));
  position += n;
  if (position > dataSize)
    dataSize = position;
}

void DynamicMemGeneralSaveCB::resize(int64_t size)
{
  if (size < 0)
    throw SaveException("size out of range", int(size));
  // Rounds up to a multiple of the step: for 100 and step 64 the remainder is 36, so 28 is added,
  // giving 128. Size 0 stays 0 and so still reaches the freeing branch below.
  if (growthStep > 0 && size % growthStep)
    size += growthStep - size % growthStep;

  if (!allocator)
  {
    if (size == 0)
    {
      dataSize = 0;
      return;
    }
    if (size > allocatedSize)
    {
      logerr("%s: cannot resize from data_avail=%d to %d due to realloc prohibited", "resize", allocatedSize, size);
      throw SaveException("cannot enlarge dest data size", int(position));
    }
    return;
  }

  if (size == 0)
  {
    if (data)
      allocator->free(data);
    data = nullptr;
    dataSize = allocatedSize = position = 0;
    return;
  }
  if (size == allocatedSize)
    return;
  // The realloc path also serves the first allocation, when data is still null. The block may move
  // here, so pointers taken from data earlier must be fetched again.
  if (!data || !allocator->resizeInplace(data, size_t(size)))
    data = static_cast<char *>(allocator->realloc(data, size_t(size)));
  allocatedSize = size;
  // The data size is clamped before the position, because the position is then held to the new
  // data size.
  if (dataSize > allocatedSize)
    dataSize = allocatedSize;
  if (position > dataSize)
    position = dataSize;
}

void DynamicMemGeneralSaveCB::setSize(int64_t size)
{
  if (size < 0)
    throw SaveException("size out of range", int(size));
  // Only growth touches the buffer; a smaller size lowers dataSize and leaves the allocation for
  // later writes.
  if (size > allocatedSize)
    resize(size);
  if (position > size)
    position = size;
  dataSize = size;
}

void *DynamicMemGeneralSaveCB::copyData()
{
  if (!dataSize || !allocator)
    return nullptr;
  void *copy = allocator->alloc(size_t(dataSize));
  memcpy(copy, data, size_t(dataSize));
  return copy;
}

int DynamicMemGeneralSaveCB::tell()
{
  if (position < 0 || position > dataSize)
    throw SaveException("invalid curptr", 0);
  return int(position);
}

void DynamicMemGeneralSaveCB::seekTo(int pos)
{
  if (pos < 0 || pos > dataSize)
    throw SaveException("seek pos out of range", int(position));
  position = pos;
}

void DynamicMemGeneralSaveCB::seekToEnd(int ofs)
{
  // The offset counts back from the end, so it is zero or negative: with 3000 bytes, -3000 lands
  // on 0 and -3001 throws.
  if (ofs > 0 || dataSize + ofs < 0)
    throw SaveException("seek pos out of range", int(position));
  position = dataSize + ofs;
}

MemGeneralLoadCB::MemGeneralLoadCB(const void *src, int n)
{
  if (n <= 0 || !src)
    return;
  char *copy = static_cast<char *>(default_heap()->alloc(size_t(n)));
  memcpy(copy, src, size_t(n));
  data = copy;
  size = n;
}

MemGeneralLoadCB::~MemGeneralLoadCB()
{
  freeData();
}

void MemGeneralLoadCB::freeData()
{
  if (data && ownsData)
    default_heap()->free(const_cast<char *>(data));
  data = nullptr;
  size = 0;
  ownsData = true;
}

void MemGeneralLoadCB::read(void *dst, int n)
{
  if (!dst || !n)
    return;
  // The sum is taken in 64 bits so that a large n cannot wrap past the check. A failed read copies
  // nothing and leaves the position alone.
  if (n < 0 || int64_t(position) + n > size)
    throw LoadException("read error", position);
  memcpy(dst, data + position, size_t(n));
  position += n;
}

int MemGeneralLoadCB::readSome(void *dst, int n)
{
  if (!dst || n <= 0)
    return 0;
  // Unlike read(), a short remainder is not an error: the count is cut to what is left, and 0 is
  // returned at the end.
  const int avail = size - position;
  const int count = n < avail ? n : avail;
  if (count <= 0)
    return 0;
  memcpy(dst, data + position, size_t(count));
  position += count;
  return count;
}

int MemGeneralLoadCB::tell()
{
  if (position < 0 || position > size)
    throw LoadException("invalid curptr", 0);
  return position;
}

void MemGeneralLoadCB::seekTo(int pos)
{
  if (pos < 0 || pos > size)
    throw LoadException("seek ofs out of range", position);
  position = pos;
}

void MemGeneralLoadCB::seekRel(int ofs)
{
  const int64_t target = int64_t(position) + ofs;
  if (target < 0 || target > size)
    throw LoadException("seek ofs out of range", position);
  position = int(target);
}

void MemGeneralLoadCB::resize(int new_size)
{
  if (new_size <= 0)
  {
    freeData();
    position = 0;
    return;
  }
  char *grown = static_cast<char *>(default_heap()->alloc(size_t(new_size)));
  const int common = size < new_size ? size : new_size;
  // The prefix is copied before freeData(), which may release the source block.
  if (common > 0)
    memcpy(grown, data, size_t(common));
  if (position > new_size)
    position = new_size;
  // Besides dropping the old block, this sets ownsData back to true, so a borrowed stream becomes
  // the owner of the new block and will free it.
  freeData();
  data = grown;
  size = new_size;
}

void MemGeneralLoadCB::clear()
{
  freeData();
  position = 0;
}

void *MemGeneralLoadCB::copyData()
{
  if (size <= 0)
    return nullptr;
  void *copy = default_heap()->alloc(size_t(size));
  memcpy(copy, data, size_t(size));
  return copy;
}

// Starts from the protected default constructor, since the public one would copy the bytes.
InPlaceMemLoadCB::InPlaceMemLoadCB(const void *span, int n)
{
  data = static_cast<const char *>(span);
  size = n;
  ownsData = false;
}

InPlaceMemLoadCB::~InPlaceMemLoadCB()
{
  // The span belongs to the caller (unless resize() replaced it with a copy).
  if (!ownsData)
    data = nullptr;
}
