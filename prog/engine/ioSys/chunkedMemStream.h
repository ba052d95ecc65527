// Streams over a singly linked chain of memory chunks: large outputs never need
// one contiguous block or a copy on growth, and a writer's chain can be handed to
// a reader without copying.
#pragma once

#include <stdint.h>

#include "prog/engine/ioSys/baseStream.h"

// One default-heap block: this header, then `capacity` data bytes.
struct MemoryChunk
{
  MemoryChunk *next;
  int64_t capacity; // the heap's usable size of the block minus the header
  int64_t offset;   // stream position of the first data byte
  int64_t used;     // bytes from the start that hold data

  char *bytes() { return reinterpret_cast<char *>(this + 1); }

  // A chunk that holds at least `size` bytes, used 0, offset 0, no next.
  static MemoryChunk *create(int64_t size);
  // Frees `first` and every chunk after it.
  static void freeChain(MemoryChunk *first);
  // The data size of a chain: the used counts of its chunks up to the one where the
  // data ends (the first that is not full).
  static int64_t dataSize(const MemoryChunk *first);
};

class MemorySaveCB : public IBaseSave
{
public:
  static constexpr int DEFAULT_MIN_CHUNK = 16384;
  static constexpr int DEFAULT_MAX_CHUNK = 8388608;

  // Empty; the chunks it allocates belong to whoever takes them with takeMem().
  MemorySaveCB();
  // Writes into an existing chain from position 0.
  MemorySaveCB(MemoryChunk *first, bool owns);
  // Owns a first chunk of at least `size` bytes.
  explicit MemorySaveCB(int size);
  ~MemorySaveCB() override;

  void write(const void *src, int n) override;
  int tell() override { return int(position); }
  void seekTo(int pos) override;
  void seekToEnd(int ofs) override;
  const char *targetName() override { return "(mem)"; }
  void flush() override {}

  // Closes every open block with flags 0 and hands the chain over; the stream forgets it.
  MemoryChunk *takeMem();
  // Closes every open block, frees the old chain when owned and adopts `first`.
  void setMem(MemoryChunk *first, bool owns);
  void deleteMem();
  // Keeps the chain; window, position, current chunk and chunk sizes back to defaults.
  void resetState();
  // Positions stay inside [low, high]; writing past high is cut.
  void setRange(int low, int high);
  void setChunkSizes(int min_size, int max_size);

private:
  void closeOpenBlocks();
  void seekTo64(int64_t pos);
  void growTo(int64_t target);
  MemoryChunk *lastChunk() const;
  // The chunk that holds pos (the last one when none does).
  MemoryChunk *findChunk(int64_t pos) const;

  MemoryChunk *first = nullptr;
  MemoryChunk *current = nullptr; // null just past a full last chunk
  int64_t rangeLow = 0;
  int64_t rangeHigh = INT64_MAX;
  int64_t position = 0;
  int64_t capacity = 0;
  int32_t minChunkSize = DEFAULT_MIN_CHUNK;
  int32_t maxChunkSize = DEFAULT_MAX_CHUNK;
  bool ownsChunks = false;
};

class MemoryLoadCB : public IBaseLoad
{
public:
  MemoryLoadCB() = default;
  // A reader that does not own the chain must not outlive the chain's owner.
  MemoryLoadCB(MemoryChunk *first, bool owns);
  ~MemoryLoadCB() override;

  // Short reads zero the rest of dst; read() then throws "read error".
  void read(void *dst, int n) override;
  int readSome(void *dst, int n) override;
  int tell() override { return int(position); }
  // Clamped into the data; never throws.
  void seekTo(int pos) override;
  // Throws "seek error" when the target lies outside the data (the stream stays clamped).
  void seekRel(int ofs) override;
  const char *targetName() override { return "(mem)"; }
  int64_t targetDataSize() override { return dataSize; }

  void setMem(MemoryChunk *first, bool owns);
  MemoryChunk *takeMem();
  void deleteMem();
  void rewind();

private:
  int copyOut(void *dst, int n);

  MemoryChunk *first = nullptr;
  MemoryChunk *current = nullptr;
  int64_t position = 0;
  int64_t dataSize = -1; // -1: no chain
  bool ownsChunks = false;
};
