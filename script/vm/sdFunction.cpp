/*
 * Builds, marks and frees the compiled-function objects of the VM, and maps instructions to source
 * lines. Prototypes, closures, native closures and user data each occupy one heap block whose
 * trailing data follows the object, so the size computed for the allocation and the one passed to
 * the free must agree. create returns an object that has no reference yet. During collection, mark
 * passes on what an object reaches, finalize drops references that can form cycles, and destroy
 * runs the destructor and returns the block.
 */
#include "script/vm/sdFunction.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include "script/vm/sdClass.h"

namespace
{
// Each step at least halves the range, so 20 steps settle a table of fewer than 1,048,576 entries;
// a larger one may need the linear scan.
constexpr int LINE_SEARCH_STEPS = 20;

uint64_t round8(uint64_t n)
{
  return (n + 7) & ~uint64_t(7);
}

struct LineEntry
{
  int64_t index;
  uint32_t offset;
  bool step;
};

// Decodes either form into one shape. A compact entry with bytes 0x05 and 0x83 gives index 5, line
// offset 3 and the step flag; the compact form cannot hold an index above 255 or an offset above
// 127.
LineEntry line_entry(const uint8_t *table, uint32_t i)
{
  bool compact = (bytecodec::load_le32(table) & linetable::COMPACT_BIT) != 0;
  const uint8_t *entries = table + linetable::HEADER_BYTES;
  if (compact)
  {
    const uint8_t *e = entries + i * linetable::COMPACT_ENTRY_BYTES;
    return {e[0], uint32_t(e[1] & 0x7F), (e[1] & 0x80) != 0};
  }
  const uint8_t *e = entries + i * linetable::WIDE_ENTRY_BYTES;
  uint32_t second = bytecodec::load_le32(e + 4);
  return {int64_t(int32_t(bytecodec::load_le32(e))), second & 0x7FFFFFFF, (second & 0x80000000u) != 0};
}

// Leaves each slot null, so finalize and the destructor can both run this over the same array
// without releasing a value twice.
void release_values(tagSDObject *values, uint32_t n)
{
  for (uint32_t i = 0; i < n; i++)
    set_null(values[i]);
}

void mark_values(VmSharedState *ss, tagSDObject *values, uint32_t n, CollectableChain &chain)
{
  for (uint32_t i = 0; i < n; i++)
    ss->markObject(values[i], chain);
}

void init_nulls(tagSDObject *values, uint32_t n)
{
  for (uint32_t i = 0; i < n; i++)
    values[i] = make_null();
}
} // namespace

// ---------------------------------------------------------------------------
// Line table

int64_t line_info_lookup(const uint8_t *table, uint32_t count, int64_t op, int64_t *hint, bool *isStatement)
{
  if (!table || count == 0)
    return -1;
  uint32_t base = bytecodec::load_le32(table) & ~linetable::COMPACT_BIT;
  auto index = [&](uint32_t i) { return line_entry(table, i).index; };
  // Entry i covers the instructions from its index up to, but not including, the next entry's
  // index. The last entry has no successor and is left to the search.
  auto holds = [&](uint32_t i) { return i + 1 < count && index(i) <= op && op < index(i + 1); };

  int64_t found = -1;
  int64_t h = hint ? *hint : -1;
  // For lookups in instruction order, the hinted entry or the one after it usually fits, so both
  // are tried first. A stale or out-of-range hint only costs the search.
  if (h >= 0 && h + 1 < int64_t(count))
  {
    if (holds(uint32_t(h)))
      found = h;
    else if (holds(uint32_t(h + 1)))
      found = h + 1;
  }
  // Several entries may start at instruction 0; the last of that run is chosen. Indexes 0, 0, 3
  // give entry 1.
  if (found < 0 && op == 0 && count >= 2)
  {
    for (uint32_t i = 0; i + 1 < count; i++)
      if (index(i) == 0 && index(i + 1) != 0)
      {
        found = i;
        break;
      }
  }
  if (found < 0)
  {
    // Upper bound of op among the entry indexes: the entry before it starts the
    // interval holding op. Past the last entry or before the first: the last entry.
    uint32_t lo = 0, hi = count;
    int step = 0;
    for (; step < LINE_SEARCH_STEPS && lo < hi; step++)
    {
      uint32_t mid = (lo + hi) / 2;
      if (index(mid) <= op)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < hi) // not converged within the step limit: scan from the first entry
    {
      lo = 0;
      while (lo < count && index(lo) <= op)
        lo++;
    }
    // With indexes 0, 4, 9, op 5 ends with lo = 2 and picks entry 1; op 12 ends with lo = 3, the
    // count, and picks entry 2.
    found = (lo == 0 || lo == count) ? count - 1 : lo - 1;
  }
  if (hint)
    *hint = found;
  LineEntry e = line_entry(table, uint32_t(found));
  if (isStatement)
    *isStatement = e.step;
  return int64_t(base) + e.offset;
}

