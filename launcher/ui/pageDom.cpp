/*
 * Finds, reads and changes elements of the main window's page for scripts and native launcher
 * code, and shows modal message boxes. registerPageDomModule fills one table with the state
 * constants and the natives and adds it to the script modules. Natives that take a selector change
 * every match through selectDomElements; those that take an id reach one element through
 * findDomElementById. Both start at the current root element on each call and keep no handles.
 * With no window or no match, the changing natives do nothing and the reading ones return a
 * default.
 */
#include "launcher/ui/pageDom.h"

#include "launcher/content/fileManager.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptFileAccess.h"
#include "launcher/ui/appWindow.h"
#include "launcher/ui/engineText.h"
#include "launcher/ui/sciterModule.h"
#include "platform/alert/modalAlert.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindClass.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "prog/engine/log/log.h"
#include "script/stdlib/sdModules.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{
const char *const MODULE_NAME = "launcher.sciter";

// The element state bits, as scripts see them.
struct StateConstant
{
  const char *name;
  int32_t value;
};
// Each value is a single bit, so scripts can combine them: STATE_CHECKED and STATE_DISABLED
// together make the mask 0xC0.
const StateConstant STATE_CONSTANTS[] = {
    {"STATE_LINK", 0x1},           {"STATE_HOVER", 0x2},         {"STATE_ACTIVE", 0x4},      {"STATE_FOCUS", 0x8},
    {"STATE_VISITED", 0x10},       {"STATE_CURRENT", 0x20},      {"STATE_CHECKED", 0x40},    {"STATE_DISABLED", 0x80},
    {"STATE_READONLY", 0x100},     {"STATE_EXPANDED", 0x200},    {"STATE_COLLAPSED", 0x400}, {"STATE_INCOMPLETE", 0x800},
    {"STATE_ANIMATING", 0x1000},   {"STATE_FOCUSABLE", 0x2000},  {"STATE_ANCHOR", 0x4000},   {"STATE_SYNTHETIC", 0x8000},
    {"STATE_OWNS_POPUP", 0x10000}, {"STATE_TABFOCUS", 0x20000},  {"STATE_EMPTY", 0x40000},   {"STATE_BUSY", 0x80000},
    {"STATE_POPUP", 0x8000000},    {"STATE_PRESSED", 0x4000000},
};
// These two must equal the table's values, or scripts that test the bits would disagree with check
// and disable.
constexpr uint32_t STATE_CHECKED_BIT = 0x40;
constexpr uint32_t STATE_DISABLED_BIT = 0x80;

// Values read from the page as text live here until the next such read.
std::string scratchUtf8;

void receive_text(const char16_t *text, uint32_t length, void *param)
{
  static_cast<std::u16string *>(param)->assign(text ? text : u"", text ? length : 0);
}

HELEMENT root_element()
{
  HWINDOW window = getMainWindowHandle();
  HELEMENT root = nullptr;
  if (!window || SAPI().SciterGetRootElement(window, &root) != SCDOM_OK)
    return nullptr;
  return root;
}

struct IdSearch
{
  std::u16string id;
  std::u16string seen;
  HELEMENT found = nullptr;
};

BOOL match_id(HELEMENT element, void *param)
{
  auto *search = static_cast<IdSearch *>(param);
  search->seen.clear();
  if (SAPI().SciterGetAttributeByNameCB(element, "id", receive_text, &search->seen) != SCDOM_OK || search->seen != search->id)
    return 0;
  search->found = element;
  // A nonzero result ends the search, so of duplicate ids the first one visited wins.
  return 1;
}

BOOL collect_element(HELEMENT element, void *param)
{
  static_cast<std::vector<HELEMENT> *>(param)->push_back(element);
  return 0;
}

