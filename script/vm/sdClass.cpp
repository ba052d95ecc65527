#include "script/vm/sdClass.h"

#include "script/vm/sdFunction.h"
#include "script/vm/vmSeam.h"

namespace
{
constexpr int64_t ARRAY_SHRINK_MIN = 4;

tagSDObject class_value(const SDClass *c)
{
  return make_object(SDTYPE_CLASS, c);
}

bool is_function(const tagSDObject &v)
{
  return v.type == SDTYPE_CLOSURE || v.type == SDTYPE_NATIVECLOSURE;
}
} // namespace

// ---------------------------------------------------------------------------
// Arrays

SDArray::SDArray(VmSharedState *ss, uint32_t n) : SDCollectable(ss), elements(ss->heap)
{
  elements.resize(n);
}

void SDArray::destroy()
{
  heap_delete(heap(), this);
}

void SDArray::extend(const SDArray *other)
{
  // Taken once, so an array extended by itself doubles; a bound read again in the loop would grow
  // with every push.
  uint32_t n = other->size(); // other may be this array
  for (uint32_t i = 0; i < n; i++)
    elements.push_back(other->elements[i]);
}

void SDArray::reserveForAppend(uint32_t extra)
{
  // The 64-bit sum cannot wrap. With 8 of 8 slots used, 3 more need 11 and the capacity becomes
  // 16, while 20 more need 28 and get exactly 28.
  uint64_t needed = uint64_t(elements.count) + extra;
  if (needed <= elements.capacity)
    return;
  uint64_t grown = elements.capacity ? uint64_t(elements.capacity) * 2 : 4;
  if (grown < needed)
    grown = needed;
  elements.setCapacity(grown > UINT32_MAX ? UINT32_MAX : uint32_t(grown));
}

void SDArray::applyShrinkRule()
{
  // Shrinks only when at most a quarter is in use: capacity 32 drops to 8 at 8 elements but stays
  // at 9. Arrays of 4 or fewer elements keep their capacity.
  if (elements.count > ARRAY_SHRINK_MIN && elements.capacity / 4 >= elements.count)
    elements.setCapacity(elements.count);
}

void SDArray::resize(uint32_t n, bool shrink)
{
  elements.resize(n);
  if (shrink)
    applyShrinkRule();
}

void SDArray::pop()
{
  elements.pop_back();
  applyShrinkRule();
}

void SDArray::insert(uint32_t index, const tagSDObject &v)
{
  uint32_t oldSize = elements.count;
  elements.resize(oldSize + 1);
  // The elements move as raw bytes with their references. The slot at index then holds a stale
  // duplicate, so it is overwritten directly; releasing it would take a reference from the element
  // that moved.
  memmove(&elements[index + 1], &elements[index], (oldSize - index) * sizeof(tagSDObject));
  elements[index] = v;
  add_ref(v);
}

bool SDArray::remove(int64_t index, bool shrink)
{
  if (index < 0 || index >= int64_t(elements.count))
    return false;
  // The removed value is kept aside with its reference and released only after the gap is closed
  // and the spare last slot is nulled. Code run by the release therefore finds a consistent array.
  tagSDObject old = elements[uint32_t(index)];
  memmove(&elements[uint32_t(index)], &elements[uint32_t(index) + 1],
          (elements.count - uint32_t(index) - 1) * sizeof(tagSDObject));
  elements.count--;
  elements[elements.count] = make_null();
  release_value(old);
  if (shrink)
    applyShrinkRule();
  return true;
}

bool SDArray::shallowEquals(const SDArray *other) const
{
  if (other == this)
    return true;
  // Slots are compared as raw bytes, so objects match by identity and the integer 1 differs from
  // the float 1.0. An empty array may have no data pointer to pass to memcmp.
  return size() == other->size() &&
         (size() == 0 || memcmp(elements.data, other->elements.data, size() * sizeof(tagSDObject)) == 0);
}

