// A small regular-expression engine over bytes for the string library's "regexp"
// class. Patterns compile once into a node array; matching walks the nodes over a
// zero-terminated text, and a repetition stops as soon as what follows it can match
// and never gives repetitions back (only an alternation retries). Its syntax is its
// own: neither PCRE nor POSIX. Every block comes from the compiling VM's heap.
#pragma once

#include <stdint.h>

struct VmHeap;
struct Rex;

// The span a capturing group recorded: start is null when it recorded nothing.
struct RexMatch
{
  const char *begin;
  int64_t len;
};

// How deep groups may nest in a pattern, and how deep one match may recurse (long
// alternations and chains of repetitions recurse once per member).
inline constexpr int REX_MAX_NESTING = 1000;
inline constexpr int REX_MAX_MATCH_DEPTH = 5000;

// The compiled expression, or null with *error set to a static message.
Rex *svmstd_rex_compile(VmHeap *heap, const char *pattern, const char **error);
void svmstd_rex_free(Rex *exp);
// True when the whole zero-terminated text matches.
bool svmstd_rex_match(Rex *exp, const char *text);
// The first match inside the zero-terminated text.
bool svmstd_rex_search(Rex *exp, const char *text, const char **outBegin, const char **outEnd);
// The first match starting in [begin, end); the empty position at end is never tried.
bool svmstd_rex_search_range(Rex *exp, const char *begin, const char *end, const char **outBegin, const char **outEnd);
int64_t svmstd_rex_get_subexp_count(Rex *exp);
bool svmstd_rex_get_subexp(Rex *exp, int64_t n, RexMatch *out);

// True when the latest match gave up at REX_MAX_MATCH_DEPTH (its result is "no match").
bool svmstd_rex_depth_exceeded(const Rex *exp);
// Forgets every group's record, so that a new text is not read through spans that
// point into an earlier one.
void svmstd_rex_clear_subexps(Rex *exp);
