#include "prog/daruRoda/marlet/json/directJsonReader.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include "prog/daruRoda/marlet/json/jsonLimits.h"

#include <fast_float/fast_float.h>
#include <zstd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <memory>

namespace
{
constexpr size_t ZSTD_HALF_SIZE = 128000;
// Zero bytes after the window, so that nothing read just past it is stale text.
constexpr size_t ZSTD_WINDOW_PAD = 16;
constexpr unsigned char BOM[3] = {0xEF, 0xBB, 0xBF};
// Decimal values from here up round to infinity as a 32-bit float.
constexpr double FLOAT_OVERFLOW = 0x1.ffffffp127;

constexpr bool is_whitespace(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}
constexpr bool is_number_char(char c)
{
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}
constexpr bool is_word_char(char c)
{
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}
// Byte classes, looked up once per byte of a token.
enum : uint8_t
{
  // Ends a plain run inside a string: the quote, the backslash and the control bytes.
  STRING_STOP = 1,
  NUMBER_CHAR = 2,
  WORD_CHAR = 4,
};
struct ByteClasses
{
  uint8_t of[256] = {};
  constexpr ByteClasses()
  {
    for (int c = 0; c < 256; c++)
    {
      if (c < 0x20 || c == '"' || c == '\\')
        of[c] |= STRING_STOP;
      if (is_number_char(char(c)))
        of[c] |= NUMBER_CHAR;
      if (is_word_char(char(c)))
        of[c] |= WORD_CHAR;
    }
  }
  bool is(char c, uint8_t bit) const { return of[(unsigned char)c] & bit; }
};
constexpr ByteClasses BYTE_CLASSES;

// From just after an opening quote: the closing quote, or a place at or past end when
// there is none. plain turns false at an escape or a control byte before the quote.
const char *scan_string(const char *p, const char *end, bool &plain)
{
  for (;;)
  {
#if defined(__SSE2__)
    const __m128i controlMax = _mm_set1_epi8(0x1F);
    while (end - p >= 16)
    {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, controlMax), controlMax);
      __m128i special =
          _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
      if (int mask = _mm_movemask_epi8(special))
      {
        p += __builtin_ctz(unsigned(mask));
        break;
      }
      p += 16;
    }
#endif
    while (p < end && !BYTE_CLASSES.is(*p, STRING_STOP))
      p++;
    if (p >= end)
      return p;
    if (*p == '"')
      return p;
    plain = false;
    // An escape takes the byte after it, whatever that is.
    p += *p == '\\' ? 2 : 1;
    if (p >= end)
      return p;
  }
}

// Writes the code point as UTF-8 at out; the end of what was written (a zero writes nothing).
char *put_utf8(char *out, uint32_t code)
{
  if (code == 0)
    return out;
  if (code <= 0x7F)
    *out++ = char(code);
  else if (code <= 0x7FF)
  {
    *out++ = char(0xC0 | (code >> 6));
    *out++ = char(0x80 | (code & 0x3F));
  }
  else if (code <= 0xFFFF)
  {
    *out++ = char(0xE0 | (code >> 12));
    *out++ = char(0x80 | ((code >> 6) & 0x3F));
    *out++ = char(0x80 | (code & 0x3F));
  }
  else
  {
    *out++ = char(0xF0 | (code >> 18));
    *out++ = char(0x80 | ((code >> 12) & 0x3F));
    *out++ = char(0x80 | ((code >> 6) & 0x3F));
    *out++ = char(0x80 | (code & 0x3F));
  }
  return out;
}

bool starts_with_bom(const char *first, const char *stop)
{
  return stop - first >= 3 && memcmp(first, BOM, 3) == 0;
}

float narrow_to_float(double d)
{
  if (d >= FLOAT_OVERFLOW)
    return INFINITY;
  if (d <= -FLOAT_OVERFLOW)
    return -INFINITY;
  return float(d);
}
} // namespace

DirectJsonReader::DirectJsonReader(SDVM *vm, const char *first, const char *stop)
    : begin(first), end(stop), cursor(first), limit(stop), vm(vm)
{
}

DirectJsonReader::~DirectJsonReader()
{
  for (CachedKey &k : keyCache)
    if (k.text)
      svm_release_ref(vm, &k.handle);
}

