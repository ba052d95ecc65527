// KeSession, the object behind the account session: one recursive lock, the action slots
// in which running requests live, the endpoint table with the masks that group its rows
// by host, the fallback addresses and their switches, the login state and the options
// that change them.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "updater/session/ikestrun2Session.h"

class KePath;

// A text handed to a client; it owns a copy and frees itself on release.
class KeSessionString final : public IKestrun2String
{
public:
  // Taken by value and moved, so a temporary is passed on without a second copy. A named field is
  // copied, which is what lets newText hand out a text that no longer depends on the session.
  explicit KeSessionString(std::string text) : text(std::move(text)) {}
  // The destructor is private, so an object has to come from new and end here, once.
  void release() override { delete this; }
  // Counts bytes without the terminating zero; a text with zeros inside is longer than strlen of
  // c_str says.
  uint64_t length() const override { return text.size(); }
  // The pointer is good until release.
  const char *c_str() const override { return text.c_str(); }

private:
  ~KeSessionString() override = default;
  std::string text;
};

// Bytes handed to a client (no terminating zero).
class KeBinary final : public IKestrun2Binary
{
public:
  explicit KeBinary(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
  void release() override { delete this; }
  uint32_t size() const override { return uint32_t(bytes.size()); }
  // May be null when size is 0, so read size first. The bytes stay valid until release.
  const uint8_t *data() const override { return bytes.data(); }

private:
  ~KeBinary() override = default;
  std::vector<uint8_t> bytes;
};

// Pairs a purchase token with its product id. Both texts belong to the object and live until
// release; huaweiPurchase answers through the same interface as googlePurchase.
class GooglePurchaseInfo final : public IKestrun2GooglePurchaseInfo
{
public:
  // Inside each initializer's parentheses the name means the parameter, not the member it shadows,
  // so the moves read the arguments.
  GooglePurchaseInfo(std::string token, std::string product) : token(std::move(token)), product(std::move(product)) {}
  void release() override { delete this; }
  const char *purchaseToken() const override { return token.c_str(); }
  const char *productId() const override { return product.c_str(); }

private:
  ~GooglePurchaseInfo() override = default;
  std::string token;
  std::string product;
};

// One heap object serves three interfaces, with getUserProc and getItemProc returning further
// views of it. A request claims a slot through factory, is built with its arguments, and then runs
// either blocking, through runBlocking and waitAndTake, or asynchronously, through runAsync.
// Ending the session with release ends the other two views as well.
class KeSession final : public IKestrun2Session, public IKestrun2UserProc, public IKestrun2ItemProc
{
public:
  // Must equal the number of entries in the table of kind(); a shorter table would leave zeroed
  // kinds at the end, a longer one would not compile.
  static constexpr int kSlotCount = 57;
  // One past the highest endpoint row, 56. Rows and slots are numbered apart: row 13 is the token
  // login URL, while slot 13 is request 14. The host masks have one bit per row, so this can't
  // grow past 64.
  static constexpr int kRowCount = 57;

