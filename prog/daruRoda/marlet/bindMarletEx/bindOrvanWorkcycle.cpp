/*
 * Holds script functions that a VM wants called later, either at its next perform or when a timer
 * runs out. A process-wide registry maps registered VMs to their records, and the module
 * functions, the idle-cycle action and the host entry points reach a record through it. A perform
 * runs the queued calls first, then charges the time since the previous perform to the timers and
 * calls the functions that are due. The script values in a record are counted references, so they
 * must be released while their VM is alive.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanWorkcycle.h"

#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/daruRoda/marlet/sdbind/sdbindHeld.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/instrumentation.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/osApiWrappers/osSleep.h"
#include "prog/engine/osApiWrappers/timeBase.h"
#include "script/stdlib/sdModules.h"
#include "script/vm/svmApi.h"
#include "script/vm/svmHandleAccess.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
using Held = Sdbind::HeldRef;

// One pending timer, with times in seconds. An interval of zero or less marks a timer that fires
// once and is then dropped. The id is unique within its record, since add_timer refuses or
// replaces an equal one.
struct WorkcycleTimer
{
  float interval = 0;
  float remaining = 0;
  Held id;
  Held function;
};

struct VmData
{
  SDVM *vm = nullptr;
  std::string name;
  bool autoRun = false;
  std::vector<Held> deferred;
  std::vector<WorkcycleTimer> timers;
  // Clock reading of the last perform or reset. Zero means none yet: the first perform then only
  // stores the clock, and timers begin to count with the next one.
  int32_t lastCycleTime = 0;

  // Releases every held value (the VM is alive).
  void clear()
  {
    for (Held &h : deferred)
      h.release(vm);
    deferred.clear();
    for (WorkcycleTimer &t : timers)
    {
      t.id.release(vm);
      t.function.release(vm);
    }
    timers.clear();
  }
  void logDestruction() const
  {
    if (!name.empty())
      logmessage(LOGLEVEL_DEBUG, "workcycle VmData::dtor(%p), name = '%s', %d deferred calls, %d timers", this, name.c_str(),
                 int(deferred.size()), int(timers.size()));
  }
};

// Sorted by VM address. Records live on the heap, so a record stays where it is while the
// array grows or shifts under a call that registers another VM.
class Registry
{
public:
  ~Registry()
  {
    // Process exit: the VMs of records still here may be closed. Nothing calls into them;
    // their references are left, only host memory is freed.
    for (auto &entry : entries)
    {
      entry.second->logDestruction();
      if (!entry.second->deferred.empty() || !entry.second->timers.empty())
        logmessage(LOGLEVEL_WARN, "workcycle: VM record '%s' left registered at exit", entry.second->name.c_str());
    }
  }
  VmData *find(SDVM *vm)
  {
    auto it = lower(vm);
    return it != entries.end() && it->first == vm ? it->second.get() : nullptr;
  }
  VmData *findOrAdd(SDVM *vm)
  {
    auto it = lower(vm);
    if (it != entries.end() && it->first == vm)
      return it->second.get();
    auto record = std::make_unique<VmData>();
    record->vm = vm;
    VmData *raw = record.get();
    entries.insert(it, {vm, std::move(record)});
    return raw;
  }
  std::unique_ptr<VmData> remove(SDVM *vm)
  {
    auto it = lower(vm);
    if (it == entries.end() || it->first != vm)
      return nullptr;
    std::unique_ptr<VmData> record = std::move(it->second);
    entries.erase(it);
    return record;
  }
  std::vector<SDVM *> keys() const
  {
    std::vector<SDVM *> out;
    out.reserve(entries.size());
    for (const auto &entry : entries)
      out.push_back(entry.first);
    return out;
  }

private:
  using Entry = std::pair<SDVM *, std::unique_ptr<VmData>>;
  std::vector<Entry>::iterator lower(SDVM *vm)
  {
    return std::lower_bound(entries.begin(), entries.end(), vm, [](const Entry &e, SDVM *key) { return e.first < key; });
  }
  std::vector<Entry> entries;
};

Registry &registry()
{
  static Registry instance;
  return instance;
}

bool idleActionAdded = false;
bindmarlet::WorkcycleClock clockSource = nullptr;

int32_t now_msec()
{
  return clockSource ? clockSource() : get_time_msec();
}

// Called by the defer and timer functions, so the engine gets the action on first use. The flag
// keeps it to one entry for the process, however many VMs there are.
void ensure_idle_action()
{
  if (idleActionAdded)
    return;
  add_idle_cycle_action(bindmarlet::workcycle_idle_cycle_action, nullptr);
  idleActionAdded = true;
}

// Calls a held function with null as `this`; a failure is reported by the binding layer.
void call_held(SDVM *vm, const Held &function)
{
  Sdbind::FunctionRef ref(vm, make_null(), function.handle);
  ref.call();
}

void perform(SDVM *vm)
{
  VmData *record = registry().find(vm);
  if (!record)
    return;
  if (!record->deferred.empty())
  {
    // The queue is moved out before the first call, because a called function may append to
    // record->deferred and so invalidate a loop over it; what it appends waits for the next
    // perform. The function may also drop the record, so the references are released from this
    // local list.
    std::vector<Held> calls = std::move(record->deferred);
    record->deferred.clear();
    for (const Held &h : calls)
      call_held(vm, h);
    for (Held &h : calls)
      h.release(vm);
    // A call may have unregistered the VM.
    record = registry().find(vm);
    if (!record)
      return;
  }
  const int32_t now = now_msec();
  std::vector<Held> due;
  if (record->lastCycleTime != 0 && !record->timers.empty())
  {
    // The clock wraps: the difference as a 32-bit signed count, without signed overflow.
    const int32_t elapsed = int32_t(uint32_t(now) - uint32_t(record->lastCycleTime));
    // Across the wrap, a last reading of 2147483600 and a new one of -2147483600 give 96 ms, so dt
    // is 0.096.
    const float dt = float(elapsed) * 0.001f;
    due.reserve(8);
    for (WorkcycleTimer &t : record->timers)
    {
      t.remaining -= dt;
      if (t.remaining > 0)
        continue;
      // The due list takes its own reference: a one-shot timer is released below before its
      // function is called, and an earlier function may clear a later timer.
      if (t.function.handle.type != SDTYPE_NULL)
        due.push_back(Held::hold(vm, t.function.handle));
      // Overshoot is dropped, not carried over: with an interval of 1 and a dt of 2.5 the function
      // runs once and the timer waits a full second again.
      if (t.interval > 0)
        t.remaining = t.interval;
    }
    for (size_t i = record->timers.size(); i-- > 0;)
    {
      WorkcycleTimer &t = record->timers[i];
      if (t.interval <= 0 && t.remaining <= 0)
      {
        t.id.release(vm);
        t.function.release(vm);
        record->timers.erase(record->timers.begin() + int64_t(i));
      }
    }
  }
  // Stored before the calls, since one of them may unregister the VM; the record is not touched
  // after this point.
  record->lastCycleTime = now;
  for (const Held &h : due)
    call_held(vm, h);
  for (Held &h : due)
    h.release(vm);
}

VmData *calling_record(SDVM *vm)
{
  VmData *record = registry().find(vm);
  if (!record)
    svm_raise_error(vm, "VM is not registered");
  return record;
}

// defer (once false) and deferOnce (true).
int64_t defer_call(SDVM *vm, bool once)
{
  // The count includes `this`: function() has 1 and passes, @(a) a has 2 and is refused, because
  // call_held passes no arguments.
  int64_t params = 0, freeVars = 0;
  svm_get_closure_arity(vm, 2, &params, &freeVars);
  if (params >= 2)
    return svm_raise_error(vm, "Deferred function must not require arguments");
  ensure_idle_action();
  VmData *record = calling_record(vm);
  if (!record)
    return -1;
  tagSDObject function;
  svm_get_handle(vm, 2, &function);
  // Only calls still queued count as duplicates. A batch being performed has already left the
  // queue, so a function may queue itself again with deferOnce.
  if (once)
    for (const Held &h : record->deferred)
      if (svm_handles_equal(vm, &h.handle, &function))
        return 0;
  record->deferred.push_back(Held::hold(vm, function));
  return 0;
}

int64_t native_defer(SDVM *vm)
{
  return defer_call(vm, false);
}

int64_t native_defer_once(SDVM *vm)
{
  return defer_call(vm, true);
}

// Shared body of setTimeout, resetTimeout and setInterval. Stack slot 2 holds the seconds, 3 the
// function and 4 an optional id. The id in use is returned, so the script can pass it to
// clearTimer.
int64_t add_timer(SDVM *vm, bool repeating, bool replace)
{
  ensure_idle_action();
  VmData *record = calling_record(vm);
  if (!record)
    return -1;
  float seconds = 0;
  if (svm_get_type(vm, 2) == SDTYPE_INTEGER)
  {
    int64_t v = 0;
    svm_get_int(vm, 2, &v);
    seconds = float(v);
  }
  else
    svm_get_float(vm, 2, &seconds);
  tagSDObject function, id;
  svm_get_handle(vm, 3, &function);
  // Without an id the function itself serves as one, so setting the same function twice without
  // ids is a duplicate.
  if (svm_get_top(vm) >= 4)
  {
    svm_get_handle(vm, 4, &id);
    if (id.type == SDTYPE_NULL)
      return svm_raise_error(vm, "Cannot use null as timer id");
  }
  else
    id = function;
  WorkcycleTimer *timer = nullptr;
  for (WorkcycleTimer &t : record->timers)
    if (svm_handles_equal(vm, &t.id.handle, &id))
    {
      if (!replace)
        return svm_raise_error(vm, "Duplicate timer id");
      timer = &t;
      break;
    }
  Held newId = Held::hold(vm, id), newFunction = Held::hold(vm, function);
  if (timer)
  {
    timer->id.release(vm);
    timer->function.release(vm);
  }
  else
  {
    record->timers.emplace_back();
    timer = &record->timers.back();
  }
  timer->id = newId;
  timer->function = newFunction;
  timer->interval = repeating ? seconds : 0;
  timer->remaining = seconds;
  svm_push_handle(vm, &id);
  return 1;
}

int64_t native_set_timeout(SDVM *vm)
{
  return add_timer(vm, false, false);
}

int64_t native_reset_timeout(SDVM *vm)
{
  return add_timer(vm, false, true);
}

int64_t native_set_interval(SDVM *vm)
{
  return add_timer(vm, true, false);
}

int64_t native_clear_timer(SDVM *vm)
{
  VmData *record = registry().find(vm);
  if (!record)
    return 0;
  tagSDObject id;
  svm_get_handle(vm, 2, &id);
  for (size_t i = record->timers.size(); i-- > 0;)
    if (svm_handles_equal(vm, &record->timers[i].id.handle, &id))
    {
      // Copied out first, because the erase destroys the entry whose references are released next.
      WorkcycleTimer timer = record->timers[i];
      record->timers.erase(record->timers.begin() + int64_t(i));
      timer.id.release(vm);
      timer.function.release(vm);
      break;
    }
  return 0;
}

void sleep_export(int32_t ms)
{
  sleep_ms(ms);
}
} // namespace

void bindmarlet::workcycle_register_vm(SDVM *vm, bool autoRun, const char *name)
{
  VmData *record = registry().findOrAdd(vm);
  record->autoRun = autoRun;
  record->name = name && *name ? name : "<unknown>";
}

void bindmarlet::workcycle_perform_vm(SDVM *vm)
{
  perform(vm);
}

void bindmarlet::workcycle_reset_time(SDVM *vm)
{
  // Leaves a pause out of the timers: with a last reading of 1000, a reset at 61000 and a perform
  // at 61016, they are charged 0.016 s instead of 60.016 s.
  if (VmData *record = registry().find(vm))
    record->lastCycleTime = now_msec();
}

void bindmarlet::workcycle_clear_vm(SDVM *vm)
{
  if (VmData *record = registry().find(vm))
    record->clear();
}

void bindmarlet::workcycle_unregister_vm(SDVM *vm)
{
  std::unique_ptr<VmData> record = registry().remove(vm);
  if (!record)
    return;
  record->logDestruction();
  record->clear();
}

void bindmarlet::workcycle_idle_cycle_action(void *)
{
  static const uint32_t zoneName = profiler_create_event(__FILE__, __LINE__, 0, "sd_cycle_actions", 0);
  ProfilerScopedEvent zone(zoneName);
  // A called function may register or unregister VMs: walk a snapshot of the keys and look
  // each record up again.
  for (SDVM *vm : registry().keys())
    if (VmData *record = registry().find(vm); record && record->autoRun)
      perform(vm);
}

void bindmarlet::workcycle_set_clock(WorkcycleClock clock)
{
  clockSource = clock;
}

void bindmarlet::bind_orvan_workcycle(SdModules *modules, bool autoRun, const char *name)
{
  SDVM *vm = modules->getVM();
  Sdbind::TableObject exports(vm);
  exports.bindNativeClosure("defer", native_defer, 2, ".c", nullptr);
  exports.bindNativeClosure("deferOnce", native_defer_once, 2, ".c", nullptr);
  exports.bindNativeClosure("setTimeout", native_set_timeout, -3, ".nc", nullptr);
  exports.bindNativeClosure("resetTimeout", native_reset_timeout, -3, ".nc", nullptr);
  exports.bindNativeClosure("setInterval", native_set_interval, -3, ".nc", nullptr);
  exports.bindNativeClosure("clearTimer", native_clear_timer, 2, nullptr, nullptr);
  Sdbind::bind_function(exports, "sleep", sleep_export, 2);
  modules->addNativeModule("orvan.workcycle", exports);
  const bool *mainFlag = main_thread_flag();
  if (mainFlag && *mainFlag)
    workcycle_register_vm(vm, autoRun, name);
  else
  {
    // The caller's name may be gone when the action runs, so its text is copied. Null becomes an
    // empty string, and registration turns both into "<unknown>".
    std::string copy = name ? name : "";
    post_delayed_action(make_delayed_action([vm, autoRun, copy]() { workcycle_register_vm(vm, autoRun, copy.c_str()); }));
  }
}
