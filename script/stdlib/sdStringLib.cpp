// The string library: regexp instances hold a compiled expression released with the
// instance; the formatter writes into the VM's scratch buffer.
#include "script/stdlib/sdStringLib.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include "script/stdlib/sdRegexp.h"
#include "script/stdlib/svmStd.h"
#include "script/vm/sdVM.h"
#include "script/vm/svmApi.h"
#include "script/vm/svmStringHelpers.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{
constexpr int64_t RESULT = 1;
constexpr int64_t NO_RESULT = 0;

// Only this library's regexp class carries the address of this object as its tag.
const char REGEXP_TYPE_TAG = 0;

uint64_t regexp_tag()
{
  return uint64_t(uintptr_t(&REGEXP_TYPE_TAG));
}

const char ERR_NO_EXPRESSION[] = "regexp object has no expression";
const char ERR_MATCH_TOO_DEEP[] = "regexp match nested too deeply";

// ---------------------------------------------------------------------------
// regexp

void release_rex(void *pointer, int64_t)
{
  svmstd_rex_free(static_cast<Rex *>(pointer));
}

// The compiled expression of `this`, or null with the error raised.
Rex *self_rex(SDVM *vm)
{
  void *p = nullptr;
  if (svm_get_instance_pointer(vm, 1, &p, regexp_tag()) != 0)
    return nullptr;
  if (!p)
    svm_raise_error(vm, ERR_NO_EXPRESSION);
  return static_cast<Rex *>(p);
}

int64_t rx_constructor(SDVM *vm)
{
  void *p = nullptr;
  if (svm_get_instance_pointer(vm, 1, &p, regexp_tag()) != 0)
    return -1;
  if (p)
    return svm_raise_error(vm, "invalid regexp object");
  const char *pattern = nullptr;
  svm_get_string(vm, 2, &pattern);
  const char *error = nullptr;
  Rex *exp = svmstd_rex_compile(svm_get_heap(vm), pattern, &error);
  if (!exp)
    return svm_raise_error(vm, error);
  svm_set_instance_pointer(vm, 1, exp);
  svm_set_release_callback(vm, 1, release_rex);
  return NO_RESULT;
}

int64_t rx_match(SDVM *vm)
{
  Rex *exp = self_rex(vm);
  if (!exp)
    return -1;
  const char *text = nullptr;
  svm_get_string(vm, 2, &text);
  bool matched = svmstd_rex_match(exp, text);
  if (svmstd_rex_depth_exceeded(exp))
    return svm_raise_error(vm, ERR_MATCH_TOO_DEEP);
  svm_push_bool(vm, matched);
  return RESULT;
}

void set_int_slot(SDVM *vm, const char *key, int64_t value)
{
  svm_push_string(vm, key, -1);
  svm_push_int(vm, value);
  svm_set_slot_raw(vm, -3);
}

void push_span(SDVM *vm, int64_t begin, int64_t end)
{
  svm_create_table(vm);
  set_int_slot(vm, "begin", begin);
  set_int_slot(vm, "end", end);
}

// Runs the search of search() and capture(): 1 with the match in [*begin, *end) and
// the string's text, 0 when there is none, -1 after raising an error. The start is
// clamped: below 0 searches from 0, past the end finds nothing.
int64_t run_search(SDVM *vm, Rex *exp, const char **text, const char **begin, const char **end)
{
  svm_get_string(vm, 2, text);
  int64_t length = int64_t(strlen(*text));
  int64_t start = 0;
  if (svm_get_top(vm) >= 3 && svm_get_int(vm, 3, &start) != 0)
    return -1;
  if (start < 0)
    start = 0;
  if (start > length)
    return 0;
  svmstd_rex_clear_subexps(exp);
  bool found = svmstd_rex_search_range(exp, *text + start, *text + length, begin, end);
  if (svmstd_rex_depth_exceeded(exp))
    return svm_raise_error(vm, ERR_MATCH_TOO_DEEP);
  return found ? 1 : 0;
}

int64_t rx_search(SDVM *vm)
{
  Rex *exp = self_rex(vm);
  if (!exp)
    return -1;
  const char *text = nullptr, *begin = nullptr, *end = nullptr;
  int64_t found = run_search(vm, exp, &text, &begin, &end);
  if (found <= 0)
    return found;
  push_span(vm, begin - text, end - text);
  return RESULT;
}

