// The "frp" native module: the three observable classes with their members, the module
// functions over the machine's graph, the marker constants and the nested-observable check.
#include "prog/daruRoda/marlet/frp/frpGraph.h"

#include "prog/engine/log/log.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"

#include <stdio.h>

namespace sdfrp
{
// Both markers hold 0 and are told apart by address alone, so they must stay two separate objects.
// Scripts receive the addresses as user pointers, and the constructors compare those pointers with
// &FRP_DONT_CHECK_NESTED_MARKER.
const char FRP_INITIAL_MARKER = 0;
const char FRP_DONT_CHECK_NESTED_MARKER = 0;

namespace
{
// Levels count from 0 at the checked value, and the limit is tested before the type. Fifty arrays
// nested in one another put the innermost at depth 49, so even a plain integer inside it is
// reached at depth 50 and reported.
constexpr int NESTED_DEPTH_LIMIT = 50;
constexpr char RELEASED_OBSERVABLE[] = "Observable was already released";

using Sdbind::ClassType;

// The format must hold exactly one int conversion. Text beyond 255 characters is cut, and the
// result of svm_raise_error is passed back so that a member can return it directly.
int64_t raise_fmt_int(SDVM *vm, const char *fmt, int value)
{
  char text[256];
  snprintf(text, sizeof(text), fmt, value);
  return svm_raise_error(vm, text);
}

int64_t raise_fmt_str(SDVM *vm, const char *fmt, const char *value)
{
  char text[256];
  snprintf(text, sizeof(text), fmt, value);
  return svm_raise_error(vm, text);
}

// The handle type is tested first, so isInstanceOf is asked only about instances. The vm takes
// part just as a null test.
bool is_observable_instance(SDVM *vm, const tagSDObject &handle)
{
  return handle.type == SDTYPE_INSTANCE && ClassType<ScriptValueObservable>::isInstanceOf(handle) && vm;
}

// `this` of a member reached by member dispatch: "wrong type (...)" without an observable;
// a base-class instance whose observable is gone says so.
template <class T> T *dispatch_self(SDVM *vm)
{
  // A nullptr from here means an error has already been raised, so callers only have to return -1.
  T *self = ClassType<T>::getInstance(vm, 1, true);
  if (self)
    return self;
  tagSDObject handle;
  svm_get_handle(vm, 1, &handle);
  // ScriptValueObservable instances are deliberately left out of the released case. When their
  // observable can't be fetched they fall through to the wrong type error below, unlike in
  // checked_self, which reports them as released.
  if (handle.type == SDTYPE_INSTANCE && ClassType<BaseObservable>::isInstanceOf(handle) &&
      ClassType<BaseObservable>::isInstance(vm, handle, false) && !ClassType<ScriptValueObservable>::isInstanceOf(handle))
  {
    svm_raise_error(vm, RELEASED_OBSERVABLE);
    return nullptr;
  }
  Sdbind::detail::raise_wrong_type(vm, 1, ClassType<T>::className());
  return nullptr;
}

// `this` of a member that checks it itself: "Wrong argument type, expected ..." first.
template <class T> T *checked_self(SDVM *vm)
{
  if (!ClassType<T>::checkInstanceArg(vm, 1))
    return nullptr;
  // The type of `this` has been accepted at this point, so a null pointer can only mean an
  // instance without its observable, and that gets its own message.
  T *self = ClassType<T>::getInstance(vm, 1, false);
  if (!self)
    svm_raise_error(vm, RELEASED_OBSERVABLE);
  return self;
}

// --- BaseObservable members -------------------------------------------------------------

int64_t base_subscribe(SDVM *vm)
{
  BaseObservable *self = checked_self<BaseObservable>(vm);
  return self ? self->subscribe(vm, true) : -1;
}
int64_t base_subscribe_nasty(SDVM *vm)
{
  BaseObservable *self = checked_self<BaseObservable>(vm);
  return self ? self->subscribe(vm, false) : -1;
}
int64_t base_unsubscribe(SDVM *vm)
{
  BaseObservable *self = checked_self<BaseObservable>(vm);
  return self ? self->unsubscribe(vm) : -1;
}
int64_t base_listeners(SDVM *vm)
{
  BaseObservable *self = checked_self<BaseObservable>(vm);
  return self ? self->dbgGetListeners(vm) : -1;
}
int64_t base_get_deferred(SDVM *vm)
{
  BaseObservable *self = dispatch_self<BaseObservable>(vm);
  if (!self)
    return -1;
  svm_push_bool(vm, self->has(OBS_DEFERRED));
  return 1;
}
// Serves both as the setDeferred() method and as the setter of the "deferred" property. In both
// uses the new value sits at stack index 2 and nothing is returned to the script.
int64_t base_set_deferred(SDVM *vm)
{
  BaseObservable *self = dispatch_self<BaseObservable>(vm);
  if (!self)
    return -1;
  int64_t truth = 0;
  svm_get_truth(vm, 2, &truth);
  if (truth)
    self->set(OBS_DEFERRED);
  else
    self->clear(OBS_DEFERRED);
  // The flag is changed before this call, so updateImmediate already sees the new mode. It takes
  // the opposite of the argument: setDeferred(true) sets OBS_DEFERRED and calls
  // updateImmediate(false).
  self->updateImmediate(!truth);
  return 0;
}
int64_t base_constructor(SDVM *vm)
{
  return raise_fmt_str(vm, "Construction of %s is not allowed", ClassType<BaseObservable>::className());
}
// One handler refuses cloning for all three classes and picks the class name from the object at
// index 2. ComputedValue is tested before ScriptValueObservable because it is bound as a class
// derived from it and would otherwise be reported under the base name. With no object at index 2
// the name stays "BaseObservable".
int64_t refuse_clone(SDVM *vm)
{
  std::string name = "BaseObservable";
  tagSDObject source{};
  if (svm_get_top(vm) >= 2)
    svm_get_handle(vm, 2, &source);
  if (ClassType<ComputedValue>::isInstanceOf(source))
    name = ClassType<ComputedValue>::className();
  else if (ClassType<ScriptValueObservable>::isInstanceOf(source))
    name = ClassType<ScriptValueObservable>::className();
  return raise_fmt_str(vm, "Cloning of %s is not allowed", name.c_str());
}

// --- Watched members ----------------------------------------------------------------------

int64_t watched_constructor(SDVM *vm)
{
  // Index 1 is `this`, so a top of 3 allows two arguments: a value and the marker, in either
  // order. Both Watched(5, FRP_DONT_CHECK_NESTED) and Watched(FRP_DONT_CHECK_NESTED, 5) end with
  // the value 5 and checkNested false.
  int64_t top = svm_get_top(vm);
  if (top > 3)
    return svm_raise_error(vm, "Too many arguments");
  bool checkNested = true;
  // 0 can stand for "no value yet" because arguments start at index 2. A second value finds it set
  // and is refused.
  int64_t valueIndex = 0;
  for (int64_t i = 2; i <= top; i++)
  {
    // A user pointer is never taken as the value. Anything but the nested marker is an error,
    // FRP_INITIAL included, and the position in the message is the stack index, so the first
    // script argument is reported as 2.
    if (svm_get_type(vm, i) == SDTYPE_USERPOINTER)
    {
      void *pointer = nullptr;
      svm_get_user_pointer(vm, i, &pointer);
      if (pointer != &FRP_DONT_CHECK_NESTED_MARKER)
        return raise_fmt_int(vm, "Invalid userpointer argument at %d", int(i));
      checkNested = false;
      continue;
    }
    if (valueIndex)
      return svm_raise_error(vm, "Too many value arguments");
    valueIndex = i;
  }
  FrpGraph *graph = FrpGraph::get(vm);
  if (!graph)
    return svm_raise_error(vm, "Internal error, no graph");
  tagSDObject initial{};
  if (valueIndex)
    svm_get_handle(vm, valueIndex, &initial);
  // The graph setting only decides whether this scan runs. With the setting off, checkNested is
  // still handed to the new observable as true.
  if (checkNested && graph->checkNestedObservables)
  {
    std::string message;
    std::vector<std::string> path;
    if (find_nested_observable(vm, initial, NESTED_SUBJECT, message, path))
    {
      // A finding is logged and construction goes on. Clearing checkNested creates this observable
      // as if the script had passed the marker.
      logerr("[FRP] %s [B]\npath = %s\n%s", message.c_str(), nested_path_text(path).c_str(), call_stack_text(vm).c_str());
      checkNested = false;
    }
  }
  auto *observable = new ScriptValueObservable(graph, Sdbind::Object(vm, initial), 0, checkNested);
  return ClassType<ScriptValueObservable>::setInstance(vm, 1, observable) ? 0 : -1;
}

int64_t watched_get(SDVM *vm)
{
  ScriptValueObservable *self = dispatch_self<ScriptValueObservable>(vm);
  if (!self)
    return -1;
  // The update must come before the read, or the script could be given a value that is out of
  // date.
  self->ensureUpToDate();
  self->getValue().push(vm);
  // A value object without a VM reads as null. The null is pushed last, and returning 1 hands the
  // script the topmost entry.
  if (!self->getValue().getVM())
    svm_push_null(vm);
  return 1;
}
int64_t watched_value(SDVM *vm)
{
  // The report does not end the call: the property still yields the same result as get().
  if (warnOnDeprecatedMethods)
    report_frp_error(vm, ".value is deprecated, use get() instead");
  return watched_get(vm);
}
int64_t watched_time_change_req(SDVM *vm)
{
  ScriptValueObservable *self = dispatch_self<ScriptValueObservable>(vm);
  if (!self)
    return -1;
  svm_push_int(vm, int32_t(self->timeChangeReq));
  return 1;
}
int64_t watched_time_changed(SDVM *vm)
{
  ScriptValueObservable *self = dispatch_self<ScriptValueObservable>(vm);
  if (!self)
    return -1;
  svm_push_int(vm, int32_t(self->timeChanged));
  return 1;
}
int64_t watched_trigger(SDVM *vm)
{
  // Fetches `this` as BaseObservable, since triggerNative is called through that class. Computed
  // objects don't get here by name, because their class binds "trigger" to a refusal.
  BaseObservable *self = checked_self<BaseObservable>(vm);
  return self ? self->triggerNative(vm) : -1;
}
int64_t watched_trace(SDVM *vm)
{
  ScriptValueObservable *self = dispatch_self<ScriptValueObservable>(vm);
  if (!self)
    return -1;
  svm_push_null(vm);
  return 1;
}
int64_t watched_whitelist(SDVM *vm)
{
  ScriptValueObservable *self = dispatch_self<ScriptValueObservable>(vm);
  if (!self)
    return -1;
  self->whiteListMutatorClosure(Sdbind::Object::fromStack(vm, 2));
  return 0;
}
// Shared by set(), update() and the call form. The index says where the new value lies: 2 for the
// methods, 3 for _call, where index 2 is taken by the extra `this` of the calling side. A negative
// result from setFromScript becomes -1, and everything else returns nothing to the script.
int64_t watched_set_at(SDVM *vm, int64_t index, const char *deprecation)
{
  ScriptValueObservable *self = checked_self<ScriptValueObservable>(vm);
  if (!self)
    return -1;
  if (deprecation && warnOnDeprecatedMethods)
    report_frp_error(vm, deprecation);
  return self->setFromScript(vm, index) < 0 ? -1 : 0;
}
int64_t watched_set(SDVM *vm)
{
  return watched_set_at(vm, 2, nullptr);
}
int64_t watched_update(SDVM *vm)
{
  return watched_set_at(vm, 2, "update() is deprecated, use set() instead");
}
int64_t watched_call(SDVM *vm)
{
  return watched_set_at(vm, 3, "update via call is deprecated, use set() instead");
}
int64_t watched_modify(SDVM *vm)
{
  ScriptValueObservable *self = checked_self<ScriptValueObservable>(vm);
  return self ? self->modify(vm) : -1;
}
int64_t watched_mutate(SDVM *vm)
{
  ScriptValueObservable *self = checked_self<ScriptValueObservable>(vm);
  return self ? self->mutate(vm) : -1;
}
// Unlike the other members this raises no error when the observable can't be fetched. It falls
// back to a generic instance text, so printing such an object still works. The Computed class
// binds the same function, hence the isComputed() argument.
int64_t watched_tostring(SDVM *vm)
{
  ScriptValueObservable *self = ClassType<ScriptValueObservable>::getInstance(vm, 1, true);
  if (!self)
    return Sdbind::detail::push_instance_text(vm, ClassType<ScriptValueObservable>::className());
  std::string text = self->toText(self->isComputed());
  svm_push_string(vm, text.data(), int64_t(text.size()));
  return 1;
}

// --- Computed members -----------------------------------------------------------------------

int64_t computed_constructor(SDVM *vm)
{
  // The arguments, the graph and the sources are all checked before any memory is taken, so the
  // error returns up to allocComputed have no computed object to release.
  if (svm_get_top(vm) < 2 || svm_get_type(vm, 2) != SDTYPE_CLOSURE)
    return svm_raise_error(vm, "Computed object requires closure as argument");
  int64_t params = 0, freeVars = 0;
  svm_get_closure_arity(vm, 2, &params, &freeVars);
  if (params != 1 && params != 2)
    return raise_fmt_int(vm, "Computed function must accept 1 or 2 arguments, but has %d", int(params));
  bool checkNested = true;
  if (svm_get_top(vm) >= 3)
  {
    void *pointer = nullptr;
    // The order matters: the pointer is read only once the type is known to be a user pointer, and
    // compared only if reading it succeeded.
    if (svm_get_type(vm, 3) != SDTYPE_USERPOINTER || svm_get_user_pointer(vm, 3, &pointer) < 0 ||
        pointer != &FRP_DONT_CHECK_NESTED_MARKER)
      return svm_raise_error(vm, "Invalid argument at pos 3");
    checkNested = false;
  }
  FrpGraph *graph = FrpGraph::get(vm);
  if (!graph)
    return svm_raise_error(vm, "Internal error, no graph");
  tagSDObject closure;
  svm_get_handle(vm, 2, &closure);
  Sdbind::FunctionRef function(vm, Sdbind::Object(), Sdbind::Object(vm, closure));
  std::vector<ComputedSource> sources;
  // The sources are collected from the closure itself, not passed by the script. A function that
  // yields none is refused.
  if (!ComputedValue::collectSources(graph, vm, closure, sources))
    return svm_raise_error(vm, "Computed must have at least one source observable");
  // The vector is moved into the computed value and kept there, so spare capacity is dropped
  // first.
  sources.shrink_to_fit();
  void *block = graph->allocComputed();
  if (!block)
    return svm_raise_error(vm, "Cannot allocate memory");
  // The object is built in storage handed out by the graph, so its release has to match
  // allocComputed. The last argument records that the function takes a second parameter.
  auto *computed = new (block) ComputedValue(graph, function, std::move(sources), params == 2);
  if (checkNested)
    computed->set(OBS_CHECK_NESTED);
  // The computed value is attached to the script instance before its first evaluation. The error
  // return after a failed evaluate() therefore doesn't delete it here.
  if (!ClassType<ComputedValue>::setInstance(vm, 1, computed))
    return -1;
  // There is no previous value on the first run, so a function with a count of 2 gets this marker
  // instead. A script can compare its argument with the exported FRP_INITIAL to recognise that
  // run. The push and pop leave the stack as it was.
  svm_push_user_pointer(vm, const_cast<char *>(&FRP_INITIAL_MARKER));
  tagSDObject initialMarker;
  svm_get_handle(vm, -1, &initialMarker);
  svm_pop(vm, 1);
  Sdbind::Object result;
  if (!computed->evaluate(result, params == 2 ? &initialMarker : nullptr))
    return svm_raise_error(vm, "Failed to calculate initial computed value - error in function");
  if (checkNested && graph->checkNestedObservables)
  {
    std::string message;
    std::vector<std::string> path;
    // Only a log entry: the result still becomes the initial value, and OBS_CHECK_NESTED stays
    // set, whereas the Watched constructor turns its check off after a finding.
    if (find_nested_observable(vm, result.getHandle(), NESTED_SUBJECT, message, path))
      logerr("[FRP] %s [C]\npath = %s\n%s", message.c_str(), nested_path_text(path).c_str(), call_stack_text(vm).c_str());
  }
  computed->setInitialValue(result);
  return 0;
}

// Bound under the names of the inherited changing members, so that a computed value answers with
// this error instead of running the ScriptValueObservable versions.
int64_t computed_refuse_change(SDVM *vm)
{
  return svm_raise_error(vm, "Can't modify computed observable");
}
int64_t computed_refuse_trigger(SDVM *vm)
{
  return svm_raise_error(vm, "Triggering computed observable is not allowed");
}
int64_t computed_used(SDVM *vm)
{
  ComputedValue *self = dispatch_self<ComputedValue>(vm);
  if (!self)
    return -1;
  svm_push_bool(vm, self->has(OBS_USED));
  return 1;
}
int64_t computed_no_compute_error_for(SDVM *vm)
{
  ComputedValue *self = dispatch_self<ComputedValue>(vm);
  if (!self)
    return -1;
  if (!ClassType<ComputedValue>::checkInstanceArg(vm, 2))
    return -1;
  ComputedValue *other = ClassType<ComputedValue>::getInstance(vm, 2, false);
  if (!other)
    return svm_raise_error(vm, RELEASED_OBSERVABLE);
  self->addNoComputeErrorFor(other);
  // Returns `this`, so the call can be chained onto the construction of the computed value.
  svm_push_copy(vm, 1);
  return 1;
}
int64_t computed_get_sources(SDVM *vm)
{
  ComputedValue *self = checked_self<ComputedValue>(vm);
  return self ? self->getSources(vm) : -1;
}

// --- Module functions ---------------------------------------------------------------------

bool truth_at(SDVM *vm, int64_t index)
{
  int64_t truth = 0;
  svm_get_truth(vm, index, &truth);
  return truth != 0;
}

// The member pointer is a template argument, so each graph setting gets its own plain native
// function without any captured state. Without a graph the call does nothing and raises no error.
template <bool FrpGraph::*Setting> int64_t set_flag(SDVM *vm)
{
  if (FrpGraph *graph = FrpGraph::get(vm))
    graph->*Setting = truth_at(vm, 2);
  return 0;
}
int64_t set_default_deferred(SDVM *vm)
{
  if (FrpGraph *graph = FrpGraph::get(vm))
  {
    // The first script argument sets the default for computed values, the second the one for
    // watched values.
    graph->defaultDeferredComputed = truth_at(vm, 2);
    graph->defaultDeferredWatched = truth_at(vm, 3);
  }
  return 0;
}
int64_t set_slow_update_threshold(SDVM *vm)
{
  int64_t value = 0;
  svm_get_int(vm, 2, &value);
  if (FrpGraph *graph = FrpGraph::get(vm))
    graph->slowUpdateThresholdUsec = int32_t(value);
  return 0;
}
int64_t recalc_all(SDVM *vm)
{
  FrpGraph *graph = FrpGraph::get(vm);
  if (!graph)
    return 0;
  // The timers are zeroed before the recalculation, not after it, so that time recorded while it
  // runs is still there for gather_graph_stats.
  graph->usecUsedComputed = graph->usecUnusedComputed = graph->usecSubscribers = graph->usecTrigger = graph->usecUpdateDeferred =
      0;
  graph->recalcAllComputedValues();
  return 0;
}
int64_t gather_stats(SDVM *vm)
{
  FrpGraph *graph = FrpGraph::get(vm);
  // Without a graph the script still gets a table with every key: the counts come from a default
  // FrpGraphStats and the timers read 0.
  FrpGraphStats stats = graph ? graph->gatherStats() : FrpGraphStats();
  Sdbind::TableObject table(vm);
  table.setSlotInt("watchedTotal", stats.watchedTotal);
  table.setSlotInt("watchedUnused", stats.watchedUnused);
  table.setSlotInt("watchedUnsubscribed", stats.watchedUnsubscribed);
  table.setSlotInt("computedTotal", stats.computedTotal);
  table.setSlotInt("computedUnused", stats.computedUnused);
  table.setSlotInt("computedUnsubscribed", stats.computedUnsubscribed);
  table.setSlotInt("usecUsedComputed", graph ? graph->usecUsedComputed : 0);
  table.setSlotInt("usecUnusedComputed", graph ? graph->usecUnusedComputed : 0);
  table.setSlotInt("usecSubscribers", graph ? graph->usecSubscribers : 0);
  table.setSlotInt("usecTrigger", graph ? graph->usecTrigger : 0);
  table.setSlotInt("usecUpdateDeferred", graph ? graph->usecUpdateDeferred : 0);
  table.push();
  return 1;
}
int64_t update_deferred(SDVM *vm)
{
  FrpGraph *graph = FrpGraph::get(vm);
  if (!graph)
    return 0;
  std::string error;
  if (!graph->updateDeferred(error))
    return raise_frp_error(vm, error.c_str());
  return 0;
}
int64_t register_stub_class(SDVM *vm)
{
  if (FrpGraph *graph = FrpGraph::get(vm))
    graph->registerStubObservableClass(Sdbind::Object::fromStack(vm, 2));
  return 0;
}
int64_t warn_on_deprecated(SDVM *vm)
{
  // This switch is not a member of the graph, so it takes effect even when the VM has none.
  warnOnDeprecatedMethods = truth_at(vm, 2);
  return 0;
}

// A property getter or setter in the class's "__getTable"/"__setTable".
bool bind_property(SDVM *vm, Sdbind::ClassKey key, const char *name, NativeFunction getter, NativeFunction setter)
{
  // The class must have been bound in this VM beforehand, because the accessors go into its
  // existing tables. A null getter or setter is skipped, which is how read-only properties are
  // made. The counts include `this`: 1 for a getter, 2 for a setter.
  Sdbind::VmClassData *data = Sdbind::detail::find_vm_class_data(vm, key);
  if (!data)
    return false;
  bool ok =
      !getter || Sdbind::detail::bind_native(vm, data->getTable, name, getter, 1, nullptr, nullptr, 0, nullptr, true, false) >= 0;
  return ok && (!setter ||
                Sdbind::detail::bind_native(vm, data->setTable, name, setter, 2, nullptr, nullptr, 0, nullptr, true, false) >= 0);
}

Sdbind::Object user_pointer_object(SDVM *vm, const char *marker)
{
  svm_push_user_pointer(vm, const_cast<char *>(marker));
  Sdbind::Object held = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 1);
  return held;
}

// Walks one value for the nested-observable check (depth bounded by the limit).
bool walk_nested(SDVM *vm, const tagSDObject &value, int depth, const char *subject, std::string &message,
                 std::vector<std::string> &path)
{
  // The message is cleared on entry, so a false result leaves it empty. The path is not cleared
  // here, since the levels of the recursion add to it together.
  message.clear();
  char text[512];
  // No visited set is kept; this limit alone ends a walk through a cycle. For a table t with
  // t.self = t, depth 50 is reached after following "self" 50 times, and the path then holds 50
  // entries.
  if (depth >= NESTED_DEPTH_LIMIT)
  {
    snprintf(text, sizeof(text), "%s reference depth = %d, probably circular references", subject, depth);
    message = text;
    return true;
  }
  // Only the variables captured directly are tested. A captured table or closure is not searched
  // further, and a finding here adds no entry to the path.
  if (value.type == SDTYPE_CLOSURE)
  {
    int64_t top = svm_get_top(vm);
    svm_push_handle(vm, &value);
    int64_t params = 0, freeVars = 0;
    svm_get_closure_arity(vm, -1, &params, &freeVars);
    std::string functionName = "<unknown>";
    if (svm_push_closure_name(vm, -1) >= 0)
    {
      const char *name = nullptr;
      if (svm_get_string(vm, -1, &name) >= 0 && name && *name)
        functionName = name;
    }
    // Restoring the saved top works whether or not a name was pushed. The name has been copied by
    // then, and the clear keeps a failed lookup from leaving an error behind.
    svm_set_top(vm, top);
    svm_clear_error(vm);
    bool found = false;
    // The loop doesn't stop at a hit, so with several captured observables the message names the
    // last one.
    for (int64_t n = 0; n < freeVars; n++)
    {
      svm_push_handle(vm, &value);
      const char *name = svm_push_free_variable(vm, -1, n);
      tagSDObject captured{};
      if (name)
        svm_get_handle(vm, -1, &captured);
      if (name && is_observable_instance(vm, captured))
      {
        snprintf(text, sizeof(text), "Capturing %s '%s' via free var in %s", subject, name, functionName.c_str());
        message = text;
        found = true;
      }
      svm_set_top(vm, top);
    }
    return found;
  }
  if (value.type == SDTYPE_INSTANCE)
  {
    if (is_observable_instance(vm, value))
    {
      message = std::string("Storing ") + subject;
      return true;
    }
    uint64_t tag = 0;
    // An instance with a non-zero type tag is not searched. Instances without a tag go on to have
    // their members walked like a table.
    if (svm_get_handle_type_tag(&value, &tag) >= 0 && tag != 0)
      return false;
  }
  if (value.type != SDTYPE_INSTANCE && value.type != SDTYPE_ARRAY && value.type != SDTYPE_TABLE && value.type != SDTYPE_CLASS)
    return false;
  Sdbind::Object container(vm, value);
  Sdbind::TableIterator it(container);
  Sdbind::Object key, item;
  while (it.next(key, item))
  {
    // The first finding ends the walk, so the message and path describe one place even if the
    // value holds several observables.
    if (!walk_nested(vm, item.getHandle(), depth + 1, subject, message, path))
      continue;
    Sdbind::StringArg keyText = key.toStringArg();
    // Each level adds its key after the deeper call has returned, so the path runs from the
    // innermost key outwards. A key without text adds an empty string, which keeps one entry for
    // each container level.
    path.push_back(keyText.chars ? std::string(keyText.chars, size_t(keyText.length)) : std::string());
    return true;
  }
  message.clear();
  return false;
}
} // namespace

