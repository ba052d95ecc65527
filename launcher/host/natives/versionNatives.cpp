// Version, self-update and CDN natives.
#include "launcher/host/natives/versionNatives.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <memory>

#include "launcher/host/natives/fileTreeNatives.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/natives/nativeArgs.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "launcher/host/updateMaster/cdnConfig.h"
#include "prog/engine/log/log.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFolders.h"
#include "updater/core/keJson.h"
#include "updater/core/keUrl.h"
#include "updater/core/net/kepmasterGetFile.h"
#include "updater/session/ikestrun2Session.h"
#include "updater/session/keSessionSettings.h"

using namespace nativeargs;

namespace
{
// These paths are appended directly to the server address, so each begins with a slash and the
// address should not end with one.
constexpr const char *VERSION_REQUEST_PATH = "/keitem/get_version.php";
constexpr const char *MANIFEST_REQUEST_PATH = "/keitem/get_kep.php";
constexpr const char *UPDATE_PACKAGE_PATH = "/launcher/update.php";
constexpr const char *CDN_CONFIG_PATH = "/launcher/cdn_conf.php";
constexpr const char *PACKAGE_FOLDER = "launcher_upd";
constexpr const char *PERIODIC_CHECK_THREAD = "Periodic version check";
constexpr uint32_t SESSION_VERSION_URL_OPTION = 9;
constexpr uint32_t SESSION_MANIFEST_URL_OPTION = 10;
constexpr int32_t SESSION_FALLBACK_HOSTS_OPTION = 44;
constexpr int32_t UPDATE_RETRY_LIMIT = 3;
// The longest pause between two looks at the timer, and so also the longest time an idle checker
// takes to notice that the application is stopping.
constexpr int32_t CHECK_POLL_MS = 100;
constexpr int32_t NEWER = 1;

// libcurl's text for a transport code; the request layer's own codes above 99 have none.
const char *transportErrorText(int32_t code)
{
  // The range is tested before the cast, because the request layer's codes are not all libcurl
  // codes.
  return code >= 0 && code <= 99 ? curl_easy_strerror(CURLcode(code)) : "Unknown error";
}

// The answer of checkGameVersion and checkLauncherUpdates: one bool to the script.
class VersionCb final : public IScriptCall
{
public:
  explicit VersionCb(const Sdbind::Object &callback) : callback(callback) {}
  // Takes exactly one answer and then deletes the object, also when the launcher is stopping and
  // nothing is queued. Only the low byte of the value decides: 1 gives true, 0 gives false.
  void result(bool ok, int value) override
  {
    if (!launcherProcess().appStopping.isSet())
      queueOwnerCallback<ScriptCbOwnerBool>(callback, ok && (value & 0xFF) != 0);
    delete this;
  }

private:
  // Private, so that the object can be made only with new, as the deletion in result() requires.
  ~VersionCb() = default;
  ScriptObjHolder callback; // released on the main thread whichever thread answers
};

// Reports the launcher package's download to the script: progress when the percentage
// changes, then done or error. Lives until the request has finished.
class UpdateCb final : public IHttpCallback
{
public:
  UpdateCb(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error, KePath installFolder,
           KePath packageFolder)
      : progress(progress), done(done), error(error), installFolder(std::move(installFolder)),
        packageFolder(std::move(packageFolder))
  {
  }
  bool onStart(const std::string &) override { return !launcherProcess().appStopping.isSet(); }
  // Does not delete the object, and neither does onError: onFinished still follows and does that.
  void onSuccess(const std::string &, const std::vector<uint8_t> &) override
  {
    if (!launcherProcess().appStopping.isSet())
      queueOwnerCallback<ScriptCbOwnerVoid>(done);
  }
  void onError(const std::string &, int32_t code) override
  {
    if (launcherProcess().appStopping.isSet())
      return;
    logdbg("Update error %d (%s)", code, transportErrorText(code));
    queueOwnerCallback<ScriptCbOwnerVoid>(error);
  }
  // Must be the last call the request makes; nothing may touch the object afterwards.
  void onFinished(const std::string &) override { delete this; }
  void onProgress(const std::string &, int32_t percent, double, double) override
  {
    // Repeated percentages are dropped, so 0, 0, 1, 1, 2 reaches the script as 1 and 2; the first
    // 0 equals the starting value of lastPercent.
    if (launcherProcess().appStopping.isSet() || percent == lastPercent || progress.empty())
      return;
    lastPercent = percent;
    // Borrowed: this object's holders are released through the same queue, after the
    // calls already queued.
    queueScriptCallback(new ScriptCbCalleeInt(progress.get(), percent, true));
  }
  bool onHeaders(const std::string &, const std::map<std::string, std::string> &) override { return true; }
  ~UpdateCb() override = default;

private:
  ScriptObjHolder progress, done, error;
  KePath installFolder, packageFolder;
  int32_t lastPercent = 0;
};

// The CDN configuration request: an answer is usable when it is a JSON object with a
// "status" member; what the configuration does to the downloader is the worker's.
class CdnConfigRequest final : public KepmasterFailbackCb
{
public:
  // The base class receives the fallback hosts and the stopping flag; the script callbacks are
  // held here for as long as the request lives.
  CdnConfigRequest(const std::string &url, const KeHttpFields &fields, const Sdbind::Object &callback, std::string first,
                   std::string project, const Sdbind::Object &failure)
      : KepmasterFailbackCb(url, fields, launcherProcess().kepmasterFallbacks, &launcherProcess().appStopping),
        callback(callback), failure(failure), first(std::move(first)), project(std::move(project))
  {
  }
  void onFailed() override { reportCdnFailure(failure, CDN_NO_ANSWER); }
  // Parsing serves only as the test of the body; the parsed `answer` is dropped on return.
  bool acceptAnswer(const std::vector<uint8_t> &body) override
  {
    KeJson answer;
    return parseCdnAnswer(body, answer);
  }
  void onAnswer(const std::vector<uint8_t> &) override {}

private:
  ~CdnConfigRequest() override = default;
  ScriptObjHolder callback, failure;
  std::string first, project;
};

bool startCdnRequestDefault(const std::string &url, const KeHttpFields &fields, const Sdbind::Object &callback,
                            const std::string &first, const std::string &project, const Sdbind::Object &failure)
{
  (new CdnConfigRequest(url, fields, callback, first, project, failure))->start();
  // True says only that the request was started. A server that gives no usable answer is reported
  // later, through `failure`.
  return true;
}

// Once get() accepts, both objects live on and `answer` deletes itself in onFinished. When get()
// refuses, both are deleted here, which relies on a refused request never having called
// onFinished.
bool startLauncherUpdateDefault(const std::string &url, const KeHttpFields &fields, const KePath &installFolder,
                                const KePath &packageFolder, const Sdbind::Object &onProgress, const Sdbind::Object &onDone,
                                const Sdbind::Object &onError)
{
  auto *answer = new UpdateCb(onProgress, onDone, onError, installFolder, packageFolder);
  auto *request = new KepmasterGetFile(UPDATE_RETRY_LIMIT, launcherProcess().kepmasterFallbacks,
                                       ke_session_settings().kepmasterFallbackAddress);
  if (request->get(url, fields, answer))
    return true;
  delete request;
  delete answer;
  return false;
}

// May be null while there is no session. Callers load the pointer once and keep it in a local, so
// their test and their use see the same session.
IKestrun2Session *session()
{
  return launcherVersionState().session.load();
}

// Empties the package folder, or makes it; a folder that cannot be made (or a link in
// its place, whose files are not ours to delete) gives the temporary folder instead.
KePath preparePackageFolder(const KePath &installFolder)
{
  KePath folder(installFolder, PACKAGE_FOLDER);
  struct stat info;
  // lstat examines the name itself, not a link's target. For a link to a folder `exists` is true
  // and S_ISDIR false, so neither branch below returns the folder and the temporary one is used.
  bool exists = lstat(folder.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode))
  {
    // Links inside are neither entered nor followed: their targets are not ours.
    for (const KePath &file : findFilesNoLinks(folder))
      if (!ke_delete_file(file))
        logdbg("Couldn't remove file %s", file.c_str());
    // Only files are removed, so subfolders stay, and a file that could not be deleted is logged
    // without stopping the update.
    return folder;
  }
  if (!exists && ke_create_folder(folder))
    return folder;
  KePath temp = ke_temp_dir();
  logdbg("Couldn't create folder %s, using temp folder %s", folder.c_str(), temp.c_str());
  return temp;
}

