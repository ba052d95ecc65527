// The language bits: the feature switches that source directives set and clear, kept
// per function by the compiler and as the machine's defaults by the VM. One home for
// both sides, so a bit keeps one name wherever it is tested.
#pragma once

#include <stdint.h>

enum LanguageBits : uint64_t
{
  LANG_FORBID_ROOT_TABLE = 0x1,
  LANG_FORBID_DELETE_OP = 0x4,
  LANG_FORBID_CLONE_OP = 0x8,
  LANG_FORBID_SWITCH_STMT = 0x10,
  LANG_DISABLE_OPTIMIZER = 0x200,
  // Set: a global constant declared twice is an error; clear: the later value wins.
  LANG_FORBID_GLOBAL_CONST_REDECLARE = 0x400,
  LANG_FORBID_IMPLICIT_DEF_DELEGATE = 0x800,
  LANG_ALLOW_AUTO_FREEZE = 0x1000,
  LANG_ALLOW_COMPILER_INTERNALS = 0x2000,
};
