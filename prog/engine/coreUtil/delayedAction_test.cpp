/*
 * Tests the main-thread work queue by posting actions and callbacks, running passes by hand and
 * comparing what ran, in which order and how often actions were destroyed. The queue, its quota,
 * its clocks and the lag callback are global, so the fixture sets them before a test and drains
 * and restores them after it. Timing tests mostly swap in fake clocks that the actions advance
 * themselves, which makes quota and lag results exact. Other tests use worker threads while the
 * test's own thread plays the main loop. The last ones cover the idle-cycle pairs, which each test
 * has to unregister itself.
 */
#include "prog/engine/coreUtil/delayedAction.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/osApiWrappers/osSleep.h"
#include "prog/engine/osApiWrappers/profileTimer.h"
#include "prog/engine/osApiWrappers/timeBase.h"

namespace
{
// Deterministic clocks: actions advance them by exactly the time they "take".
std::atomic<int64_t> fake_ref_ticks{0};
// Kept apart from the reference clock so that a test can make an action slow for the lag check
// without spending any quota, or the other way round.
std::atomic<uint64_t> fake_cycles{0};
int64_t read_fake_ref()
{
  return fake_ref_ticks.load();
}
uint64_t read_fake_cycles()
{
  return fake_cycles.load();
}

// Holds its own copy of the name, so a report stays readable whatever happens to the pointer
// handed to the callback.
struct LagReport
{
  std::string name;
  float msec;
};
std::vector<LagReport> lag_reports;
// A std::string must not be built from a null pointer, so a null name is stored as "(null)". A
// test expecting "DelayedAction" then fails with a readable mismatch instead of crashing.
void record_lag(const char *name, float msec)
{
  lag_reports.push_back({name ? name : "(null)", msec});
}

class DelayedActionTest : public ::testing::Test
{
protected:
  // The thread that runs the test has to count as the main thread:
  // execute_delayed_action_on_main_thread would otherwise sleep here, waiting for a pass that no
  // other thread makes.
  void SetUp() override
  {
    mark_main_thread();
    savedLagCb = delayed_action_lag_cb;
    delayed_action_lag_cb = record_lag;
    lag_reports.clear();
    set_delayed_actions_quota(DEFAULT_DELAYED_ACTIONS_QUOTA_USEC);
  }
  // Draining comes first because it raises the quota, which is put back afterwards. The recording
  // callback is still installed at that point, so a slow leftover action adds to lag_reports
  // instead of reaching the saved callback.
  void TearDown() override
  {
    drain();
    set_delayed_action_clocks({nullptr, nullptr});
    set_delayed_actions_quota(DEFAULT_DELAYED_ACTIONS_QUOTA_USEC);
    delayed_action_lag_cb = savedLagCb;
  }
  // Both clocks start from zero before they are installed. Null functions in TearDown bring the
  // defaults back, so a test that calls this needs no cleanup of its own.
  static void use_fake_clocks()
  {
    fake_ref_ticks = 0;
    fake_cycles = 0;
    set_delayed_action_clocks({read_fake_ref, read_fake_cycles});
  }
  // Leaves nothing queued for the next test (buffered entries need two passes).
  static void drain()
  {
    // 1 << 30 microseconds is about 1073 seconds, so the quota does not cut these passes short.
    set_delayed_actions_quota(1 << 30);
    // Passes beyond the second serve entries that post more buffered work. For example, pass 1
    // moves a buffered action over, pass 2 runs it and takes in the one it posted, and pass 3 runs
    // that one.
    for (int i = 0; i < 4; i++)
      perform_delayed_actions_main();
  }

