/*
 * Collects the code, literals, slots and line entries of one function during compilation and
 * copies them into a finished prototype. Declarations and targets hand out stack slot numbers,
 * emit folds each new instruction into the previous one where it can, and findOuter climbs the
 * parent chain to capture variables. The slots list is shared by these paths: emit reads it to
 * tell temporaries from named locals, and findOuter marks captured entries in the parent's copy.
 * Nested functions use child states, which are emptied and reused once dropped, so buildPrototype
 * has to run before the state is dropped.
 */
#include "script/compiler/funcState.h"

#include <stdint.h>
#include <string.h>

#include "script/compiler/compileHost.h"
#include "script/compiler/diagnostics.h"
#include "script/vm/sdTable.h"

namespace
{
// Top bit of a line entry. The line below it is masked to 31 bits, so it cannot run into this
// flag.
constexpr uint64_t LINE_STATEMENT_BIT = uint64_t(1) << 63;
constexpr uint32_t FIRST_CODE_ROOM = 32;
constexpr uint32_t FIRST_LIST_ROOM = 16;

bool is_load_kind(uint8_t op)
{
  return op == _OP_LOAD || op == _OP_LOADINT || op == _OP_LOADFLOAT || op == _OP_LOADBOOL;
}

// Keeps the low eight bits: -1 becomes 255, and 256 would become 0 and name another slot, which is
// why slot numbers have to stay below MAX_SLOTS.
uint8_t byte_of(int64_t v)
{
  return uint8_t(v & 0xFF);
}

// The new last item of a list, not yet written; the list grows as push_back grows it.
template <typename T> T &grow_by_one(PlainHeapVector<T> &list)
{
  // Capacity goes 0, 4, 8, 16 and so on. Growing may move the data, so a reference to an earlier
  // item must not be used after this call, and the returned item holds no meaningful value until
  // each field is set.
  if (list.count == list.capacity)
    list.setCapacity(list.capacity ? list.capacity * 2 : 4);
  return list.data[list.count++];
}
} // namespace

// A child takes its flags and name cache from the parent as they stand now; a later change in the
// parent does not reach it. A state without a parent reads its flags from the shared state and
// starts with no name cache.
FunctionCompileState::FunctionCompileState(VmSharedState *ss, FunctionCompileState *p, CompilationContext *ctx)
    : languageFlags(p ? p->languageFlags : uint32_t(ss->languageFeatures)), slots(ss->heap), varInfos(ss->heap),
      targets(ss->heap), unresolvedBreaks(ss->heap), unresolvedContinues(ss->heap), codeBlockResults(ss->heap),
      functions(ss->heap), parameters(ss->heap), paramTypeMasks(ss->heap), outerVars(ss->heap), outerVarInfos(ss->heap),
      instructions(ss->heap), localVarRecords(ss->heap), literalValues(ss->heap), literalSlots(ss->heap), lineEntries(ss->heap),
      parent(p), breakTraps(ss->heap), continueTraps(ss->heap), blockStackSizes(ss->heap), defaultParamSlots(ss->heap),
      shared(ss), names(p ? p->names : nullptr), children(ss->heap), context(ctx), spareChildren(ss->heap)
{
  // Room for a small function's literals, code, lines, slots and targets from the start:
  // growing each from a few items takes a chain of copies in every function of a program.
  literalValues.setCapacity(FIRST_LIST_ROOM);
  // Sized rather than only reserved, because every slot takes part in probing and the count serves
  // as the mask: 2 * 16 gives 32 slots, a power of two.
  literalSlots.resize(2 * FIRST_LIST_ROOM);
  instructions.setCapacity(FIRST_CODE_ROOM);
  lineEntries.setCapacity(FIRST_LIST_ROOM);
  slots.setCapacity(FIRST_LIST_ROOM);
  varInfos.setCapacity(FIRST_LIST_ROOM);
  targets.setCapacity(FIRST_LIST_ROOM);
}

FunctionCompileState::~FunctionCompileState()
{
  // Has to come before the loop, as it moves the remaining children into spareChildren, where the
  // loop then deletes them.
  releaseContents();
  for (uint32_t i = 0; i < spareChildren.count; i++)
    heap_delete(shared->heap, spareChildren[i]);
}

void FunctionCompileState::releaseContents()
{
  // Names in slots, localVarRecords and outerVars sit in plain vectors that count no references,
  // so each is released by hand before its list is emptied. The value vectors let go of their
  // items through resize.
  while (children.count)
    dropChildState();
  for (uint32_t i = 0; i < slots.count; i++)
    release_value(slots[i].name);
  for (uint32_t i = 0; i < localVarRecords.count; i++)
    release_value(localVarRecords[i].name);
  for (uint32_t i = 0; i < outerVars.count; i++)
  {
    release_value(outerVars[i].name);
    release_value(outerVars[i].source);
  }
  slots.count = varInfos.count = 0;
  targets.count = unresolvedBreaks.count = unresolvedContinues.count = codeBlockResults.count = 0;
  functions.resize(0);
  parameters.resize(0);
  paramTypeMasks.count = outerVars.count = outerVarInfos.count = instructions.count = localVarRecords.count = 0;
  clearLiterals();
  name.reset();
  sourceName.reset();
  lineEntries.count = 0;
  breakTraps.count = continueTraps.count = blockStackSizes.count = defaultParamSlots.count = 0;
}

