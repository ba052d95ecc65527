// The engine's printf over typed arguments: each conversion is checked against the
// argument actually passed, missing arguments show as "~(directive)~", and the engine's
// value types render themselves ('%@' and '%~p3' style directives).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "prog/engine/coreUtil/safeFmtArg.h"

// Length of the text the format would produce, terminator excluded. count 0: the
// format's own length (no directive is read).
uint32_t safe_fmt_length(const char *format, const SafeFmtArg *args, int count);

// Formats into buf (size bytes) and returns the characters stored before the NUL, at most
// size - 1; 0 and nothing written when size < 1. count 0 copies the format as plain text.
int safe_snprintf(char *buf, int size, const char *format, const SafeFmtArg *args, int count);

// Writes to the stream; returns the sum of the counts the stream writes report.
int safe_fprintf(FILE *stream, const char *format, const SafeFmtArg *args, int count);

// A negative count means `args` is the address of a va_list object, written
// `(const SafeFmtArg *)&ap` where ap is a local va_list (va_copy a va_list parameter into
// a local first: the address of a parameter has another type on some ABIs). The list is
// copied, never consumed. Otherwise these are safe_snprintf and safe_fprintf.
int safe_vsnprintf(char *buf, int size, const char *format, const SafeFmtArg *args, int count);
int safe_vfprintf(FILE *stream, const char *format, const SafeFmtArg *args, int count);
