/*
 * Translates X key symbols and modifier masks into the application shell's AppKey values and
 * flags. Letters and digits index compact tables and the other keys are searched for in KEYS. The
 * modifier rows of KEYS and app_modifiers_for_x_state must agree, so that pressing Ctrl and
 * holding it both mean APP_MOD_COMMAND.
 */
#include "platform/appShell/appKeys.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include "platform/appShell/appShell.h"

namespace
{
constexpr uint32_t CAPS_LOCK_FLAG = 0x10000;
constexpr uint32_t FUNCTION_FLAG = 0x800000;

struct KeyRow
{
  uint32_t keysym;
  AppKey key;
};

// Letters and digits take their unshifted symbol (the layout gives the characters).
constexpr uint16_t LETTER_CODES[26] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                       45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
// Indexed by the digit's value and not in rising order: 5 gives 23 and 6 gives 22.
constexpr uint16_t DIGIT_CODES[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};

// Each keysym has one row, so the order is free. Shift+Tab arrives as its own keysym, and
// therefore has a row with Tab's code but another character.
const KeyRow KEYS[] = {
    {XK_Return, {36, U'\r', 0, 0}},
    {XK_KP_Enter, {76, U'\x03', 0, 0}},
    {XK_Tab, {48, U'\t', 0, 0}},
    {XK_ISO_Left_Tab, {48, U'\x19', 0, 0}},
    {XK_space, {49, 0, 0, 0}},
    {XK_BackSpace, {51, U'\x7f', 0, 0}},
    {XK_Escape, {53, U'\x1b', 0, 0}},
    {XK_Delete, {117, 0xF728, 0, 0}},
    {XK_Home, {115, 0xF729, 0, 0}},
    {XK_End, {119, 0xF72B, 0, 0}},
    {XK_Page_Up, {116, 0xF72C, 0, 0}},
    {XK_Page_Down, {121, 0xF72D, 0, 0}},
    {XK_Left, {123, 0xF702, 0, 0}},
    {XK_Right, {124, 0xF703, 0, 0}},
    {XK_Down, {125, 0xF701, 0, 0}},
    {XK_Up, {126, 0xF700, 0, 0}},
    {XK_F1, {122, 0xF704, 0, 0}},
    {XK_F2, {120, 0xF705, 0, 0}},
    {XK_F3, {99, 0xF706, 0, 0}},
    {XK_F4, {118, 0xF707, 0, 0}},
    {XK_F5, {96, 0xF708, 0, 0}},
    {XK_F6, {97, 0xF709, 0, 0}},
    {XK_F7, {98, 0xF70A, 0, 0}},
    {XK_F8, {100, 0xF70B, 0, 0}},
    {XK_F9, {101, 0xF70C, 0, 0}},
    {XK_F10, {109, 0xF70D, 0, 0}},
    {XK_F11, {103, 0xF70E, 0, 0}},
    {XK_F12, {111, 0xF70F, 0, 0}},
    {XK_minus, {27, 0, 0, 0}},
    {XK_equal, {24, 0, 0, 0}},
    {XK_bracketleft, {33, 0, 0, 0}},
    {XK_bracketright, {30, 0, 0, 0}},
    {XK_backslash, {42, 0, 0, 0}},
    {XK_semicolon, {41, 0, 0, 0}},
    {XK_apostrophe, {39, 0, 0, 0}},
    {XK_grave, {50, 0, 0, 0}},
    {XK_comma, {43, 0, 0, 0}},
    {XK_period, {47, 0, 0, 0}},
    {XK_slash, {44, 0, 0, 0}},
    // Modifier keys: Ctrl is Command, Alt is Option, Super is Control.
    {XK_Control_R, {54, 0, 0x10, APP_MOD_COMMAND}},
    {XK_Control_L, {55, 0, 0x8, APP_MOD_COMMAND}},
    {XK_Shift_L, {56, 0, 0x2, APP_MOD_SHIFT}},
    {XK_Caps_Lock, {57, 0, CAPS_LOCK_FLAG, CAPS_LOCK_FLAG}},
    {XK_Alt_L, {58, 0, 0x20, APP_MOD_OPTION}},
    {XK_Super_L, {59, 0, 0x1, APP_MOD_CONTROL}},
    {XK_Shift_R, {60, 0, 0x4, APP_MOD_SHIFT}},
    {XK_Alt_R, {61, 0, 0x40, APP_MOD_OPTION}},
    {XK_Super_R, {62, 0, 0x2000, APP_MOD_CONTROL}},
    {XK_ISO_Level3_Shift, {63, 0, FUNCTION_FLAG, FUNCTION_FLAG}},
};
} // namespace

bool app_key_for_keysym(uint32_t keysym, AppKey &out)
{
  // Shift or Caps Lock must not change the key: XK_C becomes XK_c, index 2, code 8.
  if (keysym >= XK_A && keysym <= XK_Z)
    keysym += XK_a - XK_A;
  if (keysym >= XK_a && keysym <= XK_z)
  {
    out = AppKey{LETTER_CODES[keysym - XK_a], 0, 0, 0};
    return true;
  }
  if (keysym >= XK_0 && keysym <= XK_9)
  {
    out = AppKey{DIGIT_CODES[keysym - XK_0], 0, 0, 0};
    return true;
  }
  for (const KeyRow &row : KEYS)
    if (row.keysym == keysym)
    {
      out = row.key;
      return true;
    }
  // An unknown keysym leaves `out` untouched, so callers must check the result before reading it.
  return false;
}

// X reports the state from just before an event, so the press of a modifier key does not yet
// include its own bit. Control with Caps Lock gives APP_MOD_COMMAND | 0x10000; bits not tested
// here, such as Mod2Mask or the mouse buttons, are dropped.
uint32_t app_modifiers_for_x_state(unsigned state)
{
  uint32_t flags = 0;
  if (state & ShiftMask)
    flags |= APP_MOD_SHIFT;
  if (state & ControlMask)
    flags |= APP_MOD_COMMAND;
  if (state & Mod1Mask)
    flags |= APP_MOD_OPTION;
  if (state & Mod4Mask)
    flags |= APP_MOD_CONTROL;
  if (state & LockMask)
    flags |= CAPS_LOCK_FLAG;
  return flags;
}
