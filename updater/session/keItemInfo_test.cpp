/*
 * Feeds small JSON texts through the store's result objects and checks the values a client would
 * read. Covered are the price cut-off, the conversion of members, id matching, and what lookups
 * answer for unknown ids, null and indexes out of range. The two set objects are made with new and
 * ended with release, since their destructors are private.
 */
#include "updater/session/keItemInfo.h"

#include <gtest/gtest.h>

#include "updater/core/keJson.h"

namespace
{
KeParserVal json(const char *text)
{
  // A text that fails to parse marks the test as failed but does not stop it; the root is returned
  // either way.
  KeJson j;
  EXPECT_TRUE(j.parseString(text)) << text;
  return j.root;
}
} // namespace

TEST(KeItemInfo, PricesAtOrBelowOneCentReadZero)
{
  struct Case
  {
    const char *value;
    float price;
  } cases[] = {{"0.005", 0}, {"0.01", 0}, {"0.02", 0.02f}, {"-3.5", 0}, {"7", 7}, {"\"2.5\"", 2.5f}, {"null", 0}};
  for (const Case &c : cases)
  {
    KeItemInfo item;
    item.parse("g", json((std::string("{\"shop_price\": ") + c.value + ", \"price_usd\": " + c.value +
                          ", \"discount_mul\": 0.005}")
                           .c_str()));
    EXPECT_EQ(item.shopPrice(), c.price) << c.value;
    EXPECT_EQ(item.priceUsd(), c.price) << c.value;
    EXPECT_EQ(item.discountMul(), 0.005f);
  }
}

TEST(KeItemInfo, MembersAndFlags)
{
  KeItemInfo item;
  item.parse("guid-1", json(R"({"title": 5, "url": "u", "short_desc": "d", "shop_price_curr": "EUR",
    "discount_till": 1700000000, "multi_purch": 0, "can_be_bought": true, "item_id": "77x"})"));
  EXPECT_STREQ(item.guid(), "guid-1");
  EXPECT_STREQ(item.title(), "5");
  EXPECT_STREQ(item.shopPriceCurrency(), "EUR");
  EXPECT_EQ(item.discountTill(), 1700000000);
  // multi_purch 0 leaves bit 0 clear and can_be_bought sets bit 1, hence 2.
  EXPECT_EQ(item.flags(), 2u);
  KeItemInfo empty;
  // An array has no named members, so the reads below fall back to empty text or 0.
  empty.parse("g", json("[1]"));
  EXPECT_STREQ(empty.title(), "");
  EXPECT_EQ(empty.flags(), 0u);
  EXPECT_EQ(empty.itemId(), 0);
}

TEST(KeItemInfo, IdsMatchIgnoringAsciiCaseOnly)
{
  EXPECT_TRUE(ke_item_id_equal("AbC-1", "aBc-1"));
  EXPECT_FALSE(ke_item_id_equal("abc", "abcd"));
  EXPECT_FALSE(ke_item_id_equal("\xc3\x84", "\xc3\xa4")); // not ASCII letters
  // These bytes, 0x5B and 0x7B, differ by 0x20 just as a letter pair does, yet lie outside A to Z.
  EXPECT_FALSE(ke_item_id_equal("[", "{"));
}

TEST(KeItemPurchases, HoldsExactlyTheRequestedIds)
{
  auto *p = new KeItemPurchases({"a", "B", "c"}, json(R"({"A": 3, "b": -1, "zz": 4, "C": 4294967298})"));
  EXPECT_EQ(p->itemCount(), 3u);
  EXPECT_EQ(p->purchaseCount("a"), 3);
  // Matching against the answer ignores case, the lookup does not: only the requested spelling "a"
  // is a key.
  EXPECT_EQ(p->purchaseCount("A"), 0);
  EXPECT_EQ(p->purchaseCount("B"), -1);
  EXPECT_EQ(p->purchaseCount("c"), 2);
  EXPECT_EQ(p->purchaseCount("zz"), 0);
  EXPECT_EQ(p->purchaseCount(nullptr), 0);
  EXPECT_STREQ(p->itemGuid(0), "B"); // byte order
  EXPECT_EQ(p->itemGuid(3), nullptr);
  EXPECT_EQ(p->itemGuid(-1), nullptr);
  p->release();
  auto *none = new KeItemPurchases({"a"}, json("[]"));
  EXPECT_EQ(none->purchaseCount("a"), 0);
  none->release();
}

TEST(KeItemsInfo, KeepsTheIdsTheAnswerKnew)
{
  // Both "A" and "a" match the requested "a", while "b" has no match and gets no entry.
  auto *list = new KeItemsInfo({"a", "b"}, json(R"({"A": {"title": "first"}, "a": {"title": "second"}, "x": {}})"));
  EXPECT_EQ(list->itemCount(), 1u);
  IKestrun2ItemInfo *a = list->itemInfo("a");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->guid(), "a");
  EXPECT_STREQ(a->title(), "second"); // a later match replaces an earlier one
  a->release();                      // owned by the list: still there
  EXPECT_STREQ(list->itemInfo("a")->title(), "second");
  EXPECT_EQ(list->itemInfo("b"), nullptr);
  EXPECT_EQ(list->itemInfo(nullptr), nullptr);
  EXPECT_EQ(list->itemGuid(1), nullptr);
  list->release();
}
