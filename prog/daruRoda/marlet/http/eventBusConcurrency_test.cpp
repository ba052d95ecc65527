#include "prog/daruRoda/marlet/http/eventBus.h"

#include "prog/daruRoda/marlet/http/eventBusTestUtil.h"

#include <atomic>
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
} // namespace
