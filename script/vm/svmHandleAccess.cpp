// Stack-free calls on script values held as handles.
#include "script/vm/svmHandleAccess.h"

#include "script/vm/sdClass.h"
#include "script/vm/sdFunction.h"
#include "script/vm/sdTable.h"
#include "script/vm/svmApi.h"

#include <string.h>

namespace
{
// Answers questions about script values passed as handles, without using the VM stack. Array reads
// check their bounds first and convert numbers and booleans; a mismatch gives the caller's
// default, a zero or -1, depending on the function. Strings, payloads and looked-up members come
// back borrowed, so the caller must keep their owner alive while using them. Deep equality is
// worked out here by recursion, whereas ordering and plain equality are passed on to the VM's own
// routines.
constexpr const char UNKNOWN_TEXT[] = "unknown";
constexpr const char NATIVE_TEXT[] = "native";
// Deep comparison walks at most this many entries of one container per level.
constexpr uint32_t DEEP_EQUAL_CONTAINER_LIMIT = 1024;

const char *string_or(const tagSDObject &v, const char *fallback)
{
  return v.type == SDTYPE_STRING ? v.string->chars : fallback;
}

// The element when the handle is an array and the index inside it.
const tagSDObject *array_element(const tagSDObject &handle, int64_t index)
{
  if (handle.type != SDTYPE_ARRAY || index < 0 || uint64_t(index) >= handle.array->size())
    return nullptr;
  return &handle.array->elements[uint32_t(index)];
}

// Booleans are read through the integer field, so true gives 1.0. When ok is false the 0.0 is a
// filler, which the bulk read stores and the single read replaces with its default.
float element_as_float(const tagSDObject &v, bool &ok)
{
  ok = true;
  if (v.type == SDTYPE_INTEGER || v.type == SDTYPE_BOOL)
    return float(v.integer);
  if (v.type == SDTYPE_FLOAT)
    return float_value(v);
  ok = false;
  return 0.0f;
}
} // namespace

// Nothing is written to out when the result is -1. Both strings point at the function's own text
// or at static text, so the caller frees neither.
int64_t svm_get_handle_function_info(tagSDObject handle, HandleFunctionInfo *out)
{
  if (!out)
    return -1;
  if (handle.type == SDTYPE_CLOSURE)
  {
    const SDFunctionProto *p = handle.closure->proto;
    if (!p)
      return -1;
    out->functionId = p;
    out->name = string_or(p->name.value, UNKNOWN_TEXT);
    out->source = string_or(p->sourceName.value, UNKNOWN_TEXT);
    out->line = 0;
    if (p->lineInfoCount)
    {
      // The first word of the line table holds the first line plus a flag bit, which is masked
      // off. Without a table the line stays 0.
      uint32_t header;
      memcpy(&header, p->lineInfo, sizeof(header));
      out->line = int64_t(header & ~linetable::COMPACT_BIT);
    }
    return 0;
  }
  if (handle.type == SDTYPE_NATIVECLOSURE)
  {
    out->functionId = reinterpret_cast<const void *>(handle.nativeClosure->function);
    out->name = string_or(handle.nativeClosure->name.value, UNKNOWN_TEXT);
    out->source = NATIVE_TEXT;
    out->line = -1;
    return 0;
  }
  return -1;
}

// The range is checked before the first write, so -1 leaves the buffer untouched. An element that
// is no number or boolean is written as 0.0 and does not fail the call.
int64_t svm_read_array_floats(tagSDObject handle, int32_t first, int32_t count, float *out)
{
  // first + count in 64 bits: in 32 bits a huge count wraps below the element count.
  if (handle.type != SDTYPE_ARRAY || !out || first < 0 || int64_t(first) + int64_t(count) > int64_t(handle.array->size()))
    return -1;
  for (int32_t i = 0; i < count; i++)
  {
    bool ok;
    out[i] = element_as_float(handle.array->elements[uint32_t(first + i)], ok);
  }
  return 0;
}

