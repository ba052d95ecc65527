/*
 * Implements a growable string that keeps its text and terminator in one block from a chosen
 * allocator. `used` counts the terminator, so "abc" has a `used` of 4, and 0 means no text has
 * been set. Editing methods get room through reserveFor, setCapacity or insertGap, which may move
 * the block, so positions are held as offsets and earlier pointers into the text go stale.
 * Formatting with SafeFmtArg measures first and then writes, while the va_list forms try the
 * current block and retry once if it was too small.
 */
#include "prog/engine/coreUtil/dynString.h"

#include <stdio.h>
#include <string.h>

#include "prog/engine/coreUtil/safeFmt.h"
#include "prog/engine/coreUtil/strUtil.h"

namespace
{
constexpr uint32_t MIN_BLOCK = 16;
// From this size on, growth is by half instead of doubling, and a block of a string without
// text is resized in place rather than copied.
constexpr uint32_t LARGE_BLOCK = 4096;
// vprintf keeps the block where it is (resize in place) for texts longer than this.
constexpr int LARGE_TEXT = 4094;

// Works from the used length, not the capacity: 0 gives 16, 100 gives 200, and 4096 gives 6144.
uint32_t grow_base(uint32_t used)
{
  if (used == 0)
    return MIN_BLOCK;
  if (used < LARGE_BLOCK)
    return used * 2;
  return used + (used + 1) / 2;
}

uint32_t max_u32(uint32_t a, uint32_t b)
{
  return a > b ? a : b;
}

// A null source means n spaces. memmove is needed because assign may be given the tail of this
// string's own text, which fits without moving the block and so overlaps its destination.
void fill_bytes(char *dst, const char *src, uint32_t n)
{
  if (src)
    memmove(dst, src, n);
  else
    memset(dst, ' ', n);
}
} // namespace

const char DynString::emptyText[1] = "";

DynString::DynString(IMemAlloc *a) : alloc(a ? a : default_heap()) {}

// The block goes back to the allocator it came from, so that allocator must outlive the string.
DynString::~DynString()
{
  if (data)
    alloc->free(data);
}

void DynString::setCapacity(uint32_t n)
{
  // A block smaller than the used length would leave the text's terminator outside it.
  n = max_u32(max_u32(n, used), MIN_BLOCK);
  // realloc is used when there is text to keep. If it fails, the old block is still valid and the
  // code below copies the text into a new one.
  if (used > 0 && data)
  {
    if (char *p = (char *)alloc->realloc(data, n))
    {
      data = p;
      cap = n;
      return;
    }
  }
  else if (data && n >= LARGE_BLOCK && alloc->resizeInplace(data, n))
  {
    cap = n;
    return;
  }
  char *p = (char *)alloc->alloc(n);
  if (data)
  {
    if (used)
      memcpy(p, data, used);
    alloc->free(data);
  }
  data = p;
  cap = n;
}

void DynString::reserveFor(uint32_t n)
{
  // Never shrinks the block; setCapacity can, down to the used length or 16 bytes.
  if (used >= n || cap >= n)
    return;
  setCapacity(max_u32(n, grow_base(used)));
}

// Sets the length, terminator included, without writing anything. The caller has to fill the new
// bytes and terminate the text.
char *DynString::resize(uint32_t n)
{
  reserveFor(n);
  used = n;
  return data;
}

// Opens n unset bytes at `at` and returns the possibly moved block. The terminator travels with
// the tail: for "abcd" with a gap of 3 at offset 2, the three bytes "cd" plus terminator move to
// offset 5 and `used` goes from 5 to 8.
char *DynString::insertGap(char *at, uint32_t n)
{
  const uint32_t offset = (data && at) ? uint32_t(at - data) : 0;
  const uint32_t need = used + n;
  if (cap < need)
  {
    const uint32_t newCap = max_u32(max_u32(need, grow_base(used)), MIN_BLOCK);
    bool done = false;
    if (used == 0 && data && newCap >= LARGE_BLOCK && alloc->resizeInplace(data, newCap))
      done = true;
    else if (data)
    {
      if (char *p = (char *)alloc->realloc(data, newCap))
      {
        data = p;
        done = true;
      }
    }
    if (!done)
    {
      char *p = (char *)alloc->alloc(newCap);
      if (data)
      {
        // Copying head and tail straight to their final places makes the memmove below
        // unnecessary, hence the early return.
        memcpy(p, data, offset);
        memcpy(p + offset + n, data + offset, used - offset);
        alloc->free(data);
      }
      data = p;
      cap = newCap;
      used = need;
      return data;
    }
    cap = newCap;
  }
  if (used > offset)
    memmove(data + offset + n, data + offset, used - offset);
  used = need;
  return data;
}

