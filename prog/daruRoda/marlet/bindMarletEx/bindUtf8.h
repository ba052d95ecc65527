// The native side of the script class "utf8": a text kept as well-formed UTF-8 that is
// counted, cut, searched, translated and case-mapped by character, the process-wide case
// tables behind the case mapping, and the registrar of the "utf8" module.
#pragma once

#include "prog/engine/coreUtil/dynString.h"
#include "script/vm/svmApi.h"

#include <stdint.h>

#include <unordered_map>

class SdModules;

// What utf8_validate_next found at the cursor.
enum Utf8SequenceCheck
{
  utf8_sequence_ok = 0,
  utf8_sequence_truncated = 1,        // the sequence runs past the end
  utf8_sequence_bad_lead = 2,         // 0x80-0xBF or 0xF8-0xFF cannot begin a sequence
  utf8_sequence_bad_continuation = 3, // a byte that should continue the sequence does not
  utf8_sequence_overlong = 4,         // the code point fits a shorter form
  utf8_sequence_out_of_range = 5,     // a surrogate or a value above U+10FFFF
};

// Checks the one sequence at cursor without reading at or past end. When well-formed, moves
// cursor past it and stores its code point (when asked for); otherwise leaves cursor where it was.
int utf8_validate_next(const char *&cursor, const char *end, uint32_t *codePoint = nullptr);

// Code point to code point. Below 128 case mapping is arithmetic and never consults them.
using Utf8CaseTable = std::unordered_map<uint32_t, uint32_t>;

// The two letter lists the case tables are made of: 641 letters each, paired by position.
extern const char utf8_upper_letters[];
extern const char utf8_lower_letters[];

// Process-wide and empty until utf8_build_case_tables has run; constant afterwards.
extern const Utf8CaseTable &utf8_upper_to_lower;
extern const Utf8CaseTable &utf8_lower_to_upper;

// Fills both tables from the letter lists once per process; a concurrent caller waits for
// the one build. A letter listed again takes its later pair's counterpart.
void utf8_build_case_tables();

namespace bindmarlet
{
// One script instance's text. Every operation leaves the text as it is; the string
// results live in the object's scratch buffer until the next call that builds one.
class Utf8
{
public:
  Utf8() = default;
  // Keeps the longest well-formed prefix of the text; null keeps nothing.
  explicit Utf8(const char *text);
  // A clone: both strings copied byte for byte.
  Utf8(const Utf8 &other);
  Utf8 &operator=(const Utf8 &) = delete;

  const char *str() const { return text.str(); }
  int32_t charCount() const;
  const char *toLower();
  const char *toUpper();
  // Each character of the text found in from becomes the character at the same position of
  // to (the first occurrence in from wins; a position to lacks removes the character). The
  // text itself when from or to is null.
  const char *strtr(const char *from, const char *to);

  // The script forms: arguments from slot 2 on (`this` is slot 1); bad arguments are
  // logged and give "" and -1.
  const char *slice(SDVM *vm);
  int32_t indexof(SDVM *vm);
  // Characters start to end-1; negative positions count from the end, no end means to the end.
  const char *sliceChars(int32_t start, int32_t end, bool hasEnd);
  // The character index of the first occurrence of the bytes at a character boundary from
  // character startIndex on, or -1 (also for a negative startIndex or empty bytes).
  int32_t indexOfBytes(const char *bytes, int64_t length, int32_t startIndex) const;

  // The natives of "slice" (a new string) and "indexof" (an integer, or null for none).
  static int64_t sdSlice(SDVM *vm);
  static int64_t sdIndexof(SDVM *vm);

private:
  // Empties the scratch buffer with room for bytes of text and its terminator.
  void restartScratch(uint32_t bytes);
  const char *mapCase(const Utf8CaseTable &table, char asciiFrom, char asciiTo);

  DynString text;
  DynString scratch;
};

// Binds the class "utf8" into the manager's VM and publishes the class object as the module
// "utf8" (a second registration leaves the module as the first made it).
void bind_utf8(SdModules &modules);
} // namespace bindmarlet
