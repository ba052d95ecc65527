/*
 * Exercises the job managers through their public calls with real threads: managers are created,
 * given jobs, stopped and recycled, and the order of runs and releases is compared with what the
 * queue rules demand. Test jobs write their ids into shared, mutex-guarded logs, one for runs and
 * one for releases. A closed gate can hold a job inside its run, so that a test can arrange the
 * queue behind it without racing the worker. Other progress is awaited by polling under a generous
 * limit. The test body acts as the main thread, so done jobs are released from there.
 */
#include "prog/engine/osApiWrappers/jobManager.h"

#include <limits.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/osApiWrappers/osSleep.h"

namespace
{
// 262144; the reserved-slot test also asks for half and for twice this size to probe the check on
// an occupied slot.
constexpr int STACK = 256 << 10;
constexpr uint64_t DEFAULT_AFFINITY = ~uint64_t(0);
// Generous bounds for waiting on other threads: reaching one is a failure, never
// a measurement, so a loaded machine only makes the test slower.
constexpr int WAIT_LIMIT_MS = 60000;

// Ids in the order things happened, from any thread.
class EventLog
{
public:
  void add(int id)
  {
    std::lock_guard<std::mutex> g(mutex);
    ids.push_back(id);
  }
  // Hands out a copy made under the lock, so a test can compare it while workers may still be
  // adding.
  std::vector<int> get()
  {
    std::lock_guard<std::mutex> g(mutex);
    return ids;
  }
  size_t size()
  {
    std::lock_guard<std::mutex> g(mutex);
    return ids.size();
  }

private:
  std::mutex mutex;
  std::vector<int> ids;
};

// The id goes to the run log at the end of doJob and to the release log in releaseJob; a null log
// skips that record. The logs and the gate are borrowed and must outlive the job's time with its
// manager.
class TestJob : public CpuJob
{
public:
  TestJob(int job_id, EventLog *run_log, EventLog *release_log, unsigned job_tag = 0)
      : id(job_id), runs(run_log), releases(release_log), tag(job_tag)
  {
  }
  void doJob() override
  {
    ranOnJobThread = cpujobs_is_job_manager_thread();
    // The started flag is set only inside the loop, so seeing it true means the job is running and
    // held. A test has to keep the gate closed until it has seen the flag; with the gate already
    // open the flag would stay false.
    if (gate)
      while (!gate->load())
      {
        started = true;
        sleep_usec(100);
      }
    // Logged before doJob returns, so a full run log does not yet mean that the manager has
    // finished with the job. Tests that need that wait for cpujobs_is_job_done or call
    // cpujobs_term.
    if (runs)
      runs->add(id);
  }
  void releaseJob() override
  {
    releasedOnMain = *main_thread_flag();
    if (releases)
      releases->add(id);
  }
  unsigned getJobTag() override { return tag; }

  int id;
  EventLog *runs;
  EventLog *releases;
  unsigned tag;
  std::atomic<bool> *gate = nullptr; // doJob waits for it to open
  std::atomic<bool> started{false};
  std::atomic<bool> ranOnJobThread{false};
  // A plain bool is enough: the one test that reads it does so on the thread that has just
  // released the job.
  bool releasedOnMain = false;
};

// Polls about once a millisecond. The condition may have side effects: the stop tests release done
// jobs from inside it.
template <typename Cond> bool wait_for(Cond cond)
{
  for (int ms = 0; ms < WAIT_LIMIT_MS; ms++)
  {
    if (cond())
      return true;
    sleep_ms(1);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return cond();
}

// Half-open range: iota_ids(0, 50) gives 0 to 49.
std::vector<int> iota_ids(int from, int to)
{
  std::vector<int> v;
  for (int i = from; i < to; i++)
    v.push_back(i);
  return v;
}

// Each test starts with the calling thread marked as main and four cores without reserved slots.
// Several tests call cpujobs_term themselves, because their jobs and logs are locals that are gone
// by the time TearDown runs; the second call then finds nothing initialised.
class JobManagerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    mark_main_thread();
    cpujobs_init(4, false);
  }
  void TearDown() override { cpujobs_term(false, WAIT_LIMIT_MS); }
};

