/*
 * Shortens a function's finished instruction list in place by evaluating constant arithmetic,
 * merging constants into compares, and dropping jumps to the next word. Each cycle first records
 * jumps and local scopes by their original index, then folds, removes empty jumps, and finally
 * maps every recorded position to its new place. These steps share the scratch arrays and must run
 * in that order, as offsets in the code are stale between the first deletion and the final
 * mapping. Jump threading comes last, working directly on the corrected offsets and deleting
 * nothing.
 */
#include "script/compiler/bytecodeOptimizer.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "script/compiler/diagnostics.h"

// How the pass stays linear: a fold only ever deletes words at or after the window
// start, so the window runs over a gap buffer (words before it are final, words from
// it on are read from further up the same array) and a deletion moves at most the two
// kept window words. Which words jumps and local scopes land on is counted per word and
// carried forward when a word goes; jump offsets, local scopes and line entries are
// mapped once per cycle from the list of deletions, with the same results as adjusting
// every record on every deletion.

namespace
{
// Tells where a record's distance is stored, and so how fixOffsets must rewrite it: in wide, in
// target as a signed byte, or in byte2 and byte3 as a memo distance that counts forward or
// backward.
enum OffsetKind : uint8_t
{
  KIND_WIDE = 0,
  KIND_BYTE = 1,
  KIND_MEMO_FORWARD = 2,
  KIND_MEMO_BACKWARD = 3,
};

// Sub-codes of _OP_BITW that fold.
constexpr uint8_t BITW_AND = 0, BITW_OR = 2, BITW_XOR = 3, BITW_SHL = 4;
// A pass moves a jump over one landing at a time, so longer chains can need several passes. The
// limit bounds the work.
constexpr int MAX_THREADING_PASSES = 4;
// _OP_JCMPK keeps its literal index in the 8-bit target, so a literal loaded from index 256 or
// above cannot be merged into the compare.
constexpr int64_t FIRST_UNFOLDABLE_CONSTANT = 256;

// Jumps whose wide field counts from the following word. The short compares _OP_JCMPI and
// _OP_JCMPF are not among them: their wide field is the constant.
bool has_wide_offset(uint8_t op)
{
  switch (op)
  {
  case _OP_JMP:
  case _OP_JCMP:
  case _OP_JCMPK:
  case _OP_JZ:
  case _OP_AND:
  case _OP_OR:
  case _OP_NULLCOALESCE:
  case _OP_PREFOREACH:
  case _OP_POSTFOREACH:
  case _OP_FOREACH:
  case _OP_PUSHTRAP: return true;
  default: return false;
  }
}

// Null-coalescing, foreach and memo words keep their landing: they are not threaded.
bool threads_by_wide(uint8_t op)
{
  switch (op)
  {
  case _OP_JMP:
  case _OP_JCMP:
  case _OP_JCMPK:
  case _OP_JZ:
  case _OP_AND:
  case _OP_OR:
  case _OP_PUSHTRAP: return true;
  default: return false;
  }
}

int64_t memo_distance(const SDInstruction &i)
{
  return int64_t(i.byte2) << 8 | i.byte3;
}

void set_memo_distance(SDInstruction &i, int64_t d)
{
  // Stores the low 16 bits, high byte first: 260 becomes 1 and 4.
  i.byte2 = uint8_t((d >> 8) & 0xFF);
  i.byte3 = uint8_t(d & 0xFF);
}

bool fits_signed_byte(int64_t v)
{
  return v >= -128 && v <= 127;
}

int64_t byte_offset(const SDInstruction &i)
{
  // target is unsigned, so the cast restores the sign: 0xFD is -3.
  return int8_t(i.target);
}

float float_from_bits(int32_t bits)
{
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

int32_t bits_from_float(float f)
{
  int32_t bits;
  memcpy(&bits, &f, sizeof bits);
  return bits;
}

// The first test turns away a plain all-zero no-op. Otherwise the two words must point at each
// other: a placeholder at 10 with distance 4 needs a save at 14 whose distance is 5, as 14 + 1 - 5
// = 10.
bool is_placeholder(const SDInstruction *code, int64_t count, int64_t p)
{
  const SDInstruction &w = code[p];
  if (w.op != _OP_DATA_NOP || (w.target == 0 && w.wide == 0 && w.byte2 == 0 && w.byte3 == 0))
    return false;
  int64_t g = p + memo_distance(w);
  if (g <= 0 || g >= count || code[g].op != _OP_SAVE_STATIC_MEMO)
    return false;
  return g + 1 - memo_distance(code[g]) == p;
}

// These loads carry the number itself in wide. _OP_LOAD is not included, since it names a literal
// that may be of another type.
bool is_number_load(uint8_t op)
{
  return op == _OP_LOADINT || op == _OP_LOADFLOAT;
}

bool is_foldable_arith(uint8_t op)
{
  return op == _OP_ADD || op == _OP_SUB || op == _OP_MUL || op == _OP_DIV || op == _OP_MOD || op == _OP_BITW;
}

struct Constant
{
  bool isFloat;
  int64_t i;
  float f;
  // The conversion rounds to 32-bit precision: 16777217 becomes 16777216.
  float asFloat() const { return isFloat ? f : float(i); }
};

// Expects a load accepted by is_number_load; anything but _OP_LOADFLOAT is read as an integer.
Constant constant_of(const SDInstruction &load)
{
  if (load.op == _OP_LOADFLOAT)
    return Constant{true, 0, float_from_bits(load.wide)};
  return Constant{false, load.wide, 0.0f};
}

// Integers wrap in 64 bits and floats stay 32-bit floats, as the interpreter computes
// them; what the interpreter would refuse or compute differently is not folded.
bool fold_arith(uint8_t op, uint8_t bitwKind, const Constant &l, const Constant &r, Constant &out)
{
  if (!l.isFloat && !r.isFloat)
  {
    // The sums are done unsigned because signed overflow is undefined in C++, while unsigned
    // arithmetic wraps.
    uint64_t a = uint64_t(l.i), b = uint64_t(r.i);
    out.isFloat = false;
    switch (op)
    {
    case _OP_ADD: out.i = int64_t(a + b); return true;
    case _OP_SUB: out.i = int64_t(a - b); return true;
    case _OP_MUL: out.i = int64_t(a * b); return true;
    case _OP_DIV:
    case _OP_MOD:
      // Zero has no quotient, and INT64_MIN / -1 overflows in C++. The divisor -1 is refused
      // whatever the left side is.
      if (r.i == 0 || r.i == -1)
        return false;
      out.i = op == _OP_DIV ? l.i / r.i : l.i % r.i;
      return true;
    default: break;
    }
    // Of the foldable opcodes, only _OP_BITW gets here. Sub-codes without a case are left for run
    // time.
    switch (bitwKind)
    {
    case BITW_AND: out.i = int64_t(a & b); return true;
    case BITW_OR: out.i = int64_t(a | b); return true;
    case BITW_XOR: out.i = int64_t(a ^ b); return true;
    // The count is reduced to 0..63, as a larger shift is undefined in C++: 1 shifted by 65 gives
    // 2.
    case BITW_SHL: out.i = int64_t(a << (b & 63)); return true;
    default: return false;
    }
  }
  // One float operand is enough to make the result a float. Modulo and bit operations on floats
  // end in the default case and are not folded.
  float a = l.asFloat(), b = r.asFloat();
  out.isFloat = true;
  switch (op)
  {
  case _OP_ADD: out.f = a + b; return true;
  case _OP_SUB: out.f = a - b; return true;
  case _OP_MUL: out.f = a * b; return true;
  case _OP_DIV:
    if (b == 0.0f || isnan(b))
      return false;
    out.f = a / b;
    return true;
  default: return false;
  }
}

// The load of a folded value into target, written over the word `over` (whose byte2
// and byte3 stay: a load does not read them).
SDInstruction load_of(FunctionCompileState *fs, const Constant &v, uint8_t target, SDInstruction over)
{
  over.target = target;
  if (v.isFloat)
  {
    over.op = _OP_LOADFLOAT;
    over.wide = bits_from_float(v.f);
  }
  else if (v.i >= INT32_MIN && v.i <= INT32_MAX)
  {
    // An integer that fits 32 bits stays inside the instruction.
    over.op = _OP_LOADINT;
    over.wide = int32_t(v.i);
  }
  else
  {
    over.op = _OP_LOAD;
    // A wider result, such as 2147483647 + 1, goes into the literal table. Its _OP_LOAD is no
    // number load, so further arithmetic does not fold on it, though a compare still can.
    over.wide = fs->intLiteralIndex(v.i);
  }
  return over;
}

} // namespace

bool OptimizerScratch::inScope(uint32_t slot, uint32_t at) const
{
  // slotBegin is filled only up to the last slot in use, so higher slots must not index it.
  if (slot >= slotsWithScopes)
    return false;
  const ScopeSpan *first = scopes.data() + slotBegin[slot], *last = scopes.data() + slotBegin[slot + 1];
  const ScopeSpan *after = std::upper_bound(first, last, at, [](uint32_t v, const ScopeSpan &s) { return v < s.start; });
  // The spans of a slot are sorted by start, and maxEnd is the largest end so far. With spans
  // 2..30 and 5..9, a query at 12 finds the second span last, yet its maxEnd of 30 reports the
  // slot as in scope.
  return after != first && (after - 1)->maxEnd >= at;
}

BytecodeOptimizer::BytecodeOptimizer(FunctionCompileState *fs, OptimizerScratch &buffers)
    : scratch(buffers), records(buffers.records), state(fs)
{
}

void BytecodeOptimizer::optimize()
{
  Scratch &s = scratch;
  // Set to enter the first cycle; the second runs only if the first changed something. Records are
  // collected anew each time because the code has moved.
  modified = true;
  for (int cycle = 0; cycle < 2 && modified; cycle++)
  {
    collectRecords(s);
    modified = false;
    foldConstants(s);
    removeEmptyJumps(s);
    fixOffsets(s);
  }
  threadJumps();
}

void BytecodeOptimizer::collectRecords(Scratch &s)
{
  const int64_t n = state->instructionCount();
  const SDInstruction *code = state->instructions.data;
  s.count = n;
  s.anyDeleted = false;
  s.origOf.resize(size_t(n));
  s.recordOf.assign(size_t(n), -1);
  // One entry more than there are words, since a jump may land just past the last one. The shift
  // array has two more, for prefix sums read up to n + 1.
  s.targetHits.assign(size_t(n + 1), 0);
  s.startHits.assign(size_t(n + 1), 0);
  s.deleted.assign(size_t(n), 0);
  s.shift.assign(size_t(n + 2), 0);
  records.clear();
  for (int64_t p = 0; p < n; p++)
  {
    s.origOf[size_t(p)] = uint32_t(p);
    const SDInstruction &i = code[p];
    int64_t target;
    uint8_t kind;
    if (has_wide_offset(i.op))
    {
      target = p + 1 + i.wide;
      kind = KIND_WIDE;
    }
    else if (i.op == _OP_JCMPI || i.op == _OP_JCMPF)
    {
      target = p + 1 + byte_offset(i);
      kind = KIND_BYTE;
    }
    else if (i.op == _OP_SAVE_STATIC_MEMO)
    {
      target = p + 1 - memo_distance(i);
      kind = KIND_MEMO_BACKWARD;
    }
    else if (is_placeholder(code, n, p))
    {
      target = p + 1 + memo_distance(i);
      kind = KIND_MEMO_FORWARD;
    }
    else
    {
      // The word after such an opcode is data, so it is stepped over and its bits are not taken
      // for a jump.
      if (opcode_has_hint(i.op) && p + 1 < n)
      {
        p++;
        s.origOf[size_t(p)] = uint32_t(p);
      }
      continue;
    }
    s.recordOf[size_t(p)] = int32_t(records.size());
    // Both copies of position and target start equal; fixOffsets recomputes one pair from the
    // initial one.
    records.push_back(JumpRecord{int32_t(p), int32_t(p), int32_t(target), int32_t(target), 0, kind});
    if (target >= 0 && target <= n)
      s.targetHits[size_t(target)]++;
  }

  // Scopes: the closed locals' records and the locals still open (parameters).
  s.scopes.clear();
  auto addScope = [&](const LocalVarInfo &v, bool open)
  {
    if (v.reg >= uint32_t(MAX_SLOTS))
      return;
    // A local still open has no end yet, so it counts as live through the rest of the code.
    uint32_t end = open ? UINT32_MAX : v.lastInstruction;
    s.scopes.push_back(Scratch::ScopeSpan{v.reg, v.firstInstruction, end, end});
    if (v.firstInstruction <= uint64_t(n))
      s.startHits[v.firstInstruction]++;
  };
  for (uint32_t i = 0; i < state->localVarRecords.count; i++)
    addScope(state->localVarRecords[i], false);
  for (uint32_t i = 0; i < state->slots.count; i++)
    if (state->slots[i].name.type != SDTYPE_NULL)
      addScope(state->slots[i], true);
  std::sort(s.scopes.begin(), s.scopes.end(),
            [](const Scratch::ScopeSpan &a, const Scratch::ScopeSpan &b)
            { return a.slot != b.slot ? a.slot < b.slot : a.start < b.start; });
  // slotBegin[slot]: the first scope of that slot or a later one, for the slots up to
  // the last one in use and the one after it; higher slots have no scope.
  uint32_t filled = 0;
  uint32_t maxEnd = 0;
  for (size_t k = 0; k < s.scopes.size(); k++)
  {
    Scratch::ScopeSpan &span = s.scopes[k];
    if (k == 0 || span.slot != s.scopes[k - 1].slot)
    {
      // Slots skipped on the way get the same begin as the next used slot, which makes their range
      // empty. With scopes in slots 1 and 4, slots 2, 3 and 4 all begin at slot 4's first span.
      for (; filled <= span.slot; filled++)
        s.slotBegin[filled] = uint32_t(k);
      maxEnd = 0;
    }
    span.maxEnd = maxEnd = std::max(maxEnd, span.end);
  }
  // Closes the last slot's range, because inScope reads slotBegin[slot + 1].
  s.slotBegin[filled] = uint32_t(s.scopes.size());
  s.slotsWithScopes = filled;
}

void BytecodeOptimizer::foldConstants(Scratch &s)
{
  const int64_t n = s.count;
  SDInstruction *code = state->instructions.data;
  // w is where the next final word goes and r is where the window starts, with w <= r. origOf
  // moves with the words, so each keeps its index from the start of the cycle.
  s.w = s.r = 0;
  auto word = [&](int64_t k) -> SDInstruction & { return code[s.r + k]; };
  auto orig = [&](int64_t k) { return s.origOf[size_t(s.r + k)]; };
  auto targeted = [&](int64_t k) { return s.targetHits[orig(k)] != 0; };
  // A load stays when it writes a named local: a scope begins right after it, or its
  // slot belongs to a local already in scope there.
  auto stays = [&](int64_t k) { return s.startHits[orig(k + 1)] != 0 || s.inScope(word(k).target, orig(k)); };
  // Makes the first window word final and closes the gap in front of it.
  auto advance = [&]()
  {
    if (s.w != s.r)
    {
      code[s.w] = code[s.r];
      s.origOf[size_t(s.w)] = s.origOf[size_t(s.r)];
    }
    s.w++;
    s.r++;
  };
  // Deletes the window words [k, k + m), keeping the k words before them.
  auto remove = [&](int64_t k, int64_t m)
  {
    uint32_t first = orig(k);
    uint32_t next = s.r + k + m < n ? orig(k + m) : uint32_t(n);
    for (int64_t j = 0; j < m; j++)
    {
      uint32_t o = orig(k + j);
      // Hits are passed to the first word after the deleted run, or to the extra entry n at the
      // end, so later folds still see them.
      s.targetHits[next] += s.targetHits[o];
      s.startHits[next] += s.startHits[o];
      s.targetHits[o] = s.startHits[o] = 0;
      s.deleted[o] = 1;
    }
    // Runs from the last kept word to the first, so that none is overwritten before it has moved.
    for (int64_t j = k - 1; j >= 0; j--)
    {
      code[s.r + j + m] = code[s.r + j];
      s.origOf[size_t(s.r + j + m)] = s.origOf[size_t(s.r + j)];
    }
    s.r += m;
    // Recorded one past the first deleted word: a landing on that word itself then stays put and
    // reaches whatever takes its place.
    s.shift[first + 1] += m;
    s.anyDeleted = true;
    modified = true;
  };

  auto tryArith = [&]()
  {
    if (n - s.r < 4)
      return false;
    SDInstruction &P = word(0), &Q = word(1), &R = word(2);
    // With equal targets Q would have overwritten P's constant before R read it.
    if (!is_foldable_arith(R.op) || !is_number_load(P.op) || !is_number_load(Q.op) || P.target == Q.target)
      return false;
    // The left operand's slot is in byte2 and the right one's in wide. The order matters for
    // subtraction, division, modulo and shifts.
    bool qLeft = R.byte2 == Q.target && R.wide == P.target;
    bool pLeft = R.wide == Q.target && R.byte2 == P.target;
    // A jump to Q or R would arrive without having run the loads before it, so folding them would
    // change its result.
    if ((!qLeft && !pLeft) || targeted(1) || targeted(2))
      return false;
    Constant result;
    if (!fold_arith(R.op, R.byte3, constant_of(pLeft ? P : Q), constant_of(pLeft ? Q : P), result))
      return false;
    bool pStays = stays(0), qStays = stays(1);
    // Written before Q, the value would be overwritten by Q's load into the same local.
    if (!pStays && qStays && Q.target == R.target)
      pStays = true;
    // Loads of 2 into [5] and 3 into [6], followed by an add into [5], become one load of 5 into
    // [5]. This relies on a temporary being read by this operation alone; loads into named locals
    // are kept.
    if (!pStays)
    {
      P = load_of(state, result, R.target, P);
      remove(qStays ? 2 : 1, qStays ? 1 : 2);
    }
    else if (!qStays)
    {
      Q = load_of(state, result, R.target, Q);
      remove(2, 1);
    }
    else
    {
      // Both loads write named locals, so nothing is deleted and only the operation turns into a
      // load.
      R = load_of(state, result, R.target, R);
      modified = true;
    }
    return true;
  };

  auto tryAddImmediate = [&]()
  {
    SDInstruction &P = word(0), &Q = word(1);
    // _OP_ADDI reads the slot in byte2 and adds the integer in wide, so one preceding load is
    // enough to fold it.
    if (!is_number_load(P.op) || Q.op != _OP_ADDI || Q.byte2 != P.target || targeted(1))
      return false;
    Constant value = constant_of(P);
    if (value.isFloat)
      value.f = value.f + float(Q.wide);
    else
      value.i = int64_t(uint64_t(value.i) + uint64_t(int64_t(Q.wide)));
    if (!stays(0))
    {
      P = load_of(state, value, Q.target, P);
      remove(1, 1);
    }
    else
    {
      Q = load_of(state, value, Q.target, Q);
      modified = true;
    }
    return true;
  };

  auto tryCompare = [&]()
  {
    SDInstruction &P = word(0), &Q = word(1);
    if ((P.op != _OP_LOAD && !is_number_load(P.op)) || Q.op != _OP_JCMP || Q.target != P.target || targeted(1))
      return false;
    // Later deletions can only bring the jump and its landing closer, so an offset that fits now
    // keeps fitting.
    bool shortJump = fits_signed_byte(Q.wide);
    if (P.wide >= FIRST_UNFOLDABLE_CONSTANT && (P.op == _OP_LOAD || !shortJump))
      return false;
    // Starts from the compare so that byte2 and byte3 carry over unchanged.
    SDInstruction j = Q;
    uint8_t kind = KIND_WIDE;
    if (P.op == _OP_LOAD)
    {
      j.op = _OP_JCMPK;
      j.target = uint8_t(P.wide);
    }
    else if (shortJump)
    {
      // The short form swaps roles: the offset moves into target and the constant into wide.
      j.op = P.op == _OP_LOADINT ? _OP_JCMPI : _OP_JCMPF;
      j.target = uint8_t(int8_t(Q.wide));
      j.wide = P.wide;
      kind = KIND_BYTE;
    }
    else
    {
      tagSDObject k = P.op == _OP_LOADINT ? make_integer(P.wide) : make_float(float_from_bits(P.wide));
      // The limit of 255 keeps the index within target. If no index is available, the fold is
      // given up before any instruction has changed.
      int32_t index = state->literalIndex(k, 255);
      if (index < 0)
        return false;
      j.op = _OP_JCMPK;
      j.target = uint8_t(index);
    }
    int32_t rec = s.recordOf[orig(1)];
    // The record must name the field that now holds the offset, or fixOffsets would adjust the
    // constant. It is looked up before remove shifts the window.
    if (rec >= 0)
      records[size_t(rec)].kind = kind;
    if (!stays(0))
    {
      P = j;
      remove(1, 1);
    }
    else
    {
      Q = j;
      modified = true;
    }
    return true;
  };

  if (n >= 3)
  {
    while (n - s.r >= 3)
    {
      // Every fold begins with the load of a constant.
      const uint8_t first = word(0).op;
      // After a fold the window is tried again without advancing, since the new load may feed the
      // next operation: 2 + 3 + 4 folds to 5 + 4 and then to 9. If nothing was deleted, the
      // rewritten word no longer matches, so the loop moves on.
      if ((first == _OP_LOAD || is_number_load(first)) && (tryArith() || tryAddImmediate() || tryCompare()))
        continue;
      advance();
    }
  }
  // The last words are too few for a window but still have to be moved down over the gap.
  while (s.r < n)
    advance();
  state->instructions.count = uint32_t(s.w);
}

void BytecodeOptimizer::removeEmptyJumps(Scratch &s)
{
  SDInstruction *code = state->instructions.data;
  const int64_t m = state->instructionCount();
  if (m == 0)
    return;
  int64_t w = 1;
  for (int64_t p = 1; p < m; p++)
  {
    // Offsets are still those from the start of the cycle, so a jump emptied by this cycle's
    // folding can go only in a following one. After an opcode with a hint, the word is data and
    // must stay.
    if (code[p].op == _OP_JMP && code[p].wide == 0 && !opcode_has_hint(code[p - 1].op))
    {
      uint32_t o = s.origOf[size_t(p)];
      s.deleted[o] = 1;
      s.shift[o + 1] += 1;
      s.anyDeleted = true;
      modified = true;
      continue;
    }
    code[w] = code[p];
    s.origOf[size_t(w)] = s.origOf[size_t(p)];
    w++;
  }
  state->instructions.count = uint32_t(w);
}

void BytecodeOptimizer::fixOffsets(Scratch &s)
{
  if (!s.anyDeleted && !modified)
    return;
  const int64_t n = s.count;
  // before[i]: words deleted by deletions that began below first index i.
  for (int64_t i = 1; i <= n + 1; i++)
    s.shift[size_t(i)] += s.shift[size_t(i - 1)];
  const std::vector<int64_t> &before = s.shift;
  // If only word 4 was deleted, 4 still maps to 4, now the former word 5, and 9 maps to 8.
  auto landing = [&](int64_t t) { return t - before[size_t(std::clamp<int64_t>(t, 0, n + 1))]; };
  // Looks one index further, so a deletion of the word itself counts. A compare at 7 merged into
  // the load at 6 is thereby found at 6.
  auto position = [&](int64_t p) { return p - before[size_t(std::clamp<int64_t>(p + 1, 0, n + 1))]; };

  // Local scopes and line entries follow every deletion.
  std::vector<int64_t> &lastKept = s.lastKept;
  lastKept.resize(size_t(n));
  int64_t kept = 0;
  for (int64_t i = 0; i < n; i++)
  {
    // Scope ends are inclusive, so an end on a deleted word moves back to the last word kept
    // before it.
    if (!s.deleted[size_t(i)])
      kept = i - before[size_t(i)];
    lastKept[size_t(i)] = kept;
  }
  auto scopeEnd = [&](uint32_t e) -> uint32_t
  {
    // A marker and not an index, so it must pass through unchanged.
    if (e == CAPTURED_END)
      return e;
    if (int64_t(e) >= n)
      return uint32_t(int64_t(e) - before[size_t(n + 1)]);
    return uint32_t(lastKept[e]);
  };
  for (uint32_t i = 0; i < state->localVarRecords.count; i++)
  {
    LocalVarInfo &v = state->localVarRecords[i];
    v.firstInstruction = uint32_t(landing(v.firstInstruction));
    v.lastInstruction = scopeEnd(v.lastInstruction);
  }
  for (uint32_t i = 0; i < state->slots.count; i++)
    state->slots[i].firstInstruction = uint32_t(landing(state->slots[i].firstInstruction));
  for (uint32_t i = 0; i < state->lineEntries.count; i++)
  {
    uint64_t &e = state->lineEntries[i];
    // The low 32 bits are the instruction index; the upper half is kept as it is.
    e = (e & ~uint64_t(0xFFFFFFFFu)) | uint64_t(uint32_t(landing(int64_t(e & 0xFFFFFFFFu))));
  }

  if (!modified || records.empty())
    return;
  SDInstruction *code = state->instructions.data;
  for (size_t k = 0; k < records.size(); k++)
  {
    JumpRecord &r = records[k];
    r.position = int32_t(position(r.initialPosition));
    r.target = int32_t(landing(r.initialTarget));
    r.modified = r.position != r.initialPosition || r.target != r.initialTarget;
    if (!r.modified)
      continue;
    // A jump from 3 to 10 with two words deleted in between shrinks from 7 to 5, giving a delta of
    // -2. The instruction itself is found at its new position.
    int64_t delta = int64_t(r.target - r.position) - int64_t(r.initialTarget - r.initialPosition);
    SDInstruction &i = code[r.position];
    switch (r.kind)
    {
    case KIND_WIDE: i.wide = int32_t(i.wide + delta); break;
    case KIND_BYTE:
    {
      int64_t offset = byte_offset(i) + delta;
      if (fits_signed_byte(offset))
      {
        i.target = uint8_t(int8_t(offset));
        break;
      }
      // Deletions only shorten jumps, so a collected byte offset never overflows; should
      // it, the constant moves into a literal and the offset into the wide field.
      tagSDObject c = i.op == _OP_JCMPI ? make_integer(i.wide) : make_float(float_from_bits(i.wide));
      int32_t index = state->literalIndex(c, 255);
      if (index < 0)
        state->context->reportDiagnostic(DR_TOO_MANY, 0, 0, 1, "literals");
      i.op = _OP_JCMPK;
      i.target = uint8_t(index);
      i.wide = int32_t(offset);
      r.kind = KIND_WIDE;
      break;
    }
    case KIND_MEMO_FORWARD: set_memo_distance(i, memo_distance(i) + delta); break;
    // The backward distance is stored as a positive number, so the sign turns: deleting one word
    // between a placeholder at 10 and its save at 14 gives a delta of 1, and 5 becomes 4.
    default: set_memo_distance(i, memo_distance(i) - delta); break;
    }
  }
}

void BytecodeOptimizer::threadJumps()
{
  SDInstruction *code = state->instructions.data;
  const int64_t n = state->instructionCount();
  bool changed = true;
  for (int pass = 0; pass < MAX_THREADING_PASSES && changed; pass++)
  {
    changed = false;
    for (int64_t p = 0; p < n; p++)
    {
      SDInstruction &i = code[p];
      if (opcode_has_hint(i.op))
      {
        p++;
        continue;
      }
      if (threads_by_wide(i.op))
      {
        int64_t t = p + 1 + i.wide;
        // The landing must be a real jump: after an opcode with a hint, the word is data even if
        // its op byte equals _OP_JMP.
        if (t < 0 || t >= n || code[t].op != _OP_JMP || (t > 0 && opcode_has_hint(code[t - 1].op)))
          continue;
        // A jump at 2 with wide 5 lands at 8; if the _OP_JMP there has wide 10, it leads to 19.
        // The new wide is 5 + 10 + 1 = 16, and 2 + 1 + 16 = 19.
        int32_t wide = int32_t(int64_t(i.wide) + code[t].wide + 1);
        changed |= wide != i.wide;
        i.wide = wide;
      }
      else if (i.op == _OP_JCMPI || i.op == _OP_JCMPF)
      {
        int64_t t = p + 1 + byte_offset(i);
        if (t < 0 || t >= n || code[t].op != _OP_JMP || (t > 0 && opcode_has_hint(code[t - 1].op)))
          continue;
        int64_t e = byte_offset(i) + code[t].wide;
        // e is one less than the new offset, so these bounds stand for -128..127. A destination
        // out of reach leaves the jump going through the intermediate one.
        if (e < -129 || e > 126)
          continue;
        changed |= e + 1 != byte_offset(i);
        i.target = uint8_t(int8_t(e + 1));
      }
    }
  }
}
