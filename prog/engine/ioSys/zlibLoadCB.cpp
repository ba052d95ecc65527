/*
 * Inflates a borrowed source stream on demand. Reads go through inflateStep, which sets zlib up on
 * first use, refills the input buffer through fetchInput and, at the end of the deflate stream,
 * calls finishReading to reposition the source and free the inflater. The buffered variant puts an
 * output buffer on top of the same step. The source must outlive the reading, because closing or
 * destroying a half-read stream may still seek in it.
 */
#include "prog/engine/ioSys/zlibLoadCB.h"

#include <algorithm>
#include <string.h>

#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"

namespace
{
// The minus sign makes zlib expect raw deflate; 15 allows the full 32 KiB window.
constexpr int RAW_WINDOW_BITS = -15;
constexpr int SKIP_PIECE_SIZE = 4096;
// Requests up to this size refill the buffer once; larger ones stream through it.
constexpr int SMALL_READ_LIMIT = 2048;
constexpr const char *ZLIB_ERROR_FORMAT = "zlib error %d in %s\nsource: '%s'\n";
constexpr const char *INFLATE_ERROR_FORMAT = "zlib error %d (%s) in %s\nsource: '%s'\n";
} // namespace

ZlibLoadCB::ZlibLoadCB(IGenLoad &src, int compressed_size, bool raw_deflate, bool fatal_errors)
{
  fatalErrors = fatal_errors;
  open(src, compressed_size, raw_deflate);
}

ZlibLoadCB::~ZlibLoadCB()
{
  // A destructor must not throw: a source that cannot seek is reported here.
  try
  {
    finishReading();
  }
  catch (const OrvanException &e)
  {
    logerr("%s: %s", "ZlibLoadCB", e.message);
  }
}

void ZlibLoadCB::open(IGenLoad &src, int compressed_size, bool raw_deflate)
{
  // A live inflater of an earlier stream is released, never leaked.
  if (started)
    endInflate();
  source = &src;
  remaining = compressed_size > 0 ? compressed_size : 0;
  sourceDry = false;
  finished = false;
  started = false;
  raw = raw_deflate;
  strm = {};
}

void ZlibLoadCB::close()
{
  finishReading();
  source = nullptr;
  remaining = 0;
  finished = false;
  started = false;
}

bool ZlibLoadCB::endInflate()
{
  // The flag is cleared even on failure, so inflateEnd is not called twice for one state.
  int result = inflateEnd(&strm);
  started = false;
  if (result != Z_OK && fatalErrors)
    ORVAN_FATAL(ZLIB_ERROR_FORMAT, result, "inflateEnd", targetName());
  return result == Z_OK;
}

bool ZlibLoadCB::finishReading()
{
  if (!started)
  {
    finished = true;
    return true;
  }
  bool reposition = !finished && source;
  finished = true;
  try
  {
    // Only bytes not yet fetched count here, as the source is already past those in inputBuffer.
    // With 20000 declared and 16384 fetched, it moves on by 3616. With an unknown length the
    // surplus is handed back instead: 100 unused input bytes mean a seek of -100.
    if (reposition && lengthKnown() && remaining > 0)
    {
      // Trailing bytes inside the declared length are passed over.
      source->seekRel(remaining);
      remaining = 0;
    }
    else if (reposition && !lengthKnown() && strm.avail_in > 0)
      source->seekRel(-int(strm.avail_in));
    strm.avail_in = 0;
  }
  catch (...)
  {
    // The inflater is released even when the source cannot seek.
    endInflate();
    throw;
  }
  return endInflate();
}

void ZlibLoadCB::fetchInput()
{
  if (!moreInput())
    return;
  int want = lengthKnown() ? std::min(remaining, INPUT_BUFFER_SIZE) : INPUT_BUFFER_SIZE;
  int got = source->readSome(inputBuffer, want);
  got = got > 0 ? got : 0;
  // An empty or failed read is final: moreInput stays false until the next open. For an unknown
  // length this is the only sign that input has run out, because remaining is then not counted
  // down.
  if (got == 0)
    sourceDry = true;
  if (lengthKnown())
    remaining -= got;
  strm.next_in = inputBuffer;
  strm.avail_in = unsigned(got);
}

