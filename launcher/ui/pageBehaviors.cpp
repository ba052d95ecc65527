/*
 * Opens links with the system and rotates the marked child of page elements. The engine calls the
 * mouse, timer and attach handlers of three global objects, and each behavior hands out its one
 * object for every element that asks for it. Carousel turns on an engine timer and keeps a single
 * position, while Slides keeps a timing per element and moves only when the main loop calls
 * tickSlides. Both move by clearing STATE_CURRENT on the old child and setting it on the new one.
 */
#include "launcher/ui/pageBehaviors.h"

#include "launcher/ui/appWindow.h"
#include "launcher/ui/engineText.h"
#include "launcher/ui/sciterModule.h"
#include "platform/workspace/workspace.h"
#include "prog/engine/log/log.h"
#include "updater/core/keText.h"

#include <time.h>

ExtHref extHrefBehavior;
Carousel carouselBehavior;
Slides slidesBehavior;

namespace
{
constexpr const char *HREF_ATTR = "href";
constexpr const char *SLIDE_TIME_ATTR = "slide_time";

uint32_t monotonicMs()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
  return uint32_t(ms);
}

uint32_t (*slidesClock)() = &monotonicMs;

// The callback copies the text into value; if it doesn't run, the result is empty, so callers see
// a missing and an empty attribute alike.
std::u16string attribute(HELEMENT he, const char *name)
{
  std::u16string value;
  SAPI().SciterGetAttributeByNameCB(
      he, name,
      [](const char16_t *text, uint32_t length, void *param) { static_cast<std::u16string *>(param)->assign(text, length); },
      &value);
  return value;
}

uint32_t childCount(HELEMENT he)
{
  uint32_t n = 0;
  if (SAPI().SciterGetChildrenCount(he, &n) != SCDOM_OK)
    return 0;
  return n;
}

HELEMENT child(HELEMENT he, uint32_t index)
{
  HELEMENT c = nullptr;
  if (SAPI().SciterGetNthChild(he, index, &c) != SCDOM_OK)
    return nullptr;
  return c;
}

bool hasState(HELEMENT he, uint32_t bits)
{
  uint32_t state = 0;
  return SAPI().SciterGetElementState(he, &state) == SCDOM_OK && (state & bits) == bits;
}

void setCurrent(HELEMENT he, bool on)
{
  if (he)
    SAPI().SciterSetElementState(he, on ? STATE_CURRENT : 0, on ? 0 : STATE_CURRENT, 1);
}
} // namespace

uint32_t slidesClockMs()
{
  return slidesClock();
}

void setSlidesClock(uint32_t (*clock)())
{
  slidesClock = clock ? clock : &monotonicMs;
}

// ---- ext_href ----

bool ExtHref::onMouse(HELEMENT he, const MOUSE_PARAMS &params)
{
  // Whole codes: only plain (bubbling) presses and releases count.
  if (params.cmd == MOUSE_DOWN && params.button_state == MAIN_MOUSE_BUTTON)
  {
    SAPI().SciterSetElementState(he, STATE_CURRENT, 0, 1);
    return true;
  }
  if (params.cmd != MOUSE_UP)
    return false;
  // Holds the element through the state change and the opener call; the path below has no return
  // before the matching unuse.
  SAPI().Sciter_UseElement(he);
  // The state bit carries the press over to the release; without it nothing opens.
  if (hasState(he, STATE_CURRENT))
  {
    SAPI().SciterSetElementState(he, 0, STATE_CURRENT, 1);
    std::string href = engineTextToUtf8(attribute(he, HREF_ATTR));
    if (!href.empty())
    {
      int err = workspace_open_url(href.c_str());
      if (err != 0)
        logdbg("Couldn't open %s, error %d", href.c_str(), err);
    }
  }
  SAPI().Sciter_UnuseElement(he);
  // The release still reaches the other handlers.
  return false;
}

// ---- carousel ----

void Carousel::onAttached(HELEMENT he)
{
  // A later attach takes the object over: onTimer then ignores the timers of the earlier element.
  element = he;
  index = 0;
  SAPI().SciterSetTimer(he, TURN_MS, TIMER_ID);
  if (childCount(he) > 0)
    setCurrent(child(he, 0), true);
}

