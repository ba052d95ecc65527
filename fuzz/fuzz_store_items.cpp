// Store answers without network: KeItemInfo::parse on every member of "items", the
// KeItemPurchases and KeItemsInfo builds for ids taken from the answer (in other letter
// case too), and the item, purchase-count and payment kinds fed the body.
#include <stddef.h>
#include <stdint.h>

#include <set>
#include <type_traits>
#include <vector>

#include "updater/core/keJson.h"
#include "updater/core/keOwned.h"
#include "updater/session/keItemInfo.h"
#include "updater/session/keSessionRequests.h"

namespace
{
// One sink serves all requests in turn. Data arrives untyped, so drop must match the kind of the
// request being fed; make sets it for each new action.
class Sink : public IKestrun2Cb
{
public:
  void onResult(int32_t, void *, uint32_t, void *data) override
  {
    // Cells of the session (purchase count, payment rate) have no drop function.
    if (data && drop)
      drop(data);
  }
  void (*drop)(void *) = nullptr;
};

// Creates and begins the action for a slot, or returns null if the factory refuses. The type A
// must be the one that slot produces.
template <typename A> A *make(KeSession *session, int slot, Sink &sink)
{
  KeAsyncCall call{&sink, nullptr};
  A *action = nullptr;
  if (session->factory(slot, &call, action) != 0)
    return nullptr;
  action->begin();
  // Kinds not named here get null, which also clears the function left by the previous request.
  sink.drop = std::is_same_v<A, KeSession::ItemInfoAction>        ? ke_drop_item_info
              : std::is_same_v<A, KeSession::MultiItemInfoAction>  ? ke_drop_items_info
              : std::is_same_v<A, KeSession::MultiPurchCountAction> ? ke_drop_item_purchases
                                                                    : nullptr;
  return action;
}

// Accepting null lets the result of make be passed straight in. The body goes first, then the
// finish call.
template <typename A> void feed(A *action, const std::vector<uint8_t> &body)
{
  if (!action)
    return;
  action->onSuccess("https://api.invalid/", body);
  action->onFinished("https://api.invalid/");
}

// Only ASCII letters change: "aB1" becomes "Ab1", and other bytes stay as they are.
std::string flipCase(std::string s)
{
  for (char &c : s)
    if (c >= 'a' && c <= 'z')
      c = char(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return s;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static KeSession *session = [] {
    auto *s = static_cast<KeSession *>(ke_create_session(nullptr));
    s->flags |= 1; // the kinds that need a login
    return s;
  }();
  static Sink sink;
  std::vector<uint8_t> body(data, data + size);
  KeJson json;
  json.parseBytes(body);
  const KeParserVal &items = json.root.get("items");
  std::set<std::string> ids;
  // When "items" is no dictionary the run still goes on, with "x" as the sole id.
  if (items.isDict())
    for (const auto &member : items.entries())
    {
      KeOwned<KeItemInfo>(new KeItemInfo())->parse(member.first, member.second);
      // The set merges repeats: members "ab" and "AB" give two ids, not four.
      ids.insert(member.first);
      ids.insert(flipCase(member.first));
    }
  // Keeps the set from being empty and asks for an id the answer may lack.
  ids.insert("x");
  KeOwned<IKestrun2ItemPurchases> purchases(new KeItemPurchases(ids, items));
  // Starts one below the first index and ends one past the last: a count of 2 tries -1, 0, 1 and
  // 2. A null id is skipped.
  for (int32_t i = -1; i <= int32_t(purchases->itemCount()); i++)
    if (const char *id = purchases->itemGuid(i))
      purchases->purchaseCount(id);
  purchases.reset();
  KeOwned<IKestrun2ItemsInfo> list(new KeItemsInfo(ids, items));
  for (int32_t i = -1; i <= int32_t(list->itemCount()); i++)
    if (const char *id = list->itemGuid(i))
      KeOwned<IKestrun2ItemInfo>(list->itemInfo(id)); // an id holding a zero byte is cut there
  list.reset();

  feed(make<KeSession::ItemInfoAction>(session, 8, sink), body);
  if (auto *a = make<KeSession::MultiItemInfoAction>(session, 9, sink))
  {
    // The ids must be in place before the body is fed, as make has only begun the action.
    a->ids = ids;
    feed(a, body);
  }
  if (auto *a = make<KeSession::MultiPurchCountAction>(session, 10, sink))
  {
    a->ids = ids;
    feed(a, body);
  }
  if (auto *a = make<KeSession::PurchCountAction>(session, 2, sink))
  {
    // The set is sorted by byte value, so from "ab", "AB" and "x" this takes "AB".
    a->itemId = ids.empty() ? std::string() : *ids.begin();
    feed(a, body);
  }
  // The session is kept between inputs; clearing the rate stops one input's answer from affecting
  // the next.
  session->vorlsRate = 0;
  feed(make<KeSession::QuorvixPaymentConfAction>(session, 25, sink), body);
  feed(make<KeSession::TagUserAction>(session, 20, sink), body);
  return 0;
}
