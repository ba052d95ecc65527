// The desktop services: the three boxes through the modal alert (first button 1000, the
// application modal while a box is up), starting programs and bundles with whole
// arguments, the country code, and the window and screen sizes.
#include "launcher/host/natives/nativeDialogs.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/alert/modalAlert.h"
#include "platform/appShell/appShell.h"
#include "platform/window/appWindow.h"
#include "prog/engine/log/logCapture.h"
#include "testing/testUtil.h"

namespace
{
// Stands in for the real alert: it keeps the last request for the checks and returns `answer` as
// the index of the pressed button, so 0 stands for the first button and 1 for the second.
class RecordingAlert final : public IModalAlert
{
public:
  int runModal(const ModalAlertRequest &request) override
  {
    text = request.messageText;
    critical = request.critical;
    buttons.clear();
    for (int i = 0; i < request.buttonCount; i++)
      buttons.push_back(request.buttons[i]);
    // Sampled while the box is up, because the modal state has ended by the time the box function
    // returns. The null test lets the alert also run without an application object.
    modalWhileShown = AppApplication::shared() && AppApplication::shared()->hasModalWindow();
    return answer;
  }
  std::string text;
  bool critical = false;
  std::vector<std::string> buttons;
  bool modalWhileShown = false;
  int answer = 0;
};

// One recording alert serves the three boxes; each call overwrites what the one before left, so
// the checks must follow their own call.
TEST(NativeDialogs, BoxesShowTheirButtonsAndAnswerByTheFirstOne)
{
  AppApplication app;
  RecordingAlert alert;
  // The earlier alert is put back at the end, since `alert` is a local and the global pointer
  // would otherwise outlive it. The checks in between are EXPECTs, so a failed one still reaches
  // that line.
  IModalAlert *previous = set_modal_alert(&alert);
  showInfoBox("all done");
  EXPECT_EQ(alert.text, "all done");
  EXPECT_FALSE(alert.critical);
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(alert.modalWhileShown);
  EXPECT_FALSE(app.hasModalWindow());
  showErrorBox("broken");
  EXPECT_TRUE(alert.critical);
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
  alert.answer = 0;
  EXPECT_TRUE(askYesNo("go on?"));
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Yes", "No"}));
  alert.answer = 1;
  EXPECT_FALSE(askYesNo("go on?"));
  set_modal_alert(previous);
}

// The started program runs on its own time, so its output is polled for every 5 ms, for up to 30
// seconds. The steady clock keeps the limit right when the wall clock is changed.
bool waitForFile(const std::string &path)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (access(path.c_str(), F_OK) != 0)
  {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A program that writes its arguments, one per line, to "<itself>.out".
std::string recordingProgram(const std::string &path)
{
  // The script writes to a ".tmp" name and then renames it: waitForFile looks only for existence,
  // and with a direct write it could find the file while it is still half written.
  testutil::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.out\"\n");
  chmod(path.c_str(), 0755);
  return path + ".out";
}

TEST(RunApplication, ProgramsGetTheirArgumentsWholeOrSplitFromText)
{
  testutil::TempDir dir;
  const std::string program = dir.file("rec");
  const std::string out = recordingProgram(program);
  const struct
  {
    std::vector<std::string> args;
    const char *text; // used when not null
    const char *received;
  } cases[] = {
      {{"-data", "a folder/with spaces"}, nullptr, "-data\na folder/with spaces\n"},
      {{}, "-data   folder  ", "-data\nfolder\n"},
      {{}, "", "\n"}, // printf with no arguments prints one empty line
  };
  for (const auto &c : cases)
  {
    // The cases share one output path; without the removal waitForFile would return at once and
    // the previous case's text would be compared.
    unlink(out.c_str());
    LogCapture log;
    // A null `text` selects the overload that takes whole arguments, so "a folder/with spaces"
    // stays one line; otherwise the text is split, and the repeated spaces in "-data   folder  "
    // add no empty arguments.
    const bool started =
        c.text ? runApplication(program.c_str(), c.text, false, true) : runApplication(program.c_str(), c.args, false, true);
    EXPECT_TRUE(started);
    ASSERT_TRUE(waitForFile(out));
    EXPECT_EQ(testutil::read_file(out), c.received);
    EXPECT_TRUE(log.contains("Running binary " + program));
    EXPECT_TRUE(log.contains("Forked child process with pid "));
  }
}

// The error number of the failed start must reach the caller: ENOENT for a path that does not
// exist, ENOEXEC for an executable file the system cannot interpret.
TEST(RunApplication, AProgramThatCannotRunIsAFailureInTheCaller)
{
  testutil::TempDir dir;
  LogCapture log;
  EXPECT_FALSE(runApplication(dir.file("missing").c_str(), std::vector<std::string>{}, false, true));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Couldn't run " + dir.file("missing") + ", error " + std::to_string(ENOENT)));
  const std::string notProgram = dir.file("text");
  testutil::write_file(notProgram, "plain text, no interpreter line");
  // The execute permission is needed for the case: without it the start would already fail with
  // EACCES, not with ENOEXEC.
  chmod(notProgram.c_str(), 0755);
  EXPECT_FALSE(runApplication(notProgram.c_str(), std::vector<std::string>{"x"}, false, true));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Couldn't run " + notProgram + ", error " + std::to_string(ENOEXEC)));
}

TEST(RunApplication, BundlesRunTheirInfoPlistExecutable)
{
  testutil::TempDir dir;
  const std::string app = dir.file("Y.app");
  // Parents come first in the list, because mkdir makes one level at a time.
  for (const std::string &folder : {app, app + "/Contents", app + "/Contents/MacOS"})
    mkdir(folder.c_str(), 0755);
  // The executable is in place before the first start, so that start can fail only for want of
  // Info.plist.
  const std::string out = recordingProgram(app + "/Contents/MacOS/Run");
  LogCapture log;
  // Without Info.plist the bundle names no executable.
  EXPECT_TRUE(runApplication(app.c_str(), std::vector<std::string>{"a b"}, true, true));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Application " + app + " not executed"));
  testutil::write_file(app + "/Contents/Info.plist", "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                                                     "<key>CFBundleExecutable</key><string>Run</string>"
                                                     "</dict></plist>\n");
  EXPECT_TRUE(runApplication(app.c_str(), std::vector<std::string>{"a b", "c"}, true, true));
  ASSERT_TRUE(waitForFile(out));
  EXPECT_EQ(testutil::read_file(out), "a b\nc\n");
  // The log quotes the argument that holds a space and leaves `c` bare; the output file above
  // shows that the quotes are not part of what the program receives.
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Running new instance of bundle " + app + " 'a b' c"));
  EXPECT_TRUE(log.has_line(LOGLEVEL_DEBUG, "Application " + app + " successfuly executed"));
}

TEST(NativeDialogs, CountryCodeFromTheLocale)
{
  // Copied into a string before the loop, because setenv may invalidate the pointer that getenv
  // returned.
  const char *saved = getenv("LC_ALL");
  const std::string keep = saved ? saved : "";
  const struct
  {
    const char *locale;
    // The expected country is the first two characters after the underscore in lower case, so
    // "es_419" gives "41". Fewer than two characters ("en_X"), or a space or non-ASCII byte among
    // them, gives "en".
    const char *country;
  } cases[] = {{"de_DE.UTF-8", "de"}, {"pt_BR", "br"}, {"sr_RS@latin", "rs"}, {"C", "en"},
               {"C.UTF-8", "en"},     {"en_X", "en"},  {"POSIX", "en"},       {"es_419", "41"},
               {"x_A\xff", "en"},     {"x_a b", "en"}, {"x_\xc3\xa9s", "en"}};
  for (const auto &c : cases)
  {
    setenv("LC_ALL", c.locale, 1);
    EXPECT_EQ(getCountryCode(), c.country) << c.locale;
  }
  // An unset variable and an empty one are different states, so the saved pointer decides between
  // them, not the copied text.
  if (saved)
    setenv("LC_ALL", keep.c_str(), 1);
  else
    unsetenv("LC_ALL");
}

TEST(NativeDialogs, WindowAndScreenSizes)
{
  // Starting from -1 proves that the zeros are written by the call when no window is open.
  int w = -1, h = -1;
  getWindowContentSize(w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(getTitleBarHeight(), 0);
  app_window_open(800, 600);
  getWindowContentSize(w, h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 600);
  EXPECT_EQ(getTitleBarHeight(), 22);
  // The frame includes the title bar and the content does not: 790 - 22 = 768, while the width
  // stays 1024.
  setWindowFrame(10, 20, 1024, 790);
  getWindowContentSize(w, h);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 768);
  setWindowTitle("Sky");
  EXPECT_EQ(app_main_window()->title, "Sky");
  app_window_close();
}
} // namespace
