#include "prog/engine/ioSys/vromfsImage.h"

namespace
{
// Byte-wise order of a stored name against the key (len bytes); a missing name sorts first.
int compare_name(const char *stored, const char *key, size_t len)
{
  if (!stored)
    return len ? -1 : 0;
  int c = strncmp(stored, key, len);
  if (c != 0)
    return c;
  return stored[len] != '\0' ? 1 : 0;
}
} // namespace

int64_t VromfsImage::findName(const char *name, size_t len) const
{
  if (dir.nameCount == 0 || !name)
    return -1;
  const char *const *names = dir.names;
  int64_t lo = 0, hi = int64_t(dir.nameCount) - 1;
  int c = compare_name(names[lo], name, len);
  if (c == 0)
    return lo;
  if (c > 0)
    return -1;
  c = compare_name(names[hi], name, len);
  if (c == 0)
    return hi;
  if (c < 0)
    return -1;
  // names[lo] < key < names[hi]
  while (hi - lo > 1)
  {
    int64_t mid = lo + (hi - lo) / 2;
    c = compare_name(names[mid], name, len);
    if (c == 0)
      return mid;
    if (c < 0)
      lo = mid;
    else
      hi = mid;
  }
  return -1;
}
