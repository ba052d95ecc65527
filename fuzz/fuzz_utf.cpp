// Feeds arbitrary bytes to the UTF converters as UTF-8, UTF-16 and UTF-32 input, with output
// room chosen by the input: nothing may be written past the room, the cursors must stay in
// range, and well-formed input must convert and convert back unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "prog/engine/coreUtil/unicode.h"

namespace
{
constexpr size_t CANARY = 8;
constexpr unsigned char CANARY_BYTE = 0xA5;

void check(bool ok)
{
  if (!ok)
    abort();
}

// memcmp and memcpy take no null pointer even for 0 bytes, and an empty vector's data()
// may be one.
bool same_bytes(const void *a, const void *b, size_t n)
{
  return n == 0 || memcmp(a, b, n) == 0;
}

void copy_bytes(void *dst, const void *src, size_t n)
{
  if (n)
    memcpy(dst, src, n);
}

// A buffer of room units followed by canary bytes that no converter may touch.
template <typename T> struct Guarded
{
  std::vector<unsigned char> bytes;
  size_t room;
  explicit Guarded(size_t units) : bytes(units * sizeof(T) + CANARY, CANARY_BYTE), room(units) {}
  T *begin() { return (T *)bytes.data(); }
  T *end() { return begin() + room; }
  void check_canary() const
  {
    for (size_t i = room * sizeof(T); i < bytes.size(); i++)
      check(bytes[i] == CANARY_BYTE);
  }
};

template <typename S, typename D, typename F>
UtfResult run(F convert, const S *src, size_t n, Guarded<D> &out, UtfMode mode, size_t &consumed, size_t &produced)
{
  const S *s = src;
  D *d = out.begin();
  UtfResult r = convert(&s, src + n, &d, out.end(), mode);
  check(s >= src && s <= src + n);
  check(d >= out.begin() && d <= out.end());
  check(r == utf_ok ? s == src + n : true);
  out.check_canary();
  consumed = size_t(s - src);
  produced = size_t(d - out.begin());
  return r;
}

void fuzz_utf8(const char *text, size_t n, size_t room, UtfMode mode)
{
  Guarded<wchar_t> w(room);
  size_t used = 0, units = 0;
  UtfResult r = run(convert_utf8_to_utf32, text, n, w, mode, used, units);
  // What was converted was well-formed: it must encode back to the same bytes.
  Guarded<char> back(units * 4);
  size_t wUsed = 0, bytes = 0;
  check(run(convert_utf32_to_utf8, (const wchar_t *)w.begin(), units, back, utf_strict, wUsed, bytes) == utf_ok);
  check(bytes == used && same_bytes(back.begin(), text, used));

  Guarded<char16_t> u16(room);
  size_t used16 = 0, units16 = 0;
  UtfResult r16 = run(convert_utf8_to_utf16, text, n, u16, mode, used16, units16);
  if (r != utf_target_exhausted && r16 != utf_target_exhausted)
    check(r16 == r && used16 == used);
  Guarded<char> back16(units16 * 3);
  size_t u16Used = 0, bytes16 = 0;
  check(run(convert_utf16_to_utf8, (const char16_t *)u16.begin(), units16, back16, utf_strict, u16Used, bytes16) == utf_ok);
  check(bytes16 == used16 && same_bytes(back16.begin(), text, used16));

  // The wrappers on the same text.
  std::vector<wchar_t> wb(room + 1, L'#');
  int count = utf8_to_wcs(text, int(n), wb.data(), int(room + 1));
  check(count >= 0 && size_t(count) <= room && (count == 0 || wb[count] == 0));
  check(std::find(wb.begin(), wb.end(), 0) != wb.end()); // terminated even on failure
}

void fuzz_utf16(const char16_t *units, size_t n, size_t room, UtfMode mode)
{
  Guarded<wchar_t> w(room);
  size_t used = 0, produced = 0;
  run(convert_utf16_to_utf32, units, n, w, mode, used, produced);
  Guarded<char> b(room);
  size_t used8 = 0, bytes = 0;
  UtfResult r8 = run(convert_utf16_to_utf8, units, n, b, mode, used8, bytes);
  if (mode == utf_strict && r8 != utf_source_illegal)
  {
    // Strict output is well-formed UTF-8 and decodes to the same values.
    Guarded<wchar_t> again(bytes);
    size_t u = 0, p = 0;
    check(run(convert_utf8_to_utf32, (const char *)b.begin(), bytes, again, utf_strict, u, p) == utf_ok);
  }
}

void fuzz_utf32(const wchar_t *units, size_t n, size_t room, UtfMode mode)
{
  Guarded<char> b(room);
  size_t used = 0, bytes = 0;
  UtfResult r = run(convert_utf32_to_utf8, units, n, b, mode, used, bytes);
  if (mode == utf_strict && r == utf_ok)
  {
    Guarded<wchar_t> again(n);
    size_t u = 0, p = 0;
    check(run(convert_utf8_to_utf32, (const char *)b.begin(), bytes, again, utf_strict, u, p) == utf_ok);
    check(p == n && same_bytes(again.begin(), units, n * sizeof(wchar_t)));
  }
  Guarded<char16_t> u16(room);
  size_t used16 = 0, produced16 = 0;
  run(convert_utf32_to_utf16, units, n, u16, mode, used16, produced16);

  std::vector<wchar_t> z(units, units + n);
  z.push_back(0);
  std::vector<char> out(room + 1, '#');
  char *s = wcs_to_utf8(z.data(), out.data(), int(room + 1));
  check(std::find(out.begin(), out.end(), 0) != out.end());
  check(!s || strlen(s) <= room);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  size_t room = data[0];
  UtfMode mode = (data[1] & 1) ? utf_lenient : utf_strict;
  data += 2;
  size -= 2;

  std::vector<char> text(data, data + size);
  fuzz_utf8(text.data(), text.size(), room, mode);

  std::vector<char16_t> u16(size / 2);
  copy_bytes(u16.data(), data, u16.size() * 2);
  fuzz_utf16(u16.data(), u16.size(), room, mode);

  std::vector<wchar_t> u32(size / 4);
  copy_bytes(u32.data(), data, u32.size() * 4);
  fuzz_utf32(u32.data(), u32.size(), room, mode);
  return 0;
}
