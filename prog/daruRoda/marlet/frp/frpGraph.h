// The reactive graph of one script machine: Watched values that scripts set, Computed values
// recalculated from them, script subscribers called when either changes, and the deferred
// update the host runs once per main-loop pass.
#pragma once

#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/coreUtil/bitArray.h"
#include "prog/engine/osApiWrappers/spinLock.h"
#include "script/vm/svmApi.h"

#include <stdint.h>

#include <string>
#include <unordered_set>
#include <vector>

class SdModules;

namespace sdfrp
{
// printf into a string: the graph's and the observables' messages.
std::string format_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

class FrpGraph;
class BaseObservable;
class ComputedValue;

// Logs "[frp:error] <text>" with the machine's call stack.
void report_frp_error(SDVM *vm, const char *text);
// Raises the text as a script error; returns the native's failure result.
int64_t raise_frp_error(SDVM *vm, const char *text);

// Registers the native module "frp" in the manager's machine.
void bind_frp(SdModules *modules);

// Set by the module function "warn_on_deprecated_methods", for the whole process.
extern bool warnOnDeprecatedMethods;

// The subject text of the nested-observable check.
inline constexpr char NESTED_SUBJECT[] = "script observable";
// Whether the value holds an observable (an instance of the Watched or Computed class),
// with a message and the path of keys to it (innermost first).
bool find_nested_observable(SDVM *vm, const tagSDObject &value, const char *subject, std::string &message,
                            std::vector<std::string> &path);
// The path shown outermost first: "'a' > '1' > 'b'".
std::string nested_path_text(const std::vector<std::string> &path);
// The machine's formatted call stack, or "<no stack>".
std::string call_stack_text(SDVM *vm);
// The marker constants of the module.
extern const char FRP_INITIAL_MARKER;
extern const char FRP_DONT_CHECK_NESTED_MARKER;

// A listener of one observable (a Computed listening to its sources).
class IStateWatcher
{
public:
  virtual bool onSourceObservableChanged() = 0;
  virtual void onObservableRelease(BaseObservable *observable) = 0;
  virtual Sdbind::Object getCurScriptInstance() = 0;
  virtual BaseObservable *getComputed() = 0;

protected:
  ~IStateWatcher() = default;
};

struct ObservableInitInfo
{
  std::string functionName; // empty = none
  std::string sourceName;
  int32_t line = -1;
};

// One queued subscriber call: the function and the value at queueing.
struct SubscriberCall
{
  Sdbind::FunctionRef function;
  Sdbind::Object value;
  bool validate = false;
};

struct FrpGraphStats
{
  int32_t watchedTotal = 0, watchedUnused = 0, watchedUnsubscribed = 0;
  int32_t computedTotal = 0, computedUnused = 0, computedUnsubscribed = 0;
};

enum ObservableState : uint32_t
{
  OBS_NOTIFYING_WATCHERS = 0x000001,
  OBS_IN_TRIGGER = 0x000002,
  OBS_PENDING_NOTIFY = 0x000004,
  OBS_DEFERRED = 0x000008,
  OBS_IMMEDIATE = 0x000010,
  OBS_CHECK_NESTED = 0x000020,
  OBS_IS_COMPUTED = 0x000040,
  OBS_MARKED = 0x000080,
  OBS_SORTED = 0x000100,
  OBS_TRIGGER_DONE = 0x000200,
  // On the explicit stack of a dependents walk (a loop of watchers must not be entered twice).
  OBS_VISITING = 0x000400,
  // Membership of the graph's notify list and deferred set (duplicates found in O(1)).
  OBS_IN_NOTIFY_LIST = 0x000800,
  OBS_IN_DEFERRED_SET = 0x020000,
  OBS_INVALID = 0x001000,
  OBS_MAYBE_STALE = 0x002000,
  OBS_USED = 0x004000,
  OBS_VM_CLOSING = 0x008000,
  OBS_TAKES_PREV_VALUE = 0x010000,
};

// A set of observables walked in address order without duplicates. Membership is a state
// bit of the observable; the order is made when the set is read, so that filling it with
// 100k Computed values costs no quadratic moves.
class ObservableSet
{
public:
  explicit ObservableSet(uint32_t bit) : bit(bit) {}
  void insert(BaseObservable *observable);
  void erase(BaseObservable *observable);
  bool contains(const BaseObservable *observable) const;
  bool empty() const { return items.empty(); }
  size_t size() const { return items.size(); }
  // The members in address order.
  const std::vector<BaseObservable *> &ordered();
  // Empties the set and returns its members in address order.
  std::vector<BaseObservable *> take();
  void clear() { take(); }

private:
  uint32_t bit;
  bool sorted = true;
  std::vector<BaseObservable *> items;
};

class BaseObservable
{
public:
  BaseObservable(FrpGraph *graph, int kind);
  virtual ~BaseObservable();
  BaseObservable(const BaseObservable &) = delete;
  BaseObservable &operator=(const BaseObservable &) = delete;