bool Carousel::onTimer(HELEMENT he, uintptr_t timerId)
{
  if (he != element || timerId != TIMER_ID)
    return true;
  if (replaced)
  {
    // The slide that was current when new ones came leaves after its last turn.
    if (HELEMENT first = child(he, 0))
    {
      // The detach shifts the new slides down by one. With c2,n0,n1 and index 1, n0 moves to index
      // 0 and the turn below goes on to n1.
      SAPI().SciterDetachElement(first);
      index -= 1;
    }
    replaced = false;
  }
  uint32_t n = childCount(he);
  HELEMENT oldSlide = nullptr;
  HELEMENT newSlide = nullptr;
  if (!pendingHtml.empty())
  {
    const auto *html = reinterpret_cast<const uint8_t *>(pendingHtml.data());
    if (n > 0)
    {
      oldSlide = child(he, index);
      // Backwards, so a detach doesn't shift the children still to be visited.
      for (uint32_t i = n; i-- > 0;)
        if (HELEMENT c = child(he, i); c && c != oldSlide)
          SAPI().SciterDetachElement(c);
      SAPI().SciterSetElementHtml(he, html, uint32_t(pendingHtml.size()), SIH_APPEND_AFTER_LAST);
      // The old slide is now child 0, so the first appended one is child 1.
      newSlide = child(he, 1);
      index = 1;
      replaced = true;
    }
    else
    {
      SAPI().SciterSetElementHtml(he, html, uint32_t(pendingHtml.size()), SIH_REPLACE_CONTENT);
      index = 0;
      newSlide = child(he, 0);
    }
    // Cleared only now, since html points into this string.
    pendingHtml.clear();
  }
  else
  {
    if (n == 0)
      return true;
    oldSlide = child(he, index);
    uint32_t next = index + 1 < n ? index + 1 : 0;
    newSlide = child(he, next);
    if (oldSlide == newSlide)
      return true;
    index = next;
  }
  setCurrent(oldSlide, false);
  setCurrent(newSlide, true);
  return true;
}

void Carousel::setPendingHtml(const char *text)
{
  pendingHtml = text ? text : "";
}

void updateCarousel(const char *text)
{
  if (!text || !*text)
    return;
  carouselBehavior.setPendingHtml(text);
}

// ---- slides ----

uint32_t Slides::getSlideTime(HELEMENT he)
{
  if (!he)
    return 0;
  std::string text = engineTextToUtf8(attribute(he, SLIDE_TIME_ATTR));
  if (text.empty())
    return 0;
  return ke_parse_duration_ms(text);
}

uint32_t Slides::firstSlideTime(HELEMENT he, uint32_t fallback)
{
  if (childCount(he) == 0)
    return fallback;
  uint32_t t = getSlideTime(child(he, 0));
  return t ? t : fallback;
}

void Slides::onAttached(HELEMENT he)
{
  auto timing = std::make_unique<SlideTiming>();
  uint32_t t = getSlideTime(he);
  // Set before firstSlideTime, which falls back on it: a show with 3s and an untimed first child
  // starts at 3000 ms.
  timing->defaultInterval = t ? t : DEFAULT_INTERVAL_MS;
  timing->restart(firstSlideTime(he, timing->defaultInterval), slidesClock());
  timing->index = 0;
  timings[he] = std::move(timing);
  if (childCount(he) > 0)
    setCurrent(child(he, 0), true);
}

void Slides::onDetached(HELEMENT he)
{
  timings.erase(he);
}

void Slides::tick()
{
  // One reading serves all shows. A start of 0xFFFFFC18 and a reading of 2000 differ by 3000 after
  // the wrap.
  uint32_t now = slidesClock();
  std::vector<HELEMENT> due;
  for (const auto &[he, timing] : timings)
    // Wrapping arithmetic: the 32-bit clock turns over about every 49 days.
    if (uint32_t(now - timing->start) >= timing->currentInterval)
      due.push_back(he);
  // Collected first: a slide change may attach or detach other shows.
  for (HELEMENT he : due)
    if (timings.count(he))
      nextSlide(he);
}

void Slides::nextSlide(HELEMENT he)
{
  auto found = timings.find(he);
  if (found == timings.end())
    return;
  SlideTiming &timing = *found->second;
  uint32_t n = childCount(he);
  // The timing isn't restarted, so an empty show that was due is tried again on the next tick.
  if (n == 0)
    return;
  HELEMENT oldSlide = child(he, timing.index);
  uint32_t next = timing.index + 1 < n ? timing.index + 1 : 0;
  HELEMENT newSlide = child(he, next);
  if (oldSlide == newSlide)
    return;
  timing.index = next;
  setCurrent(oldSlide, false);
  if (!newSlide)
    return;
  uint32_t t = getSlideTime(newSlide);
  // Counted from now rather than from the due time, so a late pass isn't made up by quick turns
  // afterwards.
  timing.restart(t ? t : timing.defaultInterval, slidesClock());
  setCurrent(newSlide, true);
}

void tickSlides()
{
  slidesBehavior.tick();
}
