// The page's one application-wide event handler: mouse and behavior events of the
// page become event-bus events or root-function calls named by element attributes
// ("onClick"/"onClickEvent" and the like), plus the button-click focus rule.
#pragma once

#include "platform/sciter/sciterSdk.h"

#include <string>

class AppEH : public sciter::event_handler
{
public:
  bool subscription(HELEMENT he, uint32_t &groups) override;
  bool handle_mouse(HELEMENT he, MOUSE_PARAMS &params) override { return onMouse(he, params); }
  bool handle_event(HELEMENT he, BEHAVIOR_EVENT_PARAMS &params) override { return onBehaviorEvent(he, params); }

  bool onMouse(HELEMENT he, const MOUSE_PARAMS &params);
  bool onBehaviorEvent(HELEMENT he, const BEHAVIOR_EVENT_PARAMS &params);
  // Reads the element's pair of handler attributes; an absent or empty one leaves its
  // output as it was.
  static void readHandlerNames(HELEMENT he, const char *functionAttr, const char *eventAttr, std::string &function,
                               std::string &event);
  static void focusWorkaround(HELEMENT he);
};

// The window's handler, one for the whole run.
extern AppEH appEventHandler;

// Focuses the page's focus input, creating it first (as the root's first child).
void takeInputFocus();
// Forgets the focus input (every page load: the element went with the old page).
void forgetInputFocus();
