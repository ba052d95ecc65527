/*
 * Folds and compares text through two shared 256-entry case tables and tidies file paths in place.
 * The tables work from program start, and init_case_tables may refill them from the C library;
 * comparisons fold to upper case. simplify_file_path steps over a prefix and then runs the small
 * helpers in a fixed order, each keeping the text terminated and its length up to date.
 * file_paths_equal joins both halves by simplifying copies of two paths and comparing them without
 * regard to case.
 */
#include "prog/engine/coreUtil/strUtil.h"

#include <ctype.h>
#include <string.h>

namespace
{
using CaseTable = std::array<unsigned char, 256>;

// The "C" locale's mapping, built at compile time so that code running in static
// initialisers before init_case_tables already folds correctly.
constexpr CaseTable make_default_case_table(char first, char last, int shift)
{
  CaseTable t{};
  for (int c = 0; c < 256; c++)
    t[c] = (unsigned char)((c >= first && c <= last) ? c + shift : c);
  return t;
}

bool is_blank(char c)
{
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// The scheme prefix ("vfs://"): a ':' within the first 8 characters followed by two
// slashes and at least one more character. Returns its length, 0 when there is none.
constexpr size_t SCHEME_COLON_WINDOW = 8;

size_t scheme_prefix_len(const char *path)
{
  for (size_t i = 0; i < SCHEME_COLON_WINDOW && path[i]; i++)
  {
    if (path[i] != ':')
      continue;
    if (path[i + 1] == '/' && path[i + 2] == '/' && path[i + 3] != '\0')
      return i + 3;
    return 0;
  }
  return 0;
}

// The extra 1 moves the terminator along with the tail. pos + count must not exceed len, or the
// unsigned size wraps around.
void erase(char *s, size_t &len, size_t pos, size_t count)
{
  memmove(s + pos, s + pos + count, len - pos - count + 1);
  len -= count;
}

// Blanks around the body and the first pair of double quotes, repeated while a pass
// changes something. Returns false when the body became (or was) empty.
bool clean_blanks_and_quotes(char *s, size_t &len)
{
  // Removing quotes can expose new blanks: a quoted " a " loses its quotes in the first pass and
  // its blanks in the second, and the third finds nothing to do. Each changing pass shortens the
  // text, so the loop ends.
  for (;;)
  {
    if (len == 0)
      return false;
    bool changed = false;
    size_t lead = 0;
    while (lead < len && is_blank(s[lead]))
      lead++;
    if (lead)
    {
      erase(s, len, 0, lead);
      changed = true;
    }
    size_t end = len;
    while (end > 0 && is_blank(s[end - 1]))
      end--;
    if (end != len)
    {
      s[end] = '\0';
      len = end;
      changed = true;
    }
    if (char *q1 = strchr(s, '"'))
    {
      if (char *q2 = strchr(q1 + 1, '"'))
      {
        size_t p1 = size_t(q1 - s), p2 = size_t(q2 - s);
        // The later quote goes first, so that p1 still points at the earlier one.
        erase(s, len, p2, 1);
        erase(s, len, p1, 1);
        changed = true;
      }
    }
    if (!changed)
      return true;
  }
}

void collapse_slash_runs(char *s, size_t &len)
{
  size_t w = 0;
  for (size_t r = 0; r < len; r++)
  {
    // Compares with the last character written, not the last one read, so "a///b" becomes "a/b" in
    // one pass.
    if (s[r] == '/' && w > 0 && s[w - 1] == '/')
      continue;
    s[w++] = s[r];
  }
  s[w] = '\0';
  len = w;
}

// Removes "./" where the '.' follows '/' or ':' (and a trailing "/." dot).
void remove_dot_segments(char *s, size_t &len)
{
  size_t i = 1;
  while (i < len)
  {
    bool dotSegment = s[i] == '.' && (s[i - 1] == '/' || s[i - 1] == ':') && (s[i + 1] == '/' || s[i + 1] == '\0');
    if (!dotSegment)
    {
      i++;
      continue;
    }
    // The position stays put because the next segment has moved into it: "a/././b" loses both dots
    // at index 2.
    erase(s, len, i, s[i + 1] == '/' ? 2 : 1);
  }
}

// Folds "seg/.." into nothing. The scan position is the first '.' of a "/.." so that,
// after a removal, resuming at the start of the removed part sees the separator before
// it again: "a/b/../../c" folds twice to "c".
void remove_parent_segments(char *s, size_t &len)
{
  size_t i = 1;
  while (i + 1 < len)
  {
    bool parentRef = s[i - 1] == '/' && s[i] == '.' && s[i + 1] == '.' && (s[i + 2] == '/' || s[i + 2] == '\0');
    if (!parentRef)
    {
      i++;
      continue;
    }
    size_t slash = i - 1;
    size_t segStart = slash;
    while (segStart > 0 && s[segStart - 1] != '/' && s[segStart - 1] != ':')
      segStart--;
    size_t segLen = slash - segStart;
    // There is nothing to fold at the start of the body, after a ':' or after a ".." that was
    // itself kept, so "../../a" stays whole.
    if (segLen == 0 || (segLen == 2 && s[segStart] == '.' && s[segStart + 1] == '.'))
    {
      i++;
      continue;
    }
    size_t removeEnd = i + 2 + (s[i + 2] == '/' ? 1 : 0);
    erase(s, len, segStart, removeEnd - segStart);
    // Never below 1, because the test above reads s[i - 1].
    i = segStart > 0 ? segStart : 1;
  }
}
} // namespace

constinit std::array<unsigned char, 256> upper_case_table = make_default_case_table('a', 'z', 'A' - 'a');
constinit std::array<unsigned char, 256> lower_case_table = make_default_case_table('A', 'Z', 'a' - 'A');

void init_case_tables()
{
  upper_case_table[0] = 0;
  lower_case_table[0] = 0;
  // ASCII follows the C library's current locale, while the bytes from 128 up map to themselves in
  // the loop below, so multi-byte characters are not altered.
  for (int c = 1; c < 128; c++)
  {
    upper_case_table[c] = (unsigned char)toupper(c);
    lower_case_table[c] = (unsigned char)tolower(c);
  }
  for (int c = 128; c < 256; c++)
  {
    upper_case_table[c] = (unsigned char)c;
    lower_case_table[c] = (unsigned char)c;
  }
}

char *str_upper_inplace(char *s)
{
  if (!s)
    return s;
  for (unsigned char *p = (unsigned char *)s; *p; p++)
    *p = upper_case_table[*p];
  return s;
}

char *str_lower_inplace(char *s)
{
  if (!s)
    return s;
  for (unsigned char *p = (unsigned char *)s; *p; p++)
    *p = lower_case_table[*p];
  return s;
}

// Null compares as an empty string. Bytes are read as unsigned to index the table, and the result
// is the difference of the folded bytes: "a" against "_" gives 65 - 95 = -30.
int str_icmp(const char *a, const char *b)
{
  const unsigned char *pa = (const unsigned char *)(a ? a : "");
  const unsigned char *pb = (const unsigned char *)(b ? b : "");
  for (;; pa++, pb++)
  {
    int d = int(upper_case_table[*pa]) - int(upper_case_table[*pb]);
    if (d || !*pa)
      return d;
  }
}

// Stops at the terminator or after n characters; n of zero or less compares equal.
int str_nicmp(const char *a, const char *b, ptrdiff_t n)
{
  const unsigned char *pa = (const unsigned char *)(a ? a : "");
  const unsigned char *pb = (const unsigned char *)(b ? b : "");
  for (; n > 0; n--, pa++, pb++)
  {
    int d = int(upper_case_table[*pa]) - int(upper_case_table[*pb]);
    if (d || !*pa)
      return d;
  }
  return 0;
}

// Unlike the string comparisons, does not stop at a zero byte, so both blocks must hold n bytes.
int mem_icmp(const void *a, const void *b, ptrdiff_t n)
{
  const unsigned char *pa = (const unsigned char *)a;
  const unsigned char *pb = (const unsigned char *)b;
  for (ptrdiff_t i = 0; i < n; i++)
  {
    int d = int(upper_case_table[pa[i]]) - int(upper_case_table[pb[i]]);
    if (d)
      return d;
  }
  return 0;
}

const char *str_istr(const char *text, const char *pattern)
{
  // An empty or null pattern matches at the start of the text; a null text gives null.
  if (!text || !pattern || !*pattern)
    return text;
  size_t textLen = strlen(text), patLen = strlen(pattern);
  if (patLen > textLen)
    return nullptr;
  for (size_t i = 0; i + patLen <= textLen; i++)
    if (mem_icmp(text + i, pattern, ptrdiff_t(patLen)) == 0)
      return text + i;
  return nullptr;
}

void simplify_file_path(char *path)
{
  if (!path)
    return;
  char *body = path + scheme_prefix_len(path);
  // The part up to the first slash is kept as it is, so "%name/a/../b" becomes "%name/b". Without
  // a slash there is no body to simplify.
  if (*body == '%')
  {
    char *slash = strchr(body, '/');
    if (!slash)
      return;
    body = slash + 1;
  }

  size_t len = strlen(body);
  if (!clean_blanks_and_quotes(body, len))
    return;
  if (len < 2)
    return;

  for (size_t i = 1; i < len; i++)
    if (body[i] == '\\')
      body[i] = '/';
  // Must come before the leading "./" is stripped, so that ".//a" is first turned into "./a".
  collapse_slash_runs(body, len);

  // remove_dot_segments starts at index 1 and needs a separator before the dot, so a leading "./"
  // has to go here.
  while (len >= 2 && body[0] == '.' && body[1] == '/')
    erase(body, len, 0, 2);
  if (len < 2)
    return;

  // Has to run before the parent step: in "a/./../b" the ".." would otherwise fold the "." and
  // leave "a/b" instead of "b".
  remove_dot_segments(body, len);
  if (len < 3)
    return;
  remove_parent_segments(body, len);
}

// The buffer must have room for one more character. An empty path stays empty rather than turning
// into the root.
void path_append_slash(char *path)
{
  if (!path || !*path)
    return;
  size_t len = strlen(path);
  if (path[len - 1] == '/' || path[len - 1] == '\\')
    return;
  path[len] = '/';
  path[len + 1] = '\0';
}

bool file_paths_equal(const char *a, const char *b)
{
  if (!a || !b)
    return !a && !b;
  // Simplifying edits in place, so it works on copies, of which at most FILE_PATH_BUF_SIZE - 1
  // characters take part. strncpy writes no terminator when the source fills the space, hence the
  // explicit one.
  char bufA[FILE_PATH_BUF_SIZE], bufB[FILE_PATH_BUF_SIZE];
  strncpy(bufA, a, FILE_PATH_BUF_SIZE - 1);
  bufA[FILE_PATH_BUF_SIZE - 1] = '\0';
  strncpy(bufB, b, FILE_PATH_BUF_SIZE - 1);
  bufB[FILE_PATH_BUF_SIZE - 1] = '\0';
  simplify_file_path(bufA);
  simplify_file_path(bufB);
  return str_icmp(bufA, bufB) == 0;
}
