#include "script/vm/sdObject.h"

#include "prog/engine/memory/physMem.h"
#include "script/vm/sdTable.h"
#include "script/vm/sharedState.h"
#include <string.h>

namespace
{
struct TypeMaskLetter
{
  char letter;
  int64_t bits;
};

constexpr TypeMaskLetter TYPE_MASK_LETTERS[] = {
    {'o', 0x1},  {'i', 0x2},   {'f', 0x4},   {'n', 0x6},   {'b', 0x8},    {'s', 0x10},   {'t', 0x20},   {'a', 0x40},
    {'u', 0x80}, {'c', 0x300}, {'g', 0x400}, {'p', 0x800}, {'v', 0x1000}, {'y', 0x4000}, {'x', 0x8000}, {'r', 0x10000},
};

bool letter_bits(char c, int64_t &bits)
{
  for (const TypeMaskLetter &l : TYPE_MASK_LETTERS)
    if (l.letter == c)
    {
      bits = l.bits;
      return true;
    }
  return false;
}
} // namespace

const char *type_name_of(uint32_t type)
{
  switch (raw_type(type))
  {
  case 0:
  case 1: return "null";
  case raw_type(SDTYPE_INTEGER): return "integer";
  case raw_type(SDTYPE_FLOAT): return "float";
  case raw_type(SDTYPE_BOOL): return "bool";
  case raw_type(SDTYPE_STRING): return "string";
  case raw_type(SDTYPE_TABLE): return "table";
  case raw_type(SDTYPE_ARRAY): return "array";
  case raw_type(SDTYPE_USERDATA): return "userdata";
  case raw_type(SDTYPE_CLOSURE): return "function";
  case raw_type(SDTYPE_NATIVECLOSURE): return "function";
  case raw_type(SDTYPE_GENERATOR): return "generator";
  case raw_type(SDTYPE_USERPOINTER): return "userdata";
  case raw_type(SDTYPE_THREAD): return "thread";
  case raw_type(SDTYPE_FUNCPROTO): return "function";
  case raw_type(SDTYPE_CLASS): return "class";
  case raw_type(SDTYPE_INSTANCE): return "instance";
  case raw_type(SDTYPE_WEAKREF): return "weakref";
  case raw_type(SDTYPE_OUTER): return "outer";
  default: return nullptr;
  }
}

const char *value_type_name(const tagSDObject &v)
{
  return type_name_of(v.type);
}

bool compile_typemask(TypeMaskVector &masks, const char *text)
{
  int64_t mask = 0;
  bool joined = false; // the previous letter was followed by '|'
  for (const char *p = text; *p; p++)
  {
    char c = *p;
    if (c == ' ')
      continue;
    if (c == '.')
    {
      masks.push_back(SDMASK_ANY);
      mask = 0;
      joined = false;
      continue;
    }
    int64_t bits;
    if (!letter_bits(c, bits))
      return false; // also a '|' that does not follow a letter
    mask |= bits;
    if (p[1] == '|')
    {
      p++;
      if (p[1] == '\0')
        return false;
      joined = true;
      continue;
    }
    masks.push_back(mask);
    mask = 0;
    joined = false;
  }
  // A bar followed only by blanks leaves a parameter open: the text ends in a bar.
  return !joined;
}

// ---------------------------------------------------------------------------

SDRefCounted::~SDRefCounted()
{
  if (weakRef)
    weakRef->obj = make_null();
}

SDWeakRef *SDRefCounted::getWeakRef(VmHeap *heap, uint32_t type, uint32_t flags)
{
  if (!weakRef)
  {
    weakRef = heap_new<SDWeakRef>(heap, heap);
    weakRef->obj = make_object(type, this, flags);
  }
  return weakRef;
}

void SDWeakRef::release()
{
  if (is_refcounted(obj.type))
    obj.refCounted->weakRef = nullptr;
  heap_delete(heap, this);
}

// ---------------------------------------------------------------------------

SDCollectable::SDCollectable(VmSharedState *ss) : shared(ss)
{
  addToChain(ss->gcChain, this);
}

SDCollectable::~SDCollectable()
{
  // A marked object sits on the collector's temporary chain, which the collector owns.
  if (!isMarked())
    removeFromChain(shared->gcChain, this);
}

VmHeap *SDCollectable::heap() const
{
  return shared->heap;
}

void SDCollectable::addToChain(CollectableChain &chain, SDCollectable *object)
{
  object->gcPrev = nullptr;
  object->gcNext = chain.head;
  if (chain.head)
    chain.head->gcPrev = object;
  chain.head = object;
}

void SDCollectable::removeFromChain(CollectableChain &chain, SDCollectable *object)
{
  // An object the collector left out of every chain has no links and is not the head.
  if (object->gcPrev)
    object->gcPrev->gcNext = object->gcNext;
  else if (chain.head == object)
    chain.head = object->gcNext;
  if (object->gcNext)
    object->gcNext->gcPrev = object->gcPrev;
  object->gcNext = nullptr;
  object->gcPrev = nullptr;
}

