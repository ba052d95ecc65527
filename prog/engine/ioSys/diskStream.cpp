/*
 * Repeats short reads from their starting offset while a retry hook asks for it, and announces a
 * successful close once the stream is gone.
 */
#include "prog/engine/ioSys/diskStream.h"

#include <errno.h>

#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/log/log.h"

int32_t disk_stream_read(FILE *stream, void *buf, int32_t len)
{
  if (len <= 0)
    return 0;
  int64_t start = ftello(stream);
  for (;;)
  {
    int32_t got = int32_t(fread(buf, 1, size_t(len), stream));
    if (got == len)
      return got;
    bool retry = feof(stream) ? read_eof_retry_hook && read_eof_retry_hook(stream, start, len, got)
                              : read_error_retry_hook && read_error_retry_hook(stream, start, len);
    if (!retry || start < 0)
      return got;
    // The error flag would survive fseeko and be seen again after the next attempt, so both flags
    // are cleared before going back to start. The next fread then overwrites buf from its
    // beginning.
    clearerr(stream);
    if (fseeko(stream, start, SEEK_SET) != 0)
      return got;
  }
}

int disk_stream_close(FILE *stream)
{
  // After fclose the pointer only identifies the stream to the log and the hook.
  const volatile uintptr_t id = (uintptr_t)stream;
  int rc = fclose(stream);
  if (rc != 0)
  {
    logerr("fclose(%p) returns error %d. Probably invalid pointer, IO error (disk full?) or file is already closed",
           (const void *)id, errno);
    return rc;
  }
  if (file_closed_hook)
    file_closed_hook((FILE *)id);
  return 0;
}
