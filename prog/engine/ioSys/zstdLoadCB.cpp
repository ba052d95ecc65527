#include "prog/engine/ioSys/zstdLoadCB.h"

#include <algorithm>

#include "prog/engine/ioSys/zstdMem.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"

namespace
{
constexpr int SKIP_PIECE_SIZE = 4096;
constexpr const char *DECODE_ERROR_FORMAT = "zstd error %d (%s) in %s\nsource: '%s'\n";
} // namespace

ZstdLoadFromMemCB::~ZstdLoadFromMemCB()
{
  close();
}

void ZstdLoadFromMemCB::createDecoder(const ZSTD_DDict *ddict, bool frame_mem, bool fatal_errors)
{
  close();
  decoder = ZSTD_createDStream_advanced(frame_mem ? zstd_frame_mem() : zstd_heap_mem());
  ZSTD_initDStream(decoder);
  if (ddict)
    ZSTD_DCtx_refDDict(decoder, ddict);
  fatalErrors = fatal_errors;
}

void ZstdLoadFromMemCB::init(const void *data, int size, const ZSTD_DDict *ddict, bool frame_mem, bool fatal_errors)
{
  createDecoder(ddict, frame_mem, fatal_errors);
  inputData = (const char *)data;
  inputSize = size > 0 ? size : 0;
  inputPos = 0;
  frameComplete = false;
}

void ZstdLoadFromMemCB::close()
{
  if (!decoder)
    return;
  ZSTD_freeDStream(decoder);
  decoder = nullptr;
}

void ZstdLoadFromMemCB::failDecoding(size_t code)
{
  if (fatalErrors)
    ORVAN_FATAL(DECODE_ERROR_FORMAT, int(code), ZSTD_getErrorName(code), "ZSTD_decompressStream", targetName());
  // Data from disk or network may be corrupt: the caller reports it and carries on.
  logerr(DECODE_ERROR_FORMAT, int(code), ZSTD_getErrorName(code), "ZSTD_decompressStream", targetName());
  close();
  throw LoadException("Zstd read error", -1);
}

int ZstdLoadFromMemCB::decodeStep(void *dst, int n, bool stop_at_frame_end)
{
  if (n <= 0 || !decoder)
    return 0;
  // Even without new input the decoder is asked once: it may still hold output of
  // input it has already taken in.
  if (inputPos >= inputSize)
    refillInput();
  ZSTD_inBuffer in = {inputData, size_t(inputSize), size_t(inputPos)};
  ZSTD_outBuffer out = {dst, size_t(n), 0};
  for (;;)
  {
    size_t result = ZSTD_decompressStream(decoder, &out, &in);
    inputPos = int(in.pos);
    if (ZSTD_isError(result))
      failDecoding(result);
    frameComplete = result == 0;
    // A frame that ended without output (a skippable or empty one) is no end of the
    // data: an answer of 0 here would drop every frame after it.
    if (out.pos == out.size || (result == 0 && (out.pos > 0 || stop_at_frame_end)))
      break;
    if (in.pos == in.size)
    {
      if (!refillInput())
        break;
      in = {inputData, size_t(inputSize), size_t(inputPos)};
    }
  }
  return int(out.pos);
}

int ZstdLoadFromMemCB::readSome(void *dst, int n)
{
  return decodeStep(dst, n);
}

void ZstdLoadFromMemCB::read(void *dst, int n)
{
  char *at = (char *)dst;
  int wanted = n;
  int last = 0;
  while (wanted > 0)
  {
    last = decodeStep(at, wanted);
    if (last <= 0)
      break;
    at += last;
    wanted -= last;
  }
  if (wanted <= 0)
    return;
  logerr("Zstd read error: rd_sz=%d != size=%d, encDataBuf=%p,%d encDataPos=%d", last, wanted, (const void *)inputData, inputSize,
         inputPos);
  close();
  throw LoadException("Zstd read error", -1);
}

void ZstdLoadFromMemCB::seekRel(int ofs)
{
  char skip[SKIP_PIECE_SIZE];
  while (ofs > 0)
  {
    int piece = std::min(ofs, SKIP_PIECE_SIZE);
    read(skip, piece);
    ofs -= piece;
  }
}

void ZstdLoadCB::init(IGenLoad &src, int compressed_size, const ZSTD_DDict *ddict, bool frame_mem, bool fatal_errors)
{
  createDecoder(ddict, frame_mem, fatal_errors);
  source = &src;
  remaining = compressed_size > 0 ? compressed_size : 0;
  inputData = inputBuffer;
  inputSize = inputPos = 0;
  frameComplete = false;
}

bool ZstdLoadCB::refillInput()
{
  if (!source || remaining <= 0)
    return false;
  // Without a known length the count stays untouched, so a long stream can never
  // fall below the threshold and pass for a sized one.
  int want = lengthKnown() ? std::min(remaining, INPUT_BUFFER_SIZE) : INPUT_BUFFER_SIZE;
  int got = source->readSome(inputBuffer, want);
  got = got > 0 ? got : 0;
  inputPos = 0;
  inputSize = got;
  if (lengthKnown())
    remaining -= got;
  return got > 0;
}

bool ZstdLoadCB::finishReading()
{
  if (!decoder)
    return true;
  if (source && !lengthKnown() && !frameComplete)
  {
    // Without a length only the decoder knows where the frame ends: all content
    // may be out while its last bytes (the checksum) still wait in the source.
    char scratch[SKIP_PIECE_SIZE];
    try
    {
      while (!frameComplete && decodeStep(scratch, sizeof(scratch), true) > 0)
      {
      }
    }
    catch (const LoadException &)
    {
      return false;
    }
  }
  close();
  if (!source)
    return true;
  if (lengthKnown())
  {
    if (remaining > 0)
      source->seekRel(remaining);
    remaining = 0;
  }
  else if (inputPos < inputSize)
    source->seekRel(inputPos - inputSize);
  inputPos = inputSize;
  return true;
}

void ZstdLoadCB::detachSource()
{
  if (decoder && lengthKnown() && remaining <= 0 && inputPos >= inputSize)
    finishReading();
  source = nullptr;
  remaining = 0;
}
