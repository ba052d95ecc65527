/*
 * Registers a fixed list of named integers in a script machine's constants table.
 * putLauncherConstants walks the static array once and leaves the machine's stack as it found it.
 */
#include "launcher/host/script/launcherConstants.h"

#include <stdint.h>

#include "script/vm/svmApi.h"

namespace
{
struct ScriptConstant
{
  const char *name;
  int32_t value;
};
// Values are written out, so an entry's position carries no meaning: KE2_ERROR_KEP is 4 although
// it follows 8. Scripts cannot tell the three window modes apart, as all are 0.
const ScriptConstant SCRIPT_CONSTANTS[] = {
    {"SW_SHOWNORMAL", 0},
    {"SW_SHOWMAXIMIZED", 0},
    {"SW_SHOWMINIMIZED", 0},
    {"platformWindows", 0},
    {"platformMac", 1},
    {"platformLinux", 0},
    {"MOUNT_FAIL", 0},
    {"MOUNT_LOCAL", 1},
    {"MOUNT_UPDATE", 2},
    {"KE2_STATE_UNKNOWN", 0},
    {"KE2_STATE_CHECKING", 1},
    {"KE2_STATE_PREPARING", 2},
    {"KE2_STATE_COPYING", 3},
    {"KE2_STATE_DOWNLOADING", 4},
    {"KE2_STATE_DONE", 5},
    {"KE2_STATE_SEEDING", 6},
    {"KE2_STATE_DOWNLOADING_KEP", 7},
    {"KE2_STATE_PATCH_PREPARING", 8},
    {"KE2_STATE_PATCH_GAMERES", 9},
    {"KE2_STATE_PATCH_TEX", 10},
    {"KE2_STATE_PATCH_FINISHING", 11},
    {"KE2_ERROR_UNKNOWN", 0},
    {"KE2_ERROR_ACCESS_RIGHTS", 1},
    {"KE2_ERROR_SPACE", 2},
    {"KE2_ERROR_DISK", 5},
    {"KE2_ERROR_UNPACKING_ARCHIVE", 6},
    {"KE2_ERROR_FILE_LOCKED", 7},
    {"KE2_ERROR_NETWORK", 8},
    {"KE2_ERROR_KEP", 4},
    {"KE2_ERROR_KEP_ACCESS", 9},
    {"KE2_ERROR_NO_KEP_DOWNLOADED", 10},
};
} // namespace

bool putLauncherConstants(SDVM *vm)
{
  const int64_t top = svm_get_top(vm);
  svm_push_const_table(vm);
  bool ok = true;
  for (const ScriptConstant &c : SCRIPT_CONSTANTS)
  {
    svm_push_string(vm, c.name, -1);
    svm_push_int(vm, c.value);
    // The table lies at -3, below the name and the value. The call stands before "&& ok" so that
    // one failure does not keep later constants from being tried.
    ok = svm_create_slot(vm, -3, false) == 0 && ok;
  }
  // Drops the table and anything a failed slot left behind.
  svm_set_top(vm, top);
  return ok;
}
