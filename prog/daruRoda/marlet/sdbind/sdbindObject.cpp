// Host-side holders of script values.
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"

namespace Sdbind
{
// A holder with a VM owns exactly one host reference, added here on its own handle. Without a VM
// the handle is stored uncounted, and reset() then releases nothing.
Object::Object(SDVM *v, const tagSDObject &h) : vm(v), handle(h)
{
  if (vm)
    svm_add_ref(vm, &handle);
}

Object::Object(const Object &other) : vm(other.vm), handle(other.handle)
{
  if (vm)
    svm_add_ref(vm, &handle);
}

// Takes over the other holder's reference, so the count does not change. The source loses its VM,
// which keeps its destructor from releasing the same reference.
Object::Object(Object &&other) noexcept : vm(other.vm), handle(other.handle)
{
  other.vm = nullptr;
  other.handle = make_null();
}

Object &Object::operator=(const Object &other)
{
  if (this != &other)
  {
    // Reference the new value before letting go of the old one: they may be the same object.
    Object copy(other);
    *this = static_cast<Object &&>(copy);
  }
  return *this;
}

Object &Object::operator=(Object &&other) noexcept
{
  // Without this test a self-move would reset the handle before reading it back and lose the
  // value.
  if (this != &other)
  {
    reset();
    vm = other.vm;
    handle = other.handle;
    other.vm = nullptr;
    other.handle = make_null();
  }
  return *this;
}

Object Object::fromStack(SDVM *vm, int64_t index)
{
  tagSDObject h;
  svm_get_handle(vm, index, &h);
  // The constructor adds a host reference, so the value stays held after the caller pops its stack
  // slot.
  return Object(vm, h);
}

void Object::reset()
{
  if (vm)
    svm_release_ref(vm, &handle);
  // With the VM cleared, a second reset() or the destructor after an explicit one has nothing left
  // to release.
  vm = nullptr;
  handle = make_null();
}

void Object::push() const
{
  if (vm)
    svm_push_handle(vm, &handle);
}

// Pushes exactly one slot even for a null holder without a VM, where push() pushes nothing.
// Callers that count their arguments or address the stack by fixed offsets depend on this.
void Object::push(SDVM *target) const
{
  svm_push_handle(target, &handle);
}

bool Object::pushSlot(const tagSDObject &key) const
{
  if (!vm)
    return false;
  push();
  svm_push_handle(vm, &key);
  // A failed read pops the key; a good one replaces it with the value.
  if (svm_get_slot(vm, -2) < 0)
  {
    svm_pop(vm, 1);
    return false;
  }
  // The container now lies just below the value. Removing it leaves one new slot, as the callers
  // expect.
  svm_remove_at(vm, -2);
  return true;
}

Object Object::getSlot(const char *key, int64_t length) const
{
  if (!vm)
    return Object();
  int64_t top = svm_get_top(vm);
  svm_push_string(vm, key, length);
  tagSDObject k;
  // k has no host reference of its own. The string pushed above keeps the key alive until the top
  // is restored.
  svm_get_handle(vm, -1, &k);
  Object result;
  if (pushSlot(k))
    result = Object::fromStack(vm, -1);
  else
    result = Object(vm, make_null());
  // Restoring the top comes after the result is held, since it drops the stack slots of both the
  // key and the value.
  svm_set_top(vm, top);
  return result;
}

Object Object::getSlotAt(int64_t key) const
{
  if (!vm)
    return Object();
  return readSlotAt(key, Object(vm, make_null()), [](SDVM *v, int64_t at) { return Object::fromStack(v, at); });
}

float Object::getSlotAtFloat(int64_t key) const
{
  return readSlotAt(key, 0.0f, read_float);
}

int32_t Object::getSlotAtInt32(int64_t key) const
{
  return readSlotAt(key, int32_t(0), read_int32);
}

ObjectArg::ObjectArg(SDVM *v, int64_t index, uint32_t *typeOut)
{
  tagSDObject h;
  svm_get_handle(v, index, &h);
  *static_cast<Object *>(this) = Object(v, h);
  if (typeOut)
    *typeOut = h.type;
}

// The new table exists only on the stack at first, so it must be held before the pop removes that
// slot.
TableObject::TableObject(SDVM *v)
{
  svm_create_table(v);
  *static_cast<Object *>(this) = Object::fromStack(v, -1);
  svm_pop(v, 1);
}

bool TableObject::bindNativeClosure(const char *name, NativeFunction function, int64_t paramCheck, const char *typeMask,
                                    const char *doc, const Object *freeVars, int64_t freeVarCount, bool notPure)
{
  if (!vm)
    return false;
  int64_t top = svm_get_top(vm);
  push();
  svm_push_string(vm, name, -1);
  // The closure takes its free variables from the top down: the last one is pushed first.
  for (int64_t i = freeVarCount - 1; i >= 0; i--)
    freeVars[i].push(vm);
  // The closure takes the free variables off the stack, leaving table, name and closure. That puts
  // the table at -3 for the slot write below, whatever freeVarCount was.
  svm_create_native_closure(vm, function, freeVarCount);
  bool ok = svm_set_native_closure_name(vm, -1, name) == 0;
  // A type mask alone is enough to set the check, even with a paramCheck of 0. From here on the
  // first failing step skips the rest, and the table gets no slot.
  if (ok && (paramCheck != 0 || typeMask))
    ok = svm_set_native_arg_check(vm, paramCheck, typeMask) == 0;
  if (ok && !notPure)
    ok = svm_mark_pure(vm, -1) == 0;
  if (ok && doc)
    ok = svm_set_native_closure_doc(vm, -1, doc) == 0;
  if (ok)
    ok = svm_set_slot_raw(vm, -3) == 0;
  svm_set_top(vm, top);
  return ok;
}

void releaseFunctionPointer(void *, int64_t)
{
  // The user data only stores a function's address: nothing is owned.
}

bool TableObject::bindFunctionAddress(const char *name, const void *address, NativeFunction adapter, int64_t paramCount,
                                      bool isStatic, const char *doc)
{
  if (!vm)
    return false;
  int64_t top = svm_get_top(vm);
  push();
  svm_push_string(vm, name, -1);
  void *payload = svm_create_user_data(vm, 8);
  // address points at the caller's variable holding the function pointer, so these 8 bytes are the
  // pointer itself. The copy lets the closure outlive that variable.
  memcpy(payload, address, 8);
  svm_set_release_callback(vm, -1, releaseFunctionPointer);
  // The user data becomes the closure's single free variable, which leaves the table at -3 again.
  svm_create_native_closure(vm, adapter, 1);
  // A count of 0 or less passes as success without setting a check, so a negative "at least" count
  // has no effect here, unlike in bindNativeClosure.
  bool ok = paramCount <= 0 || svm_set_native_arg_check(vm, paramCount, nullptr) == 0;
  if (ok)
    ok = svm_set_native_closure_name(vm, -1, name) == 0;
  if (ok && doc)
    ok = svm_set_native_closure_doc(vm, -1, doc) == 0;
  if (ok)
    ok = svm_create_slot(vm, -3, isStatic) == 0;
  svm_set_top(vm, top);
  return ok;
}

bool TableObject::setSlot(const char *key, const tagSDObject &value, bool isStatic)
{
  if (!vm)
    return false;
  int64_t top = svm_get_top(vm);
  push();
  svm_push_string(vm, key, -1);
  svm_push_handle(vm, &value);
  bool ok = svm_create_slot(vm, -3, isStatic) == 0;
  // Going back to the saved top cleans up the same way whether the slot was created or refused.
  svm_set_top(vm, top);
  return ok;
}

bool TableObject::setSlotInt(const char *key, int32_t value, bool isStatic)
{
  return setSlot(key, make_integer(value), isStatic);
}

bool TableObject::setSlotInt64(const char *key, int64_t value, bool isStatic)
{
  return setSlot(key, make_integer(value), isStatic);
}

// Pushes the text directly, because setSlot needs a finished handle. The length of -1 ends the
// text at its first zero byte.
bool TableObject::setSlotString(const char *key, const char *text, bool isStatic)
{
  if (!vm)
    return false;
  int64_t top = svm_get_top(vm);
  push();
  svm_push_string(vm, key, -1);
  svm_push_string(vm, text, -1);
  bool ok = svm_create_slot(vm, -3, isStatic) == 0;
  svm_set_top(vm, top);
  return ok;
}

bool TableObject::setSlotObject(const char *key, const Object &value, bool isStatic)
{
  return setSlot(key, value.getHandle(), isStatic);
}

namespace
{
// Returns the root table already held, so that RootTable can use the constructor that wraps an
// existing table and not the one that creates a new one.
Object held_root_table(SDVM *v)
{
  svm_push_root_table(v);
  Object root = Object::fromStack(v, -1);
  svm_pop(v, 1);
  return root;
}
} // namespace

RootTable::RootTable(SDVM *v) : TableObject(held_root_table(v)) {}

ArrayObject::ArrayObject(SDVM *v, int32_t count)
{
  svm_create_array(v, count);
  *static_cast<Object *>(this) = Object::fromStack(v, -1);
  svm_pop(v, 1);
}

bool TableObject::setValue(const char *name, const Object &value)
{
  if (!vm)
    return false;
  int64_t top = svm_get_top(vm);
  push();
  svm_push_string(vm, name, -1);
  // Pushing to the explicit VM gives a null slot for a holder without one, which keeps the table
  // at -3.
  value.push(vm);
  bool ok = svm_set_slot_raw(vm, -3) == 0;
  svm_set_top(vm, top);
  return ok;
}

bool FunctionRef::invoke(const tagSDObject *argument, Object *result)
{
  if (!vm)
    return false;
  int64_t top = svm_get_top(vm);
  closure.push(vm);
  environment.push(vm);
  if (argument)
    svm_push_handle(vm, argument);
  // The count includes the environment passed as `this`: 1 without an argument, 2 with one. A
  // return value is requested only when there is a result to fill.
  bool ok = svm_call_closure(vm, argument ? 2 : 1, result != nullptr, true) == 0;
  if (ok && result)
    *result = Object::fromStack(vm, -1);
  if (!ok)
    reportCallError();
  // Drops the closure and any return value; result has taken its own reference by now.
  svm_set_top(vm, top);
  return ok;
}

bool FunctionRef::call()
{
  return invoke(nullptr, nullptr);
}

bool FunctionRef::callWithBool(bool argument)
{
  tagSDObject b = make_bool(argument);
  return invoke(&b, nullptr);
}

bool FunctionRef::evaluate(Object &out)
{
  return invoke(nullptr, &out);
}

bool FunctionRef::evaluateTruth(bool *out)
{
  Object result;
  if (!invoke(nullptr, &result))
    return false;
  if (out)
  {
    // invoke() has already restored the stack, so the held result is pushed again for the truth
    // test.
    int64_t top = svm_get_top(vm);
    result.push(vm);
    int64_t truth = 0;
    svm_get_truth(vm, -1, &truth);
    svm_set_top(vm, top);
    *out = truth != 0;
  }
  return true;
}

bool FunctionRef::invokeWith(const Object *arguments, int64_t count, Object *result)
{
  if (!vm)
    return false;
  int64_t top = svm_get_top(vm);
  closure.push(vm);
  environment.push(vm);
  for (int64_t i = 0; i < count; i++)
    arguments[i].push(vm);
  // One more than count, for the environment: callWithStringInt passes 2 arguments and calls with
  // 3.
  bool ok = svm_call_closure(vm, count + 1, result != nullptr, true) == 0;
  if (ok && result)
    *result = Object::fromStack(vm, -1);
  if (!ok)
    reportCallError();
  svm_set_top(vm, top);
  return ok;
}

// Uses vm unchecked, so callers test it first. A null text gives an empty string and ignores
// length.
Object FunctionRef::makeString(const char *text, int64_t length) const
{
  svm_push_string(vm, text ? text : "", text ? length : 0);
  Object s = Object::fromStack(vm, -1);
  svm_pop(vm, 1);
  return s;
}

bool FunctionRef::callWithInt(int64_t argument)
{
  tagSDObject i = make_integer(argument);
  return invoke(&i, nullptr);
}

bool FunctionRef::callWithString(const char *text, int64_t length)
{
  if (!vm)
    return false;
  // The holder keeps the string referenced until the call has returned.
  Object s = makeString(text, length);
  return invokeWith(&s, 1, nullptr);
}

bool FunctionRef::callWithStringInt(const char *text, int64_t number)
{
  if (!vm)
    return false;
  const Object arguments[2] = {makeString(text, -1), Object(vm, make_integer(number))};
  return invokeWith(arguments, 2, nullptr);
}

bool FunctionRef::callWithObject(const Object &argument)
{
  return invokeWith(&argument, 1, nullptr);
}

bool FunctionRef::evaluateWithObject(const Object &argument, Object &out)
{
  return invokeWith(&argument, 1, &out);
}

// Does nothing without a VM or an error print function. invoke() and invokeWith() call it before
// restoring their own stack, and it leaves the top where it found it.
void FunctionRef::reportCallError()
{
  PrintFunction print = vm ? svm_get_error_function(vm) : nullptr;
  if (!print)
    return;
  int64_t top = svm_get_top(vm);
  const char *name = nullptr;
  closure.push(vm);
  if (svm_push_closure_name(vm, -1) == 0)
    svm_get_string(vm, -1, &name);
  // Printing comes before the stack is restored because name points into the string lying on it.
  // If the name cannot be read, name stays null and "unknown" is printed.
  print(vm, "Failed to call sdirozez function %s\n", name ? name : "unknown");
  svm_set_top(vm, top);
}

// Each call resumes from the position saved by the previous one. At the end, key and value keep
// their last pair, and finished makes later calls return false at once.
bool TableIterator::next(Object &key, Object &value)
{
  SDVM *vm = container.getVM();
  if (!vm || finished)
    return false;
  int64_t top = svm_get_top(vm);
  container.push(vm);
  // A fresh walk starts from a null position.
  position.push(vm);
  bool ok = svm_iterate_next(vm, -2) == 0;
  if (ok)
  {
    key = Object::fromStack(vm, -2);
    value = Object::fromStack(vm, -1);
    // A successful step leaves the value at -1, the key at -2 and the advanced position at -3,
    // above the container. Without saving the position the next call would return the same pair
    // again.
    position = Object::fromStack(vm, -3);
  }
  else
    finished = true;
  svm_set_top(vm, top);
  return ok;
}
} // namespace Sdbind
