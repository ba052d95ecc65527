// The fronts of the session, user and item operations: argument checks, the kind's
// factory and builder, and the blocking, asynchronous and text-copy forms.
#include <string.h>

#include <set>

#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/kePath.h"
#include "updater/session/keSessionAction.h"

namespace
{
bool missing(const char *t) { return !t || !*t; }

// A kind whose request this library does not build yet: its builder starts nothing.
class PendingAction final : public KeSession::LocalAction
{
public:
  using LocalAction::LocalAction;
  bool build() { return false; }
};

// A kind that never runs on this platform: the builder completes the action with the
// result and answers that nothing started.
class RefusedAction final : public KeSession::LocalAction
{
public:
  using LocalAction::LocalAction;
  bool build(uint32_t code)
  {
    begin();
    finish(code, nullptr);
    done.set();
    return false;
  }
};

// The list rule: a null array, no entries or an empty entry is a bad argument.
bool gather(const char *const *list, uint32_t count, std::set<std::string> &out)
{
  if (!list || count == 0)
    return false;
  for (uint32_t i = 0; i < count; i++)
  {
    if (missing(list[i]))
      return false;
    out.insert(list[i]);
  }
  return true;
}

enum Slot
{
  kLogin = 0,
  kBasicUserinfo = 1,
  kPurchCount = 2,
  kCheckVersion = 3,
  kGetKep = 4,
  kGetKepVersion = 5,
  kPurchase = 6,
  kRenewToken = 7,
  kItemInfo = 8,
  kMultiItemInfo = 9,
  kMultiPurchCount = 10,
  kUserInfo = 11,
  kOpenItemPage = 12,
  kTokenLogin = 13,
  kLoggedUrl = 15,
  kPsnLogin = 16,
  kGetStoken = 17,
  kStokenLogin = 18,
  kTwoStepLogin = 19,
  kTagUser = 20,
  kQuorvixLogin = 21,
  kGetVersion = 22,
  kSteamLogin = 23,
  kQuorvixBuyGold = 24,
  kQuorvixPaymentConf = 25,
  kSteamLinkToken = 26,
  kTzkLogin = 27,
  kCheckNewerKep = 28,
  kGetTwoStepCode = 29,
  kSsoStokenLogin = 30,
  kXboxLogin = 31,
  kXboxLink = 32,
  kSsoLoggedUrl = 33,
  kNSwitchLogin = 35,
  kSsoGetShortToken = 36,
  kEpicLogin = 37,
  kWebLoginSessionId = 38,
  kWebLogin = 39,
  kHarveltLogin = 41,
  kRenewJwt = 42,
  kAppleLogin = 43,
  kHarveltLoggedUrl = 44,
  kGooglePlayLogin = 45,
  kPallmiLogin = 46,
  kFirebaseLogin = 47,
  kGuestLogin = 48,
  kGooglePurchase = 49,
  kFacebookLogin = 50,
  kApplePurchase = 51,
  kSamsungLogin = 52,
  kGetOpenIdJwt = 53,
  kExternalLogin = 54,
  kHuaweiLogin = 55,
  kHuaweiPurchase = 56,
};
} // namespace

uint32_t KeSession::pendingBlocking(int slot, void **data)
{
  PendingAction *a = nullptr;
  if (uint32_t r = factory(slot, nullptr, a))
    return r;
  return runBlocking(a, a->build(), data);
}

uint32_t KeSession::pendingAsync(int slot, KeAsyncCall *call)
{
  PendingAction *a = nullptr;
  if (uint32_t r = factory(slot, call, a))
    return r;
  return runAsync(a, a->build(), call);
}

uint32_t KeSession::textResult(uint32_t result, IKestrun2String *value, std::string *text)
{
  if (result == 0 && value)
    *text = value->c_str();
  if (value)
    value->release();
  return result;
}

uint32_t KeSession::pendingText(int slot, std::string *text)
{
  void *data = nullptr;
  uint32_t r = pendingBlocking(slot, &data);
  return textResult(r, static_cast<IKestrun2String *>(data), text);
}

#define OUT(p) reinterpret_cast<void **>(p)

// ---------------------------------------------------------------------------------
// Logins

