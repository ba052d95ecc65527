// Built-in methods of tables and arrays, and the methods they share with other types.
#include "script/vm/baseLibInternal.h"

#include <string.h>

#include <memory>
#include <new>
#include <utility>

namespace baselib
{
namespace
{
constexpr int64_t FINDVALUE_MAX_ARGS = 3;

tagSDObject self(SDVM *vm)
{
  return arg(vm, 1);
}

int64_t return_this(SDVM *vm)
{
  svm_push_copy(vm, 1);
  return RESULT;
}

bool truthy(const tagSDObject &v)
{
  return !value_is_false(v);
}

// The element at i, read through weak references; `last` keeps the element read last
// so that a callback that shortens the array sees it once more.
const tagSDObject &element_at(SDArray *a, uint32_t i, ValueRef &last)
{
  if (i < a->size())
    last.assign(read_through_weak(a->elements[i]));
  return last.value;
}

bool compare_values(SDVM *vm, const tagSDObject &a, const tagSDObject &b, int64_t &out)
{
  ValueRef x(a), y(b);
  return vm->objCmp(x.value, y.value, out);
}

// Copies every key/value of the iterable value at the index into the object at -1 (the
// receiver stays on the top).
bool copy_slots_into_top(SDVM *vm, int64_t source)
{
  int64_t target = svm_get_top(vm);
  svm_push_null(vm);
  while (svm_iterate_next(vm, source) == 0)
  {
    if (svm_create_slot(vm, target, false) != 0)
    {
      svm_pop(vm, 3);
      return false;
    }
  }
  svm_pop(vm, 1);
  return true;
}

bool is_slot_source(uint32_t t)
{
  return t == SDTYPE_TABLE || t == SDTYPE_CLASS || t == SDTYPE_INSTANCE;
}
constexpr int64_t SLOT_SOURCE_MASK = 0x20 | 0x4000 | 0x8000;

// Walks a table's slots in iteration order: `for (tagSDObject k, v; slots.next(k, v);)`.
class SlotWalk
{
public:
  explicit SlotWalk(SDTable *t) : table(t) {}
  bool next(tagSDObject &key, tagSDObject &value)
  {
    int64_t at = table->next(false, position, key, value);
    if (at < 0)
      return false;
    position = make_integer(at);
    return true;
  }

private:
  SDTable *table;
  tagSDObject position = make_integer(0);
};

// ---------------------------------------------------------------------------
// Table

int64_t t_constructor(SDVM *vm)
{
  svm_create_table(vm);
  return RESULT;
}

int64_t t_rawdelete(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  svm_push_copy(vm, 2);
  return svm_delete_slot_raw(vm, 1, true) == 0 ? RESULT : FAILED;
}

int64_t t_clear(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  if (svm_clear_container(vm, 1, true) != 0)
    return FAILED;
  return return_this(vm);
}

int64_t t_map(SDVM *vm)
{
  ValueRef table(self(vm));
  ValueRef callback(arg(vm, 2));
  ValueRef result(make_table_value(SDTable::create(vm->shared, table.value.table->usedCount)));
  int64_t n = callback_values(callback.value, false);
  SlotWalk slots(table.value.table);
  for (tagSDObject k, v; slots.next(k, v);)
  {
    ValueRef key(k), value(v);
    tagSDObject values[3] = {value.value, key.value, table.value};
    ValueRef r;
    if (!call_callback(vm, callback.value, values, n, r))
    {
      if (is_null(vm->lastError.value))
        continue;
      return FAILED;
    }
    result.value.table->newSlot(key.value, r.value);
  }
  return push(vm, result.value);
}

int64_t t_filter(SDVM *vm)
{
  ValueRef table(self(vm));
  ValueRef callback(arg(vm, 2));
  ValueRef result(make_table_value(SDTable::create(vm->shared, 0)));
  int64_t n = callback_values(callback.value, false);
  SlotWalk slots(table.value.table);
  for (tagSDObject k, v; slots.next(k, v);)
  {
    ValueRef key(k), value(v);
    tagSDObject values[3] = {value.value, key.value, table.value};
    ValueRef r;
    if (!call_callback(vm, callback.value, values, n, r))
      return FAILED;
    if (truthy(r.value))
      result.value.table->newSlot(key.value, value.value);
  }
  return push(vm, result.value);
}

int64_t t_reduce(SDVM *vm)
{
  ValueRef table(self(vm));
  ValueRef callback(arg(vm, 2));
  bool have = arg_count(vm) >= 3;
  ValueRef acc(have ? arg(vm, 3) : make_null());
  int64_t n = callback_values(callback.value, true);
  SlotWalk slots(table.value.table);
  for (tagSDObject k, v; slots.next(k, v);)
  {
    ValueRef key(k), value(v);
    if (!have)
    {
      acc.assign(value.value);
      have = true;
      continue;
    }
    tagSDObject values[4] = {acc.value, value.value, key.value, table.value};
    ValueRef r;
    if (!call_callback(vm, callback.value, values, n, r))
      return FAILED;
    acc.assign(r.value);
  }
  return have ? push(vm, acc.value) : NO_RESULT;
}

int64_t t_keys_values(SDVM *vm, bool keys)
{
  SDTable *t = self(vm).table;
  SDArray *a = SDArray::create(vm->shared, 0);
  ValueRef result(make_object(SDTYPE_ARRAY, a));
  SlotWalk slots(t);
  for (tagSDObject k, v; slots.next(k, v);)
  {
    a->append(keys ? k : v);
  }
  return push(vm, result.value);
}

int64_t t_keys(SDVM *vm)
{
  return t_keys_values(vm, true);
}

int64_t t_values(SDVM *vm)
{
  return t_keys_values(vm, false);
}

int64_t t_topairs(SDVM *vm)
{
  SDTable *t = self(vm).table;
  SDArray *a = SDArray::create(vm->shared, 0);
  ValueRef result(make_object(SDTYPE_ARRAY, a));
  SlotWalk slots(t);
  for (tagSDObject k, v; slots.next(k, v);)
  {
    SDArray *pair = SDArray::create(vm->shared, 0);
    ValueRef pairHold(make_object(SDTYPE_ARRAY, pair));
    pair->append(k);
    pair->append(v);
    a->append(pairHold.value);
  }
  return push(vm, result.value);
}

int64_t t_replace_with(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  self(vm).table->clear(false);
  svm_push_copy(vm, 1);
  if (!copy_slots_into_top(vm, 2))
    return FAILED;
  return RESULT;
}

int64_t t_hasvalue(SDVM *vm)
{
  if (self(vm).type != SDTYPE_TABLE)
    return svm_raise_error(vm, "hasvalue not supported for this type");
  SDTable *t = self(vm).table;
  const tagSDObject &wanted = arg(vm, 2);
  SlotWalk slots(t);
  for (tagSDObject k, v; slots.next(k, v);)
  {
    if (values_equal(v, wanted))
    {
      svm_push_bool(vm, 1);
      return RESULT;
    }
  }
  svm_push_bool(vm, 0);
  return RESULT;
}

// each, findindex and findvalue over the generic iteration.
enum class Walk
{
  EACH,
  FIND_INDEX,
  FIND_VALUE
};

int64_t iterate_with_callback(SDVM *vm, Walk walk)
{
  if (walk == Walk::FIND_VALUE && arg_count(vm) > FINDVALUE_MAX_ARGS)
    return svm_raise_error(vm, "Too many arguments for findvalue()");
  ValueRef container(self(vm));
  ValueRef callback(arg(vm, 2));
  int64_t n = callback_values(callback.value, false);
  // The iteration's end and its failure both answer -1; only a failure sets an error.
  svm_clear_error(vm);
  svm_push_null(vm);
  while (svm_iterate_next(vm, 1) == 0)
  {
    ValueRef key(*vm->stackFromTop(-2)), value(*vm->top());
    svm_pop(vm, 2);
    tagSDObject values[3] = {value.value, key.value, container.value};
    ValueRef r;
    if (!call_callback(vm, callback.value, values, n, r))
      return FAILED;
    if (walk != Walk::EACH && truthy(r.value))
      return push(vm, walk == Walk::FIND_INDEX ? key.value : value.value);
  }
  if (!is_null(vm->lastError.value))
    return FAILED;
  if (walk == Walk::FIND_VALUE && arg_count(vm) >= 4)
    return push(vm, arg(vm, 3));
  if (walk == Walk::EACH)
    return NO_RESULT;
  svm_push_null(vm);
  return RESULT;
}

int64_t m_each(SDVM *vm)
{
  return iterate_with_callback(vm, Walk::EACH);
}

int64_t m_findindex(SDVM *vm)
{
  return iterate_with_callback(vm, Walk::FIND_INDEX);
}

int64_t m_findvalue(SDVM *vm)
{
  return iterate_with_callback(vm, Walk::FIND_VALUE);
}

int64_t m_clear(SDVM *vm)
{
  if (self(vm).type == SDTYPE_TABLE)
    return t_clear(vm);
  if (refuse_frozen(vm))
    return FAILED;
  SDArray *a = self(vm).array;
  a->elements.resize(0);
  return return_this(vm);
}

// ---------------------------------------------------------------------------
// Array

int64_t a_append(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  SDArray *a = self(vm).array;
  int64_t n = arg_count(vm);
  // One growth step for all the arguments; growing by exactly their number would make
  // a loop of single appends quadratic.
  a->reserveForAppend(uint32_t(n - 1));
  for (int64_t i = 2; i <= n; i++)
    a->append(arg(vm, i));
  return return_this(vm);
}

int64_t a_extend(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  SDArray *a = self(vm).array;
  for (int64_t i = 2; i <= arg_count(vm); i++)
  {
    const tagSDObject &other = arg(vm, i);
    if (other.type != SDTYPE_ARRAY)
      return svm_raise_error(vm, "only arrays can be used to extend array");
    a->extend(other.array);
  }
  return return_this(vm);
}

int64_t a_pop(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  return svm_pop_from_array(vm, 1, true) == 0 ? RESULT : FAILED;
}

int64_t a_top(SDVM *vm)
{
  SDArray *a = self(vm).array;
  if (a->size() == 0)
    return svm_raise_error(vm, "top() on a empty array");
  return push(vm, a->elements[a->size() - 1]);
}

int64_t a_insert(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  int64_t index = 0;
  number_arg(arg(vm, 2), index);
  SDArray *a = self(vm).array;
  if (index < 0 || uint64_t(index) > a->size())
    return svm_raise_error(vm, "index out of range");
  ValueRef v(arg(vm, 3));
  a->insert(uint32_t(index), v.value);
  return return_this(vm);
}

int64_t a_remove(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  int64_t index = 0;
  if (!number_arg(arg(vm, 2), index))
    return svm_raise_error(vm, "wrong type");
  SDArray *a = self(vm).array;
  if (index < 0 || uint64_t(index) >= a->size())
    return svm_raise_error(vm, "idx out of range");
  ValueRef removed(read_through_weak(a->elements[uint32_t(index)]));
  a->remove(index, true);
  return push(vm, removed.value);
}

int64_t a_resize(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  int64_t size = 0;
  if (!number_arg(arg(vm, 2), size))
    return svm_raise_error(vm, "size must be a number");
  if (size < 0)
    return svm_raise_error(vm, "resizing to negative length");
  if (size > int64_t(UINT32_MAX))
    return svm_raise_error(vm, "size too big");
  SDArray *a = self(vm).array;
  ValueRef fill(arg_count(vm) >= 3 ? arg(vm, 3) : make_null());
  uint32_t old = a->size();
  a->resize(uint32_t(size), true);
  for (uint32_t i = old; i < a->size(); i++)
    assign_value(a->elements[i], fill.value);
  return return_this(vm);
}

int64_t a_reverse(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  svm_reverse_array(vm, 1);
  return return_this(vm);
}

// Heap sort with the children of r at 2r and 2r + 1, exactly as scripts may rely on
// for equal keys and inconsistent compare functions.
struct Sorter
{
  SDVM *vm;
  SDArray *a;
  ValueRef compare;
  bool hasCompare;
  // Without a compare function, for an array of strings only: the first 8 bytes of each
  // string as a big-endian number, zeros past its end, kept in step with the elements.
  // Unequal prefixes order two strings as their bytes do (a string that ends inside the
  // prefix is a prefix of the other one where they agree), so most comparisons read no
  // string; equal prefixes compare the strings themselves.
  // Null when not taken (or when there was no memory for it: the strings compare as before).
  std::unique_ptr<uint64_t[]> prefixes;
  static constexpr uint32_t PREFIX_PREFETCH_AHEAD = 8;
  // A script function as the compare function: each call goes straight into the loop.
  bool scriptCompare = compare.value.type == SDTYPE_CLOSURE;
  // With a compare function, its `this` and two arguments sit at [callBase, callBase +
  // CALL_SLOTS) on the stack for the whole sort, null between the calls: each call fills
  // them in place rather than pushing and popping its own.
  static constexpr int64_t CALL_SLOTS = 3;
  int64_t callBase = -1;
  // With a compare function: whether any element was an object when the sort began (an
  // array of numbers has nothing to fetch ahead for the calls).
  bool holdsObjects = false;

