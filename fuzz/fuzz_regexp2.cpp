// The "regexp2" PCRE core on fuzz bytes: compile a pattern, then match, fully match,
// replace, extract and iterate with a rewrite over a text, and do the same with a clone.
// Input: pattern, 0xFF, rewrite, 0xFF, text (each taken up to its first zero byte, as the
// module passes them), 0xFF, then raw bytes (zero bytes kept) that the length forms of the
// match calls must answer as the zero-terminated forms do. Valid UTF-8 in gives valid UTF-8 out, an iteration advances, and the
// machine code behind unanchored calls answers as the library's interpreter does wherever the
// interpreter finishes within the limits.
#include "prog/daruRoda/marlet/bindMarletEx/compiledRegExp.h"
#include "prog/engine/coreUtil/unicode.h"

#include <pcre.h>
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

// The interpreter's first match, with the class's limits, against the object's (machine
// code where the library could translate the pattern).
void compare_with_interpreter(CompiledRegExp &re, const std::string &pattern, const std::string &text)
{
  if (!re.isCompiled() || !valid_utf8(text))
    return;
  const char *error = nullptr;
  int offset = 0;
  pcre *program = pcre_compile(pattern.c_str(), PCRE_UTF8, &error, &offset, nullptr);
  if (!program)
    abort();
  pcre_extra limits{};
  limits.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  limits.match_limit = CompiledRegExp::kMatchLimit;
  limits.match_limit_recursion = CompiledRegExp::kMatchLimitRecursion;
  int vec[CompiledRegExp::kMatchVectorSize];
  int rc = pcre_exec(program, &limits, text.data(), int(text.size()), 0, 0, vec, CompiledRegExp::kMatchVectorSize);
  pcre_free(program);
  if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT)
    return;
  if (re.partialMatch(text.c_str()) != (rc >= 0))
    abort();
  // A match or group that splits a character (\C) counts as none for extract.
  int pairs = rc == 0 ? CompiledRegExp::kMatchVectorPairs : rc;
  bool splits = false;
  for (int n = 0; n < pairs; n++)
    for (int k = 0; k < 2 && vec[2 * n] >= 0; k++)
      splits = splits || (size_t(vec[2 * n + k]) < text.size() && (text[size_t(vec[2 * n + k])] & 0xC0) == 0x80);
  std::string whole;
  if (rc >= 0 && vec[1] >= vec[0] && !splits)
    whole.assign(text, size_t(vec[0]), size_t(vec[1] - vec[0]));
  if (re.extract("\\0", text.c_str()) != whole)
    abort();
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
// A script string's buffer: exactly length bytes and a terminating zero, so a read past
// it is caught. The length forms read up to the first zero byte, as the others do.
void compare_length_forms(const CompiledRegExp &re, const uint8_t *data, size_t size)
{
  size_t length = size > MAX_PART ? MAX_PART : size;
  char *buffer = static_cast<char *>(malloc(length + 1));
  if (!buffer)
    return;
  memcpy(buffer, data, length);
  buffer[length] = 0;
  bool ok = re.partialMatch(buffer, length) == re.partialMatch(buffer) && re.fullMatch(buffer, length) == re.fullMatch(buffer);
  free(buffer);
  if (!ok)
    abort();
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
  compare_length_forms(re, data, size);
  exercise(re, rewrite, text);
  compare_with_interpreter(re, pattern, text);
  CompiledRegExp copy(re);
  if (copy.isCompiled() != re.isCompiled())
    abort();
  exercise(copy, rewrite, text);
  return 0;
}