  // Declared inside the session so that their code may reach its private members; being incomplete
  // here, they need their definitions wherever an action is created or deleted.
  class AsyncAction;
  class LocalAction;
  class AsyncHttpAction;
  class FallbackAction;
  class CommonVersionAction;
  class GetVersionAction;
  class CheckVersionAction;
  class KepmasterAction;
  class GetKepAction;
  class CheckNewerKepAction;
  class GetKepVersionAction;
  // Login requests
  class CommonLoginAction;
  class LoginAction;
  class TwoStepLoginAction;
  class PsnLoginAction;
  class SteamLoginAction;
  class TzkLoginAction;
  class XboxLoginAction;
  class NSwitchLoginAction;
  class EpicLoginAction;
  class AppleLoginAction;
  class GooglePlayLoginAction;
  class FacebookLoginAction;
  class FirebaseLoginAction;
  class GuestLoginAction;
  class SamsungLoginAction;
  class ExternalLoginAction;
  class HuaweiLoginAction;
  class TokenLoginAction;
  class StokenLoginAction;
  class SsoStokenLoginAction;
  class HarveltLoginAction;
  class PallmiLoginAction;
  class XboxLinkAction;
  class GetTwoStepCodeAction;
  class BasicUserinfoAction;
  // Token, single-sign-on and address requests
  class RenewTokenAction;
  class RenewJwtAction;
  class GetStokenAction;
  class SsoGetShortTokenAction;
  class GetOpenIdJwtAction;
  class LoggedUrlAction;
  class SsoLoggedUrlAction;
  class HarveltLoggedUrlAction;
  class WebLoginSessionIdAction;
  class OpenItemPageAction;
  // Store requests
  class PurchCountAction;
  class MultiPurchCountAction;
  class PurchaseAction;
  class ItemInfoAction;
  class MultiItemInfoAction;
  class TagUserAction;
  class QuorvixBuyGoldAction;
  class QuorvixPaymentConfAction;
  class SteamLinkTokenAction;
  class GooglePurchaseAction;
  class HuaweiPurchaseAction;
  class ApplePurchaseAction;

  // Null or empty names leave their fields empty. The endpoints and fallback addresses are read
  // from the session settings here, so those must be in place before a session is made.
  KeSession(const char *clientName, const char *gameName, uint32_t appId, const char *distributionTag);

  // IKestrun2Session
  void release() override;
  // Returns this same object, so the pointer must not be used after the session's release.
  IKestrun2UserProc *getUserProc() override;
  IKestrun2ItemProc *getItemProc() override;
  uint32_t getLoginFlags() override;
  // Answers 0 when the id is known and 2 when it isn't. A switch option counts any value but 0 as
  // on, so -1 turns it on.
  uint32_t setIntOption(uint32_t id, int32_t value) override;
  // Answers 0, 2 for an unknown id, or 0xFFFF when option 36 gets a path that ke_system_id turns
  // down. A null value counts as empty, which for URLs, hosts and fallback addresses means back to
  // the default.
  uint32_t setStringOption(uint32_t id, const char *value) override;
  // Knows three ids: 14 takes pairs, 15 and 44 take plain lists. Another id, a null array or a bad
  // entry answers 2.
  uint32_t setListOption(int32_t id, const char *const *entries, uint32_t count) override;