void DirectJsonReader::pushKey(const char *text, size_t length)
{
  if (length > KEY_CACHE_MAX_LENGTH)
  {
    svm_push_string(vm, text, int64_t(length));
    return;
  }
  uint32_t mix = uint32_t(length);
  if (length)
    mix |= uint32_t((unsigned char)text[0]) << 8 | uint32_t((unsigned char)text[length - 1]) << 16 |
           uint32_t((unsigned char)text[length / 2]) << 24;
  // Two places for each name: two names that meet in one still both stay.
  size_t slot = size_t((mix * 0x9E3779B1u) >> 26) & ~size_t(1);
  for (size_t way = 0; way < 2; way++)
  {
    CachedKey &k = keyCache[slot + way];
    if (k.length == length && k.text && memcmp(k.text, text, length) == 0)
    {
      svm_push_handle(vm, &k.handle);
      return;
    }
  }
  // A miss goes to the first place; what was there moves to the second (dropping what
  // the second held).
  CachedKey &k = keyCache[slot];
  if (keyCache[slot].text)
  {
    CachedKey &second = keyCache[slot + 1];
    if (second.text)
      svm_release_ref(vm, &second.handle);
    second = k;
    k.text = nullptr;
  }
  svm_push_string(vm, text, int64_t(length));
  svm_get_handle(vm, -1, &k.handle);
  svm_add_ref(vm, &k.handle);
  k.text = svm_get_handle_string(&k.handle);
  k.length = length;
}

void DirectJsonReader::setError(const char *message)
{
  if (hasError)
    return;
  hasError = true;
  char text[64];
  if (refill)
    snprintf(text, sizeof(text), "JSON parse error at position %lld: ", (long long)(basePosition + (cursor - begin)));
  else
  {
    // Line and column of the byte before the cursor (or of the first byte).
    const char *at = cursor > begin ? cursor - 1 : begin;
    int line = 1;
    const char *lineStart = begin;
    for (const char *p = begin; p < at; p++)
      if (*p == '\n')
      {
        line++;
        lineStart = p + 1;
      }
    snprintf(text, sizeof(text), "JSON parse error at line %d, col %d: ", line, int(at - lineStart) + 1);
  }
  error = text;
  error += message;
}

bool DirectJsonReader::skipWhitespace()
{
  while (cursor < limit && is_whitespace(*cursor))
    cursor++;
  if (cursor < limit)
    return true;
  // A token may end exactly at the window's end: the text goes on unless the frame ended.
  if (refill && moreInput)
  {
    if (!refill(*this, end, cursor, limit, refillContext))
    {
      at_end = true;
      setError("Failed to read JSON stream");
      return false;
    }
    while (cursor < limit && is_whitespace(*cursor))
      cursor++;
    if (cursor < limit)
      return true;
    // A whole half of whitespace: it ends the text when nothing but whitespace follows
    // (a valid document, however long its tail); more text after it is a stall.
    while (moreInput)
    {
      if (!refillFrom(cursor))
        return false;
      while (cursor < limit && is_whitespace(*cursor))
        cursor++;
      if (cursor < limit)
      {
        at_end = true;
        setError("Too long span without progress in JSON parsing");
        return false;
      }
    }
  }
  at_end = true;
  return false;
}

// Moves the window on with the cursor at `from` (at or past limit); false after recording
// the failure.
bool DirectJsonReader::refillFrom(const char *from)
{
  cursor = from;
  if (refill(*this, end, cursor, limit, refillContext))
    return true;
  at_end = true;
  setError("Failed to read JSON stream");
  return false;
}

// False when no token can follow (the end, or an unterminated comment). A block comment
// must close within the bytes at hand (up to end, as a string must); a line comment may
// run past the window and goes on in the refilled one, so that its tail is never read as
// text.
bool DirectJsonReader::skipComments()
{
  while (cursor + 1 < end && *cursor == '/')
  {
    if (cursor[1] == '*')
    {
      // The '*' that opens may also close: "/*/" is a whole comment.
      const char *p = cursor + 1;
      while (p + 1 < end && !(p[0] == '*' && p[1] == '/'))
        p++;
      if (p + 1 >= end)
      {
        setError("Unterminated comment");
        cursor = end;
        return false;
      }
      cursor = p + 2;
    }
    else if (cursor[1] == '/')
    {
      for (;;)
      {
        while (cursor < end && *cursor != '\n' && *cursor != '\r')
          cursor++;
        if (cursor < end || !refill || !moreInput)
          break;
        if (!refillFrom(end))
          return false;
      }
    }
    else
      return true;
    if (!skipWhitespace())
      return false;
  }
  return true;
}

void DirectJsonReader::nextToken()
{
  // Most tokens are punctuation right at the cursor.
  if (cursor < limit)
  {
    char c = *cursor;
    if (c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}')
    {
      token = cursor++;
      tokenLength = 1;
      tokenTerminated = true;
      return;
    }
  }
  scanToken();
}

