// Host-side holders of script values: one held value with its host reference, a held
// table, a held function with its environment, and a walk over a held table's pairs.
// Every holder lives on the VM's thread and must be gone before its VM is destroyed.
#pragma once

#include "script/vm/svmApi.h"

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

protected:
  SDVM *vm;
  tagSDObject handle;
};

// A new empty table of the VM, held.
class TableObject : public Object
{
public:
  explicit TableObject(SDVM *vm);
  // Sets a native closure under the name as a slot of the table: with the given free
  // variables (their values, first to last), argument check (parameter count with
  // `this`, negative = at least, 0 = none; the type mask may be null), its name and docstring.
  bool bindNativeClosure(const char *name, NativeFunction function, int64_t paramCheck, const char *typeMask,
                         const char *doc, const Object *freeVars = nullptr, int64_t freeVarCount = 0);
  // Sets a value under a string key with a raw slot write.
  bool setValue(const char *name, const Object &value);
  // Sets the class object of a bound class (a Sdbind::ClassBinder) under the name.
  template <class Binder> bool bindClass(const char *name, const Binder &binder)
  {
    Object classObject = binder.getClassObject();
    return !classObject.isNull() && setValue(name, classObject);
  }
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
  FunctionRef(SDVM *vm, const Object &environment, const Object &closure)
    : vm(vm), environment(environment), closure(closure)
  {}
  FunctionRef(SDVM *vm, const tagSDObject &environment, const tagSDObject &closure)
    : vm(vm), environment(vm, environment), closure(vm, closure)
  {}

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
