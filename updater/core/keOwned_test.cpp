/*
 * Checks how often, when and in which order the holder releases its objects, using a small type
 * whose release appends its name to a log and then deletes the object. Tests that keep a log
 * declare it before their holders, so it still exists when the holders' destructors write to it.
 */
#include "updater/core/keOwned.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Records each release by name, so a test sees what was released, how often and in
// which order.
struct Released
{
  std::vector<std::string> *log;
  std::string name;
  void release()
  {
    // The name must be copied out before delete this, which ends its life.
    log->push_back(name);
    delete this;
  }
};

// The getter shape of the updater's interfaces: the new object through an out-pointer.
bool handOut(std::vector<std::string> &log, const char *name, Released **out)
{
  *out = new Released{&log, name};
  return true;
}

TEST(KeOwned, ReleasesOnceWhenTheHolderEnds)
{
  std::vector<std::string> log;
  {
    KeOwned<Released> held(new Released{&log, "a"});
    EXPECT_EQ(held->name, "a");
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(log, std::vector<std::string>{"a"});
}

TEST(KeOwned, EmptyHolderReleasesNothing)
{
  KeOwned<Released> held;
  EXPECT_FALSE(held);
  held.reset();
  EXPECT_EQ(held.get(), nullptr);
}

TEST(KeOwned, OutReleasesThePreviousObjectBeforeTheGetterWrites)
{
  std::vector<std::string> log;
  {
    KeOwned<Released> held;
    for (const char *name : {"first", "second", "third"})
    {
      ASSERT_TRUE(handOut(log, name, held.out()));
      EXPECT_EQ(held->name, name);
    }
    // Three rounds released two objects: out() frees the earlier one, and the third stays held
    // until the scope ends.
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(KeOwned, MovedObjectIsReleasedOnlyByItsNewHolder)
{
  std::vector<std::string> log;
  KeOwned<Released> target(new Released{&log, "old"});
  {
    KeOwned<Released> source(new Released{&log, "new"});
    // The assignment releases "old" at once and empties source, so the end of the inner scope adds
    // nothing to the log.
    target = std::move(source);
    EXPECT_EQ(log, std::vector<std::string>{"old"});
  }
  EXPECT_EQ(log, std::vector<std::string>{"old"});
  KeOwned<Released> moved(std::move(target));
  moved.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"old", "new"}));
}

TEST(KeOwned, TakeHandsTheObjectOnUnreleased)
{
  std::vector<std::string> log;
  Released *object = nullptr;
  {
    KeOwned<Released> held(new Released{&log, "kept"});
    object = held.take();
    EXPECT_FALSE(held);
  }
  EXPECT_TRUE(log.empty());
  // After take() the holder no longer releases the object; without this call it would leak.
  object->release();
  EXPECT_EQ(log, std::vector<std::string>{"kept"});
}
} // namespace
