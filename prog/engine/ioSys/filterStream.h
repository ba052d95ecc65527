// Bases of the streams that transform bytes on their way through (compression and
// decompression): they are sequential, so they have no seek back, no blocks and no
// position of their own, and they only read or write through another stream.
#pragma once

#include "prog/engine/ioSys/genStream.h"

// A load stream that produces bytes decoded from elsewhere.
class FilterLoadCB : public IGenLoad
{
public:
  int tell() override { return 0; }
  void seekTo(int) override {}
  int64_t targetDataSize() override { return -1; }
  VromfsImage *targetVromfs() override { return nullptr; }
  RomDataSpan targetRomData() override { return {}; }
  int beginBlock(int *) override { return 0; }
  void endBlock() override {}
  int blockLength() override { return 0; }
  int blockRest() override { return 0; }
  int blockLevel() override { return 0; }
};

// A save stream that writes what it is given, transformed, into a borrowed destination.
class FilterSaveCB : public IGenSave
{
public:
  explicit FilterSaveCB(IGenSave &destination) : dest(&destination) {}

  int writeSome(const void *src, int n) override
  {
    write(src, n);
    return n;
  }
  int tell() override { return 0; }
  void seekTo(int) override {}
  void seekToEnd(int) override {}
  const char *targetName() override { return dest->targetName(); }
  void beginBlock() override {}
  void endBlock(unsigned) override {}
  int blockLevel() override { return 0; }

protected:
  IGenSave *dest;
};