void DirectJsonReader::scanToken()
{
  tokenLength = 0;
  tokenTerminated = true;
  while (cursor < limit && is_whitespace(*cursor))
    cursor++;
  // The window's edge and comments take the long way.
  if (cursor >= limit || *cursor == '/')
  {
    token = cursor;
    if (!skipWhitespace() || !skipComments())
    {
      token = cursor;
      return;
    }
  }
  token = cursor;
  char c = *cursor;
  if (c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}')
    cursor++;
  else if (c == '"')
  {
    tokenPlain = true;
    const char *p = scan_string(cursor + 1, end, tokenPlain);
    if (p >= end)
    {
      setError("Unterminated string");
      at_end = true;
      tokenTerminated = false;
      cursor = end;
    }
    else
      cursor = p + 1;
  }
  else if (is_digit(c) || c == '+' || c == '-' || c == '.')
  {
    while (cursor < end && BYTE_CLASSES.is(*cursor, NUMBER_CHAR))
      cursor++;
  }
  else
  {
    while (cursor < end && BYTE_CLASSES.is(*cursor, WORD_CHAR))
      cursor++;
  }
  tokenLength = size_t(cursor - token);
}

bool DirectJsonReader::isToken(char c) const
{
  return tokenLength == 1 && *token == c;
}

bool DirectJsonReader::parseDocument()
{
  svm_reserve_stack(vm, 4);
  nextToken();
  if (parseValue())
  {
    nextToken();
    if (tokenLength > 0)
      setError("Garbage after end of JSON");
  }
  return !hasError;
}

bool DirectJsonReader::failWithNull(const char *message)
{
  setError(message);
  svm_push_null(vm);
  return false;
}

bool DirectJsonReader::parseValue()
{
  // A scalar takes the room its container (or the document) made.
  if (at_end)
    return failWithNull("Unexpected end of JSON");
  if (tokenLength > 0 && *token == '"')
  {
    decodeString(false);
    return true;
  }
  if (isToken('[') || isToken('{'))
  {
    // Room for this level's container, key and value.
    svm_reserve_stack(vm, 4);
    if (depth >= JSON_MAX_DEPTH)
      return failWithNull("Too many nested objects");
    depth++;
    bool ok = *token == '[' ? parseArray() : parseObject();
    depth--;
    return ok;
  }
  if (tokenLength == 4 && memcmp(token, "true", 4) == 0)
  {
    svm_push_bool(vm, 1);
    return true;
  }
  if (tokenLength == 5 && memcmp(token, "false", 5) == 0)
  {
    svm_push_bool(vm, 0);
    return true;
  }
  if (tokenLength == 4 && memcmp(token, "null", 4) == 0)
  {
    svm_push_null(vm);
    return true;
  }
  if (tokenLength == 0)
    return failWithNull("Empty token");
  return parseNumber();
}

bool DirectJsonReader::parseNumber()
{
  const char *p = token;
  const char *stop = token + tokenLength;
  if (tokenLength == 1 && is_digit(*p))
  {
    svm_push_int(vm, *p - '0');
    return true;
  }
  bool negative = *p == '-';
  if (negative && ++p == stop)
  {
    svm_push_int(vm, 0);
    return true;
  }
  if (*p != '.' && !is_digit(*p))
    return failWithNull("Invalid number");
  uint64_t value = 0;
  bool overflow = false;
  const char *q = p;
  // Nineteen digits always fit: only longer runs check each step.
  for (const char *safeEnd = stop - p > 19 ? p + 19 : stop; q < safeEnd && is_digit(*q); q++)
    value = value * 10 + uint64_t(*q - '0');
  for (; q < stop && is_digit(*q); q++)
  {
    uint64_t digit = uint64_t(*q - '0');
    if (value > (UINT64_MAX - digit) / 10)
      overflow = true;
    else if (!overflow)
      value = value * 10 + digit;
  }
  constexpr uint64_t INT64_MAGNITUDE = uint64_t(INT64_MAX) + 1;
  if (q == stop && !overflow && (value <= uint64_t(INT64_MAX) || (negative && value == INT64_MAGNITUDE)))
  {
    svm_push_int(vm, negative ? int64_t(0 - value) : int64_t(value));
    return true;
  }
  // Read within the token and without the locale: a decimal comma cannot change the value.
  double d = 0;
  auto result = fast_float::from_chars(p, stop, d);
  if (result.ptr != stop || (result.ec != std::errc() && result.ec != std::errc::result_out_of_range))
    return failWithNull("Invalid number");
  svm_push_float(vm, narrow_to_float(negative ? -d : d));
  return true;
}

