// Preparing the game folder before a download adds its torrent: every game file is
// made writable, the files the launcher asked for one by one join the selection (and
// their packs get a request file saying whether the whole pack or part of it is
// wanted), and selected files another installation already holds are copied.
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/downloader/bt/kedDownload.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedFileUtils.h"
#include <algorithm>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr const char *kFullRequestFormat = "%s.rq2";
constexpr const char *kPartialRequestFormat = "%s.rqp";
constexpr const char *kRequestMark = "1";
// Beside a game file while it is copied from another installation.
constexpr const char *kCopySuffix = ".kedcopy";
// The write bits tried in turn: the owner's first, since it usually suffices and keeps
// the file closed to others.
constexpr mode_t kWriteBits[] = {S_IWUSR, S_IWGRP, S_IWOTH};
// The project's cached "is this partial-pack file wanted" answer (-1 unknown, 0 no,
// 1 yes): a file asked for by path is wanted from now on.
constexpr int8_t kRequestedAdditionally = 1;

std::string request_file_name(const char *format, const char *pack)
{
  int n = snprintf(nullptr, 0, format, pack);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  snprintf(out.data(), out.size() + 1, format, pack);
  return out;
}

// Grows the bitmap to n bits; the bits it already has stay.
void grow_bitmap(KedBitmap &bitmap, size_t n)
{
  bitmap.bits = n;
  bitmap.words.resize((n + 63) / 64, 0);
}

bool write_request_file(const KePath &path)
{
  return ke_write_text_file(path, kRequestMark);
}
} // namespace

void KedProject::Download::prepareFiles()
{
  makeAllWritable();
  requestAdditionalDownloads(nullptr);
  auto &files = project->kep().files;
  const size_t n = files.size();
  bool copied = false;
  KedFileLookup lookup; // until a copy makes folders
  for (size_t i = 0; i < n; ++i)
  {
    KedKepContent::File &f = files[i];
    if (selected.test(i))
    {
      bool inCache = false;
      KePath path = resolvePath(f, inCache, copied ? nullptr : &lookup);
      if (copyFromInstallation(i, path, copied) && inCache)
      {
        // The copy went to the cache folder: a stale game-folder file would shadow it.
        KePath game(project->gameFolder(), f.path.str());
        if (ke_file_exists(game))
          ke_delete_file(game);
      }
    }
    else
      f.status = 2;
    if (stopped())
      return;
    if (copied)
      project->onProgress(float(i) * 100.0f / float(n));
  }
  if (!stopped() && copied)
    project->onProgress(100.0f);
}

void KedProject::Download::makeAllWritable()
{
  KedFileLookup lookup;
  for (const KedKepContent::File &f : project->kep().files)
  {
    const KePath path = ked_file_path(project->gameFolder(), project->kepCacheFolder(), f.path, nullptr, &lookup);
    if (lookup.folderMayHold(path))
      makeWritable(path);
  }
}

