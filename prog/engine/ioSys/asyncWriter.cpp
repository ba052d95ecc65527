/*
 * Writes a file through POSIX asynchronous I/O, with one request at a time and two buffers. The
 * first holds the bytes of the current request, while the second gathers what arrives meanwhile;
 * once the request is done, the next write swaps them and issues again. Completion is noticed by
 * polling, so gathered bytes wait for a later write, flush or close. A failure lasts until close,
 * and the unwritten bytes can be copied out before that. Nothing here locks, so calls on one
 * writer must not overlap.
 */
#include "prog/engine/ioSys/asyncWriter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <algorithm>
#include <utility>

#include "prog/engine/log/instrumentation.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/osApiWrappers/osSleep.h"

namespace
{
constexpr int MIN_CAPACITY = 16;
constexpr int DOUBLING_LIMIT = 4096;
constexpr mode_t FILE_MODE = 0666;

// aio_write answers EAGAIN while the system's request queue is full; the retry
// waits longer each time and gives up (the writer fails) after about two seconds
// instead of burning a core forever.
constexpr uint64_t EAGAIN_FIRST_WAIT_USEC = 50;
constexpr uint64_t EAGAIN_MAX_WAIT_USEC = 10000;
constexpr int EAGAIN_MAX_ATTEMPTS = 220;

int system_aio_write(struct aiocb *cb)
{
  return aio_write(cb);
}
int system_aio_error(const struct aiocb *cb)
{
  return aio_error(cb);
}
ssize_t system_aio_return(struct aiocb *cb)
{
  return aio_return(cb);
}

const AsyncWriterAio SYSTEM_AIO = {system_aio_write, system_aio_error, system_aio_return};
const AsyncWriterAio *current_aio = &SYSTEM_AIO;

// Creates the profiler event on first use and keeps its number; 0 means not created yet.
uint32_t write_begin_zone()
{
  static uint32_t zone = 0;
  if (!zone)
    zone = profiler_create_event(__FILE__, __LINE__, 0, "AsyncWriterCB__asyncWriteBegin", 0);
  return zone;
}

uint32_t wait_pending_zone()
{
  static uint32_t zone = 0;
  if (!zone)
    zone = profiler_create_event(__FILE__, __LINE__, 0, "AsyncWriterCB__waitPendingIO", 0);
  return zone;
}

// Doubles below 4096 and then grows by half: 0 with 100 needed gives 128, and 4096 with 5000
// needed gives 6144. The minimum matters, as doubling 0 would never end.
int grown_capacity(int capacity, int needed)
{
  int next = capacity < MIN_CAPACITY ? MIN_CAPACITY : capacity;
  while (next < needed)
    next = next < DOUBLING_LIMIT ? next * 2 : next + next / 2;
  return next;
}
} // namespace

// Applies to all writers and keeps the pointer, so the table must outlive its use. Change it while
// no request is pending, because completion is asked from the table current at that time.
void async_writer_set_aio(const AsyncWriterAio *aio)
{
  current_aio = aio ? aio : &SYSTEM_AIO;
}

// The allocator is chosen at the first growth and kept, so release frees from the same heap.
void AsyncWriterCB::ByteBuf::append(const void *src, int n)
{
  if (n <= 0)
    return;
  if (used + n > capacity)
  {
    if (!allocator)
      allocator = default_heap();
    int next = grown_capacity(capacity, used + n);
    data = (char *)allocator->realloc(data, size_t(next));
    capacity = next;
  }
  memcpy(data + used, src, size_t(n));
  used += n;
}

void AsyncWriterCB::ByteBuf::release()
{
  if (data)
    allocator->free(data);
  data = nullptr;
  used = capacity = 0;
}

AsyncWriterCB::AsyncWriterCB(int buffer_size) : bufferSize(buffer_size)
{
  memset(&controlBlock, 0, sizeof(controlBlock));
}

AsyncWriterCB::~AsyncWriterCB()
{
  close();
  inFlight.release();
  gathering.release();
}

bool AsyncWriterCB::open(const char *path, bool append)
{
  close();
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  fd = ::open(path, flags, FILE_MODE);
  return fd >= 0;
}

bool AsyncWriterCB::openTemp(char *name_template)
{
  close();
  fd = mkstemp(name_template);
  return fd >= 0;
}

// The first wait ends the current request, and the empty write then issues what was gathered
// meanwhile. After a failure that write returns at once, leaving the bytes for copyUnwritten.
void AsyncWriterCB::finishData()
{
  waitPendingIO();
  if (gathering.used > 0)
  {
    write(nullptr, 0);
    waitPendingIO();
  }
}

void AsyncWriterCB::close()
{
  if (fd < 0)
    return;
  // Must come before the descriptor is closed, since a pending request still uses it.
  finishData();
  ::close(fd);
  fd = -1;
  writeState = STATE_IDLE;
  fileOffset = 0;
  inFlight.used = gathering.used = 0;
  inFlightDone = 0;
}

