#include "launcher/host/script/scriptCbQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "launcher/host/script/hostTestUtil.h"
#include "prog/engine/log/logCapture.h"
#include "updater/downloader/kedProjectCB.h"

namespace
{
using hosttest::ScriptVmTest;
using Calls = std::vector<std::string>;

class ScriptCbQueueTest : public ScriptVmTest
{
protected:
  // A closure named `name` that records "<tag>:<its arguments>".
  Sdbind::Object recorder(const std::string &name, const std::string &tag)
  {
    return run("return function " + name + "(...) { local s = \"" + tag +
               ":\"\n foreach (i, v in vargv) s += (i ? \",\" : \"\") + v\n ::calls.append(s) }");
  }
  size_t lines(const LogCapture &log, const std::string &text)
  {
    size_t n = 0;
    for (const LogCapture::Line &line : log.lines())
      n += line.text == text ? 1 : 0;
    return n;
  }
};

// A callee that counts its destruction (uncalled or not).
struct CountedCallee : ScriptCbCalleeString
{
  CountedCallee(const Sdbind::Object *f, const std::string &text, bool dedupe, int *destroyed)
      : ScriptCbCalleeString(f, text, dedupe), destroyed(destroyed)
  {
  }
  ~CountedCallee() override { ++*destroyed; }
  int *destroyed;
};

TEST_F(ScriptCbQueueTest, DedupeReplacesThePendingCallsOfTheSameFunctionInPlace)
{
  Sdbind::Object a = recorder("a", "a"), f = recorder("f", "f"), c = recorder("c", "c");
  int destroyed = 0;
  LogCapture log;
  ScriptCbQueue &q = scriptCbQueue();
  q.post(new CountedCallee(&a, "A", false, &destroyed));
  q.post(new CountedCallee(&f, "B", false, &destroyed));
  q.post(new CountedCallee(&c, "C", false, &destroyed));
  q.post(new CountedCallee(&f, "D", false, &destroyed));
  q.post(new CountedCallee(&f, "E", true, &destroyed));
  EXPECT_EQ(destroyed, 2); // B and D, uncalled
  EXPECT_EQ(lines(log, "Sdirozez CB duplicates eaten"), 2u);
  EXPECT_EQ(drain(), 3);
  EXPECT_EQ(calls(), (Calls{"a:A", "f:E", "c:C"}));

  // Three notifications of one function while nothing drains: one call, the newest data,
  // at the first one's place.
  run("::calls.clear()");
  q.post(new CountedCallee(&f, "1", true, &destroyed));
  q.post(new CountedCallee(&a, "x", false, &destroyed));
  q.post(new CountedCallee(&f, "2", true, &destroyed));
  q.post(new CountedCallee(&f, "3", true, &destroyed));
  EXPECT_EQ(lines(log, "Sdirozez CB duplicates eaten"), 4u);
  EXPECT_EQ(drain(), 2);
  EXPECT_EQ(calls(), (Calls{"f:3", "a:x"}));
}

// Workers' posts reach the main thread in batches; a notification still replaces the
// pending call of its function, in a batch the main thread has already taken too.
TEST_F(ScriptCbQueueTest, AWorkersNotificationReplacesACallTheMainThreadAlreadyTook)
{
  Sdbind::Object a = recorder("a", "a"), f = recorder("f", "f");
  int destroyed = 0;
  ScriptCbQueue &q = scriptCbQueue();
  std::thread(
      [&]
      {
        q.post(new CountedCallee(&a, "1", false, &destroyed));
        q.post(new CountedCallee(&f, "old", true, &destroyed));
        q.post(new CountedCallee(&a, "2", false, &destroyed));
        q.post(new CountedCallee(&f, "mid", true, &destroyed));
      })
      .join();
  EXPECT_TRUE(runNextQueuedScriptCallback(q)); // takes the batch, calls a:1
  EXPECT_EQ(destroyed, 2);                     // a:1 called, "old" eaten by "mid"
  std::thread([&] { q.post(new CountedCallee(&f, "new", true, &destroyed)); }).join();
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(destroyed, 3); // "mid" eaten on the main thread
  EXPECT_EQ(drain(), 2);
  EXPECT_EQ(calls(), (Calls{"a:1", "f:new", "a:2"}));
  EXPECT_EQ(destroyed, 5);
}

// Calls are matched by the function value, not by its name: two projects whose "done"
// functions share a name never eat each other's calls. This replaces two cases of
// matching by name: deduplication across callbacks that share a function name, and
// removing the calls of a held null purging every call whose name is empty (a table's,
// a null's): now it purges only the calls that hold null.
TEST_F(ScriptCbQueueTest, FunctionsThatOnlyShareANameAreKeptApart)
{
  Sdbind::Object first = recorder("done", "first"), second = recorder("done", "second");
  ScriptCbQueue &q = scriptCbQueue();
  ScriptObjHolder owner(second);
  q.post(new ScriptCbCalleeString(&first, "progress", true));
  queueOwnerCallback<ScriptCbOwnerString>(owner, std::string("result"));
  q.post(new ScriptCbCalleeString(&first, "newer", true));
  EXPECT_EQ(q.size(), 2u);
  {
    ScriptCbSlot slot;
    slot.assign(first);
    q.post(new ScriptCbCalleeString(slot.get(), "slot", false));
    slot.reset(); // purges the slot's own calls (and the earlier ones of `first`) only
  }
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(calls(), (Calls{"second:result"}));

  Sdbind::Object none, table = run("return {}");
  int destroyed = 0;
  q.post(new CountedCallee(&none, "null", false, &destroyed));
  q.post(new CountedCallee(&table, "table", false, &destroyed));
  q.removeFunc(&none);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(q.size(), 1u);
  q.clear();
  EXPECT_EQ(destroyed, 2);
}

TEST_F(ScriptCbQueueTest, OwnersRunOnceEachAndEmptyTheirSource)
{
  Sdbind::Object f = recorder("f", "f");
  LogCapture log;
  ScriptObjHolder holder(f), again(f);
  EXPECT_TRUE(queueOwnerCallback<ScriptCbOwnerInt>(holder, int32_t(-7)));
  EXPECT_TRUE(holder.empty());
  EXPECT_FALSE(queueOwnerCallback<ScriptCbOwnerInt>(holder, int32_t(1)));
  EXPECT_EQ(lines(log, "Trying to call NULL script callback!"), 1u);
  EXPECT_TRUE(queueOwnerCallback<ScriptCbOwnerBool>(again, true));
  ScriptCbQueue &q = scriptCbQueue();
  EXPECT_TRUE(runNextQueuedScriptCallback(q));
  EXPECT_FALSE(runNextQueuedScriptCallback(q));
  EXPECT_FALSE(runNextQueuedScriptCallback(q)); // empty: nothing called
  EXPECT_EQ(calls(), (Calls{"f:-7", "f:true"}));
  // Owners with the same function are not deduplicated.
  ScriptObjHolder h1(f), h2(f);
  queueOwnerCallback<ScriptCbOwnerVoid>(h1);
  queueOwnerCallback<ScriptCbOwnerVoid>(h2);
  EXPECT_EQ(drain(), 2);
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_EQ(svm_get_ref_count(vm, &f.getHandle()), 1u); // every owner released its reference
}

// Posts another callback from inside its own call: the queue is unlocked while it runs.
struct Reposting : ScriptCbCallee
{
  explicit Reposting(const Sdbind::Object *f) : ScriptCbCallee(f, false) {}
  bool call(const Sdbind::Object &f) override
  {
    scriptCbQueue().post(new ScriptCbCalleeString(&f, "posted inside", false));
    return true;
  }
};

TEST_F(ScriptCbQueueTest, ACallbackMayPostWhileItRuns)
{
  Sdbind::Object f = recorder("f", "f");
  scriptCbQueue().post(new Reposting(&f));
  EXPECT_TRUE(runNextQueuedScriptCallback(scriptCbQueue()));
  EXPECT_EQ(calls(), Calls{});
  EXPECT_FALSE(runNextQueuedScriptCallback(scriptCbQueue()));
  EXPECT_EQ(calls(), Calls{"f:posted inside"});
}

TEST_F(ScriptCbQueueTest, ValuesThatAreNotClosuresAreNotCalled)
{
  Sdbind::Object table = run("return {}"), text = run("return \"f\""), fails = run("return function broken() { throw \"x\" }");
  Sdbind::Object none;
  LogCapture log;
  for (const Sdbind::Object *f : {&none, &text, &table, &fails})
    scriptCbQueue().post(new ScriptCbCalleeInt(f, 1, false));
  EXPECT_EQ(drain(), 4);
  EXPECT_EQ(lines(log, "Script callback of invalid type 0x0A000020"), 1u);
  EXPECT_EQ(lines(log, "Script callback broken call failed"), 1u);
  EXPECT_EQ(log.lines().size(), 2u) << log.text();
  EXPECT_NE(hosttest::printed().find("Failed to call sdirozez function broken"), std::string::npos);
  // The immediate form does the same without destroying the object.
  ScriptCbCalleeInt kept(&table, 1, false);
  callScriptCallback(kept);
  EXPECT_EQ(lines(log, "Script callback of invalid type 0x0A000020"), 2u);
}

TEST_F(ScriptCbQueueTest, AClosedQueueRefusesPostsUntilReactivated)
{
  Sdbind::Object f = recorder("f", "f");
  ScriptCbQueue &q = scriptCbQueue();
  q.post(new ScriptCbCalleeInt(&f, 1, false));
  closeScriptCbQueue(q);
  EXPECT_EQ(q.size(), 0u); // dropped uncalled
  LogCapture log;
  ScriptObjHolder owner(f);
  queueOwnerCallback<ScriptCbOwnerInt>(owner, int32_t(2));
  // A worker's refused owner waits for the main thread to release its reference.
  ScriptObjHolder workerOwned(f);
  std::thread([&] { queueOwnerCallback<ScriptCbOwnerInt>(workerOwned, int32_t(3)); }).join();
  EXPECT_EQ(lines(log, "Attempt to post Sdirozez CB into inactive queue"), 2u);
  EXPECT_EQ(svm_get_ref_count(vm, &f.getHandle()), 2u);
  q.releaseParked();
  EXPECT_EQ(svm_get_ref_count(vm, &f.getHandle()), 1u);
  EXPECT_EQ(q.size(), 0u);
  q.reactivate();
  q.post(new ScriptCbCalleeInt(&f, 4, false));
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(calls(), Calls{"f:4"});
}

TEST_F(ScriptCbQueueTest, SlotChangesPurgeTheQueuedCallsOfTheOldFunction)
{
  Sdbind::Object f = recorder("f", "f"), g = recorder("g", "g");
  LogCapture log;
  ScriptCbQueue &q = scriptCbQueue();
  ScriptCbSlot slot;
  slot.assign(f);
  q.post(new ScriptCbCalleeInt(slot.get(), 1, false));
  q.post(new ScriptCbCalleeInt(&g, 2, false));
  q.post(new ScriptCbCalleeInt(slot.get(), 3, false));
  slot.assign(g); // the calls of f go; the call of g stays
  EXPECT_EQ(lines(log, "Sdirozez CB removed from queue due to its owner reset"), 2u);
  q.post(new ScriptCbCalleeInt(slot.get(), 5, false));
  EXPECT_EQ(drain(), 2);
  EXPECT_EQ(calls(), (Calls{"g:2", "g:5"}));
  q.post(new ScriptCbCalleeInt(slot.get(), 6, false));
  {
    ScriptCbSlot other;
    other.assign(f);
  } // destroying a slot purges as well
  slot.reset();
  EXPECT_TRUE(slot.empty());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(svm_get_ref_count(vm, &f.getHandle()), 1u);
}

TEST_F(ScriptCbQueueTest, HolderDroppedOnAWorkerHandsItsReferenceToTheMainThread)
{
  Sdbind::Object f = recorder("f", "f");
  auto *holder = new ScriptObjHolder(f);
  EXPECT_EQ(svm_get_ref_count(vm, &f.getHandle()), 2u);
  std::thread([holder] { delete holder; }).join();
  EXPECT_EQ(scriptCbQueue().size(), 1u);
  EXPECT_EQ(svm_get_ref_count(vm, &f.getHandle()), 2u);
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(calls(), Calls{}); // the function is not called
  EXPECT_EQ(svm_get_ref_count(vm, &f.getHandle()), 1u);
  {
    ScriptObjHolder onMain(f);
  }
  EXPECT_EQ(scriptCbQueue().size(), 0u);

  // An owner dropped by a worker's notification of the same function (possible only when
  // both name one value) waits for the main thread too.
  ScriptObjHolder owner(f);
  queueOwnerCallback<ScriptCbOwnerVoid>(owner);
  std::thread([&] { scriptCbQueue().post(new ScriptCbCalleeInt(&f, 9, true)); }).join();
  EXPECT_EQ(svm_get_ref_count(vm, &f.getHandle()), 2u);
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(svm_get_ref_count(vm, &f.getHandle()), 1u);
  EXPECT_EQ(calls(), Calls{"f:9"});
}

TEST(FormatSizeWithUnit, CutsToOneDecimalInThePowerOf1024Units)
{
  struct Case
  {
    int64_t bytes;
    float value;
    int32_t unit;
  };
  const Case cases[] = {
      {int64_t(1) << 29, 0.5f, 3},
      {int64_t(600) << 20, 0.5f, 3},
      {int64_t(512) << 10, 0.5f, 2},
      {1024, 1024.0f, 0},
      {1025, 1.0f, 1},
      {1000, 1000.0f, 0},
      {0, 0.0f, 0},
      {int64_t(1536) << 20, 1.5f, 3},
      {(int64_t(1) << 20) - 1, 0.9f, 2}, // cut, not rounded up
  };
  for (const Case &c : cases)
  {
    SizeWithUnit s = formatSizeWithUnit(c.bytes);
    EXPECT_EQ(s.unit, c.unit) << c.bytes;
    EXPECT_NEAR(s.value, c.value, 1e-6) << c.bytes;
  }
}

TEST_F(ScriptCbQueueTest, NetworkFiguresArriveAsOneTable)
{
  Sdbind::Object f = run("return function net(t) { foreach (k, v in t) ::calls.append(k + \"=\" + v) }");
  KedNetStatus status;
  status.wanted = int64_t(3) << 30;
  status.downloaded = 1025;
  status.btDownloadRate = 400 << 10;
  status.webSeedDownloadRate = 424 << 10;
  status.uploadRate = 10;
  status.remaining = int64_t(1) << 29;
  status.btConnections = 3;
  status.webSeedConnections = 2;
  status.timeLeft = -1;
  status.activeTime = 77;
  scriptCbQueue().post(new ScriptCbCalleeNetwork(&f, status, true));
  EXPECT_EQ(drain(), 1);
  // Tables walk in hash order, so the order the slots were set in is not visible here.
  Calls got = calls();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Calls{"active=77", "downloaded=1", "downloaded_m=1", "eta=-1", "http=424", "http_m=1", "http_seeds=2",
                        "p2p=400", "p2p_m=1", "p2p_seeds=3", "rest=0.5", "rest_m=3", "speed=0.8", "speed_m=2", "total=3",
                        "total_m=3", "uspeed=10", "uspeed_m=0"}));
}

