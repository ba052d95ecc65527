/*
 * Splits path text into folder, file name and extension. The lookups of extension and file name
 * return pointers into the caller's string, while the other two functions copy the path into dest,
 * normalise it there and cut it by writing a terminator.
 */
#include "prog/engine/ioSys/filePathUtil.h"

#include <string.h>

#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/fileNameExpand.h"

namespace
{
const char *last_component(const char *path)
{
  // Cutting at the last '\' and then at the last '/' of the rest leaves the text after whichever
  // comes later: "a\b/c\d.e" gives "d.e".
  const char *bs = strrchr(path, '\\');
  const char *rest = bs ? bs + 1 : path;
  const char *slash = strrchr(rest, '/');
  return slash ? slash + 1 : rest;
}
} // namespace

const char *path_find_ext(const char *path)
{
  if (!path || !*path)
    return nullptr;
  return strrchr(last_component(path), '.');
}

char *path_get_folder(char *dest, const char *path)
{
  if (!path || has_prefix(path, B64_NAME_PREFIX))
  {
    dest[0] = '\0';
    return dest;
  }
  if (dest != path)
    memmove(dest, path, strlen(path) + 1);
  // Normalising first lets the search below look for '/' alone: "x\y\z.txt" ends as "x/y/".
  simplify_file_path(dest);
  if (char *slash = strrchr(dest, '/'))
    slash[1] = '\0';
  else if (char *colon = strchr(dest, ':'))
    colon[1] = '\0';
  else
    dest[0] = '\0';
  return dest;
}

const char *path_get_file_name(const char *path)
{
  if (!path || !*path)
    return path;
  return last_component(path);
}

const char *path_get_file_name_no_ext(char *dest, int size, const char *path)
{
  if (!path || size <= 0)
    return nullptr;
  if (!*path)
    return path;
  // The cut to size - 1 precedes the extension search, so "abcdefg.h" with size 5 becomes "abcd"
  // and has no dot left to remove.
  size_t len = strnlen(path, size_t(size - 1));
  memcpy(dest, path, len);
  dest[len] = '\0';
  simplify_file_path(dest);
  char *name = const_cast<char *>(last_component(dest));
  if (char *dot = strrchr(name, '.'))
    *dot = '\0';
  return name;
}
