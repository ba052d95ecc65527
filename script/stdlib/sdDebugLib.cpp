// The debug library. Signatures are reported in one shape for every kind of function:
// a native bound from a declaration answers its declaration parsed again, other natives
// a signature built from their parameter checks, script closures their prototype's.
#include "script/stdlib/sdDebugLib.h"

#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/svmStd.h"
#include "script/vm/functionTypes.h"
#include "script/vm/nativeSignature.h"
#include "script/vm/svmApi.h"
#include "script/vm/svmInternal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace
{
// What a native returns to the VM: 1 when its answer is on top of the stack, 0 when it has none.
// The failing paths here return -1 instead.
constexpr int64_t RESULT = 1;
constexpr int64_t NO_RESULT = 0;
// Every bit set. Read as a signed 32-bit number it is -1, the form scripts see in the info table.
constexpr int32_t ANY_TYPE = -1;
// null, table, user data, class or instance: `this` of a native with no type checks.
constexpr int32_t DEFAULT_OBJECT_MASK = 0xC0A1;

// The cut to 32 bits wraps after about 49.7 days, which the hook's unsigned subtraction allows
// for.
uint32_t monotonic_milliseconds()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t nanoseconds = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
  return uint32_t(nanoseconds / 1000000ull);
}

SvmstdWatchdogClock g_watchdog_clock = monotonic_milliseconds;

// Slot 1 holds `this`, so the script's first argument is in slot 2. It is copied to the top
// because the setter takes no index.
int64_t db_seterrorhandler(SDVM *vm)
{
  svm_push_copy(vm, 2);
  svm_set_error_handler(vm);
  return NO_RESULT;
}

int64_t db_setdebughook(SDVM *vm)
{
  svm_push_copy(vm, 2);
  svm_set_debug_hook(vm);
  return NO_RESULT;
}

int64_t db_getstackinfos(SDVM *vm)
{
  int64_t level = 0;
  svm_get_int(vm, 2, &level);
  if (svm_push_stack_info(vm, level) == 0)
    svm_push_null(vm);
  return RESULT;
}

int64_t db_get_type_delegates(SDVM *vm)
{
  static const struct
  {
    const char *name;
    uint32_t type;
  } TYPES[] = {
      {"table", SDTYPE_TABLE},      {"array", SDTYPE_ARRAY},   {"string", SDTYPE_STRING},       {"bool", SDTYPE_BOOL},
      {"integer", SDTYPE_INTEGER},  {"float", SDTYPE_FLOAT},   {"generator", SDTYPE_GENERATOR}, {"closure", SDTYPE_CLOSURE},
      {"function", SDTYPE_CLOSURE}, {"thread", SDTYPE_THREAD}, {"class", SDTYPE_CLASS},         {"instance", SDTYPE_INSTANCE},
      {"weakref", SDTYPE_WEAKREF},
  };
  const char *name = nullptr;
  svm_get_string(vm, 2, &name);
  for (const auto &t : TYPES)
    if (strcmp(name, t.name) == 0)
      return svm_push_default_delegate(vm, t.type) == 0 ? RESULT : -1;
  std::string message = std::string("no default delegate table for type ") + name + " or it is an unknown type";
  return svm_raise_error(vm, message.c_str());
}

int64_t db_format_call_stack_string(SDVM *vm)
{
  return svmstd_format_call_stack(vm) == 0 ? RESULT : -1;
}

bool is_hidden_local(const char *name)
{
  return name[0] == '@' || strcmp(name, "this") == 0 || strcmp(name, "vargv") == 0;
}