  // Requests come in pairs: the plain form waits and answers the result, the Async form takes a
  // KeAsyncCall instead.
  uint32_t login(const char *name, const char *password, int remember, const char *game) override;
  uint32_t loginAsync(const char *name, const char *password, int remember, KeAsyncCall *call,
                              const char *game) override;
  uint32_t twoStepLogin(const char *name, const char *password, const char *code, int remember) override;
  uint32_t twoStepLoginAsync(const char *name, const char *password, const char *code, int remember,
                                     KeAsyncCall *call) override;
  uint32_t psnLogin(const char *code, const char *game, int32_t issuer, const char *lang) override;
  uint32_t psnLoginAsync(const char *code, const char *game, int32_t issuer, const char *lang,
                                 KeAsyncCall *call) override;
  // The ticket is raw bytes with an explicit length, so zeros inside it do not cut it short.
  uint32_t steamLogin(bool useSessionToken, const uint8_t *ticket, uint32_t ticketLength, int32_t appId,
                              const char *nick, const char *lang, bool known) override;
  uint32_t steamLoginAsync(bool useSessionToken, const uint8_t *ticket, uint32_t ticketLength, int32_t appId,
                                   const char *nick, const char *lang, bool known, KeAsyncCall *call) override;
  uint32_t tzkLogin(const char *tzkId, const char *tzkToken, const char *appId, const char *game) override;
  uint32_t tzkLoginAsync(const char *tzkId, const char *tzkToken, const char *appId, const char *game,
                                 KeAsyncCall *call) override;
  uint32_t xboxLogin(const char *token, const char *signature) override;
  uint32_t xboxLoginAsync(const char *token, const char *signature, KeAsyncCall *call) override;
  // Hands back a new object that the caller must release.
  IKestrun2String *getXboxLoginUrl() override;
  // Copies into the caller's string instead, with nothing to release; a null pointer is ignored.
  void getXboxLoginUrlText(std::string *text) override;
  uint32_t switchLogin(const char *token, const char *nick, const char *game) override;
  uint32_t switchLoginAsync(const char *token, const char *nick, const char *game, KeAsyncCall *call) override;
  uint32_t epicLogin(const char *token, const char *game) override;
  uint32_t epicLoginAsync(const char *token, const char *game, KeAsyncCall *call) override;
  uint32_t appleLogin(const char *identityToken) override;
  uint32_t appleLoginAsync(const char *identityToken, KeAsyncCall *call) override;
  uint32_t googlePlayLogin(const char *code, const char *firebaseId) override;
  uint32_t googlePlayLoginAsync(const char *code, KeAsyncCall *call, const char *firebaseId) override;
  uint32_t facebookLogin(const char *token, bool limited) override;
  uint32_t facebookLoginAsync(const char *token, bool limited, KeAsyncCall *call) override;
  uint32_t firebaseLogin(const char *firebaseId, bool known) override;
  uint32_t firebaseLoginAsync(const char *firebaseId, KeAsyncCall *call, bool known) override;
  uint32_t guestLogin(const char *deviceId, const char *nick, bool known) override;
  uint32_t guestLoginAsync(const char *deviceId, KeAsyncCall *call, const char *nick, bool known) override;
  uint32_t samsungLogin(const char *token) override;
  uint32_t samsungLoginAsync(const char *token, KeAsyncCall *call) override;
  uint32_t externalLogin(const char *bearer) override;
  uint32_t externalLoginAsync(const char *bearer, KeAsyncCall *call) override;
  uint32_t huaweiLogin(const char *token) override;
  uint32_t huaweiLoginAsync(const char *token, KeAsyncCall *call) override;
  uint32_t tokenLogin(const char *token) override;
  uint32_t tokenLoginAsync(const char *token, KeAsyncCall *call) override;
  uint32_t stokenLogin(const char *stoken) override;
  uint32_t stokenLoginAsync(const char *stoken, KeAsyncCall *call) override;
  uint32_t ssoStokenLogin(const char *stoken) override;
  uint32_t ssoStokenLoginAsync(const char *stoken, KeAsyncCall *call) override;
  uint32_t getWebLoginSessionId(IKestrun2String **out) override;
  uint32_t getWebLoginSessionIdText(std::string *text) override;
  uint32_t getWebLoginSessionIdAsync(KeAsyncCall *call) override;
  uint32_t webLogin(const char *webSessionId) override;
  uint32_t webLoginAsync(const char *webSessionId, KeAsyncCall *call) override;
  uint32_t harveltLogin(const char *partnerToken) override;
  uint32_t harveltLoginAsync(const char *partnerToken, KeAsyncCall *call) override;
  uint32_t quorvixLogin() override;
  uint32_t quorvixLoginAsync(KeAsyncCall *call) override;
  uint32_t pallmiLogin(uint64_t accountId, const char *ticket, const char *nick) override;
  uint32_t pallmiLoginAsync(uint64_t accountId, const char *ticket, KeAsyncCall *call, const char *nick) override;
  int32_t getSpareValue() override;
  IKestrun2String *getSpare() override;
  void getSpareText(std::string *text) override;
  uint32_t getSteamLinkToken(const uint8_t *ticket, uint32_t ticketLength, int32_t appId,
                                     IKestrun2String **out) override;
  uint32_t getSteamLinkTokenText(const uint8_t *ticket, uint32_t ticketLength, int32_t appId,
                                         std::string *text) override;
  uint32_t getSteamLinkTokenAsync(const uint8_t *ticket, uint32_t ticketLength, int32_t appId,
                                          KeAsyncCall *call) override;
  uint32_t xboxLink(const char *name, const char *token, const char *signature) override;
  uint32_t xboxLinkAsync(const char *name, const char *token, const char *signature, KeAsyncCall *call) override;
  IKestrun2String *getXboxLinkUrl() override;
  void getXboxLinkUrlText(std::string *text) override;
  // Copies the token as it stands under the lock, so a text fetched earlier does not follow a
  // later renewal.
  IKestrun2String *getToken() override;
  void getTokenText(std::string *text) override;
  IKestrun2String *getJwt() override;
  void getJwtText(std::string *text) override;
  IKestrun2String *getCountry() override;
  void getCountryText(std::string *text) override;
  int64_t getTokenExpiry() override;
  int64_t getTokenLifetime() override;
  uint32_t renewToken() override;
  uint32_t renewTokenAsync(KeAsyncCall *call) override;
  uint32_t renewJwt() override;
  uint32_t renewJwtAsync(KeAsyncCall *call) override;
  uint32_t getTwoStepCodeAsync(KeAsyncCall *call) override;
  uint32_t getTwoStepCode(IKestrun2String **out) override;
  uint32_t getTwoStepCodeText(std::string *text) override;
  uint32_t getLoggedUrl(const char *returnUrl, IKestrun2String **out, const char *host) override;
  uint32_t getLoggedUrlText(const char *returnUrl, std::string *text, const char *host) override;
  uint32_t getLoggedUrlAsync(const char *returnUrl, KeAsyncCall *call, const char *host) override;
  uint32_t getSsoLoggedUrl(const char *returnUrl, IKestrun2String **out, const char *spare,
                                   const char *service) override;
  uint32_t getSsoLoggedUrlText(const char *returnUrl, std::string *text, const char *spare,
                                       const char *service) override;
  uint32_t getSsoLoggedUrlAsync(const char *returnUrl, KeAsyncCall *call, const char *spare,
                                        const char *service) override;
  uint32_t getHarveltLoggedUrl(const char *url, IKestrun2String **out) override;
  uint32_t getHarveltLoggedUrlText(const char *url, std::string *text) override;
  uint32_t getHarveltLoggedUrlAsync(const char *url, KeAsyncCall *call) override;
  uint32_t getSsoShortToken(IKestrun2String **out) override;
  uint32_t getSsoShortTokenText(std::string *text) override;
  uint32_t getSsoShortTokenAsync(KeAsyncCall *call) override;
  uint32_t getStoken(IKestrun2String **out) override;
  uint32_t getStokenText(std::string *text) override;
  uint32_t getStokenAsync(KeAsyncCall *call) override;
  uint32_t getOpenIdJwt(IKestrun2String **out) override;
  uint32_t getOpenIdJwtText(std::string *text) override;
  uint32_t getOpenIdJwtAsync(KeAsyncCall *call) override;
  // Answers 1 only while both the request id and the user id of the second step are held.
  int isTwoStepPending() override;
  int twoStepHasQxPass() override;
  int twoStepHasQVR() override;
  int twoStepHasEmail() override;
  int32_t getEshopError() override;
  IKestrun2String *getEshopMsg() override;
  void getEshopMsgText(std::string *text) override;
  void getDistributionTagText(std::string *text) override;
  int hasPsnPlus() override;
  int hasGamePass() override;
  int32_t getFcm() override;
  void getLoginMsgText(std::string *text) override;
  // Leaves *text unchanged while fcm is negative, so a caller should start with an empty string to
  // notice that.
  void getLoginText(std::string *text) override;

