/*
 * Starts downloads from resume data worked out beforehand. Update::run() saves a pending list,
 * compares the manifests, deletes dropped files and lets createResumeInfo sort the rest into
 * present and to fetch; prepareFilesToUpdate then takes what it can from another installation and
 * narrows the list. makeResumeData leaves its result in resumeBuffer, which loadResumeData gives
 * out once. An empty buffer is a valid state: the download then begins without prepared data.
 * PartialDownload and Seed fill the same buffer by shorter routes.
 */
#include "updater/downloader/bt/kedUpdate.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedStorage.h"
#include "updater/downloader/kedStrings.h"
#include <memory>
#include <set>

namespace
{
// A file an update never deletes, even when the current manifest no longer lists it.
const char *const kKeptLibrary = "dbghelp.dll";

bool is_kept_library(const KePath &rel) { return rel.fileName() == kKeptLibrary; }

// The pending-update list of every selected entry.
void save_selected_list(const KedProject &project, const KedKepContent &kep, const KedBitmap &selected)
{
  std::unique_ptr<KedStrings, void (*)(KedStrings *)> list(new KedStrings, [](KedStrings *l) { l->release(); });
  for (size_t i = 0; i < kep.files.size(); ++i)
    if (selected.test(i))
      list->add(kep.files[i].path.str());
  ked_save_update_list(project.kepFile(), list.get());
}
} // namespace

// ---- Update

KedProject::Update::Update(KedProject *p, const char *name) : Download(p, name) {}

KedProject::Update::~Update() = default;

bool KedProject::Update::loadResumeData(std::vector<char> &out)
{
  if (resumeBuffer.empty())
    return false;
  // The swap avoids a copy, and the clear drops whatever `out` held before, so a second call finds
  // the buffer empty and returns false.
  out.swap(resumeBuffer);
  resumeBuffer.clear();
  return true;
}

bool KedProject::Update::makeResumeData(const KedBitmap &toFetch)
{
  resumeBuffer.clear();
  if (buildUpdatedResumeData(toFetch, resumeBuffer))
    return true;
  // Bytes left by a failed build must not stay, because loadResumeData takes a non-empty buffer
  // for usable data.
  resumeBuffer.clear();
  return false;
}

void KedProject::Update::run()
{
  const KePath &kepPath = project->kepFile();
  // This has to be read before the next line writes the list, or each update would look like an
  // interrupted one.
  const bool wasUpdating = ke_file_exists(ked_update_list_path(kepPath));
  // Naming every selected file first means that a stop during the preparation leaves a list that
  // covers them all.
  save_selected_list(*project, project->kep(), selected);
  if (stopped())
  {
    stop();
    return;
  }
  removeResumeFile(true);
  if (stopped())
  {
    stop();
    return;
  }
  KedBitmap changed;
  KedKepContent previous;
  // Without a set of changed files there is nothing to prepare, so the plain download runs with an
  // empty buffer.
  if (!selectChangedFiles(changed, &previous))
  {
    Download::run();
    return;
  }
  if (stopped())
  {
    stop();
    return;
  }
  deleteRemovedFiles();
  if (stopped())
  {
    stop();
    return;
  }
  // A list left by an earlier update makes the shortcut unusable. The buffer stays empty and the
  // download has to check the files itself.
  if (wasUpdating)
    ke_log("Already updating, fast update skipped, full files check must be performed");
  else if (!createResumeInfo(changed, previous))
  {
    ke_log("Breaked in resume info calculation");
    if (stopped())
    {
      stop();
      return;
    }
  }
  if (stopped())
  {
    stop();
    return;
  }
  Download::run();
}

void KedProject::Update::deleteRemovedFiles()
{
  if (stopped())
    return;
  KedKepContent previous;
  if (!project->loadPreviousKep(previous) || stopped())
    return;
  std::set<KePath> current;
  for (const KedKepContent::File &f : project->kep().files)
    current.insert(f.path);
  // The whole difference between the manifests is collected before the first deletion: with
  // data/old.dat listed only in the previous one, just that path ends up here.
  std::set<KePath> removed;
  for (const KedKepContent::File &f : previous.files)
    if (!current.count(f.path) && !is_kept_library(f.path))
      removed.insert(f.path);
  if (stopped())
    return;
  for (const KePath &rel : removed)
  {
    deleteGameFile(rel);
    if (stopped())
      return;
  }
}

// A dropped file goes from the game folder and from the contents cache: with a cache
// set the download folder is the cache, and a file deleted only there would stay in
// the game.
void KedProject::Update::deleteGameFile(const KePath &rel)
{
  std::vector<KePath> places{KePath(project->gameFolder(), rel.str())};
  const KePath &cache = project->kepCacheFolder();
  if (!cache.empty() && !seedMode)
    places.emplace_back(cache, rel.str());
  for (const KePath &full : places)
  {
    ke_log("File to delete: %s", full.c_str());
    if (ke_file_exists(full) && !ke_delete_file(full))
      ke_log("Couldn't delete file: %s", rel.c_str());
  }
}

