// The plugin updater.
#include "launcher/host/updateMaster/pluginUpdater.h"

#include <curl/curl.h>
#include <strings.h>
#include <zip.h>

#include "launcher/content/fileManager.h"
#include "launcher/content/signature.h"
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "launcher/host/updateMaster/updateWorkers.h"
#include "prog/engine/log/log.h"
#include "updater/core/keFiles.h"
#include "updater/downloader/kedFileUtils.h"

namespace
{
constexpr const char *THREAD_NAME = "Launcher plugin updater";
constexpr const char *VERSION_FILE = "version.txt";
constexpr const char *ZIP_TYPE = "application/zip";
// Added to the full archive name: "a.zip" is first written as "a.zip.download".
constexpr const char *DOWNLOAD_SUFFIX = ".download";
constexpr int32_t RETRY_LIMIT = 3;
// The modes handed to the script. MOUNT_UPDATE is reported for a freshly downloaded archive and
// for the one already on disk alike, so it says that something was mounted, not that it is new.
constexpr int32_t MOUNT_FAIL = 0, MOUNT_UPDATE = 2;

// Codes outside 0 to 99, such as an HTTP status of 404 or a negative value, are not turned into a
// CURLcode and get the fixed text.
const char *transportErrorText(int32_t code)
{
  return code >= 0 && code <= 99 ? curl_easy_strerror(CURLcode(code)) : "Unknown error";
}

// Null while the hook is not set, so callers have to test the result before using it.
FileManager *fileSystem()
{
  return launcherNativeHooks.fileSystem ? launcherNativeHooks.fileSystem() : nullptr;
}

std::string trimmed(const std::string &text)
{
  const char *blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  // Text made up of blanks alone has to leave here, because substr would throw when given npos as
  // its start. Otherwise " 1.2.3\r\n" has its first character at 1 and its last at 5, and 5 - 1 +
  // 1 = 5 characters are kept.
  if (first == std::string::npos)
    return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}
} // namespace

