// The engine's fatal path: log "FATAL ERROR", run the hooks, end the process.
#pragma once

#include "prog/engine/coreUtil/safeFmtArg.h"

[[noreturn]] void fatal_with_context(const char *file, int line, const char *format, const SafeFmtArg *args, int count);

template <typename... T>
[[noreturn]] inline void fatal_with_context_args(const char *file, int line, const char *format, const T &...args)
{
  if constexpr (sizeof...(T) == 0)
    fatal_with_context(file, line, format, nullptr, 0);
  else
  {
    const SafeFmtArg a[] = {SafeFmtArg(args)...};
    fatal_with_context(file, line, format, a, int(sizeof...(T)));
  }
}
#define ORVAN_FATAL(...) fatal_with_context_args(__FILE__, __LINE__, __VA_ARGS__)
