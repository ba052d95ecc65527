#include "prog/engine/osApiWrappers/threadStackDump.h"

#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/callStack.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/osApiWrappers/osSleep.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace
{
constexpr int DUMP_FRAMES = 32;
constexpr int DUMP_TEXT_SIZE = 4096;
constexpr int MAX_DUMPED_THREADS = 512;
// Threads that block SIGINT never answer; the dump gives up on them after this.
constexpr int DUMP_WAIT_LIMIT_MS = 3000;

// Frames captured by the SIGINT handler. The handler only captures: formatting
// and logging take locks and allocate, which a thread interrupted inside the log
// or the heap would deadlock on, so the requesting thread does that afterwards.
struct DumpSlot
{
  int64_t tid;
  uint64_t handle;
  int count;
  const void *frames[DUMP_FRAMES + 1];
  std::atomic<bool> ready;
};
DumpSlot dump_slots[MAX_DUMPED_THREADS];
std::atomic<int> slots_taken{0};
std::atomic<int> threads_dumped{0};

void on_dump_signal(int)
{
  const int saved_errno = errno;
  const int slot = slots_taken.fetch_add(1);
  if (slot < MAX_DUMPED_THREADS)
  {
    DumpSlot &s = dump_slots[slot];
    s.tid = get_current_thread_id();
    s.handle = uint64_t(pthread_self());
    s.count = capture_call_stack(s.frames, DUMP_FRAMES + 1);
    s.ready.store(true, std::memory_order_release);
  }
  threads_dumped.fetch_add(1, std::memory_order_release);
  errno = saved_errno;
}

void log_stack(uint64_t handle, intptr_t id, const void *const *frames, int count)
{
  char text[DUMP_TEXT_SIZE];
  const ExtraStackSource source = set_extra_stack_source(nullptr, nullptr);
  set_extra_stack_source(source.formatter, source.data);
  const CallStackExtra extra{source.formatter, source.data, 0};
  get_call_stack_text(text, sizeof(text), frames, count, source.formatter ? &extra : nullptr);
  logdbg("======> thread 0x%x(%d) callstack: %s", handle, int64_t(id), text);
}

int send_dump_signal_to_all_threads()
{
  DIR *dir = opendir("/proc/self/task");
  if (!dir)
  {
    logerr("cannot list the threads of the process");
    return 0;
  }
  const pid_t pid = getpid();
  int signalled = 0;
  while (const dirent *entry = readdir(dir))
  {
    char *end = nullptr;
    const long tid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || tid <= 0)
      continue;
    if (syscall(SYS_tgkill, pid, pid_t(tid), SIGINT) == 0)
      signalled++;
  }
  closedir(dir);
  return signalled;
}

int64_t now_ms()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
} // namespace

void dump_thread_call_stack(intptr_t thread_id)
{
  if (thread_id != 0 && thread_id != intptr_t(-1) && thread_id != intptr_t(get_current_thread_id()))
  {
    logdbg("Can dump only current thread's stack!");
    return;
  }
  const void *frames[DUMP_FRAMES + 1];
  const int count = capture_call_stack(frames, DUMP_FRAMES);
  log_stack(uint64_t(pthread_self()), thread_id, frames, count);
}

void dump_all_thread_call_stacks()
{
  // One dump at a time: the slots and counters are shared.
  static std::mutex dump_lock;
  std::lock_guard<std::mutex> guard(dump_lock);

  // The first backtrace loads the unwinder, which allocates: do it here, not in a handler.
  const void *warm[2];
  capture_call_stack(warm, 2);

  for (DumpSlot &slot : dump_slots)
    slot.ready.store(false);
  slots_taken.store(0);
  threads_dumped.store(0);
  struct sigaction action = {}, previous = {};
  action.sa_handler = on_dump_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previous);

  const int signalled = send_dump_signal_to_all_threads();
  const int64_t deadline = now_ms() + DUMP_WAIT_LIMIT_MS;
  while (threads_dumped.load(std::memory_order_acquire) < signalled && now_ms() < deadline)
    sleep_usec(100);
  const int dumped = threads_dumped.load(std::memory_order_acquire);
  // Ctrl-C keeps its meaning once the dump is done. A thread that has not answered
  // still has the signal pending, and the old action might end the process when it
  // arrives, so then the dump handler stays.
  if (dumped >= signalled)
    sigaction(SIGINT, &previous, nullptr);

  for (const DumpSlot &slot : dump_slots)
    if (slot.ready.load(std::memory_order_acquire))
      log_stack(slot.handle, intptr_t(slot.tid), slot.frames, slot.count);
  if (dumped < signalled)
    logwarn("%d of %d threads did not dump their stacks", signalled - dumped, signalled);
}
