// CPU job managers: worker threads, each with a queue of jobs, for spreading work
// over the processor's cores; finished jobs are released on the main thread.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "prog/engine/osApiWrappers/cpuJobs.h"

// One unit of work for a job manager. The virtual slot order (destructor pair,
// doJob, releaseJob, getJobTag, getJobName) is part of the contract.
class CpuJob
{
public:
  CpuJob *next = nullptr; // queue link, owned by the manager while queued
  uint32_t profDesc = 0;  // instrumentation description, created on first run
  int needRelease = 0;    // keep on the done list until released

  virtual ~CpuJob() = default;
  // Runs on the manager's thread.
  virtual void doJob() = 0;
  // Runs on the thread that releases done jobs (the main thread).
  virtual void releaseJob() {}
  virtual unsigned getJobTag() { return 0; }
  virtual const char *getJobName(bool &dynamic) const
  {
    dynamic = false;
    return "CpuJob";
  }
};

// Adding a job with this index runs it at once on the calling thread.
inline constexpr int CPUJOBS_RUN_SYNC_INDEX = 0x7fffffff;

// Once; a core count of 0 or less means the number of online processors. With
// reserve_first_slots, create_job_manager leaves slots below the core count to
// cpujobs_create_job_manager_at.
void cpujobs_init(int core_count = -1, bool reserve_first_slots = false);
bool cpujobs_is_inited();

// A manager without a thread yet (it starts with the first job); answers its index
// or -1. An all-bits affinity mask picks the default one; idle_timeout_sec 0 keeps
// the thread waiting without limit.
int cpujobs_create_job_manager(int stack_size, uint64_t affinity, const char *name = nullptr, int priority = 0,
                               int idle_timeout_sec = 0);
// Creates the manager at `index` and starts its thread; for an occupied slot answers
// whether it is active with at least the stack asked for.
bool cpujobs_create_job_manager_at(int index, int stack_size, const char *name = nullptr, int priority = 0);

// Queues the job at the end (or right behind the running job with put_first).
// Without need_release the job must not be referenced once done; with it the job
// stays on the done list until cpujobs_release_done_jobs. False for a manager that
// is not active, or for a job this manager still holds unreleased.
bool cpujobs_add_job(int index, CpuJob *job, bool put_first = false, bool need_release = true);

// Answers whether the manager was active. finish_queue lets the queued jobs run
// first; otherwise the thread stops after the current job.
bool cpujobs_stop_job_manager(int index, bool finish_queue);
// Stops every manager and waits up to wait_rounds rounds of 1 ms for them.
void cpujobs_term(bool abort, int wait_rounds = 1000);

// Main thread: releases done jobs, and recycles stopped managers (their unrun jobs
// are released without running).
void cpujobs_release_done_jobs();
// Moves the jobs queued behind the running one to the done list.
void cpujobs_reset_job_queue(int index, bool release);
int cpujobs_remove_jobs_by_tag(int index, unsigned tag, bool release);

bool cpujobs_is_busy(int index);
bool cpujobs_is_job_queued(int index, const CpuJob *job);
bool cpujobs_is_job_done(int index, const CpuJob *job);
pthread_t cpujobs_get_thread(int index); // 0 when no thread runs
bool cpujobs_is_job_manager_thread();
bool cpujobs_is_stopped(int index);

void job_init_description(CpuJob *job, const char *name, bool dynamic);
