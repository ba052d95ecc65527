// "orvan.math": the float vectors (Point2, Point3, DPoint3, Point4) and the integer points
// (IPoint2, IPoint3, IPoint4).
#include "prog/daruRoda/marlet/bindMarletEx/bindMathShared.h"
#include "script/stdlib/sdErrorReport.h"

#include <stddef.h>

namespace bindmarlet::math
{
namespace
{
// Per-class facts of a vector: its components in order, their count, its text form.
template <class T> struct VectorTraits;
// A class needs such a specialisation before the templates below accept it. Component and N must
// describe the whole object, since values are moved as sizeof(T) raw bytes, and TEXT needs N
// placeholders because N arguments are passed with it. MASK covers the constructor forms: nothing,
// a source to copy, or N numbers.
template <> struct VectorTraits<Point2>
{
  using Component = float;
  static constexpr int N = 2;
  static constexpr const char *NAME = "Point2";
  static constexpr const char *MASK = ".x|nn";
  static constexpr const char *TEXT = "Point2(%g, %g)";
};
template <> struct VectorTraits<Point3>
{
  using Component = float;
  static constexpr int N = 3;
  static constexpr const char *NAME = "Point3";
  static constexpr const char *MASK = ".x|nnn";
  static constexpr const char *TEXT = "Point3(%g, %g, %g)";
};
template <> struct VectorTraits<Point4>
{
  using Component = float;
  static constexpr int N = 4;
  static constexpr const char *NAME = "Point4";
  static constexpr const char *MASK = ".x|nnnn";
  static constexpr const char *TEXT = "Point4(%g, %g, %g, %g)";
};
// The double component affects more than storage: the constructor still reads floats, and the
// saved state uses 32-bit integer words.
template <> struct VectorTraits<DPoint3>
{
  using Component = double;
  static constexpr int N = 3;
  static constexpr const char *NAME = "DPoint3";
  static constexpr const char *MASK = ".x|nnn";
  static constexpr const char *TEXT = "DPoint3(%lg, %lg, %lg)";
};
// An int32_t component selects the wrapping arithmetic and the 64-bit argument reading in the
// templates below.
template <> struct VectorTraits<IPoint2>
{
  using Component = int32_t;
  static constexpr int N = 2;
  static constexpr const char *NAME = "IPoint2";
  static constexpr const char *MASK = ".x|nn";
  static constexpr const char *TEXT = "IPoint2(%d, %d)";
};
template <> struct VectorTraits<IPoint3>
{
  using Component = int32_t;
  static constexpr int N = 3;
  static constexpr const char *NAME = "IPoint3";
  static constexpr const char *MASK = ".x|nnn";
  static constexpr const char *TEXT = "IPoint3(%d, %d, %d)";
};
template <> struct VectorTraits<IPoint4>
{
  using Component = int32_t;
  static constexpr int N = 4;
  static constexpr const char *NAME = "IPoint4";
  static constexpr const char *MASK = ".x|nnnn";
  static constexpr const char *TEXT = "IPoint4(%d, %d, %d, %d)";
};

template <class T> using ComponentOf = typename VectorTraits<T>::Component;
template <class T> constexpr int COUNT = VectorTraits<T>::N;

// Lets the templates loop over components by index. out must hold N values, and T must be N
// components with no padding, or the copy would overrun the array.
template <class T> void components(const T &v, ComponentOf<T> *out)
{
  memcpy(out, &v, sizeof(T));
}
// The reverse of components, with the same layout requirement.
template <class T> T from_components(const ComponentOf<T> *c)
{
  T v;
  memcpy(static_cast<void *>(&v), c, sizeof(T));
  return v;
}

// Integer components wrap modulo 2^32.
int32_t wrap_add(int32_t a, int32_t b)
{
  // Going through unsigned avoids the undefined behaviour of signed overflow: 2147483647 + 1 gives
  // -2147483648.
  return int32_t(uint32_t(a) + uint32_t(b));
}
int32_t wrap_sub(int32_t a, int32_t b)
{
  // Likewise -2147483648 - 1 gives 2147483647.
  return int32_t(uint32_t(a) - uint32_t(b));
}

template <class T> int64_t vector_constructor(SDVM *vm)
{
  using C = ComponentOf<T>;
  constexpr int N = COUNT<T>;
  const int64_t n = argument_count(vm);
  T value{};
  // No class here has a single component, so one argument always means a copy and cannot be
  // confused with the component form. With no arguments the initial value is attached as it is.
  if (n == 1)
  {
    if (!copy_source<T>(vm, 2, value))
      return svm_raise_error(vm, COPY_CTOR_TYPE);
  }
  else if (n == N)
  {
    C c[N];
    if constexpr (std::is_same_v<C, int32_t>)
    {
      // Script integers are read at 64 bits and narrowed afterwards.
      int64_t read[N];
      if (!read_int_components(vm, 2, N, read))
        return -1;
      // Keeps the low 32 bits without a range error: 4294967297 is stored as 1.
      for (int i = 0; i < N; i++)
        c[i] = int32_t(uint32_t(uint64_t(read[i])));
    }
    else
    {
      // Numbers arrive as floats even for DPoint3, so 0.1 is rounded to float precision before it
      // is widened to double.
      float read[N];
      if (!read_float_components(vm, 2, N, read))
        return -1;
      for (int i = 0; i < N; i++)
        c[i] = C(read[i]);
    }
    value = from_components<T>(c);
  }
  else if (n != 0)
    return svmstd_raise_error_fmt(vm, CTOR_COUNT, int(n), N);
  return attach_value(vm, value);
}

// One body serves both operators, with SUBTRACT fixed at compile time. Both operands must be of
// the class; a plain number is refused by checked_instance.
template <class T, bool SUBTRACT> int64_t vector_add(SDVM *vm)
{
  using C = ComponentOf<T>;
  constexpr int N = COUNT<T>;
  const T *a = checked_instance<T>(vm, 1);
  if (!a)
    return -1;
  const T *b = checked_instance<T>(vm, 2);
  if (!b)
    return -1;
  C x[N], y[N], r[N];
  components(*a, x);
  components(*b, y);
  for (int i = 0; i < N; i++)
  {
    if constexpr (std::is_same_v<C, int32_t>)
      r[i] = SUBTRACT ? wrap_sub(x[i], y[i]) : wrap_add(x[i], y[i]);
    else
      r[i] = SUBTRACT ? x[i] - y[i] : x[i] + y[i];
  }
  // The result is a new instance, so neither operand changes.
  Sdbind::ClassType<T>::pushInstanceCopy(vm, from_components<T>(r));
  return 1;
}

template <class T> int64_t vector_unm(SDVM *vm)
{
  using C = ComponentOf<T>;
  constexpr int N = COUNT<T>;
  const T *a = checked_instance<T>(vm, 1);
  if (!a)
    return -1;
  C x[N];
  components(*a, x);
  for (int i = 0; i < N; i++)
  {
    // Subtracting from zero with wrapping leaves -2147483648 as itself, where a plain minus would
    // overflow. Floats use the plain minus, which also turns 0 into -0.
    if constexpr (std::is_same_v<C, int32_t>)
      x[i] = wrap_sub(0, x[i]);
    else
      x[i] = -x[i];
  }
  Sdbind::ClassType<T>::pushInstanceCopy(vm, from_components<T>(x));
  return 1;
}

// The dot product with another vector of the class (a script float), or every component
// scaled by a number.
template <class T> int64_t vector_mul(SDVM *vm)
{
  constexpr int N = COUNT<T>;
  const T *a = checked_instance<T>(vm, 1);
  if (!a)
    return -1;
  // components expects the class's own component type, so this template compiles for the float
  // classes alone; DPoint3 and the integer points do not bind _mul.
  float x[N];
  components(*a, x);
  // An operand of the class itself (the common case) is its own proof; anything else takes
  // the general test.
  const T *b = Sdbind::ClassType<T>::getOwnInstance(vm, 2);
  if (!b)
  {
    // Three outcomes: an instance with a value sets b, an instance without one has raised and
    // returns, and any other operand leaves b null and is tried as a number.
    tagSDObject operand;
    svm_get_handle(vm, 2, &operand);
    if (Sdbind::ClassType<T>::isInstance(vm, operand, false) && !(b = checked_instance<T>(vm, 2)))
      return -1;
  }
  if (b)
  {
    float y[N];
    components(*b, y);
    // Sums from the first component to the last: (1, 2, 3) times (4, 5, 6) gives 4 + 10 + 18 = 32.
    // Changing the order could change the float rounding.
    float dot = x[0] * y[0];
    for (int i = 1; i < N; i++)
      dot = dot + x[i] * y[i];
    svm_push_float(vm, dot);
    return 1;
  }
  float k = 0;
  if (svm_get_float(vm, 2, &k) < 0)
    return svm_raise_error(vm, INVALID_MULTIPLIER);
  // x is a local copy of the receiver, so scaling it in place does not alter the script object.
  for (int i = 0; i < N; i++)
    x[i] = x[i] * k;
  Sdbind::ClassType<T>::pushInstanceCopy(vm, from_components<T>(x));
  return 1;
}

// The cross product of x, y and z (Point4 keeps w = 0).
template <class T> int64_t vector_modulo(SDVM *vm)
{
  const T *a = checked_instance<T>(vm, 1);
  if (!a)
    return -1;
  const T *b = checked_instance<T>(vm, 2);
  if (!b)
    return -1;
  // The result is built separately because each component needs the unchanged x, y and z of both
  // operands. (1, 0, 0) with (0, 1, 0) gives (0, 0, 1); the w of a Point4 operand is ignored.
  T r{};
  r.x = a->y * b->z - a->z * b->y;
  r.y = a->z * b->x - a->x * b->z;
  r.z = a->x * b->y - a->y * b->x;
  Sdbind::ClassType<T>::pushInstanceCopy(vm, r);
  return 1;
}

template <class T> int64_t vector_tostring(SDVM *vm)
{
  using C = ComponentOf<T>;
  constexpr int N = COUNT<T>;
  const T *a = checked_instance<T>(vm, 1);
  if (!a)
    return -1;
  // Always four entries, zero-filled, because the argument list below reads x[0] to x[3] even for
  // a two-component class. The formatter is given N, so the padding is not passed on as arguments.
  C x[4] = {};
  components(*a, x);
  // Integers go to the formatter as 64-bit values, floats widened to double.
  using Wide = std::conditional_t<std::is_same_v<C, int32_t>, int64_t, double>;
  SafeFmtArg args[4] = {Wide(x[0]), Wide(x[1]), Wide(x[2]), Wide(x[3])};
  return push_formatted(vm, VectorTraits<T>::TEXT, args, N);
}

// The class with its constructor and member variables; returns the binder for the rest.
template <class T> Sdbind::ClassBinder<T> vector_class(SDVM *vm)
{
  using C = ComponentOf<T>;
  Sdbind::ClassBinder<T> binder(vm, VectorTraits<T>::NAME);
  binder.bindConstructor(vector_constructor<T>, 0, VectorTraits<T>::MASK);
  static const char *const NAMES[] = {"x", "y", "z", "w"};
  // Offsets follow from the component size: z lies at byte 8 in Point3 and at byte 16 in DPoint3.
  // The members must be declared in the order x, y, z, w.
  for (int i = 0; i < COUNT<T>; i++)
    binder.template bindVar<C>(NAMES[i], size_t(i) * sizeof(C));
  return binder;
}

// Classes with float components save their state as floats, the rest as 32-bit words. DPoint3
// takes six words, two per double, so its exact bits survive where floats would lose precision.
template <class T> void bind_state(Sdbind::ClassBinder<T> &binder)
{
  using W = std::conditional_t<std::is_same_v<ComponentOf<T>, float>, float, int32_t>;
  binder.bindNativeMethod("__setstate", state_set<T, W>, -1, "x.")
      .bindNativeMethod("__getstate", state_get<T, W>, -1, "x.")
      .bindNativeMethod("_tostring", vector_tostring<T>, 1, "x");
}
} // namespace

void bind_float_vectors(SDVM *vm)
{
  {
    // vector_class registers the constructor and variables first, then the operators are added to
    // the binder it returns, and bind_state adds the state and text natives. Point2 has no
    // _modulo, since the cross product needs a z.
    auto binder = vector_class<Point2>(vm);
    binder.bindMethod("lengthSq", &Point2::lengthSq, 1)
        .bindMethod("length", &Point2::length, 1)
        .bindMethod("normalize", &Point2::normalize, 1)
        .bindNativeMethod("_add", vector_add<Point2, false>, 2, "xx")
        .bindNativeMethod("_sub", vector_add<Point2, true>, 2, "xx")
        .bindNativeMethod("_mul", vector_mul<Point2>, 2, "xx|n")
        .bindNativeMethod("_unm", vector_unm<Point2>, 1, "x");
    bind_state(binder);
  }
  {
    auto binder = vector_class<Point3>(vm);
    binder.bindMethod("lengthSq", &Point3::lengthSq, 1)
        .bindMethod("length", &Point3::length, 1)
        .bindMethod("normalize", &Point3::normalize, 1)
        .bindNativeMethod("_add", vector_add<Point3, false>, 2, "xx")
        .bindNativeMethod("_sub", vector_add<Point3, true>, 2, "xx")
        .bindNativeMethod("_mul", vector_mul<Point3>, 2, "xx|n")
        .bindNativeMethod("_modulo", vector_modulo<Point3>, 2, "xx")
        .bindNativeMethod("_unm", vector_unm<Point3>, 1, "x");
    bind_state(binder);
  }
  {
    // DPoint3 gets the length methods but no arithmetic operators.
    auto binder = vector_class<DPoint3>(vm);
    binder.bindMethod("lengthSq", &DPoint3::lengthSq, 1)
        .bindMethod("length", &DPoint3::length, 1)
        .bindMethod("normalize", &DPoint3::normalize, 1);
    bind_state(binder);
  }
  {
    auto binder = vector_class<Point4>(vm);
    binder.bindMethod("lengthSq", &Point4::lengthSq, 1)
        .bindMethod("length", &Point4::length, 1)
        .bindNativeMethod("_add", vector_add<Point4, false>, 2, "xx")
        .bindNativeMethod("_sub", vector_add<Point4, true>, 2, "xx")
        .bindNativeMethod("_mul", vector_mul<Point4>, 2, "xx|n")
        .bindNativeMethod("_modulo", vector_modulo<Point4>, 2, "xx")
        .bindNativeMethod("_unm", vector_unm<Point4>, 1, "x");
    bind_state(binder);
  }
}

void bind_int_points(SDVM *vm)
{
  {
    // The integer points bind addition, subtraction and negation, with no product, scaling or
    // length.
    auto binder = vector_class<IPoint2>(vm);
    binder.bindNativeMethod("_add", vector_add<IPoint2, false>, 2, "xx")
        .bindNativeMethod("_sub", vector_add<IPoint2, true>, 2, "xx")
        .bindNativeMethod("_unm", vector_unm<IPoint2>, 1, "x");
    bind_state(binder);
  }
  {
    auto binder = vector_class<IPoint3>(vm);
    binder.bindNativeMethod("_add", vector_add<IPoint3, false>, 2, "xx")
        .bindNativeMethod("_sub", vector_add<IPoint3, true>, 2, "xx")
        .bindNativeMethod("_unm", vector_unm<IPoint3>, 1, "x");
    bind_state(binder);
  }
  {
    auto binder = vector_class<IPoint4>(vm);
    binder.bindNativeMethod("_add", vector_add<IPoint4, false>, 2, "xx")
        .bindNativeMethod("_sub", vector_add<IPoint4, true>, 2, "xx")
        .bindNativeMethod("_unm", vector_unm<IPoint4>, 1, "x");
    bind_state(binder);
  }
}
} // namespace bindmarlet::math
