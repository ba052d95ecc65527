// The component updater's requests and installer.
#include "launcher/content/appUpdater.h"

#include <string.h>
#include <strings.h>
#include <zip.h>

#include "prog/engine/log/log.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFolders.h"
#include "updater/core/keUrl.h"
#include "updater/core/net/kepmasterGetFile.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/session/keSessionSettings.h"

namespace
{
constexpr const char *VERSION_PATH = "/launcher/version.php";
constexpr const char *UPDATE_PATH = "/launcher/update.php";
constexpr const char *CONTENT_TYPE = "Content-Type";
constexpr const char *ZIP_TYPE = "application/zip";
constexpr const char *EXE_TYPE = "application/octet-stream";
constexpr int32_t ABORTED = 42;

std::string builtinAddress()
{
  return ke_session_settings().kepmasterFallbackAddress;
}

struct ZipCloser
{
  zip_t *zip;
  ~ZipCloser()
  {
    if (zip)
      zip_discard(zip);
  }
};
} // namespace

AppUpdater::AppUpdater(std::string baseUrl, int32_t retryLimit) : retryLimit(retryLimit), baseUrl(std::move(baseUrl)) {}

AppUpdater::AppUpdater(std::string baseUrl, std::vector<std::string> fallbackHosts, int32_t retryLimit)
    : retryLimit(retryLimit), baseUrl(std::move(baseUrl)), fallbackHosts(std::move(fallbackHosts))
{
}

AppUpdater::~AppUpdater()
{
  waitForRequests();
}

// Called before a request is handed over, so that waitForRequests cannot see a zero count while a
// request is on its way, and an early onFinished has its own increment to take back.
void AppUpdater::requestStarted()
{
  std::lock_guard<std::mutex> hold(requestLock);
  requestsRunning++;
}

void AppUpdater::onFinished(const std::string &)
{
  // Notified under the lock: a waiting destructor cannot free the object before this
  // thread has let go of it.
  std::lock_guard<std::mutex> hold(requestLock);
  requestsRunning--;
  requestsEnded.notify_all();
}

void AppUpdater::waitForRequests()
{
  std::unique_lock<std::mutex> hold(requestLock);
  requestsEnded.wait(hold, [this] { return requestsRunning <= 0; });
}

// A failed attempt comes back here through onError with fallBack set. Each remaining fallback host
// clears the flag again, so its failure may lead to another attempt; the built-in address leaves
// it set, so that failure is final. With two fallback hosts the order is baseUrl, host 0, host 1,
// built-in address, then onVersionCheckFailed.
void AppUpdater::requestVersion()
{
  versionRequestPending = true;
  KeHttpFields fields;
  fields["app_id"] = getAppId();
  std::string url = baseUrl;
  ke_url_append(url, VERSION_PATH);
  if (fallBack)
  {
    if (nextFallbackHost < fallbackHosts.size())
    {
      fallBack = false;
      ke_url_set_host(url, fallbackHosts[nextFallbackHost++]);
    }
    else
      ke_url_set_host(url, builtinAddress());
  }
  requestStarted();
  KeHttpManager::instance().getWithFieldsAsync(url, fields, this);
}

void AppUpdater::requestUpdate()
{
  // Sends the answer to the update handlers in onSuccess and onError. Both kinds of request share
  // this one flag, so they must not overlap.
  versionRequestPending = false;
  std::string version = getLocalVersion();
  KeHttpFields fields;
  fields["app_id"] = getAppId();
  fields["consist"] = std::string("1");
  fields["ver"] = version.empty() ? std::string("-") : version;
  std::string url = baseUrl;
  ke_url_append(url, UPDATE_PATH);
  auto *request = new KepmasterGetFile(retryLimit, fallbackHosts, builtinAddress());
  requestStarted();
  if (!request->get(url, fields, this))
  {
    // A refused get is ended by hand: the count was already raised, and without onFinished the
    // destructor would wait forever. onUpdateFailed goes first, because the object may be freed
    // once the count reaches zero.
    delete request;
    onUpdateFailed(ABORTED);
    onFinished(url);
  }
}

bool AppUpdater::onStart(const std::string &)
{
  return true;
}

void AppUpdater::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  if (!versionRequestPending)
  {
    onUpdateReceived(body, contentType);
    return;
  }
  // Byte for byte: a line break after the served version counts as a difference.
  const std::string local = getLocalVersion();
  // Sizes are compared first, so memcmp stays within both buffers: a served "1.0" with a line
  // break has 4 bytes against 3 and differs at once. The empty test keeps memcmp away from the
  // null data() an empty vector may have.
  const bool same = body.size() == local.size() && (body.empty() || memcmp(body.data(), local.data(), body.size()) == 0);
  onVersionChecked(!same);
}

void AppUpdater::onError(const std::string &url, int32_t code)
{
  if (!versionRequestPending)
  {
    onUpdateFailed(code);
    return;
  }
  // fallBack is still set here only when the failed request went to the built-in address, so no
  // host is left to try. An aborted request is not repeated either.
  if (code == ABORTED || fallBack)
  {
    onVersionCheckFailed(code);
    return;
  }
  logdbg("Couldn't work with %s, doing failback call", url.c_str());
  fallBack = true;
  requestVersion();
}

