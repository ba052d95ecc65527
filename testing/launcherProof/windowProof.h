// The launcher's real window under a virtual X display: Xvfb started for a test or the
// demo (inside its network namespace, so its socket is reachable only there), the
// window found and photographed, clicks and keys typed with xdotool, the close button
// pressed, and the same page painted off-screen by the engine for comparison.
#pragma once

#include <string>

#include "testing/serverProcess.h"

namespace proof
{
using Xvfb = testutil::XvfbServer;

struct WindowGeometry
{
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
};

// The launcher's main window on the display (by its class), waiting for it to appear.
bool findLauncherWindow(const std::string &display, WindowGeometry &out, int timeoutMs);
// Its place and size now.
bool windowGeometry(const std::string &display, WindowGeometry &window);
// The window's pixels as a PNG (ImageMagick's import).
bool screenshot(const std::string &display, unsigned long window, const std::string &png, std::string &error);
// A main-button click at a point of the screen, keys typed (xdotool's names).
bool clickAt(const std::string &display, int x, int y);
bool typeKeys(const std::string &display, const std::string &keys);
// What the window manager's close button does: WM_DELETE_WINDOW sent to the window.
bool pressCloseButton(const std::string &display, unsigned long window);

// An alert box of the launcher on the display: its default (first, blue) button found in
// its picture and clicked. False when no box is up or no button is drawn.
bool clickAlertDefaultButton(const std::string &display, const std::string &dir);

// The box of the element with that id in saved markup laid out at width x height by the
// engine (the window's content size); false when absent.
bool elementBox(const std::string &html, int width, int height, const std::string &id, int box[4]);
// The saved markup painted off-screen by the engine's painter at width x height.
bool paintPng(const std::string &html, int width, int height, const std::string &png, std::string &error);
// The share of pixels (0..1) that differ by more than a few per cent between two PNGs
// of one size (ImageMagick's compare); negative when they cannot be compared.
double pixelDifference(const std::string &a, const std::string &b);
} // namespace proof
