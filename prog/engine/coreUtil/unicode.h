// Conversions between UTF-8 (engine text), UTF-16 and UTF-32 (the platform's 32-bit wide
// characters): strict or lenient cursor-pair converters, and whole-text wrappers on top.
#pragma once

#include <stddef.h>
#include <stdint.h>

class IMemAlloc;
class DynString;

static_assert(sizeof(wchar_t) == 4, "wide characters are 32-bit units");

enum UtfResult
{
  utf_ok = 0,               // all input converted
  utf_source_exhausted = 1, // the input ends inside a multi-unit character
  utf_target_exhausted = 2, // the output has no room for the next character
  utf_source_illegal = 3,   // an ill-formed or disallowed input value
};

enum UtfMode
{
  utf_strict = 0,  // stop at anything ill-formed
  utf_lenient = 1, // substitute U+FFFD (or pass surrogates through) where the converter allows
};

inline constexpr uint32_t UTF_REPLACEMENT_CHAR = 0xFFFD;

// Core converters. Each converts from *src up to srcEnd into *dst up to dstEnd (one past the
// last writable unit), leaves both cursors after the last character converted and says why it
// stopped. When it stops for lack of room or at an illegal value, *src is left at the start of
// that character. A converter that goes on past a value it could not represent (a UTF-32
// value above U+10FFFF) keeps utf_source_illegal as its result even if it later stops for
// lack of room, so a dropped or substituted value is never reported as a clean conversion.
UtfResult convert_utf32_to_utf16(const wchar_t **src, const wchar_t *srcEnd, char16_t **dst, char16_t *dstEnd, UtfMode mode);
UtfResult convert_utf16_to_utf32(const char16_t **src, const char16_t *srcEnd, wchar_t **dst, wchar_t *dstEnd, UtfMode mode);
UtfResult convert_utf16_to_utf8(const char16_t **src, const char16_t *srcEnd, char **dst, char *dstEnd, UtfMode mode);
UtfResult convert_utf8_to_utf16(const char **src, const char *srcEnd, char16_t **dst, char16_t *dstEnd, UtfMode mode);
UtfResult convert_utf32_to_utf8(const wchar_t **src, const wchar_t *srcEnd, char **dst, char *dstEnd, UtfMode mode);
UtfResult convert_utf8_to_utf32(const char **src, const char *srcEnd, wchar_t **dst, wchar_t *dstEnd, UtfMode mode);

// Whether the length bytes form one well-formed UTF-8 sequence (1 to 4 bytes, the length
// matching the lead byte, no overlong form, no surrogate, nothing above U+10FFFF).
bool is_legal_utf8(const char *bytes, int length);

// Whole-text wrappers. All convert strictly and treat a full output as success: the text is
// cut where the room ended. On failure the buffer still holds a terminated (partial) text, and
// its last place holds a 0 unit too.

// Converts len UTF-8 bytes into at most capacity - 1 units and a 0 unit. Returns the number of
// units (0 for an empty input), 0 when the input is ill-formed or ends inside a character.
int utf8_to_wcs(const char *utf8, int len, wchar_t *buf, int capacity);
// The same over a NUL-terminated text; returns buf, or null on failure.
wchar_t *utf8_text_to_wcs(const char *utf8, wchar_t *buf, int capacity);
// Converts a 0-terminated wide text into at most size - 1 bytes and a NUL; returns buf, or null
// on failure.
char *wcs_to_utf8(const wchar_t *wcs, char *buf, int size);
// The same for one code point.
char *wchar_to_utf8(wchar_t ch, char *buf, int size);
// The character itself when it is below 128 (negative values included in "not below"), else
// '?', then a NUL; buf holds two bytes. Returns buf.
char *wchar_to_ascii_char(wchar_t ch, char *buf);
// Like utf8_to_wcs, producing UTF-16.
int utf8_to_utf16(const char *utf8, int len, char16_t *buf, int capacity);

// The number of bytes of the NUL-terminated text that are not continuation bytes (0x80-0xBF);
// 0 for null.
size_t utf8_char_count(const char *s);
size_t utf8_strlen(const char *s);

// A growable array of wide characters; owns its units, which come from and go back to its
// allocator.
struct WideCharTab
{
  wchar_t *items = nullptr;
  IMemAlloc *allocator = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  WideCharTab();
  explicit WideCharTab(IMemAlloc *a) : allocator(a) {}
  ~WideCharTab();
  WideCharTab(const WideCharTab &) = delete;
  WideCharTab &operator=(const WideCharTab &) = delete;

  // Sets count, growing the storage as needed; new units are not initialised.
  void resize(uint32_t newCount);
  // Storage for at least max(n, 4) units; never drops units below count.
  void setCapacity(uint32_t n);
};

// Converts the UTF-8 text (len bytes, stopping at a NUL within them; negative len: up to the
// NUL) into the array, 0-terminated, count = units + 1. Returns the items; null for an empty
// text or when the text is ill-formed (the array then holds the part converted before the
// fault, terminated, and count is its units + 1).
wchar_t *utf8_to_wcs_tab(WideCharTab &tab, const char *utf8, int len);
// Converts all len bytes (NULs and an empty text included); count = units, the 0 unit after
// them not counted. Null when the text is ill-formed.
wchar_t *utf8_to_wcs_tab_raw(WideCharTab &tab, const char *utf8, int len);
// Into a fixed buffer: an empty text gives an empty wide text; otherwise buf when units were
// produced, else null. A capacity of 0 or less writes nothing and gives null.
wchar_t *utf8_to_wcs_buf(wchar_t *buf, int capacity, const char *utf8, int len);

// Converts the wide text (units code units, stopping at a 0 unit within them; negative units:
// up to the 0 unit) into the string, whose used length becomes the UTF-8 length plus one.
// Returns the string's text, or null when the text is ill-formed (the string then holds the
// part converted before the fault) or too long to convert.
const char *wcs_to_utf8_str(DynString &out, const wchar_t *wcs, int units);

// The UTF-8 text (len bytes, or up to the NUL when negative) as wide text, for the main thread:
// converted into one array that lives for the whole process, so the result stays valid until the
// next call. Null for an empty or ill-formed text; on any other thread the wide text "???".
const wchar_t *utf8_to_wcs_main(const char *utf8, int len);