uint32_t KeSession::login(const char *name, const char *password, int, const char *)
{
  if (missing(name) || missing(password))
    return 2;
  return pendingBlocking(kLogin, nullptr);
}
uint32_t KeSession::loginAsync(const char *name, const char *password, int, KeAsyncCall *call, const char *)
{
  if (missing(name) || missing(password) || !call)
    return 2;
  return pendingAsync(kLogin, call);
}
uint32_t KeSession::twoStepLogin(const char *name, const char *password, const char *code, int)
{
  if (missing(name) || missing(password) || missing(code))
    return 2;
  return pendingBlocking(kTwoStepLogin, nullptr);
}
uint32_t KeSession::twoStepLoginAsync(const char *name, const char *password, const char *code, int,
                                      KeAsyncCall *call)
{
  if (missing(name) || missing(password) || missing(code) || !call)
    return 2;
  return pendingAsync(kTwoStepLogin, call);
}
uint32_t KeSession::psnLogin(const char *code, const char *game, int32_t, const char *)
{
  if (missing(code) || missing(game))
    return 2;
  return pendingBlocking(kPsnLogin, nullptr);
}
uint32_t KeSession::psnLoginAsync(const char *code, const char *game, int32_t, const char *, KeAsyncCall *call)
{
  if (missing(code) || missing(game) || !call)
    return 2;
  return pendingAsync(kPsnLogin, call);
}
uint32_t KeSession::steamLogin(bool, const uint8_t *ticket, uint32_t length, int32_t, const char *nick,
                               const char *lang, bool)
{
  if (!ticket || length == 0 || missing(nick) || missing(lang))
    return 2;
  return pendingBlocking(kSteamLogin, nullptr);
}
uint32_t KeSession::steamLoginAsync(bool, const uint8_t *ticket, uint32_t length, int32_t, const char *nick,
                                    const char *lang, bool, KeAsyncCall *call)
{
  if (!ticket || length == 0 || missing(nick) || missing(lang) || !call)
    return 2;
  return pendingAsync(kSteamLogin, call);
}
uint32_t KeSession::tzkLogin(const char *id, const char *tok, const char *app, const char *game)
{
  if (missing(id) || missing(tok) || missing(app) || missing(game))
    return 2;
  return pendingBlocking(kTzkLogin, nullptr);
}
uint32_t KeSession::tzkLoginAsync(const char *id, const char *tok, const char *app, const char *game,
                                  KeAsyncCall *call)
{
  if (missing(id) || missing(tok) || missing(app) || missing(game) || !call)
    return 2;
  return pendingAsync(kTzkLogin, call);
}
uint32_t KeSession::xboxLogin(const char *tok, const char *)
{
  if (missing(tok))
    return 2;
  return pendingBlocking(kXboxLogin, nullptr);
}
uint32_t KeSession::xboxLoginAsync(const char *tok, const char *, KeAsyncCall *call)
{
  if (missing(tok) || !call)
    return 2;
  return pendingAsync(kXboxLogin, call);
}
uint32_t KeSession::switchLogin(const char *tok, const char *nickName, const char *game)
{
  if (!tok || !nickName || missing(game))
    return 2;
  return pendingBlocking(kNSwitchLogin, nullptr);
}
uint32_t KeSession::switchLoginAsync(const char *tok, const char *nickName, const char *game, KeAsyncCall *call)
{
  if (!tok || !nickName || missing(game) || !call)
    return 2;
  return pendingAsync(kNSwitchLogin, call);
}
uint32_t KeSession::epicLogin(const char *tok, const char *game)
{
  if (missing(tok) || missing(game))
    return 2;
  return pendingBlocking(kEpicLogin, nullptr);
}
uint32_t KeSession::epicLoginAsync(const char *tok, const char *game, KeAsyncCall *call)
{
  if (missing(tok) || missing(game) || !call)
    return 2;
  return pendingAsync(kEpicLogin, call);
}

#define SINGLE_TOKEN_LOGIN(name, slot)                                                                                 \
  uint32_t KeSession::name(const char *tok)                                                                            \
  {                                                                                                                    \
    if (missing(tok))                                                                                                  \
      return 2;                                                                                                        \
    return pendingBlocking(slot, nullptr);                                                                             \
  }                                                                                                                    \
  uint32_t KeSession::name##Async(const char *tok, KeAsyncCall *call)                                                  \
  {                                                                                                                    \
    if (missing(tok) || !call)                                                                                         \
      return 2;                                                                                                        \
    return pendingAsync(slot, call);                                                                                   \
  }
