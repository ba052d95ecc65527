/*
 * Gives scripts the natives that subscribe to events, send them and ask whether anyone listens. A
 * native finds the calling machine's record under a RegistryReadHold and guards the subscriber
 * table with the record's tableLock. A send walks the records, collects the subscribers whose
 * filter accepts the sender's bus name, and either calls them at once (the sender's own machine in
 * delivery mode 0) or appends calls to the receiving record's queue. The payload travels as the
 * sender's own object, as a value copied into the other machine, or as a rapidjson document when
 * that machine must not be written to now.
 */
#include "prog/daruRoda/marlet/http/bindEventBus.h"

#include "prog/daruRoda/marlet/http/copyValue.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/daruRoda/marlet/json/jsonConversions.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"

#include <stdio.h>

#include <algorithm>
#include <optional>
#include <string>

namespace sdeventbus
{
namespace
{
// The event is stack slot 2, because slot 1 holds `this`. A failed read gives an empty name.
std::string event_name(SDVM *vm)
{
  const char *text = nullptr;
  int64_t length = 0;
  svm_get_string_with_length(vm, 2, &text, &length);
  return std::string(text ? text : "", text ? size_t(length) : 0);
}

// The bus name, the one free variable (the stack top inside the native).
std::string bus_name(SDVM *vm)
{
  const char *text = nullptr;
  svm_get_string(vm, -1, &text);
  return text ? text : "";
}

// The machine is compared first, so handles are compared only within one machine. out starts at 1,
// so a comparison that leaves it unset does not count as a match.
bool same_function(SDVM *vm, const Subscriber &s, const tagSDObject &handler)
{
  if (!s.function || s.function->getVM() != vm)
    return false;
  int64_t out = 1;
  return svm_compare_handles(vm, &s.function->getClosure().getHandle(), &handler, &out) && out == 0;
}

// Leaves null for a machine without a record, false when the function is already subscribed to the
// event, and true otherwise. The duplicate test ignores oneHit and the filters: subscribe_onehit
// after subscribe with the same function gives false and the first entry stays as it was.
int64_t subscribe_impl(SDVM *vm, bool oneHit)
{
  std::string event = event_name(vm);
  tagSDObject handler;
  svm_get_handle(vm, 3, &handler);
  RegistryReadHold hold;
  VmRecord *record = find_record(vm);
  if (!record)
    return 0;
  record->tableLock.lockWrite();
  auto range = record->subscribers.equal_range(event);
  if (std::any_of(range.first, range.second, [&](const auto &s) { return same_function(vm, s.second, handler); }))
  {
    record->tableLock.unlockWrite();
    svm_push_bool(vm, false);
    return 1;
  }
  // The entry goes in before its filters are read, so a filter argument that raises still leaves a
  // subscription with the names added so far.
  Subscriber &added =
      record->subscribers.emplace(event, Subscriber{std::make_shared<Sdbind::FunctionRef>(vm, make_null(), handler), oneHit, {}})
          ->second;
  // A bad filter is only noted here and raised after unlockWrite, because the lock is released by
  // hand and raising on the spot would leave it held.
  const char *error = nullptr;
  if (svm_get_top(vm) >= 4)
  {
    auto add = [&](const char *name)
    {
      uint32_t h = source_hash(name);
      // Keeps the hashes sorted and unique: the names "a", "b", "a" leave two entries.
      auto at = std::lower_bound(added.filter.begin(), added.filter.end(), h);
      if (at == added.filter.end() || *at != h)
        added.filter.insert(at, h);
    };
    uint32_t type = svm_get_type(vm, 4);
    if (type == SDTYPE_ARRAY)
    {
      int64_t n = svm_get_size(vm, 4);
      if (n == 0)
        error = "Empty filters array";
      for (int64_t i = 0; i < n && !error; i++)
      {
        int64_t top = svm_get_top(vm);
        svm_push_int(vm, i);
        const char *name = nullptr;
        if (svm_get_slot_raw(vm, 4) == 0 && svm_get_type(vm, -1) == SDTYPE_STRING && svm_get_string(vm, -1, &name) >= 0)
          add(name);
        else
          error = "Source name must be a string";
        // Drops whatever the slot read left, after add has used name, which points into the string
        // on the stack.
        svm_set_top(vm, top);
      }
    }
    else if (type == SDTYPE_STRING)
    {
      const char *name = nullptr;
      svm_get_string(vm, 4, &name);
      // "*" adds no hash, and an empty filter accepts any source, just as when the argument is
      // left out.
      if (strcmp(name, "*") != 0)
        add(name);
    }
  }
  record->tableLock.unlockWrite();
  if (error)
    return svm_raise_error(vm, error);
  svm_push_bool(vm, true);
  return 1;
}

int64_t sd_subscribe(SDVM *vm)
{
  return subscribe_impl(vm, false);
}

int64_t sd_subscribe_onehit(SDVM *vm)
{
  return subscribe_impl(vm, true);
}

// Stops at the first match, which is enough because subscribe_impl admits a function once per
// event. Gives false for an unknown handler or a machine without a record.
int64_t sd_unsubscribe(SDVM *vm)
{
  std::string event = event_name(vm);
  tagSDObject handler;
  svm_get_handle(vm, 3, &handler);
  RegistryReadHold hold;
  VmRecord *record = find_record(vm);
  bool removed = false;
  if (record)
  {
    std::optional<Subscriber> gone; // released after the lock
    record->tableLock.lockWrite();
    auto range = record->subscribers.equal_range(event);
    for (auto it = range.first; it != range.second; ++it)
      if (same_function(vm, it->second, handler))
      {
        // Moved out before the erase, so the function reference outlives the write lock. The break
        // is needed too, since the erase invalidates the iterator.
        gone = std::move(it->second);
        record->subscribers.erase(it);
        removed = true;
        break;
      }
    record->tableLock.unlockWrite();
  }
  svm_push_bool(vm, removed);
  return 1;
}

// The send error table as the call's error: the message and the payload.
int64_t raise_send_error(SDVM *vm, bool hasPayload, const std::string &message)
{
  Sdbind::TableObject table(vm);
  table.setSlotString("errMsg", message.c_str());
  table.setValue("payload", hasPayload ? Sdbind::Object::fromStack(vm, 3) : Sdbind::Object(vm, make_null()));
  table.push();
  return svm_raise_top(vm);
}

// Gives "?" when the closure has no readable name. The text is copied before the stack is cut
// back, and the machine's error is cleared so that the lookup leaves no trace.
std::string function_name(SDVM *vm, const Sdbind::FunctionRef &f)
{
  int64_t top = svm_get_top(vm);
  f.getClosure().push(vm);
  const char *text = nullptr;
  std::string name = "?";
  if (svm_push_closure_name(vm, -1) == 0 && svm_get_string(vm, -1, &text) >= 0 && text)
    name = text;
  svm_clear_error(vm);
  svm_set_top(vm, top);
  return name;
}

// Returns the number of subscribers called or queued, not the number that have finished. The first
// failed copy or direct call raises and ends the send, while calls queued for earlier records stay
// queued.
int64_t send_impl(SDVM *vm, bool foreign)
{
  std::string event = event_name(vm);
  std::string source = bus_name(vm);
  // The bus name sits on top as a free variable, hence the minus one: send("e") has a top of 3,
  // giving 2 and no payload, while send("e", x) has 4, giving 3.
  bool hasPayload = svm_get_top(vm) - 1 >= 3;
  Sdbind::Object payload = hasPayload ? Sdbind::Object::fromStack(vm, 3) : Sdbind::Object(vm, make_null());
  RegistryReadHold hold;
  VmRecord *own = find_record(vm);
  // Calls queued earlier for this machine run before the new event's direct calls, which keeps
  // them in order.
  if (own && own->deliveryMode == 0)
    deliver_queue(vm, *own);
  int64_t count = 0;
  std::optional<rapidjson::Document> doc;
  bool reported = false;
  std::vector<SharedFunction> functions;
  for (uint32_t i = 0; i < record_count(); i++)
  {
    VmRecord &record = *record_at(i);
    if (foreign && &record == own)
      continue;
    functions.clear();
    if (!collect_subscribers(record, event.c_str(), source.c_str(), functions))
      continue;
    bool self = &record == own;
    bool threadSafe = !self && hasPayload && mtsafe_mode();
    Value value(vm, make_null());
    // The sender's own machine gets the object itself, and a missing payload becomes a null of the
    // receiving machine, so neither case needs a copy or a document.
    if (self || !hasPayload)
      value = hasPayload ? Value(payload) : Value(record.vm, make_null());
    else if (!threadSafe)
    {
      // While no main thread has been marked, the id is 0 and any thread counts as the main one.
      bool mainThread = get_main_thread_id() == 0 || *main_thread_flag();
      if (!mainThread && !reported)
      {
        reported = true;
        svmstd_print_call_stack(vm);
        logerr("Attempt to send sdirozez event <%s> in !mtsafe mode. Was `set_mtsafe_mode(true)` call missed "
               "somewhere?",
               event.c_str());
      }
      // Off the main thread the receiving machine is not ours to write into: the payload
      // travels as a document, converted when that machine delivers its queue.
      threadSafe = !mainThread;
      if (!threadSafe)
      {
        int64_t top = svm_get_top(record.vm);
        std::string error;
        bool ok = copy_value_to_vm(vm, 3, record.vm, &error);
        // The value takes hold of the copy before the receiver's stack is cut back to its former
        // top.
        if (ok)
          value = Value(Sdbind::Object::fromStack(record.vm, -1));
        svm_set_top(record.vm, top);
        if (!ok)
        {
          char text[96];
          snprintf(text, sizeof(text), "Cross-push failed, target VM = %p: ", (void *)record.vm);
          return raise_send_error(vm, hasPayload, text + error);
        }
      }
    }
    // Converted at most once per send, when the first record needs it. threadSafe is set only when
    // there is a payload, so there is something to convert.
    if (threadSafe && !doc)
      doc.emplace(marlet_to_rapidjson(payload));
    if (self && own->deliveryMode == 0)
    {
      // Runs over the collected list, not the live table. A subscriber that throws keeps the later
      // ones from being called.
      for (SharedFunction &f : functions)
      {
        count++;
        if (!f->callWithObject(value))
        {
          char text[160];
          snprintf(text, sizeof(text), "Subscriber %s call failed, target VM = %p | %p", function_name(vm, *f).c_str(),
                   (void *)f->getVM(), (void *)record.vm);
          svm_clear_error(vm);
          return raise_send_error(vm, hasPayload, text);
        }
      }
      continue;
    }
    for (SharedFunction &f : functions)
    {
      count++;
      if (threadSafe)
      {
        auto copy = std::make_unique<rapidjson::Document>();
        // A queued call owns its document, filled through that document's own allocator, because
        // doc ends with this send.
        copy->CopyFrom(*doc, copy->GetAllocator());
        append_call(record, QueuedCall{std::move(f), Payload{std::move(copy)}, 0});
      }
      else
        append_call(record, QueuedCall{std::move(f), Payload{value}, 0});
    }
  }
  // Delivers what was queued for this machine while its subscribers ran.
  if (own && own->deliveryMode == 0)
    deliver_queue(vm, *own);
  svm_push_int(vm, count);
  return 1;
}

int64_t sd_send(SDVM *vm)
{
  return send_impl(vm, false);
}

int64_t sd_send_foreign(SDVM *vm)
{
  return send_impl(vm, true);
}

// Tests the filters against this bus's own name, as a send would, and stops at the first match.
// The foreign check compares machines directly, so a machine without a record can ask too.
int64_t has_listeners_impl(SDVM *vm, bool foreign)
{
  std::string event = event_name(vm);
  std::string source = bus_name(vm);
  uint32_t hash = source_hash(source.c_str());
  RegistryReadHold hold;
  bool found = false;
  for (uint32_t i = 0; i < record_count() && !found; i++)
  {
    VmRecord &record = *record_at(i);
    if (foreign && record.vm == vm)
      continue;
    record.tableLock.lockRead();
    auto range = record.subscribers.equal_range(event);
    found = std::any_of(range.first, range.second, [&](const auto &s) { return s.second.accepts(hash); });
    record.tableLock.unlockRead();
  }
  svm_push_bool(vm, found);
  return 1;
}

int64_t sd_has_listeners(SDVM *vm)
{
  return has_listeners_impl(vm, false);
}

int64_t sd_has_foreign_listeners(SDVM *vm)
{
  return has_listeners_impl(vm, true);
}
} // namespace

void register_eventbus_module(SdModules &modules, const char *busName)
{
  SDVM *vm = modules.getVM();
  svm_push_string(vm, busName, -1);
  Sdbind::Object name = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 1);
  Sdbind::TableObject exports(vm);
  bool ok = true;
  // Exports each function under two names, such as send and eventbus_send. Negative argument
  // counts are minimums that include `this`, which leaves room for the optional filter or payload.
  for (const char *prefix : {"", "eventbus_"})
  {
    std::string p = prefix;
    // The bind stands before `&& ok`, so one failure does not skip the bindings after it. The
    // subscribe functions get no bus name, as they don't read it.
    ok = exports.bindNativeClosure((p + "subscribe").c_str(), sd_subscribe, -3, ".sc a|s", nullptr) && ok;
    ok = exports.bindNativeClosure((p + "subscribe_onehit").c_str(), sd_subscribe_onehit, -3, ".sc a|s", nullptr) && ok;
    ok = exports.bindNativeClosure((p + "unsubscribe").c_str(), sd_unsubscribe, 3, ".sc", nullptr) && ok;
    ok = exports.bindNativeClosure((p + "send").c_str(), sd_send, -2, ".s.", nullptr, &name, 1) && ok;
    ok = exports.bindNativeClosure((p + "send_foreign").c_str(), sd_send_foreign, -2, ".s.", nullptr, &name, 1) && ok;
    ok = exports.bindNativeClosure((p + "has_listeners").c_str(), sd_has_listeners, 2, ".s", nullptr, &name, 1) && ok;
    ok = exports.bindNativeClosure((p + "has_foreign_listeners").c_str(), sd_has_foreign_listeners, 2, ".s", nullptr, &name, 1) &&
         ok;
  }
  if (!ok || !modules.addNativeModule("eventbus", exports))
    logerr("eventbus: the module could not be registered");
}
} // namespace sdeventbus