// ---------------------------------------------------------------------------
// Prototypes

uint64_t SDFunctionProto::blockSize(const Counts &c)
{
  // The struct already contains one instruction, so 0 and 1 instructions both add nothing.
  uint64_t instructions = c.instructions > 1 ? c.instructions - 1 : 0;
  uint64_t size = sizeof(SDFunctionProto) + instructions * sizeof(SDInstruction);
  size = round8(size);
  size += uint64_t(c.literals + c.parameters + c.functions + c.staticMemos) * sizeof(tagSDObject);
  size += uint64_t(c.outerVars) * sizeof(OuterVarInfo);
  // Rounded up to a multiple of 8 so that the structures after it stay aligned: 3 compact entries
  // take 4 + 6 = 10 bytes and occupy 16.
  size += linetable::area_bytes(c.lineInfos, c.compactLines);
  size += uint64_t(c.localVars) * sizeof(LocalVarInfo);
  size += uint64_t(c.defaultParams) * sizeof(int32_t);
  size += uint64_t(c.parameters) * sizeof(int32_t);
  return size;
}

SDFunctionProto *SDFunctionProto::create(VmSharedState *ss, uint32_t languageFeatures, const Counts &c)
{
  uint64_t bytes = blockSize(c);
  void *block = svm_heap_alloc(ss->heap, bytes);
  // The constructor leaves the default-parameter and type-mask arrays untouched and writes only
  // the compact bit of the line table, so their zeros come from here.
  memset(block, 0, bytes);
  return new (block) SDFunctionProto(ss, languageFeatures, c, bytes);
}

SDFunctionProto *SDFunctionProto::create(VmSharedState *ss, uint32_t languageFeatures, uint32_t instructions, uint32_t literals,
                                         uint32_t parameters, uint32_t functions, uint32_t outerVars, uint32_t lineInfos,
                                         bool compactLines, uint32_t localVars, uint32_t defaultParams, uint32_t staticMemos)
{
  Counts c;
  c.instructions = instructions;
  c.literals = literals;
  c.parameters = parameters;
  c.functions = functions;
  c.outerVars = outerVars;
  c.lineInfos = lineInfos;
  c.compactLines = compactLines;
  c.localVars = localVars;
  c.defaultParams = defaultParams;
  c.staticMemos = staticMemos;
  return create(ss, languageFeatures, c);
}

