// DynString: the engine's growable NUL-terminated byte string, one heap block from a
// chosen allocator, with typed printf, insertion, search, replace and case change.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "prog/engine/coreUtil/safeFmtArg.h"
#include "prog/engine/memory/memAlloc.h"

class DynString
{
public:
  explicit DynString(IMemAlloc *a = nullptr);
  ~DynString();
  // The block belongs to exactly one string.
  DynString(const DynString &) = delete;
  DynString &operator=(const DynString &) = delete;

  // The text: the block when used > 0, a static empty text otherwise.
  const char *str() const { return used ? data : emptyText; }
  char *block() { return data; }
  // Characters of text plus the terminating NUL; 0 when the string holds no text.
  uint32_t usedSize() const { return used; }
  uint32_t capacity() const { return cap; }
  uint32_t length() const { return used ? used - 1 : 0; }
  IMemAlloc *allocator() const { return alloc; }
  bool empty() const { return used == 0 || data[0] == '\0'; }

  // Block size becomes max(n, 16); used stays. A request below used keeps used bytes.
  void setCapacity(uint32_t n);
  // Sets used to n, growing the block by the growth rule; the new bytes are left for the
  // caller to fill (the terminator at n - 1 included). Returns the block.
  char *resize(uint32_t n);
  // Opens n bytes at `at` (a pointer into the text, or the block start when empty),
  // moving the rest through the terminator up; returns the (possibly moved) block.
  char *insertGap(char *at, uint32_t n);

  // A null source writes n spaces.
  char *assign(const char *s);
  int insert(int pos, const char *src, int n);
  int append(const char *src, int n);
  void appendString(const DynString &other);
  DynString &toLower();
  DynString &toUpper();
  void replaceAll(const char *pattern, const char *replacement);

  // Typed forms: the length is measured first and the block grown once. `hint` is unused.
  int printf(int hint, const char *format, const SafeFmtArg *args, int count);
  int aprintf(int hint, const char *format, const SafeFmtArg *args, int count);
  int cprintf(int pos, int hint, const char *format, const SafeFmtArg *args, int count);
  // C variable-argument forms; a negative result of the C library is passed back.
  int vprintf(int hint, const char *format, va_list args);
  int cvprintf(int pos, int hint, const char *format, va_list args);
  int avprintf(int hint, const char *format, va_list args);

  const char *find(const char *pattern, const char *start = nullptr) const;
  const char *findChar(char c, const char *start = nullptr, bool forward = true) const;
  bool hasPrefix(const char *text) const;
  bool hasSuffix(const char *text) const;

private:
  // Grows so that n bytes fit: max(n, base of the used length) when both used and capacity
  // are below n.
  void reserveFor(uint32_t n);
  void setText(const char *src, uint32_t n);

  static const char emptyText[1];

  char *data = nullptr;
  IMemAlloc *alloc;
  uint32_t used = 0;
  uint32_t cap = 0;
};

// The text before the last '?' of s (formatted into out, or into one function-wide string
// when out is null: single-threaded use only); s itself when it has no '?'.
const char *str_before_last_qmark(const char *s, DynString *out = nullptr);
