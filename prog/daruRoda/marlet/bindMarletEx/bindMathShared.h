// What the "orvan.math" class families share: the two state forms, the text form, the
// constructors' and operators' argument handling. Internal to the module's files.
#pragma once

#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/engine/coreUtil/safeFmtArg.h"
#include "prog/engine/math/mathTypes.h"

#include <string.h>

namespace bindmarlet::math
{
inline constexpr char INVALID_MULTIPLIER[] = "Invalid multiplier type";
inline constexpr char NOT_ALL_NUMBERS[] = "All components must be numbers";
inline constexpr char COPY_CTOR_TYPE[] = "Invalid type passed to copy ctor";
inline constexpr char CTOR_COUNT[] = "Invalid arguments count: %d provided, 0, 1 or %d expected";

// The number of arguments after the instance.
int64_t argument_count(SDVM *vm);

// "__getstate": the value's words as an array of script floats or of sign-extended 32-bit
// integers. "__setstate": the words back from an array (or any value with that size),
// element by element by the float or int32 rule; a state of another size changes nothing.
int64_t raw_float_getstate(SDVM *vm, const float *words, int count);
int64_t raw_int32_getstate(SDVM *vm, const int32_t *words, int count);
int64_t raw_float_setstate(SDVM *vm, float *words, int count);
int64_t raw_int32_setstate(SDVM *vm, int32_t *words, int count);
// The argument-count checks of the two state natives (raised, false).
bool check_getstate_count(SDVM *vm);
bool check_setstate_count(SDVM *vm);

// Pushes the formatted text (the engine's typed formatter into a frame-allocator string).
int64_t push_formatted(SDVM *vm, const char *format, const SafeFmtArg *args, int count);

// Reads count numbers from slot first on into out; false (raising "All components must be
// numbers") when one is not a number.
bool read_float_components(SDVM *vm, int64_t first, int count, float *out);
bool read_int_components(SDVM *vm, int64_t first, int count, int64_t *out);

// The receiver's (or an operand's) value: the slot must hold an instance of T (raising
// "Wrong argument type...") that carries one (raising "wrong type (...)").
template <class T> T *checked_instance(SDVM *vm, int64_t index)
{
  return Sdbind::ClassType<T>::getCheckedInstance(vm, index);
}

// The copy form's source: an instance of T (else false, nothing raised); a source without a
// value copies as zeros.
template <class T> bool copy_source(SDVM *vm, int64_t index, T &out)
{
  tagSDObject handle;
  svm_get_handle(vm, index, &handle);
  if (!Sdbind::ClassType<T>::isInstance(vm, handle, false))
    return false;
  const T *source = Sdbind::ClassType<T>::getInstance(vm, index, false);
  if (source)
    out = *source;
  else
    memset(static_cast<void *>(&out), 0, sizeof(T));
  return true;
}

// Attaches a new owned copy of value to the receiver.
template <class T> int64_t attach_value(SDVM *vm, const T &value)
{
  return Sdbind::ClassType<T>::setInstance(vm, 1, new T(value)) ? 0 : -1;
}

// The words of a plain value.
template <class W, class T> void to_words(const T &value, W *words)
{
  memcpy(words, &value, sizeof(T));
}
template <class W, class T> void from_words(T &value, const W *words)
{
  memcpy(static_cast<void *>(&value), words, sizeof(T));
}

// The state natives of a class over the float or the int32 form.
template <class T, class W> int64_t state_get(SDVM *vm)
{
  constexpr int N = int(sizeof(T) / 4);
  if (!check_getstate_count(vm))
    return -1;
  const T *self = checked_instance<T>(vm, 1);
  if (!self)
    return -1;
  W words[N];
  to_words(*self, words);
  if constexpr (std::is_same_v<W, float>)
    return raw_float_getstate(vm, words, N);
  else
    return raw_int32_getstate(vm, words, N);
}
template <class T, class W> int64_t state_set(SDVM *vm)
{
  constexpr int N = int(sizeof(T) / 4);
  if (!check_setstate_count(vm))
    return -1;
  if (!checked_instance<T>(vm, 1))
    return -1;
  W words[N];
  int64_t result;
  if constexpr (std::is_same_v<W, float>)
    result = raw_float_setstate(vm, words, N);
  else
    result = raw_int32_setstate(vm, words, N);
  // Reading the elements may run script code that gave the receiver a new value: look it
  // up again rather than keep the old address.
  if (result < 0)
    return result;
  if (T *self = Sdbind::ClassType<T>::getInstance(vm, 1, false))
    from_words(*self, words);
  return result;
}

// Binds each family's classes, in the module's creation order.
void bind_float_vectors(SDVM *vm); // Point2, Point3, DPoint3, Point4
void bind_matrix_and_quat(SDVM *vm);
void bind_int_points(SDVM *vm);
void bind_colors(SDVM *vm);
void bind_spline(SDVM *vm);
// The free functions into the export table, in export order.
void bind_free_functions(Sdbind::TableObject &exports);
} // namespace bindmarlet::math
