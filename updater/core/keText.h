// Everyday text work of the updater library: prefix tests, splitting and joining,
// trimming, replacing, hexadecimal and SHA-1 texts, readable sizes and durations, small
// line formats, command-line quoting and UTF-8 <-> UCS-2LE conversion. Nothing here
// logs or throws; bad input gives an empty text, 0 or false.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Prefix tests. ke_starts_with: false when either is null; an empty prefix gives true.
// ke_bytes_start_with: false for a null prefix and for an empty range.
bool ke_starts_with(const char *text, const char *prefix);
bool ke_bytes_start_with(const uint8_t *data, size_t size, const char *prefix);

// Splitting: a leading separator gives a leading empty field, two in a row an empty
// field between them, a trailing one no trailing field; empty input gives nothing.
// The text separators must not be empty.
std::vector<std::string> ke_split(const std::string &text, char separator);
std::vector<std::string> ke_split_view(std::string_view text, char separator);
std::set<std::string> ke_split_to_set(const std::string &text, char separator);
std::vector<std::string> ke_split_text(const std::string &text, const std::string &separator);
std::set<std::string> ke_split_text_to_set(const std::string &text, const std::string &separator);

// Joining: the separator goes before an element only when the output so far is not
// empty. The vector forms start at `first` and take `count` elements (-1: all the rest).
std::string ke_join(const std::vector<std::string> &elements, char separator, size_t first = 0, int64_t count = -1);
std::string ke_join(const std::vector<std::string> &elements, const std::string &separator, size_t first = 0, int64_t count = -1);
std::string ke_join(const std::list<std::string> &elements, char separator);
std::string ke_join(const std::list<std::string> &elements, const std::string &separator);
std::string ke_join(const std::set<std::string> &elements, char separator);
std::string ke_join(const std::set<std::string> &elements, const std::string &separator);

// Removes space, TAB, LF and CR from the front, and those and NUL from the back.
std::string ke_trim(std::string_view text);

// Replace-all without overlaps; replaced text is never searched again. `find` must not
// be empty.
std::string ke_replace(const std::string &text, const std::string &find, const std::string &replacement);
std::string ke_replace(const std::string &text, char find, const std::string &replacement);
std::string ke_replace_char(const std::string &text, char from, char to);
std::u16string ke_replace(const std::u16string &text, const std::u16string &find, const std::u16string &replacement);
std::u16string ke_replace(const std::u16string &text, char16_t find, const std::u16string &replacement);
std::u16string ke_replace_char(const std::u16string &text, char16_t from, char16_t to);

// Lower-case hexadecimal, high half of each byte first.
std::string ke_to_hex(const void *data, size_t size);
// `digest` becomes the 20 bytes of the SHA-1 digest.
void ke_sha1(const void *data, size_t size, std::vector<uint8_t> &digest);
std::string ke_sha1_hex(const void *data, size_t size);

// "%.1f" and the largest unit of which the count is more than half, else "%lld" and unit0.
std::string ke_size_text(int64_t count, const char *unit30, const char *unit20, const char *unit10, const char *unit0);
// "1M2D3H", "1D2H3m", "1H2m3s", "1m2s", "5s" (a month is 30 days).
std::string ke_duration_text(uint32_t seconds);
// The same from milliseconds, with fractions of seconds below one hour.
std::string ke_duration_text_ms(uint32_t milliseconds);
// Sums of numbers with units d, h, m, s ("1h30m"); 0 for anything else.
uint32_t ke_parse_duration(const std::string &text);
// The same with units d, h, m, s and ms, in milliseconds.
uint32_t ke_parse_duration_ms(const std::string &text);

// "key=value" lines (LF-terminated, one trailing CR dropped from values).
std::map<std::string, std::string> ke_parse_key_values(const uint8_t *data, size_t size);
// Rows ending at LF, fields at ";" or LF.
std::vector<std::vector<std::string>> ke_parse_table(const uint8_t *data, size_t size);
// Stores values under "name[0]", "name[1]" ... up to the first null; true when all
// `count` were stored.
bool ke_put_array(std::map<std::string, std::string> &map, const char *name, const char *const *values, uint32_t count);

// An argument quoted with ' when it holds a space; empty for null or empty.
std::string ke_quote_arg(const char *arg);
// Arguments from `first` to count-1, each quoted as ke_quote_arg, space-separated;
// empty ones are skipped.
std::string ke_join_args(const char *const *args, int count, int first);

// The number of UTF-8 characters, stepping by the length each lead byte announces.
size_t ke_utf8_length(const std::string &text);

// UCS-2LE (one 16-bit unit per character, no surrogate pairs) <-> UTF-8. All or
// nothing: one invalid sequence or a character beyond U+FFFF gives an empty result.
std::string ke_ucs2_to_utf8(const std::u16string &text);
void ke_ucs2_to_utf8_into(const std::u16string &text, std::string &out);
std::string ke_ucs2_range_to_utf8(const char16_t *first, const char16_t *last);
std::u16string ke_utf8_to_ucs2(const std::string &text);
void ke_utf8_to_ucs2_into(const std::string &text, std::u16string &out);
