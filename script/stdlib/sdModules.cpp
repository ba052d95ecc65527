// The script module manager.
#include "script/stdlib/sdModules.h"

#include "script/compiler/compiler.h"
#include "script/compiler/syntaxTree.h"
#include "script/vm/svmHandleAccess.h"
#include "script/stdlib/sdErrorReport.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{
// Requiring this name returns an array of the native module names instead of a module;
// requireCommon answers it before it consults the permission hook.
constexpr const char NATIVE_MODULES_LIST_NAME[] = "marlet.native_modules";
constexpr const char MODULES_DOC[] =
  "Contains functions to work with modules, like on_module_unload(), get_native_module_names()";
constexpr uint8_t UTF8_BOM[] = {0xEF, 0xBB, 0xBF};

// printf into a string; a formatting failure leaves it empty.
std::string string_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string string_printf(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  // The measuring pass consumes its va_list, so it runs on a copy and leaves args intact for the
  // writing pass.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n >= 0)
  {
    // vsnprintf also writes a terminating zero, so the buffer gets one extra byte that is trimmed
    // afterwards: "%d" with 42 gives n = 2, a buffer of 3 and a final size of 2.
    out.resize(size_t(n) + 1);
    vsnprintf(out.data(), out.size(), format, args);
    out.resize(size_t(n));
  }
  va_end(args);
  return out;
}

// printf appended to a string; a formatting failure leaves it unchanged.
void string_append_printf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void string_append_printf(std::string &out, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n >= 0)
  {
    // With "ab" in out and n = 3 the string grows to 6, is written from offset 2 and is trimmed to
    // 5. Arguments must not point into out, because this resize can move its buffer before they
    // are read again.
    size_t at = out.size();
    out.resize(at + size_t(n) + 1);
    vsnprintf(out.data() + at, size_t(n) + 1, format, args);
    out.resize(at + size_t(n));
  }
  va_end(args);
}

// Names are ordered bytewise, the shorter first on a common prefix.
int compare_names(const std::string &a, const char *b)
{
  return strcmp(a.c_str(), b);
}

Sdbind::Object new_array(SDVM *vm)
{
  svm_create_array(vm, 0);
  Sdbind::Object a = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 1);
  return a;
}

Sdbind::Object string_object(SDVM *vm, const char *text)
{
  svm_push_string(vm, text, -1);
  Sdbind::Object s = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 1);
  return s;
}

// Copies the VM's last error while it is still on the stack, then pops it. An error value that is
// not a string gives an empty text.
std::string last_error_text(SDVM *vm)
{
  svm_push_last_error(vm);
  const char *text = nullptr;
  std::string out;
  if (svm_get_type(vm, -1) == SDTYPE_STRING && svm_get_string(vm, -1, &text) == 0 && text)
    out = text;
  svm_pop(vm, 1);
  return out;
}

// The value converted to text for a message (empty when it cannot be).
std::string text_of(SDVM *vm, const tagSDObject &value)
{
  // The number of values pushed below depends on whether the conversion works, so the stack is
  // restored to this height rather than popped by count.
  int64_t top = svm_get_top(vm);
  svm_push_handle(vm, &value);
  std::string out;
  const char *text = nullptr;
  if (svm_push_as_string(vm, -1) == 0 && svm_get_string(vm, -1, &text) == 0 && text)
    out = text;
  else
    svm_clear_error(vm);
  svm_set_top(vm, top);
  return out;
}

// persist accepts only these types. A script changes an array or table in place, so the stored
// value changes with it; a number would be replaced in the script's own variable while the storage
// kept the initial one.
bool is_mutable_type(uint32_t type)
{
  return type == SDTYPE_ARRAY || type == SDTYPE_TABLE || type == SDTYPE_CLASS || type == SDTYPE_INSTANCE ||
         type == SDTYPE_USERDATA;
}
} // namespace

// The natives bound into modules and into "modules"; each reads what it serves from its
// one free variable, which sits right above its arguments.
struct SdModulesNatives
{
  // Gives null unless the slot holds a user pointer, so that the natives can raise a script error
  // instead of using a bad manager.
  static SdModules *managerAt(SDVM *vm, int64_t index)
  {
    void *p = nullptr;
    if (svm_get_type(vm, index) != SDTYPE_USERPOINTER || svm_get_user_pointer(vm, index, &p) != 0)
      return nullptr;
    return static_cast<SdModules *>(p);
  }

