#include "platform/crashDump/crashDumpHandler.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace
{
constexpr int SIGNAL_COUNT = int(sizeof(CrashDumpHandler::HANDLED_SIGNALS) / sizeof(int));
// The dump writer and the owner's callbacks run on this stack after a stack overflow;
// sanitizer builds need far more than the system's minimum.
constexpr size_t ALT_STACK_SIZE = 256 * 1024;
// A second crashing thread waits this long for the first one's dump before it goes on.
constexpr int WAIT_FOR_DUMP_MS = 10000;
constexpr long WAIT_STEP_NS = 10 * 1000 * 1000;

// The installed handler and what it replaced. Only the signal path and install/uninstall
// touch them; at most one handler is installed at a time.
std::atomic<CrashDumpHandler *> active_handler{nullptr};
struct sigaction previous_actions[SIGNAL_COUNT];
// The thread id of the thread writing a dump (crash or request), 0 when none: a second
// crash waits for it, a crash inside the dump path goes straight to the previous handlers.
std::atomic<long> dumping_thread{0};

long current_thread_id()
{
  return syscall(SYS_gettid);
}

void restore_previous_actions()
{
  for (int i = 0; i < SIGNAL_COUNT; i++)
    sigaction(CrashDumpHandler::HANDLED_SIGNALS[i], &previous_actions[i], nullptr);
}

void wait_for_other_dump()
{
  timespec step{0, WAIT_STEP_NS};
  for (int waited = 0; dumping_thread.load() != 0 && waited < WAIT_FOR_DUMP_MS; waited += int(WAIT_STEP_NS / 1000000))
    nanosleep(&step, nullptr);
}

// A fault repeats by itself once the handler returns; a signal that was sent (raise, abort,
// kill) has to be sent again. It stays blocked until this handler returns and then reaches
// the handler that is installed by then.
void send_again_if_sent(int sig, const siginfo_t *info)
{
  if (!info || info->si_code <= 0)
    raise(sig);
}

void on_crash_signal(int sig, siginfo_t *info, void *context)
{
  int savedErrno = errno;
  long self = current_thread_id();
  long expected = 0;
  if (!dumping_thread.compare_exchange_strong(expected, self))
  {
    if (expected != self)
      wait_for_other_dump();
    restore_previous_actions();
    send_again_if_sent(sig, info);
    errno = savedErrno;
    return;
  }
  CrashDumpHandler *handler = active_handler.load();
  if (handler)
    handler->handleSignal(sig, info, static_cast<const ucontext_t *>(context));
  // Hand the signal on: the previous handlers (the engine's fatal path, a sanitizer, the
  // system default) see it as if this handler had never been there.
  restore_previous_actions();
  active_handler.store(nullptr);
  dumping_thread.store(0);
  send_again_if_sent(sig, info);
  errno = savedErrno;
}
} // namespace

CrashDumpHandler::CrashDumpHandler(const char *dump_folder, FilterCallback filter, DumpCallback callback, void *callback_context,
                                   bool install_now)
    : filter(filter), callback(callback), callbackContext(callback_context)
{
  const char *f = dump_folder ? dump_folder : "";
  size_t len = strlen(f);
  folderFits = len <= size_t(CRASH_DUMP_MAX_FOLDER);
  if (folderFits)
    memcpy(folder, f, len + 1);
  if (install_now)
    install();
}

CrashDumpHandler::~CrashDumpHandler()
{
  uninstall();
}

bool CrashDumpHandler::install()
{
  if (installed)
    return true;
  if (!folderFits)
    return false;
  CrashDumpHandler *none = nullptr;
  if (!active_handler.compare_exchange_strong(none, this))
    return false;

  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && ((current.ss_flags & SS_DISABLE) || current.ss_size < ALT_STACK_SIZE))
  {
    void *mem = mmap(nullptr, ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    stack_t ours{};
    ours.ss_sp = mem;
    ours.ss_size = ALT_STACK_SIZE;
    if (mem != MAP_FAILED && sigaltstack(&ours, nullptr) == 0)
    {
      altStack = mem;
      previousAltStack = current;
    }
    else if (mem != MAP_FAILED)
      munmap(mem, ALT_STACK_SIZE);
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = on_crash_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < SIGNAL_COUNT; i++)
    sigaction(HANDLED_SIGNALS[i], &sa, &previous_actions[i]);
  installed = true;
  return true;
}

void CrashDumpHandler::uninstall()
{
  if (!installed)
    return;
  installed = false;
  CrashDumpHandler *self = this;
  if (active_handler.compare_exchange_strong(self, nullptr))
    restore_previous_actions();
  if (!altStack)
    return;
  // The alternate stack belongs to the installing thread; from another thread, or while it
  // is in use, it can only be left in place.
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == altStack && !(current.ss_flags & SS_ONSTACK))
  {
    if (previousAltStack.ss_flags & SS_DISABLE)
    {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    else
      sigaltstack(&previousAltStack, nullptr);
    munmap(altStack, ALT_STACK_SIZE);
  }
  altStack = nullptr;
}

bool CrashDumpHandler::writeDumpNow(bool with_thread_context)
{
  long expected = 0;
  if (!dumping_thread.compare_exchange_strong(expected, current_thread_id()))
    return false;
  ucontext_t uc;
  CrashDumpRequest request;
  request.requested = true;
  if (with_thread_context && getcontext(&uc) == 0)
    request.context = &uc;
  bool ok = writeDump(request);
  dumping_thread.store(0);
  return ok;
}

void CrashDumpHandler::handleSignal(int sig, const siginfo_t *info, const ucontext_t *context)
{
  if (filter && !filter(callbackContext))
    return;
  CrashDumpRequest request;
  request.signal = sig;
  request.info = info;
  request.context = context;
  writeDump(request);
}

bool CrashDumpHandler::writeDump(const CrashDumpRequest &request)
{
  char id[CRASH_DUMP_ID_SIZE];
  crash_dump_new_id(id);
  char path[CRASH_DUMP_MAX_FOLDER + CRASH_DUMP_ID_SIZE + 8];
  bool ok = folderFits && crash_dump_file_path(folder, id, path, int(sizeof(path))) && crash_dump_write_file(path, id, request);
  if (callback)
    callback(folder, id, callbackContext, ok);
  return ok;
}
