// The script module manager of one Marlet VM: require and import of script modules
// (compiled, run once and cached by resolved file name) and of registered native
// modules, per-module state (persist, keepref) and unload handlers.
#pragma once

#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "script/stdlib/sdModulesFileAccess.h"

#include <string>
#include <vector>

namespace SDCompilation
{
struct AstHolder;
struct ImportInfo;
} // namespace SDCompilation

class SdModules
{
public:
  struct ModuleRecord
  {
    std::string fileName; // the resolved name: the cache key
    Sdbind::Object exports;
    Sdbind::Object stateStorage; // the table behind persist
    Sdbind::Object refHolder;    // the array keepref fills
    Sdbind::Object scriptClosure;
    std::string moduleName;
  };
  struct NativeModuleRecord
  {
    std::string name;
    Sdbind::Object exports;
  };

  using ModuleAllowedFn = bool (*)(SdModules *manager, const char *moduleName);
  using AstReadyFn = void (*)(SDVM *vm, SDCompilation::AstHolder *ast, void *user);
  using CompiledFn = void (*)(SDVM *vm, const tagSDObject &closure, void *user);
  using BeforeCompileFn = void (*)(SDVM *vm, const char *sourceName);
  using FillFn = void (*)(SDVM *vm, const tagSDObject &table);

  // Turns the compiler's lexer, syntax and static-expression warnings off for the process
  // and registers "types" and "modules". The file access is released through its
  // destroyIfOwned when the manager goes.
  SdModules(SDVM *vm, ISdModulesFileAccess *fileAccess);
  ~SdModules();
  SdModules(const SdModules &) = delete;
  SdModules &operator=(const SdModules &) = delete;

  // Loads (or finds cached) the module; a null module name means the resolved name.
  bool requireModule(const char *requestedName, bool mustExist, const char *moduleName, Sdbind::Object &exports,
                     std::string &errorText);
  // False (nothing changed) for an empty or registered name.
  bool addNativeModule(const char *name, const Sdbind::Object &exports, const char *doc = nullptr);
  const Sdbind::Object *findNativeModule(const char *name) const;
  // A new array of every registered name, in registry (byte) order.
  Sdbind::Object listNativeModuleNames() const;
  bool registerNativeModuleBy(const char *name, FillFn fill);

  bool registerTypesLib();
  bool registerModulesLib();
  bool registerMathLib();
  bool registerStringLib();
  bool registerSystemLib();
  bool registerDateTimeLib();
  bool registerDebugLib();
  bool registerIoStreamLib();
  // Registers "iostream" first when it is not registered yet: "io" files are streams.
  bool registerIoLib();

  void unloadModules(bool isAppClosing);
  void resetStaticMemos();
  bool reloadModule(const char *requestedName, bool mustExist, const char *moduleName, Sdbind::Object &exports,
                    std::string &errorText);
  bool reloadAll(std::string &errorText);

  void getLoadedModuleNames(std::vector<std::string> &out) const;
  const ModuleRecord *findModule(const char *fileName) const;
  Sdbind::Object getStateStorage(const char *fileName) const;
  void bindBaseLib(const Sdbind::Object &table);

  SDVM *getVM() const { return vm; }

  // Host settings.
  ModuleAllowedFn isModuleAllowed = nullptr;
  bool raiseCompileErrors = true;
  bool doStaticAnalysis = false;
  void *hookUserPointer = nullptr;
  AstReadyFn onAstReady = nullptr;
  CompiledFn onCompiled = nullptr;
  BeforeCompileFn beforeCompile = nullptr;

private:
  friend struct SdModulesNatives;

  bool registerFilledBy(const char *name, int64_t (*fill)(SDVM *vm));
  bool checkCircularRequire(const char *requestedName, const std::string &resolvedName, std::string &errorText) const;
  bool compileScript(const char *text, size_t length, const std::string &resolvedName, const char *requestedName,
                     const Sdbind::Object &bindings, Sdbind::Object &closure, std::string &errorText,
                     SDCompilation::AstHolder **ast);
  bool compileModule(const char *text, size_t length, const char *sourceName, const Sdbind::Object &bindings,
                     std::string &errorText, SDCompilation::AstHolder **ast);
  bool resolveImports(const char *sourceName, const Sdbind::Object &bindings, const SDCompilation::ImportInfo *imports,
                      int32_t count, std::string &errorText);
  bool bindImportedField(const Sdbind::Object &bindings, const Sdbind::Object &key, const Sdbind::Object &value,
                         std::string &errorText);
  void bindModuleApi(Sdbind::TableObject &bindings, const ModuleRecord &record);
  void bindRequireApi(Sdbind::TableObject &bindings);
  size_t findNativeIndex(const char *name) const;
  void switchGeneration();

  std::vector<ModuleRecord> modules;
  std::vector<ModuleRecord> prevModules;
  std::vector<Sdbind::Object> runningScripts;
  std::vector<NativeModuleRecord> nativeModules;
  std::vector<std::string> requireStack;
  std::vector<Sdbind::Object> unloadHandlers;
  SDVM *vm;
  ISdModulesFileAccess *fileAccess;
};
