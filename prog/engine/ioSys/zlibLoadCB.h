// Load streams that inflate deflate data (zlib-wrapped or raw) read from another,
// borrowed stream; BufferedZlibLoadCB serves small reads from a 4 KiB buffer.
#pragma once
#include <zlib.h>

#include "prog/engine/ioSys/filterStream.h"

class ZlibLoadCB : public FilterLoadCB
{
public:
  static constexpr int INPUT_BUFFER_SIZE = 16384;
  // A compressed size above this means "not known": read until the stream ends.
  static constexpr int UNKNOWN_SIZE_THRESHOLD = 0x70000000;

  ZlibLoadCB() = default;
  // raw: deflate without the zlib header and checksum. fatal_errors: a zlib error
  // ends the process; otherwise reads answer -1 (readSome) or throw (read).
  ZlibLoadCB(IGenLoad &source, int compressed_size, bool raw, bool fatal_errors);
  ~ZlibLoadCB() override;
  ZlibLoadCB(const ZlibLoadCB &) = delete;
  ZlibLoadCB &operator=(const ZlibLoadCB &) = delete;

  void open(IGenLoad &source, int compressed_size, bool raw);
  void close();

  // Puts the source right behind the compressed data and releases the inflater;
  // false when zlib reports a failure of its own.
  bool finishReading() override;
  void read(void *dst, int n) override;
  int readSome(void *dst, int n) override;
  void seekRel(int ofs) override;
  const char *targetName() override { return source ? source->targetName() : ""; }

protected:
  // One inflate step into dst: the bytes produced, 0 at the end, -1 on an error.
  int inflateStep(void *dst, int n);

  bool finished = false;
  bool started = false; // the inflate state is live
  bool raw = false;
  bool fatalErrors = false;

private:
  bool lengthKnown() const { return remaining <= UNKNOWN_SIZE_THRESHOLD; }
  bool moreInput() const { return !sourceDry && remaining > 0; }
  void fetchInput();
  bool endInflate();

  IGenLoad *source = nullptr;
  int remaining = 0;
  bool sourceDry = false;
  z_stream strm = {};
  unsigned char inputBuffer[INPUT_BUFFER_SIZE];
};

class BufferedZlibLoadCB : public ZlibLoadCB
{
public:
  static constexpr int OUTPUT_BUFFER_SIZE = 4096;

  BufferedZlibLoadCB() = default;
  BufferedZlibLoadCB(IGenLoad &source, int compressed_size, bool raw, bool fatal_errors)
      : ZlibLoadCB(source, compressed_size, raw, fatal_errors)
  {
  }

  // As ZlibLoadCB's, and the bytes still buffered from the earlier stream are dropped:
  // they would otherwise be served as the start of the new one.
  void open(IGenLoad &source, int compressed_size, bool raw);
  void close();

  void read(void *dst, int n) override;
  int readSome(void *dst, int n) override;

private:
  unsigned char outputBuffer[OUTPUT_BUFFER_SIZE];
  int curPos = 0;
  int totalOut = 0;
};