void SDCollectable::release()
{
  VmSharedState *ss = shared;
  if (ss->releasing)
  {
    // Queued: it leaves the collection chain (a collection run by a release hook meanwhile
    // must not see an object with no count) and remembers in its previous link whether
    // it was there. Nothing may reach it until it is freed, so its weak reference lets
    // go of it now.
    bool onChain = gcPrev || ss->gcChain.head == this;
    removeFromChain(ss->gcChain, this);
    if (weakRef)
    {
      weakRef->obj = make_null();
      weakRef = nullptr;
    }
    gcPrev = onChain ? this : nullptr;
    if (ss->pendingReleaseTail)
      ss->pendingReleaseTail->gcNext = this;
    else
      ss->pendingReleaseHead = this;
    ss->pendingReleaseTail = this;
    return;
  }
  ss->releasing = true;
  ss->beingReleased = this;
  destroy();
  // Oldest first, so that the elements of one container die in their order.
  while (SDCollectable *o = ss->pendingReleaseHead)
  {
    ss->pendingReleaseHead = o->gcNext;
    if (!ss->pendingReleaseHead)
      ss->pendingReleaseTail = nullptr;
    bool onChain = o->gcPrev == o;
    o->gcNext = nullptr;
    o->gcPrev = nullptr;
    // Back on the chain, as an object freed directly is while it dies: an instance
    // whose release hook resurrects it stays there.
    if (onChain)
      addToChain(ss->gcChain, o);
    ss->beingReleased = o;
    o->destroy();
  }
  ss->beingReleased = nullptr;
  ss->releasing = false;
}

bool SDCollectable::markOnce(CollectableChain &chain)
{
  if (isMarked())
    return false;
  refCount |= MARK_BIT;
  if (isSwept())
    shared->takeBackFromSweep(this);
  else
    removeFromChain(shared->gcChain, this);
  addToChain(chain, this);
  return true;
}

SDDelegable::~SDDelegable()
{
  if (delegate)
    release_value(make_object(SDTYPE_TABLE, delegate));
}

bool SDDelegable::getMetamethod(SDVM *, int index, tagSDObject &out)
{
  if (!delegate)
    return false;
  const tagSDObject *name = shared->metamethodName(index);
  return name && delegate->get(*name, out);
}

bool SDDelegable::setDelegate(SDTable *table)
{
  for (SDTable *t = table; t; t = t->delegate)
    if (static_cast<SDDelegable *>(t) == this)
      return false;
  if (table)
    table->refCount++;
  SDTable *old = delegate;
  delegate = table;
  if (old)
    release_value(make_object(SDTYPE_TABLE, old));
  return true;
}

// ---------------------------------------------------------------------------

void prefetch_string_links(const SDString *string)
{
  string->prefetchTableEntry();
}

ValueVector::~ValueVector()
{
  freeAll();
}

namespace
{
// From this size a growing vector moves into fresh storage that asks for huge pages
// before it is touched (a reallocation would keep the old small pages): a large array
// read at scattered places, as a sort's deep levels are, otherwise misses the address
// translation cache at nearly every read.
constexpr uint64_t HUGE_STORAGE_MIN = uint64_t(4) << 20;
} // namespace

void ValueVector::push_back(const tagSDObject &value)
{
  tagSDObject v = value; // value may be an element of this vector, moved by the growth
  if (count == capacity)
    setCapacity(capacity ? capacity * 2 : 4);
  data[count] = v;
  add_ref(data[count]);
  count++;
}

void ValueVector::pop_back()
{
  tagSDObject old = data[--count];
  data[count] = make_null();
  release_value(old);
}

void ValueVector::resize(uint32_t n, const tagSDObject &fill)
{
  if (n > capacity)
    setCapacity(n);
  if (n > count)
  {
    for (uint32_t i = count; i < n; i++)
    {
      data[i] = fill;
      add_ref(fill);
    }
    count = n;
    return;
  }
  // Shorten first, so that a release reentering this vector sees a consistent size.
  uint32_t old = count;
  count = n;
  for (uint32_t i = n; i < old; i++)
  {
    prefetch_for_release(&data[i], int64_t(old - i - 1), 1);
    tagSDObject v = data[i];
    data[i] = make_null();
    release_value(v);
  }
}

void ValueVector::setCapacity(uint32_t n)
{
  const uint64_t oldBytes = uint64_t(capacity) * sizeof(tagSDObject), newBytes = uint64_t(n) * sizeof(tagSDObject);
  if (newBytes >= HUGE_STORAGE_MIN && newBytes > oldBytes)
  {
    tagSDObject *grown = static_cast<tagSDObject *>(svm_heap_alloc(heap, newBytes));
    phys_advise_huge_pages(grown, size_t(newBytes));
    if (data)
      memcpy(static_cast<void *>(grown), data, size_t(oldBytes));
    svm_heap_free(heap, data, oldBytes);
    data = grown;
  }
  else
    data = static_cast<tagSDObject *>(svm_heap_realloc(heap, data, oldBytes, newBytes));
  capacity = n;
}

void ValueVector::copyFrom(const ValueVector &other)
{
  resize(0);
  if (other.count > capacity)
    setCapacity(other.count);
  for (uint32_t i = 0; i < other.count; i++)
  {
    data[i] = other.data[i];
    add_ref(data[i]);
  }
  count = other.count;
}

void ValueVector::freeAll()
{
  resize(0);
  svm_heap_free(heap, data, uint64_t(capacity) * sizeof(tagSDObject));
  data = nullptr;
  capacity = 0;
}
