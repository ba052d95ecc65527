#include "prog/engine/ioSys/fileResolve.h"

#include <string.h>
#include <sys/stat.h>

#include "prog/engine/ioSys/fileHooks.h"
#include "prog/engine/ioSys/fileNameExpand.h"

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

const char *found(const char *name)
{
  return strcmp(resolved, name) == 0 ? name : resolved;
}

const char *resolve(const char *name, bool want_folder)
{
  if (!name)
    return nullptr;
  if (is_absolute_file_name(name))
  {
    if (!copy_normalized_path(resolved, sizeof(resolved), name))
      return nullptr;
    return passes(resolved, want_folder) ? found(name) : nullptr;
  }
  bool ok = for_each_base_path_candidate(name, resolved, sizeof(resolved), CandidateNorm::WHOLE,
                                         [&](const char *candidate, const char *) { return passes(candidate, want_folder); });
  return ok ? found(name) : nullptr;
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
  return resolve(name, false);
}

const char *resolve_folder_path(const char *name)
{
  return resolve(name, true);
}

const char *resolve_file_path_with_vromfs(const char *name)
{
  return resolve(name, false);
}
