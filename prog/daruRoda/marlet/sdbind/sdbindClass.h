// Native class binding: a C++ type T becomes a script class whose instances each own one
// T (or borrow one the host keeps), whose methods are natives, whose member variables are
// read and written by byte offset, and which carries the metamethods every bound class has
// ("constructor", "_get"/"_set" over "__getTable"/"__setTable", "weakref", "_typeof",
// "_cloned", "_tostring"). Bound functions and member functions take and return scalars,
// text and values of bound classes (a value is copied into a new owning instance, a pointer
// is pushed as its borrowed instance: one instance per live address).
//
// Usage (a registrar binding `Counter`, published as the native module "counter"):
//
//   struct Counter {
//     explicit Counter(const char *start);      // used by constructWithString
//     Counter(const Counter &);                  // used by "_cloned"
//     bool has(const char *text);                // bound member functions: every
//     const char *joined(const char *a, const char *b); // argument a string
//     int32_t hits = 0;                          // bound by offset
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
//         .bindNativeMethod("raw", counter_raw, -1, ".s")
//         .bindVar<int32_t>("hits", offsetof(Counter, hits)); // a member variable
//     return binder.isOk() && modules.addNativeModule("counter", binder.getClassObject());
//   }
//
// Parameter counts include `this`. Every owned native object is deleted by the instance's
// release callback (also when the VM is closed with instances alive); a borrowed one is
// never touched by the release, so it may be freed by its owner first as long as scripts no
// longer use the instance. A method called on something that carries no T ("this" null, a
// foreign instance, an instance made with the class's "instance" operation, the class
// itself) raises "wrong type (<class> expected, got <type>)". An instance of a script class
// derived from a bound class reaches its native object through the bound base (methods and
// getInstance work), but its own class carries no type tag, so check_instance_arg refuses
// it. Everything here runs on the thread that owns the VM.
#pragma once

#include "prog/daruRoda/marlet/sdbind/sdbindArgs.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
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
void releaseClassData(void *payload, int64_t size);
// Release callback of the user data holding a bound member-function pointer: owns nothing.
void releaseMethodPointer(void *payload, int64_t size);

