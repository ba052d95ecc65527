/*
 * Takes the process from an error or exit request to its end. The fatal entries meet in
 * fatal_error_core, which marks the process as dying and has run_fatal_path take the quit lock,
 * log the message, call the hooks and leave through exit_process. File, line and stack come from a
 * thread-local context, so set_fatal_context has to run first on the same thread. The list of
 * running hooks is shared by all threads and relies on the quit lock, which exists only after
 * create_quit_critsec. Failed assertions are just logged, and crash signals take a separate route
 * without the lock.
 */
#include "prog/engine/log/fatal.h"

#include "prog/engine/coreUtil/safeFmt.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/callStack.h"
#include "prog/engine/osApiWrappers/critSec.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

std::atomic<int> fatal_in_progress{0};

void (*crash_hook)() = nullptr;
bool (*fatal_hook)(const char *, const char *, const char *, int) = nullptr;
void (*fatal_message_box_hook)(const char *, const char *, const char *) = nullptr;
void (*pre_shutdown_hook)() = nullptr;
void (*shutdown_hook)() = nullptr;

namespace
{
constexpr int MESSAGE_SIZE = 4096;
constexpr int CALL_STACK_TEXT_SIZE = 8192;
constexpr int ASSERT_TEXT_SIZE = 1024;
constexpr int MAX_STACK_FRAMES = 64;
constexpr int RUNNING_HOOKS_SIZE = 16;
constexpr int RESTART_ARGV_SIZE = 32; // the last entry always stays null

constexpr char FATAL_LINE_FORMAT[] = "FATAL ERROR:\n%s,%d:\n    %s\n%s";
constexpr char FATAL_TITLE[] = "FATAL ERROR";
constexpr char ASSERT_FORMAT[] = "%s failed in %s:%d,%s() :\n\"%s\"%s%s\n";
constexpr char CRASH_LOG_FORMAT[] = "see crash log in ~/Library/Logs/DiagnosticReports/%s_*.crash";
constexpr int CRASH_SIGNALS[] = {SIGILL, SIGSEGV, SIGBUS};

CritSec quit_critsec;
bool quit_critsec_exists = false;

struct FatalContext
{
  const char *file;
  int line;
  const void *stack[MAX_STACK_FRAMES];
  int stackCount;
};
thread_local FatalContext tls_fatal;

int restart_argc = 0;
const char *const *restart_argv = nullptr;

// The hooks running right now, innermost last. Changed only inside the fatal and
// shutdown paths, which the quit critical section serialises.
const void *running_hooks[RUNNING_HOOKS_SIZE];
int running_hook_count = 0;

bool hook_is_running(const void *hook, int below)
{
  // Hooks nested deeper than 16 are counted but not stored, so the search must stop at the end of
  // the table.
  const int n = below < RUNNING_HOOKS_SIZE ? below : RUNNING_HOOKS_SIZE;
  for (int i = 0; i < n; i++)
    if (running_hooks[i] == hook)
      return true;
  return false;
}

void push_hook(const void *hook)
{
  if (running_hook_count < RUNNING_HOOKS_SIZE)
    running_hooks[running_hook_count] = hook;
  // The count rises even when the table is full, which keeps each push matched by one pop.
  running_hook_count++;
}

void pop_hook(const void *hook)
{
  if (running_hook_count <= 0)
    return;
  if (running_hook_count <= RUNNING_HOOKS_SIZE && running_hooks[running_hook_count - 1] == hook)
    running_hooks[running_hook_count - 1] = nullptr;
  running_hook_count--;
}

// Calls `call` unless `hook` is empty or already running below this call.
template <class Hook, class Call>
void call_hook_guarded(Hook hook, Call &&call)
{
  if (!hook)
    return;
  const void *id = reinterpret_cast<const void *>(hook);
  // Taken before the push so that the search below leaves out this call's own entry; otherwise the
  // hook would find itself and never run.
  const int before = running_hook_count;
  push_hook(id);
  // The destructor removes the entry even when the hook throws. Without it, a process that
  // survives the exception would treat the hook as still running.
  struct Popper
  {
    const void *id;
    ~Popper() { pop_hook(id); }
  } popper{id};
  if (before == 0 || !hook_is_running(id, before))
    call();
}

void build_call_stack_text(char *text, int size)
{
  const FatalContext &ctx = tls_fatal;
  get_call_stack_text(text, size, ctx.stackCount > 0 ? ctx.stack : nullptr, ctx.stackCount);
  const int len = int(strlen(text));
  // The extra text is appended behind the stack text, and only if there is room for at least one
  // character and the terminator.
  if (len < size - 1)
    get_extra_stack_text(text + len, size - len);
}

void enter_quit_critsec()
{
  if (!quit_critsec_exists || critsec_try_enter(&quit_critsec))
    return;
  // Logged only when another thread holds the lock, and before blocking, so the log shows that
  // this thread was waiting.
  logmessage(LOGLEVEL_DEBUG, "%s", "enter_quit_critsec");
  critsec_enter(&quit_critsec);
}

[[noreturn]] void run_fatal_path(const char *format, const SafeFmtArg *args, int count)
{
  // A hook that fails fatally comes through here again on the same thread, so the lock has to
  // admit its current owner.
  enter_quit_critsec();
  flushDebugFile();
  call_hook_guarded(crash_hook, [] { crash_hook(); });

  char message[MESSAGE_SIZE];
  safe_vsnprintf(message, MESSAGE_SIZE, format, args, count);
  char callStack[CALL_STACK_TEXT_SIZE];
  build_call_stack_text(callStack, CALL_STACK_TEXT_SIZE);
  const char *file = tls_fatal.file ? tls_fatal.file : "";
  const int line = tls_fatal.line;
  // Logged and flushed before fatal_hook runs, so the reason is in the log even if that hook
  // throws or fails itself.
  logmessage(LOGLEVEL_FATAL, FATAL_LINE_FORMAT, file, line, message, callStack);
  flushDebugFile();

  call_hook_guarded(fatal_hook, [&] {
    // An answer of true keeps the lock until the process ends, and other threads with a fatal
    // error stay blocked in enter_quit_critsec.
    if (!fatal_hook(message, callStack, file, line) && quit_critsec_exists)
      critsec_leave(&quit_critsec);
  });
  run_shutdown_hooks();
  flushDebugFile();
  call_hook_guarded(fatal_message_box_hook, [&] { fatal_message_box_hook(FATAL_TITLE, message, callStack); });
  exit_process(1, false, nullptr);
}

void run_restart(const char *const *extra_args)
{
  const char *argv[RESTART_ARGV_SIZE] = {};
  int n = 0;
  // Saved arguments come first and extra ones fill what is left. Stopping at 31 entries keeps
  // argv[31] null, the terminator execve needs; 40 saved arguments therefore leave no room for
  // extras.
  for (int i = 0; i < restart_argc && n < RESTART_ARGV_SIZE - 1; i++)
    argv[n++] = restart_argv[i];
  for (int i = 0; extra_args && extra_args[i] && n < RESTART_ARGV_SIZE - 1; i++)
    argv[n++] = extra_args[i];
  if (n == 0 || !argv[0])
    return;
  // The program is run directly, never through a shell: arguments stay arguments.
  execve(argv[0], const_cast<char *const *>(argv), environ);
}
} // namespace

