// Helpers shared by the codec tests: a readable form of parsed trees, and deep
// documents run on a worker thread whose stack is as small as a secondary thread's
// default on the product's platform.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <functional>
#include <string>

#include "updater/core/keParserVal.h"

namespace keparsetest
{
// A readable form of a tree: i42 f1.5 s"abc" true null [..] {key:..}.
inline std::string show(const KeParserVal &v)
{
  if (v.isNull())
    return "null";
  if (v.isBool())
    return v.asBool() ? "true" : "false";
  if (v.isInt())
    return "i" + std::to_string(v.asInt64());
  if (v.isFloat())
    return "f" + v.toString();
  if (v.isString())
    return "s\"" + v.toString() + "\"";
  std::string out;
  if (v.isArray())
  {
    out = "[";
    for (const KeParserVal &e : v.elements())
      out += (out.size() > 1 ? "," : "") + show(e);
    return out + "]";
  }
  out = "{";
  for (const auto &e : v.entries())
    out += (out.size() > 1 ? "," : "") + e.first + ":" + show(e.second);
  return out + "}";
}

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
