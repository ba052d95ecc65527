/*
 * Deletes files from the game folder that the project doesn't need. In manifest mode whatever is
 * neither selected in the manifest nor kept explicitly goes; in mask mode a file goes if it
 * matches a delete mask, matches no exception and isn't selected. Both modes read the selected
 * archives' entries so that unpacked files count as wanted, then delete files before folders. A
 * false result from either mode means stopped, while files that couldn't be deleted are collected
 * and reported at the end.
 */
#include "updater/downloader/kedPurify.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFolders.h"
#include "updater/core/keLog.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedStrings.h"
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <memory>

// Collects full paths below the folder, not the folder itself; either set may be null when the
// caller doesn't want that kind. A folder that can't be opened adds nothing.
void ked_walk_tree(const KePath &folder, KePathSet *files, KePathSet *folders)
{
  DIR *dir = opendir(folder.c_str());
  if (!dir)
    return;
  std::vector<KePath> inner;
  while (dirent *e = readdir(dir))
  {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
      continue;
    KePath path(folder, e->d_name);
    struct stat st;
    // lstat doesn't follow links, so a link to a folder is listed as a file and the walk can't
    // leave the tree or loop through it.
    if (lstat(path.c_str(), &st) != 0)
    {
      ke_log("Couldn't read FS stat for %s, error = %d", path.c_str(), errno);
      continue;
    }
    if (S_ISDIR(st.st_mode))
    {
      if (folders)
        folders->insert(path);
      inner.push_back(std::move(path));
    }
    else if (files)
      files->insert(std::move(path));
  }
  closedir(dir);
  // Descends after closing the directory, so a deep tree doesn't hold one open handle per level.
  for (const KePath &sub : inner)
    ked_walk_tree(sub, files, folders);
}

namespace
{
// The list is freed through its own release(), so a run that stops early doesn't leak it.
std::unique_ptr<KedStrings, void (*)(KedStrings *)> new_failure_list()
{
  return {new KedStrings, [](KedStrings *s) { s->release(); }};
}
} // namespace

// Relative paths are taken from the game folder, absolute ones as they are. For a project named
// game, game.kep and game_old.kep are kept as well.
KedProject::Purify::Purify(KedProject *project, const std::set<std::string> &keepPaths) :
  Action(project, "Purify"), maskMode(false)
{
  const KePath &game = project->gameFolder();
  for (const std::string &p : keepPaths)
  {
    KePath path(p);
    keep(path.isAbsolute() ? path : KePath(game, p));
  }
  keepFiles.insert(KePath(game, project->name() + ".kep"));
  keepFiles.insert(KePath(game, project->name() + "_old.kep"));
}

KedProject::Purify::Purify(KedProject *project, const std::set<std::string> &deleteMasks,
                           const std::set<std::string> &exceptionMasks) :
  Action(project, "PurifyEx"), deleteMasks(deleteMasks), exceptionMasks(exceptionMasks), maskMode(true)
{
  const KePath &game = project->gameFolder();
  const std::string kepName = project->name() + ".kep", oldName = project->name() + "_old.kep";
  // A manifest becomes an exception when a delete mask would hit it: with the mask *.kep, the
  // project's own manifests stay while others may go.
  for (const std::string &mask : deleteMasks)
  {
    const std::string full = KePath(game, mask).str();
    if (KePath(game, kepName).matches(full))
      this->exceptionMasks.insert(kepName);
    if (KePath(game, oldName).matches(full))
      this->exceptionMasks.insert(oldName);
  }
  // The running program is excepted whatever the masks say. Its path is made relative because
  // masks are compared with paths relative to the game folder.
  this->exceptionMasks.insert(ke_executable_path().relativeTo(game).str());
}

// Keeps the folders above the file too, so the folder pass in manifest mode passes over them.
void KedProject::Purify::keep(const KePath &full)
{
  keepFiles.insert(full);
  for (const KePath &folder : full.parent().ancestors())
    keepFolders.insert(folder);
}

// Unpacks nothing: it records where the entry would land, so that the file isn't taken for a
// leftover. True lets the walk through the archive go on.
bool KedProject::Purify::handleZipEntry(zip_file *, const KePath &dest, const struct zip_stat &, int)
{
  keep(dest);
  return true;
}

void KedProject::Purify::run()
{
  if (stopped())
    return stop();
  project->onProgress(0);
  auto failed = new_failure_list();
  if (maskMode && deleteMasks.empty())
  {
    // Without a file mask there is nothing the caller asked to delete: falling back to the
    // manifest mode would delete the manifests and the running program with everything
    // unlisted.
    ke_log("Nothing to delete");
  }
  else if (!(maskMode ? purifyByMasks(failed.get()) : purifyByManifest(failed.get())))
    return stop();
  if (stopped())
    return stop();
  project->onProgress(100);
  if (stopped())
    return stop();
  // Failures go out through the check report, whose list names what couldn't be removed. The
  // unique_ptr gives up the list there, and the receiver must release it.
  if (failed->count() == 0)
    project->onPurifyDone();
  else
    project->onCheckDone(failed.release());
  project->finishIdle();
}

