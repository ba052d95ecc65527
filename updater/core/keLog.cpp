#include "updater/core/keLog.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "updater/core/keSync.h"

std::atomic<bool> ke_log_sink_newline{true};
std::atomic<bool> ke_log_sink2_newline{true};
std::atomic<bool> ke_log_thread_ids{false};

namespace
{
// Guarded by the log mutex.
KeLogSink sink1 = nullptr;
KeLogSink sink2 = nullptr;

pthread_mutex_t logMutex;
pthread_once_t logMutexOnce = PTHREAD_ONCE_INIT;

// The log mutex lives from its first use to the end of the process, so that a
// thread still logging while static objects go away finds it intact.
void create_log_mutex()
{
  ke_mutex_init(&logMutex);
}

struct LogLock
{
  LogLock() { ke_log_lock(); }
  ~LogLock() { ke_log_unlock(); }
  LogLock(const LogLock &) = delete;
  LogLock &operator=(const LogLock &) = delete;
};

// A payload line is at most this many characters; a longer output goes out in pieces.
constexpr size_t PAYLOAD_LINE = 1024;
constexpr const char *MASK_REPLACEMENT = "\"%s\":[%u bytes]";

// Output buffer of the payload logs: a piece goes to both sinks whenever it is full,
// and the last piece carries the sinks' newlines.
class PayloadLine
{
public:
  void put(char c)
  {
    buf[fill++] = c;
    if (fill == PAYLOAD_LINE)
      flush();
  }
  void put(const char *text, size_t len)
  {
    if (fill > 0 && fill + len > PAYLOAD_LINE - 1)
      flush();
    for (size_t i = 0; i < len; i++)
      put(text[i]);
  }
  void flush()
  {
    buf[fill] = '\0';
    if (sink1)
      sink1(buf);
    if (sink2)
      sink2(buf);
    fill = 0;
  }
  // Unlike ke_log, the newline travels inside the same call.
  void finish()
  {
    finishFor(sink1, ke_log_sink_newline.load());
    finishFor(sink2, ke_log_sink2_newline.load());
  }

private:
  void finishFor(KeLogSink sink, bool newline)
  {
    if (!sink)
      return;
    buf[fill] = newline ? '\n' : '\0';
    buf[fill + 1] = '\0';
    sink(buf);
  }

