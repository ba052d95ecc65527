// Handing a URL, a folder or a program to the desktop: "open" a URL, "explore" a
// folder, "start" a program with one argument.
#pragma once

#include <wchar.h>

// op "open" (or null): opens `file` as a URL; "explore": opens `dir` in the file
// browser; "start": runs the program `file` with `params` as its one argument
// (none when null). Texts never pass through a shell. `force_sync` and `show_mode`
// have no meaning here. Failures are logged.
void shell_execute(const char *op, const char *file, const char *params = nullptr, const char *dir = nullptr,
                   bool force_sync = false, int show_mode = 0);
// The same for wide texts.
void shell_execute_w(const wchar_t *op, const wchar_t *file, const wchar_t *params = nullptr, const wchar_t *dir = nullptr,
                     bool force_sync = false, int show_mode = 0);