SINGLE_TOKEN_LOGIN(appleLogin, kAppleLogin)
SINGLE_TOKEN_LOGIN(samsungLogin, kSamsungLogin)
SINGLE_TOKEN_LOGIN(externalLogin, kExternalLogin)
SINGLE_TOKEN_LOGIN(huaweiLogin, kHuaweiLogin)
SINGLE_TOKEN_LOGIN(tokenLogin, kTokenLogin)
SINGLE_TOKEN_LOGIN(stokenLogin, kStokenLogin)
SINGLE_TOKEN_LOGIN(ssoStokenLogin, kSsoStokenLogin)
SINGLE_TOKEN_LOGIN(harveltLogin, kHarveltLogin)
#undef SINGLE_TOKEN_LOGIN

uint32_t KeSession::googlePlayLogin(const char *code, const char *)
{
  if (missing(code))
    return 2;
  return pendingBlocking(kGooglePlayLogin, nullptr);
}
uint32_t KeSession::googlePlayLoginAsync(const char *code, KeAsyncCall *call, const char *)
{
  if (missing(code) || !call)
    return 2;
  return pendingAsync(kGooglePlayLogin, call);
}
uint32_t KeSession::facebookLogin(const char *tok, bool)
{
  if (missing(tok))
    return 2;
  return pendingBlocking(kFacebookLogin, nullptr);
}
uint32_t KeSession::facebookLoginAsync(const char *tok, bool, KeAsyncCall *call)
{
  if (missing(tok) || !call)
    return 2;
  return pendingAsync(kFacebookLogin, call);
}
uint32_t KeSession::firebaseLogin(const char *id, bool known) { return firebaseLoginAsync(id, nullptr, known); }
uint32_t KeSession::firebaseLoginAsync(const char *id, KeAsyncCall *call, bool)
{
  if (missing(id))
    return 2;
  {
    KeMutexLock guard(&lock);
    if (firebaseSignPrefix.empty())
      return 2;
  }
  return call ? pendingAsync(kFirebaseLogin, call) : pendingBlocking(kFirebaseLogin, nullptr);
}
uint32_t KeSession::guestLogin(const char *deviceId, const char *nickName, bool known)
{
  return guestLoginAsync(deviceId, nullptr, nickName, known);
}
uint32_t KeSession::guestLoginAsync(const char *deviceId, KeAsyncCall *call, const char *, bool)
{
  if (missing(deviceId) || strlen(deviceId) <= 9)
    return 2;
  {
    KeMutexLock guard(&lock);
    if (guestSignPrefix.empty())
      return 2;
  }
  return call ? pendingAsync(kGuestLogin, call) : pendingBlocking(kGuestLogin, nullptr);
}

uint32_t KeSession::webLogin(const char *id) { return missing(id) ? 2 : webLoginAsync(id, nullptr); }
uint32_t KeSession::webLoginAsync(const char *id, KeAsyncCall *call)
{
  if (missing(id))
    return 2;
  // A web login still running is stopped before the next one starts.
  AsyncAction *running = nullptr;
  {
    KeMutexLock guard(&lock);
    AsyncAction *a = actions[kWebLogin];
    if (a && !a->done.isSet())
    {
      ke_log("Action %d is active, stop it and wait", kWebLogin);
      a->cancel();
      running = a;
    }
  }
  if (running)
    while (!running->done.wait(-1))
    {
    }
  RefusedAction *a = nullptr;
  if (uint32_t r = factory(kWebLogin, call, a))
    return r;
  ke_log("In-browser web auth not implemented on this platform");
  bool started = a->build(2);
  return call ? runAsync(a, started, call) : runBlocking(a, started, nullptr);
}

uint32_t KeSession::quorvixLogin() { return quorvixLoginAsync(nullptr); }
uint32_t KeSession::quorvixLoginAsync(KeAsyncCall *call)
{
  RefusedAction *a = nullptr;
  if (uint32_t r = factory(kQuorvixLogin, call, a))
    return r;
  bool started = a->build(0xFFFF);
  return call ? runAsync(a, started, call) : runBlocking(a, started, nullptr);
}

