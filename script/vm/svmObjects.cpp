// Embedding interface: creating objects, slots, delegates, class members, arrays, the
// global tables, functions' names, free variables and locals, and freezing.
#include "script/vm/svmApi.h"
#include "script/vm/svmInternal.h"

namespace
{
// Exit step handed to forEachStep by svm_iterate_next, which recognises the end of the iteration
// by finding the same number in step afterwards.
constexpr int ITERATE_EXIT = 666;
// Native closures keep values but no names for their free variables here, so
// svm_push_free_variable returns this fixed text for a native variable; a null result there means
// the index was out of range.
const char *const NATIVE_FREE_VAR_NAME = "@NATIVE";

tagSDObject &slot_at(SDVM *vm, int64_t index)
{
  return svm_slot(vm, index);
}

// Room is requested before the push, with the API function's name passed along as the operation.
// Functions that push back a value read from the stack, such as svm_freeze and
// svm_create_weak_ref, hand in a local copy rather than a reference to the slot.
void push_value(SDVM *vm, const tagSDObject &v, const char *operation)
{
  svm_stack_room(vm, operation);
  vm->push(v);
}

// These are the types on which the immutable flag has a meaning. The flag sits in the value's own
// flags, not in the object it points to, so two values naming one object can differ in it.
bool is_freezable(uint32_t type)
{
  return type == SDTYPE_ARRAY || type == SDTYPE_CLASS || type == SDTYPE_TABLE || type == SDTYPE_USERDATA ||
         type == SDTYPE_INSTANCE;
}

bool is_function_type(uint32_t type)
{
  return type == SDTYPE_CLOSURE || type == SDTYPE_NATIVECLOSURE;
}

const char NOT_ENOUGH_PARAMS[] = "not enough params in the stack";

// Counts the values between the current frame's base and the top of the stack, so values of
// calling frames are not included.
int64_t frame_count_in_frame(SDVM *vm)
{
  return vm->stackTop - vm->stackBase;
}

// The array at an index, or null after raising the wrong-argument-type message.
SDArray *array_at(SDVM *vm, int64_t index)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_ARRAY)
  {
    svm_raise_wrong_type(vm, "array", v);
    return nullptr;
  }
  return v.array;
}

// The array at the index of a frame holding at least `needed` values (the array and
// any value the call takes from the top); null with the error raised otherwise.
SDArray *array_on_stack(SDVM *vm, int64_t index, int64_t needed)
{
  // The count is checked before the slot is read, so a frame that is too short gives the parameter
  // message instead of a type error about an unrelated value.
  if (frame_count_in_frame(vm) < needed)
  {
    svm_raise_error(vm, NOT_ENOUGH_PARAMS);
    return nullptr;
  }
  return array_at(vm, index);
}

// Array elements keep their references as they move.
void reverse_elements(SDArray *a)
{
  uint32_t n = a->size();
  // Stopping at n / 2 keeps pairs from being swapped back. With 5 elements, 0 swaps with 4 and 1
  // with 3, while element 2 stays; an empty or one-element array is left alone.
  for (uint32_t i = 0; i < n / 2; i++)
  {
    tagSDObject t = a->elements[i];
    a->elements[i] = a->elements[n - 1 - i];
    a->elements[n - 1 - i] = t;
  }
}

// Unpacks an entry of a class's member table: the low 32 bits carry a field flag and an index. A
// clear flag means a method. A value that is not an integer gives false and leaves out unwritten.
bool decode_member(const tagSDObject &handle, MemberHandle *out)
{
  if (handle.type != SDTYPE_INTEGER)
    return false;
  uint32_t h = uint32_t(handle.raw);
  out->is_method = (h & SDClass::MEMBER_FIELD) ? 0 : 1;
  out->index = h & SDClass::MEMBER_INDEX_MASK;
  return true;
}
} // namespace

// ---------------------------------------------------------------------------
// Create and push

void svm_create_table(SDVM *vm)
{
  push_value(vm, make_table_value(SDTable::create(vm->shared, 0)), "svm_create_table");
}

void svm_create_table_sized(SDVM *vm, int64_t capacity)
{
  push_value(vm, make_table_value(SDTable::create(vm->shared, capacity)), "svm_create_table_sized");
}

void svm_create_array(SDVM *vm, int32_t size)
{
  // A negative size is treated as zero, so -5 creates an empty array instead of wrapping to a huge
  // unsigned count.
  push_value(vm, make_object(SDTYPE_ARRAY, SDArray::create(vm->shared, uint32_t(size < 0 ? 0 : size))),
             "svm_create_array");
}