void SDArray::mark(CollectableChain &chain)
{
  // Stopping at an object already marked is what ends the walk when an array contains itself,
  // directly or through others.
  if (!markOnce(chain))
    return;
  for (uint32_t i = 0; i < elements.count; i++)
    shared->markObject(elements[i], chain);
}

// ---------------------------------------------------------------------------
// Classes

SDClass::SDClass(VmSharedState *ss, SDClass *b) : SDCollectable(ss), base(b), fieldDefaults(ss->heap), methods(ss->heap)
{
  for (tagSDObject &m : metamethods)
    m = make_null();
  if (!b)
  {
    members = SDTable::create(ss, 0);
    members->refCount++;
    return;
  }
  b->refCount++;
  // Both lists are copied in order, so the handles in the cloned member table keep pointing at the
  // right entries. The type tag and release hook are not inherited.
  fieldDefaults.copyFrom(b->fieldDefaults);
  methods.copyFrom(b->methods);
  for (int i = 0; i < MM_COUNT; i++)
  {
    metamethods[i] = b->metamethods[i];
    add_ref(metamethods[i]);
  }
  constructorIndex = b->constructorIndex;
  userDataSize = b->userDataSize;
  members = b->members->clone();
  members->refCount++;
}

SDClass::~SDClass()
{
  dropResolvedReads();
  for (tagSDObject &m : metamethods)
    set_null(m);
  fieldDefaults.freeAll();
  methods.freeAll();
  // Both pointers are null here when finalize has already run.
  if (members)
    release_value(make_table_value(members));
  if (base)
    release_value(class_value(base));
}

SDClass *SDClass::create(VmSharedState *ss, SDVM *vm, SDClass *base)
{
  if (base && base->builtIn)
  {
    vm_raise_error(vm, "Cannot inherit from built-in type '%s'", type_name_of(base->builtInType));
    return nullptr;
  }
  // Locking the base fixes its fields before they are copied; if the lock fails, no class is made.
  if (base && !base->lock(vm))
    return nullptr;
  return construct(ss, base);
}

bool SDClass::resolvedReadFor(const tagSDObject &key, uint32_t guess, uint32_t &index)
{
  if (guess < resolvedCount && SDTable::keysEqual(resolvedReads[guess].key, key))
  {
    index = guess;
    return true;
  }
  for (uint32_t i = 0; i < resolvedCount; i++)
    if (SDTable::keysEqual(resolvedReads[i].key, key))
    {
      index = i;
      return true;
    }
  // Doubling from 4 lands exactly on 1024, which is why testing for equality with the limit is
  // enough.
  if (resolvedCount == resolvedCapacity)
  {
    if (resolvedCapacity == MAX_RESOLVED_READS)
      return false;
    const uint32_t grown = resolvedCapacity ? resolvedCapacity * 2 : 4;
    ResolvedRead *moved = svm_heap_alloc_array<ResolvedRead>(heap(), grown);
    // The key references move with the bytes, so the old block is freed without releasing them.
    if (resolvedCount)
      memcpy(static_cast<void *>(moved), resolvedReads, resolvedCount * sizeof(ResolvedRead));
    if (resolvedReads)
      svm_heap_free(heap(), resolvedReads, resolvedCapacity * sizeof(ResolvedRead));
    resolvedReads = moved;
    resolvedCapacity = grown;
  }
  ResolvedRead &r = resolvedReads[resolvedCount];
  r.key = key;
  add_ref(r.key);
  r.epoch = r.loadEpoch = 0; // never the world's: filled in by the caller
  r.load = NativeMemberLoad{};
  r.node = 0;
  r.frameNeed = 0;
  index = resolvedCount++;
  return true;
}

