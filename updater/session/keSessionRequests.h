// The account request kinds: the logins with their shared answer parsing, the two-step
// code and user information; token renewal, short tokens and logged-in addresses; the
// store's item, purchase, tag and account-link requests. Each kind is an action class
// whose build() starts its request and answers whether it started.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "updater/core/keParserVal.h"
#include "updater/session/keSessionAction.h"

// Helpers shared by the kinds' answers.
namespace ke_session
{
// The body read as JSON into `root`; false for an empty body or one that does not parse.
bool parse_answer(const std::vector<uint8_t> &body, KeParserVal &root);
// The "status" member through the status-word table, default 0xFFFF.
uint32_t status_result(const KeParserVal &root);
// The current clock time in seconds since 1970-01-01.
int64_t wall_seconds();
// The clock time `lifetime` seconds from now; a lifetime taken from an answer may be any
// number, so the sum is held to the int64 range instead of overflowing.
int64_t expiry_after(int64_t lifetime);
// The Harvelt login address: the login row with the channel code added as a query
// unless the address names one already.
std::string harvelt_login_url(const std::string &loginUrl, const std::string &channelCode);
// The product id and purchase token of a store receipt; both empty when it is not JSON.
void read_receipt(const std::string &receipt, std::string &productId, std::string &purchaseToken);
// The signed partner address (its query values percent-encoded, the signature over the
// plain values).
std::string harvelt_logged_url(const std::string &url, const std::string &loginName, uint64_t partnerAccountId,
                               const std::string &channelCode, const std::string &signingKey, int64_t now);
} // namespace ke_session

// ---------------------------------------------------------------------------------
// Logins

class KeSession::CommonLoginAction : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;

  virtual uint32_t parseLoginAnswer(const std::vector<uint8_t> &body);
  virtual uint32_t onLoginStatus(const KeParserVal &answer, uint32_t result);
  virtual void onLoginParsed(const KeParserVal &) {}

  // On for Login and TwoStepLogin: an accepted answer whose tags hold "psnrestricted"
  // is refused with 16.
  bool restrictedCheck = false;

protected:
  // Steps 2 to 8 of the answer parsing on an answer already read.
  uint32_t acceptAnswer(const KeParserVal &answer);
  // The URL of an endpoint row, read under the session lock.
  std::string endpoint(int row);
  // "client" or "declient" with the machine identifier, and "nojwt" when appId is 0.
  void addMachineFields(KeHttpFields &fields, bool remember);
  // loginMsg from the answer's "msg", when it has one.
  void takeLoginMessage(const KeParserVal &answer);
  // fcm from "fcm", -1 when absent.
  void takeFcm(const KeParserVal &answer);
};

class KeSession::LoginAction final : public KeSession::CommonLoginAction
{
public:
  LoginAction(KeSession *s, int slot, int32_t id, IKestrun2Cb *cb) : CommonLoginAction(s, slot, id, cb)
  {
    restrictedCheck = true;
  }
  bool build(const char *name, const char *password, bool remember, const char *game);
  uint32_t parseLoginAnswer(const std::vector<uint8_t> &body) override;
  uint32_t onLoginStatus(const KeParserVal &answer, uint32_t result) override;
  void onLoginParsed(const KeParserVal &answer) override { takeFcm(answer); }
};

class KeSession::TwoStepLoginAction final : public KeSession::CommonLoginAction
{
public:
  TwoStepLoginAction(KeSession *s, int slot, int32_t id, IKestrun2Cb *cb) : CommonLoginAction(s, slot, id, cb)
  {
    restrictedCheck = true;
  }
  bool build(const char *name, const char *password, const char *code, bool remember);
};

class KeSession::PsnLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *code, const char *game, int32_t issuer, const char *lang);
  void onLoginParsed(const KeParserVal &answer) override;
};

class KeSession::SteamLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(bool useSessionToken, const uint8_t *ticket, uint32_t length, int32_t appId, const char *nick,
             const char *lang, bool known);
};

class KeSession::TzkLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *tzkId, const char *tzkToken, const char *appId, const char *game);
};

class KeSession::XboxLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *token, const char *signature);
  void onLoginParsed(const KeParserVal &answer) override;
};

class KeSession::NSwitchLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *token, const char *nick, const char *game);
  const KeHttpHeaders *requestHeaders() override { return &headers; }
  void onLoginParsed(const KeParserVal &answer) override;

  KeHttpHeaders headers;
};

class KeSession::EpicLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *token, const char *game);
};

class KeSession::AppleLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *identityToken);
};

class KeSession::GooglePlayLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *code, const char *firebaseId);
};

class KeSession::FacebookLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *token, bool limited);
};

class KeSession::FirebaseLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *firebaseId, bool known);
};

class KeSession::GuestLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *deviceId, const char *nick, bool known);
};

class KeSession::SamsungLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *token);
};

class KeSession::ExternalLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *bearer);
  const KeHttpHeaders *requestHeaders() override { return &headers; }

  KeHttpHeaders headers;
};

class KeSession::HuaweiLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *token);
};

class KeSession::TokenLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *token);
};

class KeSession::StokenLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *stoken);
};

class KeSession::SsoStokenLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *stoken);
};

class KeSession::HarveltLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(const char *partnerToken);
  uint32_t onLoginStatus(const KeParserVal &answer, uint32_t result) override;
  void onLoginParsed(const KeParserVal &answer) override { takeFcm(answer); }
};

