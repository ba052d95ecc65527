#include "launcher/ui/appEH.h"

AppEH appEventHandler;

namespace
{
HELEMENT focusInput = nullptr;
} // namespace

bool AppEH::subscription(HELEMENT, uint32_t &groups)
{
  groups = HANDLE_MOUSE | HANDLE_FOCUS | HANDLE_BEHAVIOR_EVENT;
  return true;
}

bool AppEH::onMouse(HELEMENT, const MOUSE_PARAMS &)
{
  return false;
}

bool AppEH::onBehaviorEvent(HELEMENT, const BEHAVIOR_EVENT_PARAMS &)
{
  return false;
}

void AppEH::readHandlerNames(HELEMENT, const char *, const char *, std::string &, std::string &) {}

void AppEH::focusWorkaround(HELEMENT) {}

void takeInputFocus() {}

void forgetInputFocus()
{
  focusInput = nullptr;
}