  // Expects this in slot 1, the name in slot 2 and the manager in slot 3. That layout comes from
  // bindRequireApi, which declares two parameters and the mask ".s", so the name can be read as a
  // string without a type check here.
  static int64_t requireCommon(SDVM *vm, bool mustExist)
  {
    SdModules *self = managerAt(vm, 3);
    if (!self)
      return svm_raise_error(vm, "No module manager");
    const char *name = nullptr;
    svm_get_string(vm, 2, &name);
    if (strcmp(name, NATIVE_MODULES_LIST_NAME) == 0)
    {
      self->listNativeModuleNames().push(vm);
      return 1;
    }
    if (self->isModuleAllowed && !self->isModuleAllowed(self, name))
      return svmstd_raise_error_fmt(vm, "Module '%s' is forbidden", name);
    // Both lookups start enabled and the file access can turn either off. If both stay on, a
    // native module wins over a script of the same name.
    bool native = true, script = true;
    self->fileAccess->searchTargets(name, native, script);
    if (native)
      if (const Sdbind::Object *found = self->findNativeModule(name))
      {
        found->push(vm);
        return 1;
      }
    if (!script)
    {
      if (mustExist)
        return svmstd_raise_error_fmt(vm, "Script module '%s' not found", name);
      svm_push_null(vm);
      return 1;
    }
    // The name may live in the VM's string table only through this frame: keep a copy.
    std::string requested(name);
    Sdbind::Object exports;
    std::string error;
    if (!self->requireModule(requested.c_str(), mustExist, nullptr, exports, error))
      return svm_raise_error(vm, error.c_str());
    // When an optional script cannot be read, requireModule reports success and leaves exports
    // reset; the script then receives null.
    if (exports.getVM())
      exports.push(vm);
    else
      svm_push_null(vm);
    return 1;
  }

  static int64_t require(SDVM *vm) { return requireCommon(vm, true); }
  static int64_t requireOptional(SDVM *vm) { return requireCommon(vm, false); }

  // Returns the value stored under the name, or runs the initializer and stores its result.
  // Because getStateStorage hands the same table to the reloaded module, a value stored before a
  // reload is found here and the initializer is skipped.
  static int64_t persist(SDVM *vm)
  {
    // this, name, initializer, then the state storage
    int64_t top = svm_get_top(vm);
    svm_push_copy(vm, 4);
    svm_push_copy(vm, 2);
    if (svm_get_slot_raw(vm, -2) == 0)
      return 1;
    svm_set_top(vm, top);
    // The initializer runs with the caller's this as its environment.
    Sdbind::FunctionRef init(vm, Sdbind::Object::fromStack(vm, 1), Sdbind::Object::fromStack(vm, 3));
    Sdbind::Object value;
    if (!init.evaluate(value))
      return svm_raise_error(vm, "Failed to call initializer");
    if (!is_mutable_type(value.getType()))
    {
      const char *name = nullptr;
      if (svm_get_type(vm, 2) == SDTYPE_STRING && svm_get_string(vm, 2, &name) == 0)
        return svmstd_raise_error_fmt(vm, "Persist '%s' is not mutable, probably an error", name);
      return svm_raise_error(vm, "Persist is not mutable, probably an error");
    }
    // Slot creation expects the table, key and value in this order, which puts the storage at -3.
    svm_push_copy(vm, 4);
    svm_push_copy(vm, 2);
    value.push(vm);
    if (svm_create_slot(vm, -3, false) != 0)
      return -1;
    svm_set_top(vm, top);
    value.push(vm);
    return 1;
  }

  // Appends the value to the module's reference holder, which lives in its ModuleRecord, and
  // returns the value so that the call can wrap an expression.
  static int64_t keepref(SDVM *vm)
  {
    // this, the value, then the reference holder on the top
    if (svm_get_top(vm) < 3)
      return svm_raise_error(vm, "keepref() expects the value to keep");
    svm_push_copy(vm, 2);
    // The holder is the topmost slot however many arguments were passed, so it is addressed from
    // the top: after the value is pushed it sits at -2.
    if (svm_append_to_array(vm, -2) != 0)
      return -1;
    svm_push_copy(vm, 2);
    return 1;
  }