void KedProject::Download::makeWritable(const KePath &path)
{
  // A symbolic link in the game folder may point anywhere: its target's rights are not
  // the game's to change.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISLNK(st.st_mode))
  {
    ke_log("Skipped symbolic link %s", path.c_str());
    return;
  }
  if (access(path.c_str(), W_OK) == 0)
    return;
  mode_t mode = st.st_mode & 07777;
  for (mode_t bit : kWriteBits)
  {
    mode |= bit;
    // Never through a link, even one that replaced the file since the lstat above.
    if (fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
      ke_log("Couldn't add Writable attribute to %s", path.c_str());
    if (access(path.c_str(), W_OK) == 0)
      return;
  }
  ke_log("File %s still isn't writable", path.c_str());
}

KedProject::Download::PackRequestPaths &KedProject::Download::packRequestPaths(PackRequestTable &table, const std::string &tag)
{
  auto it = std::lower_bound(table.begin(), table.end(), tag,
                             [](const std::pair<std::string, PackRequestPaths> &e, const std::string &t) { return e.first < t; });
  if (it == table.end() || it->first != tag)
    it = table.insert(it, {tag, PackRequestPaths()});
  return it->second;
}

bool KedProject::Download::requestAdditionalDownloads(KedBitmap *bitmap)
{
  KedBitmap own;
  KedBitmap &requested = bitmap ? *bitmap : own;
  if (!findRequestedFiles(requested))
    return false;
  auto &files = project->kep().files;
  const KePath packsFolder(project->contentPacksFolder());
  PackRequestTable table;
  KedNoCaseSet requestedTags;
  for (size_t j = 0; j < files.size(); ++j)
  {
    if (!requested.test(j))
      continue;
    KedKepContent::File &f = files[j];
    bool inCache = false;
    KePath path = resolvePath(f, inCache);
    if (inCache && !ke_file_exists(path))
    {
      // An empty file in the cache folder sends the download there.
      KedFile created;
      created.open(path, true, 0);
    }
    f.presentAnswer = kRequestedAdditionally;
    selected.set(j);
    ke_log("Additional download %s", f.path.c_str());
    if (!f.inPack || packsFolder.empty())
      continue;
    for (const std::string &tag : f.tags)
    {
      const char *pack = ked_pack_name(tag.c_str());
      if (!pack)
        continue;
      requestedTags.insert(tag);
      PackRequestPaths &paths = packRequestPaths(table, tag);
      if (!paths.full.empty())
        continue;
      paths.full = KePath(packsFolder, request_file_name(kFullRequestFormat, pack));
      paths.partial = KePath(packsFolder, request_file_name(kPartialRequestFormat, pack));
      if (!ke_file_exists(paths.full) && !ke_file_exists(paths.partial))
        write_request_file(paths.partial);
    }
  }
  for (const std::string &tag : requestedTags)
  {
    const PackRequestPaths &paths = packRequestPaths(table, tag);
    if (ke_file_exists(paths.full))
      continue;
    bool all = true;
    for (size_t k = 0; k < files.size() && all; ++k)
      if (files[k].tags.count(tag) && !selected.test(k))
        all = false;
    if (!all || !write_request_file(paths.full))
      continue;
    ke_log("%s created because all pack files are requested", paths.full.c_str());
    if (ke_file_exists(paths.partial))
      ke_delete_file(paths.partial);
  }
  return true;
}

bool KedProject::Download::findRequestedFiles(KedBitmap &bitmap)
{
  grow_bitmap(bitmap, project->kep().files.size());
  bool found = false;
  for (const std::string &request : project->partialRequests())
  {
    int i = findManifestFile(KePath(request));
    if (i < 0 || selected.test(size_t(i)))
      continue;
    bitmap.set(size_t(i));
    found = true;
  }
  return found;
}

int KedProject::Download::findManifestFile(const KePath &path)
{
  KePath relative = path.isAbsolute() ? path.relativeTo(project->gameFolder()) : path;
  const auto &files = project->kep().files;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].path == relative)
      return int(i);
  ke_log("File %s not found in %s", path.c_str(), project->kepFile().c_str());
  return -1;
}

bool KedProject::Download::copyFromInstallation(size_t index, const KePath &destination, bool &copied)
{
  KedLoader *loader = project->loader();
  const auto &files = project->kep().files;
  if (!loader || index >= files.size())
    return false;
  const KedKepContent::File &f = files[index];
  const std::string found = loader->sharedProjects().findIdenticalFile(f.hash, project->gameFolder(), f.size);
  if (found.empty())
    return false;
  const KePath source(found);
  if (ke_file_exists(destination))
  {
    if (ke_file_size(destination) == f.size && ked_file_times_match(f.mtime, ke_file_mtime(destination), false))
      return false;
    if (!ke_delete_file(destination))
    {
      ke_log("Couldn't remove file %s", destination.c_str());
      return false;
    }
  }
  if (!copied)
  {
    copied = true;
    project->setState(KE2_STATE_COPYING, false);
  }
  // The copy is made under a name of its own and moved into place whole with its time
  // set, so a copy cut short (a stop, a kill) never stands as the game file; the next
  // run continues it from where it ended and keeps it only when its SHA-1 is the
  // manifest's.
  const KePath partial(destination.str() + kCopySuffix);
  const int64_t had = ke_file_size(partial);
  bool done = false;
  if (had > 0 && had <= f.size)
  {
    ke_log("Continuing the copy of %s at %lld bytes", destination.c_str(), (long long)had);
    done = ked_continue_copy(source, partial, had, &stopEvent) && ked_sha1_file(partial) == f.hash;
    if (!done && !stopped())
      ke_log("Copy %s did not continue right: copying it again", partial.c_str());
  }
  if (!done && !stopped())
    done = ked_copy_file(source, partial, &stopEvent, true);
  if (!done)
  {
    ke_log("Couldn't copy %s to %s", source.c_str(), destination.c_str());
    return false;
  }
  ked_set_file_time(partial, f.mtime, false);
  if (!ke_rename_file(partial, destination, false))
    return false;
  ke_log("Copied %s to %s", source.c_str(), destination.c_str());
  return true;
}