  delayed_action_lag_cb_t savedLagCb = nullptr;
};

// Records its run and its destruction.
class CountingAction : public DelayedAction
{
public:
  // The pointers are borrowed and must stay valid until the queue has destroyed the action. A null
  // `destroyed` turns counting off, and a null `ready` makes the action ready at once.
  CountingAction(std::vector<int> *log, int id, int *destroyed = nullptr, const bool *ready = nullptr)
      : runLog(log), actionId(id), destroyedCount(destroyed), readyFlag(ready)
  {
  }
  ~CountingAction() override
  {
    if (destroyedCount)
      ++*destroyedCount;
  }
  // Reads the flag through the pointer on each call, so a test can release an action that is
  // already queued.
  bool precondition() override { return !readyFlag || *readyFlag; }
  void performAction() override { runLog->push_back(actionId); }

private:
  std::vector<int> *runLog;
  int actionId;
  int *destroyedCount;
  const bool *readyFlag;
};

// Order is checked within one worker's posts only; how the four workers interleave is left open.
TEST_F(DelayedActionTest, RunsActionsFromWorkerThreadsInPostingOrderPerThread)
{
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 250;
  // Needs no lock: the workers only post, and the posted bodies that write here run in passes made
  // by this thread. The offMain counter verifies exactly that.
  std::vector<std::vector<int>> seen(THREADS); // touched only on this (main) thread
  std::atomic<int> ran{0};
  std::atomic<int> offMain{0};

  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; t++)
    workers.emplace_back(
        [&, t]
        {
          for (int i = 0; i < PER_THREAD; i++)
          {
            // The indices are captured by value because the body runs later, when the loop has
            // moved on. The counters and vectors are captured by reference and outlive the passes
            // below.
            auto body = [&, t, i]
            {
              if (!*main_thread_flag())
                offMain++;
              seen[t].push_back(i);
              ran++;
            };
            // Posts 0, 3, 6 and so on go through the callback form and the rest through the action
            // form, so the two kinds must share one order.
            if (i % 3 == 0)
              post_delayed_callback(
                  [](void *p)
                  {
                    // A callback carries just a bare pointer that the queue does not own, so the
                    // body travels in a heap-allocated std::function that the callback deletes
                    // after calling it.
                    auto *f = static_cast<std::function<void()> *>(p);
                    (*f)();
                    delete f;
                  },
                  new std::function<void()>(body), "worker-callback");
            else
              post_delayed_action(make_delayed_action(body), "worker-action");
          }
        });

  // The main loop runs passes while the workers are still posting.
  while (ran.load() < THREADS * PER_THREAD)
  {
    perform_delayed_actions_main();
    sleep_usec(0);
  }
  for (auto &w : workers)
    w.join();

  EXPECT_EQ(offMain.load(), 0);
  for (int t = 0; t < THREADS; t++)
  {
    // The size is asserted first so that the indexing below stays in range when entries are
    // missing.
    ASSERT_EQ(seen[t].size(), size_t(PER_THREAD)) << "thread " << t;
    for (int i = 0; i < PER_THREAD; i++)
      ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST_F(DelayedActionTest, GenDelayedActionOwnsMoveOnlyCallableAndIsDestroyedAfterRun)
{
  int destroyed = 0;
  struct Tracker
  {
    int *count;
    ~Tracker() { ++*count; }
  };
  int value = 0;
  auto owned = std::make_unique<Tracker>(Tracker{&destroyed});
  destroyed = 0; // the temporary above counted once
  post_delayed_action(make_delayed_action([t = std::move(owned), &value] { value = 42; }));
  perform_delayed_actions_main();
  // The pass must leave the count at exactly 1. Moving the unique_ptr into the lambda and on into
  // the action destroys no Tracker, so the single destruction is the one that happens when the
  // queue destroys the action.
  EXPECT_EQ(value, 42);
  EXPECT_EQ(destroyed, 1);
}

// Each action carries N bytes it checks when run; blocks handed back by one action
// are reused by the next of a near size, across threads, and by threads that end.
template <size_t N, size_t ALIGN = 1> DelayedAction *make_filled_action(int seed, std::vector<int> &ran)
{
  struct alignas(ALIGN) Payload
  {
    unsigned char bytes[N];
  } payload;
  // Byte i holds seed + i modulo 256, so actions with different seeds have different patterns and
  // a block shared by two live actions would show up as wrong bytes.
  for (size_t i = 0; i < N; i++)
    payload.bytes[i] = static_cast<unsigned char>(seed + i);
  // The payload is captured by value and therefore lies inside the action's own block, which is
  // the memory under test.
  return make_delayed_action(
      [payload, seed, &ran]
      {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&payload) % ALIGN, 0u);
        // A mismatch returns before the seed is recorded, so the caller's comparison of `ran`
        // fails as well.
        for (size_t i = 0; i < N; i++)
          if (payload.bytes[i] != static_cast<unsigned char>(seed + i))
            return ADD_FAILURE() << "payload " << N << " byte " << i;
        ran.push_back(seed);
      });
}

