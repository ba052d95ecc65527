// The desktop workspace: open URLs and folders with the user's applications and
// start programs. Every call hands an argument vector to the new process; no text
// is ever read by a shell. Results: 0 when the process was started, else an errno value.
#pragma once

// Opens a URL (or a file) with the desktop's opener. A text starting with '-' is
// refused (EINVAL): the opener would read it as an option.
int workspace_open_url(const char *url);
// Shows a folder in the desktop's file browser.
int workspace_open_folder(const char *path);
// Starts `program` (a path; no search in PATH) with `argc` arguments after its name.
int workspace_launch_program(const char *program, const char *const *args, int argc);

// The opener program, "xdg-open" by default (searched in PATH); null restores it.
void workspace_set_opener(const char *program);
