// The headless application: event lines, key equivalents, timers on an injected
// clock, work performed on the main thread from other threads, and the FIFO reader.
#include "platform/appShell/appShell.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/appShell/eventLine.h"
#include "testing/testUtil.h"

namespace
{
// Feeds good and bad lines to parse_shell_command. A good line must give exactly the listed
// fields; a bad one must fail and leave a message.
TEST(ShellCommandLine, ParsesEveryCommandAndRefusesMalformedOnes)
{
  struct Case
  {
    const char *line;
    bool ok;
    ShellCommand::Kind kind;
    int code;
    std::u32string chars;
    uint32_t flags;
    const char *text;
  };
  // Rows with ok false carry filler after it, which is not compared. The flags rows cover both
  // number forms: 8388608 in decimal equals 0x800000. Range limits are tested as well: 70000 is
  // above the 16-bit key code and 99999999999 above the 32-bit mask.
  const Case cases[] = {
      {"key 12 q cmd", true, ShellCommand::Key, 12, U"q", APP_MOD_COMMAND, ""},
      {"key 4 h opt cmd", true, ShellCommand::Key, 4, U"h", APP_MOD_OPTION | APP_MOD_COMMAND, ""},
      {"key 96 U+F708", true, ShellCommand::Key, 96, U"\U0000F708", 0, ""},
      {"key 0 \xc3\xa4\xe2\x82\xac shift", true, ShellCommand::Key, 0, U"\u00e4\u20ac", APP_MOD_SHIFT, ""},
      {"key 53 -", true, ShellCommand::Key, 53, U"", 0, ""},
      {"keyup 12\r", true, ShellCommand::KeyUp, 12, U"", 0, ""},
      {"flags 56 0x20002", true, ShellCommand::Flags, 56, U"", 0x20002, ""},
      {"flags 63 8388608", true, ShellCommand::Flags, 63, U"", 0x800000, ""},
      {"click start_button", true, ShellCommand::Click, 0, U"", 0, "start_button"},
      {"html /tmp/a page.html", true, ShellCommand::Html, 0, U"", 0, "/tmp/a page.html"},
      {"menu Quit Sky Launcher", true, ShellCommand::Menu, 0, U"", 0, "Quit Sky Launcher"},
      {"  quit  ", true, ShellCommand::Quit, 0, U"", 0, ""},
      {"", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"jump 1", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"key", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"key 12", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"key 70000 a", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"key x a", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"key 1 a meta", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"key 1 \xff", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"key 1 U+110000", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"key 96 \xf7\xa2\xa2\xa2", false, ShellCommand::Quit, 0, U"", 0, ""}, // past the last code point
      {"key 1 \xc0\xaf", false, ShellCommand::Quit, 0, U"", 0, ""},          // overlong
      {"key 1 \xed\xa0\x80", false, ShellCommand::Quit, 0, U"", 0, ""},      // a surrogate
      {"keyup 1 2", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"flags 56", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"flags 56 0xZ", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"flags 56 99999999999", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"click", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"click a b", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"menu", false, ShellCommand::Quit, 0, U"", 0, ""},
      {"quit now", false, ShellCommand::Quit, 0, U"", 0, ""},
  };
  for (const Case &c : cases)
  {
    ShellCommand command;
    std::string error;
    // Parsing must agree with the row before the fields mean anything, so a mismatch ends the test
    // and prints the parser's message.
    ASSERT_EQ(parse_shell_command(c.line, command, error), c.ok) << c.line << ": " << error;
    if (!c.ok)
    {
      EXPECT_FALSE(error.empty()) << c.line;
      continue;
    }
    EXPECT_EQ(command.kind, c.kind) << c.line;
    EXPECT_EQ(command.keyCode, c.code) << c.line;
    EXPECT_EQ(command.characters, c.chars) << c.line;
    EXPECT_EQ(command.modifierFlags, c.flags) << c.line;
    EXPECT_EQ(command.text, c.text) << c.line;
  }
}

// Notes every action it is offered and claims all but "terminate:", so the application's own hide
// code does not run in these tests while its terminate code does.
class Recorder : public AppDelegate
{
public:
  bool performAction(const std::string &action) override
  {
    actions.push_back(action);
    return action != "terminate:";
  }
  void applicationWillTerminate() override { terminated++; }
  std::vector<std::string> actions;
  int terminated = 0;
};

// The key code stays 0, because key equivalents are matched by characters and modifiers alone.
AppEvent key(std::u32string chars, uint32_t flags)
{
  AppEvent e;
  e.type = AppEventType::KeyDown;
  e.characters = chars;
  e.modifierFlags = flags;
  return e;
}

// Builds a one-menu bar and checks which key presses find an item, then what the delegate was
// sent.
TEST(AppApplication, KeyEquivalentsMatchCharactersAndModifiers)
{
  AppApplication app;
  Recorder delegate;
  app.setDelegate(&delegate);
  auto bar = std::make_unique<AppMenu>();
  // This reference stays valid because nothing more is added to the bar; the later items go into
  // the submenu's own vector.
  AppMenuItem &top = bar->addItem("", "", U"");
  top.submenu = std::make_unique<AppMenu>();
  top.submenu->addItem("Hide", "hide:", U"h");
  // The mask is set on the returned reference at once, before another add can move the items.
  // Command is the default mask, so only items with other modifiers need this.
  top.submenu->addItem("Hide Others", "hideOtherApplications:", U"h").keyEquivalentModifierMask =
      APP_MOD_OPTION | APP_MOD_COMMAND;
  top.submenu->addSeparator();
  top.submenu->addItem("Quit", "terminate:", U"q");
  top.submenu->addItem("Reload", "reloadSkin:", U"\U0000F708").keyEquivalentModifierMask = 0;
  app.setMainMenu(std::move(bar));

  EXPECT_TRUE(app.performKeyEquivalent(key(U"h", APP_MOD_COMMAND)));
  // Capital H still matches the item's "h", and the added Option picks Hide Others instead of
  // Hide.
  EXPECT_TRUE(app.performKeyEquivalent(key(U"H", APP_MOD_COMMAND | APP_MOD_OPTION)));
  EXPECT_FALSE(app.performKeyEquivalent(key(U"h", 0)));
  // Extra modifiers count as well: Control with Command does not match the Command item.
  EXPECT_FALSE(app.performKeyEquivalent(key(U"h", APP_MOD_CONTROL | APP_MOD_COMMAND)));
  EXPECT_TRUE(app.performKeyEquivalent(key(U"\U0000F708", 0)));
  EXPECT_FALSE(app.performKeyEquivalent(key(U"\U0000F708", APP_MOD_COMMAND)));
  EXPECT_FALSE(app.performKeyEquivalent(key(U"x", APP_MOD_COMMAND)));
  // Only the three matches reached the delegate; the failed key presses sent nothing.
  EXPECT_EQ(delegate.actions, (std::vector<std::string>{"hide:", "hideOtherApplications:", "reloadSkin:"}));
  // The delegate passes "terminate:" on: the application runs its will-terminate call.
  EXPECT_TRUE(app.performKeyEquivalent(key(U"q", APP_MOD_COMMAND)));
  // Reached only because the delegate returned false for "terminate:" and sendAction went on to
  // the application's own handling.
  EXPECT_EQ(delegate.terminated, 1);
  EXPECT_NE(app.mainMenu()->findItem("Quit"), nullptr);
}

// Posts nine events. Motions 2, 3 and 4 merge into the last one, leaving seven in the queue, and
// the key event does not go to the pointer handler, so six are seen.
TEST(AppApplication, PointerMotionsMergeAndMouseEventsGoToThePointerHandler)
{
  AppApplication app;
  std::vector<std::pair<AppEventType, double>> seen;
  app.setPointerHandler([&](const AppEvent &e) { seen.emplace_back(e.type, e.x); });
  auto mouse = [](AppEventType type, double x)
  {
    AppEvent e;
    e.type = type;
    e.x = x;
    return e;
  };
  app.postEvent(mouse(AppEventType::MouseEntered, 1));
  app.postEvent(mouse(AppEventType::MouseMoved, 2));
  app.postEvent(mouse(AppEventType::MouseMoved, 3));
  app.postEvent(mouse(AppEventType::MouseMoved, 4));
  app.postEvent(mouse(AppEventType::LeftMouseDown, 4));
  app.postEvent(mouse(AppEventType::MouseMoved, 5));
  // Sits between motions 5 and 6 and keeps them apart: both arrive, although the handler sees them
  // one after the other.
  app.postEvent(key(U"q", APP_MOD_COMMAND));
  app.postEvent(mouse(AppEventType::MouseMoved, 6));
  app.postEvent(mouse(AppEventType::OtherMouseUp, 6));
  AppEvent event;
  while (app.nextEvent(event))
    app.sendEvent(event);
  // Only a motion right after a motion is replaced: every other event keeps its place.
  const std::vector<std::pair<AppEventType, double>> expected = {
      {AppEventType::MouseEntered, 1}, {AppEventType::MouseMoved, 4}, {AppEventType::LeftMouseDown, 4},
      {AppEventType::MouseMoved, 5},   {AppEventType::MouseMoved, 6}, {AppEventType::OtherMouseUp, 6},
  };
  EXPECT_EQ(seen, expected);
  // Painting is a separate step: neither nextEvent nor sendEvent calls the handler, only paint()
  // does.
  int painted = 0;
  app.setPaintHandler([&] { painted++; });
  app.paint();
  EXPECT_EQ(painted, 1);
}

// Steps a fake clock by hand, so the due times are exact and the test does not have to wait.
TEST(AppApplication, TimersFireOnTheInjectedClockAndCanBeInvalidated)
{
  AppApplication app;
  double now = 100;
  app.setClock([&] { return now; });
  std::vector<std::string> fired;
  // Scheduled at 100, so the first tick is due at 103.
  const uint64_t repeating = app.scheduleTimer(3.0, true, [&] { fired.push_back("tick"); });
  // With an interval of 0 it is due at once, but it fires in the next nextEvent, not inside
  // scheduleTimer.
  app.scheduleTimer(0, false, [&] { fired.push_back("once"); });
  AppEvent event;
  // A fired timer is not an event, so the call still returns false.
  EXPECT_FALSE(app.nextEvent(event));
  EXPECT_EQ(fired, std::vector<std::string>{"once"});
  now = 102.9;
  app.nextEvent(event);
  EXPECT_EQ(fired.size(), 1u);
  // A timer fires when its due time equals the clock. The second call at 103 adds nothing, as the
  // next tick has moved to 106.
  now = 103;
  app.nextEvent(event);
  app.nextEvent(event);
  EXPECT_EQ(fired.size(), 2u);
  // Half a second late for 106 gives one tick, and the next is due at 109.5.
  now = 106.5;
  app.nextEvent(event);
  EXPECT_EQ(fired.size(), 3u);
  app.invalidateTimer(repeating);
  // Well past 109.5, so the timer would have fired had it not been removed.
  now = 200;
  app.nextEvent(event);
  EXPECT_EQ(fired.size(), 3u);
}

// A worker thread queues 100 pieces of work and then one event; all of them must run on the main
// thread, in that order.
TEST(AppApplication, WorkFromOtherThreadsRunsOnTheMainThreadInOrder)
{
  AppApplication app;
  // Needs no lock: the worker only queues the lambdas, and they change it when the main thread
  // runs them.
  std::vector<int> order;
  const std::thread::id mainThread = std::this_thread::get_id();
  bool allOnMain = true;
  std::thread worker(
      [&]
      {
        for (int i = 0; i < 100; i++)
          app.performOnMainThread(
              [&, i]
              {
                order.push_back(i);
                allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
              });
        // The default type is ApplicationDefined, so sendEvent runs the action.
        AppEvent e;
        e.action = [&] { order.push_back(-1); };
        app.postEvent(std::move(e));
      });
  // Joining first means everything is queued before pumping. The first nextEvent then runs all 100
  // pieces of work before it returns the event, which is why -1 comes last.
  worker.join();
  AppEvent event;
  while (app.nextEvent(event))
    app.sendEvent(event);
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(order[i], i);
  EXPECT_EQ(order.back(), -1);
  EXPECT_TRUE(allOnMain);
}

// Sends text through a real FIFO in pieces that do not end at line ends, each from a writer of its
// own.
TEST(EventFifoReader, ReadsWholeLinesAcrossWritersWithoutBlocking)
{
  testutil::TempDir dir;
  const std::string path = dir.file("events");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EventFifoReader reader;
  ASSERT_TRUE(reader.open(path.c_str()));
  std::vector<std::string> lines;
  // No writer has come yet: the call must return 0 at once instead of waiting.
  EXPECT_EQ(reader.readLines(lines), 0);
  // The first piece has no line end and gives no line. The second completes "key 12 q cmd", brings
  // "quit" whole and starts "menu Sh", which the third finishes.
  for (const char *chunk : {"key 12 q", " cmd\nquit\nmenu Sh", "ow\n"})
  {
    // A non-blocking open for writing fails when nobody reads the FIFO, so success also shows that
    // the reader still holds its end.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, chunk, strlen(chunk)), ssize_t(strlen(chunk)));
    close(fd); // the writer goes; the reader keeps reading later writers
    reader.readLines(lines);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"key 12 q cmd", "quit", "menu Show"}));
  EventFifoReader missing;
  EXPECT_FALSE(missing.open(dir.file("none").c_str()));
}
} // namespace
