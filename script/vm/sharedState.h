// The state shared by every VM of one script world: its heap, the string table that
// interns every string, host references, the registry, constants and docstring
// tables, metamethod names, the default delegate classes, the scratch buffer and the
// collection chain with the explicit cycle collector.
#pragma once

#include "script/vm/sdObject.h"

#include <stdarg.h>

class SDVM;

// A host function: positive makes the stack top the result, 0 returns null, negative
// values are suspension, tail call or an error (the VM's last error).
using NativeFunction = int64_t (*)(SDVM *vm);
using ReleaseHook = void (*)(void *pointer, int64_t size);
// What a member reader of a native "_get" metamethod gets: the instance's class type tag
// (0 without one) and user pointer, and the native found under the key in the
// metamethod's member table (its first free variable) with the payload of that native's
// first free variable when it is user data (else null and 0).
struct NativeMemberRead
{
  uint64_t typeTag;
  void *instancePointer;
  NativeFunction accessor;
  const void *accessorData;
  int64_t accessorDataSize;
};
// Answers a member read without calling the metamethod: true with out set to a number only
// when the call would return exactly that number and do nothing else; false otherwise (the
// VM then makes the call, which reports any error). It must raise nothing nor touch the stack.
using NativeMemberReader = bool (*)(SDVM *vm, const NativeMemberRead &read, tagSDObject &out);
// What a member accessor found by a native "_get" that has a member reader stands for when
// the reader's answer is always a plain load: for an instance of the class tagged typeTag
// (never 0), the host object's address is stored hostAt bytes into the block the
// instance's user pointer points at, and the member is the number of the given kind at
// offset bytes into the host object. The VM then reads it without asking the reader; an
// instance of another class, or without a user pointer or host object, goes to the reader.
enum class NativeMemberKind : uint8_t
{
  NONE,
  FLOAT32, // float
  FLOAT64, // double, read as the script's float
  INT32,
  UINT8,
  UINT32
};
struct NativeMemberLoad
{
  uint64_t typeTag = 0;
  uint32_t hostAt = 0;
  uint32_t offset = 0;
  NativeMemberKind kind = NativeMemberKind::NONE;
};
using PrintFunction = void (*)(SDVM *vm, const char *format, ...);
using CompileErrorHandler = void (*)(SDVM *vm, int severity, const char *message, const char *sourceName, int64_t line,
                                     int64_t column, const char *extra);
struct CompilerDiagnostic;
using DiagnosticCallback = void (*)(SDVM *vm, const CompilerDiagnostic *diagnostic);

enum MetamethodIndex : int
{
  MM_ADD = 0,
  MM_SUB,
  MM_MUL,
  MM_DIV,
  MM_UNM,
  MM_MODULO,
  MM_SET,
  MM_GET,
  MM_TYPEOF,
  MM_NEXTI,
  MM_CMP,
  MM_CALL,
  MM_CLONED,
  MM_NEWSLOT,
  MM_DELSLOT,
  MM_TOSTRING,
  MM_LOCK,
  MM_COUNT
};

// The default delegate classes of the built-in types, in field order.
enum DefaultDelegate : int
{
  DD_NULL = 0,
  DD_INTEGER,
  DD_FLOAT,
  DD_BOOL,
  DD_STRING,
  DD_ARRAY,
  DD_TABLE,
  DD_FUNCTION,
  DD_GENERATOR,
  DD_THREAD,
  DD_CLASS,
  DD_INSTANCE,
  DD_WEAKREF,
  DD_USERDATA,
  DD_COUNT
};

// One row of a built-in class's registration list; a row without name ends it.
struct NativeRegistration
{
  const char *name;
  NativeFunction function;
  int64_t paramCheck; // `this` counted; negative = at least, 0 = none
  const char *typeMask;
  const char *doc;
  bool pure;
  bool nodiscard;
};

// An interned string: one block with its characters, never changed.
class SDString final : public SDRefCounted
{
public:
  VmSharedState *shared;
  SDString *nextInBucket;
  // The link that points at this string: its bucket's head or the `nextInBucket` of the
  // string before it. Unlinking then writes two links and reads no other string.
  SDString **prevLink;
  int64_t length;
  uint64_t hash;
  uint64_t slot; // string_slot: where the string table files it
  char chars[1]; // length bytes, then a zero byte