void SDClass::dropResolvedReads()
{
  // The table is detached before any key is released, so code run by a release sees an empty table
  // and not one half freed.
  ResolvedRead *reads = resolvedReads;
  const uint32_t count = resolvedCount, capacity = resolvedCapacity;
  resolvedReads = nullptr;
  resolvedCount = resolvedCapacity = 0;
  for (uint32_t i = 0; i < count; i++)
    release_value(reads[i].key);
  if (reads)
    svm_heap_free(heap(), reads, capacity * sizeof(ResolvedRead));
}

void SDClass::destroy()
{
  if (releaseHook)
    releaseHook(reinterpret_cast<void *>(typeTag), 0);
  heap_delete(heap(), this);
}

// Splits a handle: 0x400003 is field default 3, and 0x800002 is entry 2 of methods, which also
// holds static values. Only fields are read through weak references.
bool SDClass::memberValue(const tagSDObject &handle, tagSDObject &outVal) const
{
  uint32_t h = uint32_t(handle.raw);
  uint32_t index = h & MEMBER_INDEX_MASK;
  if (h & MEMBER_FIELD)
  {
    outVal = read_through_weak(fieldDefaults[index]);
    return true;
  }
  outVal = methods[index];
  return true;
}

bool SDClass::getMember(const tagSDObject &key, tagSDObject &outVal) const
{
  tagSDObject handle;
  if (!members || !members->get(key, handle))
    return false;
  return memberValue(handle, outVal);
}

int64_t SDClass::next(const tagSDObject &position, tagSDObject &outKey, tagSDObject &outVal) const
{
  tagSDObject handle;
  int64_t pos = members->next(false, position, outKey, handle);
  if (pos >= 0)
    memberValue(handle, outVal);
  return pos;
}

uint32_t SDClass::memberWordMissed(const tagSDObject &key) const
{
  const SDTable::Node *n = members ? members->findStringNode(key) : nullptr;
  if (!n)
    return 0;
  const uint32_t word = uint32_t(n->val.raw);
  if (locked)
    memberHits[key.string->hash & (MEMBER_HITS - 1)] = MemberHit{key.string, word};
  return word;
}

bool SDClass::newSlot(VmSharedState *ss, const tagSDObject &key, const tagSDObject &val, bool isStatic)
{
  // Functions count as static whatever the caller says, so a locked class still takes them but
  // refuses other non-static values.
  bool function = is_function(val);
  if (function)
    isStatic = true;
  if (isLocked() && !isStatic)
    return false;

  tagSDObject handle;
  bool present = members->get(key, handle);
  // A name that is already a field stays one, even for a static value or a function. Only the
  // default changes; existing instances hold their own copies.
  if (present && (uint32_t(handle.raw) & MEMBER_FIELD))
  {
    assign_value(fieldDefaults[uint32_t(handle.raw) & MEMBER_INDEX_MASK], val);
    return true;
  }
  // Keeps the index within MEMBER_INDEX_MASK, so it cannot run into the flag bits.
  if (members->usedCount > MAX_MEMBERS)
    return false;

  if (!isStatic)
  {
    // The count is read before the push and so is the index of the new entry; the third field gets
    // 0x400002.
    members->newSlot(key, make_integer(int64_t(fieldDefaults.count | MEMBER_FIELD)));
    fieldDefaults.push_back(val);
    return true;
  }

  if (function)
  {
    // Metamethods go to their own slots and get no entry in the member table. The accessor epoch
    // moves first, which outdates the resolved reads.
    int mm = ss->metamethodIndexOf(key);
    if (mm >= 0)
    {
      ss->accessorsChanged();
      assign_value(metamethods[mm], val);
      return true;
    }
  }
  ValueRef stored(val);
  if (val.type == SDTYPE_CLOSURE && base)
  {
    // A method of a derived class reaches its base class through its own copy.
    SDClosure *copy = val.closure->clone();
    copy->setBase(base);
    stored.assign(make_object(SDTYPE_CLOSURE, copy, val.flags));
  }
  // Replacing in place keeps the index, so handles and constructorIndex stay valid.
  if (present && (uint32_t(handle.raw) & MEMBER_METHOD))
  {
    assign_value(methods[uint32_t(handle.raw) & MEMBER_INDEX_MASK], stored.value);
    return true;
  }
  // The name is matched by string pointer. An inherited constructor is replaced above and keeps
  // its index, so this runs only for a new entry.
  if (key.type == SDTYPE_STRING && key.string == ss->constructorName.value.string)
    constructorIndex = methods.count;
  members->newSlot(key, make_integer(int64_t(methods.count | MEMBER_METHOD)));
  methods.push_back(stored.value);
  return true;
}

