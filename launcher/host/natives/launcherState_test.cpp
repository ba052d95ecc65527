/*
 * Checks the shutdown wait and the shared return text against the real process object. In the
 * first wait test a queued callback sets the pending event, so the wait can end only by draining
 * the queue itself; captured log lines and a poll counter show how many passes it took. The text
 * test calls the setter repeatedly and reads each result before the next call.
 */
#include "launcher/host/natives/launcherState.h"

#include <gtest/gtest.h>

#include <string.h>

#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/hostTestUtil.h"
#include "prog/engine/log/logCapture.h"

namespace
{
// Sets an event when the main thread calls it, as a request's answer would let a
// synchronous request end.
struct SetsEvent : ScriptCbCallee
{
  SetsEvent(const Sdbind::Object *f, KeEvent *event) : ScriptCbCallee(f, false), event(event) {}
  bool call(const Sdbind::Object &) override
  {
    event->set();
    return true;
  }
  KeEvent *event;
};

class LauncherState : public hosttest::ScriptVmTest
{
};

TEST_F(LauncherState, ShutdownWaitDrainsTheQueueUntilEveryEventIsSet)
{
  Sdbind::Object f = run("return function f() {}");
  // The raw pointer stays usable for the callback because the list owns the event until the wait
  // has ended.
  KeEvent *pending = launcherProcess().waitableEvents.emplace_back(std::make_unique<KeEvent>()).get();
  launcherProcess().waitableEvents.emplace_back(std::make_unique<KeEvent>())->set();
  scriptCbQueue().post(new SetsEvent(&f, pending));
  int polls = 0;
  LogCapture log;
  waitForWaitableEvents(
      [&]
      {
        polls++;
        return false; // the projects are idle
      });
  std::vector<std::string> lines;
  for (const LogCapture::Line &line : log.lines())
    lines.push_back(line.text);
  // The first line counts both events, set or not. Event #0 is reported once, since the callback
  // sets it during the first pass.
  EXPECT_EQ(lines, (std::vector<std::string>{"Waiting for 2 waitable events...", "Waitable event #0 has still not occurred",
                                             "All waitable events occured"}));
  // The second pass finds both events set and leaves the loop before polling again.
  EXPECT_EQ(polls, 1);
  EXPECT_TRUE(launcherProcess().waitableEvents.empty()); // destroyed once waited for
}

TEST_F(LauncherState, EventsAllSetAreKeptAndNothingIsLogged)
{
  launcherProcess().waitableEvents.emplace_back(std::make_unique<KeEvent>())->set();
  LogCapture log;
  waitForWaitableEvents(nullptr);
  EXPECT_EQ(log.lines().size(), 0u);
  EXPECT_EQ(launcherProcess().waitableEvents.size(), 1u);
  // The wait kept the event in the shared list, so the test removes it itself.
  launcherProcess().waitableEvents.clear();
}

TEST(NativeReturnText, StaysValidUntilTheNextText)
{
  const char *empty = setNativeReturnText("", 0);
  EXPECT_STREQ(empty, "");
  const char *a = setNativeReturnText("first", 5);
  EXPECT_STREQ(a, "first");
  std::string longer(300, 'x');
  const char *b = setNativeReturnText(longer.data(), longer.size());
  EXPECT_EQ(strlen(b), 300u);
  // The length bounds the copy: only the two characters before the embedded zero are taken.
  EXPECT_STREQ(setNativeReturnText("ab\0cd", 2), "ab");
  EXPECT_STREQ(setNativeReturnText(nullptr, 3), "");
}
} // namespace
