// Operators on values: arithmetic, bitwise, comparison, conversion, and the access
// operations get, set, new slot, delete, clone and read-modify-write with their
// delegation rules and metamethods; also the member caches of literal-named access.
#include "script/vm/sdVM.h"

#include <charconv>
#include <cinttypes>
#include <math.h>
#include <stdio.h>

namespace
{
constexpr size_t FLOAT_TEXT_BYTES = 50;
constexpr size_t GENERIC_TEXT_BYTES = 66;

inline void move_into(tagSDObject &slot, tagSDObject &from)
{
  if (&slot == &from)
    return;
  tagSDObject old = slot;
  slot = from;
  from = make_null();
  release_value(old);
}

inline float to_float(const tagSDObject &v)
{
  return v.type == SDTYPE_INTEGER ? float(v.integer) : v.type == SDTYPE_FLOAT ? float_value(v) : 0.0f;
}

int metamethod_of_op(int op)
{
  switch (op)
  {
  case '+': return MM_ADD;
  case '-': return MM_SUB;
  case '*': return MM_MUL;
  case '/': return MM_DIV;
  case '%': return MM_MODULO;
  default: return -1;
  }
}

// A numeric key as an element index; false when it names no element (negative, NaN,
// out of range), so no conversion reaches undefined behaviour.
bool index_of_key(const tagSDObject &key, uint64_t size, uint64_t &out)
{
  if (key.type == SDTYPE_INTEGER)
  {
    if (key.integer < 0 || uint64_t(key.integer) >= size)
      return false;
    out = uint64_t(key.integer);
    return true;
  }
  if (key.type == SDTYPE_FLOAT)
  {
    float f = float_value(key);
    if (!(f >= 0.0f) || !(f < float(size)))
      return false;
    out = uint64_t(f);
    return out < size;
  }
  return false;
}

inline tagSDObject frozen_copy(const tagSDObject &v)
{
  tagSDObject r = v;
  r.flags |= SDOBJ_FLAG_IMMUTABLE;
  return r;
}
} // namespace

bool values_equal(const tagSDObject &a, const tagSDObject &b)
{
  if (a.type == b.type)
  {
    if (a.type == SDTYPE_FLOAT)
    {
      float x = float_value(a), y = float_value(b);
      return !(x < y || x > y);
    }
    return a.raw == b.raw;
  }
  if (is_numeric(a.type) && is_numeric(b.type))
  {
    float x = to_float(a), y = to_float(b);
    return !(x < y || x > y);
  }
  return false;
}

bool value_is_false(const tagSDObject &v)
{
  switch (v.type)
  {
  case SDTYPE_NULL: return true;
  case SDTYPE_BOOL:
  case SDTYPE_INTEGER: return v.raw == 0;
  case SDTYPE_FLOAT: return float_value(v) == 0.0f;
  default: return false;
  }
}

bool SDVM::arithOp(int op, tagSDObject &target, const tagSDObject &left, const tagSDObject &right)
{
  uint32_t mix = left.type | right.type;
  if (mix == SDTYPE_INTEGER)
  {
    uint64_t x = uint64_t(left.integer), y = uint64_t(right.integer);
    int64_t r;
    switch (op)
    {
    case '+': r = int64_t(x + y); break;
    case '-': r = int64_t(x - y); break;
    case '*': r = int64_t(x * y); break;
    case '/':
      if (right.integer == 0)
      {
        raiseErrorFmt("integer division by zero");
        return false;
      }
      if (right.integer == -1 && left.integer == INT64_MIN)
      {
        raiseErrorFmt("integer overflow");
        return false;
      }
      r = left.integer / right.integer;
      break;
    case '%':
      if (right.integer == -1)
        r = 0;
      else if (right.integer == 0)
      {
        raiseErrorFmt("integer modulo by zero");
        return false;
      }
      else
        r = left.integer % right.integer;
      break;
    default:
      raiseErrorFmt("arith op %c on between '%s' and '%s'", op, value_type_name(left), value_type_name(right));
      return false;
    }
    assign_value(target, make_integer(r));
    return true;
  }
  if (mix == SDTYPE_FLOAT || mix == (SDTYPE_INTEGER | SDTYPE_FLOAT))
  {
    float x = to_float(left), y = to_float(right);
    float r;
    switch (op)
    {
    case '+': r = x + y; break;
    case '-': r = x - y; break;
    case '*': r = x * y; break;
    case '/':
      if (y == 0.0f || y != y)
      {
        raiseErrorFmt("float division by zero");
        return false;
      }
      r = x / y;
      break;
    case '%':
      if (y == 0.0f || y != y)
      {
        raiseErrorFmt("float modulo by zero");
        return false;
      }
      r = fmodf(x, y);
      break;
    default:
      raiseErrorFmt("arith op %c on between '%s' and '%s'", op, value_type_name(left), value_type_name(right));
      return false;
    }
    assign_value(target, make_float(r));
    return true;
  }
  if (op == '+' && (left.type == SDTYPE_STRING || right.type == SDTYPE_STRING))
    return concatStrings(left, right, target);
  return arithMetaMethod(op, left, right, target);
}

