// Embedding interface: the value stack, pushes, reads and conversions of single values.
#include "prog/engine/log/fatal.h"
#include "script/vm/svmApi.h"
#include "script/vm/svmInternal.h"

#include <math.h>

namespace
{
constexpr float INT64_RANGE_END = 9223372036854775808.0f; // 2^63, exactly representable

tagSDObject &slot_at(SDVM *vm, int64_t index)
{
  return svm_slot(vm, index);
}

bool class_chain_has_tag(const SDClass *cls, uint64_t tag)
{
  for (; cls; cls = cls->base)
    if (cls->typeTag == tag)
      return true;
  return false;
}

int64_t handle_type_tag(const tagSDObject &v, uint64_t *out)
{
  switch (v.type)
  {
  case SDTYPE_CLASS:
    *out = v.klass->typeTag;
    return 0;
  case SDTYPE_USERDATA:
    *out = v.userData->typeTag;
    return 0;
  case SDTYPE_INSTANCE:
    *out = v.instance->klass->typeTag;
    return 0;
  default:
    return -1;
  }
}
} // namespace

void svm_stack_room(SDVM *vm, const char *operation, int64_t count)
{
  if (vm->stackTop + count > int64_t(vm->stack.count))
    ORVAN_FATAL("script stack overflow in %s: %d slots, top %d, %d more needed", operation, int(vm->stack.count),
                int(vm->stackTop), int(count));
}

int64_t svm_raise_wrong_type(SDVM *vm, const char *expected, const tagSDObject &got)
{
  ValueRef d(vm->describeValue(got));
  vm->raiseErrorFmt("wrong argument type, expected '%s' got '%.50s'", expected, d.value.string->chars);
  return -1;
}

int64_t svm_float_to_int(float f)
{
  if (isnan(f) || f >= INT64_RANGE_END || f < -INT64_RANGE_END)
    return INT64_MIN;
  return int64_t(f);
}

// ---------------------------------------------------------------------------
// Stack shape

int64_t svm_get_top(SDVM *vm)
{
  return vm->stackTop - vm->stackBase;
}

void svm_set_top(SDVM *vm, int64_t count)
{
  int64_t current = svm_get_top(vm);
  if (count < current)
  {
    vm->pop(current - count);
    return;
  }
  svm_stack_room(vm, "svm_set_top", count - current);
  while (current++ < count)
    vm->pushNull();
}

void svm_pop(SDVM *vm, int64_t n)
{
  vm->pop(n);
}

void svm_pop_top(SDVM *vm)
{
  vm->popTop();
}

void svm_remove_at(SDVM *vm, int64_t index)
{
  vm->removeAt(index);
}

int64_t svm_reserve_stack(SDVM *vm, int64_t n)
{
  int64_t needed = vm->stackTop + n;
  if (int64_t(vm->stack.count) >= needed)
    return 0;
  if (vm->metamethodNesting > 0)
    return svm_raise_error(vm, "cannot resize stack while in a metamethod");
  vm->growStack(needed);
  return 0;
}

// ---------------------------------------------------------------------------
// Push

void svm_push_null(SDVM *vm)
{
  svm_stack_room(vm, "svm_push_null");
  vm->pushNull();
}

void svm_push_string(SDVM *vm, const char *text, int64_t length)
{
  svm_stack_room(vm, "svm_push_string");
  if (!text)
  {
    vm->push(length == 0 ? make_string(vm->shared, "", 0) : make_null());
    return;
  }
  vm->push(make_string(vm->shared, text, length < 0 ? -1 : length));
}

void svm_push_int(SDVM *vm, int64_t value)
{
  svm_stack_room(vm, "svm_push_int");
  vm->push(make_integer(value));
}

void svm_push_bool(SDVM *vm, int64_t flag)
{
  svm_stack_room(vm, "svm_push_bool");
  vm->push(make_bool(flag != 0));
}

void svm_push_float(SDVM *vm, float value)
{
  svm_stack_room(vm, "svm_push_float");
  vm->push(make_float(value));
}

void svm_push_user_pointer(SDVM *vm, void *pointer)
{
  svm_stack_room(vm, "svm_push_user_pointer");
  vm->push(make_user_pointer(pointer));
}

void svm_push_thread(SDVM *vm, SDVM *thread)
{
  svm_stack_room(vm, "svm_push_thread");
  vm->push(make_object(SDTYPE_THREAD, thread));
}

void svm_push_copy(SDVM *vm, int64_t index)
{
  svm_stack_room(vm, "svm_push_copy");
  tagSDObject v = slot_at(vm, index);
  vm->push(v);
}

