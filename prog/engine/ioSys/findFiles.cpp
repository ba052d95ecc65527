/*
 * Collects file names from mounted packed images and from disk into a caller's list. A folder
 * search first reduces the suffix to plain text and resolves a named mount, then walks the images
 * under their read lock, then the disk. Each source appends to the same list, and the gain is
 * measured against the count taken before the first one. Image searches lower-case the folder and
 * suffix, while disk searches use them as given. The results are sorted and made unique when both
 * sources were asked for.
 */
#include "prog/engine/ioSys/findFiles.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/dirFind.h"
#include "prog/engine/ioSys/namedMount.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/log/log.h"

namespace
{
// Longer folders and suffixes are cut to 515 characters by snprintf. Buffers that join two parts
// are twice this size.
constexpr int PATH_BUF_SIZE = 516;
// Images are listed before the disk; the order only matters when one source is searched.
constexpr bool SCAN_IMAGES_FIRST = true;
// Version-control folders are never entered.
constexpr const char *SKIPPED_FOLDERS[] = {"cvs", ".svn", ".git", ".", ".."};

// The length test comes first, so the pointer can't land before the start of a short name. An
// empty suffix compares zero bytes and so matches every name.
bool ends_with(const char *text, size_t len, const char *suffix, size_t suffix_len)
{
  return len >= suffix_len && memcmp(text + len - suffix_len, suffix, suffix_len) == 0;
}

// The suffix without its leading '*' ("*.blk" -> ".blk", "*" and "*.*" -> ""); false when
// wildcards remain.
bool plain_suffix(const char *suffix, char (&out)[PATH_BUF_SIZE])
{
  if (!suffix || strcmp(suffix, "*") == 0 || strcmp(suffix, "*.*") == 0)
  {
    out[0] = '\0';
    return true;
  }
  // Only a leading "*." loses its star, and only when no other wildcard follows. "*.blk" becomes
  // ".blk", while "*blk" and "*.b?k" keep their star and are refused by the next test.
  if (suffix[0] == '*' && suffix[1] == '.' && !strpbrk(suffix + 1, "*?"))
    suffix++;
  if (strpbrk(suffix, "*?"))
    return false;
  snprintf(out, sizeof(out), "%s", suffix);
  return true;
}

// Matches entries by text prefix: base, folder and a slash are joined, simplified and lower-cased,
// then compared with the full entry names. The suffix must already be lower case.
void scan_images_for_base(FileNameList &list, const char *base, const char *folder, const char *suffix, bool subdirs)
{
  char prefix[PATH_BUF_SIZE];
  snprintf(prefix, sizeof(prefix), "%s%s/", base, folder[0] ? folder : ".");
  simplify_file_path(prefix);
  str_lower_inplace(prefix);
  const size_t suffix_len = strlen(suffix);

  // The lock covers the whole walk because the image, its names and the mount path are used by
  // pointer. Leave the loops by continue or break only, as a return would skip the unlock.
  vromfs_read_lock();
  VromfsImage *img;
  const char *mount_path;
  int mount_len;
  for (int slot = 0; vromfs_get_mount(slot, &img, &mount_path, &mount_len); slot++)
  {
    const char *rel = prefix;
    if (mount_path && mount_len > 0)
    {
      // A prefix shorter than the mount path differs at its terminator, so the skip below can't
      // run past its end. With mount "res/", folder "res" leaves an empty rel that matches every
      // entry, and "other/" rules out the image.
      if (strncmp(prefix, mount_path, mount_len) != 0)
        continue;
      rel += mount_len;
    }
    const size_t rel_len = strlen(rel);
    for (uint64_t i = 0; i < img->dir.nameCount; i++)
    {
      const char *name = img->dir.names[i];
      if (!name || strncmp(name, rel, rel_len) != 0)
        continue;
      size_t len = strlen(name);
      // A slash after the folder part means the entry lies in a deeper folder.
      if (!subdirs && strchr(name + rel_len, '/'))
        continue;
      if (!ends_with(name, len, suffix, suffix_len))
        continue;
      if (mount_path && mount_len > 0)
      {
        char full[PATH_BUF_SIZE * 2];
        int n = snprintf(full, sizeof(full), "%s%s", mount_path, name);
        // snprintf returns the length it wanted, not the length it wrote, so a cut name must be
        // clamped to the buffer.
        list.push(full, uint32_t(n < int(sizeof(full)) ? n : int(sizeof(full)) - 1));
      }
      else
        list.push(name, uint32_t(len));
    }
  }
  vromfs_read_unlock();
}

// Searches the folder as given, then once more behind each base path that is flagged for images.
// The slots are read up to the first empty one.
void scan_images(FileNameList &list, const char *folder, const char *suffix, bool subdirs)
{
  char lower_suffix[PATH_BUF_SIZE];
  snprintf(lower_suffix, sizeof(lower_suffix), "%s", suffix);
  str_lower_inplace(lower_suffix);

  scan_images_for_base(list, "", folder, lower_suffix, subdirs);
  for (int slot = 0; slot < MAX_BASE_PATHS; slot++)
  {
    const char *base = get_base_path(slot);
    if (!base)
      break;
    // An empty base path would repeat the search made before the loop and list its entries twice.
    if (base[0] && base_path_image_flag(slot))
      scan_images_for_base(list, base, folder, lower_suffix, subdirs);
  }
}

// Compares whole names without regard to case: "CVS" and ".SVN" are skipped, "cvs2" is entered.
// Skipping "." and ".." keeps the recursion from looping.
bool skipped_folder(const char *name)
{
  for (const char *skip : SKIPPED_FOLDERS)
    if (str_icmp(name, skip) == 0)
      return true;
  return false;
}

// Names are built from the folder that was asked for, without the base path, so the same file
// under two base paths gives two equal strings.
void add_disk_file(FileNameList &list, const char *shown_folder, const char *name)
{
  char path[PATH_BUF_SIZE * 2];
  int n = snprintf(path, sizeof(path), "%s/%s", shown_folder, name);
  list.push(path, uint32_t(n < int(sizeof(path)) ? n : int(sizeof(path)) - 1));
}

// Lists the folder's files matching "*" + suffix through every base path, then scans its
// subfolders. With subfolders one walk of "folder/*" serves both (files first, subfolders
// after, each in directory order). Only names are needed, so the directory entry's type
// serves and no entry costs a status call unless its type is unknown.
void scan_disk(FileNameList &list, const char *folder, const char *suffix, bool subdirs)
{
  const char *shown_folder = folder[0] ? folder : ".";
  const char *sep = folder[0] ? "/" : "";
  char mask[PATH_BUF_SIZE];
  FileFindData fd;
  if (!subdirs)
  {
    snprintf(mask, sizeof(mask), "%s%s*%s", folder, sep, suffix);
    if (!dir_find_first(mask, DF_NAMES_ONLY, &fd))
      return;
    do
      add_disk_file(list, shown_folder, fd.name);
    while (dir_find_next(&fd));
    dir_find_close(&fd);
    return;
  }

  snprintf(mask, sizeof(mask), "%s%s*", folder, sep);
  if (!dir_find_first(mask, DF_INCLUDE_FOLDERS | DF_NAMES_ONLY, &fd))
    return;
  const size_t suffix_len = strlen(suffix);
  std::vector<std::string> subfolders;
  do
  {
    if (!(fd.attr & FFA_FOLDER))
    {
      if (ends_with(fd.name, strlen(fd.name), suffix, suffix_len))
        add_disk_file(list, shown_folder, fd.name);
      continue;
    }
    if (skipped_folder(fd.name))
      continue;
    // Subfolders are only noted here and entered after the search is closed, so the recursion
    // doesn't hold one open search per level.
    std::string sub = shown_folder;
    sub.append("/").append(fd.name);
    // A path of 516 characters or more is left out, together with everything below it.
    if (sub.size() < PATH_BUF_SIZE)
      subfolders.push_back(std::move(sub));
  } while (dir_find_next(&fd));
  dir_find_close(&fd);
  for (const std::string &sub : subfolders)
    scan_disk(list, sub.c_str(), suffix, subdirs);
}

// Named-mount resolution for a registered mount; anything else is used unchanged.
void resolve_folder(const char *folder, char (&out)[PATH_BUF_SIZE])
{
  if (folder[0] == '%' && is_named_mount_set_for_path(folder))
  {
    const char *mount_folder = "";
    const char *rest = resolve_named_mount_in_path(folder, mount_folder);
    snprintf(out, sizeof(out), "%s%s", mount_folder, rest);
    return;
  }
  snprintf(out, sizeof(out), "%s", folder);
}
} // namespace