// Lays the arrays out behind the instructions. The areas taken must add up to what blockSize
// counted, or the last ones run past the block; a new array has to be added in both places.
SDFunctionProto::SDFunctionProto(VmSharedState *ss, uint32_t features, const Counts &c, uint64_t bytes)
    : SDCollectable(ss), protoHeap(ss->heap), languageFeatures(features), allocBytes(uint32_t(bytes)),
      instructionCount(c.instructions)
{
  uint8_t *p = reinterpret_cast<uint8_t *>(this);
  uint64_t offset =
      round8(sizeof(SDFunctionProto) + uint64_t(c.instructions > 1 ? c.instructions - 1 : 0) * sizeof(SDInstruction));
  auto take = [&](uint64_t n)
  {
    uint8_t *area = p + offset;
    offset += n;
    return area;
  };
  literals = reinterpret_cast<tagSDObject *>(take(c.literals * sizeof(tagSDObject)));
  literalCount = c.literals;
  parameters = reinterpret_cast<tagSDObject *>(take(c.parameters * sizeof(tagSDObject)));
  parameterCount = c.parameters;
  functions = reinterpret_cast<tagSDObject *>(take(c.functions * sizeof(tagSDObject)));
  functionCount = c.functions;
  staticMemos = reinterpret_cast<tagSDObject *>(take(c.staticMemos * sizeof(tagSDObject)));
  staticMemoCount = c.staticMemos;
  outerVarInfos = reinterpret_cast<OuterVarInfo *>(take(c.outerVars * sizeof(OuterVarInfo)));
  outerVarCount = c.outerVars;
  lineInfo = take(linetable::area_bytes(c.lineInfos, c.compactLines));
  lineInfoCount = c.lineInfos;
  localVarInfos = reinterpret_cast<LocalVarInfo *>(take(c.localVars * sizeof(LocalVarInfo)));
  localVarInfoCount = c.localVars;
  defaultParams = reinterpret_cast<int32_t *>(take(c.defaultParams * sizeof(int32_t)));
  defaultParamCount = c.defaultParams;
  paramTypeMasks = reinterpret_cast<int32_t *>(take(c.parameters * sizeof(int32_t)));

  init_nulls(literals, literalCount);
  init_nulls(parameters, parameterCount);
  init_nulls(functions, functionCount);
  init_nulls(staticMemos, staticMemoCount);
  for (uint32_t i = 0; i < outerVarCount; i++)
  {
    outerVarInfos[i].name = make_null();
    outerVarInfos[i].source = make_null();
    outerVarInfos[i].flag = 1;
  }
  for (uint32_t i = 0; i < localVarInfoCount; i++)
  {
    localVarInfos[i].name = make_null();
    localVarInfos[i].flag = 1;
  }
  if (c.compactLines)
    memcpy(lineInfo, &linetable::COMPACT_BIT, sizeof(uint32_t));
}

SDFunctionProto::~SDFunctionProto()
{
  release_values(literals, literalCount);
  release_values(parameters, parameterCount);
  release_values(functions, functionCount);
  release_values(staticMemos, staticMemoCount);
  for (uint32_t i = 0; i < outerVarCount; i++)
  {
    set_null(outerVarInfos[i].source);
    set_null(outerVarInfos[i].name);
  }
  for (uint32_t i = 0; i < localVarInfoCount; i++)
    set_null(localVarInfos[i].name);
}

void SDFunctionProto::destroy()
{
  // Heap and size are members, so they are copied out before the destructor ends the object's
  // life.
  VmHeap *h = protoHeap;
  uint64_t size = allocBytes;
  this->~SDFunctionProto();
  svm_heap_free(h, this, size);
}

const LocalVarInfo *SDFunctionProto::findLocal(uint32_t n, uint32_t op, bool callingFrame) const
{
  uint64_t past = callingFrame ? 1 : 0;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < localVarInfoCount; i++)
  {
    const LocalVarInfo &l = localVarInfos[i];
    // n counts live entries only, since seen advances after both range tests pass. With
    // callingFrame, a local whose lastInstruction is 7 still counts at op 8; the 64-bit sum keeps
    // the largest lastInstruction from wrapping to 0.
    if (l.firstInstruction <= op && op <= uint64_t(l.lastInstruction) + past && seen++ == n)
      return &l;
  }
  return nullptr;
}

void SDFunctionProto::mark(CollectableChain &chain)
{
  if (!markOnce(chain))
    return;
  mark_values(shared, literals, literalCount, chain);
  mark_values(shared, functions, functionCount, chain);
}

void SDFunctionProto::finalize()
{
  release_values(literals, literalCount);
  release_values(staticMemos, staticMemoCount);
}

// ---------------------------------------------------------------------------
// Closures

uint64_t SDClosure::allocSize(uint32_t outers, uint32_t defaults)
{
  uint32_t n = outers + defaults;
  return sizeof(SDClosure) + (n > 1 ? n - 1 : 0) * sizeof(tagSDObject);
}