TEST_F(JobManagerTest, InitIsOnceAndReportsItsCoreCount)
{
  EXPECT_TRUE(cpujobs_is_inited());
  EXPECT_EQ(cpujobs_get_core_count(), 4);
  // A second init without a term in between changes nothing: the count stays 4, not 7.
  cpujobs_init(7, true);
  EXPECT_EQ(cpujobs_get_core_count(), 4);
  cpujobs_term(false, WAIT_LIMIT_MS);
  EXPECT_FALSE(cpujobs_is_inited());
  EXPECT_EQ(cpujobs_get_core_count(), 0);
  EXPECT_EQ(cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY), -1);

  // Reserved first slots are left to create_job_manager_at.
  cpujobs_init(3, true);
  // With three cores reserved, slots 0 to 2 are passed over and the first free one is 3.
  EXPECT_EQ(cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY), 3);
  EXPECT_TRUE(cpujobs_create_job_manager_at(1, STACK, "at1"));
  // Slot 1 is occupied now, so this only compares stacks: half the size is covered by the existing
  // manager, twice the size is not.
  EXPECT_TRUE(cpujobs_create_job_manager_at(1, STACK / 2));
  EXPECT_FALSE(cpujobs_create_job_manager_at(1, STACK * 2));
}

TEST_F(JobManagerTest, RunsJobsInOrderAndReleasesThemOnTheMainThread)
{
  const int mgr = cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY, "ordered");
  ASSERT_GE(mgr, 0);
  EXPECT_EQ(cpujobs_get_thread(mgr), pthread_t(0)); // no thread before the first job

  EventLog runs, releases;
  std::vector<std::unique_ptr<TestJob>> jobs;
  for (int i = 0; i < 50; i++)
  {
    jobs.push_back(std::make_unique<TestJob>(i, &runs, &releases));
    ASSERT_TRUE(cpujobs_add_job(mgr, jobs.back().get()));
  }
  // Jobs run in queue order, so the last one being done implies the other 49 are too.
  ASSERT_TRUE(wait_for([&] { return cpujobs_is_job_done(mgr, jobs.back().get()); }));
  EXPECT_EQ(runs.get(), iota_ids(0, 50));
  EXPECT_TRUE(jobs[0]->ranOnJobThread.load());
  EXPECT_FALSE(cpujobs_is_job_manager_thread());
  // Being done does not release a job; that waits for the explicit call below.
  EXPECT_TRUE(releases.get().empty());

  cpujobs_release_done_jobs();
  EXPECT_EQ(releases.get(), iota_ids(0, 50));
  EXPECT_TRUE(jobs[7]->releasedOnMain);
  EXPECT_FALSE(cpujobs_is_job_done(mgr, jobs.back().get()));

  // Once released a job may be added again.
  EXPECT_TRUE(cpujobs_add_job(mgr, jobs[0].get()));
  ASSERT_TRUE(wait_for([&] { return cpujobs_is_job_done(mgr, jobs[0].get()); }));
  cpujobs_term(false, WAIT_LIMIT_MS);
}

