// A modal message box with standard button sets, callable from any thread: the box
// is shown on the main thread and the calling thread waits for the user's answer.
#pragma once

// Button sets, in the low 4 bits of the style flags (other bits are ignored here).
enum
{
  GUI_MB_OK = 0,
  GUI_MB_OK_CANCEL = 1,
  GUI_MB_YES_NO = 2,
  GUI_MB_RETRY_CANCEL = 3,
  GUI_MB_ABORT_RETRY_IGNORE = 4,
  GUI_MB_YES_NO_CANCEL = 5,
  GUI_MB_CANCEL_TRY_CONTINUE = 6,
  GUI_MB_BUTTON_SET_MASK = 0xF,
};

// Answers: the pressed button, or a failure.
enum
{
  GUI_MB_FAIL = -1,
  GUI_MB_BUTTON_1 = 1,
  GUI_MB_BUTTON_2 = 2,
  GUI_MB_BUTTON_3 = 3,
};

inline constexpr int MESSAGE_BOX_MAX_BUTTONS = 3;

// The titles of the style's buttons in order (a style above 6 shows "OK");
// answers their number.
int message_box_buttons(int flags, const char *titles[MESSAGE_BOX_MAX_BUTTONS]);

// Shows `text` under `caption` with the style's buttons and answers 1 to 3 for the
// button pressed, GUI_MB_FAIL when text or caption is null. Any thread.
int message_box(const char *text, const char *caption, int flags);
int mac_message_box_internal(const char *text, const char *caption, int flags);
// The box itself; main thread only.
int run_modal_alert(const char *text, const char *caption, int flags);

// Called on the main thread right before a modal box opens and after it closes,
// so the host can keep its watchdog from firing while the user reads. Null
// functions are skipped.
using modal_box_hook_t = void (*)();
void set_modal_box_hooks(modal_box_hook_t on_open, modal_box_hook_t on_close);
