// The page behaviors as a page gets them from its style sheet through the window's
// host callback: slide shows and the carousel over steps of the clock, new carousel
// slides from the scripts, and external links handed to the desktop's opener.
#include "launcher/ui/pageBehaviors.h"

#include "launcher/ui/uiTestUtil.h"
#include "platform/workspace/workspace.h"
#include "prog/engine/log/logCapture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace uitest;

uint32_t engineClock()
{
  return uint32_t(SAPI().TestClockNow());
}

// Moves the engine's clock (its timers fire) and lets the main loop's slide step run.
void step(uint32_t ms)
{
  SAPI().TestAdvanceClock(ms);
  tickSlides();
}

class PageBehaviors : public WindowFixture
{
protected:
  void SetUp() override
  {
    WindowFixture::SetUp();
    setSlidesClock(&engineClock);
  }
  void TearDown() override
  {
    setSlidesClock(nullptr);
    WindowFixture::TearDown();
  }
};

const char *SLIDES_PAGE = R"(<html><head><style>.show { behavior: slides }</style></head><body>
<div id="s1" class="show" slide_time="3s"><p id="a0">a</p><p id="a1" slide_time="8s">b</p><p id="a2">c</p></div>
<div id="s2" class="show"><p id="b0" slide_time="5000ms">x</p><p id="b1" slide_time="5000">y</p></div>
<div id="single" class="show" slide_time="1s"><p id="only">o</p></div>
<div id="empty" class="show"></div>
</body></html>)";

TEST_F(PageBehaviors, EachSlideShowKeepsItsOwnSlideAndTimes)
{
  show(SLIDES_PAGE);
  struct Step
  {
    uint32_t advance; // ms since the previous step
    const char *s1, *s2;
  };
  // s1: its own 3 s for children without a time, 8 s for a1. s2: no time of its own
  // (10 s), 5 s for b0; b1's "5000" has no unit and takes the element's 10 s. The two
  // shows have different lengths, so one index shared between them would show here.
  const Step steps[] = {
      {0, "a0", "b0"},    {2999, "a0", "b0"},  {1, "a1", "b0"}, {2000, "a1", "b1"}, {5999, "a1", "b1"},
      {1, "a2", "b1"},    {2999, "a2", "b1"},  {1, "a0", "b1"}, {1000, "a0", "b0"}, {2000, "a1", "b0"},
      {3000, "a1", "b1"}, {50000, "a2", "b0"}, // one slide per pass, however late the pass
  };
  uint32_t t = 0;
  for (const Step &s : steps)
  {
    step(s.advance);
    t += s.advance;
    EXPECT_EQ(childrenWithState(byId("s1"), STATE_CURRENT), s.s1) << "at " << t;
    EXPECT_EQ(childrenWithState(byId("s2"), STATE_CURRENT), s.s2) << "at " << t;
    EXPECT_EQ(childrenWithState(byId("single"), STATE_CURRENT), "only") << "at " << t;
  }
}

uint32_t fakeNow = 0;
uint32_t fakeClock()
{
  return fakeNow;
}

TEST_F(PageBehaviors, SlidesFollowTheClockAcrossItsWrap)
{
  fakeNow = 0xFFFFFFFFu - 999;
  setSlidesClock(&fakeClock);
  show(SLIDES_PAGE);
  const struct
  {
    uint32_t now;
    const char *s1;
  } steps[] = {{0xFFFFFFFFu, "a0"}, {1999, "a0"}, {2000, "a1"}, {9999, "a1"}, {10000, "a2"}};
  for (const auto &s : steps)
  {
    fakeNow = s.now;
    tickSlides();
    EXPECT_EQ(childrenWithState(byId("s1"), STATE_CURRENT), s.s1) << s.now;
  }
}

TEST(SlideTime, DurationTexts)
{
  useBuiltEngine();
  const struct
  {
    const char *text;
    uint32_t ms;
  } cases[] = {{"5000ms", 5000}, {"5s", 5000}, {"1m30s", 90000}, {"2h", 7200000}, {"1d", 86400000},
               {"5000", 0},      {"5 sec", 0}, {"fast", 0},      {"", 0},         {"s5", 0}};
  HELEMENT e = nullptr;
  ASSERT_EQ(SAPI().SciterCreateElement("div", nullptr, &e), SCDOM_OK);
  for (const auto &c : cases)
  {
    std::u16string v = engineTextFromUtf8(c.text);
    SAPI().SciterSetAttributeByName(e, "slide_time", v.c_str());
    EXPECT_EQ(Slides::getSlideTime(e), c.ms) << c.text;
  }
  SAPI().Sciter_UnuseElement(e);
}

const char *CAROUSEL_PAGE = R"(<html><head><style>#car { behavior: carousel }</style></head><body>
<div id="car"><p id="c0">0</p><p id="c1">1</p><p id="c2">2</p></div></body></html>)";

