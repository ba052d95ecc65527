// Feeds arbitrary bytes to the zstd load streams with fatal errors off, from memory and
// from a source stream that hands out its bytes in small pieces. Reads may only give the
// bytes a plain zstd decode of the same input gives, in order, and end either with all of
// them or with a LoadException; a decoding error may never end the process. A stream over
// a source leaves the source right behind the compressed data when it is finished.
// The frame header parser is in the static-linking part of zstd.h.
#define ZSTD_STATIC_LINKING_ONLY
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzz/decodeFuzzUtil.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/ioSys/zstdLoadCB.h"

namespace
{
constexpr size_t INPUT_LIMIT = 64 * 1024;
// Output beyond this is not compared: a few bytes of zstd can stand for gigabytes.
constexpr size_t OUTPUT_CAP = 1024 * 1024;
constexpr size_t ORACLE_CHUNK = 64 * 1024;
constexpr int UNKNOWN_SIZE = 0x7FFFFFFF;
constexpr size_t CONTROL_BYTES = 4;
// Inputs with a frame whose decoding buffer would exceed this are skipped, up to zstd's
// own window limit: each cost the stream and the reference a buffer of up to 128 MiB that
// ASan maps and poisons, which took most of the run, while the output compared stops at
// OUTPUT_CAP anyway. Frames beyond the limit stay: rejecting them is the stream's path.
constexpr unsigned long long COSTLY_WINDOW = 2 * OUTPUT_CAP;

// Names the broken invariant before the crash libFuzzer records.
#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

enum class Outcome
{
  clean,     // every frame ended where the input ends
  truncated, // the input stops inside a frame
  error,     // the decoder rejected the input
  capped,    // the output reached OUTPUT_CAP
};

struct Decoded
{
  std::vector<uint8_t> bytes;
  Outcome outcome = Outcome::clean;
};

// One reference decoder for the whole run, reset for each input: a fresh one allocated
// (and ASan poisoned) its window buffer every time.
ZSTD_DCtx *reference_decoder()
{
  static ZSTD_DCtx *const dctx = ZSTD_createDCtx();
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  return dctx;
}

// The reference: zstd's own streaming decoder over the whole input at once. `d` is
// reused from input to input so that its storage is allocated once.
const Decoded &reference_decode(const uint8_t *data, size_t size, Decoded &d)
{
  d.bytes.clear();
  d.outcome = Outcome::clean;
  ZSTD_DCtx *dctx = reference_decoder();
  ZSTD_inBuffer in = {data, size, 0};
  static std::vector<uint8_t> chunk(ORACLE_CHUNK);
  size_t last = size ? 1 : 0;
  for (;;)
  {
    ZSTD_outBuffer out = {chunk.data(), chunk.size(), 0};
    size_t r = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(r))
    {
      d.outcome = Outcome::error;
      break;
    }
    d.bytes.insert(d.bytes.end(), chunk.begin(), chunk.begin() + ptrdiff_t(out.pos));
    last = r;
    if (d.bytes.size() >= OUTPUT_CAP)
    {
      d.outcome = Outcome::capped;
      break;
    }
    if (in.pos == in.size && out.pos < out.size)
    {
      d.outcome = last == 0 ? Outcome::clean : Outcome::truncated;
      break;
    }
  }
  return d;
}

// True when a frame of the input would make the decoders allocate a buffer larger than
// COSTLY_WINDOW that zstd still accepts.
bool has_costly_window(const uint8_t *data, size_t size)
{
  while (size)
  {
    ZSTD_frameHeader h;
    if (ZSTD_getFrameHeader(&h, data, size) != 0)
      return false;
    unsigned long long buffer = h.windowSize;
    if (h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && h.frameContentSize < buffer)
      buffer = h.frameContentSize;
    if (h.frameType == ZSTD_frame && buffer > COSTLY_WINDOW && h.windowSize <= (1ull << ZSTD_WINDOWLOG_LIMIT_DEFAULT))
      return true;
    const size_t frame = ZSTD_findFrameCompressedSize(data, size);
    if (ZSTD_isError(frame) || frame == 0)
      return false;
    data += frame;
    size -= frame;
  }
  return false;
}

using fuzzutil::Sizes;
using fuzzutil::TrickleLoad;

