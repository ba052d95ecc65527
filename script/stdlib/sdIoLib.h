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