void DirectJsonReader::decodeString(bool isKey)
{
  const char *p = token + 1;
  const char *tokenEnd = token + tokenLength;
  const char *stop = tokenTerminated ? tokenEnd - 1 : tokenEnd;
  if (tokenPlain)
  {
    if (isKey)
      pushKey(p, size_t(stop - p));
    else
      svm_push_string(vm, p, stop - p);
    return;
  }
  // No escape comes out longer than it is written.
  scratch.resize(size_t(stop - p));
  char *out = scratch.data();
  while (p < stop)
  {
    unsigned char c = (unsigned char)*p++;
    if (c < 0x20 && c != '\t')
      continue;
    if (c != '\\')
    {
      *out++ = char(c);
      continue;
    }
    if (p >= stop)
      break;
    char e = *p++;
    switch (e)
    {
    case 'b': *out++ = '\b'; break;
    case 'f': *out++ = '\f'; break;
    case 'n': *out++ = '\n'; break;
    case 'r': *out++ = '\r'; break;
    case 't': *out++ = '\t'; break;
    case 'v': *out++ = '\v'; break;
    case '\0': break;
    case 'u':
    {
      uint32_t code = 0;
      if (!readHex4(p, tokenEnd, code))
        break;
      // A high half followed by an escaped low half is one character: its two halves
      // written apart would not be UTF-8.
      if (code >= 0xD800 && code <= 0xDBFF && stop - p >= 6 && p[0] == '\\' && p[1] == 'u')
      {
        const char *q = p + 2;
        uint32_t low = 0;
        bool lowOk = true;
        for (int i = 0; i < 4; i++)
        {
          int h = bytecodec::hex_digit_value(q[i]);
          if (h < 0)
          {
            lowOk = false;
            break;
          }
          low = low * 16 + uint32_t(h);
        }
        if (lowOk && low >= 0xDC00 && low <= 0xDFFF)
        {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        }
      }
      out = put_utf8(out, code);
      break;
    }
    default: *out++ = e; break;
    }
  }
  svm_push_string(vm, scratch.data(), int64_t(out - scratch.data()));
}

// The four characters after "\u" at p (the closing quote counts among them). False when
// fewer remain (only the u is dropped); a non-hexadecimal character ends the number there.
bool DirectJsonReader::readHex4(const char *&p, const char *tokenEnd, uint32_t &code)
{
  if (tokenEnd - p < 4)
  {
    setError("Incomplete surrogate, expected 4 hex digits after '\\u'");
    return false;
  }
  code = 0;
  for (int i = 0; i < 4; i++)
  {
    int h = bytecodec::hex_digit_value(*p);
    if (h < 0)
    {
      setError("Invalid hex char");
      break;
    }
    code = code * 16 + uint32_t(h);
    p++;
  }
  return true;
}

bool DirectJsonReader::parseArray()
{
  svm_create_array(vm, 0);
  nextToken();
  if (at_end)
  {
    setError("Unexpected end of JSON");
    return false;
  }
  for (;;)
  {
    if (isToken(']'))
      break;
    if (!parseValue())
    {
      svm_pop(vm, 1);
      return false;
    }
    svm_append_to_array(vm, -2);
    nextToken();
    if (at_end)
    {
      setError("Unexpected end of JSON");
      return false;
    }
    if (isToken(']'))
      break;
    if (!isToken(','))
    {
      setError("Expected ','");
      return false;
    }
    nextToken();
  }
  svm_resize_array(vm, -1, svm_get_size(vm, -1));
  return true;
}

bool DirectJsonReader::parseObject()
{
  svm_create_table(vm);
  nextToken();
  if (at_end)
  {
    setError("Unexpected end of JSON");
    return false;
  }
  if (isToken('}'))
    return true;
  if (tokenLength == 0 || *token != '"')
  {
    setError("Expected '\"'");
    return false;
  }
  for (;;)
  {
    decodeString(true);
    nextToken();
    if (at_end || !isToken(':'))
    {
      setError(at_end ? "Unexpected end of JSON" : "Expected ':'");
      svm_pop(vm, 1);
      return false;
    }
    nextToken();
    if (!parseValue())
    {
      svm_pop(vm, 2);
      return false;
    }
    svm_set_slot_raw(vm, -3);
    nextToken();
    if (at_end)
    {
      setError("Unexpected end of JSON");
      return false;
    }
    if (isToken('}'))
      return true;
    if (!isToken(','))
    {
      setError("Expected ','");
      return false;
    }
    nextToken();
    if (isToken('}'))
      return true;
    if (at_end || tokenLength == 0 || *token != '"')
    {
      setError("Expected '\"'");
      return false;
    }
  }
}

