// The script value record and the bases of every heap object: type words, reference
// counting, weak references, the owning value holder and VM-heap vectors of values.
#pragma once

#include "script/vm/vmHeap.h"

#include <stdint.h>
#include <string.h>

#include <new>

class SDVM;
class SDRefCounted;
class SDCollectable;
class SDDelegable;
class SDWeakRef;
class SDString;
class SDTable;
class SDArray;
class SDClass;
class SDInstance;
class SDUserData;
class SDClosure;
class SDNativeClosure;
class SDGenerator;
class SDFunctionProto;
class SDOuter;
struct VmSharedState;

// Category flags of a type word.
inline constexpr uint32_t SDTYPE_FLAG_REFCOUNTED = 0x08000000;
inline constexpr uint32_t SDTYPE_FLAG_NUMERIC = 0x04000000;
inline constexpr uint32_t SDTYPE_FLAG_DELEGABLE = 0x02000000;
inline constexpr uint32_t SDTYPE_RAW_MASK = 0x00FFFFFF;
// The key type word of a free table node: sign bit set, never a real type.
inline constexpr uint32_t SDTYPE_FREE_KEY = 0x80000000;

enum SDType : uint32_t
{
  SDTYPE_NULL = 0x00000000,
  SDTYPE_INTEGER = 0x04000002,
  SDTYPE_FLOAT = 0x04000004,
  SDTYPE_BOOL = 0x00000008,
  SDTYPE_STRING = 0x08000010,
  SDTYPE_TABLE = 0x0A000020,
  SDTYPE_ARRAY = 0x08000040,
  SDTYPE_USERDATA = 0x0A000080,
  SDTYPE_CLOSURE = 0x08000100,
  SDTYPE_NATIVECLOSURE = 0x08000200,
  SDTYPE_GENERATOR = 0x08000400,
  SDTYPE_USERPOINTER = 0x00000800,
  SDTYPE_THREAD = 0x08001000,
  SDTYPE_FUNCPROTO = 0x08002000,
  SDTYPE_CLASS = 0x08004000,
  SDTYPE_INSTANCE = 0x0A008000,
  SDTYPE_WEAKREF = 0x08010000,
  SDTYPE_OUTER = 0x08020000,
};

// Raw type bits as used in type masks (null is 0x1 there).
inline constexpr int64_t SDMASK_NULL = 0x1;
inline constexpr int64_t SDMASK_ANY = -1;

// The frozen flag of a reference (script constant "SDOBJ_FLAG_IMMUTABLE").
inline constexpr uint32_t SDOBJ_FLAG_IMMUTABLE = 1;

// One script value: 16 bytes {type word, flags, payload}. The all-zero record is null.
// Tables and arrays compare records byte for byte, so every record is written whole.
struct tagSDObject
{
  uint32_t type;
  uint32_t flags; // only bit 0 (frozen) is meaningful
  union
  {
    int64_t integer;
    uint64_t raw;
    void *pointer;
    SDRefCounted *refCounted;
    SDCollectable *collectable;
    SDDelegable *delegable;
    SDString *string;
    SDTable *table;
    SDArray *array;
    SDClass *klass;
    SDInstance *instance;
    SDUserData *userData;
    SDClosure *closure;
    SDNativeClosure *nativeClosure;
    SDGenerator *generator;
    SDFunctionProto *proto;
    SDOuter *outer;
    SDWeakRef *weakRef;
    SDVM *thread;
  };
};
static_assert(sizeof(tagSDObject) == 16, "the value record is 16 bytes");
using SDObject = tagSDObject;

inline constexpr bool is_refcounted(uint32_t type)
{
  return (type & SDTYPE_FLAG_REFCOUNTED) != 0;
}
inline constexpr bool is_numeric(uint32_t type)
{
  return (type & SDTYPE_FLAG_NUMERIC) != 0;
}
inline constexpr bool is_delegable(uint32_t type)
{
  return (type & SDTYPE_FLAG_DELEGABLE) != 0;
}
inline constexpr uint32_t raw_type(uint32_t type)
{
  return type & SDTYPE_RAW_MASK;
}
// The type-mask bit of a type word (null has raw type 0 but mask bit 0x1).
inline constexpr int64_t type_mask_bit(uint32_t type)
{
  return raw_type(type) ? int64_t(raw_type(type)) : SDMASK_NULL;
}

