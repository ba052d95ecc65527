/*
 * Implements the text helpers as thin public functions over a few private templates and workers.
 * Splitting runs through split_into, joining through join_range and replacing through replace_all,
 * so the char, string and UTF-16 forms share one rule each. format_text builds the formatted
 * results, parse_duration serves both time scales, and convert wraps iconv for both directions of
 * the UTF-8 and UCS-2LE conversion. No state is kept between calls.
 */
#include "updater/core/keText.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

namespace
{
constexpr size_t SHA1_SIZE = 20;

// Hands the pieces between separators to `add`, in order. The loop ends once `start` reaches the
// end of the text, so "a," gives just "a", while "," gives one empty piece. `sep` must not be
// empty: find would then match at `start` itself and the loop would not advance. The public
// functions keep that case away.
template <class Str, class Out>
void split_into(std::basic_string_view<typename Str::value_type> text, std::basic_string_view<typename Str::value_type> sep,
                Out add)
{
  size_t start = 0;
  while (start < text.size())
  {
    size_t at = text.find(sep, start);
    if (at == text.npos)
      at = text.size();
    add(Str(text.substr(start, at - start)));
    // After the last piece `at` is the text size, so this step goes past the end and stops the
    // loop.
    start = at + sep.size();
  }
}

std::vector<std::string> split_vector(std::string_view text, std::string_view sep)
{
  std::vector<std::string> out;
  split_into<std::string>(text, sep, [&](std::string &&s) { out.push_back(std::move(s)); });
  return out;
}

std::set<std::string> split_set(std::string_view text, std::string_view sep)
{
  std::set<std::string> out;
  // The set drops duplicate fields and sorts the rest, so the order in the text is lost.
  split_into<std::string>(text, sep, [&](std::string &&s) { out.insert(std::move(s)); });
  return out;
}

template <class It> std::string join_range(It begin, It end, std::string_view sep)
{
  std::string out;
  for (It it = begin; it != end; ++it)
  {
    // The test looks at the output, not at the position, so leading empty elements leave no
    // separator: "", "a", "", "b" with "/" gives "a//b".
    if (!out.empty())
      out += sep;
    out += *it;
  }
  return out;
}

std::string join_vector(const std::vector<std::string> &v, std::string_view sep, size_t first, int64_t count)
{
  if (first >= v.size())
    return {};
  size_t left = v.size() - first;
  // The sign is tested before the cast, so a negative count takes the rest and a large one is cut
  // to what is there. With 3 elements, first 1 and count 99, `left` is 2 and 2 are taken.
  size_t take = count < 0 || uint64_t(count) > left ? left : size_t(count);
  return join_range(v.begin() + ptrdiff_t(first), v.begin() + ptrdiff_t(first + take), sep);
}

template <class Str> Str replace_all(const Str &text, const Str &find, const Str &replacement)
{
  Str out = text;
  // An empty `find` matches at each position, so the loop below would not end.
  if (find.empty())
    return out;
  size_t at = out.find(find);
  while (at != Str::npos)
  {
    out.replace(at, find.size(), replacement);
    // The search goes on behind the inserted text. Replacing "a" by "aa" in "aa" therefore ends
    // with "aaaa" instead of finding its own output again.
    at = out.find(find, at + replacement.size());
  }
  return out;
}

template <class Str> Str replace_char(Str text, typename Str::value_type from, typename Str::value_type to)
{
  for (auto &c : text)
    if (c == from)
      c = to;
  return text;
}

std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a small stack buffer first and repeats into a string of the exact length when that
// is too short. vsnprintf returns the full length without the terminator, so 127 characters still
// fit in the buffer and 128 take the second pass. A formatting error gives an empty text.
std::string format_text(const char *format, ...)
{
  char buf[128];
  va_list args;
  va_start(args, format);
  int len = vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  if (len < 0)
    return {};
  if (size_t(len) < sizeof(buf))
    return std::string(buf, size_t(len));
  std::string out(size_t(len), '\0');
  // The first vsnprintf used up the argument list, so it has to be started again.
  va_start(args, format);
  // The extra byte lets vsnprintf write its terminator over the string's own one; without it the
  // last character would be cut off.
  vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

// Reads numbers with units until the text ends; any other byte voids the whole sum.
uint32_t parse_duration(const std::string &text, bool millis)
{
  // strtoul would skip leading blanks and accept a sign, so the first byte is checked here.
  if (text.empty() || text[0] < '0' || text[0] > '9')
    return 0;
  uint32_t sum = 0;
  const char *p = text.c_str();
  const char *end = p + text.size();
  while (p < end)
  {
    char *after = nullptr;
    uint32_t n = uint32_t(strtoul(p, &after, 10));
    p = after;
    uint32_t scale = 0;
    // A number that ends the text has no unit; it is read as '\0' and falls to the default, so
    // "5s3" gives 0 and not 5.
    switch (p < end ? *p : '\0')
    {
    case 'd': scale = millis ? 86400000u : 86400u; break;
    case 'h': scale = millis ? 3600000u : 3600u; break;
    case 'm':
      // "ms" has to be told from minutes before the 'm' is consumed. The extra step here skips the
      // 'm', and the common step after the switch skips the 's'.
      if (millis && p + 1 < end && p[1] == 's')
      {
        scale = 1;
        p++;
      }
      else
        scale = millis ? 60000u : 60u;
      break;
    case 's': scale = millis ? 1000u : 1u; break;
    default: return 0;
    }
    p++;
    // "1h30m" in seconds adds 1 * 3600 and 30 * 60 to 5400. The arithmetic is unsigned 32-bit, so
    // a total above 4294967295 wraps.
    sum += n * scale;
  }
  return sum;
}

// One iconv pass over the whole input; anything left unconverted voids the result.
bool convert(const char *to, const char *from, const char *in, size_t inBytes, char *out, size_t outBytes, size_t *produced)
{
  *produced = 0;
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1)
    return false;
  // iconv takes a pointer to non-const input although it does not change the bytes.
  char *src = const_cast<char *>(in);
  size_t srcLeft = inBytes;
  char *dst = out;
  size_t dstLeft = outBytes;
  // On return `srcLeft` and `dstLeft` hold what was not used. An invalid or cut-off sequence and a
  // full output buffer are all reported as -1.
  size_t rc = iconv(cd, inBytes ? &src : nullptr, &srcLeft, &dst, &dstLeft);
  // Closed before the result is looked at, so the failure path releases the descriptor too.
  iconv_close(cd);
  if (rc == size_t(-1) || srcLeft != 0)
    return false;
  *produced = outBytes - dstLeft;
  return true;
}

// The byte order is part of the name, and the callers view char16_t memory as these bytes, which
// matches a little-endian machine.
constexpr const char *UCS2 = "UCS-2LE";
constexpr const char *UTF8 = "UTF-8";
} // namespace

