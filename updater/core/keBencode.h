// Bencode, the encoding of BitTorrent metadata, read into and written from parsed
// values. Reading a manifest also yields its info-hash: the SHA-1 of the raw bytes of
// the top-level "info" value, taken in place without re-encoding.
#pragma once

#include <stdint.h>

#include <string>

#include "updater/core/keParserVal.h"

class KeBencode : public KeParser
{
public:
  // Reads one value: integer "i<digits>e", byte string "<length>:<bytes>", list
  // "l...e" or dictionary "d...e" (keys in any order; a repeated key keeps its last value).
  bool parse(const uint8_t *&cursor, uint32_t &remaining, KeParserVal &out) override;

  // Parses into root; when the input is a dictionary, `infoHash` becomes the 20-byte
  // SHA-1 of its "info" value (of the later one when there are two) and is left alone
  // when there is none. Empty input fails.
  bool parseWithInfoHash(const KeBytes &input, KeBytes &infoHash);
  bool parseWithInfoHash(const uint8_t *cursor, uint32_t remaining, KeBytes &infoHash);

  // Appends the encoding of a value; floats and nulls have none: "Value type
  // incompatible with bencode" is logged and false returned, leaving what was
  // appended before. Booleans are written as the integers 1 and 0.
  static bool write(std::string &text, const KeParserVal &value);
  bool toString(std::string &text) const { return write(text, root); }
  // Writes the file only when the whole encoding succeeded.
  bool writeFile(const KePath &path) const;
};

class KeBencoder : public KeBencode
{
};
