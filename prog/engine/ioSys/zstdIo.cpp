// The custom-allocator constructors and dictionary training are in zstd's
// experimental section, which must be asked for before the first include.
#define ZSTD_STATIC_LINKING_ONLY
#define ZDICT_STATIC_LINKING_ONLY
#include "prog/engine/ioSys/zstdIo.h"

#include <algorithm>
#include <string.h>
#include <zdict.h>
#include <zstd_errors.h>

#include "prog/engine/ioSys/zstdMem.h"
#include "prog/engine/log/log.h"

namespace
{
constexpr unsigned TRAIN_K = 1058;
constexpr unsigned TRAIN_D = 8;
constexpr unsigned TRAIN_STEPS = 40;
// Upper limit for one read of compressed input; a smaller known size shrinks the buffer to fit.
constexpr size_t DECODE_INPUT_AREA = 65536;
// zstd itself reports a source that stops feeding a frame, but only after a
// number of calls without progress; this bounds our loop independently of it.
constexpr int MAX_CALLS_WITHOUT_PROGRESS = 64;

// Logs a failure and passes the result on unchanged, so callers still have to test it with
// ZSTD_isError. Codes are negated enum values: 72 appears in the log as FFFFFFB8.
size_t log_one_shot(const char *name, size_t result, size_t src_size)
{
  if (ZSTD_isError(result))
    logerr("%s err=%08X %s srcSz=%d", name, unsigned(result), ZSTD_getErrorName(result), int(src_size));
  return result;
}

// Pumps source through one streaming encoder into dest and returns the bytes written, or a
// negative value on failure. A negative size means unknown length. One heap buffer holds the input
// area followed by the output area; fetch refills the first and drain empties the second.
int compress_stream(IGenSave &dest, IGenLoad &source, int size, int level, const ZSTD_CDict *cdict, int window_log)
{
  ZstdCStreamHolder encoder(ZSTD_createCStream_advanced(zstd_heap_mem()));
  // The 1.5 replacement of ZSTD_initCStream_srcSize: reset the session, then level and pledged size.
  ZSTD_CCtx_reset(encoder.get(), ZSTD_reset_session_only);
  ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_compressionLevel, level);
  // A known size is a promise to zstd, which checks it when the frame ends. If the source gives
  // 1000 bytes of a pledged 5000, ZSTD_endStream fails and the function returns -1.
  ZSTD_CCtx_setPledgedSrcSize(encoder.get(), size < 0 ? ZSTD_CONTENTSIZE_UNKNOWN : (unsigned long long)size);
  if (window_log)
    ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_windowLog, window_log);
  // Only a reference is kept, so the dictionary has to live until the encoder is done. Null means
  // no dictionary.
  ZSTD_CCtx_refCDict(encoder.get(), cdict);

  const size_t out_capacity = ZSTD_CStreamOutSize();
  // A size of 1000 needs only 1000 bytes of input area. A size of 0 needs none, skips the main
  // loop and still produces an empty frame.
  const size_t in_capacity = size < 0 ? out_capacity : std::min(size_t(size), out_capacity);
  HeapBuffer buffer(in_capacity + out_capacity);
  char *in_area = buffer.get();
  char *out_area = in_area + in_capacity;

  int64_t left = size < 0 ? -1 : size; // -1: read until the source runs dry
  ZSTD_inBuffer in = {in_area, 0, 0};
  ZSTD_outBuffer out = {out_area, out_capacity, 0};
  int written = 0;
  auto fetch = [&]()
  {
    int want = left < 0 ? int(in_capacity) : int(std::min<int64_t>(left, int64_t(in_capacity)));
    int got = source.readSome(in_area, want);
    got = got > 0 ? got : 0;
    in.src = in_area;
    in.size = size_t(got);
    in.pos = 0;
    // A read shorter than requested counts as the end of the source, in both modes. The source
    // must therefore fill each request for as long as it has data.
    if (got < want)
      left = 0;
    else if (left > 0)
      left -= got;
  };
  auto drain = [&]()
  {
    if (!out.pos)
      return;
    dest.write(out_area, int(out.pos));
    written += int(out.pos);
    out.pos = 0;
  };

  fetch();
  // With an unknown size, left stays -1 and keeps the loop alive until a short read sets it to 0.
  while (in.pos < in.size || left != 0)
  {
    if (in.pos == in.size)
    {
      fetch();
      // Reached when an earlier read exactly filled the input area and the source then turns out
      // to be empty.
      if (in.size == 0)
        break;
    }
    size_t result = ZSTD_compressStream(encoder.get(), &out, &in);
    // Cast to int the zstd code is negative, so callers can tell it from a byte count.
    if (ZSTD_isError(result))
      return int(result);
    // Output gathers across calls and is written only when the area is full, which also gives the
    // next call room to work.
    if (out.pos == out.size)
      drain();
  }
  drain();
  for (;;)
  {
    // Returns how much is still to be flushed, so it is called again after each drain until it
    // gives 0. Stopping sooner would leave the frame without its end.
    size_t result = ZSTD_endStream(encoder.get(), &out);
    if (ZSTD_isError(result))
    {
      logerr("err=%08X %s", unsigned(result), ZSTD_getErrorName(result));
      return -1;
    }
    drain();
    if (result == 0)
      return written;
  }
}

