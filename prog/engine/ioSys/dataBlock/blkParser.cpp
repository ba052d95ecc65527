// The BLK text parser: one pass over one buffer into one DataBlock, with includes spliced
// into the buffer, directives applied to what is already there and comments kept on request.
#include <errno.h>
#include <fast_float/fast_float.h>
#include <iterator>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/coreUtil/strUtil.h"
#include "prog/engine/ioSys/dataBlock/blkInternal.h"
#include "prog/engine/ioSys/dataBlock/dataBlockParser.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"

// When set, an include directive is kept as a string param named "@include" and the named file is
// not opened. These switches are process-wide and read while parsing, so a change made during a
// parse affects the items still to come.
std::atomic<bool> DataBlock::parseIncludesAsParams{false};
// When set, names starting with '@' lose their special meaning and become ordinary params and
// blocks. It takes precedence over parseOverridesIgnored, which is consulted just for names still
// treated as directives.
std::atomic<bool> DataBlock::parseOverridesNotApply{false};
// When set, a directive is parsed but has no effect: a param's value is dropped and a block's body
// goes into a scratch block.
std::atomic<bool> DataBlock::parseOverridesIgnored{false};
// When set, comments are stored as specially named string params, or as blocks holding such a
// param, depending on what stands next to them.
std::atomic<bool> DataBlock::parseCommentsAsParams{false};
// When set, "name = value" without a type is accepted and stored as a string.
std::atomic<bool> DataBlock::allowUntypedParams{false};

