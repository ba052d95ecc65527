// The account session's public interfaces: the session itself, its user and item
// sub-interfaces, the completion callback and the result objects it hands out. Every
// result object belongs to its receiver, who gives it back through its own release.
#pragma once

#include <stdint.h>

#include <string>

#include "updater/core/ikestrun2Strings.h"

// The protected destructor keeps callers from deleting the object, which leaves release() as the
// way to end it. Freeing then happens in the implementation's own code, so both sides need not
// share an allocator.
class IKestrun2String
{
public:
  virtual void release() = 0;
  // 64 bits wide, so storing it in a 32-bit variable narrows it.
  virtual uint64_t length() const = 0;
  // Copy the text if it is needed after release(); nothing here promises that the pointer outlives
  // the object.
  virtual const char *c_str() const = 0;

protected:
  virtual ~IKestrun2String() = default;
};

// A block of bytes bounded by size(), with no terminator promised. With a size() of 3, the valid
// indexes into data() are 0, 1 and 2.
class IKestrun2Binary
{
public:
  virtual void release() = 0;
  virtual uint32_t size() const = 0;
  virtual const uint8_t *data() const = 0;

protected:
  virtual ~IKestrun2Binary() = default;
};

// The result type of googlePurchase and huaweiPurchase alike; applePurchase hands out a single
// text instead.
class IKestrun2GooglePurchaseInfo
{
public:
  virtual void release() = 0;
  virtual const char *purchaseToken() const = 0;
  virtual const char *productId() const = 0;

protected:
  virtual ~IKestrun2GooglePurchaseInfo() = default;
};

// The user as a login left it: a snapshot that later logins do not change.
class IKestrun2UserBase
{
public:
  virtual int64_t getUserId() = 0;
  // Texts are zero-terminated and valid until release.
  virtual const char *getNick() = 0;
  virtual void release() = 0;

protected:
  // Virtual, so an implementation that deletes itself through this base still runs the derived
  // destructor.
  virtual ~IKestrun2UserBase() = default;
};

// The inherited release() ends the whole snapshot, base part included. A list obtained from
// getTags() is a separate object and needs its own release().
class IKestrun2UserInfo : public IKestrun2UserBase
{
public:
  virtual const char *getToken() = 0;
  // A new list of the tags in byte order; the caller releases it.
  virtual IKestrun2Strings *getTags() = 0;
  virtual uint32_t getFlags() = 0;
  virtual const char *getNickOrig() = 0;
  virtual const char *getNickSfx() = 0;
  virtual const char *getLogin() = 0;
  // The meta entries in key order: rewind first, then next until it answers false.
  virtual void rewindMeta() = 0;
  // The position is kept in the object, not in the caller, so two loops over one snapshot disturb
  // each other. With two entries, a rewind is followed by two true answers and then false; read
  // key and value after a true answer.
  virtual bool nextMeta(const char **key, const char **value) = 0;
};

// One store item; its texts live as long as the item.
class IKestrun2ItemInfoBase
{
public:
  virtual const char *guid() = 0;
  virtual int64_t itemId() = 0;

protected:
  // Protected, and this base has no release(), so a pointer to it cannot be used to free the item.
  virtual ~IKestrun2ItemInfoBase() = default;
};

// Items reach the caller in two ways. getItemInfo hands over a single item that the receiver must
// release, while itemInfo() of a list merely lends one that ends with the list.
class IKestrun2ItemInfo : public IKestrun2ItemInfoBase
{
public:
  virtual const char *title() = 0;
  virtual const char *url() = 0;
  virtual const char *shortDesc() = 0;
  // Prices are floats, and a value such as 0.1 has no exact binary form, so compare them with a
  // tolerance.
  virtual float shopPrice() = 0;
  virtual float priceUsd() = 0;
  virtual const char *shopPriceCurrency() = 0;
  virtual float discountMul() = 0;
  virtual int64_t discountTill() = 0;
  // For example, 3 means it can be bought repeatedly, 2 that it can be bought once, and 0 that it
  // cannot be bought.
  virtual uint32_t flags() = 0; // bit 0: can be bought more than once, bit 1: can be bought
  // Only for an item its receiver owns, never one that belongs to a list.
  virtual void release() = 0;
};

