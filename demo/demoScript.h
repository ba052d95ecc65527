// What the script demo steps share: a VM whose prints go to standard output, a source
// compiled against the root table and called, and a script file run as the main module.
#pragma once

#include "script/stdlib/sdModules.h"

#include <functional>
#include <string>

// Writes `text` to `path`; false when the file cannot be written in full.
bool demo_write_text(const std::string &path, const char *text);

// A VM whose print and error-print functions write to standard output.
SDVM *demo_script_vm();

// Compiles `source` as `name` with the root table as its environment and calls it; what it
// returned is left on the top when both succeed. raiseError lets the VM's error handlers
// report a failure of either.
bool demo_run_source(SDVM *vm, const char *source, const char *name, bool raiseError);

// Writes `text` to `path` and runs it as the module "__main__" in a fresh demo VM with the
// default error handlers, after `bind` has set up its module manager; `check` judges what
// the script returned. Says on standard output when the file cannot be written or the
// script fails, then "ok" or "FAILED".
bool demo_run_main_script(const std::string &path, const char *text, const std::function<void(SdModules &)> &bind,
                          const std::function<bool(const Sdbind::Object &)> &check);
