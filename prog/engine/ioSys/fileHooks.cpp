/*
 * Defines the hook pointers that the file layer calls; their constant null initializers take
 * effect before any dynamic initialization, so early callers can test them.
 */
#include "prog/engine/ioSys/fileHooks.h"

void (*file_opened_hook)(const char *path, FILE *stream, int flags) = nullptr;
void (*file_closed_hook)(FILE *stream) = nullptr;
void (*file_deleted_hook)(const char *path) = nullptr;
void (*file_missing_hook)(const char *name) = nullptr;
bool (*file_open_allowed_hook)(const char *path) = nullptr;
bool (*read_error_retry_hook)(FILE *stream, int64_t start_pos, int32_t len) = nullptr;
bool (*read_eof_retry_hook)(FILE *stream, int64_t start_pos, int32_t len, int32_t read_len) = nullptr;
