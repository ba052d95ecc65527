/*
 * Sends text to the system log and, when one is set, to a mirror stream. console_printf formats
 * into a buffer owned by the calling thread and passes it to console_write. The mirror pointer is
 * shared by all threads through an atomic.
 */
#include "prog/engine/osApiWrappers/consoleOutput.h"

#include "platform/systemLog/systemLog.h"

#include <atomic>

namespace
{
constexpr int CONSOLE_BUFFER_SIZE = 8192;

std::atomic<FILE *> &mirror()
{
  // Built on first use, so static initialisers elsewhere can already write to the console.
  static std::atomic<FILE *> stream{console_mirror_none()};
  return stream;
}
} // namespace

void console_write(const char *text)
{
  if (!text)
    return;
  if (system_log_info_enabled())
    system_log_info(text);
  FILE *stream = mirror().load(std::memory_order_acquire);
  if (!stream || stream == console_mirror_none())
    return;
  fputs(text, stream);
  fflush(stream);
}

void console_printf(const char *format, ...)
{
  if (!format)
    return;
  thread_local char buffer[CONSOLE_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  // After a formatting error the buffer's contents are not dependable, so empty text is written
  // instead.
  if (n < 0)
    buffer[0] = '\0';
  console_write(buffer);
}

void set_console_mirror(FILE *stream)
{
  mirror().store(stream, std::memory_order_release);
}

FILE *get_console_mirror()
{
  return mirror().load(std::memory_order_acquire);
}