bool SDClass::lock(SDVM *vm)
{
  if (isLocked())
    return true;
  if (base && !base->lock(vm))
    return false;
  bool ok = true;
  if (!is_null(metamethods[MM_LOCK]))
  {
    // These references keep the class and the metamethod alive through the call, which may run a
    // script that drops or replaces them.
    ValueRef hold(class_value(this));
    ValueRef mm(metamethods[MM_LOCK]);
    ok = vm_seam().callLockMetamethod && vm_seam().callLockMetamethod(vm, mm.value, hold.value);
    // Set after the call, so the metamethod can still add fields. The class ends up locked even
    // when the call fails; only the result tells the difference.
    locked = shared->nextClassSerial++ & SERIAL_MASK;
    return ok;
  }
  locked = shared->nextClassSerial++ & SERIAL_MASK;
  return ok;
}

void SDClass::mark(CollectableChain &chain)
{
  if (!markOnce(chain))
    return;
  if (members)
    shared->markObject(make_table_value(members), chain);
  if (base)
    shared->markObject(class_value(base), chain);
  for (uint32_t i = 0; i < fieldDefaults.count; i++)
    shared->markObject(fieldDefaults[i], chain);
  for (uint32_t i = 0; i < methods.count; i++)
    shared->markObject(methods[i], chain);
  for (const tagSDObject &m : metamethods)
    shared->markObject(m, chain);
}

void SDClass::finalize()
{
  shared->accessorsChanged();
  dropResolvedReads();
  for (uint32_t i = 0; i < fieldDefaults.count; i++)
    set_null(fieldDefaults[i]);
  methods.resize(0);
  for (tagSDObject &m : metamethods)
    set_null(m);
  if (SDTable *t = members)
  {
    // A new identity with the members gone: no member cache taken before matches the
    // class from here on (a release may run a script that reads one), so those caches
    // need not test for the members.
    members = nullptr;
    for (MemberHit &hit : memberHits)
      hit = MemberHit{};
    if (locked)
      locked = shared->nextClassSerial++ & SERIAL_MASK;
    release_value(make_table_value(t));
  }
  if (SDClass *b = base)
  {
    base = nullptr;
    release_value(class_value(b));
  }
}

// ---------------------------------------------------------------------------
// Instances

uint64_t SDInstance::allocSizeFor(uint32_t fields, int64_t userDataSize)
{
  // One slot is already part of sizeof(SDInstance). Three fields and 24 bytes of user data add two
  // slots and 24 bytes; a class without fields still has one slot.
  uint32_t slots = fields ? fields : 1;
  return sizeof(SDInstance) + (slots - 1) * sizeof(tagSDObject) + uint64_t(userDataSize);
}

SDInstance::SDInstance(SDClass *cls, uint64_t size, uint32_t slots)
    : SDDelegable(cls->shared), klass(cls), allocHeap(cls->shared->heap), allocSize(size), valueCount(slots)
{
  cls->refCount++;
  delegate = cls->members; // not counted: the class holds the members table
  for (uint32_t i = 0; i < slots; i++)
    values[i] = make_null();
  for (uint32_t i = 0; i < cls->fieldDefaults.count; i++)
  {
    values[i] = cls->fieldDefaults[i];
    add_ref(values[i]);
  }
  // User data takes the last userDataSize bytes of the block, behind the slots.
  if (cls->userDataSize)
    userPointer = reinterpret_cast<uint8_t *>(this) + size - uint64_t(cls->userDataSize);
}

