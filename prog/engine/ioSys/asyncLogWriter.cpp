#include "prog/engine/ioSys/asyncLogWriter.h"

#include "prog/engine/ioSys/asyncWriter.h"
#include "prog/engine/osApiWrappers/consoleOutput.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{
constexpr int PATH_SIZE = 516;
constexpr char STREAM_APPEND_MODE[] = "ae";
constexpr char FALLBACK_NOTE[] = "log: asynchronous writing of %s failed; going on through a standard stream\n";
constexpr char LOST_NOTE[] = "log: writing %s failed; lines of it are lost\n";

// The log calls it under its mutex, one call at a time.
class AsyncLogWriter final : public LogFileWriter
{
public:
  AsyncLogWriter(AsyncWriterCB *w, const char *file_path) : writer(w) { snprintf(path, sizeof(path), "%s", file_path); }

  void write(const char *text, int len) override
  {
    if (!writer)
    {
      write_stream(text, len);
      return;
    }
    const int before = writer->tell();
    writer->write(text, len);
    if (!writer_failed())
      return;
    // A failing call either kept the text (among the unwritten bytes) or dropped it.
    const bool kept = writer->tell() - before == len;
    switch_to_stream();
    if (!kept)
      write_stream(text, len);
  }

  void flush() override
  {
    if (writer)
    {
      writer->flush();
      if (writer_failed())
        switch_to_stream();
      return;
    }
    if (fallback)
      fflush(fallback);
  }

  void close() override
  {
    // Flushing first lets a failure that happens now still reach the stream; the writer's
    // destructor would only drop the data.
    flush();
    delete writer;
    if (fallback)
      fclose(fallback);
    delete this;
  }

private:
  AsyncWriterCB *writer; // null once the file went over to the stream
  FILE *fallback = nullptr;
  char path[PATH_SIZE];

  bool writer_failed() const { return writer->state() == AsyncWriterCB::STATE_FAILED; }

  void write_stream(const char *text, int len)
  {
    if (fallback && len > 0)
      fwrite(text, 1, size_t(len), fallback);
  }

  // Hands the file over to a standard stream appending to it, starting with the bytes the
  // writer could not write, so the file keeps every line in order.
  void switch_to_stream()
  {
    const int size = writer->unwrittenSize();
    char *unwritten = size > 0 ? static_cast<char *>(malloc(size_t(size))) : nullptr;
    const int got = writer->copyUnwritten(unwritten, size);
    delete writer;
    writer = nullptr;
    fallback = fopen(path, STREAM_APPEND_MODE);
    if (fallback)
      console_printf(FALLBACK_NOTE, path);
    if (!fallback || got < size)
      console_printf(LOST_NOTE, path);
    write_stream(unwritten, got);
    free(unwritten);
  }
};
} // namespace

LogFileWriter *open_async_log_writer(const char *path, int buffer_size, bool append)
{
  AsyncWriterCB *w = create_async_writer(path, buffer_size, append);
  if (!w)
    return nullptr;
  return new AsyncLogWriter(w, path);
}

void install_async_log_writer()
{
  log_set_file_opener(open_async_log_writer);
}
