// The abstract load and save streams every engine reader and writer of bytes works
// against: byte transfer, positioning, a target name for messages and nested
// length-prefixed blocks. Failures are thrown as the side's exception.
#pragma once

#include <stdint.h>

#include "prog/engine/ioSys/orvanException.h"

struct VromfsImage;

// Read-only memory holding a stream's whole data, for parsing in place.
struct RomDataSpan
{
  const void *data = nullptr;
  int64_t size = 0;
};

// Block header word: body length in the low 30 bits, two writer flags above.
inline constexpr uint32_t BLOCK_LENGTH_MASK = 0x3FFFFFFFu;
inline constexpr int BLOCK_FLAGS_SHIFT = 30;
inline constexpr int BLOCK_HEADER_SIZE = 4;

class IGenLoad
{
public:
  class LoadException : public OrvanException
  {
  public:
    LoadException(const char *message, int pos) : OrvanException(ORVAN_EXC_LOAD, message), position(pos) {}
    int32_t position;
  };

  virtual ~IGenLoad() = default;

  // Stops reading before the end; a read-ahead stream gives the surplus back. False on failure.
  virtual bool finishReading() = 0;
  // Exactly n bytes or LoadException.
  virtual void read(void *dst, int n) = 0;
  // Up to n bytes; the count read (0 at the end).
  virtual int readSome(void *dst, int n) = 0;
  virtual int tell() = 0;
  virtual void seekTo(int pos) = 0;
  virtual void seekRel(int ofs) = 0;
  // Never null.
  virtual const char *targetName() = 0;
  // -1 when unknown.
  virtual int64_t targetDataSize() = 0;
  virtual VromfsImage *targetVromfs() = 0;
  virtual RomDataSpan targetRomData() = 0;

  // Opens a block: reads its header, stores its flags (when flags_out is set) and
  // returns its body length.
  virtual int beginBlock(int *flags_out = nullptr) = 0;
  // Closes the innermost block, skipping what was not read of it.
  virtual void endBlock() = 0;
  virtual int blockLength() = 0;
  // Bytes of the innermost block after the current position.
  virtual int blockRest() = 0;
  virtual int blockLevel() = 0;
};

class IGenSave
{
public:
  class SaveException : public OrvanException
  {
  public:
    SaveException(const char *message, int pos) : OrvanException(ORVAN_EXC_SAVE, message), position(pos) {}
    int32_t position;
  };

  virtual ~IGenSave() = default;

  // All n bytes or SaveException.
  virtual void write(const void *src, int n) = 0;
  // The count written.
  virtual int writeSome(const void *src, int n) = 0;
  virtual int tell() = 0;
  virtual void seekTo(int pos) = 0;
  // To the end of the written data plus ofs (0 or negative).
  virtual void seekToEnd(int ofs) = 0;
  // Never null.
  virtual const char *targetName() = 0;
  virtual void beginBlock() = 0;
  // Closes the innermost block, storing the two low bits of flags in its header.
  virtual void endBlock(unsigned flags = 0) = 0;
  virtual int blockLevel() = 0;
  virtual void flush() = 0;
};