namespace
{
constexpr int64_t CONCAT_STACK_BYTES = 512;

// The decimal digits of v, as "%lld" writes them, into out (at least 21 bytes); the count.
// (`to_chars` writes two digits a step.)
int64_t decimal_digits(int64_t v, char *out)
{
  return int64_t(std::to_chars(out, out + 21, v).ptr - out);
}

// Operands whose text needs no conversion (and so runs no script): strings and integers.
bool is_plain_operand(const tagSDObject &v)
{
  return v.type == SDTYPE_STRING || v.type == SDTYPE_INTEGER;
}

// The text of such an operand: a string's own, or an integer's digits as `toString`
// writes them.
struct PlainText
{
  char digits[24];
  const char *text = digits;
  int64_t length;

  explicit PlainText(const tagSDObject &v)
  {
    if (v.type == SDTYPE_STRING)
    {
      text = v.string->chars;
      length = v.string->length;
    }
    else
      length = decimal_digits(v.integer, digits);
  }
};

// The text one operand of a concatenation contributes: a string's own characters, an
// integer's digits (as `toString` writes them) in `digits`, anything else through
// `toString` into `held` (which also keeps a string operand alive). Only the result is interned: an integer operand no longer
// interns and frees a string of its digits on the way.
struct ConcatOperand
{
  char digits[24];
  ValueRef held;
  const char *text = nullptr;
  int64_t length = 0;

  bool take(SDVM *vm, const tagSDObject &v)
  {
    if (v.type == SDTYPE_STRING)
    {
      // Held: the other operand's conversion may run a script that drops this one.
      held.assign(v);
      text = v.string->chars;
      length = v.string->length;
      return true;
    }
    if (v.type == SDTYPE_INTEGER)
    {
      length = decimal_digits(v.integer, digits);
      text = digits;
      return true;
    }
    if (!vm->toString(v, held.value))
      return false;
    text = held.value.string->chars;
    length = held.value.string->length;
    return true;
  }
};
} // namespace

bool SDVM::concatStrings(const tagSDObject &left, const tagSDObject &right, tagSDObject &target)
{
  ConcatOperand a, b;
  if (!a.take(this, left) || !b.take(this, right))
    return false;
  // Short results are built on the stack: the shared scratch pad shrinks when asked for
  // far less than it holds, so small concatenations between larger requests (a format's)
  // would move it back and forth on every call.
  char small[CONCAT_STACK_BYTES];
  const int64_t length = a.length + b.length;
  char *buf = length < CONCAT_STACK_BYTES ? small : static_cast<char *>(shared->getScratchPad(length + 1));
  memcpy(buf, a.text, size_t(a.length));
  memcpy(buf + a.length, b.text, size_t(b.length));
  assign_value(target, make_string(shared, buf, length));
  return true;
}

bool SDVM::appendToSoleString(tagSDObject &target, const tagSDObject &right)
{
  // Short strings too: each intermediate of a chain `"item" + i + ":" + j` grows in its own
  // block (without moving when the heap's rounding left room) instead of a new block being
  // made for the result and the old one freed.
  if (target.type != SDTYPE_STRING || target.string->refCount != 1 || target.string->weakRef || !is_plain_operand(right))
    return false;
  // No conversion runs a script here, so a string operand needs no hold; it may be the
  // target itself.
  const PlainText text(right);
  target.string = shared->strings.appendToSoleHolder(target.string, text.text, text.length);
  return true;
}

