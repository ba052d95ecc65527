/*
 * Takes the launcher from a bare process to a running page in two stages. initLauncher sets up
 * logging and the watchdog, mounts the content, creates the session and downloader, reads
 * settings.blk and the files it leads to, then starts the script VM, statistics and Sciter;
 * completeLauncherInit opens the window and tells the scripts. Results are kept in
 * launcherProcess(), which the helpers read and write, so the order matters: content must be
 * mounted before settings can be read from it, and fillVersionState copies what earlier steps
 * stored. When initLauncher fails, it has set exit code 1 and returns false.
 */
#include "launcher/host/process/launcherStartup.h"

#include <stdlib.h>

#include <algorithm>

#include "launcher/content/fileManager.h"
#include "launcher/content/logFolder.h"
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/process/launcherHooks.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherStats.h"
#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/process/selfUpdate.h"
#include "launcher/host/process/steamApi.h"
#include "platform/bundle/bundle.h"
#include "platform/window/appWindow.h"
#include "platform/workspace/workspace.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/log/log.h"
#include "prog/engine/startup/argStore.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/keWatchdog.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedFolderLock.h"
#include "updater/session/keSessionSettings.h"

namespace
{
// Handed to KeWatchdog as its time limit; start-up pings between its longer steps so that they do
// not add up to it.
constexpr uint32_t WATCHDOG_SECONDS = 30;
constexpr const char *SETTINGS_FILE = "settings.blk";
constexpr const char *VERSION_FILE = "version.txt";
constexpr const char *LAUNCHER_ARCHIVE = "launcherr.dat";
constexpr const char *PARTNER_FILE = "kepartner.blk";
constexpr const char *CA_BUNDLE_FILE = "ca-bundle.crt";

// Always returns false, so a start-up step can log its reason, set exit code 1 and leave in one
// statement. A null reason logs just the exit line.
bool failStartup(const char *reason)
{
  if (reason)
    logdbg("%s", reason);
  logdbg("Exit with code 1");
  launcherProcess().exitCode = 1;
  return false;
}

// A deliberate fault, so that crash reporting can be tried from the command line.
[[noreturn]] void crashOnPurpose()
{
  // volatile keeps the compiler from dropping the write to null; abort() ends the process should
  // the write not fault.
  volatile int *nowhere = nullptr;
  *nowhere = 1;
  abort();
}

// The text up to its first white-space character.
std::string firstWord(const std::string &text)
{
  size_t end = 0;
  while (end < text.size() && !isspace((unsigned char)text[end]) && text[end] != '\0')
    end++;
  return text.substr(0, end);
}

// Fills the launcher settings from settings.blk and hands back the two names readConfigFile needs.
// The version set here is the executable's, a fallback that readVersionFile may replace, so this
// must run first.
void readSettings(const DataBlock &blk, std::string &configName, std::string &suffixKey)
{
  launcherProcess().launcherSettings.launcherVersion = getExecutableVersion();
  // -1 in both places stands for no size given; completeLauncherInit turns it into 0 for
  // app_window_open.
  const IPoint2 size = blk.getIPoint2("size", IPoint2{-1, -1});
  launcherProcess().launcherSettings.windowSize[0] = size.x;
  launcherProcess().launcherSettings.windowSize[1] = size.y;
  launcherProcess().launcherSettings.startPage = START_PAGE;
  // A lone "-" means that no id was set; initLauncher compares with it before passing the id to
  // crash reporting.
  launcherProcess().launcherId = blk.getStr("appIdMac", "-");
  // Branding needs both the bundle name and the resource name; the game folder may stay empty.
  const std::string bundleName = blk.getStr("macBundleName", "");
  const std::string gameFolder = blk.getStr("macGameFolder", "");
  const std::string resName = blk.getStr("macResName", "");
  if (!bundleName.empty() && !resName.empty())
    launcherHooks.setBundleBranding(bundleName.c_str(), gameFolder.c_str(), resName.c_str());
  logdbg("Launcher ID: %s", launcherProcess().launcherId.c_str());
  configName = blk.getStr("config", "");
  suffixKey = blk.getStr("releaseSuffix", "");
}

// Reads the web status switches and, when suffixKey is given, the release suffix. A missing or
// unparsable file is logged and leaves the settings as they were; it does not stop start-up.
void readConfigFile(const std::string &configName, const std::string &suffixKey)
{
  const KePath path = getBundleResourcePath(configName.c_str());
  if (!ke_file_exists(path))
  {
    logdbg("%s doesn't exist", path.c_str());
    return;
  }
  DataBlock config;
  if (!config.load(path.c_str()))
  {
    logdbg("Couldn't parse %s", path.c_str());
    return;
  }
  launcherProcess().launcherSettings.webStatusPort = config.getInt("webStatusPort", 55444);
  launcherProcess().launcherSettings.webStatusEnabled = config.getBool("enableWebStatus", false);
  launcherProcess().launcherSettings.webStatusLocalhostOnly = config.getBool("webStatusLocalhostOnly", true);
  // suffixKey is itself the name of the parameter to look up. With releaseSuffix "tag" in
  // settings.blk and tag "-rc" in the config file, the id "abc" becomes "abc-rc".
  if (suffixKey.empty())
    return;
  const char *suffix = config.getStr(suffixKey.c_str(), "");
  if (!suffix || !*suffix)
    return;
  launcherProcess().releaseSuffixValue = suffix;
  // The suffix is appended in place, so a second run without readSettings in between would add it
  // twice.
  launcherProcess().launcherId += launcherProcess().releaseSuffixValue;
  logdbg("Launcher ID changed to %s due to %s in %s", launcherProcess().launcherId.c_str(), suffixKey.c_str(), path.c_str());
}

// Replaces the executable's version with the first word of version.txt; when the file is missing
// or empty, the one from readSettings stays.
void readVersionFile()
{
  IGenLoad *stream = launcherFiles().openFile(VERSION_FILE);
  if (stream)
  {
    std::string text;
    char buffer[4096];
    for (int n; (n = stream->readSome(buffer, sizeof(buffer))) > 0;)
      text.append(buffer, size_t(n));
    if (!text.empty())
      launcherProcess().launcherSettings.launcherVersion = firstWord(text);
  }
  logdbg("Launcher version: %s", launcherProcess().launcherSettings.launcherVersion.c_str());
}

// The service hosts and the downloader's network switches are settings beside the
// other resources; without the file every default stays.
void loadSessionSettings()
{
  const KePath path = getBundleResourcePath(SESSION_SETTINGS_FILE);
  if (ke_file_exists(path))
    ke_session_load_settings(path);
}

// The settings are loaded first because the stall timeout, lock wait and loopback switch are read
// from them. The lock wait is clamped before the multiplication: 86400 s becomes 86,400,000 ms,
// which fits 32 bits, and a negative wait becomes 0.
void createSessionAndLoader()
{
  loadSessionSettings();
  createLauncherSession();
  launcherProcess().launcherLoader = createKedLoader();
  static_cast<KedLoader *>(launcherProcess().launcherLoader)->setStallTimeout(ke_session_settings().stallTimeout);
  // A day at most: the wait is kept in milliseconds.
  ked_folder_lock_wait_ms() = uint32_t(std::clamp(ke_session_settings().folderLockWait, 0, 86400)) * 1000u;
  // Loopback only also turns off local peer discovery and DHT, which would otherwise look for
  // peers beyond this machine.
  if (ke_session_settings().loopbackOnly)
  {
    KedSessionTestOptions options;
    options.loopbackOnly = true;
    options.urlseedWaitRetry = ke_session_settings().webSeedRetry;
    static_cast<KedLoader *>(launcherProcess().launcherLoader)->setTestOptions(options);
    launcherProcess().launcherLoader->setLsd(false);
    launcherProcess().launcherLoader->setDht(false);
  }
  setCaBundlePath(nullptr, 0, getCaBundlePath().c_str());
}

// What the version checks and natives read of the launcher, as start-up found it.
void fillVersionState()
{
  // A one-time copy: later changes to launcherProcess() do not reach it, so it must run after the
  // steps that settle the id, version, self-updater flag, session and loader.
  LauncherVersionState &state = launcherVersionState();
  state.launcherId = launcherProcess().launcherId;
  state.launcherVersion = launcherProcess().launcherSettings.launcherVersion;
  state.releaseSuffix = launcherProcess().releaseSuffixValue;
  state.executableVersion = getExecutableVersion();
  state.selfUpdateFallback = launcherProcess().runsWithoutSelfUpdater;
  state.session = launcherProcess().launcherSession;
  state.downloader = launcherProcess().launcherLoader;
}

// A missing project is logged and reported as "unknown". Without a connection the downloader's
// statsd is not enabled and the last count does nothing.
void startStatistics()
{
  if (launcherProcess().launcherSettings.statProject.empty())
    logdbg("No statProject set in settings.blk");
  startLauncherStats(launcherProcess().launcherSettings.statProject.empty()
                         ? "unknown"
                         : launcherProcess().launcherSettings.statProject.c_str());
  if (launcherStatsConnected())
  {
    launcherProcess().launcherLoader->enableStatsd();
    countLauncherStat("start", 1);
  }
  countLauncherStat("start_foreground", 1);
}
} // namespace

