/*
 * Builds candidate paths in the caller's buffer; snprintf returns the length without the
 * terminator, so a length equal to the buffer size already counts as too long.
 */
#include "prog/engine/ioSys/fileNameExpand.h"

#include <stdio.h>

#include "prog/engine/coreUtil/strUtil.h"

bool is_absolute_file_name(const char *name)
{
  if (!name)
    return false;
  return (name[0] == '\\' && name[1] == '\\') || name[0] == '/' || has_prefix(name, ASSET_NAME_PREFIX);
}

bool make_base_path_candidate(char *buf, int size, const char *base, const char *mnt_folder, const char *rest, CandidateNorm norm)
{
  if (!*base && !*mnt_folder)
  {
    int len = snprintf(buf, size_t(size), "%s", rest);
    return len >= 0 && len < size;
  }
  int len = snprintf(buf, size_t(size), "%s%s%s", base, mnt_folder, rest);
  if (len < 0 || len >= size)
    return false;
  // Simplifying the whole text may rewrite the base too; with base "../d/", AFTER_BASE starts at
  // index 5 and leaves it alone.
  if (norm == CandidateNorm::WHOLE)
    simplify_file_path(buf);
  else if (norm == CandidateNorm::AFTER_BASE)
    simplify_file_path(buf + strlen(base));
  return true;
}

bool copy_normalized_path(char *buf, int size, const char *name)
{
  int len = snprintf(buf, size_t(size), "%s", name);
  if (len < 0 || len >= size)
    return false;
  simplify_file_path(buf);
  return true;
}
