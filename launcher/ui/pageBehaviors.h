// The launcher's own page behaviors, given to elements by name in the page's style
// ("behavior: ext_href" etc.): "ext_href" opens the element's href with the system,
// "carousel" turns its children every 15 s and takes new slides from the scripts,
// "slides" turns its children on per-slide times ("slide_time") as the main loop ticks.
// The shown child carries STATE_CURRENT. Main thread only.
#pragma once

#include "platform/sciter/sciterSdk.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

inline constexpr uint32_t STATE_CURRENT = 0x20;

class ExtHref : public sciter::event_handler, public sciter::behavior_factory
{
public:
  ExtHref() : behavior_factory("ext_href") {}
  bool subscription(HELEMENT, uint32_t &groups) override
  {
    groups = HANDLE_MOUSE;
    return true;
  }
  bool handle_mouse(HELEMENT he, MOUSE_PARAMS &params) override { return onMouse(he, params); }
  event_handler *create(HELEMENT) override { return this; }

  bool onMouse(HELEMENT he, const MOUSE_PARAMS &params);
};

class Carousel : public sciter::event_handler, public sciter::behavior_factory
{
public:
  static constexpr uint32_t TURN_MS = 15000;
  static constexpr uintptr_t TIMER_ID = 102;

  Carousel() : behavior_factory("carousel") {}
  void attached(HELEMENT he) override { onAttached(he); }
  bool subscription(HELEMENT, uint32_t &groups) override
  {
    groups = HANDLE_TIMER;
    return true;
  }
  bool handle_timer(HELEMENT he, TIMER_PARAMS &params) override { return onTimer(he, params.timerId); }
  event_handler *create(HELEMENT) override { return this; }

  void onAttached(HELEMENT he);
  bool onTimer(HELEMENT he, uintptr_t timerId);
  // New slides (HTML) that replace the current ones at the next turn.
  void setPendingHtml(const char *text);

private:
  HELEMENT element = nullptr; // the element attached last; not held
  uint32_t index = 0;
  bool replaced = false;
  std::string pendingHtml;
};

struct SlideTiming
{
  uint32_t defaultInterval = 0; // ms: the element's "slide_time", 10000 without one
  uint32_t currentInterval = 0; // ms the current slide stays
  uint32_t start = 0;           // clock value when the current slide was shown
  uint32_t index = 0;           // the current child: each show keeps its own

  void restart(uint32_t interval, uint32_t now)
  {
    currentInterval = interval;
    start = now;
  }
};

class Slides : public sciter::event_handler, public sciter::behavior_factory
{
public:
  static constexpr uint32_t DEFAULT_INTERVAL_MS = 10000;

  Slides() : behavior_factory("slides") {}
  void detached(HELEMENT he) override { onDetached(he); }
  void attached(HELEMENT he) override { onAttached(he); }
  bool subscription(HELEMENT, uint32_t &groups) override
  {
    groups = 0;
    return true;
  }
  event_handler *create(HELEMENT) override { return this; }

  void onAttached(HELEMENT he);
  void onDetached(HELEMENT he);
  // Moves on every show whose current slide has been shown long enough.
  void tick();
  void nextSlide(HELEMENT he);
  // The element's "slide_time" in ms; 0 when absent, empty or not a duration.
  static uint32_t getSlideTime(HELEMENT he);
  // The first child's slide time when there is one and it is not 0, else fallback.
  static uint32_t firstSlideTime(HELEMENT he, uint32_t fallback);

private:
  std::map<HELEMENT, std::unique_ptr<SlideTiming>> timings;
};

extern ExtHref extHrefBehavior;
extern Carousel carouselBehavior;
extern Slides slidesBehavior;

// The main loop's step: Slides::tick on the global slides behavior.
void tickSlides();

// The slides' millisecond clock (32 bits, wrapping): CLOCK_MONOTONIC by default; a
// test sets its own (null restores the default).
uint32_t slidesClockMs();
void setSlidesClock(uint32_t (*clock)());