// Resets only the scalar fields and links. The lists must already have been emptied by
// releaseContents, and shared stays as it is, since newChildState has checked that it matches.
void FunctionCompileState::restart(FunctionCompileState *p)
{
  // Every field as the constructor sets it for a child of p.
  languageFlags = p->languageFlags;
  returnExpStart = 0;
  stackSize = 0;
  varParams = generator = pure = nodiscard = 0;
  resultTypeMask = -1;
  literalCount = 0;
  parent = p;
  lastLine = 0;
  openTraps = 0;
  capturedLocals = 0;
  hoistedCount = 0;
  staticMemoCount = 0;
  mergeAllowed = true;
  names = p->names;
  context = p->context;
  reportLine = 0;
  reportColumn = 0;
  reportWidth = 1;
}

FunctionCompileState *FunctionCompileState::newChildState(VmSharedState *ss)
{
  FunctionCompileState *child;
  // A spare's lists live on the heap of its own shared state, so it is reused only for the same
  // one. The last dropped spare is tried first.
  if (spareChildren.count && spareChildren[spareChildren.count - 1]->shared == ss)
  {
    child = spareChildren[--spareChildren.count];
    child->restart(this);
  }
  else
    child = heap_new<FunctionCompileState>(ss->heap, ss, this, context);
  children.push_back(child);
  return child;
}

void FunctionCompileState::dropChildState()
{
  // The newest child goes first, so children behave as a stack. The pointer a caller got from
  // newChildState must not be used afterwards: the state is emptied here and may be handed out
  // again for another function.
  FunctionCompileState *child = children[children.count - 1];
  children.count--;
  child->releaseContents();
  spareChildren.push_back(child);
}

void FunctionCompileState::reportTooMany(const char *what)
{
  // The position is the one last given to setReportPosition, or 0, 0 with width 1 if there was
  // none since the state was started.
  context->reportDiagnostic(DR_TOO_MANY, reportLine, reportColumn, reportWidth, what);
}

// ---------------------------------------------------------------------------
// Literals

tagSDObject FunctionCompileState::makeString(const char *text, int64_t length)
{
  // The cache keeps its strings alive until it is destroyed. Without a cache nothing here takes a
  // reference, so the caller has to store the value somewhere that does.
  return names ? names->get(text, length) : make_string(shared, text, length);
}

// ---------------------------------------------------------------------------
// Name strings

CompileStringCache::~CompileStringCache()
{
  // Entries exist only if more than UNCACHED_NAMES requests were made. Each filled entry owns one
  // reference.
  if (entries)
  {
    for (uint32_t i = 0; i < ENTRY_COUNT; i++)
      if (entries[i].text)
        release_value(make_object(SDTYPE_STRING, entries[i].string));
    svm_heap_free(shared->heap, entries, sizeof(Entry) * ENTRY_COUNT);
  }
  // A string may stand here several times, with one reference for each appearance, so releasing
  // per item balances the count.
  for (uint32_t i = 0; i < deferred.count; i++)
    release_value(make_object(SDTYPE_STRING, deferred[i]));
}

// Gives up an entry's reference. With other holders the count can simply go down, as it cannot
// reach zero; otherwise the reference moves to deferred unchanged, because callers of get may
// still use uncounted copies.
void CompileStringCache::drop(SDString *string)
{
  if (string->refCount > 1)
    string->refCount--;
  else
    deferred.push_back(string);
}

tagSDObject CompileStringCache::hold(const tagSDObject &value)
{
  // Every call takes its own reference, even for a string already held, to match the one release
  // per item in the destructor.
  add_ref(value);
  deferred.push_back(value.string);
  return value;
}

