// How a file name becomes candidate paths: absolute names are used as given, "%mount/"
// names and relative names are tried under each base path in order.
#pragma once

#include <string.h>

#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/namedMount.h"

// Path buffers hold 515 characters and the terminator.
inline constexpr int FILE_PATH_MAX_LEN = 515;
inline constexpr int FILE_PATH_BUF = FILE_PATH_MAX_LEN + 1;

inline constexpr const char B64_NAME_PREFIX[] = "b64://";
inline constexpr const char ASSET_NAME_PREFIX[] = "asset://";

inline bool has_prefix(const char *s, const char *prefix)
{
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Begins with "\\", '/' (so also "//") or "asset://".
bool is_absolute_file_name(const char *name);

// Which part of a candidate simplify_file_path cleans up.
enum class CandidateNorm
{
  WHOLE,      // base + folder + rest
  AFTER_BASE, // folder + rest; the base path is kept as written
  NONE,
};

// Forms base + mnt_folder + rest into buf (size bytes), or the bare rest, unchanged, when
// base and folder are both empty. A text that does not fit gives false: a path cut short
// names another file, so it is never used.
bool make_base_path_candidate(char *buf, int size, const char *base, const char *mnt_folder, const char *rest,
                              CandidateNorm norm);

// Copies name into buf (size bytes) and simplifies it; false when it does not fit.
bool copy_normalized_path(char *buf, int size, const char *name);

// Calls try_candidate(path, base) for each listed base path, up to the first empty slot,
// until it returns true; the result is whether one did. The named mount of name is
// resolved once, before the walk.
template <typename F>
bool for_each_base_path_candidate(const char *name, char *buf, int size, CandidateNorm norm, F &&try_candidate)
{
  const char *folder = "";
  const char *rest = resolve_named_mount_in_path(name, folder);
  for (int i = 0; i < MAX_BASE_PATHS; i++)
  {
    const char *base = get_base_path(i);
    if (!base)
      return false;
    if (!make_base_path_candidate(buf, size, base, folder, rest, norm))
      continue;
    if (try_candidate(buf, base))
      return true;
  }
  return false;
}
