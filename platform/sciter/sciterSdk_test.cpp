// The handler classes of the engine's SDK: the element procedure hands each group to
// its slot, attachment keeps a reference, and factories form one process-wide list.
#include "platform/sciter/sciterSdk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Each slot adds a line to calls, so a test can compare the whole order at once. Only a press
// returns true from the mouse slot, which gives the tests one handled and one unhandled event.
struct Recording : sciter::event_handler
{
  std::vector<std::string> calls;
  void attached(HELEMENT) override { calls.push_back("attached"); }
  void detached(HELEMENT) override { calls.push_back("detached"); }
  bool subscription(HELEMENT, uint32_t &groups) override
  {
    // The test passes in 0xFFFF, so finding HANDLE_TIMER alone afterwards shows that the slot's
    // answer replaced the old value.
    groups = HANDLE_TIMER;
    return true;
  }
  bool handle_mouse(HELEMENT, MOUSE_PARAMS &p) override
  {
    calls.push_back("mouse " + std::to_string(p.cmd));
    return p.cmd == MOUSE_DOWN;
  }
  bool handle_timer(HELEMENT, TIMER_PARAMS &p) override
  {
    calls.push_back("timer " + std::to_string(p.timerId));
    return true;
  }
};

struct Factory : sciter::behavior_factory
{
  // create hands out this member's address, so the pointer is good only while the factory lives.
  Recording handler;
  explicit Factory(const char *name) : behavior_factory(name) {}
  sciter::event_handler *create(HELEMENT) override { return &handler; }
};

std::vector<std::string> names()
{
  std::vector<std::string> out;
  for (sciter::behavior_factory *f = sciter::behavior_factory::first(); f; f = f->next)
    out.push_back(f->name);
  return out;
}
} // namespace

TEST(SciterSdk, ElementProcedureCallsTheSlots)
{
  Recording h;
  HELEMENT e = nullptr;
  uint32_t groups = 0xFFFF;
  EXPECT_EQ(sciter::event_handler::element_proc(&h, e, SUBSCRIPTIONS_REQUEST, &groups), 1);
  EXPECT_EQ(groups, uint32_t(HANDLE_TIMER));
  INITIALIZATION_PARAMS attach{BEHAVIOR_ATTACH}, detach{BEHAVIOR_DETACH};
  sciter::event_handler::element_proc(&h, e, HANDLE_INITIALIZATION, &attach);
  MOUSE_PARAMS down{MOUSE_DOWN, nullptr, 0, 0, MAIN_MOUSE_BUTTON}, move{MOUSE_MOVE, nullptr, 0, 0, 0};
  EXPECT_EQ(sciter::event_handler::element_proc(&h, e, HANDLE_MOUSE, &down), 1);
  EXPECT_EQ(sciter::event_handler::element_proc(&h, e, HANDLE_MOUSE, &move), 0);
  TIMER_PARAMS timer{102};
  EXPECT_EQ(sciter::event_handler::element_proc(&h, e, HANDLE_TIMER, &timer), 1);
  BEHAVIOR_EVENT_PARAMS click{BUTTON_CLICK, nullptr, nullptr};
  // Recording overrides no slot for this group, so the result is 0 and calls gains no line.
  EXPECT_EQ(sciter::event_handler::element_proc(&h, e, HANDLE_BEHAVIOR_EVENT, &click), 0);
  sciter::event_handler::element_proc(&h, e, HANDLE_INITIALIZATION, &detach);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"attached", "mouse 4", "mouse 2", "timer 102", "detached"}));
  // The creator's reference remains after attach and detach; the interface query adds one.
  void *out = nullptr;
  EXPECT_TRUE(h.asset_get_interface("event_handler", &out));
  EXPECT_EQ(out, static_cast<sciter::event_handler *>(&h));
  EXPECT_FALSE(h.asset_get_interface("other", &out));
  // This gives back the reference taken by the query. The count must stop at 1, since h is a local
  // variable and not a heap object.
  EXPECT_EQ(h.asset_release(), 1);
  // A handler the creator releases goes.
  auto *owned = new Recording;
  EXPECT_EQ(owned->asset_release(), 0);
}

TEST(SciterSdk, FactoriesListNewestFirstAndLeaveWhenDestroyed)
{
  // The list is shared by the whole process and may already hold other factories, so the test
  // checks the two newest places and later compares with this snapshot.
  std::vector<std::string> before = names();
  {
    Factory a("a_behavior");
    Factory b("b_behavior");
    std::vector<std::string> now = names();
    ASSERT_GE(now.size(), 2u);
    EXPECT_EQ(now[0], "b_behavior");
    EXPECT_EQ(now[1], "a_behavior");
    EXPECT_EQ(sciter::behavior_factory::first()->create(nullptr), &b.handler);
  }
  // The inner scope destroys b before a, and both must have left the list.
  EXPECT_EQ(names(), before);
}
