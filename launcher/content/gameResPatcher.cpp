/*
 * Brings the installed resource packs up to a new headers image, reusing bytes the old packs
 * already hold. The entry point loads both images, mounts one after the other to read the old and
 * new pack lists, then lets one Patcher run a pass over the GRP packs and another over the DxP
 * packs. A changed pack is built in a temporary file, header first, then data found by name in the
 * old list, and is moved into place when finished. The headers image is replaced last, so a run
 * after a cancelled one still compares against the old headers and skips the packs already
 * finished.
 */
#include "launcher/content/gameResPatcher.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "launcher/content/resPackInfo.h"
#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/fileOps.h"
#include "prog/engine/ioSys/fileStream.h"
#include "prog/engine/ioSys/streamCopy.h"
#include "prog/engine/ioSys/vromfsLoad.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
constexpr char TEMP_SUFFIX[] = ".1";
constexpr int COPY_BLOCK_SIZE = 32768;
// Keeps the buffer address non-null even when the image file is empty.
constexpr int MIN_IMAGE_BUFFER = 16;

enum Stage
{
  STAGE_START = 0,
  STAGE_GRP = 1,
  STAGE_DXP = 2,
  STAGE_FINISH = 3,
};

// A packed image on the default heap, freed when the holder goes.
struct ImageHolder
{
  VromfsImage *img = nullptr;
  explicit ImageHolder(VromfsImage *i) : img(i) {}
  ~ImageHolder() { reset(); }
  void reset()
  {
    if (img)
      default_heap()->free(img);
    img = nullptr;
  }
  ImageHolder(const ImageHolder &) = delete;
  ImageHolder &operator=(const ImageHolder &) = delete;
};

// Mounts an image after those already mounted for one scope: a stream error while the
// lists load must not leave a freed image in the process-wide table.
class ScopedMount
{
public:
  ScopedMount(VromfsImage *image, const std::string &mount_point) : img(image), path(mount_point.begin(), mount_point.end())
  {
    path.push_back('\0');
    add_vromfs(img, false, path.data()); // the table keeps the pointer to the text
  }
  // The body runs before the members are destroyed, so the table drops the image while the path
  // text it points to still exists.
  ~ScopedMount() { remove_vromfs(img); }
  ScopedMount(const ScopedMount &) = delete;
  ScopedMount &operator=(const ScopedMount &) = delete;

private:
  // Not owned: the ImageHolder that outlives the mount frees it.
  VromfsImage *img;
  std::vector<char> path;
};

// Result of a lookup by name. A pack of -1 means no old pack has the name; a pack with match false
// means the name was found but its data cannot be reused.
struct Match
{
  bool match = false;
  int pack = -1;
  int index = -1;
};

// The first hit by name decides, the pack's own old version before the others in list order. If
// that version holds the entry with 41 bytes and the new one has 40, the result is no match, even
// when another pack has a 40-byte entry of that name.
Match compareResPack(ResPackList &old_packs, int old_index, const char *name, int32_t size)
{
  if (old_index >= 0)
  {
    int e = old_packs[old_index]->findEntry(name);
    if (e >= 0)
      return {old_packs[old_index]->entrySizes[e] == size, old_index, e};
  }
  for (int k = 0; k < int(old_packs.size()); k++)
  {
    if (k == old_index)
      continue;
    int e = old_packs[k]->findEntry(name);
    if (e < 0)
      continue;
    logdbg("moved res: %s  sz=%d", name, size);
    return {old_packs[k]->entrySizes[e] == size, k, e};
  }
  logdbg("new res: %s  sz=%d", name, size);
  return {};
}

// Copied with memcpy because the field may lie at an address not aligned for its type; the value
// is read in the machine's byte order.
uint32_t header_u32(const uint8_t *h, int at)
{
  uint32_t v;
  memcpy(&v, h + at, 4);
  return v;
}
uint16_t header_u16(const uint8_t *h, int at)
{
  uint16_t v;
  memcpy(&v, h + at, 2);
  return v;
}

// The fields of a texture header that say its data layout is unchanged.
bool same_texture_layout(const uint8_t *a, const uint8_t *b)
{
  // Only bytes 4 to 7 and 12 to 15 have to agree; a difference elsewhere in the header does not
  // prevent reuse.
  return header_u32(a, 4) == header_u32(b, 4) && header_u16(a, 12) == header_u16(b, 12) && header_u16(a, 14) == header_u16(b, 14);
}

