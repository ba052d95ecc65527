/*
 * Stores copies of strings behind a growing pointer array; the array belongs to the list's
 * allocator and the strings to the default heap, so each must be freed where it came from.
 */
#include "prog/engine/ioSys/fileNameList.h"

#include <string.h>

#include <algorithm>

namespace
{
constexpr uint32_t FIRST_CAPACITY = 2;
constexpr uint32_t DOUBLING_LIMIT = 512;

// Capacities run 2, 4, 8 up to 512, then grow by half: 512 becomes 768.
uint32_t next_capacity(uint32_t cap)
{
  if (cap == 0)
    return FIRST_CAPACITY;
  if (cap < DOUBLING_LIMIT)
    return cap * 2;
  return cap + cap / 2;
}
} // namespace

FileNameList::~FileNameList()
{
  clear();
  if (items)
    allocator->free(items);
}

void FileNameList::push(const char *text, uint32_t len)
{
  if (count == capacity)
  {
    capacity = next_capacity(capacity);
    items = static_cast<char **>(allocator->realloc(items, sizeof(char *) * capacity));
  }
  char *copy = static_cast<char *>(default_heap()->alloc(len + 1));
  memcpy(copy, text, len);
  copy[len] = '\0';
  items[count++] = copy;
}

void FileNameList::push(const char *text)
{
  push(text, uint32_t(strlen(text)));
}

void FileNameList::truncate(uint32_t from)
{
  for (uint32_t i = from; i < count; i++)
    default_heap()->free(items[i]);
  if (from < count)
    count = from;
}

void FileNameList::sortUnique()
{
  std::sort(items, items + count, [](const char *a, const char *b) { return strcmp(a, b) < 0; });
  // Sorting has put equal strings side by side, so comparing with the last kept one is enough;
  // "b", "a", "a" ends as "a", "b" with one copy freed.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; i++)
  {
    if (kept > 0 && strcmp(items[kept - 1], items[i]) == 0)
    {
      default_heap()->free(items[i]);
      continue;
    }
    items[kept++] = items[i];
  }
  count = kept;
}