int64_t svm_create_class(SDVM *vm, bool hasBase)
{
  // Holds the base class across the popTop below, which gives up the stack's reference before
  // SDClass::create uses the pointer. With a wrong base type the value stays on the stack; if
  // creation itself fails, the base has already been popped.
  ValueRef base;
  if (hasBase)
  {
    if (vm->top()->type != SDTYPE_CLASS)
      return svm_raise_error(vm, "invalid base type");
    base.assign(*vm->top());
    vm->popTop();
  }
  SDClass *cls = SDClass::create(vm->shared, vm, hasBase ? base.value.klass : nullptr);
  if (!cls)
    return -1;
  push_value(vm, make_object(SDTYPE_CLASS, cls), "svm_create_class");
  return 0;
}

int64_t svm_create_instance(SDVM *vm, int64_t index)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_CLASS)
    return svm_raise_wrong_type(vm, "class", v);
  // The class is held separately while the instance is being created, so the creation does not
  // depend on the stack slot that v refers to.
  ValueRef cls(v);
  SDInstance *inst = SDInstance::create(cls.value.klass, vm);
  if (!inst)
    return -1;
  push_value(vm, make_object(SDTYPE_INSTANCE, inst), "svm_create_instance");
  return 0;
}

// Expects the class just below the top and the value on top, and leaves both in place. The result
// is 1 or 0, or the error result when the lower value is not a class.
int64_t svm_check_instance_of(SDVM *vm)
{
  const tagSDObject &cls = *vm->stackFromTop(-2);
  const tagSDObject &v = *vm->top();
  if (cls.type != SDTYPE_CLASS)
    return svm_raise_error(vm, "invalid param type");
  // A class for a built-in type is matched by type tag, since such values are not instances. The
  // closure class also accepts native closures: with t equal to SDTYPE_CLOSURE, a native closure
  // gives 1.
  if (cls.klass->builtIn)
  {
    uint32_t t = cls.klass->builtInType;
    if (v.type == t || (t == SDTYPE_CLOSURE && v.type == SDTYPE_NATIVECLOSURE))
      return 1;
    return 0;
  }
  return v.type == SDTYPE_INSTANCE && v.instance->instanceOf(cls.klass) ? 1 : 0;
}

void svm_create_weak_ref(SDVM *vm, int64_t index)
{
  tagSDObject v = slot_at(vm, index);
  // Values without a reference count cannot have a weak reference, so they are pushed unchanged.
  // The caller may therefore find an integer on top, not a weakref.
  if (!is_refcounted(v.type))
  {
    push_value(vm, v, "svm_create_weak_ref");
    return;
  }
  SDWeakRef *w = v.refCounted->getWeakRef(vm->shared->heap, v.type, v.flags);
  push_value(vm, make_object(SDTYPE_WEAKREF, w), "svm_create_weak_ref");
}

int64_t svm_push_weak_ref_value(SDVM *vm, int64_t index)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_WEAKREF)
    return svm_raise_error(vm, "the object must be a weakref");
  // The target is copied out first, so the push does not read through the stack reference v.
  tagSDObject target = v.weakRef->obj;
  push_value(vm, target, "svm_push_weak_ref_value");
  return 0;
}

// ---------------------------------------------------------------------------
// Functions

int64_t svm_push_closure_name(SDVM *vm, int64_t index)
{
  const tagSDObject &v = slot_at(vm, index);
  tagSDObject name;
  if (v.type == SDTYPE_CLOSURE)
    name = v.closure->proto->name.value;
  else if (v.type == SDTYPE_NATIVECLOSURE)
    name = v.nativeClosure->name.value;
  else
    return svm_raise_error(vm, "the target is not a closure");
  push_value(vm, name, "svm_push_closure_name");
  return 0;
}

