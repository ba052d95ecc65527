// A page's snapshot: the window's page painted off-screen by the engine's painter
// and written as a PNG, with no display.
#pragma once

#include "platform/sciter/sciterApi.h"

#include <stdint.h>
#include <string>

// Paints the page `width` x `height` (the view size it is laid out at) into `path`,
// written whole or not at all; false with `error` set when it cannot.
bool page_png(const ISciterAPI &api, HWINDOW hwnd, uint32_t width, uint32_t height, const std::string &path,
              std::string *error = nullptr);