int find_files_in_folder(FileNameList &list, const char *folder, const char *suffix, bool vromfs, bool realfs, bool subdirs)
{
  char plain[PATH_BUF_SIZE];
  // The refusal comes before either source is read, so the list is unchanged.
  if (!plain_suffix(suffix, plain))
  {
    logerr("%s: bad file_suffix_to_match=\"%s\", no wildcard matching allowed!", "find_files_in_folder", suffix);
    return 0;
  }
  char resolved[PATH_BUF_SIZE];
  resolve_folder(folder ? folder : "", resolved);

  const uint32_t before = list.count;
  if (vromfs && SCAN_IMAGES_FIRST)
    scan_images(list, resolved, plain, subdirs);
  if (realfs)
    scan_disk(list, resolved, plain, subdirs);
  if (vromfs && !SCAN_IMAGES_FIRST)
    scan_images(list, resolved, plain, subdirs);
  // This sorts the caller's earlier entries too. A list holding "a" twice that gains "b" ends with
  // two strings, the same count as before, so the result is 0. With one source, the order found
  // and the duplicates stay.
  if (vromfs && realfs)
    list.sortUnique();
  // Sorting may also drop duplicates the caller already had; the count never goes negative.
  return list.count > before ? int(list.count - before) : 0;
}

// The suffix is literal text here, so a '*' in it isn't a wildcard. A null or empty suffix matches
// every named entry, and an entry present in two images is listed twice.
int find_files_in_vromfs(FileNameList &list, const char *suffix)
{
  char text[PATH_BUF_SIZE];
  resolve_folder(suffix ? suffix : "", text);
  str_lower_inplace(text);
  const size_t suffix_len = strlen(text);

  const uint32_t before = list.count;
  vromfs_read_lock();
  VromfsImage *img;
  const char *mount_path;
  int mount_len;
  for (int slot = 0; vromfs_get_mount(slot, &img, &mount_path, &mount_len); slot++)
    for (uint64_t i = 0; i < img->dir.nameCount; i++)
    {
      const char *name = img->dir.names[i];
      if (!name || !ends_with(name, strlen(name), text, suffix_len))
        continue;
      if (!mount_path || mount_len == 0)
      {
        list.push(name);
        continue;
      }
      char full[PATH_BUF_SIZE * 2];
      int n = snprintf(full, sizeof(full), "%s%s", mount_path, name);
      list.push(full, uint32_t(n < int(sizeof(full)) ? n : int(sizeof(full)) - 1));
    }
  vromfs_read_unlock();
  return int(list.count - before);
}
