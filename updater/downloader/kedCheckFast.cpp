// The fast files check (sizes, times, zip-section entries, pack requests; no hashing)
// and the manifest compare that follows a manifest update.
#include <zip.h>

#include <map>
#include <memory>
#include <set>

#include "updater/core/keFiles.h"
#include "updater/core/keFind.h"
#include "updater/core/keLog.h"
#include "updater/core/keText.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedProject.h"

namespace
{
enum
{
  STATUS_SOUND = 1,
  STATUS_NOT_SELECTED = 2,
  STATUS_BROKEN = 3,
};
// What happens to a file whose time differs from the manifest: TIME_CHECK reports it as broken,
// TIME_IGNORE only logs it, TIME_FORCE rewrites the time on disk.
enum
{
  TIME_CHECK = 0,
  TIME_IGNORE = 1,
  TIME_FORCE = 2,
};
constexpr int UNPACK_EXE = 2;
} // namespace

// Marks broken files in two places: a bit in the project's fastCheck() bitmap, from which the
// statuses are derived at the end, and a path in the list handed to onCheckDone(). Every stage
// polls stopped(), so a cancelled check leaves through stop() without reporting a result.
void KedProject::CheckFast::run()
{
  KedKepContent &kep = project->kep();
  const size_t count = kep.files.size();
  KedBitmap &result = project->fastCheck();
  result.resize(count);
  int mode = project->fileTimeCheckMode();
  ke_log("Doing fast check%s...", mode == TIME_IGNORE ? " ignoring file times" : mode == TIME_FORCE ? " forcing file times" : "");
  if (stopped())
    return stop();
  project->onProgress(0);
  // The list starts with the files a pending update still has to fetch, so they are reported even
  // if they pass every test below.
  KedStrings *loaded = ked_load_update_list(project->kepFile());
  std::unique_ptr<KedStrings, void (*)(KedStrings *)> broken(loaded ? loaded : new KedStrings, [](KedStrings *s) { s->release(); });
  if (stopped())
    return stop();
  // Has to follow the resize of the bitmap, because it sets bits there; the loop below only adds
  // bits and so keeps these.
  if (!project->contentPacksFolder().empty())
    checkPackRequests(broken.get());
  for (size_t i = 0; i < count; i++)
  {
    if (!selected.test(i))
      continue;
    const KedKepContent::File &f = kep.files[i];
    KePath full(project->gameFolder(), f.path.str());
    if (stopped())
      return stop();
    bool bad = false;
    int64_t size = ke_file_size(full);
    if (size < 0)
    {
      ke_log("File %s doesn't exist", full.c_str());
      bad = true;
    }
    else if (size != f.size)
    {
      ke_log("File %s size mismatch: %lld instead of %lld", full.c_str(), (long long)size, (long long)f.size);
      bad = true;
    }
    else
    {
      // A manifest time of 0 means there is nothing to compare, so size alone decides.
      if (f.mtime != 0)
      {
        if (stopped())
          return stop();
        int64_t t = ke_file_mtime(full);
        if (!ked_file_times_match(f.mtime, t, false))
        {
          ke_log("File %s time mismatch: %lld instead of %lld", full.c_str(), (long long)t, (long long)f.mtime);
          if (mode == TIME_CHECK)
            bad = true;
          else if (mode == TIME_FORCE)
            ked_set_file_time(full, f.mtime, false);
        }
      }
      // Entries are examined only when the archive itself passed. The first pass verifies the
      // unpacked files; if it fails, a second pass with repairMode set makes handleZipEntry()
      // unpack them from the local archive instead.
      if (!bad && f.isZipSection && !processZipSection(full, f.unpackType))
      {
        // A stop request raised during the verifying pass must not start an unpack.
        if (stopped())
          return stop();
        repairMode = true;
        bool repaired = processZipSection(full, f.unpackType);
        repairMode = false;
        // An interrupted repair also returns false, so leaving here keeps it from being recorded
        // as a broken archive.
        if (stopped())
          return stop();
        bad = !repaired && !f.ignorable;
      }
    }
    if (bad)
    {
      broken->add(f.path.str());
      result.set(i);
    }
    if (stopped())
      return stop();
    // Uses the index of the file just done, so the loop never reaches 100: with four files the
    // values are 0, 25, 50 and 75. The final 100 is sent only after the statuses are set.
    project->onProgress(float(i) * 100.0f / float(count));
  }
  for (size_t i = 0; i < count; i++)
    kep.files[i].status = !selected.test(i) ? STATUS_NOT_SELECTED : result.test(i) ? STATUS_BROKEN : STATUS_SOUND;
  if (stopped())
    return stop();
  project->onProgress(100);
  // A non-empty list passes to the callback, which gets null when nothing is broken; an empty list
  // is released by the smart pointer.
  project->onCheckDone(broken->empty() ? nullptr : broken.release());
  project->finishIdle();
  ke_log("Fast check done");
}

