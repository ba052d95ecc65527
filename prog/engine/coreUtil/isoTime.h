// ISO-8601 date and time text to and from milliseconds since 1970-01-01T00:00:00 UTC
// (leap seconds not counted).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Parses strict ISO-8601 text of exactly `length` bytes: a date in basic or extended
// form, optionally 'T' and a time with optional fraction and zone. Returns 0 on any
// error; since 0 is also the value of the epoch itself, a caller that must tell the
// two apart passes `ok`, which is set to whether the text parsed.
int64_t iso8601_parse_msec_len(const char *text, int64_t length, bool *ok = nullptr);

// iso8601_parse_msec_len over a NUL-terminated text.
int64_t iso8601_parse_msec(const char *text, bool *ok = nullptr);

// Writes the UTC text ("YYYY-MM-DDThh:mm:ss[.mmm]Z"), cut to `size` with a NUL as by
// snprintf. Values of 0 or less write the epoch.
void iso8601_format_msec(int64_t msec, char *buf, size_t size);
