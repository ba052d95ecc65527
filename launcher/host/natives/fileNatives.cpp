// The file natives: reads from the launcher's virtual file system, folder and plugin
// mounts, path questions and the log cleaner's rules.
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <json/value.h>

#include "launcher/content/fileManager.h"
#include "launcher/host/natives/launcherNativeBodies.h"
#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptCallbacks.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "updater/core/keFiles.h"

namespace
{
const char *const PLUGIN_FOLDER = "launcher_plug";
const char *const PLUGIN_EXTENSION = ".zip";
const char *const NATIVE_SOURCE = "native";
// The mode reported for an attempt made from the local archive. Other values reach scripts through
// sendMountEvent, whose mode is a plain number passed on unchanged.
const int32_t MOUNT_FAIL = 0, MOUNT_LOCAL = 1;

// Null when the hook is unset, so each caller tests the result before opening or mounting
// anything.
FileManager *fileSystem()
{
  return launcherNativeHooks.fileSystem ? launcherNativeHooks.fileSystem() : nullptr;
}

// The whole content of a virtual file; false when it is missing or empty.
bool readResource(const char *path, std::string &out)
{
  FileManager *fm = fileSystem();
  IGenLoad *stream = fm ? fm->openFile(path) : nullptr;
  if (!stream || stream->targetDataSize() <= 0)
    return false;
  out.resize(size_t(stream->targetDataSize()));
  // The read may deliver fewer bytes than asked. The string is cut to what arrived, so no zero
  // padding stays at its end, and a negative count becomes an empty text and thus a false result.
  int got = stream->readSome(out.data(), int(out.size()));
  out.resize(got > 0 ? size_t(got) : 0);
  return !out.empty();
}

bool isScriptFunction(const Sdbind::Object &value)
{
  return value.getType() == SDTYPE_CLOSURE || value.getType() == SDTYPE_NATIVECLOSURE;
}

void callMountCallback(const Sdbind::Object &callback, int32_t mode)
{
  ScriptObjHolder held(callback);
  ScriptCbOwnerInt call(held, mode);
  callScriptCallback(call);
}
} // namespace

// Builds <resources>/launcher_plug/<name>.zip and makes the folder when it is missing. If that
// fails the path is empty, which mountPlugin treats like an absent archive.
KePath pluginArchivePath(const char *name)
{
  const KePath folder = launcher_natives::launcherResourcePath(PLUGIN_FOLDER);
  if (!ke_is_folder_path(folder) && !ke_create_folders(folder))
  {
    logdbg("Couldn't create folder %s", folder.c_str());
    return KePath();
  }
  return KePath(folder, std::string(name) + PLUGIN_EXTENSION);
}

bool mountLocalPluginArchive(FileManager &fm, const char *mountPoint, const KePath &archive, KePathSet &mountedNames)
{
  // The archive is what the plugin updater saved from the network: one read, and the
  // bytes that were checked are the bytes mounted.
  struct stat st;
  // The size is tested before the read, so an archive above MOUNT_ARCHIVE_MAX is refused without
  // being loaded into memory.
  if (stat(archive.c_str(), &st) != 0 || uint64_t(st.st_size) > MOUNT_ARCHIVE_MAX)
    return false;
  std::vector<uint8_t> bytes;
  if (!ke_read_file(archive, bytes))
    return false;
  if (!fm.mountZipBuffer(mountPoint, bytes, true, &mountedNames))
  {
    logdbg("Plugin %s not mounted", archive.c_str());
    // Names entered before the mount was refused are dropped, so a failure is not reported with
    // files.
    mountedNames.clear();
    return false;
  }
  return true;
}