int64_t rx_capture(SDVM *vm)
{
  Rex *exp = self_rex(vm);
  if (!exp)
    return -1;
  const char *text = nullptr, *begin = nullptr, *end = nullptr;
  int64_t found = run_search(vm, exp, &text, &begin, &end);
  if (found <= 0)
    return found;
  int64_t count = svmstd_rex_get_subexp_count(exp);
  svm_create_array(vm, 0);
  for (int64_t i = 0; i < count; i++)
  {
    RexMatch m{nullptr, 0};
    svmstd_rex_get_subexp(exp, i, &m);
    if (m.begin && m.len > 0)
      push_span(vm, m.begin - text, m.begin - text + m.len);
    else
      push_span(vm, 0, 0);
    svm_append_to_array(vm, -2);
  }
  return RESULT;
}

int64_t rx_subexpcount(SDVM *vm)
{
  Rex *exp = self_rex(vm);
  if (!exp)
    return -1;
  svm_push_int(vm, svmstd_rex_get_subexp_count(exp));
  return RESULT;
}

int64_t rx_typeof(SDVM *vm)
{
  svm_push_string(vm, "regexp", -1);
  return RESULT;
}

// ---------------------------------------------------------------------------
// format

int64_t fn_format(SDVM *vm)
{
  int64_t length = 0;
  char *text = nullptr;
  if (svmstd_format(vm, 2, &length, &text) != 0)
    return -1;
  svm_push_string(vm, text, length);
  return RESULT;
}

int64_t fn_printf(SDVM *vm)
{
  int64_t length = 0;
  char *text = nullptr;
  if (svmstd_format(vm, 2, &length, &text) != 0)
    return -1;
  if (PrintFunction print = svm_get_print_function(vm))
    print(vm, "%s", text);
  return NO_RESULT;
}

struct Binding
{
  NativeFunction function;
  const char *declaration;
};

const Binding REGEXP_METHODS[] = {
    {rx_constructor, "constructor(pattern: string): instance"},
    {rx_match, "instance.match(str: string): bool"},
    {rx_search, "instance.search(str: string, [start: int]): table|null"},
    {rx_capture, "instance.capture(str: string, [start: int]): array|null"},
    {rx_subexpcount, "instance.subexpcount(): int"},
    {rx_typeof, "instance._typeof(): string"},
};

const Binding FUNCTIONS[] = {
    {fn_format, "pure format(fmt: string, ...): string"},
    {fn_printf, "printf(fmt: string, ...)"},
    {strlib_native<strlib_strip, 2>, "pure strip(str: string): string"},
    {strlib_native<strlib_lstrip, 2>, "pure lstrip(str: string): string"},
    {strlib_native<strlib_rstrip, 2>, "pure rstrip(str: string): string"},
    {strlib_native<strlib_split_by_chars, 2>, "split_by_chars(str: string, separators: string, [skip_empty: bool]): array"},
    {strlib_native<strlib_escape, 2>, "pure escape(str: string): string"},
    {strlib_native<strlib_startswith, 2>, "pure startswith(str: string, prefix: string): bool"},
    {strlib_native<strlib_endswith, 2>, "pure endswith(str: string, suffix: string): bool"},
};

bool bind_all(SDVM *vm, const Binding *rows, size_t count)
{
  for (size_t i = 0; i < count; i++)
    if (svm_bind_native_function(vm, rows[i].function, 0, rows[i].declaration, nullptr) != 0)
      return false;
  return true;
}

// ---------------------------------------------------------------------------
// The formatter's pieces

enum class ArgKind
{
  INTEGER,
  CHARACTER,
  FLOAT,
  STRING,
};

struct Conversion
{
  // The printf conversion as given, with the 64-bit length inserted; left unset for a
  // plain integer or string conversion, which printf does not write.
  char spec[48];
  ArgKind kind;
  char letter = 0;
  bool plain = false; // no flags, width or precision: the fast writers apply
  int64_t width = 0;
  int64_t precision = 0;
};

bool is_flag(char c)
{
  return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0';
}