// Built on the first call and kept for the process, so callers may hold the reference.
FileManager &launcherFiles()
{
  static FileManager files(true, false);
  return files;
}

std::string getExecutableVersion()
{
  return EXECUTABLE_VERSION;
}

// Returns a reference into the settings, so the text behind it changes when version.txt is read or
// the settings are reset.
const std::string &getLauncherVersionString()
{
  return launcherProcess().launcherSettings.launcherVersion;
}

// The line goes through "%s", so a percent sign in it is not taken as a format.
void logToEngine(const char *line)
{
  logdbg("%s", line);
}

void onWatchdogHang()
{
  log_set_auto_flush(false);
}

// Setting null makes a second call do nothing and turns later pings into no-ops; this runs both at
// exit and from the test reset.
void destroyWatchdog()
{
  delete launcherProcess().launcherWatchdog;
  launcherProcess().launcherWatchdog = nullptr;
}

void pingWatchdog()
{
  if (launcherProcess().launcherWatchdog)
    launcherProcess().launcherWatchdog->pingEvent.set();
}

// Without a main bundle no resource path can be built, so start-up ends here. The partner file is
// optional: a missing one leaves partnerSettings untouched.
bool initMacRoutines()
{
  if (!main_bundle())
    return false;
  const KePath partner = getBundleResourcePath(PARTNER_FILE);
  if (ke_file_exists(partner))
    ke_read_file(partner, launcherProcess().partnerSettings);
  return true;
}