  virtual Sdbind::Object getValue() = 0;
  virtual void onGraphShutdown(bool isClosingVm, std::vector<Sdbind::Object> &released);
  virtual void fillInfo(Sdbind::Object &) {}
  virtual void getDescription(std::string &text) { text.clear(); }
  virtual const ObservableInitInfo *getInitInfo() const { return nullptr; }
  virtual void setName(const char *) {}
  virtual Sdbind::Object trace() { return Sdbind::Object(); }
  virtual tagSDObject getScriptInstance();

  bool triggerRoot(std::string &errorText, bool callSubscribers);
  bool onTriggerBegin();
  bool onTriggerEnd(bool force);
  int collectDeps(std::vector<BaseObservable *> &list, int depth);
  void addWatcher(IStateWatcher *watcher);
  void removeWatcher(IStateWatcher *watcher);
  void updateImmediate(bool flag);
  void updateUsed(bool flag);
  // Script bodies (slot 1 the observable, slot 2 the function).
  int64_t subscribe(SDVM *vm, bool validate);
  int64_t unsubscribe(SDVM *vm);
  void enqueueSubscribers(std::vector<SubscriberCall> &queue);
  bool notifyWatchers();
  void clearMaybeStale();
  int64_t triggerNative(SDVM *vm);
  int64_t dbgGetListeners(SDVM *vm);

  bool has(uint32_t bits) const { return (state & bits) != 0; }
  void set(uint32_t bits) { state |= bits; }
  void clear(uint32_t bits) { state &= ~bits; }
  bool isComputed() const { return has(OBS_IS_COMPUTED); }
  // The Computed this observable is, or null.
  ComputedValue *asComputed();
  FrpGraph *getGraph() const { return graph; }
  const std::vector<IStateWatcher *> &getWatchers() const { return watchers; }
  size_t subscriptionCount() const { return subscriptions.size(); }
  int32_t getGeneration() const { return generation; }
  std::string describe()
  {
    std::string text;
    getDescription(text);
    return text;
  }

  // Holds the script instance from onTriggerBegin to onTriggerEnd.
  tagSDObject triggerHold{};
  bool holdingInstance = false;

  // The record of the base-class instance handed out for this observable (it owns nothing);
  // cut loose when the observable goes first, so the instance can neither reach the freed
  // object nor be handed out again for another observable at the same address.
  Sdbind::InstanceRecord *borrowedBaseRecord = nullptr;

protected:
  uint32_t state = 0;
  int32_t generation = 0;
  std::vector<Sdbind::FunctionRef> subscriptions;
  BitArray noValidationBits;
  FrpGraph *graph;
  std::vector<IStateWatcher *> watchers;

  friend class FrpGraph;
};

class ScriptValueObservable : public BaseObservable
{
public:
  ScriptValueObservable(FrpGraph *graph, const Sdbind::Object &initial, int kind, bool checkNested);
  ~ScriptValueObservable() override;

  Sdbind::Object getValue() override { return value; }
  void onGraphShutdown(bool isClosingVm, std::vector<Sdbind::Object> &released) override;
  void fillInfo(Sdbind::Object &table) override;
  void getDescription(std::string &text) override;
  const ObservableInitInfo *getInitInfo() const override { return &initInfo; }
  void setName(const char *name) override;
  tagSDObject getScriptInstance() override;
  virtual void ensureUpToDate() {}

  int64_t setFromScript(SDVM *vm, int64_t index);
  int64_t modify(SDVM *vm);
  int64_t mutate(SDVM *vm);
  void whiteListMutatorClosure(const Sdbind::Object &closure) { mutatorWhitelist.push_back(closure); }
  bool checkMutationAccess(SDVM *vm);
  void checkNestedOnChange(SDVM *vm, const tagSDObject &newValue);
  bool setValue(const Sdbind::Object &newValue, std::string &errorText);
  std::string toText(bool computed);
  // Stores the value, frozen when asked.
  void storeValue(const Sdbind::Object &newValue, bool frozen);

  uint32_t timeChangeReq = 0, timeChanged = 0;

protected:
  Sdbind::Object value;
  ObservableInitInfo initInfo;
  std::vector<Sdbind::Object> mutatorWhitelist;
};

struct ComputedSource
{
  std::string name;
  BaseObservable *observable;
};

class ComputedValue final : public ScriptValueObservable, public IStateWatcher
{
public:
  ComputedValue(FrpGraph *graph, const Sdbind::FunctionRef &function, std::vector<ComputedSource> &&sources, bool takesPrevValue);
  ~ComputedValue() override;
  // Computed objects live in their graph's block pool.
  static void operator delete(ComputedValue *object, std::destroying_delete_t);

  void onGraphShutdown(bool isClosingVm, std::vector<Sdbind::Object> &released) override;
  tagSDObject getScriptInstance() override;
  void ensureUpToDate() override;

  bool onSourceObservableChanged() override { return invalidate(); }
  void onObservableRelease(BaseObservable *observable) override;
  Sdbind::Object getCurScriptInstance() override;
  BaseObservable *getComputed() override { return this; }

