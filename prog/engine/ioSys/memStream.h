// Streams over memory: a growable contiguous save buffer, and load streams over a
// block they own (MemGeneralLoadCB) or a caller's span (InPlaceMemLoadCB).
#pragma once

#include "prog/engine/ioSys/baseStream.h"

class IMemAlloc;

inline constexpr const char *MEM_STREAM_NAME = "(mem)";

class DynamicMemGeneralSaveCB : public IBaseSave
{
public:
  // With allocator, initial size and step all non-zero the buffer is allocated at
  // once. A null allocator makes the buffer fixed (empty here).
  DynamicMemGeneralSaveCB(IMemAlloc *allocator, int64_t initial_size = 0, int64_t growth_step = 0);
  ~DynamicMemGeneralSaveCB() override;

  void write(const void *src, int n) override;
  int tell() override;
  void seekTo(int pos) override;
  void seekToEnd(int ofs) override;
  const char *targetName() override { return MEM_STREAM_NAME; }
  void flush() override {}

  // Sets the buffer's size (rounded up to the growth step); shrinking lowers the
  // data size and position.
  void resize(int64_t size);
  // Sets the data size, growing the buffer when needed.
  void setSize(int64_t size);
  // A copy of the data from the stream's allocator; null when empty or without allocator.
  void *copyData();

  // Users take data and dataSize after writing.
  char *data = nullptr;
  int64_t dataSize = 0;
  int64_t allocatedSize = 0;
  int64_t growthStep = 0; // when positive, allocated sizes are multiples of it
  int64_t position = 0;
  IMemAlloc *allocator = nullptr; // owns data; null: the buffer may not grow
};

class MemGeneralLoadCB : public IBaseLoad
{
public:
  // Takes a copy of the bytes (none for size 0).
  MemGeneralLoadCB(const void *data, int size);
  ~MemGeneralLoadCB() override;

  void read(void *dst, int n) override;
  int readSome(void *dst, int n) override;
  int tell() override;
  void seekTo(int pos) override;
  void seekRel(int ofs) override;
  const char *targetName() override { return MEM_STREAM_NAME; }
  int64_t targetDataSize() override { return size; }
  RomDataSpan targetRomData() override { return {data, size}; }

  // Keeps the common prefix; size 0 frees the buffer.
  void resize(int new_size);
  void clear();
  // A default-heap copy of the data; null when empty.
  void *copyData();

protected:
  MemGeneralLoadCB() = default;

  const char *data = nullptr; // from the default heap unless borrowed
  int32_t size = 0;
  int32_t position = 0;

private:
  void freeData();

  // False while data is a caller's span (InPlaceMemLoadCB) that must never be freed.
  bool ownsData = true;
  friend class InPlaceMemLoadCB;
};

// Reads a span the caller keeps alive; never frees it.
class InPlaceMemLoadCB : public MemGeneralLoadCB
{
public:
  InPlaceMemLoadCB(const void *data, int size);
  ~InPlaceMemLoadCB() override;

  int getSize() const { return size; }
  const void *getData() const { return data; }
};