TEST_F(JobManagerTest, PutFirstLinksTheJobRightBehindTheRunningOne)
{
  const int mgr = cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY, "first");
  EventLog runs, releases;
  std::atomic<bool> gate{false};
  TestJob a(1, &runs, &releases), b(2, &runs, &releases), c(3, &runs, &releases), d(4, &runs, &releases), e(5, &runs, &releases);
  a.gate = &gate;
  ASSERT_TRUE(cpujobs_add_job(mgr, &a));
  ASSERT_TRUE(wait_for([&] { return a.started.load(); }));
  ASSERT_TRUE(cpujobs_add_job(mgr, &b));
  ASSERT_TRUE(cpujobs_add_job(mgr, &c));
  // Each put_first job goes directly behind the running one, ahead of earlier put_first jobs. The
  // queue 1, 2, 3 becomes 1, 4, 2, 3 and then 1, 5, 4, 2, 3.
  ASSERT_TRUE(cpujobs_add_job(mgr, &d, true));
  ASSERT_TRUE(cpujobs_add_job(mgr, &e, true));
  EXPECT_TRUE(cpujobs_is_busy(mgr));
  EXPECT_TRUE(cpujobs_is_job_queued(mgr, &d));
  gate = true;
  ASSERT_TRUE(wait_for([&] { return runs.size() == 5; }));
  EXPECT_EQ(runs.get(), (std::vector<int>{1, 5, 4, 2, 3}));
  cpujobs_term(false, WAIT_LIMIT_MS);
  // The test never releases done jobs itself, so all five releases come from cpujobs_term.
  EXPECT_EQ(releases.size(), 5u);
}

TEST_F(JobManagerTest, IdleThreadEndsAfterTimeOutAndTheNextJobStartsAnother)
{
  const int mgr = cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY, "idler", 0, 1);
  EventLog runs;
  TestJob first(1, &runs, nullptr), second(2, &runs, nullptr);
  ASSERT_TRUE(cpujobs_add_job(mgr, &first, false, false));
  ASSERT_TRUE(wait_for([&] { return runs.size() == 1; }));
  // The time-out of one second ends the thread but not the manager, which stays active and accepts
  // the second job.
  ASSERT_TRUE(wait_for([&] { return cpujobs_get_thread(mgr) == pthread_t(0); }));
  EXPECT_FALSE(cpujobs_is_stopped(mgr));

  ASSERT_TRUE(cpujobs_add_job(mgr, &second, false, false));
  ASSERT_TRUE(wait_for([&] { return runs.size() == 2; }));
  EXPECT_EQ(runs.get(), (std::vector<int>{1, 2}));
  cpujobs_term(false, WAIT_LIMIT_MS);
}

TEST_F(JobManagerTest, ManyJobsFromSeveralThreadsKeepEachPostersOrder)
{
  constexpr int POSTERS = 4;
  constexpr int PER_POSTER = 400;
  const int mgrs[2] = {cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY, "many0"),
                       cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY, "many1")};
  EventLog runs[2];
  std::vector<std::unique_ptr<TestJob>> jobs;
  // All jobs exist before the posters start, so the threads only read the vector. Even i goes to
  // manager 0 and odd i to manager 1, and the log is chosen by the same rule.
  for (int p = 0; p < POSTERS; p++)
    for (int i = 0; i < PER_POSTER; i++)
      jobs.push_back(std::make_unique<TestJob>(p * PER_POSTER + i, &runs[i % 2], nullptr));

  std::vector<std::thread> posters;
  for (int p = 0; p < POSTERS; p++)
    posters.emplace_back(
        [&, p]
        {
          for (int i = 0; i < PER_POSTER; i++)
            EXPECT_TRUE(cpujobs_add_job(mgrs[i % 2], jobs[p * PER_POSTER + i].get(), false, false));
        });
  for (auto &t : posters)
    t.join();
  ASSERT_TRUE(wait_for([&] { return runs[0].size() + runs[1].size() == size_t(POSTERS * PER_POSTER); }));

  for (int m = 0; m < 2; m++)
  {
    // Starting at -1 lets id 0 pass the strict comparison, which also catches an id that ran
    // twice.
    std::vector<int> last(POSTERS, -1);
    for (int id : runs[m].get())
    {
      // The id encodes its poster: 803 is 2 * 400 + 3, so poster 2 queued it as its fourth job, on
      // manager 1. Order is promised only within one poster, as the posters interleave freely.
      const int p = id / PER_POSTER;
      EXPECT_GT(id, last[p]) << "manager " << m;
      last[p] = id;
    }
  }
  cpujobs_term(false, WAIT_LIMIT_MS);
}