// Parses the conversion that starts after "%" at fmt[*i]; *i ends after its letter.
// Null on success, else the error text.
const char *parse_conversion(const char *fmt, int64_t n, int64_t *i, Conversion &c)
{
  int64_t start = *i;
  int64_t p = start;
  while (p < n && is_flag(fmt[p]))
    p++;
  int64_t digits = 0;
  while (p < n && fmt[p] >= '0' && fmt[p] <= '9')
  {
    if (++digits > 2)
      return "width format too long";
    c.width = c.width * 10 + (fmt[p] - '0');
    p++;
  }
  if (p < n && fmt[p] == '.')
  {
    p++;
    digits = 0;
    while (p < n && fmt[p] >= '0' && fmt[p] <= '9')
    {
      if (++digits > 2)
        return "precision format too long";
      c.precision = c.precision * 10 + (fmt[p] - '0');
      p++;
    }
  }
  int64_t specLength = p - start;
  if (specLength > SVMSTD_FORMAT_SPEC_LIMIT)
    return "format too long";
  char letter = p < n ? fmt[p] : 0;
  const char *lengthModifier = "";
  switch (letter)
  {
  case 'd':
  case 'i':
  case 'o':
  case 'u':
  case 'x':
  case 'X':
    c.kind = ArgKind::INTEGER;
    lengthModifier = "ll";
    break;
  case 'c': c.kind = ArgKind::CHARACTER; break;
  case 'e':
  case 'E':
  case 'f':
  case 'g':
  case 'G': c.kind = ArgKind::FLOAT; break;
  case 's': c.kind = ArgKind::STRING; break;
  default: return "invalid format";
  }
  c.letter = letter;
  c.plain = specLength == 0;
  *i = p + 1;
  // A plain %d, %s (and the other integer letters) is written without printf.
  if (c.plain && (c.kind == ArgKind::INTEGER || c.kind == ArgKind::STRING))
    return nullptr;
  char *spec = c.spec;
  *spec++ = '%';
  memcpy(spec, fmt + start, size_t(specLength));
  spec += specLength;
  for (const char *m = lengthModifier; *m; m++)
    *spec++ = *m;
  *spec++ = letter;
  *spec = 0;
  return nullptr;
}

// Writes v in the given base (8, 10 or 16) as printf's plain %d/%u/%o/%x/%X would;
// the count of bytes written.
int64_t write_integer(char *out, int64_t v, char letter)
{
  const char *const LOWER = bytecodec::HEX_LOWER;
  const char *const UPPER = bytecodec::HEX_UPPER;
  char digits[24];
  int64_t n = 0;
  bool negative = false;
  uint64_t u = uint64_t(v);
  if (letter == 'd' || letter == 'i')
  {
    negative = v < 0;
    u = negative ? uint64_t(0) - u : u;
  }
  const uint64_t base = letter == 'o' ? 8 : (letter == 'x' || letter == 'X') ? 16 : 10;
  const char *set = letter == 'X' ? UPPER : LOWER;
  if (base == 10)
  {
    // The common case on its own: a constant divisor compiles to a multiplication, where
    // a divisor known only at run time costs a hardware division for every digit.
    do
    {
      digits[n++] = char('0' + u % 10);
      u /= 10;
    } while (u);
  }
  else
  {
    do
    {
      digits[n++] = set[u % base];
      u /= base;
    } while (u);
  }
  int64_t written = 0;
  if (negative)
    out[written++] = '-';
  while (n)
    out[written++] = digits[--n];
  return written;
}

// An upper bound of the bytes format writes: the format's own bytes, each string
// argument's length and room for each conversion (two-digit width and precision). The
// arguments are the stack slots [next, end).
int64_t format_bound(const tagSDObject *slots, const char *fmt, int64_t n, int64_t next, int64_t end)
{
  int64_t bound = n + 2;
  for (int64_t i = 0; i < n; i++)
  {
    if (fmt[i] != '%')
      continue;
    if (i + 1 < n && fmt[i + 1] == '%')
    {
      i++;
      continue;
    }
    if (next >= end)
      break;
    bound += 99 + 99 + 102;
    if (slots[next].type == SDTYPE_STRING)
      bound += slots[next].string->length;
    next++;
  }
  return bound;
}

bool integer_arg(const tagSDObject &v, int64_t &out)
{
  switch (v.type)
  {
  case SDTYPE_INTEGER: out = v.integer; return true;
  case SDTYPE_FLOAT: out = svm_float_to_int(float_value(v)); return true;
  case SDTYPE_BOOL: out = v.raw ? 1 : 0; return true;
  default: return false;
  }
}
} // namespace

