/*
 * Moves bytes one at a time between the compiler and a standard stream, a C file or a memory
 * buffer, and packs integers into those bytes. The codecs touch a stream only through readByte and
 * writeByte, so an encoded value has the same bytes whichever backend carries it. Input ends
 * softly: a reader past its data gives 255, which a varint takes as a continuation byte, and the
 * varint reader therefore limits its own length.
 */
#include "script/compiler/compilerStreams.h"

#include <istream>
#include <ostream>
#include <string.h>

#include "prog/engine/memory/memAlloc.h"

namespace SDCompilation
{
void OutputStream::writeString(const char *text)
{
  for (; *text; text++)
    writeByte(uint8_t(*text));
}

uint8_t StdInputStream::readByte()
{
  // At the end get() gives the EOF value -1, which the cast turns into 255.
  return uint8_t(stream.get());
}
int64_t StdInputStream::tell()
{
  return int64_t(stream.tellg());
}
void StdInputStream::seek(int64_t pos)
{
  stream.seekg(pos);
}

FileInputStream::FileInputStream(const char *path) : file(fopen(path, "rb")) {}
FileInputStream::~FileInputStream()
{
  if (file)
    fclose(file);
}
uint8_t FileInputStream::readByte()
{
  return file ? uint8_t(fgetc(file)) : 255;
}
int64_t FileInputStream::tell()
{
  return file ? int64_t(ftell(file)) : -1;
}
void FileInputStream::seek(int64_t pos)
{
  if (file)
    fseek(file, long(pos), SEEK_SET);
}

uint8_t MemoryInputStream::readByte()
{
  return pos < size ? bytes[pos++] : 255;
}

void StdOutputStream::writeByte(uint8_t b)
{
  stream.put(char(b));
}
int64_t StdOutputStream::tell()
{
  return stream.fail() ? -1 : int64_t(stream.tellp());
}
void StdOutputStream::seek(int64_t pos)
{
  stream.seekp(pos);
}

FileOutputStream::FileOutputStream(const char *path) : file(fopen(path, "wb")), owns(true) {}
FileOutputStream::~FileOutputStream()
{
  if (owns && file)
    fclose(file);
}
void FileOutputStream::writeByte(uint8_t b)
{
  if (file)
    fputc(b, file);
}
int64_t FileOutputStream::tell()
{
  return file ? int64_t(ftell(file)) : -1;
}
void FileOutputStream::seek(int64_t pos)
{
  if (file)
    fseek(file, long(pos), SEEK_SET);
}

MemoryOutputStream::~MemoryOutputStream()
{
  free(buffer);
}

void MemoryOutputStream::reserve(size_t n)
{
  if (n < cap || n == cap)
    return;
  uint8_t *grown = static_cast<uint8_t *>(malloc(n));
  // With length 0 the old buffer may still be null, and memcpy must not be given a null pointer.
  if (length)
    memcpy(grown, buffer, length);
  free(buffer);
  buffer = grown;
  cap = n;
}

void MemoryOutputStream::writeByte(uint8_t b)
{
  // Starting empty, the capacity goes 0, 2048, 10240, 43008.
  if (length >= cap)
    reserve(4 * cap + 2048);
  buffer[length++] = b;
}

void MemoryOutputStream::seek(int64_t pos)
{
  if (pos < 0)
    return;
  if (size_t(pos) > cap)
    reserve(size_t(pos));
  // Bytes between the old length and the new position are uninitialized, or left from before an
  // earlier backward seek, so they are zeroed before they count as data.
  if (size_t(pos) > length)
    memset(buffer + length, 0, size_t(pos) - length);
  // A backward seek cuts the data off here but keeps the capacity.
  length = size_t(pos);
}

void write_byte(OutputStream &out, uint64_t value)
{
  out.writeByte(uint8_t(value));
}
uint8_t read_byte(InputStream &in)
{
  return in.readByte();
}

namespace
{
void write_varint(OutputStream &out, uint64_t v)
{
  // 300 is above 127, so its low seven bits 0x2c go out as 0xac, and the remaining 2 ends the
  // value.
  while (v > 127)
  {
    out.writeByte(uint8_t((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.writeByte(uint8_t(v));
}

// Groups that would land at or past the width are read (so the stream stays in step)
// but never shifted in: a shift by the width or more is undefined.
uint64_t read_varint(InputStream &in, unsigned width)
{
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7)
  {
    uint8_t b = in.readByte();
    // With width 16 the groups at shifts 0, 7 and 14 are kept, and the mask at the end drops the
    // bits above 15 that the third one brings.
    if (shift < width)
      v |= uint64_t(b & 0x7f) << shift;
    if (b < 0x80)
      break;
    // A reader at its end answers 255 forever; stop after the longest encoding.
    if (shift >= 63)
      break;
  }
  return width >= 64 ? v : v & ((uint64_t(1) << width) - 1);
}
} // namespace

void write_varint_u16(OutputStream &out, uint16_t v)
{
  write_varint(out, v);
}
void write_varint_i16(OutputStream &out, int16_t v)
{
  write_varint(out, uint64_t(int64_t(v)));
}
void write_varint_u32(OutputStream &out, uint32_t v)
{
  write_varint(out, v);
}
void write_varint_i32(OutputStream &out, int32_t v)
{
  write_varint(out, uint64_t(int64_t(v)));
}
void write_varint_u64(OutputStream &out, uint64_t v)
{
  write_varint(out, v);
}
void write_varint_i64(OutputStream &out, int64_t v)
{
  write_varint(out, uint64_t(v));
}
uint16_t read_varint_u16(InputStream &in)
{
  return uint16_t(read_varint(in, 16));
}
int16_t read_varint_i16(InputStream &in)
{
  // The ten bytes written for -32768 come back as 0x8000, and the cast restores the sign.
  return int16_t(read_varint(in, 16));
}
uint32_t read_varint_u32(InputStream &in)
{
  return uint32_t(read_varint(in, 32));
}
int32_t read_varint_i32(InputStream &in)
{
  return int32_t(read_varint(in, 32));
}
uint64_t read_varint_u64(InputStream &in)
{
  return read_varint(in, 64);
}
int64_t read_varint_i64(InputStream &in)
{
  return int64_t(read_varint(in, 64));
}

void write_fixed_u64(OutputStream &out, uint64_t v)
{
  for (int i = 0; i < 8; i++)
    out.writeByte(uint8_t(v >> (8 * i)));
}

uint64_t read_fixed_u64(InputStream &in)
{
  // Each byte is widened before its shift, because a promoted int could not be shifted by 32 or
  // more.
  uint64_t v = 0;
  for (int i = 0; i < 8; i++)
    v |= uint64_t(in.readByte()) << (8 * i);
  return v;
}
} // namespace SDCompilation
