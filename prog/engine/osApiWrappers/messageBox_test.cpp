/*
 * Checks the button sets, argument checks, thread hand-off and hooks of the message box against
 * recording or headless alerts. The fixture marks the test's thread as main and resets the
 * answers, the installed alert and the hooks, which outlive a single test. Tests with workers must
 * keep calling perform_delayed_actions_main on the test's thread, because a worker stays inside
 * message_box until its box has run there.
 */
#include "prog/engine/osApiWrappers/messageBox.h"

#include "platform/alert/modalAlert.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/osApiWrappers/mainThread.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct MessageBoxTest : ::testing::Test
{
  void SetUp() override
  {
    // gtest runs SetUp and the test body on one thread, so boxes opened by the body take the
    // direct path.
    mark_main_thread();
    unsetenv(HEADLESS_ALERT_ANSWER_ENV);
    headless_modal_alert().clearAnswers();
  }
  void TearDown() override
  {
    unsetenv(HEADLESS_ALERT_ANSWER_ENV);
    headless_modal_alert().clearAnswers();
    // The installed alert is a local of the test body and is already destroyed here, so its
    // pointer must not stay behind.
    set_modal_alert(nullptr);
    set_modal_box_hooks(nullptr, nullptr);
  }
};

// Records what the box would show and presses a chosen button.
struct RecordingAlert final : IModalAlert
{
  int press = 0;
  std::vector<std::string> buttons, keys;
  std::string message, informative;
  bool critical = false;
  bool onMainThread = false;
  int runModal(const ModalAlertRequest &r) override
  {
    onMainThread = *main_thread_flag();
    // The texts are copied into strings because the request is a local of run_modal_alert and is
    // gone when the test looks.
    message = r.messageText;
    informative = r.informativeText;
    critical = r.critical;
    // Without clearing, a second box on the same alert would append to the first one's buttons.
    buttons.clear();
    keys.clear();
    for (int i = 0; i < r.buttonCount; i++)
    {
      buttons.push_back(r.buttons[i]);
      keys.push_back(r.keyEquivalents[i]);
    }
    return press;
  }
};
} // namespace

TEST_F(MessageBoxTest, ButtonSetsByStyle)
{
  // Indexed by the low four bits of the flags: rows 0 to 6 are the defined sets, rows 7 to 15 the
  // fallback to "OK".
  const std::vector<std::vector<std::string>> expected = {
      {"OK"},
      {"OK", "Cancel"},
      {"Yes", "No"},
      {"Retry", "Cancel"},
      {"Abort", "Retry", "Ignore"},
      {"Yes", "No", "Cancel"},
      {"Cancel", "Try", "Continue"},
      {"OK"},
      {"OK"},
      {"OK"},
      {"OK"},
      {"OK"},
      {"OK"},
      {"OK"},
      {"OK"},
      {"OK"},
  };
  for (int style = 0; style < 16; style++)
  {
    // Bits above the button set (default button, icon, placement) change nothing here.
    for (int extra : {0, 0x10, 0x110, 0x7000})
    {
      const char *titles[MESSAGE_BOX_MAX_BUTTONS];
      // Style 5 with 0x110 gives 0x115, which the mask brings back to 5.
      const int n = message_box_buttons(style | extra, titles);
      ASSERT_EQ(size_t(n), expected[size_t(style)].size()) << style;
      for (int i = 0; i < n; i++)
        EXPECT_EQ(titles[i], expected[size_t(style)][size_t(i)]) << style;
    }
  }
}

TEST_F(MessageBoxTest, AlertGetsCaptionTextButtonsAndKeys)
{
  RecordingAlert alert;
  alert.press = 1;
  set_modal_alert(&alert);
  // Index 1 is "No", the second button, hence GUI_MB_BUTTON_2. The caption arrives as the alert's
  // message and the text as its informative part.
  EXPECT_EQ(message_box("Disk is full", "Updater", GUI_MB_YES_NO_CANCEL), GUI_MB_BUTTON_2);
  EXPECT_EQ(alert.message, "Updater");
  EXPECT_EQ(alert.informative, "Disk is full");
  EXPECT_TRUE(alert.critical);
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Yes", "No", "Cancel"}));
  EXPECT_EQ(alert.keys, (std::vector<std::string>{"\r", "d", "\x1b"}));

  // Any answer past the second button counts as the third.
  alert.press = 7;
  EXPECT_EQ(message_box("t", "c", GUI_MB_OK), GUI_MB_BUTTON_3);
}

TEST_F(MessageBoxTest, MissingTextOrCaptionFailsWithoutAnAlert)
{
  // Compared with an earlier reading, since the headless alert is shared and other tests may have
  // shown boxes on it.
  const int before = headless_modal_alert().alertsShown();
  EXPECT_EQ(message_box("text", nullptr, GUI_MB_OK), GUI_MB_FAIL);
  EXPECT_EQ(message_box(nullptr, "caption", GUI_MB_OK), GUI_MB_FAIL);
  EXPECT_EQ(headless_modal_alert().alertsShown(), before);
}