bool ke_starts_with(const char *text, const char *prefix)
{
  if (!text || !prefix)
    return false;
  size_t n = strlen(prefix);
  // A text shorter than the prefix needs no length check: its terminator differs from the prefix
  // byte at that place, and strncmp stops there.
  return strncmp(text, prefix, n) == 0;
}

bool ke_bytes_start_with(const uint8_t *data, size_t size, const char *prefix)
{
  if (!prefix || !data || size == 0)
    return false;
  size_t n = strlen(prefix);
  // The data need not end in a NUL, so the size is compared first to keep memcmp inside the range.
  return size >= n && memcmp(data, prefix, n) == 0;
}

std::vector<std::string> ke_split(const std::string &text, char separator)
{
  return split_vector(text, std::string_view(&separator, 1));
}
std::vector<std::string> ke_split_view(std::string_view text, char separator)
{
  return split_vector(text, std::string_view(&separator, 1));
}
std::set<std::string> ke_split_to_set(const std::string &text, char separator)
{
  return split_set(text, std::string_view(&separator, 1));
}
std::vector<std::string> ke_split_text(const std::string &text, const std::string &separator)
{
  // Answered here because split_into cannot handle an empty separator: the whole text becomes the
  // one field.
  if (separator.empty())
    return text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text};
  return split_vector(text, separator);
}
std::set<std::string> ke_split_text_to_set(const std::string &text, const std::string &separator)
{
  if (separator.empty())
    return text.empty() ? std::set<std::string>{} : std::set<std::string>{text};
  return split_set(text, separator);
}

