// An append-oriented save stream over POSIX asynchronous I/O with two buffers:
// the caller's data gathers in one while the system writes the other, so a
// frequent writer (the log) rarely waits for the disk. Throws nothing.
#pragma once
#include "prog/engine/ioSys/genStream.h"
#include <aio.h>
#include <stdint.h>
#include <sys/types.h>

class IMemAlloc;

class AsyncWriterCB : public IGenSave
{
public:
  static constexpr int STATE_IDLE = -1;
  static constexpr int STATE_IN_FLIGHT = 0;
  static constexpr int STATE_FAILED = 1;

  explicit AsyncWriterCB(int buffer_size);
  ~AsyncWriterCB() override;
  AsyncWriterCB(const AsyncWriterCB &) = delete;
  AsyncWriterCB &operator=(const AsyncWriterCB &) = delete;

  // Open path write-only (created with mode 0666 when missing), appending or truncating.
  bool open(const char *path, bool append);
  // Open a fresh file made by mkstemp on the template, which is completed in place.
  bool openTemp(char *name_template);
  // Writes out everything given so far and closes the file; the buffers stay.
  void close();
  // Looks whether the write in flight completed, without waiting.
  void pollPending();

  void write(const void *src, int n) override;
  int writeSome(const void *src, int n) override
  {
    write(src, n);
    return n;
  }
  int tell() override;
  void seekTo(int pos) override;
  void seekToEnd(int ofs) override;
  const char *targetName() override { return ""; }
  void beginBlock() override {}
  void endBlock(unsigned) override {}
  int blockLevel() override { return 0; }
  void flush() override;

  int state() const { return writeState; }

  // The bytes given but not confirmed written, in order: what is left of the request
  // issued last, then what gathered behind it. Meant for a failed writer, which keeps
  // them instead of writing them, so that its owner can put them elsewhere.
  int unwrittenSize() const;
  // Copies the first min(size, unwrittenSize()) of them to dst; answers the count.
  int copyUnwritten(void *dst, int size) const;

private:
  // A growable byte vector on the default heap.
  struct ByteBuf
  {
    char *data = nullptr;
    IMemAlloc *allocator = nullptr;
    int used = 0;
    int capacity = 0;

    void append(const void *src, int n);
    void release();
  };

  void waitPendingIO();
  // Handles a finished request: advances the offset and re-issues what a short
  // completion left unwritten; a failure or a completion of nothing fails the writer.
  void completeRequest(int err);
  void issue();
  void finishData();

  int writeState = STATE_IDLE;
  int fd = -1;
  int64_t fileOffset = 0; // wider than tell() so a long log cannot overflow it
  int bufferSize;
  ByteBuf inFlight;
  ByteBuf gathering;
  int inFlightDone = 0; // bytes of inFlight already on disk (after a short completion)
  struct aiocb controlBlock;
};

// A writer over path, or null when the file cannot be opened.
AsyncWriterCB *create_async_writer(const char *path, int buffer_size, bool append);
// A writer over a fresh mkstemp file (the template is completed in place), or null.
AsyncWriterCB *create_async_temp_writer(char *name_template, int buffer_size);

// The three POSIX calls the writer makes. Tests put their own in front of them
// to provoke short completions, failures and EAGAIN; null restores the system's.
struct AsyncWriterAio
{
  int (*write)(struct aiocb *cb);
  int (*error)(const struct aiocb *cb);
  ssize_t (*result)(struct aiocb *cb);
};
void async_writer_set_aio(const AsyncWriterAio *aio);