namespace
{
// Bounds far above any real document; beyond them a text is refused with a syntax report
// instead of exhausting the stack or memory.
constexpr int MAX_BLOCK_NESTING = 512;
constexpr size_t MAX_INCLUDE_DEPTH = 64;
// 256 MiB, compared with the whole buffer plus the file about to be spliced in, so many modest
// includes count together.
constexpr size_t MAX_TEXT_SIZE = size_t(256) << 20;
// A longer string is reported with a warning but still stored whole.
constexpr size_t LONG_STRING = 8191;
// Second byte of the names given to kept comments, after '@'. It is no name character, so an
// unquoted name in a text cannot collide with them.
constexpr char COMMENT_MARK = 0x0C;
// The most a block's buffer is given up front from its siblings' sizes.
constexpr uint32_t MAX_SIZE_HINT = 16384;

bool sw(const std::atomic<bool> &s)
{
  // Relaxed order is enough, since a switch is a lone flag that publishes no other data.
  return s.load(std::memory_order_relaxed);
}

// Character classes looked up once per byte by the scanners.
enum : uint8_t
{
  CC_NAME = 1,       // may appear in an unquoted name
  CC_VALUE_STOP = 2, // ends an unquoted value or may start a comment inside it
  CC_BLANK = 4,      // skipped between items on any line
  CC_SKIP = 8,       // may start what skip passes over: a blank, a line break, a comment, a NUL
};

// The table is filled at compile time. One byte may belong to several classes: '/' ends an
// unquoted value and may also start a comment that skip passes over.
struct CharClasses
{
  uint8_t c[256] = {};
  constexpr CharClasses()
  {
    for (int ch = 'a'; ch <= 'z'; ch++)
      c[ch] |= CC_NAME;
    for (int ch = 'A'; ch <= 'Z'; ch++)
      c[ch] |= CC_NAME;
    for (int ch = '0'; ch <= '9'; ch++)
      c[ch] |= CC_NAME;
    // Note what is absent: '@' and '[' are no name characters, so directives such as
    // "@delete:a[2]" must be written in quotes.
    c[int('_')] |= CC_NAME;
    c[int('-')] |= CC_NAME;
    c[int('.')] |= CC_NAME;
    c[int('~')] |= CC_NAME;
    // ']' is not a stop, so an unquoted array element has to end with a ';', a line break or
    // another of these characters.
    c[0] |= CC_VALUE_STOP;
    c[int('\r')] |= CC_VALUE_STOP;
    c[int('\n')] |= CC_VALUE_STOP;
    c[int('}')] |= CC_VALUE_STOP;
    c[int('/')] |= CC_VALUE_STOP;
    c[int(';')] |= CC_VALUE_STOP;
    c[int(' ')] |= CC_BLANK | CC_SKIP;
    c[int('\t')] |= CC_BLANK | CC_SKIP;
    c[0x1A] |= CC_BLANK | CC_SKIP;
    c[0] |= CC_SKIP;
    c[int('\r')] |= CC_SKIP;
    c[int('\n')] |= CC_SKIP;
    c[int('/')] |= CC_SKIP;
  }
};
constexpr CharClasses CHAR_CLASSES;

inline bool is_name_char(unsigned char c)
{
  return CHAR_CLASSES.c[c] & CC_NAME;
}
inline bool is_value_stop(unsigned char c)
{
  return CHAR_CLASSES.c[c] & CC_VALUE_STOP;
}
inline bool is_blank(unsigned char c)
{
  return CHAR_CLASSES.c[c] & CC_BLANK;
}

// Equal bytes of two texts of the same length: two overlapping word loads each for the
// usual short names.
inline bool same_short_bytes(const char *a, const char *b, size_t len)
{
  // For 11 bytes the loads cover bytes 0 to 7 and 3 to 10, so they overlap and never read past the
  // text. Lengths below 4 and above 16 go to memcmp.
  if (len >= 8 && len <= 16)
  {
    uint64_t a0, a1, b0, b1;
    memcpy(&a0, a, 8);
    memcpy(&b0, b, 8);
    memcpy(&a1, a + len - 8, 8);
    memcpy(&b1, b + len - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (len >= 4 && len < 8)
  {
    uint32_t a0, a1, b0, b1;
    memcpy(&a0, a, 4);
    memcpy(&b0, b, 4);
    memcpy(&a1, a + len - 4, 4);
    memcpy(&b1, b + len - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return memcmp(a, b, len) == 0;
}

// memmove for the few bytes a param insert shifts and copies (the data area and sub-block
// pointers behind the records, one record or value): every load before any store, so the
// ranges may overlap, and no library call for the usual sizes.
inline void move_small(char *dst, const char *src, size_t n)
{
  // The pieces overlap in the middle when n is no exact fit. For n = 24 they cover bytes 0 to 15
  // and 8 to 23.
  if (n > 32)
    memmove(dst, src, n);
  else if (n >= 16)
  {
    char a[16], b[16];
    memcpy(a, src, 16);
    memcpy(b, src + n - 16, 16);
    memcpy(dst, a, 16);
    memcpy(dst + n - 16, b, 16);
  }
  else if (n >= 8)
  {
    uint64_t a, b;
    memcpy(&a, src, 8);
    memcpy(&b, src + n - 8, 8);
    memcpy(dst, &a, 8);
    memcpy(dst + n - 8, &b, 8);
  }
  else if (n >= 4)
  {
    uint32_t a, b;
    memcpy(&a, src, 4);
    memcpy(&b, src + n - 4, 4);
    memcpy(dst, &a, 4);
    memcpy(dst + n - 4, &b, 4);
  }
  else if (n)
  {
    // Covers 1 to 3 bytes without a branch: n = 1 uses byte 0 three times, n = 2 uses 0, 1, 1, and
    // n = 3 uses 0, 1, 2.
    const char a = src[0], b = src[n / 2], c = src[n - 1];
    dst[0] = a;
    dst[n / 2] = b;
    dst[n - 1] = c;
  }
}

// What picks the memo slot of a short name: all of its bytes, since numbered names such
// as "param_12" and "param_32" differ in one byte only and must not share a slot.
inline uint64_t name_memo_hash(const char *name, size_t len)
{
  // At exactly 8 bytes head and tail are the same word, and between 9 and 15 they overlap. Below 4
  // bytes the name is shifted into head and tail stays 0; the length is mixed in as well.
  uint64_t head = 0, tail = 0;
  if (len >= 8)
  {
    memcpy(&head, name, 8);
    memcpy(&tail, name + len - 8, 8);
  }
  else if (len >= 4)
  {
    uint32_t h, t;
    memcpy(&h, name, 4);
    memcpy(&t, name + len - 4, 4);
    head = h;
    tail = t;
  }
  else
    for (size_t i = 0; i < len; i++)
      head = head << 8 | (unsigned char)name[i];
  // The middle of a name longer than 16 bytes is in neither word.
  return (head * 0x9E3779B97F4A7C15ull) ^ (tail + len) * 0xC2B2AE3D27D4EB4Full;
}

bool starts_with(const std::string &s, const char *prefix)
{
  return s.compare(0, strlen(prefix), prefix) == 0;
}

// The types named by one letter, by that letter (-1: none).
struct OneLetterTypes
{
  int8_t t[128] = {};
  constexpr OneLetterTypes()
  {
    for (int8_t &v : t)
      v = -1;
    t[int('t')] = DataBlock::TYPE_STRING;
    t[int('i')] = DataBlock::TYPE_INT;
    t[int('r')] = DataBlock::TYPE_REAL;
    t[int('b')] = DataBlock::TYPE_BOOL;
    t[int('c')] = DataBlock::TYPE_E3DCOLOR;
    t[int('m')] = DataBlock::TYPE_TM;
  }
};
constexpr OneLetterTypes ONE_LETTER_TYPES;

int type_from_identifier(const char *s, size_t len)
{
  // Every param names its type: most by one letter, looked up without a jump table.
  if (len == 1)
    return (unsigned char)s[0] < 128 ? ONE_LETTER_TYPES.t[(unsigned char)s[0]] : -1;
  switch (len)
  {
  case 2:
    if (s[0] != 'p')
      return -1;
    return s[1] == '2'   ? DataBlock::TYPE_POINT2
           : s[1] == '3' ? DataBlock::TYPE_POINT3
           : s[1] == '4' ? DataBlock::TYPE_POINT4
                         : -1;
  case 3:
    if (s[0] == 'i' && s[1] == 'p')
      return s[2] == '2'   ? DataBlock::TYPE_IPOINT2
             : s[2] == '3' ? DataBlock::TYPE_IPOINT3
             : s[2] == '4' ? DataBlock::TYPE_IPOINT4
                           : -1;
    return s[0] == 'i' && s[1] == '6' && s[2] == '4' ? DataBlock::TYPE_INT64 : -1;
  default: return -1;
  }
}

// --- Value syntax -------------------------------------------------------------------

// An integer in the "i" syntax at p; the value wraps in unsigned arithmetic.
bool scan_int(const char *&p, const char *e, uint64_t &out)
{
  bool neg = false;
  if (p < e && (*p == '+' || *p == '-'))
    neg = *p++ == '-';
  uint64_t v = 0;
  // Hex needs a lower-case 'x' and no minus sign. "0x" without a hex digit falls through to the
  // decimal loop, which reads the 0 and stops at the 'x'.
  if (!neg && e - p >= 2 && p[0] == '0' && p[1] == 'x')
  {
    const char *q = p + 2;
    const char *start = q;
    for (; q < e; q++)
    {
      const char c = *q;
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        break;
      v = v * 16u + uint64_t(d);
    }
    if (q > start)
    {
      p = q;
      out = v;
      return true;
    }
  }
  const char *start = p;
  for (; p < e && *p >= '0' && *p <= '9'; p++)
    v = v * 10u + uint64_t(*p - '0');
  if (p == start)
    return false;
  // The negation is modulo 2^64, so "-1" gives 64 one bits, and cutting that to 32 bits still
  // gives -1.
  out = neg ? 0u - v : v;
  return true;
}

// The usual real, a plain decimal such as "-1132.25" with at most 9 digits whose digits
// read as an integer fit a float's mantissa, is that integer divided by a power of ten:
// both are exact floats, so the one rounding of the division gives the nearest float, as
// the full conversion would. False, with p unmoved, for every other form.
inline bool scan_plain_real(const char *&p, const char *e, float &out)
{
  static constexpr float POW10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f};
  const char *q = p;
  const bool neg = q < e && *q == '-';
  q += neg;
  uint32_t m = 0;
  const char *digits = q;
  // Up to ten digits are taken. Ten can overflow m, but the test for more than 9 digits below then
  // rejects the result, so the wrapped value is not used.
  while (q < e && unsigned(*q - '0') <= 9u && q - digits < 10)
    m = m * 10u + unsigned(*q++ - '0');
  const ptrdiff_t whole = q - digits;
  ptrdiff_t frac = 0;
  if (q < e && *q == '.')
  {
    const char *f = ++q;
    while (q < e && unsigned(*q - '0') <= 9u && whole + (q - f) < 10)
      m = m * 10u + unsigned(*q++ - '0');
    frac = q - f;
    // A point without digits after it, as in "5.", is left to the full conversion.
    if (frac == 0)
      return false;
  }
  // More digits than taken, an exponent or a hex point: the full conversion decides.
  if (whole == 0 || whole + frac > 9 || m > (1u << 24) ||
      (q < e && (unsigned(*q - '0') <= 9u || *q == '.' || *q == 'e' || *q == 'E' || *q == 'x' || *q == 'X')))
    return false;
  // For "-1132.25", m is 113225 and frac is 2, so 113225 / 100 gives 1132.25 and the sign is put
  // back afterwards.
  const float v = float(m) / POW10[frac];
  out = neg ? -v : v;
  p = q;
  return true;
}

bool scan_real(const char *&p, const char *e, float &out)
{
  // A leading plus is passed here because fast_float's general format does not take one.
  if (p < e && *p == '+')
    p++;
  if (scan_plain_real(p, e, out))
    return true;
  const fast_float::from_chars_result r = fast_float::from_chars(p, e, out, fast_float::chars_format::general);
  if (r.ptr == p)
    return false;
  // A number outside the range of float still counts as read, with the value that fast_float
  // stored for it.
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)
    return false;
  p = r.ptr;
  return true;
}

// Spaces, one comma, spaces.
bool scan_separator(const char *&p, const char *e)
{
  while (p < e && *p == ' ')
    p++;
  if (p >= e || *p != ',')
    return false;
  p++;
  while (p < e && *p == ' ')
    p++;
  return true;
}

bool scan_reals(const char *&p, const char *e, float *out, int n)
{
  for (int i = 0; i < n; i++)
  {
    if (i && !scan_separator(p, e))
      return false;
    if (!scan_real(p, e, out[i]))
      return false;
  }
  return true;
}

// Each number is cut to its low 32 bits, so 0xFFFFFFFF reads as -1. The separator is looked for
// before every number except the first.
bool scan_ints(const char *&p, const char *e, int32_t *out, int n)
{
  for (int i = 0; i < n; i++)
  {
    uint64_t v;
    if (i && !scan_separator(p, e))
      return false;
    if (!scan_int(p, e, v))
      return false;
    out[i] = int32_t(uint32_t(v));
  }
  return true;
}

bool equals_nocase(const char *s, size_t n, const char *word)
{
  // The length is compared first because s is a span inside the text and does not end with a NUL.
  // Without it "yes" would match the start of a longer word.
  return strlen(word) == n && str_nicmp(s, word, ptrdiff_t(n)) == 0;
}

// The value bytes of a non-string type, or false when the text does not convert.
bool convert_value(int type, const char *s, const char *e, void *out)
{
  switch (type)
  {
  case DataBlock::TYPE_INT:
  case DataBlock::TYPE_INT64:
  {
    uint64_t v;
    // The whole span must be a number: "12a" is refused because s stops at the 'a'. An INT keeps
    // the low 32 bits, so 4294967297 becomes 1.
    if (!scan_int(s, e, v) || s != e)
      return false;
    if (type == DataBlock::TYPE_INT)
    {
      const uint32_t w = uint32_t(v);
      memcpy(out, &w, 4);
    }
    else
      memcpy(out, &v, 8);
    return true;
  }
  case DataBlock::TYPE_REAL: return scan_real(s, e, *static_cast<float *>(out)) && s == e;
  case DataBlock::TYPE_BOOL:
  {
    const size_t n = size_t(e - s);
    uint32_t v;
    if (equals_nocase(s, n, "yes") || equals_nocase(s, n, "on") || equals_nocase(s, n, "true") || equals_nocase(s, n, "1"))
      v = 1;
    else if (equals_nocase(s, n, "no") || equals_nocase(s, n, "off") || equals_nocase(s, n, "false") || equals_nocase(s, n, "0"))
      v = 0;
    else
      return false;
    memcpy(out, &v, 4);
    return true;
  }
  case DataBlock::TYPE_E3DCOLOR:
  {
    // Alpha is optional and starts at 255: "255,0,0" becomes 0xFFFF0000.
    int32_t c[4] = {0, 0, 0, 255};
    if (!scan_ints(s, e, c, 3))
      return false;
    // Without this range check, a component such as 256 would carry into the byte of its neighbour
    // when the colour is packed.
    for (int i = 0; i < 3; i++)
      if (c[i] < 0 || c[i] > 255)
        return false;
    // The separator is tried on a copy, so s moves on to the fourth number only when a comma
    // announces one.
    const char *q = s;
    if (scan_separator(q, e))
    {
      s = q;
      if (!scan_ints(s, e, c + 3, 1))
        return false;
    }
    const uint32_t v = (uint32_t(c[3]) & 0xFF) << 24 | uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | uint32_t(c[2]);
    memcpy(out, &v, 4);
    return true;
  }
  case DataBlock::TYPE_POINT2: return scan_reals(s, e, static_cast<float *>(out), 2);
  case DataBlock::TYPE_POINT3: return scan_reals(s, e, static_cast<float *>(out), 3);
  case DataBlock::TYPE_POINT4: return scan_reals(s, e, static_cast<float *>(out), 4);
  case DataBlock::TYPE_IPOINT2: return scan_ints(s, e, static_cast<int32_t *>(out), 2);
  case DataBlock::TYPE_IPOINT3: return scan_ints(s, e, static_cast<int32_t *>(out), 3);
  case DataBlock::TYPE_IPOINT4: return scan_ints(s, e, static_cast<int32_t *>(out), 4);
  case DataBlock::TYPE_TM:
  {
    // Four rows of three reals fill twelve consecutive floats. The rows are bracketed and may be
    // set apart by spaces but not by commas, as in "[[1,0,0] [0,1,0] [0,0,1] [0,0,0]]".
    float *m = static_cast<float *>(out);
    if (s >= e || *s++ != '[')
      return false;
    for (int row = 0; row < 4; row++)
    {
      while (s < e && *s == ' ')
        s++;
      if (s >= e || *s++ != '[')
        return false;
      while (s < e && *s == ' ')
        s++;
      if (!scan_reals(s, e, m + row * 3, 3))
        return false;
      while (s < e && *s == ' ')
        s++;
      if (s >= e || *s++ != ']')
        return false;
    }
    while (s < e && *s == ' ')
      s++;
    return s < e && *s == ']';
  }
  default: return false;
  }
}
} // namespace

// Adds a param outside the parser's caches: the name is looked up or registered here and its type
// is checked against the existing params. Returns the index of the param, or -1 after a report.
int blk_add_param_from_text(DataBlock *blk, const char *name, int type, const char *text, const char *text_end, int line,
                            const char *file_name, int at)
{
  return DataBlockParser::insertParam(blk, name, -1, type, text, text_end, line, file_name, at);
}

// Turns one name, type and value text into a record and, for the larger types, a value in the data
// area. Name, type, value and count are checked before the string is interned or a byte is
// inserted, so a refused param leaves the existing ones as they were. Returns the index of the
// record or -1.
int DataBlockParser::insertParam(DataBlock *blk, const char *name, int known_id, int type, const char *text, const char *text_end,
                                 int line, const char *file_name, int at, bool new_name)
{
  if (!blk->isParamsRw())
    blk->convertParamsToRw();
  // A null name makes an unnamed param, and a negative known_id means that the caller has not
  // looked the name up.
  const int id = known_id >= 0 ? known_id : name ? blk->addNameId(name) : int(DataBlock::UNNAMED_PARAM_ID);
  if (id < 0)
  {
    blk_report_syntax_error(blk, file_name, line, "too many names", name);
    return -1;
  }
  // The first param of this name decides the type every later one must have (the records
  // are read-write after the conversion above).
  if (blk->paramsCount && id >= 0 && !new_name)
  {
    const DataBlock::Param *recs = reinterpret_cast<const DataBlock::Param *>(blk->rwBuf->data);
    for (uint32_t i = 0, n = blk->paramsCount; i < n; i++)
      if (recs[i].nameId() == uint32_t(id))
      {
        if (int(recs[i].type()) != type)
        {
          blk_report_param_exists(blk, name, type, int(recs[i].type()), file_name);
          return -1;
        }
        break;
      }
  }
  const size_t len = size_t(text_end - text);
  // 48 bytes hold the largest value, a TM of 12 floats. The alignment allows convert_value to
  // write floats through a cast pointer.
  alignas(8) unsigned char value[48] = {};
  if (type == DataBlock::TYPE_STRING)
  {
    if (len > LONG_STRING)
    {
      const std::string copy(text, len);
      blk_warn_long_string(blk, name, copy.c_str(), file_name, line);
    }
  }
  else if (!convert_value(type, text, text_end, value))
  {
    const std::string copy(text, len);
    blk_report_invalid_value(blk, name, copy.c_str(), type, file_name, line);
    return -1;
  }
  if (blk->paramsCount >= DataBlock::MAX_COUNT)
  {
    DynString msg;
    const std::string copy(text, len);
    const SafeFmtArg args[] = {SafeFmtArg(name ? name : ""), SafeFmtArg(type), SafeFmtArg(copy.c_str())};
    msg.printf(0, "%s (type %s) value %f", args, 3);
    blk_report_syntax_error(blk, file_name, line, "parameters count exceeds maximum value", msg.str());
    return -1;
  }
  // A negative index or one past the end appends.
  const uint32_t index = at < 0 || uint32_t(at) > blk->paramsCount ? blk->paramsCount : uint32_t(at);
  const bool dataArea = DataBlock::isDataAreaType(type);
  uint32_t v = 0;
  if (type == DataBlock::TYPE_STRING)
    v = blk->internString(text, len);
  else if (dataArea)
    v = blk->dataAreaSize();
  else
    memcpy(&v, value, 4);
  // The record is put together in a register: an 8-byte load of two 4-byte halves just
  // stored would wait until both have reached the cache.
  static_assert(sizeof(DataBlock::Param) == 8 && offsetof(DataBlock::Param, v) == 4);
  // The id and type form the low half and v the high half. Copied out as one word on a
  // little-endian machine, this puts the id and type first, as the struct has them.
  const uint64_t rec = uint64_t((uint32_t(id) & 0xFFFFFFu) | (uint32_t(type) << 24)) | uint64_t(v) << 32;
  // Inserting into a buffer with room is a move and a copy; growing goes the general way.
  DataBlock::RwBuffer *rb = blk->rwBuf;
  if (rb && rb->data && rb->used + 8 <= rb->capacity)
  {
    const uint32_t offset = index * 8;
    // Everything from the insert position on moves up by one record: later records, the data area
    // and the sub-block pointers. Appending a record still moves the last two.
    move_small(rb->data + offset + 8, rb->data + offset, rb->used - offset);
    memcpy(rb->data + offset, &rec, 8);
    rb->used += 8;
  }
  else
    blk->insertRwBytes(index * 8, 8, &rec);
  blk->paramsCount++;
  if (dataArea)
  {
    // Worked out after the record is in and counted, since the data area now begins 8 bytes
    // further on. The stored v is relative to that beginning and needs no change.
    const uint32_t offset = blk->paramRecordsSize() + v;
    const uint32_t size = DataBlock::typeValueSize(type);
    rb = blk->rwBuf;
    if (rb && rb->data && rb->used + size <= rb->capacity)
    {
      char *at_value = rb->data + offset;
      // What lies behind the data area, the sub-block pointers, makes room for the new value.
      move_small(at_value + size, at_value, rb->used - offset);
      // Word by word, as convert_value stored it (every data-area size is a multiple of 4).
      for (uint32_t i = 0; i < size; i += 4)
        memcpy(at_value + i, value + i, 4);
      rb->used += size;
    }
    else
      blk->insertRwBytes(offset, size, value);
  }
  return int(index);
}

// --- The parser -----------------------------------------------------------------------

// Most calls stand on the next item already: one table look-up, no call.
inline bool DataBlockParser::skip(bool lines, bool comments)
{
  if (cur < end && !(CHAR_CLASSES.c[(unsigned char)buf[cur]] & CC_SKIP))
    return true;
  return skipSpan(lines, comments);
}

DataBlockParser::DataBlockParser(DynString &text, const char *file_name, bool robust, DataBlock::ILoadObserver *observer)
    : robust(robust), observer(observer)
{
  const char *t = text.str();
  const size_t n = text.length();
  // The parse area is the text up to and including its last byte (the loader ends it with a
  // line feed); two NULs follow so the scanner may look two bytes ahead.
  buf.reserve(n + 2);
  buf.assign(t, n);
  // A NUL in the buffer marks the end of an included text, so those in the caller's text are
  // turned into blanks first.
  for (char *p = buf.data(), *e = p + n; (p = static_cast<char *>(memchr(p, 0, size_t(e - p)))) != nullptr;)
    *p++ = ' ';
  end = buf.size();
  buf.append(2, '\0');
  // The first entry is the root document. includeLines has no entry for it, so it is one shorter
  // than includeNames.
  includeNames.emplace_back(file_name ? file_name : "");
  includeLines.reserve(4);
}

DataBlockParser::DataBlockParser(const char *text, size_t len, const char *file_name, bool robust,
                                 DataBlock::ILoadObserver *observer)
    : robust(robust), observer(observer)
{
  // This form ends the text at its first NUL and adds the closing line feed itself. The reserve
  // covers that line feed and the two NULs behind the text.
  const void *nul = memchr(text, 0, len);
  const size_t n = nul ? size_t(static_cast<const char *>(nul) - text) : len;
  buf.reserve(n + 3);
  buf.assign(text, n);
  buf.push_back('\n');
  // A UTF-8 byte order mark is blanked where it stands, which avoids moving the text.
  if (n >= 3 && (unsigned char)buf[0] == 0xEF && (unsigned char)buf[1] == 0xBB && (unsigned char)buf[2] == 0xBF)
    buf[0] = buf[1] = buf[2] = ' ';
  end = buf.size();
  buf.append(2, '\0');
  includeNames.emplace_back(file_name ? file_name : "");
  includeLines.reserve(4);
}

// The pointer is good until includeNames next changes, that is, until an include is entered or
// left.
const char *DataBlockParser::fileName() const
{
  return includeNames.back().c_str();
}

// Reports at the current file and line and returns false, so callers can write "return
// error(...)". Without line_text the current source line is quoted.
bool DataBlockParser::error(const char *message, const char *line_text)
{
  std::string text;
  if (!line_text)
  {
    size_t e = lineStart;
    while (e < end && buf[e] != '\n')
      e++;
    text.assign(buf, lineStart < end ? lineStart : end, e - (lineStart < end ? lineStart : end));
    // This overwrites a line feed in the buffer with a NUL, which skip would take for the end of
    // an include. Parsing must therefore not go on after an error, and the callers pass the false
    // up to the top.
    if (e < end)
      buf[e] = 0;
  }
  blk_report_syntax_error(curBlk ? curBlk : target, fileName(), line, message, line_text ? line_text : text.c_str());
  return false;
}

// next is the first byte of the new line and is where error starts quoting. sawNewline tells
// onComment that a comment no longer shares a line with the item before it.
void DataBlockParser::newLineAt(size_t next)
{
  line++;
  lineStart = next;
  sawNewline = true;
}

// Places a kept comment. One on the same line as a param is added right behind it, one behind a
// block becomes a block of its own, and one on a later line waits in pending until the kind of the
// next item is known.
void DataBlockParser::onComment(size_t from, size_t to, bool block_form)
{
  if (!sw(DataBlock::parseCommentsAsParams) || !curBlk)
    return;
  const std::string text(buf, from, to - from);
  // The third byte tells the placements apart: 0x11 and 0x12 for line and block comments that
  // trail an item, 1 and 2 for those flushed from pending.
  char name[4] = {'@', COMMENT_MARK, char(block_form ? 0x12 : 0x11), 0};
  if (!sawNewline && lastItem == ITEM_PARAM)
  {
    curBlk->addStr(name, text.c_str());
    return;
  }
  if (!sawNewline && lastItem == ITEM_BLOCK)
  {
    DataBlock *b = curBlk->addNewBlock(name);
    if (b)
      b->addStr(name, text.c_str());
    return;
  }
  pending.push_back({text, block_form});
}

// Called before a param is added, so that the comments precede it in the param list. Comments in
// front of a block or a closing brace go through flushPendingAsBlocks for the same reason.
void DataBlockParser::flushPendingAsParams()
{
  for (const Pending &p : pending)
  {
    const char name[4] = {'@', COMMENT_MARK, char(p.blockForm ? 2 : 1), 0};
    curBlk->addStr(name, p.text.c_str());
  }
  pending.clear();
}

void DataBlockParser::flushPendingAsBlocks()
{
  for (const Pending &p : pending)
  {
    const char name[4] = {'@', COMMENT_MARK, char(p.blockForm ? 2 : 1), 0};
    DataBlock *b = curBlk->addNewBlock(name);
    if (b)
      b->addStr(name, p.text.c_str());
  }
  pending.clear();
}

bool DataBlockParser::skipSpan(bool lines, bool comments)
{
  // Blanks and plain line feeds, the bulk of what lies between items, are passed here with
  // the position in registers; anything else goes to the full loop below.
  const char *b = buf.data();
  size_t c = cur;
  for (; c < end; c++)
  {
    const unsigned char ch = (unsigned char)b[c];
    if (is_blank(ch))
      continue;
    if (lines && ch == '\n')
    {
      newLineAt(c + 1);
      continue;
    }
    // Looking one byte ahead is allowed even at the last character because of the NULs behind the
    // text. The increment steps onto the LF, and the loop then passes it.
    if (lines && ch == '\r')
    {
      // CR LF is one line break; a lone CR is passed over.
      if (b[c + 1] == '\n')
        newLineAt(++c + 1);
      continue;
    }
    break;
  }
  cur = c;
  if (c >= end)
    return true;
  const char first = b[c];
  // A slash or a NUL needs the full loop; any other character ends the skip here.
  if (first != 0 && first != '/')
    return true;
  return skipRest(lines, comments);
}

bool DataBlockParser::skipRest(bool lines, bool comments)
{
  for (;;)
  {
    if (cur >= end)
      return true;
    const char c = buf[cur];
    if (c == ' ' || c == '\t' || c == 0x1A)
    {
      cur++;
      continue;
    }
    if (lines && c == '\r')
    {
      if (buf[cur + 1] == '\n')
      {
        cur += 2;
        newLineAt(cur);
      }
      else
        cur++;
      continue;
    }
    if (lines && c == '\n')
    {
      cur++;
      newLineAt(cur);
      continue;
    }
    // Needs lines to be set: while a value is being looked for, the NUL stops the search, so a
    // value cannot be continued in the including file.
    if (lines && c == 0)
    {
      // The end of an included text: back to the including file.
      cur++;
      if (includeNames.size() > 1)
      {
        includeNames.pop_back();
        // The line number goes back to that of the include directive, and the rest of its line is
        // read next.
        line = includeLines.back();
        includeLines.pop_back();
      }
      continue;
    }
    if (comments && c == '/' && buf[cur + 1] == '/')
    {
      const size_t from = cur + 2;
      size_t p = from;
      while (p < end && buf[p] && buf[p] != '\r' && buf[p] != '\n')
        p++;
      onComment(from, p, false);
      cur = p;
      // A CR is passed without counting a line; the LF behind it is left to the next round, which
      // does the counting.
      if (cur < end && buf[cur] == '\r')
        cur++;
      else if (cur < end && buf[cur] == '\n')
      {
        cur++;
        newLineAt(cur);
      }
      continue;
    }
    if (comments && c == '/' && buf[cur + 1] == '*')
    {
      const size_t from = cur + 2;
      size_t p = from;
      int nest = 1;
      for (;;)
      {
        if (p >= end || buf[p] == 0)
        {
          cur = p;
          return error("unexpected EOF inside comment");
        }
        if (buf[p] == '/' && buf[p + 1] == '*')
          nest++, p += 2;
        else if (buf[p] == '*' && buf[p + 1] == '/')
        {
          p += 2;
          if (--nest == 0)
            break;
        }
        else
        {
          // Lines inside the comment have to be counted here, as the text is jumped over
          // afterwards.
          if (buf[p] == '\n')
            newLineAt(p + 1);
          p++;
        }
      }
      onComment(from, p - 2, true);
      cur = p;
      continue;
    }
    return true;
  }
}

// Reads a string in single or double quotes, or in three of the same quote, which may span lines.
// '~' escapes the next character: "~n" is a line feed, "~~" a tilde, and a tilde before the quote
// keeps it. after_value also consumes one ';' behind the string.
bool DataBlockParser::readQuoted(std::string &out, bool after_value)
{
  const char q = buf[cur];
  // An empty string followed by something other than a third quote is still the short form.
  const bool triple = buf[cur + 1] == q && buf[cur + 2] == q;
  out.clear();
  if (!triple)
  {
    cur++;
    for (;;)
    {
      // Plain characters up to the next one that needs a look are copied in one piece.
      const char *b = buf.data();
      const size_t runStart = cur;
      size_t r = runStart;
      while (r < end && b[r] != q && b[r] != '~' && b[r] != 0 && b[r] != '\r' && b[r] != '\n')
        r++;
      if (r > runStart)
      {
        out.append(b + runStart, r - runStart);
        cur = r;
      }
      const char c = buf[cur];
      if (cur >= end || c == 0 || c == '\r' || c == '\n')
        return error("unclosed string");
      if (c == q)
      {
        cur++;
        break;
      }
      if (c == '~')
      {
        const char n = buf[cur + 1];
        // A tilde cannot escape a line break in the short form, so the string counts as unclosed.
        if (cur + 1 >= end || n == 0 || n == '\r' || n == '\n')
        {
          cur++;
          return error("unclosed string");
        }
        out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
        cur += 2;
        continue;
      }
      out += c;
      cur++;
    }
    while (cur < end && (buf[cur] == ' ' || buf[cur] == '\t' || buf[cur] == 0x1A))
      cur++;
    if (after_value && cur < end && buf[cur] == ';')
      cur++;
    return true;
  }
  cur += 3;
  size_t p = cur;
  // If just blanks follow the opening quotes on their line, the content begins on the next line.
  // Otherwise cur has not moved and the blanks belong to the text.
  while (p < end && (buf[p] == ' ' || buf[p] == '\t' || buf[p] == '\r'))
    p++;
  if (p < end && buf[p] == '\n')
  {
    cur = p + 1;
    newLineAt(cur);
  }
  for (;;)
  {
    if (cur >= end || buf[cur] == 0)
      return error("unexpected EOF");
    const char c = buf[cur];
    if (c == q && buf[cur + 1] == q && buf[cur + 2] == q)
    {
      cur += 3;
      break;
    }
    // CRs are dropped, so a text with CR LF line ends gives the same string as one with LF.
    if (c == '\r')
    {
      cur++;
      continue;
    }
    if (c == '\n')
    {
      out += '\n';
      cur++;
      newLineAt(cur);
      continue;
    }
    if (c == '~')
    {
      const char n = buf[cur + 1];
      if (cur + 1 >= end || n == 0)
        return error("unexpected EOF");
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
      // An escaped line feed is stored like a plain one, but it must be counted here because this
      // branch steps over it.
      if (n == '\n')
        newLineAt(cur + 2);
      cur += 2;
      continue;
    }
    out += c;
    cur++;
  }
  // One final line feed is removed, so the closing quotes may stand on their own line: a line "ab"
  // between two lines of quotes gives "ab".
  if (!out.empty() && out.back() == '\n')
    out.pop_back();
  if (!skip(true, true))
    return false;
  if (after_value && cur < end && buf[cur] == ';')
    cur++;
  return true;
}

// Unquoted names are the run of name characters. Everything with an '@' arrives through the quoted
// form.
bool DataBlockParser::readName(std::string &out)
{
  const char *b = buf.data();
  size_t c = cur;
  if (c < end && is_name_char((unsigned char)b[c]))
  {
    const size_t from = c;
    while (c < end && is_name_char((unsigned char)b[c]))
      c++;
    cur = c;
    out.assign(b + from, c - from);
    return true;
  }
  if (cur < end && (buf[cur] == '"' || buf[cur] == '\''))
    return readQuoted(out, false);
  return error("expected identifier");
}

// Returns the value as a span that lies either in buf or in scratch. The caller has to use it
// before the buffer or scratch changes, since nothing is copied on the quick way.
bool DataBlockParser::readValueSpan(const char *&text, size_t &len, std::string &scratch)
{
  if (!skip(false, true))
    return false;
  // An unquoted value that ends without a comment inside it is used where it lies; every
  // other form is read (and reported) by readValue.
  const char *b = buf.data();
  const size_t start = cur;
  const char c0 = start < end ? b[start] : 0;
  if (c0 != 0 && c0 != '\r' && c0 != '\n' && c0 != '"' && c0 != '\'')
  {
    size_t c = start;
    while (c < end && !is_value_stop((unsigned char)b[c]))
      c++;
    const char d = b[c];
    // A single slash, as in "a/b", or the start of a block comment does not qualify. cur has not
    // moved by then, so readValue starts over from the same place.
    if (c >= end || d == 0 || d == '\r' || d == '\n' || d == '}' || d == ';' || (d == '/' && b[c + 1] == '/'))
    {
      size_t e = c;
      while (e > start && (b[e - 1] == ' ' || b[e - 1] == '\t'))
        e--;
      // A ';' belongs to the value and is consumed. A '}' stays, because it closes the block.
      cur = c < end && d == ';' ? c + 1 : c;
      text = b + start;
      len = e - start;
      return true;
    }
  }
  if (!readValue(scratch))
    return false;
  text = scratch.data();
  len = scratch.size();
  return true;
}

// Reads a value that must begin on the current line. An unquoted one runs to a line break, '}',
// ';' or line comment, with trailing blanks and tabs removed.
bool DataBlockParser::readValue(std::string &out)
{
  if (!skip(false, true))
    return false;
  const char c = cur < end ? buf[cur] : 0;
  if (c == 0 || c == '\r' || c == '\n')
    return error("unexpected CR/LF");
  if (c == '"' || c == '\'')
    return readQuoted(out, true);
  out.clear();
  for (;;)
  {
    // The run up to the next character that needs a look is taken in one piece.
    const char *b = buf.data();
    const size_t runStart = cur;
    size_t c = runStart;
    while (c < end && !is_value_stop((unsigned char)b[c]))
      c++;
    cur = c;
    out.append(b + runStart, c - runStart);
    const char d = buf[cur];
    if (cur >= end || d == 0 || d == '\r' || d == '\n' || d == '}')
      break;
    if (d == '/' && buf[cur + 1] == '/')
      break;
    if (d == ';')
    {
      cur++;
      break;
    }
    if (d == '/' && buf[cur + 1] == '*')
    {
      size_t p = cur + 2;
      int nest = 1;
      bool spans = false;
      while (nest && p < end && buf[p])
      {
        if (buf[p] == '/' && buf[p + 1] == '*')
          nest++, p += 2;
        else if (buf[p] == '*' && buf[p + 1] == '/')
          nest--, p += 2;
        else
        {
          spans |= buf[p] == '\n';
          p++;
        }
      }
      const bool breakFollows = p >= end || buf[p] == 0 || buf[p] == '\r' || buf[p] == '\n';
      if (nest == 0 && !spans && !breakFollows)
      {
        cur = p;
        continue;
      }
      // The comment is left for the item skipper, which counts its lines (and keeps it).
      break;
    }
    // A slash that starts no comment is part of the value.
    out += d;
    cur++;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
    out.pop_back();
  return true;
}

// Splits "speed[2]" into the name "speed" and the ordinal 2, and shortens name in place. Without a
// bracket the ordinal is 1. Brackets without a number give 0, which findNth does not match.
int DataBlockParser::parseOrdinal(std::string &name)
{
  const size_t br = name.find('[');
  if (br == std::string::npos)
    return 1;
  errno = 0;
  long n = strtol(name.c_str() + br + 1, nullptr, 10);
  name.resize(br);
  if (n > INT_MAX)
    n = INT_MAX;
  if (n < INT_MIN)
    n = INT_MIN;
  return int(n);
}

// Index of the nth param or block with this name id, or -1. Positive ordinals count from 1 at the
// front, negative ones from the back: among a, b, a, a the ordinal 2 for a gives index 2, and -1
// gives index 3.
int DataBlockParser::findNth(bool blocks, int id, int ordinal) const
{
  if (id < 0 || ordinal == 0)
    return -1;
  int i = -1;
  if (ordinal > 0)
  {
    const int count = blocks ? int(curBlk->blockCount()) : int(curBlk->paramCount());
    for (int k = 0; k < ordinal; k++)
    {
      i = blocks ? curBlk->findBlock(id, i) : curBlk->findParam(id, i);
      if (i < 0 || k >= count)
        return -1;
    }
    return i;
  }
  i = blocks ? int(curBlk->blockCount()) : int(curBlk->paramCount());
  // Widened before negating, because the negative of INT_MIN does not fit an int.
  for (int k = 0; k < -(long long)ordinal; k++)
  {
    i = blocks ? curBlk->findBlockRev(id, i) : curBlk->findParamRev(id, i);
    if (i < 0)
      return -1;
  }
  return i;
}

// Name id by way of a small cache. name and c_name hold the same characters; the first need not
// end with a NUL, the second goes to addNameId. slot_out receives the slot of a remembered name
// and is left alone for names too long to keep or ids that failed.
int DataBlockParser::memoNameId(const char *name, size_t len, const char *c_name, uint8_t *slot_out)
{
  // Documents repeat a small set of param names; a hit skips hashing and the map probe.
  if (len == 0 || len > sizeof(NameMemo::text))
    return curBlk->addNameId(c_name);
  // Two slots a name may sit in, each from the top bits of a product that depends on every
  // byte of the name: two names that want the same first slot still both stay remembered.
  const uint64_t h = name_memo_hash(name, len);
  const unsigned ia = unsigned(h >> 56) % NAME_MEMO_SIZE;
  NameMemo &a = nameMemo[ia];
  const DataBlockStore *st = curBlk->getStore();
  // The store is part of the key because an id has meaning just within its own store.
  if (a.store == st && a.len == len && same_short_bytes(a.text, name, len))
  {
    if (slot_out)
      *slot_out = uint8_t(ia);
    return a.id;
  }
  const unsigned ib = unsigned(((h ^ h >> 29) * 0x94D049BB133111EBull) >> 56) % NAME_MEMO_SIZE;
  NameMemo &b = nameMemo[ib];
  if (b.store == st && b.len == len && same_short_bytes(b.text, name, len))
  {
    if (slot_out)
      *slot_out = uint8_t(ib);
    return b.id;
  }
  const int id = curBlk->addNameId(c_name);
  if (id >= 0)
  {
    // If the first slot holds a name of this store, that name stays and the second slot is
    // overwritten. A slot left from another store is reused at once.
    const bool useB = a.store == st;
    NameMemo &m = useB ? b : a;
    m.store = st;
    m.len = uint8_t(len);
    memcpy(m.text, name, len);
    m.id = id;
    if (slot_out)
      *slot_out = uint8_t(useB ? ib : ia);
  }
  return id;
}

// Clearing the store is enough, since a lookup compares it before the rest. Slot numbers kept in
// predictedSlot may stay, as the slot they point to is checked again on use.
void DataBlockParser::forgetNameMemo()
{
  for (NameMemo &m : nameMemo)
    m.store = nullptr;
}

bool DataBlockParser::addParam(const char *name, int type, const std::string &value, int at)
{
  return addParam(name, name ? strlen(name) : 0, type, value.data(), value.size(), at);
}

// A null name passes -1 on, which insertParam turns into the unnamed id.
bool DataBlockParser::addParam(const char *name, size_t name_len, int type, const char *text, size_t len, int at)
{
  return addParamWithId(name, name ? memoNameId(name, name_len, name, nullptr) : -1, type, text, len, at);
}

// Tells insertParam when a name is new to the block, so that adding many different names does not
// scan the earlier records each time. seen holds one bit per id modulo 256 and is trusted while
// its count matches the block's.
bool DataBlockParser::addParamWithId(const char *name, int known, int type, const char *text, size_t len, int at)
{
  bool newName = false;
  // A differing count means that params were added by another route, such as kept comments. An
  // insert at a given index or an unnamed param also ends the use of seen for this block.
  if (at < 0 && known >= 0 && seen.valid && seen.count == curBlk->paramCount())
  {
    // Ids 5 and 261 share word 0, bit 5. The later one is then merely taken as possibly present,
    // which costs a scan but cannot hide a type conflict.
    uint64_t &word = seen.bits[(uint32_t(known) >> 6) & 3];
    const uint64_t bit = uint64_t(1) << (known & 63);
    newName = !(word & bit);
    word |= bit;
  }
  else
    seen.valid = false;
  if (insertParam(curBlk, name, known, type, text, text + len, line, fileName(), at, newName) >= 0)
  {
    seen.count++;
    return true;
  }
  const int code = robust ? LOGLEVEL_WARN : LOGLEVEL_ERR;
  const std::string value(text, len);
  logmessage(code, "DataBlockParser: invalid value '%s' at line %d of file '%s'", value.c_str(), line, fileName());
  return false;
}

// Carries out a param whose name starts with '@'. A target that is not found is logged and the
// parse goes on; false comes from addParam alone.
bool DataBlockParser::paramDirective(std::string name, int type, const std::string &value)
{
  // Params may be removed or replaced below, after which the bits in seen no longer describe the
  // block.
  seen.valid = false;
  const char *file = curBlk->resolveFilename();
  if (starts_with(name, "@override:"))
  {
    std::string target = name.substr(10);
    const int ordinal = parseOrdinal(target);
    const int idx = findNth(false, curBlk->findNameId(target.c_str()), ordinal);
    // Typed overrides accept negative ordinals, so "@override:a[-1]" means the last a.
    if (idx < 0)
    {
      logerr("cannot find param <%s> (ordinal %d) for override in file %s", target.c_str(), ordinal, file);
      return true;
    }
    const int existing = curBlk->paramType(uint32_t(idx));
    if (existing == type)
    {
      // The new record is inserted at idx and pushes the old one to idx + 1, which is then
      // removed. The param keeps its place, and a value that does not convert leaves the old one
      // standing.
      if (blk_add_param_from_text(curBlk, target.c_str(), type, value.data(), value.data() + value.size(), line, fileName(),
                                  idx) >= 0)
        curBlk->removeParamById(uint32_t(idx + 1));
      return true;
    }
    if (sw(DataBlock::allowVarTypeChange))
    {
      const int id = curBlk->findNameId(target.c_str());
      // Runs from the back so that a removal does not shift the indices still to be visited. The
      // target and the later params of this name go, and the new value is appended.
      for (int i = int(curBlk->paramCount()) - 1; i >= idx; i--)
        if (curBlk->paramNameId(uint32_t(i)) == id)
          curBlk->removeParamById(uint32_t(i));
      return addParam(target.c_str(), type, value, -1);
    }
    logerr("different types (%d != %d) of param <%s> (ordinal %d) for override in file %s", type, existing, target.c_str(),
           ordinal, file);
    return true;
  }
  if (starts_with(name, "@delete:"))
  {
    std::string target = name.substr(8);
    const int ordinal = parseOrdinal(target);
    // Deletion counts from the front only: ordinals below 1 are reported as not found.
    const int idx = ordinal >= 1 ? findNth(false, curBlk->findNameId(target.c_str()), ordinal) : -1;
    if (idx < 0)
      logerr("cannot find param %s (ordinal %d) for deletion in file %s", target.c_str(), ordinal, file);
    else
      curBlk->removeParamById(uint32_t(idx));
    return true;
  }
  if (starts_with(name, "@delete-all:"))
  {
    curBlk->removeParam(name.c_str() + 12);
    return true;
  }
  // The names the parser itself gives to kept includes and comments are stored like ordinary
  // params. Other '@' names are dropped without a report.
  if (name == "@include" || (name.size() >= 2 && name[1] == COMMENT_MARK))
    return addParam(name.c_str(), type, value, -1);
  return true;
}

// Reads the rest of a param after the ':': a type, then '=' and a value, or "[]=" and a bracketed
// list. A list adds one param per element, all with this name and type.
bool DataBlockParser::parseTypedParam(const std::string &name, bool unnamed)
{
  flushPendingAsParams();
  if (!skip(true, true))
    return false;
  if (cur >= end || !(is_name_char((unsigned char)buf[cur]) || buf[cur] == '"' || buf[cur] == '\''))
    return error("expected type identifier");
  int type;
  if (is_name_char((unsigned char)buf[cur]))
  {
    // The usual unquoted type name is looked at in place.
    const char *b = buf.data();
    size_t c = cur;
    while (c < end && is_name_char((unsigned char)b[c]))
      c++;
    type = type_from_identifier(b + cur, c - cur);
    cur = c;
  }
  else
  {
    std::string typeId;
    if (!readName(typeId))
      return false;
    type = type_from_identifier(typeId.data(), typeId.size());
  }
  if (type < 0)
    return error("unknown type");
  if (!skip(true, true))
    return false;
  bool array = false;
  if (cur + 1 < end && buf[cur] == '[' && buf[cur + 1] == ']')
  {
    array = true;
    cur += 2;
    if (!skip(true, true))
      return false;
  }
  if (cur >= end || buf[cur] != '=')
    return error("expected '='");
  cur++;
  // Depends on the name alone, so an unnamed param or an empty name is no directive.
  const bool directive = !unnamed && !name.empty() && name[0] == '@' && !sw(DataBlock::parseOverridesNotApply);
  const char *pname = unnamed ? nullptr : name.c_str();
  std::string value;
  if (array)
  {
    // A directive works on a single target value and cannot take a list.
    if (directive)
      return error("wrong identifier");
    if (!skip(false, true))
      return false;
    if (cur >= end || buf[cur] != '[')
      return error("expected '['");
    cur++;
    for (;;)
    {
      if (!skip(true, true))
        return false;
      if (cur >= end)
        return error("unexpected EOF");
      if (buf[cur] == ']')
      {
        cur++;
        break;
      }
      const char *text;
      size_t len;
      // Elements are ended like other values, for instance "[1; 2; 3;]". The span is handed to
      // addParam before the next element is read, as value is reused for it.
      if (!readValueSpan(text, len, value) || !addParam(pname, name.size(), type, text, len, -1))
        return false;
    }
  }
  else
  {
    const char *text;
    size_t len;
    if (!readValueSpan(text, len, value))
      return false;
    if (directive)
    {
      if (!sw(DataBlock::parseOverridesIgnored) && !paramDirective(name, type, std::string(text, len)))
        return false;
    }
    else if (!addParam(pname, name.size(), type, text, len, -1))
      return false;
  }
  // Cleared after the value, so a comment later on this line counts as belonging to the param.
  sawNewline = false;
  lastItem = ITEM_PARAM;
  return true;
}

// Handles "name = value", stored as a string. Unlike a typed value, it may start on a line after
// the '='.
bool DataBlockParser::parseUntypedParam(const std::string &name, bool unnamed)
{
  flushPendingAsParams();
  if (!skip(true, true))
    return false;
  if (cur >= end)
    return error("unexpected EOF");
  std::string value;
  if (!readValue(value))
    return false;
  const bool directive = !unnamed && !name.empty() && name[0] == '@' && !sw(DataBlock::parseOverridesNotApply);
  sawNewline = false;
  lastItem = ITEM_PARAM;
  if (!directive)
    return addParam(unnamed ? nullptr : name.c_str(), DataBlock::TYPE_STRING, value, -1);
  if (sw(DataBlock::parseOverridesIgnored))
    return true;
  seen.valid = false;
  if (starts_with(name, "@override:"))
  {
    std::string target = name.substr(10);
    const int ordinal = parseOrdinal(target);
    // Here an override needs an ordinal of 1 or more and replaces the string in place, provided
    // that the target is a string already.
    const int idx = ordinal >= 1 ? findNth(false, curBlk->findNameId(target.c_str()), ordinal) : -1;
    if (idx < 0)
      logerr("cannot find param <%s> (ordinal %d) for override in file %s", target.c_str(), ordinal, curBlk->resolveFilename());
    else if (curBlk->paramType(uint32_t(idx)) == DataBlock::TYPE_STRING)
      curBlk->setStr(uint32_t(idx), value.c_str());
    else
      logerr("different types (%d != %d) of param <%s> (ordinal %d) for override in file %s", int(DataBlock::TYPE_STRING),
             curBlk->paramType(uint32_t(idx)), target.c_str(), ordinal, curBlk->resolveFilename());
    return true;
  }
  // Deletion does not depend on the type and shares the typed path. The remaining directives have
  // no effect in this form.
  if (starts_with(name, "@delete:"))
    return paramDirective(name, DataBlock::TYPE_STRING, value);
  return true;
}

// Chooses the block that the body will fill, applies a directive if the name is one, and then
// parses the body. For deletions, ignored directives and targets not found there is no such block,
// but the body must still be consumed up to its '}'.
bool DataBlockParser::parseBlock(const std::string &name, bool unnamed)
{
  // Runs before the new block is added, so the comments come before it among the sub-blocks.
  flushPendingAsBlocks();
  sawNewline = false;
  lastItem = ITEM_NONE;
  DataBlock *target = nullptr;
  const char *file = curBlk->resolveFilename();
  const bool special = !unnamed && !name.empty() && name[0] == '@' && !sw(DataBlock::parseOverridesNotApply);
  if (!special)
  {
    if (curBlk->blockCount() >= DataBlock::MAX_COUNT)
      return error("blocks count exceeds maximum value");
    target = curBlk->addNewBlock(unnamed ? nullptr : name.c_str());
  }
  else if (sw(DataBlock::parseOverridesIgnored))
  {
  }
  else if (starts_with(name, "@clone-last:"))
  {
    if (curBlk->blockCount() >= DataBlock::MAX_COUNT)
      return error("blocks count exceeds maximum value");
    // The count is taken first because the new block becomes the last one; the block to copy is
    // then at before - 1. The body is parsed on top of the copied content.
    const uint32_t before = curBlk->blockCount();
    target = curBlk->addNewBlock(name.c_str() + 12);
    if (before > 0)
      target->setFrom(curBlk->getBlock(before - 1));
  }
  else if (starts_with(name, "@override:"))
  {
    std::string what = name.substr(10);
    const int ordinal = parseOrdinal(what);
    const int idx = findNth(true, curBlk->findNameId(what.c_str()), ordinal);
    // The body is read into the existing block, which keeps what it already holds.
    if (idx >= 0)
      target = curBlk->getBlock(uint32_t(idx));
    else
      logerr("cannot find block <%s> (ordinal %d) for override in file %s", what.c_str(), ordinal, file);
  }
  else if (name == "@override-last")
  {
    if (curBlk->blockCount())
      target = curBlk->getBlock(curBlk->blockCount() - 1);
    else
      logerr("cannot find block for %s in file %s", name.c_str(), file);
  }
  else if (starts_with(name, "@delete:"))
  {
    std::string what = name.substr(8);
    const int ordinal = parseOrdinal(what);
    const int idx = ordinal >= 1 ? findNth(true, curBlk->findNameId(what.c_str()), ordinal) : -1;
    if (idx >= 0)
      curBlk->removeBlockById(uint32_t(idx));
    else
      logerr("cannot find block %s (ordinal %d) for deletion in file %s", what.c_str(), ordinal, file);
  }
  else if (starts_with(name, "@delete-all:"))
    curBlk->removeBlock(name.c_str() + 12);
  else if (name == "@delete-last")
  {
    if (curBlk->blockCount())
      curBlk->removeBlockById(curBlk->blockCount() - 1);
    else
      logerr("cannot find block for %s in file %s", name.c_str(), file);
  }
  // Each level of braces is a round of recursion through parse and parseItems, so this bounds the
  // stack.
  if (nesting >= MAX_BLOCK_NESTING)
    return error("blocks nesting exceeds maximum depth");
  nesting++;
  bool ok;
  if (target)
    ok = parse(*target, false);
  else
  {
    // The body still has to be read: into a block that is thrown away.
    DataBlock scratch;
    // The scratch block takes over the robust flag and the source name, so that errors in a
    // discarded body are handled and named like those in the real block.
    scratch.getStore()->flags |= curBlk->getStore()->flags & DataBlockStore::FLG_ROBUST;
    scratch.getStore()->setSourceName(curBlk->getStore()->srcName);
    ok = parse(scratch, false);
    // The scratch store dies here and a later one may reuse its address.
    forgetNameMemo();
  }
  nesting--;
  lastItem = ITEM_BLOCK;
  return ok;
}

// Replaces the directive, from directive_start to the end of its value, with the text of the named
// file and goes on reading at the same place. The scanner therefore needs no second buffer, and
// the included items land in the current block.
bool DataBlockParser::parseInclude(size_t directive_start)
{
  std::string name;
  if (!readValue(name))
    return false;
  if (sw(DataBlock::parseIncludesAsParams))
  {
    flushPendingAsParams();
    curBlk->addStr("@include", name.c_str());
    return true;
  }
  DynString resolved;
  resolved.assign(name.c_str());
  DataBlock::IIncludeFileResolver *resolver = blk_root_include_resolver();
  // The resolver is asked first. If it declines, a leading slash keeps the name as it is,
  // ":/a.blk" becomes "a.blk", and other names are taken relative to the including file: "b.blk"
  // inside "dir/a.blk" opens "dir/b.blk". A name starting with '%' is not rebuilt here.
  if (!(resolver && resolver->resolveIncludeFile(resolved)) && name[0] != '%')
  {
    if (name[0] == '/' || name[0] == '\\')
      resolved.assign(name.c_str());
    else if (name.size() >= 3 && name[0] == ':' && name[1] == '/')
      resolved.assign(name.c_str() + 2);
    else
    {
      const std::string &inc = includeNames.back();
      const size_t slash = inc.find_last_of("/\\:");
      const std::string full = slash == std::string::npos ? name : inc.substr(0, slash + 1) + name;
      resolved.assign(full.c_str());
    }
  }
  const std::string fname = resolved.str();
  if (observer)
    observer->fileLoaded(fname.c_str());
  // Compared with the files open at this moment, so including one file twice in a row is allowed
  // while a cycle is refused.
  for (const std::string &open : includeNames)
    if (open == fname)
    {
      DynString msg;
      const SafeFmtArg a[] = {SafeFmtArg(fname.c_str())};
      msg.printf(0, "recursive include of '%s'", a, 1);
      return error(msg.str(), " ");
    }
  // The list also holds the root document, so 64 nested includes are accepted and the next one is
  // refused.
  if (includeNames.size() > MAX_INCLUDE_DEPTH)
    return error("includes nesting exceeds maximum depth", " ");

  const int flags = VF_READ | (robust ? VF_QUIET : 0);
  FileHandle fh = file_open(fname.c_str(), flags);
  if (!fh)
  {
    DynString msg;
    const SafeFmtArg a[] = {SafeFmtArg(fname.c_str())};
    msg.printf(0, "can't open include file '%s'", a, 1);
    return error(msg.str(), " ");
  }
  const int len = file_length(fh);
  // Checked before the content is allocated. The size of buf includes what earlier includes have
  // added.
  if (len < 0 || buf.size() + size_t(len) > MAX_TEXT_SIZE)
  {
    file_close(fh);
    DynString msg;
    const SafeFmtArg a[] = {SafeFmtArg(fname.c_str())};
    msg.printf(0, len < 0 ? "error loading include file '%s'" : "included text of '%s' exceeds maximum size", a, 1);
    return error(msg.str(), " ");
  }
  std::string content(size_t(len), '\0');
  if (len && file_read(fh, content.data(), len) != len)
  {
    file_close(fh);
    return error("error loading include file", " ");
  }
  if (blk_is_binary_include(reinterpret_cast<const unsigned char *>(content.data()), content.size()))
  {
    logwarn("including binary file '%s', not fastest codepath", fname.c_str());
    // A binary document is loaded into a block of its own and printed as text, since splicing
    // works on text. The file is closed after this, because the reader is given its handle.
    DataBlock scratch;
    scratch.getStore()->flags |= curBlk->getStore()->flags & DataBlockStore::FLG_ROBUST;
    VromfsInPlaceMemLoadCB crd(content.data(), len, fh);
    scratch.loadFromStream(crd, fname.c_str(), nullptr, len);
    DynamicMemGeneralSaveCB cwr(default_heap(), int64_t(len) * 2, 4096);
    scratch.printToTextStream(cwr);
    content.assign(cwr.data ? cwr.data : "", size_t(cwr.dataSize));
  }
  file_close(fh);
  // Zero bytes would end the include too early, so they are blanked before the real end mark is
  // appended.
  for (char &c : content)
    if (c == 0)
      c = ' ';
  if (content.size() >= 3 && (unsigned char)content[0] == 0xEF && (unsigned char)content[1] == 0xBB &&
      (unsigned char)content[2] == 0xBF)
    content.erase(0, 3);
  // The added line break ends a last line that has none, and the NUL sends skipRest back to the
  // including file.
  content.append("\r\n", 2);
  content.push_back('\0');

  buf.replace(directive_start, cur - directive_start, content);
  // Removing a 20-byte directive and inserting 100 bytes moves end by 80. The two NULs behind end
  // shift along with the rest.
  end = end - (cur - directive_start) + content.size();
  includeNames.push_back(fname);
  // Saved before the count restarts at 1. includeNames and includeLines must grow together, as
  // skipRest pops both.
  includeLines.push_back(line);
  line = 1;
  cur = directive_start;
  lineStart = directive_start;
  lastItem = ITEM_NONE;
  return true;
}

// Parses items into blk and restores the state of the enclosing block afterwards, since parseBlock
// comes back here for nested bodies. The buffer position is not restored: it stays behind the part
// that was read.
bool DataBlockParser::parse(DataBlock &blk, bool top)
{
  DataBlock *saved = curBlk;
  const SeenNames savedSeen = seen;
  if (!target)
    target = &blk;
  curBlk = &blk;
  seen = SeenNames{};
  // A block that already has params, such as one being overridden, cannot use seen, because the
  // bits start empty.
  seen.valid = blk.paramCount() == 0;
  // Sibling blocks of a document mostly have the same shape: a fresh block starts with the
  // room the last block filled at this depth took, instead of growing to it step by step.
  const size_t depth = size_t(nesting) < std::size(filledBytes) ? size_t(nesting) : std::size(filledBytes) - 1;
  // Applies just to a block without data, params or sub-blocks. Depths beyond the table share its
  // last entry.
  if (!top && filledBytes[depth] && blk.rwBuf && !blk.rwBuf->data && blk.paramCount() == 0 && blk.blockCount() == 0)
    blk.rwBuf->setCapacity(filledBytes[depth]);
  const bool ok = parseItems(top);
  // Remembers what this block used, limited to 16 KiB so that one huge block does not inflate its
  // siblings.
  if (!top && blk.rwBuf)
    filledBytes[depth] = blk.rwBuf->used < MAX_SIZE_HINT ? blk.rwBuf->used : MAX_SIZE_HINT;
  curBlk = saved;
  seen = savedSeen;
  return ok;
}

// Quick path for lines such as "a:i=5". PLAIN_OTHER leaves the item untouched for the general
// path, while PLAIN_FAILED means that it was read but could not be added.
DataBlockParser::PlainResult DataBlockParser::plainParam()
{
  PlainResult r = plainParamOnce();
  // The params that follow, each on its own line, are read in the same loop.
  while (r == PLAIN_READ)
  {
    const char *b = buf.data();
    const char *p = b + cur;
    const char *e = b + end;
    for (;;)
    {
      if (p < e && is_blank((unsigned char)*p))
        p++;
      else if (p < e && *p == '\n')
        newLineAt(size_t(++p - b));
      else if (p + 1 < e && p[0] == '\r' && p[1] == '\n')
      {
        p += 2;
        newLineAt(size_t(p - b));
      }
      else
        break;
    }
    // The line breaks passed so far are already counted, so the position is stored even if no
    // param follows.
    cur = size_t(p - b);
    if (p >= e || !is_name_char((unsigned char)*p))
      return PLAIN_READ;
    const PlainResult next = plainParamOnce();
    // At least one param was read before this one, so the result is still PLAIN_READ. parseItems
    // tries again, gets PLAIN_OTHER at the first item and takes the general path.
    if (next == PLAIN_OTHER)
      return PLAIN_READ;
    r = next;
  }
  return r;
}

// Reads one param with local pointers and changes nothing in the parser until the whole form has
// matched. Directives need no test here, since '@' is no name character and ends the attempt at
// once.
DataBlockParser::PlainResult DataBlockParser::plainParamOnce()
{
  // Pending comments go in front of the param: the general path places them.
  if (!pending.empty())
    return PLAIN_OTHER;
  const char *b = buf.data();
  const char *p = b + cur;
  const char *e = b + end;
  const char *name = p;
  while (p < e && is_name_char((unsigned char)*p))
    p++;
  const size_t nameLen = size_t(p - name);
  // Equal to the size is too long as well, because plainName also needs room for the NUL.
  if (nameLen == 0 || nameLen >= sizeof(plainName))
    return PLAIN_OTHER;
  while (p < e && is_blank((unsigned char)*p))
    p++;
  if (p >= e || *p != ':')
    return PLAIN_OTHER;
  p++;
  while (p < e && is_blank((unsigned char)*p))
    p++;
  const char *typeName = p;
  while (p < e && is_name_char((unsigned char)*p))
    p++;
  const int type = type_from_identifier(typeName, size_t(p - typeName));
  if (type < 0)
    return PLAIN_OTHER;
  while (p < e && is_blank((unsigned char)*p))
    p++;
  if (p >= e || *p != '=')
    return PLAIN_OTHER;
  p++;
  while (p < e && is_blank((unsigned char)*p))
    p++;
  const char *text;
  size_t len;
  if (p < e && *p == '"')
  {
    // A quoted value without escapes, on one line; three quotes open a long string.
    if (p[1] == '"' && p[2] == '"')
      return PLAIN_OTHER;
    text = ++p;
    // An escape, a missing closing quote or a line break hands the item to readQuoted, which
    // unescapes or reports it.
    while (p < e && *p != '"' && *p != '~' && *p != 0 && *p != '\r' && *p != '\n')
      p++;
    if (p >= e || *p != '"')
      return PLAIN_OTHER;
    len = size_t(p - text);
    p++;
    while (p < e && is_blank((unsigned char)*p))
      p++;
    if (p < e && *p == ';')
      p++;
  }
  else
  {
    // An unquoted value up to the end of its line, a '}', a ';' or a line comment (one in
    // front of the value is no value at all).
    const char c0 = p < e ? *p : 0;
    if (c0 == 0 || c0 == '\r' || c0 == '\n' || c0 == '\'' || c0 == '/')
      return PLAIN_OTHER;
    text = p;
    while (p < e && !is_value_stop((unsigned char)*p))
      p++;
    // Reading at e is allowed: the buffer has two NULs behind the parse area.
    const char d = *p;
    if (!(p >= e || d == 0 || d == '\r' || d == '\n' || d == '}' || d == ';' || (d == '/' && p[1] == '/')))
      return PLAIN_OTHER;
    const char *valueEnd = p;
    while (valueEnd > text && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t'))
      valueEnd--;
    len = size_t(valueEnd - text);
    if (p < e && d == ';')
      p++;
  }
  // The form has matched, so from here on the item counts as consumed.
  cur = size_t(p - b);
  move_small(plainName, name, nameLen);
  plainName[nameLen] = 0;
  sawNewline = false;
  lastItem = ITEM_PARAM;
  // Sibling blocks list their params in the same order: the memo slot that the name at this
  // position took in the last block at this depth is tried before any hashing. The memo
  // reads the name where it lies in the text: loads from the copy just written in pieces
  // would wait for those stores.
  int known = -1;
  const uint32_t position = curBlk->paramCount();
  uint8_t *predicted = nullptr;
  // Positions beyond the table go without a prediction, and memoNameId then stores no slot.
  if (position < std::size(predictedSlot[0]))
  {
    predicted = &predictedSlot[nesting < int(std::size(predictedSlot)) ? nesting : std::size(predictedSlot) - 1][position];
    const NameMemo &m = nameMemo[*predicted];
    // A prediction is a guess from another block, so store, length and bytes must all agree before
    // its id is used.
    if (m.store == curBlk->getStore() && m.len == nameLen && same_short_bytes(m.text, name, nameLen))
      known = m.id;
  }
  if (known < 0)
    known = memoNameId(name, nameLen, plainName, predicted);
  return addParamWithId(plainName, known, type, text, len, -1) ? PLAIN_READ : PLAIN_FAILED;
}

// Reads items until the closing brace of the block or, for the top block, the end of the text. An
// item is tried as a plain param first; otherwise its name is read and the character behind it
// decides between param, block and include.
bool DataBlockParser::parseItems(bool top)
{
  for (;;)
  {
    if (!skip(true, true))
      return false;
    if (cur >= end)
    {
      if (top)
      {
        pending.clear();
        return true;
      }
      // A nested block must be closed by its own '}' before the text ends.
      return error("unexpected EOF");
    }
    if (buf[cur] == '}')
    {
      if (top)
        return error("unexpected '}' in top block");
      cur++;
      // Comments in front of the brace have no following item, so they are kept as the last
      // sub-blocks.
      flushPendingAsBlocks();
      return true;
    }
    switch (plainParam())
    {
    case PLAIN_READ: continue;
    case PLAIN_FAILED: return false;
    case PLAIN_OTHER: break;
    }
    // Remembered for parseInclude, which has to replace the directive from its first letter on.
    const size_t itemStart = cur;
    std::string name;
    if (!readName(name))
      return false;
    // "@null" stands for a param or block without a name. It is matched before the directives, so
    // it is not taken for one of them.
    const bool unnamed = name == "@null";
    if (!skip(true, true))
      return false;
    if (cur >= end)
      return error("unexpected EOF");
    const char c = buf[cur];
    bool ok;
    if (c == ':')
    {
      cur++;
      ok = parseTypedParam(name, unnamed);
    }
    else if (c == '=' && sw(DataBlock::allowUntypedParams))
    {
      cur++;
      ok = parseUntypedParam(name, unnamed);
    }
    else if (c == '{')
    {
      cur++;
      ok = parseBlock(name, unnamed);
    }
    else if (str_icmp(name.c_str(), "include") == 0)
      ok = parseInclude(itemStart);
    else
      return error("syntax error");
    if (!ok)
      return false;
  }
}