// Pushes the n-th captured value and returns its name. A negative or too large n, or a target that
// is not a function, returns null with nothing pushed and no error raised.
const char *svm_push_free_variable(SDVM *vm, int64_t index, int64_t n)
{
  const tagSDObject &v = slot_at(vm, index);
  if (n < 0)
    return nullptr;
  if (v.type == SDTYPE_CLOSURE)
  {
    SDClosure *c = v.closure;
    if (uint64_t(n) >= c->outerCount)
      return nullptr;
    const tagSDObject &cell = c->outerValues[n];
    // A cell of type SDTYPE_OUTER is an indirection and the current value is behind valuePtr; any
    // other cell holds the value directly.
    tagSDObject value = cell.type == SDTYPE_OUTER ? *cell.outer->valuePtr : cell;
    // Names live in the shared prototype and values in the closure, so outerVarInfos and
    // outerValues must keep the same order.
    const tagSDObject &name = c->proto->outerVarInfos[n].name;
    push_value(vm, value, "svm_push_free_variable");
    return name.type == SDTYPE_STRING ? name.string->chars : nullptr;
  }
  if (v.type == SDTYPE_NATIVECLOSURE)
  {
    SDNativeClosure *c = v.nativeClosure;
    if (uint64_t(n) >= c->freeVarCount)
      return nullptr;
    push_value(vm, c->freeVars[n], "svm_push_free_variable");
    return NATIVE_FREE_VAR_NAME;
  }
  return nullptr;
}

int64_t svm_set_free_variable(SDVM *vm, int64_t index, int64_t n)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type == SDTYPE_CLOSURE)
  {
    SDClosure *c = v.closure;
    if (n < 0 || uint64_t(n) >= c->outerCount)
      return svm_raise_error(vm, "invalid free var index");
    tagSDObject &cell = c->outerValues[n];
    // For an outer cell the write goes through valuePtr, so whatever else reads that variable sees
    // the new value. Replacing the cell itself would cut this closure off from the shared
    // variable.
    assign_value(cell.type == SDTYPE_OUTER ? *cell.outer->valuePtr : cell, *vm->top());
  }
  else if (v.type == SDTYPE_NATIVECLOSURE)
  {
    SDNativeClosure *c = v.nativeClosure;
    if (n < 0 || uint64_t(n) >= c->freeVarCount)
      return svm_raise_error(vm, "invalid free var index");
    // The notice to the shared state goes out before the free variable changes, because a native
    // closure's member reader depends on what its free variables hold.
    vm->shared->accessorsChanged();
    assign_value(c->freeVars[n], *vm->top());
    // A member reader looks in the member table that is the first free variable: without
    // one the call can no longer be skipped (see answersMemberReads).
    if (!c->answersMemberReads())
      c->memberReader = nullptr;
  }
  else
    return svm_raise_type_error(vm, v.type);
  // The new value is popped on success; the error returns above leave it on the stack.
  vm->popTop();
  return 0;
}

int64_t svm_push_callee(SDVM *vm)
{
  // The wanted closure is one frame below the running one, so two frames are needed. With
  // frameCount 3 it is taken from frames[1].
  if (vm->frameCount < 2)
    return svm_raise_error(vm, "no closure in the calls stack");
  tagSDObject f = vm->frames[vm->frameCount - 2].closure;
  push_value(vm, f, "svm_push_callee");
  return 0;
}

// Level 0 is the running frame and higher levels go towards its callers. Numbering starts with the
// closure's captured variables and continues with the locals live at the frame's current
// instruction. Bad levels, native frames and unknown locals give null with nothing pushed.
const char *svm_push_local(SDVM *vm, int64_t level, int64_t n)
{
  if (level < 0 || level >= vm->frameCount || n < 0)
    return nullptr;
  int64_t fi = vm->frameCount - 1 - level;
  // prevStackBase is stored as a distance, so an older frame's base is found by subtracting the
  // distances of the frames above it. With stackBase 30, and distances 10 and 12 in frames 2 and
  // 1, frame 0 starts at 30 - 10 - 12 = 8.
  int64_t base = vm->stackBase;
  for (int64_t i = vm->frameCount - 1; i > fi; i--)
    base -= vm->frames[i].prevStackBase;
  const CallFrame &f = vm->frames[fi];
  if (f.closure.type != SDTYPE_CLOSURE)
    return nullptr;
  SDClosure *c = f.closure.closure;
  if (uint64_t(n) < c->outerCount)
  {
    const tagSDObject &cell = c->outerValues[n];
    tagSDObject value = cell.type == SDTYPE_OUTER ? *cell.outer->valuePtr : cell;
    const tagSDObject &name = c->proto->outerVarInfos[n].name;
    push_value(vm, value, "svm_push_local");
    return name.type == SDTYPE_STRING ? name.string->chars : nullptr;
  }
  const SDFunctionProto *p = c->proto;
  // Instruction offset within the prototype, which decides the locals that are in scope. A frame
  // without an instruction pointer counts as standing at offset 0.
  uint32_t op = f.ip ? uint32_t(f.ip - p->instructions) : 0;
  // A calling frame points past the instruction that made the call, which may be the
  // last one of a local's scope; the frame the error handler reports on points at the
  // failing instruction instead.
  bool calling = fi < vm->frameCount - 1 && fi != vm->failingFrameIndex && op > 0;
  // The captured variables have used up the first numbers, so they are subtracted here: with
  // outerCount 2, n = 3 asks for local 1.
  const LocalVarInfo *info = p->findLocal(uint32_t(n - c->outerCount), op, calling);
  if (!info)
    return nullptr;
  // A local's register is relative to its own frame's base, so the base computed above is needed
  // rather than vm->stackBase. Base 8 and register 3 read stack entry 11.
  tagSDObject value = vm->stack.data[base + info->reg];
  push_value(vm, value, "svm_push_local");
  return info->name.type == SDTYPE_STRING ? info->name.string->chars : nullptr;
}

