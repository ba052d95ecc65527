// The launcher update package request.
#include "launcher/host/updateMaster/launcherUpdate.h"

#include <curl/curl.h>
#include <openssl/bn.h>

#include <memory>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/process/launcherVersionState.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "launcher/host/updateMaster/updateWorkers.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/coreUtil/localization/localization.h"
#include "prog/engine/coreUtil/safeFmt.h"
#include "prog/engine/log/log.h"
#include "updater/core/keFiles.h"
#include "updater/core/net/kepmasterGetFile.h"
#include "updater/session/keSessionSettings.h"

namespace
{
constexpr int32_t RETRY_LIMIT = 3;
constexpr const char *ERR_SAVE_FILE = "kestrun/err_save_file";
constexpr const char *UPDATE_CAPTION = "kestrun/launcher_upd_caption";
constexpr int INSTALLER_LETTERS = 8;

const char *transportErrorText(int32_t code)
{
  return code >= 0 && code <= 99 ? curl_easy_strerror(CURLcode(code)) : "Unknown error";
}

// A fresh 32-bit number from the cryptographic generator; 0 when it has none to give.
uint32_t random32()
{
  std::unique_ptr<BIGNUM, void (*)(BIGNUM *)> bn(BN_new(), BN_free);
  if (!bn || !BN_rand(bn.get(), 32, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY))
    return 0;
  return uint32_t(BN_get_word(bn.get()));
}

// The localized text of the key, or the key itself when the table lacks it.
const char *localized(const char *key)
{
  LocTextId id = find_localized_text_id(key, false);
  return id ? get_localized_text_by_id(id) : key;
}

// Shows the failed-save dialog on the main thread. The format comes from the
// translation: the typed formatter gives every conversion but one string a placeholder
// instead of reading an argument that is not there.
void queueSaveErrorDialog(const KePath &file)
{
  post_delayed_action(make_delayed_action(
      [path = file.str()]
      {
        const char *format = localized(ERR_SAVE_FILE);
        const SafeFmtArg args[] = {path.c_str()};
        std::string text(safe_fmt_length(format, args, 1) + 1, '\0');
        text.resize(size_t(safe_snprintf(text.data(), int(text.size()), format, args, 1)));
        updateWorkerHooks().launcherUpdateErrorDialog(text.c_str(), localized(UPDATE_CAPTION));
      }));
}
} // namespace

void logLauncherUpdateError(const char *text, const char *caption)
{
  logdbg("%s: %s", caption, text);
}

std::string launcherInstallerName()
{
  char letters[INSTALLER_LETTERS + 1] = {};
  for (int i = 0; i < INSTALLER_LETTERS; i++)
    letters[i] = char('A' + int(float(random32()) * 25.0f / 4294967296.0f));
  const LauncherVersionState &state = launcherVersionState();
  return state.launcherId + "_" + state.launcherVersion + "_upd" + letters + ".exe";
}

LauncherUpdateCb::LauncherUpdateCb(const Sdbind::Object &progress, const Sdbind::Object &done, const Sdbind::Object &error,
                                   KePath installFolder, KePath packageFolder)
    : progress(progress), done(done), error(error), installFolder(std::move(installFolder)),
      packageFolder(std::move(packageFolder))
{
}

bool LauncherUpdateCb::onStart(const std::string &)
{
  return !launcherProcess().appStopping.isSet();
}

void LauncherUpdateCb::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  if (launcherProcess().appStopping.isSet())
    return;
  // Done is told only once the package is on disk: the script may start it at once.
  if (body.empty())
  {
    queueOwnerCallback<ScriptCbOwnerVoid>(done);
    return;
  }
  const KePath file(packageFolder, launcherInstallerName());
  if (!ke_write_file(file, body))
  {
    queueSaveErrorDialog(file);
    queueOwnerCallback<ScriptCbOwnerVoid>(error);
    return;
  }
  const std::string commandLine = "/DIR=\"" + installFolder.str() + "\" /SILENT";
  logdbg("Full updater command line: %s %s", file.c_str(), commandLine.c_str());
  flushDebugFile();
  queueOwnerCallback<ScriptCbOwnerVoid>(done);
}

void LauncherUpdateCb::onError(const std::string &, int32_t code)
{
  if (launcherProcess().appStopping.isSet())
    return;
  logdbg("Update error %d (%s)", code, transportErrorText(code));
  queueOwnerCallback<ScriptCbOwnerVoid>(error);
}

void LauncherUpdateCb::onFinished(const std::string &)
{
  delete this;
}

void LauncherUpdateCb::onProgress(const std::string &, int32_t percent, double, double)
{
  if (launcherProcess().appStopping.isSet() || percent == lastPercent || progress.empty())
    return;
  lastPercent = percent;
  // Borrowed: this object's holders are released through the same queue, after the calls
  // already queued.
  queueScriptCallback(new ScriptCbCalleeInt(progress.get(), percent, true));
}

bool startLauncherUpdate(const std::string &url, const KeHttpFields &fields, const KePath &installFolder,
                         const KePath &packageFolder, const Sdbind::Object &onProgress, const Sdbind::Object &onDone,
                         const Sdbind::Object &onError)
{
  auto *answer = new LauncherUpdateCb(onProgress, onDone, onError, installFolder, packageFolder);
  auto *request =
      new KepmasterGetFile(RETRY_LIMIT, launcherProcess().kepmasterFallbacks, ke_session_settings().kepmasterFallbackAddress);
  if (request->get(url, fields, answer))
    return true;
  delete request;
  answer->onFinished(url);
  return false;
}