TEST_F(ScriptCbQueueTest, CdnTableIsWrittenBackUnlessCancelled)
{
  struct Case
  {
    const char *script;
    bool cancel;
    std::map<std::string, std::string> expected;
    bool eventSet;
  };
  const std::map<std::string, std::string> initial = {{"min_speed", "1"}, {"seeds", "a,b"}};
  const Case cases[] = {
      {"return {min_speed = 5, x = true, f = 1.5, off = false, n = null, [1] = \"skipped\"}",
       false,
       {{"min_speed", "5"}, {"seeds", "a,b"}, {"x", "1"}, {"f", "1.5"}, {"off", "0"}, {"n", ""}},
       true},
      {"return null", false, initial, true},
      {"return {min_speed = 9}", true, initial, false},
      {"throw \"broken\"", false, initial, true},
  };
  for (const Case &c : cases)
  {
    Sdbind::Object f = run(std::string("return function cdn(t) { ::calls.append(t.seeds)\n") + c.script + " }");
    auto exchange = std::make_shared<CdnTableExchange>(initial);
    ScriptObjHolder holder(f);
    queueOwnerCallback<TableScriptCbOwnerCdnTable>(holder, exchange);
    if (c.cancel)
      exchange->cancel();
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(exchange->config, c.expected) << c.script;
    EXPECT_EQ(exchange->done.isSet(), c.eventSet) << c.script;
  }
  EXPECT_EQ(calls(), (Calls{"a,b", "a,b", "a,b", "a,b"}));

  // Dropped uncalled: the event is still set unless the poster cancelled; a poster that
  // gave up and went away leaves the callback a block of its own.
  Sdbind::Object f = recorder("f", "f");
  auto dropped = std::make_shared<CdnTableExchange>(initial);
  ScriptObjHolder h1(f);
  queueOwnerCallback<TableScriptCbOwnerCdnTable>(h1, dropped);
  auto gone = std::make_shared<CdnTableExchange>(initial);
  ScriptObjHolder h2(f);
  queueOwnerCallback<TableScriptCbOwnerCdnTable>(h2, gone);
  gone->cancel();
  gone.reset();
  scriptCbQueue().clear();
  EXPECT_TRUE(dropped->done.isSet());
}
} // namespace