namespace
{
// Whether dropping the value runs no script: a number, null, a string, an object that
// others hold too (a method left in the register by a call).
bool drops_quietly(const tagSDObject &v)
{
  return !is_refcounted(v.type) || v.type == SDTYPE_STRING || v.refCounted->refCount >= 2;
}

// Does the instruction at `at`, as the interpreter would, when it only makes an integer:
// a LOADINT, or an ADD, SUB, MUL or MOD of two integers (a divisor other than 0 and -1),
// into a register other than t from registers other than t, over a value that drops
// quietly. The work between two appends of a run (`":" + i * 7 % 1000`). False, with
// nothing done, for anything else.
bool integer_step(const SDInstruction *at, uint8_t t, tagSDObject *regs)
{
  // The opcode first: the target field of another instruction may name no register.
  const bool load = at->op == _OP_LOADINT;
  if ((!load && at->op != _OP_ADD && at->op != _OP_SUB && at->op != _OP_MUL && at->op != _OP_MOD) || at->target == t ||
      !drops_quietly(regs[at->target]))
    return false;
  int64_t r;
  if (load)
    r = at->wide;
  else
  {
    if (at->byte2 == t || at->wide == t)
      return false;
    const tagSDObject &a = regs[at->byte2];
    const tagSDObject &b = regs[at->wide];
    if (a.type != SDTYPE_INTEGER || b.type != SDTYPE_INTEGER)
      return false;
    const uint64_t x = uint64_t(a.integer), y = uint64_t(b.integer);
    if (at->op == _OP_MOD)
    {
      if (y + 1 <= 1)
        return false;
      r = a.integer % b.integer;
    }
    else
      r = int64_t(at->op == _OP_ADD ? x + y : at->op == _OP_SUB ? x - y : x * y);
  }
  assign_value(regs[at->target], make_integer(r));
  return true;
}

// The step of a run of appends to register t at `at`, with the value it appends in
// `operand`: an `ADD t, r, t` of a string or an integer held in another register (perhaps
// a LOAD of it into that register first), or an `ADDI t, k, t` of an integer written
// after the operand. Null when the code there is no such step. The LOAD is taken only
// when the value it overwrites drops quietly: nothing may run while the result is being
// built outside the string table.
const SDInstruction *next_append(const SDInstruction *at, uint8_t t, const tagSDObject *regs, const tagSDObject *literals,
                                 bool &load, tagSDObject &operand)
{
  load = false;
  if (at->op == _OP_ADDI)
  {
    if (at->target != t || at->byte2 != t || at->byte3 != 0)
      return nullptr;
    operand = make_integer(at->wide);
    return at;
  }
  if (at->op == _OP_LOAD)
  {
    const tagSDObject &old = regs[at->target];
    if (at->target == t || at[1].wide != at->target || !drops_quietly(old))
      return nullptr;
    load = true;
    operand = literals[at->wide];
    at++;
  }
  if (at->op != _OP_ADD || at->target != t || at->byte2 != t || at->wide == t)
    return nullptr;
  if (!load)
    operand = regs[at->wide];
  return is_plain_operand(operand) ? at : nullptr;
}
// concatRun once a run is known to start at `ip`. Out of line: most string additions
// start none, and their test need not pay for the registers this work saves.
__attribute__((noinline)) const SDInstruction *build_run(SDVM *vm, const SDInstruction *ip, const tagSDObject *literals)
{
  tagSDObject *regs = vm->stack.data + vm->stackBase;
  const uint8_t t = ip->target;
  bool load;
  tagSDObject operand = make_null();
  const SDInstruction *step = next_append(ip + 1, t, regs, literals, load, operand);
  StringTable &table = vm->shared->strings;
  const tagSDObject &left = regs[ip->byte2];
  const PlainText right(regs[ip->wide]);
  // As `appendToSoleString`: a string only the target holds grows in its own block.
  const bool inPlace =
      ip->byte2 == t && ip->wide != t && left.type == SDTYPE_STRING && left.string->refCount == 1 && !left.string->weakRef;
  SDString *block;
  if (inPlace)
  {
    const int64_t length = left.string->length;
    block = table.resizeUnlinked(table.unlinkSole(left.string), length + right.length);
    memcpy(block->chars + length, right.text, size_t(right.length));
  }
  else
  {
    const PlainText first(left);
    block = table.makeUnlinked(first.length + right.length);
    memcpy(block->chars, first.text, size_t(first.length));
    memcpy(block->chars + first.length, right.text, size_t(right.length));
  }
  const SDInstruction *last = ip;
  while (step)
  {
    if (load)
      assign_value(regs[step[-1].target], literals[step[-1].wide]);
    const PlainText more(operand);
    const int64_t length = block->length;
    block = table.resizeUnlinked(block, length + more.length);
    memcpy(block->chars + length, more.text, size_t(more.length));
    last = step;
    // Integer work that reads nothing of the run may come before its next step: it is
    // done here, in its order, and ends the run if no step follows it.
    while (integer_step(last + 1, t, regs))
      last++;
    step = next_append(last + 1, t, regs, literals, load, operand);
  }
  SDString *result = table.intern(block);
  if (inPlace)
  {
    result->refCount += result != block; // the target's reference moves to the string there
    regs[t].string = result;
  }
  else
    assign_value(regs[t], make_object(SDTYPE_STRING, result));
  return last;
}
} // namespace

const SDInstruction *SDVM::concatRun(const SDInstruction *ip, const tagSDObject *literals)
{
  bool load;
  tagSDObject operand = make_null();
  tagSDObject *regs = stack.data + stackBase;
  if (!next_append(ip + 1, ip->target, regs, literals, load, operand))
    return nullptr;
  // The run drops the target's old value at its end, where the first ADD drops it at
  // once: only a value whose drop runs nothing (no release hook) may wait that long.
  if (!drops_quietly(regs[ip->target]))
    return nullptr;
  return build_run(this, ip, literals);
}

bool SDVM::arithMetaMethod(int op, const tagSDObject &left, const tagSDObject &right, tagSDObject &target)
{
  int mmIndex = metamethod_of_op(op);
  ValueRef mm;
  if (mmIndex >= 0 && getMetamethodOf(left, mmIndex, mm.value))
  {
    tagSDObject args[2] = {left, right};
    ValueRef r;
    if (!callMetamethodWith(mm.value, args, 2, r.value))
      return false;
    move_into(target, r.value);
    return true;
  }
  raiseErrorFmt("arith op %c on between '%s' and '%s'", op, value_type_name(left), value_type_name(right));
  return false;
}

bool SDVM::bitwiseOp(int code, tagSDObject &target, const tagSDObject &left, const tagSDObject &right)
{
  if ((left.type | right.type) != SDTYPE_INTEGER)
  {
    raiseErrorFmt("bitwise op between '%s' and '%s'", value_type_name(left), value_type_name(right));
    return false;
  }
  int64_t a = left.integer, b = right.integer;
  unsigned shift = unsigned(b & 63);
  int64_t r;
  switch (code)
  {
  case 0: r = a & b; break;
  case 2: r = a | b; break;
  case 3: r = a ^ b; break;
  case 4: r = int64_t(uint64_t(a) << shift); break;
  case 5: r = a >> shift; break;
  case 6: r = int64_t(uint64_t(a) >> shift); break;
  default: raiseErrorFmt("internal vm error bitwise op failed"); return false;
  }
  assign_value(target, make_integer(r));
  return true;
}

