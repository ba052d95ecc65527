/*
 * Cuts n bytes into pieces of at most STREAM_COPY_PIECE, taken from a zero block, a stream or a
 * file, and writes them one by one. The file variants build on copy_file_to_stream: the whole-file
 * one supplies the length, the named one opens the file. Errors leave as exceptions, with the
 * pieces already written left in dst.
 */
#include "prog/engine/ioSys/streamCopy.h"

void write_zeros(IGenSave &cb, int n)
{
  static const char zeros[STREAM_COPY_PIECE] = {};
  while (n > 0)
  {
    const int piece = n > STREAM_COPY_PIECE ? STREAM_COPY_PIECE : n;
    cb.write(zeros, piece);
    n -= piece;
  }
}

void copy_stream_to_stream(IGenLoad &src, IGenSave &dst, int n)
{
  char buf[STREAM_COPY_PIECE];
  while (n > 0)
  {
    const int piece = n > STREAM_COPY_PIECE ? STREAM_COPY_PIECE : n;
    src.read(buf, piece);
    dst.write(buf, piece);
    n -= piece;
  }
}

void copy_file_to_stream(FileHandle file, IGenSave &dst, int n)
{
  char buf[STREAM_COPY_PIECE];
  while (n > 0)
  {
    const int piece = n > STREAM_COPY_PIECE ? STREAM_COPY_PIECE : n;
    const int got = file_read(file, buf, piece);
    if (got > 0)
      dst.write(buf, got);
    // A file that ends before n bytes would otherwise leave the stream silently
    // short of what the caller asked for.
    if (got != piece)
      throw IGenSave::SaveException("read error", dst.tell());
    n -= piece;
  }
}

void copy_whole_file_to_stream(FileHandle file, IGenSave &dst)
{
  // The length is the whole file's, not what remains, so a file standing past its start runs out
  // early and throws.
  copy_file_to_stream(file, dst, file_length(file));
}

void copy_named_file_to_stream(const char *name, IGenSave &dst)
{
  FileHandle file = file_open(name, VF_READ);
  if (!file)
    throw IGenSave::SaveException("file not found", 0);
  // The handle is closed here on both paths, since reading or writing may throw.
  try
  {
    copy_whole_file_to_stream(file, dst);
  }
  catch (...)
  {
    file_close(file);
    throw;
  }
  file_close(file);
}