void AsyncWriterCB::completeRequest(int err)
{
  if (err == EINPROGRESS)
    return;
  // Collected once per finished request, failed ones included, as aio_return requires.
  ssize_t written = current_aio->result(&controlBlock);
  if (err != 0 || written <= 0)
  {
    // A completion of nothing would be re-issued forever: treat it as the failure it is.
    writeState = STATE_FAILED;
    return;
  }
  // If 60 of 100 bytes were written, the offset moves by 60 and the next request takes the other
  // 40 from position 60 of the buffer.
  fileOffset += written;
  inFlightDone += int(written);
  if (inFlightDone < inFlight.used)
  {
    // A short completion: the rest of the buffer still belongs in the file, right behind.
    issue();
    return;
  }
  inFlight.used = 0;
  inFlightDone = 0;
  writeState = STATE_IDLE;
}

void AsyncWriterCB::pollPending()
{
  if (writeState == STATE_IN_FLIGHT)
    completeRequest(current_aio->error(&controlBlock));
}

void AsyncWriterCB::waitPendingIO()
{
  ProfilerScopedEvent zone(wait_pending_zone());
  while (writeState == STATE_IN_FLIGHT)
  {
    sleep_ms(0);
    completeRequest(current_aio->error(&controlBlock));
  }
}

void AsyncWriterCB::issue()
{
  ProfilerScopedEvent zone(write_begin_zone());
  memset(&controlBlock, 0, sizeof(controlBlock));
  controlBlock.aio_fildes = fd;
  // With O_APPEND the system writes at the end of the file whatever this offset says.
  controlBlock.aio_offset = off_t(fileOffset);
  controlBlock.aio_buf = inFlight.data + inFlightDone;
  controlBlock.aio_nbytes = size_t(inFlight.used - inFlightDone);
  controlBlock.aio_sigevent.sigev_notify = SIGEV_NONE;
  writeState = STATE_IN_FLIGHT;

  // The waits run 50, 100, 200 and so on up to 6400 microseconds, then stay at 10000. The 219
  // waits before the last attempt add up to about 2.1 seconds.
  uint64_t wait = EAGAIN_FIRST_WAIT_USEC;
  for (int attempt = 1;; attempt++)
  {
    if (current_aio->write(&controlBlock) == 0)
      return;
    if (errno != EAGAIN || attempt >= EAGAIN_MAX_ATTEMPTS)
      break;
    sleep_usec(wait);
    wait = wait * 2 < EAGAIN_MAX_WAIT_USEC ? wait * 2 : EAGAIN_MAX_WAIT_USEC;
  }
  writeState = STATE_FAILED;
}

void AsyncWriterCB::write(const void *src, int n)
{
  // Only "issue what is gathered" may come without bytes.
  if (n < 0 || fd < 0 || (!src && n > 0))
    return;
  pollPending();
  if (writeState == STATE_FAILED)
    return;
  if (writeState == STATE_IN_FLIGHT)
  {
    // Summed in 64 bits so that a large n cannot overflow. With a limit of 100 and 80 bytes
    // gathered, 30 more do not fit: the call waits and then issues all 110 together.
    if (int64_t(gathering.used) + n <= bufferSize)
    {
      gathering.append(src, n);
      return;
    }
    waitPendingIO();
    // Issuing now would start from an offset that never saw the failed bytes and
    // leave a hole or overwrite: a failed writer stays failed and drops data.
    if (writeState == STATE_FAILED)
      return;
  }
  // The in-flight buffer is empty here, so the swap leaves an empty gathering buffer that keeps
  // its memory. Appending after the swap puts the new bytes behind the older ones.
  std::swap(inFlight, gathering);
  inFlight.append(src, n);
  inFlightDone = 0;
  if (inFlight.used == 0)
    return;
  issue();
}

// Counts accepted bytes whether written or not, so it does not change when a request completes.
int AsyncWriterCB::tell()
{
  return int(fileOffset + (inFlight.used - inFlightDone) + gathering.used);
}

int AsyncWriterCB::unwrittenSize() const
{
  return inFlight.used - inFlightDone + gathering.used;
}

// Copies in file order: with 40 bytes left in flight, 30 gathered and a size of 50, it takes the
// 40 and then 10.
int AsyncWriterCB::copyUnwritten(void *dst, int size) const
{
  if (!dst || size <= 0)
    return 0;
  char *out = static_cast<char *>(dst);
  const int fromInFlight = std::min(size, inFlight.used - inFlightDone);
  if (fromInFlight > 0)
    memcpy(out, inFlight.data + inFlightDone, size_t(fromInFlight));
  const int fromGathered = std::min(size - fromInFlight, gathering.used);
  if (fromGathered > 0)
    memcpy(out + fromInFlight, gathering.data, size_t(fromGathered));
  return fromInFlight + fromGathered;
}

void AsyncWriterCB::seekTo(int pos)
{
  fileOffset = pos;
}

void AsyncWriterCB::seekToEnd(int) {}

void AsyncWriterCB::flush()
{
  if (fd < 0)
    return;
  finishData();
}

// The caller owns the writer returned.
AsyncWriterCB *create_async_writer(const char *path, int buffer_size, bool append)
{
  AsyncWriterCB *writer = new AsyncWriterCB(buffer_size);
  if (writer->open(path, append))
    return writer;
  delete writer;
  return nullptr;
}

AsyncWriterCB *create_async_temp_writer(char *name_template, int buffer_size)
{
  AsyncWriterCB *writer = new AsyncWriterCB(buffer_size);
  if (writer->openTemp(name_template))
    return writer;
  delete writer;
  return nullptr;
}