// ---------------------------------------------------------------------------------
// The natives

int64_t launcherHasUpdate(SDVM *vm)
{
  return returnBool(vm, launcherVersionState().updateReady);
}
int64_t isLauncherRestartNeeded(SDVM *vm)
{
  // Set by the periodic checker on its own thread, hence the atomic load.
  return returnBool(vm, launcherProcess().launcherRestartNeeded.load());
}
int64_t selfUpdateFallback(SDVM *vm)
{
  return returnBool(vm, launcherVersionState().selfUpdateFallback);
}
int64_t getLauncherVersion(SDVM *vm)
{
  return returnText(vm, launcherVersionState().launcherVersion);
}
int64_t getLauncherId(SDVM *vm)
{
  return returnText(vm, launcherVersionState().launcherId);
}
int64_t getReleaseSuffix(SDVM *vm)
{
  return returnText(vm, launcherVersionState().releaseSuffix);
}

int64_t overrideKepmaster(SDVM *vm)
{
  std::string address;
  if (!text(vm, 2, address))
    return -1;
  if (address.empty())
    address = defaultKepmasterUrl();
  if (ke_url_scheme(address).empty())
    ke_url_set_scheme(address, "https://");
  launcherProcess().kepmasterUrl = address;
  if (IKestrun2Session *s = session())
  {
    s->setStringOption(SESSION_VERSION_URL_OPTION, (address + VERSION_REQUEST_PATH).c_str());
    s->setStringOption(SESSION_MANIFEST_URL_OPTION, (address + MANIFEST_REQUEST_PATH).c_str());
  }
  return 0;
}