// The payload has both keys in either case: null names give "files": null, while an empty set
// gives an empty array. Callable from any thread, since delivery itself is left to the main
// thread.
void sendMountEvent(const char *event, int32_t mode, const KePathSet *names)
{
  Json::Value payload(Json::objectValue);
  payload["mode"] = mode;
  if (names)
  {
    Json::Value files(Json::arrayValue);
    for (const KePath &name : *names)
      files.append(name.str());
    payload["files"] = files;
  }
  else
    payload["files"] = Json::Value();
  if (*main_thread_flag())
  {
    sdeventbus::send_event(event, payload, NATIVE_SOURCE);
    return;
  }
  // The action runs after this call has returned, when the caller's event pointer may be gone. The
  // name is therefore copied into a string and captured by value together with the payload.
  std::string name = event;
  post_delayed_action(make_delayed_action([name, payload]() { sdeventbus::send_event(name.c_str(), payload, NATIVE_SOURCE); }),
                      "sendMountEvent");
}

namespace launcher_natives
{
KePath launcherResourcePath(const std::string &relative)
{
  KePath base = launcherNativeHooks.bundleResources ? launcherNativeHooks.bundleResources() : KePath();
  KePath out = base.resolve(KePath(relative));
  ke_canonical_path(out);
  return out;
}

bool mountDir(const char *mountPoint, const char *folder)
{
  // The permission is tested before the arguments, so without devmount even a call with empty
  // arguments is logged as prohibited.
  if (!launcherProcess().launcherNativeState.devmount)
  {
    logdbg("Mounting folder %s prohibited", folder);
    return false;
  }
  logdbg("Mounting folder %s to %s", folder, mountPoint);
  if (!*mountPoint)
  {
    logdbg("mountDir lost");
    return false;
  }
  FileManager *fm = fileSystem();
  return *folder && fm && fm->mountFolder(mountPoint, KePath(folder));
}

// The callback is either an event name or a function; with anything else the call ends without
// starting the updater. A local archive is mounted and reported first, then the updater is started
// whether that succeeded or not, and is told the outcome through its last argument.
void mountPlugin(const char *mountPoint, const char *name, bool immediately, const Sdbind::Object &callback)
{
  const bool eventName = callback.getType() == SDTYPE_STRING;
  if (!*mountPoint || !*name || (!eventName && !isScriptFunction(callback)))
    return;
  bool mounted = false;
  // Without "immediately" the path stays empty, which skips the local branch and also avoids
  // creating the plugin folder.
  const KePath archive = immediately ? pluginArchivePath(name) : KePath();
  FileManager *fm = fileSystem();
  if (!archive.empty() && ke_file_exists(archive) && fm)
  {
    logdbg("Immediately mounted plugin %s", name);
    KePathSet names;
    mounted = mountLocalPluginArchive(*fm, mountPoint, archive, names);
    // Tested after the mount, because stopping can be requested while the archive is being read.
    // Returning here skips both the report and the updater.
    if (launcherProcess().appStopping.isSet())
      return;
    const int32_t mode = mounted ? MOUNT_LOCAL : MOUNT_FAIL;
    if (eventName)
      sendMountEvent(callback.toStringArg().chars, mode, mounted ? &names : nullptr);
    else
      callMountCallback(callback, mode);
  }
  if (launcherNativeHooks.startPluginUpdater)
    launcherNativeHooks.startPluginUpdater(mountPoint, name, callback, mounted);
}

const char *getResource(const char *path)
{
  std::string content;
  if (!readResource(path, content))
    return "";
  // The local string ends with this call, so its bytes are handed to setNativeReturnText instead
  // of returning a pointer into it.
  return setNativeReturnText(content.data(), content.size());
}

// An empty file counts as absent, in line with getResource, which returns "" for both.
bool doesResourceExist(const char *path)
{
  FileManager *fm = fileSystem();
  IGenLoad *stream = fm ? fm->openFile(path) : nullptr;
  return stream && stream->targetDataSize() > 0;
}

const char *getResourceLocalized(const char *path)
{
  FileManager *fm = fileSystem();
  IGenLoad *stream = fm ? fm->openFile(path) : nullptr;
  if (!stream || stream->targetDataSize() <= 0)
    return "";
  std::unique_ptr<InPlaceMemLoadCB> text(readWholeText(stream, false));
  if (!text)
    return "";
  const char *data = static_cast<const char *>(text->getData());
  // The text ends at its first zero byte, or at the buffer's size if there is none, so strnlen
  // cannot run past the buffer.
  return setNativeReturnText(data, strnlen(data, size_t(text->getSize())));
}

// The path with runs of "/" made one and "." and ".." components resolved: an absolute
// path stops at the root, a relative one keeps the ".." that climb above its start.
std::string resolvedPath(const std::string &text)
{
  const bool absolute = !text.empty() && text[0] == '/';
  std::vector<std::string> kept;
  size_t start = 0;
  // With "<=" the part after a trailing "/" is visited too; it is empty and skipped. "/a/../../b"
  // pushes a, pops it, drops the second ".." at the root and gives "/b", while "a/../../b" gives
  // "../b".
  while (start <= text.size())
  {
    size_t end = text.find('/', start);
    if (end == std::string::npos)
      end = text.size();
    std::string part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".")
      continue;
    if (part != "..")
      kept.push_back(part);
    else if (!kept.empty() && kept.back() != "..")
      kept.pop_back();
    else if (!absolute)
      kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); i++)
    out += (i ? "/" : "") + kept[i];
  return out;
}

