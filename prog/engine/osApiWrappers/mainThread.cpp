/*
 * Keeps the main thread's identity in two forms: a thread-local flag for a cheap check on the
 * calling thread, and an atomic id other threads can read.
 */
#include "prog/engine/osApiWrappers/mainThread.h"

#include <atomic>
#include <unistd.h>

namespace
{
thread_local bool is_main_thread_flag = false;
std::atomic<int64_t> main_thread_id{0};
} // namespace

void mark_main_thread()
{
  is_main_thread_flag = true;
  main_thread_id.store(get_current_thread_id(), std::memory_order_relaxed);
}

const bool *main_thread_flag()
{
  return &is_main_thread_flag;
}

int64_t get_current_thread_id()
{
  return int64_t(gettid());
}

int64_t get_main_thread_id()
{
  return main_thread_id.load(std::memory_order_relaxed);
}