tagSDObject CompileStringCache::get(const char *text, int64_t length)
{
  if (!entries)
  {
    if (uncached < UNCACHED_NAMES)
    {
      uncached++;
      return hold(make_string(shared, text, length));
    }
    entries = svm_heap_alloc_array<Entry>(shared->heap, ENTRY_COUNT);
    // A null text marks an entry as empty, so the array has to be zeroed before the first lookup.
    memset(static_cast<void *>(entries), 0, sizeof(Entry) * ENTRY_COUNT);
  }
  const uintptr_t at = uintptr_t(text);
  // Each address has exactly one possible entry, with no probing: two texts that land on the same
  // one replace each other. Folding in the address shifted by 11 lets bits above the 2048-entry
  // mask count too.
  Entry &e = entries[(at ^ (at >> 11)) & (ENTRY_COUNT - 1)];
  // An entry answers a request for its text in either form, up to the zero byte or by
  // length: callers ask for one name both ways (a key's text by its length, the same
  // text as a name), and an entry told apart by the form of the request would be put
  // out by the other form at every use. A text up to its zero byte matches an entry
  // whose string holds no zero byte, so strncmp stops within both.
  if (e.text == text)
  {
    const SDString *s = e.string;
    // For a zero-terminated request, the string's characters must match and the text must end
    // right there: a cached "foo" does not answer for "foobar". Reading text[e.length] stays
    // inside the text, since the matched characters held no zero byte.
    const bool same = length < 0 ? e.plain && strncmp(s->chars, text, e.length) == 0 && text[e.length] == 0
                                 : uint64_t(length) == e.length && (length == 0 || memcmp(s->chars, text, size_t(length)) == 0);
    if (same)
      return make_object(SDTYPE_STRING, e.string);
  }
  tagSDObject value = make_string(shared, text, length);
  const uint64_t made = uint64_t(value.string->length);
  // The entry keeps the length in 32 bits, so a longer string is only held and the entry stays as
  // it was.
  if (made > UINT32_MAX)
    return hold(value);
  // The new reference is taken before the old string is dropped, which matters when both are the
  // same string.
  add_ref(value);
  if (e.text)
    drop(e.string);
  e = Entry{text, value.string, uint32_t(made), length < 0 || !memchr(text, 0, size_t(made))};
  return value;
}

namespace
{
// A literal's hash: the high half places it, the low half is the tag its slot keeps.
uint64_t literal_hash(const tagSDObject &v)
{
  // Mixing in the type makes values of different types with equal bits, such as an integer and a
  // boolean, hash apart.
  return (v.raw ^ (uint64_t(v.type) << 40)) * 0x9E3779B97F4A7C15ull;
}
} // namespace

// Returns the index of an equal literal, adding the value if it is new, or -1 if the index would
// not suit the limit. Equality is by type and raw bits, so strings match by pointer and have to be
// interned. The probe ends because at least half of the slots are kept empty.
int32_t FunctionCompileState::literalIndex(const tagSDObject &value, int32_t limit)
{
  const uint32_t mask = literalSlots.count - 1;
  const uint64_t h = literal_hash(value);
  uint32_t at = uint32_t(h >> 32) & mask;
  for (; literalSlots[at].index; at = (at + 1) & mask)
  {
    const LiteralSlot &s = literalSlots[at];
    if (s.tag != uint32_t(h))
      continue;
    const tagSDObject &known = literalValues[s.index - 1];
    if (known.raw == value.raw && known.type == value.type)
      return int64_t(s.index - 1) <= limit ? int32_t(s.index - 1) : -1;
  }
  // Under a caller's own limit a full list is an ordinary answer of -1, which leaves the list
  // unchanged; only the default limit makes it a reported error.
  if (literalCount >= limit)
  {
    if (limit != DEFAULT_LITERAL_LIMIT)
      return -1;
    reportTooMany("literals");
  }
  literalValues.push_back(value);
  // The stored index is one higher than the literal's, as 0 means empty: the first literal is kept
  // as 1.
  literalSlots[at] = LiteralSlot{uint32_t(h), uint32_t(literalCount + 1)};
  // The index doubles once it is more than half full: with 32 slots, the 17th literal takes it to
  // 64.
  if (uint64_t(literalValues.count) * 2 > literalSlots.count)
    growLiteralSlots();
  return int32_t(literalCount++);
}

void FunctionCompileState::growLiteralSlots()
{
  const uint32_t bigger = literalSlots.count * 2, mask = bigger - 1;
  // Shrinking to nothing first gives an index of fresh slots. Entries left from the old size would
  // sit in places the new mask does not lead to.
  literalSlots.resize(0);
  literalSlots.resize(bigger);
  // No comparison is needed while refilling, since the literals already differ from each other.
  for (uint32_t i = 0; i < literalValues.count; i++)
  {
    const uint64_t h = literal_hash(literalValues[i]);
    uint32_t at = uint32_t(h >> 32) & mask;
    while (literalSlots[at].index)
      at = (at + 1) & mask;
    literalSlots[at] = LiteralSlot{uint32_t(h), i + 1};
  }
}

void FunctionCompileState::clearLiterals()
{
  // A large index left by a large function is cleared where its literals sit, not
  // slot by slot, so that the small functions after it do not pay for its size.
  const uint32_t mask = literalSlots.count - 1;
  // With 10 literals in 1024 slots, 80 is below 1024 and only ten slots are visited; with 10 in 32
  // the whole array is zeroed. Both ways need the values still in place or the count still known,
  // so literalValues is emptied last.
  if (uint64_t(literalValues.count) * 8 < literalSlots.count)
    for (uint32_t i = 0; i < literalValues.count; i++)
    {
      uint32_t at = uint32_t(literal_hash(literalValues[i]) >> 32) & mask;
      // Stops only at the literal's own index, not at an empty slot, because literals cleared
      // earlier in this loop leave holes in the probe chains. The old tags may stay, as index 0
      // alone marks a slot empty.
      while (literalSlots[at].index != i + 1)
        at = (at + 1) & mask;
      literalSlots[at].index = 0;
    }
  else
    memset(static_cast<void *>(literalSlots.data), 0, sizeof(LiteralSlot) * literalSlots.count);
  literalValues.resize(0);
}

