// Letter case through one pair of 256-byte tables, so every case-insensitive
// comparison in the engine folds the same way, and in-place file path clean-up.
#pragma once

#include <stddef.h>

#include <array>

// Only ASCII letters change case; bytes from 128 on (UTF-8 sequences) map to themselves.
// The tables hold the "C" locale's mapping from the start and are rebuilt by
// init_case_tables from the C library's current locale.
extern std::array<unsigned char, 256> upper_case_table;
extern std::array<unsigned char, 256> lower_case_table;

// Capacity of the path buffers file_paths_equal simplifies in (515 characters and a NUL).
inline constexpr int FILE_PATH_BUF_SIZE = 516;

void init_case_tables();

// The table entry as a signed 8-bit value widened to int: bytes from 128 on come back negative.
inline int to_upper_char(unsigned char c)
{
  return (signed char)upper_case_table[c];
}
inline int to_lower_char(unsigned char c)
{
  return (signed char)lower_case_table[c];
}

// Change every byte of the NUL-terminated text through the table; null does nothing. Return the text.
char *str_upper_inplace(char *s);
char *str_lower_inplace(char *s);

// Case-insensitive comparisons folding to upper case: the difference of the first two folded
// bytes that differ (as unsigned bytes), 0 when equal. 'a' therefore sorts before '_'.
// A null text compares as the empty text.
int str_icmp(const char *a, const char *b);
// At most n bytes, stopping also at the end of either text; 0 when n <= 0.
int str_nicmp(const char *a, const char *b, ptrdiff_t n);
// Exactly n bytes, NULs included; 0 when n <= 0.
int mem_icmp(const void *a, const void *b, ptrdiff_t n);

// The first place where pattern occurs in text ignoring case, or null. A null text or
// pattern, or an empty pattern, gives the text itself.
const char *str_istr(const char *text, const char *pattern);
inline char *str_istr(char *text, const char *pattern)
{
  return const_cast<char *>(str_istr((const char *)text, pattern));
}

// Normalises a path in place: blanks and paired double quotes around it, back slashes,
// doubled slashes, "." and ".." segments. A scheme prefix ("vfs://") and a mount prefix
// ("%mnt/") are kept as they are. Null does nothing.
void simplify_file_path(char *path);

// Appends '/' when the path is not empty and does not end in '/' or '\'; the caller
// provides room for one more character. Null does nothing.
void path_append_slash(char *path);

// Whether two paths name the same file once simplified (compared ignoring case).
// Both null: true; only one null: false. Longer paths are cut to 515 characters first.
bool file_paths_equal(const char *a, const char *b);
