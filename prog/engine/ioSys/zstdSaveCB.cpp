/*
 * Filters written bytes through zstd on their way to another save stream. On the compressing side
 * write collects small pieces, compressChunk feeds zstd, and output waits in the second half of
 * the shared buffer until it fills up or flush or finish sends it on. On the decoding side write,
 * flush and finish all drive decodeStep, which passes on the output of each step at once.
 * Compression errors throw, while decoding errors are logged and remembered, after which further
 * input is ignored.
 */
#include "prog/engine/ioSys/zstdSaveCB.h"

#include <string.h>

#include "prog/engine/ioSys/zstdMem.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

ZstdSaveCB::ZstdSaveCB(IGenSave &destination, int level) : FilterSaveCB(destination)
{
  encoder = ZSTD_createCStream_advanced(zstd_heap_mem());
  // The 1.5 replacement of ZSTD_initCStream_srcSize(level, unknown size).
  ZSTD_CCtx_reset(encoder, ZSTD_reset_session_only);
  ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setPledgedSrcSize(encoder, ZSTD_CONTENTSIZE_UNKNOWN);
  outputCapacity = ZSTD_CStreamOutSize();
  // One allocation serves both areas: bytes 0 to 32767 gather input, and zstd's output starts at
  // offset GATHER_SIZE.
  buffer = (char *)default_heap()->alloc(GATHER_SIZE + outputCapacity);
}

ZstdSaveCB::~ZstdSaveCB()
{
  ZSTD_freeCStream(encoder);
  default_heap()->free(buffer);
}

void ZstdSaveCB::fail(size_t code, const char *message)
{
  logerr("%s(%d): zstd failure", __FILE__, __LINE__);
  logerr("err=%08X %s", unsigned(code), ZSTD_getErrorName(code));
  throw SaveException(message, int(code));
}

void ZstdSaveCB::writeOutput(size_t size)
{
  if (size)
    dest->write(buffer + GATHER_SIZE, int(size));
  outputPos = 0;
}

void ZstdSaveCB::compressChunk(const void *data, int n)
{
  ZSTD_inBuffer in = {data, size_t(n), 0};
  for (;;)
  {
    // Output continues at outputPos because an earlier chunk may have left compressed bytes that
    // are not yet written.
    ZSTD_outBuffer out = {buffer + GATHER_SIZE, outputCapacity, outputPos};
    size_t result = ZSTD_compressStream(encoder, &out, &in);
    outputPos = out.pos;
    if (ZSTD_isError(result))
      fail(result, "ZSTD_compressStream error");
    // All input is taken, so the output stays buffered; the destination is written here only when
    // zstd ran out of room with input left over.
    if (in.pos == in.size)
      return;
    writeOutput(outputPos);
  }
}

void ZstdSaveCB::write(const void *src, int n)
{
  if (!src || n <= 0)
    return;
  const char *data = (const char *)src;
  if (gathered + n <= GATHER_SIZE)
  {
    memcpy(buffer + gathered, data, size_t(n));
    gathered += n;
    if (gathered == GATHER_SIZE)
    {
      // Cleared before compressing because compressChunk can throw, and the same bytes must not be
      // compressed again by a later call.
      gathered = 0;
      compressChunk(buffer, GATHER_SIZE);
    }
    return;
  }
  if (n > GATHER_SIZE)
  {
    // Large writes go to zstd straight from the caller's memory.
    if (gathered)
    {
      int pending = gathered;
      gathered = 0;
      compressChunk(buffer, pending);
    }
    compressChunk(data, n);
    return;
  }
  // Here n is at most GATHER_SIZE but does not fit the free space. With 100 bytes gathered and n =
  // 32768, top_up is 32668, one full chunk is compressed and the last 100 bytes start the next
  // one.
  int top_up = GATHER_SIZE - gathered;
  memcpy(buffer + gathered, data, size_t(top_up));
  gathered = 0;
  compressChunk(buffer, GATHER_SIZE);
  gathered = n - top_up;
  memcpy(buffer, data + top_up, size_t(gathered));
}

