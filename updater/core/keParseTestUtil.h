// Helpers shared by the codec tests: deep documents run on a worker thread whose stack
// is as small as a secondary thread's default on the product's platform.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <functional>

namespace keparsetest
{
// 512 KiB is the default stack of a secondary thread on the product's platform. The
// sanitizers of the test build make every frame about four times larger, so the
// same depth gets four times the room there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t WORKER_STACK = 4 * 512 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr size_t WORKER_STACK = 4 * 512 * 1024;
#else
inline constexpr size_t WORKER_STACK = 512 * 1024;
#endif
#else
inline constexpr size_t WORKER_STACK = 512 * 1024;
#endif

// Runs the function on a fresh thread with WORKER_STACK bytes of stack; false when the
// thread could not be started.
inline bool run_on_worker_stack(const std::function<void()> &fn)
{
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return false;
  pthread_attr_setstacksize(&attr, WORKER_STACK);
  pthread_t thread;
  auto trampoline = [](void *arg) -> void *
  {
    (*static_cast<const std::function<void()> *>(arg))();
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()> *>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (started)
    pthread_join(thread, nullptr);
  return started;
}
} // namespace keparsetest
