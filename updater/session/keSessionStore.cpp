// The store's requests: purchase counts on the purchase-check host, purchases, item
// information, user tags, Quorvix gold and payment configuration, the Steam account
// link and the platform-store receipts.
#include <stdio.h>
#include <string.h>

#include "updater/core/keJson.h"
#include "updater/session/keItemInfo.h"
#include "updater/session/keSessionRequests.h"
#include "updater/session/keSessionResult.h"
#include "updater/session/keSessionSettings.h"

namespace
{
// Builds the store's posts and turns their answers into results. A build() calls begin(), copies
// what it needs out of the session under its lock and launches the request. The onSuccess()
// handlers pass the body through acceptedAnswer() and end the action with finish(), often giving
// it a new object together with the function that drops it. The payment configuration differs: it
// is a GET, and its rate stays in the session so that a later call can finish without a request.
const char *const PURCHASE_CHECK_PATH = "/check_purchase.php";

// The code selects the word sent as "pay": 4 sends "pp", while 0 or 3 matches no row and the field
// is left out.
const struct
{
  uint32_t code;
  const char *pay;
} PAYMENT_METHODS[] = {
  {1, "qiwi"}, {2, "yam"}, {4, "pp"}, {8, "wm"}, {16, "amzn"}, {32, "vmk"},
};

std::string text(const char *t) { return t ? std::string(t) : std::string(); }

// Returns a copy, so the address can be used after the lock is released.
std::string row(KeSession *s, int index)
{
  KeMutexLock guard(&s->lock);
  return s->endpoints[index];
}

std::string sessionToken(KeSession *s)
{
  KeMutexLock guard(&s->lock);
  return s->token;
}

std::string purchaseCheckUrl() { return "https://" + ke_session_settings().purchaseCheckHost + PURCHASE_CHECK_PATH; }

// List fields are numbered from 0 in set order: "name[0]", "name[1]" ...
void addList(KeHttpFields &fields, const char *name, const std::set<std::string> &values)
{
  uint32_t i = 0;
  // A set iterates in sorted order, so the values "b" and "a" go out as name[0]=a and name[1]=b.
  // An empty set adds no field.
  for (const std::string &v : values)
  {
    char key[64];
    snprintf(key, sizeof key, "%s[%u]", name, i++);
    fields[key] = v;
  }
}

// The answer read up to its status: false with `result` set when the request ends here.
bool acceptedAnswer(const std::vector<uint8_t> &body, KeParserVal &answer, uint32_t &result)
{
  if (!ke_session::parse_answer(body, answer))
  {
    result = KE_FAILED;
    return false;
  }
  result = ke_session::status_result(answer);
  return result == KE_OK;
}

KeHttp::MultipartPart part(const std::string &value)
{
  KeHttp::MultipartPart p;
  p.data.assign(value.begin(), value.end());
  return p;
}
} // namespace

// Both outputs are cleared first, so a receipt that is not JSON leaves them empty instead of
// holding the values of an earlier one.
void ke_session::read_receipt(const std::string &receipt, std::string &productId, std::string &purchaseToken)
{
  productId.clear();
  purchaseToken.clear();
  KeJson json;
  if (!json.parseString(receipt))
    return;
  productId = json.root.get("productId").toString();
  purchaseToken = json.root.get("purchaseToken").toString();
}

// ---------------------------------------------------------------------------------
// Purchase counts

bool KeSession::PurchCountAction::build(const char *item)
{
  begin();
  itemId = text(item);
  KeHttpFields fields;
  fields["guid"] = itemId;
  fields["token"] = sessionToken(session);
  return launchPostForm(purchaseCheckUrl(), fields);
}

// The count is that of the first member whose id equals the requested one under
// ke_item_id_equal(). An accepted answer without that id is a success with count 0.
void KeSession::PurchCountAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  // The completion always points to the session's cell; it changes only on success.
  KeParserVal answer;
  uint32_t result;
  if (!acceptedAnswer(body, answer, result))
  {
    finish(result, &session->purchCountCell);
    return;
  }
  int32_t count = 0;
  const KeParserVal &items = answer.get("items");
  if (items.isDict())
    for (const auto &member : items.entries())
      if (ke_item_id_equal(member.first, itemId))
      {
        // Keeps the low 32 bits: 4294967297 becomes 1.
        count = int32_t(uint32_t(uint64_t(member.second.asInt64())));
        break;
      }
  session->purchCountCell = count;
  finish(KE_OK, &session->purchCountCell);
}