// An empty path means that there is no main bundle; initMacRoutines rules this out before start-up
// builds resource paths.
KePath getBundlePath()
{
  const AppBundle *bundle = main_bundle();
  return bundle ? KePath(bundle->path) : KePath();
}

// A null or empty name gives the Resources folder itself. Nothing here checks that the result
// exists.
KePath getBundleResourcePath(const char *name)
{
  KePath path(getBundlePath(), "Contents/Resources");
  path.append(name ? name : "");
  return KePath(KePath::normalized(path.str()));
}

// Worked out on the first call and then kept, so its c_str() stays valid, but a first call without
// a bundle would fix a wrong path for the whole run.
const KePath &getCaBundlePath()
{
  static KePath path = getBundleResourcePath(CA_BUNDLE_FILE);
  return path;
}

const std::vector<uint8_t> &getPartnerSettings()
{
  return launcherProcess().partnerSettings;
}

void openUrl(const char *text)
{
  // A failure is just logged; the caller is not told.
  const int err = workspace_open_url(text);
  if (err != 0)
    logdbg("Couldn't open %s, error %d", text ? text : "", err);
}

// Folders given as "data" options replace those in the settings, and if there is any folder the
// archive is not mounted at all. The options must therefore be parsed before this call.
void mountLauncherContent()
{
  FileManager &files = launcherFiles();
  const KeConfig::ValueSet &data = launcherProcess().launcherOptions.getValues("data");
  if (!data.empty())
  {
    launcherProcess().launcherSettings.dataFolders.clear();
    for (const std::string &value : data)
    {
      // An absolute value is taken as it is; "dev" becomes Contents/Resources/dev inside the
      // bundle, not a folder under the working directory.
      KePath folder(value);
      launcherProcess().launcherSettings.dataFolders.insert(folder.isAbsolute() ? folder : getBundleResourcePath(value.c_str()));
    }
  }
  if (!launcherProcess().launcherSettings.dataFolders.empty())
  {
    for (const KePath &folder : launcherProcess().launcherSettings.dataFolders)
      files.mountFolder("", folder);
    return;
  }
  files.mountPlugin("", getBundleResourcePath(LAUNCHER_ARCHIVE), 0);
}

