// Interim log and fatal path for code built before the leveled log exists: the
// text and its typed arguments go to stderr. Replaced by the leveled log.
#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"

#include <stdio.h>
#include <stdlib.h>

namespace
{
thread_local const char *log_thread_name = nullptr;

void print_args(const SafeFmtArg *args, int count)
{
  for (int i = 0; i < count; i++)
  {
    switch (args[i].type)
    {
      case SFAT_CSTR: fprintf(stderr, " [%s]", args[i].value.p ? (const char *)args[i].value.p : "(null)"); break;
      case SFAT_INT: fprintf(stderr, " [%lld]", (long long)args[i].value.i); break;
      case SFAT_DOUBLE: fprintf(stderr, " [%g]", args[i].value.d); break;
      default: fprintf(stderr, " [%p]", args[i].value.p); break;
    }
  }
}
} // namespace

// The interim log writes no thread headers, so the name is only kept.
void log_set_thread_name(const char *name) { log_thread_name = name; }

int log_message(int code, const char *format, const SafeFmtArg *args, int count)
{
  fprintf(stderr, "[%d] %s", code, format ? format : "");
  if (count > 0)
    print_args(args, count);
  fputc('\n', stderr);
  return 0;
}

int log_message_va(int code, const char *format, va_list args)
{
  fprintf(stderr, "[%d] ", code);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  return 0;
}

void fatal_with_context(const char *file, int line, const char *format, const SafeFmtArg *args, int count)
{
  fprintf(stderr, "FATAL ERROR:\n%s,%d:\n    %s", file ? file : "", line, format ? format : "");
  if (count > 0)
    print_args(args, count);
  fputc('\n', stderr);
  exit(1);
}
