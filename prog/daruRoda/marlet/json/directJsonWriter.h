// JSON text written straight from script values, walking the machine's own tables and
// arrays: to a string, or through a zstd compressor to a write callback. Writing never
// fails; what JSON cannot hold becomes a placeholder string.
#pragma once

#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "script/vm/svmApi.h"

#include <stddef.h>
#include <stdint.h>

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

  virtual void writeIndent() = 0;
  virtual void writeBytes(const char *bytes, int length) = 0;
  virtual void writeCString(const char *text) = 0;
  virtual void writeChar(int byte) = 0;

  // Writes the value at a stack index (the stack is left as it was).
  void writeSlot(int64_t index);
  // Writes a value held by the caller.
  void writeValue(const tagSDObject &value);
  void writeString(const char *bytes, unsigned length);
  void writeInteger(int64_t value);

protected:
  ~DirectJsonWriter() = default;

  SDVM *vm;
  int32_t indent = 0;
  bool pretty;

private:
  // The value on the stack top; depth counts the open arrays and tables.
  void writeTop(int depth);
  void writeFloat(float value);
  void writeArray(int depth);
  void writeTable(int depth);
  void writePlaceholder(const char *text);
  bool arrayIsMultiLine(int64_t arrayIndex, int64_t count);
};

class DirectJsonStringWriter final : public DirectJsonWriter
{
public:
  DirectJsonStringWriter(SDVM *vm, std::string &out, bool pretty) : DirectJsonWriter(vm, pretty), out(out) {}

  void writeIndent() override;
  void writeBytes(const char *bytes, int length) override { out.append(bytes, size_t(length)); }
  void writeCString(const char *text) override { out.append(text); }
  void writeChar(int byte) override { out.push_back(char(byte)); }

private:
  std::string &out;
};

// Compact output only. The frame is ended by finish() (or the destructor).
class DirectJsonZstdWriter final : public DirectJsonWriter
{
public:
  static constexpr size_t OUT_BUFFER_SIZE = 2048;

  DirectJsonZstdWriter(SDVM *vm, JsonZstdWriteCb write, void *user);
  ~DirectJsonZstdWriter();

  void writeIndent() override {}
  void writeBytes(const char *bytes, int length) override { compress(bytes, size_t(length)); }
  void writeCString(const char *text) override;
  void writeChar(int byte) override
  {
    char c = char(byte);
    compress(&c, 1);
  }
  // Ends the frame and hands every remaining byte to the callback.
  void finish();

private:
  void compress(const void *bytes, size_t size);
  void flushOut();

  ZSTD_CCtx *context = nullptr;
  char *outBuffer = nullptr;
  size_t outPos = 0;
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
