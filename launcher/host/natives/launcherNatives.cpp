// The registration table of the launcher's root natives and the bodies whose whole
// behaviour is one line: flags, fixed answers of this platform, no-ops kept for scripts
// shared with other platforms, the log line, the pause and the time difference.
#include "launcher/host/natives/launcherNatives.h"

#include "launcher/host/script/launcherConstants.h"

#include <string.h>
#include <time.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <thread>

#include "launcher/host/natives/fileTreeNatives.h"
#include "launcher/host/natives/httpNatives.h"
#include "launcher/host/natives/launcherNativeBodies.h"
#include "launcher/host/process/launcherProcess.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindClass.h"
#include "prog/engine/log/log.h"

// A native's argument of any kind ("any", function, table or array): the value as it is,
// held by a host reference for the call; the body tests the kind where it matters.
template <> struct Sdbind::MethodArg<const Sdbind::Object &>
{
  struct Holder
  {
    Holder(SDVM *vm, int64_t index) : value(Sdbind::Object::fromStack(vm, index)) {}
    Sdbind::Object value;
  };
  static bool check(SDVM *, int64_t) { return true; }
  static bool ready(SDVM *, int64_t, const Holder &) { return true; }
  static const Sdbind::Object &get(const Holder &h) { return h.value; }
};

LauncherNativeHooks launcherNativeHooks;

