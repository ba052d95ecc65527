/*
 * Stands in for a profiler back end with fixed answers and empty bodies, keeping no state but the
 * switch that zones test.
 */
#include "prog/engine/log/instrumentation.h"

namespace
{
// What profiler_thread_state answers: the job thread should call profiler_thread_finish.
constexpr int THREAD_STATE_NEEDS_FINISH = 2;
} // namespace

// Constant-initialised, so zones entered during static initialisation already read 0.
std::atomic<uint32_t> instrumentation_flags{0};

uint32_t profiler_create_event(const char *, int, uint32_t, const char *, uint32_t)
{
  return 0;
}

uint32_t profiler_create_event_named(const char *, int, uint32_t, const char *, uint32_t)
{
  return 0;
}

// Leaves *token unwritten; the 0 answer makes ProfilerScopedEvent skip profiler_end_event.
int profiler_begin_event(uint32_t, uintptr_t *)
{
  return 0;
}

void profiler_end_event(void *, uintptr_t) {}

void profiler_annotate_name() {}

void profiler_thread_started() {}

int profiler_thread_prepare(void *)
{
  return 0;
}

int profiler_thread_state()
{
  return THREAD_STATE_NEEDS_FINISH;
}

void profiler_thread_finish() {}

double get_avg_cpu_only_cycle_time_usec()
{
  return 0.0;
}

void reset_summed_cpu_only_cycle_time() {}