bool SDVM::negate(tagSDObject &target, const tagSDObject &operand)
{
  if (operand.type == SDTYPE_INTEGER)
  {
    assign_value(target, make_integer(int64_t(0 - uint64_t(operand.integer))));
    return true;
  }
  if (operand.type == SDTYPE_FLOAT)
  {
    tagSDObject r = make_float(0);
    r.raw = (operand.raw ^ 0x80000000u) & 0xFFFFFFFFu;
    assign_value(target, r);
    return true;
  }
  ValueRef mm;
  if (getMetamethodOf(operand, MM_UNM, mm.value))
  {
    tagSDObject args[1] = {operand};
    if (!callMetamethodWith(mm.value, args, 1, scratch.value))
      return false;
    move_into(target, scratch.value);
    return true;
  }
  raiseErrorFmt("attempt to negate a %s", value_type_name(operand));
  return false;
}

bool SDVM::objCmp(const tagSDObject &left, const tagSDObject &right, int64_t &out)
{
  if (left.type == right.type)
  {
    if (left.raw == right.raw)
    {
      out = 0;
      return true;
    }
    switch (left.type)
    {
    case SDTYPE_BOOL:
    case SDTYPE_INTEGER: out = left.integer < right.integer ? -1 : 1; return true;
    case SDTYPE_FLOAT:
    {
      float x = float_value(left), y = float_value(right);
      out = (x < y || x != x || y != y) ? -1 : 1;
      return true;
    }
    case SDTYPE_STRING:
    {
      // Over the lengths: strings equal up to an embedded zero byte still differ.
      const SDString *a = left.string, *b = right.string;
      int64_t n = a->length < b->length ? a->length : b->length;
      int r = memcmp(a->chars, b->chars, size_t(n));
      out = r != 0 ? r : a->length < b->length ? -1 : a->length > b->length ? 1 : 0;
      return true;
    }
    case SDTYPE_TABLE:
    case SDTYPE_USERDATA:
    case SDTYPE_INSTANCE:
    {
      ValueRef mm;
      if (getMetamethodOf(left, MM_CMP, mm.value))
      {
        tagSDObject args[2] = {left, right};
        ValueRef r;
        if (!callMetamethodWith(mm.value, args, 2, r.value))
          return false;
        if (r.value.type != SDTYPE_INTEGER)
        {
          raiseErrorFmt("_cmp must return an integer");
          return false;
        }
        out = r.value.integer;
        return true;
      }
      break;
    }
    default: break;
    }
    raiseCompareError(left, right);
    return false;
  }
  if (is_numeric(left.type) && is_numeric(right.type))
  {
    float x = to_float(left), y = to_float(right);
    out = (x == y || x != x || y != y) ? 0 : x < y ? -1 : 1;
    return true;
  }
  if (left.type == SDTYPE_NULL)
  {
    out = -1;
    return true;
  }
  if (right.type == SDTYPE_NULL)
  {
    out = 1;
    return true;
  }
  raiseCompareError(left, right);
  return false;
}

bool SDVM::objCmpInt(const tagSDObject &v, int64_t i, int64_t &out)
{
  switch (v.type)
  {
  case SDTYPE_NULL: out = -1; return true;
  case SDTYPE_INTEGER: out = v.integer == i ? 0 : v.integer < i ? -1 : 1; return true;
  case SDTYPE_FLOAT:
  {
    float x = float_value(v), y = float(i);
    out = (x == y || x != x) ? 0 : x < y ? -1 : 1;
    return true;
  }
  default: raiseCompareError(v, make_integer(i)); return false;
  }
}

bool SDVM::objCmpFloat(const tagSDObject &v, float f, int64_t &out)
{
  switch (v.type)
  {
  case SDTYPE_NULL: out = -1; return true;
  case SDTYPE_INTEGER:
  case SDTYPE_FLOAT:
  {
    float x = to_float(v);
    out = x > f ? 1 : x < f ? -1 : 0;
    return true;
  }
  default: raiseCompareError(v, make_float(f)); return false;
  }
}

bool SDVM::compareOp(int code, const tagSDObject &left, const tagSDObject &right, tagSDObject &target)
{
  int64_t c;
  if (!objCmp(left, right, c))
    return false;
  switch (code)
  {
  case 0: assign_value(target, make_bool(c > 0)); return true;
  case 2: assign_value(target, make_bool(c >= 0)); return true;
  case 3: assign_value(target, make_bool(c < 0)); return true;
  case 4: assign_value(target, make_bool(c <= 0)); return true;
  case 5: assign_value(target, make_integer(c)); return true;
  default: return false;
  }
}

bool SDVM::toString(const tagSDObject &v, tagSDObject &target)
{
  char buf[GENERIC_TEXT_BYTES];
  switch (v.type)
  {
  case SDTYPE_NULL: assign_value(target, make_string(shared, "null")); return true;
  case SDTYPE_BOOL: assign_value(target, make_string(shared, v.raw ? "true" : "false")); return true;
  case SDTYPE_INTEGER:
    snprintf(buf, sizeof(buf), "%lld", (long long)v.integer);
    assign_value(target, make_string(shared, buf));
    return true;
  case SDTYPE_FLOAT:
  {
    snprintf(buf, FLOAT_TEXT_BYTES, "%g", double(float_value(v)));
    for (char *p = buf; *p; p++)
      if (*p == ',')
        *p = '.';
    assign_value(target, make_string(shared, buf));
    return true;
  }
  case SDTYPE_STRING: assign_value(target, v); return true;
  case SDTYPE_TABLE:
  case SDTYPE_USERDATA:
  case SDTYPE_INSTANCE:
  {
    ValueRef mm;
    if (getMetamethodOf(v, MM_TOSTRING, mm.value))
    {
      tagSDObject args[1] = {v};
      ValueRef r;
      if (!callMetamethodWith(mm.value, args, 1, r.value))
        return false;
      if (r.value.type == SDTYPE_STRING)
      {
        move_into(target, r.value);
        return true;
      }
    }
    break;
  }
  default: break;
  }
  snprintf(buf, sizeof(buf), "(%s : 0x%" PRIxPTR ")", value_type_name(v), uintptr_t(v.pointer));
  assign_value(target, make_string(shared, buf));
  return true;
}

