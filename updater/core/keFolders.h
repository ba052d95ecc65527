// The process's standard folders (current, executable, home, temporary) and fresh
// file names in them.
#pragma once

#include <string>

#include "updater/core/kePath.h"

// getcwd as a path; "." when it fails.
KePath ke_current_dir();
bool ke_set_current_dir(const KePath &path);
// The running program's file (from /proc/self/exe), read once; empty when unknown.
KePath ke_executable_path();
KePath ke_executable_dir();
// The real user's home folder from the user database; empty when it has no entry.
KePath ke_home_dir();
// The home folder's text as the user database gives it (no normalisation).
std::string ke_home_dir_text();
// TMPDIR, or "/var/tmp/", normalised (no trailing "/").
KePath ke_temp_dir();
KePath ke_temp_path(const std::string &name);
// Eight random letters in the temporary folder that no file has yet. The name is
// predictable: create files that matter with KeTempHolder instead.
KePath ke_temp_file_name();
// The text plus ".<random number>" naming no existing file; empty (and one log line)
// when every try found a file.
KePath ke_unique_name(const std::string &text);