TEST_F(MessageBoxTest, HeadlessAnswersQueuedButtonsThenEnvironmentThenFirst)
{
  headless_modal_alert().pushAnswer(2);
  // Queued answers count from 0, so 2 presses "Ignore", the third button.
  EXPECT_EQ(message_box("Error reading file", "Problem", GUI_MB_ABORT_RETRY_IGNORE), GUI_MB_BUTTON_3);
  // Style 9 has only "OK": a queued third button does not exist and the first is pressed.
  headless_modal_alert().pushAnswer(2);
  EXPECT_EQ(message_box("t", "c", 9), GUI_MB_BUTTON_1);

  struct Case
  {
    const char *env;
    int style;
    int answer;
  };
  // The environment counts buttons from 1, unlike pushAnswer, or names a title in either letter
  // case. A number past the last button, such as "3" for Yes/No, or a text that is neither, such
  // as "2x", presses the first.
  const Case cases[] = {
      {"2", GUI_MB_OK_CANCEL, GUI_MB_BUTTON_2},        {"cancel", GUI_MB_YES_NO_CANCEL, GUI_MB_BUTTON_3},
      {"Retry", GUI_MB_RETRY_CANCEL, GUI_MB_BUTTON_1}, {"3", GUI_MB_YES_NO, GUI_MB_BUTTON_1},
      {"Nope", GUI_MB_YES_NO, GUI_MB_BUTTON_1},        {"", GUI_MB_YES_NO, GUI_MB_BUTTON_1},
      {"2x", GUI_MB_YES_NO, GUI_MB_BUTTON_1},          {"0", GUI_MB_YES_NO, GUI_MB_BUTTON_1},
  };
  for (const Case &c : cases)
  {
    setenv(HEADLESS_ALERT_ANSWER_ENV, c.env, 1);
    EXPECT_EQ(message_box("t", "c", c.style), c.answer) << c.env;
  }
  // A queued answer goes before the environment's.
  setenv(HEADLESS_ALERT_ANSWER_ENV, "1", 1);
  headless_modal_alert().pushAnswer(1);
  // The environment alone would give GUI_MB_BUTTON_1, so the second button shows that the queue
  // was used.
  EXPECT_EQ(message_box("t", "c", GUI_MB_YES_NO), GUI_MB_BUTTON_2);
}

TEST_F(MessageBoxTest, WorkerBoxesRunOnTheMainThreadAndWait)
{
  RecordingAlert alert;
  alert.press = 1;
  set_modal_alert(&alert);
  // 0 is not a message_box answer (those are -1 and 1 to 3), so it can stand for "still waiting".
  std::atomic<int> answer{0};
  std::thread worker([&answer] { answer = message_box("from a worker", "Worker", GUI_MB_OK_CANCEL); });
  // The main loop: run delayed actions until the worker has its answer.
  while (answer.load() == 0)
    perform_delayed_actions_main();
  // Joining before the loop would deadlock: the worker waits for an action that only this thread
  // runs.
  worker.join();
  EXPECT_EQ(answer.load(), GUI_MB_BUTTON_2);
  EXPECT_TRUE(alert.onMainThread);
  EXPECT_EQ(alert.informative, "from a worker");
}

TEST_F(MessageBoxTest, HeadlessAnswersManyWorkersAtOnce)
{
  constexpr int WORKERS = 4;
  // Every worker gets the same answer because the order in which their boxes run is not fixed.
  for (int i = 0; i < WORKERS; i++)
    headless_modal_alert().pushAnswer(1);
  std::atomic<int> done{0};
  std::atomic<int> answers[WORKERS] = {};
  std::vector<std::thread> workers;
  for (int i = 0; i < WORKERS; i++)
    workers.emplace_back(
        [&, i]
        {
          answers[i] = message_box("worker", "Many", GUI_MB_YES_NO);
          // Counted after the answer is stored, so the loop below ends only when all four answers
          // are in.
          done++;
        });
  while (done.load() < WORKERS)
    perform_delayed_actions_main();
  for (std::thread &t : workers)
    t.join();
  for (const std::atomic<int> &a : answers)
    EXPECT_EQ(a.load(), GUI_MB_BUTTON_2);
}

namespace
{
// At namespace scope because the hooks are plain function pointers and cannot capture a local. It
// needs no lock, as the hooks and the alert run on the main thread.
std::vector<std::string> hook_calls;
void on_open()
{
  hook_calls.push_back("open");
}
void on_close()
{
  hook_calls.push_back("close");
}

struct HookCheckingAlert final : IModalAlert
{
  int runModal(const ModalAlertRequest &) override
  {
    hook_calls.push_back("shown");
    return 0;
  }
};
} // namespace

TEST_F(MessageBoxTest, HooksSurroundEveryShownBox)
{
  HookCheckingAlert alert;
  set_modal_alert(&alert);
  hook_calls.clear();
  set_modal_box_hooks(on_open, on_close);
  EXPECT_EQ(message_box("t", "c", GUI_MB_OK), GUI_MB_BUTTON_1);
  // Null text fails before run_modal_alert is reached, so this call adds nothing to the three
  // entries expected below.
  EXPECT_EQ(message_box(nullptr, "c", GUI_MB_OK), GUI_MB_FAIL);
  EXPECT_EQ(hook_calls, (std::vector<std::string>{"open", "shown", "close"}));
}

TEST_F(MessageBoxTest, ModalAlertOffTheMainThreadFails)
{
  int answer = 0;
  // Calls run_modal_alert directly, past the hand-off that message_box would do for a worker.
  std::thread([&answer] { answer = run_modal_alert("t", "c", GUI_MB_OK); }).join();
  EXPECT_EQ(answer, GUI_MB_FAIL);
}