// Replaces the environment on top of the stack with a clone of the function bound to it. The
// original function keeps the environment it had, and error returns leave the stack as it was.
int64_t svm_bind_environment(SDVM *vm, int64_t index)
{
  const tagSDObject &f = slot_at(vm, index);
  if (!is_function_type(f.type))
    return svm_raise_error(vm, "the target is not a closure");
  const tagSDObject &env = *vm->top();
  if (env.type != SDTYPE_ARRAY && env.type != SDTYPE_CLASS && env.type != SDTYPE_TABLE && env.type != SDTYPE_INSTANCE)
    return svm_raise_error(vm, "invalid environment");
  SDWeakRef *weak = env.refCounted->getWeakRef(vm->shared->heap, env.type, env.flags);
  // Keeps the weak reference alive until the clone has taken it in setEnv. The closure refers to
  // its environment weakly, so binding does not keep the environment itself alive.
  ValueRef weakHold(make_object(SDTYPE_WEAKREF, weak));
  ValueRef copy;
  if (f.type == SDTYPE_CLOSURE)
  {
    SDClosure *c = f.closure->clone();
    copy.assign(make_object(SDTYPE_CLOSURE, c));
    c->setEnv(weak);
  }
  else
  {
    SDNativeClosure *c = f.nativeClosure->clone();
    copy.assign(make_object(SDTYPE_NATIVECLOSURE, c));
    c->setEnv(weak);
  }
  // The pop frees the slot the push then uses, so no extra stack room has to be requested.
  vm->popTop();
  vm->push(copy.value);
  return 0;
}

// ---------------------------------------------------------------------------
// Slots

int64_t svm_create_slot(SDVM *vm, int64_t index, bool isStatic)
{
  // Container, key and value must all be in the frame, since the key and value are read from the
  // top without a further check.
  if (frame_count_in_frame(vm) < 3)
    return svm_raise_error(vm, NOT_ENOUGH_PARAMS);
  ValueRef obj(slot_at(vm, index));
  if (obj.value.type != SDTYPE_TABLE && obj.value.type != SDTYPE_CLASS)
  {
    vm->raiseErrorFmt("cannot add slot to '%s'", svm_get_type_name(obj.value.type));
    return -1;
  }
  ValueRef key(*vm->stackFromTop(-2));
  ValueRef value(*vm->top());
  // A failure here returns with the key and value still on the stack; success removes both.
  if (!vm->newSlot(obj.value, key.value, value.value, isStatic))
    return -1;
  vm->pop(2);
  return 0;
}

int64_t svm_create_member(SDVM *vm, int64_t index, bool isStatic)
{
  ValueRef obj(slot_at(vm, index));
  if (obj.value.type != SDTYPE_CLASS)
    return svm_raise_error(vm, "new member only works with classes");
  ValueRef key(*vm->stackFromTop(-2));
  ValueRef value(*vm->top());
  bool ok = vm->newSlot(obj.value, key.value, value.value, isStatic);
  // Unlike svm_create_slot, this removes the key and value whether or not newSlot succeeded. The
  // type check above returns before that and leaves them.
  vm->pop(2);
  return ok ? 0 : -1;
}

int64_t svm_set_slot(SDVM *vm, int64_t index)
{
  // Object, key and value are held by their own references, so they stay usable during vm->set
  // whatever happens to the stack slots. The two operands are popped only when the set succeeds.
  ValueRef obj(slot_at(vm, index));
  ValueRef key(*vm->stackFromTop(-2));
  ValueRef value(*vm->top());
  if (!vm->set(obj.value, key.value, value.value))
    return -1;
  vm->pop(2);
  return 0;
}