uint32_t KeSession::pallmiLogin(uint64_t, const char *ticket, const char *)
{
  if (missing(ticket))
    return 2;
  return pendingBlocking(kPallmiLogin, nullptr);
}
uint32_t KeSession::pallmiLoginAsync(uint64_t, const char *ticket, KeAsyncCall *call, const char *)
{
  if (missing(ticket) || !call)
    return 2;
  return pendingAsync(kPallmiLogin, call);
}

// ---------------------------------------------------------------------------------
// Token and URL requests

uint32_t KeSession::getWebLoginSessionId(IKestrun2String **out)
{
  return out ? pendingBlocking(kWebLoginSessionId, OUT(out)) : 2;
}
uint32_t KeSession::getWebLoginSessionIdText(std::string *t) { return t ? pendingText(kWebLoginSessionId, t) : 2; }
uint32_t KeSession::getWebLoginSessionIdAsync(KeAsyncCall *call)
{
  return call ? pendingAsync(kWebLoginSessionId, call) : pendingBlocking(kWebLoginSessionId, nullptr);
}
uint32_t KeSession::getSteamLinkToken(const uint8_t *, uint32_t, int32_t, IKestrun2String **out)
{
  return out ? pendingBlocking(kSteamLinkToken, OUT(out)) : 2;
}
uint32_t KeSession::getSteamLinkTokenText(const uint8_t *, uint32_t, int32_t, std::string *t)
{
  return t ? pendingText(kSteamLinkToken, t) : 2;
}
uint32_t KeSession::getSteamLinkTokenAsync(const uint8_t *, uint32_t, int32_t, KeAsyncCall *call)
{
  return call ? pendingAsync(kSteamLinkToken, call) : 2;
}
uint32_t KeSession::xboxLink(const char *name, const char *tok, const char *)
{
  if (missing(name) || missing(tok))
    return 2;
  return pendingBlocking(kXboxLink, nullptr);
}
uint32_t KeSession::xboxLinkAsync(const char *name, const char *tok, const char *, KeAsyncCall *call)
{
  if (missing(name) || missing(tok) || !call)
    return 2;
  return pendingAsync(kXboxLink, call);
}
uint32_t KeSession::renewToken() { return pendingBlocking(kRenewToken, nullptr); }
uint32_t KeSession::renewTokenAsync(KeAsyncCall *call)
{
  return call ? pendingAsync(kRenewToken, call) : pendingBlocking(kRenewToken, nullptr);
}
uint32_t KeSession::renewJwt() { return renewJwtAsync(nullptr); }
uint32_t KeSession::renewJwtAsync(KeAsyncCall *call)
{
  {
    KeMutexLock guard(&lock);
    if (jwt.empty())
      return 4;
  }
  return call ? pendingAsync(kRenewJwt, call) : pendingBlocking(kRenewJwt, nullptr);
}
// The two-step code is asked for only while a two-step login is pending.
uint32_t KeSession::getTwoStepCodeAsync(KeAsyncCall *call)
{
  if (!isTwoStepPending())
    return 0xFFFF;
  return call ? pendingAsync(kGetTwoStepCode, call) : pendingBlocking(kGetTwoStepCode, nullptr);
}
uint32_t KeSession::getTwoStepCode(IKestrun2String **out)
{
  if (!out)
    return 2;
  return isTwoStepPending() ? pendingBlocking(kGetTwoStepCode, OUT(out)) : 0xFFFF;
}
uint32_t KeSession::getTwoStepCodeText(std::string *t)
{
  if (!t)
    return 2;
  return isTwoStepPending() ? pendingText(kGetTwoStepCode, t) : 0xFFFF;
}
uint32_t KeSession::getLoggedUrl(const char *url, IKestrun2String **out, const char *)
{
  return missing(url) || !out ? 2 : pendingBlocking(kLoggedUrl, OUT(out));
}
uint32_t KeSession::getLoggedUrlText(const char *url, std::string *t, const char *)
{
  return missing(url) || !t ? 2 : pendingText(kLoggedUrl, t);
}
uint32_t KeSession::getLoggedUrlAsync(const char *url, KeAsyncCall *call, const char *)
{
  return missing(url) || !call ? 2 : pendingAsync(kLoggedUrl, call);
}
uint32_t KeSession::getSsoLoggedUrl(const char *url, IKestrun2String **out, const char *, const char *)
{
  return missing(url) || !out ? 2 : pendingBlocking(kSsoLoggedUrl, OUT(out));
}
uint32_t KeSession::getSsoLoggedUrlText(const char *url, std::string *t, const char *, const char *)
{
  return missing(url) || !t ? 2 : pendingText(kSsoLoggedUrl, t);
}
uint32_t KeSession::getSsoLoggedUrlAsync(const char *url, KeAsyncCall *call, const char *, const char *)
{
  return missing(url) || !call ? 2 : pendingAsync(kSsoLoggedUrl, call);
}
uint32_t KeSession::getHarveltLoggedUrl(const char *url, IKestrun2String **out)
{
  return missing(url) || !out ? 2 : pendingBlocking(kHarveltLoggedUrl, OUT(out));
}
uint32_t KeSession::getHarveltLoggedUrlText(const char *url, std::string *t)
{
  return missing(url) || !t ? 2 : pendingText(kHarveltLoggedUrl, t);
}
uint32_t KeSession::getHarveltLoggedUrlAsync(const char *url, KeAsyncCall *call)
{
  return missing(url) || !call ? 2 : pendingAsync(kHarveltLoggedUrl, call);
}

