// Named profiler zones for instrumented engine code. This build has no profiler
// back end: every entry answers a fixed value and the switch stays off, so an
// instrumented zone costs one flag test.
#pragma once

#include <atomic>
#include <stdint.h>

// Bits of instrumentation_flags.
constexpr uint32_t PROFILER_FLAG_ZONE_EVENTS = 2;  // open events for zones
constexpr uint32_t PROFILER_FLAG_ACTION_NAMES = 8; // attach action names to events

// 0 at start and never set in this build.
extern std::atomic<uint32_t> instrumentation_flags;

// Event description ids; 0 means "not created". Instrumented places cache the id
// in a static and create it again while it is 0.
uint32_t profiler_create_event(const char *file, int line, uint32_t flags, const char *zone_name, uint32_t extra);
// For zone names that are not static texts.
uint32_t profiler_create_event_named(const char *file, int line, uint32_t flags, const char *zone_name, uint32_t extra);

// Opens an event and fills *token; non-zero when an event was opened, which must
// then be closed with profiler_end_event(nullptr, token).
int profiler_begin_event(uint32_t description, uintptr_t *token);
void profiler_end_event(void *context, uintptr_t token);

// Annotates the open event with formatted text.
template <typename... T> inline void profiler_annotate(const char *, const T &...) {}
void profiler_annotate_name();

// Called at the start of every engine thread.
void profiler_thread_started();
// A job thread calls prepare and state at its start, and finish at its end when
// state answered 2.
int profiler_thread_prepare(void *context);
int profiler_thread_state();
void profiler_thread_finish();

double get_avg_cpu_only_cycle_time_usec();
void reset_summed_cpu_only_cycle_time();

// One zone of an instrumented place: opens an event when zone events are switched
// on and closes it when the scope ends, by return or by exception.
class ProfilerScopedEvent
{
public:
  explicit ProfilerScopedEvent(uint32_t description)
  {
    if (instrumentation_flags.load(std::memory_order_relaxed) & PROFILER_FLAG_ZONE_EVENTS)
      opened = profiler_begin_event(description, &token);
  }
  ~ProfilerScopedEvent()
  {
    if (opened)
      profiler_end_event(nullptr, token);
  }
  ProfilerScopedEvent(const ProfilerScopedEvent &) = delete;
  ProfilerScopedEvent &operator=(const ProfilerScopedEvent &) = delete;

private:
  uintptr_t token = 0;
  int opened = 0;
};