int64_t svm_set_slot_raw(SDVM *vm, int64_t index)
{
  ValueRef obj(slot_at(vm, index));
  ValueRef key(*vm->stackFromTop(-2));
  ValueRef value(*vm->top());
  const tagSDObject &o = obj.value;
  // The table, class and instance branches write straight to the object and pass no flags along,
  // so immutability must be checked here, on the value that was used to reach it.
  if (is_freezable(o.type) && (o.flags & SDOBJ_FLAG_IMMUTABLE))
  {
    vm->raiseErrorFmt("trying to modify immutable '%s'", svm_get_type_name(o.type));
    return -1;
  }
  switch (o.type)
  {
  // Arrays have no direct path here: they go through vm->set, and its failure is reported as an
  // index error.
  case SDTYPE_ARRAY:
    if (!vm->set(o, key.value, value.value))
    {
      vm->raiseIndexError(key.value);
      return -1;
    }
    break;
  case SDTYPE_CLASS:
    o.klass->newSlot(vm->shared, key.value, value.value, false);
    break;
  case SDTYPE_TABLE:
    o.table->newSlot(key.value, value.value);
    break;
  case SDTYPE_INSTANCE:
  {
    SDInstance *inst = o.instance;
    tagSDObject handle;
    // The member table decides whether the key exists and whether it is a field. Methods are
    // refused because their index counts into the class's methods, and using it on inst->values
    // would hit an unrelated field.
    if (!inst->klass->members || !inst->klass->members->get(key.value, handle) ||
        !(uint32_t(handle.raw) & SDClass::MEMBER_FIELD))
    {
      vm->raiseIndexError(key.value);
      return -1;
    }
    assign_value(inst->values[uint32_t(handle.raw) & SDClass::MEMBER_INDEX_MASK], value.value);
    break;
  }
  default:
    // An unsupported type still consumes the key and value, whereas the immutable and index errors
    // above leave them on the stack.
    vm->pop(2);
    return svm_raise_error(vm, "rawset works only on array/table/class and instance");
  }
  vm->pop(2);
  return 0;
}

int64_t svm_get_slot(SDVM *vm, int64_t index)
{
  ValueRef obj(slot_at(vm, index));
  ValueRef key(*vm->top());
  ValueRef result;
  // Any result other than GET_FOUND counts as failure and pops the key. On success the value
  // overwrites the key, so the stack height is unchanged.
  if (vm->get(obj.value, key.value, result.value, 0) != GET_FOUND)
  {
    vm->popTop();
    return -1;
  }
  assign_value(*vm->top(), result.value);
  return 0;
}

int64_t svm_get_slot_raw(SDVM *vm, int64_t index)
{
  ValueRef obj(slot_at(vm, index));
  // The key is read in place and its slot stays untouched until the result replaces it at the end.
  // A failed lookup pops it and returns -1 without raising an error here.
  const tagSDObject &key = *vm->top();
  tagSDObject found = make_null();
  bool ok = false;
  switch (obj.value.type)
  {
  case SDTYPE_ARRAY:
  {
    int64_t i = 0;
    if (key.type == SDTYPE_INTEGER)
      i = key.integer, ok = true;
    else if (key.type == SDTYPE_FLOAT)
      i = svm_float_to_int(float_value(key)), ok = true;
    // The sign is tested before the unsigned cast, and then the upper bound. For an array of 3
    // elements, 2 is accepted while 3 and -1 count as not found.
    if (ok && (i < 0 || uint64_t(i) >= obj.value.array->size()))
      ok = false;
    // An element that is a weak reference is followed to its target, so the caller receives the
    // target and not the reference.
    if (ok)
      found = read_through_weak(obj.value.array->elements[uint32_t(i)]);
    break;
  }
  case SDTYPE_TABLE:
    ok = obj.value.table->get(key, found);
    break;
  case SDTYPE_CLASS:
    ok = obj.value.klass->getMember(key, found);
    break;
  case SDTYPE_INSTANCE:
    ok = obj.value.instance->getMember(key, found);
    break;
  default:
    break;
  }
  if (!ok)
  {
    vm->popTop();
    return -1;
  }
  // found is a bare copy, so a reference is taken before the key's slot is overwritten.
  ValueRef keep(found);
  assign_value(*vm->top(), keep.value);
  return 0;
}