int64_t svmstd_format(SDVM *vm, int64_t index, int64_t *outLength, char **outText)
{
  // The arguments are read in their stack slots: nothing below pushes, pops or calls.
  const tagSDObject *slots = vm->stack.data;
  const int64_t end = vm->stackTop;
  const int64_t fmtSlot = index < 0 ? end + index : vm->stackBase + index - 1;
  const char *fmt = nullptr;
  int64_t n = 0;
  svm_get_string_with_length(vm, index, &fmt, &n);
  // One scratch request for the whole call: growing it piece by piece would move it
  // back and forth between a short format and its longer result on every call.
  int64_t size = format_bound(slots, fmt, n, fmtSlot + 1, end);
  char *buffer = static_cast<char *>(svm_get_scratch_buffer(vm, size));
  int64_t out = 0;
  int64_t next = fmtSlot + 1;
  for (int64_t i = 0; i < n;)
  {
    if (fmt[i] != '%')
    {
      buffer[out++] = fmt[i++];
      continue;
    }
    if (i + 1 < n && fmt[i + 1] == '%')
    {
      buffer[out++] = '%';
      i += 2;
      continue;
    }
    if (next >= end)
      return svm_raise_error(vm, "not enough parameters for the given format string");
    i++;
    Conversion c;
    if (i < n && (fmt[i] == 's' || fmt[i] == 'd'))
    {
      // A bare %s or %d, the commonest conversions, read without the full parse.
      c.kind = fmt[i] == 's' ? ArgKind::STRING : ArgKind::INTEGER;
      c.letter = fmt[i];
      c.plain = true;
      i++;
    }
    else if (const char *error = parse_conversion(fmt, n, &i, c))
      return svm_raise_error(vm, error);
    const tagSDObject &v = slots[next];
    int64_t written = 0;
    if (c.kind == ArgKind::STRING)
    {
      if (v.type != SDTYPE_STRING)
        return svm_raise_error(vm, "string expected for the specified format");
      const char *text = v.string->chars;
      if (c.plain)
      {
        // As printf's %s: the text ends at its first zero byte.
        written = int64_t(strlen(text));
        memcpy(buffer + out, text, size_t(written));
      }
      else
        written = snprintf(buffer + out, size_t(size - out), c.spec, text);
    }
    else if (c.kind == ArgKind::FLOAT)
    {
      if (v.type != SDTYPE_FLOAT && v.type != SDTYPE_INTEGER)
        return svm_raise_error(vm, "float expected for the specified format");
      const float f = v.type == SDTYPE_FLOAT ? float_value(v) : float(v.integer);
      written = snprintf(buffer + out, size_t(size - out), c.spec, double(f));
      // The decimal separator is "." whatever the process locale says.
      for (int64_t k = 0; k < written; k++)
        if (buffer[out + k] == ',')
          buffer[out + k] = '.';
    }
    else
    {
      int64_t iv = 0;
      if (!integer_arg(v, iv))
        return svm_raise_error(vm, "integer expected for the specified format");
      if (c.kind == ArgKind::CHARACTER)
        written = snprintf(buffer + out, size_t(size - out), c.spec, int(uint8_t(iv)));
      else if (c.plain)
        written = write_integer(buffer + out, iv, c.letter);
      else
        written = snprintf(buffer + out, size_t(size - out), c.spec, (long long)iv);
    }
    if (written < 0 || written >= size - out)
      return svm_raise_error(vm, "format failed");
    out += written;
    next++;
  }
  buffer[out] = 0;
  *outLength = out;
  *outText = buffer;
  return 0;
}

void svmstd_push_string_fmt(SDVM *vm, const char *format, ...)
{
  constexpr int64_t FIRST_SIZE = 256;
  char *buffer = static_cast<char *>(svm_get_scratch_buffer(vm, FIRST_SIZE));
  va_list args;
  va_start(args, format);
  int needed = vsnprintf(buffer, size_t(FIRST_SIZE), format, args);
  va_end(args);
  if (needed >= FIRST_SIZE)
  {
    buffer = static_cast<char *>(svm_get_scratch_buffer(vm, int64_t(needed) + 1));
    va_start(args, format);
    needed = vsnprintf(buffer, size_t(needed) + 1, format, args);
    va_end(args);
  }
  if (needed < 0)
  {
    svm_push_null(vm);
    return;
  }
  svm_push_string(vm, buffer, needed);
}

int64_t svmstd_register_string(SDVM *vm)
{
  svm_push_string(vm, "regexp", -1);
  if (svm_create_class(vm, false) != 0)
    return -1;
  svm_set_type_tag(vm, -1, regexp_tag());
  if (!bind_all(vm, REGEXP_METHODS, sizeof(REGEXP_METHODS) / sizeof(REGEXP_METHODS[0])))
    return -1;
  if (svm_create_slot(vm, -3, false) != 0)
    return -1;
  if (!bind_all(vm, FUNCTIONS, sizeof(FUNCTIONS) / sizeof(FUNCTIONS[0])))
    return -1;
  return 0;
}