void svm_push_handle(SDVM *vm, const tagSDObject *handle)
{
  svm_stack_room(vm, "svm_push_handle");
  vm->push(*handle);
}

void svm_push_stack_copy_from(SDVM *destination, SDVM *source, int64_t index)
{
  svm_stack_room(destination, "svm_push_stack_copy_from");
  tagSDObject v = slot_at(source, index);
  destination->push(v);
}

void *svm_create_user_data(SDVM *vm, int64_t size)
{
  svm_stack_room(vm, "svm_create_user_data");
  SDUserData *ud = SDUserData::create(vm->shared, size);
  vm->push(make_object(SDTYPE_USERDATA, ud));
  return ud->payload();
}

// ---------------------------------------------------------------------------
// Reads

uint32_t svm_get_type(SDVM *vm, int64_t index)
{
  return slot_at(vm, index).type;
}

void svm_get_handle(SDVM *vm, int64_t index, tagSDObject *out)
{
  *out = slot_at(vm, index);
}

int64_t svm_get_int(SDVM *vm, int64_t index, int64_t *out)
{
  const tagSDObject &v = slot_at(vm, index);
  switch (v.type)
  {
  case SDTYPE_INTEGER:
    *out = v.integer;
    return 0;
  case SDTYPE_FLOAT:
    *out = svm_float_to_int(float_value(v));
    return 0;
  case SDTYPE_BOOL:
    *out = v.raw ? 1 : 0;
    return 0;
  default:
    return -1;
  }
}

int64_t svm_get_float(SDVM *vm, int64_t index, float *out)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type == SDTYPE_FLOAT)
    *out = float_value(v);
  else if (v.type == SDTYPE_INTEGER)
    *out = float(v.integer);
  else
    return -1;
  return 0;
}

int64_t svm_get_bool(SDVM *vm, int64_t index, int64_t *out)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_BOOL)
    return -1;
  *out = int64_t(v.raw);
  return 0;
}

void svm_get_truth(SDVM *vm, int64_t index, int64_t *out)
{
  const tagSDObject &v = slot_at(vm, index);
  bool negativeZero = v.type == SDTYPE_FLOAT && float_value(v) == 0.0f;
  *out = (v.raw == 0 || negativeZero) ? 0 : 1;
}

int64_t svm_get_string(SDVM *vm, int64_t index, const char **out)
{
  int64_t length;
  return svm_get_string_with_length(vm, index, out, &length);
}

int64_t svm_get_string_with_length(SDVM *vm, int64_t index, const char **out, int64_t *length)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_STRING)
    return svm_raise_wrong_type(vm, "string", v);
  *out = v.string->chars;
  *length = v.string->length;
  return 0;
}

int64_t svm_get_thread(SDVM *vm, int64_t index, SDVM **out)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_THREAD)
    return svm_raise_wrong_type(vm, "thread", v);
  *out = v.thread;
  return 0;
}

int64_t svm_get_user_pointer(SDVM *vm, int64_t index, void **out)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_USERPOINTER)
    return svm_raise_wrong_type(vm, "userpointer", v);
  *out = v.pointer;
  return 0;
}

int64_t svm_get_user_data(SDVM *vm, int64_t index, void **payload, uint64_t *typeTag)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_USERDATA)
    return svm_raise_wrong_type(vm, "userdata", v);
  *payload = v.userData->payload();
  if (typeTag)
    *typeTag = v.userData->typeTag;
  return 0;
}

int64_t svm_get_type_tag(SDVM *vm, int64_t index, uint64_t *out)
{
  return handle_type_tag(slot_at(vm, index), out);
}

int64_t svm_get_instance_pointer(SDVM *vm, int64_t index, void **out, uint64_t typeTag)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_INSTANCE)
    return svm_raise_error(vm, "the object is not a class instance");
  *out = v.instance->userPointer;
  if (typeTag && !class_chain_has_tag(v.instance->klass, typeTag))
    return svm_raise_error(vm, "invalid type tag");
  return 0;
}

int64_t svm_get_size(SDVM *vm, int64_t index)
{
  const tagSDObject &v = slot_at(vm, index);
  switch (v.type)
  {
  case SDTYPE_STRING:
    return v.string->length;
  case SDTYPE_ARRAY:
    return v.array->size();
  case SDTYPE_TABLE:
    return v.table->usedCount;
  case SDTYPE_USERDATA:
    return v.userData->storedSize;
  case SDTYPE_CLASS:
    return v.klass->userDataSize;
  case SDTYPE_INSTANCE:
    return v.instance->klass->userDataSize;
  default:
    return svm_raise_type_error(vm, v.type);
  }
}