int64_t svm_delete_slot(SDVM *vm, int64_t index, bool pushOld)
{
  if (frame_count_in_frame(vm) < 2)
    return svm_raise_error(vm, NOT_ENOUGH_PARAMS);
  ValueRef obj(slot_at(vm, index));
  if (obj.value.type != SDTYPE_TABLE)
    return svm_raise_wrong_type(vm, "table", obj.value);
  ValueRef key(*vm->top());
  ValueRef old;
  if (!vm->deleteSlot(obj.value, key.value, old.value))
  {
    vm->popTop();
    return -1;
  }
  // With pushOld the removed value takes the key's slot, keeping the stack height; otherwise the
  // key is dropped and the stack is one shorter.
  if (pushOld)
    assign_value(*vm->top(), old.value);
  else
    vm->popTop();
  return 0;
}

int64_t svm_delete_slot_raw(SDVM *vm, int64_t index, bool pushOld)
{
  if (frame_count_in_frame(vm) < 2)
    return svm_raise_error(vm, NOT_ENOUGH_PARAMS);
  ValueRef obj(slot_at(vm, index));
  if (obj.value.type != SDTYPE_TABLE)
    return svm_raise_wrong_type(vm, "table", obj.value);
  // Removal below works on the table directly and never sees the value's flags, so a frozen table
  // has to be refused here.
  if (obj.value.flags & SDOBJ_FLAG_IMMUTABLE)
  {
    vm->raiseErrorFmt("trying to modify immutable '%s'", svm_get_type_name(obj.value.type));
    return -1;
  }
  ValueRef key(*vm->top());
  ValueRef old;
  tagSDObject found;
  // A missing key is not an error: nothing is removed, old stays as constructed and the call
  // returns 0.
  if (obj.value.table->get(key.value, found))
  {
    // The value must be held before remove, which may drop the last reference to it.
    old.assign(found);
    obj.value.table->remove(key.value);
  }
  if (pushOld)
    assign_value(*vm->top(), old.value);
  else
    vm->popTop();
  return 0;
}

int64_t svm_set_delegate(SDVM *vm, int64_t index)
{
  const tagSDObject &target = slot_at(vm, index);
  if (target.type != SDTYPE_TABLE && target.type != SDTYPE_USERDATA)
    return svm_raise_type_error(vm, target.type);
  const tagSDObject &d = *vm->top();
  if (d.type != SDTYPE_TABLE && d.type != SDTYPE_NULL)
    return svm_raise_type_error(vm, target.type);
  // Null on top is passed as a null delegate, which detaches the current one. A refused delegate
  // is reported as a cycle and stays on the stack.
  if (!target.delegable->setDelegate(d.type == SDTYPE_TABLE ? d.table : nullptr))
    return svm_raise_error(vm, "delagate cycle");
  vm->popTop();
  return 0;
}

int64_t svm_push_delegate(SDVM *vm, int64_t index)
{
  const tagSDObject &target = slot_at(vm, index);
  if (target.type != SDTYPE_TABLE && target.type != SDTYPE_USERDATA)
    return svm_raise_error(vm, "wrong type");
  // Having no delegate is a normal answer, given as null on the stack; the error is for types that
  // cannot have one.
  SDTable *d = target.delegable->delegate;
  push_value(vm, d ? make_table_value(d) : make_null(), "svm_push_delegate");
  return 0;
}

int64_t svm_push_default_delegate(SDVM *vm, uint32_t type)
{
  // These three types are ruled out before asking the VM, and a null answer for any other type
  // leads to the same error.
  bool hasOne = type != SDTYPE_USERPOINTER && type != SDTYPE_FUNCPROTO && type != SDTYPE_OUTER;
  SDClass *cls = hasOne ? vm->defaultDelegateOf(type) : nullptr;
  if (!cls)
    return svm_raise_error(vm, "the type doesn't have a default delegate");
  push_value(vm, make_object(SDTYPE_CLASS, cls), "svm_push_default_delegate");
  return 0;
}

