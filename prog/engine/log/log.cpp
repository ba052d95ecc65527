#include "prog/engine/log/log.h"

#include "prog/engine/coreUtil/safeFmt.h"
#include "prog/engine/osApiWrappers/consoleOutput.h"
#include "prog/engine/osApiWrappers/critSec.h"
#include "prog/engine/osApiWrappers/localTime.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/osApiWrappers/processInfo.h"
#include "prog/engine/osApiWrappers/timeBase.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr int PATH_SIZE = 516; // 515 characters and the terminator
constexpr int LINE_BUFFER_SIZE = 4096;
// "%3d.%02d " of an int of milliseconds: sign and ten digits, a point, sign and two digits, a space.
constexpr int MAX_SECONDS_STAMP_LENGTH = 16;
// Longer messages are cut; a va_list cannot be measured, so it is assumed this long.
constexpr uint32_t MAX_MESSAGE_LENGTH = 1u << 20;
constexpr uint32_t VA_LIST_ASSUMED_LENGTH = 128u << 10;
constexpr uint32_t SCRAMBLED_SIZE_CAP = 62914560; // 60 MiB
constexpr size_t STREAM_BUFFER_SIZE = 128 << 10;
constexpr int WRITER_BUFFER_SIZE = 128 << 10;

constexpr char TAG_TABLE[5][5] = {"[F] ", "[E] ", "[W] ", "[D] ", "[R] "};
constexpr int D3DE_CODE = log_channel_code("D3DE");

constexpr char SEPARATOR_TEXT[] = "\n-------\n\n";
constexpr char BANNER_FORMAT[] = "BUILD TIMESTAMP:   %s %s%s";
constexpr char BUILD_DATE[] = __DATE__;
constexpr char BUILD_TIME[] = __TIME__;
constexpr char THREAD_HEADER_FORMAT[] = "---$%02X %s ---\n";
constexpr char LOG_NAME_FORMAT[] = "%.*s/%04d_%02d_%02d_%02d_%02d_%02d__%d.%s";
constexpr char FOLDER_STAMP_FORMAT[] = "-%04d.%02d.%02d-%02d.%02d.%02d";
constexpr char FATAL_SUFFIX[] = ".fatal";
constexpr char FATAL_FILE_NAME[] = "fatalerr";
constexpr char LAST_DEBUG_NAME[] = "last_debug";

// Files by index: the fatal file has no handle of its own (it is opened per line).
enum LogFileIndex
{
  FILE_FATAL = 0,
  FILE_ERR = 1,
  FILE_WARN = 2,
  FILE_MAIN = 3,
  FILE_COUNT = 4,
};

// Bits of the pending-open mask.
constexpr int PENDING_ERR = 2;
constexpr int PENDING_WARN = 4;
constexpr int PENDING_MAIN = 8;
constexpr int THREAD_MARKS_BIT = 1 << 30;

enum PreviousContent
{
  PREV_NONE = 0,
  PREV_EXISTED = 1,
  PREV_REOPEN = 2, // reopened after close_log_files: separator, no banner
};

// A handle is a standard stream with the lowest pointer bit set, or a LogFileWriter
// (an object, so its pointer is aligned and the bit is clear).
using LogHandle = uintptr_t;
constexpr LogHandle STREAM_HANDLE_BIT = 1;
LogHandle handle_from_stream(FILE *f)
{
  return reinterpret_cast<uintptr_t>(f) | STREAM_HANDLE_BIT;
}
LogHandle handle_from_writer(LogFileWriter *w)
{
  return reinterpret_cast<uintptr_t>(w);
}
bool is_stream(LogHandle h)
{
  return (h & STREAM_HANDLE_BIT) != 0;
}
FILE *stream_of(LogHandle h)
{
  return reinterpret_cast<FILE *>(h & ~STREAM_HANDLE_BIT);
}
LogFileWriter *writer_of(LogHandle h)
{
  return reinterpret_cast<LogFileWriter *>(h);
}

// Built-in scramble pattern: any fixed bytes do; both the writer and read_log_tail use it.
struct ScramblePattern
{
  uint8_t bytes[LOG_SCRAMBLE_PATTERN_SIZE];
};
constexpr ScramblePattern make_default_pattern()
{
  ScramblePattern p{};
  uint32_t x = 0x2545F491u;
  for (int i = 0; i < LOG_SCRAMBLE_PATTERN_SIZE; i++)
  {
    x = x * 1664525u + 1013904223u;
    p.bytes[i] = uint8_t((x >> 24) | 1);
  }
  return p;
}

typedef int (*WallClockFormatter)(char *buf, int size, int msec);

struct ThreadContext
{
  const char *name;
  const char *file;
  int line;
  int number; // 0 until the thread first writes with thread marks on
  bool noNewline;
  bool unterminated;
};
thread_local ThreadContext tls_ctx;

struct LogState
{
  std::atomic<bool> enabled{false};
  CritSec mutex; // guards handle writes, flushes, closes, opening and scramblePos

  char mainPath[PATH_SIZE];
  char errPath[PATH_SIZE];
  char warnPath[PATH_SIZE];
  char fatalPath[PATH_SIZE];
  char lastDebugPath[PATH_SIZE];
  char crashDumpPath[PATH_SIZE];
  char logDir[PATH_SIZE];

