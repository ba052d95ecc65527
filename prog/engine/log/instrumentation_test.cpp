#include "prog/engine/log/instrumentation.h"

#include <gtest/gtest.h>
#include <stdexcept>

TEST(Instrumentation, EntriesGiveTheirFixedAnswers)
{
  EXPECT_EQ(instrumentation_flags.load(), 0u);
  EXPECT_EQ(profiler_create_event(nullptr, 12, 0, "perform_delayed_actions", 0), 0u);
  EXPECT_EQ(profiler_create_event_named(__FILE__, __LINE__, 0, "delayed_action", 0), 0u);
  uintptr_t token = 123;
  EXPECT_EQ(profiler_begin_event(0, &token), 0);
  profiler_end_event(nullptr, token);
  profiler_annotate("name=%s n=%d", "x", 3);
  profiler_annotate_name();
  profiler_thread_started();
  EXPECT_EQ(profiler_thread_prepare(nullptr), 0);
  EXPECT_EQ(profiler_thread_state(), 2);
  profiler_thread_finish();
  EXPECT_EQ(get_avg_cpu_only_cycle_time_usec(), 0.0);
  reset_summed_cpu_only_cycle_time();
}

TEST(Instrumentation, ScopedEventFollowsTheZonePatternAlsoOnExceptions)
{
  // With the switch on, the zone asks for an event; the back end answers 0, so
  // none is opened and none is closed, whichever way the zone ends.
  instrumentation_flags.store(PROFILER_FLAG_ZONE_EVENTS);
  static uint32_t description = 0;
  if (!description)
    description = profiler_create_event(nullptr, __LINE__, 0, "AsyncWriterCB__waitPendingIO", 0);
  EXPECT_THROW(
      {
        ProfilerScopedEvent zone(description);
        throw std::runtime_error("zone ends by exception");
      },
      std::runtime_error);
  {
    ProfilerScopedEvent zone(description);
  }
  instrumentation_flags.store(0);
}
