/*
 * Turns a parsed store answer into the objects a client reads. KeItemInfo::parse fills one item;
 * the two set classes compare each key of the answer with the requested ids, ignoring ASCII case,
 * and store what matches under the id as it was requested, so later lookups are exact,
 * case-sensitive map searches. Index access walks the same maps in byte order.
 */
#include "updater/session/keItemInfo.h"


#include <iterator>

namespace
{
// Prices this small read as free; the comparison is made in double on purpose, so a
// stored 0.01 (a float just below it) reads 0 too.
const double MIN_PRICE = 0.01;

// Negative values and NaN fail the comparison as well and read 0.
float price(float value) { return double(value) > MIN_PRICE ? value : 0.0f; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

template <typename Map> const char *keyAt(const Map &map, int32_t index)
{
  // The sign is tested before the cast, since -1 as uint32_t would be 4294967295.
  if (index < 0 || uint32_t(index) >= map.size())
    return nullptr;
  return std::next(map.begin(), index)->first.c_str();
}
} // namespace

bool ke_item_id_equal(const std::string &a, const std::string &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i]))
      return false;
  return true;
}

void KeItemInfo::parse(const std::string &guid, const KeParserVal &item)
{
  guidText = guid;
  // Cleared because the bits below are only ORed in, and a duplicate key parses the same object
  // again.
  flagBits = 0;
  titleText = item.get("title").toString();
  urlText = item.get("url").toString();
  shortDescText = item.get("short_desc").toString();
  shopPriceValue = item.get("shop_price").asFloat();
  currency = item.get("shop_price_curr").toString();
  priceUsdValue = item.get("price_usd").asFloat();
  discount = item.get("discount_mul").asFloat();
  discountEnd = item.get("discount_till").asInt64();
  if (item.get("multi_purch").asBool())
    flagBits |= 1;
  if (item.get("can_be_bought").asBool())
    flagBits |= 2;
  id = item.get("item_id").asInt64();
  shopPriceValue = price(shopPriceValue);
  priceUsdValue = price(priceUsdValue);
}

void KeItemInfo::release()
{
  if (!ownedByList)
    delete this;
}

KeItemPurchases::KeItemPurchases(const std::set<std::string> &requested, const KeParserVal &items)
{
  // Seeding comes before the dictionary check, so itemCount covers the requested ids even for an
  // answer of another type.
  for (const std::string &id : requested)
    counts[id] = 0;
  if (!items.isDict())
    return;
  // Counts keep their low 32 bits: 4294967298 (2^32 + 2) is stored as 2.
  for (const auto &member : items.entries())
    for (const std::string &id : requested)
      if (ke_item_id_equal(member.first, id))
        counts[id] = int32_t(uint32_t(uint64_t(member.second.asInt64())));
}

int32_t KeItemPurchases::purchaseCount(const char *itemId)
{
  if (!itemId)
    return 0;
  auto it = counts.find(itemId);
  return it == counts.end() ? 0 : it->second;
}

const char *KeItemPurchases::itemGuid(int32_t index) { return keyAt(counts, index); }

KeItemsInfo::KeItemsInfo(const std::set<std::string> &requested, const KeParserVal &answerItems)
{
  if (!answerItems.isDict())
    return;
  for (const auto &member : answerItems.entries())
    for (const std::string &id : requested)
    {
      if (!ke_item_id_equal(member.first, id))
        continue;
      // operator[] adds a null slot on the first match; a second spelling of the id finds the
      // object there and refills it.
      KeItemInfo *&slot = items[id];
      if (!slot)
      {
        slot = new KeItemInfo();
        slot->ownedByList = true;
      }
      slot->parse(id, member.second);
    }
}

KeItemsInfo::~KeItemsInfo()
{
  for (auto &e : items)
    delete e.second;
}

IKestrun2ItemInfo *KeItemsInfo::itemInfo(const char *itemId)
{
  if (!itemId)
    return nullptr;
  auto it = items.find(itemId);
  return it == items.end() ? nullptr : it->second;
}

const char *KeItemsInfo::itemGuid(int32_t index) { return keyAt(items, index); }

// The call is virtual, so dropping an item that a list owns leaves it alive.
void ke_drop_item_info(void *data) { static_cast<IKestrun2ItemInfo *>(data)->release(); }
void ke_drop_item_purchases(void *data) { static_cast<IKestrun2ItemPurchases *>(data)->release(); }
void ke_drop_items_info(void *data) { static_cast<IKestrun2ItemsInfo *>(data)->release(); }