  // Interns the text (length -1: up to its zero byte); adds no reference.
  static SDString *create(VmSharedState *ss, const char *text, int64_t length = -1);
  void release() override;
  // Starts fetching the two links that unlinking a string writes, for a string that its
  // holder is about to release for the last time (its own block already in cache).
  void prefetchTableEntry() const;
  // Iterates the bytes: key = position, value = the byte as a signed integer.
  int64_t next(const tagSDObject &position, tagSDObject &outKey, tagSDObject &outValue) const;

  static uint64_t allocSize(int64_t length) { return sizeof(SDString) + uint64_t(length); }

private:
  SDString() = default;
  friend struct StringTable;
};

// The sampled FNV-1a 64 of a string: from the last byte backwards, every
// (length >> 5) + 1 bytes. The compiler computes the same value from a text.
uint64_t string_hash(const char *text, int64_t length);

// Where the string table files a text: its hash, and for a text of 32 bytes or more (whose
// hash skips bytes) the hash mixed with the text's last 64 and first 32 bytes. Texts that
// differ only where the hash skips would otherwise share one chain by the hundred, each
// lookup comparing them all: the "(file:line)" names of a program's unnamed functions,
// whose line digits fall between the sampled bytes, are such texts.
uint64_t string_slot(uint64_t hash, const char *text, int64_t length);

struct StringTable
{
  // A chain's head beside its summary: one bucket, one cache line to read for a lookup.
  // The summary holds one bit for each string in the chain, picked by the top bits of its
  // hash (`summaryBit`): a text whose bit is clear is not in the bucket, and its chain,
  // spread over memory, is not read. Most lookups of a new text end here. Unlinking a
  // string leaves its bit set (clearing it would read the rest of the chain) unless the
  // chain is left empty; a lookup that walks the whole chain sets the summary to what it
  // saw. So the summary may hold bits of strings gone, never lack one of a string there.
  struct Bucket
  {
    SDString *head;
    uint16_t summary;
  };
  // New strings go to a small table of their own first, which stays in cache: most die
  // there (the pieces of a text being built), and never read the main buckets, which a
  // world with many strings spreads over more memory than any cache holds. After every
  // YOUNG_INSERTS new strings the survivors move to the main buckets together, each one's
  // bucket asked for a few strings ahead so that those reads overlap. A lookup reads the
  // young bucket, then the main bucket's byte in `filter` (one bit per string of the
  // chain, as in a summary: a far smaller array than the buckets), then the main chain.
  static constexpr uint32_t YOUNG_BUCKETS = 1024;
  static constexpr uint32_t YOUNG_INSERTS = 1024;
  Bucket *buckets = nullptr; // the main buckets
  uint8_t *filter = nullptr; // one byte for each main bucket
  uint32_t bucketCount = 0;
  uint32_t stringCount = 0; // young and main
  Bucket young[YOUNG_BUCKETS] = {};
  uint32_t youngInserts = 0; // since the young strings last moved
  VmSharedState *shared = nullptr;
  // Set while the world is torn down: a released string stays linked, unreferenced, and
  // `freeBuckets` frees it with the others in one walk of the buckets. Unlinking each
  // one as its holder goes would read its bucket and chain, cold by then, once more.
  bool closing = false;

  void init(VmSharedState *ss, uint32_t buckets);
  SDString *add(const char *text, int64_t length);
  // The same with the text's string_hash already known, and its string_slot too.
  SDString *add(const char *text, int64_t length, uint64_t hash);
  SDString *add(const char *text, int64_t length, uint64_t hash, uint64_t slot);
  // Start reading what a lookup of a text with this slot reads first: its main bucket and
  // filter byte, and (once the bucket is in cache) the first string of its chain. A caller
  // that knows the texts it will intern next asks for them a few texts ahead.
  void prefetchBucket(uint64_t slot) const
  {
    __builtin_prefetch(&filter[slot & (bucketCount - 1)]);
    __builtin_prefetch(&buckets[slot & (bucketCount - 1)]);
  }
  void prefetchChain(uint64_t slot) const
  {
    if (const SDString *head = buckets[slot & (bucketCount - 1)].head)
      __builtin_prefetch(head);
  }
  // A string block for `length` characters, outside the table and its text unset, for a
  // builder that knows the length of its result to write it there once; `intern` then
  // enters it.
  SDString *makeUnlinked(int64_t length);
  // Moves a block of makeUnlinked to one for `length` characters, keeping the text it
  // holds up to the shorter of the two lengths.
  SDString *resizeUnlinked(SDString *string, int64_t length);
  // Enters a block of makeUnlinked, its text written: answers it, or the string already
  // interned with that text (the block then freed). Adds no reference.
  SDString *intern(SDString *filled);
  // Appends text to a string whose one reference its caller holds (and no weak reference
  // watches), so that nobody sees it change, and interns the result: the string leaves the
  // table and its block grows, in place where the heap can, instead of the whole text
  // being copied into a new block. Answers the string of the result holding the caller's
  // reference: the grown block, or the string already interned with that text (the block
  // then freed). `text` may lie in the string itself.
  SDString *appendToSoleHolder(SDString *string, const char *text, int64_t length);
  // Takes a string whose one reference its caller holds (and no weak reference watches)
  // out of the table, as a block of makeUnlinked holding its text, for a builder that
  // appends to it before `intern` enters the result.
  SDString *unlinkSole(SDString *string);
  void resize(uint32_t newBucketCount);
  void remove(SDString *string);
  void freeBuckets();

