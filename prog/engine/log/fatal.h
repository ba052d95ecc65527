// The engine's one fatal path (hooks, a "FATAL ERROR" log line with the call stack,
// exit code 1), the orderly process exit with optional restart, assertion reports and
// the crashing-signal handler.
#pragma once

#include <atomic>
#include <stdint.h>

#include "prog/engine/coreUtil/safeFmtArg.h"

// Set (atomic exchange) when a fatal error or a crash signal begins; read it to skip
// normal work while the process is dying.
extern std::atomic<int> fatal_in_progress;

// Hooks, empty by default. Each runs through a guard that skips a hook already running
// further up the same fatal path, so a hook that fails fatally is not entered again.
// Called first in the fatal path and the crash-signal handler, before anything is formatted.
extern void (*crash_hook)();
// Saves what it can (a crash report); answering false lets other dying threads proceed.
extern bool (*fatal_hook)(const char *message, const char *call_stack, const char *file, int line);
extern void (*fatal_message_box_hook)(const char *title, const char *message, const char *call_stack);
// Called in this order by run_shutdown_hooks.
extern void (*pre_shutdown_hook)();
extern void (*shutdown_hook)();

// Records file and line as the calling thread's fatal context, then runs the fatal path.
[[noreturn]] void fatal_with_context(const char *file, int line, const char *format, const SafeFmtArg *args, int count);
// The fatal path with the context already recorded. A negative count means a va_list.
[[noreturn]] void fatal_error_core(const char *format, const SafeFmtArg *args, int count);
[[noreturn]] void fatal_error_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal_error_i64(const char *format, int64_t value);

// Stores file (leading '.', '/' and '\\' dropped) and line when file is given and line is
// not negative; always captures the calling thread's call stack.
void set_fatal_context(const char *file, int line);

// Creates the quit critical section that serialises fatal paths; later calls do nothing.
void create_quit_critsec();

// Flushes the log, runs pre_shutdown_hook and shutdown_hook, flushes again.
void run_shutdown_hooks();
// Shutdown hooks (skipped for code -1), the exit lines, flushing and closing the log;
// with restart the program is executed again with its saved arguments and `extra_args`
// (null-terminated). Ends the process with _exit: no exit handlers run.
[[noreturn]] void exit_process(int code, bool restart = false, const char *const *extra_args = nullptr);
// exit_process without the end.
void prepare_exit(int code);
// Flushes the log files and the standard streams, then closes the log files.
void flush_all_std_and_debug();
// The command line a restart runs again (the argument store saves it at start-up).
// The pointers must stay valid; at most 31 arguments are used.
void set_restart_command_line(int argc, const char *const *argv);

// Logs "<verify|assert> failed in <file>:<line>,<function>() :\n"<condition>"" and the
// optional message at error level; answers 0. None of the texts is read as a format
// except message_format.
int report_assert_failure(bool verify, const char *file, int line, const char *function, const char *condition,
                          const char *message_format, const SafeFmtArg *args, int count);

// Installs crash_signal_handler for SIGILL, SIGSEGV and SIGBUS; the label is not used.
void install_crash_signal_handlers(const char *label = nullptr);
// Flushes, runs crash_hook, logs where the system's crash report goes, and restores
// the default action so that the faulting instruction makes the system's report.
void crash_signal_handler(int sig);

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