// Writes version only on success, so after a false return the caller still has its old value. The
// name is used for log lines alone.
bool readPluginVersion(const std::vector<uint8_t> &archive, std::string &version, const char *name)
{
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It stays the caller's and has to live until the
  // archive is closed below.
  zip_source_t *source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t *zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (!zip)
  {
    logdbg("Couldn't open %s to check its version, error %d", name, zip_error_code_zip(&error));
    // A failed open leaves the source with the caller, so it is freed here. After a successful
    // open the archive owns it and zip_discard releases it.
    if (source)
      zip_source_free(source);
    zip_error_fini(&error);
    return false;
  }
  zip_error_fini(&error);
  bool found = false;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; i++)
  {
    zip_stat_t st;
    if (zip_stat_index(zip, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      continue;
    // The whole entry name is compared: "Version.TXT" matches, "sub/version.txt" does not. The
    // first match ends the search, even when it cannot be read.
    if (strcasecmp(st.name, VERSION_FILE) != 0)
      continue;
    zip_file_t *entry = zip_fopen_index(zip, zip_uint64_t(i), 0);
    if (!entry)
    {
      logdbg("Couldn't open version in %s", name);
      break;
    }
    // A version is a line of text: a huge entry is no version, and reading it whole
    // would take what memory the archive claims.
    std::string text(size_t(st.size < 4096 ? st.size : 0), '\0');
    // Entries of up to 4095 bytes are read, and a short read counts as failure. For larger ones
    // the string stays empty and the size test keeps zip_fread from being called.
    if (st.size < 4096 && zip_fread(entry, text.data(), st.size) == zip_int64_t(st.size))
    {
      version = trimmed(text);
      found = true;
    }
    else
      logdbg("Couldn't read version from %s", name);
    zip_fclose(entry);
    break;
  }
  // Closes the archive without writing anything back, which suits one opened read-only.
  zip_discard(zip);
  return found;
}

PluginUpdater::PluginUpdater(std::string mountName, std::string pluginName, const Sdbind::Object &callback, bool mountedNow)
    : AppUpdater(launcherProcess().kepmasterUrl, launcherProcess().kepmasterFallbacks, RETRY_LIMIT), KeBetterThread(THREAD_NAME),
      mountName(std::move(mountName)), pluginName(std::move(pluginName)), callback(callback), mountedNow(mountedNow)
{
  // The text is copied while still on the main thread, so the event name is later at hand without
  // reading the script object from another thread.
  if (callback.getType() == SDTYPE_STRING)
  {
    Sdbind::StringArg text = callback.toStringArg();
    eventName.assign(text.chars, size_t(text.length));
  }
}

// The answers read this object's members: the thread and every request must be gone
// before they are.
PluginUpdater::~PluginUpdater()
{
  // Has to come first: run() waits on this event without a time limit, and the unlimited wait for
  // the thread would otherwise not return.
  stopEvent.set();
  KeBetterThread::wait(-1);
  waitForRequests();
}

void PluginUpdater::run()
{
  if (stopEvent.isSet())
    return;
  // The path and the local version are filled in before requestVersion, because the answers and
  // the request itself rely on them. Without a readable version.txt the local version stays empty.
  archivePath = pluginArchivePath(pluginName.c_str());
  if (!archivePath.empty() && ke_file_exists(archivePath))
  {
    std::vector<uint8_t> bytes;
    if (ke_read_file(archivePath, bytes))
      readPluginVersion(bytes, localVersion, archivePath.c_str());
    logdbg("Plugin %s version %s", pluginName.c_str(), localVersion.c_str());
  }
  else
    logdbg("Plugin %s doesn't loaded yet", pluginName.c_str());
  requestVersion();
  // Keeps the worker alive while the answers arrive. finishPluginMount or the destructor ends the
  // wait.
  stopEvent.wait(-1);
}

bool PluginUpdater::mountArchive()
{
  FileManager *fm = fileSystem();
  // Cleared first, so that a failed mount does not report the files of an earlier one.
  mountedFiles.clear();
  return fm && !archivePath.empty() && mountLocalPluginArchive(*fm, mountName.c_str(), archivePath, mountedFiles);
}

void PluginUpdater::mountExistingAndFinish()
{
  finishPluginMount(mountArchive() ? MOUNT_UPDATE : MOUNT_FAIL);
}

// An available update leads to a second request, which ends in onUpdateReceived or onUpdateFailed.
// Without one, a plugin not mounted yet is mounted from the archive on disk.
void PluginUpdater::onVersionChecked(bool hasUpdate)
{
  if (stopEvent.isSet())
    return;
  if (hasUpdate)
  {
    logdbg("Updating plugin %s...", pluginName.c_str());
    requestUpdate();
    return;
  }
  if (!mountedNow)
  {
    mountExistingAndFinish();
    return;
  }
  logdbg("Plugin %s already mounted and have no updates", pluginName.c_str());
}

void PluginUpdater::onVersionCheckFailed(int32_t code)
{
  logdbg("Couldn't check plugin %s version, error %d (%s)", pluginName.c_str(), code, transportErrorText(code));
  mountExistingAndFinish();
}

void PluginUpdater::onUpdateFailed(int32_t code)
{
  logdbg("Couldn't get plugin %s update, error %d (%s)", pluginName.c_str(), code, transportErrorText(code));
  mountExistingAndFinish();
}

void PluginUpdater::onUpdateReceived(const std::vector<uint8_t> &body, const std::string &type)
{
  // An exact comparison: "Application/Zip", or the type followed by a parameter, is refused as
  // well, and the existing archive is mounted instead.
  if (type != ZIP_TYPE)
  {
    logdbg("Received plugin update of unexpected type %s", type.c_str());
    mountExistingAndFinish();
    return;
  }
  // The download is checked before the plugin on disk is touched: a refused one leaves
  // the old archive in place and in use.
  FileManager *fm = fileSystem();
  if (fm && fm->requireSignedPlugins && !verifyZipBuffer(body))
  {
    logdbg("Plugin %s update refused: bad signature", pluginName.c_str());
    mountExistingAndFinish();
    return;
  }
  finishPluginMount(replaceArchive(body) ? MOUNT_UPDATE : MOUNT_FAIL);
}

// Works in steps that each have their own way back: write the download beside the archive, move
// the old archive away or delete it, then rename the download. While the old archive still has its
// name it can be mounted again; once it is gone, the body is mounted from memory.
bool PluginUpdater::replaceArchive(const std::vector<uint8_t> &body)
{
  // Written beside the archive first, so that no half-written file ever takes its name.
  const KePath download = archivePath.empty() ? KePath() : KePath(archivePath.str() + DOWNLOAD_SUFFIX);
  if (download.empty() || !ke_write_file(download, body))
  {
    // Removes whatever part of the download was written before the failure. The old archive keeps
    // its place on disk, although the new body is what gets mounted for now.
    if (!download.empty())
      ke_delete_file(download);
    logdbg("Couldn't save plugin %s", archivePath.c_str());
    FileManager *fm = fileSystem();
    mountedFiles.clear();
    return fm && fm->mountZipBuffer(mountName.c_str(), body, true, &mountedFiles);
  }
  // Deleting is tried only if the move to the obsolete folder fails. If both fail, the name is
  // still taken, so the download is dropped and the old archive mounted.
  if (ke_file_exists(archivePath) && !moveToObsoleteFolder(archivePath, updateWorkerHooks().pluginObsoleteRoot()) &&
      !ke_delete_file(archivePath))
  {
    logdbg("Couldn't delete obsolete %s", archivePath.c_str());
    ke_delete_file(download);
    return mountArchive();
  }
  if (!ke_rename_file(download, archivePath, false))
  {
    logdbg("Couldn't save plugin %s", archivePath.c_str());
    ke_delete_file(download);
    // The old archive no longer has its name at this point, so the received bytes are the
    // remaining source for a mount.
    FileManager *fm = fileSystem();
    mountedFiles.clear();
    return fm && fm->mountZipBuffer(mountName.c_str(), body, true, &mountedFiles);
  }
  return mountArchive();
}

void PluginUpdater::finishPluginMount(int32_t mode)
{
  // Also keeps the result from being reported twice, since the first report sets stopEvent at the
  // end.
  if (stopEvent.isSet() || launcherProcess().appStopping.isSet())
    return;
  const KePathSet *files = mountedFiles.empty() ? nullptr : &mountedFiles;
  // The second test catches a callback that is an empty text: eventName is empty then, but the
  // value is still no function to call.
  if (!eventName.empty() || (callback.get() && callback.get()->getType() == SDTYPE_STRING))
  {
    logdbg("mountcb is string");
    sendMountEvent(eventName.c_str(), mode, files);
    // Gives up ownership to the queue, so the script object is released on the main thread and not
    // on the one running here.
    queueScriptCallback(new ScriptCbOwnerFree(callback.take()));
  }
  else
  {
    logdbg("mountcb not string");
    // A function receives the mode alone; the list of mounted files goes out with the event only.
    queueOwnerCallback<ScriptCbOwnerInt>(callback, mode);
  }
  // Comes last, because it lets run() return and the worker end.
  stopEvent.set();
}

// Neither name may be null, as both become std::string for the constructor. The strings are
// copied, so the caller's pointers need to last only for this call.
void startPluginUpdater(const char *mountName, const char *pluginName, const Sdbind::Object &callback, bool mounted)
{
  startScriptWorker(new PluginUpdater(mountName, pluginName, callback, mounted));
}
