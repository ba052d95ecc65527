// The archive and file-tree natives.
#include "launcher/host/natives/fileTreeNatives.h"

#include <zip.h>

#include <filesystem>

#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/log/log.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFind.h"

namespace
{
const char *const REMOVE_TREE_THREAD = "Async remove tree";
const char *const REMOVE_EMPTY_THREAD = "Async remove empty subfolders";

namespace fs = std::filesystem;

// Every entry below the folder the walk takes: a regular file (also through a link to
// one) when wantFiles, a real folder otherwise. Links to folders are never entered.
KePathSet walkNoLinks(const KePath &folder, bool wantFiles)
{
  KePathSet found;
  std::error_code error;
  fs::recursive_directory_iterator it(folder.str(), fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error))
  {
    const fs::directory_entry &entry = *it;
    std::error_code e;
    if (wantFiles ? entry.is_regular_file(e) : (!entry.is_symlink(e) && entry.is_directory(e)))
      found.insert(KePath(entry.path().string()));
  }
  return found;
}
} // namespace

KePathSet findFilesNoLinks(const KePath &folder)
{
  return walkNoLinks(folder, true);
}
KePathSet findFoldersNoLinks(const KePath &folder)
{
  return walkNoLinks(folder, false);
}

// The members run() reads are this class's own: the thread must be gone before they are.
ZipThread::~ZipThread()
{
  stopEvent.set();
  KeBetterThread::wait(-1);
}

bool ZipThread::writeArchive(const KePathSet &files)
{
  int error = 0;
  zip_t *zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip)
  {
    logdbg("Couldn't open %s, error %d", archive.c_str(), error);
    return false;
  }
  const std::string archiveName = archive.fileName().str();
  for (const KePath &file : files)
  {
    zip_source_t *source = zip_source_file(zip, file.c_str(), 0, -1);
    if (!source)
    {
      logdbg("Couldn't open file %s, error %d", file.c_str(), zip_error_code_zip(zip_get_error(zip)));
      continue;
    }
    const std::string entry = file.relativeTo(folder).str();
    zip_int64_t index = zip_file_add(zip, entry.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0)
    {
      zip_source_free(source);
      logdbg("Couldn't zip %s", file.c_str());
      continue;
    }
    logdbg("%s added to %s #%lld", entry.c_str(), archiveName.c_str(), (long long)index);
  }
  // libzip writes the archive only here: a folder that cannot hold it, or a disk that
  // fills, fails now, and the caller must not hear that the archive was written.
  if (zip_close(zip) != 0)
  {
    logdbg("Couldn't open %s, error %d", archive.c_str(), zip_error_code_zip(zip_get_error(zip)));
    zip_discard(zip);
    return false;
  }
  return true;
}

void ZipThread::run()
{
  if (stopEvent.isSet())
    return;
  bool result = false;
  {
    KePathSet files = findFilesNoLinks(folder);
    if (files.empty())
      logdbg("No files found in %s, nothing to zip", folder.c_str());
    else if (!stopEvent.isSet())
      result = writeArchive(files);
  }
  if (stopEvent.isSet() || launcherProcess().appStopping.isSet())
    return;
  queueOwnerCallback<ScriptCbOwnerBool>(callback, result);
}

RmRoutine::~RmRoutine()
{
  stopEvent.set();
  KeBetterThread::wait(-1);
}

void RmRoutine::report()
{
  if (launcherProcess().appStopping.isSet())
    return;
  queueOwnerCallback<ScriptCbOwnerVoid>(callback);
}

void RmRoutine::run()
{
  // Links below the folder are removed as links, never followed.
  ke_remove_tree(folder, true);
  report();
}

RmEmptySubfoldersRoutine::~RmEmptySubfoldersRoutine()
{
  stopEvent.set();
  KeBetterThread::wait(-1);
}

void RmEmptySubfoldersRoutine::run()
{
  KePathSet folders = findFoldersNoLinks(folder);
  // In reverse order every folder comes after the folders inside it, so a folder that
  // held only empty folders is empty by the time it is reached.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
  {
    if (ke_is_folder_empty(*it) && ke_delete_folder(*it))
      logdbg("Empty folder %s removed", it->c_str());
  }
  report();
}

void zipFolder(const char *folder, const char *archive, const Sdbind::Object &callback)
{
  if (!folder || !*folder || !archive || !*archive || callback.isNull())
    return;
  if (!ke_file_exists(KePath(folder)))
  {
    logdbg("Folder %s doesn't exist, nothing to zip", folder);
    return;
  }
  const KePath archivePath(archive);
  startScriptWorker(new ZipThread(archivePath.fileName().c_str(), callback, KePath(folder), archivePath));
}

void removeTree(const char *folder, const Sdbind::Object &callback)
{
  if (!folder || !*folder)
    return;
  startScriptWorker(new RmRoutine(REMOVE_TREE_THREAD, callback, KePath(folder)));
}

void removeEmptySubfolders(const char *folder, const Sdbind::Object &callback)
{
  if (!folder || !*folder)
    return;
  startScriptWorker(new RmEmptySubfoldersRoutine(REMOVE_EMPTY_THREAD, callback, KePath(folder)));
}
