/*
 * Checks that KeSessionStrings keeps its own copies in the source's order and answers null past
 * the end.
 */
#include "updater/core/keSessionStrings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(KeSessionStrings, HoldsCopiesInSetOrder)
{
  std::set<std::string> packs = {"pack_hd", "base", "pack_audio"};
  // Created with new because release() deletes the object; the private destructor rules out a
  // local variable.
  IKestrun2Strings *list = new KeSessionStrings(packs.begin(), packs.end());
  packs.clear(); // the list keeps its own copies
  ASSERT_EQ(list->count(), 3u);
  EXPECT_STREQ(list->get(0), "base");
  EXPECT_STREQ(list->get(1), "pack_audio");
  EXPECT_STREQ(list->get(2), "pack_hd");
  EXPECT_EQ(list->get(3), nullptr);
  EXPECT_EQ(list->get(UINT32_MAX), nullptr);
  list->release();
}

TEST(KeSessionStrings, EmptyListAnswersNull)
{
  IKestrun2Strings *list = new KeSessionStrings();
  EXPECT_EQ(list->count(), 0u);
  EXPECT_EQ(list->get(0), nullptr);
  list->release();
}