// Searches in the same order as compareResPack, but decides by header fields. The size goes to the
// log only, so a match may have a different data size and the caller has to deal with that.
Match compareTexPack(const ResPackList &old_packs, int old_index, const char *base_name, const uint8_t *tex_header, int32_t size)
{
  Match hit;
  if (old_index >= 0)
  {
    int t = old_packs[old_index]->findTexture(base_name);
    if (t >= 0)
      hit = {false, old_index, t};
  }
  // Does nothing when the pack's own old version had the name, and stops at the first other pack
  // that has it.
  for (int k = 0; hit.pack < 0 && k < int(old_packs.size()); k++)
  {
    if (k == old_index)
      continue;
    int t = old_packs[k]->findTexture(base_name);
    if (t < 0)
      continue;
    logdbg("moved tex: %s  sz=%d", base_name, size);
    hit = {false, k, t};
  }
  if (hit.pack < 0)
  {
    logdbg("new tex: %s  sz=%d", base_name, size);
    return hit;
  }
  hit.match = same_texture_layout(old_packs[hit.pack]->textureHeader(hit.index), tex_header);
  return hit;
}

int percent(int64_t part, int64_t total)
{
  // Rounds down, so 999 of 1000 gives 99; an empty total counts as fully reused.
  return total ? int(part * 100 / total) : 100;
}

// Byte counts of one pass. Packs taken whole go to identical, headers and copied data of rebuilt
// packs to reused; what remains of total is the amount to download.
struct PassCounts
{
  int64_t total = 0, reused = 0, identical = 0;
};

class Patcher
{
public:
  Patcher(IGameResPatchProgressBar *pb, bool dry, const char *cache) : progress(pb), dryRun(dry), cacheFolder(cache) {}

  // False when cancelled (the caller returns -1).
  bool runPass(ResPackList &new_packs, const std::vector<std::string> &dests, ResPackList &old_packs, PassCounts &counts)
  {
    // A slot stays null until its old pack is first read. Indices must match old_packs throughout
    // the pass, which is why patchPack erases from both together.
    streams.clear();
    streams.resize(old_packs.size());
    // Progress starts again for each pass: with 1500 of 4000 bytes done, report() sends 375.
    done = 0;
    passTotal = 0;
    for (const auto &p : new_packs)
      passTotal += p->packSize;
    for (size_t n = 0; n < new_packs.size(); n++)
      if (!patchPack(*new_packs[n], dests[n], old_packs, counts))
      {
        cancel();
        return false;
      }
    streams.clear();
    return true;
  }

private:
  void report()
  {
    if (progress && passTotal > 0)
      progress->progress(int(done * 1000 / passTotal));
  }
  bool cancelled() { return progress && progress->cancelled(); }

  // Whether the pack on disk already begins with the new header bytes.
  bool isIdentical(const ResPackInfo &n)
  {
    // Only the header is read, however large the pack. A pack rebuilt by an earlier run therefore
    // passes too, whether or not its zero areas have been filled since.
    FullFileLoadCB f(n.path.c_str());
    if (!f.fileHandle)
      return false;
    std::vector<uint8_t> have(n.headerBytes.size());
    size_t got = 0;
    // A single read may return less than asked, so reading goes on until the header is complete or
    // the file ends.
    while (got < have.size())
    {
      int r = f.readSome(have.data() + got, int(std::min<size_t>(have.size() - got, INT32_MAX)));
      if (r <= 0)
        break;
      got += size_t(r);
    }
    if (got < have.size())
    {
      logdbg("damaged %s", n.path.c_str());
      return false;
    }
    return memcmp(have.data(), n.headerBytes.data(), have.size()) == 0;
  }

  // Opens an old pack on first use and keeps it open for later entries. Null means it cannot be
  // opened, in which case the entry stays zero; the slot stays empty, so the next request tries
  // again. The streams vector owns the result.
  FullFileLoadCB *oldStream(const ResPackList &old_packs, int k)
  {
    if (!streams[k])
    {
      auto s = std::make_unique<FullFileLoadCB>(old_packs[k]->path.c_str());
      if (!s->fileHandle)
        return nullptr;
      streams[k] = std::move(s);
    }
    return streams[k].get();
  }