// The counts are copied from the prototype, from which create sized the block, so destroy can
// compute the same size again.
SDClosure::SDClosure(VmSharedState *ss, SDFunctionProto *p)
    : SDCollectable(ss), proto(p), outerCount(p ? p->outerVarCount : 0), defaultCount(p ? p->defaultParamCount : 0)
{
  if (p)
    p->refCount++;
  outerValues = inlineValues;
  defaultValues = inlineValues + outerCount;
  init_nulls(inlineValues, outerCount + defaultCount > 0 ? outerCount + defaultCount : 1);
}

SDClosure *SDClosure::create(VmSharedState *ss, SDFunctionProto *proto)
{
  uint32_t outers = proto ? proto->outerVarCount : 0;
  uint32_t defaults = proto ? proto->defaultParamCount : 0;
  void *block = svm_heap_alloc(ss->heap, allocSize(outers, defaults));
  return new (block) SDClosure(ss, proto);
}

SDClosure::~SDClosure()
{
  release_values(inlineValues, outerCount + defaultCount);
  setEnv(nullptr);
  setBase(nullptr);
  if (SDFunctionProto *p = proto)
  {
    proto = nullptr;
    release_value(make_object(SDTYPE_FUNCPROTO, p));
  }
}

void SDClosure::destroy()
{
  VmHeap *h = heap();
  uint64_t size = allocSize(outerCount, defaultCount);
  this->~SDClosure();
  svm_heap_free(h, this, size);
}

void SDClosure::setEnv(SDWeakRef *weak)
{
  // The new reference is taken before the old one is dropped, so setting the same weak reference
  // again cannot free it in between. The field is switched before the release too, because a
  // release can run further code.
  if (weak)
    weak->refCount++;
  SDWeakRef *old = env;
  env = weak;
  if (old)
    release_value(make_object(SDTYPE_WEAKREF, old));
}

void SDClosure::setBase(SDClass *cls)
{
  if (cls)
    cls->refCount++;
  SDClass *old = base;
  base = cls;
  if (old)
    release_value(make_object(SDTYPE_CLASS, old));
}

SDClosure *SDClosure::clone() const
{
  SDClosure *c = create(shared, proto);
  c->setEnv(env);
  for (uint32_t i = 0; i < outerCount + defaultCount; i++)
    assign_value(c->inlineValues[i], inlineValues[i]);
  return c;
}

// The environment is not marked, since a weak reference must not keep its target alive.
void SDClosure::mark(CollectableChain &chain)
{
  if (!markOnce(chain))
    return;
  if (base)
    shared->markObject(make_object(SDTYPE_CLASS, base), chain);
  if (proto)
  {
    shared->markObject(make_object(SDTYPE_FUNCPROTO, proto), chain);
    // The prototype's own mark leaves the static memos out; they are reached through a closure
    // that uses it.
    mark_values(shared, proto->staticMemos, proto->staticMemoCount, chain);
  }
  mark_values(shared, inlineValues, outerCount + defaultCount, chain);
}

void SDClosure::finalize()
{
  release_values(inlineValues, outerCount + defaultCount);
}

// ---------------------------------------------------------------------------
// Outers

void SDOuter::close()
{
  if (isClosed())
    return;
  // The cell's own value is still null while open, so a plain copy loses nothing. valuePtr is
  // redirected last, because it is the source of the copy and marks the cell as closed.
  value = *valuePtr;
  add_ref(value);
  valuePtr = &value;
}

void SDOuter::mark(CollectableChain &chain)
{
  if (!markOnce(chain))
    return;
  if (isClosed())
    shared->markObject(value, chain);
}

// ---------------------------------------------------------------------------
// Native closures

uint64_t SDNativeClosure::allocSize(uint32_t freeVars)
{
  return sizeof(SDNativeClosure) + (freeVars > 1 ? freeVars - 1 : 0) * sizeof(tagSDObject);
}

SDNativeClosure::SDNativeClosure(VmSharedState *ss, NativeFunction fn, uint32_t n)
    : SDCollectable(ss), freeVarCount(n), typeChecks(ss->heap), freeVars(inlineValues), function(fn)
{
  init_nulls(inlineValues, n > 0 ? n : 1);
}

