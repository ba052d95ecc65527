// The store's result objects: one item (KeItemInfo), the purchase counts of a set of
// item ids (KeItemPurchases) and the items of a set of ids (KeItemsInfo), each read
// from the "items" dictionary of a store answer.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "updater/core/keParserVal.h"
#include "updater/session/ikestrun2Session.h"

class KeItemInfo final : public IKestrun2ItemInfo
{
public:
  KeItemInfo() = default;
  // Reads the item's members; prices at or below 0.01 read 0.
  void parse(const std::string &guid, const KeParserVal &item);

  const char *guid() override { return guidText.c_str(); }
  int64_t itemId() override { return id; }
  const char *title() override { return titleText.c_str(); }
  const char *url() override { return urlText.c_str(); }
  const char *shortDesc() override { return shortDescText.c_str(); }
  float shopPrice() override { return shopPriceValue; }
  float priceUsd() override { return priceUsdValue; }
  const char *shopPriceCurrency() override { return currency.c_str(); }
  float discountMul() override { return discount; }
  int64_t discountTill() override { return discountEnd; }
  uint32_t flags() override { return flagBits; }
  void release() override;

  // Set for an item a KeItemsInfo owns: release then leaves it alone.
  bool ownedByList = false;

private:
  std::string guidText;
  std::string titleText;
  std::string urlText;
  std::string shortDescText;
  float shopPriceValue = 0;
  std::string currency;
  float priceUsdValue = 0;
  float discount = 0;
  int64_t discountEnd = 0;
  uint32_t flagBits = 0;
  int64_t id = 0;
};

class KeItemPurchases final : public IKestrun2ItemPurchases
{
public:
  // Every requested id with count 0, then the answer's counts matched to them ignoring
  // ASCII letter case.
  KeItemPurchases(const std::set<std::string> &requested, const KeParserVal &items);

  void release() override { delete this; }
  int32_t purchaseCount(const char *itemId) override;
  uint32_t itemCount() override { return uint32_t(counts.size()); }
  const char *itemGuid(int32_t index) override;

private:
  ~KeItemPurchases() override = default;
  std::map<std::string, int32_t> counts;
};

class KeItemsInfo final : public IKestrun2ItemsInfo
{
public:
  // The requested ids that the answer's items know, matched ignoring ASCII letter case.
  KeItemsInfo(const std::set<std::string> &requested, const KeParserVal &items);

  void release() override { delete this; }
  IKestrun2ItemInfo *itemInfo(const char *itemId) override;
  uint32_t itemCount() override { return uint32_t(items.size()); }
  const char *itemGuid(int32_t index) override;

private:
  ~KeItemsInfo() override;
  std::map<std::string, KeItemInfo *> items; // owned
};

// Same length and equal bytes after ASCII lower-casing.
bool ke_item_id_equal(const std::string &a, const std::string &b);

void ke_drop_item_info(void *data);
void ke_drop_item_purchases(void *data);
void ke_drop_items_info(void *data);