void DynString::setText(const char *src, uint32_t n)
{
  reserveFor(n + 1);
  fill_bytes(data, src, n);
  data[n] = '\0';
  used = n + 1;
}

char *DynString::assign(const char *s)
{
  if (!s)
  {
    // Null still yields a real block holding just a terminator.
    if (!data)
      setCapacity(MIN_BLOCK);
    data[0] = '\0';
    used = 1;
    return data;
  }
  setText(s, uint32_t(strlen(s)));
  return data;
}

int DynString::insert(int pos, const char *src, int n)
{
  if (empty())
  {
    if (n > 0)
      setText(src, uint32_t(n));
    return 0;
  }
  // A negative or too large position means the end of the text.
  const int len = int(used - 1);
  if (pos < 0 || pos > len)
    pos = len;
  if (n <= 0)
    return pos;
  // The source may lie in our own block, which the gap can move.
  if (src && src >= data && src < data + cap)
  {
    DynString copy;
    copy.setText(src, uint32_t(n));
    insertGap(data + pos, uint32_t(n));
    memcpy(data + pos, copy.data, size_t(n));
    return pos;
  }
  insertGap(data + pos, uint32_t(n));
  fill_bytes(data + pos, src, uint32_t(n));
  return pos;
}

int DynString::append(const char *src, int n)
{
  // Nothing is added, and the result is the current length, or -1 while no text has been set.
  if (n < 1)
    return int(used) - 1;
  if (empty())
  {
    setText(src, uint32_t(n));
    return 0;
  }
  const uint32_t oldLen = used - 1;
  // Growing could free the block the source lies in, so the source is copied first. This also
  // covers appending a string to itself.
  if (src && src >= data && src < data + cap)
  {
    DynString copy;
    copy.setText(src, uint32_t(n));
    return append(copy.data, n);
  }
  reserveFor(used + uint32_t(n));
  // Starts on the old terminator: "abc" plus "de" writes at offset 3, `used` becomes 6 and the new
  // terminator goes to offset 5.
  fill_bytes(data + oldLen, src, uint32_t(n));
  used += uint32_t(n);
  data[used - 1] = '\0';
  return int(oldLen);
}

void DynString::appendString(const DynString &other)
{
  if (other.used <= 1)
    return;
  append(other.data, int(other.used - 1));
}

DynString &DynString::toLower()
{
  if (used)
    str_lower_inplace(data);
  return *this;
}

DynString &DynString::toUpper()
{
  if (used)
    str_upper_inplace(data);
  return *this;
}

void DynString::replaceAll(const char *pattern, const char *replacement)
{
  if (!pattern || !*pattern || empty())
    return;
  if (!replacement)
    replacement = "";
  const size_t patLen = strlen(pattern);
  const int replLen = int(strlen(replacement));
  // The result is built separately, so replaced text is not searched again and matches do not
  // overlap: replacing "aa" by "b" in "aaa" gives "ba".
  DynString out;
  const char *gathered = data;
  const char *p = data;
  while (*p)
  {
    if (strncmp(p, pattern, patLen) != 0)
    {
      p++;
      continue;
    }
    out.append(gathered, int(p - gathered));
    out.append(replacement, replLen);
    p += patLen;
    gathered = p;
  }
  out.append(gathered, int(p - gathered));
  if (out.empty())
  {
    used = 0;
    data[0] = '\0';
    return;
  }
  setText(out.data, out.used - 1);
}

int DynString::printf(int, const char *format, const SafeFmtArg *args, int count)
{
  const uint32_t len = safe_fmt_length(format, args, count);
  resize(len + 1);
  const int written = safe_snprintf(data, int(len + 1), format, args, count);
  // The measured and the written text agree unless an object's length lies about its print.
  used = uint32_t(written) + 1;
  return written;
}

int DynString::aprintf(int hint, const char *format, const SafeFmtArg *args, int count)
{
  if (empty())
    return printf(hint, format, args, count);
  const uint32_t len = safe_fmt_length(format, args, count);
  const uint32_t oldLen = used - 1;
  reserveFor(used + len);
  const int written = safe_snprintf(data + oldLen, int(len + 1), format, args, count);
  used = oldLen + uint32_t(written) + 1;
  return written;
}