// ---------------------------------------------------------------------------
// Slots and targets

void FunctionCompileState::checkSlotLimit()
{
  // stackSize is the highest slot count reached so far and does not shrink when slots are
  // released. Going over the same slots again therefore costs one comparison.
  if (int64_t(slots.count) <= stackSize)
    return;
  // Slots 0 to 255 are accepted; the 257th slot is the first one reported.
  if (stackSize >= MAX_SLOTS)
    reportTooMany("locals");
  stackSize = slots.count;
}

int64_t FunctionCompileState::newTemporary()
{
  // Filled in place, field by field: copying in a whole record just built on the stack
  // reads back the narrow store of its flag, which stalls the processor at every
  // temporary.
  LocalVarInfo &slot = grow_by_one(slots);
  // The null name is what marks a slot as a temporary for isNamedLocal, releaseTarget and the
  // merges in emit.
  slot.name = make_null();
  slot.firstInstruction = slot.lastInstruction = slot.reg = 0;
  slot.flag = 1;
  // varInfos runs parallel to slots, so both grow and shrink together.
  VariableInfo &info = grow_by_one(varInfos);
  info.flags = 0;
  info.typeMask = -1;
  info.initializer = nullptr;
  checkSlotLimit();
  return int64_t(slots.count) - 1;
}

// Pushes the slot for the next result; -1 asks for a new temporary, while any other number, such
// as a named local's, is pushed as it is.
int64_t FunctionCompileState::acquireTarget(int64_t slot)
{
  if (slot == -1)
    slot = newTemporary();
  targets.push_back(slot);
  return slot;
}

int64_t FunctionCompileState::releaseTarget()
{
  int64_t slot = targets[targets.count - 1];
  targets.count--;
  // Only a temporary at the very top gives its slot back. With locals 0 and 1 and a temporary 2,
  // releasing 2 shrinks slots to 2, while releasing 1 only pops the target. Temporaries should
  // thus be released in reverse order of acquiring. The target stack must not be empty here.
  if (!isNamedLocal(slot) && slot == int64_t(slots.count) - 1 && slots.count)
  {
    release_value(slots[slots.count - 1].name);
    slots.count--;
    varInfos.count--;
  }
  return slot;
}

void FunctionCompileState::dropPostfixResult(int64_t slot)
{
  if (instructions.count == 0)
    return;
  SDInstruction &p = instructions[instructions.count - 1];
  // The old value went to target and the local's slot was in wide; the plain step keeps the local
  // in target, so the number moves over.
  if (p.op == _OP_PINCL && p.target == slot)
  {
    p.op = _OP_INCL;
    p.target = uint8_t(p.wide);
  }
}

void FunctionCompileState::discardTarget()
{
  int64_t slot = releaseTarget();
  dropPostfixResult(slot);
  // After a MOVE was folded into it, the last instruction writes the move's destination, so it is
  // left as it is.
  if (!mergeAllowed || instructions.count == 0)
    return;
  SDInstruction &p = instructions[instructions.count - 1];
  // A member store by name keeps its cache word after it.
  if (p.op == _OP_DATA_NOP && instructions.count >= 2)
  {
    SDInstruction &store = instructions[instructions.count - 2];
    if (store.op == _OP_SET_LITERAL && store.target == slot)
      store.target = NO_TARGET;
    return;
  }
  switch (p.op)
  {
  case _OP_CALL:
  case _OP_NEWSLOT:
  case _OP_NEWSLOTK:
  case _OP_SET:
  case _OP_SETK:
  case _OP_SETI:
  case _OP_SETOUTER:
  case _OP_NULLCALL:
    // The instruction still runs for its effect but no longer stores its result. The slot has to
    // match, or a result someone else needs would be lost.
    if (p.target == slot)
      p.target = NO_TARGET;
    break;
  default: break;
  }
}

bool FunctionCompileState::isNamedLocal(int64_t slot) const
{
  // False for temporaries and for any number outside the list, including -1.
  return slot >= 0 && slot < int64_t(slots.count) && slots[uint32_t(slot)].name.type != SDTYPE_NULL;
}

void FunctionCompileState::truncateLocals(int64_t n)
{
  while (int64_t(slots.count) > n)
  {
    LocalVarInfo &top = slots[slots.count - 1];
    if (top.name.type != SDTYPE_NULL)
    {
      // Undoes the count findOuter made, and has to read the mark before the slot goes.
      if (top.lastInstruction == CAPTURED_END)
        capturedLocals--;
      // The record outlives the slot and takes its own reference to the name, since the slot's is
      // released just below. The real end position replaces the zero or CAPTURED_END held while
      // the local was live.
      LocalVarInfo record = top;
      record.lastInstruction = uint32_t(instructions.count - 1);
      add_ref(record.name);
      localVarRecords.push_back(record);
    }
    release_value(top.name);
    slots.count--;
    varInfos.count--;
  }
}