// Handles one archive entry in either of two modes. With repairMode set it compares nothing and
// unpacks the entry; otherwise it compares the file on disk by size, CRC and time, cheapest first,
// and returns false at the first difference.
bool KedProject::CheckFast::handleZipEntry(zip_file *entry, const KePath &dest, const struct zip_stat &st, int unpackType)
{
  int64_t expected = int64_t(st.size);
  int64_t entryTime = (st.valid & ZIP_STAT_MTIME) ? int64_t(st.mtime) : 0;
  if (repairMode)
  {
    // Free space must exceed the entry's size, not just equal it: 3000 bytes need at least 3001
    // free.
    if (ke_free_space(project->gameFolder()) <= uint64_t(expected))
      return false;
    return ked_unpack_zip_entry(entry, project->gameFolder(), dest, expected, entryTime, unpackType == UNPACK_EXE, false, &stopEvent);
  }
  int64_t size = ke_file_size(dest);
  if (size < 0)
  {
    ke_log("File %s doesn't exist", dest.c_str());
    return false;
  }
  if (size != expected)
  {
    ke_log("File %s size mismatch: %lld instead of %lld", dest.c_str(), (long long)size, (long long)expected);
    return false;
  }
  ke_log("In-zip file %s size match: %lld", dest.c_str(), (long long)size);
  // An entry without a stored CRC, or without a time further down, cannot be verified and counts
  // as a mismatch.
  if (!(st.valid & ZIP_STAT_CRC))
  {
    ke_log("Couldn't get in-zip CRC for file %s", dest.c_str());
    return false;
  }
  uint32_t crc = ked_crc32_file(dest);
  if (crc != st.crc)
  {
    ke_log("In-zip file %s CRC mismatch: %08x instead of %08x", dest.c_str(), crc, unsigned(st.crc));
    return false;
  }
  if (!(st.valid & ZIP_STAT_MTIME))
  {
    ke_log("Couldn't get in-zip file time for %s", dest.c_str());
    return false;
  }
  // The project's file time mode has no say here: a differing entry time fails verification even
  // when times are ignored for manifest files.
  int64_t t = ke_file_mtime(dest);
  if (!ked_file_times_match(entryTime, t, false))
  {
    ke_log("In-zip file %s time mismatch: %lld instead of %lld", dest.c_str(), (long long)t, (long long)entryTime);
    return false;
  }
  if (unpackType == UNPACK_EXE && !ked_make_executable(dest))
    return false;
  return true;
}

// Looks for requested packs with no version file beside the request. If the manifest has files for
// such a pack, the selected ones are marked broken; if it has none, there is nothing to download
// and the version file is written at once. Unknown or disabled packs are skipped.
void KedProject::CheckFast::checkPackRequests(KedStrings *broken)
{
  ke_log("Checking .rq2 and .ver files match...");
  KePath folder(project->contentPacksFolder());
  KePathSet requests = ke_find_files(folder, "*.rq2", false);
  if (stopped())
    return;
  KedKepContent &kep = project->kep();
  KedNoCaseSet missingTags;
  for (const KePath &r : requests)
  {
    ke_log("Found pack request %s", r.c_str());
    std::string pack = ked_pack_request_name(r);
    KePath version = ked_pack_version_path(folder, pack);
    if (stopped())
      break;
    // Only the presence of the version file counts; its text is not compared with the manifest
    // version.
    if (ke_file_exists(version))
      continue;
    auto known = kep.packs.find(pack);
    if (known == kep.packs.end() || !project->enabledPackSet().count(pack))
      continue;
    std::string tag = ked_pack_tag(*known);
    const std::vector<size_t> *entries = kep.tagEntries(tag);
    if (entries && !entries->empty())
    {
      // Tags are gathered first so that the manifest is scanned once, however many packs lack a
      // version file.
      missingTags.insert(tag);
      ke_log("%s matches pack %s and have no corresponding %s", r.c_str(), pack.c_str(), version.c_str());
    }
    else if (ke_write_text_file(version, kep.version))
      ke_log("Version file %s for empty pack %s updated", version.c_str(), pack.c_str());
  }
  if (missingTags.empty())
    return;
  for (size_t i = 0; i < kep.files.size(); i++)
  {
    const KedKepContent::File &f = kep.files[i];
    if (selected.test(i) && f.inPack && f.hasAnyTag(missingTags))
    {
      broken->add(f.path.str());
      project->fastCheck().set(i);
    }
  }
}