uint64_t svm_get_hash(SDVM *vm, int64_t index)
{
  const tagSDObject &v = slot_at(vm, index);
  switch (v.type)
  {
  case SDTYPE_BOOL:
  case SDTYPE_INTEGER:
    return v.raw;
  case SDTYPE_FLOAT:
  {
    uint32_t b = uint32_t(v.raw);
    return b ^ (b >> 23);
  }
  case SDTYPE_STRING:
    return v.string->hash;
  default:
    return v.raw >> 4;
  }
}

// ---------------------------------------------------------------------------
// Conversions and comparisons

int64_t svm_push_type_of(SDVM *vm, int64_t index)
{
  ValueRef source(slot_at(vm, index));
  ValueRef result;
  if (!vm->typeOf(source.value, result.value))
    return -1;
  svm_stack_room(vm, "svm_push_type_of");
  vm->push(result.value);
  return 0;
}

int64_t svm_push_as_string(SDVM *vm, int64_t index)
{
  ValueRef source(slot_at(vm, index));
  ValueRef result;
  if (!vm->toString(source.value, result.value))
    return -1;
  svm_stack_room(vm, "svm_push_as_string");
  vm->push(result.value);
  return 0;
}

int64_t svm_push_clone(SDVM *vm, int64_t index)
{
  ValueRef source(slot_at(vm, index));
  svm_stack_room(vm, "svm_push_clone");
  vm->pushNull();
  ValueRef result;
  if (!vm->clone(source.value, result.value))
  {
    vm->popTop();
    return -1;
  }
  assign_value(*vm->top(), result.value);
  return 0;
}

int64_t svm_compare_top(SDVM *vm)
{
  ValueRef top(*vm->top());
  ValueRef below(*vm->stackFromTop(-2));
  int64_t out = 0;
  if (!vm->objCmp(top.value, below.value, out))
    return 0;
  return out;
}

bool svm_compare_handles(SDVM *vm, const tagSDObject *a, const tagSDObject *b, int64_t *out)
{
  ValueRef left(*a);
  ValueRef right(*b);
  return vm->objCmp(left.value, right.value, *out);
}

// ---------------------------------------------------------------------------
// Tags and host pointers

int64_t svm_set_type_tag(SDVM *vm, int64_t index, uint64_t tag)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type == SDTYPE_CLASS)
  {
    vm->shared->accessorsChanged();
    v.klass->typeTag = tag;
  }
  else if (v.type == SDTYPE_USERDATA)
    v.userData->typeTag = tag;
  else
    return svm_raise_error(vm, "invalid object type");
  return 0;
}

int64_t svm_set_instance_pointer(SDVM *vm, int64_t index, void *pointer)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_INSTANCE)
    return svm_raise_error(vm, "the object is not a class instance");
  v.instance->userPointer = pointer;
  return 0;
}

int64_t svm_set_class_user_data_size(SDVM *vm, int64_t index, int64_t size)
{
  const tagSDObject &v = slot_at(vm, index);
  if (v.type != SDTYPE_CLASS)
    return svm_raise_error(vm, "the object is not a class");
  if (v.klass->isLocked())
    return svm_raise_error(vm, "the class is locked");
  v.klass->userDataSize = size;
  return 0;
}

// ---------------------------------------------------------------------------
// Handles

const char *svm_get_handle_string(const tagSDObject *handle)
{
  return handle->type == SDTYPE_STRING ? handle->string->chars : nullptr;
}

int64_t svm_get_handle_int(const tagSDObject *handle)
{
  if (handle->type == SDTYPE_INTEGER)
    return handle->integer;
  if (handle->type == SDTYPE_FLOAT)
    return svm_float_to_int(float_value(*handle));
  return 0;
}

float svm_get_handle_float(const tagSDObject *handle)
{
  if (handle->type == SDTYPE_FLOAT)
    return float_value(*handle);
  if (handle->type == SDTYPE_INTEGER)
    return float(handle->integer);
  return 0;
}

bool svm_get_handle_bool(const tagSDObject *handle)
{
  return handle->type == SDTYPE_BOOL && handle->raw != 0;
}

void *svm_get_handle_user_pointer(const tagSDObject *handle)
{
  return handle->type == SDTYPE_USERPOINTER ? handle->pointer : nullptr;
}

int64_t svm_get_handle_type_tag(const tagSDObject *handle, uint64_t *out)
{
  return handle_type_tag(*handle, out);
}

uint64_t svm_get_handle_ref_count(SDVM *, const tagSDObject *handle)
{
  if (!is_refcounted(handle->type))
    return 0;
  return handle->refCounted->refCount & ~(SDCollectable::MARK_BIT | SDCollectable::SWEEP_BIT);
}