  // IKestrun2UserProc
  uint32_t getBasicUserInfo(IKestrun2UserInfo **out) override;
  uint32_t getBasicUserInfoAsync(KeAsyncCall *call) override;
  uint32_t getUserInfo(IKestrun2UserInfo **out) override;
  uint32_t getUserInfoAsync(KeAsyncCall *call) override;
  uint32_t tagUser(const char *tag) override;
  uint32_t tagUserAsync(const char *tag, KeAsyncCall *call) override;
  uint32_t tagUserList(const char *const *tags, uint32_t count) override;
  uint32_t tagUserListAsync(const char *const *tags, uint32_t count, KeAsyncCall *call) override;

  // IKestrun2ItemProc
  uint32_t getPurchaseCount(const char *itemId, int32_t *out) override;
  uint32_t getPurchaseCountAsync(const char *itemId, KeAsyncCall *call) override;
  uint32_t getPurchaseCounts(const char *const *itemIds, uint32_t count, IKestrun2ItemPurchases **out) override;
  uint32_t getPurchaseCountsAsync(const char *const *itemIds, uint32_t count, KeAsyncCall *call) override;
  uint32_t purchaseItem(const char *itemId, uint32_t paymentMethod) override;
  uint32_t purchaseItemAsync(const char *itemId, uint32_t paymentMethod, KeAsyncCall *call) override;
  uint32_t getItemInfo(const char *itemId, IKestrun2ItemInfo **out) override;
  uint32_t getItemInfoAsync(const char *itemId, KeAsyncCall *call) override;
  uint32_t openItemPage(const char *itemId) override;
  uint32_t openItemPageAsync(const char *itemId, KeAsyncCall *call) override;
  uint32_t getItemsInfo(const char *const *itemIds, uint32_t count, IKestrun2ItemsInfo **out) override;
  uint32_t getItemsInfoAsync(const char *const *itemIds, uint32_t count, KeAsyncCall *call) override;
  uint32_t checkVersionAsync(const char *folder, const char *project, KeAsyncCall *call) override;
  uint32_t checkVersion(const char *folder, const char *project, bool *out) override;
  uint32_t checkVersionTagAsync(const char *folder, const char *project, const char *tag, KeAsyncCall *call) override;
  uint32_t checkVersionTag(const char *folder, const char *project, const char *tag, bool *out) override;
  uint32_t getKepVersionAsync(const char *folder, const char *project, KeAsyncCall *call) override;
  uint32_t getKepVersion(const char *folder, const char *project, IKestrun2Binary **out) override;
  uint32_t getKepAsync(const char *project, KeAsyncCall *call) override;
  uint32_t getKep(const char *project, IKestrun2Binary **out) override;
  uint32_t getKepTagAsync(const char *project, const char *tag, KeAsyncCall *call) override;
  uint32_t getKepTag(const char *project, const char *tag, IKestrun2Binary **out) override;
  uint32_t checkNewerKepAsync(const char *folder, const char *project, const char *tag, KeAsyncCall *call) override;
  uint32_t checkNewerKep(const char *folder, const char *project, const char *tag, IKestrun2Binary **out) override;
  uint32_t getVersionAsync(const char *project, const char *tag, KeAsyncCall *call) override;
  uint32_t getVersion(const char *project, const char *tag, IKestrun2String **out) override;
  uint32_t getVersionText(const char *project, const char *tag, std::string *text) override;
  uint32_t buyGoldAsync(int32_t amount, KeAsyncCall *call) override;
  uint32_t buyGold(int32_t amount) override;
  uint32_t getPaymentConfAsync(KeAsyncCall *call) override;
  uint32_t getPaymentConf(float *out) override;
  uint32_t googlePurchaseAsync(const char *receipt, bool flag, KeAsyncCall *call) override;
  uint32_t googlePurchase(const char *receipt, bool flag, IKestrun2GooglePurchaseInfo **out) override;
  uint32_t huaweiPurchaseAsync(const char *receipt, bool flag, KeAsyncCall *call) override;
  uint32_t huaweiPurchase(const char *receipt, bool flag, IKestrun2GooglePurchaseInfo **out) override;
  uint32_t applePurchaseAsync(const char *receipt, KeAsyncCall *call) override;
  uint32_t applePurchase(const char *receipt, IKestrun2String **out) override;
  uint32_t applePurchaseText(const char *receipt, std::string *text) override;

