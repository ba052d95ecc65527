// The "string" library: the "regexp" class over the byte regular-expression engine,
// the printf-style formatter behind format and printf, and the string functions shared
// with the string type. svmstd_register_string (svmStd.h) binds them.
#pragma once

#include <stdint.h>

// Longest text between "%" and the conversion letter that format accepts.
inline constexpr int SVMSTD_FORMAT_SPEC_LIMIT = 20;