  char buf[PAYLOAD_LINE + 2];
  size_t fill = 0;
};

bool is_json_space(uint8_t c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether the body holds the key `name` in quotes at `quote`, followed by a colon and
// the value's opening quote (JSON white space allowed around the colon). All bytes
// compared lie at or before `last`. On success *valueStart is just past that quote.
bool key_at(const uint8_t *body, int64_t quote, int64_t last, const char *name, int64_t *valueStart)
{
  int64_t p = quote + 1;
  for (const char *n = name; *n; ++n, ++p)
    if (p > last || body[p] != uint8_t(*n))
      return false;
  if (p > last || body[p] != '"')
    return false;
  ++p;
  while (p <= last && is_json_space(body[p]))
    ++p;
  if (p > last || body[p] != ':')
    return false;
  ++p;
  while (p <= last && is_json_space(body[p]))
    ++p;
  if (p > last || body[p] != '"')
    return false;
  *valueStart = p + 1;
  return true;
}
} // namespace

void ke_log_lock()
{
  pthread_once(&logMutexOnce, create_log_mutex);
  ke_mutex_lock(&logMutex);
}

void ke_log_unlock()
{
  ke_mutex_unlock(&logMutex);
}

void ke_log_v(const char *format, va_list args)
{
  std::string text;
  va_list measure;
  va_copy(measure, args);
  int len = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (len > 0)
  {
    text.resize(size_t(len));
    va_list fill;
    va_copy(fill, args);
    if (vsnprintf(text.data(), size_t(len) + 1, format, fill) < 0)
      text.clear();
    va_end(fill);
  }

  LogLock lock;
  if (text.empty())
    return;
  if (ke_log_thread_ids.load())
  {
    char prefix[48];
    snprintf(prefix, sizeof(prefix), "[Thread %lx] ", (unsigned long)pthread_self());
    text.insert(0, prefix);
  }
  if (sink1)
  {
    sink1(text.c_str());
    if (ke_log_sink_newline.load())
      sink1("\n");
  }
  if (sink2)
  {
    sink2(text.c_str());
    if (ke_log_sink2_newline.load())
      sink2("\n");
  }
}

void ke_log(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  ke_log_v(format, args);
  va_end(args);
}

KeLogSink ke_set_log_sink(KeLogSink sink)
{
  LogLock lock;
  KeLogSink old = sink1;
  sink1 = sink;
  return old;
}

KeLogSink ke_set_log_sink2(KeLogSink sink)
{
  LogLock lock;
  KeLogSink old = sink2;
  sink2 = sink;
  return old;
}

void ke_log_payload(const uint8_t *data, uint32_t size)
{
  if (!data || size == 0)
    return;
  LogLock lock;
  PayloadLine line;
  uint32_t count = size < PAYLOAD_LINE ? size : uint32_t(PAYLOAD_LINE);
  for (uint32_t i = 0; i < count; i++)
  {
    signed char c = (signed char)data[i];
    line.put(c >= 0x20 || c == '\n' ? char(c) : ' ');
  }
  line.finish();
}

void ke_log_json_payload(const uint8_t *data, uint32_t size, const KeLogMask *masks, uint32_t maskCount)
{
  if (!data || size == 0)
    return;
  if (!masks || maskCount == 0)
  {
    ke_log_payload(data, size);
    return;
  }
  LogLock lock;
  PayloadLine line;
  // Signed bounds: for bodies shorter than 6 bytes L - 5 and L - 2 go negative and
  // simply admit no key, instead of wrapping and letting the key test run off the body.
  const int64_t len = size;
  const int64_t keyLimit = len - 5;
  const int64_t lastCompared = len - 2;
  int64_t maskFrom = 0, maskTo = -1; // masking window, inclusive; empty when maskTo < maskFrom
  size_t written = 0;
  for (int64_t i = 0; i < len && written < PAYLOAD_LINE; i++)
  {
    if (i < keyLimit && data[i] == '"' && i + 1 < lastCompared)
    {
      const KeLogMask *hit = nullptr;
      int64_t v = 0;
      for (uint32_t m = 0; m < maskCount && !hit; m++)
        if (masks[m].name && masks[m].name[0] && key_at(data, i, lastCompared, masks[m].name, &v))
          hit = &masks[m];
      if (hit)
      {
        int64_t e = v;
        bool closed = true;
        if (v < len && data[v] != '"')
        {
          const void *q = memchr(data + v, '"', size_t(len - v));
          if (q)
            e = (const uint8_t *)q - data;
          else
          {
            e = len;
            closed = false;
          }
        }
        else if (v >= len)
          closed = false;
        const uint32_t n = uint32_t(e - v);
        if (hit->divisor < 2)
        {
          int repLen = snprintf(nullptr, 0, MASK_REPLACEMENT, hit->name, n);
          std::string rep(size_t(repLen > 0 ? repLen : 0), '\0');
          snprintf(rep.data(), rep.size() + 1, MASK_REPLACEMENT, hit->name, n);
          // The key's name is shown as the body's bytes are: control bytes become blanks.
          for (char &ch : rep)
            if ((signed char)ch < 0x21)
              ch = ' ';
          line.put(rep.data(), rep.size());
          written += rep.size();
          maskFrom = 0;
          maskTo = -1;
          i = e; // the scan goes on after the value's closing quote
          continue;
        }
        const uint32_t d = uint32_t(hit->divisor);
        maskFrom = v + n / d + (n % 2);
        maskTo = closed ? e - 1 : len;
      }
    }
    signed char c = (signed char)data[i];
    char out = c < 0x21 ? ' ' : char(c);
    // Inside the window every byte is hidden, blanks included.
    if (i >= maskFrom && i <= maskTo)
      out = '*';
    line.put(out);
    written++;
  }
  line.finish();
}