SDNativeClosure *SDNativeClosure::create(VmSharedState *ss, NativeFunction fn, uint32_t freeVars)
{
  void *block = svm_heap_alloc(ss->heap, allocSize(freeVars));
  return new (block) SDNativeClosure(ss, fn, freeVars);
}

SDNativeClosure::~SDNativeClosure()
{
  release_values(inlineValues, freeVarCount);
  setEnv(nullptr);
}

void SDNativeClosure::destroy()
{
  VmHeap *h = heap();
  uint64_t size = allocSize(freeVarCount);
  this->~SDNativeClosure();
  svm_heap_free(h, this, size);
}

void SDNativeClosure::setEnv(SDWeakRef *weak)
{
  // Goes out on clearing as well as on setting, since env decides whether a member read may skip
  // the call.
  shared->accessorsChanged();
  if (weak)
  {
    weak->refCount++;
    // An environment rules the shortcut out for good: clearing env later does not bring the reader
    // back.
    memberReader = nullptr;
  }
  SDWeakRef *old = env;
  env = weak;
  if (old)
    release_value(make_object(SDTYPE_WEAKREF, old));
}

SDNativeClosure *SDNativeClosure::clone() const
{
  SDNativeClosure *c = create(shared, function, freeVarCount);
  c->paramCheck = paramCheck;
  c->resultTypeMask = resultTypeMask;
  c->pure = pure;
  c->nodiscard = nodiscard;
  c->memberReader = memberReader;
  c->memberLoad = memberLoad;
  c->typeChecks.copyFrom(typeChecks);
  // Has to follow the copy of memberReader, because setEnv drops the reader when there is an
  // environment.
  c->setEnv(env);
  c->name.assign(name.value);
  for (uint32_t i = 0; i < freeVarCount; i++)
    assign_value(c->inlineValues[i], inlineValues[i]);
  return c;
}

void SDNativeClosure::mark(CollectableChain &chain)
{
  if (!markOnce(chain))
    return;
  mark_values(shared, inlineValues, freeVarCount, chain);
}

void SDNativeClosure::finalize()
{
  // Without its member table the call can no longer be skipped (see answersMemberReads).
  shared->accessorsChanged();
  memberReader = nullptr;
  release_values(inlineValues, freeVarCount);
}

// ---------------------------------------------------------------------------
// Generators

SDGenerator::SDGenerator(VmSharedState *ss, const tagSDObject &c)
    : SDCollectable(ss), closure(c), savedStack(ss->heap), savedFrame(ss->heap), savedTraps(ss->heap)
{
}

void SDGenerator::mark(CollectableChain &chain)
{
  if (!markOnce(chain))
    return;
  for (uint32_t i = 0; i < savedStack.count; i++)
    shared->markObject(savedStack[i], chain);
  shared->markObject(closure.value, chain);
}

void SDGenerator::finalize()
{
  // A suspended generator can sit in one of its own saved locals; emptying the stack and the
  // closure breaks that cycle.
  savedStack.resize(0);
  closure.reset();
}

// ---------------------------------------------------------------------------
// User data

SDUserData *SDUserData::create(VmSharedState *ss, int64_t payloadSize)
{
  void *block = svm_heap_alloc(ss->heap, payloadOffset() + uint64_t(payloadSize));
  return new (block) SDUserData(ss, payloadSize);
}

void SDUserData::destroy()
{
  // Runs before the destructor, while the payload is intact. It gets storedSize, which is 8 more
  // than the payload: 24 requested bytes are reported as 32.
  if (releaseHook)
    releaseHook(payload(), storedSize);
  VmHeap *h = heap();
  uint64_t size = payloadOffset() + uint64_t(payloadSize());
  this->~SDUserData();
  svm_heap_free(h, this, size);
}

void SDUserData::mark(CollectableChain &chain)
{
  if (!markOnce(chain))
    return;
  if (delegate)
    shared->markObject(make_table_value(delegate), chain);
}