int64_t FunctionCompileState::declareLocal(const tagSDObject &name, const VariableInfo &info)
{
  // Named locals take the same 256-slot limit as temporaries: a slot above 255 cannot
  // be written in an operand byte.
  uint32_t index = slots.count;
  // The local's range starts at the next instruction to be emitted, so code emitted before the
  // declaration is outside it.
  LocalVarInfo slot{name, uint32_t(instructions.count), 0, index, info.flags};
  add_ref(slot.name);
  slots.push_back(slot);
  varInfos.push_back(info);
  checkSlotLimit();
  return index;
}

void FunctionCompileState::declareParameter(const tagSDObject &n, int32_t typeMask)
{
  // parameters and paramTypeMasks stay in step, one item each per parameter, because
  // buildPrototype copies them by a common index.
  declareLocal(n, VariableInfo{VF_ASSIGNABLE | VF_PARAMETER, typeMask, nullptr});
  parameters.push_back(n);
  paramTypeMasks.push_back(typeMask);
}

int64_t FunctionCompileState::findLocal(const tagSDObject &n, VariableInfo *info) const
{
  // Searches from the top, so an inner declaration hides an outer one of the same name. Names are
  // compared by bits, which relies on interned strings.
  for (int64_t i = int64_t(slots.count) - 1; i >= 0; i--)
  {
    const LocalVarInfo &s = slots[uint32_t(i)];
    if (s.name.type == n.type && s.name.raw == n.raw)
    {
      if (info)
        *info = varInfos[uint32_t(i)];
      return i;
    }
  }
  return -1;
}

int64_t FunctionCompileState::capturedLocalsAbove(int64_t n) const
{
  int64_t count = 0;
  // Counts from slot n itself upwards.
  for (int64_t i = n; i < int64_t(slots.count); i++)
    if (slots[uint32_t(i)].lastInstruction == CAPTURED_END)
      count++;
  return count;
}

// Returns this function's outer variable index for a name, capturing it on first use. If a
// function holds x in slot 2 and a function two levels below uses it, the middle one gets an entry
// of kind 0 with source 2, and the inner one an entry of kind 1 whose source is the middle one's
// index. The middle one is thus given the entry even if it never names x itself. If no ancestor
// has the name, -1 comes back and nothing is added.
int64_t FunctionCompileState::findOuter(const tagSDObject &n, VariableInfo *info)
{
  for (uint32_t i = 0; i < outerVars.count; i++)
    if (outerVars[i].name.type == n.type && outerVars[i].name.raw == n.raw)
    {
      if (info)
        *info = outerVarInfos[i];
      return i;
    }
  if (!parent)
    return -1;
  VariableInfo found{0, -1, nullptr};
  uint32_t kind = 0;
  int64_t source = parent->findLocal(n, &found);
  if (source >= 0)
  {
    LocalVarInfo &s = parent->slots[uint32_t(source)];
    // The check keeps capturedLocals at one per local, however many nested functions capture it.
    if (s.lastInstruction != CAPTURED_END)
    {
      s.lastInstruction = CAPTURED_END;
      parent->capturedLocals++;
    }
  }
  else
  {
    source = parent->findOuter(n, &found);
    if (source < 0)
      return -1;
    kind = 1;
  }
  OuterVarInfo ov{kind, found.flags, n, make_integer(source)};
  add_ref(ov.name);
  outerVars.push_back(ov);
  outerVarInfos.push_back(found);
  if (info)
    *info = found;
  return int64_t(outerVars.count) - 1;
}

// ---------------------------------------------------------------------------
// Lines

void FunctionCompileState::addLineInfo(int64_t line, bool isStatement, bool forced)
{
  if (line == lastLine && !forced)
    return;
  if (line != lastLine)
  {
    lineEntries.push_back(uint64_t(instructions.count) | (uint64_t(line & 0x7FFFFFFF) << 32) |
                          (isStatement ? LINE_STATEMENT_BIT : 0));
    if (isStatement && context)
      context->host()->statementLineAdded(context->sourceName(), line);
  }
  lastLine = line;
}

// ---------------------------------------------------------------------------
// Emit and the peephole

void FunctionCompileState::setInstructionArg(int64_t pos, int which, int64_t value)
{
  // Argument 4 is a second number for wide; any number above 4 or below 0 changes nothing.
  SDInstruction &i = instructions[uint32_t(pos)];
  switch (which)
  {
  case 0: i.target = byte_of(value); break;
  case 1:
  case 4: i.wide = int32_t(value); break;
  case 2: i.byte2 = byte_of(value); break;
  case 3: i.byte3 = byte_of(value); break;
  default: break;
  }
}