void KeSession::PurchCountAction::onError(const std::string &, int32_t code)
{
  finish(ke_transport_result(code), &session->purchCountCell);
}

bool KeSession::MultiPurchCountAction::build(const std::set<std::string> &requested)
{
  begin();
  ids = requested;
  KeHttpFields fields;
  addList(fields, "guids", ids);
  fields["token"] = sessionToken(session);
  return launchPostForm(purchaseCheckUrl(), fields);
}

void KeSession::MultiPurchCountAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  uint32_t result;
  if (!acceptedAnswer(body, answer, result))
  {
    finish(result, nullptr);
    return;
  }
  finish(KE_OK, new KeItemPurchases(ids, answer.get("items")), ke_drop_item_purchases);
}

// ---------------------------------------------------------------------------------
// Purchases and items

bool KeSession::PurchaseAction::build(const char *item, uint32_t method)
{
  begin();
  KeHttpFields fields;
  fields["guid"] = text(item);
  fields["token"] = sessionToken(session);
  // Exact codes only: a combination of bits names no method.
  for (const auto &m : PAYMENT_METHODS)
    if (m.code == method)
      fields["pay"] = m.pay;
  return launchPostForm(row(session, 6), fields);
}

// Works without a login: the token is sent when there is one and left out otherwise.
// MultiItemInfoAction sends the field even when it is empty.
bool KeSession::ItemInfoAction::build(const char *item)
{
  begin();
  KeHttpFields fields;
  fields["guid"] = text(item);
  std::string token = sessionToken(session);
  if (!token.empty())
    fields["token"] = token;
  return launchPostForm(row(session, 8), fields);
}

void KeSession::ItemInfoAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  uint32_t result;
  if (!acceptedAnswer(body, answer, result))
  {
    finish(result, nullptr);
    return;
  }
  const KeParserVal &items = answer.get("items");
  // An OK status without an item is still a failure, and front() below needs a non-empty
  // dictionary.
  if (!items.isDict() || items.entries().empty())
  {
    finish(KE_FAILED, nullptr);
    return;
  }
  // One id was requested, so the first member is taken as its item without comparing ids.
  const auto &first = items.entries().front();
  KeItemInfo *info = new KeItemInfo();
  info->parse(first.first, first.second);
  finish(KE_OK, info, ke_drop_item_info);
}

bool KeSession::MultiItemInfoAction::build(const std::set<std::string> &requested)
{
  begin();
  ids = requested;
  KeHttpFields fields;
  addList(fields, "guids", ids);
  fields["token"] = sessionToken(session);
  return launchPostForm(row(session, 8), fields);
}

void KeSession::MultiItemInfoAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  uint32_t result;
  if (!acceptedAnswer(body, answer, result))
  {
    finish(result, nullptr);
    return;
  }
  // Missing items are not checked for here, unlike in the single request: the result is built from
  // the requested ids and whatever the answer holds, and finishes as a success.
  finish(KE_OK, new KeItemsInfo(ids, answer.get("items")), ke_drop_items_info);
}

// ---------------------------------------------------------------------------------
// Tags, gold and payment configuration

bool KeSession::TagUserAction::build(const std::set<std::string> &tags)
{
  begin();
  KeHttpFields fields;
  addList(fields, "tags", tags);
  fields["token"] = sessionToken(session);
  return launchPostForm(row(session, 20), fields);
}

// Stores the tags text the service returns, not the set that was sent. The guard ends before
// finish(), so the completion does not run under the session lock.
void KeSession::TagUserAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  uint32_t result;
  if (acceptedAnswer(body, answer, result))
  {
    std::string tags = answer.get("tags").toString();
    KeMutexLock guard(&session->lock);
    session->tags = tags;
  }
  finish(result, nullptr);
}

bool KeSession::QuorvixBuyGoldAction::build(int32_t amount)
{
  begin();
  char gold[16];
  snprintf(gold, sizeof gold, "%u", uint32_t(amount));
  KeHttpFields fields;
  fields["gold"] = gold;
  fields["token"] = sessionToken(session);
  return launchPostForm(row(session, 24), fields);
}

