// The desktop workspace: open URLs and folders with the user's applications and
// start programs. Every call hands an argument vector to the new process; no text
// is ever read by a shell. Results: 0 when the process was started, else an errno value.
#pragma once

#include <string>
#include <vector>

// Opens a URL (or a file) with the desktop's opener. A text starting with '-' is
// refused (EINVAL): the opener would read it as an option.
int workspace_open_url(const char *url);
// Shows a folder in the desktop's file browser.
int workspace_open_folder(const char *path);
// Starts `program` (a path; no search in PATH) with `argc` arguments after its name.
int workspace_launch_program(const char *program, const char *const *args, int argc);

// Starts `program` (a path; no search in PATH) with the whole argument vector `argv`
// (argv[0] included) and the environment of this process plus `extraEnv` entries
// ("NAME=value", replacing a variable of that name). The child's id goes to *pid when
// given; a waiter collects its exit status. 0 or the errno value of the failed start
// (an executable that cannot be run is such a failure, not a started child).
int workspace_spawn(const char *program, const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {},
                    int *pid = nullptr);

// Opens an application bundle (X.app): runs its Contents/MacOS/<CFBundleExecutable>
// with these arguments. With newInstance false a running instance would be brought
// forward instead; this machine keeps no record of running bundles, so every open
// starts one. 0 or an errno value (ENOENT for a folder that is no bundle or has no
// executable named in its Info.plist).
int workspace_open_application(const char *bundlePath, const std::vector<std::string> &args, bool newInstance,
                               const std::vector<std::string> &extraEnv = {}, int *pid = nullptr);

// The opener program, "xdg-open" by default (searched in PATH); null restores it.
void workspace_set_opener(const char *program);
