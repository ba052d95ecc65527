// Copying between files and streams, and writing runs of zero bytes, in pieces of
// at most 32 KiB.
#pragma once

#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/genStream.h"

inline constexpr int STREAM_COPY_PIECE = 32768;

// n zero bytes through write(); nothing for n <= 0.
void write_zeros(IGenSave &cb, int n);
// n bytes, each piece read() (a short source throws) then write(); nothing for n <= 0.
void copy_stream_to_stream(IGenLoad &src, IGenSave &dst, int n);
// n bytes read from an open file; a file that ends early throws
// IGenSave::SaveException "read error" after writing what it gave.
void copy_file_to_stream(FileHandle file, IGenSave &dst, int n);
// From the file's current position, as many bytes as its length reports.
void copy_whole_file_to_stream(FileHandle file, IGenSave &dst);
// Opens name for reading ("file not found" with position 0 when it cannot), copies
// the whole file and closes it.
void copy_named_file_to_stream(const char *name, IGenSave &dst);