void FunctionCompileState::setInstructionArgs(int64_t pos, int64_t target, int64_t wide, int64_t byte2, int64_t byte3)
{
  // Leaves the opcode alone, so the merges in emit set it separately.
  SDInstruction &i = instructions[uint32_t(pos)];
  i.target = byte_of(target);
  i.wide = int32_t(wide);
  i.byte2 = byte_of(byte2);
  i.byte3 = byte_of(byte3);
}

void FunctionCompileState::emit(uint8_t op, int64_t target, int64_t wide, int64_t byte2, int64_t byte3)
{
  SDInstruction i;
  i.op = op;
  i.target = byte_of(target);
  i.wide = int32_t(wide);
  i.byte2 = byte_of(byte2);
  i.byte3 = byte_of(byte3);
  emit(i);
}

// P writes N's operand into a slot that only exists for it.
bool FunctionCompileState::loadsTemporaryOperand(const SDInstruction &p, const SDInstruction &n) const
{
  if (p.target != n.wide)
    return false;
  // A slot at or past the end of the list is a temporary already released. A named local must keep
  // its value for later reads, so its load cannot be folded away.
  return int64_t(p.target) >= int64_t(slots.count) || slots[p.target].name.type == SDTYPE_NULL;
}

// Appends n or folds it into the last instruction. A folded n adds nothing to the count, so a
// caller that needs the position has to take it after emitting.
void FunctionCompileState::emit(SDInstruction n)
{
  uint32_t count = instructions.count;
  if (count > 0 && mergeAllowed && !(languageFlags & LANG_DISABLE_OPTIMIZER) && n.op >= 1 && n.op <= 43)
  {
    int64_t pos = int64_t(count) - 1;
    SDInstruction &p = instructions[count - 1];
    switch (n.op)
    {
    case _OP_LOAD:
      // The second load has to fit two bytes. LOAD 3, 700 then LOAD 4, 12 becomes DLOAD 3, 700, 4,
      // 12; in the opposite order, 700 does not fit and both stay.
      if (p.op == _OP_LOAD && n.wide <= 255)
      {
        p.op = _OP_DLOAD;
        p.byte2 = n.target;
        p.byte3 = uint8_t(n.wide);
        return;
      }
      break;
    case _OP_PREPCALL:
      if (p.op == _OP_LOAD && loadsTemporaryOperand(p, n))
      {
        setInstructionArgs(pos, n.target, p.wide, n.byte2, n.byte3);
        p.op = _OP_PREPCALLK;
        return;
      }
      break;
    case _OP_MOVE:
      switch (p.op)
      {
      case _OP_LOAD:
      case _OP_LOADINT:
      case _OP_LOADFLOAT:
      case _OP_LOADBOOL:
      case _OP_GETK:
      case _OP_GET:
      case _OP_ADD:
      case _OP_SUB:
      case _OP_MUL:
      case _OP_DIV:
      case _OP_MOD:
      case _OP_BITW:
        // The previous result goes straight to the move's destination: ADD into 5, then MOVE 1
        // from 5, becomes ADD into 1. Slot 5 no longer receives the value, so nothing may read it
        // afterwards. Clearing mergeAllowed makes the next instruction an append.
        if (p.target == n.wide)
        {
          p.target = n.target;
          mergeAllowed = false;
          return;
        }
        break;
      default: break;
      }
      // byte2 equal to 0 means that no move has been attached yet, so a move into slot 0 could not
      // be told from none and is appended separately.
      if ((p.op == _OP_GETOUTER || p.op == _OP_LOADCALLEE) && n.wide <= 255 && n.target != 0 && p.byte2 == 0)
      {
        p.byte2 = n.target;
        p.byte3 = uint8_t(n.wide);
        return;
      }
      if (p.op == _OP_MOVE && n.wide <= 255)
      {
        p.op = _OP_DMOVE;
        p.byte2 = n.target;
        p.byte3 = uint8_t(n.wide);
        return;
      }
      break;
    case _OP_NEWSLOT:
      // A result bound for the slot that byte3 already names is dropped with the same NO_TARGET
      // discardTarget uses.
      if (n.target == n.byte3)
        n.target = NO_TARGET;
      if ((p.op == _OP_LOAD || p.op == _OP_LOADINT) && loadsTemporaryOperand(p, n))
      {
        // LOAD already carries a literal index, while LOADINT carries the number itself, which
        // first needs a place among the literals.
        int64_t key = p.op == _OP_LOAD ? p.wide : intLiteralIndex(p.wide);
        setInstructionArgs(pos, n.target, key, n.byte2, n.byte3);
        instructions[count - 1].op = _OP_NEWSLOTK;
        return;
      }
      break;
    case _OP_SET:
      if (n.target == n.byte3)
        n.target = NO_TARGET;
      if ((p.op == _OP_LOADINT || p.op == _OP_LOAD) && loadsTemporaryOperand(p, n))
      {
        // An integer key stays in wide as it is, so unlike NEWSLOT and GET this form adds no
        // literal.
        p.op = p.op == _OP_LOADINT ? _OP_SETI : _OP_SETK;
        p.target = n.target;
        p.byte2 = n.byte2;
        p.byte3 = n.byte3;
        return;
      }
      break;
    case _OP_NEWSLOTK:
    case _OP_SETK:
    case _OP_SETI:
      if (n.target == n.byte3)
        n.target = NO_TARGET;
      break;
    case _OP_SETOUTER:
      if (n.target == n.byte2)
        n.target = NO_TARGET;
      break;
    case _OP_GET:
      if ((p.op == _OP_LOADINT || p.op == _OP_LOAD) && loadsTemporaryOperand(p, n))
      {
        int64_t key = p.op == _OP_LOAD ? p.wide : intLiteralIndex(p.wide);
        setInstructionArgs(pos, n.target, key, n.byte2, n.byte3);
        instructions[count - 1].op = _OP_GETK;
        return;
      }
      break;
    case _OP_EQ:
    case _OP_NE:
      if (is_load_kind(p.op) && loadsTemporaryOperand(p, n))
      {
        // Every constant becomes a literal index here, and the 1 in byte3 marks wide as such an
        // index. For LOADFLOAT, wide holds the float's bits, 0x3F800000 for 1.0; they go through
        // an unsigned value so that the sign bit of a negative float does not spread.
        int64_t lit = p.op == _OP_LOAD        ? p.wide
                      : p.op == _OP_LOADINT   ? intLiteralIndex(p.wide)
                      : p.op == _OP_LOADFLOAT ? literalIndex(make_float(float_value(make_integer(uint32_t(p.wide)))))
                                              : literalIndex(make_bool(p.wide != 0));
        setInstructionArgs(pos, n.target, lit, n.byte2, 1);
        instructions[count - 1].op = n.op;
        return;
      }
      break;
    case _OP_RETURN:
      // Needs a parent, a returned value and a call placed after returnExpStart, so a call from
      // before the return expression is not converted. The RETURN is still appended after the
      // TAILCALL.
      if (parent && n.target != NO_TARGET && p.op == _OP_CALL && returnExpStart < pos)
      {
        p.op = _OP_TAILCALL;
        break;
      }
      if (p.op == _OP_CLOSE)
      {
        p = n;
        return;
      }
      break;
    case _OP_LOADNULLS:
      // Extends a run of nulls by one slot, so n has to stand for a single one: target 4 with wide
      // 2 covers 4 and 5, and a load at 6 makes wide 3.
      if (p.op == _OP_LOADNULLS && int64_t(p.target) + p.wide == n.target)
      {
        p.wide++;
        return;
      }
      break;
    case _OP_JZ:
      // The comparison's wide operand moves into the target byte to make room for the jump
      // distance, hence the range check. byte3 combines the comparison kind with the sense of the
      // jump. The jump now sits at the CMP's position, which is where its distance has to be
      // patched.
      if (p.op == _OP_CMP && p.wide <= 254)
      {
        uint8_t kind = uint8_t(p.byte3 | (n.byte2 ? JCMP_JUMP_WHEN_TRUE : 0));
        setInstructionArgs(pos, p.wide, n.wide, p.byte2, kind);
        instructions[count - 1].op = _OP_JCMP;
        return;
      }
      break;
    case _OP_APPENDARRAY:
      if (is_load_kind(p.op) && loadsTemporaryOperand(p, n))
      {
        // The constant stays in wide, and byte2 tells how to read it: as a literal index, an
        // integer, float bits or a boolean.
        uint8_t kind = p.op == _OP_LOAD        ? AAT_LITERAL
                       : p.op == _OP_LOADINT   ? AAT_INT
                       : p.op == _OP_LOADFLOAT ? AAT_FLOAT
                                               : AAT_BOOL;
        setInstructionArgs(pos, n.target, p.wide, kind, 255);
        instructions[count - 1].op = _OP_APPENDARRAY;
        return;
      }
      break;
    default: break;
    }
  }
  instructions.push_back(n);
  // An append ends the block a folded MOVE put on merging.
  mergeAllowed = true;
}