inline tagSDObject make_null()
{
  tagSDObject v;
  v.type = SDTYPE_NULL;
  v.flags = 0;
  v.raw = 0;
  return v;
}
inline tagSDObject make_integer(int64_t i)
{
  tagSDObject v;
  v.type = SDTYPE_INTEGER;
  v.flags = 0;
  v.integer = i;
  return v;
}
// The float sits in the low 32 bits; the high half stays zero.
inline tagSDObject make_float(float f)
{
  tagSDObject v;
  v.type = SDTYPE_FLOAT;
  v.flags = 0;
  uint32_t bits;
  memcpy(&bits, &f, sizeof(bits));
  v.raw = bits;
  return v;
}
inline tagSDObject make_bool(bool b)
{
  tagSDObject v;
  v.type = SDTYPE_BOOL;
  v.flags = 0;
  v.raw = b ? 1 : 0;
  return v;
}
inline tagSDObject make_user_pointer(void *p)
{
  tagSDObject v;
  v.type = SDTYPE_USERPOINTER;
  v.flags = 0;
  v.raw = 0;
  v.pointer = p;
  return v;
}
// A value of the given type over a heap object; adds no reference.
inline tagSDObject make_object(uint32_t type, const void *object, uint32_t flags = 0)
{
  tagSDObject v;
  v.type = type;
  v.flags = flags;
  v.raw = 0;
  v.pointer = const_cast<void *>(object);
  return v;
}
inline float float_value(const tagSDObject &v)
{
  uint32_t bits = uint32_t(v.raw);
  float f;
  memcpy(&f, &bits, sizeof(f));
  return f;
}
inline bool is_null(const tagSDObject &v)
{
  return v.type == SDTYPE_NULL;
}

// The name of a type word in messages ("null" for raw types 0 and 1; null when unknown).
const char *type_name_of(uint32_t type);
// The name used in listings: "function" for closures, native closures and prototypes.
const char *value_type_name(const tagSDObject &v);

// Type masks: one 64-bit mask per parameter, `this` first. False for an invalid text.
class TypeMaskVector;
bool compile_typemask(TypeMaskVector &masks, const char *text);

// ---------------------------------------------------------------------------
// Heap objects

class SDRefCounted
{
public:
  // Bit 31 doubles as the collector's mark bit while a collection runs.
  uint64_t refCount = 0;
  SDWeakRef *weakRef = nullptr;

  SDRefCounted() = default;
  SDRefCounted(const SDRefCounted &) = delete;
  SDRefCounted &operator=(const SDRefCounted &) = delete;
  virtual ~SDRefCounted();
  // Frees the object once its count has reached zero.
  virtual void release() = 0;

  // The single weak reference of this object, made on first use.
  SDWeakRef *getWeakRef(VmHeap *heap, uint32_t type, uint32_t flags);
};

class SDWeakRef final : public SDRefCounted
{
public:
  tagSDObject obj; // the target, holding no reference; null once the target died
  VmHeap *heap;

  explicit SDWeakRef(VmHeap *h) : obj(make_null()), heap(h) {}
  void release() override;
};

