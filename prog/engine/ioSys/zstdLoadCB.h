// Load streams that decode zstd frames: from a span in memory (ZstdLoadFromMemCB)
// or from compressed bytes read out of another, borrowed stream (ZstdLoadCB).
#pragma once
#include <zstd.h>

#include "prog/engine/ioSys/filterStream.h"

class ZstdLoadFromMemCB : public FilterLoadCB
{
public:
  ZstdLoadFromMemCB() = default;
  // fatal_errors: a decoding error ends the process; otherwise it is logged and
  // thrown as LoadException "Zstd read error", for data from disk or network.
  ZstdLoadFromMemCB(const void *data, int size, const ZSTD_DDict *ddict = nullptr, bool frame_mem = false,
                    bool fatal_errors = true)
  {
    init(data, size, ddict, frame_mem, fatal_errors);
  }
  ~ZstdLoadFromMemCB() override;
  ZstdLoadFromMemCB(const ZstdLoadFromMemCB &) = delete;
  ZstdLoadFromMemCB &operator=(const ZstdLoadFromMemCB &) = delete;

  void init(const void *data, int size, const ZSTD_DDict *ddict = nullptr, bool frame_mem = false, bool fatal_errors = true);
  // Frees the decoder; the object must not be read again until the next init.
  void close();

  bool finishReading() override { return true; }
  void read(void *dst, int n) override;
  int readSome(void *dst, int n) override;
  // Skips forward by decoding; a negative offset is not supported.
  void seekRel(int ofs) override;
  const char *targetName() override { return ""; }

  // Makes more compressed input available; true when there is some.
  virtual bool refillInput() { return false; }

protected:
  void createDecoder(const ZSTD_DDict *ddict, bool frame_mem, bool fatal_errors);
  // One decode step into dst: the bytes produced, 0 at the end of the input. Frames
  // without output are passed over unless stop_at_frame_end asks to stop behind them.
  int decodeStep(void *dst, int n, bool stop_at_frame_end = false);
  [[noreturn]] void failDecoding(size_t code);

  ZSTD_DStream *decoder = nullptr;
  const char *inputData = nullptr;
  int inputSize = 0;
  int inputPos = 0;
  bool fatalErrors = true;
  bool frameComplete = false; // the last decoder call ended a frame
};

class ZstdLoadCB : public ZstdLoadFromMemCB
{
public:
  static constexpr int INPUT_BUFFER_SIZE = 32768;
  // A compressed size above this means "not known": read until the frame ends.
  static constexpr int UNKNOWN_SIZE_THRESHOLD = 0x70000000;

  ZstdLoadCB() = default;
  ZstdLoadCB(IGenLoad &source, int compressed_size, const ZSTD_DDict *ddict = nullptr, bool frame_mem = false,
             bool fatal_errors = true)
  {
    init(source, compressed_size, ddict, frame_mem, fatal_errors);
  }
  // Frees the decoder and leaves the source where it stands.
  ~ZstdLoadCB() override = default;

  void init(IGenLoad &source, int compressed_size, const ZSTD_DDict *ddict = nullptr, bool frame_mem = false,
            bool fatal_errors = true);
  // Puts the source behind the compressed data when everything was fetched and
  // consumed, then forgets it.
  void detachSource();

  // Puts the source right behind the compressed data and frees the decoder.
  bool finishReading() override;
  const char *targetName() override { return source ? source->targetName() : ""; }
  bool refillInput() override;

private:
  bool lengthKnown() const { return remaining <= UNKNOWN_SIZE_THRESHOLD; }

  IGenLoad *source = nullptr;
  int remaining = 0;
  char inputBuffer[INPUT_BUFFER_SIZE];
};
