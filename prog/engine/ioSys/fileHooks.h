// Process-wide observation points of the file layer. All are unset by default; an
// unset hook does nothing at its point.
#pragma once

#include <stdint.h>
#include <stdio.h>

// After a disk stream opens; flags 1 for a pack file behind a memory file, 2 for a
// temporary file, otherwise the open flags.
extern void (*file_opened_hook)(const char *path, FILE *stream, int flags);
// After a disk stream closes successfully.
extern void (*file_closed_hook)(FILE *stream);
// After a file removal.
extern void (*file_deleted_hook)(const char *path);
// When an open finds nothing (unless VF_QUIET); the BLK loader reports through it too.
extern void (*file_missing_hook)(const char *name);
// Before a name is looked for on disk; false makes it count as missing.
extern bool (*file_open_allowed_hook)(const char *path);
// After a short read not at the end of the file; true retries the whole read.
extern bool (*read_error_retry_hook)(FILE *stream, int64_t start_pos, int32_t len);
// After a short read at the end of the file; true retries the whole read.
extern bool (*read_eof_retry_hook)(FILE *stream, int64_t start_pos, int32_t len, int32_t read_len);