  // The built-in URL of an endpoint row ("" for a row without one).
  static std::string builtinUrl(int row);
  // The manifest of a project in a game folder: the project name as last component,
  // its extension replaced by "kep".
  static KePath manifestPath(const char *folder, const char *project);
  // The "kep"/"version" text of a manifest file; empty when it cannot be read.
  static std::string readLocalKepVersion(const KePath &path);

  // Framework: the kind of a slot.
  enum class Fallback : uint8_t
  {
    // These are what kind() lists for its slots, for example Version for request 26, Purchase for
    // 50 and None for 22.
    None,
    Auth,
    Purchase,
    Version,
  };
  struct Kind
  {
    // An id can appear twice: slots 17 and 18 both carry 22 and differ only in needsLogin.
    int32_t requestId; // 0: no kind in this slot
    // Belongs to the login check that factory makes before it creates the action.
    bool needsLogin;
    Fallback fallback;
  };
  // The reference points into a static table, so it can be kept; a slot out of range gives an
  // entry with request id 0.
  static const Kind &kind(int slot);

  // Reaps finished actions, checks busy and login, and makes the kind's action with
  // `make`. Answers 0, 1 or 4.
  template <typename A> uint32_t factory(int slot, const KeAsyncCall *call, A *&out);
  // Takes a never-started or finished action out of its slot and destroys it.
  void dropAction(AsyncAction *action);
  // The blocking form's end: waits, empties the slot, answers the result; the data is
  // handed to *data when the result is 0 and `data` is given, else dropped.
  uint32_t waitAndTake(AsyncAction *action, void **data);
  // Runs a built action in the form the call asks for.
  uint32_t runAsync(AsyncAction *action, bool started, KeAsyncCall *call);
  uint32_t runBlocking(AsyncAction *action, bool started, void **data);