#define TOKEN_REQUEST(name, slot)                                                                                      \
  uint32_t KeSession::name(IKestrun2String **out) { return out ? pendingBlocking(slot, OUT(out)) : 2; }                \
  uint32_t KeSession::name##Text(std::string *t) { return t ? pendingText(slot, t) : 2; }                              \
  uint32_t KeSession::name##Async(KeAsyncCall *call) { return call ? pendingAsync(slot, call) : 2; }
TOKEN_REQUEST(getSsoShortToken, kSsoGetShortToken)
TOKEN_REQUEST(getStoken, kGetStoken)
TOKEN_REQUEST(getOpenIdJwt, kGetOpenIdJwt)
#undef TOKEN_REQUEST

// ---------------------------------------------------------------------------------
// User operations

uint32_t KeSession::getBasicUserInfo(IKestrun2UserInfo **out)
{
  return out ? pendingBlocking(kBasicUserinfo, OUT(out)) : 2;
}
uint32_t KeSession::getBasicUserInfoAsync(KeAsyncCall *call) { return call ? pendingAsync(kBasicUserinfo, call) : 2; }
uint32_t KeSession::getUserInfo(IKestrun2UserInfo **out) { return out ? pendingBlocking(kUserInfo, OUT(out)) : 2; }
uint32_t KeSession::getUserInfoAsync(KeAsyncCall *call) { return call ? pendingAsync(kUserInfo, call) : 2; }
uint32_t KeSession::tagUser(const char *tag) { return missing(tag) ? 2 : pendingBlocking(kTagUser, nullptr); }
uint32_t KeSession::tagUserAsync(const char *tag, KeAsyncCall *call)
{
  return missing(tag) || !call ? 2 : pendingAsync(kTagUser, call);
}
uint32_t KeSession::tagUserList(const char *const *list, uint32_t count)
{
  std::set<std::string> set;
  return gather(list, count, set) ? pendingBlocking(kTagUser, nullptr) : 2;
}
uint32_t KeSession::tagUserListAsync(const char *const *list, uint32_t count, KeAsyncCall *call)
{
  std::set<std::string> set;
  return gather(list, count, set) && call ? pendingAsync(kTagUser, call) : 2;
}

// ---------------------------------------------------------------------------------
// Item operations

