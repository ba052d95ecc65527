#include "script/vm/sharedState.h"

#include "script/vm/sdClass.h"
#include "script/vm/sdFunction.h"
#include "script/vm/sdTable.h"

#include <algorithm>

namespace
{
constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
constexpr uint32_t INITIAL_STRING_BUCKETS = 4;
// From this many buckets on, the string table grows fourfold rather than twofold. Moving
// the strings to the new buckets reads every one of them, spread over more memory than a
// cache holds by then: a world that went on interning halves the strings it moves so.
constexpr uint32_t STRING_BUCKETS_GROWN_FOURFOLD = 16384;
constexpr uint32_t INITIAL_HOST_REF_SLOTS = 4;
constexpr int64_t METAMETHOD_TABLE_SIZE = 17;
constexpr int64_t SCRATCH_SHRINK_FACTOR = 32;
constexpr uint32_t MARK_STACK_KEPT = 4096;
constexpr intptr_t CHAIN_PREFETCH_STEPS = 8;

const char *const SYSTEM_STRINGS[] = {"null",        "table",    "array",     "closure", "string", "userdata", "integer", "float",
                                      "userpointer", "function", "generator", "thread",  "class",  "instance", "bool"};

const char *const METAMETHOD_NAMES[MM_COUNT] = {"_add",    "_sub",     "_mul",     "_div",      "_unm", "_modulo",
                                                "_set",    "_get",     "_typeof",  "_nexti",    "_cmp", "_call",
                                                "_cloned", "_newslot", "_delslot", "_tostring", "_lock"};

const char CONSTRUCTOR_NAME[] = "constructor";

// The type word each default delegate stands for (null uses 0).
constexpr uint32_t DELEGATE_TYPES[DD_COUNT] = {
    SDTYPE_NULL,    SDTYPE_INTEGER,   SDTYPE_FLOAT,  SDTYPE_BOOL,  SDTYPE_STRING,   SDTYPE_ARRAY,   SDTYPE_TABLE,
    SDTYPE_CLOSURE, SDTYPE_GENERATOR, SDTYPE_THREAD, SDTYPE_CLASS, SDTYPE_INSTANCE, SDTYPE_WEAKREF, SDTYPE_USERDATA,
};

bool is_markable(uint32_t type)
{
  switch (type)
  {
  case SDTYPE_ARRAY:
  case SDTYPE_CLOSURE:
  case SDTYPE_NATIVECLOSURE:
  case SDTYPE_GENERATOR:
  case SDTYPE_THREAD:
  case SDTYPE_FUNCPROTO:
  case SDTYPE_CLASS:
  case SDTYPE_OUTER:
  case SDTYPE_TABLE:
  case SDTYPE_USERDATA:
  case SDTYPE_INSTANCE: return true;
  default: return false;
  }
}

// A walk along a chain waits for each object before it learns where the next one is.
// Objects made one after another tend to sit one after another in memory, so the
// step from one object to the next, taken a few times more, is a good guess at where
// the walk will be soon: asking for that line early overlaps the misses (a wrong guess
// only costs a useless fetch). Objects made in pairs (two tables that point at each
// other, a table and its nodes between them) alternate two steps: the span of the two
// steps around the object, from its previous one to its next, guesses those too.
inline void prefetch_along_chain(const SDCollectable *o)
{
  const SDCollectable *next = o->gcNext;
  if (!next)
    return;
  const intptr_t to = reinterpret_cast<intptr_t>(next);
  intptr_t ahead;
  if (const SDCollectable *prev = o->gcPrev)
    ahead = (to - reinterpret_cast<intptr_t>(prev)) * (CHAIN_PREFETCH_STEPS / 2);
  else
    ahead = (to - reinterpret_cast<intptr_t>(o)) * CHAIN_PREFETCH_STEPS;
  __builtin_prefetch(reinterpret_cast<const char *>(next) + ahead);
}

// One reference for the sweep, and the bit that lets marking take the object back.
inline void hold_for_sweep(SDCollectable *o)
{
  o->refCount = (o->refCount + 1) | SDCollectable::SWEEP_BIT;
}

tagSDObject collectable_value(SDCollectable *o)
{
  return make_object(o->typeQuery(), o);
}

void finalize_table_value(ValueRef &ref)
{
  if (ref.value.type == SDTYPE_TABLE)
    ref.value.table->finalize();
  ref.reset();
}
} // namespace