TEST_F(PageBehaviors, CarouselTurnsAndTakesNewSlides)
{
  show(CAROUSEL_PAGE);
  HELEMENT car = byId("car");
  struct Step
  {
    const char *pending; // updateCarousel before the step (null: none)
    uint32_t advance;
    const char *children, *current;
  };
  const Step steps[] = {
      {nullptr, 0, "c0,c1,c2", "c0"},
      {nullptr, 14999, "c0,c1,c2", "c0"},
      {nullptr, 1, "c0,c1,c2", "c1"},
      {nullptr, 15000, "c0,c1,c2", "c2"},
      // Empty texts change nothing.
      {"", 0, "c0,c1,c2", "c2"},
      // New slides take over at the next turn, after the slide shown then...
      {"<p id=\"n0\">n0</p><p id=\"n1\">n1</p>", 0, "c0,c1,c2", "c2"},
      {nullptr, 15000, "c2,n0,n1", "n0"},
      // ...which leaves at the following turn.
      {nullptr, 15000, "n0,n1", "n1"},
      {nullptr, 15000, "n0,n1", "n0"},
  };
  for (const Step &s : steps)
  {
    if (s.pending)
      updateCarousel(s.pending);
    SAPI().TestAdvanceClock(s.advance);
    EXPECT_EQ(childIds(car), s.children) << s.advance;
    EXPECT_EQ(childrenWithState(car, STATE_CURRENT), s.current);
  }
}

TEST_F(PageBehaviors, EmptyCarouselFillsAtTheNextTurn)
{
  show(R"(<html><head><style>#car { behavior: carousel }</style></head><body><div id="car"></div>
<div id="one" style="behavior: carousel"></div></body></html>)");
  // The carousel object follows the element attached last.
  HELEMENT car = byId("one");
  SAPI().TestAdvanceClock(15000);
  EXPECT_EQ(childIds(car), "");
  updateCarousel("<p id=\"n0\">n0</p><p id=\"n1\">n1</p>");
  SAPI().TestAdvanceClock(15000);
  EXPECT_EQ(childIds(car), "n0,n1");
  EXPECT_EQ(childrenWithState(car, STATE_CURRENT), "n0");
  EXPECT_EQ(childIds(byId("car")), "");
  SAPI().TestAdvanceClock(15000);
  EXPECT_EQ(childrenWithState(car, STATE_CURRENT), "n1");
}

// An opener that reports each text it is asked to open through a named pipe.
class Opener
{
public:
  explicit Opener(const testutil::TempDir &dir) : fifo(dir.file("opened")), script(dir.file("opener.sh"))
  {
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testutil::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + fifo + "'\n");
    chmod(script.c_str(), 0700);
    workspace_set_opener(script.c_str());
  }
  ~Opener() { workspace_set_opener(nullptr); }
  // Everything opened until `last` arrives (blocks until then).
  std::string readUntil(const std::string &last)
  {
    std::string got;
    while (got.find(last + "\n") == std::string::npos)
    {
      int fd = open(fifo.c_str(), O_RDONLY);
      if (fd < 0)
        break;
      char buf[256];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
      close(fd);
    }
    return got;
  }

private:
  std::string fifo, script;
};

TEST_F(PageBehaviors, ExtHrefOpensItsHrefOnAMainButtonRelease)
{
  show(R"(<html><head><style>a { behavior: ext_href }</style></head><body onMouseUp="up">
<a id="link" href="https://example.test/a?b=1&amp;c=%C3%BC">go</a><a id="empty" href="">none</a>
<a id="done" href="https://example.test/done">done</a></body></html>)");
  Opener opener(dir);
  HELEMENT link = byId("link");
  // Pressed and released with the main button: opened; the press is handled, the
  // release goes on to the other handlers.
  EXPECT_EQ(SAPI().TestMouse(link, MOUSE_DOWN, MAIN_MOUSE_BUTTON), 1);
  EXPECT_EQ(state(link) & STATE_CURRENT, STATE_CURRENT);
  SAPI().TestMouse(link, MOUSE_UP, MAIN_MOUSE_BUTTON);
  EXPECT_EQ(state(link) & STATE_CURRENT, 0u);
  EXPECT_EQ(opener.readUntil("https://example.test/a?b=1&c=%C3%BC"), "https://example.test/a?b=1&c=%C3%BC\n");
  // Another button pressed: nothing to open at the release.
  EXPECT_EQ(SAPI().TestMouse(link, MOUSE_DOWN, PROP_MOUSE_BUTTON), 0);
  SAPI().TestMouse(link, MOUSE_UP, PROP_MOUSE_BUTTON);
  // An empty href: the state still goes, nothing opens.
  HELEMENT empty = byId("empty");
  SAPI().TestMouse(empty, MOUSE_DOWN, MAIN_MOUSE_BUTTON);
  SAPI().TestMouse(empty, MOUSE_UP, MAIN_MOUSE_BUTTON);
  EXPECT_EQ(state(empty) & STATE_CURRENT, 0u);
  // A release without a press opens nothing either.
  SAPI().TestMouse(link, MOUSE_UP, MAIN_MOUSE_BUTTON);
  SAPI().TestClick(byId("done"));
  EXPECT_EQ(opener.readUntil("https://example.test/done"), "https://example.test/done\n");
}
} // namespace