void set_fatal_context(const char *file, int line)
{
  FatalContext &ctx = tls_fatal;
  if (file && line >= 0)
  {
    // Turns "../../src/x" into "src/x".
    while (*file == '.' || *file == '/' || *file == '\\')
      file++;
    // Only the pointer is kept, so the text must outlive the fatal path, as a __FILE__ literal
    // does.
    ctx.file = file;
    ctx.line = line;
  }
  ctx.stackCount = capture_call_stack(ctx.stack, MAX_STACK_FRAMES);
}

void fatal_with_context(const char *file, int line, const char *format, const SafeFmtArg *args, int count)
{
  set_fatal_context(file, line);
  fatal_error_core(format, args, count);
}

void fatal_error_core(const char *format, const SafeFmtArg *args, int count)
{
  fatal_in_progress.exchange(1);
  try
  {
    run_fatal_path(format, args, count);
  }
  catch (...)
  {
    // A hook threw: the process is not dying after all.
    fatal_in_progress.exchange(0);
    throw;
  }
}

void fatal_error_printf(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  fatal_error_core(format, (const SafeFmtArg *)&ap, -1);
}

void fatal_error_i64(const char *format, int64_t value)
{
  const SafeFmtArg arg(value);
  fatal_error_core(format, &arg, 1);
}

