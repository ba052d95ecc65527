// Work handed over to the main thread: any thread posts a DelayedAction (or a plain
// callback) and the main loop runs the queue once per pass within a time quota.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <type_traits>
#include <utility>

// One unit of main-thread work. The queue owns a posted action and destroys it
// through its virtual destructor after running it. The virtual slot order
// (precondition, destructor, performAction) is part of the contract.
class DelayedAction
{
public:
  // Whether the queue may take the action now; a false answer leaves it queued
  // for a later pass without blocking the entries behind it.
  virtual bool precondition() { return true; }
  virtual ~DelayedAction() = default;
  virtual void performAction() = 0;
};

// Small blocks for actions, kept on a per-thread free list: the main thread frees
// every action it runs, and a pass should not pay the heap's price for each one.
// Blocks come from the default heap and go back to it beyond a per-thread bound.
namespace delayed_action_blocks
{
inline constexpr size_t MAX_POOLED_SIZE = 256;
void *alloc(size_t size);
void free(void *p, size_t size);
} // namespace delayed_action_blocks

// A DelayedAction that owns a callable and calls it.
template <typename F> class GenDelayedAction final : public DelayedAction
{
public:
  explicit GenDelayedAction(F &&f) : fn(std::move(f)) {}
  explicit GenDelayedAction(const F &f) : fn(f) {}
  void performAction() override { fn(); }

  // The class is final, so the deleting destructor always passes this class's size.
  // Over-aligned callables bypass the cache, whose blocks have the heap's alignment.
  static void *operator new(size_t size)
  {
    if constexpr (OVER_ALIGNED)
      return ::operator new(size, std::align_val_t(alignof(GenDelayedAction)));
    else
      return delayed_action_blocks::alloc(size);
  }
  static void operator delete(void *p, size_t size)
  {
    if constexpr (OVER_ALIGNED)
      ::operator delete(p, std::align_val_t(alignof(GenDelayedAction)));
    else
      delayed_action_blocks::free(p, size);
  }

private:
  static constexpr bool OVER_ALIGNED = alignof(F) > alignof(max_align_t);
  F fn;
};

template <typename F> DelayedAction *make_delayed_action(F &&f)
{
  return new GenDelayedAction<std::decay_t<F>>(std::forward<F>(f));
}

using delayed_callback = void (*)(void *arg);

// Posting takes ownership of the action; a null action (or callback) is ignored.
// A null name is reported as "DelayedAction". Callable from any thread.
void post_delayed_action(DelayedAction *action, const char *name = nullptr);
void post_delayed_callback(delayed_callback cb, void *arg, const char *name = nullptr);

// Buffered entries join the normal list only at the end of the next pass, so they
// never run in the pass during which they are posted.
void post_delayed_action_buffered(DelayedAction *action, const char *name = nullptr);
void post_delayed_callback_buffered(delayed_callback cb, void *arg, const char *name = nullptr);

// Removes the first queued (normal list) entry holding the action and destroys it;
// false when it is not queued (already run, running, buffered or null).
bool cancel_delayed_action(DelayedAction *action);

// One pass over the global queue; called by the main loop once per loop pass.
void perform_delayed_actions_main();

inline constexpr int DEFAULT_DELAYED_ACTIONS_QUOTA_USEC = 40000;
void set_delayed_actions_quota(int usec);

// Runs the action on the main thread. On the main thread with wait it is queued
// behind the entries already posted and passes run until it is done; without wait
// it runs at once. On any other thread the caller sleeps `sleep_ms` between checks
// until the main thread has run it. The action is consumed in every case.
void execute_delayed_action_on_main_thread(DelayedAction *action, bool wait = true, int sleep_ms = 1);

// Idle-cycle actions: {function, argument} pairs, each registered at most once.
using idle_cycle_func = void (*)(void *arg);
void add_idle_cycle_action(idle_cycle_func fn, void *arg);
void remove_idle_cycle_action(idle_cycle_func fn, void *arg);
// Runs every registered pair in order; pairs removed meanwhile are put back.
void perform_idle_cycle_actions();

// Receives actions that ran longer than 100 ms (name, milliseconds); starts out as
// report_delayed_action_lag, which logs "WARNING: %s lag %.1fms" on channel "LAG ".
using delayed_action_lag_cb_t = void (*)(const char *name, float msec);
extern delayed_action_lag_cb_t delayed_action_lag_cb;
void report_delayed_action_lag(const char *name, float msec);

// A stopwatch that warns on channel "LAG " once its threshold has passed.
struct LagWatch
{
  const char *name = nullptr;
  int thresholdMs = 0;
  int startMs = 0;
};
void lag_watch_start(LagWatch &watch, const char *name, int threshold_ms);
void lag_watch_check(const LagWatch &watch);

// The two clocks the queue reads: reference ticks (nanoseconds) for the quota and
// processor cycles for the lag check. Tests substitute deterministic ones; a null
// function restores the default.
struct DelayedActionClocks
{
  int64_t (*refTicks)();
  uint64_t (*cycleTicks)();
};
void set_delayed_action_clocks(const DelayedActionClocks &clocks);