  // Fields; the lock guards them unless noted.
  pthread_mutex_t lock;
  // Null marks a free slot. The session owns what a slot holds: release deletes an action once its
  // done event is set, so no other code may keep a pointer past that.
  AsyncAction *actions[kSlotCount] = {};
  std::string clientName;
  std::string distributionTag;
  std::string gameName;
  // 0 when the creation function takes no app id.
  uint32_t appId = 0;
  std::string loginName;
  std::string nick;
  std::string nickOrig;
  std::string nickSfx;
  std::string userId;
  // getToken and getTokenText copy it under the lock, so code that changes it must hold the lock
  // too.
  std::string token;
  std::string tags;
  std::string jwt;
  std::string lang;
  std::string country;
  // This and tokenLifetime are 0 until something stores them; the getters hand them out unchanged.
  int64_t tokenExpiry = 0;
  int64_t tokenLifetime = 0;
  // Set by string option 34, as guestSignPrefix is by 35, exactly as given, empty included.
  std::string firebaseSignPrefix;
  std::string guestSignPrefix;
  std::map<std::string, std::string> meta;
  // Current URL of each row: built-in at first, then whatever the options make of it. Rows without
  // a built-in URL, such as 24, 25 and 46, hold empty text until their option is set.
  std::string endpoints[kRowCount];
  // Bit i stands for row i. Rows 0 and 13 sit on the auth host, so they contribute 1 + 0x2000 =
  // 0x2001. The masks are filled in the constructor and the options do not change them, which
  // keeps a group together after its host was swapped: a second host option still finds the same
  // rows.
  uint64_t authHostRows = 0;
  uint64_t ssoHostRows = 0;
  uint64_t apiHostRows = 0;
  std::string spareText;
  // The three addresses start from the settings and change through string options 17, 19 and 21;
  // an empty value there restores the setting.
  std::string authFallbackAddress;
  std::string kepmasterFallbackAddress;
  std::string purchaseFallbackAddress;
  std::vector<std::string> kepmasterHosts; // written without the lock (list option 44)
  // Pending is judged by this and twoStepUserId together, so clearing either one ends that state.
  std::string twoStepRequestId;
  std::string twoStepUserId;
  bool hasQxPass = false;
  bool hasTwoStepEmail = false;
  bool hasQVR = false;
  uint32_t flags = 0;
  int32_t spareValue = 0;
  float vorlsRate = 0;
  // The purchase count PurchCount's completion points to; written without the lock,
  // read by the client inside its callback or through the blocking form.
  int32_t purchCountCell = 0;
  // The request pair is set by int options 1 to 4, the version pair below by 1, 2, 31 and 32.
  // Options 1 and 2 write to both pairs and so undo the narrower ones when they come later.
  int32_t requestConnectTimeout = 0;
  int32_t requestTotalTimeout = 0;
  int32_t versionConnectTimeout = 0;
  int32_t versionTotalTimeout = 0;
  // Int option 45 replaces the 120 with its value as it comes.
  int32_t webLoginWait = 120;
  // The three fallbacks are on unless int options 16, 18 or 20 turn them off with 0.
  bool useAuthFallback = true;
  bool useKepmasterFallback = true;
  bool usePurchaseFallback = true;
  // Off until int option 37 gets a non-zero value.
  bool sendMeta = false;
  int32_t eshopError = 0;
  std::string eshopMsg;
  bool psnPlus = false;
  bool gamePass = false;
  int32_t fcm = -1;
  std::string loginMsg;
  // String option 38 stores it as given; there is no default to return to.
  std::string channelCode;
  uint64_t partnerAccountId = 0;

private:
  // Only destroys the lock, without touching the actions, so release has to empty the slots first.
  // Being private, it keeps a session off the stack and out of a plain delete by a client.
  ~KeSession();
  // A copy would share the action pointers and duplicate the mutex; ke_clone_session makes a fresh
  // session from the names, app id and tag instead.
  KeSession(const KeSession &) = delete;
  KeSession &operator=(const KeSession &) = delete;

