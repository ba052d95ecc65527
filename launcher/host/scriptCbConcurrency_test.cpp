// The callback queue under contention: eight threads post owners, deduplicated
// notifications and dropped holders while the main thread drains and reassigns a slot.
// Run under ThreadSanitizer too (the Makefile's TSAN_TESTS).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "launcher/host/hostTestUtil.h"

namespace
{
class ScriptCbQueueConcurrency : public hosttest::ScriptVmTest
{
};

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