int64_t db_getlocals(SDVM *vm)
{
  // The height counts `this`, so 2 means a level was passed and 3 that the flag was passed too.
  // Without them level 1 is used and hidden names are left out.
  int64_t top = svm_get_top(vm);
  int64_t level = 1;
  int64_t all = 0;
  if (top >= 2)
    svm_get_int(vm, 2, &level);
  if (top >= 3)
    svm_get_bool(vm, 3, &all);
  svm_create_table(vm);
  for (int64_t n = 0;; n++)
  {
    // The table is on top here. Going back to this height drops a skipped value, or whatever a
    // failed lookup left, so that the table is on top again.
    int64_t before = svm_get_top(vm);
    const char *name = svm_push_local(vm, level, n);
    if (!name)
    {
      svm_set_top(vm, before);
      break;
    }
    if (!all && is_hidden_local(name))
    {
      svm_set_top(vm, before);
      continue;
    }
    // The value lies right above the table, but the slot call wants the name between them. The
    // stack goes from table, value to table, value, name, value, and removing -3 leaves table,
    // name, value, with the table at -3.
    svm_push_string(vm, name, -1);
    svm_push_copy(vm, -2);
    svm_remove_at(vm, -3);
    svm_set_slot_raw(vm, -3);
  }
  return RESULT;
}

int64_t db_get_stack_top(SDVM *vm)
{
  // The height is read before the push, so `this` and the arguments are counted but not the
  // answer: a call with two arguments gives 3.
  svm_push_int(vm, svm_get_top(vm));
  return RESULT;
}

int64_t db_script_watchdog_kick(SDVM *vm)
{
  svm_kick_watchdog(vm);
  return NO_RESULT;
}

int64_t db_set_script_watchdog_timeout_msec(SDVM *vm)
{
  int64_t ms = 0;
  svm_get_int(vm, 2, &ms);
  svm_push_int(vm, svm_set_watchdog_timeout(vm, ms));
  return RESULT;
}

// ---------------------------------------------------------------------------
// Signatures

// The signature of a function value, its docstring and whether it is native; false
// when the value is no closure or a kept declaration does not parse.
struct Signature
{
  explicit Signature(VmSharedState *ss) : sig(ss) {}
  NativeFunctionSignature sig;
  ValueRef doc;
  bool native = false;
  // Set as soon as a declaration is found, even if it then fails to parse, so that its text can
  // still be answered.
  bool fromDeclaration = false;
  ValueRef declaration;
};

// False leaves out as it was. The one docstrings table serves functions, classes and declarations,
// told apart by the pointer used as the key.
bool lookup_doc(SDVM *vm, const tagSDObject &key, ValueRef &out)
{
  tagSDObject found;
  if (!vm->shared->docstrings.value.table->get(key, found))
    return false;
  out.assign(found);
  return true;
}

// Keyed by the C function and not the closure, so closures made from one function share a
// docstring.
tagSDObject native_doc_key(NativeFunction fn)
{
  return make_user_pointer(reinterpret_cast<void *>(fn));
}

// The complement of the address gives a second key for the same function, so its docstring and its
// declaration can lie side by side in one table. For 0x1000 the low 32 bits of the key are
// 0xffffefff.
tagSDObject native_declaration_key(NativeFunction fn)
{
  return make_user_pointer(reinterpret_cast<void *>(~reinterpret_cast<uintptr_t>(fn)));
}

bool native_signature(SDVM *vm, SDNativeClosure *c, Signature &s)
{
  s.native = true;
  lookup_doc(vm, native_doc_key(c->function), s.doc);
  if (lookup_doc(vm, native_declaration_key(c->function), s.declaration))
  {
    s.fromDeclaration = true;
    if (s.declaration.value.type != SDTYPE_STRING)
      return false;
    int errorPos = 0;
    ValueRef message;
    return parse_function_type_string(vm->shared, s.declaration.value.string->chars, s.sig, errorPos, message);
  }
  NativeFunctionSignature &sig = s.sig;
  sig.name.assign(c->name.value);
  sig.returnMask = uint32_t(ANY_TYPE);
  uint32_t checks = c->typeChecks.count;
  sig.objectMask = checks > 0 ? int32_t(c->typeChecks[0]) : DEFAULT_OBJECT_MASK;
  // A negative paramCheck means at least that many arguments, a positive one exactly that many,
  // both counting `this`. For getlocals, -1 gives a count of 1 and open varargs.
  int64_t count = c->paramCheck < 0 ? -c->paramCheck : c->paramCheck;
  sig.requiredCount = count;
  sig.varargsMask = c->paramCheck < 0 ? ANY_TYPE : 0;
  // Takes the longer of the count and the type checks, less one for `this`. getlocals has a count
  // of 1 but three checks, so it reports arg1 and arg2; with neither a count nor checks k is -1
  // and the loop does not run.
  int64_t k = (int64_t(checks) > count ? int64_t(checks) : count) - 1;
  for (int64_t i = 1; i <= k; i++)
  {
    char name[32];
    snprintf(name, sizeof(name), "arg%d", int(i));
    sig.paramNames.push_back(make_string(vm->shared, name));
    sig.paramMasks.push_back(i < int64_t(checks) ? uint32_t(c->typeChecks[uint32_t(i)]) : uint32_t(ANY_TYPE));
    sig.defaults.push_back(tagSDObject{});
  }
  sig.pure = c->pure;
  sig.nodiscard = c->nodiscard;
  return true;
}