// An argument that is not an array leaves the present hosts alone, whereas an empty array clears
// them.
int64_t kepmasterFallbackHosts(SDVM *vm)
{
  if (svm_get_type(vm, 2) != SDTYPE_ARRAY)
    return 0;
  Sdbind::Object hosts = value(vm, 2);
  int64_t count = svm_get_size(vm, 2);
  launcherProcess().kepmasterFallbacks.clear();
  launcherProcess().kepmasterFallbacks.reserve(size_t(count));
  for (int64_t i = 0; i < count; i++)
  {
    Sdbind::Object host = hosts.getSlotAt(i);
    // Entries that are not texts are skipped, so the list can be shorter than the array: two texts
    // and a number give two hosts.
    if (host.getType() == SDTYPE_STRING)
      launcherProcess().kepmasterFallbacks.push_back(toText(host));
  }
  if (IKestrun2Session *s = session())
  {
    // The pointers refer into kepmasterFallbacks, so that list must stay unchanged until
    // setListOption has returned.
    std::vector<const char *> entries;
    for (const std::string &h : launcherProcess().kepmasterFallbacks)
      entries.push_back(h.c_str());
    // An empty list still needs an array: the session refuses a null one.
    entries.push_back(nullptr);
    // The closing null is not counted: two hosts make three entries and a count of 2.
    s->setListOption(SESSION_FALLBACK_HOSTS_OPTION, entries.data(), uint32_t(entries.size() - 1));
  }
  return 0;
}

