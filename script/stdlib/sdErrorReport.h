// How a Marlet VM reports errors to its host: the call-stack report with the locals of
// the innermost ten call levels, compile errors, the default handlers that print both,
// and the one way natives raise printf-formatted errors. Everything is printed through
// the VM's error print function; without one nothing is printed.
#pragma once

#include "script/vm/svmApi.h"

void svmstd_print_call_stack(SDVM *vm);
// 0 with the report pushed as a string; -1 with "Cannot allocate memory".
int64_t svmstd_format_call_stack(SDVM *vm);
// The compile-error handler: message, "source:line:column" and the extra text.
void svmstd_print_compile_error(SDVM *vm, int severity, const char *message, const char *sourceName, int64_t line,
                                int64_t column, const char *extra);
void svmstd_set_default_error_handlers(SDVM *vm);
// Raises the formatted text as the VM's error; returns -1 for the native to return.
int64_t svmstd_raise_error_fmt(SDVM *vm, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Whether a local or key of that name holds a credential whose text the report hides.
bool svmstd_is_secret_name(const char *name);