void closure_signature(SDVM *vm, SDClosure *c, Signature &s)
{
  SDFunctionProto *p = c->proto;
  NativeFunctionSignature &sig = s.sig;
  sig.name.assign(p->name.value);
  sig.returnMask = uint32_t(p->resultTypeMask);
  sig.objectMask = p->parameterCount > 0 ? p->paramTypeMasks[0] : ANY_TYPE;
  // Parameter 0 is `this`, hence the last -1. For h(x, y = 1) this is 3 - 1 - 1 = 1.
  sig.requiredCount = int64_t(p->parameterCount) - int64_t(p->defaultParamCount) - 1;
  uint32_t last = p->parameterCount;
  sig.varargsMask = 0;
  // The variable part is kept as the last parameter. Its mask moves to varargsMask and last steps
  // back, so v(x, ...) lists just x.
  if (p->varParams && last > 1)
  {
    last--;
    sig.varargsMask = p->paramTypeMasks[last];
  }
  for (uint32_t i = 1; i < last; i++)
  {
    sig.paramNames.push_back(p->parameters[i]);
    sig.paramMasks.push_back(uint32_t(p->paramTypeMasks[i]));
    sig.defaults.push_back(tagSDObject{});
  }
  sig.pure = p->pure;
  sig.nodiscard = p->nodiscard;
  lookup_doc(vm, make_user_pointer(p), s.doc);
}

// 1 with the signature, 0 when the value has none, per the rules above.
bool signature_of(SDVM *vm, const tagSDObject &fn, Signature &s)
{
  if (fn.type == SDTYPE_NATIVECLOSURE)
    return native_signature(vm, fn.nativeClosure, s);
  if (fn.type == SDTYPE_CLOSURE)
  {
    closure_signature(vm, fn.closure, s);
    return true;
  }
  return false;
}

int64_t db_get_function_decl_string(SDVM *vm)
{
  const tagSDObject &fn = svm_slot(vm, 2);
  Signature s(vm->shared);
  bool ok = signature_of(vm, fn, s);
  // Tested before ok: a declaration is answered word for word, even when it does not parse.
  if (s.fromDeclaration)
  {
    svm_push_handle(vm, &s.declaration.value);
    return RESULT;
  }
  if (!ok)
  {
    svm_push_null(vm);
    return RESULT;
  }
  ValueRef text;
  function_type_to_string(text, vm->shared, &s.sig);
  svm_push_handle(vm, &text.value);
  return RESULT;
}

int64_t db_type_mask_to_string(SDVM *vm)
{
  int64_t mask = 0;
  svm_get_int(vm, 2, &mask);
  std::string text = type_mask_to_string(uint32_t(mask));
  svm_push_string(vm, text.data(), int64_t(text.size()));
  return RESULT;
}

// Expects the table on top. Key and value push it down to -3, and the slot call takes both off
// again, so calls can follow one another.
void set_value(SDVM *vm, const char *key, const tagSDObject &v)
{
  svm_push_string(vm, key, -1);
  svm_push_handle(vm, &v);
  svm_create_slot(vm, -3, false);
}