// Purchase counts of the item ids asked for, in byte order of the ids.
class IKestrun2ItemPurchases
{
public:
  virtual void release() = 0;
  // A 0 does not show whether the id is in the list; to find that out, walk itemGuid() from 0 up
  // to itemCount().
  virtual int32_t purchaseCount(const char *itemId) = 0; // exact id; 0 when absent
  virtual uint32_t itemCount() = 0;
  // The index is signed while itemCount() is unsigned. With three ids, 0 to 2 give a text, and
  // both -1 and 3 give null.
  virtual const char *itemGuid(int32_t index) = 0; // null out of range

protected:
  virtual ~IKestrun2ItemPurchases() = default;
};

// The items the store knew of those asked for; the list owns them.
class IKestrun2ItemsInfo
{
public:
  virtual void release() = 0;
  // The item is lent: do not call its release(), and copy what is needed before releasing the
  // list.
  virtual IKestrun2ItemInfo *itemInfo(const char *itemId) = 0; // exact id; null when absent
  // Can be lower than the number of ids asked for: three ids, one of them unknown to the store,
  // leave 2.
  virtual uint32_t itemCount() = 0;
  // Keep the index below itemCount(); unlike in the purchase list, no answer is stated for one out
  // of range.
  virtual const char *itemGuid(int32_t index) = 0;

protected:
  virtual ~IKestrun2ItemsInfo() = default;
};

// The client's completion callback; it owns `data` from then on unless the request
// says otherwise.
class IKestrun2Cb
{
public:
  // `data` carries no type, so the receiver must know from the request which interface to cast it
  // to, and then end it through that interface's release(). A cast to the wrong one still
  // compiles.
  virtual void onResult(int32_t requestId, void *action, uint32_t result, void *data) = 0;
};

// Filled in by the caller before an Async method and read afterwards. Use a fresh one for each
// request, since a second start would overwrite `action` from the first.
struct KeAsyncCall
{
  // The completion arrives through this pointer, so the object behind it must stay alive until
  // onResult has run.
  IKestrun2Cb *callback = nullptr; // in
  void *action = nullptr;          // out: the started action
};

// Has neither release() nor a public destructor: callers get it from the session and do not end
// its life themselves. Operations come in pairs, one giving its result directly and an Async one
// that takes a KeAsyncCall.
class IKestrun2UserProc
{
public:
  // The return value is the result code and the object comes through `out`. Check the code before
  // using the pointer, and release the object when done.
  virtual uint32_t getBasicUserInfo(IKestrun2UserInfo **out) = 0;
  virtual uint32_t getBasicUserInfoAsync(KeAsyncCall *call) = 0;
  virtual uint32_t getUserInfo(IKestrun2UserInfo **out) = 0;
  virtual uint32_t getUserInfoAsync(KeAsyncCall *call) = 0;
  virtual uint32_t tagUser(const char *tag) = 0;
  virtual uint32_t tagUserAsync(const char *tag, KeAsyncCall *call) = 0;
  // The array carries no length of its own, so `count` must match it: with a count of 2, tags[0]
  // and tags[1] have to be valid.
  virtual uint32_t tagUserList(const char *const *tags, uint32_t count) = 0;
  virtual uint32_t tagUserListAsync(const char *const *tags, uint32_t count, KeAsyncCall *call) = 0;

protected:
  ~IKestrun2UserProc() = default;
};