// Chooses between id and selector: play-btn is an id, while #play or .btn is a selector. A bare
// tag name such as div, and an empty text, also count as ids.
bool is_id_text(const char *text)
{
  for (const char *p = text; *p; p++)
  {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

void redraw(HELEMENT element)
{
  SAPI().SciterUpdateElement(element, 1);
}

std::vector<HELEMENT> select_all(const char *idOrSelector)
{
  std::vector<HELEMENT> elements;
  selectDomElements(idOrSelector, elements);
  return elements;
}

// Bits in neither mask keep their value.
void set_state_bits(const char *sel, uint32_t set, uint32_t clear)
{
  for (HELEMENT e : select_all(sel))
    SAPI().SciterSetElementState(e, set, clear, 1);
}

void set_style(const char *sel, const char *name, const char *value)
{
  std::u16string text = engineTextFromUtf8(value);
  for (HELEMENT e : select_all(sel))
  {
    SAPI().SciterSetStyleAttribute(e, name, text.c_str());
    redraw(e);
  }
}

std::string style_of(HELEMENT element, const char *name)
{
  std::u16string text;
  if (SAPI().SciterGetStyleAttribute(element, name, receive_text, &text) != SCDOM_OK)
    return {};
  return engineTextToUtf8(text);
}

uint32_t state_of(HELEMENT element)
{
  uint32_t state = 0;
  // Accepts null, so a lookup can be passed in directly; a missing element reads as no bits set.
  if (!element || SAPI().SciterGetElementState(element, &state) != SCDOM_OK)
    return 0;
  return state;
}

// The element's value as an integer: an integer value, or a text that is one.
bool value_as_integer(HELEMENT element, int64_t &out)
{
  SCITER_VALUE value;
  if (SAPI().SciterGetValue(element, &value) != SCDOM_OK)
    return false;
  bool ok = false;
  if (value.t == T_INT || value.t == T_BOOL)
  {
    out = value.i;
    ok = true;
  }
  else if (value.t == T_STRING && value.s)
  {
    std::string text = engineTextToUtf8(value.s, value.slen);
    char *end = nullptr;
    long long n = strtoll(text.c_str(), &end, 10);
    // The whole text must be a number: 12 passes, 12px and an empty text don't. out is written
    // even then, so callers look at the result first.
    ok = !text.empty() && end && *end == '\0';
    out = n;
  }
  // The value came from the engine, so it is cleared on every path after a successful read.
  SAPI().SciterValueClear(&value);
  return ok;
}

// --- the natives of "launcher.sciter" ---

void native_set_control_state(const char *sel, int32_t set, int32_t clear)
{
  set_state_bits(sel, uint32_t(set), uint32_t(clear));
}

int32_t native_get_control_state(const char *id)
{
  return int32_t(state_of(findDomElementById(id)));
}

void native_enable(const char *sel)
{
  set_state_bits(sel, 0, STATE_DISABLED_BIT);
}

void native_disable(const char *sel)
{
  set_state_bits(sel, STATE_DISABLED_BIT, 0);
}

bool native_is_enabled(const char *id)
{
  HELEMENT e = findDomElementById(id);
  // A missing element counts as enabled.
  return !e || !(state_of(e) & STATE_DISABLED_BIT);
}

void native_check(const char *sel)
{
  set_state_bits(sel, STATE_CHECKED_BIT, 0);
}

void native_uncheck(const char *sel)
{
  set_state_bits(sel, 0, STATE_CHECKED_BIT);
}

bool native_is_checked(const char *id)
{
  return isChecked(id);
}

void native_show(const char *sel)
{
  set_style(sel, "visibility", "visible");
}

void native_hide(const char *sel)
{
  set_style(sel, "visibility", "hidden");
}

void native_display(const char *sel, bool on)
{
  // Turning it on writes block, whatever display the element had before.
  set_style(sel, "display", on ? "block" : "none");
}

bool native_is_visible(const char *id)
{
  HELEMENT e = findDomElementById(id);
  if (!e)
    return true;
  // Prefix tests on this element's own two styles; a parent's display isn't consulted.
  return style_of(e, "visibility").rfind("hidden", 0) != 0 && style_of(e, "display").rfind("none", 0) != 0;
}

bool native_exists(const char *id)
{
  return findDomElementById(id) != nullptr;
}

void set_html(const char *id, const char *html, uint32_t placement)
{
  HELEMENT e = findDomElementById(id);
  // The length comes from strlen, so html must not be null once the element is found.
  if (e)
    SAPI().SciterSetElementHtml(e, reinterpret_cast<const uint8_t *>(html), uint32_t(strlen(html)), placement);
}

void native_set_html(const char *id, const char *html)
{
  set_html(id, html, SIH_REPLACE_CONTENT);
}

void native_set_outer_html(const char *id, const char *html)
{
  // Replaces the element itself, so its id survives only if the new HTML has it.
  set_html(id, html, SOH_REPLACE);
}

void native_set_attribute(const char *sel, const char *name, const char *value)
{
  std::u16string text = engineTextFromUtf8(value);
  for (HELEMENT e : select_all(sel))
  {
    SAPI().SciterSetAttributeByName(e, name, text.c_str());
    redraw(e);
  }
}

void native_set_style_attribute(const char *sel, const char *name, const char *value)
{
  set_style(sel, name, value);
}

void native_set_text(const char *id, const char *text)
{
  HELEMENT e = findDomElementById(id);
  // A null text leaves the element alone; an empty one clears it.
  if (!e || !text)
    return;
  std::u16string u = engineTextFromUtf8(text);
  SAPI().SciterSetElementText(e, u.c_str(), uint32_t(u.size()));
}

// Shared edges count as inside: in a box from 0 to 100, a child ending at 100 fits and one ending
// at 101 doesn't.
bool inside(const SciterRect &child, const SciterRect &box)
{
  return child.left >= box.left && child.top >= box.top && child.right <= box.right && child.bottom <= box.bottom;
}

// Hides each child that isn't wholly inside the element's content box, those entirely outside
// included. Nothing here shows them again, so children that should reappear need their visibility
// set by the caller.
void native_hide_partial_overflow(const char *id)
{
  HELEMENT e = findDomElementById(id);
  uint32_t count = 0;
  if (!e || SAPI().SciterGetChildrenCount(e, &count) != SCDOM_OK || count == 0)
    return;
  // Brings the layout up to date before measuring; otherwise the boxes could predate the latest
  // content change.
  SAPI().SciterUpdateElement(e, 0);
  SciterRect box{};
  SAPI().SciterGetElementLocation(e, &box, ROOT_RELATIVE_CONTENT_BOX);
  std::u16string hidden = engineTextFromUtf8("hidden");
  bool hidAny = false;
  for (uint32_t i = 0; i < count; i++)
  {
    HELEMENT child = nullptr;
    if (SAPI().SciterGetNthChild(e, i, &child) != SCDOM_OK || !child)
      continue;
    SciterRect childBox{};
    SAPI().SciterGetElementLocation(child, &childBox, ROOT_RELATIVE_CONTENT_BOX);
    if (inside(childBox, box))
      continue;
    SAPI().SciterSetStyleAttribute(child, "visibility", hidden.c_str());
    hidAny = true;
  }
  if (hidAny)
    redraw(e);
}

// setValue(id, value): a bool, integer, float or string becomes the element's value.
int64_t native_set_value(SDVM *vm)
{
  const char *id = nullptr;
  if (svm_get_string(vm, 2, &id) < 0)
    return 0;
  HELEMENT e = findDomElementById(id);
  if (!e)
    return 0;
  SCITER_VALUE value;
  // Declared outside the switch because value.s points into it until SciterSetValue below; a
  // string local to the case would be gone by then.
  std::u16string text;
  switch (svm_get_type(vm, 3))
  {
  case SDTYPE_BOOL:
    value.t = T_BOOL;
    value.i = Sdbind::read_truth(vm, 3) ? 1 : 0;
    break;
  case SDTYPE_INTEGER:
    value.t = T_INT;
    svm_get_int(vm, 3, &value.i);
    break;
  case SDTYPE_FLOAT:
    value.t = T_FLOAT;
    value.f = Sdbind::read_float(vm, 3);
    break;
  case SDTYPE_STRING:
  {
    Sdbind::StringArg s(vm, 3);
    text = engineTextFromUtf8(s.chars ? s.chars : "");
    value.t = T_STRING;
    // Our own text: the engine only reads it, so it is not the engine's to clear.
    value.s = text.data();
    value.slen = uint32_t(text.size());
    break;
  }
  // Null, tables and other types leave the element unchanged.
  default: return 0;
  }
  SAPI().SciterSetValue(e, &value);
  return 0;
}

// getValue(id [, default]): the element's value as a script value.
int64_t native_get_value(SDVM *vm)
{
  const char *id = nullptr;
  svm_get_string(vm, 2, &id);
  // Read before anything is pushed, since each push raises the top.
  bool hasDefault = svm_get_top(vm) >= 3;
  HELEMENT e = id ? findDomElementById(id) : nullptr;
  SCITER_VALUE value;
  if (!e || SAPI().SciterGetValue(e, &value) != SCDOM_OK)
  {
    if (hasDefault)
      svm_push_copy(vm, 3);
    else
      svm_push_null(vm);
    return 1;
  }
  switch (value.t)
  {
  case T_BOOL: svm_push_bool(vm, value.i != 0); break;
  case T_INT: svm_push_int(vm, value.i); break;
  case T_FLOAT: svm_push_float(vm, float(value.f)); break;
  case T_STRING:
  {
    std::string text = engineTextToUtf8(value.s, value.slen);
    uint32_t type = CTL_NO;
    SAPI().SciterControlGetType(e, &type);
    // Only a checkbox turns the texts true and false into a bool; a text field holding true still
    // gives a string.
    if (type == CTL_CHECKBOX && (text == "true" || text == "false"))
      svm_push_bool(vm, text == "true");
    else
      svm_push_string(vm, text.data(), int64_t(text.size()));
    break;
  }
  default:
    if (hasDefault)
      svm_push_copy(vm, 3);
    else
      svm_push_null(vm);
  }
  // After the pushes, because the string case reads the engine's buffer.
  SAPI().SciterValueClear(&value);
  return 1;
}

// The modal box with the watchdog disarmed while it is open; the pressed button's index.
int show_box(ModalAlertRequest &request)
{
  if (launcherProcess().launcherFileManager)
    launcherProcess().launcherFileManager->pauseWatchdog();
  int button = modal_alert().runModal(request);
  // The pointer is read anew once the box has closed; the pause above needs this matching resume.
  if (launcherProcess().launcherFileManager)
    launcherProcess().launcherFileManager->resumeWatchdog();
  return button;
}

void show_ok_box(const char *text, bool critical)
{
  ModalAlertRequest request;
  request.messageText = text ? text : "";
  request.critical = critical;
  request.buttonCount = 1;
  request.buttons[0] = "OK";
  request.keyEquivalents[0] = "\r";
  show_box(request);
}
} // namespace

// Compares the attribute text itself instead of building an #id selector, so ids with characters
// special to selectors are found too. Null gives null. The handle isn't held with
// Sciter_UseElement, so use it at once rather than store it.
HELEMENT findDomElementById(const char *id)
{
  HELEMENT root = id ? root_element() : nullptr;
  if (!root)
    return nullptr;
  IdSearch search;
  search.id = engineTextFromUtf8(id);
  SAPI().SciterSelectElements(root, "[id]", match_id, &search);
  return search.found;
}

// Appends to out without clearing it.
void selectDomElements(const char *idOrSelector, std::vector<HELEMENT> &out)
{
  if (!idOrSelector)
    return;
  if (is_id_text(idOrSelector))
  {
    if (HELEMENT e = findDomElementById(idOrSelector))
      out.push_back(e);
    else
      logdbg("DOM element %s not found", idOrSelector);
    return;
  }
  size_t before = out.size();
  if (HELEMENT root = root_element())
    SAPI().SciterSelectElements(root, idOrSelector, collect_element, &out);
  if (out.size() == before)
    logdbg("No DOM elements matching selector %s", idOrSelector);
}

// The result is either defaultText itself or a pointer into scratchUtf8, which the next successful
// call overwrites: copy it before reading a second element.
const char *getDomElementText(const char *id, const char *defaultText)
{
  HELEMENT e = findDomElementById(id);
  SCITER_VALUE value;
  if (!e || SAPI().SciterGetValue(e, &value) != SCDOM_OK)
    return defaultText;
  if (value.t != T_STRING)
  {
    SAPI().SciterValueClear(&value);
    return defaultText;
  }
  scratchUtf8 = engineTextToUtf8(value.s, value.slen);
  SAPI().SciterValueClear(&value);
  return scratchUtf8.c_str();
}

// The text 1 gives true and 0 false, while yes or true isn't an integer and gives the default.
bool getDomElementBool(const char *id, bool defaultValue)
{
  HELEMENT e = findDomElementById(id);
  int64_t n = 0;
  if (!e || !value_as_integer(e, n))
    return defaultValue;
  return n != 0;
}

bool isChecked(const char *id)
{
  HELEMENT e = findDomElementById(id);
  if (!e)
    return false;
  // The state bit wins; the value is looked at only when the bit is clear, so a value of 1 also
  // counts as checked.
  if (state_of(e) & STATE_CHECKED_BIT)
    return true;
  int64_t n = 0;
  return value_as_integer(e, n) && n != 0;
}

void infoMessage(const char *text, const char *)
{
  show_ok_box(text, false);
}

void errorMessage(const char *text, const char *)
{
  show_ok_box(text, true);
}

bool questMessage(const char *text, const char *)
{
  ModalAlertRequest request;
  request.messageText = text ? text : "";
  request.buttonCount = 2;
  request.buttons[0] = "Yes";
  request.buttons[1] = "No";
  // Return answers Yes; No gets no key here.
  request.keyEquivalents[0] = "\r";
  // Index 0 is Yes; any other result counts as no.
  return show_box(request) == 0;
}

void registerPageDomModule(SdModules &modules)
{
  SDVM *vm = modules.getVM();
  Sdbind::TableObject exports(vm);
  for (const StateConstant &c : STATE_CONSTANTS)
    exports.setSlotInt(c.name, c.value);
  using Sdbind::bind_function;
  // The last number counts slot 1 as well as the script's arguments: setControlState takes three
  // and is bound with 4.
  bind_function(exports, "setControlState", native_set_control_state, 4);
  bind_function(exports, "getControlState", native_get_control_state, 2);
  bind_function(exports, "enable", native_enable, 2);
  bind_function(exports, "disable", native_disable, 2);
  bind_function(exports, "isEnabled", native_is_enabled, 2);
  bind_function(exports, "check", native_check, 2);
  bind_function(exports, "uncheck", native_uncheck, 2);
  bind_function(exports, "isChecked", native_is_checked, 2);
  bind_function(exports, "show", native_show, 2);
  bind_function(exports, "hide", native_hide, 2);
  bind_function(exports, "display", native_display, 3);
  bind_function(exports, "isVisible", native_is_visible, 2);
  bind_function(exports, "exists", native_exists, 2);
  bind_function(exports, "setHtml", native_set_html, 3);
  bind_function(exports, "setOuterHtml", native_set_outer_html, 3);
  bind_function(exports, "setAttribute", native_set_attribute, 4);
  bind_function(exports, "setStyleAttribute", native_set_style_attribute, 4);
  bind_function(exports, "setText", native_set_text, 3);
  bind_function(exports, "hidePartialOverflow", native_hide_partial_overflow, 2);
  exports.bindNativeClosure("setValue", native_set_value, 3, ".s", nullptr);
  // A negative count sets a minimum, which leaves room for the optional default.
  exports.bindNativeClosure("getValue", native_get_value, -2, ".s", nullptr);
  modules.addNativeModule(MODULE_NAME, exports);
}
