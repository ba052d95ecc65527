#include "prog/engine/ioSys/baseStream.h"

#include "prog/engine/memory/memAlloc.h"

namespace
{
constexpr int MIN_STACK_ENTRIES = 8;

// Makes room for one more entry of `elem_size` bytes in a default-heap array.
void *grow_for_push(void *entries, int used, int &allocated, size_t elem_size)
{
  if (used < allocated)
    return entries;
  const int want = allocated ? allocated * 2 : MIN_STACK_ENTRIES;
  void *grown = default_heap()->realloc(entries, size_t(want) * elem_size);
  allocated = want;
  return grown;
}

// Block headers are little-endian whatever the host.
uint32_t decode_header(const uint8_t *b)
{
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void encode_header(uint32_t v, uint8_t *b)
{
  for (int i = 0; i < BLOCK_HEADER_SIZE; i++)
    b[i] = uint8_t(v >> (8 * i));
}
} // namespace

IBaseLoad::~IBaseLoad()
{
  clearBlocks();
}

void IBaseLoad::clearBlocks()
{
  if (blocks)
    default_heap()->free(blocks);
  blocks = nullptr;
  blocksUsed = blocksAllocated = 0;
}

void IBaseLoad::pushBlock(int start, int length)
{
  blocks = static_cast<Block *>(grow_for_push(blocks, blocksUsed, blocksAllocated, sizeof(Block)));
  blocks[blocksUsed++] = Block{start, length};
}

int IBaseLoad::beginBlock(int *flags_out)
{
  uint8_t bytes[BLOCK_HEADER_SIZE];
  read(bytes, sizeof(bytes));
  const uint32_t header = decode_header(bytes);
  if (flags_out)
    *flags_out = int(header >> BLOCK_FLAGS_SHIFT);
  const int length = int(header & BLOCK_LENGTH_MASK);
  pushBlock(tell(), length);
  return length;
}

void IBaseLoad::endBlock()
{
  if (!blocksUsed)
    throw LoadException("endBlock without beginBlock", tell());
  const Block &b = blocks[blocksUsed - 1];
  seekTo(int(int64_t(b.start) + b.length));
  blocksUsed--;
}

int IBaseLoad::blockLength()
{
  if (!blocksUsed)
    throw LoadException("block not begun", tell());
  return blocks[blocksUsed - 1].length;
}

int IBaseLoad::blockRest()
{
  if (!blocksUsed)
    throw LoadException("block not begun", tell());
  const Block &b = blocks[blocksUsed - 1];
  return int(int64_t(b.start) + b.length - tell());
}

IBaseSave::~IBaseSave()
{
  clearBlocks();
}

void IBaseSave::clearBlocks()
{
  if (blocks)
    default_heap()->free(blocks);
  blocks = nullptr;
  blocksUsed = blocksAllocated = 0;
}

void IBaseSave::beginBlock()
{
  const uint8_t placeholder[BLOCK_HEADER_SIZE] = {};
  write(placeholder, sizeof(placeholder));
  const int start = tell();
  blocks = static_cast<int32_t *>(grow_for_push(blocks, blocksUsed, blocksAllocated, sizeof(int32_t)));
  blocks[blocksUsed++] = start;
}

void IBaseSave::endBlock(unsigned flags)
{
  if (!blocksUsed)
    throw SaveException("block not begun", tell());
  const int end = tell();
  const int64_t start = blocks[blocksUsed - 1];
  const int64_t length = end - start;
  // A body of 2^30 bytes or more would run into the flag bits and be read back as a
  // short block with wrong flags; refuse it instead. The block is dropped so that
  // the caller's remaining blocks can still be closed.
  if (length < 0 || length > int64_t(BLOCK_LENGTH_MASK))
  {
    blocksUsed--;
    throw SaveException("block too long", end);
  }
  const uint32_t header = uint32_t(length) | (uint32_t(flags) << BLOCK_FLAGS_SHIFT);
  uint8_t bytes[BLOCK_HEADER_SIZE];
  encode_header(header, bytes);
  seekTo(int(start - BLOCK_HEADER_SIZE));
  write(bytes, sizeof(bytes));
  seekTo(end);
  blocksUsed--;
}