int ZlibLoadCB::inflateStep(void *dst, int n)
{
  if (n <= 0 || finished || !source)
    return 0;
  if (!started)
  {
    int result = raw ? inflateInit2(&strm, RAW_WINDOW_BITS) : inflateInit(&strm);
    if (result != Z_OK)
    {
      if (fatalErrors)
        ORVAN_FATAL(ZLIB_ERROR_FORMAT, result, "inflateInit", targetName());
      return -1;
    }
    started = true;
  }
  strm.next_out = (Bytef *)dst;
  strm.avail_out = unsigned(n);
  // Plain zlib has no input callback: refill whenever inflate has consumed
  // everything, until the output is full, the stream ends or the input runs out.
  int result;
  for (;;)
  {
    if (strm.avail_in == 0)
      fetchInput();
    result = inflate(&strm, Z_SYNC_FLUSH);
    if (result != Z_OK || strm.avail_out == 0)
      break;
    // Input used up: a step that produced something returns it; one that produced
    // nothing calls inflate again, which reports the truncation as a buffer error.
    if (strm.avail_in == 0 && !moreInput() && strm.avail_out != unsigned(n))
      break;
  }
  int produced = n - int(strm.avail_out);
  if (result == Z_OK)
    return produced;
  if (result == Z_STREAM_END)
    return finishReading() ? produced : -1;
  if (fatalErrors)
    ORVAN_FATAL(INFLATE_ERROR_FORMAT, result, strm.msg ? strm.msg : "", "inflate", targetName());
  return -1;
}

// Repeats inflateStep until n bytes are there or a step yields nothing. Only an error in the first
// step is returned as such; if 300 bytes came before it, the result is 300.
int ZlibLoadCB::readSome(void *dst, int n)
{
  char *at = (char *)dst;
  int first = inflateStep(at, n);
  if (first <= 0)
    return first;
  int total = first;
  int last = first;
  while (last > 0 && total < n)
  {
    last = inflateStep(at + total, n - total);
    if (last > 0)
      total += last;
  }
  return total;
}

void ZlibLoadCB::read(void *dst, int n)
{
  if (readSome(dst, n) == n)
    return;
  // Later reads now yield nothing, and finishReading will leave the source where it is.
  finished = true;
  throw LoadException("ZLIB read error", -1);
}

// Skips forward by inflating and discarding: 10000 bytes go as 4096, 4096 and 1808. The virtual
// read lets the buffered class use up its buffered bytes first.
void ZlibLoadCB::seekRel(int ofs)
{
  char skip[SKIP_PIECE_SIZE];
  while (ofs > 0)
  {
    int piece = std::min(ofs, SKIP_PIECE_SIZE);
    read(skip, piece);
    ofs -= piece;
  }
}

void BufferedZlibLoadCB::open(IGenLoad &src, int compressed_size, bool raw_deflate)
{
  curPos = totalOut = 0;
  ZlibLoadCB::open(src, compressed_size, raw_deflate);
}

void BufferedZlibLoadCB::close()
{
  curPos = totalOut = 0;
  ZlibLoadCB::close();
}

// Unread output lies between curPos and totalOut and is served first. With 100 bytes buffered, a
// request for 600 copies those, refills up to 4096 and takes 500, leaving curPos at 500.
int BufferedZlibLoadCB::readSome(void *dst, int n)
{
  if (n <= 0)
    return 0;
  char *at = (char *)dst;
  int buffered = totalOut - curPos;
  if (buffered >= n)
  {
    memcpy(at, outputBuffer + curPos, size_t(n));
    curPos += n;
    return n;
  }
  memcpy(at, outputBuffer + curPos, size_t(buffered));
  int done = buffered;
  int wanted = n - buffered;
  // Both branches below overwrite outputBuffer, so the old range must be emptied first.
  curPos = totalOut = 0;
  if (wanted <= SMALL_READ_LIMIT)
  {
    int refilled = inflateStep(outputBuffer, OUTPUT_BUFFER_SIZE);
    // An error counts as an empty refill, which keeps a negative size away from memcpy.
    totalOut = refilled > 0 ? refilled : 0;
    int take = std::min(wanted, totalOut);
    memcpy(at + done, outputBuffer, size_t(take));
    curPos = take;
    return done + take;
  }
  while (wanted > 0)
  {
    // The buffer is only a staging area here; curPos and totalOut stay 0, so nothing is served
    // twice.
    int piece = std::min(wanted, OUTPUT_BUFFER_SIZE);
    int got = 0;
    while (got < piece)
    {
      int step = inflateStep(outputBuffer + got, piece - got);
      if (step <= 0)
        break;
      got += step;
    }
    if (got == 0)
      break;
    memcpy(at + done, outputBuffer, size_t(got));
    done += got;
    wanted -= got;
  }
  return done;
}

void BufferedZlibLoadCB::read(void *dst, int n)
{
  int result = readSome(dst, n);
  if (result == n)
    return;
  logerr("BufferedZlibLoadCB::read(%p, %d)=%d totalOut=%d curPos=%d", (const void *)dst, n, result, totalOut, curPos);
  throw LoadException("ZLIB read error", -1);
}