bool find_nested_observable(SDVM *vm, const tagSDObject &value, const char *subject, std::string &message,
                            std::vector<std::string> &path)
{
  // Cleared once at the start, so callers may reuse a vector without old keys mixing into the
  // result.
  path.clear();
  return walk_nested(vm, value, 0, subject, message, path);
}

std::string nested_path_text(const std::vector<std::string> &path)
{
  std::string text;
  // Reads backwards because the keys were stored innermost first. For {a = {b = observable}} the
  // path is "b", "a" and the text becomes 'a' > 'b'. If the checked value is itself the
  // observable, the text is empty.
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    text += (text.empty() ? "'" : " > '") + *it + "'";
  return text;
}

std::string call_stack_text(SDVM *vm)
{
  if (!vm || svmstd_format_call_stack(vm) < 0)
    return "<no stack>";
  const char *stack = nullptr;
  // The formatted stack is a string on top of the VM stack. It must be copied before the pop,
  // after which the pointer may no longer be valid.
  std::string text = svm_get_string(vm, -1, &stack) >= 0 && stack ? stack : "<no stack>";
  svm_pop(vm, 1);
  return text;
}

void bind_frp(SdModules *modules)
{
  // The classes are bound from the base down, since each derived binder builds on a class that has
  // to exist already. Parameter counts include `this`, so get is 1 and set is 2.
  SDVM *vm = modules->getVM();
  Sdbind::ClassBinder<BaseObservable> base(vm, "BaseObservable");
  base.bindConstructor(base_constructor, 0)
      .bindNativeMethod("subscribe", base_subscribe, 2)
      .bindNativeMethod("subscribe_with_nasty_disregard_of_frp_update", base_subscribe_nasty, 2)
      .bindNativeMethod("unsubscribe", base_unsubscribe, 2)
      .bindNativeMethod("dbgGetListeners", base_listeners, 1)
      .bindNativeMethod("setDeferred", base_set_deferred, 2)
      .bindNativeMethod("_cloned", refuse_clone, 0);
  bind_property(vm, Sdbind::class_key_of<BaseObservable>(), "deferred", base_get_deferred, base_set_deferred);

  Sdbind::DerivedClassBinder<ScriptValueObservable, BaseObservable> watched(vm, "ScriptValueObservable");
  watched.bindConstructor(watched_constructor, -1)
      .bindNativeMethod("get", watched_get, 1)
      .bindNativeMethod("trigger", watched_trigger, 1)
      .bindNativeMethod("trace", watched_trace, 1)
      .bindNativeMethod("whiteListMutatorClosure", watched_whitelist, 2)
      .bindNativeMethod("update", watched_update, 2)
      .bindNativeMethod("set", watched_set, 2)
      .bindNativeMethod("modify", watched_modify, 2)
      .bindNativeMethod("_call", watched_call, 3)
      .bindNativeMethod("mutate", watched_mutate, 2)
      .bindNativeMethod("_tostring", watched_tostring, 0)
      .bindNativeMethod("_cloned", refuse_clone, 0);
  bind_property(vm, Sdbind::class_key_of<ScriptValueObservable>(), "value", watched_value, nullptr);
  bind_property(vm, Sdbind::class_key_of<ScriptValueObservable>(), "timeChangeReq", watched_time_change_req, nullptr);
  bind_property(vm, Sdbind::class_key_of<ScriptValueObservable>(), "timeChanged", watched_time_changed, nullptr);

  Sdbind::DerivedClassBinder<ComputedValue, ScriptValueObservable> computed(vm, "ComputedValue");
  // The refusals use a count of 0, which leaves the arguments unchecked, so a call with any number
  // of them reaches the refusal message. The constructor's -2 asks for at least `this` and the
  // function.
  computed.bindConstructor(computed_constructor, -2)
      .bindNativeMethod("update", computed_refuse_change, 0)
      .bindNativeMethod("mutate", computed_refuse_change, 0)
      .bindNativeMethod("set", computed_refuse_change, 0)
      .bindNativeMethod("modify", computed_refuse_change, 0)
      .bindNativeMethod("_call", computed_refuse_change, 0)
      .bindNativeMethod("trigger", computed_refuse_trigger, 0)
      .bindNativeMethod("_noComputeErrorFor", computed_no_compute_error_for, 2)
      .bindNativeMethod("getSources", computed_get_sources, 1)
      .bindNativeMethod("_tostring", watched_tostring, 0)
      .bindNativeMethod("_cloned", refuse_clone, 0);
  bind_property(vm, Sdbind::class_key_of<ComputedValue>(), "used", computed_used, nullptr);

  // Only Watched and Computed are exported. BaseObservable is bound for its members, and scripts
  // get no name for it from this table.
  Sdbind::TableObject exports(vm);
  exports.bindClass("Watched", watched);
  exports.bindClass("Computed", computed);
  // In the type masks "." accepts any `this` and "b" requires a bool, so a wrong type is refused
  // before set_flag runs. warn_on_deprecated_methods has no mask and goes by the truth of whatever
  // it is given.
  exports.bindNativeClosure("set_nested_observable_debug", set_flag<&FrpGraph::checkNestedObservables>, 2, ".b", nullptr);
  exports.bindNativeClosure("set_subscriber_validation", set_flag<&FrpGraph::subscriberValidation>, 2, ".b", nullptr);
  exports.bindNativeClosure("make_all_observables_immutable", set_flag<&FrpGraph::makeAllObservablesImmutable>, 2, ".b", nullptr);
  exports.bindNativeClosure("set_default_deferred", set_default_deferred, 3, ".bb", nullptr);
  exports.bindNativeClosure("set_recursive_sources", set_flag<&FrpGraph::recursiveSources>, 2, ".b", nullptr);
  exports.bindNativeClosure("set_slow_update_threshold_usec", set_slow_update_threshold, 2, ".i", nullptr);
  exports.bindNativeClosure("recalc_all_computed_values", recalc_all, 1, nullptr, nullptr);
  exports.bindNativeClosure("gather_graph_stats", gather_stats, 1, nullptr, nullptr);
  exports.bindNativeClosure("update_deferred", update_deferred, 1, nullptr, nullptr);
  exports.bindNativeClosure("register_stub_observable_class", register_stub_class, 2, ".y", nullptr);
  exports.bindNativeClosure("warn_on_deprecated_methods", warn_on_deprecated, 2, nullptr, nullptr);
  exports.setSlotObject("FRP_INITIAL", user_pointer_object(vm, &FRP_INITIAL_MARKER));
  exports.setSlotObject("FRP_DONT_CHECK_NESTED", user_pointer_object(vm, &FRP_DONT_CHECK_NESTED_MARKER));
  modules->addNativeModule("frp", exports, nullptr);
}
} // namespace sdfrp