  // With a compare function the heap sort goes one comparison at a time, so that the
  // calls of a script compare function can follow each other within one run of the loop
  // (see `again`): `first` and `second` are the elements whose order is asked next,
  // `choosing` tells whether they are the two children of `r` (else `r` and its larger
  // child `m`), and `next` is the next root of the building phase, or the next end of
  // the extracting one.
  uint32_t first = 0, second = 0;
  uint32_t r = 0, m = 0, bottom = 0, next = 0, count = 0;
  bool choosing = false, extracting = false;
  // From this many elements the sift-downs by calls fetch three steps ahead (see
  // `prefetchAhead`).
  static constexpr uint32_t DEEP_AHEAD_MIN = 1u << 19;
  bool deepAhead = false;
  // Set when the answer to the pair above has not been taken yet; `pending` when there
  // is a pair whose order is asked.
  bool owed = false, pending = false;
  // The array's length and storage when the call began: a call that changes them fails
  // the sort.
  uint32_t size = 0;
  const tagSDObject *storage = nullptr;
  // The answers stopped the sort with "inconsistent compare function".
  bool inconsistent = false;
  struct Repeater : CallRepeater
  {
    Sorter *sorter;
  } repeater{{&again}, this};

  static uint64_t prefix_of(const SDString *s)
  {
    uint64_t p = 0;
    const int64_t n = s->length < 8 ? s->length : 8;
    for (int64_t k = 0; k < 8; k++)
      p = (p << 8) | (k < n ? uint8_t(s->chars[k]) : 0u);
    return p;
  }