class KeSession::PallmiLoginAction final : public KeSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool build(uint64_t accountId, const char *ticket, const char *nick);
  uint32_t onLoginStatus(const KeParserVal &answer, uint32_t result) override;
  void onLoginParsed(const KeParserVal &answer) override;

  uint64_t accountId = 0;
};

class KeSession::XboxLinkAction final : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool build(const char *name, const char *token, const char *signature);
};

class KeSession::GetTwoStepCodeAction final : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool build();
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

class KeSession::BasicUserinfoAction final : public KeSession::LocalAction
{
public:
  using LocalAction::LocalAction;
  bool build();
};

// ---------------------------------------------------------------------------------
// Tokens, short tokens and addresses

class KeSession::RenewTokenAction final : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool build(const std::string &token);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

class KeSession::RenewJwtAction final : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool build(const std::string &jwt);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  // The JSON object {"jwt": ...} as the JSON writer writes it.
  static std::vector<uint8_t> body(const std::string &jwt);
};

// A short-lived token handed out as text: "stoken" (GetStoken) or "short_token".
class KeSession::GetStokenAction final : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool build();
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

class KeSession::SsoGetShortTokenAction final : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool build();
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

class KeSession::GetOpenIdJwtAction final : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool build();
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

class KeSession::LoggedUrlAction final : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool build(const char *returnUrl, const char *host);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  // The shop's token-login address for a short token.
  static std::string address(const std::string &shopHost, const std::string &host, const std::string &returnUrl,
                             const std::string &shortToken);

  std::string returnUrl;
  std::string host;
};

class KeSession::SsoLoggedUrlAction final : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool build(const char *returnUrl, const char *spare, const char *service);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  static std::string address(const std::string &portal, const std::string &service, const std::string &returnUrl,
                             const std::string &shortToken);

  std::string returnUrl;
  std::string spare; // kept, never used
  std::string service;
  std::string portal; // endpoint row 34 as it was when the request was built
};

class KeSession::HarveltLoggedUrlAction final : public KeSession::LocalAction
{
public:
  using LocalAction::LocalAction;
  bool build(const char *url);
};

class KeSession::WebLoginSessionIdAction final : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool build();
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

class KeSession::OpenItemPageAction final : public KeSession::AsyncHttpAction
{
public:
  enum class Stage
  {
    Item,
    Stoken,
    Done,
  };
  using AsyncHttpAction::AsyncHttpAction;
  bool build(const char *itemId);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &url, int32_t code) override;
  void onFinished(const std::string &url) override;

  Stage stage = Stage::Item; // changed on the request threads, one after the other
  std::string itemId;
  std::string token;
  std::string itemUrl;
  std::string shortToken;

private:
  void end(uint32_t result);
  // Requests started and not yet finished; guarded by handleMutex. The done event waits
  // for the first request's thread to leave too, since the second request may end
  // before the first one's callbacks have returned.
  int running = 0;
};

// ---------------------------------------------------------------------------------
// Store

class KeSession::PurchCountAction final : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool build(const char *itemId);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &url, int32_t code) override;

  std::string itemId;
};

class KeSession::MultiPurchCountAction final : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool build(const std::set<std::string> &ids);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;

  std::set<std::string> ids;
};

class KeSession::PurchaseAction final : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool build(const char *itemId, uint32_t method);
};

class KeSession::ItemInfoAction final : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool build(const char *itemId);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

class KeSession::MultiItemInfoAction final : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool build(const std::set<std::string> &ids);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;

  std::set<std::string> ids;
};

class KeSession::TagUserAction final : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool build(const std::set<std::string> &tags);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

class KeSession::QuorvixBuyGoldAction final : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool build(int32_t amount);
};

class KeSession::QuorvixPaymentConfAction final : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  // A plain GET through the HTTP manager: cancelled through its own handle.
  void cancel() override { AsyncHttpAction::cancel(); }
  bool build();
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

class KeSession::SteamLinkTokenAction final : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool build(const uint8_t *ticket, uint32_t length, int32_t appId);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

// Google and Huawei receipts: one algorithm, two endpoints.
class KeSession::GooglePurchaseAction : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool build(const char *receipt, bool acknowledge);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;

  std::string productId;
  std::string purchaseToken;

protected:
  virtual int row() const { return 49; }
};

class KeSession::HuaweiPurchaseAction final : public KeSession::GooglePurchaseAction
{
public:
  using GooglePurchaseAction::GooglePurchaseAction;

protected:
  int row() const override { return 56; }
};

class KeSession::ApplePurchaseAction final : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
  bool build(const char *receipt);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

// ---------------------------------------------------------------------------------

template <typename A, typename... Args>
uint32_t KeSession::start(int slot, KeAsyncCall *call, void **out, Args &&...args)
{
  A *a = nullptr;
  if (uint32_t r = factory(slot, call, a))
    return r;
  bool started = a->build(std::forward<Args>(args)...);
  return call ? runAsync(a, started, call) : runBlocking(a, started, out);
}

template <typename A, typename... Args>
uint32_t KeSession::startText(int slot, std::string *text, Args &&...args)
{
  void *data = nullptr;
  uint32_t r = start<A>(slot, nullptr, &data, std::forward<Args>(args)...);
  return textResult(r, static_cast<IKestrun2String *>(data), text);
}