  std::atomic<LogHandle> handles[FILE_COUNT];
  std::atomic<LogFileOpener> opener{nullptr};
  std::atomic<int> pendingOpen{0};
  char openMode[4] = "wb";
  bool append = false;
  int previousContent = PREV_NONE;

  std::atomic<bool> timeStamps{true};
  std::atomic<WallClockFormatter> wallClock{nullptr};
  int wallBaseMsec = 0;
  int wallBaseDaySeconds = 0;
  int fractionDigits = 0;
  int fractionDivisor = 1;

  std::atomic<bool> extraFiles{true};
  std::atomic<bool> autoFlush{false};
  std::atomic<bool> stickyAutoFlush{false};

  std::atomic<uint32_t> written[FILE_COUNT];
  int scramblePos[FILE_COUNT]; // guarded by mutex
  std::atomic<uint32_t> sizeCap{0};
  ScramblePattern pattern = make_default_pattern();
  std::atomic<const uint8_t *> scramble{nullptr}; // pattern.bytes while scrambling is on

  std::atomic<int> threadCounter{1};

  std::atomic<int> onlyCodes[LOG_FILTER_LIST_SIZE];
  std::atomic<int> neverCodes[LOG_FILTER_LIST_SIZE];
  std::atomic<int> notifyCodes[LOG_FILTER_LIST_SIZE];
  // Whether any list holds a code: the common case (no filter) skips the scans.
  std::atomic<bool> filtering{false};
  std::atomic<LogNotifyCallback> notify{nullptr};
  std::atomic<LogInterceptor> interceptor{nullptr};
};
LogState state;

void empty_list(std::atomic<int> *list)
{
  for (int i = 0; i < LOG_FILTER_LIST_SIZE; i++)
    list[i].store(LOG_CODE_NONE, std::memory_order_relaxed);
}

void fill_list(std::atomic<int> *list, const int *codes, int count)
{
  empty_list(list);
  if (!codes || count <= 0)
    return;
  const int n = count < LOG_FILTER_LIST_SIZE ? count : LOG_FILTER_LIST_SIZE;
  for (int i = 0; i < n; i++)
    list[i].store(codes[i], std::memory_order_relaxed);
}

bool list_is_empty(const std::atomic<int> *list)
{
  for (int i = 0; i < LOG_FILTER_LIST_SIZE; i++)
    if (list[i].load(std::memory_order_relaxed) != LOG_CODE_NONE)
      return false;
  return true;
}

bool list_holds(const std::atomic<int> *list, int code)
{
  for (int i = 0; i < LOG_FILTER_LIST_SIZE; i++)
    if (list[i].load(std::memory_order_relaxed) == code)
      return true;
  return false;
}

// The log switches itself on during static initialisation; earlier calls are dropped.
struct LogStarter
{
  LogStarter()
  {
    state.autoFlush = false;
    empty_list(state.onlyCodes);
    empty_list(state.neverCodes);
    empty_list(state.notifyCodes);
    critsec_create(&state.mutex, "log");
    state.enabled = true;
  }
  // The log stays usable while other static objects are destroyed: nothing is torn down.
};
LogStarter log_starter;

// --- Text helpers ----------------------------------------------------------------

void copy_path(char *dst, const char *src)
{
  snprintf(dst, PATH_SIZE, "%s", src ? src : "");
}

void append_path(char *dst, const char *src)
{
  const size_t len = strlen(dst);
  snprintf(dst + len, PATH_SIZE - len, "%s", src);
}

void append_separator_if_missing(char *dst)
{
  const size_t len = strlen(dst);
  if (len == 0 || dst[len - 1] != '/')
    append_path(dst, "/");
}

bool starts_with(const char *text, const char *prefix)
{
  while (*prefix)
    if (*text++ != *prefix++)
      return false;
  return true;
}

bool path_is_absolute(const char *path)
{
  return starts_with(path, "\\\\") || path[0] == '/' || starts_with(path, "asset://");
}

const char *strip_leading_dots_and_slashes(const char *file)
{
  while (*file == '.' || *file == '/' || *file == '\\')
    file++;
  return file;
}

// The current folder; the home folder, $TMPDIR or "/var/tmp" stand in when it cannot be
// read, is empty or is the root. No trailing '/'.
void get_base_folder(char *out)
{
  out[0] = '\0';
  if (!getcwd(out, PATH_SIZE))
    out[0] = '\0';
  if (out[0] == '\0' || strcmp(out, "/") == 0)
  {
    const char *home = getenv("HOME");
    const char *tmp = getenv("TMPDIR");
    copy_path(out, home && *home ? home : tmp && *tmp ? tmp : "/var/tmp/");
  }
  size_t len = strlen(out);
  while (len > 1 && out[len - 1] == '/')
    out[--len] = '\0';
}

// Creates every folder on the way to the file at `path`.
void make_folders_for(const char *path)
{
  char dir[PATH_SIZE];
  copy_path(dir, path);
  for (char *p = dir + 1; *p; p++)
  {
    if (*p != '/')
      continue;
    *p = '\0';
    if (mkdir(dir, 0755) != 0 && errno != EEXIST)
      return;
    *p = '/';
  }
}