void post_filled_actions(int seed, std::vector<int> &ran)
{
  // Pairs of near sizes that share a block size, then one just past the largest cached
  // block, a large one and an over-aligned one.
  post_delayed_action(make_filled_action<1>(seed, ran));
  post_delayed_action(make_filled_action<7>(seed + 1, ran));
  post_delayed_action(make_filled_action<224>(seed + 2, ran));
  post_delayed_action(make_filled_action<230>(seed + 3, ran));
  post_delayed_action(make_filled_action<240>(seed + 4, ran));
  post_delayed_action(make_filled_action<300>(seed + 5, ran));
  post_delayed_action(make_filled_action<8, 64>(seed + 6, ran));
}

// Blocks freed by one round's pass are there for the next round's actions, which is why there are
// several rounds. Each round uses seeds base to base + 6 for two bases, for example 10 to 16 and
// 110 to 116 in round 1.
TEST_F(DelayedActionTest, ActionsOfEverySizeKeepTheirCapturesWhenBlocksAreReused)
{
  std::vector<int> ran, expected;
  for (int round = 0; round < 3; round++)
  {
    post_filled_actions(round * 10, ran);
    std::thread worker([&] { post_filled_actions(round * 10 + 100, ran); });
    // Joining before the pass puts the worker's seven actions behind this thread's seven, which
    // fixes the order that `expected` is built in. It also means nothing else is posting while
    // `ran` is written.
    worker.join();
    perform_delayed_actions_main();
    for (int base : {round * 10, round * 10 + 100})
      for (int k = 0; k < 7; k++)
        expected.push_back(base + k);
  }
  EXPECT_EQ(ran, expected);

  // A thread that made and destroyed actions itself ends with blocks of its own.
  std::thread owner(
      [&]
      {
        std::vector<int> unused;
        for (int i = 0; i < 100; i++)
          delete make_filled_action<24>(i, unused);
      });
  owner.join();
}

TEST_F(DelayedActionTest, ActionWhosePreconditionFailsStaysQueuedWithoutBlockingOthers)
{
  std::vector<int> runs;
  int destroyed = 0;
  bool firstReady = false;
  post_delayed_action(new CountingAction(&runs, 1, &destroyed, &firstReady));
  post_delayed_action(new CountingAction(&runs, 2, &destroyed));
  post_delayed_action(new CountingAction(&runs, 3, &destroyed));

  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{2, 3}));
  EXPECT_EQ(destroyed, 2);

  // With just the refused action left, a pass must still end and must neither run nor drop it.
  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{2, 3}));

  // Once released, the action runs after 2 and 3 although it was posted first.
  firstReady = true;
  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(destroyed, 3);
}

TEST_F(DelayedActionTest, QuotaStopsThePassAfterTheActionThatSpentIt)
{
  use_fake_clocks();
  set_delayed_actions_quota(1000);
  int ran = 0;
  // In nanoseconds, the unit of the reference clock: 400 microseconds per action.
  constexpr int64_t ACTION_NSEC = 400 * 1000;
  for (int i = 0; i < 10; i++)
    post_delayed_action(make_delayed_action(
        [&]
        {
          fake_ref_ticks += ACTION_NSEC;
          ran++;
        }));

  // 400, 800, 1200 us: the third action spends the quota; the next pass goes on.
  const int expected[] = {3, 6, 9, 10};
  for (int want : expected)
  {
    // A fresh capture per pass keeps the warning of an earlier pass from satisfying or spoiling a
    // later check.
    LogCapture log;
    perform_delayed_actions_main();
    EXPECT_EQ(ran, want);
    if (want == 3)
    {
      EXPECT_TRUE(log.has_line(LOGLEVEL_WARN, "stop perform_delayed_actions() after 3 actions performed for 1200 usec; quota is "
                                              "1000 usec; actions left in list: 7 normal and 0 buffered"))
          << log.text();
    }
    if (want == 10) // the last action ran within the quota: no warning
    {
      EXPECT_FALSE(log.contains("stop perform_delayed_actions()")) << log.text();
    }
  }
}