  static int64_t getNativeModuleNames(SDVM *vm)
  {
    SdModules *self = managerAt(vm, 2);
    if (!self)
      return svm_raise_error(vm, "No module manager");
    self->listNativeModuleNames().push(vm);
    return 1;
  }

  static int64_t resetStaticMemos(SDVM *vm)
  {
    SdModules *self = managerAt(vm, 2);
    if (!self)
      return svm_raise_error(vm, "No module manager");
    self->resetStaticMemos();
    return 0;
  }

  // Registers a handler for the next unload only, since unloadModules empties the list after
  // calling it.
  static int64_t onModuleUnload(SDVM *vm)
  {
    SdModules *self = managerAt(vm, 3);
    if (!self)
      return svm_raise_error(vm, "No module manager");
    int64_t params = 0, freeVars = 0;
    if (svm_get_closure_arity(vm, 2, &params, &freeVars) != 0)
      return -1;
    // The arity includes the implicit this: 1 means a handler without arguments, 2 one that takes
    // the is_app_closing flag. unloadModules relies on these being the only two cases.
    if (params != 1 && params != 2)
      return svmstd_raise_error_fmt(vm,
                                    "Function accepts 'this' + optional argument, but provided function requires %d args",
                                    int(params));
    Sdbind::Object handler = Sdbind::Object::fromStack(vm, 2);
    // Handlers are compared by identity, so registering the same closure twice calls it once, and
    // the repeat is not an error.
    for (const Sdbind::Object &h : self->unloadHandlers)
      if (h.getType() == handler.getType() && h.getHandle().raw == handler.getHandle().raw)
        return 0;
    self->unloadHandlers.push_back(handler);
    return 0;
  }
};

SdModules::SdModules(SDVM *vm, ISdModulesFileAccess *fileAccess) : vm(vm), fileAccess(fileAccess)
{
  svm_set_all_warnings(false);
  registerTypesLib();
  registerModulesLib();
}

SdModules::~SdModules()
{
  // Handlers run while the old records still exist in prevModules and the file access is still
  // alive, so a handler can use its module's data or require a script. The VM must therefore still
  // be open when the manager is destroyed.
  switchGeneration();
  unloadModules(true);
  prevModules.clear();
  if (fileAccess)
    fileAccess->destroyIfOwned();
  fileAccess = nullptr;
  unloadHandlers.clear();
  requireStack.clear();
  nativeModules.clear();
  runningScripts.clear();
  // A handler that required a script during the unload has put a new record here, after the
  // generation switch emptied the list.
  modules.clear();
  prevModules.clear();
}

// Makes the loaded modules the previous generation, so that later requires miss the cache and run
// scripts again while getStateStorage can still find their persisted tables. Whatever prevModules
// held before is dropped.
void SdModules::switchGeneration()
{
  prevModules = std::move(modules);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  modules.clear();
}

// ---------------------------------------------------------------------------
// Native module registry