bool file_exists(const char *path)
{
  return access(path, F_OK) == 0;
}

bool folder_exists(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void put_code_chars(char *dst, uint32_t code)
{
  for (int i = 0; i < 4; i++)
  {
    const char c = char((code >> (8 * i)) & 0xFF);
    dst[i] = c ? c : ' ';
  }
}

uint32_t tag_code(const char *tag)
{
  return uint32_t(uint8_t(tag[0])) | uint32_t(uint8_t(tag[1])) << 8 | uint32_t(uint8_t(tag[2])) << 16 |
         uint32_t(uint8_t(tag[3])) << 24;
}

// Right-aligned decimal of at least `width` characters, space-padded (zero-padded with `zero`).
char *put_decimal(char *p, int value, int width, bool zero)
{
  char digits[12];
  int n = 0;
  unsigned v = value < 0 ? 0u - unsigned(value) : unsigned(value);
  do
  {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  if (value < 0)
    digits[n++] = '-';
  for (int i = n; i < width; i++)
    *p++ = zero ? '0' : ' ';
  while (n)
    *p++ = digits[--n];
  return p;
}

// --- Wall clock ------------------------------------------------------------------

int format_wall_clock(char *buf, int size, int msec)
{
  const int elapsed = msec > state.wallBaseMsec ? msec - state.wallBaseMsec : 0;
  const int seconds = state.wallBaseDaySeconds + elapsed / 1000;
  const int hours = seconds / 3600 - seconds / 86400 * 24;
  const int minutes = seconds / 60 % 60;
  if (state.fractionDigits == 0)
    return snprintf(buf, size_t(size), "%2d:%02d:%02d", hours, minutes, seconds % 60);
  return snprintf(buf, size_t(size), "%2d:%02d:%02d.%0*d", hours, minutes, seconds % 60, state.fractionDigits,
                  elapsed % 1000 / state.fractionDivisor);
}

// --- Handles ---------------------------------------------------------------------

// Caller holds the log mutex.
void handle_write(LogHandle h, const char *text, size_t len)
{
  if (!is_stream(h))
  {
    writer_of(h)->write(text, int(len));
    return;
  }
  FILE *f = stream_of(h);
  // Every use of our own streams happens under the log mutex; the standard output is shared.
  if (f == stdout)
    fwrite(text, 1, len, f);
  else
    fwrite_unlocked(text, 1, len, f);
}

void handle_flush(LogHandle h)
{
  if (!is_stream(h))
    writer_of(h)->flush();
  else
    fflush(stream_of(h));
}

void handle_close(LogHandle h)
{
  if (!is_stream(h))
  {
    writer_of(h)->close();
    return;
  }
  FILE *f = stream_of(h);
  if (f == stdout)
    fflush(f);
  else
    fclose(f);
}

// fopen mode plus close-on-exec, so a started program does not inherit the log.
FILE *open_stream(const char *path, const char *mode)
{
  char m[8];
  snprintf(m, sizeof(m), "%.3se", mode);
  FILE *f = fopen(path, m);
  if (f)
    setvbuf(f, nullptr, _IOFBF, STREAM_BUFFER_SIZE);
  return f;
}

// Through the installed writer when there is one, else (or when it cannot open the
// file) as a standard stream with the same path and mode; 0 when neither opens.
LogHandle open_handle(const char *path, const char *mode)
{
  if (path[0] == '*')
    return handle_from_stream(stdout);
  if (const LogFileOpener opener = state.opener.load(std::memory_order_acquire))
    if (LogFileWriter *w = opener(path, WRITER_BUFFER_SIZE, mode[0] == 'a'))
      return handle_from_writer(w);
  FILE *f = open_stream(path, mode);
  return f ? handle_from_stream(f) : 0;
}

// The fatal file may sit in a shared folder (the current folder, $TMPDIR): never follow
// a symbolic link planted there.
FILE *open_fatal_file(const char *path)
{
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return nullptr;
  FILE *f = fdopen(fd, "a");
  if (!f)
    close(fd);
  return f;
}

// --- Writing into one file -------------------------------------------------------

// Caller holds the log mutex. Scrambles in place, writes, counts.
void write_raw_locked(int index, LogHandle h, char *text, size_t len)
{
  if (const uint8_t *pattern = state.scramble.load(std::memory_order_relaxed))
  {
    int pos = state.scramblePos[index];
    for (size_t i = 0; i < len; i++)
    {
      text[i] = char(uint8_t(text[i]) ^ pattern[pos]);
      pos = (pos + 1) % LOG_SCRAMBLE_PATTERN_SIZE;
    }
    state.scramblePos[index] = pos;
  }
  handle_write(h, text, len);
  state.written[index].fetch_add(uint32_t(len), std::memory_order_relaxed);
}

struct LineTags
{
  uint32_t tag;
  uint32_t tag2; // 0: none
  bool timed;    // false: no time stamp (time stamps off, or continuing an open line)
  int msec;
};

// One line: a 4096-byte stack buffer, or a system-allocator block for long messages
// (the engine heaps may be the very thing being reported as exhausted).
class LineBuffer
{
public:
  LineBuffer() = default;
  ~LineBuffer() { free(heap); }
  LineBuffer(const LineBuffer &) = delete;
  LineBuffer &operator=(const LineBuffer &) = delete;

  char *text = stack;
  int len = 0;

  void build(const LineTags &tags, const char *format, const SafeFmtArg *args, int count);

private:
  char stack[LINE_BUFFER_SIZE];
  char *heap = nullptr;

  void putPrefix(const LineTags &tags);
  void putMessage(const char *format, const SafeFmtArg *args, int count);
  void putf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void putCode(uint32_t code)
  {
    if (len + 5 >= LINE_BUFFER_SIZE)
      return;
    put_code_chars(stack + len, code);
    stack[len + 4] = ' ';
    len += 5;
  }
};

void LineBuffer::putf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  const int room = LINE_BUFFER_SIZE - len;
  const int r = vsnprintf(stack + len, size_t(room), fmt, ap);
  va_end(ap);
  if (r > 0)
    len += r < room ? r : room - 1;
}

void LineBuffer::putPrefix(const LineTags &tags)
{
  ThreadContext &ctx = tls_ctx;
  if ((state.pendingOpen.load(std::memory_order_relaxed) & THREAD_MARKS_BIT) && ctx.number == 0)
  {
    if (*main_thread_flag())
      ctx.number = 1;
    else
    {
      ctx.number = state.threadCounter.fetch_add(1) + 1;
      putf(THREAD_HEADER_FORMAT, unsigned(ctx.number - 1), ctx.name ? ctx.name : "");
    }
  }
  const int mark = ctx.number - 1;
  const WallClockFormatter wall = state.wallClock.load(std::memory_order_relaxed);
  if (tags.timed && wall)
  {
    len += wall(stack + len, LINE_BUFFER_SIZE - len, tags.msec);
    if (len >= LINE_BUFFER_SIZE)
      len = LINE_BUFFER_SIZE - 1;
    putf(" ");
    putCode(tags.tag);
    if (mark >= 1)
      putf("$%02X ", unsigned(mark));
  }
  else if (tags.timed && len + MAX_SECONDS_STAMP_LENGTH < LINE_BUFFER_SIZE)
  {
    // "%3d.%02d " by hand: this runs for every line.
    char *p = stack + len;
    p = put_decimal(p, tags.msec / 1000, 3, false);
    *p++ = '.';
    p = put_decimal(p, tags.msec % 1000 / 10, 2, true);
    *p++ = ' ';
    len = int(p - stack);
    putCode(tags.tag);
    if (mark >= 1)
      putf("$%02X ", unsigned(mark));
  }
  else if (tags.timed)
  {
    // A thread header with a very long thread name left too little room for the fast path.
    putf("%3d.%02d ", tags.msec / 1000, tags.msec % 1000 / 10);
    putCode(tags.tag);
    if (mark >= 1)
      putf("$%02X ", unsigned(mark));
  }
  else if (tags.tag != tag_code(TAG_TABLE[LOGLEVEL_DEBUG]))
    putCode(tags.tag);
  if (tags.tag2)
    putCode(tags.tag2);
  if (ctx.file)
    putf(". %s,%d: ", ctx.file, ctx.line);
}

void LineBuffer::putMessage(const char *format, const SafeFmtArg *args, int count)
{
  // Room for the message, its newline and the terminator.
  const int room = LINE_BUFFER_SIZE - len - 1;
  const int stored = room > 0 ? safe_vsnprintf(stack + len, room, format, args, count) : 0;
  if (stored < room - 1)
  {
    len += stored;
    return;
  }
  uint32_t full = count < 0 ? VA_LIST_ASSUMED_LENGTH : safe_fmt_length(format, args, count);
  if (full <= uint32_t(stored))
  {
    len += stored;
    return;
  }
  if (full > MAX_MESSAGE_LENGTH)
    full = MAX_MESSAGE_LENGTH;
  heap = static_cast<char *>(malloc(size_t(len) + full + 16));
  if (!heap)
  {
    len += stored; // cut at the stack buffer rather than lose the line
    return;
  }
  memcpy(heap, stack, size_t(len));
  text = heap;
  len += safe_vsnprintf(heap + len, int(full) + 1, format, args, count);
}

void LineBuffer::build(const LineTags &tags, const char *format, const SafeFmtArg *args, int count)
{
  putPrefix(tags);
  // A prefix grown by a long thread name or source file must still leave room for the
  // newline and the terminator.
  if (len > LINE_BUFFER_SIZE - 2)
    len = LINE_BUFFER_SIZE - 2;
  putMessage(format, args, count);
  if (!tls_ctx.noNewline)
    text[len++] = '\n';
  text[len] = '\0';
}

bool over_size_cap(int index)
{
  const uint32_t cap = state.sizeCap.load(std::memory_order_relaxed);
  return index != FILE_FATAL && cap != 0 && state.written[index].load(std::memory_order_relaxed) >= cap;
}

LogHandle open_log_file(int index);

// Answers whether the last character written was a newline. The handle of a log file is
// looked up again under the mutex: close_log_files or a new start may have closed the one
// the caller saw, and the line then goes into the reopened file, as the next line would.
bool write_line(int index, LogHandle h, const LineTags &tags, const char *format, const SafeFmtArg *args, int count)
{
  if (over_size_cap(index))
    return false;
  LineBuffer line;
  line.build(tags, format, args, count);
  if (line.len == 0)
    return false;
  const bool endsWithNewline = line.text[line.len - 1] == '\n'; // before scrambling changes it
  ScopedCritSec lock(state.mutex);
  if (index != FILE_FATAL)
  {
    h = state.handles[index].load();
    if (!h)
      h = open_log_file(index);
    if (!h)
      return false;
  }
  write_raw_locked(index, h, line.text, size_t(line.len));
  return endsWithNewline;
}

void flush_locked(LogHandle h)
{
  if (h)
    handle_flush(h);
}

// --- Opening ---------------------------------------------------------------------

int pending_bit(int index)
{
  switch (index)
  {
  case FILE_ERR: return PENDING_ERR;
  case FILE_WARN: return PENDING_WARN;
  case FILE_MAIN: return PENDING_MAIN;
  default: return 0;
  }
}

char *path_of(int index)
{
  switch (index)
  {
  case FILE_ERR: return state.errPath;
  case FILE_WARN: return state.warnPath;
  case FILE_MAIN: return state.mainPath;
  default: return state.fatalPath;
  }
}

void write_last_debug_note()
{
  const size_t mainLen = strlen(state.mainPath);
  if (!state.lastDebugPath[0] || mainLen < 6)
    return;
  make_folders_for(state.lastDebugPath);
  if (FILE *f = fopen(state.lastDebugPath, "wte"))
  {
    fwrite(state.mainPath, 1, mainLen - 5, f);
    fclose(f);
  }
  state.lastDebugPath[0] = '\0';
}

void write_banner_locked(int index, LogHandle h)
{
  char banner[128];
  const int n = snprintf(banner, sizeof(banner), BANNER_FORMAT, BUILD_DATE, BUILD_TIME, "\n\n");
  write_raw_locked(index, h, banner, size_t(n));
}

// Opens the file at its first line. The whole open runs under the log mutex, so
// threads arriving meanwhile wait for the handle instead of losing their lines.
LogHandle open_log_file(int index)
{
  ScopedCritSec lock(state.mutex);
  LogHandle h = state.handles[index].load();
  if (h)
    return h;
  const int bit = pending_bit(index);
  const char *path = path_of(index);
  if (!(state.pendingOpen.load() & bit) || !path[0])
    return 0;
  make_folders_for(path);
  write_last_debug_note();
  h = open_handle(path, state.openMode);
  if (!h)
  {
    // Not retried until the log is started again.
    state.pendingOpen.fetch_and(~bit);
    return 0;
  }
  LogHandle expected = 0;
  if (!state.handles[index].compare_exchange_strong(expected, h))
  {
    handle_close(h);
    return expected;
  }
  if (state.append && (state.previousContent == PREV_EXISTED || state.previousContent == PREV_REOPEN))
  {
    char sep[sizeof(SEPARATOR_TEXT)];
    memcpy(sep, SEPARATOR_TEXT, sizeof(sep));
    write_raw_locked(index, h, sep, sizeof(sep) - 1);
    console_write(SEPARATOR_TEXT);
  }
  if (state.previousContent != PREV_REOPEN)
    write_banner_locked(index, h);
  return h;
}

LogHandle handle_or_open(int index)
{
  const LogHandle h = state.handles[index].load(std::memory_order_acquire);
  if (h)
    return h;
  // Not started, or its open failed: no need to take the mutex.
  if (!(state.pendingOpen.load(std::memory_order_relaxed) & pending_bit(index)))
    return 0;
  return open_log_file(index);
}

// Serves the error or warning file; false when it cannot be opened.
bool write_extra_file(int index, const LineTags &tags, const char *format, const SafeFmtArg *args, int count)
{
  const LogHandle h = handle_or_open(index);
  if (!h)
    return false;
  write_line(index, h, tags, format, args, count);
  if (state.autoFlush.load(std::memory_order_relaxed))
  {
    ScopedCritSec lock(state.mutex);
    flush_locked(state.handles[index].load());
  }
  return true;
}

bool write_fatal_file(const LineTags &tags, const char *format, const SafeFmtArg *args, int count)
{
  if (!state.fatalPath[0])
    return false;
  FILE *f = open_fatal_file(state.fatalPath);
  if (!f)
    return false;
  write_line(FILE_FATAL, handle_from_stream(f), tags, format, args, count);
  ScopedCritSec lock(state.mutex);
  fclose(f);
  return true;
}

// A fatal line that reached no file would leave the dying process without a word.
void write_fatal_to_stderr(const LineTags &tags, const char *format, const SafeFmtArg *args, int count)
{
  LineBuffer line;
  line.build(tags, format, args, count);
  fwrite(line.text, 1, size_t(line.len), stderr);
  fflush(stderr);
}

void delete_file(const char *path)
{
  if (path[0] && path[0] != '*')
    unlink(path);
}

void reset_scramble_positions()
{
  ScopedCritSec lock(state.mutex);
  for (int &pos : state.scramblePos)
    pos = 0;
}

// A new start must not leave lines flowing into the files of the previous one.
void close_open_handles()
{
  ScopedCritSec lock(state.mutex);
  for (int index : {FILE_MAIN, FILE_ERR, FILE_WARN})
    if (const LogHandle h = state.handles[index].exchange(0))
      handle_close(h);
}

// Counts are per file: new files start from zero, so a size cap means the same for each.
void reset_written_counters()
{
  for (auto &w : state.written)
    w = 0;
}

void reset_paths()
{
  for (char *p :
       {state.mainPath, state.errPath, state.warnPath, state.fatalPath, state.lastDebugPath, state.crashDumpPath, state.logDir})
    p[0] = '\0';
}

// Uses the built-in or installed pattern when it has a non-zero byte; answers whether it does.
bool switch_scramble_on_if_pattern()
{
  for (uint8_t b : state.pattern.bytes)
    if (b)
    {
      state.scramble = state.pattern.bytes;
      return true;
    }
  state.scramble = nullptr;
  return false;
}

// The folder part of `path` with a trailing '/', or "" without one.
void set_log_dir_from(const char *path)
{
  const char *slash = strrchr(path, '/');
  if (!slash)
  {
    state.logDir[0] = '\0';
    return;
  }
  snprintf(state.logDir, PATH_SIZE, "%.*s", int(slash - path + 1), path);
}
} // namespace

