// The "io" module: files as streams (class "file" derived from "stream") with the
// three standard handles, and host calls that compile, run and save script files.
#pragma once

#include "script/stdlib/sdStream.h"

#include <stdio.h>

// Declares "file" and stores "stdout", "stdin" and "stderr" in the table on the stack top. 0.
int64_t svmstd_register_io(SDVM *vm);
// A file instance over a handle the host vouches for, left on the stack top; an owned
// handle is closed with the instance. 0, or -1 with the stack as it was.
int64_t svmstd_create_file(SDVM *vm, FILE *file, bool owns);
// The handle of the file instance at the index; -1 ("not a file") otherwise.
int64_t svmstd_get_file(SDVM *vm, int64_t index, FILE **out);

// Compiles the file into a closure and pushes it. 0 or -1.
int64_t svmstd_loadfile(SDVM *vm, const char *path, bool raiseError);
// Compiles and runs the file with the value on the stack top as `this`. 1 or -1.
int64_t svmstd_dofile(SDVM *vm, const char *path, bool pushResult, bool raiseError);
// Saves the closure on the stack top as a closure stream. 0 or -1.
int64_t svmstd_writeclosuretofile(SDVM *vm, const char *path);

// Closure-stream callbacks over a FILE*.
int64_t svmstd_file_read(void *file, void *buffer, int64_t count);
int64_t svmstd_file_write(void *file, const void *buffer, int64_t count);

// Byte-wise source readers over a FILE*: each call hands out the next byte (or the
// next two bytes as one little-endian 16-bit unit), refilling the buffer from the
// file when it is used up. 0 means the end of the file, so a source with NUL bytes
// ends at its first one.
struct FileReadBuffer
{
  static constexpr int64_t SIZE = 2048;
  unsigned char buffer[SIZE];
  int64_t size = 0;     // bytes held
  int64_t position = 0; // the next byte to hand out
  FILE *file = nullptr;
};
int64_t svmstd_file_read_byte(void *fileReadBuffer);
// A refill giving fewer than two bytes ends the reader: an odd trailing byte is dropped.
int64_t svmstd_file_read_pair(void *fileReadBuffer);

// Thin wrappers over the C library's file calls for hosts. Read and write count
// elements; seek takes origin 0 (current), 1 (end) or 2 (beginning) and gives -1 for
// any other origin without touching the file, else 0 or -1.
FILE *svmstd_fopen(const char *path, const char *mode);
int64_t svmstd_fread(void *buffer, int64_t size, int64_t count, FILE *file);
int64_t svmstd_fwrite(const void *buffer, int64_t size, int64_t count, FILE *file);
int64_t svmstd_fseek(FILE *file, int64_t offset, int64_t origin);
int64_t svmstd_ftell(FILE *file);
int64_t svmstd_fflush(FILE *file);
int64_t svmstd_fclose(FILE *file);
bool svmstd_feof(FILE *file);
