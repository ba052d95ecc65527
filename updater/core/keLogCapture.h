// Test helper: collects the updater log's messages while it lives.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "updater/core/keLog.h"

class KeLogCapture
{
public:
  KeLogCapture()
  {
    // The capture lock is taken inside the sink, under the log lock: never take the log
    // lock (through ke_set_log_sink) while holding it.
    clear();
    previous = ke_set_log_sink(capture);
    previousNewline = ke_log_sink_newline.exchange(false);
  }
  ~KeLogCapture()
  {
    ke_set_log_sink(previous);
    ke_log_sink_newline = previousNewline;
  }
  KeLogCapture(const KeLogCapture &) = delete;
  KeLogCapture &operator=(const KeLogCapture &) = delete;

  std::vector<std::string> all() const
  {
    std::lock_guard<std::mutex> g(lock());
    return lines();
  }
  bool contains(const std::string &line) const
  {
    auto v = all();
    return std::find(v.begin(), v.end(), line) != v.end();
  }
  size_t count(const std::string &line) const
  {
    auto v = all();
    return size_t(std::count(v.begin(), v.end(), line));
  }
  void clear()
  {
    std::lock_guard<std::mutex> g(lock());
    lines().clear();
  }

private:
  static std::mutex &lock()
  {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &lines()
  {
    static std::vector<std::string> v;
    return v;
  }
  static void capture(const char *text)
  {
    std::lock_guard<std::mutex> g(lock());
    lines().push_back(text);
  }
  KeLogSink previous;
  bool previousNewline;
};
