#include "prog/engine/ioSys/fileResolve.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/ioSys/fileNameExpand.h"
#include "prog/engine/ioSys/vromfsMount.h"

namespace
{
constexpr int RESOLVE_BUF = 512;

thread_local char resolved[RESOLVE_BUF];

bool is_disk_folder(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool passes(const char *path, bool want_folder)
{
  return want_folder ? is_disk_folder(path) : is_readable_disk_file(path);
}

// Whether a mounted image holds the complete path; the lookup's hold is released.
bool in_image(const char *path)
{
  VromfsImage *img = nullptr;
  if (!vromfs_lookup_path(path, &img).data)
    return false;
  vromfs_read_unlock();
  return true;
}

// Whether an image holds the name under some base path (image-prefix flags are not
// consulted), leaving the path that did in the result buffer.
bool find_in_images(const char *name)
{
  bool anyEmptyBase = false;
  bool hit = for_each_base_path_candidate(name, resolved, sizeof(resolved), CandidateNorm::WHOLE,
                                          [&](const char *candidate, const char *base)
                                          {
                                            anyEmptyBase = anyEmptyBase || !*base;
                                            return in_image(candidate);
                                          });
  if (hit || anyEmptyBase)
    return hit;
  const char *folder = "";
  const char *rest = resolve_named_mount_in_path(name, folder);
  return make_base_path_candidate(resolved, sizeof(resolved), "", folder, rest, CandidateNorm::NONE) &&
         (simplify_file_path(resolved), in_image(resolved));
}

// name is the caller's argument, text what was resolved (a copy when name lies in the
// result buffer, which then holds the answer itself).
const char *found(const char *name, const char *text)
{
  return text == name && strcmp(resolved, text) == 0 ? name : resolved;
}

bool is_in_result_buffer(const char *name)
{
  uintptr_t p = uintptr_t(name), start = uintptr_t(resolved);
  return p >= start && p < start + sizeof(resolved);
}

const char *resolve(const char *name, bool want_folder, bool accept_images)
{
  if (!name)
    return nullptr;
  // The thread's previous result handed back as the name would be overwritten while the
  // candidates are formed from it.
  char own[RESOLVE_BUF];
  const char *text = name;
  if (is_in_result_buffer(name))
  {
    snprintf(own, sizeof(own), "%s", name);
    text = own;
  }
  if (is_absolute_file_name(text))
  {
    if (!copy_normalized_path(resolved, sizeof(resolved), text))
      return nullptr;
    if (!want_folder && accept_images && in_image(resolved))
      return found(name, text);
    return passes(resolved, want_folder) ? found(name, text) : nullptr;
  }
  if (accept_images && !want_folder && find_in_images(text))
    return found(name, text);
  bool ok = for_each_base_path_candidate(text, resolved, sizeof(resolved), CandidateNorm::WHOLE,
                                         [&](const char *candidate, const char *) { return passes(candidate, want_folder); });
  return ok ? found(name, text) : nullptr;
}
} // namespace

bool is_readable_disk_file(const char *path)
{
  if (file_open_allowed_hook && !file_open_allowed_hook(path))
    return false;
  if (has_prefix(path, ASSET_NAME_PREFIX))
    return false;
  struct stat st;
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH));
}

const char *resolve_file_path(const char *name)
{
  return resolve(name, false, false);
}

const char *resolve_folder_path(const char *name)
{
  return resolve(name, true, false);
}

const char *resolve_file_path_with_vromfs(const char *name)
{
  return resolve(name, false, true);
}