int DynString::cprintf(int pos, int, const char *format, const SafeFmtArg *args, int count)
{
  const uint32_t len = safe_fmt_length(format, args, count);
  IMemAlloc *heap = default_heap();
  const uint32_t size = max_u32(len + 1, MIN_BLOCK);
  char *tmp = (char *)heap->alloc(size);
  // Formatting into a temporary buffer first lets the arguments refer to this string's own text,
  // which insert may move.
  const int written = safe_snprintf(tmp, int(len + 1), format, args, count);
  insert(pos, tmp, written);
  heap->free(tmp);
  return written;
}

int DynString::vprintf(int hint, const char *format, va_list args)
{
  if (hint > 0)
    resize(uint32_t(hint));
  va_list copy;
  // The first attempt uses up its argument list, so it gets a copy and the original is kept for
  // the retry.
  va_copy(copy, args);
  int r = vsnprintf(data, cap, format, copy);
  va_end(copy);
  if (r >= 0 && uint32_t(r) >= cap)
  {
    setCapacity(uint32_t(r) + 1);
    r = vsnprintf(data, cap, format, args);
  }
  if (r < 0)
  {
    used = 0;
    return r;
  }
  used = uint32_t(r) + 1;
  // Gives back what the text does not need, down to 16 bytes.
  if (cap > used)
  {
    if (r > LARGE_TEXT && alloc->resizeInplace(data, used))
      cap = used;
    else if (char *p = (char *)alloc->realloc(data, max_u32(used, MIN_BLOCK)))
    {
      data = p;
      cap = max_u32(used, MIN_BLOCK);
    }
  }
  return r;
}

int DynString::cvprintf(int pos, int hint, const char *format, va_list args)
{
  DynString tmp(alloc);
  const int r = tmp.vprintf(hint, format, args);
  // A failed format leaves this string as it was.
  if (r < 0)
    return r;
  insert(pos, tmp.data, r);
  return r;
}

int DynString::avprintf(int hint, const char *format, va_list args)
{
  return cvprintf(-1, hint, format, args);
}

const char *DynString::find(const char *pattern, const char *start) const
{
  if (!pattern)
    return nullptr;
  return strstr(start ? start : str(), pattern);
}

const char *DynString::findChar(char c, const char *start, bool forward) const
{
  if (used == 0 || c == '\0')
    return nullptr;
  // The text ends at the terminator, or earlier where a fixed-size block holds a shorter text.
  const char *end = data + strnlen(data, used - 1);
  if (forward)
  {
    const char *from = start ? start : data;
    if (from < data || from >= end)
      return nullptr;
    return (const char *)memchr(from, c, size_t(end - from));
  }
  // The backward search excludes `start` itself: in "a/b/c", starting at the second slash finds
  // the first one. The forward search includes it.
  const char *from = start ? start : end;
  if (from > end)
    from = end;
  for (const char *p = from; p > data;)
  {
    --p;
    if (*p == c)
      return p;
  }
  return nullptr;
}

bool DynString::hasPrefix(const char *text) const
{
  if (!text)
    return true;
  return strncmp(str(), text, strlen(text)) == 0;
}

bool DynString::hasSuffix(const char *text) const
{
  if (!text)
    return true;
  const size_t len = strlen(str());
  const size_t tl = strlen(text);
  if (tl > len)
    return false;
  return memcmp(str() + len - tl, text, tl) == 0;
}

// For "a?b?c" the result is "a?b". Without a question mark `s` itself is returned and `out` stays
// untouched.
const char *str_before_last_qmark(const char *s, DynString *out)
{
  const char *q = s ? strrchr(s, '?') : nullptr;
  if (!q)
    return s;
  if (!out)
  {
    // A result kept here lasts until the next call that passes no output string.
    static DynString shared;
    out = &shared;
  }
  // The text may be the output string's own (a result fed back in): the C library must not
  // read from the block it writes into, so the prefix is copied out first.
  const int len = int(q - s);
  DynString prefix;
  const char *block = out->block();
  if (block && s >= block && s < block + out->capacity())
  {
    prefix.append(s, len);
    s = prefix.str();
  }
  const SafeFmtArg args[] = {len, s};
  out->printf(0, "%.*s", args, 2);
  return out->str();
}