int32_t svm_get_array_int(tagSDObject handle, int32_t index, int32_t defaultValue)
{
  const tagSDObject *v = array_element(handle, index);
  if (!v)
    return defaultValue;
  // Keeps the low 32 bits: 4294967301, which is 2^32 + 5, becomes 5.
  if (v->type == SDTYPE_INTEGER || v->type == SDTYPE_BOOL)
    return int32_t(uint32_t(uint64_t(v->integer)));
  if (v->type == SDTYPE_FLOAT)
    return int32_t(svm_float_to_int(float_value(*v)));
  return defaultValue;
}

float svm_get_array_float(tagSDObject handle, int32_t index, float defaultValue)
{
  const tagSDObject *v = array_element(handle, index);
  if (!v)
    return defaultValue;
  bool ok;
  float f = element_as_float(*v, ok);
  return ok ? f : defaultValue;
}

int64_t svm_get_handle_member(SDVM *vm, const tagSDObject *object, const tagSDObject *key, tagSDObject *out,
                              uint32_t accessFlags)
{
  tagSDObject found = make_null();
  // GET_QUIET is added to whatever flags the caller passes, so a missing key shows only in the
  // result.
  bool ok = vm->get(*object, *key, found, int(accessFlags) | GET_QUIET) == GET_FOUND;
  // The caller borrows the value: the reference the lookup handed over is returned at once;
  // the container still holds its own.
  *out = ok ? found : make_null();
  if (ok)
    release_value(found);
  return ok ? 0 : -1;
}

int64_t svm_get_handle_truth(const tagSDObject *handle)
{
  return value_is_false(*handle) ? 0 : 1;
}

bool svm_compare_handle_values(SDVM *vm, const tagSDObject *a, const tagSDObject *b, int64_t *out)
{
  return vm->objCmp(*a, *b, *out);
}

bool svm_handles_equal(SDVM *, const tagSDObject *a, const tagSDObject *b)
{
  return values_equal(*a, *b);
}

// Each container level uses up one depth: [[1]] against [[1]] needs 2, because the numbers are
// then compared at depth 0. The same count ends the recursion on cyclic containers.
bool svm_handles_equal_deep(const tagSDObject *a, const tagSDObject *b, int32_t depth)
{
  if (a->type != b->type)
  {
    if (is_numeric(a->type) && is_numeric(b->type))
    {
      // Both sides are compared as float, so integer 16777217 equals 16777216.0.
      float fa = a->type == SDTYPE_INTEGER ? float(a->integer) : float_value(*a);
      float fb = b->type == SDTYPE_INTEGER ? float(b->integer) : float_value(*b);
      return fa == fb;
    }
    return false;
  }
  // Runs before the depth and size checks, so a table past the entry limit still equals itself.
  if (a->raw == b->raw)
    return true;
  if (depth <= 0)
    return false;
  if (a->type == SDTYPE_TABLE)
  {
    const SDTable *ta = a->table, *tb = b->table;
    if (ta->usedCount > DEEP_EQUAL_CONTAINER_LIMIT || ta->usedCount != tb->usedCount)
      return false;
    // The counts already match, so finding each key of one table in the other is enough and no
    // reverse pass is needed.
    tagSDObject position = make_integer(0), key, value;
    for (int64_t next; (next = ta->next(false, position, key, value)) >= 0; position = make_integer(next))
    {
      tagSDObject other;
      if (!tb->get(key, other) || !svm_handles_equal_deep(&value, &other, depth - 1))
        return false;
    }
    return true;
  }
  if (a->type == SDTYPE_ARRAY)
  {
    const SDArray *xa = a->array, *xb = b->array;
    if (xa->size() > DEEP_EQUAL_CONTAINER_LIMIT || xa->size() != xb->size())
      return false;
    for (uint32_t i = 0; i < xa->size(); i++)
      if (!svm_handles_equal_deep(&xa->elements[i], &xb->elements[i], depth - 1))
        return false;
    return true;
  }
  // Values of other types, such as instances, are equal only through the raw check above.
  return false;
}

// The payload pointer is required and typeTag may be null; on -1 neither is written.
int64_t svm_get_handle_user_data(const tagSDObject *handle, void **payload, uint64_t *typeTag)
{
  if (handle->type != SDTYPE_USERDATA)
    return -1;
  *payload = handle->userData->payload();
  if (typeTag)
    *typeTag = handle->userData->typeTag;
  return 0;
}
