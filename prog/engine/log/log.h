// The engine's leveled log: one call writes one line (time, level tag or four-character
// channel code, text) into the run's log file; filters, an interceptor and a scrambled form.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "prog/engine/coreUtil/safeFmtArg.h"

enum LogLevel
{
  LOGLEVEL_FATAL = 0,
  LOGLEVEL_ERR = 1,
  LOGLEVEL_WARN = 2,
  LOGLEVEL_DEBUG = 3,
  LOGLEVEL_REMARK = 4,
};

// A LogChannel code: four characters with the first in the lowest byte, so the
// log prints the code as those characters ("LAG " is 'L' | 'A' << 8 | 'G' << 16 | ' ' << 24).
constexpr int log_channel_code(const char (&name)[5])
{
  return int(uint32_t(uint8_t(name[0])) | uint32_t(uint8_t(name[1])) << 8 | uint32_t(uint8_t(name[2])) << 16 |
             uint32_t(uint8_t(name[3])) << 24);
}

// The code that is never logged.
constexpr int LOG_CODE_NONE = -1;

// --- Writing ---------------------------------------------------------------------

// Writes one line and answers 0. A negative count means args is really a va_list
// (printf convention): pass `(const SafeFmtArg *)&ap` with ap a local va_list.
int log_message(int code, const char *format, const SafeFmtArg *args, int count);
int log_message_va(int code, const char *format, va_list args);

// Debug lines in the printf convention; the second leaves the line open, so the
// next line of this thread continues it.
void log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_printf_no_newline(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Logs "cp: <file>,<line>" at debug level.
void log_checkpoint(const char *file, int line);

// The source location shown before the calling thread's next line (leading '.', '/'
// and '\\' of the file name are dropped); newline false leaves that line open.
void log_set_context(const char *file, int line, int level = 0, bool newline = true);
// false: the calling thread's next line gets no newline.
void log_set_newline(bool newline);

// The calling thread's name for the log's thread headers; null clears it. The
// text must stay valid while the thread logs.
void log_set_thread_name(const char *name);

// Typed-argument front ends: logmessage(code, "x=%d", x) builds the SafeFmtArg array.
template <typename... T> inline int logmessage(int code, const char *format, const T &...args)
{
  if constexpr (sizeof...(T) == 0)
    return log_message(code, format, nullptr, 0);
  else
  {
    const SafeFmtArg a[] = {SafeFmtArg(args)...};
    return log_message(code, format, a, int(sizeof...(T)));
  }
}
template <typename... T> inline int logerr(const char *format, const T &...args)
{
  return logmessage(LOGLEVEL_ERR, format, args...);
}
template <typename... T> inline int logwarn(const char *format, const T &...args)
{
  return logmessage(LOGLEVEL_WARN, format, args...);
}
template <typename... T> inline int logdbg(const char *format, const T &...args)
{
  return logmessage(LOGLEVEL_DEBUG, format, args...);
}

// --- Files -----------------------------------------------------------------------

// Prepares the log file; nothing is created before its first line. A path ending in
// '/' names a folder that gets a file named by the local date and time and the process
// id; a path ending in "/#" does the same with the scrambled form (".clog", 60 MiB cap).
// A path starting with '*' means the standard output. Fatal lines also go to
// "<path>.fatal" (absolute paths) or "fatalerr" in the current folder.
void start_log_to_file(const char *path, bool time_stamps = true, bool wall_clock = false, int fraction_digits = 0,
                       bool append = false);
// Writes "debug", "logerr", "logwarn" and "fatalerr" into a folder named by the last
// component of name_prefix under `folder`, optionally suffixed with the local date and time.
void start_log_to_folder(const char *name_prefix, const char *folder, bool time_stamped_folder);

// A log file kept by an installed opener (the asynchronous writer of the file layer,
// which sits above the log); the log asks of it only these three.
class LogFileWriter
{
public:
  virtual void write(const char *text, int len) = 0;
  virtual void flush() = 0;
  // Writes out everything given so far, closes the file and destroys the writer.
  virtual void close() = 0;

protected:
  ~LogFileWriter() = default;
};
// Opens path for the log, appending or truncating; null when it cannot, and the log then
// opens a standard stream with the same path and mode.
typedef LogFileWriter *(*LogFileOpener)(const char *path, int buffer_size, bool append);
// Files opened from now on go through `opener` (null: standard streams only); answers the
// previous opener.
LogFileOpener log_set_file_opener(LogFileOpener opener);

void flushDebugFile();
// Closes every log file; the next line reopens them for appending, after a separator.
void close_log_files();

void log_set_auto_flush(bool on);
void log_set_sticky_auto_flush(bool on);
// Whether error, warning and fatal lines also go to their own files (on by default).
void log_set_extra_files(bool on);
// The fopen mode of the log files ("wb", "ab").
void log_set_open_mode(const char *mode);
// Thread headers and marks on or off; answers the pending-open bits as they were.
int log_set_thread_marks(bool on);
void log_set_time_format(bool time_stamps, bool wall_clock, int fraction_digits);

// The main file's path ("" before the log is started); the log folder with a trailing '/'.
const char *get_log_filename();
const char *get_log_directory();

// Replaces the 128-byte scramble pattern (null: scrambling off) and the size cap in bytes
// (0: none). An all-zero pattern scrambles nothing.
constexpr int LOG_SCRAMBLE_PATTERN_SIZE = 128;
void log_set_scramble(const uint8_t *pattern, uint32_t size_cap);
// Reads the end of the main file, unscrambled, into buf; answers the bytes read.
int read_log_tail(char *buf, int size);

// Appends "-HH.MM.SS.dmp" to the crash-dump base name and logs it.
void setupCrashDumpFileName();

// --- Filtering -------------------------------------------------------------------

constexpr int LOG_FILTER_LIST_SIZE = 32;
// Each list keeps its first 32 codes; a null list or count 0 empties it. With a
// non-empty only-these list nothing else passes; never-these codes are dropped; the
// notify callback hears about passing codes of the notify list.
void log_set_filter_lists(const int *only_codes, int only_count, const int *never_codes, int never_count, const int *notify_codes,
                          int notify_count);

typedef void (*LogNotifyCallback)(int code, const char *format, const SafeFmtArg *args, int count);
// Answers the previous callback.
LogNotifyCallback log_set_notify_callback(LogNotifyCallback callback);

// While installed, a line is written exactly when the interceptor answers a positive number.
typedef int (*LogInterceptor)(int code, const char *format, const SafeFmtArg *args, int count, const char *file, int line);
// Answers the previous interceptor.
LogInterceptor log_set_interceptor(LogInterceptor interceptor);

// Whether a line of this code would pass the filter (runs the notify callback and the
// interceptor, as a real line would).
bool log_filter_allows(int code, const char *format, const SafeFmtArg *args, int count);