// compressed_size <= 0: unknown length, read until the frame ends.
int decompress_stream(IGenSave &dest, IGenLoad &source, int compressed_size, const ZSTD_DDict *ddict)
{
  // Decodes a single frame by alternating fetch and ZSTD_decompressStream, writing output whenever
  // its area fills up. Returns the decompressed byte count, or -1 after logging an error.
  ZstdDStreamHolder decoder(ZSTD_createDStream_advanced(zstd_frame_mem()));
  ZSTD_initDStream(decoder.get());
  // Has to come after ZSTD_initDStream, which clears any dictionary reference. Null selects plain
  // decoding.
  ZSTD_DCtx_refDDict(decoder.get(), ddict);

  const bool sized = compressed_size > 0;
  const size_t in_capacity = sized ? std::min(size_t(compressed_size), DECODE_INPUT_AREA) : DECODE_INPUT_AREA;
  const size_t out_capacity = ZSTD_DStreamOutSize();
  HeapBuffer buffer(in_capacity + out_capacity);
  char *in_area = buffer.get();
  char *out_area = in_area + in_capacity;

  // Compressed bytes still to be read: -1 when the length is unknown, 0 when the given length is
  // used up.
  int64_t unread = sized ? compressed_size : -1;
  bool dry = false;
  ZSTD_inBuffer in = {in_area, 0, 0};
  ZSTD_outBuffer out = {out_area, out_capacity, 0};
  int written = 0;
  auto fetch = [&]()
  {
    // Emptied before the early return, so once the source has run out the decoder sees no input
    // instead of the old bytes again.
    in.size = in.pos = 0;
    if (dry || unread == 0)
      return;
    int want = unread < 0 ? int(in_capacity) : int(std::min<int64_t>(unread, int64_t(in_capacity)));
    int got = source.readSome(in_area, want);
    got = got > 0 ? got : 0;
    in.size = size_t(got);
    if (unread > 0)
      unread -= got;
    if (got < want)
      dry = true;
  };

  fetch();
  int idle_calls = 0;
  for (;;)
  {
    size_t in_before = in.pos, out_before = out.pos;
    size_t result = ZSTD_decompressStream(decoder.get(), &out, &in);
    if (ZSTD_isError(result))
    {
      logerr("err=%08X %s", unsigned(result), ZSTD_getErrorName(result));
      return -1;
    }
    if (out.pos == out.size)
    {
      dest.write(out_area, int(out.pos));
      written += int(out.pos);
      out.pos = 0;
    }
    // Zero means the frame is complete and fully flushed. Leaving before the next fetch avoids
    // reading further into what follows it.
    if (result == 0)
      break;
    // Counts calls in a row after which both positions stand where they were; any movement resets
    // it. A frame that is cut short would otherwise keep the loop spinning on empty input, so the
    // 65th such call gives up.
    idle_calls = (in.pos == in_before && out.pos == out_before) ? idle_calls + 1 : 0;
    if (idle_calls > MAX_CALLS_WITHOUT_PROGRESS)
    {
      logerr("err=%08X %s", unsigned(-ZSTD_error_srcSize_wrong), ZSTD_getErrorName(size_t(-ZSTD_error_srcSize_wrong)));
      return -1;
    }
    // Refills only once all input is consumed, because fetch overwrites the area from its start.
    if (in.pos == in.size)
      fetch();
  }
  // Gives back what was read beyond the frame, leaving the source right behind it. If 65536 bytes
  // were read and the frame ended at 40000, this seeks by -25536, so the source must be able to
  // step backwards.
  if (in.pos < in.size)
    source.seekRel(-int(in.size - in.pos));
  if (out.pos)
  {
    dest.write(out_area, int(out.pos));
    written += int(out.pos);
  }
  return written;
}
} // namespace

