// Native class binding: the type-independent part (registries, class records, instance
// records, the shared metamethods).
#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"

#include "script/vm/svmHandleAccess.h"

#include <cinttypes>
#include <cstddef>
#include <stdio.h>

#include <atomic>
#include <new>

namespace Sdbind
{
namespace
{
// The user-pointer key of the table of bound classes in a VM's registry.
const char CLASSES_KEY = 0;

const char CONSTRUCTOR_NAME[] = "constructor";
const char SET_TABLE_NAME[] = "__setTable";
const char GET_TABLE_NAME[] = "__getTable";
const char INSTANCE_TEXT[] = "%s (0x%" PRIxPTR ")";

// The class records find_vm_class_data last found on this thread, one entry per slot of
// the key's address: a method call looks its class up on every call, and a loop calls the
// methods of a few classes over and over (a matrix times a point asks for both classes
// each time, so one entry for all keys would miss every time). Every record freed anywhere
// bumps the generation, which voids the entries, so none outlives its record (nor stands
// for a new VM that happens to take a closed one's address).
std::atomic<uint64_t> classRecordGeneration{0};
struct ClassRecordLookup
{
  SDVM *vm = nullptr;
  ClassKey key = nullptr;
  VmClassData *data = nullptr;
  uint64_t generation = 0;
};
constexpr size_t CLASS_RECORD_CACHE_SIZE = 16;
thread_local ClassRecordLookup recentClassRecords[CLASS_RECORD_CACHE_SIZE];

// Restores the stack top when it goes.
class StackGuard
{
public:
  explicit StackGuard(SDVM *vm) : vm(vm), top(svm_get_top(vm)) {}
  ~StackGuard() { svm_set_top(vm, top); }
  StackGuard(const StackGuard &) = delete;
  StackGuard &operator=(const StackGuard &) = delete;

private:
  SDVM *vm;
  int64_t top;
};

// Pushes the VM's table of bound classes; false (nothing pushed) when there is none and
// create is off.
bool push_classes_table(SDVM *vm, bool create)
{
  svm_push_registry_table(vm);
  svm_push_user_pointer(vm, const_cast<char *>(&CLASSES_KEY));
  // A failed raw read pops the key; a successful one replaces it with the value.
  if (svm_get_slot_raw(vm, -2) == 0)
  {
    if (svm_get_type(vm, -1) == SDTYPE_TABLE)
    {
      svm_remove_at(vm, -2);
      return true;
    }
    svm_pop(vm, 1);
  }
  if (!create)
  {
    svm_pop(vm, 1);
    return false;
  }
  svm_create_table(vm);
  svm_push_user_pointer(vm, const_cast<char *>(&CLASSES_KEY));
  svm_push_copy(vm, -2);
  // Stack: registry, table, key, table.
  if (svm_set_slot_raw(vm, -4) < 0)
    return false; // the caller restores the stack
  svm_remove_at(vm, -2);
  return true;
}

// Creates an empty table (or a clone of inherited, a base class's table), stores it under
// name as a static class member and returns its handle with one host reference.
bool create_member_table(SDVM *vm, const tagSDObject &classObject, const char *name, tagSDObject &out,
                         const tagSDObject *inherited)
{
  StackGuard guard(vm);
  svm_push_handle(vm, &classObject);
  svm_push_string(vm, name, -1);
  if (inherited)
  {
    svm_push_handle(vm, inherited);
    if (svm_push_clone(vm, -1) < 0)
      return false;
    svm_remove_at(vm, -2);
  }
  else
    svm_create_table(vm);
  svm_get_handle(vm, -1, &out);
  svm_add_ref(vm, &out);
  return svm_create_slot(vm, -3, true) == 0;
}

bool bind_metamethod(SDVM *vm, const tagSDObject &classObject, const char *name, NativeFunction fn, const tagSDObject *freeVar,
                     NativeMemberReader reader = nullptr)
{
  StackGuard guard(vm);
  svm_push_handle(vm, &classObject);
  svm_push_string(vm, name, -1);
  if (freeVar)
    svm_push_handle(vm, freeVar);
  svm_create_native_closure(vm, fn, freeVar ? 1 : 0);
  if (reader && svm_set_native_member_reader(vm, -1, reader) < 0)
    return false;
  return svm_create_slot(vm, -3, false) == 0;
}

// The member reader of "_get": a member bound by offset of an instance whose own class is
// the getter's class and which carries its host object is read here as varGetter reads it.
// Anything else (a derived class, a script subclass, no host object, another accessor)
// goes through the call, which raises what it raises.
bool read_member(SDVM *, const NativeMemberRead &read, tagSDObject &out)
{
  if (!read.accessorData || read.accessorDataSize != int64_t(sizeof(detail::MemberAccessorData)))
    return false;
  detail::MemberAccessorData member;
  memcpy(&member, read.accessorData, sizeof(member));
  if (!member.getter || member.getter != read.accessor || !member.typeTag || read.typeTag != member.typeTag)
    return false;
  auto *record = static_cast<const InstanceRecord *>(read.instancePointer);
  if (!record || !record->object)
    return false;
  const char *at = static_cast<const char *>(record->object) + member.offset;
  auto load = [at](auto value)
  {
    memcpy(&value, at, sizeof(value));
    return value;
  };
  switch (member.type)
  {
  case detail::MemberType::FLOAT32: out = make_float(load(float(0))); return true;
  case detail::MemberType::FLOAT64: out = make_float(float(load(double(0)))); return true;
  case detail::MemberType::INT32: out = make_integer(int64_t(load(int32_t(0)))); return true;
  case detail::MemberType::UINT8: out = make_integer(int64_t(load(uint8_t(0)))); return true;
  case detail::MemberType::UINT32: out = make_integer(int64_t(load(uint32_t(0)))); return true;
  }
  return false;
}

// A derived class starts with copies of its base's member tables, so it inherits the base's
// member variables and may add its own.
bool initClass(SDVM *vm, VmClassData &data, const VmClassData *base, NativeFunction defaultCtor, NativeFunction typeOf,
               NativeFunction cloned, NativeFunction toString)
{
  data.instanceTable = std::make_shared<InstanceTable>();
  StackGuard guard(vm);
  svm_push_handle(vm, &data.classObject);
  if (svm_set_type_tag(vm, -1, uint64_t(reinterpret_cast<uintptr_t>(data.staticData.get()))) < 0)
    return false;
  if (detail::bind_native(vm, data.classObject, CONSTRUCTOR_NAME, defaultCtor, 1, nullptr, nullptr, 0, nullptr, true, false) < 0)
    return false;
  if (!create_member_table(vm, data.classObject, SET_TABLE_NAME, data.setTable, base ? &base->setTable : nullptr) ||
      !create_member_table(vm, data.classObject, GET_TABLE_NAME, data.getTable, base ? &base->getTable : nullptr))
    return false;
  return bind_metamethod(vm, data.classObject, "_set", metaSet, &data.setTable) &&
         bind_metamethod(vm, data.classObject, "_get", metaGet, &data.getTable, read_member) &&
         bind_metamethod(vm, data.classObject, "weakref", metaWeakref, nullptr) &&
         bind_metamethod(vm, data.classObject, "_typeof", typeOf, nullptr) &&
         bind_metamethod(vm, data.classObject, "_cloned", cloned, nullptr) &&
         bind_metamethod(vm, data.classObject, "_tostring", toString, nullptr);
}

// The type tag of the instance's class, or of its nearest base class that has one (a
// script class derived from a bound class carries none); whether some class of the chain
// carries wanted.
uint64_t nearest_type_tag(SDVM *vm, int64_t index, uint64_t wanted, bool &chainHasWanted)
{
  uint64_t own = 0;
  svm_get_type_tag(vm, index, &own);
  chainHasWanted = own == wanted;
  if (chainHasWanted)
    return own;
  StackGuard guard(vm);
  uint64_t nearest = own;
  svm_push_class_of(vm, index);
  while (svm_get_type(vm, -1) == SDTYPE_CLASS)
  {
    uint64_t tag = 0;
    svm_get_type_tag(vm, -1, &tag);
    if (tag == wanted)
      chainHasWanted = true;
    if (!nearest)
      nearest = tag;
    if (svm_push_base_class(vm, -1) < 0)
      break;
    svm_remove_at(vm, -2);
  }
  return nearest;
}

// The live static class data a type tag names, or null for tags other host code set.
const AbstractStaticClassData *live_data_of_tag(uint64_t tag)
{
  auto *data = reinterpret_cast<const AbstractStaticClassData *>(uintptr_t(tag));
  return data && liveClassDataSet().count(data) ? data : nullptr;
}

bool derives_from(const AbstractStaticClassData *data, const AbstractStaticClassData *wanted)
{
  for (; data; data = data->baseClass)
    if (data == wanted)
      return true;
  return false;
}
} // namespace

AbstractStaticClassData::AbstractStaticClassData(const AbstractStaticClassData *base, const char *name, CopyFunc copy)
    : baseClass(base), className(name ? name : ""), copyFunc(copy)
{
  liveClassDataSet().insert(this);
}

AbstractStaticClassData::~AbstractStaticClassData()
{
  liveClassDataSet().erase(this);
}

std::unordered_map<ClassKey, std::weak_ptr<AbstractStaticClassData>> &staticClassDataRegistry()
{
  static auto *registry = new std::unordered_map<ClassKey, std::weak_ptr<AbstractStaticClassData>>();
  return *registry;
}

std::unordered_set<const AbstractStaticClassData *> &liveClassDataSet()
{
  // Never destroyed: a VM closed during static destruction still releases its records.
  static auto *live = new std::unordered_set<const AbstractStaticClassData *>();
  return *live;
}

void releaseClassData(void *payload, int64_t)
{
  // Runs when the VM lets go of its registry (normally while it is closed); the host
  // references of the record's handles go with the VM.
  VmClassData *record = payload ? *static_cast<VmClassData **>(payload) : nullptr;
  classRecordGeneration.fetch_add(1, std::memory_order_acq_rel);
  delete record;
}

void releaseMethodPointer(void *, int64_t)
{
  // The user data only stores a member-function pointer: nothing is owned.
}

namespace detail
{
std::unordered_set<NativeFunction> &member_accessors()
{
  // Never destroyed, like the registries above; touched only from the VMs' thread.
  static auto *accessors = new std::unordered_set<NativeFunction>();
  return *accessors;
}

namespace
{
// The registry walk behind a miss of the remembered records (out of line, so the hit that
// every method call takes saves no registers).
__attribute__((noinline)) VmClassData *look_up_vm_class_data(SDVM *vm, ClassKey key, ClassRecordLookup &last, uint64_t generation)
{
  StackGuard guard(vm);
  if (!push_classes_table(vm, false))
    return nullptr;
  svm_push_user_pointer(vm, const_cast<void *>(key));
  if (svm_get_slot_raw(vm, -2) < 0 || svm_get_type(vm, -1) != SDTYPE_USERDATA)
    return nullptr;
  void *payload = nullptr;
  if (svm_get_user_data(vm, -1, &payload, nullptr) < 0 || !payload)
    return nullptr;
  VmClassData *data = *static_cast<VmClassData **>(payload);
  if (!data || !data->staticData)
    return nullptr;
  last = ClassRecordLookup{vm, key, data, generation};
  return data;
}
} // namespace

VmClassData *find_vm_class_data(SDVM *vm, ClassKey key)
{
  if (!vm)
    return nullptr;
  // The keys are the addresses of one-byte variables, mostly laid out side by side.
  ClassRecordLookup &last = recentClassRecords[reinterpret_cast<uintptr_t>(key) % CLASS_RECORD_CACHE_SIZE];
  uint64_t generation = classRecordGeneration.load(std::memory_order_acquire);
  if (last.vm == vm && last.key == key && last.generation == generation && last.data)
    return last.data;
  return look_up_vm_class_data(vm, key, last, generation);
}

std::shared_ptr<AbstractStaticClassData> find_static_class_data(ClassKey key)
{
  auto &registry = staticClassDataRegistry();
  auto it = registry.find(key);
  return it == registry.end() ? nullptr : it->second.lock();
}

bool create_class(SDVM *vm, ClassKey key, MakeStaticData makeData, const char *name, const VmClassData *base,
                  NativeFunction defaultCtor, NativeFunction typeOf, NativeFunction cloned, NativeFunction toString)
{
  StackGuard guard(vm);
  if (!push_classes_table(vm, true))
    return false;
  auto *data = new VmClassData();
  svm_push_user_pointer(vm, const_cast<void *>(key));
  auto **payload = static_cast<VmClassData **>(svm_create_user_data(vm, int64_t(sizeof(VmClassData *))));
  *payload = data;
  svm_set_release_callback(vm, -1, releaseClassData);
  if (svm_set_slot_raw(vm, -3) < 0)
    return false; // the user data goes with the stack and frees the record

  data->staticData = find_static_class_data(key);
  if (!data->staticData)
  {
    data->staticData = makeData(name, base ? base->staticData.get() : nullptr);
    staticClassDataRegistry()[key] = data->staticData;
  }
  if (base)
    svm_push_handle(vm, &base->classObject);
  if (svm_create_class(vm, base != nullptr) < 0)
    return false;
  svm_get_handle(vm, -1, &data->classObject);
  svm_add_ref(vm, &data->classObject);
  return initClass(vm, *data, base, defaultCtor, typeOf, cloned, toString);
}

bool attach_object(SDVM *vm, int64_t index, ClassKey key, void *object, ReleaseHook release)
{
  // The checks below push and pop: hold the slot by its place in the frame.
  if (index < 0)
    index = svm_get_top(vm) + index + 1;
  if (!object)
  {
    svm_raise_error(vm, NO_NATIVE_OBJECT);
    return false;
  }
  VmClassData *data = find_vm_class_data(vm, key);
  bool chainHasTag = false;
  if (data && svm_get_type(vm, index) == SDTYPE_INSTANCE)
    nearest_type_tag(vm, index, uint64_t(reinterpret_cast<uintptr_t>(data->staticData.get())), chainHasTag);
  if (!chainHasTag)
  {
    // Attaching a T to an instance of another bound class would have that class's members
    // read the T as their own type.
    raise_wrong_type(vm, index, data ? data->staticData->className.c_str() : "");
    return false;
  }
  void *previous = nullptr;
  svm_get_instance_pointer(vm, index, &previous, 0);
  if (previous)
  {
    // A constructor or "_cloned" called again on a living instance: release what it
    // carried, or that object would never be freed.
    if (ReleaseHook old = svm_get_release_callback(vm, index))
      old(previous, 0);
    svm_set_instance_pointer(vm, index, nullptr);
    svm_set_release_callback(vm, index, nullptr);
  }
  tagSDObject handle;
  svm_get_handle(vm, index, &handle);
  auto *record = new InstanceRecord{object, data->instanceTable, handle.pointer};
  svm_set_instance_pointer(vm, index, record);
  svm_set_release_callback(vm, index, release);
  record->table->instances[object] = handle;
  return true;
}

void *detach_record(InstanceRecord *record)
{
  void *object = record->object;
  if (record->table)
  {
    auto found = record->table->instances.find(object);
    if (found != record->table->instances.end() && found->second.pointer == record->instance)
      record->table->instances.erase(found);
  }
  delete record;
  return object;
}

void *find_object(SDVM *vm, int64_t index, const AbstractStaticClassData *data)
{
  if (!data)
    return nullptr;
  // An instance of the wanted class itself (nearly every method call): its record, with
  // no walk of the class chain through the stack.
  if (void *object = object_of_own_class(vm, index, data))
    return object;
  if (svm_get_type(vm, index) != SDTYPE_INSTANCE)
    return nullptr;
  bool chainHasTag = false;
  uint64_t tag = nearest_type_tag(vm, index, uint64_t(reinterpret_cast<uintptr_t>(data)), chainHasTag);
  if (!chainHasTag)
    return nullptr;
  void *pointer = nullptr;
  svm_get_instance_pointer(vm, index, &pointer, 0);
  auto *record = static_cast<InstanceRecord *>(pointer);
  if (!record || !record->object)
    return nullptr;
  // The instance's own class is the wanted one (the common case): data is alive, as the
  // caller holds it, so the set of live class data need not be asked.
  if (tag == uint64_t(reinterpret_cast<uintptr_t>(data)))
    return record->object;
  const AbstractStaticClassData *nearest = live_data_of_tag(tag);
  if (nearest == data)
    return record->object;
  return nearest ? nearest->Cast(record->object, data) : nullptr;
}

void *object_of_own_class(SDVM *vm, int64_t index, const AbstractStaticClassData *data)
{
  // Every native method and metamethod starts here: one read of the slot, the class's tag
  // and the record taken straight from the instance.
  tagSDObject handle;
  svm_get_handle(vm, index, &handle);
  if (handle.type != SDTYPE_INSTANCE || handle.instance->klass->typeTag != uint64_t(reinterpret_cast<uintptr_t>(data)))
    return nullptr;
  auto *record = static_cast<InstanceRecord *>(handle.instance->userPointer);
  return record ? record->object : nullptr;
}

bool is_instance(const tagSDObject &handle, const AbstractStaticClassData *data, bool nullAllowed)
{
  if (handle.type == SDTYPE_NULL)
    return nullAllowed;
  if (handle.type != SDTYPE_INSTANCE)
    return false;
  return has_tag_among_bases(handle, data);
}

bool has_tag_among_bases(const tagSDObject &handle, const AbstractStaticClassData *data)
{
  uint64_t tag = 0;
  if (!data || svm_get_handle_type_tag(&handle, &tag) < 0 || !tag)
    return false;
  // The caller holds data, so a tag equal to it names live class data: the common case
  // needs no lookup in the live set.
  if (tag == uint64_t(reinterpret_cast<uintptr_t>(data)))
    return true;
  return derives_from(live_data_of_tag(tag), data);
}

int64_t raise_wrong_type(SDVM *vm, int64_t index, const char *expected)
{
  std::string text = make_wrong_type_message(vm, index, expected);
  return svm_raise_error(vm, text.c_str());
}

int64_t push_class_name(SDVM *vm, const char *name)
{
  svm_push_string(vm, name, -1);
  return 1;
}

int64_t push_instance_text(SDVM *vm, const char *name)
{
  tagSDObject self;
  svm_get_handle(vm, 1, &self);
  int n = snprintf(nullptr, 0, INSTANCE_TEXT, name, uintptr_t(self.pointer));
  std::string text(size_t(n > 0 ? n : 0) + 1, '\0');
  snprintf(text.data(), text.size(), INSTANCE_TEXT, name, uintptr_t(self.pointer));
  svm_push_string(vm, text.data(), n > 0 ? n : 0);
  return 1;
}

bool push_new_instance(SDVM *vm, const VmClassData &data)
{
  svm_push_handle(vm, &data.classObject);
  if (svm_create_instance(vm, -1) < 0)
  {
    svm_pop(vm, 1);
    return false;
  }
  svm_remove_at(vm, -2);
  return true;
}

bool push_borrowed_instance(SDVM *vm, ClassKey key, void *object, ReleaseHook release)
{
  VmClassData *data = find_vm_class_data(vm, key);
  if (!data)
  {
    svm_push_null(vm);
    return false;
  }
  auto found = data->instanceTable->instances.find(object);
  if (found != data->instanceTable->instances.end())
  {
    svm_push_handle(vm, &found->second);
    return true;
  }
  if (!push_new_instance(vm, *data))
  {
    svm_push_null(vm);
    return false;
  }
  if (!attach_object(vm, -1, key, object, release))
  {
    svm_pop(vm, 1);
    svm_push_null(vm);
    return false;
  }
  return true;
}

size_t member_offset(SDVM *vm)
{
  void *payload = nullptr;
  size_t offset = 0;
  if (svm_get_user_data(vm, -1, &payload, nullptr) >= 0 && payload)
    memcpy(&offset, payload, sizeof(offset));
  return offset;
}

namespace
{
NativeMemberKind member_kind(MemberType type)
{
  switch (type)
  {
  case MemberType::FLOAT32: return NativeMemberKind::FLOAT32;
  case MemberType::FLOAT64: return NativeMemberKind::FLOAT64;
  case MemberType::INT32: return NativeMemberKind::INT32;
  case MemberType::UINT8: return NativeMemberKind::UINT8;
  case MemberType::UINT32: return NativeMemberKind::UINT32;
  }
  return NativeMemberKind::NONE;
}
} // namespace

bool bind_member_accessor(SDVM *vm, const tagSDObject &table, const char *name, NativeFunction accessor,
                          const MemberAccessorData &data)
{
  member_accessors().insert(accessor);
  StackGuard guard(vm);
  svm_push_handle(vm, &table);
  svm_push_string(vm, name, -1);
  void *payload = svm_create_user_data(vm, int64_t(sizeof(data)));
  memcpy(payload, &data, sizeof(data));
  svm_set_release_callback(vm, -1, releaseMethodPointer);
  svm_create_native_closure(vm, accessor, 1);
  if (svm_set_native_closure_name(vm, -1, name) < 0)
    return false;
  // A getter reads exactly what read_member reads: the VM may do the load itself.
  if (data.getter && data.typeTag && data.offset <= UINT32_MAX)
  {
    NativeMemberLoad load;
    load.typeTag = data.typeTag;
    load.hostAt = uint32_t(offsetof(InstanceRecord, object));
    load.offset = uint32_t(data.offset);
    load.kind = member_kind(data.type);
    if (svm_set_native_member_load(vm, -1, load) < 0)
      return false;
  }
  return svm_set_slot_raw(vm, -3) == 0;
}

bool bind_class_function(SDVM *vm, const tagSDObject &target, const char *name, NativeFunction adapter, const void *address,
                         int64_t paramCheck)
{
  return push_method_closure(vm, target, name, adapter, address, 8, paramCheck, false, nullptr) == 0;
}

int64_t push_method_closure(SDVM *vm, const tagSDObject &target, const char *name, NativeFunction adapter, const void *method,
                            int64_t methodSize, int64_t paramCheck, bool isStatic, const char *doc)
{
  StackGuard guard(vm);
  svm_push_handle(vm, &target);
  svm_push_string(vm, name, -1);
  void *payload = svm_create_user_data(vm, methodSize);
  memcpy(payload, method, size_t(methodSize));
  svm_set_release_callback(vm, -1, releaseMethodPointer);
  svm_create_native_closure(vm, adapter, 1);
  if (paramCheck > 0 && svm_set_native_arg_check(vm, paramCheck, nullptr) < 0)
    return -1;
  if (svm_set_native_closure_name(vm, -1, name) < 0)
    return -1;
  if (doc && svm_set_native_closure_doc(vm, -1, doc) < 0)
    return -1;
  return svm_create_slot(vm, -3, isStatic);
}

int64_t bind_native(SDVM *vm, const tagSDObject &target, const char *name, NativeFunction function, int64_t paramCheck,
                    const char *typeMask, const char *doc, int64_t freeVarCount, const Object *freeVars, bool notPure,
                    bool isStatic)
{
  StackGuard guard(vm);
  svm_push_handle(vm, &target);
  svm_push_string(vm, name, -1);
  // The closure takes its free variables from the top down: the last one is pushed first.
  for (int64_t i = freeVarCount - 1; i >= 0; i--)
    freeVars[i].push(vm);
  svm_create_native_closure(vm, function, freeVarCount);
  if ((paramCheck != 0 || typeMask) && svm_set_native_arg_check(vm, paramCheck, typeMask) < 0)
    return -1;
  if (svm_set_native_closure_name(vm, -1, name) < 0)
    return -1;
  if (!notPure && svm_mark_pure(vm, -1) < 0)
    return -1;
  if (doc && svm_set_native_closure_doc(vm, -1, doc) < 0)
    return -1;
  return svm_create_slot(vm, -3, isStatic);
}
} // namespace detail

namespace
{
// Looks the member name (slot 2) up in the table free variable (the top); pushes the
// accessor, or raises null (the VM then reports the member as missing) and returns false.
bool push_accessor(SDVM *vm)
{
  svm_push_copy(vm, 2);
  if (svm_get_slot_raw(vm, -2) == 0)
    return true;
  svm_push_null(vm);
  svm_raise_top(vm);
  return false;
}

// The accessor on the top when it is a member getter or setter bound by offset, else null.
// Those run in the metamethod's own frame (slot 1 is the instance there as well) with
// their offset pushed, which spares a nested call on every member access.
NativeFunction direct_accessor(SDVM *vm)
{
  tagSDObject accessor;
  svm_get_handle(vm, -1, &accessor);
  HandleFunctionInfo info;
  if (accessor.type != SDTYPE_NATIVECLOSURE || svm_get_handle_function_info(accessor, &info) < 0)
    return nullptr;
  auto function = reinterpret_cast<NativeFunction>(const_cast<void *>(info.functionId));
  return detail::member_accessors().count(function) ? function : nullptr;
}
} // namespace

int64_t metaGet(SDVM *vm)
{
  if (svm_get_top(vm) != 3 || !push_accessor(vm))
    return -1;
  if (NativeFunction getter = direct_accessor(vm))
  {
    // Stack: instance, key, table, getter, offset.
    if (!svm_push_free_variable(vm, -1, 0))
      return -1;
    return getter(vm) < 0 ? -1 : 1;
  }
  svm_push_copy(vm, 1);
  if (svm_call_closure(vm, 1, true, false) < 0)
    return -1;
  return 1;
}

int64_t metaSet(SDVM *vm)
{
  if (svm_get_top(vm) != 4 || !push_accessor(vm))
    return -1;
  if (NativeFunction setter = direct_accessor(vm))
  {
    // Stack: instance, key, value, table, setter, value, offset (the setter reads its
    // value just below the offset).
    svm_push_copy(vm, 3);
    if (!svm_push_free_variable(vm, -2, 0))
      return -1;
    return setter(vm) < 0 ? -1 : 0;
  }
  svm_push_copy(vm, 1);
  svm_push_copy(vm, 3);
  return svm_call_closure(vm, 2, false, false) < 0 ? -1 : 0;
}

int64_t metaWeakref(SDVM *vm)
{
  svm_create_weak_ref(vm, -1);
  return 1;
}
} // namespace Sdbind