// With the real clocks the reference clock is not read after every action; a pass must
// still stop once its quota is spent.
TEST_F(DelayedActionTest, QuotaStopsThePassWithTheRealClocks)
{
  // Each action spins for at least 600 us, so two of them already exceed the quota of 1000 us. As
  // the clock may be read late, the test accepts any count from 1 to 9 rather than exactly 2.
  set_delayed_actions_quota(1000);
  constexpr int ACTIONS = 10;
  int ran = 0;
  for (int i = 0; i < ACTIONS; i++)
    post_delayed_action(make_delayed_action(
        [&]
        {
          const int64_t start = ref_time_ticks();
          while (ref_ticks_to_usec(ref_time_ticks() - start) < 600)
          {
          }
          ran++;
        }));
  LogCapture log;
  perform_delayed_actions_main();
  EXPECT_GE(ran, 1);
  EXPECT_LT(ran, ACTIONS);
  EXPECT_TRUE(log.contains("stop perform_delayed_actions() after")) << log.text();
}

TEST_F(DelayedActionTest, SingleLongActionIsNotInterruptedAndZeroQuotaStillRunsOne)
{
  use_fake_clocks();
  // With no quota at all a pass must still make progress, otherwise the queue would never empty.
  // Each action takes 5000 ns, so one is run per pass until drain() raises the quota.
  set_delayed_actions_quota(0);
  std::vector<int> runs;
  for (int i = 0; i < 3; i++)
    post_delayed_action(make_delayed_action(
        [&, i]
        {
          fake_ref_ticks += 5000;
          runs.push_back(i);
        }));
  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{0}));
  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{0, 1}));
  drain();
  EXPECT_EQ(runs, (std::vector<int>{0, 1, 2}));
}

TEST_F(DelayedActionTest, BufferedEntriesNeverRunInThePassTheyJoin)
{
  std::vector<int> runs;
  // Posted with the normal list empty: the next pass only moves it over.
  post_delayed_action_buffered(new CountingAction(&runs, 1));
  perform_delayed_actions_main();
  EXPECT_TRUE(runs.empty());
  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{1}));

  // Posted from an action during a pass: joins at the end of that pass.
  runs.clear();
  post_delayed_action(make_delayed_action(
      [&]
      {
        runs.push_back(10);
        post_delayed_action_buffered(new CountingAction(&runs, 11));
        // Posting a buffered callback right after a buffered action checks that both forms keep
        // their common order, 11 before 12.
        post_delayed_callback_buffered([](void *p) { static_cast<std::vector<int> *>(p)->push_back(12); }, &runs);
      }));
  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{10}));
  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{10, 11, 12}));
}

TEST_F(DelayedActionTest, ActionPostedDuringAPassRunsInThatSamePass)
{
  std::vector<int> runs;
  post_delayed_action(make_delayed_action(
      [&]
      {
        runs.push_back(1);
        // The new entry goes behind action 2, which is already queued, hence 1, 2, 3 and not 1, 3,
        // 2.
        post_delayed_action(new CountingAction(&runs, 3));
      }));
  post_delayed_action(new CountingAction(&runs, 2));
  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
}

