// Save streams over zstd: ZstdSaveCB compresses what is written into a borrowed
// destination; ZstdDecompressSaveCB decodes what is written into one.
#pragma once
#include <zstd.h>

#include "prog/engine/ioSys/filterStream.h"

class ZstdSaveCB : public FilterSaveCB
{
public:
  // Small writes gather into chunks of this size before zstd sees them.
  static constexpr int GATHER_SIZE = 32768;

  ZstdSaveCB(IGenSave &dest, int level);
  // Frees the encoder without writing the end of the frame: call finish first.
  ~ZstdSaveCB() override;
  ZstdSaveCB(const ZstdSaveCB &) = delete;
  ZstdSaveCB &operator=(const ZstdSaveCB &) = delete;

  void write(const void *src, int n) override;
  // Pushes what zstd holds to the destination; bytes still gathering stay gathered.
  void flush() override;

  // Compresses what is gathered and writes the end of the frame.
  void finish();

private:
  void compressChunk(const void *data, int n);
  void writeOutput(size_t size);
  [[noreturn]] void fail(size_t code, const char *message);

  ZSTD_CStream *encoder;
  int gathered = 0;
  size_t outputPos = 0;
  size_t outputCapacity;
  char *buffer; // gathering area, then output area
};

class ZstdDecompressSaveCB : public FilterSaveCB
{
public:
  static constexpr int OUTPUT_BUFFER_SIZE = 16384;

  // multiple_frames: further frames may follow the first and are decoded too.
  ZstdDecompressSaveCB(IGenSave &dest, const ZSTD_DDict *ddict = nullptr, bool frame_mem = false, bool multiple_frames = false);
  ~ZstdDecompressSaveCB() override;
  ZstdDecompressSaveCB(const ZstdDecompressSaveCB &) = delete;
  ZstdDecompressSaveCB &operator=(const ZstdDecompressSaveCB &) = delete;

  void write(const void *src, int n) override;
  void flush() override;

  // Flushes and checks that the stream ended where a frame ended.
  void finish();
  bool isDone() const { return done; }
  bool hasError() const { return error; }

private:
  bool decodeStep(ZSTD_inBuffer &in);

  ZSTD_DStream *decoder;
  int processedIn = 0;
  int processedOut = 0;
  bool atFrameBoundary = true;
  bool done = false;
  bool error = false;
  bool multipleFrames;
  char outputBuffer[OUTPUT_BUFFER_SIZE];
};