inline void add_ref(const tagSDObject &v)
{
  if (is_refcounted(v.type))
    v.refCounted->refCount++;
}
inline void release_value(const tagSDObject &v)
{
  if (is_refcounted(v.type) && --v.refCounted->refCount == 0)
    v.refCounted->release();
}
// Copies a record that lies in memory as its two 8-byte halves through general
// registers. A record is often read again just after it was written as two halves (an
// integer result, a new pointer), and a 16-byte load cannot take its bytes from two
// narrower stores still in flight: it waits until they reach the cache. Each 8-byte load
// can.
inline void copy_record(tagSDObject &dst, const tagSDObject &src)
{
  uint64_t lo, hi;
  memcpy(&lo, &src, sizeof(lo));
  memcpy(&hi, reinterpret_cast<const char *>(&src) + sizeof(lo), sizeof(hi));
  asm("" : "+r"(lo), "+r"(hi)); // two loads: the vectoriser would make them one again
  memcpy(&dst, &lo, sizeof(lo));
  memcpy(reinterpret_cast<char *>(&dst) + sizeof(lo), &hi, sizeof(hi));
}
// Stores src into dst (whole record), adding the new reference before dropping the old.
inline void assign_value(tagSDObject &dst, const tagSDObject &src)
{
  tagSDObject old = dst;
  copy_record(dst, src);
  add_ref(dst);
  release_value(old);
}
inline void set_null(tagSDObject &dst)
{
  tagSDObject old = dst;
  dst = make_null();
  release_value(old);
}
// Releasing a long run of values reads each object's count, and unlinks each string it
// held last from the string table: the objects, then the links around them in the table,
// are cold by then, one miss after another. A caller about to release `current`, with
// `left` more values after it, each `step` slots on from the one before, calls this first:
// it asks for the object a few values on, and for the links of a string whose block has
// had time to come, so that those misses are in flight together.
inline constexpr int64_t PREFETCH_OBJECTS_AHEAD = 16;
inline constexpr int64_t PREFETCH_STRING_LINKS_AHEAD = 8;
// Asks for the table links of a string about to be released (none when others hold it).
void prefetch_string_links(const SDString *string);
// Inline: a pop of many values calls it for each of them.
inline void prefetch_for_release(const tagSDObject *current, int64_t left, int64_t step)
{
  if (left >= PREFETCH_OBJECTS_AHEAD)
  {
    const tagSDObject &v = current[step * PREFETCH_OBJECTS_AHEAD];
    if (is_refcounted(v.type))
      __builtin_prefetch(v.pointer);
  }
  if (left >= PREFETCH_STRING_LINKS_AHEAD)
  {
    const tagSDObject &v = current[step * PREFETCH_STRING_LINKS_AHEAD];
    // A string others still hold stays linked: its links are not asked for.
    if (v.type == SDTYPE_STRING && v.refCounted->refCount == 1)
      prefetch_string_links(v.string);
  }
}
// The 32-bit hash (`value_hash`) of an integer or a boolean: its low 32 bits. Inline for
// the tables' integer lookups.
inline uint32_t integer_hash(uint64_t raw)
{
  return uint32_t(raw);
}
// The value a weak value stands for (null after its target died); others as they are.
inline const tagSDObject &read_through_weak(const tagSDObject &v)
{
  return v.type == SDTYPE_WEAKREF ? v.weakRef->obj : v;
}

// A chain of collectable objects (the shared state's collection chain or the
// collector's temporary chain).
struct CollectableChain
{
  SDCollectable *head = nullptr;
};

class SDCollectable : public SDRefCounted
{
public:
  static constexpr uint64_t MARK_BIT = uint64_t(1) << 31;
  // Set while a collection holds the object on its list of unreachable objects waiting
  // for release (the hold itself is one reference), so that marking can take it back.
  static constexpr uint64_t SWEEP_BIT = uint64_t(1) << 30;

  SDCollectable *gcNext = nullptr; // collection chain links
  SDCollectable *gcPrev = nullptr;
  VmSharedState *shared;

  // Links the new object at the head of the world's collection chain.
  explicit SDCollectable(VmSharedState *ss);
  ~SDCollectable() override;

  virtual uint32_t typeQuery() const = 0;
  // Marks the object onto chain (once) and queues what it holds on the collector's
  // worklist (VmSharedState::markObject); it never marks those itself.
  virtual void mark(CollectableChain &chain) = 0;
  // Drops every reference the object holds so that cycles fall apart.
  virtual void finalize() = 0;

  // Frees the object once its count has reached zero. Releasing a container releases
  // what it holds; a release that starts while another one of the world is running is
  // queued and done by the outermost one, so that a chain of any depth is freed in
  // constant machine stack.
  void release() final;

  static void addToChain(CollectableChain &chain, SDCollectable *object);
  static void removeFromChain(CollectableChain &chain, SDCollectable *object);
  bool isMarked() const { return (refCount & MARK_BIT) != 0; }
  bool isSwept() const { return (refCount & SWEEP_BIT) != 0; }
  void unmark() { refCount &= ~MARK_BIT; }
  // Sets the mark bit and moves the object onto chain; false when already marked.
  bool markOnce(CollectableChain &chain);
  VmHeap *heap() const;

protected:
  // Frees the object now: runs its release hook, drops what it holds and returns its
  // memory (an instance whose hook resurrects it stays).
  virtual void destroy() = 0;
};

class SDDelegable : public SDCollectable
{
public:
  SDTable *delegate = nullptr; // one reference

  explicit SDDelegable(VmSharedState *ss) : SDCollectable(ss) {}
  ~SDDelegable() override;
  // Looks the metamethod's name up in the delegate.
  virtual bool getMetamethod(SDVM *vm, int index, tagSDObject &out);
  // Refuses (false, nothing changes) a delegate whose chain leads back here.
  bool setDelegate(SDTable *table);
};

