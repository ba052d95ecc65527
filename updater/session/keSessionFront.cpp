// The fronts of the session, user and item operations: argument checks, the kind's
// factory and builder, and the blocking, asynchronous and text-copy forms.
#include <string.h>

#include <set>

#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/kePath.h"
#include "updater/session/keSessionRequests.h"

namespace
{
// A null pointer and a zero-length string count alike as missing. The pointer test comes first, so
// the short circuit keeps a null from being dereferenced. The checks that must let an empty string
// through, as in switchLogin, test the pointer directly instead.
bool missing(const char *t) { return !t || !*t; }

// A kind that never runs on this platform: the builder completes the action with the
// result and answers that nothing started.
class RefusedAction final : public KeSession::LocalAction
{
public:
  using LocalAction::LocalAction;
  // The code becomes the action's result, with a null value beside it. webLoginAsync passes 2 and
  // quorvixLoginAsync passes 0xFFFF.
  bool build(uint32_t code)
  {
    begin();
    finish(code, nullptr);
    // Set after finish, so a thread woken by this event finds the action already finished.
    // webLoginAsync waits on the same event of an earlier action.
    done.set();
    // The callers pass this false on as the started flag to runAsync or runBlocking, so they know
    // no work is under way.
    return false;
  }
};

// The list rule: a null array, no entries or an empty entry is a bad argument.
bool gather(const char *const *list, uint32_t count, std::set<std::string> &out)
{
  // Checked before the loop because a count of zero would otherwise skip it and report success
  // with an empty set.
  if (!list || count == 0)
    return false;
  for (uint32_t i = 0; i < count; i++)
  {
    // Stops at the first bad entry and leaves the earlier ones in out: for {"a", ""} it returns
    // false with "a" already inserted. A caller must therefore drop the set on false, which the
    // callers here do by using a local one.
    if (missing(list[i]))
      return false;
    // The set copies each string, merges duplicates and sorts them, so {"b", "a", "b"} with a
    // count of 3 gives the two entries "a" and "b". The caller's order and repeats do not reach
    // the action.
    out.insert(list[i]);
  }
  return true;
}

// One number for each kind of action, passed to start, startText or factory. webLoginAsync also
// uses its number as an index into actions, so a value must be unique and must fit that array. The
// numbers are written out because the sequence has gaps at 14, 34 and 40; letting the enum count
// by itself would shift everything after a gap.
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

// Turns the result of an interface-returning call into the text form. The text is written only
// when the result is 0 and a value came back; otherwise the caller's string keeps its old content.
// The result code passes through unchanged.
uint32_t KeSession::textResult(uint32_t result, IKestrun2String *value, std::string *text)
{
  if (result == 0 && value)
    *text = value->c_str();
  // Released whatever the result, so a value that comes with an error code is not leaked. This
  // must follow the copy above, since the characters are read through the object, and the caller
  // must not use value afterwards.
  if (value)
    value->release();
  return result;
}

// Lets the differently typed out parameters share the one void ** that the actions write their
// result to. The cast switches off type checking, so the action named in the same start call must
// really produce the interface that the out parameter points to.
#define OUT(p) reinterpret_cast<void **>(p)

// ---------------------------------------------------------------------------------
// Logins

uint32_t KeSession::login(const char *name, const char *password, int remember, const char *game)
{
  // Only the name and password are required. The game is handed on unchecked, so it may arrive at
  // the action null or empty.
  if (missing(name) || missing(password))
    return 2;
  // The null call marks the blocking form and the null after it means no result object is wanted.
  // The remaining arguments go to the action. Comparing with 0 turns the int flag into a bool, so
  // 1, 2 and -1 all mean remember.
  return start<LoginAction>(kLogin, nullptr, nullptr, name, password, remember != 0, game);
}
uint32_t KeSession::loginAsync(const char *name, const char *password, int remember, KeAsyncCall *call,
                               const char *game)
{
  // Unlike the blocking form, this one insists on a call object. Without the check a null would be
  // passed to start exactly as login does, and the request would run as a blocking one.
  if (missing(name) || missing(password) || !call)
    return 2;
  return start<LoginAction>(kLogin, call, nullptr, name, password, remember != 0, game);
}
uint32_t KeSession::twoStepLogin(const char *name, const char *password, const char *code, int remember)
{
  if (missing(name) || missing(password) || missing(code))
    return 2;
  return start<TwoStepLoginAction>(kTwoStepLogin, nullptr, nullptr, name, password, code, remember != 0);
}
uint32_t KeSession::twoStepLoginAsync(const char *name, const char *password, const char *code, int remember,
                                      KeAsyncCall *call)
{
  if (missing(name) || missing(password) || missing(code) || !call)
    return 2;
  return start<TwoStepLoginAction>(kTwoStepLogin, call, nullptr, name, password, code, remember != 0);
}
uint32_t KeSession::psnLogin(const char *code, const char *game, int32_t issuer, const char *lang)
{
  // The issuer and the language are not checked here and go to the action as given.
  if (missing(code) || missing(game))
    return 2;
  return start<PsnLoginAction>(kPsnLogin, nullptr, nullptr, code, game, issuer, lang);
}
uint32_t KeSession::psnLoginAsync(const char *code, const char *game, int32_t issuer, const char *lang,
                                  KeAsyncCall *call)
{
  if (missing(code) || missing(game) || !call)
    return 2;
  return start<PsnLoginAction>(kPsnLogin, call, nullptr, code, game, issuer, lang);
}
uint32_t KeSession::steamLogin(bool useToken, const uint8_t *ticket, uint32_t length, int32_t app, const char *nick,
                               const char *lang, bool known)
{
  // The ticket is raw bytes with an explicit length, so it is tested by pointer and length and not
  // with missing, which would take a first byte of zero for an empty ticket. The nickname and
  // language are both required here.
  if (!ticket || length == 0 || missing(nick) || missing(lang))
    return 2;
  return start<SteamLoginAction>(kSteamLogin, nullptr, nullptr, useToken, ticket, length, app, nick, lang, known);
}
uint32_t KeSession::steamLoginAsync(bool useToken, const uint8_t *ticket, uint32_t length, int32_t app,
                                    const char *nick, const char *lang, bool known, KeAsyncCall *call)
{
  if (!ticket || length == 0 || missing(nick) || missing(lang) || !call)
    return 2;
  return start<SteamLoginAction>(kSteamLogin, call, nullptr, useToken, ticket, length, app, nick, lang, known);
}
uint32_t KeSession::tzkLogin(const char *id, const char *tok, const char *app, const char *game)
{
  if (missing(id) || missing(tok) || missing(app) || missing(game))
    return 2;
  return start<TzkLoginAction>(kTzkLogin, nullptr, nullptr, id, tok, app, game);
}
uint32_t KeSession::tzkLoginAsync(const char *id, const char *tok, const char *app, const char *game,
                                  KeAsyncCall *call)
{
  if (missing(id) || missing(tok) || missing(app) || missing(game) || !call)
    return 2;
  return start<TzkLoginAction>(kTzkLogin, call, nullptr, id, tok, app, game);
}
uint32_t KeSession::xboxLogin(const char *tok, const char *signature)
{
  // The signature is optional at this level: a null or empty one is handed on to the action.
  if (missing(tok))
    return 2;
  return start<XboxLoginAction>(kXboxLogin, nullptr, nullptr, tok, signature);
}
uint32_t KeSession::xboxLoginAsync(const char *tok, const char *signature, KeAsyncCall *call)
{
  if (missing(tok) || !call)
    return 2;
  return start<XboxLoginAction>(kXboxLogin, call, nullptr, tok, signature);
}
uint32_t KeSession::switchLogin(const char *tok, const char *nickName, const char *game)
{
  // Only null is refused for the token and nickname, so empty strings go through to the action,
  // while the game must have text. Replacing these tests with missing would reject calls that are
  // accepted now.
  if (!tok || !nickName || missing(game))
    return 2;
  return start<NSwitchLoginAction>(kNSwitchLogin, nullptr, nullptr, tok, nickName, game);
}
uint32_t KeSession::switchLoginAsync(const char *tok, const char *nickName, const char *game, KeAsyncCall *call)
{
  if (!tok || !nickName || missing(game) || !call)
    return 2;
  return start<NSwitchLoginAction>(kNSwitchLogin, call, nullptr, tok, nickName, game);
}
uint32_t KeSession::epicLogin(const char *tok, const char *game)
{
  if (missing(tok) || missing(game))
    return 2;
  return start<EpicLoginAction>(kEpicLogin, nullptr, nullptr, tok, game);
}
uint32_t KeSession::epicLoginAsync(const char *tok, const char *game, KeAsyncCall *call)
{
  if (missing(tok) || missing(game) || !call)
    return 2;
  return start<EpicLoginAction>(kEpicLogin, call, nullptr, tok, game);
}

// Generates the blocking and the asynchronous method for a login whose only input is one token.
// For appleLogin it defines appleLogin(tok) and, by pasting the suffix, appleLoginAsync(tok,
// call). Both use the same action and slot, so a change here reaches every login listed below.
#define SINGLE_TOKEN_LOGIN(name, Action, slot)                                                                         \
  uint32_t KeSession::name(const char *tok)                                                                            \
  {                                                                                                                    \
    if (missing(tok))                                                                                                  \
      return 2;                                                                                                        \
    return start<Action>(slot, nullptr, nullptr, tok);                                                                 \
  }                                                                                                                    \
  uint32_t KeSession::name##Async(const char *tok, KeAsyncCall *call)                                                  \
  {                                                                                                                    \
    if (missing(tok) || !call)                                                                                         \
      return 2;                                                                                                        \
    return start<Action>(slot, call, nullptr, tok);                                                                    \
  }
SINGLE_TOKEN_LOGIN(appleLogin, AppleLoginAction, kAppleLogin)
SINGLE_TOKEN_LOGIN(samsungLogin, SamsungLoginAction, kSamsungLogin)
SINGLE_TOKEN_LOGIN(externalLogin, ExternalLoginAction, kExternalLogin)
SINGLE_TOKEN_LOGIN(huaweiLogin, HuaweiLoginAction, kHuaweiLogin)
SINGLE_TOKEN_LOGIN(tokenLogin, TokenLoginAction, kTokenLogin)
SINGLE_TOKEN_LOGIN(stokenLogin, StokenLoginAction, kStokenLogin)
SINGLE_TOKEN_LOGIN(ssoStokenLogin, SsoStokenLoginAction, kSsoStokenLogin)
SINGLE_TOKEN_LOGIN(harveltLogin, HarveltLoginAction, kHarveltLogin)
#undef SINGLE_TOKEN_LOGIN

uint32_t KeSession::googlePlayLogin(const char *code, const char *firebaseId)
{
  // The firebaseId is not checked, so it may be left null. In the asynchronous form it comes after
  // the call object, not before it, so the arguments of the two forms do not line up.
  if (missing(code))
    return 2;
  return start<GooglePlayLoginAction>(kGooglePlayLogin, nullptr, nullptr, code, firebaseId);
}
uint32_t KeSession::googlePlayLoginAsync(const char *code, KeAsyncCall *call, const char *firebaseId)
{
  if (missing(code) || !call)
    return 2;
  return start<GooglePlayLoginAction>(kGooglePlayLogin, call, nullptr, code, firebaseId);
}
uint32_t KeSession::facebookLogin(const char *tok, bool limited)
{
  if (missing(tok))
    return 2;
  return start<FacebookLoginAction>(kFacebookLogin, nullptr, nullptr, tok, limited);
}
uint32_t KeSession::facebookLoginAsync(const char *tok, bool limited, KeAsyncCall *call)
{
  if (missing(tok) || !call)
    return 2;
  return start<FacebookLoginAction>(kFacebookLogin, call, nullptr, tok, limited);
}
// The blocking form is the asynchronous one with a null call, which is why firebaseLoginAsync has
// no check that refuses a null call. Adding one there would break this method.
uint32_t KeSession::firebaseLogin(const char *id, bool known) { return firebaseLoginAsync(id, nullptr, known); }
uint32_t KeSession::firebaseLoginAsync(const char *id, KeAsyncCall *call, bool known)
{
  if (missing(id))
    return 2;
  {
    // The prefix is shared session state and is read under the lock. The braces end the guard
    // before start, so the lock taken here is not held for the length of a blocking login.
    KeMutexLock guard(&lock);
    // An unset prefix gives the same code as a missing id, so a caller cannot tell the two apart
    // from the result alone.
    if (firebaseSignPrefix.empty())
      return 2;
  }
  return start<FirebaseLoginAction>(kFirebaseLogin, call, nullptr, id, known);
}
uint32_t KeSession::guestLogin(const char *deviceId, const char *nickName, bool known)
{
  return guestLoginAsync(deviceId, nullptr, nickName, known);
}
uint32_t KeSession::guestLoginAsync(const char *deviceId, KeAsyncCall *call, const char *nickName, bool known)
{
  // The device id needs at least 10 characters: "123456789" has 9 and is refused, "1234567890" has
  // 10 and passes. The null test must come first, because strlen may not be called on a null
  // pointer.
  if (missing(deviceId) || strlen(deviceId) <= 9)
    return 2;
  {
    // Same pattern as firebaseLoginAsync: the guest prefix must be set before the login can start,
    // and the lock is dropped again before start.
    KeMutexLock guard(&lock);
    if (guestSignPrefix.empty())
      return 2;
  }
  return start<GuestLoginAction>(kGuestLogin, call, nullptr, deviceId, nickName, known);
}

uint32_t KeSession::webLogin(const char *id) { return missing(id) ? 2 : webLoginAsync(id, nullptr); }
uint32_t KeSession::webLoginAsync(const char *id, KeAsyncCall *call)
{
  if (missing(id))
    return 2;
  // A web login still running is stopped before the next one starts.
  AsyncAction *running = nullptr;
  {
    // The lookup and the cancel happen under the lock, but the wait does not. Waiting with the
    // lock held would stall every other method that takes it, such as renewTokenAsync, until the
    // old login ended.
    KeMutexLock guard(&lock);
    AsyncAction *a = actions[kWebLogin];
    // An action that has already finished needs neither a cancel nor a wait, so running stays null
    // and the wait is skipped.
    if (a && !a->done.isSet())
    {
      ke_log("Action %d is active, stop it and wait", kWebLogin);
      a->cancel();
      running = a;
    }
  }
  // The wait is repeated until it reports that the event is set, so a return without the event
  // does not let the next login go ahead.
  if (running)
    while (!running->done.wait(-1))
    {
    }
  RefusedAction *a = nullptr;
  // A non-zero result from factory means there is no action to build, and that code goes straight
  // back to the caller. The declaration inside the condition keeps r local to this test.
  if (uint32_t r = factory(kWebLogin, call, a))
    return r;
  ke_log("In-browser web auth not implemented on this platform");
  // The build completes at once with result 2, so nothing is running when runAsync or runBlocking
  // gets the action. They are still called, so a refused kind is reported the same way as a real
  // one.
  bool started = a->build(2);
  return call ? runAsync(a, started, call) : runBlocking(a, started, nullptr);
}

uint32_t KeSession::quorvixLogin() { return quorvixLoginAsync(nullptr); }
uint32_t KeSession::quorvixLoginAsync(KeAsyncCall *call)
{
  RefusedAction *a = nullptr;
  if (uint32_t r = factory(kQuorvixLogin, call, a))
    return r;
  // The result here is 0xFFFF, unlike the 2 of the web login, so callers can tell this refusal
  // from a bad argument.
  bool started = a->build(0xFFFF);
  return call ? runAsync(a, started, call) : runBlocking(a, started, nullptr);
}

uint32_t KeSession::pallmiLogin(uint64_t id, const char *ticket, const char *nickName)
{
  // Only the ticket is checked. An id of 0 is accepted and the nickname may be null or empty.
  if (missing(ticket))
    return 2;
  return start<PallmiLoginAction>(kPallmiLogin, nullptr, nullptr, id, ticket, nickName);
}
uint32_t KeSession::pallmiLoginAsync(uint64_t id, const char *ticket, KeAsyncCall *call, const char *nickName)
{
  if (missing(ticket) || !call)
    return 2;
  return start<PallmiLoginAction>(kPallmiLogin, call, nullptr, id, ticket, nickName);
}

// ---------------------------------------------------------------------------------
// Token and URL requests

uint32_t KeSession::getWebLoginSessionId(IKestrun2String **out)
{
  // With no place to store the result, the request is refused before an action is made, so no
  // object is produced that nobody could release.
  return out ? start<WebLoginSessionIdAction>(kWebLoginSessionId, nullptr, OUT(out)) : 2;
}
uint32_t KeSession::getWebLoginSessionIdText(std::string *t)
{
  return t ? startText<WebLoginSessionIdAction>(kWebLoginSessionId, t) : 2;
}
uint32_t KeSession::getWebLoginSessionIdAsync(KeAsyncCall *call)
{
  return start<WebLoginSessionIdAction>(kWebLoginSessionId, call, nullptr);
}
// A null ticket with a length would be read from nowhere: refused as a bad argument.
uint32_t KeSession::getSteamLinkToken(const uint8_t *ticket, uint32_t length, int32_t app, IKestrun2String **out)
{
  // A null ticket with a length of 0 is allowed, unlike in steamLogin. For example, (null, 0) goes
  // on to the action while (null, 16) returns 2.
  if ((!ticket && length) || !out)
    return 2;
  return start<SteamLinkTokenAction>(kSteamLinkToken, nullptr, OUT(out), ticket, length, app);
}
uint32_t KeSession::getSteamLinkTokenText(const uint8_t *ticket, uint32_t length, int32_t app, std::string *t)
{
  if ((!ticket && length) || !t)
    return 2;
  return startText<SteamLinkTokenAction>(kSteamLinkToken, t, ticket, length, app);
}
uint32_t KeSession::getSteamLinkTokenAsync(const uint8_t *ticket, uint32_t length, int32_t app, KeAsyncCall *call)
{
  if ((!ticket && length) || !call)
    return 2;
  return start<SteamLinkTokenAction>(kSteamLinkToken, call, nullptr, ticket, length, app);
}
uint32_t KeSession::xboxLink(const char *name, const char *tok, const char *signature)
{
  if (missing(name) || missing(tok))
    return 2;
  return start<XboxLinkAction>(kXboxLink, nullptr, nullptr, name, tok, signature);
}
uint32_t KeSession::xboxLinkAsync(const char *name, const char *tok, const char *signature, KeAsyncCall *call)
{
  if (missing(name) || missing(tok) || !call)
    return 2;
  return start<XboxLinkAction>(kXboxLink, call, nullptr, name, tok, signature);
}
uint32_t KeSession::renewToken() { return renewTokenAsync(nullptr); }
uint32_t KeSession::renewTokenAsync(KeAsyncCall *call)
{
  std::string current;
  {
    KeMutexLock guard(&lock);
    // The token is copied under the lock and the copy is handed to the action, so a change to the
    // session's token during the request does not affect the string being used.
    current = token;
  }
  return start<RenewTokenAction>(kRenewToken, call, nullptr, current);
}
uint32_t KeSession::renewJwt() { return renewJwtAsync(nullptr); }
uint32_t KeSession::renewJwtAsync(KeAsyncCall *call)
{
  std::string current;
  {
    KeMutexLock guard(&lock);
    // Without a stored JWT there is nothing to renew, so 4 is returned before an action is
    // created. The test and the copy share one lock, so the value copied is the one found
    // non-empty.
    if (jwt.empty())
      return 4;
    current = jwt;
  }
  return start<RenewJwtAction>(kRenewJwt, call, nullptr, current);
}
// The two-step code is asked for only while a two-step login is pending; the builder
// then answers that nothing started.
uint32_t KeSession::getTwoStepCodeAsync(KeAsyncCall *call)
{
  return start<GetTwoStepCodeAction>(kGetTwoStepCode, call, nullptr);
}
uint32_t KeSession::getTwoStepCode(IKestrun2String **out)
{
  return out ? start<GetTwoStepCodeAction>(kGetTwoStepCode, nullptr, OUT(out)) : 2;
}
uint32_t KeSession::getTwoStepCodeText(std::string *t)
{
  return t ? startText<GetTwoStepCodeAction>(kGetTwoStepCode, t) : 2;
}
uint32_t KeSession::getLoggedUrl(const char *url, IKestrun2String **out, const char *host)
{
  // The condition groups as (missing(url) || !out) ? 2 : start(...), so either fault alone gives
  // 2. The host is not checked and may be null. The one-line methods below rely on the same
  // precedence.
  return missing(url) || !out ? 2 : start<LoggedUrlAction>(kLoggedUrl, nullptr, OUT(out), url, host);
}
uint32_t KeSession::getLoggedUrlText(const char *url, std::string *t, const char *host)
{
  return missing(url) || !t ? 2 : startText<LoggedUrlAction>(kLoggedUrl, t, url, host);
}
uint32_t KeSession::getLoggedUrlAsync(const char *url, KeAsyncCall *call, const char *host)
{
  return missing(url) || !call ? 2 : start<LoggedUrlAction>(kLoggedUrl, call, nullptr, url, host);
}
uint32_t KeSession::getSsoLoggedUrl(const char *url, IKestrun2String **out, const char *spare, const char *service)
{
  // The spare and service arguments are passed on unchecked; only the URL and the place for the
  // result are required.
  return missing(url) || !out ? 2 : start<SsoLoggedUrlAction>(kSsoLoggedUrl, nullptr, OUT(out), url, spare, service);
}
uint32_t KeSession::getSsoLoggedUrlText(const char *url, std::string *t, const char *spare, const char *service)
{
  return missing(url) || !t ? 2 : startText<SsoLoggedUrlAction>(kSsoLoggedUrl, t, url, spare, service);
}
uint32_t KeSession::getSsoLoggedUrlAsync(const char *url, KeAsyncCall *call, const char *spare, const char *service)
{
  return missing(url) || !call ? 2 : start<SsoLoggedUrlAction>(kSsoLoggedUrl, call, nullptr, url, spare, service);
}
uint32_t KeSession::getHarveltLoggedUrl(const char *url, IKestrun2String **out)
{
  return missing(url) || !out ? 2 : start<HarveltLoggedUrlAction>(kHarveltLoggedUrl, nullptr, OUT(out), url);
}
uint32_t KeSession::getHarveltLoggedUrlText(const char *url, std::string *t)
{
  return missing(url) || !t ? 2 : startText<HarveltLoggedUrlAction>(kHarveltLoggedUrl, t, url);
}
uint32_t KeSession::getHarveltLoggedUrlAsync(const char *url, KeAsyncCall *call)
{
  return missing(url) || !call ? 2 : start<HarveltLoggedUrlAction>(kHarveltLoggedUrl, call, nullptr, url);
}

// Generates the interface, text and asynchronous forms of a request that needs no input from the
// caller. For getStoken these are getStoken, getStokenText and getStokenAsync. The action must
// produce an IKestrun2String, because the first form casts its out pointer to that type without
// any check.
#define TOKEN_REQUEST(name, Action, slot)                                                                              \
  uint32_t KeSession::name(IKestrun2String **out) { return out ? start<Action>(slot, nullptr, OUT(out)) : 2; }          \
  uint32_t KeSession::name##Text(std::string *t) { return t ? startText<Action>(slot, t) : 2; }                        \
  uint32_t KeSession::name##Async(KeAsyncCall *call) { return call ? start<Action>(slot, call, nullptr) : 2; }
TOKEN_REQUEST(getSsoShortToken, SsoGetShortTokenAction, kSsoGetShortToken)
TOKEN_REQUEST(getStoken, GetStokenAction, kGetStoken)
TOKEN_REQUEST(getOpenIdJwt, GetOpenIdJwtAction, kGetOpenIdJwt)
#undef TOKEN_REQUEST

// ---------------------------------------------------------------------------------
// User operations

uint32_t KeSession::getBasicUserInfo(IKestrun2UserInfo **out)
{
  return out ? start<BasicUserinfoAction>(kBasicUserinfo, nullptr, OUT(out)) : 2;
}
uint32_t KeSession::getBasicUserInfoAsync(KeAsyncCall *call)
{
  return call ? start<BasicUserinfoAction>(kBasicUserinfo, call, nullptr) : 2;
}
uint32_t KeSession::getUserInfo(IKestrun2UserInfo **out)
{
  // Uses the same action class as getBasicUserInfo but a slot of its own, so the slot number is
  // what tells the two kinds apart.
  return out ? start<BasicUserinfoAction>(kUserInfo, nullptr, OUT(out)) : 2;
}
uint32_t KeSession::getUserInfoAsync(KeAsyncCall *call)
{
  return call ? start<BasicUserinfoAction>(kUserInfo, call, nullptr) : 2;
}
uint32_t KeSession::tagUser(const char *tag)
{
  // A single tag is wrapped in a set of one entry so that it goes through the same action as
  // tagUserList. The check comes first because building a std::string from a null pointer is
  // undefined.
  return missing(tag) ? 2 : start<TagUserAction>(kTagUser, nullptr, nullptr, std::set<std::string>{tag});
}
uint32_t KeSession::tagUserAsync(const char *tag, KeAsyncCall *call)
{
  return missing(tag) || !call ? 2 : start<TagUserAction>(kTagUser, call, nullptr, std::set<std::string>{tag});
}
uint32_t KeSession::tagUserList(const char *const *list, uint32_t count)
{
  std::set<std::string> set;
  // The condition is evaluated before either branch, so the set is complete by the time it is
  // passed to start. A bad list gives 2 and no action is created.
  return gather(list, count, set) ? start<TagUserAction>(kTagUser, nullptr, nullptr, set) : 2;
}
uint32_t KeSession::tagUserListAsync(const char *const *list, uint32_t count, KeAsyncCall *call)
{
  std::set<std::string> set;
  return gather(list, count, set) && call ? start<TagUserAction>(kTagUser, call, nullptr, set) : 2;
}

// ---------------------------------------------------------------------------------
// Item operations

uint32_t KeSession::getPurchaseCount(const char *item, int32_t *out)
{
  if (missing(item) || !out)
    return 2;
  // This action hands back a pointer to an int32_t and not an interface object, so a local void
  // pointer receives it and the number is copied out. Passing out through the OUT macro would
  // write a pointer over the caller's integer.
  void *cell = nullptr;
  uint32_t r = start<PurchCountAction>(kPurchCount, nullptr, &cell, item);
  // On an error, or when no value came back, the caller's number is left as it was. Callers should
  // look at the result code before using it.
  if (r == 0 && cell)
    *out = *static_cast<int32_t *>(cell);
  return r;
}
uint32_t KeSession::getPurchaseCountAsync(const char *item, KeAsyncCall *call)
{
  return missing(item) || !call ? 2 : start<PurchCountAction>(kPurchCount, call, nullptr, item);
}
uint32_t KeSession::getPurchaseCounts(const char *const *items, uint32_t count, IKestrun2ItemPurchases **out)
{
  std::set<std::string> set;
  // The && binds tighter than the ?:, so both a good list and a non-null out are needed before the
  // action starts; otherwise the result is 2.
  return gather(items, count, set) && out ? start<MultiPurchCountAction>(kMultiPurchCount, nullptr, OUT(out), set)
                                          : 2;
}
uint32_t KeSession::getPurchaseCountsAsync(const char *const *items, uint32_t count, KeAsyncCall *call)
{
  std::set<std::string> set;
  return gather(items, count, set) && call ? start<MultiPurchCountAction>(kMultiPurchCount, call, nullptr, set) : 2;
}
uint32_t KeSession::purchaseItem(const char *item, uint32_t method)
{
  // The method is a plain number handed on to the action without a range check.
  return missing(item) ? 2 : start<PurchaseAction>(kPurchase, nullptr, nullptr, item, method);
}
uint32_t KeSession::purchaseItemAsync(const char *item, uint32_t method, KeAsyncCall *call)
{
  return missing(item) || !call ? 2 : start<PurchaseAction>(kPurchase, call, nullptr, item, method);
}
uint32_t KeSession::getItemInfo(const char *item, IKestrun2ItemInfo **out)
{
  return missing(item) || !out ? 2 : start<ItemInfoAction>(kItemInfo, nullptr, OUT(out), item);
}
uint32_t KeSession::getItemInfoAsync(const char *item, KeAsyncCall *call)
{
  return missing(item) || !call ? 2 : start<ItemInfoAction>(kItemInfo, call, nullptr, item);
}
uint32_t KeSession::openItemPage(const char *item)
{
  return missing(item) ? 2 : start<OpenItemPageAction>(kOpenItemPage, nullptr, nullptr, item);
}
uint32_t KeSession::openItemPageAsync(const char *item, KeAsyncCall *call)
{
  return missing(item) || !call ? 2 : start<OpenItemPageAction>(kOpenItemPage, call, nullptr, item);
}
uint32_t KeSession::getItemsInfo(const char *const *items, uint32_t count, IKestrun2ItemsInfo **out)
{
  std::set<std::string> set;
  return gather(items, count, set) && out ? start<MultiItemInfoAction>(kMultiItemInfo, nullptr, OUT(out), set) : 2;
}
uint32_t KeSession::getItemsInfoAsync(const char *const *items, uint32_t count, KeAsyncCall *call)
{
  std::set<std::string> set;
  return gather(items, count, set) && call ? start<MultiItemInfoAction>(kMultiItemInfo, call, nullptr, set) : 2;
}
uint32_t KeSession::buyGoldAsync(int32_t amount, KeAsyncCall *call)
{
  return amount == 0 || !call ? 2 : start<QuorvixBuyGoldAction>(kQuorvixBuyGold, call, nullptr, amount);
}
uint32_t KeSession::buyGold(int32_t amount)
{
  return amount == 0 ? 2 : start<QuorvixBuyGoldAction>(kQuorvixBuyGold, nullptr, nullptr, amount);
}
uint32_t KeSession::getPaymentConfAsync(KeAsyncCall *call)
{
  return call ? start<QuorvixPaymentConfAction>(kQuorvixPaymentConf, call, nullptr) : 2;
}
uint32_t KeSession::getPaymentConf(float *out)
{
  if (!out)
    return 2;
  // As in getPurchaseCount, the action returns a pointer to a plain value, here a float, so it
  // cannot go through the OUT macro.
  void *rate = nullptr;
  uint32_t r = start<QuorvixPaymentConfAction>(kQuorvixPaymentConf, nullptr, &rate);
  if (r == 0 && rate)
  {
    // The pointed-to rate is copied under the session lock, which is taken only after start has
    // returned. When the result is not 0 or no pointer came back, *out is left unchanged.
    KeMutexLock guard(&lock);
    *out = *static_cast<float *>(rate);
  }
  return r;
}
uint32_t KeSession::googlePurchaseAsync(const char *receipt, bool flag, KeAsyncCall *call)
{
  return missing(receipt) || !call ? 2 : start<GooglePurchaseAction>(kGooglePurchase, call, nullptr, receipt, flag);
}
uint32_t KeSession::googlePurchase(const char *receipt, bool flag, IKestrun2GooglePurchaseInfo **out)
{
  return missing(receipt) || !out ? 2
                                  : start<GooglePurchaseAction>(kGooglePurchase, nullptr, OUT(out), receipt, flag);
}
uint32_t KeSession::huaweiPurchaseAsync(const char *receipt, bool flag, KeAsyncCall *call)
{
  return missing(receipt) || !call ? 2 : start<HuaweiPurchaseAction>(kHuaweiPurchase, call, nullptr, receipt, flag);
}
uint32_t KeSession::huaweiPurchase(const char *receipt, bool flag, IKestrun2GooglePurchaseInfo **out)
{
  // Huawei purchases are returned through the Google purchase interface, so HuaweiPurchaseAction
  // must produce an object of that type. A change to the interface affects both stores.
  return missing(receipt) || !out ? 2
                                  : start<HuaweiPurchaseAction>(kHuaweiPurchase, nullptr, OUT(out), receipt, flag);
}
uint32_t KeSession::applePurchaseAsync(const char *receipt, KeAsyncCall *call)
{
  return missing(receipt) || !call ? 2 : start<ApplePurchaseAction>(kApplePurchase, call, nullptr, receipt);
}
uint32_t KeSession::applePurchase(const char *receipt, IKestrun2String **out)
{
  return missing(receipt) || !out ? 2 : start<ApplePurchaseAction>(kApplePurchase, nullptr, OUT(out), receipt);
}
uint32_t KeSession::applePurchaseText(const char *receipt, std::string *t)
{
  // Of the store purchases only this one has a text form, because its result is a string while the
  // Google and Huawei results are purchase info objects.
  return missing(receipt) || !t ? 2 : startText<ApplePurchaseAction>(kApplePurchase, t, receipt);
}

// ---------------------------------------------------------------------------------
// Versions and manifests

uint32_t KeSession::checkVersionAsync(const char *folder, const char *project, KeAsyncCall *call)
{
  if (missing(folder) || missing(project) || !call)
    return 2;
  // The empty tag stands for a check without a tag. The tagged forms below refuse an empty tag, so
  // the two cases cannot be confused. The last argument is false because the answer goes to the
  // call object and there is no out pointer.
  return startCheckVersion(folder, project, "", call, nullptr, false);
}
uint32_t KeSession::checkVersion(const char *folder, const char *project, bool *out)
{
  if (missing(folder) || missing(project) || !out)
    return 2;
  // The mirror of the asynchronous form: no call object, a place for the answer, and true for
  // blocking. These three arguments have to change together.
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
  // As with checkVersion, an empty tag means the untagged request, and getKepTag refuses an empty
  // one.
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
  // A null call is accepted here, unlike in the neighbouring asynchronous forms, and turns the
  // request into a blocking one. With no out pointer either, such a caller gets only the result
  // code.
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
  // The tag is not checked in any of the three getVersion forms, so a null or empty one reaches
  // startGetVersion as it is.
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
  // Starts as null so that textResult can tell a request that produced nothing from one that
  // returned an object. Ownership passes to textResult, which releases the object after copying
  // its text.
  IKestrun2String *value = nullptr;
  uint32_t r = startGetVersion(project, tag, nullptr, &value, true);
  return textResult(r, value, t);
}

// Shared by both getKepVersion forms, which have already checked the arguments. The blocking flag,
// and not the call pointer, decides how the action runs and where the answer goes.
uint32_t KeSession::startGetKepVersion(const char *folder, const char *project, KeAsyncCall *call,
                                       IKestrun2Binary **out, bool blocking)
{
  KePath manifest = manifestPath(folder, project);
  // Checked before the factory is called, so a folder without a manifest for the project returns 7
  // without creating an action, and an asynchronous caller learns of it from the return value.
  if (!ke_file_exists(manifest))
    return 7;
  GetKepVersionAction *a = nullptr;
  // In blocking mode the factory gets a null call even if one was passed in, which keeps the
  // action in line with the runBlocking branch below.
  if (uint32_t r = factory(kGetKepVersion, blocking ? nullptr : call, a))
    return r;
  bool started = a->build(manifest);
  // The started flag from build goes to either runner, so both are told when the builder started
  // nothing. Only the blocking branch uses out; the asynchronous form passes null for it.
  return blocking ? runBlocking(a, started, OUT(out)) : runAsync(a, started, call);
}