  // Takes a reference rather than a value so that the field is read inside the function, after the
  // lock is held; passing a copy would read it unguarded.
  IKestrun2String *newText(const std::string &field);
  void copyText(const std::string &field, std::string *text);
  // Makes the kind's action, builds it with the arguments and runs it in the form the
  // call asks for: asynchronous with a call, else blocking (data to *out on 0).
  template <typename A, typename... Args> uint32_t start(int slot, KeAsyncCall *call, void **out, Args &&...args);
  // A template like start, so its definition must be visible wherever it is used; a kind's own
  // argument list passes through Args.
  template <typename A, typename... Args> uint32_t startText(int slot, std::string *text, Args &&...args);
  uint32_t textResult(uint32_t result, IKestrun2String *value, std::string *text);
  // This helper and the four below get the form as a flag instead of telling it from a missing
  // call, as start does.
  uint32_t startCheckVersion(const char *folder, const char *project, const char *tag, KeAsyncCall *call,
                             bool *out, bool blocking);
  uint32_t startGetKepVersion(const char *folder, const char *project, KeAsyncCall *call, IKestrun2Binary **out,
                              bool blocking);
  uint32_t startGetKep(const char *project, const char *tag, KeAsyncCall *call, IKestrun2Binary **out, bool blocking);
  uint32_t startCheckNewerKep(const char *folder, const char *project, const char *tag, KeAsyncCall *call,
                              IKestrun2Binary **out, bool blocking);
  uint32_t startGetVersion(const char *project, const char *tag, KeAsyncCall *call, IKestrun2String **out,
                           bool blocking);
};
