// The event bus: named events carried to script functions that subscribed to them, from
// native code and between script machines. Up to four machines are bound, each with its
// subscriber table and its queue of pending calls, delivered on the thread that runs the
// machine (at its next call from native code, or when its host asks).
#pragma once

#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/osApiWrappers/spinLock.h"
#include "script/vm/svmApi.h"

#include <json/value.h>
#include <rapidjson/document.h>

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

class SdModules;

namespace sdeventbus
{
inline constexpr uint32_t MAX_BOUND_VMS = 4;

// A script value held for one machine, with one host reference.
class Value : public Sdbind::Object
{
public:
  using Object::Object;
  Value() = default;
  Value(const Object &o) : Object(o) {}
  Value(Object &&o) : Object(std::move(o)) {}
  // Marks this reference immutable (containers only).
  void freeze();
};

using JsonDoc = std::unique_ptr<rapidjson::Document>;
// One Json::Value shared by the calls of one send (moved in once, read by every receiver).
using SharedJson = std::shared_ptr<const Json::Value>;

// 0 nothing, 1 a Json::Value, 2 a document, 3 a Json::Value shared with other calls of the
// same send, 4 a value already living in the receiving machine.
using Payload = std::variant<std::monostate, Json::Value, JsonDoc, SharedJson, Value>;

using PayloadBuilder = std::function<void(Value &)>;
// Observes native sends: event name, payload, source name, always 0.
using SendHook = void (*)(const char *event, const Payload *payload, const char *source, int reserved);

// The table lock: many readers or one writer, writers first.
struct SpinRwLock
{
  std::atomic<uint32_t> word{0};
  std::atomic<int32_t> waitingWriters{0};
  void lockWrite();
  void unlockWrite();
  void lockRead();
  void unlockRead();
};

// A subscriber's function is shared by its table entry and its queued calls: copying it on a
// sender's thread must not touch the receiving machine's reference counts, which only that
// machine's thread may change. The last holder lets go on the machine's thread (delivery,
// unsubscribe or unbind).
using SharedFunction = std::shared_ptr<Sdbind::FunctionRef>;

struct Subscriber
{
  SharedFunction function;
  bool oneHit = false;
  std::vector<uint32_t> filter; // sorted source-name hashes; empty accepts every source
  bool accepts(uint32_t sourceHash) const;
};

struct QueuedCall
{
  SharedFunction function;
  Payload payload;
  int32_t hugeAllocThreshold = 0;
};

struct VmRecord
{
  SDVM *vm = nullptr;
  uint8_t deliveryMode = 0;
  bool freezeBuilt = false;
  bool freezeDelivered = false;
  std::unordered_multimap<std::string, Subscriber> subscribers;
  std::vector<QueuedCall> pending;
  std::vector<QueuedCall> inFlight;
  SpinRwLock tableLock;
  SpinLock queueLock;
};

struct SendOptions
{
  const char *source = "native";
  int32_t hugeAllocThreshold = 0;
};

// 32-bit FNV-1 of a zero-terminated name.
uint32_t source_hash(const char *name);

void bind_eventbus(SdModules &modules, const char *busName, uint8_t deliveryMode, bool freezeBuilt, bool freezeDelivered);
void unbind_eventbus(SDVM *vm);
void process_events(SDVM *vm);
void process_all_events();
bool has_listeners(const char *event, const char *source);
void send_event(const char *event, const Json::Value &payload, const char *source);
void send_event_move(const char *event, Json::Value &payload, const char *source);
void send_event_no_payload(const char *event, const char *source);
void send_event_with_builder(const char *event, const PayloadBuilder &builder, const char *source);
void send_json_doc(const char *event, const rapidjson::Document &doc, const char *source);
void send_json_doc_move(const char *event, rapidjson::Document &&doc, const SendOptions &options);
void clear_subscriptions(SDVM *vm);
void set_send_hook(SendHook hook);
bool is_bound(SDVM *vm);

// The pieces the script module shares. The caller holds the registry's read hold.
class RegistryReadHold
{
public:
  RegistryReadHold();
  ~RegistryReadHold();
  RegistryReadHold(const RegistryReadHold &) = delete;
  RegistryReadHold &operator=(const RegistryReadHold &) = delete;
};
VmRecord *find_record(SDVM *vm);
// The live records in binding order (under the read hold).
uint32_t record_count();
VmRecord *record_at(uint32_t index);
bool collect_subscribers(VmRecord &record, const char *event, const char *source, std::vector<SharedFunction> &out);
void append_call(VmRecord &record, QueuedCall &&call);
void deliver_queue(SDVM *vm, VmRecord &record);
bool mtsafe_mode();
} // namespace sdeventbus

void set_mtsafe_mode(bool on);
