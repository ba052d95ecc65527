// Arrays (growable vectors of values), classes (members, field defaults, methods,
// metamethod slots, inheritance, locking) and instances of classes.
#pragma once

#include "script/vm/sdTable.h"
#include "script/vm/sharedState.h"

class SDArray final : public SDCollectable
{
public:
  ValueVector elements;

  SDArray(VmSharedState *ss, uint32_t n);
  static SDArray *create(VmSharedState *ss, uint32_t n) { return ss->make<SDArray>(ss, n); }

  uint32_t size() const { return elements.count; }
  uint32_t capacity() const { return elements.capacity; }
  void append(const tagSDObject &v) { elements.push_back(v); }
  // Makes room for extra more elements in one step, by the append growth rule: a full
  // array doubles (4 when empty), or grows to exactly what is needed when that is more.
  void reserveForAppend(uint32_t extra);
  void extend(const SDArray *other);
  void resize(uint32_t n, bool shrink);
  // The caller refuses an empty array.
  void pop();
  // index 0..size
  void insert(uint32_t index, const tagSDObject &v);
  bool remove(int64_t index, bool shrink);
  bool shallowEquals(const SDArray *other) const;

  uint32_t typeQuery() const override { return SDTYPE_ARRAY; }
  void mark(CollectableChain &chain) override;
  void finalize() override { elements.resize(0); }
  void destroy() override;

private:
  void applyShrinkRule();
};

class SDClass final : public SDCollectable
{
public:
  static constexpr uint32_t MEMBER_FIELD = 0x400000;
  static constexpr uint32_t MEMBER_METHOD = 0x800000;
  static constexpr uint32_t MEMBER_INDEX_MASK = 0x3FFFFF;
  // Both flags: no member handle has them. A read's member cache keeps them for a name that
  // is not a member but a native "_get" answers, with the node of its accessor as index.
  static constexpr uint32_t MEMBER_NATIVE_READ = MEMBER_FIELD | MEMBER_METHOD;
  static constexpr uint32_t MAX_MEMBERS = 0x3FFFFE;
  static constexpr uint64_t SERIAL_MASK = (uint64_t(1) << 40) - 1;

  SDTable *members;
  SDClass *base;
  ValueVector fieldDefaults;
  ValueVector methods;
  tagSDObject metamethods[MM_COUNT];
  uint64_t typeTag = 0;
  ReleaseHook releaseHook = nullptr;
  int64_t constructorIndex = -1;
  int64_t userDataSize = 0;
  // 0 while unlocked; then a per-world serial of 40 bits, never reused, that the
  // interpreter's member caches use as the class's identity.
  uint64_t locked = 0;
  bool builtIn = false;
  uint32_t builtInType = 0;

  // What the class's native "_get" answers for a name that is not a member, resolved by
  // the interpreter: one entry per name, appended and never moved to another index (a
  // read's member cache keeps the index). An entry holds while the world's accessor epoch
  // is the one it was taken at.
  struct ResolvedRead
  {
    tagSDObject key; // one reference
    uint64_t epoch;
    uint64_t loadEpoch;    // the epoch when the load applies, else 0: one test for both
    NativeMemberLoad load; // kind NONE: the accessor's reader answers
    uint32_t node;         // the accessor's node in the member table
    uint32_t frameNeed;    // the slots above the top that the skipped call would take
  };
  static constexpr uint32_t MAX_RESOLVED_READS = 1024;
  ResolvedRead *resolvedReads = nullptr;
  uint32_t resolvedCount = 0;
  uint32_t resolvedCapacity = 0;
  // The index of the entry for key (looked for at guess first), appended when new; false
  // when there is no room.
  bool resolvedReadFor(const tagSDObject &key, uint32_t guess, uint32_t &index);

  // The member word (index and kind bits) of a string key, 0 when it names no member. The
  // interpreter's member calls and updates ask it on every run of their instruction: a
  // locked class keeps the last word found for a few names, so that a hit reads one entry
  // beside the class instead of walking the member table. No key's word changes once the
  // class is locked (a new member takes a key of its own), and every key an entry names is
  // held by the member table, which drops none before `finalize` empties the entries.
  __attribute__((always_inline)) uint32_t memberWord(const tagSDObject &key) const
  {
    const MemberHit &hit = memberHits[key.string->hash & (MEMBER_HITS - 1)];
    return hit.key == key.string ? hit.word : memberWordMissed(key);
  }

  SDClass(VmSharedState *ss, SDClass *base);
  ~SDClass() override;
  // Inheritance checks (built-in base refused, base locked), then construction.
  static SDClass *create(VmSharedState *ss, SDVM *vm, SDClass *base);
  // Construction alone.
  static SDClass *construct(VmSharedState *ss, SDClass *base) { return ss->make<SDClass>(ss, base); }

  bool newSlot(VmSharedState *ss, const tagSDObject &key, const tagSDObject &val, bool isStatic);
  bool getMember(const tagSDObject &key, tagSDObject &outVal) const;
  int64_t next(const tagSDObject &position, tagSDObject &outKey, tagSDObject &outVal) const;
  bool lock(SDVM *vm);
  bool isLocked() const { return locked != 0; }
  uint32_t fieldCount() const { return fieldDefaults.count; }

  uint32_t typeQuery() const override { return SDTYPE_CLASS; }
  void mark(CollectableChain &chain) override;
  void finalize() override;
  void destroy() override;

private:
  struct MemberHit
  {
    const SDString *key = nullptr;
    uint32_t word = 0;
  };
  static constexpr uint32_t MEMBER_HITS = 8;
  mutable MemberHit memberHits[MEMBER_HITS];

  // The walk of the member table for `memberWord`, which keeps what it finds while locked.
  uint32_t memberWordMissed(const tagSDObject &key) const;

  bool memberValue(const tagSDObject &handle, tagSDObject &outVal) const;
  void dropResolvedReads();
};

class SDInstance final : public SDDelegable
{
public:
  SDClass *klass; // one reference
  void *userPointer = nullptr;
  ReleaseHook releaseHook = nullptr;
  VmHeap *allocHeap;
  uint64_t allocSize;
  uint32_t valueCount;   // field slots allocated (at least 1)
  tagSDObject values[1]; // valueCount slots inline

  tagSDObject *fields() { return values; }
  static SDInstance *create(SDClass *cls, SDVM *vm);
  SDInstance *clone() const;
  bool getMember(const tagSDObject &key, tagSDObject &outVal) const;
  bool instanceOf(const SDClass *cls) const;

  uint32_t typeQuery() const override { return SDTYPE_INSTANCE; }
  void mark(CollectableChain &chain) override;
  void finalize() override;
  bool getMetamethod(SDVM *vm, int index, tagSDObject &out) override;
  void destroy() override;

  static uint64_t allocSizeFor(uint32_t fields, int64_t userDataSize);

private:
  SDInstance(SDClass *cls, uint64_t size, uint32_t slots);
  ~SDInstance() override;
  static SDInstance *construct(SDClass *cls);
};