SDInstance::~SDInstance()
{
  // The delegate was borrowed without a count, so it is cleared without a release, before the
  // class that owns the table can go.
  delegate = nullptr;
  for (uint32_t i = 0; i < valueCount; i++)
    set_null(values[i]);
  if (SDClass *c = klass)
  {
    klass = nullptr;
    release_value(class_value(c));
  }
}

SDInstance *SDInstance::construct(SDClass *cls)
{
  uint32_t fields = cls->fieldCount();
  uint64_t size = allocSizeFor(fields, cls->userDataSize);
  void *block = svm_heap_alloc(cls->shared->heap, size);
  return new (block) SDInstance(cls, size, fields ? fields : 1);
}

SDInstance *SDInstance::create(SDClass *cls, SDVM *vm)
{
  // The first instance locks its class. From then on no field can be added, so the slot count of
  // an instance keeps matching the handles.
  if (!cls->isLocked() && !cls->lock(vm))
    return nullptr;
  return construct(cls);
}

SDInstance *SDInstance::clone() const
{
  // The copy starts with the defaults, which the loop replaces. User data bytes and the release
  // hook are not copied. The source must still have its class.
  SDInstance *copy = construct(klass);
  for (uint32_t i = 0; i < valueCount && i < copy->valueCount; i++)
    assign_value(copy->values[i], values[i]);
  return copy;
}

bool SDInstance::getMember(const tagSDObject &key, tagSDObject &outVal) const
{
  tagSDObject handle;
  if (!klass || !klass->members || !klass->members->get(key, handle))
    return false;
  uint32_t h = uint32_t(handle.raw);
  uint32_t index = h & SDClass::MEMBER_INDEX_MASK;
  if (h & SDClass::MEMBER_FIELD)
    outVal = read_through_weak(values[index]);
  else
    outVal = klass->methods[index];
  return true;
}

bool SDInstance::instanceOf(const SDClass *cls) const
{
  for (const SDClass *c = klass; c; c = c->base)
    if (c == cls)
      return true;
  return false;
}

void SDInstance::mark(CollectableChain &chain)
{
  if (!markOnce(chain))
    return;
  if (!klass)
    return;
  shared->markObject(class_value(klass), chain);
  // An instance without fields owns one unused slot, which this bound leaves out.
  uint32_t n = klass->fieldCount() < valueCount ? klass->fieldCount() : valueCount;
  for (uint32_t i = 0; i < n; i++)
    shared->markObject(values[i], chain);
}

void SDInstance::finalize()
{
  delegate = nullptr;
  if (SDClass *c = klass)
  {
    klass = nullptr;
    release_value(class_value(c));
  }
  for (uint32_t i = 0; i < valueCount; i++)
    set_null(values[i]);
}

bool SDInstance::getMetamethod(SDVM *, int index, tagSDObject &out)
{
  if (!klass || index < 0 || index >= MM_COUNT || is_null(klass->metamethods[index]))
    return false;
  // A plain copy with no reference added; the class slot keeps the value alive.
  out = klass->metamethods[index];
  return true;
}

void SDInstance::destroy()
{
  // The hook may keep the instance alive by storing a new reference to it.
  refCount++;
  if (releaseHook)
    releaseHook(userPointer, 0);
  // A reference stored by the hook keeps the object whole; its last release comes back here and
  // calls the hook again if it is still set.
  if (--refCount != 0)
    return;
  // Heap and size are kept in the instance because finalize may have dropped the class, and are
  // copied out because the destructor ends the object's life before the block is freed.
  VmHeap *h = allocHeap;
  uint64_t size = allocSize;
  this->~SDInstance();
  svm_heap_free(h, this, size);
}
