// The base library every script sees: the global functions, their installation into a
// new root table, the type-class exports and the call-level description table.
#include "script/vm/baseLibInternal.h"
#include "script/vm/vmSeam.h"

#include <string.h>

using namespace baselib;

namespace
{
const char *const IMMUTABLE_CONSTANT = "SDOBJ_FLAG_IMMUTABLE";
const char *const DEFAULT_SOURCE_NAME = "unnamedbuffer";
const char *const CONVERSION_FAILED = "< _tostring() call error >";
const char *const UNKNOWN_NAME = "unknown";
constexpr int64_t THREAD_MIN_STACK = 17;
constexpr int64_t THREAD_SMALL_STACK = 16;

// Writes the arguments from index 2 on, separated by spaces, through the function.
void print_arguments(SDVM *vm, PrintFunction print, bool lineEnd)
{
  // Without a function from the host the output is dropped, and the arguments are not converted to
  // text either.
  if (!print)
    return;
  int64_t n = arg_count(vm);
  // Index 1 is `this`, so the script's first argument is at 2.
  for (int64_t i = 2; i <= n; i++)
  {
    if (i > 2)
      print(vm, " ");
    // Only a successful conversion leaves a string to pop; a failed one prints a fixed text in its
    // place and the remaining arguments still follow.
    if (svm_push_as_string(vm, i) == 0)
    {
      const char *text = "";
      svm_get_string(vm, -1, &text);
      // The text goes through "%s" because a percent sign in a script's string would otherwise be
      // read as a format.
      print(vm, "%s", text);
      svm_pop(vm, 1);
    }
    else
      print(vm, CONVERSION_FAILED);
  }
  if (lineEnd)
    print(vm, "\n");
}

int64_t g_getroottable(SDVM *vm)
{
  svm_push_root_table(vm);
  return RESULT;
}

int64_t g_getconsttable(SDVM *vm)
{
  svm_push_const_table(vm);
  return RESULT;
}

// Raises an error when the condition is false, taking the message from the third stack position if
// there is one: a string, another value turned into text, or a function that makes it.
int64_t g_assert(SDVM *vm)
{
  int64_t truth = 0;
  svm_get_truth(vm, 2, &truth);
  if (truth)
    return NO_RESULT;
  if (arg_count(vm) < 3)
    return svm_raise_error(vm, "assertion failed");
  uint32_t t = svm_get_type(vm, 3);
  // A message function runs only once the assertion has failed, so scripts can build a costly
  // message there at no price in the normal case.
  if (t == SDTYPE_CLOSURE || t == SDTYPE_NATIVECLOSURE)
  {
    svm_push_copy(vm, 3);
    svm_push_root_table(vm);
    // The call gets the root table as its `this` and keeps its result on the stack, where the
    // conversion to text below picks it up. An error inside the message function is replaced by
    // the plain text.
    if (svm_call_closure(vm, 1, true, false) != 0)
      return svm_raise_error(vm, "assertion failed");
  }
  else
    svm_push_copy(vm, 3);
  if (svm_push_as_string(vm, -1) != 0)
    return svm_raise_error(vm, "assertion failed");
  return svm_raise_top(vm);
}

int64_t g_print(SDVM *vm)
{
  print_arguments(vm, vm->shared->printFunction, false);
  return NO_RESULT;
}

int64_t g_println(SDVM *vm)
{
  print_arguments(vm, vm->shared->printFunction, true);
  return NO_RESULT;
}

int64_t g_error(SDVM *vm)
{
  print_arguments(vm, vm->shared->errorFunction, false);
  return NO_RESULT;
}

int64_t g_errorln(SDVM *vm)
{
  print_arguments(vm, vm->shared->errorFunction, true);
  return NO_RESULT;
}

// Compiles a string into a function. With no bindings argument it gets a new table holding the
// base library; a table that is passed in receives the base library as well; an explicit null
// compiles with no bindings at all.
int64_t g_compilestring(SDVM *vm)
{
  const char *source = nullptr;
  int64_t length = 0;
  if (svm_get_string_with_length(vm, 2, &source, &length) != 0)
    return FAILED;
  const char *name = DEFAULT_SOURCE_NAME;
  // A name that is not a string is passed over without an error, and the default name stays.
  if (arg_count(vm) >= 3 && svm_get_type(vm, 3) == SDTYPE_STRING)
    svm_get_string(vm, 3, &name);
  // A table made here is held by a host reference while the compiler uses it.
  ValueRef ownBindings;
  tagSDObject bindings = make_null();
  if (arg_count(vm) >= 4)
    bindings = arg(vm, 4);
  else
  {
    ownBindings.assign(make_table_value(SDTable::create(vm->shared, 0)));
    bindings = ownBindings.value;
    svm_add_ref(vm, &bindings);
  }
  if (!is_null(bindings))
  {
    // svm_register_base_lib fills whatever table is on the stack top, so the bindings are put
    // there for the call and taken off after it.
    svm_push_handle(vm, &bindings);
    svm_register_base_lib(vm);
    svm_pop(vm, 1);
  }
  int64_t r = -1;
  const CompileSeam &compiler = compile_seam();
  // The compiler is reached through a seam and may not be linked in; r then stays -1 and the
  // script gets an error.
  if (compiler.compileSource)
    r = compiler.compileSource(vm, source, length, name, false, is_null(bindings) ? nullptr : &bindings);
  else
    vm_raise_error(vm, "compilestring: no compiler is linked in");
  // Only the table made here took a host reference, so only that one is released; the caller's
  // table is left alone.
  if (!is_null(ownBindings.value))
    svm_release_ref(vm, &bindings);
  return r == 0 ? RESULT : FAILED;
}

int64_t g_newthread(SDVM *vm)
{
  const tagSDObject &fn = arg(vm, 2);
  int64_t size = THREAD_MIN_STACK;
  if (fn.type == SDTYPE_CLOSURE)
  {
    int64_t s2 = 2 * int64_t(fn.closure->proto->stackSize);
    // Room for twice the function's own stack plus 2, with 17 as the floor: a stackSize of 10
    // gives 22, 8 gives 18, and 7 gives 17 because 14 is below the limit. Native functions get 17.
    size = s2 >= THREAD_SMALL_STACK ? s2 + 2 : THREAD_MIN_STACK;
  }
  SDVM *thread = svm_create_thread(vm, size);
  if (!thread)
    return svm_raise_error(vm, "cannot create thread");
  // The function goes onto the new thread's own stack, ready to be started there, while the thread
  // is the result on this one.
  svm_push_stack_copy_from(thread, vm, 2);
  return RESULT;
}

int64_t g_suspend(SDVM *vm)
{
  return svm_suspend_vm(vm);
}

int64_t g_type(SDVM *vm)
{
  svm_push_string(vm, svm_get_type_name(svm_get_type(vm, 2)), -1);
  return RESULT;
}

int64_t g_callee(SDVM *vm)
{
  return svm_push_callee(vm) == 0 ? RESULT : FAILED;
}

int64_t g_freeze(SDVM *vm)
{
  return svm_freeze(vm, 2) == 0 ? RESULT : FAILED;
}

int64_t g_deduplicate_object(SDVM *vm)
{
  return svm_deduplicate_object(vm, 2);
}

int64_t g_getobjflags(SDVM *vm)
{
  // Only the low eight bits are shown to scripts, so the answer is between 0 and 255.
  svm_push_int(vm, int64_t(arg(vm, 2).flags & 0xFF));
  return RESULT;
}

// An instance answers its own class; other values answer the default delegate of their type.
int64_t g_classof(SDVM *vm)
{
  const tagSDObject &v = arg(vm, 2);
  if (v.type == SDTYPE_INSTANCE)
    return push(vm, make_object(SDTYPE_CLASS, v.instance->klass));
  if (svm_push_default_delegate(vm, v.type) != 0)
  {
    // Having no delegate is an ordinary answer here, so the error it left is cleared before null
    // is returned; otherwise a later look at the last error would find it.
    svm_clear_error(vm);
    svm_push_null(vm);
  }
  return RESULT;
}

// The declaration text carries the name, the parameters with their types, and the optional ones in
// brackets, so no separate count or type mask is given.
struct GlobalRow
{
  NativeFunction function;
  const char *declaration;
};

const GlobalRow GLOBALS[] = {
    {g_getroottable, "getroottable(): table"},
    {g_getconsttable, "getconsttable(): table"},
    {g_assert, "assert(condition, [message: function|string])"},
    {g_print, "print(...)"},
    {g_println, "println(...)"},
    {g_error, "error(...)"},
    {g_errorln, "errorln(...)"},
    {g_compilestring, "compilestring(source: string, [name: string, bindings: table|null]): function"},
    {g_newthread, "newthread(func: function): thread"},
    {g_suspend, "suspend(...): any"},
    {array_constructor, "array(size: int, [default_value]): array"},
    {g_type, "pure type(obj): string"},
    {g_callee, "callee(): function"},
    {g_freeze, "freeze(obj): any"},
    {g_deduplicate_object, "deduplicate_object(obj: table|array|null): table|array|null"},
    {g_getobjflags, "getobjflags(obj): int"},
};

// `delegate` is an index into the VM's shared default delegates, and `name` is the slot scripts
// find it under.
struct TypeClassRow
{
  const char *name;
  int delegate;
};

const TypeClassRow TYPE_CLASSES[] = {
    {"Integer", DD_INTEGER},   {"Float", DD_FLOAT},   {"Bool", DD_BOOL},         {"String", DD_STRING},
    {"Array", DD_ARRAY},       {"Table", DD_TABLE},   {"Function", DD_FUNCTION}, {"Generator", DD_GENERATOR},
    {"Thread", DD_THREAD},     {"Class", DD_CLASS},   {"Instance", DD_INSTANCE}, {"WeakRef", DD_WEAKREF},
    {"UserData", DD_USERDATA}, {"Null", DD_NULL},
};

// The entries are positional: a list's place in the array is its only tie to a type, so the order
// must keep step with the DD_ values.
const NativeRegistration *const DELEGATE_LISTS[DD_COUNT] = {
    NULL_METHODS,  INTEGER_METHODS,   FLOAT_METHODS,  BOOL_METHODS,    STRING_METHODS,
    ARRAY_METHODS, TABLE_METHODS,     FUNCTION_METHODS, GENERATOR_METHODS, THREAD_METHODS,
    CLASS_METHODS, INSTANCE_METHODS,  WEAKREF_METHODS, USERDATA_METHODS,
};
} // namespace

