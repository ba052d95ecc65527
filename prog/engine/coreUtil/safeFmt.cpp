#include "prog/engine/coreUtil/safeFmt.h"

#include <charconv>
#include <langinfo.h>
#include <math.h>
#include <stdarg.h>
#include <string.h>
#include <wchar.h>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/coreUtil/unicode.h"

// One scan of the format serves every output: a Sink receives plain text, C conversions,
// self-rendering objects and the "~(directive)~" marker of a directive without argument.
// Only the C library's snprintf/fprintf see a conversion, and only with a directive rebuilt
// from parts it understands and an argument of exactly the type that directive reads.

namespace
{
// A C conversion character is looked for among this many characters after the '%'.
constexpr int SEARCH_WINDOW = 30;
constexpr const char CONVERSION_CHARS[] = "diuoxXfFeEgGaAcsp% ";
constexpr const char FLAG_CHARS[] = "-+#0'";
// "~(" and ")~" around a directive that found no argument.
constexpr int MARKER_EXTRA = 4;
// Further '*' of a directive take no argument.
constexpr int MAX_STARS = 2;
// A rebuilt directive: '%', flags, width and precision (at most the search window), a
// length modifier and the conversion character.
constexpr int DIRECTIVE_BUF = SEARCH_WINDOW + 8;
constexpr const char NULL_TEXT[] = "(null)";
// glibc prints a null "%s" as NULL_TEXT unless the precision is below its length.
constexpr int NULL_TEXT_LEN = int(sizeof(NULL_TEXT) - 1);
// Fields wider than this go to the C library.
constexpr int MAX_SIMPLE_WIDTH = 4096;
// Float precisions above this go to the C library.
constexpr int MAX_FLOAT_PRECISION = 64;
// The longest float this formatter lays out: a sign, 309 integer digits, the point
// and MAX_FLOAT_PRECISION decimals, with room to spare.
constexpr int FLOAT_BUF = 400;
constexpr int DEFAULT_FLOAT_PRECISION = 6;

struct TypedSuffix
{
  const char *name;
  int len;
  int32_t codes[2];
};
// Tried in this order; the first that matches the text after "%~" decides.
constexpr TypedSuffix TYPED_SUFFIXES[] = {
    {"p2", 2, {SFAT_POINT2, SFAT_IPOINT2}}, {"p3", 2, {SFAT_POINT3, SFAT_IPOINT3}},  {"p4", 2, {SFAT_POINT4, SFAT_IPOINT4}},
    {"c3", 2, {SFAT_COLOR3, SFAT_COLOR3}},  {"c4", 2, {SFAT_E3DCOLOR, SFAT_COLOR4}}, {"tm", 2, {SFAT_TMATRIX, SFAT_TMATRIX}},
    {"bb2", 3, {SFAT_BBOX2, SFAT_IBBOX2}},  {"bb3", 3, {SFAT_BBOX3, SFAT_IBBOX3}},
};

const TypedSuffix *find_typed_suffix(const char *s)
{
  for (const TypedSuffix &suffix : TYPED_SUFFIXES)
    if (strncmp(s, suffix.name, size_t(suffix.len)) == 0)
      return &suffix;
  return nullptr;
}

int clamp_count(int r)
{
  return r < 0 ? 0 : r;
}

// ---- outputs ----

// Counts what the buffer form would store with unlimited room.
class CountSink
{
public:
  bool full() const { return false; }
  void text(const char *, size_t n) { total += n; }
  void transientText(const char *, size_t n) { total += n; }
  void fill(char, size_t n) { total += n; }
  template <typename... A> void fmt(const char *f, A... a) { total += size_t(clamp_count(snprintf(nullptr, 0, f, a...))); }
  void object(const ISafeFmtObject &o) { total += size_t(clamp_count(o.length())); }
  bool marker(const char *, int len)
  {
    total += size_t(len + MARKER_EXTRA);
    return true;
  }
  uint32_t result() const { return uint32_t(total); }

private:
  size_t total = 0;
};

class BufferSink
{
public:
  BufferSink(char *b, int size) : buf(b), pos(b), room(size) {}
  bool full() const { return room == 0; }
  void text(const char *s, size_t n)
  {
    const size_t k = n < size_t(room) ? n : size_t(room);
    memcpy(pos, s, k);
    advance(int(k));
  }
  void transientText(const char *s, size_t n) { text(s, n); }
  void fill(char c, size_t n)
  {
    const size_t k = n < size_t(room) ? n : size_t(room);
    memset(pos, c, k);
    advance(int(k));
  }
  template <typename... A> void fmt(const char *f, A... a)
  {
    // A negative result (glibc: "%ls" with text the locale cannot encode) must not move
    // the position backwards.
    const int r = clamp_count(snprintf(pos, size_t(room), f, a...));
    advance(r < room ? r : room);
  }
  void object(const ISafeFmtObject &o)
  {
    int left = room;
    o.print(pos, &left);
    const int stored = room - left;
    advance(stored < 0 ? 0 : (stored > room ? room : stored));
  }
  bool marker(const char *dir, int len)
  {
    if (room < len + MARKER_EXTRA)
      return false;
    text("~(", 2);
    text(dir, size_t(len));
    text(")~", 2);
    return true;
  }
  int finish()
  {
    if (room > 0)
    {
      *pos = '\0';
      return int(pos - buf);
    }
    pos[-1] = '\0';
    return int(pos - buf) - 1;
  }

private:
  void advance(int n)
  {
    pos += n;
    room -= n;
  }
  char *buf;
  char *pos;
  int room;
};

// Plain text is gathered into runs that go out with one block write each.
class StreamSink
{
public:
  explicit StreamSink(FILE *f) : stream(f) {}
  bool full() const { return false; }
  void text(const char *s, size_t n)
  {
    if (s != runEnd)
    {
      flush();
      runStart = s;
    }
    runEnd = s + n;
  }
  // Text that does not live in the format (digits, converted strings) goes out at once.
  void transientText(const char *s, size_t n)
  {
    flush();
    total += int(fwrite(s, 1, n, stream));
  }
  void fill(char c, size_t n)
  {
    flush();
    for (size_t i = 0; i < n; i++)
      if (fputc(c, stream) != EOF)
        total++;
  }
  template <typename... A> void fmt(const char *f, A... a)
  {
    flush();
    total += clamp_count(fprintf(stream, f, a...));
  }
  // The stream form has no room to hand an object: it prints nothing there.
  void object(const ISafeFmtObject &) {}
  bool marker(const char *dir, int len)
  {
    fmt("~(%.*s)~", len, dir);
    return true;
  }
  int finish()
  {
    flush();
    return total;
  }

private:
  void flush()
  {
    if (runEnd != runStart)
      total += int(fwrite(runStart, 1, size_t(runEnd - runStart), stream));
    runStart = runEnd = nullptr;
  }
  FILE *stream;
  const char *runStart = nullptr;
  const char *runEnd = nullptr;
  int total = 0;
};

// ---- rendering ----

// Per-call conversion buffer for wide-string arguments, allocated only when one is met.
class WideScratch
{
public:
  const char *utf8(const void *wide)
  {
    if (!wide)
      return nullptr;
    return wcs_to_utf8_str(buf, (const wchar_t *)wide, -1);
  }

private:
  DynString buf;
};

template <class Sink> void put_cstr(Sink &out, const char *s)
{
  if (!s)
    s = NULL_TEXT;
  out.transientText(s, strlen(s));
}

// Integers and plain strings are the common case; they are laid out here rather than
// through the C library, exactly as it would.
struct Digits
{
  char tmp[24];
  const char *begin;
  bool negative = false;
  size_t size() const { return size_t(tmp + sizeof(tmp) - begin); }
};

Digits to_digits(unsigned long long v, unsigned base, bool upper, bool negative)
{
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  Digits d;
  char *p = d.tmp + sizeof(d.tmp);
  do
  {
    *--p = digits[v % base];
    v /= base;
  } while (v);
  d.begin = p;
  d.negative = negative;
  return d;
}

Digits signed_digits(long long v)
{
  const bool negative = v < 0;
  return to_digits(negative ? 0ull - (unsigned long long)v : (unsigned long long)v, 10, false, negative);
}

template <class Sink> void put_number(Sink &out, const Digits &d, int width = 0, bool left = false, bool zero = false)
{
  const size_t len = d.size() + (d.negative ? 1 : 0);
  const size_t pad = size_t(width) > len ? size_t(width) - len : 0;
  if (pad && !left && !zero)
    out.fill(' ', pad);
  if (d.negative)
    out.transientText("-", 1);
  if (pad && !left && zero)
    out.fill('0', pad);
  out.transientText(d.begin, d.size());
  if (pad && left)
    out.fill(' ', pad);
}

template <class Sink> void put_signed(Sink &out, long long v)
{
  put_number(out, signed_digits(v));
}

// Floats are laid out here as well, through std::to_chars, whose fixed, scientific and
// general forms with a precision are defined to print what printf's %f, %e and %g
// print in the "C" locale: exact decimal expansion, ties to even, the same exponent
// and the same "inf" and "nan" spellings. That holds only while the C library's own
// locale writes '.' as its decimal point; with any other the C library prints.
bool c_library_radix_is_point()
{
  const char *radix = nl_langinfo(RADIXCHAR);
  return radix[0] == '.' && radix[1] == '\0';
}

// v as conversion `conv` (one of eEfFgG) with the precision (negative: the default),
// sign included, into buf (FLOAT_BUF bytes). The length, or -1 for anything else.
int float_chars(char *buf, double v, char conv, int precision)
{
  std::chars_format form;
  switch (conv)
  {
  case 'f':
  case 'F': form = std::chars_format::fixed; break;
  case 'e':
  case 'E': form = std::chars_format::scientific; break;
  case 'g':
  case 'G': form = std::chars_format::general; break;
  default: return -1;
  }
  if (precision > MAX_FLOAT_PRECISION)
    return -1;
  const std::to_chars_result r =
      std::to_chars(buf, buf + FLOAT_BUF, v, form, precision < 0 ? DEFAULT_FLOAT_PRECISION : precision);
  if (r.ec != std::errc())
    return -1;
  const int n = int(r.ptr - buf);
  // Upper-case conversions write "E", "INF" and "NAN"; digits and signs are unchanged.
  if (conv == 'F' || conv == 'E' || conv == 'G')
    for (int i = 0; i < n; i++)
      if (buf[i] >= 'a' && buf[i] <= 'z')
        buf[i] = char(buf[i] - 'a' + 'A');
  return n;
}

// Fixed-point values with the given precision, `perGroup` to a parenthesised group,
// groups joined by `between`: "(x,y,z)", "(a,b)-(c,d)" and the like.
template <class Sink> void put_fixed_groups(Sink &out, const float *f, int groups, int perGroup, int precision, char between)
{
  char buf[FLOAT_BUF];
  for (int g = 0; g < groups; g++)
  {
    if (g > 0)
      out.transientText(&between, 1);
    out.transientText("(", 1);
    for (int i = 0; i < perGroup; i++)
    {
      if (i > 0)
        out.transientText(",", 1);
      const int n = float_chars(buf, double(f[g * perGroup + i]), 'f', precision);
      out.transientText(buf, size_t(n));
    }
    out.transientText(")", 1);
  }
}

// A double where no directive says how: "%g".
template <class Sink> void put_default_double(Sink &out, double v)
{
  char buf[FLOAT_BUF];
  if (!c_library_radix_is_point())
  {
    out.fmt("%g", v);
    return;
  }
  const int n = float_chars(buf, v, 'g', -1);
  out.transientText(buf, size_t(n));
}

double fv(const float *f, int i)
{
  return double(f[i]);
}

template <class Sink> void render_default(Sink &out, const SafeFmtArg &arg, WideScratch &wide)
{
  const float *f = (const float *)arg.value.p;
  const int32_t *n = (const int32_t *)arg.value.p;
  const bool byAddress = arg.type >= SFAT_COLOR4 && arg.type <= SFAT_OBJECT;
  if (byAddress && !arg.value.p)
  {
    put_cstr(out, NULL_TEXT);
    return;
  }
  if (arg.type >= SFAT_COLOR4 && arg.type <= SFAT_POINT4 && c_library_radix_is_point())
  {
    switch (arg.type)
    {
    case SFAT_COLOR4: put_fixed_groups(out, f, 1, 4, 2, ' '); return;
    case SFAT_COLOR3: put_fixed_groups(out, f, 1, 3, 2, ' '); return;
    case SFAT_POINT2: put_fixed_groups(out, f, 1, 2, 3, ' '); return;
    case SFAT_POINT3: put_fixed_groups(out, f, 1, 3, 3, ' '); return;
    default: put_fixed_groups(out, f, 1, 4, 3, ' '); return;
    }
  }
  if ((arg.type == SFAT_BBOX2 || arg.type == SFAT_BBOX3) && c_library_radix_is_point())
  {
    put_fixed_groups(out, f, 2, arg.type == SFAT_BBOX2 ? 2 : 3, 3, '-');
    return;
  }
  if (arg.type == SFAT_TMATRIX && c_library_radix_is_point())
  {
    out.transientText("{", 1);
    put_fixed_groups(out, f, 4, 3, 3, ' ');
    out.transientText("}", 1);
    return;
  }
  switch (arg.type)
  {
  case SFAT_CSTR: put_cstr(out, (const char *)arg.value.p); break;
  case SFAT_WSTR: put_cstr(out, wide.utf8(arg.value.p)); break;
  case SFAT_INT: put_signed(out, arg.value.i); break;
  case SFAT_DOUBLE: put_default_double(out, arg.value.d); break;
  case SFAT_E3DCOLOR:
  {
    const uint32_t c = arg.value.c;
    out.fmt("(%hhu,%hhu,%hhu,%hhu)", (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, c >> 24);
    break;
  }
  case SFAT_PTR: out.fmt("%p", arg.value.p); break;
  case SFAT_COLOR4: out.fmt("(%.2f,%.2f,%.2f,%.2f)", fv(f, 0), fv(f, 1), fv(f, 2), fv(f, 3)); break;
  case SFAT_COLOR3: out.fmt("(%.2f,%.2f,%.2f)", fv(f, 0), fv(f, 1), fv(f, 2)); break;
  case SFAT_POINT2: out.fmt("(%.3f,%.3f)", fv(f, 0), fv(f, 1)); break;
  case SFAT_POINT3: out.fmt("(%.3f,%.3f,%.3f)", fv(f, 0), fv(f, 1), fv(f, 2)); break;
  case SFAT_POINT4: out.fmt("(%.3f,%.3f,%.3f,%.3f)", fv(f, 0), fv(f, 1), fv(f, 2), fv(f, 3)); break;
  case SFAT_IPOINT2: out.fmt("(%d,%d)", n[0], n[1]); break;
  case SFAT_IPOINT3: out.fmt("(%d,%d,%d)", n[0], n[1], n[2]); break;
  case SFAT_IPOINT4: out.fmt("(%d,%d,%d,%d)", n[0], n[1], n[2], n[3]); break;
  case SFAT_TMATRIX:
    out.fmt("{(%.3f,%.3f,%.3f) (%.3f,%.3f,%.3f) (%.3f,%.3f,%.3f) (%.3f,%.3f,%.3f)}", fv(f, 0), fv(f, 1), fv(f, 2), fv(f, 3),
            fv(f, 4), fv(f, 5), fv(f, 6), fv(f, 7), fv(f, 8), fv(f, 9), fv(f, 10), fv(f, 11));
    break;
  case SFAT_BBOX2: out.fmt("(%.3f,%.3f)-(%.3f,%.3f)", fv(f, 0), fv(f, 1), fv(f, 2), fv(f, 3)); break;
  case SFAT_BBOX3:
    out.fmt("(%.3f,%.3f,%.3f)-(%.3f,%.3f,%.3f)", fv(f, 0), fv(f, 1), fv(f, 2), fv(f, 3), fv(f, 4), fv(f, 5));
    break;
  case SFAT_IBBOX2: out.fmt("(%d,%d)-(%d,%d)", n[0], n[1], n[2], n[3]); break;
  case SFAT_IBBOX3: out.fmt("(%d,%d,%d)-(%d,%d,%d)", n[0], n[1], n[2], n[3], n[4], n[5]); break;
  case SFAT_OBJECT: out.object(*(const ISafeFmtObject *)arg.value.p); break;
  default: break;
  }
}

// A C conversion that does not suit its argument shows the argument as it is.
template <class Sink> void render_plain(Sink &out, const SafeFmtArg &arg, WideScratch &wide)
{
  switch (arg.type)
  {
  case SFAT_CSTR: put_cstr(out, (const char *)arg.value.p); break;
  case SFAT_WSTR: put_cstr(out, wide.utf8(arg.value.p)); break;
  case SFAT_INT: put_signed(out, arg.value.i); break;
  case SFAT_DOUBLE: put_default_double(out, arg.value.d); break;
  case SFAT_E3DCOLOR: break;
  default:
    if (arg.type >= SFAT_PTR && arg.type <= SFAT_OBJECT)
      out.fmt("%p", arg.value.p);
    break;
  }
}

// ---- C conversions ----

enum class LengthKind
{
  None,  // int
  Short, // h or hh: int, narrowed by the C library
  Long,  // l, ll, L, q, j, z, t, w: 64-bit
};

// A directive taken apart. `head` is '%' with the flags, width and precision as written;
// the length modifier is judged separately so the value can be passed with the exact type
// the rebuilt directive reads.
struct Directive
{
  char head[DIRECTIVE_BUF];
  int headLen = 0;
  int stars = 0;
  LengthKind length = LengthKind::None;
  char shortMod[3] = {};
  bool wide = false; // 'l' or 'w' seen
  char conv = 0;
  bool plain = false; // nothing but '%' and the conversion character
  // Simple fields are laid out here rather than by the C library: flags '-' and '0' only,
  // widths and precisions written as digits.
  bool simpleFlags = true;
  // Floats are laid out here with '+' as well; '#' and '\'' go to the C library.
  bool floatFlags = true;
  bool left = false;
  bool zero = false;
  bool plus = false;
  int width = 0;
  int precision = -1;
  bool digitsTooLong = false;

  int readNumber(const char *&s, const char *end)
  {
    int v = 0;
    for (; s < end && *s >= '0' && *s <= '9'; s++)
    {
      if (v > MAX_SIMPLE_WIDTH)
        digitsTooLong = true;
      else
        v = v * 10 + (*s - '0');
    }
    return v;
  }

  bool simple() const { return simpleFlags && stars == 0 && !digitsTooLong && width <= MAX_SIMPLE_WIDTH; }
  bool simpleFloat() const { return floatFlags && stars == 0 && !digitsTooLong && width <= MAX_SIMPLE_WIDTH; }

  // Returns false for anything the C library might read differently from what is passed
  // ('$' positions, 'n', unknown letters, a third '*').
  bool parse(const char *pct, const char *convPos)
  {
    conv = *convPos;
    const char *s = pct + 1;
    for (; s < convPos && strchr(FLAG_CHARS, *s); s++)
    {
      left |= *s == '-';
      zero |= *s == '0';
      plus |= *s == '+';
      simpleFlags &= *s == '-' || *s == '0';
      floatFlags &= *s == '-' || *s == '0' || *s == '+';
    }
    if (s < convPos && *s == '*')
      s++, stars++;
    else
      width = readNumber(s, convPos);
    if (s < convPos && *s == '.')
    {
      s++;
      if (s < convPos && *s == '*')
        s++, stars++;
      else
        precision = readNumber(s, convPos);
    }
    headLen = int(s - pct);
    memcpy(head, pct, size_t(headLen));
    plain = headLen == 1;
    const size_t modLen = size_t(convPos - s);
    if (modLen == 0)
      return true;
    if (modLen > 2)
      return false;
    if (modLen == 2)
    {
      if ((s[0] == 'h' && s[1] == 'h') || (s[0] == 'l' && s[1] == 'l'))
        return setModifier(s, modLen);
      return false;
    }
    if (!strchr("hlLqjztw", s[0]))
      return false;
    return setModifier(s, modLen);
  }

  bool setModifier(const char *s, size_t n)
  {
    plain = false;
    if (s[0] == 'h')
    {
      length = LengthKind::Short;
      memcpy(shortMod, s, n);
      return true;
    }
    length = LengthKind::Long;
    wide = s[0] == 'l' || s[0] == 'w';
    return true;
  }

  // head + modifier + conversion character, NUL-terminated.
  const char *build(const char *modifier, char c)
  {
    const size_t m = strlen(modifier);
    memcpy(head + headLen, modifier, m);
    head[headLen + int(m)] = c;
    head[headLen + int(m) + 1] = '\0';
    return head;
  }
};

struct StarValues
{
  int v[MAX_STARS] = {};
  int n = 0;
};

template <class Sink, typename T> void emit(Sink &out, const char *f, const StarValues &stars, T value)
{
  switch (stars.n)
  {
  case 0: out.fmt(f, value); break;
  case 1: out.fmt(f, stars.v[0], value); break;
  default: out.fmt(f, stars.v[0], stars.v[1], value); break;
  }
}

// Truncation toward zero into 32 bits; NaN and values out of range give INT32_MIN, as the
// processor's own conversion does, instead of undefined behaviour.
int32_t double_to_int32(double d)
{
  if (!(d > -2147483649.0 && d < 2147483648.0))
    return INT32_MIN;
  return int32_t(d);
}

template <class Sink> bool put_simple_integer(Sink &out, const Directive &d, long long sv, unsigned long long uv)
{
  switch (d.conv)
  {
  case 'd':
  case 'i': put_number(out, signed_digits(sv), d.width, d.left, d.zero); return true;
  case 'u': put_number(out, to_digits(uv, 10, false, false), d.width, d.left, d.zero); return true;
  case 'x': put_number(out, to_digits(uv, 16, false, false), d.width, d.left, d.zero); return true;
  case 'X': put_number(out, to_digits(uv, 16, true, false), d.width, d.left, d.zero); return true;
  default: return false;
  }
}

// A float directive laid out as the C library would: sign ('-', or '+' when asked),
// then zeros or spaces to the width ('0' pads only finite values), '-' left-aligns.
template <class Sink> bool put_simple_float(Sink &out, const Directive &d, double v)
{
  if (!d.simpleFloat() || !c_library_radix_is_point())
    return false;
  char buf[FLOAT_BUF];
  int n = float_chars(buf, v, d.conv, d.precision);
  if (n < 0)
    return false;
  const char *body = buf;
  char sign = d.plus ? '+' : '\0';
  if (buf[0] == '-')
  {
    sign = '-';
    body++;
    n--;
  }
  const size_t len = size_t(n) + (sign ? 1 : 0);
  const size_t pad = size_t(d.width) > len ? size_t(d.width) - len : 0;
  const bool zero = d.zero && !d.left && isfinite(v);
  if (pad && !d.left && !zero)
    out.fill(' ', pad);
  if (sign)
    out.transientText(&sign, 1);
  if (pad && zero)
    out.fill('0', pad);
  out.transientText(body, size_t(n));
  if (pad && d.left)
    out.fill(' ', pad);
  return true;
}

template <class Sink> void put_simple_string(Sink &out, const Directive &d, const char *s)
{
  size_t len;
  if (!s)
  {
    s = d.precision >= 0 && d.precision < NULL_TEXT_LEN ? "" : NULL_TEXT;
    len = strlen(s);
  }
  else
    len = d.precision >= 0 ? strnlen(s, size_t(d.precision)) : strlen(s);
  const size_t pad = size_t(d.width) > len ? size_t(d.width) - len : 0;
  if (pad && !d.left)
    out.fill(' ', pad);
  out.transientText(s, len);
  if (pad && d.left)
    out.fill(' ', pad);
}

template <class Sink> void convert_integer(Sink &out, Directive &d, const StarValues &stars, const SafeFmtArg &arg)
{
  const bool fromDouble = arg.type == SFAT_DOUBLE;
  const int32_t truncated = fromDouble ? double_to_int32(arg.value.d) : 0;
  if (d.conv == 'c')
  {
    const long long v = fromDouble ? truncated : arg.value.i;
    if (d.wide)
      emit(out, d.build("l", 'c'), stars, wint_t(v));
    else
      emit(out, d.build("", 'c'), stars, int(v));
    return;
  }
  const bool simple = d.simple() && d.precision < 0 && d.length != LengthKind::Short;
  if (d.length == LengthKind::Long)
  {
    // A double's 32-bit pattern seen by a 64-bit conversion is an unsigned value.
    const long long v = fromDouble ? (long long)(uint32_t)truncated : arg.value.i;
    if (simple && put_simple_integer(out, d, v, (unsigned long long)v))
      return;
    emit(out, d.build("ll", d.conv), stars, v);
    return;
  }
  const int v = fromDouble ? truncated : int(arg.value.i);
  if (simple && put_simple_integer(out, d, v, (unsigned)v))
    return;
  emit(out, d.build(d.shortMod, d.conv), stars, v);
}

template <class Sink>
void convert(Sink &out, const char *pct, const char *convPos, const StarValues &stars, const SafeFmtArg &arg, WideScratch &wide)
{
  Directive d;
  if (!d.parse(pct, convPos))
  {
    render_plain(out, arg, wide);
    return;
  }
  const int32_t code = arg.type;
  switch (d.conv)
  {
  case 'a':
  case 'A':
  case 'e':
  case 'E':
  case 'f':
  case 'F':
  case 'g':
  case 'G':
    if (code == SFAT_INT || code == SFAT_DOUBLE)
    {
      const double v = code == SFAT_INT ? double(arg.value.i) : arg.value.d;
      if (!put_simple_float(out, d, v))
        emit(out, d.build("", d.conv), stars, v);
    }
    else
      render_plain(out, arg, wide);
    return;
  case 'c':
  case 'd':
  case 'i':
  case 'o':
  case 'u':
  case 'x':
  case 'X':
    if (code == SFAT_INT || code == SFAT_DOUBLE)
      convert_integer(out, d, stars, arg);
    else
      render_plain(out, arg, wide);
    return;
  case 'p':
    if ((code >= SFAT_CSTR && code <= SFAT_INT) || (code >= SFAT_PTR && code <= SFAT_OBJECT))
      emit(out, d.build("", 'p'), stars, arg.value.p);
    else
      render_plain(out, arg, wide);
    return;
  case 's':
    if (code == SFAT_CSTR || code == SFAT_PTR)
    {
      // glibc ignores '0' for strings.
      if (d.simple())
        put_simple_string(out, d, (const char *)arg.value.p);
      else
        emit(out, d.build("", 's'), stars, (const char *)arg.value.p);
    }
    else if (code == SFAT_WSTR && stars.n == 0)
    {
      if (d.wide)
        emit(out, d.build("l", 's'), stars, (const wchar_t *)arg.value.p);
      else
        emit(out, d.build("", 's'), stars, wide.utf8(arg.value.p));
    }
    else
      render_plain(out, arg, wide);
    return;
  default: render_plain(out, arg, wide); return;
  }
}

// CONVERSION_CHARS as a table, since every character after a '%' is looked up.
struct ConversionTable
{
  bool is[256] = {};
  constexpr ConversionTable()
  {
    for (const char *c = CONVERSION_CHARS; *c; c++)
      is[(unsigned char)*c] = true;
  }
};
constexpr ConversionTable CONVERSION_TABLE;

const char *find_conversion(const char *afterPct)
{
  for (int i = 0; i < SEARCH_WINDOW && afterPct[i]; i++)
    if (CONVERSION_TABLE.is[(unsigned char)afterPct[i]])
      return afterPct + i;
  return nullptr;
}

template <class Sink> void scan(Sink &out, const char *format, const SafeFmtArg *args, int count)
{
  WideScratch wide;
  int next = 0;
  const char *p = format;
  while (*p && !out.full())
  {
    if (*p != '%')
    {
      const char *run = p;
      while (*p && *p != '%')
        p++;
      out.text(run, size_t(p - run));
      continue;
    }
    const char c = p[1];
    if (c == '%')
    {
      out.text(p, 1);
      p += 2;
      continue;
    }
    if (c == '@' || c == '~')
    {
      const TypedSuffix *suffix = c == '~' ? find_typed_suffix(p + 2) : nullptr;
      if (next < count && (c == '@' || suffix))
      {
        const SafeFmtArg &arg = args[next++];
        if (!suffix || arg.type == suffix->codes[0] || arg.type == suffix->codes[1])
        {
          render_default(out, arg, wide);
          p += 2 + (suffix ? suffix->len : 0);
          continue;
        }
      }
      // A failed typed directive: its '%' is ordinary text and so is the rest.
      out.text(p, 1);
      p++;
      continue;
    }
    const char *convPos = find_conversion(p + 1);
    if (!convPos)
    {
      p++;
      continue;
    }
    StarValues stars;
    for (const char *s = p + 1; s < convPos && stars.n < MAX_STARS; s++)
    {
      if (*s != '*')
        continue;
      if (next < count && args[next].type == SFAT_INT)
        stars.v[stars.n] = int(args[next].value.i);
      stars.n++;
      next++;
    }
    const char conv = *convPos;
    if (next >= count || conv == ' ' || conv == '%')
    {
      if (!out.marker(p, int(convPos - p) + 1))
        break;
      next++;
      p = convPos + 1;
      continue;
    }
    convert(out, p, convPos, stars, args[next++], wide);
    p = convPos + 1;
  }
}

// A null argument array cannot be read: its directives find no argument.
int usable_count(const SafeFmtArg *args, int count)
{
  return args ? count : 0;
}
} // namespace

uint32_t safe_fmt_length(const char *format, const SafeFmtArg *args, int count)
{
  if (!format)
    return 0;
  if (count <= 0)
    return uint32_t(strlen(format));
  CountSink out;
  scan(out, format, args, usable_count(args, count));
  return out.result();
}

int safe_snprintf(char *buf, int size, const char *format, const SafeFmtArg *args, int count)
{
  if (!buf || size < 1)
    return 0;
  if (!format)
    format = "";
  if (count <= 0)
  {
    const size_t len = strnlen(format, size_t(size - 1));
    memcpy(buf, format, len);
    buf[len] = '\0';
    return int(len);
  }
  BufferSink out(buf, size);
  scan(out, format, args, usable_count(args, count));
  return out.finish();
}

int safe_fprintf(FILE *stream, const char *format, const SafeFmtArg *args, int count)
{
  if (!stream || !format)
    return 0;
  if (count <= 0)
    return int(fwrite(format, 1, strlen(format), stream));
  StreamSink out(stream);
  scan(out, format, args, usable_count(args, count));
  return out.finish();
}

int safe_vsnprintf(char *buf, int size, const char *format, const SafeFmtArg *args, int count)
{
  if (count >= 0)
    return safe_snprintf(buf, size, format, args, count);
  // Nothing fits in no room: the result would be 0 whatever the list holds.
  if (!args || !format || !buf || size < 1)
    return 0;
  va_list copy;
  va_copy(copy, *(va_list *)(const void *)args);
  const int r = vsnprintf(buf, size_t(size), format, copy);
  va_end(copy);
  if (r < 0)
  {
    // The C library failed (an encoding error): report an empty text rather than a
    // negative count that callers would add to their position.
    buf[0] = '\0';
    return 0;
  }
  if (r < size)
    return r;
  buf[size - 1] = '\0';
  return size - 1;
}

int safe_vfprintf(FILE *stream, const char *format, const SafeFmtArg *args, int count)
{
  if (count >= 0)
    return safe_fprintf(stream, format, args, count);
  if (!stream || !args || !format)
    return 0;
  va_list copy;
  va_copy(copy, *(va_list *)(const void *)args);
  const int r = vfprintf(stream, format, copy);
  va_end(copy);
  return clamp_count(r);
}