// --- Filtering -------------------------------------------------------------------

bool log_filter_allows(int code, const char *format, const SafeFmtArg *args, int count)
{
  if (code == LOG_CODE_NONE)
    return false;
  if (!state.filtering.load(std::memory_order_relaxed) && !state.interceptor.load(std::memory_order_relaxed))
    return true;
  const bool passes = list_is_empty(state.onlyCodes) ? !list_holds(state.neverCodes, code) : list_holds(state.onlyCodes, code);
  if (passes)
    if (LogNotifyCallback cb = state.notify.load(std::memory_order_acquire); cb && list_holds(state.notifyCodes, code))
      cb(code, format, args, count);
  if (LogInterceptor icpt = state.interceptor.load(std::memory_order_acquire))
    return icpt(code, format, args, count, tls_ctx.file, tls_ctx.line) > 0;
  return passes;
}

void log_set_filter_lists(const int *only_codes, int only_count, const int *never_codes, int never_count, const int *notify_codes,
                          int notify_count)
{
  state.filtering = true;
  fill_list(state.onlyCodes, only_codes, only_count);
  fill_list(state.neverCodes, never_codes, never_count);
  fill_list(state.notifyCodes, notify_codes, notify_count);
  state.filtering = !list_is_empty(state.onlyCodes) || !list_is_empty(state.neverCodes) || !list_is_empty(state.notifyCodes);
}

