// The callback queue under contention: threads post while the main thread drains it,
// reassigns a slot or closes it. Run under ThreadSanitizer too (the Makefile's
// TSAN_TESTS).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/host/script/hostTestUtil.h"

namespace
{
class ScriptCbQueueConcurrency : public hosttest::ScriptVmTest
{
};

// A call that appends its poster and number to the main thread's list, and counts the
// object's destruction, called or not.
struct Numbered : ScriptCbCallee
{
  struct Log
  {
    std::vector<std::pair<int, int>> calls; // main thread
    std::atomic<int> destroyed{0};
  };
  Numbered(const Sdbind::Object *f, int poster, int number, Log &log)
      : ScriptCbCallee(f, false), poster(poster), number(number), log(log)
  {
  }
  ~Numbered() override { log.destroyed++; }
  bool call(const Sdbind::Object &) override
  {
    log.calls.emplace_back(poster, number);
    return true;
  }
  int poster, number;
  Log &log;
};

TEST_F(ScriptCbQueueConcurrency, EveryPostIsCalledOnceInItsPostersOrder)
{
  constexpr int THREADS = 4, POSTS = 5000;
  Sdbind::Object f = run("return function f() {}");
  Numbered::Log log;
  std::atomic<int> running{THREADS};
  std::vector<std::thread> posters;
  for (int t = 0; t < THREADS; t++)
    posters.emplace_back(
        [&, t]
        {
          for (int i = 0; i < POSTS; i++)
            scriptCbQueue().post(new Numbered(&f, t, i, log));
          running--;
        });
  // The main loop's way: call while more are queued, then look again.
  for (;;)
  {
    const bool done = running.load() == 0;
    while (runNextQueuedScriptCallback(scriptCbQueue()))
    {
    }
    if (done && !runNextQueuedScriptCallback(scriptCbQueue()))
      break;
  }
  for (std::thread &t : posters)
    t.join();
  std::vector<int> next(THREADS, 0);
  for (const auto &[poster, number] : log.calls)
  {
    ASSERT_EQ(number, next[poster]) << "poster " << poster;
    next[poster]++;
  }
  EXPECT_EQ(next, std::vector<int>(THREADS, POSTS));
  EXPECT_EQ(log.destroyed.load(), THREADS * POSTS);
  EXPECT_EQ(scriptCbQueue().size(), 0u);
}

// Closing while workers post: each object is called before the close, dropped by it or
// refused after it, and destroyed once; nothing is called once the queue is closed.
TEST_F(ScriptCbQueueConcurrency, PostsRacingTheCloseAreCalledDroppedOrRefused)
{
  constexpr int THREADS = 4, POSTS = 3000;
  Sdbind::Object f = run("return function f() {}");
  Numbered::Log log;
  std::atomic<int> started{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < THREADS; t++)
    posters.emplace_back(
        [&, t]
        {
          started++;
          for (int i = 0; i < POSTS; i++)
            scriptCbQueue().post(new Numbered(&f, t, i, log));
        });
  while (started.load() < THREADS || log.calls.size() < 100)
    runNextQueuedScriptCallback(scriptCbQueue());
  closeScriptCbQueue(scriptCbQueue());
  const size_t calledBeforeClose = log.calls.size();
  EXPECT_FALSE(scriptCbQueue().isActive());
  while (runNextQueuedScriptCallback(scriptCbQueue()))
  {
  }
  for (std::thread &t : posters)
    t.join();
  EXPECT_FALSE(runNextQueuedScriptCallback(scriptCbQueue()));
  EXPECT_EQ(log.calls.size(), calledBeforeClose);
  EXPECT_EQ(scriptCbQueue().size(), 0u);
  EXPECT_EQ(log.destroyed.load(), THREADS * POSTS);
}

TEST_F(ScriptCbQueueConcurrency, PostersAgainstDrainingAndSlotReassigns)
{
  constexpr int THREADS = 8, ROUNDS = 150;
  Sdbind::Object owned = run("::owned <- 0\nreturn function owned(v) { ::owned++ }");
  Sdbind::Object progress = run("::progress <- 0\nreturn function progress(v) { ::progress++ }");
  Sdbind::Object slotA = run("::slot <- 0\nreturn function slotA(v) { ::slot++ }");
  Sdbind::Object slotB = run("return function slotB(v) { ::slot++ }");

  // Every holder is made here: taking a reference is main-thread work.
  std::vector<std::vector<std::unique_ptr<ScriptObjHolder>>> holders(THREADS);
  for (auto &list : holders)
    for (int i = 0; i < ROUNDS * 2; i++)
      list.push_back(std::make_unique<ScriptObjHolder>(owned));

  std::atomic<int> running{THREADS};
  std::vector<std::thread> posters;
  for (int t = 0; t < THREADS; t++)
    posters.emplace_back(
        [&, t]
        {
          for (int i = 0; i < ROUNDS; i++)
          {
            queueOwnerCallback<ScriptCbOwnerInt>(*holders[t][2 * i], int32_t(i));
            scriptCbQueue().post(new ScriptCbCalleeInt(&progress, i, true));
            holders[t][2 * i + 1].reset(); // dropped off the main thread: released on it
          }
          running--;
        });

  ScriptCbSlot slot;
  int reassigns = 0;
  while (running.load() > 0)
  {
    slot.assign(reassigns++ % 2 ? slotB : slotA);
    scriptCbQueue().post(new ScriptCbCalleeInt(slot.get(), 0, reassigns % 3 == 0));
    for (int i = 0; i < 20; i++)
      runNextQueuedScriptCallback(scriptCbQueue());
  }
  for (std::thread &t : posters)
    t.join();
  drain();
  slot.reset();
  holders.clear();

  int64_t ownedCalls = 0, progressCalls = 0;
  Sdbind::Object counts = run("return [::owned, ::progress]");
  Sdbind::Object key, value;
  Sdbind::TableIterator walk(counts);
  ASSERT_TRUE(walk.next(key, value));
  ownedCalls = svm_get_handle_int(&value.getHandle());
  ASSERT_TRUE(walk.next(key, value));
  progressCalls = svm_get_handle_int(&value.getHandle());
  EXPECT_EQ(ownedCalls, THREADS * ROUNDS); // one-shot results are never lost
  EXPECT_GE(progressCalls, 1);
  EXPECT_LE(progressCalls, THREADS * ROUNDS);
  EXPECT_EQ(scriptCbQueue().size(), 0u);
  EXPECT_EQ(svm_get_ref_count(vm, &owned.getHandle()), 1u); // every holder's reference is gone
}
} // namespace
