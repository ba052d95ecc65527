// The alert box with a person at the display: a modal X window over the main window,
// drawn with cairo, answered by a click on one of its buttons or by a button's key
// equivalent. The page gets no input while it is up.
#pragma once

#include "platform/alert/modalAlert.h"

class WindowModalAlert final : public IModalAlert
{
public:
  // Answers the pressed button; when the display is lost while the box is up, the
  // button a person would take to decline (the Escape one, else the last).
  int runModal(const ModalAlertRequest &request) override;
};
WindowModalAlert &window_modal_alert();
