/*
 * Keeps small entries on disk that say which folders hold an installation of a project, and builds
 * from them an index of files by content hash. registerFolder writes an entry; scanProject queues
 * a project name for the loader thread, which reads the entries, parses the manifest in each
 * folder and indexes its files. findIdenticalFile then looks up a hash and checks the candidates
 * against the disk. The caller's thread and the loader share the index under one mutex.
 */
#include "updater/downloader/kedStorage.h"

#include <algorithm>

#include "updater/core/keBencode.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFind.h"
#include "updater/core/keFolders.h"
#include "updater/core/keLog.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedKep.h"

namespace
{
constexpr int LOADER_POLL_MS = 100;
constexpr const char *FOLDER_KEY = "folder";
} // namespace

// Keeps refs sorted by folder index, then path, so one binary search finds both the slot and a
// duplicate. The mtime takes no part: with {0, a, 9} present, {0, a, 5} is refused and 9 stays.
bool KedStorage::FileGroup::insert(const FileRef &ref)
{
  auto less = [](const FileRef &a, const FileRef &b) { return a.folderIndex != b.folderIndex ? a.folderIndex < b.folderIndex : a.path < b.path; };
  auto it = std::lower_bound(refs.begin(), refs.end(), ref, less);
  if (it != refs.end() && !less(ref, *it))
    return false;
  refs.insert(it, ref);
  return true;
}

KedStorage::ProjectLoader::ProjectLoader(KedStorage *o) : KeBetterThread("Shared projects loader"), owner(o) { ke_mutex_init(&mutex); }

KedStorage::ProjectLoader::~ProjectLoader()
{
  stopEvent.set();
  wait(-1);
  ke_mutex_destroy(&mutex);
}

void KedStorage::ProjectLoader::enqueue(const std::string &name)
{
  KeMutexLock lock(&mutex);
  names.push_back(name);
}

void KedStorage::ProjectLoader::run()
{
  while (!stopEvent.isSet())
  {
    std::string name;
    bool have = false;
    {
      // Held just long enough to take a name; loading happens after it is released, so enqueue
      // does not wait for disk work.
      KeMutexLock lock(&mutex);
      if (!names.empty())
      {
        name = names.front();
        names.pop_front();
        have = true;
      }
    }
    if (have)
      owner->loadProjectEntries(name);
    else
      stopEvent.wait(LOADER_POLL_MS);
  }
}

KedStorage::KedStorage() : loader(this) { init(ke_home_dir()); }

KedStorage::KedStorage(const KePath &home) : loader(this) { init(home); }

void KedStorage::init(const KePath &home)
{
  // Comes before the early return because the destructor destroys the mutex even when no home was
  // given.
  ke_mutex_init(&mutex);
  if (home.empty())
  {
    ke_log(".kep DB folder not used");
    return;
  }
  db = home;
  db.append("My Games").append("Vellmark").append("download");
  if (!ke_is_folder(db.str()))
    ke_create_folders(db);
  ke_log(".kep DB folder %s", db.c_str());
}

KedStorage::~KedStorage()
{
  // The thread calls back into this object and locks its mutex, so it must have ended before the
  // mutex goes.
  loader.stopEvent.set();
  loader.wait(-1);
  ke_mutex_destroy(&mutex);
}

KePath KedStorage::entryPath(const KePath &folder, const std::string &name) const
{
  return KePath(KePath(db, name), ked_sha1_hex(folder.str().data(), folder.str().size()));
}

void KedStorage::scanProject(const std::string &name)
{
  if (db.empty())
    return;
  loader.enqueue(name);
  if (loader.isDone())
    loader.start();
}

void KedStorage::registerFolder(const KePath &folder, const std::string &name)
{
  if (folder.empty() || name.empty() || db.empty())
    return;
  KePath entry = entryPath(folder, name);
  if (ke_file_exists(entry))
    return;
  KeBencode doc;
  doc.root.member(FOLDER_KEY).setString(folder.str());
  KePath sub(db, name);
  if (!ke_is_folder(sub.str()) && !ke_create_folder(sub))
  {
    ke_log("Couldn't create folder %s", sub.c_str());
    return;
  }
  doc.writeFile(entry);
}