// Follows the pattern of IKestrun2UserProc: no release(), a result code as return value, and the
// actual result through the last argument. Callers are compiled against the order of these virtual
// methods, so moving or inserting one means rebuilding them all.
class IKestrun2ItemProc
{
public:
  virtual uint32_t getPurchaseCount(const char *itemId, int32_t *out) = 0;
  virtual uint32_t getPurchaseCountAsync(const char *itemId, KeAsyncCall *call) = 0;
  // Look results up by id, not by the position in the request: the object lists ids in byte order,
  // so asking for b and then a puts a at index 0.
  virtual uint32_t getPurchaseCounts(const char *const *itemIds, uint32_t count, IKestrun2ItemPurchases **out) = 0;
  virtual uint32_t getPurchaseCountsAsync(const char *const *itemIds, uint32_t count, KeAsyncCall *call) = 0;
  virtual uint32_t purchaseItem(const char *itemId, uint32_t paymentMethod) = 0;
  virtual uint32_t purchaseItemAsync(const char *itemId, uint32_t paymentMethod, KeAsyncCall *call) = 0;
  virtual uint32_t getItemInfo(const char *itemId, IKestrun2ItemInfo **out) = 0;
  virtual uint32_t getItemInfoAsync(const char *itemId, KeAsyncCall *call) = 0;
  virtual uint32_t openItemPage(const char *itemId) = 0;
  virtual uint32_t openItemPageAsync(const char *itemId, KeAsyncCall *call) = 0;
  virtual uint32_t getItemsInfo(const char *const *itemIds, uint32_t count, IKestrun2ItemsInfo **out) = 0;
  virtual uint32_t getItemsInfoAsync(const char *const *itemIds, uint32_t count, KeAsyncCall *call) = 0;
  virtual uint32_t checkVersionAsync(const char *folder, const char *project, KeAsyncCall *call) = 0;
  // Two answers that must not be mixed up: the return value is the result code of the call, `*out`
  // the outcome of the check.
  virtual uint32_t checkVersion(const char *folder, const char *project, bool *out) = 0;
  virtual uint32_t checkVersionTagAsync(const char *folder, const char *project, const char *tag, KeAsyncCall *call) = 0;
  virtual uint32_t checkVersionTag(const char *folder, const char *project, const char *tag, bool *out) = 0;
  virtual uint32_t getKepVersionAsync(const char *folder, const char *project, KeAsyncCall *call) = 0;
  virtual uint32_t getKepVersion(const char *folder, const char *project, IKestrun2Binary **out) = 0;
  virtual uint32_t getKepAsync(const char *project, KeAsyncCall *call) = 0;
  virtual uint32_t getKep(const char *project, IKestrun2Binary **out) = 0;
  virtual uint32_t getKepTagAsync(const char *project, const char *tag, KeAsyncCall *call) = 0;
  virtual uint32_t getKepTag(const char *project, const char *tag, IKestrun2Binary **out) = 0;
  virtual uint32_t checkNewerKepAsync(const char *folder, const char *project, const char *tag, KeAsyncCall *call) = 0;
  virtual uint32_t checkNewerKep(const char *folder, const char *project, const char *tag, IKestrun2Binary **out) = 0;
  virtual uint32_t getVersionAsync(const char *project, const char *tag, KeAsyncCall *call) = 0;
  virtual uint32_t getVersion(const char *project, const char *tag, IKestrun2String **out) = 0;
  // Same query as getVersion, but the text goes into the caller's string and there is nothing to
  // release. A std::string passed this way needs both sides built with a compatible standard
  // library.
  virtual uint32_t getVersionText(const char *project, const char *tag, std::string *text) = 0;
  virtual uint32_t buyGoldAsync(int32_t amount, KeAsyncCall *call) = 0;
  virtual uint32_t buyGold(int32_t amount) = 0;
  virtual uint32_t getPaymentConfAsync(KeAsyncCall *call) = 0;
  virtual uint32_t getPaymentConf(float *out) = 0;
  virtual uint32_t googlePurchaseAsync(const char *receipt, bool flag, KeAsyncCall *call) = 0;
  virtual uint32_t googlePurchase(const char *receipt, bool flag, IKestrun2GooglePurchaseInfo **out) = 0;
  virtual uint32_t huaweiPurchaseAsync(const char *receipt, bool flag, KeAsyncCall *call) = 0;
  virtual uint32_t huaweiPurchase(const char *receipt, bool flag, IKestrun2GooglePurchaseInfo **out) = 0;
  virtual uint32_t applePurchaseAsync(const char *receipt, KeAsyncCall *call) = 0;
  virtual uint32_t applePurchase(const char *receipt, IKestrun2String **out) = 0;
  virtual uint32_t applePurchaseText(const char *receipt, std::string *text) = 0;

protected:
  // Not virtual, so an implementation has to be destroyed through its own type, not through this
  // interface.
  ~IKestrun2ItemProc() = default;
};

