#include "prog/daruRoda/marlet/bindMarletEx/compiledRegExp.h"

#include "prog/engine/coreUtil/unicode.h"

#include <limits.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
// Byte length of the UTF-8 sequence a lead byte announces; 0 for a byte that cannot lead one.
int utf8_sequence_length(unsigned char lead)
{
  if (lead < 0x80)
    return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    return 2;
  if (lead >= 0xE0 && lead <= 0xEF)
    return 3;
  if (lead >= 0xF0 && lead <= 0xF4)
    return 4;
  return 0;
}

// Whether any of the eight bytes is 0 or 0x80 and above: subtracting one from every byte
// sets the top bit only of a zero byte (a borrow starts only there), and the OR adds the
// bytes that have it already.
bool has_zero_or_high_byte(uint64_t word)
{
  return ((word - 0x0101010101010101u) | word) & 0x8080808080808080u;
}

// The text as a zero-terminated text reads it: up to its first NUL byte or to length,
// whichever comes first; that part's byte count goes to textLength. True when that part is
// valid UTF-8 by the library's own rules (no overlong form, no surrogate, nothing above
// U+10FFFF). One pass does both, so a caller that knows the buffer's length needs no strlen.
bool measure_valid_utf8(const char *text, size_t length, size_t &textLength)
{
  const unsigned char *s = (const unsigned char *)text;
  size_t at = 0;
  while (at < length)
  {
    // Plain ASCII without NUL, the common case, 16 bytes at a time, then eight. As signed
    // bytes, NUL and every byte from 0x80 up are exactly those below 1; the mask's lowest bit
    // is the first of them.
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1);
    // 64 bytes a step, one test for all four blocks: a line of a log is mostly longer than
    // 16 bytes. A block with such a byte is found again, to the byte, by the loop below.
    while (length - at >= 64)
    {
      const __m128i *block = reinterpret_cast<const __m128i *>(s + at);
      __m128i low = _mm_or_si128(_mm_cmplt_epi8(_mm_loadu_si128(block), one), _mm_cmplt_epi8(_mm_loadu_si128(block + 1), one));
      __m128i high =
          _mm_or_si128(_mm_cmplt_epi8(_mm_loadu_si128(block + 2), one), _mm_cmplt_epi8(_mm_loadu_si128(block + 3), one));
      if (_mm_movemask_epi8(_mm_or_si128(low, high)))
        break;
      at += 64;
    }
    while (length - at >= 16)
    {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at));
      unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(bytes, one)));
      if (mask)
      {
        at += size_t(__builtin_ctz(mask));
        break;
      }
      at += 16;
    }
    // A shorter rest of a text of 16 bytes or more: the last 16 bytes, less those already
    // checked, spare the byte-by-byte steps.
    if (length - at < 16 && length >= 16 && at < length)
    {
      size_t last = length - 16;
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + last));
      unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(bytes, one))) >> (at - last);
      at = mask ? at + size_t(__builtin_ctz(mask)) : length;
    }
#endif
    while (length - at >= 8)
    {
      uint64_t word;
      memcpy(&word, s + at, sizeof(word));
      if (has_zero_or_high_byte(word))
        break;
      at += 8;
    }
    if (at == length || s[at] == 0)
      break;
    if (s[at] < 0x80)
    {
      at++;
      continue;
    }
    // A NUL inside a sequence is no continuation byte, so is_legal_utf8 refuses it, as the
    // length check would refuse the sequence cut short at the NUL.
    int n = utf8_sequence_length(s[at]);
    if (n == 0 || size_t(n) > length - at || !is_legal_utf8(text + at, n))
      return false;
    at += size_t(n);
  }
  textLength = at;
  return true;
}

// Whether a byte offset of a valid UTF-8 text falls between two characters.
bool is_char_boundary(const char *text, int length, int offset)
{
  return offset >= length || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// The calling thread's stack for machine-code programs, made on first use; null when it
// cannot be made (the interpreter then runs every call).
pcre_jit_stack *thread_jit_stack()
{
  struct StackFree
  {
    void operator()(pcre_jit_stack *s) const { pcre_jit_stack_free(s); }
  };
  thread_local std::unique_ptr<pcre_jit_stack, StackFree> stack(
      pcre_jit_stack_alloc(CompiledRegExp::kJitStackStart, CompiledRegExp::kJitStackMax));
  return stack.get();
}

// Appends the rewrite for one match: a backslash and digit n insert group n (nothing when the
// group took no part), two backslashes insert one; any other escape, a lone trailing
// backslash or a group at or beyond the pairs the match produced end the rewrite there.
void append_rewrite(std::string &out, const char *rewrite, const char *text, const int *vec, int pairs)
{
  for (const char *s = rewrite; *s; s++)
  {
    if (*s != '\\')
    {
      out.push_back(*s);
      continue;
    }
    char c = *++s;
    if (c == '\\')
    {
      out.push_back('\\');
      continue;
    }
    if (c < '0' || c > '9')
      return;
    int n = c - '0';
    if (n >= pairs)
      return;
    int start = vec[2 * n], end = vec[2 * n + 1];
    if (start >= 0 && end >= start)
      out.append(text + start, size_t(end - start));
  }
}
} // namespace