void remountLauncherContent()
{
  launcherFiles().reset();
  mountLauncherContent();
}

void reloadMainWindow()
{
  launcherHooks.reloadMainWindow();
}

bool announceToScripts(const char *name, bool frameUpdate)
{
  if (sdeventbus::has_listeners(name, "native"))
  {
    sdeventbus::send_event_no_payload(name, "native");
    if (frameUpdate)
      launcherHooks.scriptFrameUpdate();
    return true;
  }
  // Without a listener no frame update is run here, whatever frameUpdate says.
  launcherHooks.callScriptFunction(name, nullptr, false);
  return false;
}

bool initLauncher()
{
  // The sink is set before the other steps so that their updater messages land in the engine's
  // log.
  ke_log_sink_newline = false;
  ke_set_log_sink(logToEngine);
  launcherHooks.setupCrashReporting();

  launcherProcess().launcherWatchdog = new KeWatchdog(WATCHDOG_SECONDS);
  // atexit runs a handler once per registration, so the static flag keeps it to one even when
  // tests reset the state and start again.
  static bool destroyRegistered = false;
  if (!destroyRegistered)
    atexit(destroyWatchdog);
  destroyRegistered = true;
  // Set before start(), so the watchdog does not run without its handler.
  launcherProcess().launcherWatchdog->onHang = onWatchdogHang;
  launcherProcess().launcherWatchdog->start();

  // With these off, missing files, bad syntax, type conflicts and absent parameters are not fatal,
  // which the defaults and failure checks below rely on.
  DataBlock::missingFileIsFatal = false;
  DataBlock::parseErrorIsFatal = false;
  DataBlock::typeConflictIsFatal = false;
  DataBlock::missingParamIsFatal = false;

  add_base_path("");
  init_case_tables();
  logdbg("Executable version %s", getExecutableVersion().c_str());

  const int argc = ovs_get_argc();
  const char *const *argv = ovs_get_argv();
  // Parsing starts at index 1, past the program's name.
  launcherProcess().launcherOptions.clear();
  launcherProcess().launcherOptions.parseArgs(argv, argc, 1);
  for (int i = 1; i < argc; i++)
    logdbg("Command line argument: %s", argv[i]);

  if (!initMacRoutines())
    return failStartup("Couldn't init Mac-specific routines");

  launcherFiles().watchdog = launcherProcess().launcherWatchdog;
  launcherProcess().devmountEnabled = launcherProcess().launcherOptions.getBool("devmount", false);
  // Needed before settings.blk and version.txt can be opened through launcherFiles().
  mountLauncherContent();
  launcherProcess().reloadEnabled = launcherProcess().launcherOptions.getBool("reload", false);
  createSessionAndLoader();

  std::string configName, suffixKey;
  {
    IGenLoad *settings = launcherFiles().openFile(SETTINGS_FILE);
    if (!settings)
    {
      logdbg("settings.blk not found");
      return failStartup("Couldn't init Launcher");
    }
    DataBlock blk;
    bool loaded = false;
    // An exception while loading is treated as a plain failure, so bad settings end start-up with
    // exit code 1 rather than an uncaught exception.
    try
    {
      loaded = blk.loadFromStream(*settings, SETTINGS_FILE);
    }
    catch (...)
    {
      loaded = false;
    }
    if (!loaded)
    {
      logdbg("Couldn't load settings.blk");
      return failStartup("Couldn't init Launcher");
    }
    readSettings(blk, configName, suffixKey);
    if (!configName.empty())
      readConfigFile(configName, suffixKey);
    // Runs after readSettings, which would otherwise overwrite the version found here.
    readVersionFile();
    launcherProcess().launcherSettings.statProject = blk.getStr("statProject", "");
  }
  // Done after the config and version files are read, so that crash reports carry the final id and
  // version.
  if (launcherProcess().launcherId != "-")
    launcherHooks.updateCrashReportInfo(launcherProcess().launcherId.c_str(),
                                        launcherProcess().launcherSettings.launcherVersion.c_str());

  startSelfUpdater();
  if (launcherProcess().runsWithoutSelfUpdater)
    logdbg("Running with no startapp");

  // Filled before the script VM starts, since natives called from scripts read it.
  fillVersionState();
  launcherProcess().launcherNativeState.devmount = launcherProcess().devmountEnabled;
  if (!launcherHooks.initScriptVm())
    return failStartup("Couldn't init Launcher");

  startStatistics();
  launcherProcess().crashBeforeSciter = launcherProcess().launcherOptions.getBool("crash_before_sciter", false);
  launcherProcess().crashAfterSciter = launcherProcess().launcherOptions.getBool("crash_after_sciter", false);

  pingWatchdog();
  launcherHooks.copyBundleBranding();
  pingWatchdog();
  // The two crash switches raise a fault on either side of loading Sciter: this one before, the
  // other at the end of completeLauncherInit.
  if (launcherProcess().crashBeforeSciter)
    crashOnPurpose();

  logdbg("Initializing Sciter...");
  launcherHooks.sciterApi();
  logdbg("Sciter successfully initialized");
  pingWatchdog();

  // A failed load does not stop start-up; completeLauncherInit then skips the overlay request.
  launcherProcess().steamLoaded = loadSteamApi();
  return true;
}