bool KedProject::Update::createResumeInfo(const KedBitmap &changed, const KedKepContent &previous)
{
  ke_log("Creating resume info for updated files...");
  project->setState(KE2_STATE_CHECKING, false);
  project->onProgress(0);
  const auto &files = project->kep().files;
  KedBitmap toFetch = changed;
  std::map<KePath, const KedKepContent::File *> previousByPath;
  // Walking backwards lets the first of several entries with the same path win, as later
  // assignments overwrite earlier ones.
  for (auto it = previous.files.rbegin(); it != previous.files.rend(); ++it)
    previousByPath[it->path] = &*it;
  for (size_t i = 0; i < files.size(); ++i)
  {
    const KedKepContent::File &f = files[i];
    if (!selected.test(i))
    {
      // A changed file outside the selection must not be fetched, so its bit is taken back.
      toFetch.reset(i);
      continue;
    }
    const KePath path = ked_file_path(project->gameFolder(), project->kepCacheFolder(), f.path, nullptr);
    if (changed.test(i))
    {
      ke_log("File to update due to hash changed: %s", path.c_str());
      continue;
    }
    if (!ke_file_exists(path))
    {
      toFetch.set(i);
      ke_log("File to update due to file inexistent: %s", path.c_str());
      continue;
    }
    const int64_t size = ke_file_size(path);
    if (size != f.size)
    {
      if (project->isChangedFilesOnly())
      {
        ke_log("File %s size mismatch", f.path.c_str());
        continue;
      }
      ke_log("File %s size mismatch (%lld instead of %lld), full files check must be performed", f.path.c_str(),
             (long long)size, (long long)f.size);
      // True without resume data is intended: the buffer is still empty, so the download that
      // follows checks the files instead of trusting sizes and times.
      return true;
    }
    const int64_t time = ke_file_mtime(path);
    if (ked_file_times_match(f.mtime, time, false))
      continue;
    auto old = previousByPath.find(f.path);
    // A file that the previous manifest does not list has no older time to compare with. The
    // caller logs the false result and goes on to the download without prepared data.
    if (old == previousByPath.end())
      return false;
    // A file stamped 1600000002 as in the previous manifest, now listed with 1600000012, is only
    // restamped. If that fails, it is fetched.
    if (ked_file_times_match(old->second->mtime, time, false))
    {
      // Same content, only the manifest's time moved on: fix the time, fetch nothing.
      if (!ked_set_file_time(path, f.mtime, false))
        toFetch.set(i);
      continue;
    }
    toFetch.set(i);
    ke_log("File to update due to time mismatch: %s", path.c_str());
  }
  bool copied = false;
  prepareFilesToUpdate(toFetch, copied);
  if (stopped())
    return false;
  // Copying reports progress of its own, so it is closed at 100 and the checking state starts
  // again from 0.
  if (copied)
  {
    project->onProgress(100);
    project->setState(KE2_STATE_CHECKING, false);
    project->onProgress(0);
  }
  if (stopped())
    return false;
  // By now the bits of copied files are cleared, so those files count as present in the data built
  // here.
  return makeResumeData(toFetch);
}

void KedProject::Update::prepareFilesToUpdate(KedBitmap &toFetch, bool &copied)
{
  const auto &files = project->kep().files;
  std::unique_ptr<KedStrings, void (*)(KedStrings *)> pending(new KedStrings, [](KedStrings *l) { l->release(); });
  for (size_t i = 0; i < files.size(); ++i)
  {
    if (!toFetch.test(i))
      continue;
    const KePath dest(project->gameFolder(), files[i].path.str());
    if (stopped())
      return;
    if (copyFromInstallation(i, dest, copied))
      toFetch.reset(i);
    else
      pending->add(files[i].path.str());
    if (stopped())
      return;
    // The value comes from the position in the whole manifest: index 3 of 5 files gives 60.
    if (copied)
      project->onProgress(float(i * 100 / files.size()));
  }
  if (!pending->empty())
    ke_log("Total %u files to update", pending->count());
  // A stop inside the loop returns before this line, which leaves the list saved earlier
  // untouched.
  ked_save_update_list(project->kepFile(), pending.get());
}

// ---- PartialDownload

void KedProject::PartialDownload::run()
{
  removeResumeFile(true);
  if (stopped())
  {
    stop();
    return;
  }
  KedBitmap toFetch;
  if (!requestAdditionalDownloads(&toFetch))
  {
    ke_log("Nothing to partial download");
    return;
  }
  ke_log("Creating resume info for partial download...");
  project->setState(KE2_STATE_CHECKING, false);
  project->onProgress(0);
  bool copied = false;
  prepareFilesToUpdate(toFetch, copied);
  if (stopped())
  {
    stop();
    return;
  }
  if (copied)
  {
    project->onProgress(100);
    project->setState(KE2_STATE_CHECKING, false);
    project->onProgress(0);
  }
  if (stopped())
  {
    stop();
    return;
  }
  // The result needs no test: a failed build leaves the buffer empty, and the download starts
  // without prepared data.
  makeResumeData(toFetch);
  Download::run();
}

// ---- Seed

KedProject::Seed::Seed(KedProject *p) : Update(p, "Forced seeding") { seedMode = true; }

void KedProject::Seed::run()
{
  ke_log("Creating resume info for forced seeding...");
  project->setState(KE2_STATE_CHECKING, false);
  project->onProgress(0);
  // Unlike an update, seeding has no fallback to a check: without resume data the project is
  // terminated.
  if (!buildSeedResumeData(resumeBuffer, selected))
  {
    resumeBuffer.clear();
    project->onTerminated();
    return;
  }
  Download::run();
}
