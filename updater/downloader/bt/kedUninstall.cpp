/*
 * Deletes a game's listed files one after another, the unpacked entries of a zip section before
 * the archive itself, and afterwards the folders that have become empty. run() notes the parent
 * folders of each path in `folders`, and handleZipEntry does the same for unpacked files. Paths
 * that resist deletion gather in `failed`, which decides at the end between the uninstall-done and
 * the check-done callback. A folder that stays is logged but does not count as a failure.
 */
#include "updater/downloader/bt/kedUninstall.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFind.h"
#include "updater/core/keLog.h"
#include "updater/downloader/kedFileUtils.h"
#include <sys/stat.h>

namespace
{
// A link counts as present (and is removed as a link), even when it points nowhere.
bool entry_exists(const KePath &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
} // namespace

KedProject::Uninstall::Uninstall(KedProject *project) : Download(project, "Uninstall"), failed(new KedStrings) {}

KedProject::Uninstall::~Uninstall()
{
  // run() sets this to null once it has handed the list to onCheckDone, so the list is released
  // here just when it was not passed on.
  if (failed)
    failed->release();
}

void KedProject::Uninstall::removeFile(const KePath &full)
{
  if (ked_remove_file(full, false))
    ke_log("Removed file %s", full.c_str());
  else
  {
    ke_log("Couldn't remove file %s", full.c_str());
    failed->add(full.relativeTo(project->gameFolder()).str());
  }
}

void KedProject::Uninstall::collectFolders(const KePath &full)
{
  const KePath &game = project->gameFolder();
  // For game/sub/b.txt this adds game/sub and stops at game, which is kept. The length test ends
  // the climb even where no parent equals the game folder.
  for (KePath folder = full.parent(); folder.str().size() > game.str().size() && !(folder == game); folder = folder.parent())
    folders.insert(folder);
}

// Unpacked entries' folders are removed too: an uninstall should not leave the empty
// folders of a zip section behind.
bool KedProject::Uninstall::handleZipEntry(zip_file *, const KePath &dest, const struct zip_stat &, int)
{
  collectFolders(dest);
  if (entry_exists(dest))
    removeFile(dest);
  else
    ke_log("File %s already gone", dest.c_str());
  return true;
}

void KedProject::Uninstall::run()
{
  if (stopped())
    return stop();
  project->onProgress(0);
  project->addProtectedFile("unins000.exe");
  const KePath &game = project->gameFolder();
  const KedKepContent &kep = project->kep();
  for (size_t i = 0; i < kep.files.size(); i++)
  {
    if (stopped())
      return stop();
    const KedKepContent::File &f = kep.files[i];
    const KePath full(game, f.path.str());
    collectFolders(full);
    if (entry_exists(full))
    {
      // The entries are handled while the archive still exists, since it is what names them.
      if (f.isZipSection)
        processZipSection(full, f.unpackType);
      if (ked_remove_file(full, false))
        ke_log("Removed file %s", full.c_str());
      else
      {
        ke_log("Couldn't remove file %s", full.c_str());
        failed->add(f.path.str());
      }
    }
    project->onProgress(float(i * 100 / kep.files.size()));
  }
  // Inner folders sort after their parents: removing from the end empties them first.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (!ke_delete_folder(*it))
      ke_log("Couldn't remove folder %s", it->c_str());
  if (stopped())
    return stop();
  project->onProgress(100);
  if (failed->count() == 0)
    project->onUninstallDone();
  else
  {
    project->onCheckDone(failed);
    failed = nullptr;
  }
  project->finishIdle();
}