TEST_F(JobManagerTest, SyncIndexRunsAndReleasesOnTheCallingThread)
{
  EventLog runs, releases;
  TestJob job(9, &runs, &releases);
  // No waiting is needed: the job has run and been released by the time the call returns, even
  // with need_release left at its default of true.
  EXPECT_TRUE(cpujobs_add_job(CPUJOBS_RUN_SYNC_INDEX, &job));
  EXPECT_EQ(runs.get(), (std::vector<int>{9}));
  EXPECT_EQ(releases.get(), (std::vector<int>{9}));
  EXPECT_FALSE(job.ranOnJobThread.load());
}

TEST_F(JobManagerTest, StopWithFinishQueueRunsTheRest)
{
  const int mgr = cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY);
  EventLog runs, releases;
  std::atomic<bool> gate{false};
  TestJob head(0, &runs, &releases), j1(1, &runs, &releases), j2(2, &runs, &releases);
  head.gate = &gate;
  cpujobs_add_job(mgr, &head);
  ASSERT_TRUE(wait_for([&] { return head.started.load(); }));
  cpujobs_add_job(mgr, &j1);
  cpujobs_add_job(mgr, &j2);
  // The head is still held by its gate, so the stop returns without waiting for the queue, and the
  // manager already reports itself stopped.
  EXPECT_TRUE(cpujobs_stop_job_manager(mgr, true));
  EXPECT_TRUE(cpujobs_is_stopped(mgr));
  EXPECT_FALSE(cpujobs_add_job(mgr, &j1)); // no longer active
  gate = true;
  ASSERT_TRUE(wait_for(
      [&]
      {
        cpujobs_release_done_jobs();
        return releases.size() == 3;
      }));
  EXPECT_EQ(runs.get(), (std::vector<int>{0, 1, 2}));
}

TEST_F(JobManagerTest, StopWithoutFinishLeavesQueuedJobsToBeReleasedUnrun)
{
  const int mgr = cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY);
  EventLog runs, releases;
  std::atomic<bool> gate{false};
  TestJob head(0, &runs, &releases), j1(1, &runs, &releases), j2(2, &runs, &releases, 5);
  head.gate = &gate;
  cpujobs_add_job(mgr, &head);
  ASSERT_TRUE(wait_for([&] { return head.started.load(); }));
  // Queued without need_release, yet its release is expected below, because a job that never ran
  // is released when the stopped manager is recycled.
  cpujobs_add_job(mgr, &j1, false, false);
  cpujobs_add_job(mgr, &j2);
  EXPECT_TRUE(cpujobs_stop_job_manager(mgr, false));
  gate = true;
  // The head finished with its release flag on: it is released with the unrun ones.
  ASSERT_TRUE(wait_for(
      [&]
      {
        cpujobs_release_done_jobs();
        return releases.size() == 3;
      }));
  EXPECT_EQ(runs.get(), (std::vector<int>{0}));
  EXPECT_EQ(releases.get(), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(cpujobs_is_stopped(mgr)); // the slot is free again

  // A manager stopped before it ever had a thread stops at once.
  const int idle = cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY);
  EXPECT_TRUE(cpujobs_stop_job_manager(idle, true));
  // Only the first stop finds the manager active. It still reports stopped afterwards, as no
  // release call has recycled it yet.
  EXPECT_FALSE(cpujobs_stop_job_manager(idle, true));
  EXPECT_TRUE(cpujobs_is_stopped(idle));
}