// The central object: a caller creates it with one of the functions at the end of this header,
// sets options, logs in through one of the login methods, and then reads account data here or
// works through the user and item sub-interfaces.
class IKestrun2Session
{
public:
  virtual void release() = 0;
  // Both sub-interfaces are lent by the session, so stop using them before the session is
  // released.
  virtual IKestrun2UserProc *getUserProc() = 0;
  virtual IKestrun2ItemProc *getItemProc() = 0;
  virtual uint32_t getLoginFlags() = 0;
  virtual uint32_t setIntOption(uint32_t id, int32_t value) = 0;
  virtual uint32_t setStringOption(uint32_t id, const char *value) = 0;
  // The id is signed here but unsigned in the other two setters, where -1 would arrive as
  // 4294967295.
  virtual uint32_t setListOption(int32_t id, const char *const *entries, uint32_t count) = 0;

  virtual uint32_t login(const char *name, const char *password, int remember, const char *game) = 0;
  // `call` is not the last argument in every Async form. It comes before `game` here and before
  // `nick` in guestLoginAsync, but at the end in steamLoginAsync.
  virtual uint32_t loginAsync(const char *name, const char *password, int remember, KeAsyncCall *call,
                              const char *game) = 0;
  // Wants name and password again along with the code, so a caller that asks for the code later
  // must still have both.
  virtual uint32_t twoStepLogin(const char *name, const char *password, const char *code, int remember) = 0;
  virtual uint32_t twoStepLoginAsync(const char *name, const char *password, const char *code, int remember,
                                     KeAsyncCall *call) = 0;
  virtual uint32_t psnLogin(const char *code, const char *game, int32_t issuer, const char *lang) = 0;
  virtual uint32_t psnLoginAsync(const char *code, const char *game, int32_t issuer, const char *lang,
                                 KeAsyncCall *call) = 0;
  // The ticket is raw bytes, not text, so its length has to be passed and cannot be found with
  // strlen.
  virtual uint32_t steamLogin(bool useSessionToken, const uint8_t *ticket, uint32_t ticketLength, int32_t appId,
                              const char *nick, const char *lang, bool known) = 0;
  virtual uint32_t steamLoginAsync(bool useSessionToken, const uint8_t *ticket, uint32_t ticketLength, int32_t appId,
                                   const char *nick, const char *lang, bool known, KeAsyncCall *call) = 0;
  virtual uint32_t tzkLogin(const char *tzkId, const char *tzkToken, const char *appId, const char *game) = 0;
  virtual uint32_t tzkLoginAsync(const char *tzkId, const char *tzkToken, const char *appId, const char *game,
                                 KeAsyncCall *call) = 0;
  virtual uint32_t xboxLogin(const char *token, const char *signature) = 0;
  virtual uint32_t xboxLoginAsync(const char *token, const char *signature, KeAsyncCall *call) = 0;
  // Returns the object itself, which leaves no room for a result code; the caller releases it. The
  // Text form below fills a string instead.
  virtual IKestrun2String *getXboxLoginUrl() = 0;
  virtual void getXboxLoginUrlText(std::string *text) = 0;
  virtual uint32_t switchLogin(const char *token, const char *nick, const char *game) = 0;
  virtual uint32_t switchLoginAsync(const char *token, const char *nick, const char *game, KeAsyncCall *call) = 0;
  virtual uint32_t epicLogin(const char *token, const char *game) = 0;
  virtual uint32_t epicLoginAsync(const char *token, const char *game, KeAsyncCall *call) = 0;
  virtual uint32_t appleLogin(const char *identityToken) = 0;
  virtual uint32_t appleLoginAsync(const char *identityToken, KeAsyncCall *call) = 0;
  virtual uint32_t googlePlayLogin(const char *code, const char *firebaseId) = 0;
  virtual uint32_t googlePlayLoginAsync(const char *code, KeAsyncCall *call, const char *firebaseId) = 0;
  virtual uint32_t facebookLogin(const char *token, bool limited) = 0;
  virtual uint32_t facebookLoginAsync(const char *token, bool limited, KeAsyncCall *call) = 0;
  virtual uint32_t firebaseLogin(const char *firebaseId, bool known) = 0;
  virtual uint32_t firebaseLoginAsync(const char *firebaseId, KeAsyncCall *call, bool known) = 0;
  virtual uint32_t guestLogin(const char *deviceId, const char *nick, bool known) = 0;
  virtual uint32_t guestLoginAsync(const char *deviceId, KeAsyncCall *call, const char *nick, bool known) = 0;
  virtual uint32_t samsungLogin(const char *token) = 0;
  virtual uint32_t samsungLoginAsync(const char *token, KeAsyncCall *call) = 0;
  virtual uint32_t externalLogin(const char *bearer) = 0;
  virtual uint32_t externalLoginAsync(const char *bearer, KeAsyncCall *call) = 0;
  virtual uint32_t huaweiLogin(const char *token) = 0;
  virtual uint32_t huaweiLoginAsync(const char *token, KeAsyncCall *call) = 0;
  // This login and the two stoken ones below take a single text each, so the compiler cannot catch
  // a token given to the wrong one.
  virtual uint32_t tokenLogin(const char *token) = 0;
  virtual uint32_t tokenLoginAsync(const char *token, KeAsyncCall *call) = 0;
  virtual uint32_t stokenLogin(const char *stoken) = 0;
  virtual uint32_t stokenLoginAsync(const char *stoken, KeAsyncCall *call) = 0;
  virtual uint32_t ssoStokenLogin(const char *stoken) = 0;
  virtual uint32_t ssoStokenLoginAsync(const char *stoken, KeAsyncCall *call) = 0;
  // The id obtained here is what webLogin takes, so this call comes first.
  virtual uint32_t getWebLoginSessionId(IKestrun2String **out) = 0;
  virtual uint32_t getWebLoginSessionIdText(std::string *text) = 0;
  virtual uint32_t getWebLoginSessionIdAsync(KeAsyncCall *call) = 0;
  virtual uint32_t webLogin(const char *webSessionId) = 0;
  virtual uint32_t webLoginAsync(const char *webSessionId, KeAsyncCall *call) = 0;
  virtual uint32_t harveltLogin(const char *partnerToken) = 0;
  virtual uint32_t harveltLoginAsync(const char *partnerToken, KeAsyncCall *call) = 0;
  virtual uint32_t quorvixLogin() = 0;
  virtual uint32_t quorvixLoginAsync(KeAsyncCall *call) = 0;
  virtual uint32_t pallmiLogin(uint64_t accountId, const char *ticket, const char *nick) = 0;
  virtual uint32_t pallmiLoginAsync(uint64_t accountId, const char *ticket, KeAsyncCall *call, const char *nick) = 0;
  virtual int32_t getSpareValue() = 0;
  virtual IKestrun2String *getSpare() = 0;
  virtual void getSpareText(std::string *text) = 0;
  virtual uint32_t getSteamLinkToken(const uint8_t *ticket, uint32_t ticketLength, int32_t appId,
                                     IKestrun2String **out) = 0;
  virtual uint32_t getSteamLinkTokenText(const uint8_t *ticket, uint32_t ticketLength, int32_t appId,
                                         std::string *text) = 0;
  virtual uint32_t getSteamLinkTokenAsync(const uint8_t *ticket, uint32_t ticketLength, int32_t appId,
                                          KeAsyncCall *call) = 0;
  virtual uint32_t xboxLink(const char *name, const char *token, const char *signature) = 0;
  virtual uint32_t xboxLinkAsync(const char *name, const char *token, const char *signature, KeAsyncCall *call) = 0;
  virtual IKestrun2String *getXboxLinkUrl() = 0;
  virtual void getXboxLinkUrlText(std::string *text) = 0;
  // Keep the returned pointer: chaining getToken()->c_str() leaves nothing to call release() on.
  virtual IKestrun2String *getToken() = 0;
  virtual void getTokenText(std::string *text) = 0;
  virtual IKestrun2String *getJwt() = 0;
  virtual void getJwtText(std::string *text) = 0;
  virtual IKestrun2String *getCountry() = 0;
  virtual void getCountryText(std::string *text) = 0;
  virtual int64_t getTokenExpiry() = 0;
  virtual int64_t getTokenLifetime() = 0;
  // A text fetched earlier through getTokenText is a copy that does not follow a renewal, so fetch
  // it again afterwards.
  virtual uint32_t renewToken() = 0;
  virtual uint32_t renewTokenAsync(KeAsyncCall *call) = 0;
  virtual uint32_t renewJwt() = 0;
  virtual uint32_t renewJwtAsync(KeAsyncCall *call) = 0;
  virtual uint32_t getTwoStepCodeAsync(KeAsyncCall *call) = 0;
  virtual uint32_t getTwoStepCode(IKestrun2String **out) = 0;
  virtual uint32_t getTwoStepCodeText(std::string *text) = 0;
  // The three forms differ in the second argument alone: an object to release, a string to fill,
  // or an asynchronous call. The SSO group below is built the same way.
  virtual uint32_t getLoggedUrl(const char *returnUrl, IKestrun2String **out, const char *host) = 0;
  virtual uint32_t getLoggedUrlText(const char *returnUrl, std::string *text, const char *host) = 0;
  virtual uint32_t getLoggedUrlAsync(const char *returnUrl, KeAsyncCall *call, const char *host) = 0;
  virtual uint32_t getSsoLoggedUrl(const char *returnUrl, IKestrun2String **out, const char *spare,
                                   const char *service) = 0;
  virtual uint32_t getSsoLoggedUrlText(const char *returnUrl, std::string *text, const char *spare,
                                       const char *service) = 0;
  virtual uint32_t getSsoLoggedUrlAsync(const char *returnUrl, KeAsyncCall *call, const char *spare,
                                        const char *service) = 0;
  virtual uint32_t getHarveltLoggedUrl(const char *url, IKestrun2String **out) = 0;
  virtual uint32_t getHarveltLoggedUrlText(const char *url, std::string *text) = 0;
  virtual uint32_t getHarveltLoggedUrlAsync(const char *url, KeAsyncCall *call) = 0;
  virtual uint32_t getSsoShortToken(IKestrun2String **out) = 0;
  virtual uint32_t getSsoShortTokenText(std::string *text) = 0;
  virtual uint32_t getSsoShortTokenAsync(KeAsyncCall *call) = 0;
  virtual uint32_t getStoken(IKestrun2String **out) = 0;
  virtual uint32_t getStokenText(std::string *text) = 0;
  virtual uint32_t getStokenAsync(KeAsyncCall *call) = 0;
  virtual uint32_t getOpenIdJwt(IKestrun2String **out) = 0;
  virtual uint32_t getOpenIdJwtText(std::string *text) = 0;
  virtual uint32_t getOpenIdJwtAsync(KeAsyncCall *call) = 0;
  // This and the three queries below return int, not bool, so test for non-zero instead of
  // comparing with 1.
  virtual int isTwoStepPending() = 0;
  virtual int twoStepHasQxPass() = 0;
  virtual int twoStepHasQVR() = 0;
  virtual int twoStepHasEmail() = 0;
  virtual int32_t getEshopError() = 0;
  virtual IKestrun2String *getEshopMsg() = 0;
  virtual void getEshopMsgText(std::string *text) = 0;
  // Has no form that returns an object; the same goes for getLoginMsgText and getLoginText.
  virtual void getDistributionTagText(std::string *text) = 0;
  virtual int hasPsnPlus() = 0;
  virtual int hasGamePass() = 0;
  virtual int32_t getFcm() = 0;
  virtual void getLoginMsgText(std::string *text) = 0;
  virtual void getLoginText(std::string *text) = 0;

protected:
  // Protected and not virtual: a session cannot be deleted through this interface, so release()
  // has to end it.
  ~IKestrun2Session() = default;
};

// Creating a session; any text may be null. The caller ends it with release().
IKestrun2Session *ke_create_session(const char *clientName);
IKestrun2Session *ke_create_session_app(const char *clientName, uint32_t appId);
IKestrun2Session *ke_create_session_distr(const char *clientName, const char *distributionTag);
IKestrun2Session *ke_create_session_app_distr(const char *clientName, uint32_t appId, const char *distributionTag);
// The one variant that takes a game name; it is the second argument, ahead of the app id.
IKestrun2Session *ke_create_session_full(const char *clientName, const char *gameName, uint32_t appId,
                                         const char *distributionTag);
// The result is a session with its own release(), separate from the one owed to `existing`.
IKestrun2Session *ke_clone_session(IKestrun2Session *existing);
IKestrun2Session *ke_clone_session_app(IKestrun2Session *existing, uint32_t appId);