// Builds and frees a context for each call. The result is the packed size or a zstd error code;
// being unsigned, it must be tested with ZSTD_isError and not by its sign.
size_t zstd_compress(void *dst, size_t dst_capacity, const void *src, size_t src_size, int level, int window_log)
{
  ZSTD_CCtx *cctx = ZSTD_createCCtx_advanced(zstd_heap_mem());
  if (window_log)
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  size_t result = ZSTD_compressCCtx(cctx, dst, dst_capacity, src, src_size, level);
  ZSTD_freeCCtx(cctx);
  return log_one_shot("zstd_compress", result, src_size);
}

size_t zstd_decompress(void *dst, size_t dst_capacity, const void *src, size_t src_size)
{
  return log_one_shot("zstd_decompress", ZSTD_decompress(dst, dst_capacity, src, src_size), src_size);
}

// Takes no level because the prepared dictionary carries it. The context can be reused for many
// calls, but not by two threads at once.
size_t zstd_compress_with_dict(ZSTD_CCtx *cctx, void *dst, size_t dst_capacity, const void *src, size_t src_size,
                               const ZSTD_CDict *cdict)
{
  size_t result = ZSTD_compress_usingCDict(cctx, dst, dst_capacity, src, src_size, cdict);
  return log_one_shot("zstd_compress_with_dict", result, src_size);
}

// ddict must be made from the same dictionary content that the data was packed with.
size_t zstd_decompress_with_dict(ZSTD_DCtx *dctx, void *dst, size_t dst_capacity, const void *src, size_t src_size,
                                 const ZSTD_DDict *ddict)
{
  size_t result = ZSTD_decompress_usingDDict(dctx, dst, dst_capacity, src, src_size, ddict);
  return log_one_shot("zstd_decompress_with_dict", result, src_size);
}

// Worst-case packed size for n bytes; a destination this large cannot be too small for one-shot
// compression.
size_t zstd_compress_bound(size_t n)
{
  return ZSTD_compressBound(n);
}

ZSTD_CCtx *zstd_create_cctx()
{
  return ZSTD_createCCtx_advanced(zstd_heap_mem());
}
void zstd_destroy_cctx(ZSTD_CCtx *cctx)
{
  ZSTD_freeCCtx(cctx);
}
// frame_mem chooses the allocator, which the context remembers, so zstd_destroy_dctx works for
// both kinds.
ZSTD_DCtx *zstd_create_dctx(bool frame_mem)
{
  return ZSTD_createDCtx_advanced(frame_mem ? zstd_frame_mem() : zstd_heap_mem());
}
void zstd_destroy_dctx(ZSTD_DCtx *dctx)
{
  ZSTD_freeDCtx(dctx);
}