int64_t checkLauncherUpdates(SDVM *vm)
{
  Sdbind::Object callback = value(vm, 2);
  // Without a callback there is nobody to tell, so no check is started.
  if (callback.isNull())
    return 0;
  check_launcher_update(new VersionCb(callback));
  return 0;
}

int64_t checkGameVersion(SDVM *vm)
{
  std::string folder, project, tag;
  int32_t period = 0;
  // The callback in slot 5 is read separately, as it is neither text nor number. A wrong type is a
  // script error, while an empty folder or project just ends the call quietly.
  if (!text(vm, 2, folder) || !text(vm, 3, project) || !text(vm, 4, tag) || !integer(vm, 6, period))
    return -1;
  Sdbind::Object callback = value(vm, 5);
  if (folder.empty() || project.empty() || callback.isNull())
    return 0;
  // One checker per run: later calls neither add one nor change its period, even after
  // the first has ended.
  if (period > 0 && !launcherProcess().periodicVersionChecker)
  {
    // The period comes in seconds and the checker takes milliseconds: 60 becomes 60000. The
    // product is formed in 64 bits; the largest period whose result fits the 32-bit parameter is
    // 2147483 seconds.
    auto *checker = new VersionChecker(folder, project, tag, int32_t(int64_t(period) * 1000));
    launcherProcess().periodicVersionChecker = checker;
    startScriptWorker(checker);
  }
  // This single check runs on each valid call, whether or not a periodic checker exists, and its
  // answer object deletes itself after reporting.
  check_game_update(folder, project, tag, new VersionCb(callback));
  return 0;
}

int64_t updateLauncher(SDVM *vm)
{
  std::string folder;
  if (!text(vm, 2, folder))
    return -1;
  Sdbind::Object onProgress = value(vm, 3), onDone = value(vm, 4), onError = value(vm, 5);
  // The error callback may be null; the folder and the other two callbacks are required, and
  // without them nothing starts.
  if (folder.empty() || onProgress.isNull() || onDone.isNull())
    return 0;
  KeHttpFields fields;
  fields["app_id"] = launcherVersionState().launcherId;
  fields["consist"] = std::string("1"); // a literal assigned here trips gcc 12's false -Wrestrict
  KePath installFolder(folder);
  // Has to come before the start of the download, because it deletes the files found in the
  // package folder.
  KePath packageFolder = preparePackageFolder(installFolder);
  versionNativeWorkers().startLauncherUpdate(launcherProcess().kepmasterUrl + UPDATE_PACKAGE_PATH, fields, installFolder,
                                             packageFolder, onProgress, onDone, onError);
  return 0;
}

// The failure callback after the configuration callback is optional: pages written before
// it existed call with four arguments.
constexpr int64_t SETUP_CDN_MOST_ARGS = 6; // with `this`

int64_t setupCDN(SDVM *vm)
{
  // The registration sets only a lower limit of five slots, so the upper one is enforced here:
  // seven slots, `this` and six arguments, raise the error.
  if (svm_get_top(vm) > SETUP_CDN_MOST_ARGS)
    return svm_raise_error(vm, "wrong number of parameters passed to 'setupCDN' (4 or 5 taken)");
  std::string first, project, tag;
  if (!text(vm, 2, first) || !text(vm, 3, project) || !text(vm, 4, tag))
    return -1;
  if (first.empty() || project.empty())
    return returnBool(vm, false);
  KeHttpFields fields;
  fields["proj"] = project;
  // An empty tag is allowed, unlike an empty project, and is left out of the request instead of
  // being sent as an empty field.
  if (!tag.empty())
    fields["tag"] = tag;
  // Slot 6 exists only when the fifth argument was passed, so it is read only then; otherwise an
  // empty object stands for the absent failure callback.
  return returnBool(vm, versionNativeWorkers().startCdnRequest(
                            launcherProcess().kepmasterUrl + CDN_CONFIG_PATH, fields, value(vm, 5), first, project,
                            svm_get_top(vm) >= SETUP_CDN_MOST_ARGS ? value(vm, 6) : Sdbind::Object()));
}