bool AppUpdater::onHeaders(const std::string &, const std::map<std::string, std::string> &headers)
{
  for (const auto &[name, value] : headers)
    if (name.size() == strlen(CONTENT_TYPE) && strcasecmp(name.c_str(), CONTENT_TYPE) == 0)
    {
      contentType = value;
      break;
    }
  return true;
}

bool AppUpdater::installUpdate(const std::vector<uint8_t> &body, const std::string &givenType, const KePath &installFolder,
                               const KePath &downloadFolder)
{
  std::string type = givenType;
  // The body is consulted only when no type was given, so a given type is never overruled. An
  // executable is recognised just to be named in the log: the check below lets nothing but a zip
  // through.
  if (type.empty() && body.size() >= 5)
  {
    if (body[0] == 'P' && body[1] == 'K' && body[2] == 3 && body[3] == 4)
      type = ZIP_TYPE;
    else if (body[0] == 'M' && body[1] == 'Z')
      type = EXE_TYPE;
  }
  if (type != ZIP_TYPE)
  {
    logdbg("Unknown update MIME %s", type.c_str());
    return false;
  }
  return unpackUpdate(body, installFolder, downloadFolder);
}

bool AppUpdater::unpackUpdate(const std::vector<uint8_t> &body, const KePath &installFolder, const KePath &downloadFolder)
{
  KePath named(downloadFolder, getAppId());
  named.replaceExtension(".zip");
  const KePath archive = ke_unique_name(named.str());
  // Up to here and at zip_open a failure needs no restoreBackup, since nothing in installFolder
  // has changed yet.
  if (archive.empty() || isStopping() || !ke_write_file(archive, body) || isStopping())
    return false;
  int error = 0;
  ZipCloser zip{zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error)};
  if (!zip.zip)
  {
    logdbg("Couldn't open %s, error %d", archive.c_str(), error);
    return false;
  }
  bool aborted = false;
  const zip_int64_t count = zip_get_num_entries(zip.zip, 0);
  for (zip_int64_t i = 0; i < count && !aborted; i++)
  {
    zip_stat_t st;
    if (zip_stat_index(zip.zip, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      continue;
    // A folder entry carries no data; its files make their folders.
    const size_t nameLength = strlen(st.name);
    if (nameLength && st.name[nameLength - 1] == '/')
      continue;
    if (!KePath::staysBelow(st.name))
    {
      logdbg("Refused entry %s of %s: it leaves the installation folder", st.name, archive.c_str());
      aborted = true;
      break;
    }
    // Opened before the old file is moved, so an entry that cannot be opened leaves its target
    // where it is.
    zip_file_t *entry = zip_fopen_index(zip.zip, zip_uint64_t(i), 0);
    if (!entry)
    {
      zip_error_t *e = zip_get_error(zip.zip);
      logdbg("Couldn't open file %s in %s. Error %d (%s)", st.name, archive.c_str(), zip_error_code_zip(e),
             zip_error_strerror(e));
      aborted = true;
      break;
    }
    const KePath target(installFolder, st.name);
    bool skipped = false;
    std::vector<uint8_t> data;
    // isStopping is asked again after acceptUpdateFile, since that callback can take long or cause
    // the stop itself. A stop aborts the whole update, while a file that is not accepted is only
    // passed over.
    if (isStopping())
      aborted = true;
    else if (!acceptUpdateFile(target))
      skipped = true;
    else if (isStopping())
      aborted = true;
    else if (ke_file_exists(target))
    {
      KePath moved;
      // Recorded in restoreMap only once the move worked, so restoreBackup does not look for a
      // backup that was never made.
      if (isStopping() || !moveToObsoleteFile(target, installFolder, moved))
        aborted = true;
      else
        restoreMap[target] = moved;
    }
    if (!aborted && !skipped)
    {
      data.resize(size_t(st.size));
      // A short read and the -1 of a failed one both differ from st.size. An empty entry reads 0
      // of 0 bytes and passes.
      if (zip_fread(entry, data.data(), st.size) != zip_int64_t(st.size))
      {
        logdbg("Couldn't unpack file %s from %s", st.name, archive.c_str());
        aborted = true;
      }
      else if (isStopping())
        aborted = true;
      else if (!onFileUpdated(target, data))
        skipped = true;
      else if (!ke_create_folders(target.parent()) || !ke_write_file(target, data))
        aborted = true;
      else
      {
        logdbg("Updated %s", target.c_str());
        if (!(st.valid & ZIP_STAT_MTIME) || !ke_set_file_mtime(target, int64_t(st.mtime)))
          logdbg("Couldn't set time of %s", target.c_str());
      }
    }
    if (skipped)
      logdbg("Skipped update of %s", target.c_str());
    zip_fclose(entry);
  }
  if (aborted)
  {
    restoreBackup();
    return false;
  }
  restoreMap.clear();
  return true;
}

void AppUpdater::restoreBackup()
{
  if (!restoreMap.empty())
    logdbg("Update failed, restoring files from backup");
  // A failed rename is logged and the loop goes on, so one file does not keep the others from
  // being restored.
  for (const auto &[target, moved] : restoreMap)
    if (ke_rename_file(moved, target, false))
      logdbg("Restored %s from %s", target.c_str(), moved.c_str());
    else
      logdbg("Couldn't rename %s to %s", moved.c_str(), target.c_str());
  restoreMap.clear();
}