TEST_F(DelayedActionTest, CancelRemovesQueuedActionOnly)
{
  std::vector<int> runs;
  int destroyed = 0;
  auto *a = new CountingAction(&runs, 1, &destroyed);
  auto *b = new CountingAction(&runs, 2, &destroyed);
  post_delayed_action(a);
  post_delayed_callback([](void *p) { static_cast<std::vector<int> *>(p)->push_back(9); }, &runs);
  post_delayed_action(b);

  EXPECT_FALSE(cancel_delayed_action(nullptr)); // must not take the callback entry
  EXPECT_TRUE(cancel_delayed_action(a));
  // Cancelling destroys the action at once, without waiting for a pass.
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(cancel_delayed_action(a));

  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{9, 2}));
  EXPECT_EQ(destroyed, 2);

  // Buffered entries are not in the normal list.
  auto *c = new CountingAction(&runs, 3, &destroyed);
  post_delayed_action_buffered(c);
  // A refused cancel leaves ownership with the queue, so the test must not delete the action;
  // drain() still runs it.
  EXPECT_FALSE(cancel_delayed_action(c));
  drain();
  EXPECT_EQ(runs, (std::vector<int>{9, 2, 3}));
}

TEST_F(DelayedActionTest, NullPostsAreIgnored)
{
  post_delayed_action(nullptr);
  post_delayed_callback(nullptr, nullptr);
  post_delayed_action_buffered(nullptr);
  post_delayed_callback_buffered(nullptr, nullptr);
  // Two passes are needed: a null entry wrongly accepted into the buffered list would not be run
  // before the second one.
  perform_delayed_actions_main();
  perform_delayed_actions_main();
  SUCCEED();
}

TEST_F(DelayedActionTest, LagCallbackGetsActionsOverOneTenthOfASecond)
{
  use_fake_clocks();
  const uint64_t freq = profile_ticks_frequency();
  struct Case
  {
    const char *name;
    uint64_t cycles;
  };
  // The cycle counts stand for 150 ms, 50 ms, 0.05 ms and 250 ms, so just the first and last
  // exceed the 100 ms limit. The null name must come out as "DelayedAction".
  const Case cases[] = {
      {"slow", freq * 150 / 1000},
      {"medium", freq * 50 / 1000},
      {"quick", freq / 20000},
      {nullptr, freq * 250 / 1000},
  };
  for (const Case &c : cases)
    post_delayed_action(make_delayed_action([&c] { fake_cycles += c.cycles; }), c.name);
  // One pass runs all four actions despite their 450 ms of cycles, because the reference clock
  // that the quota reads stands still.
  perform_delayed_actions_main();

  ASSERT_EQ(lag_reports.size(), 2u);
  EXPECT_EQ(lag_reports[0].name, "slow");
  EXPECT_NEAR(lag_reports[0].msec, 150.0f, 0.05f);
  EXPECT_EQ(lag_reports[1].name, "DelayedAction");
  EXPECT_NEAR(lag_reports[1].msec, 250.0f, 0.05f);
}

TEST_F(DelayedActionTest, LagWatchRecordsItsStartAndChecksWithoutHarm)
{
  constexpr int LAG = log_channel_code("LAG ");
  LogCapture log;
  LagWatch watch;
  const int before = get_time_msec();
  lag_watch_start(watch, "watched", 0);
  EXPECT_STREQ(watch.name, "watched");
  EXPECT_EQ(watch.thresholdMs, 0);
  EXPECT_GE(watch.startMs, before);
  EXPECT_LE(watch.startMs, get_time_msec());
  lag_watch_check(watch); // at the threshold: one "LAG " line
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].code, LAG);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the elapsed
  // time that follows varies from run to run.
  EXPECT_EQ(log.lines()[0].text.rfind("WARNING: watched lag timeout ", 0), 0u) << log.text();
  EXPECT_EQ(log.lines()[0].text.back(), 's');

  LagWatch patient;
  // 1 << 30 milliseconds is about twelve days.
  lag_watch_start(patient, "patient", 1 << 30);
  log.clear();
  lag_watch_check(patient); // far below its threshold: nothing
  EXPECT_TRUE(log.lines().empty()) << log.text();

  report_delayed_action_lag("reported", 123.4f);
  EXPECT_TRUE(log.has_line(LAG, "WARNING: reported lag 123.4ms")) << log.text();
  report_delayed_action_lag(nullptr, 0.0f);
}