void set_int(SDVM *vm, const char *key, int64_t v)
{
  svm_push_string(vm, key, -1);
  svm_push_int(vm, v);
  svm_create_slot(vm, -3, false);
}

void set_bool(SDVM *vm, const char *key, bool v)
{
  svm_push_string(vm, key, -1);
  svm_push_bool(vm, v);
  svm_create_slot(vm, -3, false);
}

int64_t db_get_function_info_table(SDVM *vm)
{
  const tagSDObject &fn = svm_slot(vm, 2);
  Signature s(vm->shared);
  if (!signature_of(vm, fn, s))
  {
    svm_push_null(vm);
    return RESULT;
  }
  const NativeFunctionSignature &sig = s.sig;
  svm_create_table(vm);
  set_value(vm, "functionName", sig.name.value);
  // Through int32_t, so that a mask with every bit set shows as -1 and not as 4294967295.
  set_int(vm, "returnTypeMask", int32_t(sig.returnMask));
  set_int(vm, "objectTypeMask", sig.objectMask);
  set_int(vm, "ellipsisArgTypeMask", sig.varargsMask);
  set_int(vm, "requiredArgs", sig.requiredCount);
  set_bool(vm, "native", s.native);
  set_bool(vm, "pure", sig.pure);
  set_bool(vm, "nodiscard", sig.nodiscard);
  set_value(vm, "doc", s.doc.value);
  // The key goes on before its array, so that the finished pair lies above the table as
  // svm_create_slot expects.
  svm_push_string(vm, "argNames", -1);
  svm_create_array(vm, 0);
  for (uint32_t i = 0; i < sig.paramNames.count; i++)
  {
    svm_push_handle(vm, &sig.paramNames[i]);
    svm_append_to_array(vm, -2);
  }
  svm_create_slot(vm, -3, false);
  svm_push_string(vm, "argTypeMask", -1);
  svm_create_array(vm, 0);
  for (uint32_t i = 0; i < sig.paramMasks.count; i++)
  {
    svm_push_int(vm, int32_t(sig.paramMasks[i]));
    svm_append_to_array(vm, -2);
  }
  svm_create_slot(vm, -3, false);
  return RESULT;
}

int64_t db_doc(SDVM *vm)
{
  const tagSDObject &v = svm_slot(vm, 2);
  tagSDObject key;
  // The key has to match the one the docstring was stored under: an instance answers for its
  // class, a script closure for its prototype, a native for its C function.
  switch (v.type)
  {
  case SDTYPE_INSTANCE: key = make_user_pointer(v.instance->klass); break;
  case SDTYPE_NATIVECLOSURE: key = native_doc_key(v.nativeClosure->function); break;
  case SDTYPE_CLOSURE: key = make_user_pointer(v.closure->proto); break;
  case SDTYPE_TABLE:
  case SDTYPE_CLASS: key = make_user_pointer(v.pointer); break;
  default: svm_push_null(vm); return RESULT;
  }
  ValueRef doc;
  if (lookup_doc(vm, key, doc))
    svm_push_handle(vm, &doc.value);
  else
    svm_push_null(vm);
  return RESULT;
}

int64_t db_collectgarbage(SDVM *vm)
{
  svm_push_int(vm, svm_collect_garbage(vm));
  return RESULT;
}

int64_t db_resurrectunreachable(SDVM *vm)
{
  svm_resurrect_unreachable(vm);
  return RESULT;
}

int64_t db_getbuildinfo(SDVM *vm)
{
  svm_create_table(vm);
  svm_push_string(vm, "version", -1);
  svm_push_string(vm, "4.12.0", -1);
  svm_create_slot(vm, -3, false);
  set_int(vm, "charsize", 1);
  set_int(vm, "intsize", 8);
  set_int(vm, "floatsize", 4);
  svm_push_string(vm, "gc", -1);
  svm_push_string(vm, "enabled", -1);
  svm_create_slot(vm, -3, false);
  return RESULT;
}

