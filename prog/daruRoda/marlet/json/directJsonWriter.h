// JSON text written straight from script values, walking the machine's own tables and
// arrays: to a string, or through a zstd compressor to a write callback. Writing never
// fails; what JSON cannot hold becomes a placeholder string.
#pragma once

#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "script/vm/shortCopy.h"
#include "script/vm/svmApi.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

// Receives each run of compressed bytes; its result is not examined.
using JsonZstdWriteCb = long (*)(const void *data, size_t size, void *user);

class DirectJsonWriter
{
public:
  DirectJsonWriter(SDVM *vm, bool pretty) : vm(vm), pretty(pretty) {}
  DirectJsonWriter(const DirectJsonWriter &) = delete;
  DirectJsonWriter &operator=(const DirectJsonWriter &) = delete;

  // Writes the value at a stack index (the stack is left as it was).
  void writeSlot(int64_t index);
  // Writes a value held by the caller.
  void writeValue(const tagSDObject &value);
  void writeString(const char *bytes, unsigned length);
  void writeInteger(int64_t value);

protected:
  ~DirectJsonWriter() = default;

  // Makes room for at least n (at most ROOM_MAX) more bytes at cursor: a string grows,
  // a zstd writer offers what it holds to the compressor.
  virtual void makeRoom(size_t n) = 0;

  static constexpr size_t ROOM_MAX = 64;

  SDVM *vm;
  // The output is written between cursor and bufferEnd; the sink owns the buffer.
  char *cursor = nullptr;
  char *bufferEnd = nullptr;
  int32_t indent = 0;
  bool pretty;

private:
  // Room for n bytes at cursor (n at most ROOM_MAX).
  void ensure(size_t n)
  {
    if (size_t(bufferEnd - cursor) < n)
      makeRoom(n);
  }
  void put(char c)
  {
    if (cursor == bufferEnd)
      makeRoom(1);
    *cursor++ = c;
  }
  void put(const char *bytes, size_t n)
  {
    if (size_t(bufferEnd - cursor) < n)
      return putLong(bytes, n);
    copy_short_text(cursor, bytes, n);
    cursor += n;
  }
  void putLong(const char *bytes, size_t n);
  void writeIndent();
  // The value at an absolute stack index; depth counts the open arrays and tables.
  void writeAt(int64_t index, int depth);
  void writeFloat(float value);
  void writeArray(int64_t arrayIndex, int depth);
  void writeTable(int64_t tableIndex, int depth);
  void writePlaceholder(const char *text);
  bool arrayIsMultiLine(int64_t arrayIndex, int64_t count);
};

class DirectJsonStringWriter final : public DirectJsonWriter
{
public:
  // Appends to out; the text is complete after finish() (or the destructor).
  DirectJsonStringWriter(SDVM *vm, std::string &out, bool pretty);
  ~DirectJsonStringWriter() { finish(); }

  // Cuts out to the bytes written; nothing may be written after.
  void finish();

private:
  void makeRoom(size_t n) override;

  std::string &out;
};

// Compact output only. The frame is ended by finish() (or the destructor).
class DirectJsonZstdWriter final : public DirectJsonWriter
{
public:
  static constexpr size_t OUT_BUFFER_SIZE = 2048;
  static constexpr size_t IN_BUFFER_SIZE = 4096;
  static_assert(IN_BUFFER_SIZE >= ROOM_MAX, "an emptied block holds any run the writer asks room for");

  DirectJsonZstdWriter(SDVM *vm, JsonZstdWriteCb write, void *user);
  ~DirectJsonZstdWriter();

  // Ends the frame and hands every remaining byte to the callback.
  void finish();

private:
  void makeRoom(size_t n) override;
  void compress(const void *bytes, size_t size);
  void flushOut();

  ZSTD_CCtx *context = nullptr;
  char *outBuffer = nullptr;
  size_t outPos = 0;
  // The text waiting to be offered to the compressor.
  char *inBuffer = nullptr;
  JsonZstdWriteCb write;
  void *user;
  // Set when the compressor reported an error: nothing more is offered to it.
  bool failed = false;
};

// The held value as JSON text.
std::string marlet_to_json_string(const Sdbind::Object &value, bool pretty);
// The value at a stack index as JSON text (the stack is left as it was).
std::string marlet_slot_to_json_string(SDVM *vm, int64_t index, bool pretty);
// The value at a stack index as one zstd frame of compact JSON, handed to the callback.
void marlet_slot_to_zstd_json(SDVM *vm, int64_t index, JsonZstdWriteCb write, void *user);
// The same into a caller's string (kept for the naming the engine bindings use).
void marlet_to_json_string(const Sdbind::Object &value, bool pretty, std::string &out);