TEST_F(DelayedActionTest, DefaultLagCallbackLogsTheSlowActionOnTheLagChannel)
{
  use_fake_clocks();
  // Replaces the recorder that SetUp installed, so this test sees the log line itself; TearDown
  // puts back the callback saved before the test.
  delayed_action_lag_cb = report_delayed_action_lag;
  const uint64_t freq = profile_ticks_frequency();
  LogCapture log;
  post_delayed_action(make_delayed_action([freq] { fake_cycles += freq * 150 / 1000; }), "slow");
  post_delayed_action(make_delayed_action([freq] { fake_cycles += freq * 50 / 1000; }), "medium");
  perform_delayed_actions_main();
  EXPECT_TRUE(log.has_line(log_channel_code("LAG "), "WARNING: slow lag 150.0ms")) << log.text();
  EXPECT_FALSE(log.contains("medium")) << log.text();
}

TEST_F(DelayedActionTest, ExecuteFromWorkerWaitsUntilTheMainThreadRanIt)
{
  for (bool wait : {true, false}) // a worker always waits
  {
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> workerReturned{false};
    std::atomic<bool> ranBeforeReturn{false};
    std::thread worker(
        [&]
        {
          // The action stores the main-thread flag rather than plain true, so ranOnMain becomes
          // true only if it ran, and ran on the right thread. The next line samples it straight
          // after the call returns, which shows whether the call really waited.
          execute_delayed_action_on_main_thread(make_delayed_action([&] { ranOnMain = *main_thread_flag(); }), wait, 1);
          ranBeforeReturn = ranOnMain.load();
          workerReturned = true;
        });
    while (!workerReturned.load())
    {
      // This loop has to keep making passes until the worker is back: the worker sleeps until one
      // of them has run its action, and joining first would deadlock.
      perform_delayed_actions_main();
      sleep_usec(0);
    }
    worker.join();
    EXPECT_TRUE(ranOnMain.load()) << "wait=" << wait;
    EXPECT_TRUE(ranBeforeReturn.load()) << "wait=" << wait;
  }
}

TEST_F(DelayedActionTest, ExecutedActionIsReportedUnderTheDefaultName)
{
  use_fake_clocks();
  const uint64_t freq = profile_ticks_frequency();
  // The call takes no name, so the lag report must fall back to the default one.
  execute_delayed_action_on_main_thread(make_delayed_action([freq] { fake_cycles += freq * 150 / 1000; }), true, 1);
  ASSERT_EQ(lag_reports.size(), 1u);
  EXPECT_EQ(lag_reports[0].name, "DelayedAction");
}

TEST_F(DelayedActionTest, ExecuteOnMainThreadRunsInlineWithoutDeadlock)
{
  std::vector<int> runs;
  post_delayed_action(new CountingAction(&runs, 1));
  // With wait: earlier entries run first, then ours, before the call returns.
  execute_delayed_action_on_main_thread(new CountingAction(&runs, 2), true, 1);
  EXPECT_EQ(runs, (std::vector<int>{1, 2}));

  // Without wait: at once, ahead of anything queued.
  post_delayed_action(new CountingAction(&runs, 3));
  execute_delayed_action_on_main_thread(new CountingAction(&runs, 4), false, 1);
  EXPECT_EQ(runs, (std::vector<int>{1, 2, 4}));
  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{1, 2, 4, 3}));

  // Both null calls just have to return; waiting for an action that does not exist would never
  // end.
  execute_delayed_action_on_main_thread(nullptr, false, 0);
  execute_delayed_action_on_main_thread(nullptr, true, 0);

  // From inside an action that the main loop is running.
  runs.clear();
  post_delayed_action(make_delayed_action(
      [&]
      {
        runs.push_back(5);
        // Action 6 is queued behind 8 and 9, so the waiting call runs 8, 9 and 6 before it returns
        // and 7 is recorded.
        execute_delayed_action_on_main_thread(new CountingAction(&runs, 6), true, 1);
        runs.push_back(7);
      }));
  post_delayed_action(new CountingAction(&runs, 8));
  post_delayed_action(new CountingAction(&runs, 9));
  perform_delayed_actions_main();
  // The inner passes run what was queued before the waited action; the outer pass
  // then finds them gone and runs nothing twice.
  EXPECT_EQ(runs, (std::vector<int>{5, 8, 9, 6, 7}));
  perform_delayed_actions_main();
  EXPECT_EQ(runs, (std::vector<int>{5, 8, 9, 6, 7}));
}

