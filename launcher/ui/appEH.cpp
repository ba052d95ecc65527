/*
 * Turns mouse and control events of the page into work for scripts. Each handler reads a pair of
 * attributes from an element into a Names, then either sends the named event on the bus or calls
 * the named root function through uiHooks. onMouse and onBehaviorEvent differ when nobody listens
 * to the event: the first drops it, the second goes on to the function. Button clicks and state
 * changes also move the focus to a hidden-in-the-code helper input, shared through focusInput,
 * which has to be forgotten on every page load.
 */
#include "launcher/ui/appEH.h"

#include "launcher/ui/appWindow.h"
#include "launcher/ui/engineText.h"
#include "launcher/ui/sciterModule.h"
#include "launcher/ui/uiHooks.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/engine/log/log.h"

#include <strings.h>

AppEH appEventHandler;

namespace
{
constexpr const char *EVENT_SOURCE = "native";
constexpr uint32_t STATE_FOCUS = 0x8;
constexpr const char *FOCUS_INPUT_TAG = "input";

// Main thread only. An element of the current page, not held: the page keeps it, and
// the next page load forgets it.
HELEMENT focusInput = nullptr;

struct HandlerAttrs
{
  const char *function;
  const char *event;
};
constexpr HandlerAttrs MOUSE_ENTER_ATTRS{"onMouseEnter", "onMouseEnterEvent"};
constexpr HandlerAttrs MOUSE_LEAVE_ATTRS{"onMouseLeave", "onMouseLeaveEvent"};
constexpr HandlerAttrs MOUSE_MOVE_ATTRS{"onMouseMove", "onMouseMoveEvent"};
constexpr HandlerAttrs MOUSE_UP_ATTRS{"onMouseUp", "onMouseUpEvent"};
constexpr HandlerAttrs MOUSE_DOWN_ATTRS{"onMouseDown", "onMouseDownEvent"};
constexpr HandlerAttrs CLICK_ATTRS{"onClick", "onClickEvent"};
constexpr HandlerAttrs CHANGE_ATTRS{"onChange", "onChangeEvent"};

// The names collected for one event. read() overwrites a name only with a non-empty attribute, so
// an earlier value survives a read that finds nothing.
struct Names
{
  std::string function;
  std::string event;

  void read(HELEMENT he, const HandlerAttrs &attrs) { AppEH::readHandlerNames(he, attrs.function, attrs.event, function, event); }
  bool any() const { return !function.empty() || !event.empty(); }
};

// The engine hands the text to a callback, which copies it into the string passed as param. If the
// callback is not called, the tag stays empty.
std::string elementTag(HELEMENT he)
{
  std::string tag;
  SAPI().SciterGetElementType(
      he, [](const char *text, uint32_t length, void *param) { static_cast<std::string *>(param)->assign(text, length); }, &tag);
  return tag;
}

// Ignores case, and a null element matches no tag, so the result of parentOf can be passed in
// unchecked.
bool tagIs(HELEMENT he, const char *tag)
{
  return he && strcasecmp(elementTag(he).c_str(), tag) == 0;
}

HELEMENT parentOf(HELEMENT he)
{
  HELEMENT parent = nullptr;
  if (SAPI().SciterGetParentElement(he, &parent) != SCDOM_OK)
    return nullptr;
  return parent;
}

// With no hook set the call is only logged, and the handlers still report the event as handled.
void callFunction(const std::string &name)
{
  if (uiHooks().callScriptFunction)
    uiHooks().callScriptFunction(name.c_str(), nullptr, true);
  else
    logdbg("No script machine to call %s", name.c_str());
}
} // namespace

bool AppEH::subscription(HELEMENT, uint32_t &groups)
{
  groups = HANDLE_MOUSE | HANDLE_FOCUS | HANDLE_BEHAVIOR_EVENT;
  return true;
}

void AppEH::readHandlerNames(HELEMENT he, const char *functionAttr, const char *eventAttr, std::string &function,
                             std::string &event)
{
  auto read = [he](const char *attr, std::string &out)
  {
    std::u16string value;
    int r = SAPI().SciterGetAttributeByNameCB(
        he, attr,
        [](const char16_t *text, uint32_t length, void *param) { static_cast<std::u16string *>(param)->assign(text, length); },
        &value);
    if (r == SCDOM_OK && !value.empty())
      out = engineTextToUtf8(value);
  };
  read(functionAttr, function);
  read(eventAttr, event);
}