  // Copies n bytes at the streams' positions, leaving both after what was copied; false at
  // the first short read or write. Between two disk files the kernel copies the bytes
  // without passing them through this process; elsewhere, or where the file system
  // declines, they go through the one copy buffer.
  bool copy(FullFileLoadCB &src, FullFileSaveCB &dst, int64_t n)
  {
    // A negative descriptor marks a stream with no disk file behind it, such as a pack served from
    // a mounted image.
    const int in = file_disk_fd(src.fileHandle), out = file_disk_fd(dst.fileHandle);
    if (in >= 0 && out >= 0 && n > 0)
    {
      dst.flush(); // what the stream still buffers lies before the copied range
      // With explicit positions the kernel leaves the descriptors' own offsets alone, so the
      // buffer fallback can start from the unchanged streams and the streams must be moved by hand
      // at the end.
      loff_t inPos = src.tell(), outPos = dst.tell();
      int64_t left = n;
      while (left > 0)
      {
        const ssize_t r = copy_file_range(in, &inPos, out, &outPos, size_t(left), 0);
        // Falls back only while nothing has been copied; an error after partial progress ends the
        // copy as a failure.
        if (r < 0 && left == n && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
          return copyThroughBuffer(src, dst, n);
        // Zero means the source ended early, which also counts as failure because bytes are still
        // left.
        if (r <= 0)
          break;
        left -= r;
      }
      src.seekTo(int(inPos));
      dst.seekTo(int(outPos));
      return left == 0;
    }
    return copyThroughBuffer(src, dst, n);
  }

  bool copyThroughBuffer(IGenLoad &src, IGenSave &dst, int64_t n)
  {
    buffer.resize(COPY_BLOCK_SIZE);
    while (n > 0)
    {
      // 70000 bytes go as 32768, 32768 and 4464.
      int chunk = int(std::min<int64_t>(n, COPY_BLOCK_SIZE));
      int r = src.readSome(buffer.data(), chunk);
      if (r != chunk)
        return false;
      if (dst.writeSome(buffer.data(), chunk) != chunk)
        return false;
      n -= chunk;
    }
    return true;
  }

  // The temporary file lies beside the installed pack, not beside the destination, even with a
  // cache folder.
  bool createTemp(const ResPackInfo &n)
  {
    tempPath = n.path + TEMP_SUFFIX;
    temp = std::make_unique<FullFileSaveCB>(tempPath.c_str());
    if (!temp->fileHandle)
    {
      logerr("failed to create temp: %s", tempPath.c_str());
      // A null temp tells cancel() that there is no file of this run to remove.
      temp.reset();
      return false;
    }
    // One write at the end gives the file its length; what is never copied reads as zero.
    if (n.packSize >= 4)
    {
      temp->seekTo(n.packSize - 4);
      const uint8_t zeros[4] = {};
      temp->write(zeros, 4);
    }
    // Written after the zero tail, so a header that reaches into the last four bytes is not
    // overwritten.
    temp->seekTo(0);
    temp->write(n.headerBytes.data(), int(n.headerBytes.size()));
    return true;
  }

  // Moves the finished temporary file over the destination in one step, so the pack is
  // either the old or the new one; when that fails the rebuilt bytes stay in the
  // temporary file.
  void finishTemp(const ResPackInfo &n, const std::string &dest)
  {
    // Closing first gets the buffered bytes into the file before it appears under its final name.
    temp->close();
    temp.reset();
    if (rename(tempPath.c_str(), dest.c_str()) != 0)
    {
      logerr("failed to move %s to %s; the rebuilt pack stays in %s", tempPath.c_str(), dest.c_str(), tempPath.c_str());
      return;
    }
    // With a cache folder the destination is elsewhere and the superseded installed pack goes, but
    // only after the move succeeded. Without one, this path is the destination itself and removing
    // it would delete the new pack.
    if (cacheFolder && *cacheFolder)
      remove_file(n.path.c_str());
  }

  // Entries without a match need no work, because createTemp left their area zero. On cancellation
  // the flag makes patchPack stop before the move, and runPass then discards the temporary file.
  void copyGrpEntries(ResPackInfo &n, ResPackList &old_packs, int old_index, PassCounts &counts, bool &cancel_seen)
  {
    for (uint32_t i = 0; i < n.entryCount; i++)
    {
      if (cancelled())
      {
        cancel_seen = true;
        return;
      }
      const int32_t size = n.entrySizes[i];
      Match m = compareResPack(old_packs, old_index, n.entryName(i), size);
      if (m.match)
      {
        FullFileLoadCB *src = oldStream(old_packs, m.pack);
        if (!src)
          continue;
        // A dry run counts what a copy would reuse, but still opens the old pack, so one missing
        // on disk counts for nothing here as well.
        if (dryRun)
          counts.reused += size;
        else
        {
          src->seekTo(int(old_packs[m.pack]->entryOffset(m.index)));
          temp->seekTo(int(n.entryOffset(i)));
          if (copy(*src, *temp, size))
            counts.reused += size;
        }
      }
      // Unmatched entries count as well: progress follows the bytes considered, not those copied.
      done += size;
      report();
    }
  }

  void copyDxpTextures(ResPackInfo &n, ResPackList &old_packs, int old_index, PassCounts &counts, bool &cancel_seen)
  {
    std::string base;
    for (uint32_t t = 0; t < n.textureCount(); t++)
    {
      if (cancelled())
      {
        cancel_seen = true;
        return;
      }
      // Only the base name matters: the sampling codes after '?' do not change the data.
      const char *name = n.textureName(t);
      // For example "y?codes" is looked up as "y".
      base.assign(name, strcspn(name, "?"));
      const int64_t ofs = n.textureOffset(t);
      // A negative size is treated as an empty texture.
      const int64_t size = std::max<int32_t>(n.textureSize(t), 0);
      // Fills up to the next multiple of 8, except after the last texture. With offset 100 and
      // size 30 the data ends at 130 and the padding is 6; an end at 136 needs none.
      const int64_t padding = t + 1 == n.textureCount() ? 0 : (8 - (ofs + size) % 8) % 8;
      Match m = compareTexPack(old_packs, old_index, base.c_str(), n.textureHeader(t), int32_t(size));
      if (m.match)
      {
        FullFileLoadCB *src = oldStream(old_packs, m.pack);
        if (!src)
          continue;
        if (dryRun)
          counts.reused += size + padding;
        else
        {
          const ResPackInfo &o = *old_packs[m.pack];
          const int64_t oldSize = std::max<int32_t>(o.textureSize(m.index), 0);
          // Matching layouts may still differ in size, so only the shared length is copied and the
          // rest is zeroed. A last texture grown from 100 to 120 bytes gets 100 copied and 20
          // zero; one shrunk from 120 to 100 gets 100 copied.
          const int64_t common = std::min(oldSize, size);
          src->seekTo(int(o.textureOffset(m.index)));
          temp->seekTo(int(ofs));
          if (copy(*src, *temp, common))
          {
            write_zeros(*temp, int(oldSize >= size ? padding : size + padding - oldSize));
            counts.reused += size + padding;
          }
          else
          {
            // Half a texture is worse than none: the download fills a zero area.
            int at = temp->tell();
            temp->seekTo(int(ofs));
            // Clears the whole shared range, however much of it the failed copy had written.
            write_zeros(*temp, int(common));
            temp->seekTo(at);
          }
        }
      }
      done += size + padding;
      report();
    }
  }

  // False when cancelled.
  bool patchPack(ResPackInfo &n, const std::string &dest, ResPackList &old_packs, PassCounts &counts)
  {
    if (cancelled())
      return false;
    // An identical pack stays in the old list, so later packs can still copy from it.
    if (isIdentical(n))
    {
      logdbg("skipping identical %s", n.path.c_str());
      // Drops a temporary file left by an earlier run; this happens in a dry run too.
      remove_file((n.path + TEMP_SUFFIX).c_str());
      counts.identical += n.packSize;
      counts.total += n.packSize;
      done += n.packSize;
      report();
      return true;
    }
    // Paths are compared without regard to case; -1 means the pack has no old version, and its
    // entries are then searched in the whole old list.
    int oldIndex = -1;
    for (int k = 0; k < int(old_packs.size()) && oldIndex < 0; k++)
      if (str_icmp(old_packs[k]->path.c_str(), n.path.c_str()) == 0)
        oldIndex = k;

    // A pack whose temporary file cannot be created is skipped and counted as not reused, while
    // the run goes on. Its old version stays in the list and can still serve other packs.
    if (!dryRun && !createTemp(n))
    {
      counts.total += n.packSize;
      return true;
    }
    // The header comes from the new image, so it never has to be downloaded.
    counts.reused += int64_t(n.headerBytes.size());
    done += int64_t(n.headerBytes.size());

    bool cancelSeen = false;
    if (n.kind == ResPackInfo::GRP)
      copyGrpEntries(n, old_packs, oldIndex, counts, cancelSeen);
    else
      copyDxpTextures(n, old_packs, oldIndex, counts, cancelSeen);
    if (cancelSeen)
      return false;

    // The old offsets no longer describe the file once it is replaced, so this pack stops serving
    // as a source and its stream closes before the move. Data moved out of it is therefore reused
    // only by packs that come earlier in the new list. A dry run erases it as well, to arrive at
    // the same figures.
    if (oldIndex >= 0)
    {
      old_packs.erase(old_packs.begin() + oldIndex);
      streams.erase(streams.begin() + oldIndex);
    }
    if (!dryRun)
      finishTemp(n, dest);
    counts.total += n.packSize;
    return true;
  }

  // Only the pack in progress is discarded. Those already moved into place stay new, and temp is
  // null between packs.
  void cancel()
  {
    if (!dryRun && temp)
    {
      temp->close();
      temp.reset();
      remove_file(tempPath.c_str());
    }
    streams.clear();
  }

  IGameResPatchProgressBar *progress;
  const bool dryRun;
  // The caller's pointer, which must outlive the patcher; null or empty means packs are rebuilt in
  // place.
  const char *cacheFolder;
  std::vector<std::unique_ptr<FullFileLoadCB>> streams; // parallel to the old list of the pass
  std::vector<uint8_t> buffer;
  std::unique_ptr<FullFileSaveCB> temp;
  std::string tempPath;
  int64_t done = 0, passTotal = 0;
};

// A null part counts as empty, but the slash is added regardless.
std::string join(const char *a, const char *b)
{
  return std::string(a ? a : "") + "/" + (b ? b : "");
}

// Writes the image beside its final name and moves it over the installed one, so that
// an interrupted write leaves the previous image in place.
bool install_image(const std::string &path, const void *image, int size)
{
  std::string tmp = path + TEMP_SUFFIX;
  {
    // The inner scope ends the stream before the rename, so only a closed file takes the final
    // name.
    FullFileSaveCB out(tmp.c_str());
    if (!out.fileHandle)
    {
      logerr("failed to create temp: %s", tmp.c_str());
      return false;
    }
    out.write(image, size);
    out.close();
  }
  if (rename(tmp.c_str(), path.c_str()) != 0)
  {
    logerr("failed to move %s to %s", tmp.c_str(), path.c_str());
    return false;
  }
  return true;
}
} // namespace