  void takePrefixes()
  {
    const uint32_t n = a->size();
    for (uint32_t i = 0; i < n; i++)
      if (a->elements[i].type != SDTYPE_STRING)
        return;
    prefixes.reset(new (std::nothrow) uint64_t[n]);
    for (uint32_t i = 0; prefixes && i < n; i++)
    {
      // The strings are cold: asking for one a few elements on overlaps their misses.
      if (i + PREFIX_PREFETCH_AHEAD < n)
        __builtin_prefetch(a->elements[i + PREFIX_PREFETCH_AHEAD].string);
      prefixes[i] = prefix_of(a->elements[i].string);
    }
  }

  // The order of elements i and j without a compare function.
  bool compareElements(uint32_t i, uint32_t j, int64_t &out)
  {
    if (prefixes && prefixes[i] != prefixes[j])
    {
      out = prefixes[i] < prefixes[j] ? -1 : 1;
      return true;
    }
    // Same-typed integers and strings need no reference juggling.
    const tagSDObject &x = a->elements[i], &y = a->elements[j];
    if (x.type == SDTYPE_INTEGER && y.type == SDTYPE_INTEGER)
    {
      out = x.integer < y.integer ? -1 : x.integer > y.integer ? 1 : 0;
      return true;
    }
    if (x.type == SDTYPE_STRING && y.type == SDTYPE_STRING)
    {
      const SDString *p = x.string, *q = y.string;
      int r = memcmp(p->chars, q->chars, size_t(p->length < q->length ? p->length : q->length));
      out = r != 0 ? r : p->length < q->length ? -1 : p->length > q->length ? 1 : 0;
      return true;
    }
    return compare_values(vm, x, y, out);
  }

  // The call of the compare function for the pending pair (inline in the driving loop:
  // the call's own entry and exit cost about as much as the rest of it around the loop).
  // True with `owed` clear when the calls went on within the run and the answers were
  // taken there; true with `out` set when the pending pair's answer is for the caller.
  __attribute__((always_inline)) bool callCompare(int64_t &out)
  {
    size = a->size();
    storage = a->elements.data;
    // The interpreter's call directly: this runs for every comparison.
    if (vm->callHook)
      vm->callHook(vm);
    fillArguments();
    ValueRef r;
    // `compare` holds the function for the whole sort. With no hook to tell of each call,
    // a script function's further calls go on within the run.
    bool ok = !scriptCompare           ? vm->callValue(compare.value, 3, callBase, r.value, false)
              : vm->debugHookFlag != 0 ? vm->executeWithHooks(compare.value, 3, callBase, r.value, false, EXEC_CALL_HELD)
              : vm->callHook           ? vm->execute(compare.value, 3, callBase, r.value, false, EXEC_CALL_HELD)
                                       : vm->executeRepeated(compare.value, 3, callBase, r.value, repeater);
    // The call's slots are emptied as popping them would (a release may move the stack).
    if (vm->stackTop != callBase + CALL_SLOTS)
      vm->pop(vm->stackTop - (callBase + CALL_SLOTS));
    emptyArguments();
    if (!ok)
    {
      if (vm->lastError.value.type != SDTYPE_STRING)
        svm_raise_error(vm, "compare func failed");
      return false;
    }
    return !owed || answer(r.value, out);
  }

  // The pending pair as the call's two arguments, after a null `this`.
  void fillArguments()
  {
    tagSDObject *args = vm->stack.data + callBase;
    args[0] = make_null();
    args[1] = a->elements[first];
    add_ref(args[1]);
    args[2] = a->elements[second];
    add_ref(args[2]);
    owed = true;
  }

  void emptyArguments()
  {
    tagSDObject *slots = vm->stack.data + callBase;
    // Numbers and nulls, the usual elements, need no release.
    if (!is_refcounted(slots[0].type | slots[1].type | slots[2].type))
    {
      // Each from the constant: a chain of assignments read each slot back right after
      // storing it in two halves, and waited for the stores every time.
      const tagSDObject null = make_null();
      slots[0] = null;
      slots[1] = null;
      slots[2] = null;
    }
    else
      for (int64_t k = CALL_SLOTS - 1; k >= 0; k--)
        set_null(vm->stack.data[callBase + k]);
  }

  // The compare function's result as the order of the pending pair; false with the error
  // raised when it is no number or the array changed under the call.
  bool answer(const tagSDObject &result, int64_t &out)
  {
    if (result.type == SDTYPE_INTEGER)
      out = result.integer;
    else if (result.type == SDTYPE_FLOAT)
      out = svm_float_to_int(float_value(result));
    else
    {
      svm_raise_error(vm, "numeric value expected as return value of the compare function");
      return false;
    }
    if (a->size() != size || a->elements.data != storage)
    {
      svm_raise_error(vm, "array resized during sort operation");
      return false;
    }
    return true;
  }