// Reuses files whose bytes are already on disk under an old path by renaming them, then reports
// what does not match the new manifest plus what it dropped. Without a usable comparison it
// reports null, and after a stop it reports nothing.
void KedProject::KepCompare::run()
{
  KedKepContent previous;
  KedBitmap changed;
  if (!selectChangedFiles(changed, &previous))
  {
    if (!stopped())
      project->onObsoleteFiles(nullptr);
    return;
  }
  // If several old files share a hash, the last one replaces the others as the source for a move.
  std::map<std::string, size_t> byHash;
  for (size_t j = 0; j < previous.files.size(); j++)
    byHash[previous.files[j].hash] = j;
  if (stopped())
    return;
  const KedKepContent &kep = project->kep();
  const KePath &game = project->gameFolder();
  std::set<std::string> currentHashes;
  int64_t movedBytes = 0;
  unsigned movedCount = 0;
  for (size_t i = 0; i < kep.files.size(); i++)
  {
    const KedKepContent::File &f = kep.files[i];
    // Done before the filter below, since the search for dropped files needs the hashes of
    // unchanged files too.
    currentHashes.insert(f.hash);
    auto it = byHash.find(f.hash);
    if (!changed.test(i) || it == byHash.end() || previous.files[it->second].path == f.path)
      continue;
    const KedKepContent::File &old = previous.files[it->second];
    KePath source(game, old.path.str()), target(game, f.path.str());
    if (ke_file_exists(source))
    {
      // Read before the rename, because the source path is gone afterwards. Only a file that still
      // had its old manifest time gets the new one; any other keeps its time, so the check below
      // can notice it.
      bool timeMatched = ked_file_times_match(old.mtime, ke_file_mtime(source), false);
      if (ke_rename_file(source, target, true))
      {
        ke_log("%s renamed to %s", source.c_str(), target.c_str());
        if (timeMatched)
          ke_set_file_mtime(target, f.mtime);
        // A moved file is no longer listed outright, but still has to pass the size and time
        // checks in the next loop.
        changed.reset(i);
        movedCount++;
        int64_t size = ke_file_size(target);
        movedBytes += size > 0 ? size : 0;
      }
      else
        ke_log("Couldn't rename file %s to %s", source.c_str(), target.c_str());
    }
    if (stopped())
      return;
  }
  if (stopped())
    return;
  if (movedCount)
    ke_log("Moved %s of %u files", ke_size_text(movedBytes, "GB", "MB", "KB", "B").c_str(), movedCount);
  std::set<KePath> obsolete;
  for (size_t i = 0; i < kep.files.size(); i++)
  {
    if (stopped())
      return;
    if (!selected.test(i))
      continue;
    const KedKepContent::File &f = kep.files[i];
    if (changed.test(i))
    {
      obsolete.insert(f.path);
      continue;
    }
    KePath full(game, f.path.str());
    int64_t size = ke_file_size(full);
    if (size < 0 || size != f.size)
    {
      obsolete.insert(f.path);
      continue;
    }
    if (stopped())
      return;
    int64_t t = ke_file_mtime(full);
    if (ked_file_times_match(f.mtime, t, false))
      continue;
    // The content is unchanged here, so a file that still carries the previous manifest's time is
    // accepted: if the manifest time went from 3000 to 3500, a file at 3000 is not listed.
    bool previousMatches = false;
    for (const auto &p : previous.files)
      if (p.path == f.path)
      {
        previousMatches = ked_file_times_match(p.mtime, t, false);
        break;
      }
    if (!previousMatches)
      obsolete.insert(f.path);
  }
  if (stopped())
    return;
  // Dropped files are judged by hash, not by path: an old file whose bytes appear anywhere in the
  // new manifest is left out.
  for (const auto &p : previous.files)
    if (!currentHashes.count(p.hash) && ke_file_exists(KePath(game, p.path.str())))
      obsolete.insert(p.path);
  // An empty list is still passed on, which keeps "nothing obsolete" distinct from the null sent
  // when no comparison was possible.
  KedStrings *list = new KedStrings;
  for (const KePath &p : obsolete)
    list->add(p.str());
  project->onObsoleteFiles(list);
}