// Expects the iterator on top of the stack and updates it in place, then pushes key and value
// above it. The caller must pop those two before the next call, or the old value would be taken
// for the iterator.
int64_t svm_iterate_next(SDVM *vm, int64_t index)
{
  ValueRef obj(slot_at(vm, index));
  if (obj.value.type == SDTYPE_GENERATOR)
    return svm_raise_error(vm, "cannot iterate a generator");
  // The slot is remembered as a position, not a pointer, so it can still be found after
  // forEachStep has run.
  int64_t iteratorSlot = vm->stackTop - 1;
  ValueRef iterator(vm->stack.data[iteratorSlot]);
  ValueRef key, value;
  int step = 0;
  if (!vm->forEachStep(obj.value, key.value, value.value, iterator.value, ITERATE_EXIT, step))
    return -1;
  // The iterator is stored before the exit test, so the slot is updated on the final step too. The
  // end then returns -1 like a failure, with no key or value pushed.
  assign_value(vm->stack.data[iteratorSlot], iterator.value);
  if (step == ITERATE_EXIT)
    return -1;
  svm_stack_room(vm, "svm_iterate_next", 2);
  vm->push(key.value);
  vm->push(value.value);
  return 0;
}

// ---------------------------------------------------------------------------
// Class members

int64_t svm_get_member_handle(SDVM *vm, int64_t index, MemberHandle *out)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_CLASS)
    return svm_raise_wrong_type(vm, "class", v);
  tagSDObject handle;
  // A class without a member table, an unknown key and an entry that does not decode share one
  // message. The key is popped only on success.
  if (!v.klass->members || !v.klass->members->get(*vm->top(), handle) || !decode_member(handle, out))
    return svm_raise_error(vm, "wrong index");
  vm->popTop();
  return 0;
}

// The index is used as given, so the handle must come from svm_get_member_handle on a class with
// the same member layout. A field reads the default from a class but the current value from an
// instance; methods come from the class either way.
int64_t svm_get_by_member_handle(SDVM *vm, int64_t index, const MemberHandle *handle)
{
  const tagSDObject &v = slot_at(vm, index);
  uint32_t i = uint32_t(handle->index);
  tagSDObject found;
  if (v.type == SDTYPE_CLASS)
    found = handle->is_method ? v.klass->methods[i] : v.klass->fieldDefaults[i];
  else if (v.type == SDTYPE_INSTANCE)
    found = handle->is_method ? v.instance->klass->methods[i] : v.instance->values[i];
  else
    return svm_raise_error(vm, "wrong type(expected class or instance)");
  push_value(vm, read_through_weak(found), "svm_get_by_member_handle");
  return 0;
}

int64_t svm_set_by_member_handle(SDVM *vm, int64_t index, const MemberHandle *handle)
{
  const tagSDObject &v = slot_at(vm, index);
  uint32_t i = uint32_t(handle->index);
  tagSDObject *place;
  if (v.type == SDTYPE_CLASS)
    place = handle->is_method ? &v.klass->methods[i] : &v.klass->fieldDefaults[i];
  else if (v.type == SDTYPE_INSTANCE)
    place = handle->is_method ? &v.instance->klass->methods[i] : &v.instance->values[i];
  else
    return svm_raise_error(vm, "wrong type(expected class or instance)");
  assign_value(*place, *vm->top());
  vm->popTop();
  return 0;
}

int64_t svm_push_base_class(SDVM *vm, int64_t index)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_CLASS)
    return svm_raise_wrong_type(vm, "class", v);
  SDClass *base = v.klass->base;
  // A class without a base pushes null and still succeeds, so a caller can walk up the chain until
  // it meets null.
  push_value(vm, base ? make_object(SDTYPE_CLASS, base) : make_null(), "svm_push_base_class");
  return 0;
}

int64_t svm_push_class_of(SDVM *vm, int64_t index)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_INSTANCE)
    return svm_raise_wrong_type(vm, "instance", v);
  push_value(vm, make_object(SDTYPE_CLASS, v.instance->klass), "svm_push_class_of");
  return 0;
}

// ---------------------------------------------------------------------------
// Arrays

int64_t svm_append_to_array(SDVM *vm, int64_t index)
{
  SDArray *a = array_on_stack(vm, index, 2);
  if (!a)
    return -1;
  a->append(*vm->top());
  vm->popTop();
  return 0;
}

int64_t svm_pop_from_array(SDVM *vm, int64_t index, bool pushIt)
{
  SDArray *a = array_on_stack(vm, index, 1);
  if (!a)
    return -1;
  if (a->size() == 0)
    return svm_raise_error(vm, "empty array");
  // The element is pushed before it is removed, so the stack already holds it when the array lets
  // go.
  if (pushIt)
    push_value(vm, a->elements[a->size() - 1], "svm_pop_from_array");
  a->pop();
  return 0;
}

