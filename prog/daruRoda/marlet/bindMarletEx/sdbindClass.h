// Native class binding: a C++ type T becomes a script class whose instances each own one
// T, whose methods are natives, and which carries the metamethods every bound class has
// ("constructor", "_get"/"_set" over "__getTable"/"__setTable", "weakref", "_typeof",
// "_cloned", "_tostring").
//
// Usage (a registrar binding `Counter`, published as the native module "counter"):
//
//   struct Counter {
//     explicit Counter(const char *start);      // used by constructWithString
//     Counter(const Counter &);                  // used by "_cloned"
//     bool has(const char *text);                // bound member functions: every
//     const char *joined(const char *a, const char *b); // argument a string
//   };
//   int64_t counter_raw(SDVM *vm) {              // a raw native member
//     if (!Sdbind::check_instance_arg<Counter>(vm, 1))
//       return -1;
//     Counter *self = Sdbind::ClassType<Counter>::getInstance(vm, 1, false);
//     ...                                        // self is null for an instance whose
//   }                                            // constructor never ran
//   bool bind_counter(SdModules &modules) {
//     Sdbind::ClassBinder<Counter> binder(modules.getVM(), "counter");
//     binder.bindConstructor(Sdbind::constructWithString<Counter>, 2)
//         .bindMethod("has", &Counter::has, 2)
//         .bindMethod("joined", &Counter::joined, 3)
//         .bindNativeMethod("raw", counter_raw, -1, ".s");
//     return binder.isOk() && modules.addNativeModule("counter", binder.getClassObject());
//   }
//
// Parameter counts include `this`. Every instance's native object is deleted by the
// instance's release callback (also when the VM is closed with instances alive). A method
// called on something that carries no T ("this" null, a foreign instance, an instance made
// with the class's "instance" operation, the class itself) raises "wrong type (<class>
// expected, got <type>)". An instance of a script class derived from a bound class reaches
// its native object through the bound base (methods and getInstance work), but its own
// class carries no type tag, so check_instance_arg refuses it. Everything here runs on the
// thread that owns the VM.
#pragma once

#include "prog/daruRoda/marlet/bindMarletEx/sdbindArgs.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "script/vm/svmApi.h"