// ---------------------------------------------------------------------------
// Purity and the prototype

void FunctionCompileState::inferPurity()
{
  // Sets pure only if no instruction is on the list below; otherwise the field keeps its value, so
  // a function already marked pure stays so. GETOUTER counts because the result then depends on
  // more than the arguments. An opcode missing from the list is taken as pure, so a new one with
  // side effects has to be added.
  for (uint32_t i = 0; i < instructions.count; i++)
  {
    switch (instructions[i].op)
    {
    case _OP_TAILCALL:
    case _OP_CALL:
    case _OP_PREPCALL:
    case _OP_PREPCALLK:
    case _OP_NEWSLOT:
    case _OP_NEWSLOTK:
    case _OP_DELETE:
    case _OP_SET:
    case _OP_SETK:
    case _OP_SETI:
    case _OP_SET_LITERAL:
    case _OP_SETOUTER:
    case _OP_GETOUTER:
    case _OP_NEWOBJ:
    case _OP_APPENDARRAY:
    case _OP_CLOSURE:
    case _OP_YIELD:
    case _OP_RESUME:
    case _OP_CLONE:
    case _OP_PUSHTRAP:
    case _OP_POPTRAP:
    case _OP_THROW:
    case _OP_NEWSLOTA:
    case _OP_GETBASE:
    case _OP_CLOSE:
    case _OP_NULLCALL: return;
    default: break;
    }
    // The next item belongs to this instruction as data, and its op byte must not be judged as an
    // opcode.
    if (opcode_has_hint(instructions[i].op))
      i++;
  }
  pure = 1;
}

