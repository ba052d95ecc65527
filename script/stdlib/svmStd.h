// The registration calls of the standard script libraries. Each fills the table on the
// stack top with its functions (and classes and constants) and returns 0; the module
// manager hands each one a fresh table and publishes it as the module.
#pragma once

#include <stdint.h>

class SDVM;

// "string": the regexp class, format and printf, and the shared string functions.
int64_t svmstd_register_string(SDVM *vm);
// "math": single-precision functions, the random generator, min/max/clamp, constants
// and value hashing.
int64_t svmstd_register_math(SDVM *vm);
// "system": environment variables, shell commands, removing and renaming files.
int64_t svmstd_register_system(SDVM *vm);
// "datetime": processor time, calendar time and its broken-down form.
int64_t svmstd_register_datetime(SDVM *vm);
// "debug": hooks, stack and locals, the watchdog, signatures, docstrings, collection
// and build information; also installs the default watchdog hook when none is set.
int64_t svmstd_register_debug(SDVM *vm);

// Formats with the format string at stack index `index` and the arguments after it.
// 0 with the zero-terminated text in the VM's scratch buffer and its byte length; -1
// with the VM's last error set.
int64_t svmstd_format(SDVM *vm, int64_t index, int64_t *outLength, char **outText);
// Pushes a string formatted by the platform's printf rules (null when formatting fails).
void svmstd_push_string_fmt(SDVM *vm, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Stores the command-line arguments as the array "__argv" of the root table.
void svmstd_set_argv(SDVM *vm, int64_t argc, const char *const *argv);

// The default watchdog hook: true while the script is within its time limit.
bool svmstd_watchdog_hook(SDVM *vm, bool kick);