  // Appends the observables the closure (at the stack index) captures; true when any
  // source (or stub-class instance) was found.
  static bool collectSources(FrpGraph *graph, SDVM *vm, const tagSDObject &closure, std::vector<ComputedSource> &sources);
  bool evaluate(Sdbind::Object &result, const tagSDObject *previous);
  bool recalculate(bool &ok);
  bool invalidate();
  void setInitialValue(const Sdbind::Object &result);
  int64_t getSources(SDVM *vm);
  void addNoComputeErrorFor(ComputedValue *other);
  bool isNoComputeErrorFor(ComputedValue *other) const;
  const std::vector<ComputedSource> &getSourceList() const { return sources; }

  static bool isNoComputeErrorFor(ComputedValue *outer, ComputedValue *inner);
  // The graph's computedList links.
  ComputedValue *listPrev = nullptr, *listNext = nullptr;

private:
  Sdbind::FunctionRef function;
  std::vector<ComputedSource> sources;
  std::vector<ComputedValue *> noComputeErrorFor;
  int32_t lastRecalcUsec = 0;
};

class FrpGraph
{
public:
  FrpGraph(SDVM *vm, const char *name, uint16_t computedBlocksPerPage);
  ~FrpGraph();
  FrpGraph(const FrpGraph &) = delete;
  FrpGraph &operator=(const FrpGraph &) = delete;

  static FrpGraph *get(SDVM *vm);
  static std::vector<FrpGraph *> allGraphs();

  void setName(const char *text);
  const char *getName() const { return name.empty() ? nullptr : name.c_str(); }
  SDVM *getVM() const { return vm; }

  void addObservable(BaseObservable *observable);
  // computedList membership, kept by the Computed's own constructor and destructor.
  void linkComputed(ComputedValue *computed);
  void unlinkComputed(ComputedValue *computed);
  void removeObservable(BaseObservable *observable);
  void onGraphChanged();
  bool updateDeferred(std::string &errorText);
  void recalcAllComputedValues();
  bool callSubscribers(BaseObservable *triggered, std::string &errorText);
  void shutdown(bool isClosingVm);
  FrpGraphStats gatherStats();
  bool checkUnreachable();
  void checkLeaks();
  void registerStubObservableClass(const Sdbind::Object &cls);
  bool isStubObservableInstance(const Sdbind::Object &value);
  void enterTrigger() { triggerDepth++; }
  void leaveTrigger();
  void enterRecalc() { recalcDepth++; }
  void leaveRecalc()
  {
    if (recalcDepth > 0)
      recalcDepth--;
  }
  void *allocComputed();
  void freeComputed(void *block);
  size_t observableCount() const { return allObservables.size(); }
  const std::unordered_set<BaseObservable *> &observables() const { return allObservables; }
  ComputedValue *firstComputed() const { return computedHead; }
  const std::vector<ComputedValue *> &getTopoOrder() const { return topoOrder; }
  size_t poolPageCount() const;

  // Settings (module functions).
  int32_t slowUpdateThresholdUsec = 1500;
  int32_t generation = 0;
  bool checkNestedObservables = false;
  bool makeAllObservablesImmutable = false;
  bool defaultDeferredComputed = true;
  bool defaultDeferredWatched = true;
  bool recursiveSources = false;
  bool repeatPassRequested = false;
  bool inValidatedSubscriber = false;
  bool subscriberValidation = false;
  bool graphChanged = false;

  int32_t usecUsedComputed = 0, usecUnusedComputed = 0, usecSubscribers = 0, usecTrigger = 0, usecUpdateDeferred = 0;
  int32_t recalcCount = 0;
  ComputedValue *currentRecalc = nullptr;
  ObservableSet notifyList{OBS_IN_NOTIFY_LIST};
  ObservableSet deferredSet{OBS_IN_DEFERRED_SET};
  int32_t triggerDepth = 0;
  int32_t recalcDepth = 0;

private:
  // Rebuilds topoOrder, marking as the deferred update's marking step does; false on a loop.
  bool buildTopoOrder(std::string &errorText, int &markedCount);
  bool markForDeferred(ComputedValue *computed, std::string &errorText);
  void runRecalcPass(std::string &errorText);
  void dumpQueue(const std::vector<SubscriberCall> &queue);

  ComputedValue *computedHead = nullptr, *computedTail = nullptr;
  struct PoolPage
  {
    uint8_t *blocks = nullptr;
    uint32_t used = 0;
    uint16_t capacity = 0;
    uint16_t freeHead = 0;
  };
  std::vector<PoolPage> poolPages;
  uint32_t blockSize;
  uint16_t computedBlocksPerPage;

  SDVM *vm;
  std::string name;
  std::unordered_set<BaseObservable *> allObservables;
  SpinLock observablesLock; // guards allObservables
  std::vector<ComputedValue *> topoOrder;
  std::vector<SubscriberCall> subscriberQueue;
  std::vector<SubscriberCall> callingQueue;
  int32_t subscriberCallsCount = 0;
  std::vector<Sdbind::Object> stubObservableClasses;
};
} // namespace sdfrp