bool SDVM::typeOf(const tagSDObject &v, tagSDObject &target)
{
  ValueRef mm;
  if (getMetamethodOf(v, MM_TYPEOF, mm.value))
  {
    tagSDObject args[1] = {v};
    ValueRef r;
    if (!callMetamethodWith(mm.value, args, 1, r.value))
      return false;
    move_into(target, r.value);
    return true;
  }
  const char *name = value_type_name(v);
  assign_value(target, make_string(shared, name ? name : "null"));
  return true;
}

SDClass *SDVM::defaultDelegateOf(uint32_t type) const
{
  int dd;
  switch (type)
  {
  case SDTYPE_NULL: dd = DD_NULL; break;
  case SDTYPE_INTEGER: dd = DD_INTEGER; break;
  case SDTYPE_FLOAT: dd = DD_FLOAT; break;
  case SDTYPE_BOOL: dd = DD_BOOL; break;
  case SDTYPE_STRING: dd = DD_STRING; break;
  case SDTYPE_ARRAY: dd = DD_ARRAY; break;
  case SDTYPE_TABLE: dd = DD_TABLE; break;
  case SDTYPE_CLOSURE:
  case SDTYPE_NATIVECLOSURE: dd = DD_FUNCTION; break;
  case SDTYPE_GENERATOR: dd = DD_GENERATOR; break;
  case SDTYPE_THREAD: dd = DD_THREAD; break;
  case SDTYPE_CLASS: dd = DD_CLASS; break;
  case SDTYPE_INSTANCE: dd = DD_INSTANCE; break;
  case SDTYPE_WEAKREF: dd = DD_WEAKREF; break;
  case SDTYPE_USERDATA: dd = DD_USERDATA; break;
  default: return nullptr;
  }
  const tagSDObject &c = shared->defaultDelegates[dd].value;
  return c.type == SDTYPE_CLASS ? c.klass : nullptr;
}

bool SDVM::getTypeMethod(uint32_t type, const tagSDObject &key, tagSDObject &target)
{
  SDClass *cls = defaultDelegateOf(type);
  tagSDObject v;
  if (!cls || !cls->getMember(key, v))
    return false;
  assign_value(target, v);
  return true;
}

int SDVM::get(const tagSDObject &obj, const tagSDObject &key, tagSDObject &target, int flags)
{
  bool frozen = (obj.flags & SDOBJ_FLAG_IMMUTABLE) != 0;
  auto found = [&](const tagSDObject &v)
  {
    assign_value(target, frozen ? frozen_copy(v) : v);
    return GET_FOUND;
  };
  if (!(flags & GET_TYPE_METHODS_ONLY))
  {
    tagSDObject v;
    switch (obj.type)
    {
    case SDTYPE_STRING:
      if (key.type == SDTYPE_INTEGER || key.type == SDTYPE_FLOAT)
      {
        const SDString *s = obj.string;
        // Float keys are truncated; NaN and out-of-range floats name no byte.
        bool ok = true;
        int64_t i = 0;
        if (key.type == SDTYPE_INTEGER)
          i = key.integer;
        else
        {
          float f = float_value(key);
          if (f != f || f >= 9.2e18f || f <= -9.2e18f)
            ok = false;
          else
            i = int64_t(f);
        }
        if (ok && i < 0)
          i += s->length;
        if (!ok || i < 0 || i >= s->length)
        {
          if (!(flags & GET_QUIET))
            raiseIndexError(key);
          return GET_NOT_FOUND;
        }
        assign_value(target, make_integer(int64_t(int8_t(s->chars[i]))));
        return GET_FOUND;
      }
      break;
    case SDTYPE_ARRAY:
      if (key.type == SDTYPE_INTEGER || key.type == SDTYPE_FLOAT)
      {
        uint64_t i;
        if (!index_of_key(key, obj.array->size(), i))
        {
          if (!(flags & GET_QUIET))
            raiseIndexError(key);
          return GET_NOT_FOUND;
        }
        return found(read_through_weak(obj.array->elements[uint32_t(i)]));
      }
      break;
    case SDTYPE_CLASS:
      if (obj.klass->getMember(key, v))
        return found(v);
      break;
    case SDTYPE_TABLE:
      if (obj.table->get(key, v))
        return found(v);
      break;
    case SDTYPE_INSTANCE:
      if (obj.instance->getMember(key, v))
        return found(v);
      break;
    default: break;
    }
    if (!(flags & GET_RAW))
    {
      ValueRef fv;
      int r = fallbackGet(obj, key, fv.value);
      if (r == GET_FOUND)
        return found(fv.value);
      if (r == GET_ERROR)
        return GET_ERROR;
    }
    if (flags & (GET_RAW | GET_NO_TYPE_METHODS))
    {
      if (!(flags & GET_QUIET))
        raiseIndexError(key);
      return GET_NOT_FOUND;
    }
  }
  ValueRef tm;
  if (getTypeMethod(obj.type, key, tm.value))
    return found(tm.value);
  if (!(flags & GET_QUIET))
    raiseIndexError(key);
  return GET_NOT_FOUND;
}

