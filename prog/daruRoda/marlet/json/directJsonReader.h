// The launcher's own JSON reader: builds the value straight on a script machine's stack,
// accepts comments, trailing commas, a byte-order mark and the escape \v, and reports the
// first error by line and column (or by byte position when it reads through a window of
// decompressed zstd output).
#pragma once

#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "script/vm/svmApi.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

class DirectJsonReader
{
public:
  // Moves the window on: may change end, cursor and limit (and begin through the reader).
  using RefillFn = bool (*)(DirectJsonReader &reader, const char *&end, const char *&cursor, const char *&limit, void *context);

  DirectJsonReader(SDVM *vm, const char *first, const char *stop);
  ~DirectJsonReader();
  DirectJsonReader(const DirectJsonReader &) = delete;
  DirectJsonReader &operator=(const DirectJsonReader &) = delete;

  // Reads one value and checks that nothing but whitespace and comments follows. Leaves
  // exactly one value on the stack; true when no error was recorded.
  bool parseDocument();

  const char *begin;
  const char *end;
  const char *cursor;
  const char *limit;
  int32_t depth = 0;
  bool at_end = false;
  std::string error;
  RefillFn refill = nullptr;
  void *refillContext = nullptr;
  // False once the window holds the end of the text: nothing is left to refill from.
  bool moreInput = true;
  // Bytes of the text that lay before begin (a window that moved on); positions add it.
  int64_t basePosition = 0;

private:
  void nextToken();
  // The general case of nextToken: whitespace, comments and the window's edge first.
  void scanToken();
  bool skipWhitespace();
  bool skipComments();
  bool refillFrom(const char *from);
  bool parseValue();
  bool parseArray();
  bool parseObject();
  bool parseNumber();
  // Pushes the string token's text (a key's text may come from the cache of keys).
  void decodeString(bool isKey);
  void pushKey(const char *text, size_t length);
  bool readHex4(const char *&p, const char *tokenEnd, uint32_t &code);
  bool isToken(char c) const;
  // Records the message and pushes null in place of the value.
  bool failWithNull(const char *message);
  void setError(const char *message);

  SDVM *vm;
  const char *token = nullptr;
  size_t tokenLength = 0;
  bool tokenTerminated = true;
  // The string token holds no escape and no control byte: its text is its bytes.
  bool tokenPlain = true;
  bool hasError = false;
  std::string scratch;

  // Documents repeat a few member names many times: each distinct short name is made a
  // script string once, and later pushes copy that handle (held by a reference until
  // the reader is gone).
  static constexpr size_t KEY_CACHE_SIZE = 64;
  static constexpr size_t KEY_CACHE_MAX_LENGTH = 32;
  struct CachedKey
  {
    const char *text = nullptr;
    size_t length = 0;
    tagSDObject handle{};
  };
  CachedKey keyCache[KEY_CACHE_SIZE];
};

// Parses the bytes from first up to stop (exclusive). Always leaves one value on the
// stack (null or a partial value on failure); on failure error receives the message.
bool parse_json_text(SDVM *vm, const char *first, const char *stop, std::string &error);
// Decompresses one zstd frame and parses it; on a decompression failure before parsing
// starts nothing is pushed.
bool parse_json_zstd(SDVM *vm, const void *data, size_t size, std::string &error);
// The same with a window of two halves of halfSize bytes (the default is 128000): lets
// tests and fuzzers reach the window's edges with small inputs.
bool parse_json_zstd_window(SDVM *vm, const void *data, size_t size, std::string &error, size_t halfSize);
// parse_json_text into a held value; an empty holder and the message on failure.
Sdbind::Object parse_json_to_object(SDVM *vm, const char *text, size_t length, std::string &error);