  // The bucket index takes the low bits of the slot, the summary bit the top four, the
  // filter bit three below those, so that a text the filter lets through is still
  // stopped by the summary fifteen times in sixteen.
  static uint16_t summaryBit(uint64_t slot) { return uint16_t(1u << (slot >> 60)); }
  static uint8_t filterBit(uint64_t slot) { return uint8_t(1u << ((slot >> 56) & 7)); }
  // Puts the string at the head of the chain of `buckets[index]`.
  static void link(SDString *s, Bucket *buckets, uint32_t index);

private:
  static constexpr uint32_t PREFETCH_BUCKETS_AHEAD = 8;
  static constexpr uint32_t PROMOTE_BUCKETS_AHEAD = 16;
  static constexpr uint32_t PROMOTE_HEADS_AHEAD = 8;
  // The string with this text, or null.
  SDString *find(const char *text, int64_t length, uint64_t slot);
  // The same in one chain; a walk that finds nothing sets the summary (and the filter
  // byte, when given) to the bits of the strings it read.
  static SDString *findInChain(Bucket &bucket, uint8_t *filterByte, const char *text, int64_t length, uint64_t slot);
  // Moves every young string to the main buckets.
  void promoteYoung();
  void linkMain(SDString *string);
  // Links a new string and grows the buckets when they are outnumbered.
  void insert(SDString *string);
  // Takes a string out of its chain.
  void unlink(SDString *string);
  static void prefetchHeadAhead(const Bucket *chains, uint32_t count, uint32_t index);
  // Frees a string already out of its chain (or whose chain is being dropped whole).
  void destroy(SDString *string);
};

// Host references: a value with a host reference count, keyed by payload and type.
struct HostRefTable
{
  struct Node
  {
    tagSDObject value; // holds one ordinary reference
    uint64_t refs;
    Node *next;
  };

  uint32_t slotCount = 0;
  uint32_t usedCount = 0;
  Node *nodes = nullptr;
  Node *freeList = nullptr;
  Node **buckets = nullptr;
  VmHeap *heap = nullptr;

  void init(VmHeap *h, uint32_t slots);
  void addRef(const tagSDObject &value);
  // True when the last host reference went.
  bool release(const tagSDObject &value);
  uint64_t refCount(const tagSDObject &value) const;
  // Drops the values of every node (teardown).
  void clearValues();
  void freeBlock();

private:
  Node *find(const tagSDObject &value) const;
  void resize(uint32_t slots);
};

// The 32-bit hash of a value, used by tables and host references (an integer's is
// `integer_hash`).
uint32_t value_hash(const tagSDObject &v);