LogNotifyCallback log_set_notify_callback(LogNotifyCallback callback)
{
  return state.notify.exchange(callback);
}

LogInterceptor log_set_interceptor(LogInterceptor interceptor)
{
  return state.interceptor.exchange(interceptor);
}

// --- Writing ---------------------------------------------------------------------

int log_message(int code, const char *format, const SafeFmtArg *args, int count)
{
  if (!state.enabled.load(std::memory_order_relaxed) || !log_filter_allows(code, format, args, count))
    return 0;
  ThreadContext &ctx = tls_ctx;
  LineTags tags;
  tags.tag = code >= LOGLEVEL_FATAL && code <= LOGLEVEL_REMARK ? tag_code(TAG_TABLE[code]) : uint32_t(code);
  tags.tag2 = code == D3DE_CODE ? tag_code(TAG_TABLE[LOGLEVEL_ERR]) : 0;
  tags.timed = state.timeStamps.load(std::memory_order_relaxed) && !ctx.unterminated;
  tags.msec = tags.timed ? get_time_msec() : 0;
  ctx.unterminated = ctx.noNewline;

  bool reachedFile = false;
  if (const LogHandle h = handle_or_open(FILE_MAIN))
  {
    if (write_line(FILE_MAIN, h, tags, format, args, count))
      ctx.unterminated = false;
    reachedFile = true;
    if (state.autoFlush.load(std::memory_order_relaxed))
    {
      ScopedCritSec lock(state.mutex);
      flush_locked(state.handles[FILE_MAIN].load());
    }
  }
  if (state.extraFiles.load(std::memory_order_relaxed))
  {
    if (code == LOGLEVEL_WARN)
      write_extra_file(FILE_WARN, tags, format, args, count);
    else if (code == LOGLEVEL_ERR)
      write_extra_file(FILE_ERR, tags, format, args, count);
    else if (code == LOGLEVEL_FATAL)
      reachedFile = write_fatal_file(tags, format, args, count) || reachedFile;
  }
  if (code == LOGLEVEL_FATAL && !reachedFile)
    write_fatal_to_stderr(tags, format, args, count);
  ctx.file = nullptr;
  ctx.noNewline = false;
  return 0;
}

