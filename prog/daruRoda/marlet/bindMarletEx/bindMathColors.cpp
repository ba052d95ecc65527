// "orvan.math": the colours E3DCOLOR (four 8-bit channels in one word), Color3 and Color4.
#include "prog/daruRoda/marlet/bindMarletEx/bindMathShared.h"
#include "script/stdlib/sdErrorReport.h"

namespace bindmarlet::math
{
namespace
{
const char WRONG_CTOR_COUNT[] = "Wrong ctor arguments count";
const char INVALID_COPY_ARGUMENT[] = "Invalid argument for copy ctor";
// The first argument may be an instance or a number, the other three only numbers. The three
// constructors share this mask and check the argument count themselves.
const char COLOR_MASK[] = ".x|nnnn";

// No argument gives the word 0, so alpha is 0 too; one argument is a packed word or a colour to
// copy; three or four are channels, with alpha 255 when left out.
int64_t e3dcolor_constructor(SDVM *vm)
{
  const int64_t n = argument_count(vm);
  E3DCOLOR value{0};
  if (n == 1)
  {
    if (is_numeric(svm_get_type(vm, 2)))
    {
      int64_t word = 0;
      svm_get_int(vm, 2, &word);
      // Keeps the low 32 bits, so -1 from a script becomes 0xFFFFFFFF.
      value.u = uint32_t(uint64_t(word));
    }
    else if (!copy_source<E3DCOLOR>(vm, 2, value))
      return svm_raise_error(vm, INVALID_COPY_ARGUMENT);
  }
  else if (n == 3 || n == 4)
  {
    int64_t c[4] = {0, 0, 0, 255};
    if (!read_int_components(vm, 2, int(n), c))
      return -1;
    // Packs alpha, red, green, blue from the top byte down: (1, 2, 3) gives 0xFF010203. The mask
    // wraps a channel instead of clamping it, so 256 becomes 0 and -1 becomes 255.
    value.u =
        (uint32_t(c[3]) & 0xFF) << 24 | (uint32_t(c[0]) & 0xFF) << 16 | (uint32_t(c[1]) & 0xFF) << 8 | (uint32_t(c[2]) & 0xFF);
  }
  else if (n != 0)
    return svm_raise_error(vm, WRONG_CTOR_COUNT);
  return attach_value(vm, value);
}

// Takes nothing (black), a Color3 to copy, or exactly three numbers.
int64_t color3_constructor(SDVM *vm)
{
  const int64_t n = argument_count(vm);
  Color3 value{0, 0, 0};
  if (n == 1)
  {
    if (!copy_source<Color3>(vm, 2, value))
      return svm_raise_error(vm, COPY_CTOR_TYPE);
  }
  else if (n == 3)
  {
    // Fills r, g and b in one go, which relies on the three floats lying side by side.
    if (!read_float_components(vm, 2, 3, &value.r))
      return -1;
  }
  else if (n != 0)
    return svmstd_raise_error_fmt(vm, CTOR_COUNT, int(n), 3);
  return attach_value(vm, value);
}

int64_t color4_constructor(SDVM *vm)
{
  const int64_t n = argument_count(vm);
  // Without arguments alpha is 0 as well, unlike the three-number form, where it is 1.
  Color4 value{0, 0, 0, 0};
  if (n == 1)
  {
    if (!copy_source<Color4>(vm, 2, value))
      return svm_raise_error(vm, INVALID_COPY_ARGUMENT);
  }
  else if (n == 3 || n == 4)
  {
    // Read through an array so that the default alpha stays when only three numbers are given.
    float c[4] = {0, 0, 0, 1.0f};
    if (!read_float_components(vm, 2, int(n), c))
      return -1;
    value = Color4{c[0], c[1], c[2], c[3]};
  }
  else if (n != 0)
    return svm_raise_error(vm, WRONG_CTOR_COUNT);
  return attach_value(vm, value);
}

// Holds only for types made of nothing but floats: 12 / 4 = 3 for Color3 and 16 / 4 = 4 for
// Color4.
template <class T> constexpr int CHANNELS = int(sizeof(T) / sizeof(float));

// op: 0 sum, 1 difference, 2 product (with a colour or a number).
template <class T, int OP> int64_t color_arith(SDVM *vm)
{
  constexpr int N = CHANNELS<T>;
  const T *a = checked_instance<T>(vm, 1);
  if (!a)
    return -1;
  float x[N], y[N];
  to_words(*a, x);
  if constexpr (OP == 2)
  {
    tagSDObject operand;
    svm_get_handle(vm, 2, &operand);
    // The class test comes first: an instance of the same class multiplies channel by channel,
    // while a number is copied into every channel of y. An operand that is neither raises an
    // error.
    if (!Sdbind::ClassType<T>::isInstance(vm, operand, false))
    {
      float k = 0;
      if (svm_get_float(vm, 2, &k) < 0)
        return svm_raise_error(vm, INVALID_MULTIPLIER);
      for (int i = 0; i < N; i++)
        y[i] = k;
    }
    else
    {
      const T *b = checked_instance<T>(vm, 2);
      if (!b)
        return -1;
      to_words(*b, y);
    }
  }
  else
  {
    const T *b = checked_instance<T>(vm, 2);
    if (!b)
      return -1;
    to_words(*b, y);
  }
  // OP is a template constant, so an instantiation does one operation. Alpha of a Color4 takes
  // part like the other channels, and results are not clamped: Color4(1, 2, 3, 4) * 2 is (2, 4, 6,
  // 8).
  for (int i = 0; i < N; i++)
    x[i] = OP == 0 ? x[i] + y[i] : OP == 1 ? x[i] - y[i] : x[i] * y[i];
  // The result goes into a new instance; both operands keep their values.
  T r;
  from_words(r, x);
  Sdbind::ClassType<T>::pushInstanceCopy(vm, r);
  return 1;
}

// set(r, g, b[, a]) in place; nothing is pushed, so the call answers its last argument.
template <class T> int64_t color_set(SDVM *vm)
{
  constexpr int N = CHANNELS<T>;
  if (!checked_instance<T>(vm, 1))
    return -1;
  // Read completely before the instance is touched, so a bad argument leaves the colour unchanged.
  float c[N];
  if (!read_float_components(vm, 2, N, c))
    return -1;
  if (T *self = Sdbind::ClassType<T>::getInstance(vm, 1, false))
    from_words(*self, c);
  return 1;
}

template <class T> int64_t color_tostring(SDVM *vm)
{
  constexpr int N = CHANNELS<T>;
  const T *a = checked_instance<T>(vm, 1);
  if (!a)
    return -1;
  float c[N];
  to_words(*a, c);
  // Chosen at compile time, as c has only three elements for Color3. The %g format drops trailing
  // zeros: Color3(0.5, 1, 0).
  if constexpr (N == 3)
  {
    SafeFmtArg args[] = {double(c[0]), double(c[1]), double(c[2])};
    return push_formatted(vm, "Color3(%g, %g, %g)", args, 3);
  }
  else
  {
    SafeFmtArg args[] = {double(c[0]), double(c[1]), double(c[2]), double(c[3])};
    return push_formatted(vm, "Color4(%g, %g, %g, %g)", args, 4);
  }
}
} // namespace

void bind_colors(SDVM *vm)
{
  {
    // The number after a name is a byte offset: red sits in bits 16 to 23, so at byte 2. "u"
    // covers the same four bytes, so writing a channel changes it and the reverse.
    Sdbind::ClassBinder<E3DCOLOR> binder(vm, "E3DCOLOR");
    // The channels are the bytes of the little-endian word: b, g, r, a.
    binder.bindConstructor(e3dcolor_constructor, 0, COLOR_MASK)
        .bindVar<uint8_t>("r", 2)
        .bindVar<uint8_t>("g", 1)
        .bindVar<uint8_t>("b", 0)
        .bindVar<uint8_t>("a", 3)
        .bindVar<uint32_t>("u", 0)
        .bindNativeMethod("__setstate", state_set<E3DCOLOR, int32_t>, -1, "x.")
        .bindNativeMethod("__getstate", state_get<E3DCOLOR, int32_t>, -1, "x.");
  }
  {
    // Offsets step by the 4 bytes of a float. Parameter counts include the instance itself, so set
    // with three channels is 4.
    Sdbind::ClassBinder<Color3> binder(vm, "Color3");
    binder.bindConstructor(color3_constructor, 0, COLOR_MASK)
        .bindVar<float>("r", 0)
        .bindVar<float>("g", 4)
        .bindVar<float>("b", 8)
        .bindNativeMethod("_add", color_arith<Color3, 0>, 2, "xx")
        .bindNativeMethod("_sub", color_arith<Color3, 1>, 2, "xx")
        .bindNativeMethod("_mul", color_arith<Color3, 2>, 2, "xx|n")
        .bindNativeMethod("set", color_set<Color3>, 4, "xnnn")
        .bindNativeMethod("__setstate", state_set<Color3, float>, -1, "x.")
        .bindNativeMethod("__getstate", state_get<Color3, float>, -1, "x.")
        .bindNativeMethod("_tostring", color_tostring<Color3>, 1, "x");
  }
  {
    // Alpha follows at byte 12. The count of 5 makes set require alpha, which the constructor lets
    // the script leave out.
    Sdbind::ClassBinder<Color4> binder(vm, "Color4");
    binder.bindConstructor(color4_constructor, 0, COLOR_MASK)
        .bindVar<float>("r", 0)
        .bindVar<float>("g", 4)
        .bindVar<float>("b", 8)
        .bindVar<float>("a", 12)
        .bindNativeMethod("_add", color_arith<Color4, 0>, 2, "xx")
        .bindNativeMethod("_sub", color_arith<Color4, 1>, 2, "xx")
        .bindNativeMethod("_mul", color_arith<Color4, 2>, 2, "xx|n")
        .bindNativeMethod("set", color_set<Color4>, 5, "xnnnn")
        .bindNativeMethod("__setstate", state_set<Color4, float>, -1, "x.")
        .bindNativeMethod("__getstate", state_get<Color4, float>, -1, "x.")
        .bindNativeMethod("_tostring", color_tostring<Color4>, 1, "x");
  }
}
} // namespace bindmarlet::math
