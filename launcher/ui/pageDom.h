// The page as scripts see it: the native module "launcher.sciter" (element state bits,
// visibility, HTML, text, attributes, styles and values, addressed by element id or CSS
// selector), the value readers other host parts use on the page, and the three modal
// message boxes scripts call as root natives. Main thread only; before the main window
// exists no element is found.
#pragma once

#include "platform/sciter/sciterApi.h"

#include <vector>

class SdModules;

// The element whose "id" attribute is exactly `id`, the first in document order; null
// when there is none (no log line). The id is compared, never spliced into a selector,
// so quotes, brackets and backslashes in it select nothing else.
HELEMENT findDomElementById(const char *id);
// A text of only ASCII letters, digits, '_' and '-' is an id (one element at most); any
// other text is a CSS selector (every match in document order). Logs when nothing is found.
void selectDomElements(const char *idOrSelector, std::vector<HELEMENT> &out);

// The element's value as UTF-8 when it is a string (valid until the next such read), the
// default for a value of another kind or a missing element.
const char *getDomElementText(const char *id, const char *defaultText);
// The element's value read as an integer, nonzero meaning true; the default when there is
// no element or the value is no integer.
bool getDomElementBool(const char *id, bool defaultValue);
// The element's checked state bit; else its value read as an integer; false when absent.
bool isChecked(const char *id);

// Modal alerts with the text (the caption is accepted and not shown); the watchdog is
// disarmed while one is open.
void infoMessage(const char *text, const char *caption);
void errorMessage(const char *text, const char *caption);
// True when "Yes" was chosen.
bool questMessage(const char *text, const char *caption);

// Registers "launcher.sciter" with the module manager.
void registerPageDomModule(SdModules &modules);