// What an instance carrying a native object holds as its host pointer.
struct InstanceRecord
{
  void *object;
  std::shared_ptr<InstanceTable> table;
  // The script instance carrying the record: its release removes the table entry only
  // while the entry still names it (a later instance may have taken over the address).
  const void *instance = nullptr;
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
// the static class data is made by makeData (name, the base's data) when no live one
// exists. With a base record the class derives from the base's class.
using MakeStaticData = std::shared_ptr<AbstractStaticClassData> (*)(const char *name, const AbstractStaticClassData *base);
bool create_class(SDVM *vm, ClassKey key, MakeStaticData makeData, const char *name, const VmClassData *base,
                  NativeFunction defaultCtor, NativeFunction typeOf, NativeFunction cloned, NativeFunction toString);
// Attaches the record of object to the instance at index; false (error raised, nothing
// attached) when the slot is no instance of a class carrying the key's tag.
bool attach_object(SDVM *vm, int64_t index, ClassKey key, void *object, ReleaseHook release);
// Removes the record's table entry and frees the record; returns the object.
void *detach_record(InstanceRecord *record);
// The object of the instance at index seen as the data's type, or null (raises nothing).
void *find_object(SDVM *vm, int64_t index, const AbstractStaticClassData *data);
// The object of an instance whose own class carries data's tag; null otherwise (also for an
// instance without an object).
void *object_of_own_class(SDVM *vm, int64_t index, const AbstractStaticClassData *data);
bool is_instance(const tagSDObject &handle, const AbstractStaticClassData *data, bool nullAllowed);
bool has_tag_among_bases(const tagSDObject &handle, const AbstractStaticClassData *data);
// "wrong type (<expected> expected, got <type of slot>)" raised; -1.
int64_t raise_wrong_type(SDVM *vm, int64_t index, const char *expected);
int64_t push_class_name(SDVM *vm, const char *name);
int64_t push_instance_text(SDVM *vm, const char *name);
// Pushes a new instance of the record's class, its constructor not run; false (nothing
// pushed) on failure.
bool push_new_instance(SDVM *vm, const VmClassData &data);
// Pushes the instance that carries object (found in the instance table), or a new one
// carrying it, borrowed (release leaves the object alone); pushes null on failure.
bool push_borrowed_instance(SDVM *vm, ClassKey key, void *object, ReleaseHook release);
// The byte offset held by a member accessor's user data free variable (the stack top).
size_t member_offset(SDVM *vm);
// Every member getter and setter bound by offset (metaGet and metaSet call them directly).
std::unordered_set<NativeFunction> &member_accessors();
// The member types bindVar takes, as the member reader of "_get" reads them.
enum class MemberType : uint8_t
{
  FLOAT32,
  FLOAT64,
  INT32,
  UINT8,
  UINT32
};
template <class M> constexpr MemberType member_type_of()
{
  if constexpr (std::is_same_v<M, float>)
    return MemberType::FLOAT32;
  else if constexpr (std::is_same_v<M, double>)
    return MemberType::FLOAT64;
  else if constexpr (std::is_same_v<M, int32_t>)
    return MemberType::INT32;
  else if constexpr (std::is_same_v<M, uint8_t>)
    return MemberType::UINT8;
  else
    return MemberType::UINT32;
}
// The user data of a member accessor bound by offset. The offset comes first (the
// accessors read it from there); a getter also names itself, the type tag of its class in
// this VM (the class record holds the tag's data as long as the VM's classes live) and the
// member's type, so the member reader of "_get" may answer by reading the host object.
struct MemberAccessorData
{
  size_t offset = 0;
  NativeFunction getter = nullptr; // the accessor itself for a getter; null for a setter
  uint64_t typeTag = 0;
  MemberType type = MemberType::FLOAT32;
};
// Binds a member accessor under name into the table: a native over accessor with data as
// its user data free variable.
bool bind_member_accessor(SDVM *vm, const tagSDObject &table, const char *name, NativeFunction accessor,
                          const MemberAccessorData &data);
// Binds a host function (its address in an 8-byte user data free variable) as a class member.
bool bind_class_function(SDVM *vm, const tagSDObject &target, const char *name, NativeFunction adapter, const void *address,
                         int64_t paramCheck);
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
    if (detail::attach_object(vm, index, key(), object, releaseInstance))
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

  // checkInstanceArg then getInstance, raising "wrong type (...)" for an instance without a
  // T: the T, or null after raising. An instance whose own class is T's takes one step.
  static T *getCheckedInstance(SDVM *vm, int64_t index)
  {
    VmClassData *data = detail::find_vm_class_data(vm, key());
    if (data)
      if (void *object = detail::object_of_own_class(vm, index, data->staticData.get()))
        return static_cast<T *>(object);
    if (!checkInstanceArg(vm, index))
      return nullptr;
    T *object = getInstance(vm, index, false);
    if (!object)
      detail::raise_wrong_type(vm, index, className());
    return object;
  }

  // The T of an instance whose own class is T's class in this VM, else null (raises
  // nothing; an instance of a derived class gets null here and passes the general tests).
  static T *getOwnInstance(SDVM *vm, int64_t index)
  {
    VmClassData *data = detail::find_vm_class_data(vm, key());
    return data ? static_cast<T *>(detail::object_of_own_class(vm, index, data->staticData.get())) : nullptr;
  }

  // The same test with T's static class data taken from the VM's class record (found
  // without the registry's lock: the natives' fast path).
  static bool isInstance(SDVM *vm, const tagSDObject &handle, bool nullAllowed)
  {
    VmClassData *data = detail::find_vm_class_data(vm, key());
    return data && detail::is_instance(handle, data->staticData.get(), nullAllowed);
  }

