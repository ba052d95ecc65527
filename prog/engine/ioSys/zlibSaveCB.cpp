#include "prog/engine/ioSys/zlibSaveCB.h"

#include <algorithm>

#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
constexpr int RAW_WINDOW_BITS = -15;
constexpr int MEMORY_LEVEL = 8;
constexpr int DEFLATE_OUTPUT_SIZE = 65536;
constexpr int COMPRESS_PIECE_SIZE = 65536;
constexpr const char *ZLIB_ERROR_FORMAT = "zlib error %d in %s\nsource: '%s'\n";
} // namespace

// The deflate state with its output buffer; every failure here is fatal.
struct ZlibDeflater
{
  z_stream strm = {};
  unsigned char *output;
  IGenSave *dest;
  uint32_t totalIn = 0;
  uint32_t totalOut = 0;

  ZlibDeflater(IGenSave &destination, int level, bool raw) : dest(&destination)
  {
    int result = raw ? deflateInit2(&strm, level, Z_DEFLATED, RAW_WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY)
                     : deflateInit(&strm, level);
    if (result != Z_OK)
      ORVAN_FATAL("zlib error %d in %s", result, "deflateInit");
    output = (unsigned char *)default_heap()->alloc(DEFLATE_OUTPUT_SIZE);
  }

  ~ZlibDeflater()
  {
    default_heap()->free(output);
    // Z_DATA_ERROR only says the stream was never finished (abandoned, or unwound
    // by an exception of the destination): the state is freed all the same.
    int result = deflateEnd(&strm);
    if (result != Z_OK && result != Z_DATA_ERROR)
      ORVAN_FATAL("zlib error %d in %s", result, "deflateEnd");
  }

  ZlibDeflater(const ZlibDeflater &) = delete;
  ZlibDeflater &operator=(const ZlibDeflater &) = delete;

  int deflateOnce(int flush_mode)
  {
    strm.next_out = output;
    strm.avail_out = DEFLATE_OUTPUT_SIZE;
    int result = deflate(&strm, flush_mode);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
      ORVAN_FATAL("zlib error %d in %s", result, "deflate");
    int produced = DEFLATE_OUTPUT_SIZE - int(strm.avail_out);
    if (produced)
    {
      dest->write(output, produced);
      totalOut += uint32_t(produced);
    }
    return result;
  }

  void pack(const void *data, int n, int flush_mode)
  {
    totalIn += uint32_t(n);
    if (n == 0 && flush_mode == Z_NO_FLUSH)
      return;
    strm.next_in = (Bytef *)data;
    strm.avail_in = unsigned(n);
    do
    {
      unsigned in_before = strm.avail_in;
      int result = deflateOnce(flush_mode);
      if (result == Z_BUF_ERROR)
      {
        // No progress possible: done when the input is used up. Input that
        // cannot be taken (a write after finish) would loop for ever.
        if (strm.avail_in == 0)
          break;
        if (strm.avail_in == in_before)
          ORVAN_FATAL("pack error %d", result);
        continue;
      }
      while (result == Z_OK && strm.avail_out == 0)
        result = deflateOnce(flush_mode);
      if (result == Z_STREAM_END)
        break;
      // Z_BUF_ERROR here only says the last full buffer held everything pending.
      if (result != Z_OK && result != Z_BUF_ERROR)
        ORVAN_FATAL("pack error %d", result);
    } while (strm.avail_in > 0 || flush_mode != Z_NO_FLUSH);
  }
};

ZlibSaveCB::ZlibSaveCB(IGenSave &destination, int level, bool raw)
    : FilterSaveCB(destination), deflater(new ZlibDeflater(destination, level, raw))
{
}

ZlibSaveCB::~ZlibSaveCB()
{
  delete deflater;
}

void ZlibSaveCB::write(const void *src, int n)
{
  // zlib answers bytes without memory with a stream error, which is fatal here.
  if (src && n > 0)
    deflater->pack(src, n, Z_NO_FLUSH);
}

void ZlibSaveCB::flush()
{
  deflater->pack(nullptr, 0, Z_SYNC_FLUSH);
  dest->flush();
}

void ZlibSaveCB::syncFlush()
{
  deflater->pack(nullptr, 0, Z_SYNC_FLUSH);
}

void ZlibSaveCB::finish()
{
  if (finished)
    return;
  deflater->pack(nullptr, 0, Z_FINISH);
  finished = true;
}

