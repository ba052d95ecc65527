// Drives the headless application from text lines: each line read from the FIFO that
// ORVAN_EVENT_FIFO names (or handed in directly) becomes an event posted to the
// application, so key presses, clicks on the page, menu choices and quitting take the
// same path a user's would.
#pragma once

#include <string>

#include "platform/appShell/eventLine.h"

class AppApplication;

inline constexpr const char *EVENT_FIFO_ENV = "ORVAN_EVENT_FIFO";

class ShellDriver
{
public:
  explicit ShellDriver(AppApplication &app) : app(app) {}

  // Opens the FIFO the environment names and reads it on every event poll; false
  // (nothing is read) without the variable or when it cannot be opened.
  bool openFifoFromEnvironment();
  // Posts the line's event; false, with a log line, for a malformed line.
  bool postLine(const std::string &line);

private:
  void readFifo();

  AppApplication &app;
  EventFifoReader fifo;
};