// Answers from the session's cached rate when it is above 0 and otherwise asks the service. A rate
// of 0 counts as unknown, so the next call sends a request again.
bool KeSession::QuorvixPaymentConfAction::build()
{
  float cached;
  {
    KeMutexLock guard(&session->lock);
    cached = session->vorlsRate;
  }
  begin();
  if (cached > 0)
  {
    // No drop function is passed: the data points into the session, which owns the rate. No
    // request will end this action, so it is marked done here.
    finish(KE_OK, &session->vorlsRate);
    done.set();
    return true;
  }
  // The session lock is never taken under the handle mutex: release takes them the
  // other way round.
  std::string url = row(session, 25);
  KeMutexLock guard(&handleMutex);
  KeHttp::HttpReqAsync *handle = KeHttpManager::instance().getAsync(url, this);
  if (!handle)
  {
    // Without a request no callback follows, so a waiter has to be released here.
    done.set();
    return false;
  }
  if (!requestFinished)
    request = handle;
  return true;
}

void KeSession::QuorvixPaymentConfAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  uint32_t result;
  if (!acceptedAnswer(body, answer, result))
  {
    finish(result, nullptr);
    return;
  }
  float rate = answer.get("itc_vorls").asFloat();
  {
    KeMutexLock guard(&session->lock);
    session->vorlsRate = rate;
  }
  finish(KE_OK, &session->vorlsRate);
}

// ---------------------------------------------------------------------------------
// Steam account link and store receipts

bool KeSession::SteamLinkTokenAction::build(const uint8_t *ticket, uint32_t length, int32_t appId)
{
  begin();
  KeHttp::Parts parts;
  parts["token"] = part(sessionToken(session));
  KeHttp::MultipartPart code;
  // The ticket is binary and may contain zero bytes, so its length decides, not a terminator.
  code.data.assign(ticket, ticket + length);
  parts["code"] = code;
  char id[16];
  snprintf(id, sizeof id, "%d", appId);
  parts["app_id"] = part(id);
  return launchPostMultipart(row(session, 26), parts);
}

void KeSession::SteamLinkTokenAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  uint32_t result;
  if (!acceptedAnswer(body, answer, result))
  {
    finish(result, nullptr);
    return;
  }
  std::string token = answer.get("token").toString();
  // Cuts the token at its first zero byte: the 5 bytes "ab\0cd" become "ab". A token that starts
  // with one becomes empty and fails below.
  token.resize(strnlen(token.c_str(), token.size()));
  if (token.empty())
    finish(KE_FAILED, nullptr);
  else
    finish(KE_OK, new KeSessionString(token), ke_drop_session_string);
}

// Takes the product id and purchase token out of the receipt up front, because onSuccess() builds
// its result from these two and reads just the status from the answer. The receipt itself is sent
// unchanged.
bool KeSession::GooglePurchaseAction::build(const char *receipt, bool acknowledge)
{
  begin();
  ke_session::read_receipt(text(receipt), productId, purchaseToken);
  KeHttpFields fields;
  {
    KeMutexLock guard(&session->lock);
    fields["token"] = session->token;
    fields["game"] = session->gameName;
  }
  fields["purch"] = text(receipt);
  // Moved in as a std::string: gcc 12 at -O3 misreads the inlined assign of a one-byte literal as an overlapping copy.
  if (acknowledge)
    fields["acknowledge"] = std::string("1");
  // row() is the action's own member and gives the endpoint index; the leading :: reaches this
  // file's helper, which the member hides.
  return launchPostForm(::row(session, row()), fields);
}

void KeSession::GooglePurchaseAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  uint32_t result;
  if (!acceptedAnswer(body, answer, result))
  {
    finish(result, nullptr);
    return;
  }
  finish(KE_OK, new GooglePurchaseInfo(purchaseToken, productId),
         [](void *d) { static_cast<IKestrun2GooglePurchaseInfo *>(d)->release(); });
}

bool KeSession::ApplePurchaseAction::build(const char *receipt)
{
  begin();
  KeHttpFields fields;
  {
    KeMutexLock guard(&session->lock);
    fields["token"] = session->token;
    fields["game"] = session->gameName;
  }
  fields["purch"] = text(receipt);
  return launchPostForm(row(session, 51), fields);
}

// An accepted answer without a transaction id still succeeds, with an empty string.
// SteamLinkTokenAction fails in the same case.
void KeSession::ApplePurchaseAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  uint32_t result;
  if (!acceptedAnswer(body, answer, result))
  {
    finish(result, nullptr);
    return;
  }
  finish(KE_OK, new KeSessionString(answer.get("apple_transaction_id").toString()), ke_drop_session_string);
}
