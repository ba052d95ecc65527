// The platform C streams behind disk file handles: reads that the retry hooks may
// repeat, and a close that reports failures.
#pragma once

#include <stdint.h>
#include <stdio.h>

// Reads len bytes; after a short read the matching retry hook may have the whole read
// made again from where it began. The byte count of the last attempt.
int32_t disk_stream_read(FILE *stream, void *buf, int32_t len);
// fclose, logging a failure and telling file_closed_hook about a success. 0 or the C
// library's result; the stream is gone either way.
int disk_stream_close(FILE *stream);
