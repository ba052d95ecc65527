// Test helper: while alive, collects every log line's formatted text (level code and
// message) through the log interceptor instead of writing it to the log file.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "prog/engine/coreUtil/safeFmt.h"
#include "prog/engine/log/log.h"

class LogCapture
{
public:
  struct Line
  {
    int code;
    std::string text;
  };

  LogCapture() : previous(log_set_interceptor(&LogCapture::intercept)) { active() = this; }
  ~LogCapture()
  {
    log_set_interceptor(previous);
    active() = nullptr;
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<Line> lines() const
  {
    std::lock_guard<std::mutex> guard(lock);
    return captured;
  }
  // All captured texts, one per line, each followed by '\n'.
  std::string text() const
  {
    std::string out;
    for (const Line &l : lines())
      out += l.text + "\n";
    return out;
  }
  bool contains(const std::string &fragment) const { return text().find(fragment) != std::string::npos; }
  // Whether one line of this level code reads exactly `whole`.
  bool has_line(int code, const std::string &whole) const
  {
    for (const Line &l : lines())
      if (l.code == code && l.text == whole)
        return true;
    return false;
  }
  void clear()
  {
    std::lock_guard<std::mutex> guard(lock);
    captured.clear();
  }

private:
  static LogCapture *&active()
  {
    static LogCapture *current = nullptr;
    return current;
  }
  static int intercept(int code, const char *format, const SafeFmtArg *args, int count, const char *, int)
  {
    LogCapture *self = active();
    if (!self)
      return 1;
    char buf[8192];
    safe_vsnprintf(buf, sizeof(buf), format ? format : "", args, count);
    std::string text(buf);
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    std::lock_guard<std::mutex> guard(self->lock);
    self->captured.push_back({code, text});
    return 0;
  }

  LogInterceptor previous;
  mutable std::mutex lock;
  std::vector<Line> captured;
};