// ---------------------------------------------------------------------------
// Strings

uint64_t string_hash(const char *text, int64_t length)
{
  uint64_t h = FNV_BASIS;
  auto mix = [&h](const char *at) { h = (h ^ uint64_t(int64_t(static_cast<signed char>(*at)))) * FNV_PRIME; };
  if (length < 32)
  {
    // Every byte, last first: four a turn, so that the loop's own count and test do not
    // add to each byte's work (the texts a script builds are mostly this short).
    const char *p = text + length;
    for (; p - text >= 4; p -= 4)
    {
      mix(p - 1);
      mix(p - 2);
      mix(p - 3);
      mix(p - 4);
    }
    while (p > text)
      mix(--p);
    return h;
  }
  int64_t skipped = length >> 5;
  int64_t step = skipped + 1;
  for (int64_t n = length; n > skipped; n -= step)
    h = (h ^ uint64_t(int64_t(static_cast<signed char>(text[n - 1])))) * FNV_PRIME;
  return h;
}

uint64_t string_slot(uint64_t hash, const char *text, int64_t length)
{
  if (length < 32)
    return hash;
  uint64_t h = hash;
  auto mix = [&h](const char *p)
  {
    uint64_t word;
    memcpy(&word, p, sizeof(word));
    h = (h ^ word) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  };
  const int64_t tail = length < 64 ? length : 64;
  for (int64_t i = length - tail; i + 8 <= length; i += 8)
    mix(text + i);
  if (tail % 8)
    mix(text + length - 8);
  for (int64_t i = 0; i + 8 <= 32 && i + 8 <= length - tail; i += 8)
    mix(text + i);
  return h;
}

SDString *SDString::create(VmSharedState *ss, const char *text, int64_t length)
{
  return ss->strings.add(text, length);
}

void SDString::release()
{
  shared->strings.remove(this);
}

void SDString::prefetchTableEntry() const
{
  if (refCount != 1 || shared->strings.closing)
    return;
  __builtin_prefetch(prevLink, 1);
  if (nextInBucket)
    __builtin_prefetch(&nextInBucket->prevLink, 1);
}

int64_t SDString::next(const tagSDObject &position, tagSDObject &outKey, tagSDObject &outValue) const
{
  int64_t pos = position.type == SDTYPE_INTEGER ? position.integer : 0;
  if (pos < 0 || pos >= length)
    return -1;
  outKey = make_integer(pos);
  outValue = make_integer(static_cast<signed char>(chars[pos]));
  return pos + 1;
}

void StringTable::init(VmSharedState *ss, uint32_t count)
{
  shared = ss;
  bucketCount = count;
  stringCount = 0;
  buckets = svm_heap_alloc_array<Bucket>(ss->heap, count);
  memset(static_cast<void *>(buckets), 0, sizeof(Bucket) * count);
  filter = svm_heap_alloc_array<uint8_t>(ss->heap, count);
  memset(filter, 0, count);
  memset(static_cast<void *>(young), 0, sizeof(young));
  youngInserts = 0;
}

SDString *StringTable::add(const char *text, int64_t length)
{
  if (length < 0)
    length = int64_t(strlen(text));
  return add(text, length, string_hash(text, length));
}

SDString *StringTable::add(const char *text, int64_t length, uint64_t h)
{
  return add(text, length, h, string_slot(h, text, length));
}

