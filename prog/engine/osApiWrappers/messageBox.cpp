/*
 * Picks button titles from the style flags, shows the alert on the main thread and maps the
 * pressed index to an answer code. A caller on the main thread runs the box directly; one on
 * another thread queues a delayed action that writes into its stack frame, and waits for it. The
 * choice rests on main_thread_flag, so mark_main_thread has to run before the first box.
 */
#include "prog/engine/osApiWrappers/messageBox.h"

#include "platform/alert/alertSheet.h"
#include "platform/alert/modalAlert.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/mainThread.h"

#include <atomic>

namespace
{
// The row index is the button-set value, so the rows must stay in the order of the GUI_MB_
// constants.
const char *const STYLE_BUTTONS[][MESSAGE_BOX_MAX_BUTTONS] = {
    {"OK", nullptr, nullptr},      // GUI_MB_OK
    {"OK", "Cancel", nullptr},     // GUI_MB_OK_CANCEL
    {"Yes", "No", nullptr},        // GUI_MB_YES_NO
    {"Retry", "Cancel", nullptr},  // GUI_MB_RETRY_CANCEL
    {"Abort", "Retry", "Ignore"},  // GUI_MB_ABORT_RETRY_IGNORE
    {"Yes", "No", "Cancel"},       // GUI_MB_YES_NO_CANCEL
    {"Cancel", "Try", "Continue"}, // GUI_MB_CANCEL_TRY_CONTINUE
};
constexpr int STYLE_COUNT = int(sizeof(STYLE_BUTTONS) / sizeof(STYLE_BUTTONS[0]));
// Return presses the first button, "d" the second, Escape the third.
const char *const KEY_EQUIVALENTS[MESSAGE_BOX_MAX_BUTTONS] = {"\r", "d", "\x1b"};

std::atomic<modal_box_hook_t> open_hook{nullptr};
std::atomic<modal_box_hook_t> close_hook{nullptr};

void forward_alert_line(const char *line)
{
  // The line is passed as an argument, not as the format, so a percent sign in a box's text prints
  // as it is.
  logdbg("%s", line);
}

// The static's initialiser runs on the first call only. run_modal_alert calls this for that effect
// and drops the result.
IModalAlert &alert_backend()
{
  // The headless alert's box lines belong in the engine's log.
  static const bool sink_set = (headless_modal_alert().setLineSink(forward_alert_line), true);
  (void)sink_set;
  return modal_alert();
}

void call_hook(const std::atomic<modal_box_hook_t> &hook)
{
  // One load serves both the test and the call, so a concurrent set_modal_box_hooks cannot make
  // the pointer null in between.
  if (const modal_box_hook_t fn = hook.load())
    fn();
}
} // namespace

int message_box_buttons(int flags, const char *titles[MESSAGE_BOX_MAX_BUTTONS])
{
  // The mask leaves 0 to 15, so only the upper end needs a check: flags 0x109 give 9, which falls
  // back to GUI_MB_OK.
  int style = flags & GUI_MB_BUTTON_SET_MASK;
  if (style >= STYLE_COUNT)
    style = GUI_MB_OK;
  int count = 0;
  for (int i = 0; i < MESSAGE_BOX_MAX_BUTTONS; i++)
  {
    titles[i] = STYLE_BUTTONS[style][i];
    if (titles[i])
      count++;
  }
  return count;
}

int message_box(const char *text, const char *caption, int flags)
{
  return mac_message_box_internal(text, caption, flags);
}

int mac_message_box_internal(const char *text, const char *caption, int flags)
{
  static const char *const FN = "mac_message_box_internal";
  logdbg("%s(%s, %s, %d)", FN, text, caption, flags);
  if (!text || !caption)
  {
    logdbg("%s no text or caption", FN);
    return GUI_MB_FAIL;
  }
  if (*main_thread_flag())
    return run_modal_alert(text, caption, flags);

  logdbg("trying to show messahe box on main thread");
  // The action holds a reference to this local and the caller's bare text pointers, so this frame
  // must not return before the action has run.
  int answer = GUI_MB_FAIL;
  execute_delayed_action_on_main_thread(
      make_delayed_action([&answer, text, caption, flags] { answer = run_modal_alert(text, caption, flags); }), true);
  return answer;
}

int run_modal_alert(const char *text, const char *caption, int flags)
{
  if (!*main_thread_flag())
  {
    logerr("run_modal_alert called off the main thread");
    return GUI_MB_FAIL;
  }
  if (!text || !caption)
    return GUI_MB_FAIL;

  ModalAlertRequest request;
  request.messageText = caption;
  request.informativeText = text;
  request.critical = true;
  request.buttonCount = message_box_buttons(flags, request.buttons);
  for (int i = 0; i < request.buttonCount; i++)
    request.keyEquivalents[i] = KEY_EQUIVALENTS[i];

  call_hook(open_hook);
  // As a sheet of the main window when there is one, the caller waiting for it.
  alert_backend();
  const int pressed = run_alert_sheet(request);
  call_hook(close_hook);

  // The pressed index counts from 0 and the answers from 1.
  if (pressed == 0)
    return GUI_MB_BUTTON_1;
  return pressed == 1 ? GUI_MB_BUTTON_2 : GUI_MB_BUTTON_3;
}

void set_modal_box_hooks(modal_box_hook_t on_open, modal_box_hook_t on_close)
{
  open_hook.store(on_open);
  close_hook.store(on_close);
}