float ZlibSaveCB::compressionRatio() const
{
  if (!deflater->totalIn)
    return 0.f;
  return float(deflater->totalOut) / float(deflater->totalIn);
}

ZlibDecompressSaveCB::ZlibDecompressSaveCB(IGenSave &destination, bool raw, bool fatal_errors)
    : FilterSaveCB(destination), fatalErrors(fatal_errors)
{
  int result = raw ? inflateInit2(&strm, RAW_WINDOW_BITS) : inflateInit(&strm);
  if (result == Z_OK)
  {
    initialised = true;
    return;
  }
  if (fatalErrors)
    ORVAN_FATAL(ZLIB_ERROR_FORMAT, result, "inflateInit", targetName());
  logerr(ZLIB_ERROR_FORMAT, result, "inflateInit", targetName());
  error = true;
}

ZlibDecompressSaveCB::~ZlibDecompressSaveCB()
{
  if (!initialised)
    return;
  int result = inflateEnd(&strm);
  if (result != Z_OK && fatalErrors)
    ORVAN_FATAL(ZLIB_ERROR_FORMAT, result, "inflateEnd", targetName());
}

bool ZlibDecompressSaveCB::inflateStep()
{
  if (error || ended)
    return false;
  unsigned in_before = strm.avail_in;
  strm.next_out = outputBuffer;
  strm.avail_out = OUTPUT_BUFFER_SIZE;
  int result = inflate(&strm, Z_SYNC_FLUSH);
  // Z_BUF_ERROR means only that nothing could be done right now (no input yet):
  // a flush before or between writes is no failure.
  if (result == Z_BUF_ERROR)
    return false;
  if (result != Z_OK && result != Z_STREAM_END)
  {
    error = true;
    if (fatalErrors)
      ORVAN_FATAL(ZLIB_ERROR_FORMAT, result, "inflate", targetName());
    logerr(ZLIB_ERROR_FORMAT, result, "inflate", targetName());
    return false;
  }
  int produced = OUTPUT_BUFFER_SIZE - int(strm.avail_out);
  if (produced)
    dest->write(outputBuffer, produced);
  if (result == Z_STREAM_END)
  {
    ended = true;
    return false;
  }
  return produced > 0 || strm.avail_in != in_before;
}

void ZlibDecompressSaveCB::write(const void *src, int n)
{
  if (n <= 0)
    return;
  strm.next_in = (Bytef *)src;
  strm.avail_in = unsigned(n);
  while (strm.avail_in > 0 && inflateStep())
  {
  }
  // The caller's memory is not ours after the call; input after the stream end is ignored.
  strm.next_in = nullptr;
  strm.avail_in = 0;
}

void ZlibDecompressSaveCB::syncFlush()
{
  while (inflateStep())
  {
  }
}

void ZlibDecompressSaveCB::flush()
{
  syncFlush();
  dest->flush();
}

void ZlibDecompressSaveCB::finish()
{
  flush();
  if (ended || error)
    return;
  if (fatalErrors)
    ORVAN_FATAL(ZLIB_ERROR_FORMAT, Z_DATA_ERROR, "finish", targetName());
  logerr(ZLIB_ERROR_FORMAT, Z_DATA_ERROR, "finish", targetName());
}

int zlib_compress_data(IGenSave &dest, int level, IGenLoad &source, int size)
{
  ZlibDeflater deflater(dest, level, false);
  unsigned char *piece = (unsigned char *)default_heap()->alloc(COMPRESS_PIECE_SIZE);
  struct PieceGuard
  {
    unsigned char *p;
    ~PieceGuard() { default_heap()->free(p); }
  } guard{piece};

  int left = size > 0 ? size : 0;
  if (left == 0)
  {
    deflater.pack(nullptr, 0, Z_FINISH);
    return int(deflater.totalOut);
  }
  while (left > 0)
  {
    int want = std::min(left, COMPRESS_PIECE_SIZE);
    int got = source.readSome(piece, want);
    if (got <= 0)
    {
      // The stream is still ended so what was written stays decodable, but the
      // caller learns that it does not hold size bytes.
      deflater.pack(nullptr, 0, Z_FINISH);
      logerr("zlib_compress_data: source gave %d of %d bytes", size - left, size);
      return -1;
    }
    left -= got;
    deflater.pack(piece, got, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  return int(deflater.totalOut);
}