SDString *StringTable::findInChain(Bucket &b, uint8_t *filterByte, const char *text, int64_t length, uint64_t slot)
{
  if (!(b.summary & summaryBit(slot)))
    return nullptr;
  uint16_t seen = 0;
  uint8_t seenFilter = 0;
  for (SDString *s = b.head; s; s = s->nextInBucket)
  {
    if (s->slot == slot && s->length == length && (length == 0 || memcmp(s->chars, text, size_t(length)) == 0))
      return s;
    seen = uint16_t(seen | summaryBit(s->slot));
    seenFilter = uint8_t(seenFilter | filterBit(s->slot));
  }
  // The walk read every string: bits of strings gone are dropped.
  b.summary = seen;
  if (filterByte)
    *filterByte = seenFilter;
  return nullptr;
}

SDString *StringTable::find(const char *text, int64_t length, uint64_t slot)
{
  if (SDString *s = findInChain(young[slot & (YOUNG_BUCKETS - 1)], nullptr, text, length, slot))
    return s;
  const uint32_t index = uint32_t(slot & (bucketCount - 1));
  if (!(filter[index] & filterBit(slot)))
    return nullptr;
  return findInChain(buckets[index], &filter[index], text, length, slot);
}

SDString *StringTable::add(const char *text, int64_t length, uint64_t h, uint64_t slot)
{
  if (SDString *found = find(text, length, slot))
    return found;
  SDString *s = makeUnlinked(length);
  s->hash = h;
  s->slot = slot;
  if (length)
    memcpy(s->chars, text, size_t(length));
  insert(s);
  return s;
}

void StringTable::insert(SDString *s)
{
  link(s, young, uint32_t(s->slot & (YOUNG_BUCKETS - 1)));
  if (++youngInserts == YOUNG_INSERTS)
    promoteYoung();
  if (++stringCount > bucketCount)
    resize(bucketCount * (bucketCount >= STRING_BUCKETS_GROWN_FOURFOLD ? 4 : 2));
}

void StringTable::linkMain(SDString *s)
{
  const uint32_t index = uint32_t(s->slot & (bucketCount - 1));
  link(s, buckets, index);
  filter[index] = uint8_t(filter[index] | filterBit(s->slot));
}

void StringTable::promoteYoung()
{
  SDString *moving[YOUNG_INSERTS];
  uint32_t count = 0;
  for (Bucket &b : young)
  {
    for (SDString *s = b.head; s; s = s->nextInBucket)
      moving[count++] = s;
    b = Bucket{};
  }
  youngInserts = 0;
  for (uint32_t i = 0; i < count; i++)
  {
    if (i + PROMOTE_BUCKETS_AHEAD < count)
      prefetchBucket(moving[i + PROMOTE_BUCKETS_AHEAD]->slot);
    if (i + PROMOTE_HEADS_AHEAD < count)
      prefetchChain(moving[i + PROMOTE_HEADS_AHEAD]->slot);
    linkMain(moving[i]);
  }
}

SDString *StringTable::makeUnlinked(int64_t length)
{
  void *block = svm_heap_alloc(shared->heap, SDString::allocSize(length));
  SDString *s = new (block) SDString();
  s->shared = shared;
  s->length = length;
  s->chars[length] = '\0';
  return s;
}

SDString *StringTable::resizeUnlinked(SDString *string, int64_t length)
{
  // The block moves as plain bytes: a string holds nothing that points into itself.
  SDString *moved = static_cast<SDString *>(
      svm_heap_realloc(shared->heap, string, SDString::allocSize(string->length), SDString::allocSize(length)));
  moved->length = length;
  moved->chars[length] = '\0';
  return moved;
}

SDString *StringTable::intern(SDString *filled)
{
  filled->hash = string_hash(filled->chars, filled->length);
  filled->slot = string_slot(filled->hash, filled->chars, filled->length);
  if (SDString *found = find(filled->chars, filled->length, filled->slot))
  {
    destroy(filled);
    return found;
  }
  insert(filled);
  return filled;
}

