// Feeds arbitrary bytes to the zlib load streams (plain and buffered, zlib-wrapped and
// raw deflate, declared or unknown length) with fatal errors off, over a source that
// hands out its bytes in small pieces. Reads may only give the bytes zlib's own inflate
// gives for the same input, in order, and end with all of them, a -1 or a LoadException,
// never the end of the process. Once the data ends the source stands right behind it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzz/decodeFuzzUtil.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/ioSys/zlibLoadCB.h"

// Names the broken invariant before the crash libFuzzer records.
#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 64 * 1024;
// Output beyond this is not compared: deflate reaches ratios of about 1000:1.
constexpr size_t OUTPUT_CAP = 1024 * 1024;
constexpr size_t ORACLE_CHUNK = 64 * 1024;
constexpr int UNKNOWN_SIZE = 0x7FFFFFFF;
constexpr int RAW_WINDOW_BITS = -15;
constexpr size_t CONTROL_BYTES = 4;

enum class Outcome
{
  clean,     // the deflate stream ended
  truncated, // the input stops inside the stream
  error,     // inflate rejected the input
  capped,    // the output reached OUTPUT_CAP
};

struct Decoded
{
  std::vector<uint8_t> bytes;
  Outcome outcome = Outcome::clean;
  size_t consumed = 0; // input bytes up to the end of the stream
};

// The reference: zlib's inflate over the whole input at once. The result's storage is
// reused from input to input so that it is allocated once.
const Decoded &reference_inflate(const uint8_t *data, size_t size, bool raw)
{
  static Decoded d;
  d.bytes.clear();
  d.outcome = Outcome::clean;
  z_stream z = {};
  if ((raw ? inflateInit2(&z, RAW_WINDOW_BITS) : inflateInit(&z)) != Z_OK)
    abort();
  z.next_in = const_cast<Bytef *>(data);
  z.avail_in = unsigned(size);
  static std::vector<uint8_t> chunk(ORACLE_CHUNK);
  for (;;)
  {
    z.next_out = chunk.data();
    z.avail_out = unsigned(chunk.size());
    const int r = inflate(&z, Z_SYNC_FLUSH);
    d.bytes.insert(d.bytes.end(), chunk.begin(), chunk.end() - ptrdiff_t(z.avail_out));
    if (r == Z_STREAM_END)
    {
      d.outcome = Outcome::clean;
      break;
    }
    if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_MEM_ERROR || r == Z_STREAM_ERROR)
    {
      d.outcome = Outcome::error;
      break;
    }
    if (d.bytes.size() >= OUTPUT_CAP)
    {
      d.outcome = Outcome::capped;
      break;
    }
    if (r == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0))
    {
      d.outcome = Outcome::truncated;
      break;
    }
  }
  d.consumed = size_t(z.total_in);
  inflateEnd(&z);
  return d;
}

using fuzzutil::Sizes;
using fuzzutil::TrickleLoad;

// Reads to the end (or the cap), checking every piece against the reference. True when the
// stream reported its end (0) after giving everything.
bool read_all(ZlibLoadCB &s, const Decoded &ref, Sizes sizes, bool use_read, bool buffered)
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
      // Only a stream that really has fewer bytes (or is broken) may refuse.
      if (ref.outcome == Outcome::clean)
        check(whole && total + size_t(n) > ref.bytes.size());
      return false;
    }
    check(got >= (buffered ? 0 : -1) && got <= n);
    check(readBuffer.canary_intact(n));
    if (got < 0)
    {
      check(ref.outcome == Outcome::error || ref.outcome == Outcome::truncated);
      return false;
    }
    // Broken input may give more than the reference saw before the error: the decoder
    // fails a whole step at once, and the steps differ in size.
    check(total + size_t(got) <= ref.bytes.size() || ref.outcome == Outcome::capped || ref.outcome == Outcome::error);
    const size_t cmp = std::min(size_t(got), ref.bytes.size() > total ? ref.bytes.size() - total : 0);
    check(cmp == 0 || memcmp(buf, ref.bytes.data() + total, cmp) == 0);
    total += size_t(got);
    if (total >= OUTPUT_CAP)
      return false;
    if (got == 0)
    {
      // A complete stream gave everything; the buffered stream also ends this way on
      // broken data, having no -1 to answer.
      if (ref.outcome == Outcome::clean)
        check(total == ref.bytes.size());
      return ref.outcome == Outcome::clean;
    }
  }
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
  const bool raw = mode & 1;
  const bool unknownSize = mode & 2;
  const bool buffered = mode & 4;
  const bool useRead = mode & 8;

  std::vector<uint8_t> copy(data, data + size); // exact size: ASan sees any over-read
  // A declared length shorter than the source leaves bytes that belong to what follows.
  const size_t declared = unknownSize ? copy.size() : copy.size() - std::min(copy.size(), size_t(mode >> 4));
  const Decoded &ref = reference_inflate(copy.data(), declared, raw);

  TrickleLoad source(copy.data(), int(copy.size()), piece);
  const int compressedSize = unknownSize ? UNKNOWN_SIZE : int(declared);
  bool ended;
  if (buffered)
  {
    BufferedZlibLoadCB s(source, compressedSize, raw, false);
    ended = read_all(s, ref, Sizes{seed}, useRead, true);
  }
  else
  {
    ZlibLoadCB s(source, compressedSize, raw, false);
    ended = read_all(s, ref, Sizes{seed}, useRead, false);
  }
  // The destructor finished the stream: behind the declared length, or behind the last
  // byte inflate used when the length was not known.
  if (ended)
    check(source.tell() == int(unknownSize ? ref.consumed : declared));
  return 0;
}
