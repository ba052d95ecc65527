// Byte-wise, case-sensitive wildcard matching for file names: '*' matches any run of
// characters (also none), '?' exactly one, every other character itself ('[' and '/' too).
#pragma once

bool wildcard_match(const char *pattern, const char *text);