namespace
{
using namespace launcher_natives;

// --- Process, window and launcher state --------------------------------------------

bool getUninstallGameFlag()
{
  return launcherProcess().launcherNativeState.uninstallMode;
}
void setRunMinimizedToTray(bool on)
{
  launcherProcess().launcherNativeState.runMinimizedToTray = on;
}
void exitToUpdateLauncher()
{
  if (launcherNativeHooks.exitToUpdateLauncher)
    launcherNativeHooks.exitToUpdateLauncher();
}
void debugLine(const char *text)
{
  logdbg("%s", text);
}
void sleepMs(int32_t milliseconds)
{
  if (milliseconds <= 0)
    std::this_thread::sleep_for(std::chrono::microseconds(30));
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
void setCaption(const char *text)
{
  if (launcherNativeHooks.setWindowTitle)
    launcherNativeHooks.setWindowTitle(text);
}
void flushLogFiles()
{
  flushDebugFile();
}
void restartLauncher()
{
  if (launcherNativeHooks.setRelaunchOnExit)
    launcherNativeHooks.setRelaunchOnExit();
  if (launcherNativeHooks.closeLauncher)
    launcherNativeHooks.closeLauncher(0);
}
void backgroundComplete()
{
  launcherProcess().launcherNativeState.lastCheckTime = int32_t(time(nullptr));
}

// Whole seconds since the start time, which the first call takes.
int32_t getTimeDiff(bool restart)
{
  using Clock = std::chrono::steady_clock;
  static Clock::time_point start = Clock::now();
  const Clock::time_point now = Clock::now();
  if (restart)
    start = now;
  return int32_t(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

// libzip opens a fresh deflate state for every entry (at its fixed memory level about
// 400 KiB in blocks above glibc's mapping threshold). With the default thresholds each
// is mapped, zeroed page by page and unmapped or trimmed again, entry after entry, which
// makes an archive of thousands of small files some twenty times slower than Info-ZIP.
// Blocks of that size stay in the allocator's arenas once an archive is written.
void keepDeflateStatesInArenas()
{
#ifdef __GLIBC__
  static const bool once = []
  {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    return true;
  }();
  (void)once;
#endif
}
void zipFolderNative(const char *folder, const char *archive, const Sdbind::Object &callback)
{
  keepDeflateStatesInArenas();
  zipFolder(folder, archive, callback);
}

// --- Fixed answers and no-ops of this platform -------------------------------------

void nothing() {}
void nothingText(const char *) {}
void nothingTwoTexts(const char *, const char *) {}
void nothingTextAny(const char *, const Sdbind::Object &) {}
void nothingAny(const Sdbind::Object &) {}
bool yes()
{
  return true;
}
bool no()
{
  return false;
}
const char *emptyText()
{
  return "";
}
const char *systemLang()
{
  return "en";
}
bool shellExecuteAsync(const char *, const char *, const char *, const Sdbind::Object &)
{
  return true;
}
bool executeProcess(const char *, const char *, const char *, int32_t)
{
  return false;
}
bool executeProcessAndWait(const char *, const char *, const char *)
{
  return false;
}
bool executeProcessAndWaitAsync(const char *, const char *, const char *, const Sdbind::Object &, const Sdbind::Object &)
{
  return false;
}
bool dllExportExist(const char *, const char *)
{
  return false;
}

// --- The natives that read their arguments themselves ------------------------------

// exit([code]): a float code is truncated toward zero; none means 0.
int64_t exitNative(SDVM *vm)
{
  const int32_t code = svm_get_top(vm) >= 2 ? Sdbind::read_int32(vm, 2) : 0;
  if (launcherNativeHooks.closeLauncher)
    launcherNativeHooks.closeLauncher(code);
  return 0;
}

// getResolutions(width, height): its free value holds the machine it belongs to.
int64_t getResolutionsNative(SDVM *vm)
{
  if (!Sdbind::check_int_arg(vm, 2) || !Sdbind::check_int_arg(vm, 3))
    return -1;
  const auto [width, height] = Sdbind::read_int_pair(vm, 2);
  if (launcherNativeHooks.pushResolutions)
    launcherNativeHooks.pushResolutions(vm, width, height);
  else
    svm_create_array(vm, 0);
  return 1;
}

void releaseMachinePointer(void *, int64_t)
{
  // The free value only names the machine; the machine owns itself.
}

// --- The table ---------------------------------------------------------------------

enum class Kind
{
  Typed,
  Exit,
  WithMachine,
};

struct NativeRow
{
  const char *name;
  int64_t paramCount; // with `this`
  NativeFunction function;
  void (*address)(); // the host function a typed row's adapter calls
  Kind kind = Kind::Typed;
};

template <class R, class... A> NativeRow typed(const char *name, R (*function)(A...))
{
  return {name, int64_t(sizeof...(A)) + 1, &Sdbind::FunctionCaller<R (*)(A...)>::call, reinterpret_cast<void (*)()>(function)};
}

// The launcher's registration order; rows that other parts register are named where
// they belong.
std::vector<NativeRow> nativeTable()
{
  return {
      typed("getUninstallGameFlag", getUninstallGameFlag),
      // isLauncherRestartNeeded, launcherHasUpdate: version natives
      typed("setRunMinimizedToTray", setRunMinimizedToTray),
      typed("zipFolder", zipFolderNative),
      {"exit", -1, exitNative, nullptr, Kind::Exit},
      typed("exitToUpdateLauncher", exitToUpdateLauncher),
      typed("debug", debugLine),
      typed("sleep", sleepMs),
      typed("setCaption", setCaption),
      typed("minimize", nothing),
      typed("minimizeToTray", nothing),
      typed("setTrayIconTooltip", nothingText),
      typed("displayTrayBalloon", nothingTwoTexts),
      typed("pingHostAsync", nothingTextAny),
      typed("getGameNews", getGameNews),
      typed("httpPostJson", httpPostJson),
      typed("httpPostJsonSync", httpPostJsonSync),
      typed("makeFullPath", makeFullPath),
      typed("isFullPath", isFullPath),
      typed("getGameDir", getGameDir),
      typed("getFreeDisk", getFreeDisk),
      typed("removeTree", removeTree),
      typed("removeEmptySubfolders", removeEmptySubfolders),
      typed("flushDebugFile", flushLogFiles),
      typed("shellExecute", launcher_natives::shellExecute),
      typed("shellExecuteAdministrator", launcher_natives::shellExecute),
      typed("shellExecuteAsync", shellExecuteAsync),
      typed("executeProcess", executeProcess),
      typed("executeProcessAndWait", executeProcessAndWait),
      typed("executeProcessAndWaitAsync", executeProcessAndWaitAsync),
      typed("getDefaultLanguage", getDefaultLanguage),
      typed("getSystemLang", systemLang),
      typed("getSystemSubLang", emptyText),
      typed("getSystemLocation", getSystemLocation),
      typed("addLocalizationWithLang", addLocalizationWithLang),
      {"getResolutions", 3, getResolutionsNative, nullptr, Kind::WithMachine},
      // infoMessage, errorMessage, questMessage: the page DOM module's boxes
      typed("haveSSE41", yes),
      typed("isNvidia", no),
      typed("getGpuNameUnderscore", getGpuNameUnderscore),
      typed("getGpuInfo", nothingAny),
      // getLauncherId, getReleaseSuffix: version natives
      typed("isBackground", no),
      // setupCDN: version natives; updateCarousel: the page behaviors
      typed("cleanupLogs", cleanupLogs),
      typed("getLauncherLogPath", getLauncherLogPath),
      typed("restartLauncher", restartLauncher),
      // checkGameVersion ... getLauncherVersion: version natives; enableContentPack ...
      // kepHandleZipSection (getKepFiles, getRespatchStep among them): content natives
      typed("mountDir", mountDir),
      typed("mountPlugin", mountPlugin),
      typed("getResource", getResource),
      typed("doesResourceExist", doesResourceExist),
      typed("getResourceLocalized", getResourceLocalized),
      // forceHttpSeed ... setUTP: content natives; enableBgUpdate, bgUpdateWasUsed,
      // uninstallBgUpdate: version natives
      typed("is_launched_from_steam", isLaunchedFromSteam),
      typed("get_steam_appid", getSteamAppId),
      typed("isLaunchedFromEpic", no),
      typed("isEpicLoggedIn", no),
      typed("setEpicApi", setEpicApi),
      typed("getEpicToken", emptyText),
      // setAutoexecution: version natives
      typed("getTimeDiff", getTimeDiff),
      // getErrorDesc: content natives
      typed("backgroundComplete", backgroundComplete),
      typed("statsdCount", statsdCount),
      typed("statsdTime", statsdTime),
      typed("dllExportExist", dllExportExist),
  };
}

// Pushes the row's native closure, named and with its argument check.
bool pushNative(SDVM *vm, const NativeRow &row)
{
  const char *mask = nullptr;
  int64_t freeVars = 0;
  if (row.kind == Kind::Typed)
  {
    void *payload = svm_create_user_data(vm, sizeof(row.address));
    memcpy(payload, &row.address, sizeof(row.address));
    svm_set_release_callback(vm, -1, Sdbind::releaseFunctionPointer);
    freeVars = 1;
  }
  else if (row.kind == Kind::WithMachine)
  {
    void *payload = svm_create_user_data(vm, sizeof(SDVM *));
    memcpy(payload, &vm, sizeof(SDVM *));
    svm_set_release_callback(vm, -1, releaseMachinePointer);
    freeVars = 1;
  }
  else
    mask = ".n";
  svm_create_native_closure(vm, row.function, freeVars);
  return svm_set_native_arg_check(vm, row.paramCount, mask) == 0 && svm_set_native_closure_name(vm, -1, row.name) == 0;
}

} // namespace

bool registerLauncherNatives(SDVM *vm)
{
  if (!vm)
    return false;
  bool ok = putLauncherConstants(vm);
  const int64_t top = svm_get_top(vm);
  svm_push_root_table(vm);
  for (const NativeRow &row : nativeTable())
  {
    const int64_t rowTop = svm_get_top(vm);
    svm_push_string(vm, row.name, -1);
    if (!pushNative(vm, row) || svm_create_slot(vm, -3, false) != 0)
    {
      logdbg("Couldn't register native %s", row.name);
      ok = false;
    }
    svm_set_top(vm, rowTop);
  }
  svm_set_top(vm, top);
  return ok;
}