  // A return of the script compare function within the run: its result answers the
  // pending pair, and the next pair's call is made in the same frame, unless a hook now
  // wants to hear of it. An answer that fails the sort is left to `callCompare`.
  static bool again(CallRepeater &self, SDVM *, const tagSDObject &result)
  {
    Sorter &s = *static_cast<Repeater &>(self).sorter;
    // The arguments are released as after every call; numbers, the usual elements, are
    // simply overwritten by the next call's.
    const tagSDObject *args = s.vm->stack.data + s.callBase;
    if (is_refcounted(args[0].type | args[1].type | args[2].type))
      s.emptyArguments();
    if (result.type != SDTYPE_INTEGER && result.type != SDTYPE_FLOAT)
      return false;
    if (s.a->size() != s.size || s.a->elements.data != s.storage)
      return false;
    s.owed = false;
    const int64_t c = result.type == SDTYPE_INTEGER ? result.integer : svm_float_to_int(float_value(result));
    s.pending = s.step(c);
    if (!s.pending || s.vm->callHook || s.vm->debugHookFlag)
      return false;
    s.fillArguments();
    return true;
  }

  // The prefixes are only taken when there is no compare function.
  template <bool CALLS> void exchange(uint32_t i, uint32_t j)
  {
    tagSDObject t = a->elements[i];
    a->elements[i] = a->elements[j];
    a->elements[j] = t;
    if (!CALLS && prefixes)
      std::swap(prefixes[i], prefixes[j]);
  }

  static void prefetchObject(const tagSDObject &v)
  {
    if (is_refcounted(v.type))
      __builtin_prefetch(v.pointer);
  }

  // Sift down without a compare function.
  bool siftDown(uint32_t r, uint32_t bottom)
  {
    while (uint64_t(r) * 2 <= bottom)
    {
      prefetchAhead<8>(r, bottom);
      uint32_t m;
      if (r * 2 == bottom)
        m = r * 2;
      else
      {
        int64_t c;
        if (!compareElements(r * 2, r * 2 + 1, c))
          return false;
        m = c > 0 ? r * 2 : r * 2 + 1;
      }
      int64_t c;
      if (!compareElements(r, m, c))
        return false;
      if (c >= 0)
        return true;
      if (r == m)
      {
        svm_raise_error(vm, "inconsistent compare function");
        return false;
      }
      exchange<false>(r, m);
      r = m;
    }
    return true;
  }

  // The step after the next compares the children of one of 4r..4r+3, together
  // 8r..8r+7: loading them now hides the cache misses of a large array behind two steps'
  // comparisons (one step ahead was not enough: the misses outlast a step's comparisons).
  // A step by calls of a compare function is shorter than its misses even so in an
  // array far larger than the caches: there the elements three steps on, 16r..16r+15,
  // are asked for instead (a million integers sorted in 0.9 of the time; 300,000 gained
  // nothing, 100,000 lost 2 %; four steps on gained no more, and the sort without calls
  // gained nothing from three).
  template <uint32_t SPAN> void prefetchAhead(uint32_t r, uint32_t bottom) const
  {
    static_assert(SPAN == 8 || SPAN == 16, "two or three steps on");
    const uint64_t below = uint64_t(r) * SPAN;
    if (below > bottom)
      return;
    const uint64_t last = below + SPAN - 1 <= bottom ? below + SPAN - 1 : bottom;
    // a cache line holds four elements
    for (uint64_t k = below; k < last; k += 4)
      __builtin_prefetch(a->elements.data + k);
    __builtin_prefetch(a->elements.data + last);
  }

  // The same sift-downs by the compare function, a step at a time. Each sets the pending
  // pair of the sift-down at r (going on to the next sift-down when this one is over);
  // false when the sort is done.
  bool pend()
  {
    for (;;)
    {
      if (uint64_t(r) * 2 <= bottom)
      {
        if (deepAhead)
          prefetchAhead<16>(r, bottom);
        else
          prefetchAhead<8>(r, bottom);
        if (r * 2 == bottom)
        {
          m = r * 2;
          return pendParent();
        }
        first = r * 2;
        second = r * 2 + 1;
        choosing = true;
        return true;
      }
      if (!nextSiftDown())
        return false;
    }
  }

  bool pendParent()
  {
    // A compare function reads (and counts) the objects its arguments hold, cold in a
    // large array of strings, say: those of the next step's pair are asked for now, so
    // that they come in while this step's second call runs.
    if (holdsObjects && uint64_t(m) * 2 <= bottom)
    {
      prefetchObject(a->elements.data[m * 2]);
      if (m * 2 + 1 <= bottom)
        prefetchObject(a->elements.data[m * 2 + 1]);
    }
    first = r;
    second = m;
    choosing = false;
    return true;
  }

  // The building phase's sift-downs from the middle root up to node 0, then the
  // extracting phase's, each after moving the heap's top to the end; false after the last.
  bool nextSiftDown()
  {
    if (!extracting)
    {
      if (next > 0)
      {
        r = --next;
        bottom = count - 1;
        return true;
      }
      extracting = true;
      next = count;
    }
    if (next <= 1)
      return false;
    next--;
    exchange<true>(0, next);
    r = 0;
    bottom = next - 1;
    return true;
  }

  // The answer to the pending pair; false when the sort is done or `inconsistent`.
  bool step(int64_t c)
  {
    if (choosing)
    {
      m = c > 0 ? first : second;
      return pendParent();
    }
    if (c >= 0)
      return nextSiftDown() && pend();
    if (r == m)
    {
      inconsistent = true;
      return false;
    }
    exchange<true>(r, m);
    r = m;
    return pend();
  }

  bool heapSortByCalls()
  {
    count = a->size();
    deepAhead = count >= DEEP_AHEAD_MIN;
    next = count / 2 + 1;
    nextSiftDown();
    pending = pend();
    while (pending)
    {
      int64_t c = 0;
      if (!callCompare(c))
        return false;
      if (owed)
      {
        owed = false;
        pending = step(c);
      }
    }
    if (inconsistent)
    {
      svm_raise_error(vm, "inconsistent compare function");
      return false;
    }
    return true;
  }