uint32_t KeSession::getPurchaseCount(const char *item, int32_t *out)
{
  if (missing(item) || !out)
    return 2;
  return pendingBlocking(kPurchCount, nullptr);
}
uint32_t KeSession::getPurchaseCountAsync(const char *item, KeAsyncCall *call)
{
  return missing(item) || !call ? 2 : pendingAsync(kPurchCount, call);
}
uint32_t KeSession::getPurchaseCounts(const char *const *items, uint32_t count, IKestrun2ItemPurchases **out)
{
  std::set<std::string> set;
  return gather(items, count, set) && out ? pendingBlocking(kMultiPurchCount, OUT(out)) : 2;
}
uint32_t KeSession::getPurchaseCountsAsync(const char *const *items, uint32_t count, KeAsyncCall *call)
{
  std::set<std::string> set;
  return gather(items, count, set) && call ? pendingAsync(kMultiPurchCount, call) : 2;
}
uint32_t KeSession::purchaseItem(const char *item, uint32_t)
{
  return missing(item) ? 2 : pendingBlocking(kPurchase, nullptr);
}
uint32_t KeSession::purchaseItemAsync(const char *item, uint32_t, KeAsyncCall *call)
{
  return missing(item) || !call ? 2 : pendingAsync(kPurchase, call);
}
uint32_t KeSession::getItemInfo(const char *item, IKestrun2ItemInfo **out)
{
  return missing(item) || !out ? 2 : pendingBlocking(kItemInfo, OUT(out));
}
uint32_t KeSession::getItemInfoAsync(const char *item, KeAsyncCall *call)
{
  return missing(item) || !call ? 2 : pendingAsync(kItemInfo, call);
}
uint32_t KeSession::openItemPage(const char *item)
{
  return missing(item) ? 2 : pendingBlocking(kOpenItemPage, nullptr);
}
uint32_t KeSession::openItemPageAsync(const char *item, KeAsyncCall *call)
{
  return missing(item) || !call ? 2 : pendingAsync(kOpenItemPage, call);
}
uint32_t KeSession::getItemsInfo(const char *const *items, uint32_t count, IKestrun2ItemsInfo **out)
{
  std::set<std::string> set;
  return gather(items, count, set) && out ? pendingBlocking(kMultiItemInfo, OUT(out)) : 2;
}
uint32_t KeSession::getItemsInfoAsync(const char *const *items, uint32_t count, KeAsyncCall *call)
{
  std::set<std::string> set;
  return gather(items, count, set) && call ? pendingAsync(kMultiItemInfo, call) : 2;
}
uint32_t KeSession::buyGoldAsync(int32_t amount, KeAsyncCall *call)
{
  return amount == 0 || !call ? 2 : pendingAsync(kQuorvixBuyGold, call);
}
uint32_t KeSession::buyGold(int32_t amount) { return amount == 0 ? 2 : pendingBlocking(kQuorvixBuyGold, nullptr); }
uint32_t KeSession::getPaymentConfAsync(KeAsyncCall *call)
{
  return call ? pendingAsync(kQuorvixPaymentConf, call) : 2;
}
uint32_t KeSession::getPaymentConf(float *out) { return out ? pendingBlocking(kQuorvixPaymentConf, nullptr) : 2; }
uint32_t KeSession::googlePurchaseAsync(const char *receipt, bool, KeAsyncCall *call)
{
  return missing(receipt) || !call ? 2 : pendingAsync(kGooglePurchase, call);
}
uint32_t KeSession::googlePurchase(const char *receipt, bool, IKestrun2GooglePurchaseInfo **out)
{
  return missing(receipt) || !out ? 2 : pendingBlocking(kGooglePurchase, OUT(out));
}
uint32_t KeSession::huaweiPurchaseAsync(const char *receipt, bool, KeAsyncCall *call)
{
  return missing(receipt) || !call ? 2 : pendingAsync(kHuaweiPurchase, call);
}
uint32_t KeSession::huaweiPurchase(const char *receipt, bool, IKestrun2GooglePurchaseInfo **out)
{
  return missing(receipt) || !out ? 2 : pendingBlocking(kHuaweiPurchase, OUT(out));
}
uint32_t KeSession::applePurchaseAsync(const char *receipt, KeAsyncCall *call)
{
  return missing(receipt) || !call ? 2 : pendingAsync(kApplePurchase, call);
}
uint32_t KeSession::applePurchase(const char *receipt, IKestrun2String **out)
{
  return missing(receipt) || !out ? 2 : pendingBlocking(kApplePurchase, OUT(out));
}
uint32_t KeSession::applePurchaseText(const char *receipt, std::string *t)
{
  return missing(receipt) || !t ? 2 : pendingText(kApplePurchase, t);
}

// ---------------------------------------------------------------------------------
// Versions and manifests

