#include "prog/daruRoda/marlet/http/eventBus.h"

#include "prog/daruRoda/marlet/http/eventBusTestUtil.h"

#include <atomic>
#include <set>
#include <thread>

namespace
{
using namespace sdeventbus;
using bustest::BusFixture;

class EventBusConcurrency : public BusFixture
{
};

// Four machines, each run by a thread of its own (two delivered by the host's call, two at
// their next call from native code), and eight native senders using the four Json and
// document send forms: every machine gets every event of every sender, in that sender's
// order, and nothing twice.
TEST_F(EventBusConcurrency, NativeSendersAndDeliveringMachines)
{
  constexpr int senders = 8, perSender = 200;
  const char *names[] = {"a", "b", "c", "d"};
  std::vector<Sdbind::Object> records;
  std::vector<Sdbind::FunctionRef> pokes;
  for (int i = 0; i < 4; i++)
  {
    bustest::Machine &m = bound(names[i], i < 2 ? 1 : 0);
    records.push_back(run(m, "let got = {}\n"
                             "E.subscribe(\"ev\", function(p) { if (!(p.s in got)) got[p.s] <- []\n got[p.s].append(p.n) })\n"
                             "let once = []\n"
                             "E.subscribe_onehit(\"ev\", @(p) once.append(p.n))\n"
                             "return {got = got, once = once, poke = function() {}}"));
    pokes.emplace_back(m.vm, Sdbind::Object(m.vm, make_null()), records.back().getSlot("poke"));
  }
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back(
        [&, i]
        {
          SDVM *vm = machines[size_t(i)].vm;
          for (;;)
          {
            bool last = finished.load() == senders;
            if (i < 2)
              process_events(vm);
            else
              pokes[size_t(i)].call(); // the call hook delivers first
            if (last)
              break;
            std::this_thread::yield();
          }
        });
  for (int s = 0; s < senders; s++)
    threads.emplace_back(
        [&, s]
        {
          for (int n = 0; n < perSender; n++)
          {
            Json::Value p;
            p["s"] = s;
            p["n"] = n;
            char text[64];
            snprintf(text, sizeof(text), "{\"s\": %d, \"n\": %d}", s, n);
            rapidjson::Document d;
            d.Parse(text);
            switch ((s + n) % 4)
            {
            case 0: send_event("ev", p, "native"); break;
            case 1: send_event_move("ev", p, "native"); break;
            case 2: send_json_doc("ev", d, "native"); break;
            default: send_json_doc_move("ev", std::move(d), SendOptions{"native", 0}); break;
            }
          }
          finished.fetch_add(1);
        });
  for (auto &t : threads)
    t.join();
  std::string expected;
  for (int n = 0; n < perSender; n++)
    expected += (n ? ", " : "[") + std::to_string(n);
  expected += "]";
  int onceTotal = 0;
  for (int i = 0; i < 4; i++)
  {
    SDVM *vm = machines[size_t(i)].vm;
    Sdbind::Object got = records[size_t(i)].getSlot("got");
    for (int s = 0; s < senders; s++)
      EXPECT_EQ(sdmodulestest::render(vm, got.getSlotAt(s).getHandle()), expected) << names[i] << " sender " << s;
    Sdbind::Object once = records[size_t(i)].getSlot("once");
    once.push(vm);
    onceTotal += int(svm_get_size(vm, -1));
    svm_pop(vm, 1);
  }
  EXPECT_EQ(onceTotal, 4); // one per machine, whatever the race
  pokes.clear();
}

// Every send form at once, with the subscriber tables changing under the senders. Four
// native threads use the Json and document forms and, now and then, the one without a
// payload (source "native"); each machine's own
// thread sends from its script in thread-safe mode (its bus name is the source), fills
// builder payloads for itself (a builder writes into the receiving machine, so only the
// thread running that machine may build for it), and churns: it subscribes and
// unsubscribes one function in turn and adds a one-hit subscriber every round. Stable
// subscribers see every event their filter accepts, per sender in order; the churned
// function sees an ordered part of each sender's events; one-hit subscribers fire at most
// once and only for sources their filter accepts.
TEST_F(EventBusConcurrency, ScriptSendsBuildersAndChurn)
{
  constexpr int nativeSenders = 4, perSender = 150;
  const char *names[] = {"a", "b", "c", "d"};
  set_mtsafe_mode(true);
  std::vector<Sdbind::Object> records;
  std::vector<Sdbind::FunctionRef> steps, pokes;
  for (int i = 0; i < 4; i++)
  {
    bustest::Machine &m = bound(names[i], i < 2 ? 1 : 0);
    records.push_back(
        run(m, "let SENDER = " + std::to_string(nativeSenders + i) + "\nlet COUNT = " + std::to_string(perSender) +
                   "\nlet add = function(t, p) { if (!(p.s in t)) t[p.s] <- []\n t[p.s].append(p.n) }\n"
                   "let got = {}, nat = {}, churn = {}, fromA = [], hits = [], built = [], pings = []\n"
                   "E.subscribe(\"ping\", @(p) pings.append(p))\n"
                   "E.subscribe(\"ev\", @(p) add(got, p))\n"
                   "E.subscribe(\"ev\", @(p) add(nat, p), [\"native\"])\n"
                   "E.subscribe(\"ev\", @(p) fromA.append(p.s), \"a\")\n"
                   "E.subscribe(\"built_" +
                   names[i] +
                   "\", @(p) built.append(p.n))\n"
                   "let churner = @(p) add(churn, p)\n"
                   "let S = {n = 0, round = 0}\n"
                   "let step = function() {\n"
                   "  let r = S.round\n"
                   "  S.round = r + 1\n"
                   "  if (S.n < COUNT) {\n"
                   "    E.send(\"ev\", {s = SENDER, n = S.n})\n"
                   "    S.n = S.n + 1\n"
                   "  }\n"
                   "  if (r % 2 == 0) E.subscribe(\"ev\", churner)\n"
                   "  else E.unsubscribe(\"ev\", churner)\n"
                   "  E.subscribe_onehit(\"ev\", @(p) hits.append([r, p.s]), r % 3 == 0 ? [\"native\"] : \"*\")\n"
                   "  return S.n >= COUNT\n"
                   "}\n"
                   "return {got = got, nat = nat, churn = churn, fromA = fromA, hits = hits, built = built, pings = pings,\n"
                   "  step = step, poke = function() {}}"));
    steps.emplace_back(m.vm, Sdbind::Object(m.vm, make_null()), records.back().getSlot("step"));
    pokes.emplace_back(m.vm, Sdbind::Object(m.vm, make_null()), records.back().getSlot("poke"));
  }
  constexpr int producers = nativeSenders + 4;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back(
        [&, i]
        {
          SDVM *vm = machines[size_t(i)].vm;
          std::string builtEvent = std::string("built_") + names[i];
          bool sentAll = false;
          for (int built = 0;;)
          {
            bool last = finished.load() == producers;
            if (i < 2)
              process_events(vm);
            else
              pokes[size_t(i)].call(); // the call hook delivers first
            if (!sentAll)
            {
              Sdbind::Object done;
              EXPECT_TRUE(steps[size_t(i)].evaluate(done)) << sdmodulestest::printed();
              sentAll = done.getType() != SDTYPE_BOOL || svm_get_handle_bool(&done.getHandle());
              int n = built++;
              send_event_with_builder(
                  builtEvent.c_str(),
                  [n](Value &v) { static_cast<Sdbind::TableObject &>(static_cast<Sdbind::Object &>(v)).setSlotInt("n", n); },
                  "native");
              if (sentAll)
                finished.fetch_add(1);
            }
            if (last)
              break;
            std::this_thread::yield();
          }
        });
  for (int s = 0; s < nativeSenders; s++)
    threads.emplace_back(
        [&, s]
        {
          for (int n = 0; n < perSender; n++)
          {
            Json::Value p;
            p["s"] = s;
            p["n"] = n;
            char text[64];
            snprintf(text, sizeof(text), "{\"s\": %d, \"n\": %d}", s, n);
            rapidjson::Document d;
            d.Parse(text);
            switch ((s + n) % 4)
            {
            case 0: send_event("ev", p, "native"); break;
            case 1: send_event_move("ev", p, "native"); break;
            case 2: send_json_doc("ev", d, "native"); break;
            default: send_json_doc_move("ev", std::move(d), SendOptions{"native", 0}); break;
            }
            // The form for events without a payload, asked first as its callers do.
            if (n % 10 == 0)
            {
              EXPECT_TRUE(has_listeners("ping", "native"));
              send_event_no_payload("ping", "native");
            }
          }
          finished.fetch_add(1);
        });
  for (auto &t : threads)
    t.join();

  std::string all;
  for (int n = 0; n < perSender; n++)
    all += (n ? ", " : "[") + std::to_string(n);
  all += "]";
  auto render = [](SDVM *vm, const Sdbind::Object &o) { return sdmodulestest::render(vm, o.getHandle()); };
  for (int i = 0; i < 4; i++)
  {
    SDVM *vm = machines[size_t(i)].vm;
    const Sdbind::Object &rec = records[size_t(i)];
    Sdbind::Object got = rec.getSlot("got"), nat = rec.getSlot("nat");
    for (int s = 0; s < producers; s++)
    {
      EXPECT_EQ(render(vm, got.getSlotAt(s)), all) << names[i] << " sender " << s;
      if (s < nativeSenders)
      {
        EXPECT_EQ(render(vm, nat.getSlotAt(s)), all) << names[i] << " native sender " << s;
      }
    }
    EXPECT_EQ(svm_get_size(vm, (nat.push(vm), -1)), nativeSenders) << names[i] << ": " << render(vm, nat);
    svm_pop(vm, 1);
    // Only machine "a" (sender 4) passes the filter "a".
    std::string fromA;
    for (int n = 0; n < perSender; n++)
      fromA += (n ? ", " : "[") + std::to_string(nativeSenders);
    EXPECT_EQ(render(vm, rec.getSlot("fromA")), fromA + "]") << names[i];
    // The churned function: an ordered part of every sender's events, none twice.
    Sdbind::Object churn = rec.getSlot("churn");
    for (int s = 0; s < producers; s++)
    {
      Sdbind::Object list = churn.getSlotAt(s);
      if (list.getType() != SDTYPE_ARRAY)
        continue;
      list.push(vm);
      int64_t size = svm_get_size(vm, -1);
      svm_pop(vm, 1);
      for (int64_t k = 1; k < size; k++)
        EXPECT_LT(list.getSlotAt(k - 1).getHandle().integer, list.getSlotAt(k).getHandle().integer)
            << names[i] << " sender " << s << ": " << render(vm, list);
    }
    // The machine's own sends reach it only in rounds that began subscribed: the odd ones.
    std::string odd;
    for (int n = 1; n < perSender; n += 2)
      odd += (n > 1 ? ", " : "[") + std::to_string(n);
    EXPECT_EQ(render(vm, churn.getSlotAt(nativeSenders + i)), odd + "]") << names[i];
    // The one-hit subscribers: each round's fires at most once, "native"-only ones for
    // native senders alone.
    Sdbind::Object hits = rec.getSlot("hits");
    hits.push(vm);
    int64_t hitCount = svm_get_size(vm, -1);
    svm_pop(vm, 1);
    std::set<int64_t> rounds;
    for (int64_t h = 0; h < hitCount; h++)
    {
      Sdbind::Object hit = hits.getSlotAt(h);
      int64_t round = hit.getSlotAt(0).getHandle().integer, sender = hit.getSlotAt(1).getHandle().integer;
      EXPECT_TRUE(rounds.insert(round).second) << names[i] << " one-hit of round " << round << " fired twice";
      if (round % 3 == 0)
      {
        EXPECT_LT(sender, nativeSenders) << names[i] << " round " << round;
      }
    }
    EXPECT_GT(hitCount, 0) << names[i];
    std::string built;
    for (int n = 0; n < perSender; n++)
      built += (n ? ", " : "[") + std::to_string(n);
    EXPECT_EQ(render(vm, rec.getSlot("built")), built + "]") << names[i];
    std::string pings;
    for (int n = 0; n < nativeSenders * perSender / 10; n++)
      pings += (n ? ", " : "[") + std::string("null");
    EXPECT_EQ(render(vm, rec.getSlot("pings")), pings + "]") << names[i];
  }
  steps.clear();
  pokes.clear();
}
} // namespace
