// The compiler's byte streams: input and output interfaces over a standard stream, a
// platform file or memory, and the integer codecs (7-bit variable length and fixed
// 64-bit, least significant first). The tree dump and the bytecode listing write here.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <iosfwd>

namespace SDCompilation
{
class InputStream
{
public:
  // The next byte as 0..255; 255 at the end of the data.
  virtual uint8_t readByte() = 0;
  virtual ~InputStream() = default;
  virtual int64_t tell() = 0;
  virtual void seek(int64_t pos) = 0;
};

class OutputStream
{
public:
  virtual void writeByte(uint8_t b) = 0;
  virtual ~OutputStream() = default;
  virtual int64_t tell() = 0;
  virtual void seek(int64_t pos) = 0;

  // Every byte of a zero-terminated text, without the terminator.
  void writeString(const char *text);
};

class StdInputStream : public InputStream
{
public:
  explicit StdInputStream(std::istream &s) : stream(s) {}
  uint8_t readByte() override;
  int64_t tell() override;
  void seek(int64_t pos) override;

private:
  std::istream &stream;
};

class FileInputStream : public InputStream
{
public:
  // Opens the path for reading; isOpen() tells whether that worked.
  explicit FileInputStream(const char *path);
  ~FileInputStream() override;
  FileInputStream(const FileInputStream &) = delete;
  FileInputStream &operator=(const FileInputStream &) = delete;
  bool isOpen() const { return file != nullptr; }
  uint8_t readByte() override;
  int64_t tell() override;
  void seek(int64_t pos) override;

private:
  FILE *file;
};

// Reads caller-owned bytes.
class MemoryInputStream : public InputStream
{
public:
  MemoryInputStream(const void *data, size_t length) : bytes(static_cast<const uint8_t *>(data)), size(length) {}
  // 255 once the position has reached the length, like the file reader at its end.
  uint8_t readByte() override;
  int64_t tell() override { return int64_t(pos); }
  void seek(int64_t p) override { pos = size_t(p); }

private:
  const uint8_t *bytes;
  size_t size;
  size_t pos = 0;
};

class StdOutputStream : public OutputStream
{
public:
  explicit StdOutputStream(std::ostream &s) : stream(s) {}
  void writeByte(uint8_t b) override;
  // -1 when the stream is in a failed state.
  int64_t tell() override;
  void seek(int64_t pos) override;

private:
  std::ostream &stream;
};

class FileOutputStream : public OutputStream
{
public:
  // Creates or truncates the path; isOpen() tells whether that worked.
  explicit FileOutputStream(const char *path);
  // Wraps an open stream such as stdout; it stays open when this object goes.
  explicit FileOutputStream(FILE *openStream) : file(openStream), owns(false) {}
  ~FileOutputStream() override;
  FileOutputStream(const FileOutputStream &) = delete;
  FileOutputStream &operator=(const FileOutputStream &) = delete;
  bool isOpen() const { return file != nullptr; }
  void writeByte(uint8_t b) override;
  int64_t tell() override;
  void seek(int64_t pos) override;

private:
  FILE *file;
  bool owns;
};

// Collects bytes in a growing buffer from the platform heap.
class MemoryOutputStream : public OutputStream
{
public:
  MemoryOutputStream() = default;
  ~MemoryOutputStream() override;
  MemoryOutputStream(const MemoryOutputStream &) = delete;
  MemoryOutputStream &operator=(const MemoryOutputStream &) = delete;
  // Grows by 4 x capacity + 2048 when full.
  void writeByte(uint8_t b) override;
  int64_t tell() override { return int64_t(length); }
  // Sets the length; a position beyond the capacity first grows the buffer to it.
  void seek(int64_t pos) override;
  // Grows the buffer to exactly n bytes when n is at least the capacity.
  void reserve(size_t n);

  const uint8_t *data() const { return buffer; }
  size_t size() const { return length; }
  size_t capacity() const { return cap; }

private:
  uint8_t *buffer = nullptr;
  size_t cap = 0;
  size_t length = 0;
};

void write_byte(OutputStream &out, uint64_t value);
uint8_t read_byte(InputStream &in);

// 7 bits per byte, 0x80 on every byte but the last. Signed 16- and 32-bit values are
// widened with their sign first, so a negative value takes ten bytes.
void write_varint_u16(OutputStream &out, uint16_t v);
void write_varint_i16(OutputStream &out, int16_t v);
void write_varint_u32(OutputStream &out, uint32_t v);
void write_varint_i32(OutputStream &out, int32_t v);
void write_varint_u64(OutputStream &out, uint64_t v);
void write_varint_i64(OutputStream &out, int64_t v);
// Bits beyond the width are dropped; groups beyond it are read and ignored.
uint16_t read_varint_u16(InputStream &in);
int16_t read_varint_i16(InputStream &in);
uint32_t read_varint_u32(InputStream &in);
int32_t read_varint_i32(InputStream &in);
uint64_t read_varint_u64(InputStream &in);
int64_t read_varint_i64(InputStream &in);

void write_fixed_u64(OutputStream &out, uint64_t v);
uint64_t read_fixed_u64(InputStream &in);
} // namespace SDCompilation