const char *makeFullPath(const char *folder, const char *name)
{
  if (!*folder && !*name)
    return "";
  // Exactly one "/" between the two and none doubled anywhere (also where a leading
  // "~" became the home folder): an empty component must not survive as a stray "/".
  std::string joined = folder;
  // The separator is added only between two non-empty parts; otherwise "" and "b" would become the
  // absolute "/b". A name that starts with "/" does not replace the folder: "/a" and "/b" give
  // "/a/b".
  if (*folder && *name)
    joined += '/';
  joined += name;
  const std::string full = resolvedPath(KePath(joined).str());
  return setNativeReturnText(full.data(), full.size());
}

bool isFullPath(const char *path)
{
  // For an empty path this reads the terminating zero and gives false.
  return path[0] == '/';
}

const char *getGameDir()
{
  const KePath dir = launcherResourcePath(launcherProcess().bundleGameFolder);
  return setNativeReturnText(dir.c_str(), dir.str().size());
}

int64_t getFreeDisk(const char *path)
{
  struct statvfs vfs;
  if (!*path || statvfs(path, &vfs) != 0)
    return 0;
  // Both factors are widened before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000,
  // which does not fit in 32 bits.
  return int64_t(uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize));
}

// Each element is read as [folder, maxDays, maxCount, maxMiB]. A rule without a folder, or with
// all three limits zero, is dropped; one non-zero limit is enough to keep it.
void cleanupLogs(const Sdbind::Object &rules)
{
  if (rules.getType() != SDTYPE_ARRAY)
    return;
  std::vector<LogCleanupRule> kept;
  Sdbind::TableIterator walk(rules);
  Sdbind::Object key, element;
  while (walk.next(key, element))
  {
    LogCleanupRule rule;
    Sdbind::Object first = element.getSlotAt(0);
    if (first.isNull())
      continue;
    Sdbind::StringArg folder = first.toStringArg();
    rule.folder.assign(folder.chars, size_t(folder.length));
    rule.maxDays = element.getSlotAtInt32(1);
    rule.maxCount = element.getSlotAtInt32(2);
    rule.maxMiB = element.getSlotAtInt32(3);
    if (!rule.folder.empty() && (rule.maxDays || rule.maxCount || rule.maxMiB))
      kept.push_back(std::move(rule));
  }
  // The hook is called even when no rule was kept; only an argument that is not an array leaves it
  // uncalled.
  if (launcherNativeHooks.cleanupLogs)
    launcherNativeHooks.cleanupLogs(kept);
}

const char *getLauncherLogPath()
{
  const char *path = get_log_filename();
  return path ? setNativeReturnText(path, strlen(path)) : "";
}
} // namespace launcher_natives