  // The sift-down above for keys in a total order whose equal keys cannot be told apart
  // (integers only, or strings only: equal texts are one string), leaving every element
  // where it leaves it. The path it would take, each node's larger child (the right one
  // of two equal), is followed to the bottom first, one comparison a level; the place of
  // the sifted element on it is then found from the bottom up, where an element taken
  // from the end of the heap mostly belongs (the path's keys only fall as it descends),
  // and the path's elements above that place move up a level. That is about half the
  // comparisons, and choosing a child needs no branch. HEAP holds the keys: `less`,
  // `prefetch`, `take`, `put`, `move` and `exchange` by index.
  template <typename HEAP> static void siftDownOrdered(HEAP &heap, uint32_t r, uint32_t bottom)
  {
    // r, node 0's one real child, then one node a level below: at most 32 levels.
    uint32_t path[34];
    uint32_t depth = 0;
    path[0] = r;
    uint32_t j = r;
    if (j == 0)
    {
      // Node 0 is its own first child: its element moves only ever to node 1.
      if (bottom == 0)
        return;
      path[++depth] = j = 1;
    }
    while (uint64_t(j) * 2 <= bottom)
    {
      const uint64_t grandchildren = uint64_t(j) * 4;
      if (grandchildren <= bottom)
      {
        heap.prefetch(uint32_t(grandchildren));
        heap.prefetch(uint32_t(grandchildren + 3 <= bottom ? grandchildren + 3 : bottom));
      }
      const uint32_t c = j * 2;
      j = c == bottom ? c : c + uint32_t(!heap.less(c + 1, c));
      path[++depth] = j;
    }
    // Above the first node whose key is not above the sifted one, which stays at path[0]
    // until the path moves.
    uint32_t k = depth;
    while (k > 0 && !heap.less(r, path[k]))
      k--;
    if (k == 0)
      return;
    const auto moving = heap.take(r);
    for (uint32_t t = 1; t <= k; t++)
      heap.move(path[t - 1], path[t]);
    heap.put(path[k], moving);
  }

  template <typename HEAP> static void heapSortOrdered(HEAP &heap, uint32_t n)
  {
    for (int64_t r = n / 2; r >= 0; r--)
      siftDownOrdered(heap, uint32_t(r), n - 1);
    for (uint32_t i = n - 1; i >= 1; i--)
    {
      heap.exchange(0, i);
      siftDownOrdered(heap, 0, i - 1);
    }
  }

  // An array of integers sorts as a copy of their values, half the memory of the
  // elements; the sorted values are written back.
  struct IntegerKeys
  {
    int64_t *keys;
    bool less(uint32_t i, uint32_t j) const { return keys[i] < keys[j]; }
    void prefetch(uint32_t i) const { __builtin_prefetch(keys + i); }
    int64_t take(uint32_t i) const { return keys[i]; }
    void put(uint32_t i, int64_t v) { keys[i] = v; }
    void move(uint32_t to, uint32_t from) { keys[to] = keys[from]; }
    void exchange(uint32_t i, uint32_t j) { std::swap(keys[i], keys[j]); }
  };

  // An array of strings sorts in place, its prefixes in step.
  struct StringElements
  {
    Sorter &sorter;
    tagSDObject *elements;
    uint64_t *prefixes;
    bool less(uint32_t i, uint32_t j) const
    {
      int64_t out;
      sorter.compareElements(i, j, out);
      return out < 0;
    }
    void prefetch(uint32_t i) const { __builtin_prefetch(elements + i); }
    std::pair<tagSDObject, uint64_t> take(uint32_t i) const { return {elements[i], prefixes[i]}; }
    void put(uint32_t i, const std::pair<tagSDObject, uint64_t> &v)
    {
      elements[i] = v.first;
      prefixes[i] = v.second;
    }
    void move(uint32_t to, uint32_t from)
    {
      elements[to] = elements[from];
      prefixes[to] = prefixes[from];
    }
    void exchange(uint32_t i, uint32_t j)
    {
      std::swap(elements[i], elements[j]);
      std::swap(prefixes[i], prefixes[j]);
    }
  };

  // Sorts an array of integers only or strings only in the order the heap sort leaves
  // it; false when the array is neither (or there was no memory for the keys).
  bool sortOrdered()
  {
    const uint32_t n = a->size();
    tagSDObject *e = a->elements.data;
    if (prefixes)
    {
      StringElements heap{*this, e, prefixes.get()};
      heapSortOrdered(heap, n);
      return true;
    }
    for (uint32_t i = 0; i < n; i++)
      if (e[i].type != SDTYPE_INTEGER)
        return false;
    std::unique_ptr<int64_t[]> keys(new (std::nothrow) int64_t[n]);
    if (!keys)
      return false;
    for (uint32_t i = 0; i < n; i++)
      keys[i] = e[i].integer;
    IntegerKeys heap{keys.get()};
    heapSortOrdered(heap, n);
    for (uint32_t i = 0; i < n; i++)
      e[i].integer = keys[i];
    return true;
  }

  bool heapSort()
  {
    uint32_t n = a->size();
    for (int64_t r = n / 2; r >= 0; r--)
      if (!siftDown(uint32_t(r), n - 1))
        return false;
    for (uint32_t i = n - 1; i >= 1; i--)
    {
      exchange<false>(0, i);
      if (!siftDown(0, i - 1))
        return false;
    }
    return true;
  }

