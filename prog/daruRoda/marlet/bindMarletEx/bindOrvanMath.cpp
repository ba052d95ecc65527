// The "orvan.math" registrar and what its class families share: state forms, text form,
// component reading.
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanMath.h"

#include "prog/daruRoda/marlet/bindMarletEx/bindMathShared.h"
#include "prog/daruRoda/marlet/bindMarletEx/catmullRomSpline.h"
#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/memory/frameMemAlloc.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"

namespace bindmarlet::math
{
namespace
{
// Moves the math classes' state between C++ words and script arrays, reads numeric arguments, and
// publishes the bound classes as one module. A getstate copies the words into a new script array;
// a setstate compares the array's length with the word count before it writes to the object. The
// count checks and component readers raise the script error themselves, so a false result means
// that an error is already pending. bind_orvan_math runs the family binders, then fills one export
// table with the free functions and the classes, and hands it to the module manager last.
const char FLOAT_SETSTATE_SIZE[] = "raw_float_setstate: invalid data size = %d bytes, expected %d";
const char INT32_SETSTATE_SIZE[] = "raw_int32_setstate: invalid data size = %d bytes, expected %d";
const char SETSTATE_COUNT[] = "Invalid arguments count: %d provided, 1 or 2 expected";
const char GETSTATE_COUNT[] = "Invalid arguments count: %d provided, 0 or 1 expected";

// The state's size, or -1 after the size query raised (its message is replaced next).
int64_t state_size(SDVM *vm, const Sdbind::ObjectArg &state)
{
  // The top is saved before the push and restored on both outcomes, so the pushed state, and
  // whatever a failed size query leaves above it, is gone when the caller raises its own message.
  int64_t top = svm_get_top(vm);
  state.push();
  int64_t size = svm_get_size(vm, -1);
  svm_set_top(vm, top);
  return size;
}

// size x 4 as the messages give it: a 32-bit product, wrapped (-1 gives -4).
int32_t bytes_of(int64_t size)
{
  return int32_t(uint32_t(uint64_t(size)) * 4u);
}

// Index 2 is the first script argument, after the object at index 1. The length must match exactly
// and is compared before the first write, so a wrong size leaves the object as it was. With count
// 12, an array of 11 elements reports 44 bytes where 48 are expected.
template <class W> int64_t set_words(SDVM *vm, W *words, int count, const char *sizeMessage)
{
  Sdbind::ObjectArg state(vm, 2);
  int64_t size = state_size(vm, state);
  if (size != count)
    return svmstd_raise_error_fmt(vm, sizeMessage, bytes_of(size), count * 4);
  for (int i = 0; i < count; i++)
  {
    if constexpr (std::is_same_v<W, float>)
      words[i] = state.getSlotAtFloat(i);
    else
      words[i] = state.getSlotAtInt32(i);
  }
  return 0;
}

template <class W> int64_t get_words(SDVM *vm, const W *words, int count)
{
  Sdbind::ArrayObject array(vm, count);
  array.push();
  for (int i = 0; i < count; i++)
  {
    svm_push_int(vm, i);
    if constexpr (std::is_same_v<W, float>)
      svm_push_float(vm, words[i]);
    else
      svm_push_int(vm, words[i]);
    // With key and value pushed, the array lies third from the top, hence -3. The next round
    // relies on the call taking both off again.
    svm_set_slot(vm, -3);
  }
  return 1;
}
} // namespace

int64_t argument_count(SDVM *vm)
{
  // The object itself takes the first stack slot and is not counted: a top of 2 means one
  // argument.
  return svm_get_top(vm) - 1;
}

bool check_getstate_count(SDVM *vm)
{
  int64_t n = argument_count(vm);
  if (n <= 1)
    return true;
  svmstd_raise_error_fmt(vm, GETSTATE_COUNT, int(n));
  return false;
}

bool check_setstate_count(SDVM *vm)
{
  int64_t n = argument_count(vm);
  if (n == 1 || n == 2)
    return true;
  svmstd_raise_error_fmt(vm, SETSTATE_COUNT, int(n));
  return false;
}

int64_t raw_float_getstate(SDVM *vm, const float *words, int count)
{
  return get_words(vm, words, count);
}

int64_t raw_int32_getstate(SDVM *vm, const int32_t *words, int count)
{
  return get_words(vm, words, count);
}

int64_t raw_float_setstate(SDVM *vm, float *words, int count)
{
  return set_words(vm, words, count, FLOAT_SETSTATE_SIZE);
}

int64_t raw_int32_setstate(SDVM *vm, int32_t *words, int count)
{
  return set_words(vm, words, count, INT32_SETSTATE_SIZE);
}

int64_t push_formatted(SDVM *vm, const char *format, const SafeFmtArg *args, int count)
{
  DynString text(thread_frame_allocator());
  text.printf(0, format, args, count);
  svm_push_string(vm, text.str(), int64_t(text.length()));
  return 1;
}

// The components are written as they are read, so after a failure at the third argument the first
// two are already in out. On false the caller must drop the buffer and leave with the raised
// error.
bool read_float_components(SDVM *vm, int64_t first, int count, float *out)
{
  for (int i = 0; i < count; i++)
    if (svm_get_float(vm, first + i, &out[i]) < 0)
    {
      svm_raise_error(vm, NOT_ALL_NUMBERS);
      return false;
    }
  return true;
}

bool read_int_components(SDVM *vm, int64_t first, int count, int64_t *out)
{
  for (int i = 0; i < count; i++)
  {
    // svm_get_int also takes a bool; the constructors' masks admit only numbers and the
    // instance of the copy form.
    if (!is_numeric(svm_get_type(vm, first + i)) || svm_get_int(vm, first + i, &out[i]) < 0)
    {
      svm_raise_error(vm, NOT_ALL_NUMBERS);
      return false;
    }
  }
  return true;
}
} // namespace bindmarlet::math