// The codes are compared whole: sinking and already-handled events carry flag bits
// and match none of them, so each event counts once, as it bubbles.
bool AppEH::onMouse(HELEMENT he, const MOUSE_PARAMS &params)
{
  Names names;
  switch (params.cmd)
  {
  case MOUSE_ENTER: names.read(he, MOUSE_ENTER_ATTRS); break;
  case MOUSE_LEAVE: names.read(he, MOUSE_LEAVE_ATTRS); break;
  case MOUSE_MOVE: names.read(he, MOUSE_MOVE_ATTRS); break;
  default: break;
  }
  // Compared for equality, not as a bit test: with a second button also held, no press, release or
  // click is read.
  if (params.button_state == MAIN_MOUSE_BUTTON)
  {
    // A click is looked up from the innermost target outwards, until an element names a function
    // or an event. In <div onClick="f"><p><b>, a click on the b reads b, p, then the div, and
    // calls f.
    if (params.cmd == MOUSE_UP)
      names.read(he, MOUSE_UP_ATTRS);
    else if (params.cmd == MOUSE_DOWN)
      names.read(he, MOUSE_DOWN_ATTRS);
    else if (params.cmd == MOUSE_CLICK)
      for (HELEMENT e = params.target; e && !names.any(); e = parentOf(e))
        names.read(e, CLICK_ATTRS);
  }
  if (!names.event.empty())
  {
    // An event nobody listens to is dropped: the function is not called instead.
    if (!sdeventbus::has_listeners(names.event.c_str(), EVENT_SOURCE))
      return false;
    sdeventbus::send_event_no_payload(names.event.c_str(), EVENT_SOURCE);
    return true;
  }
  if (names.function.empty())
    return false;
  callFunction(names.function);
  return true;
}

bool AppEH::onBehaviorEvent(HELEMENT he, const BEHAVIOR_EVENT_PARAMS &params)
{
  Names names;
  switch (params.cmd)
  {
  case BUTTON_CLICK:
    focusWorkaround(he);
    names.read(he, CLICK_ATTRS);
    break;
  case BUTTON_STATE_CHANGED:
    takeInputFocus();
    names.read(he, CHANGE_ATTRS);
    break;
  case EDIT_VALUE_CHANGED:
  {
    // Typing into an editable select's caption is a change of the select.
    HELEMENT parent = tagIs(he, "caption") ? parentOf(he) : nullptr;
    names.read(parent && tagIs(parent, "select") ? parent : he, CHANGE_ATTRS);
    break;
  }
  case SELECT_SELECTION_CHANGED: names.read(params.heTarget, CHANGE_ATTRS); break;
  default: return false;
  }
  // An unheard event falls through here: a button with both attributes calls its function until a
  // script listens to its event.
  if (!names.event.empty() && sdeventbus::has_listeners(names.event.c_str(), EVENT_SOURCE))
  {
    sdeventbus::send_event_no_payload(names.event.c_str(), EVENT_SOURCE);
    return true;
  }
  if (names.function.empty())
    return false;
  callFunction(names.function);
  return true;
}

void AppEH::focusWorkaround(HELEMENT he)
{
  if (tagIs(he, "button") && !tagIs(parentOf(he), "select"))
    takeInputFocus();
}

void takeInputFocus()
{
  if (!focusInput)
  {
    HELEMENT root = nullptr;
    if (SAPI().SciterGetRootElement(getMainWindowHandle(), &root) != SCDOM_OK || !root)
      return;
    HELEMENT input = nullptr;
    if (SAPI().SciterCreateElement(FOCUS_INPUT_TAG, nullptr, &input) != SCDOM_OK)
      return;
    // focusInput is set only after the insertion succeeds. On failure the loose element is
    // released and the next call starts over.
    if (SAPI().SciterInsertElement(input, root, 0) != SCDOM_OK)
    {
      SAPI().Sciter_UnuseElement(input);
      return;
    }
    focusInput = input;
  }
  SAPI().SciterSetElementState(focusInput, STATE_FOCUS, 0, 0);
}

void forgetInputFocus()
{
  focusInput = nullptr;
}