std::string ke_join(const std::vector<std::string> &elements, char separator, size_t first, int64_t count)
{
  return join_vector(elements, std::string_view(&separator, 1), first, count);
}
std::string ke_join(const std::vector<std::string> &elements, const std::string &separator, size_t first, int64_t count)
{
  return join_vector(elements, separator, first, count);
}
std::string ke_join(const std::list<std::string> &elements, char separator)
{
  return join_range(elements.begin(), elements.end(), std::string_view(&separator, 1));
}
std::string ke_join(const std::list<std::string> &elements, const std::string &separator)
{
  return join_range(elements.begin(), elements.end(), separator);
}
std::string ke_join(const std::set<std::string> &elements, char separator)
{
  return join_range(elements.begin(), elements.end(), std::string_view(&separator, 1));
}
std::string ke_join(const std::set<std::string> &elements, const std::string &separator)
{
  return join_range(elements.begin(), elements.end(), separator);
}

std::string ke_trim(std::string_view text)
{
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b]))
    b++;
  // NUL and blanks are removed in any mix, so "a \0" first loses the NUL and then the space. The
  // bound `b` stops the scan in a text of nothing but blanks.
  while (e > b && (blank(text[e - 1]) || text[e - 1] == '\0'))
    e--;
  return std::string(text.substr(b, e - b));
}

std::string ke_replace(const std::string &text, const std::string &find, const std::string &replacement)
{
  return replace_all(text, find, replacement);
}
std::string ke_replace(const std::string &text, char find, const std::string &replacement)
{
  return replace_all(text, std::string(1, find), replacement);
}
std::string ke_replace_char(const std::string &text, char from, char to)
{
  return replace_char(text, from, to);
}
std::u16string ke_replace(const std::u16string &text, const std::u16string &find, const std::u16string &replacement)
{
  return replace_all(text, find, replacement);
}
std::u16string ke_replace(const std::u16string &text, char16_t find, const std::u16string &replacement)
{
  return replace_all(text, std::u16string(1, find), replacement);
}
std::u16string ke_replace_char(const std::u16string &text, char16_t from, char16_t to)
{
  return replace_char(text, from, to);
}

std::string ke_to_hex(const void *data, size_t size)
{
  const char *const DIGITS = bytecodec::HEX_LOWER;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; i++)
  {
    // Byte 0xAB at index i gives digit 10 at 2 * i and digit 11 after it, so "ab".
    out[2 * i] = DIGITS[p[i] >> 4];
    out[2 * i + 1] = DIGITS[p[i] & 15];
  }
  return out;
}

void ke_sha1(const void *data, size_t size, std::vector<uint8_t> &digest)
{
  digest.assign(SHA1_SIZE, 0);
  unsigned int len = 0;
  static const uint8_t EMPTY = 0;
  // An empty input may come with a null pointer, so a valid address is passed instead; with size 0
  // nothing is read from it.
  EVP_Digest(size ? data : &EMPTY, size, digest.data(), &len, EVP_sha1(), nullptr);
}

std::string ke_sha1_hex(const void *data, size_t size)
{
  std::vector<uint8_t> digest;
  ke_sha1(data, size, digest);
  return ke_to_hex(digest.data(), digest.size());
}

// Tries the units from the largest down. 600 is about 0.59 of 1024 and becomes "0.6" with unit10,
// while 512 is exactly half, not more, and stays a plain count. Negative counts fail the three
// tests and are printed with unit0.
std::string ke_size_text(int64_t count, const char *unit30, const char *unit20, const char *unit10, const char *unit0)
{
  const double c = double(count);
  if (c / double(1 << 30) > 0.5)
    return format_text("%.1f%s", c / double(1 << 30), unit30);
  if (c / double(1 << 20) > 0.5)
    return format_text("%.1f%s", c / double(1 << 20), unit20);
  if (c / double(1 << 10) > 0.5)
    return format_text("%.1f%s", c / double(1 << 10), unit10);
  return format_text("%lld%s", (long long)count, unit0);
}