struct VmSharedState
{
  VmHeap *heap = nullptr;
  ValueVector metamethodNames;
  ValueRef metamethodIndex; // table: name -> index
  ValueVector systemStrings;
  ValueVector typeList;
  StringTable strings;
  HostRefTable hostRefs;
  ValueRef registry;
  ValueRef constants;
  ValueRef constructorName;
  CollectableChain gcChain;
  // The collector's worklist: objects seen but not yet marked, so that marking takes
  // no machine stack per level of nesting.
  PlainHeapVector<SDCollectable *> markStack;
  // Releases in progress: objects whose count reached zero while another release was
  // running wait here, oldest first, linked through their collection-chain next link,
  // until the outermost release frees them (SDCollectable::release).
  bool releasing = false;
  SDCollectable *pendingReleaseHead = nullptr;
  SDCollectable *pendingReleaseTail = nullptr;
  // The object whose release is running (its hook may run script code and the
  // collector). Its count is zero, yet it and what it holds live until its hook returns,
  // so the collector takes it as a root instead of freeing it a second time.
  SDCollectable *beingReleased = nullptr;
  // The lists of unreachable objects that running collections hold until they release
  // them, innermost first: a release hook may root one of them (it can reach it through
  // a weak value) and collect again, and that marking must unlink it from its list.
  struct SweepList
  {
    CollectableChain chain;
    SweepList *outer = nullptr;
  };
  SweepList *sweeping = nullptr;
  // Held objects that marking took back from a sweep list; the marking collection drops
  // the hold once it is done.
  PlainHeapVector<SDCollectable *> takenBack;
  ValueRef rootVm; // set by the interpreter when it creates the first VM
  ValueRef defaultDelegates[DD_COUNT];
  CompileErrorHandler compileErrorHandler = nullptr;
  PrintFunction printFunction = nullptr;
  PrintFunction errorFunction = nullptr;
  DiagnosticCallback diagnosticCallback = nullptr;
  uint8_t optionBytes[3] = {};
  // The interpreter calls the error handler for every raised error, caught or not.
  bool notifyAllErrors = false;
  // Code generation records a line for every expression node that carries one.
  bool lineInfoEverywhere = false;
  uint64_t compilerOptions = 0;
  uint64_t languageFeatures = 0;
  void *hostPointer = nullptr;
  ReleaseHook releaseHook = nullptr;
  ValueRef docstrings;
  uint32_t watchdogLastKick = 0;
  uint32_t watchdogTimeout = 0;
  void *scratch = nullptr;
  int64_t scratchSize = 0;
  // Next docstring key of code generation; advances by 2 per table or class docstring.
  int64_t docstringCounter = 1;
  // Random-generator state shared by every VM of the world.
  uint32_t randomState = 0;
  // Identity of the next class to be locked: never reused while the world lives.
  uint64_t nextClassSerial = 1;
  // Moves on every change that could alter what a class's native "_get" answers for a
  // member: a write to a table that serves as accessor table, a new "_get", reader,
  // plain load, parameter check or free variable of a native, a class's type tag. The
  // interpreter's resolved member loads hold only while it stays where they were taken.
  uint64_t accessorEpoch = 1;
  void accessorsChanged() { accessorEpoch++; }

  static constexpr uint64_t DEFAULT_LANGUAGE_FEATURES = 0x14;

  explicit VmSharedState(VmHeap *h);
  ~VmSharedState();
  VmSharedState(const VmSharedState &) = delete;
  VmSharedState &operator=(const VmSharedState &) = delete;

  // Builds everything else. The registration lists of the 14 default delegates may
  // be null (an empty class); false when a list holds an invalid type-mask text.
  bool init(const NativeRegistration *const delegateLists[DD_COUNT] = nullptr);

  const tagSDObject *metamethodName(int index) const;
  int metamethodIndexOf(const tagSDObject &value) const;
  void *getScratchPad(int64_t size);

  // The class of a registration list, locked; null for an invalid type-mask text.
  SDClass *createBuiltinClass(const NativeRegistration *list, uint32_t typeWord);

  // Queues a value for marking (a mark function calls it for what its object holds).
  void markObject(const tagSDObject &value, CollectableChain &chain);
  // Marks everything reachable from the roots onto chain.
  void markRoots(CollectableChain &chain);
  // Marks what was queued since the worklist held `from` entries (and all they reach),
  // in the order a depth-first walk visiting each object's values in turn would.
  void markQueued(CollectableChain &chain, uint32_t from);
  // Unlinks a held unreachable object, which marking found reachable again, from its
  // sweep list and queues its hold for dropping (dropTakenBackHolds).
  void takeBackFromSweep(SDCollectable *object);
  void dropTakenBackHolds();
  // Frees every object not reachable from the roots; answers their number.
  int64_t collectGarbage(SDVM *vm);
  // Keeps unreachable objects and hands them out in a new array (null when none);
  // the interpreter pushes it. Answers their number.
  int64_t resurrectUnreachable(SDVM *vm, ValueRef &outArray);

  // Allocates an object from this world's heap.
  template <typename T, typename... Args> T *make(Args &&...args) { return heap_new<T>(heap, static_cast<Args &&>(args)...); }
};

// Interns text in the VM's world as a string value holding one reference.
void init_string_handle(tagSDObject &value, VmSharedState *ss, const char *text, int64_t length = -1);
// A string value of an interned text, without a reference.
tagSDObject make_string(VmSharedState *ss, const char *text, int64_t length = -1);