// Background updates do not exist on this platform.
int64_t doNothing(SDVM *)
{
  // Returns no value to the script. The three names registered with it stay callable, so pages
  // that use them keep running.
  return 0;
}
int64_t bgUpdateWasUsed(SDVM *vm)
{
  return returnBool(vm, false);
}
} // namespace

// Built at the first call and returned by reference, so replacing a member changes what setupCDN
// and updateLauncher start from then on.
VersionNativeWorkers &versionNativeWorkers()
{
  static VersionNativeWorkers workers{startCdnRequestDefault, startLauncherUpdateDefault};
  return workers;
}

std::string defaultKepmasterUrl()
{
  return "https://" + ke_session_settings().versionHost;
}

VersionChecker::VersionChecker(std::string folder, std::string project, std::string tag, int32_t periodMs)
    : KeBetterThread(PERIODIC_CHECK_THREAD), periodMs(periodMs), folder(std::move(folder)), project(std::move(project)),
      tag(std::move(tag))
{
  // The timer starts with the object and not with run(), so the period counts from construction.
  timer.start(periodMs);
}

// The order matters: the event wakes the loop, the wait without limit lets run() finish, and only
// then is the timer it uses stopped. Waiting here also keeps the members alive for as long as the
// thread needs them.
VersionChecker::~VersionChecker()
{
  stopEvent.set();
  wait(-1);
  timer.stop();
}

void VersionChecker::run()
{
  while (!stopEvent.isSet() && !launcherProcess().appStopping.isSet())
  {
    if (timer.takeTick())
    {
      // The application may have begun to stop since the loop's condition was tested; this keeps a
      // new check from starting then.
      if (launcherProcess().appStopping.isSet())
        break;
      // Only a newer version counts: a failed check (2) waits for the next tick.
      if (check_game_update(folder, project, tag, nullptr) == NEWER)
      {
        // One find is enough: the flag stays set for isLauncherRestartNeeded, and the thread ends.
        launcherProcess().launcherRestartNeeded = true;
        break;
      }
    }
    // Serves as both the pause and the stop signal: the wait returns true as soon as the
    // destructor sets the event, without using up its 100 ms.
    if (stopEvent.wait(CHECK_POLL_MS))
      break;
  }
}

void registerVersionNatives(SDVM *vm)
{
  struct Row
  {
    const char *name;
    NativeFunction function;
    // A positive count is exact and a negative one a minimum: 6 for checkGameVersion means `this`
    // and five arguments, while -5 lets setupCDN be called with four or more.
    int64_t params; // with `this`
  };
  static const Row rows[] = {
      {"isLauncherRestartNeeded", isLauncherRestartNeeded, 1},
      {"launcherHasUpdate", launcherHasUpdate, 1},
      {"getLauncherId", getLauncherId, 1},
      {"getReleaseSuffix", getReleaseSuffix, 1},
      {"setupCDN", setupCDN, -5}, // at least 5 with `this`
      {"checkGameVersion", checkGameVersion, 6},
      {"checkLauncherUpdates", checkLauncherUpdates, 2},
      {"updateLauncher", updateLauncher, 5},
      {"selfUpdateFallback", selfUpdateFallback, 1},
      {"getLauncherVersion", getLauncherVersion, 1},
      {"overrideKepmaster", overrideKepmaster, 2},
      {"kepmasterFallbackHosts", kepmasterFallbackHosts, 2},
      {"enableBgUpdate", doNothing, 7},
      {"bgUpdateWasUsed", bgUpdateWasUsed, 1},
      {"uninstallBgUpdate", doNothing, 2},
      {"setAutoexecution", doNothing, 2},
  };
  for (const Row &row : rows)
    addRootNative(vm, row.name, row.function, row.params);
}