int log_message_va(int code, const char *format, va_list args)
{
  va_list ap;
  va_copy(ap, args);
  log_message(code, format, (const SafeFmtArg *)&ap, -1);
  va_end(ap);
  return 0;
}

void log_printf(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  log_message(LOGLEVEL_DEBUG, format, (const SafeFmtArg *)&ap, -1);
  va_end(ap);
}

void log_printf_no_newline(const char *format, ...)
{
  tls_ctx.noNewline = true;
  va_list ap;
  va_start(ap, format);
  log_message(LOGLEVEL_DEBUG, format, (const SafeFmtArg *)&ap, -1);
  va_end(ap);
}

void log_checkpoint(const char *file, int line)
{
  logmessage(LOGLEVEL_DEBUG, "cp: %s,%d", strip_leading_dots_and_slashes(file ? file : ""), line);
}

void log_set_context(const char *file, int line, int /*level*/, bool newline)
{
  tls_ctx.file = file ? strip_leading_dots_and_slashes(file) : nullptr;
  tls_ctx.line = line;
  tls_ctx.noNewline = !newline;
}

void log_set_newline(bool newline)
{
  tls_ctx.noNewline = !newline;
}

void log_set_thread_name(const char *name)
{
  tls_ctx.name = name;
}

// --- Files -----------------------------------------------------------------------