// Shows up to three neighbouring units and drops the smaller rest without rounding. 90061 s is one
// day, one hour, one minute and one second, and gives "1D1H1m".
std::string ke_duration_text(uint32_t s)
{
  constexpr uint32_t MONTH = 2592000, DAY = 86400, HOUR = 3600, MINUTE = 60;
  if (s >= MONTH)
    return format_text("%uM%uD%uH", s / MONTH, s % MONTH / DAY, s % DAY / HOUR);
  if (s >= DAY)
    return format_text("%uD%uH%um", s / DAY, s % DAY / HOUR, s % HOUR / MINUTE);
  if (s >= HOUR)
    return format_text("%uH%um%us", s / HOUR, s % HOUR / MINUTE, s % MINUTE);
  if (s >= MINUTE)
    return format_text("%um%us", s / MINUTE, s % MINUTE);
  return format_text("%us", s);
}

std::string ke_duration_text_ms(uint32_t ms)
{
  constexpr uint32_t MONTH = 2592000000u, DAY = 86400000u, HOUR = 3600000u, MINUTE = 60000u, SECOND = 1000u;
  const uint32_t part = ms % SECOND;
  if (ms >= MONTH)
  {
    // A 32-bit count of milliseconds never reaches two months.
    const uint32_t rest = ms - MONTH;
    return format_text("%uM%uD%uH", 1u, rest / DAY, rest % DAY / HOUR);
  }
  if (ms >= DAY)
    return format_text("%uD%uH%um", ms / DAY, ms % DAY / HOUR, ms % HOUR / MINUTE);
  if (ms >= HOUR)
    return format_text("%uH%um%us", ms / HOUR, ms % HOUR / MINUTE, ms % MINUTE / SECOND);
  if (ms >= MINUTE)
  {
    // Fractions up to a tenth are left out: 61100 gives "1m1s". Above that one digit is kept, cut
    // and not rounded, so 61150 gives "1m1.1s".
    if (part <= 100)
      return format_text("%um%us", ms / MINUTE, ms % MINUTE / SECOND);
    return format_text("%um%u.%us", ms / MINUTE, ms % MINUTE / SECOND, part / 100);
  }
  if (ms >= SECOND)
  {
    // The shortest exact fraction is chosen: 1500 gives "1.5s", 1250 "1.25s" and 1205 "1.205s".
    // The zero padding matters, since 1050 would otherwise read as "1.5s" instead of "1.05s".
    if (part == 0)
      return format_text("%us", ms / SECOND);
    if (part % 100 == 0)
      return format_text("%u.%us", ms / SECOND, part / 100);
    if (part % 10 == 0)
      return format_text("%u.%02us", ms / SECOND, part / 10);
    return format_text("%u.%03us", ms / SECOND, part);
  }
  return format_text("%ums", ms);
}

uint32_t ke_parse_duration(const std::string &text)
{
  return parse_duration(text, false);
}
uint32_t ke_parse_duration_ms(const std::string &text)
{
  return parse_duration(text, true);
}

std::map<std::string, std::string> ke_parse_key_values(const uint8_t *data, size_t size)
{
  std::map<std::string, std::string> out;
  if (!data)
    return out;
  const char *p = reinterpret_cast<const char *>(data);
  size_t start = 0;
  // The data's first byte always belongs to the first key.
  size_t searchFrom = 1;
  while (start < size)
  {
    const void *lf = searchFrom < size ? memchr(p + searchFrom, '\n', size - searchFrom) : nullptr;
    const size_t end = lf ? size_t(static_cast<const char *>(lf) - p) : size;
    // The search stops at the line's end, so a line without "=" cannot borrow one from the next
    // and is skipped. The first "=" splits the line: "d==x" stores "=x" under "d".
    const void *eq = searchFrom < end ? memchr(p + searchFrom, '=', end - searchFrom) : nullptr;
    if (eq)
    {
      const size_t at = size_t(static_cast<const char *>(eq) - p);
      // A last line that ends right at its "=" is dropped.
      if (!(!lf && at == size - 1))
      {
        std::string value(p + at + 1, end - at - 1);
        if (!value.empty() && value.back() == '\r')
          value.pop_back();
        // Assignment lets a later line with the same key replace the earlier value.
        out[std::string(p + start, at - start)] = std::move(value);
      }
    }
    // Without a final LF `end` equals `size`, so this step ends the loop.
    start = end + 1;
    searchFrom = start;
  }
  return out;
}