  // isInstance with null refused; raises "Wrong argument type, expected '<class>', got
  // '<type>'" when it fails.
  static bool checkInstanceArg(SDVM *vm, int64_t index)
  {
    tagSDObject handle;
    svm_get_handle(vm, index, &handle);
    if (isInstance(vm, handle, false))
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
  static void releaseInstance(void *pointer, int64_t)
  {
    if (pointer)
      delete static_cast<T *>(detail::detach_record(static_cast<InstanceRecord *>(pointer)));
  }
  // Release callback of an instance borrowing its T: the object belongs to someone else.
  static void releaseBorrowedInstance(void *pointer, int64_t)
  {
    if (pointer)
      detail::detach_record(static_cast<InstanceRecord *>(pointer));
  }

  // Pushes a new instance owning a copy of value; pushes null (false) when T is not bound
  // in the VM.
  static bool pushInstanceCopy(SDVM *vm, const T &value)
  {
    VmClassData *data = detail::find_vm_class_data(vm, key());
    if (!data || !detail::push_new_instance(vm, *data))
    {
      svm_push_null(vm);
      return false;
    }
    if (copyInstance(vm, svm_get_top(vm), &value) < 0)
    {
      svm_pop(vm, 1);
      svm_push_null(vm);
      return false;
    }
    return true;
  }

  // Pushes the script instance of a borrowed object: the same instance for the same
  // address while that instance lives, a new one after it was released. The object must
  // outlive the instance's use (the binding never deletes it). Null pushes null.
  static bool pushInstance(SDVM *vm, T *object)
  {
    if (!object)
    {
      svm_push_null(vm);
      return true;
    }
    return detail::push_borrowed_instance(vm, key(), object, releaseBorrowedInstance);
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
int64_t metaGet(SDVM *vm);
int64_t metaSet(SDVM *vm);
int64_t metaWeakref(SDVM *vm);
template <class T> int64_t metaTypeof(SDVM *vm)
{
  return detail::push_class_name(vm, ClassType<T>::className());
}
// "_cloned": runs on the new instance (slot 1) with its source in slot 2; a source without
// a T (or not an instance of the class) leaves the clone without one.
template <class T> int64_t metaCloned(SDVM *vm)
{
  T *source = svm_get_top(vm) >= 2 ? ClassType<T>::getInstance(vm, 2, true) : nullptr;
  if (!source)
    return 0;
  std::shared_ptr<AbstractStaticClassData> data = ClassType<T>::staticData();
  return data && data->copyFunc ? data->copyFunc(vm, 1, source) : 0;
}
// "<class> (0x...)": the class name and the receiver's handle value in hexadecimal.
template <class T> int64_t metaToString(SDVM *vm)
{
  return detail::push_instance_text(vm, ClassType<T>::className());
}

// Whether a parameter or result type is a value of a bound class (every class type but the
// two text views).
template <class A>
inline constexpr bool is_bound_value_v =
    std::is_class_v<A> && !std::is_same_v<A, std::string> && !std::is_same_v<A, std::string_view>;

// How one argument type of a bound function or member function is checked and held: check
// runs before anything is read (raising the check's message), the holder is made next and
// ready tells whether it can be used (raising when not).
template <class A, class Enable = void> struct MethodArg;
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
  static bool ready(SDVM *, int64_t, const Holder &) { return true; }
  static std::string_view get(const Holder &h) { return h.text; }
};

// A zero-terminated string argument, read in place like the one with its length.
template <> struct MethodArg<const char *>
{
  using Holder = MethodArg<std::string_view>::Holder;
  static bool check(SDVM *vm, int64_t index) { return check_string_arg(vm, index); }
  static bool ready(SDVM *, int64_t, const Holder &) { return true; }
  static const char *get(const Holder &h) { return h.text.data(); }
};

// Scalars: the check of the kind, then the shared conversion rule.
template <class S> struct ScalarArg
{
  struct Holder
  {
    Holder(SDVM *vm, int64_t index) : value(read(vm, index)) {}
    S value;
  };
  static S read(SDVM *vm, int64_t index)
  {
    if constexpr (std::is_same_v<S, bool>)
      return read_truth(vm, index);
    else if constexpr (std::is_same_v<S, float>)
      return read_float(vm, index);
    else if constexpr (std::is_same_v<S, double>)
      return read_double(vm, index);
    else if constexpr (std::is_same_v<S, int64_t>)
    {
      int64_t v = 0;
      svm_get_int(vm, index, &v);
      return v;
    }
    else
      return S(read_int32(vm, index));
  }
  static bool check(SDVM *vm, int64_t index)
  {
    if constexpr (std::is_same_v<S, bool>)
      return true;
    else if constexpr (std::is_floating_point_v<S>)
      return check_float_arg(vm, index);
    else
      return check_int_arg(vm, index);
  }
  static bool ready(SDVM *, int64_t, const Holder &) { return true; }
  static S get(const Holder &h) { return h.value; }
};
template <> struct MethodArg<bool> : ScalarArg<bool>
{
};
template <> struct MethodArg<int32_t> : ScalarArg<int32_t>
{
};
template <> struct MethodArg<int64_t> : ScalarArg<int64_t>
{
};
template <> struct MethodArg<float> : ScalarArg<float>
{
};
template <> struct MethodArg<double> : ScalarArg<double>
{
};

// A value of a bound class, by value or by reference: an instance of the class (checked),
// whose host object is passed; an instance that carries none is refused with the wrong-type
// message, so nothing reads through a missing value.
template <class U> struct BoundClassArg
{
  struct Holder
  {
    Holder(SDVM *vm, int64_t index) : object(ClassType<U>::getInstance(vm, index, false)) {}
    U *object;
  };
  static bool check(SDVM *vm, int64_t index) { return ClassType<U>::checkInstanceArg(vm, index); }
  static bool ready(SDVM *vm, int64_t index, const Holder &h)
  {
    return h.object || detail::raise_wrong_type(vm, index, ClassType<U>::className()) == 0;
  }
  static const U &get(const Holder &h) { return *h.object; }
};
template <class U> struct MethodArg<const U &, std::enable_if_t<is_bound_value_v<U>>> : BoundClassArg<U>
{
};
template <class U> struct MethodArg<U, std::enable_if_t<is_bound_value_v<U>>> : BoundClassArg<U>
{
};
// A pointer to a bound class's object: null passes null, an instance passes its object.
template <class U> struct MethodArg<U *, std::enable_if_t<is_bound_value_v<U>>>
{
  struct Holder
  {
    Holder(SDVM *vm, int64_t index) : object(ClassType<U>::getInstance(vm, index, true)) {}
    U *object;
  };
  static bool check(SDVM *vm, int64_t index)
  {
    tagSDObject handle;
    svm_get_handle(vm, index, &handle);
    return ClassType<U>::isInstance(handle, true) || raise_wrong_argument_type(vm, index, ClassType<U>::className());
  }
  static bool ready(SDVM *vm, int64_t index, const Holder &h)
  {
    return h.object || svm_get_type(vm, index) == SDTYPE_NULL ||
           detail::raise_wrong_type(vm, index, ClassType<U>::className()) == 0;
  }
  static U *get(const Holder &h) { return h.object; }
};

// How a result of a bound function or member function is pushed; the native's return value.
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
inline int64_t push_method_result(SDVM *vm, double v)
{
  svm_push_float(vm, float(v));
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
// A value of a bound class: a new instance owning a copy.
template <class U, std::enable_if_t<is_bound_value_v<U>, int> = 0> int64_t push_method_result(SDVM *vm, const U &v)
{
  ClassType<U>::pushInstanceCopy(vm, v);
  return 1;
}
// A pointer to an object of a bound class: its borrowed instance (null pushes null).
template <class U, std::enable_if_t<is_bound_value_v<U>, int> = 0> int64_t push_method_result(SDVM *vm, U *v)
{
  ClassType<U>::pushInstance(vm, v);
  return 1;
}

namespace detail
{
// The argument list of one bound signature, its parameters from slot FIRST on.
template <int64_t FIRST, class... Args> struct BoundArgs
{
  using Holders = std::tuple<std::optional<typename MethodArg<Args>::Holder>...>;

  static bool checkAll([[maybe_unused]] SDVM *vm) { return checkEach(vm, std::index_sequence_for<Args...>{}); }
  // Makes every holder; false (raised) when one cannot be used.
  static bool hold([[maybe_unused]] SDVM *vm, [[maybe_unused]] Holders &holders)
  {
    return holdEach(vm, holders, std::index_sequence_for<Args...>{});
  }
  // Calls f with the held arguments and pushes its result.
  template <class R, class Fn> static int64_t invoke(SDVM *vm, Holders &holders, Fn &&f)
  {
    return invokeEach<R>(vm, holders, f, std::index_sequence_for<Args...>{});
  }

private:
  template <size_t... I> static bool checkEach([[maybe_unused]] SDVM *vm, std::index_sequence<I...>)
  {
    return (MethodArg<Args>::check(vm, int64_t(I) + FIRST) && ...);
  }
  template <size_t... I>
  static bool holdEach([[maybe_unused]] SDVM *vm, [[maybe_unused]] Holders &holders, std::index_sequence<I...>)
  {
    (std::get<I>(holders).emplace(vm, int64_t(I) + FIRST), ...);
    return (MethodArg<Args>::ready(vm, int64_t(I) + FIRST, *std::get<I>(holders)) && ...);
  }
  template <class R, class Fn, size_t... I>
  static int64_t invokeEach(SDVM *vm, [[maybe_unused]] Holders &holders, Fn &f, std::index_sequence<I...>)
  {
    if constexpr (std::is_void_v<R>)
    {
      f(MethodArg<Args>::get(*std::get<I>(holders))...);
      return 0;
    }
    else
      return push_method_result(vm, f(MethodArg<Args>::get(*std::get<I>(holders))...));
  }
};
} // namespace detail

// The dispatcher of one member-function signature (methodThunk): counts the stack values
// (arguments, `this` and the method-pointer free variable), checks the arguments, finds
// `this`'s T, calls, pushes the result.
template <class T, class Method> struct MethodCaller;

template <class T, class R, class... Args> struct MethodCallerBase
{
  template <class M> static int64_t dispatch(SDVM *vm)
  {
    using Bound = detail::BoundArgs<2, Args...>;
    constexpr int64_t ARG_COUNT = int64_t(sizeof...(Args));
    if (svm_get_top(vm) != ARG_COUNT + 2)
      return svm_raise_error(vm, WRONG_NUMBER_OF_PARAMETERS);
    if (!Bound::checkAll(vm))
      return -1;
    void *payload = nullptr;
    if (svm_get_user_data(vm, -1, &payload, nullptr) < 0)
      return -1;
    M method;
    memcpy(static_cast<void *>(&method), payload, sizeof(method));
    T *self = ClassType<T>::getInstance(vm, 1, true);
    if (!self)
      return detail::raise_wrong_type(vm, 1, ClassType<T>::className());
    typename Bound::Holders holders;
    if (!Bound::hold(vm, holders))
      return -1;
    return Bound::template invoke<R>(
        vm, holders, [self, method](auto &&...a) -> decltype(auto) { return (self->*method)(std::forward<decltype(a)>(a)...); });
  }
};

template <class T, class R, class... Args> struct MethodCaller<T, R (T::*)(Args...)> : MethodCallerBase<T, R, Args...>
{
  static constexpr int64_t ARG_COUNT = int64_t(sizeof...(Args));
  static int64_t methodThunk(SDVM *vm) { return MethodCallerBase<T, R, Args...>::template dispatch<R (T::*)(Args...)>(vm); }
};
template <class T, class R, class... Args> struct MethodCaller<T, R (T::*)(Args...) const> : MethodCallerBase<T, R, Args...>
{
  static constexpr int64_t ARG_COUNT = int64_t(sizeof...(Args));
  static int64_t methodThunk(SDVM *vm) { return MethodCallerBase<T, R, Args...>::template dispatch<R (T::*)(Args...) const>(vm); }
};

// The call adapter of one host-function signature: checks the parameters from slot FIRST
// on (2: after `this`; 1: the receiver is the first parameter), reads the function's
// address from the user data free variable, calls and pushes the result. The argument
// count is the binding's check, not the adapter's.
template <class F, int64_t FIRST = 2> struct FunctionCaller;
template <class R, class... Args, int64_t FIRST> struct FunctionCaller<R (*)(Args...), FIRST>
{
  static int64_t call(SDVM *vm)
  {
    using Bound = detail::BoundArgs<FIRST, Args...>;
    if (!Bound::checkAll(vm))
      return -1;
    void *payload = nullptr;
    if (svm_get_user_data(vm, -1, &payload, nullptr) < 0)
      return -1;
    R (*function)(Args...);
    memcpy(reinterpret_cast<void *>(&function), payload, sizeof(function));
    typename Bound::Holders holders;
    if (!Bound::hold(vm, holders))
      return -1;
    return Bound::template invoke<R>(vm, holders, function);
  }
};

// Binds a host function into an export table with the adapter of its signature.
template <class F> bool bind_function(TableObject &table, const char *name, F function, int64_t paramCount)
{
  return table.bindFunction(name, function, &FunctionCaller<F>::call, paramCount);
}

// The getter and setter of a member variable bound by byte offset (the offset rides first in
// the natives' user data free variable, the stack top; the setter's value is just below
// it). Members: 32-bit float, 64-bit float (read as a script float), signed 32-bit,
// unsigned 8-bit and unsigned 32-bit integers.
template <class T, class M> int64_t varGetter(SDVM *vm)
{
  T *self = ClassType<T>::getInstance(vm, 1, true);
  if (!self)
    return detail::raise_wrong_type(vm, 1, ClassType<T>::className());
  M value;
  memcpy(&value, reinterpret_cast<const char *>(self) + detail::member_offset(vm), sizeof(M));
  if constexpr (std::is_floating_point_v<M>)
    svm_push_float(vm, float(value));
  else
    svm_push_int(vm, int64_t(value));
  return 1;
}
template <class T, class M> int64_t varSetter(SDVM *vm)
{
  T *self = ClassType<T>::getInstance(vm, 1, true);
  if (!self)
    return detail::raise_wrong_type(vm, 1, ClassType<T>::className());
  M value;
  if constexpr (std::is_same_v<M, float>)
    value = read_float(vm, -2);
  else if constexpr (std::is_same_v<M, double>)
    value = read_double(vm, -2);
  else
    value = M(read_int32(vm, -2)); // the low bits of the 32-bit integer rule
  memcpy(reinterpret_cast<char *>(self) + detail::member_offset(vm), &value, sizeof(M));
  return 0;
}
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
      ok = detail::create_class(vm, class_key_of<T>(), makeData, className, nullptr, defaultConstructor<T>, metaTypeof<T>,
                                metaCloned<T>, metaToString<T>);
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
    // The user data holds the pointer as the compilers lay it out: the function address (or
    // an odd virtual-slot selector) and the adjustment of the object address.
    static_assert(sizeof(Method) == 16, "a member-function pointer is 16 bytes");
    VmClassData *data = classData();
    if (!data || detail::push_method_closure(vm, data->classObject, name, &MethodCaller<T, Method>::methodThunk, &method,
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

  // A member variable of type M at a byte offset of T, reached through "_get" and "_set".
  template <class M> ClassBinder &bindVar(const char *name, size_t offset)
  {
    static_assert(std::is_same_v<M, float> || std::is_same_v<M, double> || std::is_same_v<M, int32_t> ||
                      std::is_same_v<M, uint8_t> || std::is_same_v<M, uint32_t>,
                  "members are 32/64-bit floats, signed 32-bit or unsigned 8/32-bit integers");
    VmClassData *data = classData();
    if (!data)
    {
      ok = false;
      return *this;
    }
    const uint64_t tag = uint64_t(reinterpret_cast<uintptr_t>(data->staticData.get()));
    const detail::MemberAccessorData getter{offset, varGetter<T, M>, tag, detail::member_type_of<M>()};
    const detail::MemberAccessorData setter{offset, nullptr, tag, detail::member_type_of<M>()};
    if (!detail::bind_member_accessor(vm, data->getTable, name, varGetter<T, M>, getter) ||
        !detail::bind_member_accessor(vm, data->setTable, name, varSetter<T, M>, setter))
      ok = false;
    return *this;
  }

  // A host function whose first parameter is the receiver (slot 1), bound as a member.
  template <class F> ClassBinder &bindFunction(const char *name, F function, int64_t paramCheck)
  {
    static_assert(std::is_pointer_v<F> && sizeof(F) == 8, "a host function's address fits the 8-byte user data");
    VmClassData *data = classData();
    if (!data || !detail::bind_class_function(vm, data->classObject, name, &FunctionCaller<F, 1>::call, &function, paramCheck))
      ok = false;
    return *this;
  }

  bool isOk() const { return ok; }
  SDVM *getVM() const { return vm; }
  // The class object, held (a null holder when the class does not exist in the VM).
  Object getClassObject() const
  {
    VmClassData *data = detail::find_vm_class_data(vm, class_key_of<T>());
    return data ? Object(vm, data->classObject) : Object();
  }

protected:
  // For DerivedClassBinder: the class is created by the derived binder.
  struct Deferred
  {
  };
  ClassBinder(SDVM *vm, Deferred) : vm(vm), ok(vm != nullptr) {}
  void setOk(bool value) { ok = value; }

private:
  static std::shared_ptr<AbstractStaticClassData> makeData(const char *name, const AbstractStaticClassData *)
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

// Binds T, derived from the native class Base that is bound in the same VM first: T's class
// derives from Base's, its static class data names Base's as baseClass (so a T is accepted
// where a Base is expected, seen through Cast), and it starts with copies of Base's member
// tables. Binding fails (isOk false) when Base is not bound in the VM.
template <class T, class Base> class DerivedClassBinder : public ClassBinder<T>
{
  static_assert(std::is_base_of_v<Base, T>, "T derives from Base");

public:
  DerivedClassBinder(SDVM *vm, const char *className) : ClassBinder<T>(vm, typename ClassBinder<T>::Deferred{})
  {
    if (!vm)
      return;
    if (!ClassType<T>::hasClassData(vm))
    {
      VmClassData *base = detail::find_vm_class_data(vm, class_key_of<Base>());
      this->setOk(base && detail::create_class(vm, class_key_of<T>(), makeData, className, base, defaultConstructor<T>,
                                               metaTypeof<T>, metaCloned<T>, metaToString<T>));
    }
    this->setOk(this->isOk() && ClassType<T>::hasClassData(vm));
  }

private:
  static std::shared_ptr<AbstractStaticClassData> makeData(const char *name, const AbstractStaticClassData *base)
  {
    return std::make_shared<StaticClassData<T, Base>>(base, name, &ClassType<T>::copyInstance);
  }
};
} // namespace Sdbind