uint32_t KeSession::checkVersionAsync(const char *folder, const char *project, KeAsyncCall *call)
{
  if (missing(folder) || missing(project) || !call)
    return 2;
  return startCheckVersion(folder, project, "", call, nullptr, false);
}
uint32_t KeSession::checkVersion(const char *folder, const char *project, bool *out)
{
  if (missing(folder) || missing(project) || !out)
    return 2;
  return startCheckVersion(folder, project, "", nullptr, out, true);
}
uint32_t KeSession::checkVersionTagAsync(const char *folder, const char *project, const char *tag,
                                         KeAsyncCall *call)
{
  if (missing(folder) || missing(project) || missing(tag) || !call)
    return 2;
  return startCheckVersion(folder, project, tag, call, nullptr, false);
}
uint32_t KeSession::checkVersionTag(const char *folder, const char *project, const char *tag, bool *out)
{
  if (missing(folder) || missing(project) || missing(tag) || !out)
    return 2;
  return startCheckVersion(folder, project, tag, nullptr, out, true);
}
uint32_t KeSession::getKepVersionAsync(const char *folder, const char *project, KeAsyncCall *call)
{
  if (missing(folder) || missing(project) || !call)
    return 2;
  return startGetKepVersion(folder, project, call, nullptr, false);
}
uint32_t KeSession::getKepVersion(const char *folder, const char *project, IKestrun2Binary **out)
{
  if (missing(folder) || missing(project) || !out)
    return 2;
  return startGetKepVersion(folder, project, nullptr, out, true);
}
uint32_t KeSession::getKepAsync(const char *project, KeAsyncCall *call)
{
  if (missing(project) || !call)
    return 2;
  return startGetKep(project, "", call, nullptr, false);
}
uint32_t KeSession::getKep(const char *project, IKestrun2Binary **out)
{
  if (missing(project) || !out)
    return 2;
  return startGetKep(project, "", nullptr, out, true);
}
uint32_t KeSession::getKepTagAsync(const char *project, const char *tag, KeAsyncCall *call)
{
  if (missing(project) || missing(tag) || !call)
    return 2;
  return startGetKep(project, tag, call, nullptr, false);
}
uint32_t KeSession::getKepTag(const char *project, const char *tag, IKestrun2Binary **out)
{
  if (missing(project) || missing(tag) || !out)
    return 2;
  return startGetKep(project, tag, nullptr, out, true);
}
uint32_t KeSession::checkNewerKepAsync(const char *folder, const char *project, const char *tag, KeAsyncCall *call)
{
  if (missing(folder) || missing(project))
    return 2;
  return startCheckNewerKep(folder, project, tag, call, nullptr, call == nullptr);
}
uint32_t KeSession::checkNewerKep(const char *folder, const char *project, const char *tag, IKestrun2Binary **out)
{
  if (missing(folder) || missing(project) || !out)
    return 2;
  return startCheckNewerKep(folder, project, tag, nullptr, out, true);
}
uint32_t KeSession::getVersionAsync(const char *project, const char *tag, KeAsyncCall *call)
{
  if (missing(project) || !call)
    return 2;
  return startGetVersion(project, tag, call, nullptr, false);
}
uint32_t KeSession::getVersion(const char *project, const char *tag, IKestrun2String **out)
{
  if (missing(project) || !out)
    return 2;
  return startGetVersion(project, tag, nullptr, out, true);
}
uint32_t KeSession::getVersionText(const char *project, const char *tag, std::string *t)
{
  if (missing(project) || !t)
    return 2;
  IKestrun2String *value = nullptr;
  uint32_t r = startGetVersion(project, tag, nullptr, &value, true);
  return textResult(r, value, t);
}

uint32_t KeSession::startGetKepVersion(const char *folder, const char *project, KeAsyncCall *call,
                                       IKestrun2Binary **out, bool blocking)
{
  KePath manifest = manifestPath(folder, project);
  if (!ke_file_exists(manifest))
    return 7;
  GetKepVersionAction *a = nullptr;
  if (uint32_t r = factory(kGetKepVersion, blocking ? nullptr : call, a))
    return r;
  bool started = a->build(manifest);
  return blocking ? runBlocking(a, started, OUT(out)) : runAsync(a, started, call);
}