const NativeRegistration *const *svm_base_delegate_lists()
{
  return DELEGATE_LISTS;
}

// Binds into the table on the stack top and leaves it there. Both the root table and the bindings
// of compilestring are filled this way.
int64_t svm_register_base_lib(SDVM *vm)
{
  for (const GlobalRow &row : GLOBALS)
    svm_bind_native_function(vm, row.function, 0, row.declaration, nullptr);
  return 0;
}

int64_t svm_register_type_classes(SDVM *vm)
{
  svm_bind_native_function(vm, g_classof, 0, "pure classof(obj): class", nullptr);
  for (const TypeClassRow &row : TYPE_CLASSES)
  {
    svm_push_string(vm, row.name, -1);
    // Pushes the shared delegate object itself, so the exported name and the built-in type refer
    // to one and the same object.
    svm_push_handle(vm, &vm->shared->defaultDelegates[row.delegate].value);
    svm_create_slot(vm, -3, false);
  }
  return 0;
}

// Fills the root table first, then adds the immutable flag to the constant table, popping each
// table when done. The answer reflects only the creation of that constant.
bool svm_install_base_lib(SDVM *vm)
{
  svm_push_root_table(vm);
  svm_register_base_lib(vm);
  svm_pop(vm, 1);
  svm_push_const_table(vm);
  svm_push_string(vm, IMMUTABLE_CONSTANT, -1);
  svm_push_int(vm, SDOBJ_FLAG_IMMUTABLE);
  int64_t r = svm_create_slot(vm, -3, false);
  svm_pop(vm, 1);
  return r == 0;
}