// Needs a successful initLauncher, whose settings, script VM and steamLoaded flag it uses. Failure
// to create the window returns false but, unlike failStartup, leaves the exit code as it is.
bool completeLauncherInit()
{
  pingWatchdog();
  const int width = launcherProcess().launcherSettings.windowSize[0];
  const int height = launcherProcess().launcherSettings.windowSize[1];
  if (!launcherHooks.createMainWindow(width, height, launcherProcess().launcherSettings.startPage.c_str()))
    return false;
  // The window the page lives in; the window part may have opened it already.
  if (!app_main_window())
    app_window_open(width > 0 ? width : 0, height > 0 ? height : 0);

  pingWatchdog();
  announceToScripts("onWindowCreated");
  pingWatchdog();
  if (launcherProcess().steamLoaded)
    requestSteamOverlayPosition();
  pingWatchdog();
  // True means that a listener got the event; otherwise the function of that name was called,
  // hence the two log texts.
  if (announceToScripts("onInitComplete"))
    logdbg("event onInitComplete send");
  else
    logdbg("onInitComplete() done");
  pingWatchdog();
  if (launcherProcess().crashAfterSciter)
    crashOnPurpose();
  return true;
}

// Clearing the pointer makes a second call do nothing.
void releaseLauncherLoader()
{
  if (launcherProcess().launcherLoader)
    launcherProcess().launcherLoader->release();
  launcherProcess().launcherLoader = nullptr;
}

// Function statics are outside its reach: getCaBundlePath keeps its cached path, and the exit
// handler from initLauncher stays registered.
void resetLauncherStateForTests()
{
  releaseLauncherSession();
  releaseLauncherLoader();
  destroyWatchdog();
  // The same "-" that readSettings uses for a missing id.
  launcherProcess().launcherId.assign(1, '-');
  launcherProcess().releaseSuffixValue.clear();
  launcherProcess().launcherSettings = LauncherSettings();
  launcherProcess().launcherOptions.clear();
  launcherProcess().restartRequestFound = launcherProcess().runsWithoutSelfUpdater = launcherProcess().relaunchOnExit =
      launcherProcess().reloadEnabled = launcherProcess().devmountEnabled = false;
  launcherProcess().crashBeforeSciter = launcherProcess().crashAfterSciter = launcherProcess().steamLoaded = false;
  launcherProcess().exitCode = 0;
  launcherProcess().partnerSettings.clear();
  launcherFiles().reset();
}