TEST_F(JobManagerTest, ResetAndRemoveByTagTakeOnlyJobsBehindTheRunningOne)
{
  const int mgr = cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY);
  EventLog runs, releases;
  std::atomic<bool> gate{false};
  TestJob head(0, &runs, &releases, 7), a(1, &runs, &releases, 7), b(2, &runs, &releases, 8), c(3, &runs, &releases, 7),
      d(4, &runs, &releases, 9);
  head.gate = &gate;
  cpujobs_add_job(mgr, &head);
  ASSERT_TRUE(wait_for([&] { return head.started.load(); }));
  for (TestJob *j : {&a, &b, &c, &d})
    cpujobs_add_job(mgr, j);

  // Three jobs carry tag 7, but the head is running and is left alone, so only a and c count. With
  // release set they are released within the call, in queue order.
  EXPECT_EQ(cpujobs_remove_jobs_by_tag(mgr, 7, true), 2);
  EXPECT_EQ(releases.get(), (std::vector<int>{1, 3}));
  EXPECT_FALSE(cpujobs_is_job_queued(mgr, &a));
  EXPECT_TRUE(cpujobs_is_job_queued(mgr, &head));

  // Without release, b and d are only moved to the done list and wait for
  // cpujobs_release_done_jobs.
  cpujobs_reset_job_queue(mgr, false);
  EXPECT_TRUE(cpujobs_is_job_done(mgr, &b));
  EXPECT_TRUE(cpujobs_is_job_done(mgr, &d));
  gate = true;
  ASSERT_TRUE(wait_for([&] { return cpujobs_is_job_done(mgr, &head); }));
  cpujobs_release_done_jobs();
  EXPECT_EQ(runs.get(), (std::vector<int>{0}));
  // 1 and 3 come from the removal by tag, then 2 and 4 in the order the reset moved them, and 0
  // last because the head finished after both.
  EXPECT_EQ(releases.get(), (std::vector<int>{1, 3, 2, 4, 0}));
}

TEST_F(JobManagerTest, BadArgumentsAreRefusedWithoutHarm)
{
  EventLog runs;
  TestJob job(1, &runs, nullptr);
  const int unused = 50;
  // A negative index, a slot without a manager and two larger values; every call has to refuse
  // them without touching the job, which is queued for real further down.
  for (int index : {-1, unused, 4 + 88, 1 << 20})
  {
    EXPECT_FALSE(cpujobs_add_job(index, &job)) << index;
    EXPECT_FALSE(cpujobs_stop_job_manager(index, true)) << index;
    EXPECT_FALSE(cpujobs_is_busy(index)) << index;
    EXPECT_FALSE(cpujobs_is_job_queued(index, &job)) << index;
    EXPECT_FALSE(cpujobs_is_stopped(index)) << index;
    EXPECT_EQ(cpujobs_remove_jobs_by_tag(index, 0, true), 0) << index;
    cpujobs_reset_job_queue(index, true);
  }
  EXPECT_FALSE(cpujobs_create_job_manager_at(-3, STACK));
  EXPECT_FALSE(cpujobs_create_job_manager_at(4 + 88, STACK));

  // An idle time-out too long for milliseconds in 32 bits waits as long as it can.
  const int patient = cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY, "patient", 0, INT_MAX);
  ASSERT_GE(patient, 0);
  TestJob waited(2, &runs, nullptr);
  ASSERT_TRUE(cpujobs_add_job(patient, &waited, false, false));
  ASSERT_TRUE(wait_for([&] { return runs.size() == 1; }));
  // The thread is still there after its job, so the huge time-out did not turn into a tiny one.
  EXPECT_NE(cpujobs_get_thread(patient), pthread_t(0));

  const int mgr = cpujobs_create_job_manager(STACK, DEFAULT_AFFINITY);
  EXPECT_FALSE(cpujobs_add_job(mgr, nullptr));
  // A job still on the done list cannot be linked a second time.
  ASSERT_TRUE(cpujobs_add_job(mgr, &job));
  ASSERT_TRUE(wait_for([&] { return cpujobs_is_job_done(mgr, &job); }));
  EXPECT_FALSE(cpujobs_add_job(mgr, &job));
  cpujobs_term(false, WAIT_LIMIT_MS);
  // One run of the patient manager's job and one of the other: none of the refused adds led to a
  // run.
  EXPECT_EQ(runs.size(), 2u);
}
} // namespace
