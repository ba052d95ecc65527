// The engine's leveled log: one call, a level or four-character channel code,
// and typed arguments.
#pragma once

#include <stdarg.h>

#include "prog/engine/coreUtil/safeFmtArg.h"

enum LogLevel
{
  LOGLEVEL_FATAL = 0,
  LOGLEVEL_ERR = 1,
  LOGLEVEL_WARN = 2,
  LOGLEVEL_DEBUG = 3,
  LOGLEVEL_REMARK = 4,
};

// The calling thread's name for the log's thread headers; null clears it. The
// text must stay valid while the thread logs.
void log_set_thread_name(const char *name);

// A negative count means args is really a va_list (printf convention).
int log_message(int code, const char *format, const SafeFmtArg *args, int count);

int log_message_va(int code, const char *format, va_list args);

// Typed-argument front ends: logmessage(code, "x=%d", x) builds the SafeFmtArg array.
template <typename... T>
inline int logmessage(int code, const char *format, const T &...args)
{
  if constexpr (sizeof...(T) == 0)
    return log_message(code, format, nullptr, 0);
  else
  {
    const SafeFmtArg a[] = {SafeFmtArg(args)...};
    return log_message(code, format, a, int(sizeof...(T)));
  }
}
template <typename... T>
inline int logerr(const char *format, const T &...args)
{
  return logmessage(LOGLEVEL_ERR, format, args...);
}
template <typename... T>
inline int logwarn(const char *format, const T &...args)
{
  return logmessage(LOGLEVEL_WARN, format, args...);
}
template <typename... T>
inline int logdbg(const char *format, const T &...args)
{
  return logmessage(LOGLEVEL_DEBUG, format, args...);
}