// Reads to the end (or the cap) with readSome and read mixed, checking every piece against
// the reference. True when the stream ended (or reached the cap) without an exception.
bool read_all(ZstdLoadFromMemCB &s, const Decoded &ref, Sizes sizes, bool use_read)
{
  static fuzzutil::ReadBuffer readBuffer;
  size_t total = 0;
  for (;;)
  {
    const int n = sizes.next();
    uint8_t *buf = readBuffer.room(n);
    const bool whole = use_read && (sizes.x & 0x100);
    int got = 0;
    try
    {
      if (whole)
      {
        s.read(buf, n);
        got = n;
      }
      else
        got = s.readSome(buf, n);
    }
    catch (const IGenLoad::LoadException &)
    {
      // Only a stream that really has fewer bytes (or is broken) may refuse. A cut frame
      // counts as broken: on garbage after a frame zstd's verdict depends on how the
      // input is split, so fed in pieces it may report an error where the reference,
      // fed at once, only waits for more.
      if (ref.outcome == Outcome::clean)
        check(whole && total + size_t(n) > ref.bytes.size());
      return false;
    }
    check(got >= 0 && got <= n);
    check(readBuffer.canary_intact(n));
    // Broken input may give more than the reference saw before the error: the decoder
    // fails a whole step at once, and the steps differ in size.
    check(total + size_t(got) <= ref.bytes.size() || ref.outcome == Outcome::capped || ref.outcome == Outcome::error);
    const size_t cmp = std::min(size_t(got), ref.bytes.size() > total ? ref.bytes.size() - total : 0);
    check(cmp == 0 || memcmp(buf, ref.bytes.data() + total, cmp) == 0);
    total += size_t(got);
    if (total >= OUTPUT_CAP)
      return true;
    if (got == 0)
    {
      // The end: everything the reference decoded must have come out, and a broken
      // stream must have said so instead of ending quietly.
      check(ref.outcome != Outcome::error);
      check(ref.outcome == Outcome::capped || total == ref.bytes.size());
      check(s.readSome(buf, n) == 0);
      return true;
    }
  }
}

// A stream of unknown length over a source whose first frame is valid stops the source
// right behind that frame once the frame's content is read and reading is finished.
void check_frame_end_position(const uint8_t *data, size_t size, bool frame_mem)
{
  const size_t frame = ZSTD_findFrameCompressedSize(data, size);
  if (ZSTD_isError(frame) || frame == 0)
    return;
  static Decoded firstStorage;
  const Decoded &first = reference_decode(data, frame, firstStorage);
  if (first.outcome != Outcome::clean)
    return;
  InPlaceMemLoadCB source(data, int(size));
  ZstdLoadCB s(source, UNKNOWN_SIZE, nullptr, frame_mem, false);
  std::vector<uint8_t> out(first.bytes.size() + 1);
  s.read(out.data(), int(first.bytes.size()));
  check(first.bytes.empty() || memcmp(out.data(), first.bytes.data(), first.bytes.size()) == 0);
  check(s.finishReading());
  check(source.tell() == int(frame));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < CONTROL_BYTES || size > INPUT_LIMIT + CONTROL_BYTES)
    return 0;
  const uint8_t mode = data[0];
  const int piece = 1 + data[1] * 129;
  const uint32_t seed = uint32_t(data[2]) | uint32_t(data[3]) << 8 | 0x10000u;
  data += CONTROL_BYTES;
  size -= CONTROL_BYTES;
  if (has_costly_window(data, size))
    return 0;
  const bool frameMem = mode & 4;
  const bool useRead = mode & 8;

  std::vector<uint8_t> copy(data, data + size); // exact size: ASan sees any over-read
  static Decoded refStorage;
  if (!(mode & 1))
  {
    const Decoded &ref = reference_decode(copy.data(), copy.size(), refStorage);
    ZstdLoadFromMemCB s(copy.data(), int(copy.size()), nullptr, frameMem, false);
    read_all(s, ref, Sizes{seed}, useRead);
    return 0;
  }

  const bool unknownSize = mode & 2;
  // A declared length shorter than the source leaves bytes that belong to what follows.
  const size_t declared = unknownSize ? copy.size() : copy.size() - std::min(copy.size(), size_t(mode >> 4));
  const Decoded &ref = reference_decode(copy.data(), declared, refStorage);
  {
    TrickleLoad source(copy.data(), int(copy.size()), piece);
    ZstdLoadCB s(source, unknownSize ? UNKNOWN_SIZE : int(declared), nullptr, frameMem, false);
    const bool ended = read_all(s, ref, Sizes{seed}, useRead);
    const bool finished = s.finishReading();
    if (ended && !unknownSize)
      check(finished && source.tell() == int(declared));
  }
  if (unknownSize)
    check_frame_end_position(copy.data(), copy.size(), frameMem);
  return 0;
}