void bindmarlet::bind_orvan_math(SdModules *modules)
{
  using namespace bindmarlet::math;
  SDVM *vm = modules->getVM();
  bind_float_vectors(vm);
  bind_matrix_and_quat(vm);
  bind_int_points(vm);
  bind_colors(vm);
  bind_spline(vm);

  Sdbind::TableObject exports(vm);
  bind_free_functions(exports);
  SDVM *machine = vm;
  // The null pointer carries just the type T into the generic lambda and is not dereferenced. The
  // name passed here becomes both the binder's name and the key in the export table.
  auto publish = [&exports, machine](const char *name, auto *typeTag)
  {
    using T = std::remove_pointer_t<decltype(typeTag)>;
    exports.bindClass(name, Sdbind::ClassBinder<T>(machine, name, false));
  };
  publish("Point2", static_cast<Point2 *>(nullptr));
  publish("Point3", static_cast<Point3 *>(nullptr));
  publish("Point4", static_cast<Point4 *>(nullptr));
  publish("TMatrix", static_cast<TMatrix *>(nullptr));
  publish("IPoint2", static_cast<IPoint2 *>(nullptr));
  publish("IPoint3", static_cast<IPoint3 *>(nullptr));
  publish("IPoint4", static_cast<IPoint4 *>(nullptr));
  publish("DPoint3", static_cast<DPoint3 *>(nullptr));
  publish("E3DCOLOR", static_cast<E3DCOLOR *>(nullptr));
  publish("Color3", static_cast<Color3 *>(nullptr));
  publish("Color4", static_cast<Color4 *>(nullptr));
  publish("Quat", static_cast<Quat *>(nullptr));
  publish("CatmullRomSplineBuilder2D", static_cast<CatmullRomSplineBuilder2D *>(nullptr));
  // A second registration under the same name is refused and changes nothing.
  modules->addNativeModule("orvan.math", exports);
}