bool KedProject::Purify::purifyByManifest(KedStrings *failed)
{
  const KePath &game = project->gameFolder();
  KePathSet allFiles, allFolders;
  // The tree is listed once, before anything is deleted, so the loops below work on a fixed set.
  ked_walk_tree(game, &allFiles, &allFolders);
  if (stopped())
    return false;
  const KedKepContent &kep = project->kep();
  for (size_t i = 0; i < kep.files.size(); i++)
  {
    if (!selected.test(i) || !kep.files[i].isZipSection)
      continue;
    if (stopped())
      return false;
    processZipSection(KePath(game, kep.files[i].path.str()), kep.files[i].unpackType);
  }
  if (stopped())
    return false;
  // Copied after the archives were read, because handleZipEntry adds their entries to the member
  // sets; an earlier copy would miss them and the unpacked files would be deleted.
  KePathSet files = keepFiles, folders = keepFolders;
  if (!project->contentPacksFolder().empty())
  {
    const KePath packs(project->contentPacksFolder());
    for (const char *pattern : {"*.rq2", "*.rqp", "*.ver"})
      for (const KePath &p : ke_find_files(packs, pattern, false))
        files.insert(p);
  }
  if (stopped())
    return false;
  for (size_t i = 0; i < kep.files.size(); i++)
  {
    // Being listed in the manifest isn't enough: a file that isn't selected, such as one from a
    // disabled pack, is left out of the keep set and deleted.
    if (!selected.test(i))
      continue;
    const KePath full(game, kep.files[i].path.str());
    files.insert(full);
    for (const KePath &folder : full.parent().ancestors())
      folders.insert(folder);
  }
  size_t index = 0;
  for (const KePath &file : allFiles)
  {
    if (stopped())
      return false;
    // Integer division gives whole percentages: with three files the reports are 0, 33 and 66, and
    // run() adds the 100.
    project->onProgress(float(index++ * 100 / allFiles.size()));
    if (files.count(file))
      continue;
    ke_log("File to clean: %s", file.c_str());
    if (!ked_remove_file(file, false))
      failed->add(file.str());
  }
  // In reverse order a folder comes after those inside it, so tex/hd goes before tex.
  for (auto it = allFolders.rbegin(); it != allFolders.rend(); ++it)
  {
    if (folders.count(*it))
      continue;
    if (stopped())
      return false;
    ke_log("Folder to clean: %s", it->c_str());
    // A folder that stays is logged but not counted as a failure, unlike in mask mode.
    if (!ke_delete_folder(*it))
      ke_log("Couldn't remove folder %s", it->c_str());
  }
  return true;
}

// Returns paths relative to the game folder, either files or folders. An exception mask wins over
// a delete mask that matches the same path.
void KedProject::Purify::collectMasked(KePathSet &result, bool files)
{
  const KePath &game = project->gameFolder();
  KePathSet found;
  ked_walk_tree(game, files ? &found : nullptr, files ? nullptr : &found);
  for (const KePath &full : found)
  {
    const KePath rel = full.relativeTo(game);
    if (ked_matches_any_mask(rel, deleteMasks) && !ked_matches_any_mask(rel, exceptionMasks))
      result.insert(rel);
  }
}

bool KedProject::Purify::purifyByMasks(KedStrings *failed)
{
  const KePath &game = project->gameFolder();
  KePathSet candidates;
  collectMasked(candidates, true);
  ke_log("Found %zu purify candidates", candidates.size());
  // In this mode the set serves as scratch space: it gathers the full paths of entries in selected
  // archives while the loop runs.
  keepFiles.clear();
  const KedKepContent &kep = project->kep();
  for (size_t i = 0; i < kep.files.size(); i++)
  {
    if (!selected.test(i))
      continue;
    const KedKepContent::File &f = kep.files[i];
    // A selected file stays even if a delete mask matches it.
    candidates.erase(f.path);
    if (f.isZipSection)
    {
      if (stopped())
        return false;
      processZipSection(KePath(game, f.path.str()), f.unpackType);
    }
  }
  // Entries were recorded as full paths and candidates are relative, so they are converted before
  // the comparison.
  for (const KePath &unpacked : keepFiles)
    candidates.erase(unpacked.relativeTo(game));
  if (stopped())
    return false;
  keepFiles.clear();
  if (candidates.empty())
    ke_log("Nothing to delete");
  else
    ke_log("Will delete %zu files", candidates.size());
  for (const KePath &rel : candidates)
  {
    if (stopped())
      return false;
    const KePath full(game, rel.str());
    if (!ked_remove_file(full, true))
      failed->add(full.str());
  }
  KePathSet folders;
  // Collected after the files are deleted, so folders emptied just now are found as well.
  collectMasked(folders, false);
  // Inner folders go first, so a parent that held nothing but empty folders is itself empty when
  // its turn comes.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
  {
    if (stopped())
      return false;
    const KePath full(game, it->str());
    // A matching folder that still has contents is passed over and isn't a failure.
    if (!ke_is_folder_empty(full))
      continue;
    if (ke_delete_folder(full))
      ke_log("Removed empty folder %s", it->c_str());
    else
    {
      ke_log("Couldn't remove folder %s", full.c_str());
      failed->add(full.str());
    }
  }
  return true;
}