SDString *StringTable::appendToSoleHolder(SDString *string, const char *text, int64_t length)
{
  if (length == 0)
    return string;
  const bool fromItself = text >= string->chars && text < string->chars + string->length;
  const int64_t offset = fromItself ? text - string->chars : 0;
  const int64_t oldLength = string->length;
  const int64_t newLength = oldLength + length;
  SDString *grown = resizeUnlinked(unlinkSole(string), newLength);
  memcpy(grown->chars + oldLength, fromItself ? grown->chars + offset : text, size_t(length));
  SDString *result = intern(grown);
  result->refCount += result != grown; // the caller's reference moves to the string there
  return result;
}

SDString *StringTable::unlinkSole(SDString *string)
{
  unlink(string);
  stringCount--;
  return string;
}

void StringTable::link(SDString *s, Bucket *buckets, uint32_t index)
{
  Bucket &b = buckets[index];
  s->nextInBucket = b.head;
  s->prevLink = &b.head;
  if (b.head)
    b.head->prevLink = &s->nextInBucket;
  b.head = s;
  b.summary = uint16_t(b.summary | summaryBit(s->slot));
}

void StringTable::resize(uint32_t newCount)
{
  Bucket *old = buckets;
  const uint32_t oldCount = bucketCount;
  svm_heap_free(shared->heap, filter, oldCount);
  buckets = svm_heap_alloc_array<Bucket>(shared->heap, newCount);
  memset(static_cast<void *>(buckets), 0, sizeof(Bucket) * newCount);
  filter = svm_heap_alloc_array<uint8_t>(shared->heap, newCount);
  memset(filter, 0, newCount);
  bucketCount = newCount;
  for (uint32_t i = 0; i < oldCount; i++)
  {
    prefetchHeadAhead(old, oldCount, i);
    for (SDString *s = old[i].head; s;)
    {
      SDString *next = s->nextInBucket;
      linkMain(s);
      s = next;
    }
  }
  svm_heap_free(shared->heap, old, sizeof(Bucket) * oldCount);
}

void StringTable::prefetchHeadAhead(const Bucket *chains, uint32_t count, uint32_t index)
{
  // A walk of every chain reads the strings in no order memory knows of: asking for the
  // head a few buckets on keeps several of those reads in flight at once.
  if (index + PREFETCH_BUCKETS_AHEAD < count)
    if (const SDString *ahead = chains[index + PREFETCH_BUCKETS_AHEAD].head)
      __builtin_prefetch(ahead);
}

void StringTable::remove(SDString *string)
{
  if (closing)
    return;
  unlink(string);
  stringCount--;
  destroy(string);
}

void StringTable::unlink(SDString *string)
{
  SDString *next = string->nextInBucket;
  *string->prevLink = next;
  if (next)
  {
    next->prevLink = string->prevLink;
    return;
  }
  // The last string of its chain: when it was the only one, the chain is empty.
  Bucket &y = young[string->slot & (YOUNG_BUCKETS - 1)];
  if (string->prevLink == &y.head)
  {
    y.summary = 0;
    return;
  }
  const uint32_t index = uint32_t(string->slot & (bucketCount - 1));
  if (string->prevLink == &buckets[index].head)
  {
    buckets[index].summary = 0;
    filter[index] = 0;
  }
}

void StringTable::destroy(SDString *string)
{
  VmHeap *heap = shared->heap;
  uint64_t size = SDString::allocSize(string->length);
  string->~SDString();
  svm_heap_free(heap, string, size);
}