// Copies everything into a new prototype and leaves this state as it was. The counts passed to
// create have to be final, as they are the bounds for the copying loops that follow.
void FunctionCompileState::buildPrototype(ValueRef &out)
{
  int64_t minLine = INT64_MAX, maxLine = INT64_MIN;
  bool smallIndexes = true;
  for (uint32_t i = 0; i < lineEntries.count; i++)
  {
    int64_t line = int64_t((lineEntries[i] >> 32) & 0x7FFFFFFF);
    minLine = line < minLine ? line : minLine;
    maxLine = line > maxLine ? line : maxLine;
    if ((lineEntries[i] & 0xFFFFFFFFu) >= 256)
      smallIndexes = false;
  }
  // Without entries the extremes would still hold their starting values, and subtracting them
  // would overflow.
  if (lineEntries.count == 0)
    minLine = maxLine = 0;
  bool compact = maxLine - minLine < 128 && smallIndexes;

  SDFunctionProto *p = SDFunctionProto::create(shared, languageFlags, instructions.count, uint32_t(literalCount),
                                               parameters.count, functions.count, outerVars.count, lineEntries.count, compact,
                                               localVarRecords.count, defaultParamSlots.count, uint32_t(staticMemoCount));
  // Assigned at once, so that out owns the prototype while the rest is filled in.
  out.assign(make_object(SDTYPE_FUNCPROTO, p));
  p->stackSize = uint32_t(stackSize);
  p->sourceName.assign(sourceName.value);
  p->isGenerator = generator;
  p->pure = pure;
  p->nodiscard = nodiscard;
  p->name.assign(name.value);
  p->varParams = varParams;
  p->hoisted = hoistedCount > 0 ? 1 : 0;
  p->resultTypeMask = resultTypeMask;

  for (uint32_t i = 0; i < literalValues.count; i++)
    assign_value(p->literals[i], literalValues[i]);
  for (uint32_t i = 0; i < functions.count; i++)
    assign_value(p->functions[i], functions[i]);
  for (uint32_t i = 0; i < outerVars.count; i++)
  {
    p->outerVarInfos[i].kind = outerVars[i].kind;
    p->outerVarInfos[i].flag = outerVars[i].flag;
    assign_value(p->outerVarInfos[i].name, outerVars[i].name);
    assign_value(p->outerVarInfos[i].source, outerVars[i].source);
  }
  for (uint32_t i = 0; i < localVarRecords.count; i++)
  {
    p->localVarInfos[i] = localVarRecords[i];
    // The plain copy brought the name's bits without a reference. Setting it to null first keeps
    // assign_value from releasing one that was never taken.
    p->localVarInfos[i].name = make_null();
    assign_value(p->localVarInfos[i].name, localVarRecords[i].name);
  }
  for (uint32_t i = 0; i < parameters.count; i++)
  {
    assign_value(p->parameters[i], parameters[i]);
    p->paramTypeMasks[i] = paramTypeMasks[i];
  }
  for (uint32_t i = 0; i < defaultParamSlots.count; i++)
    p->defaultParams[i] = int32_t(defaultParamSlots[i]);
  if (instructions.count)
    memcpy(p->instructions, instructions.data, instructions.count * sizeof(SDInstruction));

  // Lines are stored relative to the lowest one, which the header keeps next to the bit that tells
  // a reader the entry size.
  uint32_t header = uint32_t(minLine & 0x7FFFFFFF) | (compact ? linetable::COMPACT_BIT : 0);
  memcpy(p->lineInfo, &header, 4);
  for (uint32_t i = 0; i < lineEntries.count; i++)
  {
    uint64_t e = lineEntries[i];
    uint32_t index = uint32_t(e & 0xFFFFFFFFu);
    uint32_t offset = uint32_t(int64_t((e >> 32) & 0x7FFFFFFF) - minLine);
    bool statement = (e & LINE_STATEMENT_BIT) != 0;
    if (compact)
    {
      uint8_t *item = p->lineInfo + linetable::HEADER_BYTES + i * linetable::COMPACT_ENTRY_BYTES;
      item[0] = uint8_t(index);
      item[1] = uint8_t(offset | (statement ? 0x80 : 0));
    }
    else
    {
      uint8_t *item = p->lineInfo + linetable::HEADER_BYTES + i * linetable::WIDE_ENTRY_BYTES;
      uint32_t second = offset | (statement ? 0x80000000u : 0);
      memcpy(item, &index, 4);
      memcpy(item + 4, &second, 4);
    }
  }
}