// ---------------------------------------------------------------------------
// Holders

// Owns one reference to its value.
class ValueRef
{
public:
  tagSDObject value;

  ValueRef() : value(make_null()) {}
  explicit ValueRef(const tagSDObject &v) : value(v) { add_ref(value); }
  ValueRef(const ValueRef &o) : value(o.value) { add_ref(value); }
  ValueRef &operator=(const ValueRef &o)
  {
    assign(o.value);
    return *this;
  }
  ~ValueRef() { release_value(value); }

  void assign(const tagSDObject &v) { assign_value(value, v); }
  void reset() { set_null(value); }
  // Moves the value out: the holder becomes null, no count changes.
  tagSDObject take()
  {
    tagSDObject v = value;
    value = make_null();
    return v;
  }
};

// A VM-heap vector of values; it owns one reference per element.
class ValueVector
{
public:
  tagSDObject *data = nullptr;
  VmHeap *heap = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  ValueVector() = default;
  explicit ValueVector(VmHeap *h) : heap(h) {}
  ValueVector(const ValueVector &) = delete;
  ValueVector &operator=(const ValueVector &) = delete;
  ~ValueVector();

  tagSDObject &operator[](uint32_t i) { return data[i]; }
  const tagSDObject &operator[](uint32_t i) const { return data[i]; }
  // Appends (adding a reference); a full vector doubles, 4 slots at first.
  void push_back(const tagSDObject &v);
  void pop_back();
  // New elements are fill (references added); dropped ones are released. The capacity
  // becomes exactly n when it was smaller.
  void resize(uint32_t n, const tagSDObject &fill = make_null());
  // Reallocates the buffer to exactly n slots (n >= count).
  void setCapacity(uint32_t n);
  // Copies every element of other (references added), replacing the contents.
  void copyFrom(const ValueVector &other);
  // Releases every element and frees the buffer.
  void freeAll();
};

// A VM-heap vector of plain values without references.
template <typename T> class PlainHeapVector
{
public:
  T *data = nullptr;
  VmHeap *heap = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  PlainHeapVector() = default;
  explicit PlainHeapVector(VmHeap *h) : heap(h) {}
  PlainHeapVector(const PlainHeapVector &) = delete;
  PlainHeapVector &operator=(const PlainHeapVector &) = delete;
  ~PlainHeapVector() { freeAll(); }

  T &operator[](uint32_t i) { return data[i]; }
  const T &operator[](uint32_t i) const { return data[i]; }
  void push_back(T v)
  {
    if (count == capacity)
      setCapacity(capacity ? capacity * 2 : 4);
    data[count++] = v;
  }
  void resize(uint32_t n)
  {
    if (n > capacity)
      setCapacity(n);
    for (uint32_t i = count; i < n; i++)
      data[i] = T();
    count = n;
  }
  void setCapacity(uint32_t n)
  {
    data = static_cast<T *>(svm_heap_realloc(heap, data, uint64_t(capacity) * sizeof(T), uint64_t(n) * sizeof(T)));
    capacity = n;
  }
  void copyFrom(const PlainHeapVector &other)
  {
    resize(0);
    if (other.count > capacity)
      setCapacity(other.count);
    if (other.count)
      memcpy(data, other.data, other.count * sizeof(T));
    count = other.count;
  }
  void freeAll()
  {
    svm_heap_free(heap, data, uint64_t(capacity) * sizeof(T));
    data = nullptr;
    count = capacity = 0;
  }
};

class TypeMaskVector : public PlainHeapVector<int64_t>
{
public:
  using PlainHeapVector<int64_t>::PlainHeapVector;
};

class ByteVector : public PlainHeapVector<uint8_t>
{
public:
  using PlainHeapVector<uint8_t>::PlainHeapVector;
};

// Allocates an object of type T with its exact size from the heap and constructs it.
template <typename T, typename... Args> inline T *heap_new(VmHeap *heap, Args &&...args)
{
  void *block = svm_heap_alloc(heap, sizeof(T));
  return new (block) T(static_cast<Args &&>(args)...);
}
// Destroys an object made by heap_new (or with an explicit size) and frees its block.
template <typename T> inline void heap_delete(VmHeap *heap, T *object, uint64_t size = sizeof(T))
{
  object->~T();
  svm_heap_free(heap, object, size);
}