int SDVM::fallbackGet(const tagSDObject &obj, const tagSDObject &key, tagSDObject &target)
{
  bool delegated = (obj.type == SDTYPE_TABLE || obj.type == SDTYPE_USERDATA) && obj.delegable->delegate;
  if (delegated)
  {
    ValueRef d(make_table_value(obj.delegable->delegate));
    ValueRef savedError(lastError.value);
    if (get(d.value, key, target, GET_QUIET) == GET_FOUND)
      return GET_FOUND;
    lastError.assign(savedError.value);
  }
  if (delegated || obj.type == SDTYPE_INSTANCE)
  {
    ValueRef mm;
    if (getMetamethodOf(obj, MM_GET, mm.value))
    {
      tagSDObject args[2] = {obj, key};
      lastError.reset();
      const bool hasReader = mm.value.type == SDTYPE_NATIVECLOSURE && mm.value.nativeClosure->memberReader;
      if (hasReader && obj.type == SDTYPE_INSTANCE && readMemberDirect(obj, mm.value.nativeClosure, key, target))
        return GET_FOUND;
      ValueRef r;
      if (callMetamethodWith(mm.value, args, 2, r.value))
      {
        move_into(target, r.value);
        return GET_FOUND;
      }
      return is_null(lastError.value) ? GET_NOT_FOUND : GET_ERROR;
    }
  }
  return GET_NOT_FOUND;
}

bool SDVM::set(const tagSDObject &obj, const tagSDObject &key, const tagSDObject &value)
{
  if (obj.flags & SDOBJ_FLAG_IMMUTABLE)
  {
    raiseErrorFmt("trying to modify immutable '%s'", value_type_name(obj));
    return false;
  }
  switch (obj.type)
  {
  case SDTYPE_ARRAY:
  {
    if (key.type != SDTYPE_INTEGER && key.type != SDTYPE_FLOAT)
    {
      raiseErrorFmt("indexing %s with %s", value_type_name(obj), value_type_name(key));
      return false;
    }
    uint64_t i;
    if (!index_of_key(key, obj.array->size(), i))
    {
      raiseIndexError(key);
      return false;
    }
    assign_value(obj.array->elements[uint32_t(i)], value);
    return true;
  }
  case SDTYPE_TABLE:
    if (obj.table->set(key, value))
      return true;
    break;
  case SDTYPE_INSTANCE:
  {
    tagSDObject handle;
    SDInstance *inst = obj.instance;
    if (inst->klass->members && inst->klass->members->get(key, handle) && handle.type == SDTYPE_INTEGER &&
        (handle.integer & SDClass::MEMBER_FIELD))
    {
      uint32_t idx = uint32_t(handle.integer & SDClass::MEMBER_INDEX_MASK);
      if (idx < inst->valueCount)
      {
        assign_value(inst->values[idx], value);
        return true;
      }
    }
    break;
  }
  case SDTYPE_USERDATA: break;
  default: raiseErrorFmt("trying to set '%s'", value_type_name(obj)); return false;
  }
  int r = fallbackSet(obj, key, value);
  if (r == 0)
    return true;
  if (r == 1)
    raiseIndexError(key);
  return false;
}

int SDVM::fallbackSet(const tagSDObject &obj, const tagSDObject &key, const tagSDObject &value)
{
  if (obj.type == SDTYPE_TABLE && obj.table->delegate)
  {
    ValueRef d(make_table_value(obj.table->delegate));
    ValueRef savedError(lastError.value);
    if (set(d.value, key, value))
      return 0;
    lastError.assign(savedError.value);
  }
  ValueRef mm;
  if (getMetamethodOf(obj, MM_SET, mm.value))
  {
    tagSDObject args[3] = {obj, key, value};
    lastError.reset();
    ValueRef r;
    if (callMetamethodWith(mm.value, args, 3, r.value))
      return 0;
    return is_null(lastError.value) ? 1 : 2;
  }
  return 1;
}

bool SDVM::newSlot(const tagSDObject &obj, const tagSDObject &key, const tagSDObject &value, bool isStatic)
{
  if (obj.flags & SDOBJ_FLAG_IMMUTABLE)
  {
    raiseErrorFmt("trying to modify immutable '%s'", value_type_name(obj));
    return false;
  }
  switch (obj.type)
  {
  case SDTYPE_CLASS:
  {
    // The class may call back (its "_lock"); keep every operand alive meanwhile.
    ValueRef o(obj), k(key), v(value);
    if (obj.klass->newSlot(shared, k.value, v.value, isStatic))
      return true;
    if (obj.klass->isLocked())
      raiseErrorFmt("trying to modify a class that has already been instantiated, inherited or is locked manually");
    else
    {
      ValueRef d(describeValue(key));
      raiseErrorFmt("the property %s already exists", d.value.string->chars);
    }
    return false;
  }
  case SDTYPE_INSTANCE:
  {
    ValueRef mm;
    if (getMetamethodOf(obj, MM_NEWSLOT, mm.value))
    {
      tagSDObject args[3] = {obj, key, value};
      ValueRef r;
      return callMetamethodWith(mm.value, args, 3, r.value);
    }
    raiseErrorFmt("class instances do not support the new slot operator");
    return false;
  }
  case SDTYPE_TABLE:
  {
    SDTable *t = obj.table;
    tagSDObject existing;
    ValueRef mm;
    if (t->delegate && !t->get(key, existing) && getMetamethodOf(obj, MM_NEWSLOT, mm.value))
    {
      tagSDObject args[3] = {obj, key, value};
      ValueRef r;
      return callMetamethodWith(mm.value, args, 3, r.value);
    }
    t->newSlot(key, value);
    return true;
  }
  default: raiseErrorFmt("indexing %s with %s", value_type_name(obj), value_type_name(key)); return false;
  }
}