void log_set_time_format(bool time_stamps, bool wall_clock, int fraction_digits)
{
  state.timeStamps = time_stamps;
  if (!wall_clock)
    return;
  LocalDateTime now{};
  get_local_time(&now);
  state.wallBaseMsec = get_time_msec();
  state.wallBaseDaySeconds = now.hour * 3600 + now.minute * 60 + now.second;
  if (fraction_digits < 0)
    fraction_digits = 1;
  if (fraction_digits > 3)
    fraction_digits = 3;
  static constexpr int DIVISORS[4] = {1, 100, 10, 1};
  state.fractionDigits = fraction_digits;
  state.fractionDivisor = DIVISORS[fraction_digits];
  state.wallClock = format_wall_clock;
}

void start_log_to_file(const char *path, bool time_stamps, bool wall_clock, int fraction_digits, bool append)
{
  char generated[PATH_SIZE];
  const char *extension = "txt";
  if (path)
  {
    size_t len = strlen(path);
    if (len >= 3 && strcmp(path + len - 2, "/#") == 0)
    {
      state.sizeCap = SCRAMBLED_SIZE_CAP;
      if (switch_scramble_on_if_pattern())
        extension = "clog";
      len--; // now a folder path ending in '/'
    }
    if (len > 0 && path[len - 1] == '/')
    {
      LocalDateTime t{};
      get_local_time(&t);
      snprintf(generated, PATH_SIZE, LOG_NAME_FORMAT, int(len - 1), path, t.year, t.month, t.day, t.hour, t.minute, t.second,
               get_process_id(), extension);
      path = generated;
    }
  }

  close_open_handles();
  state.pendingOpen = 0;
  reset_paths();
  reset_written_counters();

  if (path && path_is_absolute(path))
  {
    copy_path(state.fatalPath, path);
    append_path(state.fatalPath, FATAL_SUFFIX);
  }
  else
  {
    get_base_folder(state.fatalPath);
    append_path(state.fatalPath, "/");
    append_path(state.fatalPath, FATAL_FILE_NAME);
  }

  // A wall clock chosen by an earlier start does not outlive this one.
  state.wallClock = nullptr;
  log_set_time_format(time_stamps, wall_clock, fraction_digits);
  if (path)
  {
    time_base_init();
    if (path[0] == '%' || (path[0] != '*' && !path_is_absolute(path)))
    {
      get_base_folder(state.mainPath);
      append_path(state.mainPath, "/");
      append_path(state.mainPath, path);
    }
    else
      copy_path(state.mainPath, path);
    state.pendingOpen = PENDING_MAIN;
    copy_path(state.crashDumpPath, path);
  }

  if (state.mainPath[0])
  {
    state.append = append;
    if (append)
    {
      copy_path(state.openMode, "ab");
      state.previousContent = file_exists(state.mainPath) ? PREV_EXISTED : PREV_NONE;
    }
    else
    {
      copy_path(state.openMode, "wb");
      state.previousContent = PREV_NONE;
      delete_file(state.mainPath);
    }
    set_log_dir_from(state.mainPath);
  }
  delete_file(state.fatalPath);
  reset_scramble_positions();
  tls_ctx.number = 1;
}