TEST_F(DelayedActionTest, ActionCancelledDuringAPassIsDestroyedUnrun)
{
  std::vector<int> runs;
  int destroyed = 0;
  auto *victim = new CountingAction(&runs, 2, &destroyed);
  bool cancelled = false;
  post_delayed_action(make_delayed_action(
      [&]
      {
        runs.push_back(1);
        // The cancelling action is posted ahead of its victim, so the victim is still queued when
        // this runs.
        cancelled = cancel_delayed_action(victim);
      }));
  post_delayed_action(victim);
  post_delayed_action(new CountingAction(&runs, 3, &destroyed));
  perform_delayed_actions_main();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(runs, (std::vector<int>{1, 3}));
  // One destruction comes from the cancel and the other from action 3 after its run.
  EXPECT_EQ(destroyed, 2);
}

TEST_F(DelayedActionTest, IdleCycleActionsRegisterOnceAndRunInOrder)
{
  // Static because the lambda below must convert to a plain function pointer, which allows no
  // captures. It outlives the test, so it is cleared before use in case the test is repeated.
  static std::vector<int> calls;
  calls.clear();
  auto record = [](void *arg) { calls.push_back(int(reinterpret_cast<intptr_t>(arg))); };
  idle_cycle_func fn = record;

  add_idle_cycle_action(fn, reinterpret_cast<void *>(1));
  add_idle_cycle_action(fn, reinterpret_cast<void *>(2));
  // A repeated pair is dropped and the first registration keeps its place, giving 1, 2.
  add_idle_cycle_action(fn, reinterpret_cast<void *>(1));
  perform_idle_cycle_actions();
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));

  remove_idle_cycle_action(fn, reinterpret_cast<void *>(1));
  calls.clear();
  perform_idle_cycle_actions();
  EXPECT_EQ(calls, (std::vector<int>{2}));

  remove_idle_cycle_action(fn, reinterpret_cast<void *>(2));
  remove_idle_cycle_action(fn, reinterpret_cast<void *>(2)); // not registered: nothing happens
  calls.clear();
  perform_idle_cycle_actions();
  EXPECT_TRUE(calls.empty());
}

std::vector<int> idle_calls;
void idle_late(void *)
{
  idle_calls.push_back(100);
}
// Its pair is out of the list while the run is going on, so the removal finds nothing and the pair
// comes back afterwards.
void idle_removes_itself(void *)
{
  idle_calls.push_back(1);
  remove_idle_cycle_action(idle_removes_itself, nullptr);
}
void idle_adds_late(void *)
{
  idle_calls.push_back(2);
  add_idle_cycle_action(idle_late, nullptr);
}

TEST_F(DelayedActionTest, IdleCyclePairsChangedWhileRunningComeBackWithoutDuplicates)
{
  idle_calls.clear();
  add_idle_cycle_action(idle_removes_itself, nullptr);
  add_idle_cycle_action(idle_adds_late, nullptr);

  perform_idle_cycle_actions();
  // The pair added during the run is not part of that run; 100 first appears in the next one.
  EXPECT_EQ(idle_calls, (std::vector<int>{1, 2}));

  // The pair removed while running is back in front of the one added meanwhile;
  // re-adding a pair that is taken out for the run does not register it twice.
  for (int pass = 0; pass < 2; pass++)
  {
    idle_calls.clear();
    perform_idle_cycle_actions();
    EXPECT_EQ(idle_calls, (std::vector<int>{1, 2, 100})) << "pass " << pass;
  }
  // Outside a run a removal does take effect. It is needed here because registrations are global
  // and the fixture does not clear them.
  remove_idle_cycle_action(idle_removes_itself, nullptr);
  remove_idle_cycle_action(idle_adds_late, nullptr);
  remove_idle_cycle_action(idle_late, nullptr);
  idle_calls.clear();
  perform_idle_cycle_actions();
  EXPECT_TRUE(idle_calls.empty());
}
} // namespace
