/*
 * Routes named events into per-machine queues and runs them as script calls. A send takes the
 * registry's read hold, walks the bound records, collects the matching functions under each
 * record's table lock and appends one call per function under its queue lock. Delivery exchanges
 * the filled queue for an empty one, turns each payload into a script value and calls the
 * subscriber. Binding and unbinding take the write hold, so records stay in place for as long as a
 * read hold lasts. The table lock and the queue lock are not held together here.
 */
#include "prog/daruRoda/marlet/http/eventBus.h"

#include "prog/daruRoda/marlet/http/bindEventBus.h"
#include "prog/daruRoda/marlet/json/jsonConversions.h"
#include "prog/engine/ioSys/reentrantRwLock.h"
#include "prog/engine/log/log.h"
#include "script/stdlib/sdModules.h"
#include "script/vm/vmHeap.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace sdeventbus
{
namespace
{
// The first `count` slots are filled, without gaps and in binding order; both change only under
// the write hold. The two atomics are read and set without it.
struct Registry
{
  ReentrantRwLock lock;
  uint32_t count = 0;
  std::unique_ptr<VmRecord> slots[MAX_BOUND_VMS];
  std::atomic<bool> mtsafe{false};
  std::atomic<SendHook> hook{nullptr};
};

// Never destroyed: senders that run at process exit (the HTTP client's shutdown) still
// find it.
Registry &registry()
{
  static Registry *r = new Registry;
  return *r;
}

// Spins as the engine's spin lock does: pause, then yield, then short sleeps.
struct Backoff
{
  // Rounds 1 to 8191 only pause. From 8192 on each round yields, except that every 1024th sleeps a
  // millisecond, the first being round 9215.
  uint32_t rounds = 0;
  void wait()
  {
    if (++rounds < 8192)
    {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      return;
    }
    if ((rounds - 8192) % 1024 == 1023)
      usleep(1000);
    else
      sched_yield();
  }
};

// The copy has an allocator of its own, so it can outlive the source document and be freed on
// another thread.
std::unique_ptr<rapidjson::Document> copy_doc(const rapidjson::Value &doc)
{
  auto copy = std::make_unique<rapidjson::Document>();
  copy->CopyFrom(doc, copy->GetAllocator());
  return copy;
}

// Must not be taken by a thread that has a read hold; bind and unbind test for that first.
struct WriteHold
{
  WriteHold() { registry().lock.lockWrite(); }
  ~WriteHold() { registry().lock.unlockWrite(); }
};

// Installed for delivery mode 0. The read hold spans the whole delivery, so the record cannot be
// unbound while its subscribers run.
void vm_call_hook(SDVM *vm)
{
  RegistryReadHold hold;
  if (VmRecord *record = find_record(vm))
    deliver_queue(vm, *record);
}

Sdbind::Object to_script_value(SDVM *vm, const Payload &payload)
{
  // The numbers are positions in the Payload variant, so reordering its alternatives means
  // changing these cases too. Alternative 4 already lives in the receiving machine and needs no
  // conversion.
  switch (payload.index())
  {
  case 1: return jsoncpp_to_marlet(vm, std::get<1>(payload));
  case 2: return rapidjson_to_marlet(vm, *std::get<2>(payload));
  case 3: return jsoncpp_to_marlet(vm, *std::get<3>(payload));
  case 4: return std::get<4>(payload);
  default: return Sdbind::Object();
  }
}

std::string function_name(const Sdbind::FunctionRef &f)
{
  SDVM *vm = f.getVM();
  int64_t top = svm_get_top(vm);
  f.getClosure().push(vm);
  std::string name = "?";
  const char *text = nullptr;
  // The text is copied into the string before the stack is cut back, since it belongs to the value
  // pushed there.
  if (svm_push_closure_name(vm, -1) == 0 && svm_get_string(vm, -1, &text) >= 0 && text)
    name = text;
  svm_clear_error(vm);
  svm_set_top(vm, top);
  return name;
}

// A send's walk: every live record with matching subscribers, under the read hold.
template <class Visit> void for_each_match(const char *event, const char *source, Visit visit)
{
  Registry &r = registry();
  std::vector<SharedFunction> functions;
  for (uint32_t i = 0; i < r.count; i++)
  {
    // The visitor may have moved the functions out, so the vector is emptied before it is filled
    // for the next record.
    functions.clear();
    if (collect_subscribers(*r.slots[i], event, source, functions))
      visit(*r.slots[i], functions);
  }
}
} // namespace

void Value::freeze()
{
  // The flag is set on this handle, not in the container it points to. Plain values have nothing
  // to protect and are left alone.
  switch (handle.type)
  {
  case SDTYPE_TABLE:
  case SDTYPE_ARRAY:
  case SDTYPE_INSTANCE:
  case SDTYPE_CLASS:
  case SDTYPE_USERDATA: handle.flags |= SDOBJ_FLAG_IMMUTABLE; break;
  default: break;
  }
}

void SpinRwLock::lockWrite()
{
  // Announced before the wait, so newly arriving readers hold back and a steady stream of them
  // cannot starve the writer.
  waitingWriters.fetch_add(1, std::memory_order_acquire);
  Backoff backoff;
  for (;;)
  {
    // Bit 0x40000000 marks the writer and the bits below count readers, so the lock is free only
    // at 0. `expected` is reset each round because a failed exchange overwrites it. The plain load
    // first avoids exchange attempts that are bound to fail.
    uint32_t expected = 0;
    if (word.load(std::memory_order_relaxed) == 0 &&
        word.compare_exchange_weak(expected, 0x40000000u, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    backoff.wait();
  }
}

void SpinRwLock::unlockWrite()
{
  // Clears only the writer's bit, because readers may have counted themselves in meanwhile:
  // 0x40000002 becomes 2 and both of them proceed.
  word.fetch_and(~0x40000000u, std::memory_order_release);
  waitingWriters.fetch_sub(1, std::memory_order_release);
}

void SpinRwLock::lockRead()
{
  Backoff backoff;
  // A thread must not take this lock for reading twice: with a writer waiting, the inner call
  // would wait for the writer and the writer for the outer hold.
  while (waitingWriters.load(std::memory_order_acquire) != 0)
    backoff.wait();
  // A writer may get in between the check above and this addition. The reader then keeps its count
  // and waits for the bit to go: 0x40000001 turns into 1 at the writer's release, and the next
  // writer has to wait for this reader.
  if ((word.fetch_add(1, std::memory_order_acquire) + 1) & 0x40000000u)
    while (word.load(std::memory_order_acquire) > 0x3FFFFFFFu)
      backoff.wait();
}

void SpinRwLock::unlockRead()
{
  word.fetch_sub(1, std::memory_order_release);
}

bool Subscriber::accepts(uint32_t sourceHash) const
{
  // The binary search relies on the filter being sorted.
  return filter.empty() || std::binary_search(filter.begin(), filter.end(), sourceHash);
}

uint32_t source_hash(const char *name)
{
  uint32_t h = 2166136261u;
  // The name must not be null. Bytes are read unsigned so that those above 127 are not
  // sign-extended. Multiplying comes before the exclusive or: "a" gives 0x050c5d7e.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
    h = (h * 16777619u) ^ *p;
  return h;
}

RegistryReadHold::RegistryReadHold()
{
  registry().lock.lockRead();
}

RegistryReadHold::~RegistryReadHold()
{
  registry().lock.unlockRead();
}

VmRecord *find_record(SDVM *vm)
{
  // The caller needs a hold on the registry, and the pointer is good only while it lasts. Closing
  // a gap in the slots moves the owning pointers, not the records.
  Registry &r = registry();
  for (uint32_t i = 0; i < r.count; i++)
    if (r.slots[i]->vm == vm)
      return r.slots[i].get();
  return nullptr;
}

uint32_t record_count()
{
  return registry().count;
}

VmRecord *record_at(uint32_t index)
{
  return index < registry().count ? registry().slots[index].get() : nullptr;
}

bool mtsafe_mode()
{
  return registry().mtsafe.load(std::memory_order_relaxed);
}

bool is_bound(SDVM *vm)
{
  // The answer can be out of date as soon as the hold ends.
  RegistryReadHold hold;
  return find_record(vm) != nullptr;
}

bool collect_subscribers(VmRecord &record, const char *event, const char *source, std::vector<SharedFunction> &out)
{
  uint32_t hash = source_hash(source);
  size_t before = out.size();
  // Taken for writing although this is mainly a search, because one-hit entries are erased on the
  // way. Two senders racing for the same one-hit subscriber therefore cannot both get it.
  record.tableLock.lockWrite();
  auto range = record.subscribers.equal_range(event);
  for (auto it = range.first; it != range.second;)
  {
    if (!it->second.accepts(hash))
    {
      ++it;
      continue;
    }
    if (it->second.oneHit)
    {
      out.push_back(std::move(it->second.function));
      // Erasing returns the next entry, so the walk goes on without touching the removed one.
      it = record.subscribers.erase(it);
    }
    else
    {
      out.push_back(it->second.function);
      ++it;
    }
  }
  record.tableLock.unlockWrite();
  // Tells whether this call added something, even if the caller's vector was not empty.
  return out.size() > before;
}

void append_call(VmRecord &record, QueuedCall &&call)
{
  // Held for the append alone. Appending at the end keeps one sender's events in order.
  spinlock_acquire(&record.queueLock);
  record.pending.push_back(std::move(call));
  spinlock_release(&record.queueLock);
}

void deliver_queue(SDVM *vm, VmRecord &record)
{
  CallHook removed = nullptr;
  // Without this, each subscriber call would enter the hook and start another delivery. A nested
  // delivery finds no hook, gets null here and leaves the restoring to the outer one.
  if (record.deliveryMode == 0)
    removed = svm_set_call_hook(vm, nullptr);
  spinlock_acquire(&record.queueLock);
  // Senders are held up only for the exchange, not for the calls. What subscribers send to this
  // machine lands in `pending` and waits for another delivery.
  std::swap(record.pending, record.inFlight);
  spinlock_release(&record.queueLock);
  // A nested delivery of this machine may exchange the queues under us: nothing is kept
  // by reference across a call, and the size is read anew each round.
  for (size_t i = 0; i < record.inFlight.size(); i++)
  {
    QueuedCall &call = record.inFlight[i];
    // Already called. If the first of three calls starts a nested delivery, the exchange puts the
    // emptied entry and the two remaining calls back into `pending`; the outer loop then finds its
    // queue cleared and stops, and the next delivery skips the emptied entry.
    if (!call.function)
      continue;
    SharedFunction function = std::move(call.function);
    call.function = nullptr;
    // Everything needed is taken out of the entry before the subscriber runs, as the reference may
    // dangle afterwards.
    Payload payload = std::move(call.payload);
    int32_t threshold = call.hugeAllocThreshold;
    int32_t previous = 0;
    // The threshold applies only while the payload is converted; the subscriber runs with the
    // previous one. Zero leaves it alone.
    if (threshold > 0)
      previous = set_huge_alloc_threshold(threshold);
    Value value(to_script_value(vm, payload));
    if (threshold > 0)
      set_huge_alloc_threshold(previous);
    if (record.freezeDelivered)
      value.freeze();
    // A failing subscriber is logged and the remaining calls still run.
    if (!function->callWithObject(value))
      logerr("Subscriber %s call failed, target VM = %p", function_name(*function).c_str(), (void *)vm);
  }
  record.inFlight.clear();
  if (removed)
    svm_set_call_hook(vm, removed);
}

void bind_eventbus(SdModules &modules, const char *busName, uint8_t deliveryMode, bool freezeBuilt, bool freezeDelivered)
{
  Registry &r = registry();
  SDVM *vm = modules.getVM();
  // The reader-writer lock cannot be upgraded: a thread inside a bus operation would wait
  // for itself.
  if (r.lock.readCount() > 0)
  {
    logerr("eventbus: cannot bind '%s' while this thread is inside a bus operation", busName);
    return;
  }
  WriteHold hold;
  if (find_record(vm))
  {
    logerr("eventbus: the machine %p is bound already; '%s' not bound", (void *)vm, busName);
    return;
  }
  if (r.count >= MAX_BOUND_VMS)
  {
    logerr("eventbus: %u machines are bound already; '%s' not bound", MAX_BOUND_VMS, busName);
    return;
  }
  auto record = std::make_unique<VmRecord>();
  record->vm = vm;
  record->deliveryMode = deliveryMode;
  record->freezeBuilt = freezeBuilt;
  record->freezeDelivered = freezeDelivered;
  // The record is complete before it is counted. With count at 3 it goes into slot 3, and a
  // further bind is refused.
  r.slots[r.count++] = std::move(record);
  if (deliveryMode == 0)
    svm_set_call_hook(vm, vm_call_hook);
  // Still under the write hold, so no other thread can send to the new record or deliver it until
  // the module is registered.
  register_eventbus_module(modules, busName);
}

void unbind_eventbus(SDVM *vm)
{
  Registry &r = registry();
  if (r.lock.readCount() > 0)
  {
    logerr("eventbus: cannot unbind %p while this thread is inside a bus operation", (void *)vm);
    return;
  }
  // Declared outside the locked block so that the record, with the script functions it holds, is
  // destroyed after the write hold ends.
  std::unique_ptr<VmRecord> gone;
  {
    WriteHold hold;
    svm_set_call_hook(vm, nullptr);
    for (uint32_t i = 0; i < r.count; i++)
      if (r.slots[i]->vm == vm)
      {
        gone = std::move(r.slots[i]);
        // Closes the gap and keeps the binding order: removing A from A, B, C leaves B, C and a
        // count of 2.
        for (uint32_t j = i + 1; j < r.count; j++)
          r.slots[j - 1] = std::move(r.slots[j]);
        r.count--;
        break;
      }
  }
  // Queued calls and subscriptions are dropped without being called.
  gone.reset();
}

void process_events(SDVM *vm)
{
  RegistryReadHold hold;
  VmRecord *record = find_record(vm);
  // Machines in mode 0 are passed over here, since their hook delivers; unbound ones are ignored.
  if (record && record->deliveryMode == 1)
    deliver_queue(vm, *record);
}

void process_all_events()
{
  RegistryReadHold hold;
  // Delivers whatever the mode, on the calling thread, so the caller must be entitled to run every
  // bound machine at that moment.
  for (uint32_t i = 0; i < record_count(); i++)
    deliver_queue(record_at(i)->vm, *record_at(i));
}

bool has_listeners(const char *event, const char *source)
{
  RegistryReadHold hold;
  uint32_t hash = source_hash(source);
  Registry &r = registry();
  for (uint32_t i = 0; i < r.count; i++)
  {
    VmRecord &record = *r.slots[i];
    // A read lock is enough, because asking does not use up one-hit subscribers.
    record.tableLock.lockRead();
    auto range = record.subscribers.equal_range(event);
    bool found = std::any_of(range.first, range.second, [&](const auto &s) { return s.second.accepts(hash); });
    record.tableLock.unlockRead();
    if (found)
      return true;
  }
  return false;
}

void send_event(const char *event, const Json::Value &payload, const char *source)
{
  RegistryReadHold hold;
  if (SendHook hook = registry().hook.load())
  {
    // The observer gets a copy of its own, once per send and even when nobody subscribes.
    Payload seen{Json::Value(payload)};
    hook(event, &seen, source, 0);
  }
  for_each_match(event, source,
                 [&](VmRecord &record, std::vector<SharedFunction> &functions)
                 {
                   for (SharedFunction &f : functions)
                     append_call(record, QueuedCall{std::move(f), Payload{Json::Value(payload)}, 0});
                 });
}

void send_event_move(const char *event, Json::Value &payload, const char *source)
{
  RegistryReadHold hold;
  if (SendHook hook = registry().hook.load())
  {
    Payload seen{Json::Value(payload)};
    hook(event, &seen, source, 0);
  }
  // One shared, reference-counted value for every call: a delivery on another thread may
  // exchange and free a queue between two appends, so no call points into a queue.
  SharedJson shared;
  // Read before the walk: once the payload has been moved, it would look null to the second
  // subscriber.
  bool null = payload.isNull();
  for_each_match(event, source,
                 [&](VmRecord &record, std::vector<SharedFunction> &functions)
                 {
                   for (SharedFunction &f : functions)
                   {
                     if (null)
                     {
                       append_call(record, QueuedCall{std::move(f), Payload{Json::Value()}, 0});
                       continue;
                     }
                     // Moved at the first match, so the caller keeps the payload when nothing
                     // matches. Three subscribers on two machines share one value through three
                     // references.
                     if (!shared)
                       shared = std::make_shared<const Json::Value>(std::move(payload));
                     append_call(record, QueuedCall{std::move(f), Payload{shared}, 0});
                   }
                 });
}

void send_event_no_payload(const char *event, const char *source)
{
  Json::Value null;
  send_event_move(event, null, source);
}

void send_event_with_builder(const char *event, const PayloadBuilder &builder, const char *source)
{
  RegistryReadHold hold;
  bool hooked = false;
  for_each_match(event, source,
                 [&](VmRecord &record, std::vector<SharedFunction> &functions)
                 {
                   // A script table belongs to one machine, so the builder runs once per matching
                   // machine and must be fit to write into it on this thread. The list is never
                   // empty here, because records without a match are not visited.
                   Value value{Sdbind::TableObject(functions.front()->getVM())};
                   builder(value);
                   // The observer sees the first table built, converted to Json. Unlike in the
                   // other forms, it is not called when nothing matches.
                   if (!hooked)
                   {
                     hooked = true;
                     if (SendHook hook = registry().hook.load())
                     {
                       Payload seen{marlet_to_jsoncpp(value)};
                       hook(event, &seen, source, 0);
                     }
                   }
                   // Frozen before it is queued, because all of this machine's matching
                   // subscribers receive the same table.
                   if (record.freezeBuilt)
                     value.freeze();
                   for (SharedFunction &f : functions)
                     append_call(record, QueuedCall{std::move(f), Payload{value}, 0});
                 });
}

void send_json_doc(const char *event, const rapidjson::Document &doc, const char *source)
{
  RegistryReadHold hold;
  if (SendHook hook = registry().hook.load())
  {
    Payload seen{copy_doc(doc)};
    hook(event, &seen, source, 0);
  }
  for_each_match(event, source,
                 [&](VmRecord &record, std::vector<SharedFunction> &functions)
                 {
                   // Each call owns its document, since the queued pointer cannot be shared.
                   for (SharedFunction &f : functions)
                     append_call(record, QueuedCall{std::move(f), Payload{copy_doc(doc)}, 0});
                 });
}

void send_json_doc_move(const char *event, rapidjson::Document &&doc, const SendOptions &options)
{
  RegistryReadHold hold;
  if (SendHook hook = registry().hook.load())
  {
    Payload seen{copy_doc(doc)};
    hook(event, &seen, options.source, 0);
  }
  // Collect first, decide after: the last call takes the document and earlier ones get
  // copies, so a subscriber added meanwhile can never receive a moved-from document.
  std::vector<std::pair<VmRecord *, std::vector<SharedFunction>>> matched;
  for_each_match(event, options.source,
                 [&](VmRecord &record, std::vector<SharedFunction> &functions)
                 {
                   matched.emplace_back(&record, std::move(functions));
                   // Leaves the moved-from vector in a known empty state for the next record.
                   functions = {};
                 });
  size_t total = 0;
  for (auto &m : matched)
    total += m.second.size();
  size_t queued = 0;
  for (auto &m : matched)
    for (SharedFunction &f : m.second)
    {
      // With three calls the first two get copies and the third takes the original. Without a
      // match the document is left untouched. The record pointers stay good because the read hold
      // lasts to the end.
      JsonDoc payload = ++queued == total ? std::make_unique<rapidjson::Document>(std::move(doc)) : copy_doc(doc);
      append_call(*m.first, QueuedCall{std::move(f), Payload{std::move(payload)}, options.hugeAllocThreshold});
    }
}

void clear_subscriptions(SDVM *vm)
{
  RegistryReadHold hold;
  VmRecord *record = find_record(vm);
  if (!record)
    return;
  // Declared before the lock is taken, so the entries are destroyed after it is released. Calls
  // already queued hold their functions themselves and are still delivered.
  decltype(record->subscribers) gone;
  record->tableLock.lockWrite();
  gone.swap(record->subscribers);
  record->tableLock.unlockWrite();
}

void set_send_hook(SendHook hook)
{
  // Null switches the observer off, as each send tests the hook before calling it.
  registry().hook.store(hook);
}
} // namespace sdeventbus

void set_mtsafe_mode(bool on)
{
  sdeventbus::registry().mtsafe.store(on);
}