  bool sort()
  {
    if (!hasCompare)
    {
      takePrefixes();
      if (sortOrdered())
        return true;
      return heapSort();
    }
    if (vm->stackTop + CALL_SLOTS > int64_t(vm->stack.count))
      svm_stack_room(vm, "sort", CALL_SLOTS);
    callBase = vm->stackTop;
    for (int64_t k = 0; k < CALL_SLOTS; k++)
      vm->pushNull();
    for (uint32_t i = 0; i < a->size() && !holdsObjects; i++)
      holdsObjects = is_refcounted(a->elements[i].type);
    bool ok = heapSortByCalls();
    vm->pop(vm->stackTop - callBase);
    return ok;
  }
};

int64_t a_sort(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  ValueRef array(self(vm));
  SDArray *a = array.value.array;
  if (a->size() < 2)
    return return_this(vm);
  Sorter s{vm, a, ValueRef(arg_count(vm) >= 2 ? arg(vm, 2) : make_null()), arg_count(vm) >= 2, nullptr};
  if (!s.sort())
    return FAILED;
  return return_this(vm);
}

int64_t a_slice(SDVM *vm)
{
  SDArray *a = self(vm).array;
  int64_t start, end;
  SDArray *result = SDArray::create(vm->shared, 0);
  ValueRef hold(make_object(SDTYPE_ARRAY, result));
  if (slice_bounds(vm, a->size(), start, end))
  {
    result->elements.setCapacity(uint32_t(end - start));
    for (int64_t i = start; i < end; i++)
      result->append(a->elements[uint32_t(i)]);
  }
  return push(vm, hold.value);
}

int64_t a_map(SDVM *vm)
{
  ValueRef array(self(vm));
  ValueRef callback(arg(vm, 2));
  SDArray *a = array.value.array;
  uint32_t length = a->size();
  SDArray *result = SDArray::create(vm->shared, 0);
  ValueRef hold(make_object(SDTYPE_ARRAY, result));
  result->elements.setCapacity(length ? length : 4);
  int64_t n = callback_values(callback.value, false);
  ValueRef last;
  for (uint32_t i = 0; i < length; i++)
  {
    ValueRef v(element_at(a, i, last));
    tagSDObject values[3] = {v.value, make_integer(i), array.value};
    ValueRef r;
    if (!call_callback(vm, callback.value, values, n, r))
    {
      if (is_null(vm->lastError.value))
        continue;
      return FAILED;
    }
    result->append(r.value);
  }
  result->resize(result->size(), true);
  return push(vm, hold.value);
}

int64_t a_apply(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  ValueRef array(self(vm));
  ValueRef callback(arg(vm, 2));
  SDArray *a = array.value.array;
  uint32_t length = a->size();
  int64_t n = callback_values(callback.value, false);
  ValueRef last;
  for (uint32_t i = 0; i < length; i++)
  {
    ValueRef v(element_at(a, i, last));
    tagSDObject values[3] = {v.value, make_integer(i), array.value};
    ValueRef r;
    if (!call_callback(vm, callback.value, values, n, r))
      return FAILED;
    if (i < a->size())
      assign_value(a->elements[i], r.value);
  }
  return return_this(vm);
}

int64_t a_reduce(SDVM *vm)
{
  ValueRef array(self(vm));
  ValueRef callback(arg(vm, 2));
  SDArray *a = array.value.array;
  uint32_t length = a->size();
  bool have = arg_count(vm) >= 3;
  ValueRef acc(have ? arg(vm, 3) : make_null());
  ValueRef last;
  uint32_t i = 0;
  if (!have)
  {
    if (length == 0)
      return NO_RESULT;
    acc.assign(element_at(a, 0, last));
    i = 1;
  }
  int64_t n = callback_values(callback.value, true);
  for (; i < length; i++)
  {
    ValueRef v(element_at(a, i, last));
    tagSDObject values[4] = {acc.value, v.value, make_integer(i), array.value};
    ValueRef r;
    if (!call_callback(vm, callback.value, values, n, r))
      return FAILED;
    acc.assign(r.value);
  }
  return push(vm, acc.value);
}

int64_t a_filter(SDVM *vm)
{
  ValueRef array(self(vm));
  ValueRef callback(arg(vm, 2));
  SDArray *a = array.value.array;
  uint32_t length = a->size();
  SDArray *result = SDArray::create(vm->shared, 0);
  ValueRef hold(make_object(SDTYPE_ARRAY, result));
  int64_t n = callback_values(callback.value, false);
  ValueRef last;
  for (uint32_t i = 0; i < length; i++)
  {
    ValueRef v(element_at(a, i, last));
    tagSDObject values[3] = {v.value, make_integer(i), array.value};
    ValueRef r;
    if (!call_callback(vm, callback.value, values, n, r))
      return FAILED;
    if (truthy(r.value))
      result->append(v.value);
  }
  return push(vm, hold.value);
}

int64_t find_element(SDVM *vm, const tagSDObject &wanted)
{
  SDArray *a = self(vm).array;
  for (uint32_t i = 0; i < a->size(); i++)
    if (values_equal(read_through_weak(a->elements[i]), wanted))
      return i;
  return -1;
}

int64_t a_indexof(SDVM *vm)
{
  int64_t i = find_element(vm, arg(vm, 2));
  if (i < 0)
    svm_push_null(vm);
  else
    svm_push_int(vm, i);
  return RESULT;
}

int64_t a_contains(SDVM *vm)
{
  svm_push_bool(vm, find_element(vm, arg(vm, 2)) >= 0);
  return RESULT;
}

const char *const TOTABLE_PAIRS = "totable() expected array of pairs [[key, value], ...], size of the each pair array must be "
                                  "exactly 2 elements";
const char *const TOTABLE_ANY = "totable() expected array of pairs [[key, value], ...] or array of simple types [\"key1\", "
                                "\"key2\", ...]";

bool is_simple_key(const tagSDObject &v)
{
  return v.type == SDTYPE_NULL || v.type == SDTYPE_BOOL || v.type == SDTYPE_INTEGER || v.type == SDTYPE_FLOAT ||
         v.type == SDTYPE_STRING;
}

int64_t a_totable(SDVM *vm)
{
  SDArray *a = self(vm).array;
  SDTable *t = SDTable::create(vm->shared, a->size());
  ValueRef hold(make_table_value(t));
  bool pairs = a->size() > 0 && read_through_weak(a->elements[0]).type == SDTYPE_ARRAY;
  for (uint32_t i = 0; i < a->size(); i++)
  {
    const tagSDObject &e = read_through_weak(a->elements[i]);
    if (pairs)
    {
      if (e.type != SDTYPE_ARRAY)
        return svm_raise_error(vm, TOTABLE_ANY);
      if (e.array->size() != 2)
        return svm_raise_error(vm, TOTABLE_PAIRS);
      t->newSlot(read_through_weak(e.array->elements[0]), read_through_weak(e.array->elements[1]));
    }
    else
    {
      if (!is_simple_key(e))
        return svm_raise_error(vm, TOTABLE_ANY);
      t->newSlot(e, e);
    }
  }
  return push(vm, hold.value);
}

int64_t a_replace(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  SDArray *a = self(vm).array;
  ValueRef other(arg(vm, 2));
  a->elements.copyFrom(other.value.array->elements);
  a->resize(a->size(), true);
  return return_this(vm);
}

int64_t a_hasindex(SDVM *vm)
{
  int64_t i = 0;
  number_arg(arg(vm, 2), i);
  svm_push_bool(vm, i >= 0 && uint64_t(i) < self(vm).array->size());
  return RESULT;
}
} // namespace

// ---------------------------------------------------------------------------
// Shared helpers and methods

bool refuse_frozen(SDVM *vm)
{
  if (!(arg(vm, 1).flags & SDOBJ_FLAG_IMMUTABLE))
    return false;
  svm_raise_error(vm, "Cannot modify immutable object");
  return true;
}

bool number_arg(const tagSDObject &v, int64_t &out)
{
  if (v.type == SDTYPE_INTEGER)
    out = v.integer;
  else if (v.type == SDTYPE_FLOAT)
    out = svm_float_to_int(float_value(v));
  else
    return false;
  return true;
}

int64_t callback_values(const tagSDObject &callback, bool reduce)
{
  int64_t p;
  if (callback.type == SDTYPE_CLOSURE)
    p = callback.closure->proto->parameterCount;
  else if (callback.type == SDTYPE_NATIVECLOSURE && callback.nativeClosure->paramCheck > 0)
    p = callback.nativeClosure->paramCheck;
  else
    p = reduce ? 5 : 4;
  int64_t lo = reduce ? 2 : 1, hi = reduce ? 4 : 3;
  int64_t n = p - 1;
  return n < lo ? lo : n > hi ? hi : n;
}

bool call_callback(SDVM *vm, const tagSDObject &callback, const tagSDObject *values, int64_t count, ValueRef &result)
{
  svm_reserve_stack(vm, count + 3);
  svm_push_handle(vm, &callback);
  svm_push_null(vm);
  for (int64_t i = 0; i < count; i++)
    svm_push_handle(vm, &values[i]);
  if (svm_call_closure(vm, count + 1, true, true) != 0)
  {
    svm_pop(vm, 1);
    return false;
  }
  result.assign(*vm->top());
  svm_pop(vm, 2);
  return true;
}

int64_t array_constructor(SDVM *vm)
{
  int64_t size = 0;
  number_arg(arg(vm, 2), size);
  if (size < 0)
    return svm_raise_error(vm, "array size must be non-negative");
  if (size > int64_t(INT32_MAX))
    return svm_raise_error(vm, "array size too big");
  SDArray *a = SDArray::create(vm->shared, uint32_t(size));
  ValueRef hold(make_object(SDTYPE_ARRAY, a));
  if (arg_count(vm) >= 3)
  {
    const tagSDObject &fill = arg(vm, 3);
    for (uint32_t i = 0; i < a->size(); i++)
      assign_value(a->elements[i], fill);
  }
  return push(vm, hold.value);
}

bool slice_bounds(SDVM *vm, int64_t length, int64_t &start, int64_t &end)
{
  start = 0;
  end = length;
  if (arg_count(vm) >= 2)
    number_arg(arg(vm, 2), start);
  if (arg_count(vm) >= 3)
    number_arg(arg(vm, 3), end);
  if (start < 0)
    start += length;
  if (end < 0)
    end += length;
  start = start < 0 ? 0 : start > length ? length : start;
  end = end < 0 ? 0 : end > length ? length : end;
  return length > 0 && start < end;
}

int64_t m_len(SDVM *vm)
{
  int64_t n = svm_get_size(vm, 1);
  if (n < 0)
    return FAILED;
  svm_push_int(vm, n);
  return RESULT;
}

int64_t m_weakref(SDVM *vm)
{
  svm_create_weak_ref(vm, 1);
  return RESULT;
}

int64_t m_tostring(SDVM *vm)
{
  return svm_push_as_string(vm, 1) == 0 ? RESULT : FAILED;
}

int64_t m_clone(SDVM *vm)
{
  if (svm_push_clone(vm, 1) != 0)
    return FAILED;
  vm->top()->flags &= ~SDOBJ_FLAG_IMMUTABLE;
  return RESULT;
}

int64_t m_is_frozen(SDVM *vm)
{
  svm_push_bool(vm, (arg(vm, 1).flags & SDOBJ_FLAG_IMMUTABLE) != 0);
  return RESULT;
}

int64_t m_rawget(SDVM *vm)
{
  svm_push_copy(vm, 2);
  if (svm_get_slot_raw(vm, 1) != 0)
    return svm_raise_error(vm, "the index doesn't exist");
  return RESULT;
}

int64_t m_rawset(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  svm_push_copy(vm, 2);
  svm_push_copy(vm, 3);
  if (svm_set_slot_raw(vm, 1) != 0)
    return FAILED;
  return return_this(vm);
}

int64_t m_rawin(SDVM *vm)
{
  svm_push_copy(vm, 2);
  bool found = svm_get_slot_raw(vm, 1) == 0;
  if (found)
    svm_pop(vm, 1);
  svm_push_bool(vm, found);
  return RESULT;
}

int64_t m_hasindex(SDVM *vm)
{
  if (!is_slot_source(self(vm).type))
    return svm_raise_error(vm, "hasindex not supported for this type");
  return m_rawin(vm);
}

int64_t m_update(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  for (int64_t i = 2; i <= arg_count(vm); i++)
  {
    if (!is_slot_source(arg(vm, i).type))
    {
      svm_raise_param_type_error(vm, i - 1, SLOT_SOURCE_MASK, arg(vm, i).type);
      return FAILED;
    }
    svm_push_copy(vm, 1);
    if (!copy_slots_into_top(vm, i))
      return FAILED;
    svm_pop(vm, 1);
  }
  return return_this(vm);
}

int64_t m_merge(SDVM *vm)
{
  const tagSDObject &t = self(vm);
  if (t.type == SDTYPE_CLASS)
  {
    if (svm_create_class(vm, false) != 0)
      return FAILED;
  }
  else if (t.type == SDTYPE_TABLE)
    svm_create_table_sized(vm, t.table->usedCount);
  else
    return svm_raise_error(vm, "merge() only works on tables and classes");
  int64_t n = arg_count(vm) - 1; // the new target is on the top now
  for (int64_t i = 1; i <= n; i++)
  {
    if (!is_slot_source(arg(vm, i).type))
    {
      svm_raise_param_type_error(vm, i - 1, SLOT_SOURCE_MASK, arg(vm, i).type);
      return FAILED;
    }
    if (!copy_slots_into_top(vm, i))
      return FAILED;
  }
  return RESULT;
}

int64_t m_swap(SDVM *vm)
{
  if (refuse_frozen(vm))
    return FAILED;
  const tagSDObject &t = self(vm);
  if (t.type == SDTYPE_TABLE)
  {
    ValueRef a, b;
    tagSDObject va, vb;
    if (!t.table->get(arg(vm, 2), va) || !t.table->get(arg(vm, 3), vb))
      return svm_raise_error(vm, "the index doesn't exist");
    a.assign(va);
    b.assign(vb);
    t.table->set(arg(vm, 2), b.value);
    t.table->set(arg(vm, 3), a.value);
    return return_this(vm);
  }
  if (t.type == SDTYPE_INSTANCE)
  {
    ValueRef a, b;
    tagSDObject va, vb;
    if (!t.instance->getMember(arg(vm, 2), va) || !t.instance->getMember(arg(vm, 3), vb))
      return svm_raise_error(vm, "the index doesn't exist");
    a.assign(va);
    b.assign(vb);
    ValueRef obj(t), k2(arg(vm, 2)), k3(arg(vm, 3));
    if (!vm->set(obj.value, k2.value, b.value) || !vm->set(obj.value, k3.value, a.value))
      return FAILED;
    return return_this(vm);
  }
  if (t.type == SDTYPE_ARRAY)
  {
    int64_t i = 0, j = 0;
    if (!number_arg(arg(vm, 2), i) || !number_arg(arg(vm, 3), j))
      return svm_raise_error(vm, "invalid index type for an array");
    // The full index value: narrowing to 32 bits would let 2^32 address element 0.
    int64_t n = t.array->size();
    if (i < 0)
      i += n;
    if (j < 0)
      j += n;
    if (i < 0 || i >= n || j < 0 || j >= n)
      return svm_raise_error(vm, "index is out of range");
    tagSDObject tmp = t.array->elements[uint32_t(i)];
    t.array->elements[uint32_t(i)] = t.array->elements[uint32_t(j)];
    t.array->elements[uint32_t(j)] = tmp;
    return return_this(vm);
  }
  return svm_raise_error(vm, "swap works only on array/table/instance");
}

int64_t m_getfuncinfos(SDVM *vm)
{
  const tagSDObject &t = self(vm);
  if (t.type == SDTYPE_TABLE)
  {
    SDTable *d = t.table->delegate;
    tagSDObject call;
    if (!d || !d->get(*vm->shared->metamethodName(MM_CALL), call) || !push_function_info(vm, call))
      svm_push_null(vm);
    return RESULT;
  }
  if (!push_function_info(vm, t))
    svm_push_null(vm);
  return RESULT;
}

const NativeRegistration TABLE_METHODS[] = {
    {"constructor", t_constructor, 1, nullptr, nullptr, false, false},
    {"len", m_len, 1, "t", nullptr, true, false},
    {"rawget", m_rawget, 2, "t", nullptr, true, false},
    {"rawset", m_rawset, 3, "t", nullptr, false, false},
    {"rawdelete", t_rawdelete, 2, "t", nullptr, false, false},
    {"rawin", m_rawin, 2, "t", nullptr, true, false},
    {"weakref", m_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", m_tostring, 1, ".", nullptr, false, false},
    {"clear", m_clear, 1, ".", nullptr, false, false},
    {"map", t_map, 2, "tc", nullptr, false, false},
    {"filter", t_filter, 2, "tc", nullptr, false, false},
    {"reduce", t_reduce, -2, "tc", nullptr, false, false},
    {"getfuncinfos", m_getfuncinfos, 1, "t", nullptr, false, false},
    {"each", m_each, 2, "tc", nullptr, false, false},
    {"findindex", m_findindex, 2, "tc", nullptr, true, false},
    {"findvalue", m_findvalue, -2, "tc.", nullptr, true, false},
    {"keys", t_keys, 1, "t", nullptr, true, false},
    {"values", t_values, 1, "t", nullptr, true, false},
    {"__update", m_update, -2, "t|yt|y|x", nullptr, false, false},
    {"__merge", m_merge, -2, "t|yt|y|x", nullptr, true, false},
    {"topairs", t_topairs, 1, "t", nullptr, false, false},
    {"replace_with", t_replace_with, 2, "tt", nullptr, false, false},
    {"hasindex", m_hasindex, 2, "t.", nullptr, true, false},
    {"hasvalue", t_hasvalue, 2, "t.", nullptr, true, false},
    {"clone", m_clone, 1, ".", nullptr, false, false},
    {"is_frozen", m_is_frozen, 1, ".", nullptr, false, false},
    {"swap", m_swap, 3, "t..", nullptr, false, false},
    {}};

const NativeRegistration ARRAY_METHODS[] = {
    {"constructor", array_constructor, -2, ".n.", nullptr, false, false},
    {"len", m_len, 1, "a", nullptr, true, false},
    {"append", a_append, -2, "a", nullptr, false, false},
    {"extend", a_extend, -2, "aaaaaaaa", nullptr, false, false},
    {"pop", a_pop, 1, "a", nullptr, false, false},
    {"top", a_top, 1, "a", nullptr, false, false},
    {"insert", a_insert, 3, "an", nullptr, false, false},
    {"remove", a_remove, 2, "an", nullptr, false, false},
    {"resize", a_resize, -2, "an", nullptr, false, false},
    {"reverse", a_reverse, 1, "a", nullptr, false, false},
    {"sort", a_sort, -1, "ac", nullptr, false, false},
    {"slice", a_slice, -1, "ann", nullptr, false, false},
    {"weakref", m_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", m_tostring, 1, ".", nullptr, false, false},
    {"clear", m_clear, 1, ".", nullptr, false, false},
    {"map", a_map, 2, "ac", nullptr, false, false},
    {"apply", a_apply, 2, "ac", nullptr, false, false},
    {"reduce", a_reduce, -2, "ac.", nullptr, false, false},
    {"filter", a_filter, 2, "ac", nullptr, false, false},
    {"indexof", a_indexof, 2, "a.", nullptr, true, false},
    {"contains", a_contains, 2, "a.", nullptr, false, false},
    {"each", m_each, 2, "ac", nullptr, false, false},
    {"findindex", m_findindex, 2, "ac", nullptr, true, false},
    {"findvalue", m_findvalue, -2, "ac.", nullptr, true, false},
    {"totable", a_totable, 1, "a", nullptr, true, false},
    {"replace", a_replace, 2, "aa", nullptr, false, false},
    {"replace_with", a_replace, 2, "aa", nullptr, false, false},
    {"hasindex", a_hasindex, 2, "an", nullptr, true, false},
    {"hasvalue", a_contains, 2, "a.", nullptr, true, false},
    {"clone", m_clone, 1, ".", nullptr, false, false},
    {"is_frozen", m_is_frozen, 1, ".", nullptr, false, false},
    {"swap", m_swap, 3, "ann", nullptr, false, false},
    {}};
} // namespace baselib
