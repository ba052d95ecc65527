// The per-machine reactive graph: registration, the deferred update in topological order,
// subscriber calls under their limits, full recalculation, shutdown, statistics and the
// Computed block pool.
#include "prog/daruRoda/marlet/frp/frpGraph.h"

#include "prog/engine/log/fatal.h"
#include "prog/engine/log/instrumentation.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/timeBase.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/vm/svmHandleAccess.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

namespace sdfrp
{
namespace
{
// The registry key of a machine's graph: the address of this marker.
const char GRAPH_REGISTRY_MARKER[4] = {'F', 'R', 'P', 'G'};

// Checked with "more than", so a queue of exactly 200 calls is still delivered, while 201 makes
// callSubscribers dump and drop the whole queue.
constexpr size_t MAX_SUBSCRIBERS_QUEUE = 200;
// Counted over every batch delivered until the outermost trigger ends. With batches of 150 calls,
// the 14th brings the count to 2100 and stops the delivery.
constexpr int32_t MAX_SUBSCRIBER_CALLS = 2000;
// Block indices and the end marker of a page's free list are 16-bit. At this cap the largest index
// is 32767 and the end marker 32768, and both fit.
constexpr uint32_t MAX_POOL_PAGE_BLOCKS = 32768;
// A release hook that makes an observable on every release would restart the shutdown
// forever; past these counts the exit goes on with an error line.
constexpr int MAX_SHUTDOWN_PASSES = 64;
constexpr int MAX_SHUTDOWN_COLLECTIONS = 64;

constexpr char TRIGGERED_WHILE_PROPAGATING[] = "Triggered while propagating changes - possibly a circular reference";

SpinLock graphsLock; // guards allGraphsList
// The list is built on first use, so a graph can register itself whatever the order of static
// initialization. Callers hold graphsLock while they use the reference.
std::vector<FrpGraph *> &allGraphsList()
{
  static std::vector<FrpGraph *> list;
  return list;
}

// Keeps the earliest message: once errorText holds something, later failures leave it alone, so
// the reported text names the first thing that went wrong.
void set_first_error(std::string &errorText, const std::string &text)
{
  if (errorText.empty())
    errorText = text;
}

// The result is narrowed to 32 bits, which hold about 35 minutes of microseconds.
int32_t elapsed_usec(int64_t start)
{
  return int32_t(ref_ticks_to_usec(ref_ticks_elapsed(start)));
}

// "name (source:line)" of a held function, or "<unknown>".
std::string function_text(const Sdbind::FunctionRef &function)
{
  // Both a function without a VM and a negative result from the query give "<unknown>", so callers
  // can print the text without checking the function first.
  HandleFunctionInfo info{};
  if (!function.getVM() || svm_get_handle_function_info(function.getClosure().getHandle(), &info) < 0)
    return "<unknown>";
  return format_message("%s (%s:%d)", info.name ? info.name : "", info.source ? info.source : "", int(info.line));
}
} // namespace

// printf into a string: the graph's and the observables' messages.
std::string format_message(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  // The first vsnprintf call uses up the argument list it is given, so the measuring pass works on
  // a copy and the writing pass on the original.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // A negative length, meaning a formatting error, becomes an empty string. For "%d" with 42 the
  // measured length is 2, and the second call gets a size of 3: two digits plus the terminator,
  // which lands on the string's own.
  std::string out(size_t(n > 0 ? n : 0), '\0');
  vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

bool warnOnDeprecatedMethods = false;

// Logs the text together with the script call stack when the VM can format one, and with a "no
// stack" note otherwise. It only logs; raise_frp_error is the one that hands the error to the
// script.
void report_frp_error(SDVM *vm, const char *text)
{
  if (vm && svmstd_format_call_stack(vm) >= 0)
  {
    const char *stack = "";
    svm_get_string(vm, -1, &stack);
    logerr("[frp:error] %s\n%s", text, stack ? stack : "");
    // The formatted stack is a string on the VM's stack, so it is popped only after the log line
    // has read it.
    svm_pop(vm, 1);
    return;
  }
  logerr("[frp:error] %s (no stack)", text);
}

int64_t raise_frp_error(SDVM *vm, const char *text)
{
  return svm_raise_error(vm, text);
}

// Registers the graph in two places: in the VM's registry table, where get() finds it from the VM
// alone, and in the process-wide list that allGraphs() copies. A page size of 0 becomes 1, because
// a page without blocks could not serve an allocation.
FrpGraph::FrpGraph(SDVM *vm, const char *graphName, uint16_t blocksPerPage)
    : blockSize(uint32_t(sizeof(ComputedValue))), computedBlocksPerPage(blocksPerPage ? blocksPerPage : 1), vm(vm)
{
  spinlock_init(&observablesLock);
  if (graphName)
    name = graphName;
  allObservables.max_load_factor(1.0f);
  // The lookup has to come before the slot is written below, otherwise it would find this very
  // graph.
  if (get(vm))
    fatal_error_printf("Only one FRP graph per VM is allowed");
  // The slot is written with the table at -3, the marker's address as key at -2 and the graph as
  // value at -1. The pop then removes the table that is left.
  svm_push_registry_table(vm);
  svm_push_user_pointer(vm, const_cast<char *>(GRAPH_REGISTRY_MARKER));
  svm_push_user_pointer(vm, this);
  svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  spinlock_acquire(&graphsLock);
  allGraphsList().push_back(this);
  spinlock_release(&graphsLock);
}

FrpGraph::~FrpGraph()
{
  spinlock_acquire(&graphsLock);
  std::vector<FrpGraph *> &list = allGraphsList();
  auto found = std::find(list.begin(), list.end(), this);
  // The last entry overwrites the removed one, so removal moves no other entries but does not keep
  // the list in creation order.
  if (found != list.end())
  {
    *found = list.back();
    list.pop_back();
  }
  spinlock_release(&graphsLock);
  stubObservableClasses.clear();
  // The pages are released as raw memory and no ComputedValue destructor runs here, so the
  // Computeds must be gone before the graph is.
  for (PoolPage &page : poolPages)
    free(page.blocks);
}

// Finds the graph through the registry slot keyed by the marker's address. A null VM, an absent
// slot or a value of another type gives null.
FrpGraph *FrpGraph::get(SDVM *vm)
{
  if (!vm)
    return nullptr;
  int64_t top = svm_get_top(vm);
  svm_push_registry_table(vm);
  svm_push_user_pointer(vm, const_cast<char *>(GRAPH_REGISTRY_MARKER));
  void *pointer = nullptr;
  if (svm_get_slot_raw(vm, -2) >= 0 && svm_get_type(vm, -1) == SDTYPE_USERPOINTER)
    svm_get_user_pointer(vm, -1, &pointer);
  // The lookup leaves a different number of values on the stack when it fails than when it
  // succeeds, so the saved top is restored instead of popping a fixed count.
  svm_set_top(vm, top);
  return static_cast<FrpGraph *>(pointer);
}

// Returns a copy so the caller can walk it without holding the lock. The copy does not keep the
// graphs alive.
std::vector<FrpGraph *> FrpGraph::allGraphs()
{
  spinlock_acquire(&graphsLock);
  std::vector<FrpGraph *> copy = allGraphsList();
  spinlock_release(&graphsLock);
  return copy;
}

void FrpGraph::setName(const char *text)
{
  name = text ? text : "";
}

// Membership is a bit kept in the observable itself, which makes contains() and the duplicate
// check here independent of the set's size. The bit and the items vector must therefore change
// together.
void ObservableSet::insert(BaseObservable *observable)
{
  if (observable->has(bit))
    return;
  observable->set(bit);
  // Comparing with the last item is enough to notice when address order breaks. Adding addresses
  // 0x10, 0x30, 0x20 clears the flag at the third, and the sort waits until ordered() is called.
  if (!items.empty() && items.back() > observable)
    sorted = false;
  items.push_back(observable);
}

void ObservableSet::erase(BaseObservable *observable)
{
  if (!observable->has(bit))
    return;
  observable->clear(bit);
  // Closing the gap by shifting keeps the remaining items in their order, so the sorted flag stays
  // valid.
  auto at = std::find(items.begin(), items.end(), observable);
  if (at != items.end())
    items.erase(at);
}

bool ObservableSet::contains(const BaseObservable *observable) const
{
  return observable->has(bit);
}

// Sorts by address only if an insertion broke the order. The reference is to the set's own
// storage, so a caller that may change the set while walking needs a copy.
const std::vector<BaseObservable *> &ObservableSet::ordered()
{
  if (!sorted)
    std::sort(items.begin(), items.end());
  sorted = true;
  return items;
}

// Empties the set and hands over its items in address order. The bits are cleared as well, so the
// same observables can be inserted again while the caller still walks the result.
std::vector<BaseObservable *> ObservableSet::take()
{
  ordered();
  std::vector<BaseObservable *> out;
  out.swap(items);
  for (BaseObservable *observable : out)
    observable->clear(bit);
  return out;
}

// The lock covers only the registry set. The change flag and the topological order are touched
// after it is released.
void FrpGraph::addObservable(BaseObservable *observable)
{
  spinlock_acquire(&observablesLock);
  allObservables.insert(observable);
  spinlock_release(&observablesLock);
  // shutdown() and recalcAllComputedValues() reset this flag and watch it to learn that their walk
  // has become outdated.
  graphChanged = true;
  onGraphChanged();
}

void FrpGraph::removeObservable(BaseObservable *observable)
{
  spinlock_acquire(&observablesLock);
  allObservables.erase(observable);
  spinlock_release(&observablesLock);
  graphChanged = true;
  onGraphChanged();
  observable->clear(OBS_PENDING_NOTIFY);
  notifyList.erase(observable);
  deferredSet.erase(observable);
}

// Appends to the intrusive list that runs through the Computeds themselves. The conditional picks
// which pointer to write: the old tail's next link, or the head when the list is empty.
void FrpGraph::linkComputed(ComputedValue *computed)
{
  computed->listPrev = computedTail;
  computed->listNext = nullptr;
  (computedTail ? computedTail->listNext : computedHead) = computed;
  computedTail = computed;
}

void FrpGraph::unlinkComputed(ComputedValue *computed)
{
  (computed->listPrev ? computed->listPrev->listNext : computedHead) = computed->listNext;
  (computed->listNext ? computed->listNext->listPrev : computedTail) = computed->listPrev;
  computed->listPrev = computed->listNext = nullptr;
  // onGraphChanged describes currentRecalc in its message, so the pointer must not outlive the
  // Computed.
  if (currentRecalc == computed)
    currentRecalc = nullptr;
  // Released during a recalculation pass: the order must not be walked past it.
  for (ComputedValue *other : topoOrder)
    other->clear(OBS_SORTED);
  // An empty order is the signal for runRecalcPass to stop and for the next updateDeferred to sort
  // again.
  topoOrder.clear();
}

// Drops the topological order after any registration or removal. During a recalculation it also
// reports the change as an error, but the order is dropped all the same.
void FrpGraph::onGraphChanged()
{
  if (recalcDepth > 0)
  {
    std::string text = currentRecalc
                           ? format_message("FRP graph %p changed during recalc of %s\nMove side-effects to subscriber",
                                            static_cast<void *>(this), currentRecalc->describe().c_str())
                           : format_message("FRP graph %p changed during graph computation\nMove side-effects to subscriber",
                                            static_cast<void *>(this));
    report_frp_error(vm, text.c_str());
  }
  // The walks over topoOrder notice the emptied order and stop: a Computed released here
  // must not be reached through a stale copy.
  for (ComputedValue *computed : topoOrder)
    computed->clear(OBS_SORTED);
  topoOrder.clear();
}

// The call count is reset only when the outermost trigger ends, so subscribers that trigger each
// other in nested calls share one limit.
void FrpGraph::leaveTrigger()
{
  if (triggerDepth > 0)
    triggerDepth--;
  if (triggerDepth == 0)
    subscriberCallsCount = 0;
}

// Selects a Computed for the coming passes. updateDeferred clears the mark on every Computed
// before it delivers to subscribers, so a mark found here points to an update inside another one.
bool FrpGraph::markForDeferred(ComputedValue *computed, std::string &errorText)
{
  if (computed->has(OBS_MARKED))
  {
    set_first_error(errorText, "Computed is already marked, recursive call?");
    return false;
  }
  // An immediate Computed is recalculated by its sources' triggers, except when it was
  // invalidated while still deferred and switched to immediate since: no trigger comes for
  // it then, so the deferred update takes it too instead of leaving it stale.
  if (computed->has(OBS_USED) &&
      (computed->has(OBS_INVALID) ||
       (!computed->has(OBS_IMMEDIATE) && computed->has(OBS_MAYBE_STALE) && computed->has(OBS_PENDING_NOTIFY))))
    computed->set(OBS_MARKED);
  return true;
}

// Sorts the Computeds so that each comes after all Computeds it reads, and marks the ones to
// recalculate on the same walk. Those without a Computed among their sources start the order, and
// the second loop appends their dependents as they become ready.
bool FrpGraph::buildTopoOrder(std::string &errorText, int &markedCount)
{
  profiler_annotate("frp_topo_sort");
  bool ok = true;
  if (topoOrder.capacity() < allObservables.size() / 2)
    topoOrder.reserve(allObservables.size() / 2);
  size_t counted = 0;
  for (ComputedValue *computed = computedHead; computed; computed = computed->listNext)
  {
    counted++;
    if (!markForDeferred(computed, errorText))
      ok = false;
    if (computed->has(OBS_MARKED))
      markedCount++;
    // From here on OBS_SORTED means "already in topoOrder". It is set first and taken back below
    // when a source is itself a Computed.
    computed->set(OBS_SORTED);
    bool fromComputed = false;
    for (const ComputedSource &source : computed->getSourceList())
      if (source.observable && source.observable->isComputed())
        fromComputed = true;
    if (fromComputed)
      computed->clear(OBS_SORTED);
    else
      topoOrder.push_back(computed);
  }
  // The vector grows while it is walked, so the bound is read anew each time. Say B reads A, and C
  // reads A and B. If A's watchers list C first, C is not ready and is skipped; B is appended, and
  // C follows when B's own watchers are visited.
  for (size_t i = 0; i < topoOrder.size(); i++)
  {
    // A copy: appending may move the vector's storage.
    std::vector<IStateWatcher *> watchers = topoOrder[i]->getWatchers();
    for (IStateWatcher *watcher : watchers)
    {
      // A watcher that is not a Computed gives null here and has no place in the order.
      BaseObservable *next = watcher->getComputed();
      if (!next || next->has(OBS_SORTED))
        continue;
      ComputedValue *computed = next->asComputed();
      bool ready = true;
      for (const ComputedSource &source : computed->getSourceList())
        if (source.observable && source.observable->isComputed() && !source.observable->has(OBS_SORTED))
          ready = false;
      if (!ready)
        continue;
      computed->set(OBS_SORTED);
      topoOrder.push_back(computed);
    }
  }
  // A Computed in a cycle waits for a source that waits for it, so it is never appended. Fewer
  // sorted than counted entries therefore proves a loop, and whatever lacks the bit is in the loop
  // or depends on it.
  if (topoOrder.size() < counted)
  {
    set_first_error(errorText, "Error: loops in FRP graph");
    for (ComputedValue *computed = computedHead; computed; computed = computed->listNext)
      if (!computed->has(OBS_SORTED))
        logdbg("part of loop: %s", computed->describe().c_str());
    ok = false;
  }
  return ok;
}

// Runs all trigger begins in topological order, then the matching ends in the same order. The
// first failure is kept in errorText and the remaining Computeds are still processed.
void FrpGraph::runRecalcPass(std::string &errorText)
{
  // A Computed function may create or release observables: onGraphChanged then empties
  // topoOrder, and each walk ends there instead of touching a freed Computed.
  std::vector<ComputedValue *> order = topoOrder;
  for (ComputedValue *computed : order)
  {
    // This tests the member, not the local copy: the member is emptied as soon as the graph
    // changes, and the pointers in the copy can then no longer be relied on.
    if (topoOrder.empty())
      return;
    computed->clear(OBS_TRIGGER_DONE);
  }
  std::vector<ComputedValue *> begun;
  for (ComputedValue *computed : order)
  {
    if (topoOrder.empty())
      break;
    if (computed->has(OBS_MARKED))
    {
      // Recorded before the begin is tried, so a Computed whose begin fails still gets its end
      // call.
      begun.push_back(computed);
      if (!computed->onTriggerBegin())
        set_first_error(errorText, "Graph update failed (trigger begin)");
    }
  }
  // Every begun Computed holds its script instance until its end runs, so the ends below
  // reach live objects even when the order was emptied meanwhile.
  for (ComputedValue *computed : begun)
    if (!computed->onTriggerEnd(true))
      set_first_error(errorText, "Graph update failed (trigger end)");
}

// Delivers all deferred changes at once: the deferred roots move to the notify list, outside
// watchers are told, affected Computeds are marked and recalculated, and subscribers run last.
// Errors do not cut the sequence short; the first is kept and the result becomes false.
bool FrpGraph::updateDeferred(std::string &errorText)
{
  profiler_annotate("frp_update_deferred");
  enterTrigger();
  int64_t start = ref_time_ticks();
  bool result = true;
  // Entries still waiting here mean that the update was started in the middle of another
  // propagation. They go back to the deferred set and are handled by this update, but the caller
  // gets an error.
  if (!notifyList.empty())
  {
    logdbg(TRIGGERED_WHILE_PROPAGATING);
    logdbg("Notify queue (%d items):", int(notifyList.size()));
    for (BaseObservable *observable : notifyList.ordered())
      logdbg("  * %s", observable->describe().c_str());
    for (BaseObservable *observable : notifyList.take())
      deferredSet.insert(observable);
    set_first_error(errorText, TRIGGERED_WHILE_PROPAGATING);
    result = false;
  }
  for (BaseObservable *root : deferredSet.take())
    notifyList.insert(root);

  int marked = 0;
  // After a graph change the order is empty and is rebuilt, which also does the marking. Otherwise
  // the old order still holds and only the marks are set.
  if (topoOrder.empty() && computedHead)
  {
    if (!buildTopoOrder(errorText, marked))
      result = false;
  }
  else
  {
    for (ComputedValue *computed = computedHead; computed; computed = computed->listNext)
    {
      if (!markForDeferred(computed, errorText))
        result = false;
      if (computed->has(OBS_MARKED))
        marked++;
    }
  }

  // ordered() returns the set's own vector, and the watchers called below may change the set, so
  // the walk uses a copy.
  std::vector<BaseObservable *> roots = notifyList.ordered();
  for (BaseObservable *root : roots)
  {
    if (!notifyList.contains(root))
      continue; // released by an outside watcher
    root->set(OBS_PENDING_NOTIFY | OBS_NOTIFYING_WATCHERS);
    if (root->isComputed() && root->has(OBS_INVALID | OBS_MAYBE_STALE))
      root->set(OBS_MARKED);
    std::vector<IStateWatcher *> watchers = root->getWatchers();
    // Only watchers that are not Computeds are told here. Computeds are reached through the marks
    // and the recalculation passes.
    for (IStateWatcher *watcher : watchers)
      if (!watcher->getComputed() && !watcher->onSourceObservableChanged())
      {
        set_first_error(errorText, "Error notifying watchers (deferred)");
        result = false;
      }
    root->clear(OBS_NOTIFYING_WATCHERS);
  }

  // Spreads the marks to dependents. Since a Computed stands before everything that reads it, one
  // forward sweep reaches chains of any length.
  for (ComputedValue *computed : topoOrder)
    if (computed->has(OBS_MARKED))
      for (IStateWatcher *watcher : computed->getWatchers())
        if (BaseObservable *next = watcher->getComputed())
          next->set(OBS_MARKED);
  // Spreads the marks back to sources, for which one reverse sweep is enough. If C reads B and D
  // and only B was marked, the forward sweep marks C and this one marks D.
  for (auto it = topoOrder.rbegin(); it != topoOrder.rend(); ++it)
    if ((*it)->has(OBS_MARKED))
      for (const ComputedSource &source : (*it)->getSourceList())
        if (source.observable && source.observable->isComputed())
          source.observable->set(OBS_MARKED);

  enterRecalc();
  recalcCount = 0;
  repeatPassRequested = false;
  // A separate string, because errorText may already hold an earlier message and could not show
  // whether the passes themselves failed.
  std::string passError;
  runRecalcPass(passError);
  // One repeat is granted when something asks for it during the first pass. A request during the
  // second is reported as looping, so an update makes at most two passes.
  if (repeatPassRequested)
  {
    repeatPassRequested = false;
    runRecalcPass(passError);
    if (repeatPassRequested)
    {
      repeatPassRequested = false;
      set_first_error(passError, "MAX_RECALC_ITERATIONS reached, looping?");
    }
  }
  if (!passError.empty())
  {
    set_first_error(errorText, passError);
    result = false;
  }
  // Every Computed, not only those of the order: a graph change during the passes emptied
  // the order, and a bit left behind would fail the next update.
  for (ComputedValue *computed = computedHead; computed; computed = computed->listNext)
    computed->clear(OBS_MARKED | OBS_SORTED);
  // Must come before the subscribers run: they are the place where the graph may be changed, and
  // onGraphChanged would otherwise report their changes as errors.
  leaveRecalc();

  // callSubscribers overwrites the string it is given, so it gets its own and the first error in
  // errorText survives.
  std::string notifyError;
  if (!callSubscribers(nullptr, notifyError))
  {
    set_first_error(errorText, notifyError);
    result = false;
  }
  // Left only after the delivery, so that the limit on subscriber calls applies to it.
  leaveTrigger();
  usecUpdateDeferred += elapsed_usec(start);
  return result;
}

void FrpGraph::dumpQueue(const std::vector<SubscriberCall> &queue)
{
  logdbg("[FRP] subscribers queue dump (%d functions):", int(queue.size()));
  for (const SubscriberCall &call : queue)
  {
    Sdbind::StringArg text = call.value.toStringArg();
    HandleFunctionInfo info{};
    if (call.function.getVM() && svm_get_handle_function_info(call.function.getClosure().getHandle(), &info) >= 0)
      logdbg("* %s (%s:%d), value = %s", info.name ? info.name : "", info.source ? info.source : "", int(info.line),
             text.chars ? text.chars : "");
    else
      logdbg("* <unknown>, value = %s", text.chars ? text.chars : "");
  }
}

// Queues the calls of the given observable, if any, and of everything on the notify list, then
// runs batches until no new calls appear. Calls made from inside a subscriber only add to the
// queue.
bool FrpGraph::callSubscribers(BaseObservable *triggered, std::string &errorText)
{
  if (triggered)
  {
    // Its subscribers are served now, so the next deferred update must not take it as a root
    // again.
    deferredSet.erase(triggered);
    triggered->enqueueSubscribers(subscriberQueue);
    triggered->clear(OBS_PENDING_NOTIFY);
  }
  std::vector<BaseObservable *> pending = notifyList.take();
  for (BaseObservable *observable : pending)
  {
    observable->enqueueSubscribers(subscriberQueue);
    observable->clear(OBS_PENDING_NOTIFY);
  }
  // Checked before the test for a running delivery, so calls queued from inside a subscriber are
  // limited too.
  if (subscriberQueue.size() > MAX_SUBSCRIBERS_QUEUE)
  {
    errorText = format_message("Max subscribers queue length exceeded (current size = %d), see log for details",
                               int(subscriberQueue.size()));
    dumpQueue(subscriberQueue);
    subscriberQueue.clear();
    return false;
  }
  // A filled callingQueue marks a delivery in progress further up the call stack. The new calls
  // stay queued and the outer loop runs them after its current batch, so true here does not mean
  // that they have run.
  if (!callingQueue.empty())
    return true;
  bool result = true;
  int64_t start = ref_time_ticks();
  while (!subscriberQueue.empty())
  {
    // callingQueue is empty at this point, so the swap leaves subscriberQueue empty to collect the
    // calls made by this batch.
    subscriberQueue.swap(callingQueue);
    subscriberCallsCount += int32_t(callingQueue.size());
    if (triggerDepth > 0 && subscriberCallsCount > MAX_SUBSCRIBER_CALLS)
    {
      errorText = format_message("Subscribers calls count exceeded (%d), see log for details", int(subscriberCallsCount));
      dumpQueue(callingQueue);
      dumpQueue(subscriberQueue);
      callingQueue.clear();
      subscriberQueue.clear();
      result = false;
      break;
    }
    for (size_t i = 0; i < callingQueue.size(); i++)
    {
      // The call may queue more calls (into subscriberQueue), never into this batch.
      const SubscriberCall &call = callingQueue[i];
      inValidatedSubscriber = call.validate ? subscriberValidation : false;
      SDVM *callVm = call.function.getVM();
      bool ok = false;
      if (callVm)
      {
        int64_t top = svm_get_top(callVm);
        call.function.getClosure().push();
        // The null stands for `this`, and the value follows as the only real argument; hence the
        // parameter count of 2 in the call.
        svm_push_null(callVm);
        call.value.push(callVm);
        if (call.value.getVM() == nullptr)
          svm_push_null(callVm);
        ok = svm_call_closure(callVm, 2, false, true) >= 0;
        // Restoring the top removes the closure and whatever the call left, whether it succeeded
        // or failed.
        svm_set_top(callVm, top);
        if (!ok)
          const_cast<Sdbind::FunctionRef &>(call.function).reportCallError();
      }
      // A failed call, or a function without a VM, does not stop the batch. The text is
      // overwritten each time, so the caller sees the last failure while each failed call on a VM
      // is reported as it happens.
      if (!ok)
      {
        errorText = format_message("Subscriber function call failed (%s)", function_text(call.function).c_str());
        result = false;
      }
    }
    // Has to be emptied before the loop goes on, both for the next swap and because a filled queue
    // would make later calls believe a delivery is still running.
    callingQueue.clear();
    inValidatedSubscriber = false;
  }
  usecSubscribers += elapsed_usec(start);
  return result;
}

// Invalidates every Computed, then triggers the first source of each one that is still invalid.
// Computeds without sources are passed over, and a failed trigger is logged without ending the
// walk.
void FrpGraph::recalcAllComputedValues()
{
  for (ComputedValue *computed = computedHead; computed; computed = computed->listNext)
    computed->invalidate();
  bool restart = true;
  while (restart)
  {
    restart = false;
    graphChanged = false;
    for (ComputedValue *computed = computedHead; computed; computed = computed->listNext)
    {
      if (computed->has(OBS_INVALID) && !computed->getSourceList().empty())
      {
        std::string error;
        if (!computed->getSourceList().front().observable->triggerRoot(error, true))
          logerr("recalcAllComputedValues(): trigger failed: %s", error.c_str());
      }
      // The trigger may have released the Computed the walk stands on, so its next link must not
      // be read. The walk starts again from the head, and entries no longer invalid are skipped.
      if (graphChanged)
      {
        restart = true;
        break;
      }
    }
  }
}

// Shuts the observables down, starting over whenever this changes the graph, then collects garbage
// until a collection releases no more of them. Both loops are capped, and reaching a cap logs an
// error and goes on.
void FrpGraph::shutdown(bool isClosingVm)
{
  int startMsec = get_time_msec();
  logdbg("@#@ [FRP] graph shutdown (is_closing_vm = %d): %d observables total", isClosingVm ? 1 : 0, int(allObservables.size()));
  stubObservableClasses.clear();
  // Script objects given up by the observables are held here, so they are let go at the chosen
  // points below and not in the middle of an observable's shutdown.
  std::vector<Sdbind::Object> released;
  int passes = 0, cleared = 0;
  for (;;)
  {
    if (passes == MAX_SHUTDOWN_PASSES)
    {
      logerr("[FRP] shutdown: graph still changing after %d restarts, giving up", passes);
      break;
    }
    passes++;
    graphChanged = false;
    bool restarted = false;
    // Shutting an observable down can change allObservables, which would invalidate an iterator
    // into it, so the walk goes over a copy.
    std::vector<BaseObservable *> snapshot(allObservables.begin(), allObservables.end());
    for (BaseObservable *observable : snapshot)
    {
      // The snapshot may hold observables released by an earlier call of this walk.
      if (graphChanged)
        break;
      observable->onGraphShutdown(isClosingVm, released);
      if (graphChanged)
        break;
    }
    if (!graphChanged)
      break;
    restarted = true;
    logdbg("[FRP] shutdown cp#1: restart, cleared %d objects", int(released.size()));
    released.clear();
    cleared += int(svm_collect_garbage(vm));
    (void)restarted;
  }
  cleared += int(released.size());
  released.clear();
  logdbg("[FRP] shutdown cp#2 allObservables.size() = %d, %d script objects cleared, %d restarts performed",
         int(allObservables.size()), cleared, passes);
  int iteration = 0;
  do
  {
    if (iteration == MAX_SHUTDOWN_COLLECTIONS)
    {
      logerr("[FRP] shutdown: observables still released after %d collections, giving up", iteration);
      break;
    }
    logdbg("[FRP] collecting garbage, iter = %d, allObservables.size() = %d", iteration, int(allObservables.size()));
    // Reset before each collection, so that the loop condition reflects this collection alone.
    // Releasing one observable can make others unreachable, which is why a collection that changed
    // the graph is followed by another.
    graphChanged = false;
    svm_collect_garbage(vm);
    iteration++;
  } while (graphChanged);
  logdbg("[FRP] shutdown finished in %d ms, allObservables.size() = %d, %d script objects cleared total",
         get_time_msec() - startMsec, int(allObservables.size()), cleared);
}

// Computeds and other observables are counted apart. An observable that is not a Computed counts
// as unused only when it has neither subscriptions nor watchers, so those are a subset of the
// unsubscribed ones.
FrpGraphStats FrpGraph::gatherStats()
{
  FrpGraphStats stats;
  for (BaseObservable *observable : allObservables)
  {
    if (observable->isComputed())
    {
      stats.computedTotal++;
      if (!observable->has(OBS_USED))
        stats.computedUnused++;
      if (observable->subscriptionCount() == 0)
        stats.computedUnsubscribed++;
      continue;
    }
    stats.watchedTotal++;
    if (observable->subscriptionCount() == 0)
    {
      stats.watchedUnsubscribed++;
      if (observable->getWatchers().empty())
        stats.watchedUnused++;
    }
  }
  return stats;
}

// Returns false when an observable is found among the objects that only unreachable references
// kept alive. If the VM cannot produce the list, the result is true.
bool FrpGraph::checkUnreachable()
{
  int64_t top = svm_get_top(vm);
  if (svm_resurrect_unreachable(vm) < 0)
  {
    svm_set_top(vm, top);
    return true;
  }
  int64_t count = svm_get_size(vm, -1);
  if (count > 0)
    logdbg("[FRP] %d unreachable items", int(count));
  else
    logdbg("[FRP] no unreachable items");
  bool clean = true;
  Sdbind::Object items = Sdbind::Object::fromStack(vm, -1);
  for (int64_t i = 0; i < count; i++)
  {
    Sdbind::Object item = items.getSlotAt(i);
    item.push();
    // The instance is read from the stack top, so the item is pushed for the lookup and popped
    // right after it. Items that are not observables give null and are skipped.
    BaseObservable *observable = Sdbind::ClassType<BaseObservable>::getInstance(vm, -1, true);
    svm_pop(vm, 1);
    if (!observable)
      continue;
    std::string text = observable->describe();
    if (text == "unknown, NATIVE:-1")
      continue;
    logerr("[FRP] unreachable observable: %s", text.c_str());
    clean = false;
  }
  svm_set_top(vm, top);
  return clean;
}

// Looks for observables left over from another generation; those with a negative generation are
// exempt. Equal descriptions are counted together, so many leaks from one place become one entry.
void FrpGraph::checkLeaks()
{
  logdbg("[FRP] checking leaks, generation = %d", int(generation));
  std::map<std::string, int> counts;
  for (BaseObservable *observable : allObservables)
  {
    if (observable->getGeneration() < 0 || observable->getGeneration() == generation)
      continue;
    std::string text = observable->describe();
    counts[text]++;
  }
  std::map<int, std::string, std::greater<int>> byCount;
  for (const auto &entry : counts)
    byCount.emplace(entry.second, entry.first);
  if (byCount.empty())
  {
    logdbg("No leaked observables found");
    return;
  }
  logdbg("");
  logdbg("Leaked observables:");
  for (const auto &entry : byCount)
    logdbg("%d : %s", entry.first, entry.second.c_str());
}

// Classes are compared by the raw handle, that is by identity, and a second registration of the
// same class changes nothing.
void FrpGraph::registerStubObservableClass(const Sdbind::Object &cls)
{
  for (const Sdbind::Object &known : stubObservableClasses)
    if (known.getHandle().raw == cls.getHandle().raw)
      return;
  stubObservableClasses.push_back(cls);
}

// Only the instance's own class is compared with the registered ones. Base classes are not
// searched, so an instance of a derived class does not match.
bool FrpGraph::isStubObservableInstance(const Sdbind::Object &value)
{
  if (stubObservableClasses.empty() || value.getType() != SDTYPE_INSTANCE)
    return false;
  int64_t top = svm_get_top(vm);
  value.push();
  bool found = false;
  if (svm_push_class_of(vm, -1) >= 0)
  {
    tagSDObject cls;
    svm_get_handle(vm, -1, &cls);
    for (const Sdbind::Object &known : stubObservableClasses)
      if (known.getHandle().raw == cls.raw)
        found = true;
  }
  svm_set_top(vm, top);
  return found;
}

// Takes a block from the front page. When that page is full or has no memory, another page with
// room is swapped to the front, or a new one is made. The result is raw memory, or null when
// malloc fails.
void *FrpGraph::allocComputed()
{
  if (poolPages.empty() || poolPages.front().blocks == nullptr || poolPages.front().freeHead == poolPages.front().capacity)
  {
    auto withRoom = std::find_if(poolPages.begin(), poolPages.end(),
                                 [](const PoolPage &page) { return page.blocks && page.freeHead < page.capacity; });
    if (withRoom != poolPages.end())
      std::swap(*withRoom, poolPages.front());
    else
    {
      uint32_t largest = 0;
      for (const PoolPage &page : poolPages)
        largest = std::max<uint32_t>(largest, page.capacity);
      // Each new page is twice the largest existing one, up to the cap: starting at 64 blocks, the
      // next pages have 128 and 256.
      uint32_t capacity = largest ? std::min(largest * 2, MAX_POOL_PAGE_BLOCKS) : computedBlocksPerPage;
      PoolPage page;
      page.blocks = static_cast<uint8_t *>(malloc(size_t(capacity) * blockSize));
      if (!page.blocks)
        return nullptr;
      page.capacity = uint16_t(capacity);
      // Each free block stores the index of the next free one in its first two bytes. With a
      // capacity of 4 the blocks hold 1, 2, 3 and 4; after four allocations freeHead is 4, equal
      // to the capacity, which means full.
      for (uint32_t k = 0; k < capacity; k++)
      {
        uint16_t next = uint16_t(k + 1);
        memcpy(page.blocks + size_t(k) * blockSize, &next, sizeof(next));
      }
      page.freeHead = 0;
      // A cleared record is reused before the table grows.
      auto empty = std::find_if(poolPages.begin(), poolPages.end(), [](const PoolPage &p) { return !p.blocks; });
      size_t slot = size_t(empty - poolPages.begin());
      if (empty == poolPages.end())
      {
        if (poolPages.capacity() == poolPages.size())
          poolPages.reserve(std::max<size_t>(4, poolPages.size() * 2));
        poolPages.push_back(page);
      }
      else
        *empty = page;
      // The allocation below looks only at the front page, so the new page has to be moved there.
      std::swap(poolPages[slot], poolPages.front());
    }
  }
  PoolPage &page = poolPages.front();
  uint8_t *block = page.blocks + size_t(page.freeHead) * blockSize;
  uint16_t next;
  memcpy(&next, block, sizeof(next));
  page.freeHead = next;
  page.used++;
  return block;
}

// Finds the page by address range and puts the block at the head of its free list, so it is the
// next one that page gives out. A pointer outside all pages is ignored.
void FrpGraph::freeComputed(void *pointer)
{
  uint8_t *block = static_cast<uint8_t *>(pointer);
  for (size_t i = 0; i < poolPages.size(); i++)
  {
    PoolPage &page = poolPages[i];
    if (!page.blocks || block < page.blocks || block >= page.blocks + size_t(page.capacity) * blockSize)
      continue;
    uint16_t index = uint16_t((block - page.blocks) / blockSize);
    // Overwrites the first bytes of the block, so the object in it must already be destroyed.
    memcpy(block, &page.freeHead, sizeof(page.freeHead));
    page.freeHead = index;
    if (--page.used == 0)
    {
      free(page.blocks);
      page = PoolPage();
      // Keeps pages with memory ahead of cleared records. If the second of three pages becomes
      // empty, the third record moves into its slot; if the third becomes empty, nothing moves.
      size_t last = poolPages.size();
      while (last > 0 && !poolPages[last - 1].blocks)
        last--;
      if (last > i + 1)
      {
        poolPages[i] = poolPages[last - 1];
        poolPages[last - 1] = PoolPage();
      }
    }
    return;
  }
}

size_t FrpGraph::poolPageCount() const
{
  // Cleared records stay in the vector for reuse, so its size can be larger than the number of
  // pages that hold memory.
  return size_t(std::count_if(poolPages.begin(), poolPages.end(), [](const PoolPage &page) { return page.blocks; }));
}
} // namespace sdfrp
