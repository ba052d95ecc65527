// Host-side holders of script values: one held value with its host reference, a held
// table, a held function with its environment, and a walk over a held table's pairs.
// Every holder lives on the VM's thread and must be gone before its VM is destroyed.
#pragma once

#include "prog/daruRoda/marlet/sdbind/sdbindArgs.h"
#include "script/vm/svmApi.h"

#include <string.h>

#include <type_traits>

namespace Sdbind
{
// One script value and, while the value is reference-counted, one host reference on it.
class Object
{
public:
  Object() : vm(nullptr), handle(make_null()) {}
  // Holds the value (adds a host reference when it is reference-counted).
  Object(SDVM *vm, const tagSDObject &handle);
  Object(const Object &other);
  Object(Object &&other) noexcept;
  Object &operator=(const Object &other);
  Object &operator=(Object &&other) noexcept;
  ~Object() { reset(); }

  // The value at a stack index of the VM.
  static Object fromStack(SDVM *vm, int64_t index);

  // Drops the reference; the holder becomes null without a VM.
  void reset();

  SDVM *getVM() const { return vm; }
  const tagSDObject &getHandle() const { return handle; }
  uint32_t getType() const { return handle.type; }
  bool isNull() const { return handle.type == SDTYPE_NULL; }
  // Pushes the value onto the VM's stack (a null holder without VM pushes nothing).
  void push() const;
  void push(SDVM *target) const;

  // The value under a string key (length -1: zero-terminated) or an integer key, read with
  // delegation and metamethods; a null holder of the same VM when the lookup fails. The
  // stack is left as it was.
  Object getSlot(const char *key, int64_t length = -1) const;
  Object getSlotAt(int64_t key) const;
  // Element key read as a float (integer converted, bool 0 or 1, anything else 0) or as
  // a 32-bit integer (integer's low bits, float truncated toward zero, out of range or
  // NaN -2147483648, bool 0 or 1, anything else 0); 0 when the lookup fails.
  float getSlotAtFloat(int64_t key) const;
  int32_t getSlotAtInt32(int64_t key) const;
  // The value converted to a string ("_tostring" honoured); empty when that fails.
  StringArg toStringArg() const { return StringArg(vm, handle); }

protected:
  // Pushes the value under the key on top of the stack; false (nothing pushed) on failure.
  bool pushSlot(const tagSDObject &key) const;
  // read(vm, -1) of the value under an integer key, or failed when there is no VM or the
  // lookup fails; the stack is left as it was.
  template <typename T, typename Read> T readSlotAt(int64_t key, T failed, Read read) const
  {
    if (!vm)
      return failed;
    int64_t top = svm_get_top(vm);
    T value = pushSlot(make_integer(key)) ? read(vm, -1) : failed;
    svm_set_top(vm, top);
    return value;
  }

  SDVM *vm;
  tagSDObject handle;
};

// A native's argument of any type (a table, array, closure or instance handed in), held
// for the native's duration or longer.
class ObjectArg : public Object
{
public:
  // typeOut, when given, receives the slot's type word.
  ObjectArg(SDVM *vm, int64_t index, uint32_t *typeOut = nullptr);
};

// A new empty table of the VM, held.
class TableObject : public Object
{
public:
  explicit TableObject(SDVM *vm);
  // Create or replace a slot (svm_create_slot; the static flag matters for classes only).
  bool setSlotInt(const char *key, int32_t value, bool isStatic = false);
  bool setSlotInt64(const char *key, int64_t value, bool isStatic = false);
  bool setSlotString(const char *key, const char *text, bool isStatic = false);
  bool setSlotObject(const char *key, const Object &value, bool isStatic = false);

  // Binds a host function: a native over adapter whose one free variable is an 8-byte user
  // data holding the function's address. A count above 0 (with `this`) becomes the exact
  // argument check; 0 or less sets none. Adapters: Sdbind::FunctionCaller.
  template <class F>
  bool bindFunction(const char *name, F function, NativeFunction adapter, int64_t paramCount, bool isStatic = false,
                    const char *doc = nullptr)
  {
    static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>> && sizeof(F) == 8,
                  "a host function's address fits the 8-byte user data");
    return bindFunctionAddress(name, &function, adapter, paramCount, isStatic, doc);
  }