void StringTable::freeBuckets()
{
  // Strings interned but never referenced (SDString::create adds no reference), and those
  // released while the world was closing, are still here when it ends: free them with the
  // buckets.
  auto freeChains = [this](Bucket *chains, uint32_t count)
  {
    for (uint32_t i = 0; i < count; i++)
    {
      prefetchHeadAhead(chains, count, i);
      for (SDString *s = chains[i].head; s;)
      {
        SDString *next = s->nextInBucket;
        destroy(s);
        s = next;
      }
      chains[i] = Bucket{};
    }
  };
  freeChains(young, YOUNG_BUCKETS);
  freeChains(buckets, bucketCount);
  svm_heap_free(shared->heap, buckets, sizeof(Bucket) * bucketCount);
  svm_heap_free(shared->heap, filter, bucketCount);
  buckets = nullptr;
  filter = nullptr;
  bucketCount = 0;
  stringCount = 0;
  youngInserts = 0;
}

tagSDObject make_string(VmSharedState *ss, const char *text, int64_t length)
{
  return make_object(SDTYPE_STRING, SDString::create(ss, text, length));
}

void init_string_handle(tagSDObject &value, VmSharedState *ss, const char *text, int64_t length)
{
  value = make_string(ss, text, length);
  add_ref(value);
}

// ---------------------------------------------------------------------------
// Host references

void HostRefTable::init(VmHeap *h, uint32_t slots)
{
  heap = h;
  slotCount = slots;
  usedCount = 0;
  uint64_t size = uint64_t(slots) * (sizeof(Node *) + sizeof(Node));
  void *block = svm_heap_alloc(heap, size);
  buckets = static_cast<Node **>(block);
  nodes = reinterpret_cast<Node *>(buckets + slots);
  for (uint32_t i = 0; i < slots; i++)
  {
    buckets[i] = nullptr;
    nodes[i].value = make_null();
    nodes[i].refs = 0;
    nodes[i].next = i + 1 < slots ? &nodes[i + 1] : nullptr;
  }
  freeList = nodes;
}

HostRefTable::Node *HostRefTable::find(const tagSDObject &value) const
{
  for (Node *n = buckets[value_hash(value) & (slotCount - 1)]; n; n = n->next)
    if (n->value.raw == value.raw && n->value.type == value.type)
      return n;
  return nullptr;
}

void HostRefTable::resize(uint32_t slots)
{
  Node *oldNodes = nodes;
  Node **oldBlock = buckets;
  uint32_t oldSlots = slotCount;
  init(heap, slots);
  for (uint32_t i = 0; i < oldSlots; i++)
  {
    if (is_null(oldNodes[i].value) && oldNodes[i].refs == 0)
      continue;
    Node *n = freeList;
    freeList = n->next;
    n->value = oldNodes[i].value;
    add_ref(n->value);
    n->refs = oldNodes[i].refs;
    Node **bucket = &buckets[value_hash(n->value) & (slotCount - 1)];
    n->next = *bucket;
    *bucket = n;
    usedCount++;
  }
  for (uint32_t i = 0; i < oldSlots; i++)
    release_value(oldNodes[i].value);
  svm_heap_free(heap, oldBlock, uint64_t(oldSlots) * (sizeof(Node *) + sizeof(Node)));
}

void HostRefTable::addRef(const tagSDObject &value)
{
  Node *n = find(value);
  if (!n)
  {
    if (usedCount == slotCount)
      resize(slotCount * 2);
    n = freeList;
    freeList = n->next;
    n->value = value;
    add_ref(n->value);
    n->refs = 0;
    Node **bucket = &buckets[value_hash(value) & (slotCount - 1)];
    n->next = *bucket;
    *bucket = n;
    usedCount++;
  }
  n->refs++;
}

bool HostRefTable::release(const tagSDObject &value)
{
  Node **link = &buckets[value_hash(value) & (slotCount - 1)];
  for (; *link; link = &(*link)->next)
    if ((*link)->value.raw == value.raw && (*link)->value.type == value.type)
      break;
  Node *n = *link;
  if (!n)
    return false;
  if (--n->refs > 0)
    return false;
  *link = n->next;
  n->next = freeList;
  freeList = n;
  usedCount--;
  set_null(n->value);
  return true;
}

uint64_t HostRefTable::refCount(const tagSDObject &value) const
{
  const Node *n = find(value);
  return n ? n->refs : 0;
}

