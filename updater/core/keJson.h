// JSON read into and written from parsed values. The reader is lenient (it skips bytes
// that cannot start a value, takes colons and commas as optional separators and ignores
// what follows the first value); the writer is compact and strict.
#pragma once

#include <stdint.h>

#include <string>

#include "updater/core/keParserVal.h"

class KeJson : public KeParser
{
public:
  // Reads one value. Numbers with a decimal point become 32-bit floats, others 64-bit
  // integers (saturated); there is no exponent. Strings keep their bytes, \u escapes
  // become UTF-8 of one to three bytes, and a string cut off by the end of the input
  // ends there. Skipping only junk up to the end succeeds and leaves `out` unchanged.
  bool parse(const uint8_t *&cursor, uint32_t &remaining, KeParserVal &out) override;

  // Appends the JSON of a value, without spaces or line ends. Floats and nulls have
  // none: "Value type incompatible with JSON" is logged and false returned, leaving
  // what was appended before.
  static bool write(std::string &text, const KeParserVal &value);
  bool toString(std::string &text) const { return write(text, root); }
  // Writes the file only when the whole document could be written.
  bool writeFile(const KePath &path) const;
  // Logs root as an indented tree, one ke_log line per line.
  void dump() const;
};

class KeJsoner : public KeJson
{
};