#include <stdint.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace Sdbind
{
// The process-unique identifier of a bound type: the address of a per-type variable, used
// as a user-pointer key in registries (never a string).
using ClassKey = const void *;

template <class T> struct ClassKeyHolder
{
  static inline const char key = 0;
};
template <class T> ClassKey class_key_of()
{
  return &ClassKeyHolder<T>::key;
}

// One per bound type, shared by every VM that binds it; its address is the type tag of the
// type's script classes.
class AbstractStaticClassData
{
public:
  // Builds a copy of source, attaches it to the instance at index; 0, or -1 with an error.
  using CopyFunc = int64_t (*)(SDVM *vm, int64_t index, const void *source);

  AbstractStaticClassData(const AbstractStaticClassData *base, const char *name, CopyFunc copy);
  virtual ~AbstractStaticClassData();
  AbstractStaticClassData(const AbstractStaticClassData &) = delete;
  AbstractStaticClassData &operator=(const AbstractStaticClassData &) = delete;

  // The object seen as the target type: unchanged when the target is this record, else
  // converted to the base type and handed to the base record; null when the target is not
  // among this record and its bases.
  virtual void *Cast(void *object, const AbstractStaticClassData *target) const = 0;

  const AbstractStaticClassData *baseClass;
  std::string className;
  CopyFunc copyFunc;
};

template <class T, class Base = void> class StaticClassData final : public AbstractStaticClassData
{
public:
  using AbstractStaticClassData::AbstractStaticClassData;
  void *Cast(void *object, const AbstractStaticClassData *target) const override
  {
    if (target == this)
      return object;
    if constexpr (!std::is_void_v<Base>)
      if (baseClass)
        return baseClass->Cast(static_cast<Base *>(static_cast<T *>(object)), target);
    return nullptr;
  }
};

// Process-wide: class key to the type's static class data (weak: the VMs' class records
// own it), and every static class data alive, so a type tag set by other host code is
// never taken for one.
std::unordered_map<ClassKey, std::weak_ptr<AbstractStaticClassData>> &staticClassDataRegistry();
std::unordered_set<const AbstractStaticClassData *> &liveClassDataSet();

// Native object address to the handle of the script instance carrying it (no reference
// held: the instance's release callback removes its entry). Shared by the class record and
// every instance record, so instances released after their class record still find it.
struct InstanceTable
{
  InstanceTable() { instances.max_load_factor(0.5f); }
  std::unordered_map<void *, tagSDObject> instances;
};

// One per bound type per VM, reached through the VM's registry. The three handles hold a
// host reference for the VM's life.
struct VmClassData
{
  tagSDObject classObject{};
  tagSDObject getTable{};
  tagSDObject setTable{};
  std::shared_ptr<InstanceTable> instanceTable;
  std::shared_ptr<AbstractStaticClassData> staticData;
};

// Release callback of the user data in the VM's registry that points to a VmClassData:
// frees the record (its handles' host references go with the VM).
void releaseVmClassData(void *payload, int64_t size);
// Release callback of the user data holding a bound member-function pointer: owns nothing.
void releaseMethodPointer(void *payload, int64_t size);

// What an instance carrying a native object holds as its host pointer.
struct InstanceRecord
{
  void *object;
  std::shared_ptr<InstanceTable> table;
};

// Raised by a bound member function reached with another number of stack values.
inline constexpr char WRONG_NUMBER_OF_PARAMETERS[] = "wrong number of parameters";
// Raised when a constructor or copy hands over no native object.
inline constexpr char NO_NATIVE_OBJECT[] = "no native object to attach";

// The type-independent machinery behind the templates below.
namespace detail
{
VmClassData *find_vm_class_data(SDVM *vm, ClassKey key);
std::shared_ptr<AbstractStaticClassData> find_static_class_data(ClassKey key);
// Creates the class of the key in the VM (record, static class data, class object, set-up);
// the static class data is made by makeData when no live one exists.
bool create_class(SDVM *vm, ClassKey key, std::shared_ptr<AbstractStaticClassData> (*makeData)(const char *name),
                  const char *name, NativeFunction defaultCtor, NativeFunction typeOf, NativeFunction cloned,
                  NativeFunction toString);
// Attaches the record of object to the instance at index; false (error raised, nothing
// attached) when the slot is no instance of a class carrying the key's tag.
bool attach_object(SDVM *vm, int64_t index, ClassKey key, void *object, ReleaseHook release);
// Removes the record's table entry and frees the record; returns the object.
void *detach_record(InstanceRecord *record);
// The object of the instance at index seen as the data's type, or null (raises nothing).
void *find_object(SDVM *vm, int64_t index, const AbstractStaticClassData *data);
bool is_instance(const tagSDObject &handle, const AbstractStaticClassData *data, bool nullAllowed);
bool has_tag_among_bases(const tagSDObject &handle, const AbstractStaticClassData *data);
// "wrong type (<expected> expected, got <type of slot>)" raised; -1.
int64_t raise_wrong_type(SDVM *vm, int64_t index, const char *expected);
int64_t push_class_name(SDVM *vm, const char *name);
int64_t push_instance_text(SDVM *vm, const char *name);
int64_t push_method_closure(SDVM *vm, const tagSDObject &target, const char *name, NativeFunction adapter, const void *method,
                            int64_t methodSize, int64_t paramCheck, bool isStatic, const char *doc);
int64_t bind_native(SDVM *vm, const tagSDObject &target, const char *name, NativeFunction function, int64_t paramCheck,
                    const char *typeMask, const char *doc, int64_t freeVarCount, const Object *freeVars, bool notPure,
                    bool isStatic);
} // namespace detail

// The per-type operations on instances. Slot numbers count `this` as 1.
template <class T> class ClassType
{
public:
  static ClassKey key() { return class_key_of<T>(); }
  static std::shared_ptr<AbstractStaticClassData> staticData() { return detail::find_static_class_data(key()); }
  // True when T's static class data is alive and the VM's registry holds T's class record.
  static bool hasClassData(SDVM *vm) { return detail::find_vm_class_data(vm, key()) != nullptr; }
  // The class name, "" while no VM binds T.
  static const char *className()
  {
    std::shared_ptr<AbstractStaticClassData> data = staticData();
    // The data lives while some VM's class record holds it; the name with it.
    return data ? data->className.c_str() : "";
  }

  // Gives the instance at index ownership of object (deleted by the instance's release
  // callback; a native object it carried before is released first, so a native that calls
  // back into scripts must not keep its receiver's T across the call). On refusal (a null
  // object, or the slot is no instance of T's class or of a class derived from it) object
  // is deleted, the error raised and the result false.
  static bool setInstance(SDVM *vm, int64_t index, T *object)
  {
    if (detail::attach_object(vm, index, key(), object, deleteOwnedInstance))
      return true;
    delete object;
    return false;
  }

  // The T carried by the instance at index, or null: no class of T in the VM, a null slot
  // with nullAllowed, no instance of T's class (or of a class derived from it), or an
  // instance that never got its native object. Raises nothing.
  static T *getInstance(SDVM *vm, int64_t index, bool nullAllowed)
  {
    if (nullAllowed && svm_get_type(vm, index) == SDTYPE_NULL)
      return nullptr;
    // The VM's class record holds T's static data (the one the registry names): no second
    // lookup for it on every method call.
    VmClassData *data = detail::find_vm_class_data(vm, key());
    return data ? static_cast<T *>(detail::find_object(vm, index, data->staticData.get())) : nullptr;
  }

  // An instance whose own class is T's class or a bound native class derived from it.
  static bool isInstance(const tagSDObject &handle, bool nullAllowed)
  {
    return detail::is_instance(handle, staticData().get(), nullAllowed);
  }
  // The handle's type tag (class, instance or user data) is T's data or has it as a base.
  static bool isInstanceOf(const tagSDObject &handle) { return detail::has_tag_among_bases(handle, staticData().get()); }

  // isInstance with null refused; raises "Wrong argument type, expected '<class>', got
  // '<type>'" when it fails.
  static bool checkInstanceArg(SDVM *vm, int64_t index)
  {
    tagSDObject handle;
    svm_get_handle(vm, index, &handle);
    if (isInstance(handle, false))
      return true;
    return raise_wrong_argument_type(vm, index, className());
  }

  // The copy function: a copy of source attached to the instance at index. A type without
  // copy constructor attaches nothing.
  static int64_t copyInstance(SDVM *vm, int64_t index, const void *source)
  {
    if constexpr (std::is_copy_constructible_v<T>)
    {
      if (!source)
        return 0;
      return setInstance(vm, index, new T(*static_cast<const T *>(source))) ? 0 : -1;
    }
    else
      return 0;
  }

  // Release callback of an instance owning its T.
  static void deleteOwnedInstance(void *pointer, int64_t)
  {
    if (pointer)
      delete static_cast<T *>(detail::detach_record(static_cast<InstanceRecord *>(pointer)));
  }
};

// The argument checks and name of one bound class, by the names natives use.
template <class T> bool check_instance_arg(SDVM *vm, int64_t index)
{
  return ClassType<T>::checkInstanceArg(vm, index);
}
template <class T> bool is_instance_of_class(const tagSDObject &handle, bool nullAllowed)
{
  return ClassType<T>::isInstance(handle, nullAllowed);
}
template <class T> const char *class_name_of()
{
  return ClassType<T>::className();
}

// "constructor" of every new class: a default-constructed T attached to `this` (a type
// without default constructor attaches nothing).
template <class T> int64_t defaultConstructor(SDVM *vm)
{
  if constexpr (std::is_default_constructible_v<T>)
    return ClassType<T>::setInstance(vm, 1, new T()) ? 0 : -1;
  else
    return 0;
}

// A constructor taking one string (slot 2): T(const char *) attached to `this`.
template <class T> int64_t constructWithString(SDVM *vm)
{
  if (!check_string_arg(vm, 2))
    return -1;
  StringArg text(vm, 2);
  return ClassType<T>::setInstance(vm, 1, new T(text.chars)) ? 0 : -1;
}

// The metamethods every bound class carries.
int64_t memberGet(SDVM *vm);
int64_t memberSet(SDVM *vm);
int64_t classWeakref(SDVM *vm);
template <class T> int64_t classTypeof(SDVM *vm)
{
  return detail::push_class_name(vm, ClassType<T>::className());
}
// "_cloned": runs on the new instance (slot 1) with its source in slot 2; a source without
// a T (or not an instance of the class) leaves the clone without one.
template <class T> int64_t classCloned(SDVM *vm)
{
  T *source = svm_get_top(vm) >= 2 ? ClassType<T>::getInstance(vm, 2, true) : nullptr;
  if (!source)
    return 0;
  std::shared_ptr<AbstractStaticClassData> data = ClassType<T>::staticData();
  return data && data->copyFunc ? data->copyFunc(vm, 1, source) : 0;
}
// "<class> (0x%p)" of the receiver's handle value. glibc's %p already starts with "0x",
// so the prefix shows twice there; the text is kept as it is because scripts see it.
template <class T> int64_t classToString(SDVM *vm)
{
  return detail::push_instance_text(vm, ClassType<T>::className());
}

// How one argument type of a bound member function is checked and held.
template <class A> struct MethodArg;
// A string argument with its byte length. The slot holds a string (checked first), so there
// is nothing to convert, and the slot keeps it alive until the native returns: its
// characters are read in place, without the host reference a converted string needs; they
// stay zero-terminated after length.
template <> struct MethodArg<std::string_view>
{
  struct Holder
  {
    Holder(SDVM *vm, int64_t index)
    {
      const char *chars = nullptr;
      int64_t length = 0;
      if (svm_get_string_with_length(vm, index, &chars, &length) >= 0 && chars && length >= 0)
        text = std::string_view(chars, size_t(length));
    }
    std::string_view text{"", 0};
  };
  static bool check(SDVM *vm, int64_t index) { return check_string_arg(vm, index); }
  static std::string_view get(const Holder &h) { return h.text; }
};

// A zero-terminated string argument, read in place like the one with its length.
template <> struct MethodArg<const char *>
{
  using Holder = MethodArg<std::string_view>::Holder;
  static bool check(SDVM *vm, int64_t index) { return check_string_arg(vm, index); }
  static const char *get(const Holder &h) { return h.text.data(); }
};

// How a result of a bound member function is pushed; the native's return value.
inline int64_t push_method_result(SDVM *vm, bool v)
{
  svm_push_bool(vm, v ? 1 : 0);
  return 1;
}
inline int64_t push_method_result(SDVM *vm, int32_t v)
{
  svm_push_int(vm, v);
  return 1;
}
inline int64_t push_method_result(SDVM *vm, int64_t v)
{
  svm_push_int(vm, v);
  return 1;
}
inline int64_t push_method_result(SDVM *vm, float v)
{
  svm_push_float(vm, v);
  return 1;
}
// A null text pushes null.
inline int64_t push_method_result(SDVM *vm, const char *v)
{
  if (v)
    svm_push_string(vm, v, -1);
  else
    svm_push_null(vm);
  return 1;
}
inline int64_t push_method_result(SDVM *vm, const std::string &v)
{
  svm_push_string(vm, v.data(), int64_t(v.size()));
  return 1;
}

// The dispatcher of one member-function signature: counts the stack values (arguments,
// `this` and the method-pointer free variable), checks the arguments, finds `this`'s T,
// calls, pushes the result.
template <class T, class Method> struct MethodCaller;

template <class T, class R, class... Args> struct MethodCallerBase
{
  template <class M> static int64_t dispatch(SDVM *vm)
  {
    constexpr int64_t ARG_COUNT = int64_t(sizeof...(Args));
    if (svm_get_top(vm) != ARG_COUNT + 2)
      return svm_raise_error(vm, WRONG_NUMBER_OF_PARAMETERS);
    if (!checkAll(vm, std::index_sequence_for<Args...>{}))
      return -1;
    void *payload = nullptr;
    if (svm_get_user_data(vm, -1, &payload, nullptr) < 0)
      return -1;
    M method;
    memcpy(static_cast<void *>(&method), payload, sizeof(method));
    T *self = ClassType<T>::getInstance(vm, 1, true);
    if (!self)
      return detail::raise_wrong_type(vm, 1, ClassType<T>::className());
    std::tuple<std::optional<typename MethodArg<Args>::Holder>...> holders;
    return callWith(vm, self, method, holders, std::index_sequence_for<Args...>{});
  }

private:
  template <size_t... I> static bool checkAll([[maybe_unused]] SDVM *vm, std::index_sequence<I...>)
  {
    return (MethodArg<Args>::check(vm, int64_t(I) + 2) && ...);
  }
  template <class M, class H, size_t... I>
  static int64_t callWith(SDVM *vm, T *self, M method, [[maybe_unused]] H &holders, std::index_sequence<I...>)
  {
    (std::get<I>(holders).emplace(vm, int64_t(I) + 2), ...);
    if constexpr (std::is_void_v<R>)
    {
      (self->*method)(MethodArg<Args>::get(*std::get<I>(holders))...);
      return 0;
    }
    else
      return push_method_result(vm, (self->*method)(MethodArg<Args>::get(*std::get<I>(holders))...));
  }
};

template <class T, class R, class... Args> struct MethodCaller<T, R (T::*)(Args...)> : MethodCallerBase<T, R, Args...>
{
  static constexpr int64_t ARG_COUNT = int64_t(sizeof...(Args));
  static int64_t call(SDVM *vm) { return MethodCallerBase<T, R, Args...>::template dispatch<R (T::*)(Args...)>(vm); }
};
template <class T, class R, class... Args> struct MethodCaller<T, R (T::*)(Args...) const> : MethodCallerBase<T, R, Args...>
{
  static constexpr int64_t ARG_COUNT = int64_t(sizeof...(Args));
  static int64_t call(SDVM *vm) { return MethodCallerBase<T, R, Args...>::template dispatch<R (T::*)(Args...) const>(vm); }
};

// Binds T into one VM: creates the class on first use, then adds or replaces members. The
// binder holds only the VM; every call finds the class through the VM's class record and
// leaves the stack as it was. A failed call makes isOk() false and changes nothing else.
template <class T> class ClassBinder
{
public:
  ClassBinder(SDVM *vm, const char *className, bool create = true) : vm(vm)
  {
    if (!vm)
    {
      ok = false;
      return;
    }
    if (create && !ClassType<T>::hasClassData(vm))
      ok = detail::create_class(vm, class_key_of<T>(), makeData, className, defaultConstructor<T>, classTypeof<T>, classCloned<T>,
                                classToString<T>);
    ok = ok && ClassType<T>::hasClassData(vm);
  }

  // "constructor" with the parameter check (count with `this`, 0 = none; mask may be null).
  ClassBinder &bindConstructor(NativeFunction native, int64_t paramCheck, const char *typeMask = nullptr,
                               const char *doc = nullptr)
  {
    return bindNative("constructor", native, paramCheck, typeMask, doc, 0, nullptr, true, false);
  }

  // A member function as a member; a positive count (with `this`) becomes the exact
  // parameter check (the VM refuses other counts before the dispatcher runs).
  template <class Method>
  ClassBinder &bindMethod(const char *name, Method method, int64_t paramCheck, bool isStatic = false, const char *doc = nullptr)
  {
    VmClassData *data = classData();
    if (!data || detail::push_method_closure(vm, data->classObject, name, &MethodCaller<T, Method>::call, &method,
                                             int64_t(sizeof(method)), paramCheck, isStatic, doc) < 0)
      ok = false;
    return *this;
  }

  // A raw native as a (non-static) member with its checks and free variables (freeVars[0]
  // first); marked pure unless notPure.
  ClassBinder &bindNativeMethod(const char *name, NativeFunction native, int64_t paramCheck, const char *typeMask = nullptr,
                                const char *doc = nullptr, int64_t freeVarCount = 0, const Object *freeVars = nullptr,
                                bool notPure = true)
  {
    return bindNative(name, native, paramCheck, typeMask, doc, freeVarCount, freeVars, notPure, false);
  }

  bool isOk() const { return ok; }
  SDVM *getVM() const { return vm; }
  // The class object, held (a null holder when the class does not exist in the VM).
  Object getClassObject() const
  {
    VmClassData *data = detail::find_vm_class_data(vm, class_key_of<T>());
    return data ? Object(vm, data->classObject) : Object();
  }

private:
  static std::shared_ptr<AbstractStaticClassData> makeData(const char *name)
  {
    return std::make_shared<StaticClassData<T>>(nullptr, name, &ClassType<T>::copyInstance);
  }
  VmClassData *classData()
  {
    VmClassData *data = detail::find_vm_class_data(vm, class_key_of<T>());
    if (!data)
      ok = false;
    return data;
  }
  ClassBinder &bindNative(const char *name, NativeFunction native, int64_t paramCheck, const char *typeMask, const char *doc,
                          int64_t freeVarCount, const Object *freeVars, bool notPure, bool isStatic)
  {
    VmClassData *data = classData();
    if (!data || detail::bind_native(vm, data->classObject, name, native, paramCheck, typeMask, doc, freeVarCount, freeVars,
                                     notPure, isStatic) < 0)
      ok = false;
    return *this;
  }

  SDVM *vm;
  bool ok = true;
};
} // namespace Sdbind