// Returns the number of values pushed: 0 when there is no such call level, otherwise 1 for a table
// with func, src, line and locals.
int64_t svm_push_stack_info(SDVM *vm, int64_t level)
{
  StackInfo info;
  if (svm_get_stack_info(vm, level, &info) != 0)
    return 0;
  svm_create_table(vm);
  svm_push_string(vm, "func", -1);
  svm_push_string(vm, info.functionName ? info.functionName : UNKNOWN_NAME, -1);
  svm_create_slot(vm, -3, false);
  svm_push_string(vm, "src", -1);
  svm_push_string(vm, info.sourceName ? info.sourceName : UNKNOWN_NAME, -1);
  svm_create_slot(vm, -3, false);
  svm_push_string(vm, "line", -1);
  svm_push_int(vm, info.line);
  svm_create_slot(vm, -3, false);
  svm_push_string(vm, "locals", -1);
  svm_create_table(vm);
  // Asks for locals by rising number until no name comes back; each hit has also pushed the
  // local's value.
  for (int64_t n = 0;; n++)
  {
    const char *name = svm_push_local(vm, level, n);
    if (!name)
      break;
    svm_push_string(vm, name, -1);
    // The value arrives before its name, but a slot needs the key below the value. Copying the
    // value above the name and removing the original turns value, name into name, value, with the
    // locals table at -3.
    svm_push_copy(vm, -2);
    svm_remove_at(vm, -3);
    svm_create_slot(vm, -3, false);
  }
  // The key "locals" and its filled table have been waiting above the result table, and are only
  // now stored in it.
  svm_create_slot(vm, -3, false);
  return 1;
}