int64_t svm_resize_array(SDVM *vm, int64_t index, int64_t size)
{
  SDArray *a = array_on_stack(vm, index, 1);
  if (!a)
    return -1;
  if (size < 0)
    return svm_raise_error(vm, "negative size");
  // Sizes are checked in 64 bits before narrowing: 4294967295 passes, while 4294967296 would
  // otherwise become 0 and empty the array.
  if (size > int64_t(UINT32_MAX))
    return svm_raise_error(vm, "size too big");
  a->resize(uint32_t(size), true);
  return 0;
}

int64_t svm_reverse_array(SDVM *vm, int64_t index)
{
  SDArray *a = array_on_stack(vm, index, 1);
  if (!a)
    return -1;
  reverse_elements(a);
  return 0;
}

int64_t svm_remove_from_array(SDVM *vm, int64_t index, int64_t position)
{
  SDArray *a = array_on_stack(vm, index, 1);
  if (!a)
    return -1;
  if (position < 0 || uint64_t(position) >= a->size())
    return svm_raise_error(vm, "index out of range");
  a->remove(position, true);
  return 0;
}

int64_t svm_insert_into_array(SDVM *vm, int64_t index, int64_t position)
{
  SDArray *a = array_on_stack(vm, index, 1);
  if (!a)
    return -1;
  // A position equal to the size is allowed and appends, so an array of 3 accepts 0 to 3. The
  // value is popped on this error as well as on success.
  if (position < 0 || uint64_t(position) > a->size())
  {
    vm->popTop();
    return svm_raise_error(vm, "index out of range");
  }
  ValueRef v(*vm->top());
  a->insert(uint32_t(position), v.value);
  vm->popTop();
  return 0;
}

// The shrink choice reaches tables alone; an array is resized to zero elements whatever it says.
int64_t svm_clear_container(SDVM *vm, int64_t index, bool shrink)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type == SDTYPE_ARRAY)
    v.array->resize(0, true);
  else if (v.type == SDTYPE_TABLE)
    v.table->clear(shrink);
  else
    return svm_raise_error(vm, "clear only works on table and array");
  return 0;
}

// ---------------------------------------------------------------------------
// Global tables and freezing

void svm_push_root_table(SDVM *vm)
{
  push_value(vm, vm->rootTable.value, "svm_push_root_table");
}

void svm_push_registry_table(SDVM *vm)
{
  push_value(vm, vm->shared->registry.value, "svm_push_registry_table");
}

void svm_push_const_table(SDVM *vm)
{
  push_value(vm, vm->shared->constants.value, "svm_push_const_table");
}

int64_t svm_set_root_table(SDVM *vm)
{
  const tagSDObject &t = *vm->top();
  if (t.type != SDTYPE_TABLE && t.type != SDTYPE_NULL)
    return svm_raise_error(vm, "invalid type");
  // t refers to the top slot, so it must be assigned before the pop. Null is accepted here, unlike
  // in svm_set_const_table, and the change applies to this VM.
  vm->rootTable.assign(t);
  vm->popTop();
  return 0;
}

int64_t svm_set_const_table(SDVM *vm)
{
  const tagSDObject &t = *vm->top();
  if (t.type != SDTYPE_TABLE)
    return svm_raise_error(vm, "invalid type, expected table");
  // The constants belong to the shared state, so the new table is seen by whatever VMs use that
  // state, not just this one.
  vm->shared->constants.assign(t);
  vm->popTop();
  return 0;
}

int64_t svm_freeze(SDVM *vm, int64_t index)
{
  tagSDObject v = slot_at(vm, index);
  if (!is_freezable(v.type))
  {
    vm->raiseErrorFmt("Cannot freeze %s", svm_get_type_name(v.type));
    return -1;
  }
  // v is a copy, so the flag marks the pushed value while the one at index can still be used to
  // modify the object.
  v.flags |= SDOBJ_FLAG_IMMUTABLE;
  push_value(vm, v, "svm_freeze");
  return 0;
}

int64_t svm_freeze_in_place(SDVM *vm, int64_t index)
{
  // Taken by reference so that the flag lands in the stack slot itself and nothing is pushed.
  // Other values that name the same object keep their own flags.
  tagSDObject &v = slot_at(vm, index);
  if (!is_freezable(v.type))
  {
    vm->raiseErrorFmt("Cannot freeze %s", svm_get_type_name(v.type));
    return -1;
  }
  v.flags |= SDOBJ_FLAG_IMMUTABLE;
  return 0;
}