void HostRefTable::clearValues()
{
  for (uint32_t i = 0; i < slotCount; i++)
    set_null(nodes[i].value);
}

void HostRefTable::freeBlock()
{
  if (!buckets)
    return;
  svm_heap_free(heap, buckets, uint64_t(slotCount) * (sizeof(Node *) + sizeof(Node)));
  buckets = nullptr;
  nodes = nullptr;
  freeList = nullptr;
}

// ---------------------------------------------------------------------------
// The shared state

VmSharedState::VmSharedState(VmHeap *h)
    : heap(h), metamethodNames(h), systemStrings(h), typeList(h), markStack(h), takenBack(h), languageFeatures(DEFAULT_LANGUAGE_FEATURES)
{
  hostRefs.init(heap, INITIAL_HOST_REF_SLOTS);
}

bool VmSharedState::init(const NativeRegistration *const delegateLists[DD_COUNT])
{
  gcChain.head = nullptr;
  scratch = nullptr;
  scratchSize = 0;
  strings.init(this, INITIAL_STRING_BUCKETS);

  metamethodIndex.assign(make_table_value(SDTable::create(this, METAMETHOD_TABLE_SIZE)));
  for (const char *name : SYSTEM_STRINGS)
    systemStrings.push_back(make_string(this, name));
  for (int i = 0; i < MM_COUNT; i++)
  {
    tagSDObject name = make_string(this, METAMETHOD_NAMES[i]);
    metamethodNames.push_back(name);
    metamethodIndex.value.table->newSlot(name, make_integer(i));
  }
  constructorName.assign(make_string(this, CONSTRUCTOR_NAME));
  registry.assign(make_table_value(SDTable::create(this, 0)));
  constants.assign(make_table_value(SDTable::create(this, 0)));
  docstrings.assign(make_table_value(SDTable::create(this, 0)));

  static const NativeRegistration EMPTY_LIST[] = {{}};
  for (int i = 0; i < DD_COUNT; i++)
  {
    const NativeRegistration *list = delegateLists && delegateLists[i] ? delegateLists[i] : EMPTY_LIST;
    SDClass *cls = createBuiltinClass(list, DELEGATE_TYPES[i]);
    if (!cls)
      return false;
    defaultDelegates[i].assign(make_object(SDTYPE_CLASS, cls));
  }
  return true;
}

VmSharedState::~VmSharedState()
{
  strings.closing = true;
  if (releaseHook)
  {
    ReleaseHook hook = releaseHook;
    releaseHook = nullptr;
    hook(hostPointer, 0);
  }
  constructorName.reset();
  finalize_table_value(registry);
  finalize_table_value(constants);
  finalize_table_value(metamethodIndex);
  finalize_table_value(docstrings);
  while (systemStrings.count > 0)
    systemStrings.pop_back();
  if (is_refcounted(rootVm.value.type))
    rootVm.value.collectable->finalize();
  rootVm.reset();
  for (ValueRef &d : defaultDelegates)
    d.reset();
  hostRefs.clearValues();

  if (SDCollectable *head = gcChain.head)
  {
    head->refCount++;
    for (SDCollectable *o = head; o;)
    {
      o->finalize();
      SDCollectable *next = o->gcNext;
      if (next)
        next->refCount++;
      release_value(collectable_value(o));
      o = next;
    }
  }
  while (SDCollectable *head = gcChain.head)
  {
    head->refCount++;
    release_value(collectable_value(head));
  }

  typeList.freeAll();
  systemStrings.freeAll();
  metamethodNames.freeAll();
  if (strings.buckets)
    strings.freeBuckets();
  svm_heap_free(heap, scratch, uint64_t(scratchSize));
  scratch = nullptr;
  markStack.freeAll();
  takenBack.freeAll();
  hostRefs.freeBlock();
}

const tagSDObject *VmSharedState::metamethodName(int index) const
{
  if (index < 0 || uint32_t(index) >= metamethodNames.count)
    return nullptr;
  return &metamethodNames[uint32_t(index)];
}

