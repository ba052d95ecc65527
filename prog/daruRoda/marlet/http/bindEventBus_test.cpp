/*
 * Runs short scripts against the event bus module in one or several machines and checks return
 * values, delivered payloads and error texts. The second argument of bound picks the delivery:
 * with 0 a machine's own subscribers run inside the send, with 1 they wait until the events are
 * processed. Recorders collect what arrives, so a test can look before and after processing and
 * tell a queued call from an immediate one. Later tests change the thread-safe mode, the sending
 * thread or the binding to reach the other payload routes.
 */
#include "prog/daruRoda/marlet/http/bindEventBus.h"

#include "prog/daruRoda/marlet/http/eventBusTestUtil.h"
#include "prog/engine/log/logCapture.h"
#include "prog/engine/osApiWrappers/mainThread.h"

#include <thread>

namespace
{
using namespace sdeventbus;
using bustest::BusFixture;

class EventBusModule : public BusFixture
{
};

// Each case uses its own event name, because all of them share one machine and the subscriptions
// stay. The e1 case shows that a second subscribe and a one-hit subscribe of the same function are
// both refused, and that one unsubscribe is enough.
TEST_F(EventBusModule, SubscribeAndSendInOneMachine)
{
  auto &ui = bound("ui", 1);
  struct Case
  {
    const char *body;
    const char *result;
  } cases[] = {
      {"return E.send(\"nobody\", 1)", "0"},
      {"let f = @(p) null\nreturn [E.subscribe(\"e1\", f), E.subscribe(\"e1\", f), E.subscribe_onehit(\"e1\", f),\n"
       "  E.unsubscribe(\"e1\", f), E.unsubscribe(\"e1\", f)]",
       "[true, false, false, true, false]"},
      {"let f = @(p) null\nE.subscribe(\"e2\", f)\nE.subscribe(\"e2\", @(p) null)\nreturn E.send(\"e2\")", "2"},
      {"let f = @(p) null\nE.subscribe(\"e3\", f)\nreturn [E.has_listeners(\"e3\"), E.has_foreign_listeners(\"e3\"),\n"
       "  E.send_foreign(\"e3\", 1)]",
       "[true, false, 0]"},
      {"return E.subscribe(\"e4\", @(p) null, [])", "ERROR: Empty filters array"},
      {"return E.subscribe(\"e5\", @(p) null, [\"ok\", 5])", "ERROR: Source name must be a string"},
      {"return E.eventbus_subscribe(\"e6\", @(p) null, \"*\")", "true"},
      {"return E.subscribe(\"e7\")", "ERROR: "},
  };
  for (const Case &c : cases)
  {
    std::string r = eval(ui, c.body);
    // A bare "ERROR: " stands for any raised error, as the wording for a missing argument comes
    // from the binding's argument check.
    if (std::string(c.result) == "ERROR: ")
      EXPECT_EQ(r.rfind("ERROR: ", 0), 0u) << c.body << " gave " << r;
    else
      EXPECT_EQ(r, c.result) << c.body;
  }
  // The filters that raised still subscribed: one every source, one "ok".
  EXPECT_TRUE(has_listeners("e4", "native"));
  // For e5, "ok" was added before the 5 raised, so the entry accepts that source and refuses
  // "native".
  EXPECT_TRUE(has_listeners("e5", "ok"));
  EXPECT_FALSE(has_listeners("e5", "native"));
}

// The send already counts 1 although the recorder stays empty until process_events.
TEST_F(EventBusModule, HostDeliveredMachineRunsItsOwnSubscribersLater)
{
  auto &ui = bound("ui", 1);
  auto rec = recorder(ui, "ev");
  EXPECT_EQ(eval(ui, "return E.send(\"ev\", {a = 1})"), "1");
  EXPECT_EQ(got(rec), "[]");
  process_events(ui.vm);
  EXPECT_EQ(got(rec), "[{a = 1}]");
}

// Both subscribers must see the very table that was sent, not a copy, since nothing crosses
// machines. In the second script `bad` throws first, so `after` stays empty and the count reads 0.
TEST_F(EventBusModule, HookDeliveredMachineCallsAtOnceWithTheSameObject)
{
  auto &m = bound("m", 0);
  EXPECT_EQ(eval(m, "let seen = []\nE.subscribe(\"ev\", @(p) seen.append(p))\nE.subscribe(\"ev\", @(p) seen.append(p))\n"
                    "let t = {}\nlet n = E.send(\"ev\", t)\nreturn [n, seen.len(), seen[0] == t, seen[1] == t]"),
            "[2, 2, true, true]");
  std::string r = eval(m, "let after = []\nE.subscribe(\"boom\", function bad(p) { throw \"inner\" })\n"
                          "E.subscribe(\"boom\", @(p) after.append(p))\n"
                          "try { E.send(\"boom\", 5) } catch (e) { return [e.errMsg, e.payload, after.len()] }");
  char expected[128];
  // The pointer appears twice because the failing function's machine is also the record being
  // served.
  snprintf(expected, sizeof(expected), "[\"Subscriber bad call failed, target VM = %p | %p\", 5, 0]", (void *)m.vm, (void *)m.vm);
  EXPECT_EQ(r, expected);
}

TEST_F(EventBusModule, SendsBetweenMachines)
{
  auto &a = bound("a", 1);
  auto &b = bound("b", 1);
  auto inA = recorder(a, "ev");
  auto inA2 = recorder(a, "ev");
  auto inB = recorder(b, "ev");
  auto nativeOnly = recorder(b, "ev", "[\"native\"]");
  // Three calls: two recorders in a and one in b. The fourth listens only to "native", while this
  // send comes from "a".
  EXPECT_EQ(eval(a, "return E.send(\"ev\", {s = \"x\", arr = [1, 2.5]})"), "3");
  // Only b's unfiltered recorder is left, and it receives null as no payload was given.
  EXPECT_EQ(eval(a, "return E.send_foreign(\"ev\")"), "1");
  EXPECT_EQ(eval(b, "return [E.has_listeners(\"ev\"), E.has_foreign_listeners(\"ev\")]"), "[true, true]");
  process_all_events();
  EXPECT_EQ(got(inA), "[{arr = [1, 2.5], s = \"x\"}]");
  EXPECT_EQ(got(inA2), got(inA));
  EXPECT_EQ(got(inB), "[{arr = [1, 2.5], s = \"x\"}, null]");
  EXPECT_EQ(got(nativeOnly), "[]");
}

// A function can't be copied to another machine. It fails at depth 1, inside the table, and the
// error's payload is still the sender's original, so `f` is a function there.
TEST_F(EventBusModule, CrossPushFailureTable)
{
  auto &a = bound("a", 1);
  auto &b = bound("b", 1);
  recorder(b, "ev");
  std::string r = eval(a, "try { E.send(\"ev\", {f = @() 1}) } catch (e) { return [e.errMsg, typeof e.payload.f] }");
  char expected[128];
  snprintf(expected, sizeof(expected), "[\"Cross-push failed, target VM = %p: Unexpected obj #", (void *)b.vm);
  EXPECT_EQ(r.rfind(expected, 0), 0u) << r;
  EXPECT_NE(r.find("(depth: 1)\", \"function\"]"), std::string::npos) << r;
  // A payload that holds itself stops at the nesting limit instead of running forever.
  r = eval(a, "let t = {}\nt.self <- t\ntry { E.send(\"ev\", t) } catch (e) { return e.errMsg }");
  EXPECT_NE(r.find("Nesting deeper than 200 levels"), std::string::npos) << r;
}

TEST_F(EventBusModule, ThreadSafeModeSendsDocuments)
{
  auto &a = bound("a", 1);
  auto &b = bound("b", 1);
  auto inB = recorder(b, "ev");
  // From here a payload for another machine goes through a document even on the main thread.
  set_mtsafe_mode(true);
  EXPECT_EQ(eval(a, "return E.send(\"ev\", {n = 1, f = 1.5, s = \"é\"})"), "1");
  process_all_events();
  EXPECT_EQ(got(inB), "[{f = 1.5, n = 1, s = \"é\"}]");
}

TEST_F(EventBusModule, OffMainThreadSendIsReportedAndQueuedAsADocument)
{
  // Needed first: with no main thread marked, send_impl would treat the worker as the main one and
  // copy directly.
  mark_main_thread();
  auto &a = bound("a", 1);
  auto &b = bound("b", 1);
  auto inB = recorder(b, "ev");
  LogCapture log;
  std::string r;
  std::thread worker([&] { r = eval(a, "return E.send(\"ev\", {w = [1]})"); });
  // Joined before the checks, so the machines are used by one thread at a time.
  worker.join();
  EXPECT_EQ(r, "1");
  EXPECT_NE(log.text().find("Attempt to send sdirozez event <ev> in !mtsafe mode."), std::string::npos) << log.text();
  EXPECT_EQ(got(inB), "[]");
  EXPECT_EQ(record_at(1)->pending.size(), 1u);
  EXPECT_EQ(record_at(1)->pending[0].payload.index(), 2u); // a document, not a value written from the worker
  process_all_events();
  EXPECT_EQ(got(inB), "[{w = [1]}]");
}

// Without a record, subscribe returns nothing (null) and unsubscribe finds nothing, yet a send
// still reaches the bound machine.
TEST_F(EventBusModule, NotBoundMachine)
{
  auto &loose = addMachine();
  auto &other = bound("o", 1);
  auto rec = recorder(other, "ev");
  // The module is there only through a bind; registering it alone leaves the machine unbound.
  register_eventbus_module(*loose.mods, "loose");
  EXPECT_EQ(eval(loose, "return [E.subscribe(\"ev\", @(p) null), E.unsubscribe(\"ev\", @(p) null), E.send(\"ev\", 3)]"),
            "[null, false, 1]");
  process_all_events();
  EXPECT_EQ(got(rec), "[3]");
}
} // namespace
