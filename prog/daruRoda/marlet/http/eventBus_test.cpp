/*
 * Checks the event bus from native code: machines are bound under a name, script recorders
 * subscribe in them, events are sent, and the arrays the recorders filled are compared after
 * delivery. A send only queues calls, so a case must deliver with process_events or
 * process_all_events, or run a script in a mode 0 machine, before it compares. The bound-machine
 * records, the send hook and the allocation threshold are shared by the whole process, so each
 * case has to leave them as it found them; the fixture unbinds its machines and clears the hook,
 * the threshold case restores its own value.
 */
#include "prog/daruRoda/marlet/http/eventBus.h"

#include "prog/daruRoda/marlet/http/eventBusTestUtil.h"
#include "prog/engine/ioSys/reentrantRwLock.h"
#include "prog/engine/log/logCapture.h"
#include "script/vm/vmHeap.h"

#include <json/reader.h>

namespace
{
using namespace sdeventbus;
using bustest::BusFixture;

Json::Value json(const char *text)
{
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

rapidjson::Document doc(const char *text)
{
  rapidjson::Document d;
  d.Parse(text);
  return d;
}

TEST(EventBusHash, SourceNamesHashAsFnv1)
{
  EXPECT_EQ(source_hash(""), 2166136261u);
  // FNV-1 (multiply, then xor) of "a" and "native", in 32-bit arithmetic.
  EXPECT_EQ(source_hash("a"), (2166136261u * 16777619u) ^ 'a');
  // The same steps over a longer name. The product wraps modulo 2^32, and the cast keeps a char
  // above 127 from spreading its sign over the upper bits.
  uint32_t h = 2166136261u;
  for (char c : std::string("native"))
    h = (h * 16777619u) ^ uint8_t(c);
  EXPECT_EQ(source_hash("native"), h);
}

class EventBus : public BusFixture
{
};

TEST_F(EventBus, NativeSendsQueueUntilTheHostDelivers)
{
  auto &ui = bound("ui", 1);
  // Adding a second machine leaves the reference to the first one valid, because the fixture
  // reserves room for eight before any is added.
  auto &other = bound("other", 1);
  auto a = recorder(ui, "ev");
  auto b = recorder(other, "ev");
  auto fromUi = recorder(ui, "ev", "[\"ui\"]");
  EXPECT_TRUE(has_listeners("ev", "native"));
  EXPECT_FALSE(has_listeners("nobody", "native"));

  // Four ways to send give four entries in sending order: a copied tree, a moved tree, no payload,
  // which arrives as null, and a rapidjson document.
  send_event("ev", json("{\"k\": [1, 2.5, \"x\"]}"), "native");
  Json::Value moved = json("{\"m\": 1}");
  send_event_move("ev", moved, "native");
  send_event_no_payload("ev", "native");
  send_json_doc("ev", doc("[true]"), "native");
  EXPECT_EQ(got(a), "[]"); // nothing runs before the host asks
  // Delivers to this one machine; the calls queued for the other stay until process_all_events.
  process_events(ui.vm);
  EXPECT_EQ(got(a), "[{k = [1, 2.5, \"x\"]}, {m = 1}, null, [true]]");
  EXPECT_EQ(got(b), "[]");
  process_all_events();
  EXPECT_EQ(got(b), got(a));
  EXPECT_EQ(got(fromUi), "[]"); // a filter naming "ui" takes nothing from native code
}

TEST_F(EventBus, FiltersAndListeners)
{
  auto &ui = bound("ui", 1);
  auto onlyUi = recorder(ui, "uiOnly", "[\"ui\"]");
  EXPECT_FALSE(has_listeners("uiOnly", "native"));
  EXPECT_TRUE(has_listeners("uiOnly", "ui"));
  auto star = recorder(ui, "star", "\"*\"");
  // A name repeated in the filter must not deliver twice, and one that never sends does no harm:
  // of the two events below, this recorder gets one.
  auto native = recorder(ui, "star", "[\"native\", \"native\", \"x\"]");
  send_event_no_payload("star", "native");
  send_event_no_payload("star", "other");
  process_events(ui.vm);
  EXPECT_EQ(got(star), "[null, null]");
  EXPECT_EQ(got(native), "[null]");
}

TEST_F(EventBus, OneHitSubscribersAreTakenWhenCollected)
{
  auto &ui = bound("ui", 1);
  auto once = recorder(ui, "ev", "", true);
  auto picky = recorder(ui, "ev", "[\"someone\"]", true);
  send_event("ev", Json::Value(1), "native");
  // The first send already took the one-hit subscriber, so 2 has no taker although 1 is still
  // undelivered.
  send_event("ev", Json::Value(2), "native"); // before the first was delivered
  process_events(ui.vm);
  EXPECT_EQ(got(once), "[1]");
  // The two native sends did not use up this subscription; 3 does, and 4 then finds nobody.
  send_event("ev", Json::Value(3), "someone");
  send_event("ev", Json::Value(4), "someone");
  process_events(ui.vm);
  EXPECT_EQ(got(picky), "[3]"); // stayed subscribed until a source it accepts sent
}

TEST_F(EventBus, DeliveryModes)
{
  auto &hooked = bound("a", 0);
  auto &hosted = bound("b", 1);
  auto ha = recorder(hooked, "ev");
  auto hb = recorder(hosted, "ev");
  send_event("ev", Json::Value("x"), "native");
  process_events(hooked.vm); // mode 0 waits for its next call from native code
  EXPECT_EQ(got(ha), "[]");
  run(hooked, "return 0"); // a call into the machine delivers first
  EXPECT_EQ(got(ha), "[\"x\"]");
  EXPECT_EQ(got(hb), "[]");
  process_all_events();
  EXPECT_EQ(got(hb), "[\"x\"]");
}

TEST_F(EventBus, MovedPayloadsReachEverySubscriber)
{
  auto &a = bound("a", 1);
  auto &b = bound("b", 1);
  // Three subscribers in one machine and two in the other share a single moved payload. The nested
  // array shows that none of the five is handed an emptied tree.
  std::vector<Sdbind::Object> recs;
  for (int i = 0; i < 3; i++)
    recs.push_back(run(a, "let got = []\nE.subscribe(\"ev\", function(p) { got.append(p) })\nreturn {got = got}"));
  for (int i = 0; i < 2; i++)
    recs.push_back(run(b, "let got = []\nE.subscribe(\"ev\", function(p) { got.append(p) })\nreturn {got = got}"));
  Json::Value payload = json("{\"t\": {\"deep\": [1, 2]}}");
  send_event_move("ev", payload, "native");
  process_all_events();
  for (auto &r : recs)
    EXPECT_EQ(got(r), "[{t = {deep = [1, 2]}}]");
}

TEST_F(EventBus, DocumentMoveCopiesForAllButTheLast)
{
  auto &a = bound("a", 1);
  auto &b = bound("b", 1);
  auto one = recorder(a, "solo");
  send_json_doc_move("solo", doc("{\"x\": [1, 2]}"), SendOptions{"native", 0});
  // One subscriber in each of two machines, so the document has to serve two conversions.
  auto ra = recorder(a, "two");
  auto rb = recorder(b, "two");
  send_json_doc_move("two", doc("{\"y\": \"z\"}"), SendOptions{"native", 0});
  // With no subscriber at all the document has no taker, and the send must still go through.
  send_json_doc_move("none", doc("{}"), SendOptions{"native", 0});
  process_all_events();
  EXPECT_EQ(got(one), "[{x = [1, 2]}]");
  EXPECT_EQ(got(ra), "[{y = \"z\"}]");
  EXPECT_EQ(got(rb), "[{y = \"z\"}]");
}

TEST_F(EventBus, ThresholdIsRestoredAfterTheConversion)
{
  auto &a = bound("a", 1);
  auto r = recorder(a, "ev");
  // The setter returns the previous value, which is put back at the end because the threshold
  // outlives this case.
  int32_t before = set_huge_alloc_threshold(123456);
  // 999 applies to this send alone; after delivery the reading must be 123456 again.
  send_json_doc_move("ev", doc("{\"v\": 1}"), SendOptions{"native", 999});
  process_all_events();
  EXPECT_EQ(got(r), "[{v = 1}]");
  EXPECT_EQ(get_huge_alloc_threshold(), 123456u);
  set_huge_alloc_threshold(before);
}

TEST_F(EventBus, BuilderFillsOneValuePerMachine)
{
  auto &a = bound("a", 1, true, false);
  auto &b = bound("b", 1);
  auto a1 = recorder(a, "ev");
  auto a2 = recorder(a, "ev");
  auto b1 = recorder(b, "ev");
  int built = 0;
  std::string hooked;
  // The hook is a plain function pointer, so its lambda cannot capture; it reaches the local
  // string through this static pointer.
  static std::string *hookText = nullptr;
  hookText = &hooked;
  set_send_hook(
      [](const char *event, const Payload *p, const char *source, int reserved)
      {
        *hookText += std::string(event) + "/" + source + "/" + std::to_string(reserved) + "/" + std::to_string(p->index()) + ":" +
                     std::get<1>(*p)["n"].toStyledString();
      });
  send_event_with_builder(
      "ev",
      [&](Value &v)
      {
        Sdbind::TableObject &t = static_cast<Sdbind::TableObject &>(static_cast<Sdbind::Object &>(v));
        t.setSlotInt("n", ++built);
      },
      "native");
  // Three subscribers but two machines, so the builder runs twice: both recorders in the first
  // machine see 1, the one in the second sees 2.
  EXPECT_EQ(built, 2);
  // The hook runs once and sees the first built value as Json: reserved is 0, the variant index is
  // 1, and toStyledString adds the newline.
  EXPECT_EQ(hooked, "ev/native/0/1:1\n");
  process_all_events();
  EXPECT_EQ(got(a1), "[{n = 1}]");
  EXPECT_EQ(got(a2), "[{n = 1}]");
  EXPECT_EQ(got(b1), "[{n = 2}]");
}

TEST_F(EventBus, UnbindDropsQueuedCallsAndKeepsOrder)
{
  auto &a = bound("a", 1);
  auto &b = bound("b", 1);
  auto &c = bound("c", 1);
  auto ra = recorder(a, "ev");
  auto rb = recorder(b, "ev");
  auto rc = recorder(c, "ev");
  send_event("ev", Json::Value(1), "native");
  // Unbinding between send and delivery: the call queued for this machine is dropped, the others
  // keep theirs.
  unbind_eventbus(b.vm);
  EXPECT_EQ(record_count(), 2u);
  process_all_events();
  EXPECT_EQ(got(ra), "[1]");
  EXPECT_EQ(got(rb), "[]");
  EXPECT_EQ(got(rc), "[1]");
  // The records close up in binding order, so the third machine moves from index 2 to 1.
  EXPECT_EQ(record_at(0)->vm, a.vm);
  EXPECT_EQ(record_at(1)->vm, c.vm);
  // Clearing subscriptions leaves the machine bound, yet 2 no longer reaches it.
  clear_subscriptions(a.vm);
  send_event("ev", Json::Value(2), "native");
  process_all_events();
  EXPECT_EQ(got(ra), "[1]");
  EXPECT_EQ(got(rc), "[1, 2]");
  process_events(b.vm); // not bound: nothing happens
  clear_subscriptions(b.vm);
}

TEST_F(EventBus, FailingSubscriberIsLoggedAndTheNextRuns)
{
  auto &a = bound("a", 1);
  // Subscribed first, so it throws ahead of the recorder for both events. Its function name is
  // what the log line is searched for.
  run(a, "E.subscribe(\"ev\", function bad(p) { throw \"no\" })\nreturn 0");
  auto r = recorder(a, "ev");
  LogCapture log;
  send_event("ev", Json::Value(5), "native");
  send_event("ev", Json::Value(6), "native");
  process_events(a.vm);
  EXPECT_EQ(got(r), "[5, 6]");
  EXPECT_NE(log.text().find("Subscriber bad call failed, target VM = "), std::string::npos) << log.text();
}

TEST_F(EventBus, RefusedBinds)
{
  LogCapture log;
  for (const char *n : {"a", "b", "c", "d"})
    bound(n, 1);
  auto &fifth = bound("e", 1);
  EXPECT_EQ(record_count(), 4u);
  EXPECT_FALSE(is_bound(fifth.vm));
  EXPECT_NE(log.text().find("4 machines are bound already; 'e' not bound"), std::string::npos) << log.text();
  sdeventbus::bind_eventbus(*machines[0].mods, "again", 1, false, false);
  EXPECT_EQ(record_count(), 4u);
  EXPECT_NE(log.text().find("is bound already; 'again' not bound"), std::string::npos);
  // Frees a record, so that the next bind is refused for the hold and not for a full table.
  unbind_eventbus(machines[3].vm);
  {
    RegistryReadHold hold; // a subscriber's thread inside a delivery
    sdeventbus::bind_eventbus(*fifth.mods, "e", 1, false, false);
    unbind_eventbus(machines[0].vm);
  }
  // Four records less the one unbound before the hold: the bind and the unbind inside it changed
  // nothing.
  EXPECT_EQ(record_count(), 3u);
  EXPECT_NE(log.text().find("cannot bind 'e' while this thread is inside a bus operation"), std::string::npos);
  EXPECT_NE(log.text().find("while this thread is inside a bus operation"), std::string::npos);
}
} // namespace