int VmSharedState::metamethodIndexOf(const tagSDObject &value) const
{
  if (value.type != SDTYPE_STRING || metamethodIndex.value.type != SDTYPE_TABLE)
    return -1;
  tagSDObject index;
  if (!metamethodIndex.value.table->get(value, index))
    return -1;
  return int(index.integer);
}

void *VmSharedState::getScratchPad(int64_t size)
{
  if (size <= 0)
    return scratch;
  int64_t newSize;
  if (scratchSize < size)
    newSize = size + size / 2;
  else if (scratchSize >= SCRATCH_SHRINK_FACTOR * size)
    newSize = scratchSize / 2;
  else
    return scratch;
  scratch = svm_heap_realloc(heap, scratch, uint64_t(scratchSize), uint64_t(newSize));
  scratchSize = newSize;
  return scratch;
}

SDClass *VmSharedState::createBuiltinClass(const NativeRegistration *list, uint32_t typeWord)
{
  SDClass *cls = SDClass::construct(this, nullptr);
  ValueRef hold(make_object(SDTYPE_CLASS, cls));
  cls->builtIn = true;
  cls->builtInType = typeWord;
  for (const NativeRegistration *row = list; row->name; row++)
  {
    SDNativeClosure *fn = SDNativeClosure::create(this, row->function, 0);
    ValueRef fnHold(make_object(SDTYPE_NATIVECLOSURE, fn));
    fn->paramCheck = row->paramCheck;
    fn->resultTypeMask = -1;
    if (row->typeMask && !compile_typemask(fn->typeChecks, row->typeMask))
      return nullptr; // the hold releases the half-built class
    // The closure's name holds the string that is also its key: interned once.
    const tagSDObject name = make_string(this, row->name);
    fn->name.assign(name);
    fn->pure = row->pure;
    fn->nodiscard = row->nodiscard;
    if (row->doc)
      docstrings.value.table->newSlot(make_user_pointer(reinterpret_cast<void *>(row->function)), make_string(this, row->doc));
    cls->newSlot(this, name, fnHold.value, true);
  }
  cls->lock(nullptr);
  hold.take().klass->refCount--; // handed out without a reference, as constructed
  return cls;
}

// ---------------------------------------------------------------------------
// Collection

void VmSharedState::markObject(const tagSDObject &value, CollectableChain &)
{
  if (is_markable(value.type) && !value.collectable->isMarked())
    markStack.push_back(value.collectable);
}

void VmSharedState::markQueued(CollectableChain &chain, uint32_t from)
{
  // Each object's values are queued in their order and reversed, so that the first is
  // marked next, with everything it reaches, before the second: the chain comes out in
  // the order a recursive walk gives.
  std::reverse(markStack.data + from, markStack.data + markStack.count);
  while (markStack.count > from)
  {
    SDCollectable *o = markStack[--markStack.count];
    uint32_t queued = markStack.count;
    o->mark(chain);
    std::reverse(markStack.data + queued, markStack.data + markStack.count);
  }
}

void VmSharedState::markRoots(CollectableChain &chain)
{
  uint32_t from = markStack.count;
  markObject(rootVm.value, chain);
  for (uint32_t i = 0; i < hostRefs.slotCount; i++)
    markObject(hostRefs.nodes[i].value, chain);
  markObject(registry.value, chain);
  markObject(constants.value, chain);
  markObject(metamethodIndex.value, chain);
  for (ValueRef &d : defaultDelegates)
    markObject(d.value, chain);
  markObject(docstrings.value, chain);
  if (beingReleased)
    markObject(collectable_value(beingReleased), chain);
  markQueued(chain, from);
  // A deep graph may have left a large worklist behind; small ones are kept for reuse.
  if (markStack.capacity > MARK_STACK_KEPT)
    markStack.freeAll();
}