void start_log_to_folder(const char *name_prefix, const char *folder, bool time_stamped_folder)
{
  close_open_handles();
  state.pendingOpen = 0;
  reset_paths();
  reset_written_counters();
  log_set_filter_lists(nullptr, 0, nullptr, 0, nullptr, 0);

  const char *prefix = name_prefix ? name_prefix : "";
  if (const char *slash = strrchr(prefix, '/'))
    prefix = slash + 1;
  if (const char *slash = strrchr(prefix, '\\'))
    prefix = slash + 1;
  if (!folder)
    folder = "";

  char base[PATH_SIZE];
  if (folder[0] == '%' || !path_is_absolute(folder))
  {
    get_base_folder(base);
    append_path(base, "/");
    append_path(base, folder);
  }
  else
    copy_path(base, folder);
  append_separator_if_missing(base);
  copy_path(state.lastDebugPath, base);
  append_path(state.lastDebugPath, LAST_DEBUG_NAME);
  copy_path(state.logDir, base);
  append_path(state.logDir, prefix);

  if (time_stamped_folder)
  {
    LocalDateTime t{};
    get_local_time(&t);
    char stamp[64];
    snprintf(stamp, sizeof(stamp), FOLDER_STAMP_FORMAT, t.year, t.month, t.day, t.hour, t.minute, t.second);
    append_path(state.logDir, stamp);
    if (folder_exists(state.logDir))
    {
      snprintf(stamp, sizeof(stamp), "__%d", get_process_id());
      append_path(state.logDir, stamp);
    }
  }
  append_path(state.logDir, "/");
  const struct
  {
    char *path;
    const char *name;
  } files[] = {{state.mainPath, "debug"},
               {state.errPath, "logerr"},
               {state.warnPath, "logwarn"},
               {state.fatalPath, FATAL_FILE_NAME},
               {state.crashDumpPath, "crashDump"}};
  for (const auto &f : files)
  {
    copy_path(f.path, state.logDir);
    append_path(f.path, f.name);
  }

  state.timeStamps = true;
  state.append = false;
  state.previousContent = PREV_NONE;
  copy_path(state.openMode, "wb");
  state.pendingOpen = PENDING_MAIN | PENDING_ERR | PENDING_WARN;
  for (const char *p : {state.mainPath, state.errPath, state.warnPath, state.fatalPath})
    delete_file(p);
  reset_scramble_positions();
  tls_ctx.number = 1;
}

LogFileOpener log_set_file_opener(LogFileOpener opener)
{
  return state.opener.exchange(opener);
}

void flushDebugFile()
{
  for (int index : {FILE_MAIN, FILE_ERR, FILE_WARN})
  {
    ScopedCritSec lock(state.mutex);
    flush_locked(state.handles[index].load());
  }
}

void close_log_files()
{
  ScopedCritSec lock(state.mutex);
  close_open_handles();
  state.append = true;
  state.previousContent = PREV_REOPEN;
  copy_path(state.openMode, "ab");
}

void log_set_auto_flush(bool on)
{
  flushDebugFile();
  state.autoFlush = on || state.stickyAutoFlush.load();
}

void log_set_sticky_auto_flush(bool on)
{
  state.stickyAutoFlush = on;
  log_set_auto_flush(on);
}

void log_set_extra_files(bool on)
{
  state.extraFiles = on;
}

void log_set_open_mode(const char *mode)
{
  ScopedCritSec lock(state.mutex);
  snprintf(state.openMode, sizeof(state.openMode), "%s", mode ? mode : "wb");
}

int log_set_thread_marks(bool on)
{
  const int old = on ? state.pendingOpen.fetch_or(THREAD_MARKS_BIT) : state.pendingOpen.fetch_and(~THREAD_MARKS_BIT);
  return old & ~THREAD_MARKS_BIT;
}

const char *get_log_filename()
{
  return state.mainPath;
}

const char *get_log_directory()
{
  return state.logDir;
}

void log_set_scramble(const uint8_t *pattern, uint32_t size_cap)
{
  ScopedCritSec lock(state.mutex);
  state.sizeCap = size_cap;
  if (!pattern)
  {
    state.scramble = nullptr;
    return;
  }
  memcpy(state.pattern.bytes, pattern, LOG_SCRAMBLE_PATTERN_SIZE);
  switch_scramble_on_if_pattern();
}

int read_log_tail(char *buf, int size)
{
  if (!buf || size <= 0)
    return 0;
  ScopedCritSec lock(state.mutex);
  flushDebugFile();
  if (!state.mainPath[0] || state.mainPath[0] == '*')
    return 0;
  FILE *f = fopen(state.mainPath, "rbe");
  if (!f)
    return 0;
  int got = 0;
  if (fseeko(f, 0, SEEK_END) == 0)
  {
    const off_t length = ftello(f);
    const int64_t n = length < size ? int64_t(length) : int64_t(size);
    const uint8_t *pattern = state.scramble.load();
    int64_t c = n;
    if (pattern)
    {
      // Start where the pattern starts over, so unscrambling begins at position 0. With
      // fewer than `pos` bytes wanted there is no such start: read nothing.
      const int pos = state.scramblePos[FILE_MAIN];
      c = (n / LOG_SCRAMBLE_PATTERN_SIZE) * LOG_SCRAMBLE_PATTERN_SIZE + pos;
      if (n % LOG_SCRAMBLE_PATTERN_SIZE < pos)
        c -= LOG_SCRAMBLE_PATTERN_SIZE;
      if (c < 0)
        c = 0;
    }
    if (c > 0 && fseeko(f, length - off_t(c), SEEK_SET) == 0)
      got = int(fread(buf, 1, size_t(c), f));
    if (pattern)
      for (int i = 0; i < got; i++)
        buf[i] = char(uint8_t(buf[i]) ^ pattern[i % LOG_SCRAMBLE_PATTERN_SIZE]);
  }
  fclose(f);
  return got;
}

void setupCrashDumpFileName()
{
  LocalDateTime t{};
  get_local_time(&t);
  char suffix[32];
  snprintf(suffix, sizeof(suffix), "-%02d.%02d.%02d.dmp", t.hour, t.minute, t.second);
  append_path(state.crashDumpPath, suffix);
  logmessage(LOGLEVEL_FATAL, "setupCrashDumpFileName dbgCrashDumpPath = '%s'", state.crashDumpPath);
}