bool SDVM::deleteSlot(const tagSDObject &obj, const tagSDObject &key, tagSDObject &target)
{
  if (obj.flags & SDOBJ_FLAG_IMMUTABLE)
  {
    raiseErrorFmt("trying to modify immutable '%s'", value_type_name(obj));
    return false;
  }
  ValueRef mm;
  if (getMetamethodOf(obj, MM_DELSLOT, mm.value))
  {
    tagSDObject args[2] = {obj, key};
    ValueRef r;
    if (!callMetamethodWith(mm.value, args, 2, r.value))
      return false;
    move_into(target, r.value);
    return true;
  }
  switch (obj.type)
  {
  case SDTYPE_TABLE:
  {
    tagSDObject v;
    if (!obj.table->get(key, v))
    {
      raiseIndexError(key);
      return false;
    }
    ValueRef old(v);
    obj.table->remove(key);
    move_into(target, old.value);
    return true;
  }
  case SDTYPE_USERDATA:
  case SDTYPE_INSTANCE: raiseErrorFmt("cannot delete a slot from %s", value_type_name(obj)); return false;
  default: raiseErrorFmt("attempt to delete a slot from a %s", value_type_name(obj)); return false;
  }
}

bool SDVM::clone(const tagSDObject &v, tagSDObject &target)
{
  ValueRef result;
  switch (v.type)
  {
  case SDTYPE_ARRAY:
  {
    SDArray *a = SDArray::create(shared, 0);
    result.assign(make_object(SDTYPE_ARRAY, a));
    a->extend(v.array);
    break;
  }
  case SDTYPE_TABLE: result.assign(make_table_value(v.table->clone())); break;
  case SDTYPE_INSTANCE: result.assign(make_object(SDTYPE_INSTANCE, v.instance->clone())); break;
  case SDTYPE_CLASS:
  case SDTYPE_USERDATA: raiseErrorFmt("cloning a %s", value_type_name(v)); return false;
  default: assign_value(target, v); return true;
  }
  ValueRef mm;
  if (getMetamethodOf(result.value, MM_CLONED, mm.value))
  {
    tagSDObject args[2] = {result.value, v};
    ValueRef r;
    if (!callMetamethodWith(mm.value, args, 2, r.value))
      return false;
  }
  move_into(target, result.value);
  return true;
}

bool SDVM::derefInc(int op, tagSDObject &target, const tagSDObject &obj, const tagSDObject &key, const tagSDObject &operand,
                    bool postfix)
{
  if (obj.flags & SDOBJ_FLAG_IMMUTABLE)
  {
    raiseErrorFmt("trying to modify immutable '%s'", value_type_name(obj));
    return false;
  }
  tagSDObject *slot = nullptr;
  if (obj.type == SDTYPE_ARRAY)
  {
    // The whole index is compared: a key of 2^32 names no element.
    uint64_t i;
    if (index_of_key(key, obj.array->size(), i))
      slot = &obj.array->elements[uint32_t(i)];
  }
  else if (obj.type == SDTYPE_TABLE)
  {
    SDTable::Node *n = obj.table->findNode(key);
    if (n)
    {
      obj.table->aboutToWrite();
      slot = &n->val;
    }
  }
  else if (obj.type == SDTYPE_INSTANCE)
  {
    tagSDObject handle;
    SDInstance *inst = obj.instance;
    if (inst->klass->members && inst->klass->members->get(key, handle) && handle.type == SDTYPE_INTEGER &&
        (handle.integer & SDClass::MEMBER_FIELD) && uint32_t(handle.integer & SDClass::MEMBER_INDEX_MASK) < inst->valueCount)
      slot = &inst->values[handle.integer & SDClass::MEMBER_INDEX_MASK];
  }
  ValueRef old;
  ValueRef result;
  if (slot)
  {
    old.assign(read_through_weak(*slot));
    if (!arithOp(op, result.value, old.value, operand))
      return false;
    assign_value(*slot, result.value);
  }
  else
  {
    if (get(obj, key, old.value, 0) != GET_FOUND)
      return false;
    if (!arithOp(op, result.value, old.value, operand))
      return false;
    if (!set(obj, key, result.value))
      return false;
  }
  move_into(target, postfix ? old.value : result.value);
  return true;
}

// ---------------------------------------------------------------------------
// Literal-named member access with a per-instruction cache word

namespace
{
constexpr uint64_t NODE_BITS = 31;
constexpr uint64_t SERIAL_BITS = SDClass::SERIAL_MASK;

SDTable::Node *find_string_node(SDTable *t, const tagSDObject &key)
{
  return t->findNode(key);
}
} // namespace

