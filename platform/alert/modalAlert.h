// The desktop's modal alert box. Callers talk to IModalAlert; this machine has no
// windowing system, so the default is a headless alert that writes the box to a
// sink and answers a preset button. A windowing back-end installs its own.
#pragma once

#include <stdint.h>

struct ModalAlertRequest
{
  const char *messageText = nullptr;     // the bold first line (the caption)
  const char *informativeText = nullptr; // the body text
  bool critical = false;
  int buttonCount = 0;
  const char *buttons[3] = {};        // titles, in order
  const char *keyEquivalents[3] = {}; // "\r", "d", "\x1b": Return, "d", Escape
};

class IModalAlert
{
public:
  virtual ~IModalAlert() = default;
  // Shows the alert modally on the calling (main) thread and answers the index
  // of the pressed button, 0 for the first.
  virtual int runModal(const ModalAlertRequest &request) = 0;
};

// The alert in use; the headless one until a back-end is installed.
IModalAlert &modal_alert();
// Installs a back-end (null: the headless one again); answers the previous one.
IModalAlert *set_modal_alert(IModalAlert *alert);

// Environment variable that chooses the headless answer: a button number from 1
// or a button title (case ignored). Without it the first button is pressed.
inline constexpr const char *HEADLESS_ALERT_ANSWER_ENV = "ORVAN_MSGBOX_ANSWER";

// The headless alert: writes each box as one line to its sink and answers, in
// this order, the oldest queued answer, the environment's choice, or the first
// button. An answer naming no button of the box presses the first one. Thread-safe.
class HeadlessModalAlert final : public IModalAlert
{
public:
  using line_sink_t = void (*)(const char *line);

  int runModal(const ModalAlertRequest &request) override;

  // Where box lines go; null means standard error.
  void setLineSink(line_sink_t sink);
  // Queues the index of the button the next box presses (tests, scripted runs).
  void pushAnswer(int button_index);
  void clearAnswers();
  int alertsShown() const;
};
HeadlessModalAlert &headless_modal_alert();
