/*
 * Keeps the process's alert back-end in one atomic pointer, where null stands for the headless
 * alert. The headless alert takes its answer from the queue or the environment, turns an unusable
 * one into the first button and reports the box as one line. Its queue, sink and count share
 * headless_lock.
 */
#include "platform/alert/modalAlert.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

namespace
{
// Guards the queued answers, the sink and the count of the headless alert.
std::mutex headless_lock;
std::deque<int> queued_answers;
HeadlessModalAlert::line_sink_t line_sink = nullptr;
int shown = 0;

std::atomic<IModalAlert *> installed{nullptr};

// The button the environment names: a number from 1 or a title; -1 when unset or
// naming no button of this box.
int answer_from_environment(const ModalAlertRequest &request)
{
  const char *choice = getenv(HEADLESS_ALERT_ANSWER_ENV);
  if (!choice || !*choice)
    return -1;
  char *end = nullptr;
  const long number = strtol(choice, &end, 10);
  // The whole text must be a number to count as one. With two buttons "2" gives index 1 and "3"
  // gives -1 without a title comparison, while "2x" is compared with the titles.
  if (end != choice && *end == '\0')
    return number >= 1 && number <= request.buttonCount ? int(number) - 1 : -1;
  for (int i = 0; i < request.buttonCount; i++)
    if (request.buttons[i] && strcasecmp(choice, request.buttons[i]) == 0)
      return i;
  return -1;
}

std::string describe(const ModalAlertRequest &request, int pressed)
{
  std::string line = "message box \"";
  line += request.messageText ? request.messageText : "";
  line += "\": ";
  line += request.informativeText ? request.informativeText : "";
  line += " [";
  for (int i = 0; i < request.buttonCount; i++)
  {
    line += i ? " | " : "";
    line += request.buttons[i] ? request.buttons[i] : "";
  }
  line += "] -> ";
  // A box without buttons, or a pressed button without a title, ends in "?".
  line += pressed >= 0 && pressed < request.buttonCount && request.buttons[pressed] ? request.buttons[pressed] : "?";
  return line;
}
} // namespace

int HeadlessModalAlert::runModal(const ModalAlertRequest &request)
{
  // Kept apart from `pressed`, so a queued -1 is still used up as an answer and the environment is
  // not asked.
  bool queued = false;
  int pressed = -1;
  line_sink_t sink = nullptr;
  {
    std::lock_guard<std::mutex> guard(headless_lock);
    if (!queued_answers.empty())
    {
      queued = true;
      pressed = queued_answers.front();
      queued_answers.pop_front();
    }
    sink = line_sink;
    shown++;
  }
  if (!queued)
    pressed = answer_from_environment(request);
  if (pressed < 0 || pressed >= request.buttonCount)
    pressed = 0;

  const std::string line = describe(request, pressed);
  // Called after the lock is released, so a sink may call back into this object. The text lives
  // only until the call returns.
  if (sink)
    sink(line.c_str());
  else
    fprintf(stderr, "%s\n", line.c_str());
  return pressed;
}

void HeadlessModalAlert::setLineSink(line_sink_t sink)
{
  std::lock_guard<std::mutex> guard(headless_lock);
  line_sink = sink;
}

void HeadlessModalAlert::pushAnswer(int button_index)
{
  std::lock_guard<std::mutex> guard(headless_lock);
  queued_answers.push_back(button_index);
}

void HeadlessModalAlert::clearAnswers()
{
  std::lock_guard<std::mutex> guard(headless_lock);
  queued_answers.clear();
}

int HeadlessModalAlert::alertsShown() const
{
  std::lock_guard<std::mutex> guard(headless_lock);
  return shown;
}

HeadlessModalAlert &headless_modal_alert()
{
  static HeadlessModalAlert alert;
  return alert;
}

IModalAlert &modal_alert()
{
  IModalAlert *alert = installed.load();
  return alert ? *alert : headless_modal_alert();
}

IModalAlert *set_modal_alert(IModalAlert *alert)
{
  // Ownership stays with the caller: an installed back-end must live until it is replaced.
  IModalAlert *previous = installed.exchange(alert);
  return previous ? previous : &headless_modal_alert();
}