void VmSharedState::takeBackFromSweep(SDCollectable *object)
{
  // Only the head of a list has no previous link; the other unlink through their links.
  CollectableChain none;
  CollectableChain *chain = &none;
  for (SweepList *s = sweeping; s && !object->gcPrev; s = s->outer)
    if (s->chain.head == object)
    {
      chain = &s->chain;
      break;
    }
  SDCollectable::removeFromChain(*chain, object);
  object->refCount &= ~SDCollectable::SWEEP_BIT;
  takenBack.push_back(object);
}

void VmSharedState::dropTakenBackHolds()
{
  // A dropped hold may free the object and run hooks that collect again and add more.
  while (takenBack.count > 0)
  {
    SDCollectable *o = takenBack[--takenBack.count];
    release_value(collectable_value(o));
  }
}

int64_t VmSharedState::collectGarbage(SDVM *)
{
  CollectableChain reachable;
  markRoots(reachable);
  SweepList sweep;
  sweep.chain = gcChain;
  gcChain = reachable;

  // The reachable objects are unmarked, and every unreachable object is held while the
  // others are finalized, so that none is freed (and missed by the count) before its
  // turn, whatever the order of the chain. With no taken-back hold to drop in between
  // (which may run hooks that collect again), the two walks go side by side, so that
  // the misses of one overlap those of the other.
  int64_t count = 0;
  const bool sideBySide = takenBack.count == 0;
  SDCollectable *r = reachable.head;
  SDCollectable *o = sweep.chain.head;
  if (sideBySide)
    for (; r && o; r = r->gcNext, o = o->gcNext)
    {
      prefetch_along_chain(r);
      prefetch_along_chain(o);
      r->unmark();
      hold_for_sweep(o);
      count++;
    }
  for (; r; r = r->gcNext)
  {
    prefetch_along_chain(r);
    r->unmark();
  }
  dropTakenBackHolds();
  if (!sideBySide)
    o = sweep.chain.head;
  for (; o; o = o->gcNext)
  {
    prefetch_along_chain(o);
    hold_for_sweep(o);
    count++;
  }
  // The list is the world's while release hooks may run, so that a collection they
  // start unlinks from it what they rooted.
  sweep.outer = sweeping;
  sweeping = &sweep;
  // Finalizing walks the list as the walks above do, and asks ahead the same way.
  for (SDCollectable *o = sweep.chain.head; o; o = o->gcNext)
  {
    prefetch_along_chain(o);
    o->finalize();
  }
  // Each object leaves the list before its hold is dropped. One that host code still
  // holds without a host reference stays alive on no chain, with no stale links.
  while (SDCollectable *o = sweep.chain.head)
  {
    SDCollectable::removeFromChain(sweep.chain, o);
    o->refCount &= ~SDCollectable::SWEEP_BIT;
    release_value(collectable_value(o));
  }
  sweeping = sweep.outer;
  return count;
}

int64_t VmSharedState::resurrectUnreachable(SDVM *, ValueRef &outArray)
{
  CollectableChain reachable;
  markRoots(reachable);
  CollectableChain unreachable = gcChain;
  gcChain = reachable;

  int64_t count = 0;
  outArray.reset();
  if (unreachable.head)
  {
    SDArray *array = SDArray::create(this, 0);
    outArray.assign(make_object(SDTYPE_ARRAY, array));
    SDCollectable *last = nullptr;
    for (SDCollectable *o = unreachable.head; o; o = o->gcNext)
    {
      uint32_t type = o->typeQuery();
      if (type != SDTYPE_FUNCPROTO && type != SDTYPE_OUTER)
        array->append(make_object(type, o));
      count++;
      last = o;
    }
    last->gcNext = gcChain.head;
    if (gcChain.head)
      gcChain.head->gcPrev = last;
    gcChain.head = unreachable.head;
  }
  for (SDCollectable *o = gcChain.head; o; o = o->gcNext)
    o->unmark();
  dropTakenBackHolds();
  return count;
}