bool SDVM::getLiteral(const SDInstruction &ins, uint64_t &hint)
{
  tagSDObject obj = stack.data[stackBase + ins.byte2];
  ValueRef keepObj(obj);
  const tagSDObject &key = currentFrame->literals[ins.wide];
  bool frozen = (obj.flags & SDOBJ_FLAG_IMMUTABLE) != 0;
  ValueRef out;
  bool done = false;
  if (obj.type == SDTYPE_TABLE && obj.table->fingerprint)
  {
    SDTable *t = obj.table;
    uint64_t s = t->fingerprint & ~NODE_BITS;
    uint64_t i = hint & NODE_BITS;
    if ((hint & ~NODE_BITS) == s && i <= t->nodeMask && SDTable::keysEqual(t->nodes[i].key, key))
    {
      out.assign(read_through_weak(t->nodes[i].val));
      done = true;
    }
    else if (SDTable::Node *n = find_string_node(t, key))
    {
      int64_t j = t->nodeIndex(n);
      if (j <= int64_t(NODE_BITS))
        hint = s | uint64_t(j);
      out.assign(read_through_weak(n->val));
      done = true;
    }
  }
  else if (obj.type == SDTYPE_INSTANCE && obj.instance->klass->locked)
  {
    SDInstance *inst = obj.instance;
    SDClass *cls = inst->klass;
    uint64_t l = cls->locked & SERIAL_BITS;
    uint64_t m;
    if (!cls->members)
      m = 0; // finalization dropped the class's members
    else if ((hint & SERIAL_BITS) == l)
    {
      m = hint >> 40;
      if ((m & SDClass::MEMBER_NATIVE_READ) == SDClass::MEMBER_NATIVE_READ)
        m = 0; // not a member: the interpreter's native read keeps its accessor's node here
    }
    else
    {
      tagSDObject handle;
      m = cls->members->get(key, handle) && handle.type == SDTYPE_INTEGER ? uint64_t(handle.integer) : 0;
      hint = l | (m << 40);
    }
    uint32_t idx = uint32_t(m & SDClass::MEMBER_INDEX_MASK);
    // The index is checked against the class as it is now: an instance whose class
    // was finalized has no members.
    if (m && (m & SDClass::MEMBER_FIELD) && idx < inst->valueCount && idx < cls->fieldCount())
    {
      out.assign(read_through_weak(inst->values[idx]));
      done = true;
    }
    else if (m && (m & SDClass::MEMBER_METHOD) && idx < cls->methods.count)
    {
      out.assign(cls->methods[idx]);
      done = true;
    }
    else
    {
      int r = fallbackGet(obj, key, out.value);
      if (r == GET_ERROR)
        return false;
      if (r == GET_NOT_FOUND)
      {
        raiseIndexError(key);
        return false;
      }
      done = true;
    }
  }
  if (!done && get(obj, key, out.value, GET_NO_TYPE_METHODS) != GET_FOUND)
    return false;
  if (frozen)
    out.value.flags |= SDOBJ_FLAG_IMMUTABLE;
  move_into(scratch.value, out.value);
  move_into(stack.data[stackBase + ins.target], scratch.value);
  return true;
}

bool SDVM::setLiteral(const SDInstruction &ins, uint64_t &hint)
{
  tagSDObject obj = stack.data[stackBase + ins.byte2];
  ValueRef keepObj(obj);
  const tagSDObject &key = currentFrame->literals[ins.wide];
  ValueRef value(stack.data[stackBase + ins.byte3]);
  bool frozen = (obj.flags & SDOBJ_FLAG_IMMUTABLE) != 0;
  bool done = false;
  if (!frozen && obj.type == SDTYPE_TABLE && obj.table->fingerprint)
  {
    SDTable *t = obj.table;
    uint64_t s = t->fingerprint & ~NODE_BITS;
    uint64_t i = hint & NODE_BITS;
    if ((hint & ~NODE_BITS) == s && i <= t->nodeMask && SDTable::keysEqual(t->nodes[i].key, key))
    {
      t->aboutToWrite();
      assign_value(t->nodes[i].val, value.value);
      done = true;
    }
    else if (SDTable::Node *n = find_string_node(t, key))
    {
      int64_t j = t->nodeIndex(n);
      if (j <= int64_t(NODE_BITS))
        hint = s | uint64_t(j);
      t->aboutToWrite();
      assign_value(n->val, value.value);
      done = true;
    }
  }
  else if (!frozen && obj.type == SDTYPE_INSTANCE && obj.instance->klass->locked)
  {
    SDInstance *inst = obj.instance;
    SDClass *cls = inst->klass;
    uint64_t l = cls->locked & SERIAL_BITS;
    uint64_t m;
    if (!cls->members)
      m = 0; // finalization dropped the class's members
    else if ((hint & SERIAL_BITS) == l)
      m = hint >> 40;
    else
    {
      tagSDObject handle;
      m = cls->members->get(key, handle) && handle.type == SDTYPE_INTEGER ? uint64_t(handle.integer) : 0;
      if (!(m & SDClass::MEMBER_FIELD))
        m = 0;
      hint = l | (m << 40);
    }
    uint32_t idx = uint32_t(m & SDClass::MEMBER_INDEX_MASK);
    if (m && idx < inst->valueCount && idx < cls->fieldCount())
      assign_value(inst->values[idx], value.value);
    else
    {
      int r = fallbackSet(obj, key, value.value);
      if (r == 2)
        return false;
      if (r == 1)
      {
        raiseIndexError(key);
        return false;
      }
    }
    done = true;
  }
  if (!done && !set(obj, key, value.value))
    return false;
  if (ins.target != 255)
    assign_value(stack.data[stackBase + ins.target], value.value);
  return true;
}