bool parse_json_text(SDVM *vm, const char *first, const char *stop, std::string &error)
{
  DirectJsonReader reader(vm, first, stop);
  if (starts_with_bom(first, stop))
    reader.cursor += 3;
  bool ok = reader.parseDocument();
  if (!ok)
    error = std::move(reader.error);
  return ok;
}

namespace
{
// The decompressed text seen through two halves: the reader works in the first while the
// second holds what follows, so that a token may cross the middle.
struct ZstdWindow
{
  ZSTD_DCtx *context = nullptr;
  ZSTD_inBuffer in{};
  std::unique_ptr<char[]> buffer;
  size_t half = 0;
  bool frameDone = false;
  bool failed = false;

  ~ZstdWindow() { ZSTD_freeDCtx(context); }

  // Fills [to, to + capacity) as far as the frame goes; the number of bytes produced.
  // Stops early only at the frame's end, on an error or when the input runs out.
  size_t fill(char *to, size_t capacity)
  {
    ZSTD_outBuffer out = {to, capacity, 0};
    while (out.pos < out.size && !frameDone)
    {
      size_t inBefore = in.pos, outBefore = out.pos;
      size_t result = ZSTD_decompressStream(context, &out, &in);
      if (ZSTD_isError(result))
      {
        failed = true;
        break;
      }
      if (result == 0)
        frameDone = true;
      else if (in.pos == inBefore && out.pos == outBefore)
        break;
    }
    return out.pos;
  }
};

bool refill_window(DirectJsonReader &reader, const char *&end, const char *&cursor, const char *&limit, void *context)
{
  ZstdWindow &w = *static_cast<ZstdWindow *>(context);
  char *buffer = w.buffer.get();
  memcpy(buffer, buffer + w.half, w.half);
  size_t produced = w.fill(buffer + w.half, w.half);
  // A frame cut short (less than a half and no frame end) is as broken as a failed step.
  if (w.failed || (!w.frameDone && produced < w.half))
    return false;
  memset(buffer + w.half + produced, 0, w.half - produced);
  cursor -= w.half;
  reader.basePosition += int64_t(w.half);
  end = w.frameDone ? buffer + w.half + produced : buffer + 2 * w.half;
  limit = w.frameDone ? end : buffer + w.half;
  reader.moreInput = !w.frameDone;
  return true;
}
} // namespace

bool parse_json_zstd_window(SDVM *vm, const void *data, size_t size, std::string &error, size_t halfSize)
{
  ZstdWindow w;
  w.context = ZSTD_createDCtx();
  w.in = {data, size, 0};
  w.half = halfSize;
  w.buffer.reset(new char[2 * halfSize + ZSTD_WINDOW_PAD]());
  if (!w.context)
  {
    error = "ZSTD decompression error";
    return false;
  }
  char *buffer = w.buffer.get();
  size_t produced = w.fill(buffer, 2 * halfSize);
  if (w.failed)
  {
    error = "ZSTD decompression error";
    return false;
  }
  if (produced == 0)
  {
    error = "ZSTD decompression error: no data";
    return false;
  }
  if (w.frameDone)
    return parse_json_text(vm, buffer, buffer + produced, error);
  if (produced < 2 * halfSize)
  {
    // The input ended inside the frame: nothing after these bytes can be read.
    char text[96];
    snprintf(text, sizeof(text), "JSON parse error at position %zu: Failed to read JSON stream", produced);
    error = text;
    return false;
  }
  DirectJsonReader reader(vm, buffer, buffer + 2 * halfSize);
  reader.limit = buffer + halfSize;
  if (starts_with_bom(buffer, buffer + produced))
  {
    reader.begin += 3;
    reader.cursor += 3;
  }
  reader.refill = refill_window;
  reader.refillContext = &w;
  bool ok = reader.parseDocument();
  if (!ok)
    error = std::move(reader.error);
  return ok;
}

bool parse_json_zstd(SDVM *vm, const void *data, size_t size, std::string &error)
{
  return parse_json_zstd_window(vm, data, size, error, ZSTD_HALF_SIZE);
}

Sdbind::Object parse_json_to_object(SDVM *vm, const char *text, size_t length, std::string &error)
{
  int64_t top = svm_get_top(vm);
  std::string message;
  bool ok = parse_json_text(vm, text, text + length, message);
  Sdbind::Object result;
  if (ok)
    result = Sdbind::Object::fromStack(vm, -1);
  else
    error = std::move(message);
  svm_set_top(vm, top);
  return result;
}