CompiledRegExp::CompiledRegExp(const char *pattern) : patternText(pattern ? pattern : "")
{
  compile();
}

CompiledRegExp::CompiledRegExp(const CompiledRegExp &other) : patternText(other.patternText), resultBuffer(other.resultBuffer)
{
  compile();
}

void CompiledRegExp::compile()
{
  // The iteration's program is compiled first with the library's UTF-8 check of the pattern:
  // once it is proven valid, the match objects skip that check and the subject's.
  const char *error = nullptr;
  int errorOffset = 0;
  program.reset(pcre_compile(patternText.c_str(), PCRE_UTF8, &error, &errorOffset, nullptr));
  if (!program)
  {
    compileError = error ? error : "pattern does not compile";
    return;
  }
  limits.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  limits.match_limit = kMatchLimit;
  limits.match_limit_recursion = kMatchLimitRecursion;

  pcrecpp::RE_Options options(PCRE_UTF8 | PCRE_NO_UTF8_CHECK);
  options.set_match_limit(kMatchLimit);
  options.set_match_limit_recursion(kMatchLimitRecursion);
  compiled = std::make_unique<pcrecpp::RE>(patternText, options);
  if (!compiled->error().empty())
  {
    compileError = compiled->error();
    compiled.reset();
    program.reset();
    return;
  }
  compileJit();
}

bool CompiledRegExp::isMatchableText(const char *text, size_t length)
{
  size_t textLength = 0;
  return text && length <= size_t(INT_MAX) && measure_valid_utf8(text, length, textLength) && textLength == length;
}

bool CompiledRegExp::matchableLength(const char *text, size_t length, int &textLength)
{
  size_t measured = 0;
  if (!text || !measure_valid_utf8(text, length, measured) || measured > size_t(INT_MAX))
    return false;
  textLength = int(measured);
  return true;
}

bool CompiledRegExp::fullMatch(const char *text) const
{
  return text && fullMatch(text, strlen(text));
}

bool CompiledRegExp::fullMatch(const char *text, size_t length) const
{
  int textLength = 0;
  return compiled && matchableLength(text, length, textLength) && compiled->FullMatch(pcrecpp::StringPiece(text, textLength));
}

bool CompiledRegExp::partialMatch(const char *text) const
{
  return text && partialMatch(text, strlen(text));
}

bool CompiledRegExp::partialMatch(const char *text, size_t length) const
{
  // The wrapper's partial match is one unanchored call of this same program with the same
  // limits; making it here lets it use the machine-code program too.
  int textLength = 0;
  int vec[kMatchVectorSize];
  return compiled && matchableLength(text, length, textLength) && execute(text, textLength, 0, 0, vec) >= 0;
}

int CompiledRegExp::execute(const char *text, int length, int start, int options, int *vec) const
{
  // Anchored calls stay with the interpreter, which is what the library itself does with
  // an option its machine code does not take.
  if (options == 0 && jitProgram)
  {
    if (pcre_jit_stack *stack = thread_jit_stack())
    {
      // The direct entry skips the argument checks pcre_exec repeats per call (the text was
      // checked once); it needs a stack of its own.
      int rc =
          pcre_jit_exec(program.get(), jitProgram.get(), text, length, start, PCRE_NO_UTF8_CHECK, vec, kMatchVectorSize, stack);
      if (rc >= 0 || rc == PCRE_ERROR_NOMATCH)
        return rc;
    }
  }
  return pcre_exec(program.get(), &limits, text, length, start, options | PCRE_NO_UTF8_CHECK, vec, kMatchVectorSize);
}

void CompiledRegExp::compileJit()
{
  const char *error = nullptr;
  std::unique_ptr<pcre_extra, StudyFree> extra(pcre_study(program.get(), PCRE_STUDY_JIT_COMPILE, &error));
  int hasJit = 0;
  if (!extra || pcre_fullinfo(program.get(), extra.get(), PCRE_INFO_JIT, &hasJit) != 0 || !hasJit)
    return;
  extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra->match_limit = kMatchLimit;
  extra->match_limit_recursion = kMatchLimitRecursion;
  jitProgram = std::move(extra);
}

