// A growable list of file-name strings that owns its strings (copies on the default heap);
// file searches append to it.
#pragma once

#include <stdint.h>

#include "prog/engine/memory/memAlloc.h"

struct FileNameList
{
  char **items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  IMemAlloc *allocator = default_heap(); // holds the pointer array

  FileNameList() = default;
  ~FileNameList();
  FileNameList(const FileNameList &) = delete;
  FileNameList &operator=(const FileNameList &) = delete;

  // Appends a copy of the text (len bytes) on the default heap.
  void push(const char *text, uint32_t len);
  void push(const char *text);
  // Frees the strings from index `from` on and shortens the list to it.
  void truncate(uint32_t from);
  void clear() { truncate(0); }
  // Sorts byte-wise and frees adjacent duplicates.
  void sortUnique();

  const char *operator[](uint32_t i) const { return items[i]; }
};
