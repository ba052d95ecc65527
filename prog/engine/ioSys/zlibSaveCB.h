// Save streams over deflate: ZlibSaveCB compresses what is written into a borrowed
// destination, ZlibDecompressSaveCB inflates what is written into one, and
// zlib_compress_data deflates a stream into a stream.
#pragma once
#include <stdint.h>
#include <zlib.h>

#include "prog/engine/ioSys/filterStream.h"

struct ZlibDeflater;

class ZlibSaveCB : public FilterSaveCB
{
public:
  // raw: deflate without the zlib header and checksum.
  ZlibSaveCB(IGenSave &dest, int level, bool raw = false);
  // Frees the deflater without finishing the stream: call finish first.
  ~ZlibSaveCB() override;
  ZlibSaveCB(const ZlibSaveCB &) = delete;
  ZlibSaveCB &operator=(const ZlibSaveCB &) = delete;

  void write(const void *src, int n) override;
  // Sync-flushes the deflater, then the destination.
  void flush() override;

  // Sync-flushes the deflater without flushing the destination.
  void syncFlush();
  // Ends the deflate stream.
  void finish();
  // Compressed bytes per byte fed in; 0 before anything was written.
  float compressionRatio() const;

private:
  ZlibDeflater *deflater;
  bool finished = false;
};

class ZlibDecompressSaveCB : public FilterSaveCB
{
public:
  static constexpr int OUTPUT_BUFFER_SIZE = 16384;

  // fatal_errors: a zlib error ends the process; otherwise the stream fails and
  // drops everything written after (see hasError).
  ZlibDecompressSaveCB(IGenSave &dest, bool raw, bool fatal_errors);
  ~ZlibDecompressSaveCB() override;
  ZlibDecompressSaveCB(const ZlibDecompressSaveCB &) = delete;
  ZlibDecompressSaveCB &operator=(const ZlibDecompressSaveCB &) = delete;

  void write(const void *src, int n) override;
  void flush() override;

  // Inflates what is pending without flushing the destination.
  void syncFlush();
  // Flushes and checks that the deflate stream ended.
  void finish();
  bool isEnded() const { return ended; }
  bool hasError() const { return error; }

private:
  bool inflateStep();

  bool ended = false;
  bool error = false;
  bool fatalErrors;
  bool initialised = false;
  z_stream strm = {};
  unsigned char outputBuffer[OUTPUT_BUFFER_SIZE];
};

// Deflates size bytes of source (zlib wrapper) into dest; the compressed byte
// count, or -1 (logged) when the source delivers fewer bytes.
int zlib_compress_data(IGenSave &dest, int level, IGenLoad &source, int size);
