// The display's keys in the project's key codes: letters, digits, the keys with
// characters of their own, and the modifier keys with their bits.
#include "platform/appShell/appKeys.h"

#include <X11/X.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "platform/appShell/appShell.h"

namespace
{
// Looks up each key symbol of a table and compares the code, the character and the device bit;
// modifierFlag is not compared.
TEST(DisplayKeys, MapKeySymbolsToTheProjectsCodes)
{
  struct Case
  {
    uint32_t keysym;
    uint16_t code;
    char32_t character;
    uint32_t modifierBit;
  };
  // Case makes no difference to the code: XK_q and XK_Q both give 12. XK_a has code 0, so a zero
  // code does not mean an unknown key; only the return value tells.
  const Case cases[] = {
      {XK_q, 12, 0, 0},
      {XK_Q, 12, 0, 0},
      {XK_a, 0, 0, 0},
      {XK_h, 4, 0, 0},
      {XK_m, 46, 0, 0},
      {XK_o, 31, 0, 0},
      {XK_z, 6, 0, 0},
      {XK_0, 29, 0, 0},
      {XK_5, 23, 0, 0},
      {XK_F5, 96, 0xF708, 0},
      {XK_F1, 122, 0xF704, 0},
      {XK_Return, 36, U'\r', 0},
      {XK_Escape, 53, 0x1b, 0},
      {XK_BackSpace, 51, 0x7f, 0},
      {XK_Up, 126, 0xF700, 0},
      {XK_Control_R, 54, 0, 0x10},
      {XK_Control_L, 55, 0, 0x8},
      {XK_Shift_L, 56, 0, 0x2},
      {XK_Caps_Lock, 57, 0, 0x10000},
      {XK_Alt_L, 58, 0, 0x20},
      {XK_Super_L, 59, 0, 0x1},
      {XK_Shift_R, 60, 0, 0x4},
      {XK_Alt_R, 61, 0, 0x40},
      {XK_Super_R, 62, 0, 0x2000},
      {XK_ISO_Level3_Shift, 63, 0, 0x800000},
  };
  for (const Case &c : cases)
  {
    AppKey key;
    // A symbol without a code ends the test here, since the key would hold nothing worth
    // comparing.
    ASSERT_TRUE(app_key_for_keysym(c.keysym, key)) << std::hex << c.keysym;
    EXPECT_EQ(key.code, c.code) << std::hex << c.keysym;
    EXPECT_EQ(key.character, c.character) << std::hex << c.keysym;
    EXPECT_EQ(key.modifierBit, c.modifierBit) << std::hex << c.keysym;
  }
  // Both must be refused: Print has no code here, and 0 is X's NoSymbol.
  AppKey key;
  EXPECT_FALSE(app_key_for_keysym(XK_Print, key));
  EXPECT_FALSE(app_key_for_keysym(0, key));
}

TEST(DisplayKeys, CtrlStandsForCommand)
{
  EXPECT_EQ(app_modifiers_for_x_state(ControlMask), APP_MOD_COMMAND);
  // Held modifiers are translated bit by bit and joined, so Shift with Alt gives both flags.
  EXPECT_EQ(app_modifiers_for_x_state(ShiftMask | Mod1Mask), APP_MOD_SHIFT | APP_MOD_OPTION);
  EXPECT_EQ(app_modifiers_for_x_state(Mod4Mask), APP_MOD_CONTROL);
  EXPECT_EQ(app_modifiers_for_x_state(Button1Mask | Mod2Mask), 0u) << "buttons and Num Lock are no modifiers";
}
} // namespace