bool CompiledRegExp::findMatch(const char *text, int length, int start, int options, int *vec, int &pairs) const
{
  int rc = execute(text, length, start, options, vec);
  if (rc < 0)
    return false;
  // A match that starts before the search position or ends before it starts comes only from
  // \K (in an assertion); it would make a loop stand still or copy a negative span, so it
  // counts as the end.
  if (vec[0] < start || vec[1] < vec[0])
    return false;
  pairs = rc == 0 ? kMatchVectorPairs : rc;
  // \C matches one byte even inside a character: a match or group ending there would put
  // part of a character into the output, and the next search would start inside one, which
  // the library must not be given with the check of the subject skipped. Such a match counts
  // as the end too.
  for (int n = 0; n < pairs; n++)
    if (vec[2 * n] >= 0 && !(is_char_boundary(text, length, vec[2 * n]) && is_char_boundary(text, length, vec[2 * n + 1])))
      return false;
  return true;
}

void CompiledRegExp::replaceMatches(const char *rewrite, bool all)
{
  std::string text;
  text.swap(resultBuffer);
  int length = int(text.size());
  int start = 0;
  int count = 0;
  bool lastMatchEmpty = false;
  int vec[kMatchVectorSize];
  int pairs = 0;
  while (start <= length)
  {
    if (lastMatchEmpty)
    {
      lastMatchEmpty = false;
      if (!findMatch(text.c_str(), length, start, PCRE_ANCHORED | PCRE_NOTEMPTY, vec, pairs))
      {
        // Step over one whole character and search on from there.
        int next = start + 1;
        while (next < length && (text[size_t(next)] & 0xC0) == 0x80)
          next++;
        if (start < length)
          resultBuffer.append(text, size_t(start), size_t(next - start));
        start = next;
        continue;
      }
    }
    else if (!findMatch(text.c_str(), length, start, 0, vec, pairs))
      break;
    resultBuffer.append(text, size_t(start), size_t(vec[0] - start));
    append_rewrite(resultBuffer, rewrite, text.c_str(), vec, pairs);
    start = vec[1];
    lastMatchEmpty = vec[0] == vec[1];
    count++;
    if (!all)
      break;
  }
  if (count == 0)
  {
    resultBuffer.swap(text);
    return;
  }
  if (start < length)
    resultBuffer.append(text, size_t(start), std::string::npos);
}

const char *CompiledRegExp::replaceAll(const char *rewrite, const char *text)
{
  resultBuffer.assign(text ? text : "");
  if (!compiled || !rewrite || !isMatchableText(resultBuffer.c_str(), resultBuffer.size()))
    return resultBuffer.c_str();
  replaceMatches(rewrite, true);
  return resultBuffer.c_str();
}

const char *CompiledRegExp::replaceFirst(const char *rewrite, const char *text)
{
  resultBuffer.assign(text ? text : "");
  if (!compiled || !rewrite || !isMatchableText(resultBuffer.c_str(), resultBuffer.size()))
    return resultBuffer.c_str();
  replaceMatches(rewrite, false);
  return resultBuffer.c_str();
}

const char *CompiledRegExp::extract(const char *rewrite, const char *text)
{
  resultBuffer.clear();
  if (!compiled || !rewrite || !text)
    return resultBuffer.c_str();
  size_t length = strlen(text);
  if (!isMatchableText(text, length))
    return resultBuffer.c_str();
  int vec[kMatchVectorSize];
  int pairs = 0;
  if (findMatch(text, int(length), 0, 0, vec, pairs))
    append_rewrite(resultBuffer, rewrite, text, vec, pairs);
  return resultBuffer.c_str();
}

void CompiledRegExp::beginMatches(MatchCursor &cursor, const char *text) const
{
  cursor = MatchCursor();
  size_t length = text ? strlen(text) : 0;
  if (!isMatchableText(text, length))
    return;
  cursor.text = text;
  cursor.length = int32_t(length);
}

const char *CompiledRegExp::nextMatch(MatchCursor &cursor, const char *rewrite)
{
  if (!program || !cursor.text || !rewrite || cursor.position > cursor.length)
    return nullptr;
  int options = cursor.lastMatchEmpty ? PCRE_ANCHORED | PCRE_NOTEMPTY : 0;
  int vec[kMatchVectorSize];
  int pairs = 0;
  if (!findMatch(cursor.text, cursor.length, cursor.position, options, vec, pairs))
    return nullptr;
  resultBuffer.clear();
  append_rewrite(resultBuffer, rewrite, cursor.text, vec, pairs);
  cursor.position = vec[1];
  cursor.lastMatchEmpty = vec[0] == vec[1];
  return resultBuffer.c_str();
}
