// Observables: the shared base (state bits, watchers, subscriptions, the root trigger), the
// Watched value that scripts set and the Computed value recalculated from its sources.
#include "prog/daruRoda/marlet/frp/frpGraph.h"

#include "prog/engine/log/instrumentation.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/osApiWrappers/timeBase.h"
#include "script/vm/sdFunction.h"
#include "script/vm/svmHandleAccess.h"

#include <cinttypes>
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <new>
#include <unordered_set>

namespace sdfrp
{
namespace
{
// Limit in microseconds for recalculate(): a run of exactly 5000 stays quiet, one of 5001 logs a
// warning.
constexpr int32_t SLOW_COMPUTED_USEC = 5000;
constexpr uint32_t FROZEN_FLAG = 1;

// Keeps the earliest error: triggerRoot() goes on after a failure, and later errors may be mere
// consequences of the first.
void set_first_error(std::string &errorText, const char *text)
{
  if (errorText.empty())
    errorText = text;
}

// Bit i lives in word i / 32 at position i % 32, so bit 37 is bit 5 of word 1. There is no range
// check: i must be below bitCount.
bool get_bit(const BitArray &bits, uint32_t i)
{
  return (bits.words[i / 32] >> (i % 32)) & 1u;
}
void put_bit(BitArray &bits, uint32_t i, bool on)
{
  if (on)
    bits.words[i / 32] |= 1u << (i % 32);
  else
    bits.words[i / 32] &= ~(1u << (i % 32));
}
// Leaves an empty array behind, so a second call, as when the destructor follows
// onGraphShutdown(), finds no words and frees nothing.
void free_bits(BitArray &bits)
{
  if (bits.words)
    (bits.allocator ? bits.allocator : default_heap())->free(bits.words);
  bits = BitArray();
}

// Works on its own copy of the handle. The mark sits in the handle's flags, not in the container,
// so two handles to one table can differ in it; mutate() relies on this to give its callback an
// unmarked handle while the stored one keeps its mark.
tagSDObject with_frozen_mark(tagSDObject handle, bool frozen)
{
  if (frozen)
    handle.flags |= FROZEN_FLAG;
  else
    handle.flags &= ~FROZEN_FLAG;
  return handle;
}

// The instance of class T carrying object, or a null handle.
template <class T> tagSDObject find_instance(SDVM *vm, T *object)
{
  // Instances are found by address in a table kept per class, so T must be the class the instance
  // was registered under. The getScriptInstance() overrides try more than one class for this
  // reason.
  Sdbind::VmClassData *data = vm ? Sdbind::detail::find_vm_class_data(vm, Sdbind::class_key_of<T>()) : nullptr;
  if (!data)
    return tagSDObject{};
  auto found = data->instanceTable->instances.find(static_cast<void *>(object));
  return found == data->instanceTable->instances.end() ? tagSDObject{} : found->second;
}

bool same_function(SDVM *vm, const tagSDObject &a, const tagSDObject &b)
{
  return svm_handles_equal(vm, &a, &b);
}

// The count includes the context object: modify() wants a callback with one argument and tests for
// 2. A failed query gives 0, which the callers here reject.
int64_t closure_param_count(SDVM *vm, int64_t index)
{
  int64_t params = 0, freeVars = 0;
  if (svm_get_closure_arity(vm, index, &params, &freeVars) < 0)
    return 0;
  return params;
}

void fill_init_info(ObservableInitInfo &info, SDVM *vm)
{
  if (!vm)
  {
    info.functionName = info.sourceName = "<no VM>";
    info.line = -1;
    return;
  }
  // Level 0 is the constructor's native frame; the first script frame with a line above it
  // is where the observable was made.
  for (int64_t level : {1, 2, 3})
  {
    StackInfo stack{};
    if (svm_get_stack_info(vm, level, &stack) == 0 && stack.line >= 0)
    {
      info.functionName = stack.functionName ? stack.functionName : "";
      info.sourceName = stack.sourceName ? stack.sourceName : "";
      info.line = int32_t(stack.line);
      return;
    }
  }
  info.functionName = info.sourceName = "<no stack>";
  info.line = -1;
}

// The value's text conversion, honouring "_tostring"; false when it cannot be made.
bool value_text(SDVM *vm, const Sdbind::Object &value, std::string &out)
{
  if (!vm)
    return false;
  // The stack top is restored on both outcomes, and the error is cleared so that a failing
  // "_tostring" does not surface later in unrelated script code.
  int64_t top = svm_get_top(vm);
  value.push(vm);
  if (!value.getVM())
    svm_push_null(vm);
  bool ok = svm_push_as_string(vm, -1) >= 0;
  if (ok)
  {
    // chars points into the string on the VM stack, so the text is copied to out before the stack
    // is reset.
    const char *chars = nullptr;
    int64_t length = 0;
    ok = svm_get_string_with_length(vm, -1, &chars, &length) >= 0 && chars;
    if (ok)
      out.assign(chars, size_t(length));
  }
  svm_set_top(vm, top);
  svm_clear_error(vm);
  return ok;
}
} // namespace

// ---------------------------------------------------------------------------------------
// BaseObservable

BaseObservable::BaseObservable(FrpGraph *graph, int kind) : graph(graph)
{
  // kind 1 marks a Computed. OBS_DEFERRED is the observable's own preference and OBS_IMMEDIATE its
  // current mode: a deferred one starts without the latter and gains it in updateImmediate() when
  // an immediate Computed watches it.
  bool deferred = kind == 1 ? graph->defaultDeferredComputed : graph->defaultDeferredWatched;
  state = (kind == 1 ? uint32_t(OBS_IS_COMPUTED) : 0u) | uint32_t(deferred ? OBS_DEFERRED : OBS_IMMEDIATE);
  generation = graph->generation;
  graph->addObservable(this);
}

// Each watcher is told, so that a Computed still using this observable drops its pointer. The
// derived parts are already destroyed here, so a watcher may use the pointer only as an identity.
// The loop runs over a copy in case a callback alters the list.
BaseObservable::~BaseObservable()
{
  set(OBS_NOTIFYING_WATCHERS);
  std::vector<IStateWatcher *> listeners = watchers;
  for (IStateWatcher *watcher : listeners)
    watcher->onObservableRelease(this);
  clear(OBS_NOTIFYING_WATCHERS);
  graph->removeObservable(this);
  if (borrowedBaseRecord)
  {
    // The base-class instance outlives us: cut it loose so that it neither reaches this
    // memory nor is handed out for a new observable at the same address.
    if (borrowedBaseRecord->table)
      borrowedBaseRecord->table->instances.erase(static_cast<void *>(this));
    // The release callback set in getSources() tests this pointer, so a null here stops it from
    // writing into a destroyed observable.
    borrowedBaseRecord->object = nullptr;
    borrowedBaseRecord = nullptr;
  }
  free_bits(noValidationBits);
  subscriptions.clear();
}

ComputedValue *BaseObservable::asComputed()
{
  return isComputed() ? static_cast<ComputedValue *>(this) : nullptr;
}

// Hands the subscriber closures over through released, which keeps them referenced after the list
// is cleared and lets the caller decide when they go. The bits go with the list because bit i
// belongs to subscription i.
void BaseObservable::onGraphShutdown(bool, std::vector<Sdbind::Object> &released)
{
  for (Sdbind::FunctionRef &function : subscriptions)
    released.push_back(Sdbind::Object(graph->getVM(), function.getClosure().getHandle()));
  subscriptions.clear();
  free_bits(noValidationBits);
}

tagSDObject BaseObservable::getScriptInstance()
{
  return find_instance<BaseObservable>(graph->getVM(), this);
}

// Runs one update pass. It collects the Computed values reachable through the watchers, opens them
// with onTriggerBegin(), notifies the direct watchers, then closes them with onTriggerEnd(), which
// recalculates and passes changes on. Subscribers are called last, once the values have settled.
// After an error the pass still runs to its end, so that the flags and instance holds taken at the
// start are undone.
bool BaseObservable::triggerRoot(std::string &errorText, bool callSubscribers)
{
  // This exit comes before enterTrigger() and before any flag is set, so there is nothing to undo.
  if (has(OBS_IN_TRIGGER))
  {
    errorText = "Trigger root: already in trigger - probably side effect in Computed";
    return false;
  }
  if (graph->currentRecalc)
    logerr("%s triggered during recalc of %s", describe().c_str(), graph->currentRecalc->describe().c_str());
  int64_t start = ref_time_ticks();
  graph->enterTrigger();
  bool result = true;
  // Changes of an earlier pass are still queued. This is reported but does not stop the pass:
  // callers such as setFromScript() have already stored the new value, and its dependents must
  // learn of it.
  if (!graph->notifyList.empty())
  {
    logdbg("Triggered while propagating changes - possibly a circular reference");
    logdbg("Triggered observable: %s", describe().c_str());
    logdbg("Notify queue (%d items):", int(graph->notifyList.size()));
    for (BaseObservable *queued : graph->notifyList.ordered())
      logdbg("  * %s", queued->describe().c_str());
    set_first_error(errorText, "Triggered while propagating changes - possibly a circular reference");
    result = false;
  }
  set(OBS_NOTIFYING_WATCHERS | OBS_IN_TRIGGER);
  std::vector<BaseObservable *> deps;
  if (!watchers.empty())
  {
    int maxDepth = 0;
    std::vector<IStateWatcher *> listeners = watchers;
    for (IStateWatcher *watcher : listeners)
      if (BaseObservable *computed = watcher->getComputed())
        maxDepth = std::max(maxDepth, computed->collectDeps(deps, 0));
    profiler_annotate("deps.size=%d maxDepth=%d", int(deps.size()), maxDepth);
    // collectDeps() lists a node after those that depend on it, so the reverse order puts sources
    // first. If A and B watch this observable and B also watches A, the list is B, A and the
    // visits go A, B: by the time B is recalculated, A has its new value.
    for (auto it = deps.rbegin(); it != deps.rend(); ++it)
      if (!(*it)->onTriggerBegin())
      {
        set_first_error(errorText, "Graph update failed (trigger begin)");
        result = false;
      }
    // For a deferred root, watchers that are not Computed are left out here and the root waits in
    // deferredSet. Computed watchers are told at once, so that a read before the deferred work is
    // done can see they are out of date.
    for (IStateWatcher *watcher : listeners)
      if (has(OBS_IMMEDIATE) || watcher->getComputed())
        if (!watcher->onSourceObservableChanged())
        {
          set_first_error(errorText, "Graph update failed (notifying root change)");
          result = false;
        }
  }
  if (!has(OBS_IMMEDIATE))
    graph->deferredSet.insert(this);
  for (auto it = deps.rbegin(); it != deps.rend(); ++it)
  {
    // Each collected Computed holds its script instance until its end: it is alive here.
    BaseObservable *dep = *it;
    // A mark left behind would make the next collectDeps() skip this node.
    dep->clear(OBS_MARKED);
    if (!dep->onTriggerEnd(false))
    {
      set_first_error(errorText, "Graph update failed (trigger end)");
      result = false;
    }
  }
  clear(OBS_NOTIFYING_WATCHERS);
  if (callSubscribers)
  {
    std::string local;
    // A deferred root is not passed here because it already waits in deferredSet.
    if (!graph->callSubscribers(has(OBS_IMMEDIATE) ? this : nullptr, local))
    {
      set_first_error(errorText, local.c_str());
      result = false;
    }
  }
  else
  {
    // Without subscriber calls the queue is emptied by hand; leftovers would make the next pass
    // report a circular reference.
    for (BaseObservable *queued : graph->notifyList.take())
      queued->clear(OBS_PENDING_NOTIFY);
  }
  clear(OBS_IN_TRIGGER);
  graph->leaveTrigger();
  graph->usecTrigger += get_time_usec(start);
  return result;
}

// Takes a reference to the script instance for the length of the pass, because script code run in
// between may drop the last other one while triggerRoot() still has the raw pointer.
// holdingInstance prevents a second reference, which onTriggerEnd() would not release.
bool BaseObservable::onTriggerBegin()
{
  if (!holdingInstance)
  {
    triggerHold = getScriptInstance();
    if (triggerHold.type != SDTYPE_NULL)
    {
      svm_add_ref(graph->getVM(), &triggerHold);
      holdingInstance = true;
    }
  }
  if (has(OBS_IN_TRIGGER))
  {
    report_frp_error(
        graph->getVM(),
        format_message("Computed: already in trigger - probably side effect in Computed\n%s", describe().c_str()).c_str());
    return false;
  }
  // With OBS_TRIGGER_DONE cleared, invalidate() knows that onTriggerEnd() is still to come for
  // this node and asks for no extra pass.
  clear(OBS_TRIGGER_DONE);
  set(OBS_IN_TRIGGER);
  return true;
}

// Recalculates now or postpones. Without force, only a Computed that is both used and immediate is
// evaluated; another one keeps its marks and passes OBS_MAYBE_STALE to its Computed watchers,
// leaving the work to a later ensureUpToDate() or forced call.
bool BaseObservable::onTriggerEnd(bool force)
{
  bool ok = true;
  // OBS_INVALID asks for a recalculation outright, while OBS_MAYBE_STALE says only that something
  // further up may have changed. The weaker mark counts here only with force or when this value is
  // already queued for notification.
  bool eligible = has(OBS_INVALID) || (has(OBS_MAYBE_STALE) && (has(OBS_PENDING_NOTIFY) || force));
  ComputedValue *self = asComputed();
  if (self && eligible && (force || (has(OBS_USED) && has(OBS_IMMEDIATE))))
  {
    bool changed = self->recalculate(ok);
    // An equal result ends the propagation. A Computed returning w.get() > 10 stays false when w
    // goes from 3 to 5, so its watchers lose their doubt instead of being notified.
    if (changed)
    {
      ok = notifyWatchers() && ok;
      graph->notifyList.insert(this);
      set(OBS_PENDING_NOTIFY);
    }
    else
      for (IStateWatcher *watcher : std::vector<IStateWatcher *>(watchers))
        if (BaseObservable *computed = watcher->getComputed())
          computed->clearMaybeStale();
  }
  else if (has(OBS_INVALID | OBS_MAYBE_STALE))
  {
    for (IStateWatcher *watcher : watchers)
      if (BaseObservable *computed = watcher->getComputed())
        computed->set(OBS_MAYBE_STALE);
  }
  clear(OBS_IN_TRIGGER);
  set(OBS_TRIGGER_DONE);
  if (holdingInstance)
  {
    // The last reference may go here and destroy this observable: nothing touches it after.
    tagSDObject hold = triggerHold;
    // What the release needs is copied to locals and the members are reset beforehand, since this
    // object may be gone afterwards.
    SDVM *vm = graph->getVM();
    holdingInstance = false;
    triggerHold = tagSDObject{};
    svm_release_ref(vm, &hold);
  }
  return ok;
}

// Appends this observable and those reached through Computed watchers, dependents first, and
// returns the greatest depth met. OBS_VISITING marks nodes on the stack and OBS_MARKED finished
// ones, so a shared node is listed once and a cycle ends the descent. The caller must clear
// OBS_MARKED on the listed nodes.
int BaseObservable::collectDeps(std::vector<BaseObservable *> &list, int depth)
{
  // An explicit stack: a chain of 100k Computed values must not exhaust a thread's stack.
  struct Frame
  {
    BaseObservable *observable;
    int depth;
    size_t nextWatcher;
    int best;
  };
  depth += 1;
  if (has(OBS_MARKED))
    return depth;
  std::vector<Frame> stack;
  stack.push_back({this, depth, 0, depth});
  set(OBS_VISITING);
  while (true)
  {
    // push_back() below may move the frames, so top must not be used after it; the loop fetches it
    // afresh.
    Frame &top = stack.back();
    if (top.nextWatcher < top.observable->watchers.size())
    {
      BaseObservable *next = top.observable->watchers[top.nextWatcher++]->getComputed();
      if (!next)
        continue;
      int nextDepth = top.depth + 1;
      if (next->has(OBS_MARKED | OBS_VISITING))
      {
        top.best = std::max(top.best, nextDepth);
        continue;
      }
      next->set(OBS_VISITING);
      stack.push_back({next, nextDepth, 0, nextDepth});
      continue;
    }
    Frame done = top;
    stack.pop_back();
    done.observable->clear(OBS_VISITING);
    if (!done.observable->has(OBS_MARKED))
    {
      done.observable->set(OBS_MARKED);
      list.push_back(done.observable);
    }
    if (stack.empty())
      return done.best;
    stack.back().best = std::max(stack.back().best, done.best);
  }
}

// Adding a known watcher changes nothing. A new one can raise this observable's state: an
// immediate Computed needs immediate sources, and a watched Computed becomes used through a used
// Computed or a watcher that is not a Computed.
void BaseObservable::addWatcher(IStateWatcher *watcher)
{
  if (std::find(watchers.begin(), watchers.end(), watcher) != watchers.end())
    return;
  watchers.push_back(watcher);
  BaseObservable *computed = watcher->getComputed();
  if (computed && computed->has(OBS_IMMEDIATE))
    updateImmediate(true);
  if (isComputed() && (!computed || computed->has(OBS_USED)))
    updateUsed(true);
}

void BaseObservable::removeWatcher(IStateWatcher *watcher)
{
  auto found = std::find(watchers.begin(), watchers.end(), watcher);
  if (found == watchers.end())
    return;
  // Erased before the updates below, because they decide by looking at the watchers that remain.
  watchers.erase(found);
  BaseObservable *computed = watcher->getComputed();
  if (computed && computed->has(OBS_IMMEDIATE))
    updateImmediate(false);
  if (isComputed() && watchers.empty())
    updateUsed(false);
}

// Turning on is unconditional, turning off is only a request: an observable without OBS_DEFERRED
// stays immediate, and so does a deferred one while an immediate Computed still watches it. With
// immediate A and B over a deferred W, losing A leaves W immediate because of B; losing B as well
// clears the flag.
void BaseObservable::updateImmediate(bool flag)
{
  // Worklist instead of recursion over the sources (deep chains).
  std::vector<std::pair<BaseObservable *, bool>> work{{this, flag}};
  while (!work.empty())
  {
    auto [observable, wanted] = work.back();
    work.pop_back();
    bool value = wanted;
    if (!wanted && observable->has(OBS_DEFERRED))
    {
      value = false;
      for (IStateWatcher *watcher : observable->watchers)
        if (BaseObservable *computed = watcher->getComputed(); computed && computed->has(OBS_IMMEDIATE))
          value = true;
    }
    else if (!wanted)
      value = true;
    // An unchanged flag means that the sources need no visit either, which is also what ends the
    // walk.
    if (value == observable->has(OBS_IMMEDIATE))
      continue;
    if (value)
      observable->set(OBS_IMMEDIATE);
    else
      observable->clear(OBS_IMMEDIATE);
    if (ComputedValue *computed = observable->asComputed())
    {
      const std::vector<ComputedSource> &sources = computed->getSourceList();
      // Pushed in reverse, so that the sources are popped in their listed order.
      for (auto it = sources.rbegin(); it != sources.rend(); ++it)
        if (it->observable)
          work.push_back({it->observable, value});
    }
  }
}

// Used means that something wants the value: a subscriber, a watcher that is not a Computed, or a
// used Computed. onTriggerEnd() evaluates unused values only when forced, so this flag decides
// between eager and postponed work. As in updateImmediate(), false asks for a recheck and not for
// a plain clear.
void BaseObservable::updateUsed(bool flag)
{
  std::vector<std::pair<BaseObservable *, bool>> work{{this, flag}};
  while (!work.empty())
  {
    auto [observable, wanted] = work.back();
    work.pop_back();
    bool value = wanted;
    if (!wanted)
    {
      value = !observable->subscriptions.empty();
      for (IStateWatcher *watcher : observable->watchers)
      {
        BaseObservable *computed = watcher->getComputed();
        if (!computed || computed->has(OBS_USED))
          value = true;
      }
    }
    if (value == observable->has(OBS_USED))
      continue;
    if (value)
      observable->set(OBS_USED);
    else
      observable->clear(OBS_USED);
    if (ComputedValue *computed = observable->asComputed())
    {
      const std::vector<ComputedSource> &sources = computed->getSourceList();
      // A Watched has nothing to recalculate, so the flag is passed on to Computed sources only.
      for (auto it = sources.rbegin(); it != sources.rend(); ++it)
        if (it->observable && it->observable->isComputed())
          work.push_back({it->observable, value});
    }
  }
}

// Slot 1 holds the observable and slot 2 the function; the observable is returned, so calls can be
// chained. Subscribing the same function again adds nothing and keeps the validate choice made the
// first time.
int64_t BaseObservable::subscribe(SDVM *vm, bool validate)
{
  int64_t params = closure_param_count(vm, 2);
  if (!(params == 2 || params <= -2))
  {
    char text[96];
    snprintf(text, sizeof(text), "Subscriber function must accept 2 parameters (actual count is %d)", int(params));
    return svm_raise_error(vm, text);
  }
  tagSDObject function;
  svm_get_handle(vm, 2, &function);
  for (const Sdbind::FunctionRef &existing : subscriptions)
    if (same_function(vm, existing.getClosure().getHandle(), function))
    {
      svm_push_copy(vm, 1);
      return 1;
    }
  subscriptions.emplace_back(vm, Sdbind::Object(), Sdbind::Object(vm, function));
  uint32_t n = uint32_t(subscriptions.size());
  bit_array_resize(noValidationBits, n);
  // The bit is inverted, set when validation is off. A third subscriber added with validate false
  // gives n = 3 and sets bit 2.
  put_bit(noValidationBits, n - 1, !validate);
  if (isComputed())
    updateUsed(true);
  svm_push_copy(vm, 1);
  return 1;
}

int64_t BaseObservable::unsubscribe(SDVM *vm)
{
  tagSDObject function;
  svm_get_handle(vm, 2, &function);
  for (size_t i = 0; i < subscriptions.size(); i++)
  {
    if (!same_function(vm, subscriptions[i].getClosure().getHandle(), function))
      continue;
    subscriptions.erase(subscriptions.begin() + ptrdiff_t(i));
    // The bits above the removed one move down to stay in step with subscriptions. With bits 0, 1,
    // 0 and i = 0, bit 0 takes 1, bit 1 takes 0, and the array shrinks to two.
    for (uint32_t k = uint32_t(i); k + 1 < noValidationBits.bitCount; k++)
      put_bit(noValidationBits, k, get_bit(noValidationBits, k + 1));
    bit_array_resize(noValidationBits, noValidationBits.bitCount - 1);
    if (subscriptions.empty() && isComputed())
      updateUsed(false);
    // subscribe() keeps a function only once, so there is no second match to look for.
    break;
  }
  svm_push_copy(vm, 2);
  return 1;
}

void BaseObservable::enqueueSubscribers(std::vector<SubscriberCall> &queue)
{
  if (subscriptions.empty())
    return;
  // Read once for the whole batch, so the subscribers of this observable get the same value even
  // if one of them changes it.
  Sdbind::Object value = getValue();
  queue.reserve(queue.size() + subscriptions.size());
  for (size_t i = 0; i < subscriptions.size(); i++)
    queue.push_back({subscriptions[i], value, !get_bit(noValidationBits, uint32_t(i))});
}

bool BaseObservable::notifyWatchers()
{
  set(OBS_NOTIFYING_WATCHERS);
  bool ok = true;
  // The copy keeps the loop valid if a watcher changes the list. The call stands before "&& ok" so
  // that one failure does not keep the remaining watchers from being told.
  for (IStateWatcher *watcher : std::vector<IStateWatcher *>(watchers))
    ok = watcher->onSourceObservableChanged() && ok;
  clear(OBS_NOTIFYING_WATCHERS);
  return ok;
}

// Withdraws the doubt downstream after a recalculation gave an equal value. The walk stops at an
// INVALID observable, which has to recalculate anyway, and at one without the mark, so shared
// branches and loops come to an end.
void BaseObservable::clearMaybeStale()
{
  std::vector<BaseObservable *> work{this};
  while (!work.empty())
  {
    BaseObservable *observable = work.back();
    work.pop_back();
    if (!observable->has(OBS_MAYBE_STALE) || observable->has(OBS_INVALID))
      continue;
    observable->clear(OBS_MAYBE_STALE);
    for (IStateWatcher *watcher : observable->watchers)
      if (BaseObservable *computed = watcher->getComputed())
        work.push_back(computed);
  }
}

// Runs a full pass although the value was not replaced, and returns the observable from slot 1.
int64_t BaseObservable::triggerNative(SDVM *vm)
{
  std::string error;
  if (!triggerRoot(error, true))
    return raise_frp_error(vm, error.c_str());
  svm_push_copy(vm, 1);
  return 1;
}

int64_t BaseObservable::dbgGetListeners(SDVM *vm)
{
  Sdbind::TableObject table(vm);
  // The arrays get their full length here, so the writes below go to existing indexes.
  // svm_set_slot() takes the key and value off the stack and the pop then removes the array.
  Sdbind::ArrayObject watcherList(vm, int32_t(watchers.size()));
  Sdbind::ArrayObject subscriberList(vm, int32_t(subscriptions.size()));
  for (size_t i = 0; i < watchers.size(); i++)
  {
    watcherList.push();
    svm_push_int(vm, int64_t(i));
    watchers[i]->getCurScriptInstance().push(vm);
    svm_set_slot(vm, -3);
    svm_pop(vm, 1);
  }
  for (size_t i = 0; i < subscriptions.size(); i++)
  {
    subscriberList.push();
    svm_push_int(vm, int64_t(i));
    subscriptions[i].getClosure().push(vm);
    svm_set_slot(vm, -3);
    svm_pop(vm, 1);
  }
  table.setSlotObject("watchers", watcherList);
  table.setSlotObject("subscribers", subscriberList);
  table.push();
  return 1;
}

// ---------------------------------------------------------------------------------------
// ScriptValueObservable

ScriptValueObservable::ScriptValueObservable(FrpGraph *graph, const Sdbind::Object &initial, int kind, bool checkNested)
    : BaseObservable(graph, kind)
{
  // A Computed passes an empty Object, in which case the graph's VM is used here and below; its
  // real value arrives later through setInitialValue().
  storeValue(initial, graph->makeAllObservablesImmutable);
  fill_init_info(initInfo, initial.getVM() ? initial.getVM() : graph->getVM());
  if (checkNested)
    set(OBS_CHECK_NESTED);
  timeChangeReq = timeChanged = uint32_t(get_time_msec());
}

ScriptValueObservable::~ScriptValueObservable()
{
  mutatorWhitelist.clear();
  value.reset();
}

// Only replaces the value and sets or clears its mark. Comparing, time stamps and triggering are
// left to the callers.
void ScriptValueObservable::storeValue(const Sdbind::Object &newValue, bool frozen)
{
  SDVM *vm = newValue.getVM() ? newValue.getVM() : graph->getVM();
  value = Sdbind::Object(vm, with_frozen_mark(newValue.getHandle(), frozen));
}

void ScriptValueObservable::onGraphShutdown(bool isClosingVm, std::vector<Sdbind::Object> &released)
{
  // The hold keeps this observable alive to the end of the function, since resetting the value
  // could drop the last other reference to its instance.
  tagSDObject instance = getScriptInstance();
  Sdbind::Object hold(graph->getVM(), instance);
  if (isClosingVm)
    value.reset();
  BaseObservable::onGraphShutdown(isClosingVm, released);
  for (Sdbind::Object &closure : mutatorWhitelist)
    released.push_back(std::move(closure));
  mutatorWhitelist.clear();
}

void ScriptValueObservable::fillInfo(Sdbind::Object &table)
{
  SDVM *vm = graph->getVM();
  Sdbind::TableObject source(vm);
  source.setSlotString("file", initInfo.sourceName.c_str());
  source.setSlotInt("line", initInfo.line);
  source.setSlotString("func", initInfo.functionName.c_str());
  static_cast<Sdbind::TableObject &>(table).setSlotObject("source", source);
  static_cast<Sdbind::TableObject &>(table).setSlotObject("value", value);
}

void ScriptValueObservable::getDescription(std::string &text)
{
  text = format_message("%s, %s:%d", initInfo.functionName.c_str(), initInfo.sourceName.c_str(), int(initInfo.line));
  std::string shown;
  if (value_text(graph->getVM(), value, shown))
    text += ", value = " + shown;
}

// The name takes the place of the recorded function name, so descriptions show the variable under
// which a Computed captured this observable.
void ScriptValueObservable::setName(const char *name)
{
  initInfo.functionName = name ? name : "";
}

tagSDObject ScriptValueObservable::getScriptInstance()
{
  tagSDObject found = find_instance<ScriptValueObservable>(graph->getVM(), this);
  return found.type != SDTYPE_NULL ? found : BaseObservable::getScriptInstance();
}

// computed may be true only for a ComputedValue, because that branch casts without a check.
std::string ScriptValueObservable::toText(bool computed)
{
  std::string text;
  if (computed)
    text = format_message("ComputedValue (0x%" PRIxPTR ") %s | %d watchers, %d subscribers, %d sources", uintptr_t(this),
                          initInfo.functionName.c_str(), int(watchers.size()), int(subscriptions.size()),
                          int(static_cast<ComputedValue *>(this)->getSourceList().size()));
  else
    text = format_message("Observable (0x%" PRIxPTR ") %s | %d watchers, %d subscribers", uintptr_t(this),
                          initInfo.functionName.c_str(), int(watchers.size()), int(subscriptions.size()));
  std::string shown;
  if (value_text(graph->getVM(), value, shown))
    text += ", value = " + shown;
  return text;
}

// An empty whitelist sets no restriction. Otherwise a calling script closure must be listed by
// identity: raw is compared, so a second closure made from the same function does not match.
bool ScriptValueObservable::checkMutationAccess(SDVM *vm)
{
  if (!mutatorWhitelist.empty())
  {
    int64_t top = svm_get_top(vm);
    if (svm_push_callee(vm) < 0)
      return false;
    tagSDObject caller;
    svm_get_handle(vm, -1, &caller);
    svm_set_top(vm, top);
    if (caller.type == SDTYPE_CLOSURE)
    {
      bool allowed = false;
      for (const Sdbind::Object &entry : mutatorWhitelist)
        if (entry.getType() == SDTYPE_CLOSURE && entry.getHandle().raw == caller.raw)
          allowed = true;
      if (!allowed)
      {
        svm_raise_error(vm, "Trying to modify Observable with restricted access (check whiteListMutatorClosure() calls to "
                            "fix this)");
        return false;
      }
    }
  }
  // This is only reported; the change still goes ahead.
  if (graph->inValidatedSubscriber)
    report_frp_error(vm, "Trying to modify Watched from subscriber, use subscribe_with_nasty_disregard_of_frp_update() for "
                         "this");
  return true;
}

void ScriptValueObservable::checkNestedOnChange(SDVM *vm, const tagSDObject &newValue)
{
  if (!has(OBS_CHECK_NESTED) || !graph->checkNestedObservables)
    return;
  std::string message;
  std::vector<std::string> path;
  if (!find_nested_observable(vm, newValue, NESTED_SUBJECT, message, path))
    return;
  logerr("[FRP] %s [A]\nObservable checked: %s\npath = %s\n%s", message.c_str(), describe().c_str(),
         nested_path_text(path).c_str(), call_stack_text(vm).c_str());
  // Cleared after the first finding, so an observable that changes often logs one message and not
  // one per change.
  clear(OBS_CHECK_NESTED);
}

// Returns 0 on success and a negative number once a script error is raised. The new value is in
// place before triggerRoot(), so Computed functions can read it, and it stays there if the pass
// fails.
int64_t ScriptValueObservable::setFromScript(SDVM *vm, int64_t index)
{
  // A script thread is a VM of its own, so changes are accepted only from the graph's VM.
  if (vm != graph->getVM())
    return svm_raise_error(vm, "Invalid VM");
  if (!checkMutationAccess(vm))
    return -1;
  uint32_t type = svm_get_type(vm, index);
  if (type == SDTYPE_CLOSURE || type == SDTYPE_NATIVECLOSURE)
    return svm_raise_error(vm, "Updating observable via callback is no longer supported, use mutate()");
  // The request time moves even when the value turns out equal; timeChanged moves only with a real
  // change, and an equal value starts no pass.
  timeChangeReq = uint32_t(get_time_msec());
  tagSDObject incoming;
  svm_get_handle(vm, index, &incoming);
  tagSDObject stored = value.getHandle();
  if (value.getVM() && svm_handles_equal(vm, &stored, &incoming))
    return 0;
  value = Sdbind::Object(vm, incoming);
  timeChanged = timeChangeReq;
  checkNestedOnChange(vm, incoming);
  std::string error;
  if (!triggerRoot(error, true))
    return raise_frp_error(vm, error.c_str());
  return 0;
}

int64_t ScriptValueObservable::modify(SDVM *vm)
{
  if (vm != graph->getVM())
    return svm_raise_error(vm, "Invalid VM");
  if (!checkMutationAccess(vm))
    return -1;
  int64_t params = closure_param_count(vm, 2);
  // 2 counts the null context pushed below plus the previous value.
  if (params != 2)
  {
    char text[128];
    snprintf(text, sizeof(text), "Callback must be a function with 1 argument (previous value), but arguments count is %d",
             int(params));
    return svm_raise_error(vm, text);
  }
  svm_push_copy(vm, 2);
  svm_push_null(vm);
  value.push(vm);
  if (svm_call_closure(vm, 2, true, true) < 0)
    return svm_raise_error(vm, "Callback failure");
  // The result lies on top, so the stack height is also its index. setFromScript() then applies
  // its own checks, such as refusing a function and skipping an equal value.
  int64_t result = svm_get_top(vm);
  int64_t answer = setFromScript(vm, result);
  return answer < 0 ? -1 : 0;
}

int64_t ScriptValueObservable::mutate(SDVM *vm)
{
  if (vm != graph->getVM())
    return svm_raise_error(vm, "Invalid VM");
  if (!checkMutationAccess(vm))
    return -1;
  int64_t params = closure_param_count(vm, 2);
  if (params != 2)
  {
    char text[128];
    snprintf(text, sizeof(text), "Callback must accept a value to mutate, but arguments count is %d", int(params));
    return svm_raise_error(vm, text);
  }
  uint32_t type = value.getType();
  // A number or string cannot be changed in place, so a callback would have no effect on the
  // stored value.
  if (type != SDTYPE_ARRAY && type != SDTYPE_TABLE && type != SDTYPE_CLASS && type != SDTYPE_INSTANCE && type != SDTYPE_USERDATA)
  {
    char text[128];
    snprintf(text, sizeof(text), "Only containers can be mutated by callback, current value is of type '%s'",
             svm_get_type_name(type));
    return svm_raise_error(vm, text);
  }
  bool immutable = graph->makeAllObservablesImmutable;
  // The callback edits the container itself. If the graph keeps values immutable, it gets a handle
  // without the mark; otherwise the handle is passed with the mark it has.
  tagSDObject passed = with_frozen_mark(value.getHandle(), immutable ? false : (value.getHandle().flags & FROZEN_FLAG) != 0);
  svm_push_copy(vm, 2);
  svm_push_null(vm);
  svm_push_handle(vm, &passed);
  if (svm_call_closure(vm, 2, false, true) < 0)
    return svm_raise_error(vm, "Callback failure");
  // There is no comparison with the old value: the container is the same object before and after,
  // so equality could not reveal the edit. A failed callback has returned above and starts no
  // pass.
  storeValue(Sdbind::Object(vm, value.getHandle()), immutable);
  timeChangeReq = timeChanged = uint32_t(get_time_msec());
  checkNestedOnChange(vm, value.getHandle());
  std::string error;
  if (!triggerRoot(error, true))
    return raise_frp_error(vm, error.c_str());
  return 0;
}

// Gives errors back through errorText instead of raising them in the script; a failed pass is also
// reported. An equal value counts as success and starts no pass.
bool ScriptValueObservable::setValue(const Sdbind::Object &newValue, std::string &errorText)
{
  if (!value.getVM() && !newValue.getVM())
  {
    errorText = "No valid VM";
    return false;
  }
  SDVM *vm = newValue.getVM() ? newValue.getVM() : value.getVM();
  timeChangeReq = uint32_t(get_time_msec());
  tagSDObject stored = value.getHandle(), incoming = newValue.getHandle();
  if (svm_handles_equal(vm, &stored, &incoming))
    return true;
  storeValue(newValue, graph->makeAllObservablesImmutable);
  timeChanged = timeChangeReq;
  if (!triggerRoot(errorText, true))
  {
    report_frp_error(vm, errorText.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// ComputedValue

ComputedValue::ComputedValue(FrpGraph *graph, const Sdbind::FunctionRef &function, std::vector<ComputedSource> &&sources,
                             bool takesPrevValue)
    : ScriptValueObservable(graph, Sdbind::Object(), 1, false), function(function), sources(std::move(sources))
{
  graph->linkComputed(this);
  if (takesPrevValue)
    set(OBS_TAKES_PREV_VALUE);
  // The base constructor recorded where the observable was created. If the function's own name and
  // position can be read, they replace that.
  HandleFunctionInfo info{};
  if (svm_get_handle_function_info(function.getClosure().getHandle(), &info) >= 0)
  {
    initInfo.functionName = info.name ? info.name : "";
    initInfo.sourceName = info.source ? info.source : "";
    initInfo.line = int32_t(info.line);
  }
}

// The sources are left here and not in a base destructor, because removeWatcher() calls
// getComputed() on this object, which needs the derived part. A source destroyed earlier was
// erased by onObservableRelease(), so its pointer is not touched.
ComputedValue::~ComputedValue()
{
  for (ComputedSource &source : sources)
    if (source.observable)
      source.observable->removeWatcher(this);
  graph->unlinkComputed(this);
  noComputeErrorFor.clear();
  sources.clear();
}

// With a destroying operator delete the language leaves the destructor call to this function. The
// graph must be read first, since it takes the memory back and the member is gone after
// destruction.
void ComputedValue::operator delete(ComputedValue *object, std::destroying_delete_t)
{
  FrpGraph *owner = object->graph;
  object->~ComputedValue();
  owner->freeComputed(object);
}

void ComputedValue::onGraphShutdown(bool isClosingVm, std::vector<Sdbind::Object> &released)
{
  Sdbind::Object hold(graph->getVM(), getScriptInstance());
  // OBS_VM_CLOSING silences onObservableRelease(), because sources may then go before the Computed
  // values that use them.
  if (isClosingVm)
  {
    set(OBS_VM_CLOSING);
    released.push_back(Sdbind::Object(graph->getVM(), function.getClosure().getHandle()));
    function = Sdbind::FunctionRef();
  }
  ScriptValueObservable::onGraphShutdown(isClosingVm, released);
}

tagSDObject ComputedValue::getScriptInstance()
{
  tagSDObject found = find_instance<ComputedValue>(graph->getVM(), this);
  return found.type != SDTYPE_NULL ? found : ScriptValueObservable::getScriptInstance();
}

Sdbind::Object ComputedValue::getCurScriptInstance()
{
  return Sdbind::Object(graph->getVM(), getScriptInstance());
}

// The binary search needs a sorted list, which addNoComputeErrorFor() keeps by inserting at the
// lower bound and skipping duplicates.
bool ComputedValue::isNoComputeErrorFor(ComputedValue *outer, ComputedValue *inner)
{
  return outer && std::binary_search(outer->noComputeErrorFor.begin(), outer->noComputeErrorFor.end(), inner);
}

void ComputedValue::addNoComputeErrorFor(ComputedValue *other)
{
  auto at = std::lower_bound(noComputeErrorFor.begin(), noComputeErrorFor.end(), other);
  if (at == noComputeErrorFor.end() || *at != other)
    noComputeErrorFor.insert(at, other);
}

// Calls the function with a null context and, if previous is given, the old value as a second
// argument. The result is taken before the stack is set back; on failure result is left untouched.
bool ComputedValue::evaluate(Sdbind::Object &result, const tagSDObject *previous)
{
  SDVM *vm = function.getVM();
  if (!vm)
    return false;
  int64_t top = svm_get_top(vm);
  function.getClosure().push();
  svm_push_null(vm);
  if (previous)
    svm_push_handle(vm, previous);
  if (svm_call_closure(vm, previous ? 2 : 1, true, true) < 0)
  {
    function.reportCallError();
    svm_set_top(vm, top);
    return false;
  }
  result = Sdbind::Object::fromStack(vm, -1);
  svm_set_top(vm, top);
  return true;
}

// Returns true only when a different value was stored. False covers both an equal result and a
// failed call; ok is set to false for the failure and otherwise left alone. After a failure the
// old value stays, and since the marks are already cleared, a new attempt waits until something
// marks this value again.
bool ComputedValue::recalculate(bool &ok)
{
  ComputedValue *outer = graph->currentRecalc;
  // outer is put back after the call, so currentRecalc names the innermost running Computed.
  // OBS_INVALID stays set during the call, so an invalidate() of this value from within its own
  // function returns at once.
  graph->currentRecalc = this;
  set(OBS_INVALID);
  if (outer && graph->recalcDepth > 0)
  {
    std::string text = format_message("Computed %s recalculating during recalc of %s\nMove side-effects to subscriber",
                                      describe().c_str(), outer->describe().c_str());
    if (isNoComputeErrorFor(outer, this))
      logwarn("%s", text.c_str());
    else
      report_frp_error(graph->getVM(), text.c_str());
  }
  int64_t start = ref_time_ticks();
  Sdbind::Object result;
  tagSDObject previous = with_frozen_mark(value.getHandle(), false);
  bool evaluated = evaluate(result, has(OBS_TAKES_PREV_VALUE) ? &previous : nullptr);
  graph->currentRecalc = outer;
  clear(OBS_INVALID | OBS_MAYBE_STALE);
  lastRecalcUsec = get_time_usec(start);
  (has(OBS_USED) ? graph->usecUsedComputed : graph->usecUnusedComputed) += lastRecalcUsec;
  graph->recalcCount++;
  if (lastRecalcUsec > SLOW_COMPUTED_USEC)
    logwarn("slow Computed (%dus): %s", int(lastRecalcUsec), describe().c_str());
  if (!evaluated)
  {
    ok = false;
    return false;
  }
  timeChangeReq = uint32_t(get_time_msec());
  // An equal result keeps the old handle and the old timeChanged.
  tagSDObject stored = value.getHandle(), incoming = result.getHandle();
  if (svm_handles_equal_deep(&stored, &incoming, 1))
    return false;
  checkNestedOnChange(function.getVM(), incoming);
  // Marked frozen whatever makeAllObservablesImmutable says, as in setInitialValue().
  storeValue(result, true);
  timeChanged = timeChangeReq;
  return true;
}

// Marks the value for recalculation; a repeated call does nothing. If onTriggerEnd() has already
// handled this node, the pass will not come back to it, so another one is requested. With
// recalcDepth above 0 this is also reported as a side effect, though only as a warning for pairs
// registered with addNoComputeErrorFor().
bool ComputedValue::invalidate()
{
  if (has(OBS_INVALID))
    return true;
  set(OBS_INVALID);
  if (!has(OBS_TRIGGER_DONE))
    return true;
  graph->repeatPassRequested = true;
  if (graph->recalcDepth == 0)
    return true;
  if (ComputedValue *running = graph->currentRecalc)
  {
    std::string text = format_message("Computed %s invalidated during recalc of %s\nMove side-effects to subscriber",
                                      describe().c_str(), running->describe().c_str());
    if (isNoComputeErrorFor(running, this))
      logwarn("%s", text.c_str());
    else
      report_frp_error(graph->getVM(), text.c_str());
  }
  else
    report_frp_error(
        graph->getVM(),
        format_message("Computed %s invalidated while updating the graph\nMove side-effects to subscriber", describe().c_str())
            .c_str());
  return true;
}

// Does the postponed work on demand. If the value changed, Computed watchers are told at once,
// while the rest is left to a queue: notifyList during this node's pass, deferredSet outside it.
void ComputedValue::ensureUpToDate()
{
  if (!has(OBS_INVALID | OBS_MAYBE_STALE))
    return;
  bool ok = true;
  if (!recalculate(ok))
    return;
  set(OBS_NOTIFYING_WATCHERS);
  for (IStateWatcher *watcher : std::vector<IStateWatcher *>(watchers))
    if (watcher->getComputed())
      watcher->onSourceObservableChanged();
  clear(OBS_NOTIFYING_WATCHERS);
  (has(OBS_IN_TRIGGER) ? graph->notifyList : graph->deferredSet).insert(this);
  if (has(OBS_IN_TRIGGER))
    set(OBS_PENDING_NOTIFY);
}

// Forgets the dying source, so that the destructor does not call removeWatcher() on it. The name
// is copied before erase() destroys the entry that holds it.
void ComputedValue::onObservableRelease(BaseObservable *observable)
{
  std::string name;
  bool found = false;
  for (auto it = sources.begin(); it != sources.end(); ++it)
    if (it->observable == observable)
    {
      found = true;
      if (!has(OBS_VM_CLOSING))
        name = it->name;
      sources.erase(it);
      break;
    }
  if (has(OBS_VM_CLOSING))
    return;
  logerr("[FRP] Computed %s (%s:%d) source Observable '%s' was released too early", initInfo.functionName.c_str(),
         initInfo.sourceName.c_str(), int(initInfo.line), found && !name.empty() ? name.c_str() : "<N/A>");
}

// Second half of the setup: until now the sources do not know this Computed, and if it is
// destroyed before this call, removeWatcher() ignores the unknown watcher. No pass is started. If
// two Computed values capture one source under different names, the later name stays.
void ComputedValue::setInitialValue(const Sdbind::Object &result)
{
  storeValue(result, true);
  for (ComputedSource &source : sources)
  {
    source.observable->addWatcher(this);
    source.observable->setName(source.name.c_str());
  }
}

int64_t ComputedValue::getSources(SDVM *vm)
{
  Sdbind::TableObject table(vm);
  for (const ComputedSource &source : sources)
  {
    if (!Sdbind::ClassType<BaseObservable>::pushInstance(vm, source.observable))
    {
      svm_pop(vm, 1);
      continue;
    }
    void *pointer = nullptr;
    svm_get_instance_pointer(vm, -1, &pointer, 0);
    // The record and the observable point at each other, and whichever goes first clears the
    // other's pointer, in the callback below or in ~BaseObservable(). The test keeps a later call
    // from linking them again.
    if (pointer && !source.observable->borrowedBaseRecord)
    {
      auto *record = static_cast<Sdbind::InstanceRecord *>(pointer);
      // Our own release callback forgets the record when the instance goes first.
      svm_set_release_callback(vm, -1,
                               [](void *p, int64_t)
                               {
                                 auto *r = static_cast<Sdbind::InstanceRecord *>(p);
                                 if (!r)
                                   return;
                                 if (r->object)
                                   static_cast<BaseObservable *>(r->object)->borrowedBaseRecord = nullptr;
                                 Sdbind::detail::detach_record(r);
                               });
      source.observable->borrowedBaseRecord = record;
    }
    Sdbind::Object instance = Sdbind::Object::fromStack(vm, -1);
    svm_pop(vm, 1);
    table.setSlotObject(source.name.c_str(), instance);
  }
  table.push();
  return 1;
}

// Gathers the observables that closure uses from its captured variables and constants, entering
// inner closures only if recursiveSources is set. The answer can be true with sources empty,
// because a stub observable counts as found but adds no entry. Sources are unique by pointer, so
// the first name met is kept.
bool ComputedValue::collectSources(FrpGraph *graph, SDVM *vm, const tagSDObject &closure, std::vector<ComputedSource> &sources)
{
  // Frames of an explicit stack: nested captured closures may be 100k deep.
  struct Frame
  {
    Sdbind::Object closure;
    int64_t freeVars;
    int64_t next;
  };
  // Closures already entered: a short list, a hash set once the scan goes deep.
  constexpr size_t SHORT_VISITED = 16;
  std::vector<const void *> visited;
  std::unordered_set<const void *> visitedMany;
  std::vector<Frame> stack;
  bool found = false;
  auto enter = [&](const tagSDObject &handle)
  {
    const void *key = reinterpret_cast<const void *>(uintptr_t(handle.raw));
    // The first 16 closures are compared one by one; the 17th copies them all into the set, which
    // serves alone from then on. Closures are recorded on entry, so two that capture each other do
    // not loop.
    if (visitedMany.empty())
    {
      if (std::find(visited.begin(), visited.end(), key) != visited.end())
        return;
      visited.push_back(key);
      if (visited.size() > SHORT_VISITED)
        visitedMany.insert(visited.begin(), visited.end());
    }
    else if (!visitedMany.insert(key).second)
      return;
    int64_t top = svm_get_top(vm);
    svm_push_handle(vm, &handle);
    int64_t params = 0, freeVars = 0;
    svm_get_closure_arity(vm, -1, &params, &freeVars);
    svm_set_top(vm, top);
    stack.push_back({Sdbind::Object(vm, handle), freeVars, 0});
  };
  // Observables among a function's constants count as sources named "#constant".
  auto scanConstants = [&](const tagSDObject &handle)
  {
    HandleFunctionInfo info{};
    if (handle.type != SDTYPE_CLOSURE || svm_get_handle_function_info(handle, &info) < 0 || !info.functionId)
      return;
    const auto *proto = static_cast<const SDFunctionProto *>(info.functionId);
    for (uint32_t i = 0; i < proto->literalCount; i++)
    {
      const tagSDObject constant = proto->literals[i];
      if (constant.type == SDTYPE_CLOSURE)
      {
        if (graph->recursiveSources)
          enter(constant);
        continue;
      }
      if (constant.type != SDTYPE_INSTANCE)
        continue;
      int64_t top = svm_get_top(vm);
      svm_push_handle(vm, &constant);
      BaseObservable *observable = Sdbind::ClassType<BaseObservable>::getInstance(vm, -1, false);
      svm_set_top(vm, top);
      if (observable)
      {
        found = true;
        if (std::none_of(sources.begin(), sources.end(),
                         [observable](const ComputedSource &s) { return s.observable == observable; }))
          sources.push_back({"#constant", observable});
      }
      else if (graph->isStubObservableInstance(Sdbind::Object(vm, constant)))
        found = true;
    }
  };
  enter(closure);
  while (!stack.empty())
  {
    Frame &frame = stack.back();
    if (frame.next >= frame.freeVars)
    {
      // Moved out because pop_back() destroys the frame while the closure is still needed.
      // Constants are scanned after the captured variables, so within one closure a variable's
      // name wins over "#constant".
      Sdbind::Object done = std::move(frame.closure);
      stack.pop_back();
      scanConstants(done.getHandle());
      continue;
    }
    // Advanced before any descent, so the scan resumes at the next variable once the inner frames
    // are done. enter() may move the frames, so frame is not used after it.
    int64_t n = frame.next++;
    int64_t top = svm_get_top(vm);
    frame.closure.push();
    const char *name = svm_push_free_variable(vm, -1, n);
    if (!name)
    {
      svm_set_top(vm, top);
      continue;
    }
    // The name is copied and the value held before svm_set_top() drops the stack items they came
    // from.
    std::string varName = name;
    tagSDObject captured;
    svm_get_handle(vm, -1, &captured);
    Sdbind::Object held(vm, captured);
    BaseObservable *observable =
        captured.type == SDTYPE_INSTANCE ? Sdbind::ClassType<BaseObservable>::getInstance(vm, -1, false) : nullptr;
    svm_set_top(vm, top);
    if (captured.type == SDTYPE_CLOSURE)
    {
      // The compiler keeps no per-prototype mark, so only the recursive setting descends.
      if (graph->recursiveSources)
        enter(captured);
      continue;
    }
    if (observable)
    {
      found = true;
      bool known = std::any_of(sources.begin(), sources.end(),
                               [observable](const ComputedSource &s) { return s.observable == observable; });
      if (!known)
        sources.push_back({varName, observable});
      continue;
    }
    if (captured.type == SDTYPE_INSTANCE && graph->isStubObservableInstance(held))
      found = true;
  }
  return found;
}
} // namespace sdfrp