void KedStorage::loadProjectEntries(const std::string &name)
{
  if (db.empty())
    return;
  KePath sub(db, name);
  if (!ke_is_folder(sub.str()))
    return;
  for (const KePath &entry : ke_find_files(sub, "*", false))
  {
    KePath folder;
    KeBencode doc;
    if (doc.parseFile(entry))
      folder = KePath(doc.root.get(FOLDER_KEY).toString());
    if (!folder.empty() && ke_is_folder(folder.str()))
    {
      KePath kep(folder, name);
      kep.replaceExtension(".kep");
      if (loader.stopEvent.isSet())
        return;
      if (ke_file_exists(kep) && registerProjectFiles(folder, kep))
        continue;
    }
    ke_log("Folder %s from %s doesn't exist or have no proper .kep file", folder.c_str(), entry.c_str());
    // Entries that could not be parsed land here too, since their folder stays empty.
    ke_delete_file(entry);
  }
}

bool KedStorage::registerProjectFiles(const KePath &folder, const KePath &kepPath)
{
  KedKepContent kep;
  if (!readKepManifest(kepPath, kep, 0))
    return false;
  // True on a stop makes loadProjectEntries keep the entry; false would delete it although its
  // manifest was readable.
  if (loader.stopEvent.isSet())
    return true;
  // Taken after the manifest is parsed and held to the end, so the two counts differ by this
  // manifest's files alone. The helpers called below lock the same mutex again, so it must allow
  // relocking by its holder.
  KeMutexLock lock(&mutex);
  size_t before = registeredFileCount();
  size_t index = addFolder(folder);
  for (const auto &f : kep.files)
    fileGroup(f.hash).insert({uint64_t(index), f.path, f.mtime});
  size_t after = registeredFileCount();
  if (after != before)
    ke_log("Registered %zu files from %s", after - before, kepPath.c_str());
  return true;
}

// Appends without looking for an equal folder. FileRef stores the index because a pointer into the
// vector would not survive its growth.
size_t KedStorage::addFolder(const KePath &folder)
{
  KeMutexLock lock(&mutex);
  folders.push_back({folder, ked_coarse_file_times(folder)});
  return folders.size() - 1;
}

// Finds the group or inserts an empty one at its sorted place. Use the reference at once:
// inserting another hash can move the groups.
KedStorage::FileGroup &KedStorage::fileGroup(const std::string &hash)
{
  KeMutexLock lock(&mutex);
  auto it = std::lower_bound(groups.begin(), groups.end(), hash, [](const FileGroup &g, const std::string &h) { return g.hash < h; });
  if (it == groups.end() || it->hash != hash)
    it = groups.insert(it, FileGroup{hash, {}});
  return *it;
}

size_t KedStorage::registeredFileCount()
{
  KeMutexLock lock(&mutex);
  size_t n = 0;
  for (const auto &g : groups)
    n += g.refs.size();
  return n;
}

std::string KedStorage::findIdenticalFile(const std::string &hash, const KePath &skipFolder, int64_t size)
{
  KeMutexLock lock(&mutex);
  auto it = std::lower_bound(groups.begin(), groups.end(), hash, [](const FileGroup &g, const std::string &h) { return g.hash < h; });
  if (it == groups.end() || it->hash != hash)
    return {};
  for (const FileRef &ref : it->refs)
  {
    if (ref.folderIndex >= folders.size())
      continue;
    const Folder &f = folders[size_t(ref.folderIndex)];
    if (f.folder == skipFolder)
      continue;
    KePath candidate(f.folder, ref.path.str());
    // The index can lag behind the disk, so a candidate must still exist with the wanted size and
    // the recorded mtime.
    if (ke_file_exists(candidate) && ke_file_size(candidate) == size && ked_file_times_match(ref.mtime, ke_file_mtime(candidate), f.coarseTimes))
      return candidate.str();
  }
  return {};
}