void create_quit_critsec()
{
  if (quit_critsec_exists)
    return;
  critsec_create(&quit_critsec, "quitcrit");
  quit_critsec_exists = true;
}

void run_shutdown_hooks()
{
  flushDebugFile();
  call_hook_guarded(pre_shutdown_hook, [] { pre_shutdown_hook(); });
  call_hook_guarded(shutdown_hook, [] { shutdown_hook(); });
  flushDebugFile();
}

void flush_all_std_and_debug()
{
  logmessage(LOGLEVEL_DEBUG, "flush_all_std_and_debug\n");
  flushDebugFile();
  fflush(stdout);
  fflush(stdin);
  fflush(stderr);
  close_log_files();
}

void prepare_exit(int code)
{
  // Code -1 asks for an exit without the shutdown hooks.
  if (code != -1)
    run_shutdown_hooks();
  logmessage(LOGLEVEL_DEBUG, "shutdown with code %d\n", code);
  flush_all_std_and_debug();
}

void exit_process(int code, bool restart, const char *const *extra_args)
{
  if (code != -1)
    run_shutdown_hooks();
  logmessage(LOGLEVEL_DEBUG, "shutdown with code %d\n", code);
  logmessage(LOGLEVEL_DEBUG, "Exit with code %d\n", code);
  if (restart)
  {
    // A successful execve never comes back to the flush below, so the log has to be written out
    // now.
    flushDebugFile();
    run_restart(extra_args); // returns only when the program could not be run
  }
  flush_all_std_and_debug();
  _exit(code);
}

void set_restart_command_line(int argc, const char *const *argv)
{
  // A null argv is stored with count 0, so the copy loop in run_restart never reads through it.
  restart_argc = argv && argc > 0 ? argc : 0;
  restart_argv = argv;
}

int report_assert_failure(bool verify, const char *file, int line, const char *function, const char *condition,
                          const char *message_format, const SafeFmtArg *args, int count)
{
  char message[ASSERT_TEXT_SIZE] = "";
  if (message_format)
    safe_vsnprintf(message, ASSERT_TEXT_SIZE, message_format, args, count);
  char text[ASSERT_TEXT_SIZE];
  const int n = snprintf(text, ASSERT_TEXT_SIZE, ASSERT_FORMAT, verify ? "verify" : "assert", file ? file : "", line,
                         function ? function : "", condition ? condition : "", message_format ? "\n\n" : "", message);
  // snprintf returns the length it wanted, so 1024 or more means the text was cut. The last 4
  // bytes become three dots and the terminator; 1023 characters still fit whole.
  if (n >= ASSERT_TEXT_SIZE)
    memcpy(text + ASSERT_TEXT_SIZE - 4, "...", 4);
  // The text goes in as an argument: a '%' in a condition such as "x % 2 == 0" or in a
  // file name must not be read as a directive.
  logmessage(LOGLEVEL_ERR, "%s", text);
  return 0;
}

void crash_signal_handler(int)
{
  fatal_in_progress.exchange(1);
  flushDebugFile();
  fflush(stdout);
  fflush(stderr);
  if (crash_hook)
    crash_hook();
  logmessage(LOGLEVEL_ERR, CRASH_LOG_FORMAT, program_invocation_short_name);
  flushDebugFile();
  // After the handler returns, a faulting instruction runs again and meets the default action. A
  // signal sent with raise does not repeat by itself.
  for (int sig : CRASH_SIGNALS)
    signal(sig, SIG_DFL);
}

void install_crash_signal_handlers(const char *)
{
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = crash_signal_handler;
  sigemptyset(&sa.sa_mask);
  for (int sig : CRASH_SIGNALS)
    sigaction(sig, &sa, nullptr);
}