void ZstdSaveCB::flush()
{
  for (;;)
  {
    ZSTD_outBuffer out = {buffer + GATHER_SIZE, outputCapacity, outputPos};
    size_t result = ZSTD_flushStream(encoder, &out);
    if (ZSTD_isError(result))
      fail(result, "flushStream error");
    writeOutput(out.pos);
    // A positive result means zstd still holds output that did not fit, so the loop repeats with
    // an emptied output area.
    if (result == 0)
      break;
  }
  dest->flush();
}

void ZstdSaveCB::finish()
{
  if (gathered)
  {
    int pending = gathered;
    gathered = 0;
    compressChunk(buffer, pending);
  }
  for (;;)
  {
    ZSTD_outBuffer out = {buffer + GATHER_SIZE, outputCapacity, outputPos};
    size_t result = ZSTD_endStream(encoder, &out);
    if (ZSTD_isError(result))
      fail(result, "ZSTD_endStream error");
    writeOutput(out.pos);
    if (result == 0)
      break;
  }
}

ZstdDecompressSaveCB::ZstdDecompressSaveCB(IGenSave &destination, const ZSTD_DDict *ddict, bool frame_mem, bool multiple_frames)
    : FilterSaveCB(destination), multipleFrames(multiple_frames)
{
  decoder = ZSTD_createDStream_advanced(frame_mem ? zstd_frame_mem() : zstd_heap_mem());
  ZSTD_initDStream(decoder);
  if (ddict)
    ZSTD_DCtx_refDDict(decoder, ddict);
}

ZstdDecompressSaveCB::~ZstdDecompressSaveCB()
{
  ZSTD_freeDStream(decoder);
}

bool ZstdDecompressSaveCB::decodeStep(ZSTD_inBuffer &in)
{
  if (error || done)
    return false;
  // Cleared as soon as a byte of a new frame is offered, so finish can tell a cut frame from a
  // clean end. The empty input used by flush leaves it alone.
  if (atFrameBoundary && in.pos < in.size)
    atFrameBoundary = false;
  size_t consumed_before = in.pos;
  ZSTD_outBuffer out = {outputBuffer, sizeof(outputBuffer), 0};
  size_t result = ZSTD_decompressStream(decoder, &out, &in);
  processedIn += int(in.pos - consumed_before);
  if (ZSTD_isError(result))
  {
    logerr("Zstd decode error: %08X %s, processedIn: %d, processedOut: %d", unsigned(result), ZSTD_getErrorName(result),
           processedIn, processedOut);
    error = true;
    return false;
  }
  if (out.pos)
  {
    dest->write(outputBuffer, int(out.pos));
    processedOut += int(out.pos);
  }
  // Zero means the frame is completely decoded and its output delivered. Without multipleFrames
  // this sets done, and input after the frame is ignored.
  if (result == 0)
  {
    atFrameBoundary = true;
    if (!multipleFrames)
      done = true;
    return false;
  }
  return in.pos > consumed_before || out.pos > 0;
}

void ZstdDecompressSaveCB::write(const void *src, int n)
{
  if (!src || n < 0)
    return;
  ZSTD_inBuffer in = {src, size_t(n), 0};
  // A frame end stops a step; with several frames allowed the next frame in the
  // same piece of input must still be decoded, not dropped.
  while (in.pos < in.size && (decodeStep(in) || (multipleFrames && atFrameBoundary && !error)))
  {
  }
}

void ZstdDecompressSaveCB::flush()
{
  ZSTD_inBuffer in = {nullptr, 0, 0};
  // Empty input drains what the decoder still holds, up to 16384 bytes a step, until a step makes
  // no progress.
  while (decodeStep(in))
  {
  }
  dest->flush();
}

void ZstdDecompressSaveCB::finish()
{
  flush();
  if (done)
    return;
  // With several frames allowed, a frame end cannot tell whether more follows, so only finish may
  // set done. A stream that received no input also passes, since atFrameBoundary starts true.
  if (multipleFrames && atFrameBoundary && !error)
  {
    done = true;
    return;
  }
  if (!error)
    logerr("Zstd stream wasn't finished, processedId=%d, processedOut=%d", processedIn, processedOut);
}