// An empty dictionary gives null, which the streaming functions here take as no dictionary. With
// by_reference the bytes are not copied, so they must stay alive and unchanged as long as the
// result is in use.
ZSTD_CDict *zstd_create_cdict(const void *dict, size_t size, int level, bool by_reference)
{
  if (!size)
    return nullptr;
  return by_reference ? ZSTD_createCDict_byReference(dict, size, level) : ZSTD_createCDict(dict, size, level);
}
void zstd_destroy_cdict(ZSTD_CDict *cdict)
{
  ZSTD_freeCDict(cdict);
}

// Follows the same rules as zstd_create_cdict for empty input and for the lifetime of referenced
// bytes.
ZSTD_DDict *zstd_create_ddict(const void *dict, size_t size, bool by_reference)
{
  if (!size)
    return nullptr;
  return by_reference ? ZSTD_createDDict_byReference(dict, size) : ZSTD_createDDict(dict, size);
}
void zstd_destroy_ddict(ZSTD_DDict *ddict)
{
  ZSTD_freeDDict(ddict);
}

// Samples lie back to back in one block, with their lengths in sample_sizes. Returns the
// dictionary size, or 0 on failure, which the create functions above turn into a null dictionary.
size_t zstd_train_dict_buffer(void *dict_buffer, size_t dict_capacity, int level, const void *samples, const size_t *sample_sizes,
                              unsigned sample_count)
{
  ZDICT_fastCover_params_t params;
  // Fields left at zero select the library's defaults. k and d are set below, which pins them
  // instead of letting the optimizer search for values.
  memset(&params, 0, sizeof(params));
  params.k = TRAIN_K;
  params.d = TRAIN_D;
  params.steps = TRAIN_STEPS;
  params.zParams.compressionLevel = level;
  size_t result =
      ZDICT_optimizeTrainFromBuffer_fastCover(dict_buffer, dict_capacity, samples, sample_sizes, sample_count, &params);
  return ZDICT_isError(result) ? 0 : result;
}

int zstd_compress_data(IGenSave &dest, IGenLoad &source, int size, int level, int window_log)
{
  return compress_stream(dest, source, size, level, nullptr, window_log);
}

int zstd_compress_data_with_dict(IGenSave &dest, IGenLoad &source, int size, int level, const ZSTD_CDict *cdict, int window_log)
{
  return compress_stream(dest, source, size, level, cdict, window_log);
}

// Loads the whole source into memory and packs it in one call, so memory use grows with size; the
// streaming variants work with bounded areas instead.
int zstd_compress_data_solid(IGenSave &dest, IGenLoad &source, int size, int level, int window_log)
{
  if (size < 0)
  {
    logerr("zstd_compress_data_solid: size=%d", size);
    return -1;
  }
  // The extra byte keeps the allocation from being empty when size is 0.
  HeapBuffer input(size_t(size) + 1);
  source.read(input.get(), size);
  size_t bound = zstd_compress_bound(size_t(size));
  HeapBuffer packed(bound);
  size_t result = zstd_compress(packed.get(), bound, input.get(), size_t(size), level, window_log);
  // Already logged by zstd_compress; the cast yields a negative value and nothing is written to
  // dest.
  if (ZSTD_isError(result))
    return int(result);
  dest.write(packed.get(), int(result));
  return int(result);
}

int zstd_decompress_data(IGenSave &dest, IGenLoad &source, int compressed_size)
{
  // decompress_stream would read zero as an unknown length, so a known size of zero is refused
  // here. Negative sizes pass and do mean unknown.
  if (compressed_size == 0)
  {
    logerr("compressed size can not be zero, that's an error");
    return -1;
  }
  return decompress_stream(dest, source, compressed_size, nullptr);
}

int zstd_decompress_data(IGenSave &dest, IGenLoad &source)
{
  // Passes 0 on purpose to read until the frame ends.
  return decompress_stream(dest, source, 0, nullptr);
}

int zstd_decompress_data_with_dict(IGenSave &dest, IGenLoad &source, int compressed_size, const ZSTD_DDict *ddict)
{
  // Zero is not refused here; like a negative size, it means that the length is unknown.
  return decompress_stream(dest, source, compressed_size, ddict);
}