size_t SdModules::findNativeIndex(const char *name) const
{
  // Binary search for the first record not ordered before the name. With "io", "math" and "types",
  // "math" gives 1 and "zlib" gives 3, the size; callers must check both the bound and equality
  // before they use the index.
  size_t lo = 0, hi = nativeModules.size();
  while (lo < hi)
  {
    size_t mid = (lo + hi) / 2;
    if (compare_names(nativeModules[mid].name, name) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool SdModules::addNativeModule(const char *name, const Sdbind::Object &exports, const char *doc)
{
  if (!name || !*name)
    return false;
  size_t at = findNativeIndex(name);
  if (at < nativeModules.size() && nativeModules[at].name == name)
    return false;
  // Inserting at the search position keeps the registry sorted, which findNativeIndex depends on.
  nativeModules.insert(nativeModules.begin() + ptrdiff_t(at), NativeModuleRecord{name, exports});
  if (doc)
    svm_set_object_doc(vm, &exports.getHandle(), doc);
  return true;
}

// The result points into the registry vector and stays valid only until the next addNativeModule,
// which may move the records.
const Sdbind::Object *SdModules::findNativeModule(const char *name) const
{
  size_t at = findNativeIndex(name);
  if (at < nativeModules.size() && nativeModules[at].name == name)
    return &nativeModules[at].exports;
  return nullptr;
}

Sdbind::Object SdModules::listNativeModuleNames() const
{
  Sdbind::Object names = new_array(vm);
  for (const NativeModuleRecord &r : nativeModules)
  {
    names.push(vm);
    svm_push_string(vm, r.name.c_str(), int64_t(r.name.size()));
    svm_append_to_array(vm, -2);
    svm_pop(vm, 1);
  }
  return names;
}

// The table is filled before it is registered, so if the name is already taken the filled table is
// dropped and the result is false.
bool SdModules::registerNativeModuleBy(const char *name, FillFn fill)
{
  Sdbind::TableObject table(vm);
  fill(vm, table.getHandle());
  return addNativeModule(name, table);
}

bool SdModules::registerFilledBy(const char *name, int64_t (*fill)(SDVM *vm))
{
  Sdbind::TableObject table(vm);
  int64_t top = svm_get_top(vm);
  // Here fill finds its table on top of the stack instead of receiving a handle. Its return value
  // is not used, and the saved top removes whatever it leaves behind.
  table.push();
  fill(vm);
  svm_set_top(vm, top);
  return addNativeModule(name, table);
}

bool SdModules::registerTypesLib()
{
  return registerFilledBy("types", svm_register_type_classes);
}

bool SdModules::registerModulesLib()
{
  Sdbind::TableObject table(vm);
  // The manager travels as a plain user pointer, which does not keep it alive. As the free
  // variable it lands just after the declared parameters: slot 2 for the closures with one
  // parameter, slot 3 for on_module_unload. The natives use these fixed numbers, so the counts
  // must change together with them.
  Sdbind::Object self(vm, make_user_pointer(this));
  table.bindNativeClosure("get_native_module_names", SdModulesNatives::getNativeModuleNames, 1, nullptr,
                          "Returns an array with a list of names of native modules.", &self, 1);
  table.bindNativeClosure("reset_static_memos", SdModulesNatives::resetStaticMemos, 1, nullptr,
                          "Reset static memo expressions cache.", &self, 1);
  table.bindNativeClosure("on_module_unload", SdModulesNatives::onModuleUnload, 2, ".c",
                          "Register module unload callback. Example: on_module_unload( function(is_app_closing) "
                          "{println(is_app_closing ? \"Closing\" : \"Soft reloading\")} )",
                          &self, 1);
  return addNativeModule("modules", table, MODULES_DOC);
}

// ---------------------------------------------------------------------------
// Loading

bool SdModules::checkCircularRequire(const char *requestedName, const std::string &resolvedName,
                                     std::string &errorText) const
{
  // The stack holds resolved names of scripts that are running or loading imports. If a requires b
  // and b requires a, it holds a and b when a is asked for again, and the message lists both. The
  // cache cannot answer such a request, as a module enters it only after it has run.
  bool running = false;
  for (const std::string &s : requireStack)
    running = running || s == resolvedName;
  if (!running)
    return true;
  errorText = string_printf("Required script %s (%s) is currently being executed, possible circular require() "
                            "call.\nrequire() stack:",
                            requestedName, resolvedName.c_str());
  for (const std::string &s : requireStack)
    string_append_printf(errorText, "\n * %s", s.c_str());
  return false;
}

void SdModules::bindBaseLib(const Sdbind::Object &table)
{
  int64_t top = svm_get_top(vm);
  table.push(vm);
  svm_register_base_lib(vm);
  svm_set_top(vm, top);
}

void SdModules::bindModuleApi(Sdbind::TableObject &bindings, const ModuleRecord &record)
{
  // Three declared parameters put the state storage in slot 4, where persist reads it. Storage and
  // holder come from the record, so each module gets its own persist and keepref.
  bindings.bindNativeClosure("persist", SdModulesNatives::persist, 3, ".sc", nullptr, &record.stateStorage, 1);
  bindings.bindNativeClosure("keepref", SdModulesNatives::keepref, 0, nullptr, nullptr, &record.refHolder, 1);
  bindings.setValue("__name__", string_object(vm, record.moduleName.c_str()));
  bindings.setValue("__filename__", string_object(vm, record.fileName.c_str()));
  bindings.setValue("__static_analysis__", Sdbind::Object(vm, make_bool(doStaticAnalysis)));
}

void SdModules::bindRequireApi(Sdbind::TableObject &bindings)
{
  Sdbind::Object self(vm, make_user_pointer(this));
  bindings.bindNativeClosure("require", SdModulesNatives::require, 2, ".s", nullptr, &self, 1);
  bindings.bindNativeClosure("require_optional", SdModulesNatives::requireOptional, 2, ".s", nullptr, &self, 1);
}

// Resolves the name, then tries the circular check, the permission hook and the cache before it
// reads, compiles and runs the file. A module that fails is never cached, so the next request
// tries it again.
bool SdModules::requireModule(const char *requestedName, bool mustExist, const char *moduleName,
                              Sdbind::Object &exports, std::string &errorText)
{
  errorText.clear();
  exports.reset();
  // The innermost script that is running or importing is the requester, passed on for name
  // resolution; a call from the host with no script active passes null.
  const char *requester = requireStack.empty() ? nullptr : requireStack.back().c_str();
  std::string resolved;
  fileAccess->resolveFileName(requestedName, requester, resolved);
  if (!checkCircularRequire(requestedName, resolved, errorText))
    return false;
  // Repeated here because imports, reloads and direct host calls do not pass through
  // requireCommon. It comes before the cache, so a loaded module can still be refused.
  if (isModuleAllowed && !isModuleAllowed(this, requestedName))
  {
    errorText = string_printf("Module '%s' is forbidden", requestedName);
    return false;
  }
  // A cached module keeps the name it was first loaded under; moduleName is ignored here.
  if (const ModuleRecord *cached = findModule(resolved.c_str()))
  {
    exports = cached->exports;
    return true;
  }
  std::vector<char> buffer;
  if (!fileAccess->readFile(resolved, requestedName, buffer, errorText))
  {
    // Only a failed read is forgiven for an optional module. A file that was read but does not
    // compile or run is still an error.
    if (!mustExist)
    {
      errorText.clear();
      return true;
    }
    return false;
  }

  ModuleRecord record;
  record.fileName = resolved;
  record.moduleName = moduleName ? moduleName : resolved;
  record.stateStorage = getStateStorage(resolved.c_str());
  record.refHolder = new_array(vm);

  Sdbind::TableObject bindings(vm);
  bindBaseLib(bindings);
  bindModuleApi(bindings, record);
  bindRequireApi(bindings);

  const char *text = buffer.data();
  size_t length = buffer.size();
  // A leading byte order mark is skipped, so a 10-byte file that starts with one is compiled as 7
  // bytes. text still points into buffer, which must stay unchanged until the analysis after the
  // run.
  if (length >= 3 && memcmp(text, UTF8_BOM, 3) == 0)
  {
    text += 3;
    length -= 3;
  }
  if (doStaticAnalysis)
    svm_check_source_text(vm, resolved.c_str(), text, int64_t(length));

  // The tree is requested only for static analysis, which happens after the run; otherwise
  // compileModule releases it itself.
  SDCompilation::AstHolder *ast = nullptr;
  if (!compileScript(text, length, resolved, requestedName, bindings, record.scriptClosure, errorText,
                     doStaticAnalysis ? &ast : nullptr))
  {
    svm_release_ast(vm, ast);
    return false;
  }

  int64_t top = svm_get_top(vm);
  // Must be on the stack before the call, so that nested requires see this script as their
  // requester and a circular one is caught. Both exits below pop it again.
  requireStack.push_back(resolved);
  record.scriptClosure.push(vm);
  // The script runs with null as its this, the single argument counted in the call.
  svm_push_null(vm);
  // Until it finishes, the closure is in no module list; this entry lets resetStaticMemos reach it
  // if the script calls reset_static_memos().
  runningScripts.push_back(record.scriptClosure);
  bool ran = svm_call_closure(vm, 1, true, true) == 0;
  runningScripts.pop_back();
  if (!ran)
  {
    requireStack.pop_back();
    errorText = string_printf("Failed to run script %s (%s)", requestedName, resolved.c_str());
    svm_set_top(vm, top);
    svm_release_ast(vm, ast);
    return false;
  }
  Sdbind::Object result = Sdbind::Object::fromStack(vm, -1);
  svm_set_top(vm, top);
  record.exports = result;
  exports = result;
  // The record is added after the run, so dependencies come first: if a requires b, the list is b,
  // a. record is moved from here and must not be used below.
  modules.push_back(std::move(record));
  if (doStaticAnalysis && ast)
    svm_analyze_ast(vm, ast, &bindings.getHandle(), text, int64_t(length));
  requireStack.pop_back();
  svm_release_ast(vm, ast);
  return true;
}

bool SdModules::compileScript(const char *text, size_t length, const std::string &resolvedName,
                              const char *requestedName, const Sdbind::Object &bindings, Sdbind::Object &closure,
                              std::string &errorText, SDCompilation::AstHolder **ast)
{
  closure.reset();
  std::string message;
  // On success compileModule leaves the closure on the VM stack, to be taken and popped below. On
  // failure its message may be empty, and then only the file names are reported.
  if (!compileModule(text, length, resolvedName.c_str(), bindings, message, ast))
  {
    errorText = string_printf("Failed to compile file %s (%s)", requestedName, resolvedName.c_str());
    if (!message.empty())
      string_append_printf(errorText, ": %s", message.c_str());
    return false;
  }
  closure = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 1);
  return true;
}

// Parses the text, binds its imports, generates the closure and leaves it on top of the VM stack.
// With a non-null ast the tree passes to the caller, who must release it; otherwise it is released
// here.
bool SdModules::compileModule(const char *text, size_t length, const char *sourceName,
                              const Sdbind::Object &bindings, std::string &errorText, SDCompilation::AstHolder **ast)
{
  errorText.clear();
  if (beforeCompile)
    beforeCompile(vm, sourceName);
  SDCompilation::AstHolder *holder =
      svm_parse_to_ast(vm, text, int64_t(length), sourceName, doStaticAnalysis, raiseCompileErrors);
  if (ast)
    *ast = holder;
  // A failed parse leaves errorText empty and has already stored null in the caller's ast.
  if (!holder)
    return false;
  if (onAstReady)
    onAstReady(vm, holder, hookUserPointer);

  // Shared exit for failures after parsing. It releases the tree and clears the caller's pointer,
  // so the caller does not release the same tree again.
  auto fail = [&]() {
    svm_release_ast(vm, holder);
    if (ast)
      *ast = nullptr;
    return false;
  };
  int32_t importCount = 0;
  SDCompilation::ImportInfo *imports = nullptr;
  if (svm_list_imports(vm, holder, &importCount, &imports) < 0)
    return fail();
  bool resolved = resolveImports(sourceName, bindings, imports, importCount, errorText);
  // Freed before the result is checked, so that success and failure both release the list. Nothing
  // may read imports after this.
  svm_free_imports(vm, importCount, imports);
  if (!resolved)
    return fail();

  // The module's code sees its bindings as constants: hand them over frozen.
  tagSDObject frozen = bindings.getHandle();
  // The flag is set on a copy of the handle, so the bindings object keeps its own flags. Imports
  // have to be bound before this point to be visible to the generated code.
  frozen.flags |= SDOBJ_FLAG_IMMUTABLE;
  if (svm_generate_from_ast(vm, holder, &frozen, text, int64_t(length), raiseCompileErrors) < 0)
    return fail();
  // When the caller takes the tree, it runs the analysis itself after execution, so the analysis
  // is not done twice.
  if (!ast && doStaticAnalysis)
    svm_analyze_ast(vm, holder, &frozen, text, int64_t(length));
  if (onCompiled)
  {
    tagSDObject closure;
    // The hook gets a handle to the closure, which stays on the stack for compileScript to
    // collect.
    svm_get_handle(vm, -1, &closure);
    onCompiled(vm, closure, hookUserPointer);
  }
  if (!ast)
    svm_release_ast(vm, holder);
  return true;
}

// Adds one import to the bindings. Importing the same value under the same key again is accepted,
// while a different value is an error, so an import cannot replace a built-in such as require.
bool SdModules::bindImportedField(const Sdbind::Object &bindings, const Sdbind::Object &key,
                                  const Sdbind::Object &value, std::string &errorText)
{
  tagSDObject present;
  if (svm_get_handle_member(vm, &bindings.getHandle(), &key.getHandle(), &present, GET_RAW) != 0)
  {
    int64_t top = svm_get_top(vm);
    bindings.push(vm);
    key.push(vm);
    value.push(vm);
    bool ok = svm_create_slot(vm, -3, false) == 0;
    if (!ok)
      errorText = last_error_text(vm);
    svm_set_top(vm, top);
    return ok;
  }
  bool bothNull = present.type == SDTYPE_NULL && value.isNull();
  if (bothNull || svm_handles_equal(vm, &present, &value.getHandle()))
    return true;
  // A "*" import can bring keys that are not strings, hence the conversion for the message.
  errorText = string_printf("Duplicate field '%s' in imported bindings", text_of(vm, key.getHandle()).c_str());
  return false;
}

bool SdModules::resolveImports(const char *sourceName, const Sdbind::Object &bindings,
                               const SDCompilation::ImportInfo *imports, int32_t count, std::string &errorText)
{
  if (count <= 0)
    return true;
  // The importer stays on the stack while its imports load, so none can import it back.
  requireStack.push_back(sourceName);
  // Failures end the loops through ok or break instead of returning, so that the pop of
  // requireStack at the end is always reached.
  bool ok = true;
  for (int32_t i = 0; ok && i < count; i++)
  {
    const SDCompilation::ImportInfo &im = imports[i];
    if (isModuleAllowed && !isModuleAllowed(this, im.moduleName))
    {
      errorText = string_printf("%s:%d:%d: Module '%s' is forbidden", sourceName, im.line, im.column, im.moduleName);
      ok = false;
      break;
    }
    Sdbind::Object exports;
    // The native registry is tried first, without asking searchTargets as requireCommon does.
    if (const Sdbind::Object *native = findNativeModule(im.moduleName))
      exports = *native;
    else
    {
      std::string error;
      if (!requireModule(im.moduleName, true, nullptr, exports, error))
      {
        errorText = string_printf("Import error at %s:%d:%d: %s", sourceName, im.line, im.column, error.c_str());
        ok = false;
        break;
      }
    }
    // No slots means that the whole export is bound under one name: module "math" with alias "m"
    // becomes m, without an alias math.
    if (im.slotCount == 0)
    {
      std::string error;
      const char *name = im.alias ? im.alias : im.moduleName;
      if (!bindImportedField(bindings, string_object(vm, name), exports, error))
      {
        errorText = string_printf("%s:%d:%d: %s", sourceName, im.line, im.column, error.c_str());
        ok = false;
      }
      continue;
    }
    if (exports.getType() != SDTYPE_TABLE && exports.getType() != SDTYPE_CLASS)
    {
      errorText = string_printf("%s:%d:%d: module '%s' export is not a table or class", sourceName, im.line, im.column,
                                im.moduleName);
      ok = false;
      break;
    }
    for (int32_t s = 0; ok && s < im.slotCount; s++)
    {
      const SDCompilation::ImportSlot &slot = im.slots[s];
      std::string error;
      // Binds each key the iterator yields under its own name and stops at the first clash.
      if (strcmp(slot.name, "*") == 0)
      {
        Sdbind::TableIterator it(exports);
        Sdbind::Object key, value;
        while (ok && it.next(key, value))
          if (!bindImportedField(bindings, key, value, error))
          {
            errorText = string_printf("%s:%d: %s", sourceName, im.line, error.c_str());
            ok = false;
          }
        continue;
      }
      Sdbind::Object key = string_object(vm, slot.name);
      tagSDObject own;
      // The raw lookup only decides whether the export itself holds the field; the value that is
      // bound comes from the second, non-raw lookup.
      if (svm_get_handle_member(vm, &exports.getHandle(), &key.getHandle(), &own, GET_RAW) != 0)
      {
        errorText = string_printf("%s:%d:%d no field '%s' in module '%s' exports", sourceName, slot.line, slot.column,
                                  slot.name, im.moduleName);
        ok = false;
        break;
      }
      tagSDObject found;
      svm_get_handle_member(vm, &exports.getHandle(), &key.getHandle(), &found, 0);
      Sdbind::Object value(vm, found);
      Sdbind::Object boundKey = slot.alias ? string_object(vm, slot.alias) : key;
      if (!bindImportedField(bindings, boundKey, value, error))
      {
        errorText = string_printf("%s:%d:%d: %s", sourceName, slot.line, slot.column, error.c_str());
        ok = false;
      }
    }
  }
  requireStack.pop_back();
  return ok;
}

// ---------------------------------------------------------------------------
// Generations, unloading and lookups

void SdModules::resetStaticMemos()
{
  // Some records may have no closure, so the type is checked before the reset.
  auto reset = [this](const Sdbind::Object &closure) {
    if (closure.getType() == SDTYPE_CLOSURE)
      svm_reset_static_memos(vm, closure.getHandle());
  };
  for (const ModuleRecord &r : modules)
    reset(r.scriptClosure);
  for (const ModuleRecord &r : prevModules)
    reset(r.scriptClosure);
  for (const Sdbind::Object &c : runningScripts)
    reset(c);
}

// Resets the memos and calls the handlers, but leaves the module lists alone; callers switch the
// generation first.
void SdModules::unloadModules(bool isAppClosing)
{
  resetStaticMemos();
  Sdbind::Object none(vm, make_null());
  // A handler may register others while running: walk by index over the live list.
  for (size_t i = 0; i < unloadHandlers.size(); i++)
  {
    // Copied out of the list, because a handler that registers another one can make the vector
    // reallocate during the call.
    Sdbind::Object handler = unloadHandlers[i];
    Sdbind::FunctionRef ref(vm, none, handler);
    int64_t top = svm_get_top(vm);
    int64_t params = 0, freeVars = 0;
    handler.push(vm);
    svm_get_closure_arity(vm, -1, &params, &freeVars);
    svm_set_top(vm, top);
    if (params == 2)
      ref.callWithBool(isAppClosing);
    else
      ref.call();
  }
  unloadHandlers.clear();
}

// Drops the whole current generation, not just the requested module; other modules load again when
// something requires them. If the load fails, the old modules are gone as well.
bool SdModules::reloadModule(const char *requestedName, bool mustExist, const char *moduleName,
                             Sdbind::Object &exports, std::string &errorText)
{
  switchGeneration();
  unloadModules(false);
  bool ok = requireModule(requestedName, mustExist, moduleName, exports, errorText);
  // Persisted state is carried over only by modules loaded before this line; one required later
  // starts with an empty storage.
  prevModules.clear();
  return ok;
}

bool SdModules::reloadAll(std::string &errorText)
{
  errorText.clear();
  switchGeneration();
  unloadModules(false);
  bool ok = true;
  // Copies: each request may look into prevModules for its state storage.
  std::vector<std::pair<std::string, std::string>> names;
  for (const ModuleRecord &r : prevModules)
    names.emplace_back(r.fileName, r.moduleName);
  // The names follow the old load order, dependencies first. A module that an earlier one has
  // already pulled in again comes from the cache and is not run twice. A failure adds a line to
  // errorText and the rest still load.
  for (const auto &n : names)
  {
    Sdbind::Object exports;
    std::string error;
    if (!requireModule(n.first.c_str(), true, n.second.c_str(), exports, error))
    {
      string_append_printf(errorText, "%s: %s\n", n.first.c_str(), error.c_str());
      ok = false;
    }
  }
  prevModules.clear();
  return ok;
}

void SdModules::getLoadedModuleNames(std::vector<std::string> &out) const
{
  out.clear();
  for (const ModuleRecord &r : modules)
    out.push_back(r.fileName);
}

// Searches the current generation only. The pointer is valid until modules next changes, so
// requireModule copies the exports out at once.
const SdModules::ModuleRecord *SdModules::findModule(const char *fileName) const
{
  for (const ModuleRecord &r : modules)
    if (r.fileName == fileName)
      return &r;
  return nullptr;
}

// Hands over the previous generation's own table for this file, not a copy of its contents; a file
// that was not loaded then gets a new empty table.
Sdbind::Object SdModules::getStateStorage(const char *fileName) const
{
  for (const ModuleRecord &r : prevModules)
    if (r.fileName == fileName)
      return r.stateStorage;
  return Sdbind::TableObject(vm);
}