  // Sets a native closure under the name as a slot of the table: with the given free
  // variables (their values, first to last), argument check (parameter count with
  // `this`, negative = at least, 0 = none; the type mask may be null), its name and docstring.
  // The native is marked pure unless notPure.
  bool bindNativeClosure(const char *name, NativeFunction function, int64_t paramCheck, const char *typeMask, const char *doc,
                         const Object *freeVars = nullptr, int64_t freeVarCount = 0, bool notPure = true);
  // Sets a value under a string key with a raw slot write.
  bool setValue(const char *name, const Object &value);
  // Sets the class object of a bound class (a Sdbind::ClassBinder) under the name.
  template <class Binder> bool bindClass(const char *name, const Binder &binder)
  {
    Object classObject = binder.getClassObject();
    return !classObject.isNull() && setValue(name, classObject);
  }

protected:
  // Holds an existing table (for holders of a machine's own tables).
  explicit TableObject(const Object &existing) : Object(existing) {}

private:
  bool setSlot(const char *key, const tagSDObject &value, bool isStatic);
  bool bindFunctionAddress(const char *name, const void *address, NativeFunction adapter, int64_t paramCount, bool isStatic,
                           const char *doc);
};

// Release callback of the user data that holds a bound function's or method's address:
// nothing is owned.
void releaseFunctionPointer(void *payload, int64_t size);

// The machine's root table, held with a host reference (dropped with the holder).
class RootTable : public TableObject
{
public:
  explicit RootTable(SDVM *vm);
};

// A new array of count nulls in the VM, held.
class ArrayObject : public Object
{
public:
  ArrayObject(SDVM *vm, int32_t count);
};

// A script function held with the environment it is called with.
class FunctionRef
{
public:
  FunctionRef() = default;
  FunctionRef(SDVM *vm, const Object &environment, const Object &closure) : vm(vm), environment(environment), closure(closure) {}
  FunctionRef(SDVM *vm, const tagSDObject &environment, const tagSDObject &closure)
      : vm(vm), environment(vm, environment), closure(vm, closure)
  {
  }

  // Calls with the environment as `this` and no argument; the result is dropped.
  bool call();
  // Calls with the environment as `this` and one bool argument; the result is dropped.
  bool callWithBool(bool argument);
  // Calls with the environment as `this` and no argument; the result is kept in out.
  bool evaluate(Object &out);
  // Calls with the environment as `this` and the given arguments; the result is dropped.
  bool callWithInt(int64_t argument);
  bool callWithString(const char *text, int64_t length = -1);
  bool callWithStringInt(const char *text, int64_t number);
  bool callWithObject(const Object &argument);
  // Calls with the environment as `this` and no argument; on success *out is the truth of
  // the result (false for null, false, 0 and 0.0). A failure is reported as every call's
  // is and leaves *out alone. The stack is as it was either way.
  bool evaluateTruth(bool *out);
  // Calls with the environment as `this` and one held value; the result is kept in out.
  bool evaluateWithObject(const Object &argument, Object &out);
  // Prints "Failed to call ... function <name>" through the VM's error print function.
  void reportCallError();

  SDVM *getVM() const { return vm; }
  const Object &getClosure() const { return closure; }
  const Object &getEnvironment() const { return environment; }

private:
  bool invoke(const tagSDObject *argument, Object *result);
  bool invokeWith(const Object *arguments, int64_t count, Object *result);
  // The text as a held script string of the function's VM.
  Object makeString(const char *text, int64_t length) const;

  SDVM *vm = nullptr;
  Object environment;
  Object closure;
};

// Steps through the key and value pairs of a held table, class or array.
class TableIterator
{
public:
  explicit TableIterator(const Object &container) : container(container) {}
  // The next pair; false at the end (or when the value cannot be walked).
  bool next(Object &key, Object &value);

private:
  Object container;
  Object position;
  bool finished = false;
};
} // namespace Sdbind
