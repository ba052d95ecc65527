/*
 * Checks the user-data object alone, without a session: id parsing, tag splitting with the flags,
 * and the meta walk.
 */
#include "updater/session/keUserInfo.h"

#include <gtest/gtest.h>

// In "- 3" the blank after the sign ends the number before it starts, so the result is 0. The
// 20-digit text saturates at INT64_MAX.
TEST(KeBasicUserInfo, UserIdIsTheLeadingNumber)
{
  struct Case
  {
    const char *text;
    int64_t id;
  } cases[] = {
    {"12abc", 12},   {"  -7x", -7},   {"+5", 5}, {"", 0}, {"abc", 0}, {"- 3", 0},
    {"9223372036854775807", INT64_MAX}, {"99999999999999999999", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const Case &c : cases)
    EXPECT_EQ(KeBasicUserInfo::parseUserId(c.text), c.id) << c.text;
}

// The third row gives 32 + 1 + 2 + 8 = 43 and counts 3, as the repeated tag is kept once. A single
// "," yields one empty tag.
TEST(KeBasicUserInfo, TagsSetTheAutopayFlags)
{
  struct Case
  {
    const char *tags;
    uint32_t flags;
    uint32_t count;
  } cases[] = {
    {"", 32, 0},
    {"autopay_pp,autopay_amzn", 52, 2},
    {"autopay_qiwi,autopay_yam,autopay_wm,autopay_qiwi", 43, 3},
    {"AUTOPAY_PP, autopay_pp", 32, 2}, // exact bytes only
    {",", 32, 1},
  };
  for (const Case &c : cases)
  {
    auto *info = new KeBasicUserInfo("1", "l", "n", "o", "s", "t", c.tags, {});
    EXPECT_EQ(info->getFlags(), c.flags) << c.tags;
    IKestrun2Strings *tags = info->getTags();
    EXPECT_EQ(tags->count(), c.count) << c.tags;
    EXPECT_EQ(tags->get(c.count), nullptr);
    tags->release();
    info->release();
  }
}

TEST(KeBasicUserInfo, MetaWalksInKeyOrderAfterRewind)
{
  auto *info = new KeBasicUserInfo("1", "l", "n", "o", "s", "t", "", {{"b", "2"}, {"a", "1"}});
  const char *k = "untouched", *v = "untouched";
  // Before the first rewind the walk answers false and leaves both pointers as they were.
  EXPECT_FALSE(info->nextMeta(&k, &v));
  EXPECT_STREQ(k, "untouched");
  info->rewindMeta();
  ASSERT_TRUE(info->nextMeta(&k, &v));
  EXPECT_STREQ(k, "a");
  ASSERT_TRUE(info->nextMeta(&k, &v));
  EXPECT_STREQ(v, "2");
  EXPECT_FALSE(info->nextMeta(&k, &v));
  info->rewindMeta();
  EXPECT_TRUE(info->nextMeta(&k, &v));
  EXPECT_STREQ(k, "a");
  info->release();
}
