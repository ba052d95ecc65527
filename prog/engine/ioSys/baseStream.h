// The block operations every concrete load and save stream shares: a stack of open
// blocks over the stream's own read, write, tell and seek.
#pragma once

#include "prog/engine/ioSys/genStream.h"

class IBaseLoad : public IGenLoad
{
public:
  IBaseLoad() = default;
  ~IBaseLoad() override;
  IBaseLoad(const IBaseLoad &) = delete;
  IBaseLoad &operator=(const IBaseLoad &) = delete;

  bool finishReading() override { return true; }
  const char *targetName() override = 0;
  int64_t targetDataSize() override { return -1; }
  VromfsImage *targetVromfs() override { return nullptr; }
  RomDataSpan targetRomData() override { return {}; }

  int beginBlock(int *flags_out = nullptr) override;
  void endBlock() override;
  int blockLength() override;
  int blockRest() override;
  int blockLevel() override { return blocksUsed; }

protected:
  struct Block
  {
    int32_t start; // position just after the header
    int32_t length;
  };

  // Opens a block over bytes the stream already knows the extent of.
  void pushBlock(int start, int length);
  // Frees the stack (for streams that are reset to their empty state).
  void clearBlocks();

private:
  // Growable array on the default heap.
  Block *blocks = nullptr;
  int blocksUsed = 0;
  int blocksAllocated = 0;
};

class IBaseSave : public IGenSave
{
public:
  IBaseSave() = default;
  ~IBaseSave() override;
  IBaseSave(const IBaseSave &) = delete;
  IBaseSave &operator=(const IBaseSave &) = delete;

  int writeSome(const void *src, int n) override
  {
    write(src, n);
    return n;
  }

  void beginBlock() override;
  void endBlock(unsigned flags = 0) override;
  int blockLevel() override { return blocksUsed; }

protected:
  // Frees the stack (for streams that drop their target).
  void clearBlocks();

private:
  // Block starts (positions just after the header placeholders), on the default heap.
  int32_t *blocks = nullptr;
  int blocksUsed = 0;
  int blocksAllocated = 0;
};