std::vector<std::vector<std::string>> ke_parse_table(const uint8_t *data, size_t size)
{
  std::vector<std::vector<std::string>> rows;
  if (!data || size == 0)
    return rows;
  const char *p = reinterpret_cast<const char *>(data);
  std::vector<std::string> row;
  size_t fieldStart = 0;
  for (size_t i = 0; i < size; i++)
  {
    if (p[i] != ';' && p[i] != '\n')
      continue;
    row.emplace_back(p + fieldStart, i - fieldStart);
    fieldStart = i + 1;
    // A ";" just before the end of the data ends the row without an empty field.
    if (p[i] == '\n' || i + 1 == size)
    {
      rows.push_back(std::move(row));
      // A moved-from vector has no promised content, so it is emptied before the next row uses it.
      row.clear();
    }
  }
  // Bytes after the last separator are the final field of a row that has no LF, such as "c" in
  // "a;b\nc".
  if (fieldStart < size)
  {
    row.emplace_back(p + fieldStart, size - fieldStart);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool ke_put_array(std::map<std::string, std::string> &map, const char *name, const char *const *values, uint32_t count)
{
  for (uint32_t i = 0; i < count; i++)
  {
    // Entries stored before a null value stay in the map, so a false result can come with a partly
    // filled one.
    if (!values || !values[i])
      return false;
    map[format_text("%s[%u]", name ? name : "", i)] = values[i];
  }
  return true;
}

std::string ke_quote_arg(const char *arg)
{
  if (!arg || !*arg)
    return {};
  if (strchr(arg, ' '))
    return format_text("'%s'", arg);
  return arg;
}

std::string ke_join_args(const char *const *args, int count, int first)
{
  std::string out;
  if (!args)
    return out;
  for (int i = first < 0 ? 0 : first; i < count; i++)
  {
    if (!args[i] || !*args[i])
      continue;
    // Testing the output keeps skipped arguments from leaving doubled or leading spaces.
    if (!out.empty())
      out += ' ';
    out += ke_quote_arg(args[i]);
  }
  return out;
}

size_t ke_utf8_length(const std::string &text)
{
  size_t count = 0;
  for (size_t i = 0; i < text.size(); count++)
  {
    const uint8_t lead = uint8_t(text[i]);
    size_t step = 1;
    if (lead >= 0xC0 && lead <= 0xDF)
      step = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
      step = 3;
    else if (lead >= 0xF0 && lead <= 0xF7)
      step = 4;
    else if (lead >= 0xF8 && lead <= 0xFB)
      step = 5;
    else if (lead == 0xFC || lead == 0xFD)
      step = 6;
    // Nothing is validated: stray bytes count as one character, and a cut-off last sequence steps
    // past the end and still counts, so "\xE2\x82" gives 1.
    i += step;
  }
  return count;
}

std::string ke_ucs2_range_to_utf8(const char16_t *first, const char16_t *last)
{
  std::string out;
  if (!first || last <= first)
    return out;
  const size_t units = size_t(last - first);
  // convert makes a single pass and cannot grow its output. A 16-bit unit needs at most 3 UTF-8
  // bytes, so 4 per unit are enough.
  out.resize(units * 4);
  size_t produced = 0;
  if (!convert(UTF8, UCS2, reinterpret_cast<const char *>(first), units * 2, out.data(), out.size(), &produced))
    produced = 0;
  out.resize(produced);
  return out;
}

void ke_ucs2_to_utf8_into(const std::u16string &text, std::string &out)
{
  out = ke_ucs2_range_to_utf8(text.data(), text.data() + text.size());
}

std::string ke_ucs2_to_utf8(const std::u16string &text)
{
  return ke_ucs2_range_to_utf8(text.data(), text.data() + text.size());
}

void ke_utf8_to_ucs2_into(const std::string &text, std::u16string &out)
{
  out.clear();
  if (text.empty())
    return;
  // A UTF-8 character takes at least one byte, so one unit per byte is enough room. "Москва" has
  // 12 bytes; iconv writes 12 bytes into the 24 available, and halving that leaves 6 units.
  std::u16string buf(text.size(), u'\0');
  size_t produced = 0;
  if (!convert(UCS2, UTF8, text.data(), text.size(), reinterpret_cast<char *>(buf.data()), buf.size() * 2, &produced))
    return;
  buf.resize(produced / 2);
  out = std::move(buf);
}

std::u16string ke_utf8_to_ucs2(const std::string &text)
{
  std::u16string out;
  ke_utf8_to_ucs2_into(text, out);
  return out;
}
