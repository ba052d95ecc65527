// The keyboard of the display in the project's own key codes: which code, special
// character and modifier bit an X key symbol stands for. Ctrl stands for Command (the
// menu's key equivalents), Alt for Option and the Super key for Control.
#pragma once

#include <stdint.h>

struct AppKey
{
  uint16_t code = 0;
  // The character of a key that types none of its own (function keys, arrows, Return);
  // 0: the characters come from the keyboard layout.
  char32_t character = 0;
  // For a modifier key, its own device-dependent bit (a flags-changed event); else 0.
  uint32_t modifierBit = 0;
  // For a modifier key, the device-independent bit it holds (APP_MOD_...).
  uint32_t modifierFlag = 0;
};

// False for a key symbol the project has no code for.
bool app_key_for_keysym(uint32_t keysym, AppKey &out);
// The device-independent modifier bits of an X modifier state (ShiftMask, ControlMask,
// Mod1Mask, Mod4Mask, LockMask).
uint32_t app_modifiers_for_x_state(unsigned state);