struct Row
{
  const char *name;
  NativeFunction function;
  int64_t paramCheck;
  const char *typeMask;
  const char *doc;
};

// A paramCheck of 0 puts no limit on the argument count, as get_stack_top(1, 2) needs. A type mask
// starts with the check for `this`, and null means no type checks.
const Row ROWS[] = {
    {"seterrorhandler", db_seterrorhandler, 2, nullptr, nullptr},
    {"setdebughook", db_setdebughook, 2, nullptr, nullptr},
    {"getstackinfos", db_getstackinfos, 2, ".n", nullptr},
    {"get_type_delegates", db_get_type_delegates, 2, ".s", nullptr},
    {"format_call_stack_string", db_format_call_stack_string, 1, nullptr, nullptr},
    {"getlocals", db_getlocals, -1, ".nb", nullptr},
    {"get_stack_top", db_get_stack_top, 0, nullptr, nullptr},
    {"script_watchdog_kick", db_script_watchdog_kick, 1, nullptr, nullptr},
    {"set_script_watchdog_timeout_msec", db_set_script_watchdog_timeout_msec, 2, ".n", nullptr},
    {"get_function_decl_string", db_get_function_decl_string, 2, ".c", "Returns a function declaration string"},
    {"type_mask_to_string", db_type_mask_to_string, 2, ".i", "Convert type mask to human-readable string"},
    {"get_function_info_table", db_get_function_info_table, 2, ".c", "Returns meta information about a function as table"},
    {"doc", db_doc, 2, ".t|c|x|y", "Returns a documentation string for a function, class, or table"},
    {"collectgarbage", db_collectgarbage, 0, nullptr, nullptr},
    {"resurrectunreachable", db_resurrectunreachable, 0, nullptr, nullptr},
    {"getbuildinfo", db_getbuildinfo, 1, nullptr, nullptr},
};
} // namespace

bool svmstd_watchdog_hook(SDVM *vm, bool kick)
{
  uint32_t &lastKick = vm->shared->watchdogLastKick;
  uint32_t timeout = vm->shared->watchdogTimeout;
  // A timeout of 0 switches the check off, but a kick is still recorded then.
  if (timeout == 0 || kick)
  {
    if (kick)
      lastKick = g_watchdog_clock();
    return true;
  }
  uint32_t now = g_watchdog_clock();
  // Unsigned subtraction stays right when the clock wraps: from 0xfffffff0 to 0x22 it gives 50. A
  // gap equal to the timeout still passes.
  if (uint32_t(now - lastKick) <= timeout)
    return true;
  // The next period starts at the moment of the report.
  lastKick = now;
  return false;
}

SvmstdWatchdogClock svmstd_set_watchdog_clock(SvmstdWatchdogClock clock)
{
  SvmstdWatchdogClock old = g_watchdog_clock;
  g_watchdog_clock = clock ? clock : monotonic_milliseconds;
  return old;
}

// Binds the rows into the table on top of the stack; a closure gets its checks, name and docstring
// while it is still on top, before svm_create_slot takes it off. svm_set_watchdog_hook answers the
// hook it replaced, so the default is installed first and swapped back out if there was an earlier
// one.
int64_t svmstd_register_debug(SDVM *vm)
{
  for (const Row &r : ROWS)
  {
    svm_push_string(vm, r.name, -1);
    svm_create_native_closure(vm, r.function, 0);
    if (svm_set_native_arg_check(vm, r.paramCheck, r.typeMask) != 0)
      return -1;
    svm_set_native_closure_name(vm, -1, r.name);
    if (r.doc)
      svm_set_native_closure_doc(vm, -1, r.doc);
    if (svm_create_slot(vm, -3, false) != 0)
      return -1;
  }
  // The default only fills an empty place: a hook installed before stays.
  if (WatchdogHook earlier = svm_set_watchdog_hook(vm, svmstd_watchdog_hook))
    svm_set_watchdog_hook(vm, earlier);
  return 0;
}