int patch_update_game_resources(const char *root_folder, const char *cache_folder, const void *new_image, int new_image_size,
                                const char *mount, IGameResPatchProgressBar *progress, bool dry_run,
                                const char *headers_image_name, const char *pack_list_name)
{
  if (progress)
    progress->stage(STAGE_START);
  logdbg("patch_update_game_resources%s\n    root=<%s>\n    cache=<%s>\n    new_vfomfs_sz=%d\n    mount=<%s>\n"
         "    cache_fn=<%s> res_list_fn=<%s>\n",
         dry_run ? " [DRY RUN]" : "", root_folder, cache_folder, new_image_size, mount, headers_image_name, pack_list_name);

  // An image that fails its check ends the run before anything on disk has changed.
  ImageHolder newImage(load_vromfs_from_memory_checked(new_image, new_image_size, default_heap()));
  if (!newImage.img)
  {
    logerr("failed to load new VROMFS ptr=%p sz=%d", new_image, new_image_size);
    return -1;
  }
  const std::string mountFolder = join(root_folder, mount);
  const std::string imagePath = join(mountFolder.c_str(), headers_image_name);
  ImageHolder oldImage(load_vromfs_dump(imagePath.c_str(), default_heap(), nullptr));
  if (!oldImage.img)
  {
    logwarn("failed to load old VROMFS %s", imagePath.c_str());
    return 0;
  }

  const bool inRoot = strcmp(mount, ".") == 0;
  const bool hasCache = cache_folder && *cache_folder;
  const std::string packFolder = mountFolder;
  const std::string destFolder = hasCache ? join(cache_folder, mount) : mountFolder;
  // Both loads below open this same path; which image is mounted around the call tells old from
  // new.
  const std::string listPath = join(mountFolder.c_str(), pack_list_name);
  // Entries of the "res" image already begin with "res/", so it is mounted one level up. With root
  // "game", mount "res" gives "game/", "data" gives "game/data/" and "." gives "game/./".
  const std::string mountPoint = strcmp(mount, "res") == 0 ? std::string(root_folder) + "/" : mountFolder + "/";

  ResPackList oldGrp, oldDxp, newGrp, newDxp;
  std::vector<std::string> grpDest, dxpDest;
  {
    // The scope unmounts the old image before the new one is mounted, so the two lists are not
    // read through each other's files.
    ScopedMount mounted(oldImage.img, mountPoint);
    if (!loadResPackList(listPath.c_str(), inRoot ? nullptr : packFolder.c_str(), nullptr, oldGrp, oldDxp, nullptr, nullptr,
                         false, progress, true))
    {
      logerr("can't load old packs");
      return -1;
    }
  }
  {
    ScopedMount mounted(newImage.img, mountPoint);
    if (!loadResPackList(listPath.c_str(), inRoot ? nullptr : packFolder.c_str(), destFolder.c_str(), newGrp, newDxp, &grpDest,
                         &dxpDest, true, progress, false))
    {
      logerr("can't load new pack headers");
      return -1;
    }
  }
  // Both mounts have ended, so the table no longer refers to the images; from here on the passes
  // rely on the pack lists alone.
  newImage.reset();
  oldImage.reset();

  Patcher patcher(progress, dry_run, cache_folder);
  PassCounts grp, dxp;
  if (progress)
    progress->stage(STAGE_GRP);
  if (!patcher.runPass(newGrp, grpDest, oldGrp, grp))
    return -1;
  if (progress)
    progress->stage(STAGE_DXP);
  // Cancelling here leaves the GRP packs of the first pass rebuilt.
  if (!patcher.runPass(newDxp, dxpDest, oldDxp, dxp))
    return -1;

  if (progress)
    progress->stage(STAGE_FINISH);
  if (!dry_run && !install_image(imagePath, new_image, new_image_size))
    return -1;

  // With a total of 1000, 300 reused and 500 identical, 200 bytes remain to download.
  const int64_t grpDownload = grp.total - grp.reused - grp.identical;
  const int64_t dxpDownload = dxp.total - dxp.reused - dxp.identical;
  const int64_t allTotal = grp.total + dxp.total;
  // Weighted by bytes, not averaged over the passes: 50 of 100 in GRP and 900 of 900 in DxP give
  // 95, not 75.
  const int overall = percent(grp.reused + grp.identical + dxp.reused + dxp.identical, allTotal);
  logdbg("patch_update_game_resources results:\n    GRP (total/reused/ident)  %11lld / %11lld / %11lld\n"
         "    DxP (total/reused/ident)  %11lld / %11lld / %11lld\n    Reuse    (GRP/DxP/total)  %3lld%% / %3lld%% / %3lld%%\n"
         "    Download (GRP+DxP=total)  %11lld + %11lld = %11lld\n    %s\n",
         (long long)grp.total, (long long)grp.reused, (long long)grp.identical, (long long)dxp.total, (long long)dxp.reused,
         (long long)dxp.identical, (long long)percent(grp.reused + grp.identical, grp.total),
         (long long)percent(dxp.reused + dxp.identical, dxp.total), (long long)overall, (long long)grpDownload,
         (long long)dxpDownload, (long long)(grpDownload + dxpDownload), dry_run ? "NO DATA CHANGED" : "FILES UPDATED");
  return overall;
}

int patchGameResourcesFromFile(const char *root_folder, const char *new_image_path, const char *mount,
                               IGameResPatchProgressBar *progress, bool dry_run, const char *headers_image_name,
                               const char *pack_list_name)
{
  FileHandle fh = file_open(new_image_path, VF_READ);
  const int64_t len = fh ? file_length(fh) : -1;
  logdbg("new_vromfs_fn=%s handle=%d  sz=%d\n", new_image_path, int(intptr_t(fh)), int(len));
  if (!fh)
    return -1;
  // Checked before the buffer is allocated, so an oversized file costs no memory; exactly the
  // limit is accepted.
  if (len < 0 || len > GRP_HEADERS_IMAGE_MAX_SIZE)
  {
    file_close(fh);
    return -1;
  }
  std::vector<uint8_t> image(std::max<int64_t>(len, MIN_IMAGE_BUFFER));
  const int got = file_read(fh, image.data(), int(len));
  file_close(fh);
  // A short read is refused here rather than passing a partly filled buffer on as an image.
  if (got != len)
    return -1;
  return patch_update_game_resources(root_folder, nullptr, image.data(), int(len), mount, progress, dry_run, headers_image_name,
                                     pack_list_name);
}
