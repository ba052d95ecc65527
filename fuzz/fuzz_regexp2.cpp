// The "regexp2" PCRE core on fuzz bytes: compile a pattern, then match, fully match,
// replace, extract and iterate with a rewrite over a text, and do the same with a clone.
// Input: pattern, 0xFF, rewrite, 0xFF, text (each taken up to its first zero byte, as the
// module passes them). Valid UTF-8 in gives valid UTF-8 out, and an iteration advances.
#include "prog/daruRoda/marlet/bindMarletEx/compiledRegExp.h"
#include "prog/engine/coreUtil/unicode.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{
// Keeps the inputs small: every match call is bounded by the class's limits, but a text
// with many matches multiplies that bound.
constexpr size_t MAX_PART = 512;

// Splits off the next part at a 0xFF byte.
std::string take_part(const uint8_t *&data, size_t &size)
{
  const uint8_t *split = static_cast<const uint8_t *>(memchr(data, 0xFF, size));
  size_t n = split ? size_t(split - data) : size;
  std::string part(reinterpret_cast<const char *>(data), n > MAX_PART ? MAX_PART : n);
  data += split ? n + 1 : n;
  size -= split ? n + 1 : n;
  return part.c_str();
}

bool valid_utf8(const std::string &s)
{
  size_t at = 0;
  while (at < s.size())
  {
    unsigned char c = (unsigned char)s[at];
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (size_t(n) > s.size() - at || !is_legal_utf8(s.data() + at, n))
      return false;
    at += size_t(n);
  }
  return true;
}

void exercise(CompiledRegExp &re, const std::string &rewrite, const std::string &text)
{
  re.fullMatch(text.c_str());
  re.partialMatch(text.c_str());
  bool wellFormed = valid_utf8(rewrite) && valid_utf8(text);
  std::string all = re.replaceAll(rewrite.c_str(), text.c_str());
  if (wellFormed && !valid_utf8(all))
    abort();
  if (!re.isCompiled() && all != text)
    abort();
  std::string first = re.replaceFirst(rewrite.c_str(), text.c_str());
  if (wellFormed && !valid_utf8(first))
    abort();
  std::string extracted = re.extract(rewrite.c_str(), text.c_str());
  if (wellFormed && !valid_utf8(extracted))
    abort();

  MatchCursor cursor;
  re.beginMatches(cursor, text.c_str());
  size_t steps = 0;
  while (const char *item = re.nextMatch(cursor, rewrite.c_str()))
  {
    if (wellFormed && !valid_utf8(item))
      abort();
    // Each step advances, or is an empty match followed by a non-empty one at its end.
    if (++steps > 2 * (text.size() + 1) || cursor.position < 0 || cursor.position > cursor.length)
      abort();
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string pattern = take_part(data, size);
  std::string rewrite = take_part(data, size);
  std::string text = take_part(data, size);
  CompiledRegExp re(pattern.c_str());
  if (strcmp(re.getPattern(), pattern.c_str()) != 0)
    abort();
  exercise(re, rewrite, text);
  CompiledRegExp copy(re);
  if (copy.isCompiled() != re.isCompiled())
    abort();
  exercise(copy, rewrite, text);
  return 0;
}
