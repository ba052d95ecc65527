// Read-only mappings of open files: memory files held in memory answer with their own
// bytes, disk streams and pack-backed memory files are mapped from the platform.
#pragma once

#include "prog/engine/ioSys/fileHandle.h"

// Maps len bytes (0: to the end) from offset; the file's size goes to *out_size when
// given. Null when there is nothing there or the mapping fails.
const void *file_mmap(FileHandle fp, int *out_size, int len, int offset);
// Unmaps what file_mmap mapped (a pointer into a memory file's own bytes is left alone).
// Unmap before closing the handle.
void file_munmap(const void *p, int len);
