/*
 * Converts text between UTF-8, UTF-16 and 32-bit wide characters. The convert functions move a
 * source and a target cursor forward one character at a time and report why they stopped; they
 * share small helpers that read, check and encode a single character. The whole-text functions sit
 * on top through utf8_to_units and utf32_to_utf8_buf, which hold back one unit for the terminator,
 * convert strictly and count a full buffer as success. The growable variants size their storage
 * for the worst case first, convert, then trim the count to what was written.
 */
#include "prog/engine/coreUtil/unicode.h"

#include <string.h>
#include <wchar.h>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/osApiWrappers/mainThread.h"

namespace
{
constexpr uint32_t SURROGATE_HIGH_START = 0xD800;
constexpr uint32_t SURROGATE_HIGH_END = 0xDBFF;
constexpr uint32_t SURROGATE_LOW_START = 0xDC00;
constexpr uint32_t SURROGATE_LOW_END = 0xDFFF;
constexpr uint32_t MAX_BMP = 0xFFFF;
constexpr uint32_t MAX_LEGAL_UTF32 = 0x10FFFF;
// A code point above MAX_BMP is stored in UTF-16 as its offset from HALF_BASE, the upper ten bits
// in the high surrogate and the lower ten in the low one. 0x1F600 has the offset 0xF600, which
// splits into 0x3D and 0x200 and gives 0xD83D 0xDE00.
constexpr uint32_t HALF_BASE = 0x10000;
constexpr int HALF_SHIFT = 10;
constexpr uint32_t HALF_MASK = 0x3FF;

bool is_surrogate(uint32_t c)
{
  return c >= SURROGATE_HIGH_START && c <= SURROGATE_LOW_END;
}
bool is_high_surrogate(uint32_t c)
{
  return c >= SURROGATE_HIGH_START && c <= SURROGATE_HIGH_END;
}
bool is_low_surrogate(uint32_t c)
{
  return c >= SURROGATE_LOW_START && c <= SURROGATE_LOW_END;
}

// Bytes following a lead byte; 4 and 5 for the old five- and six-byte forms, which are
// never legal but still tell how far the sequence reaches.
int utf8_trailing_bytes(unsigned char lead)
{
  // A continuation byte (0x80 to 0xBF) also gives 0 here; is_legal_utf8 is what rejects it as a
  // lead.
  if (lead < 0xC0)
    return 0;
  if (lead < 0xE0)
    return 1;
  if (lead < 0xF0)
    return 2;
  if (lead < 0xF8)
    return 3;
  if (lead < 0xFC)
    return 4;
  return 5;
}

// Looks at the size of the value only: a surrogate counts as three bytes, which is how the lenient
// converters write one out.
int utf8_encoded_len(uint32_t c)
{
  if (c < 0x80)
    return 1;
  if (c < 0x800)
    return 2;
  if (c < 0x10000)
    return 3;
  return 4;
}

// c must be at most 0x1FFFFF (callers substitute anything above U+10FFFF first).
void utf8_encode(uint32_t c, int n, char *out)
{
  static constexpr unsigned char FIRST_BYTE_MARK[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
  // Fills from the last byte back, six bits at a time, and leaves the top bits for the lead byte.
  // 0x20AC with n = 3 gives 0xAC, then 0x82, then 0xE2.
  for (int i = n - 1; i > 0; i--)
  {
    out[i] = char(0x80 | (c & 0x3F));
    c >>= 6;
  }
  out[0] = char(c | FIRST_BYTE_MARK[n]);
}

// The reverse of utf8_encode, for a sequence already checked by is_legal_utf8, which keeps n
// within the mask table. 0xE2 0x82 0xAC gives 2, then 0x82, then 0x20AC.
uint32_t utf8_decode(const unsigned char *s, int n)
{
  static constexpr unsigned char LEAD_MASK[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t c = s[0] & LEAD_MASK[n];
  for (int i = 1; i < n; i++)
    c = (c << 6) | (s[i] & 0x3F);
  return c;
}

enum class Utf16Read
{
  ok,
  exhausted,
  illegal,
};

// Reads one value from UTF-16, joining a surrogate pair. In lenient mode an unpaired
// surrogate comes back unchanged; a high surrogate as the last unit is always exhausted.
Utf16Read read_utf16(const char16_t *&src, const char16_t *srcEnd, UtfMode mode, uint32_t &out)
{
  uint32_t c = *src;
  if (is_high_surrogate(c))
  {
    // The cursor has not moved on this or the illegal returns, so the caller's source stays at the
    // offending unit.
    if (src + 1 >= srcEnd)
      return Utf16Read::exhausted;
    uint32_t c2 = src[1];
    if (is_low_surrogate(c2))
    {
      out = ((c - SURROGATE_HIGH_START) << HALF_SHIFT) + (c2 - SURROGATE_LOW_START) + HALF_BASE;
      src += 2;
      return Utf16Read::ok;
    }
    if (mode == utf_strict)
      return Utf16Read::illegal;
  }
  else if (is_low_surrogate(c) && mode == utf_strict)
    return Utf16Read::illegal;
  out = c;
  src++;
  return Utf16Read::ok;
}

// Reads one well-formed UTF-8 sequence.
UtfResult read_utf8(const char *&src, const char *srcEnd, uint32_t &out, int &len)
{
  const unsigned char *s = (const unsigned char *)src;
  int n = utf8_trailing_bytes(s[0]) + 1;
  // Length is tested before legality, so no byte past srcEnd is read. A sequence cut off by the
  // end therefore reports exhaustion even if the bytes present are already ill-formed.
  if (n > srcEnd - src)
    return utf_source_exhausted;
  if (!is_legal_utf8(src, n))
    return utf_source_illegal;
  out = utf8_decode(s, n);
  len = n;
  return utf_ok;
}

// Terminates the text at the converter's cursor: the caller's room always leaves one unit.
template <typename T> void terminate_at(T *cursor)
{
  *cursor = T(0);
}

enum class WrapStatus
{
  ok,
  failed,
};

// Strict UTF-8 to 16/32-bit units into buf[0..capacity-1), 0-terminated after the output; a full
// buffer is success (the text is cut). A failure also puts a 0 unit at the buffer's last place,
// so callers that only look there see a terminated text.
template <typename Unit, typename Converter>
WrapStatus utf8_to_units(const char *utf8, int len, Unit *buf, int capacity, Converter convert, int &units)
{
  units = 0;
  if (!buf || capacity <= 0)
    return WrapStatus::failed;
  // A null text with len 0 is accepted as empty; a null text with a positive length is not.
  if (len < 0 || (!utf8 && len > 0))
  {
    buf[0] = Unit(0);
    buf[capacity - 1] = Unit(0);
    return WrapStatus::failed;
  }
  const char *src = utf8;
  Unit *dst = buf;
  // The end passed in is one unit short of the buffer, so the terminator below fits even when the
  // output is full. With capacity 1 any well-formed text is cut to an empty one.
  UtfResult r = len > 0 ? convert(&src, utf8 + len, &dst, buf + capacity - 1, utf_strict) : utf_ok;
  terminate_at(dst);
  // Set on failure as well, so fill_tab can keep the part converted before the fault.
  units = int(dst - buf);
  if (r == utf_ok || r == utf_target_exhausted)
    return WrapStatus::ok;
  buf[capacity - 1] = Unit(0);
  return WrapStatus::failed;
}

// The wide-to-UTF-8 counterpart of utf8_to_units: the last byte is held back for the NUL, and a
// text cut for lack of room still returns buf.
char *utf32_to_utf8_buf(const wchar_t *src, const wchar_t *srcEnd, char *buf, int size)
{
  if (!buf || size <= 0)
    return nullptr;
  char *dst = buf;
  UtfResult r = convert_utf32_to_utf8(&src, srcEnd, &dst, buf + size - 1, utf_strict);
  terminate_at(dst);
  if (r == utf_ok || r == utf_target_exhausted)
    return buf;
  buf[size - 1] = '\0';
  return nullptr;
}

size_t text_len_within(const char *s, int len)
{
  if (len < 0)
    return strlen(s);
  // The search is bounded by len, so a text given with a length needs no NUL of its own.
  const void *nul = memchr(s, 0, size_t(len));
  return nul ? size_t((const char *)nul - s) : size_t(len);
}

// Room reserved per wide unit when converting into a growable string: more than the four
// bytes a code point can take, as callers of the string expect.
constexpr uint32_t UTF8_BYTES_PER_UNIT = 6;

constexpr uint32_t TAB_MIN_CAPACITY = 4;
constexpr uint32_t TAB_DOUBLING_LIMIT = 1024;
constexpr uint32_t TAB_INPLACE_MIN = 1024;

// Converts len bytes (len >= 0) into the array; count = units + 1 (the 0 unit included).
wchar_t *fill_tab(WideCharTab &tab, const char *utf8, size_t len)
{
  // Keeps len + 1 within int, the type utf8_to_units takes for its capacity.
  if (len >= INT32_MAX)
    return nullptr;
  // One unit per byte plus the 0 unit is enough, because a UTF-8 sequence never yields more wide
  // units than it has bytes. A two-byte character reserves 3 units and ends with a count of 2.
  tab.resize(uint32_t(len + 1));
  int units = 0;
  WrapStatus st = utf8_to_units(utf8, int(len), tab.items, int(len + 1), convert_utf8_to_utf32, units);
  tab.resize(uint32_t(units + 1));
  return st == WrapStatus::ok ? tab.items : nullptr;
}
} // namespace

bool is_legal_utf8(const char *bytes, int length)
{
  if (!bytes || length < 1 || length > 4)
    return false;
  const unsigned char *s = (const unsigned char *)bytes;
  unsigned char lead = s[0];
  // Ties the length to the lead byte, so a longer or shorter run is refused. The five- and
  // six-byte forms can never match, as length is at most 4 here.
  if (utf8_trailing_bytes(lead) + 1 != length)
    return false;
  if (length == 1)
    return lead < 0x80;
  // 0xC0 and 0xC1 could only encode values below 0x80, an overlong form: 0xC1 0x81 would decode to
  // 0x41. Leads above 0xF4 start beyond U+10FFFF.
  if (lead < 0xC2 || lead > 0xF4)
    return false;
  for (int i = 1; i < length; i++)
    if (s[i] < 0x80 || s[i] > 0xBF)
      return false;
  unsigned char second = s[1];
  switch (lead)
  {
  case 0xE0: return second >= 0xA0; // overlong three-byte form
  case 0xED: return second <= 0x9F; // surrogates
  case 0xF0: return second >= 0x90; // overlong four-byte form
  case 0xF4: return second <= 0x8F; // above U+10FFFF
  default: return true;
  }
}

UtfResult convert_utf32_to_utf16(const wchar_t **srcp, const wchar_t *srcEnd, char16_t **dstp, char16_t *dstEnd, UtfMode mode)
{
  UtfResult result = utf_ok;
  const wchar_t *src = *srcp;
  char16_t *dst = *dstp;
  while (src < srcEnd)
  {
    // Room is tested before the value is looked at, so with a full output even an illegal value
    // reports exhaustion.
    if (dst >= dstEnd)
    {
      result = result == utf_ok ? utf_target_exhausted : result;
      break;
    }
    uint32_t c = uint32_t(*src);
    if (c <= MAX_BMP)
    {
      if (is_surrogate(c))
      {
        if (mode == utf_strict)
        {
          result = utf_source_illegal;
          break;
        }
        c = UTF_REPLACEMENT_CHAR;
      }
      *dst++ = char16_t(c);
      src++;
      continue;
    }
    if (c > MAX_LEGAL_UTF32)
    {
      // The value is passed over in both modes. Strict mode writes nothing for it but records the
      // error and goes on, and the exhaustion checks keep that error instead of overwriting it.
      src++;
      if (mode == utf_lenient)
        *dst++ = char16_t(UTF_REPLACEMENT_CHAR);
      else
        result = utf_source_illegal;
      continue;
    }
    // A pair needs two free units; with only one left nothing is written, so the output never ends
    // in half a pair.
    if (dst + 1 >= dstEnd)
    {
      result = result == utf_ok ? utf_target_exhausted : result;
      break;
    }
    c -= HALF_BASE;
    *dst++ = char16_t((c >> HALF_SHIFT) + SURROGATE_HIGH_START);
    *dst++ = char16_t((c & HALF_MASK) + SURROGATE_LOW_START);
    src++;
  }
  *srcp = src;
  *dstp = dst;
  return result;
}

UtfResult convert_utf16_to_utf32(const char16_t **srcp, const char16_t *srcEnd, wchar_t **dstp, wchar_t *dstEnd, UtfMode mode)
{
  UtfResult result = utf_ok;
  const char16_t *src = *srcp;
  wchar_t *dst = *dstp;
  while (src < srcEnd)
  {
    const char16_t *start = src;
    uint32_t c = 0;
    Utf16Read rd = read_utf16(src, srcEnd, mode, c);
    if (rd != Utf16Read::ok)
    {
      result = rd == Utf16Read::exhausted ? utf_source_exhausted : utf_source_illegal;
      break;
    }
    if (dst >= dstEnd)
    {
      // read_utf16 has already moved past the character, one or two units, so the cursor goes back
      // for the caller to resume there with more room.
      src = start;
      result = utf_target_exhausted;
      break;
    }
    *dst++ = wchar_t(c);
  }
  *srcp = src;
  *dstp = dst;
  return result;
}

UtfResult convert_utf16_to_utf8(const char16_t **srcp, const char16_t *srcEnd, char **dstp, char *dstEnd, UtfMode mode)
{
  UtfResult result = utf_ok;
  const char16_t *src = *srcp;
  char *dst = *dstp;
  while (src < srcEnd)
  {
    const char16_t *start = src;
    uint32_t c = 0;
    Utf16Read rd = read_utf16(src, srcEnd, mode, c);
    if (rd != Utf16Read::ok)
    {
      result = rd == Utf16Read::exhausted ? utf_source_exhausted : utf_source_illegal;
      break;
    }
    int n = utf8_encoded_len(c);
    // Checked against the whole encoded length, so a character is written completely or not at
    // all.
    if (n > dstEnd - dst)
    {
      src = start;
      result = utf_target_exhausted;
      break;
    }
    utf8_encode(c, n, dst);
    dst += n;
  }
  *srcp = src;
  *dstp = dst;
  return result;
}

// The mode is ignored: ill-formed UTF-8 stops the conversion in lenient mode too, with the source
// at the start of the bad sequence.
UtfResult convert_utf8_to_utf16(const char **srcp, const char *srcEnd, char16_t **dstp, char16_t *dstEnd, UtfMode)
{
  UtfResult result = utf_ok;
  const char *src = *srcp;
  char16_t *dst = *dstp;
  while (src < srcEnd)
  {
    uint32_t c = 0;
    int n = 0;
    // Every pass sets the result afresh; this is sound because anything but utf_ok leaves the loop
    // at once.
    result = read_utf8(src, srcEnd, c, n);
    if (result != utf_ok)
      break;
    int units = c > MAX_BMP ? 2 : 1;
    if (units > dstEnd - dst)
    {
      result = utf_target_exhausted;
      break;
    }
    if (units == 1)
      *dst++ = char16_t(c);
    else
    {
      c -= HALF_BASE;
      *dst++ = char16_t((c >> HALF_SHIFT) + SURROGATE_HIGH_START);
      *dst++ = char16_t((c & HALF_MASK) + SURROGATE_LOW_START);
    }
    src += n;
  }
  *srcp = src;
  *dstp = dst;
  return result;
}

UtfResult convert_utf32_to_utf8(const wchar_t **srcp, const wchar_t *srcEnd, char **dstp, char *dstEnd, UtfMode mode)
{
  UtfResult result = utf_ok;
  const wchar_t *src = *srcp;
  char *dst = *dstp;
  while (src < srcEnd)
  {
    uint32_t c = uint32_t(*src);
    bool substituted = false;
    // In lenient mode a surrogate falls through and is encoded as three bytes, without
    // substitution.
    if (is_surrogate(c) && mode == utf_strict)
    {
      result = utf_source_illegal;
      break;
    }
    if (c > MAX_LEGAL_UTF32)
    {
      c = UTF_REPLACEMENT_CHAR;
      substituted = true;
    }
    int n = utf8_encoded_len(c);
    if (n > dstEnd - dst)
    {
      result = result == utf_ok ? utf_target_exhausted : result;
      break;
    }
    utf8_encode(c, n, dst);
    dst += n;
    src++;
    // Recorded only once the replacement is written. If it did not fit, the value is still unread
    // and exhaustion is the right answer; after this point the error sticks, in either mode.
    if (substituted)
      result = utf_source_illegal;
  }
  *srcp = src;
  *dstp = dst;
  return result;
}

UtfResult convert_utf8_to_utf32(const char **srcp, const char *srcEnd, wchar_t **dstp, wchar_t *dstEnd, UtfMode)
{
  UtfResult result = utf_ok;
  const char *src = *srcp;
  wchar_t *dst = *dstp;
  while (src < srcEnd)
  {
    // Runs of ASCII dominate engine text: copy them without the sequence checks.
    if ((unsigned char)*src < 0x80 && dst < dstEnd)
    {
      *dst++ = wchar_t((unsigned char)*src++);
      continue;
    }
    // An ASCII byte gets here only when the output is full; it reads as legal and the room check
    // below then stops the loop.
    uint32_t c = 0;
    int n = 0;
    result = read_utf8(src, srcEnd, c, n);
    if (result != utf_ok)
      break;
    if (dst >= dstEnd)
    {
      result = utf_target_exhausted;
      break;
    }
    *dst++ = wchar_t(c);
    src += n;
  }
  *srcp = src;
  *dstp = dst;
  return result;
}

int utf8_to_wcs(const char *utf8, int len, wchar_t *buf, int capacity)
{
  int units = 0;
  WrapStatus st = utf8_to_units(utf8, len, buf, capacity, convert_utf8_to_utf32, units);
  // A partial conversion also gives 0, so the caller cannot tell it from an empty text by the
  // count.
  return st == WrapStatus::ok ? units : 0;
}

wchar_t *utf8_text_to_wcs(const char *utf8, wchar_t *buf, int capacity)
{
  if (!utf8)
    return nullptr;
  size_t len = strlen(utf8);
  if (len > size_t(INT32_MAX))
    return nullptr;
  int units = 0;
  WrapStatus st = utf8_to_units(utf8, int(len), buf, capacity, convert_utf8_to_utf32, units);
  return st == WrapStatus::ok ? buf : nullptr;
}

char *wcs_to_utf8(const wchar_t *wcs, char *buf, int size)
{
  if (!wcs)
    return nullptr;
  return utf32_to_utf8_buf(wcs, wcs + wcslen(wcs), buf, size);
}

char *wchar_to_utf8(wchar_t ch, char *buf, int size)
{
  // Size must cover the encoded character and the NUL. A three-byte character with size 3 has two
  // usable bytes, so buf comes back holding an empty text.
  return utf32_to_utf8_buf(&ch, &ch + 1, buf, size);
}

char *wchar_to_ascii_char(wchar_t ch, char *buf)
{
  // The unsigned cast turns negative values into large ones, so they become '?' as well.
  buf[0] = uint32_t(ch) < 0x80 ? char(ch) : '?';
  buf[1] = '\0';
  return buf;
}

int utf8_to_utf16(const char *utf8, int len, char16_t *buf, int capacity)
{
  int units = 0;
  WrapStatus st = utf8_to_units(utf8, len, buf, capacity, convert_utf8_to_utf16, units);
  return st == WrapStatus::ok ? units : 0;
}

size_t utf8_char_count(const char *s)
{
  if (!s)
    return 0;
  size_t n = 0;
  // Nothing is validated: each byte outside the continuation range counts as one character. 0xC3
  // 0xA9 0x61 gives 2.
  for (const unsigned char *p = (const unsigned char *)s; *p; p++)
    if (*p < 0x80 || *p > 0xBF)
      n++;
  return n;
}

size_t utf8_strlen(const char *s)
{
  return utf8_char_count(s);
}

WideCharTab::WideCharTab() : allocator(default_heap()) {}

WideCharTab::~WideCharTab()
{
  if (items)
    allocator->free(items);
}

void WideCharTab::setCapacity(uint32_t n)
{
  // The request is raised to count first, so a smaller n can shrink the block but never cuts off
  // units in use.
  if (n < count)
    n = count;
  if (n < TAB_MIN_CAPACITY)
    n = TAB_MIN_CAPACITY;
  size_t bytes = size_t(n) * sizeof(wchar_t);
  capacity = n;
  // With units present the block goes through realloc, which carries them over to the new size.
  if (items && count > 0)
  {
    items = (wchar_t *)allocator->realloc(items, bytes);
    return;
  }
  // An empty array keeps a large block when it already is big enough.
  if (items && n >= TAB_INPLACE_MIN && allocator->resizeInplace(items, bytes))
    return;
  wchar_t *fresh = (wchar_t *)allocator->alloc(bytes);
  if (items)
  {
    memcpy(fresh, items, size_t(count) * sizeof(wchar_t));
    allocator->free(items);
  }
  items = fresh;
}

void WideCharTab::resize(uint32_t newCount)
{
  if (newCount > capacity)
  {
    // Growth starts at 4, doubles below 1024 units and then adds half, so repeated small increases
    // do not reallocate each time: a count of 100 asks for 200, a count of 1024 for 1536. A larger
    // newCount wins over the step.
    uint32_t base = count == 0 ? TAB_MIN_CAPACITY : count < TAB_DOUBLING_LIMIT ? count * 2 : count + (count + 1) / 2;
    setCapacity(base > newCount ? base : newCount);
  }
  // Shrinking changes only the count and keeps the storage, which fill_tab relies on when it trims
  // to the converted length.
  count = newCount;
}

wchar_t *utf8_to_wcs_tab(WideCharTab &tab, const char *utf8, int len)
{
  if (!utf8)
    return nullptr;
  size_t textLen = text_len_within(utf8, len);
  // Returns before the array is touched, so an empty text leaves its earlier contents in place.
  if (textLen == 0)
    return nullptr;
  return fill_tab(tab, utf8, textLen);
}

wchar_t *utf8_to_wcs_tab_raw(WideCharTab &tab, const char *utf8, int len)
{
  if (!utf8 && len > 0)
    return nullptr;
  size_t textLen = utf8 ? (len < 0 ? strlen(utf8) : size_t(len)) : 0;
  wchar_t *items = fill_tab(tab, utf8 ? utf8 : "", textLen);
  // The 0 unit stays in the storage just past the count: "ab" is filled as 3 units and ends with a
  // count of 2.
  tab.count = tab.count > 0 ? tab.count - 1 : 0;
  return items;
}

wchar_t *utf8_to_wcs_buf(wchar_t *buf, int capacity, const char *utf8, int len)
{
  if (!buf || capacity <= 0)
    return nullptr;
  size_t textLen = utf8 ? (len < 0 ? strlen(utf8) : size_t(len)) : 0;
  if (textLen == 0)
  {
    buf[0] = 0;
    return buf;
  }
  if (textLen > size_t(INT32_MAX))
    return nullptr;
  // A non-empty text with capacity 1 produces no units and therefore gives null, although buf then
  // holds an empty text.
  return utf8_to_wcs(utf8, int(textLen), buf, capacity) > 0 ? buf : nullptr;
}

const char *wcs_to_utf8_str(DynString &out, const wchar_t *wcs, int units)
{
  if (!wcs)
    return nullptr;
  // A given count is a bound, not a promise that the text is terminated there.
  const size_t len = units < 0 ? wcslen(wcs) : wcsnlen(wcs, size_t(units));
  // Keeps the byte size computed below within int: the largest length let through, 357913941
  // units, needs exactly INT32_MAX bytes.
  if (len > (size_t(INT32_MAX) - 1) / UTF8_BYTES_PER_UNIT)
    return nullptr;
  char *buf = out.resize(uint32_t(len) * UTF8_BYTES_PER_UNIT + 1);
  const char *converted = utf32_to_utf8_buf(wcs, wcs + len, buf, int(out.usedSize()));
  // The buffer is terminated on failure too, and len stops before any 0 unit, so strlen finds the
  // true end. Three ASCII units reserve 19 bytes and end with a used size of 4.
  out.resize(uint32_t(strlen(buf)) + 1);
  return converted ? out.str() : nullptr;
}

const wchar_t *utf8_to_wcs_main(const char *utf8, int len)
{
  // Tested before the static array is reached, so other threads neither construct it nor change
  // text the main thread still holds.
  if (!*main_thread_flag())
    return L"???";
  static WideCharTab mainTab;
  return utf8_to_wcs_tab(mainTab, utf8, len);
}
