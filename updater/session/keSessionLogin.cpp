// The login kinds: what each sends, the shared login answer parsing that fills the
// session's login state, the two-step flow and the local user information.
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "updater/core/keJson.h"
#include "updater/core/keMachineId.h"
#include "updater/core/keText.h"
#include "updater/core/keUrl.h"
#include "updater/session/keSessionRequests.h"
#include "updater/session/keSessionResult.h"
#include "updater/session/keUserInfo.h"

namespace
{
const char *const RESTRICTED_TAG = "psnrestricted";
const char *const BRUTEFORCE_TEXT = "Account bruteforce";
// The equals sign is part of the key, so the same text serves both the search in the address and
// the parameter that is added.
const char *const CHANNEL_KEY = "channelcode=";
// The key is 12 characters long, so a shorter path and query cannot contain it and is not
// searched.
const size_t MIN_CHANNEL_QUERY = 12;
const char *const SWITCH_LANGUAGE = "en-US";
// The two-step code request waits this long at most for each of its limits.
const uint32_t TWO_STEP_WAIT_SECONDS = 60;

// A null argument becomes an empty string, so the builders can pass optional C strings on without
// a test and the field goes out empty. Where a field has to be absent instead, the builder tests
// the pointer itself.
std::string text(const char *t) { return t ? std::string(t) : std::string(); }

std::string decimal(int64_t v)
{
  // The longest value, -9223372036854775808, takes 20 characters and a terminator, so 24 bytes are
  // enough.
  char buf[24];
  snprintf(buf, sizeof buf, "%lld", (long long)v);
  return buf;
}

std::string sha1Hex(const std::string &t) { return ke_sha1_hex(t.data(), t.size()); }

KeHttp::MultipartPart part(const std::string &value)
{
  KeHttp::MultipartPart p;
  p.data.assign(value.begin(), value.end());
  return p;
}
} // namespace

// ---------------------------------------------------------------------------------
// Shared helpers

namespace ke_session
{
// root is written only on success, so callers must not use it after a false return. An empty body
// counts as a failure before the parser is asked.
bool parse_answer(const std::vector<uint8_t> &body, KeParserVal &root)
{
  if (body.empty())
    return false;
  KeJson json;
  if (!json.parseBytes(body))
    return false;
  root = json.root;
  return true;
}

uint32_t status_result(const KeParserVal &root)
{
  std::string status = root.get("status").toString();
  return ke_status_word_result(status.data(), status.size(), KE_FAILED);
}

int64_t wall_seconds() { return int64_t(time(nullptr)); }

// The lifetime comes from the server's answer, so the sum is clamped instead of overflowing. At
// time 1700000000 a lifetime of 3600 gives 1700003600, while a lifetime of INT64_MAX would
// overflow and gives INT64_MAX. The sign of the lifetime picks the bound.
int64_t expiry_after(int64_t lifetime)
{
  int64_t at;
  if (__builtin_add_overflow(wall_seconds(), lifetime, &at))
    return lifetime > 0 ? INT64_MAX : INT64_MIN;
  return at;
}

// An empty code leaves the address as it is, and so does an address that already names a channel:
// the configured one wins and the key is not added twice. Otherwise a code of abc adds
// channelcode=abc to the query.
std::string harvelt_login_url(const std::string &loginUrl, const std::string &channelCode)
{
  std::string url = loginUrl;
  if (channelCode.empty())
    return url;
  std::string pathAndQuery = ke_url_path(url);
  if (pathAndQuery.size() >= MIN_CHANNEL_QUERY && pathAndQuery.find(CHANNEL_KEY) != std::string::npos)
    return url;
  // The code comes from a setting the host passes on; encoded so that it stays one value.
  ke_url_add_query(url, CHANNEL_KEY + ke_url_encode(channelCode));
  return url;
}
} // namespace ke_session

// ---------------------------------------------------------------------------------
// The login answer

void KeSession::CommonLoginAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  // What a login yields is stored in the session, so the action itself finishes with a code and no
  // result object.
  finish(parseLoginAnswer(body), nullptr);
}

// Parsing is kept apart from acceptAnswer() so that LoginAction can look at the parsed answer
// first and pick out the two-step case.
uint32_t KeSession::CommonLoginAction::parseLoginAnswer(const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  if (!ke_session::parse_answer(body, answer))
    return KE_FAILED;
  return acceptAnswer(answer);
}

// Turns a parsed answer into session state. A failed status and a restricted account both return
// early and leave the stored user, token and flag of an earlier login as they were. Only a full
// success replaces them, and onLoginParsed() then adds the values special to the login kind.
uint32_t KeSession::CommonLoginAction::acceptAnswer(const KeParserVal &answer)
{
  uint32_t result = ke_session::status_result(answer);
  if (result != KE_OK)
    return onLoginStatus(answer, result);
  std::string tags = answer.get("tags").toString();
  // Tested before anything is stored, so the token of a restricted account does not reach the
  // session. The tag matters only to kinds that set restrictedCheck.
  if (restrictedCheck && KeBasicUserInfo::splitTags(tags).count(RESTRICTED_TAG))
    return KE_PSN_RESTRICTED;

  // Collected outside the lock from a snapshot of sendMeta. With the option off, or when the value
  // is not a dictionary, the map stays empty, and storing it below also clears what an earlier
  // login left.
  std::map<std::string, std::string> meta;
  bool sendMeta;
  {
    KeMutexLock guard(&session->lock);
    sendMeta = session->sendMeta;
  }
  const KeParserVal &metaValue = answer.get("meta");
  if (sendMeta && metaValue.isDict())
    for (const auto &e : metaValue.entries())
      meta[e.first] = e.second.toString();
  int64_t lifetime = answer.get("token_exp").asInt64();
  {
    // All fields change within one locked block, so a reader holding the lock does not find one
    // user's name beside another user's token.
    KeMutexLock guard(&session->lock);
    session->loginName = answer.get("login").toString();
    session->nick = answer.get("nick").toString();
    session->nickOrig = answer.get("nickorig").toString();
    session->nickSfx = answer.get("nicksfx").toString();
    session->userId = answer.get("user_id").toString();
    session->token = answer.get("token").toString();
    session->tags = tags;
    session->jwt = answer.get("jwt").toString();
    session->lang = answer.get("lang").toString();
    session->country = answer.get("country").toString();
    session->tokenLifetime = lifetime;
    session->tokenExpiry = ke_session::expiry_after(lifetime);
    session->meta = std::move(meta);
    // Set in the same block as the values, so code that sees this bit under the lock also sees the
    // login data that belongs to it.
    session->flags |= 1;
  }
  // Called after the lock is released, because the overrides take the session lock themselves. It
  // runs before the result is returned, so the extra values are in place when the action finishes.
  onLoginParsed(answer);
  return KE_OK;
}

// Refines only the frozen status: an error text that contains the bruteforce phrase anywhere, in
// exactly this spelling, gives KE_FROZEN_REASON. Every other code passes through unchanged.
uint32_t KeSession::CommonLoginAction::onLoginStatus(const KeParserVal &answer, uint32_t result)
{
  if (result == KE_FROZEN && answer.get("error").toString().find(BRUTEFORCE_TEXT) != std::string::npos)
    return KE_FROZEN_REASON;
  return result;
}

// An answer without msg leaves the stored text alone; a message from an earlier attempt is not
// cleared here.
void KeSession::CommonLoginAction::takeLoginMessage(const KeParserVal &answer)
{
  if (!answer.has("msg"))
    return;
  std::string msg = answer.get("msg").toString();
  KeMutexLock guard(&session->lock);
  session->loginMsg = msg;
}

// -1 stands for an answer without the field. The casts keep the low 32 bits, so 4294967297 is
// stored as 1.
void KeSession::CommonLoginAction::takeFcm(const KeParserVal &answer)
{
  int32_t value = answer.has("fcm") ? int32_t(uint32_t(uint64_t(answer.get("fcm").asInt64()))) : -1;
  KeMutexLock guard(&session->lock);
  session->fcm = value;
}

// Returns a copy made under the lock, so the builder can use the address after the lock is gone.
// row must be an existing index of the session's endpoints.
std::string KeSession::CommonLoginAction::endpoint(int row)
{
  KeMutexLock guard(&session->lock);
  return session->endpoints[row];
}

// The machine id is sent in both cases; the field name alone carries the choice, client for
// remember and declient otherwise.
void KeSession::CommonLoginAction::addMachineFields(KeHttpFields &fields, bool remember)
{
  bool noJwt;
  {
    KeMutexLock guard(&session->lock);
    noJwt = session->appId == 0;
  }
  if (noJwt)
    fields["nojwt"] = "1";
  fields[remember ? "client" : "declient"] = ke_machine_id();
}

// A two-step status is not yet a login: only the ids and the flags for the offered methods are
// stored, for GetTwoStepCodeAction and the host, and the user and token stay untouched. Every
// other status takes the common path, which evaluates the status word again.
uint32_t KeSession::LoginAction::parseLoginAnswer(const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  if (!ke_session::parse_answer(body, answer))
    return KE_FAILED;
  if (ke_session::status_result(answer) != KE_TWO_STEP)
    return acceptAnswer(answer);
  std::string requestId = answer.get("requestId").toString();
  std::string userId = answer.get("userId").toString();
  bool qxPass = answer.get("hasQxPass").asBool();
  bool email = answer.get("hasTwoStepEmail").asBool();
  bool qvr = answer.get("hasQVR").asBool();
  KeMutexLock guard(&session->lock);
  session->twoStepRequestId = requestId;
  session->twoStepUserId = userId;
  session->hasQxPass = qxPass;
  session->hasTwoStepEmail = email;
  session->hasQVR = qvr;
  return KE_TWO_STEP;
}

// Takes the server's message for a refused login only, while the Harvelt and Pallmi logins take it
// for each failed status. The base is still called so that the frozen status gets refined.
uint32_t KeSession::LoginAction::onLoginStatus(const KeParserVal &answer, uint32_t result)
{
  if (result == KE_LOGIN_REFUSED)
    takeLoginMessage(answer);
  return CommonLoginAction::onLoginStatus(answer, result);
}

// acceptAnswer() calls this only for a status other than KE_OK, so a successful login does not
// touch the stored message.
uint32_t KeSession::HarveltLoginAction::onLoginStatus(const KeParserVal &answer, uint32_t result)
{
  takeLoginMessage(answer);
  return CommonLoginAction::onLoginStatus(answer, result);
}

uint32_t KeSession::PallmiLoginAction::onLoginStatus(const KeParserVal &answer, uint32_t result)
{
  takeLoginMessage(answer);
  return CommonLoginAction::onLoginStatus(answer, result);
}

// build() set the id aside. It becomes the session's partner account only after a successful
// login, so a failed attempt keeps the previous one.
void KeSession::PallmiLoginAction::onLoginParsed(const KeParserVal &)
{
  KeMutexLock guard(&session->lock);
  session->partnerAccountId = accountId;
}

// Stored in a second locked step, after the common login fields. The answer is read before the
// lock is taken, which keeps the locked part short.
void KeSession::PsnLoginAction::onLoginParsed(const KeParserVal &answer)
{
  bool plus = answer.get("psn_plus").asBool();
  KeMutexLock guard(&session->lock);
  session->psnPlus = plus;
}

void KeSession::XboxLoginAction::onLoginParsed(const KeParserVal &answer)
{
  bool pass = answer.get("game_pass").asBool();
  KeMutexLock guard(&session->lock);
  session->gamePass = pass;
}

void KeSession::NSwitchLoginAction::onLoginParsed(const KeParserVal &answer)
{
  // Narrowed like the value in takeFcm(): a number too large for 32 bits is cut to its low bits,
  // not rejected.
  int32_t error = int32_t(uint32_t(uint64_t(answer.get("eshop_error").asInt64())));
  std::string msg = answer.get("eshop_msg").toString();
  KeMutexLock guard(&session->lock);
  session->eshopError = error;
  session->eshopMsg = msg;
}

// ---------------------------------------------------------------------------------
// Builders

bool KeSession::LoginAction::build(const char *name, const char *password, bool remember, const char *game)
{
  begin();
  {
    // Drops the ids and flags of an earlier attempt before the request goes out, so that a later
    // code request cannot pick up the ids of another login.
    KeMutexLock guard(&session->lock);
    session->twoStepRequestId.clear();
    session->twoStepUserId.clear();
    session->hasQxPass = session->hasTwoStepEmail = session->hasQVR = false;
  }
  KeHttpFields fields;
  fields["login"] = text(name);
  fields["password"] = text(password);
  fields["v"] = "2";
  addMachineFields(fields, remember);
  addCommonFields(fields, game);
  // Row 0 is shared with the two-step login and, with a channel code added, the Harvelt login.
  return launchPostForm(endpoint(0), fields);
}

// Name and password are sent again beside the code; the stored request id is not part of this
// request. The null game makes addCommonFields() use the session's game name.
bool KeSession::TwoStepLoginAction::build(const char *name, const char *password, const char *code, bool remember)
{
  begin();
  KeHttpFields fields;
  fields["login"] = text(name);
  fields["password"] = text(password);
  fields["2step"] = text(code);
  addMachineFields(fields, remember);
  addCommonFields(fields, nullptr);
  return launchPostForm(endpoint(0), fields);
}

bool KeSession::PsnLoginAction::build(const char *code, const char *game, int32_t issuer, const char *lang)
{
  begin();
  KeHttpFields fields;
  fields["code"] = text(code);
  fields["issuer"] = decimal(issuer);
  fields["lang"] = text(lang);
  addCommonFields(fields, game);
  // The limits are copied under the lock and passed along with this one request, so the
  // process-wide timeouts are not changed for other users of the HTTP layer.
  uint32_t connect, total;
  {
    KeMutexLock guard(&session->lock);
    connect = uint32_t(session->requestConnectTimeout);
    total = uint32_t(session->requestTotalTimeout);
  }
  return launchPostFormWithTimeouts(endpoint(16), fields, connect, total);
}

bool KeSession::SteamLoginAction::build(bool useSessionToken, const uint8_t *ticket, uint32_t length, int32_t appId,
                                        const char *nick, const char *lang, bool known)
{
  begin();
  KeHttp::Parts parts;
  std::string token;
  if (useSessionToken)
  {
    KeMutexLock guard(&session->lock);
    token = session->token;
  }
  // This part is present in either case; without useSessionToken it is simply empty.
  parts["token"] = part(token);
  KeHttp::MultipartPart code;
  // The ticket is raw bytes that may contain zeros, which is why this login uses multipart and an
  // explicit length. ticket must point to at least length readable bytes.
  code.data.assign(ticket, ticket + length);
  parts["code"] = code;
  parts["app_id"] = part(decimal(appId));
  parts["lang"] = part(text(lang));
  parts["nick"] = part(text(nick));
  if (known)
    parts["known"] = part("1");
  addCommonParts(parts, nullptr);
  return launchPostMultipart(endpoint(23), parts);
}

bool KeSession::TzkLoginAction::build(const char *tzkId, const char *tzkToken, const char *appId, const char *game)
{
  begin();
  KeHttpFields fields;
  fields["tzk_id"] = text(tzkId);
  fields["tzk_token"] = text(tzkToken);
  fields["app_id"] = text(appId);
  addCommonFields(fields, game);
  return launchPostForm(endpoint(27), fields);
}

// Both credentials travel as headers and the form holds just the common fields. The token is used
// as passed in, without the Bearer prefix that the NSwitch and external logins put in front.
bool KeSession::XboxLoginAction::build(const char *token, const char *signature)
{
  begin();
  KeHttpFields fields;
  KeHttpHeaders headers;
  headers["Authorization"] = text(token);
  headers["Signature"] = text(signature);
  addCommonFields(fields, nullptr);
  return launchPostFormWithHeaders(endpoint(31), fields, headers);
}

bool KeSession::NSwitchLoginAction::build(const char *token, const char *nick, const char *game)
{
  begin();
  KeHttpFields fields;
  fields["nick"] = text(nick);
  // The language is fixed here and not passed in by the caller as for the PSN and Steam logins.
  fields["lang"] = SWITCH_LANGUAGE;
  // headers is not a local of this method, unlike in XboxLoginAction::build(), so its content
  // remains after the call returns.
  headers["Authorization"] = "Bearer " + text(token);
  addCommonFields(fields, game);
  return launchPostFormWithHeaders(endpoint(35), fields, headers);
}

bool KeSession::EpicLoginAction::build(const char *token, const char *game)
{
  begin();
  KeHttpFields fields;
  fields["epic_token"] = text(token);
  addCommonFields(fields, game);
  return launchPostForm(endpoint(37), fields);
}

bool KeSession::AppleLoginAction::build(const char *identityToken)
{
  begin();
  KeHttpFields fields;
  fields["id_token"] = text(identityToken);
  addCommonFields(fields, nullptr);
  return launchPostForm(endpoint(43), fields);
}

bool KeSession::GooglePlayLoginAction::build(const char *code, const char *firebaseId)
{
  begin();
  KeHttpFields fields;
  fields["code"] = text(code);
  // Left out completely when there is no id, whereas fields filled through text() are sent empty.
  if (firebaseId && *firebaseId)
    fields["firebase_id"] = firebaseId;
  addCommonFields(fields, nullptr);
  return launchPostForm(endpoint(45), fields);
}

bool KeSession::FacebookLoginAction::build(const char *token, bool limited)
{
  begin();
  KeHttpFields fields;
  fields["fb_token"] = text(token);
  if (limited)
    fields["limited"] = "1";
  addCommonFields(fields, nullptr);
  return launchPostForm(endpoint(50), fields);
}

// The signature is the SHA-1 of the session's prefix directly followed by the id: a prefix p and
// an id abc hash the text pabc. The signed id must be the same text as the one sent, so both go
// through text().
bool KeSession::FirebaseLoginAction::build(const char *firebaseId, bool known)
{
  begin();
  std::string prefix;
  {
    KeMutexLock guard(&session->lock);
    prefix = session->firebaseSignPrefix;
  }
  KeHttpFields fields;
  fields["firebase_id"] = text(firebaseId);
  fields["sign"] = sha1Hex(prefix + text(firebaseId));
  if (known)
    fields["known"] = "1";
  addCommonFields(fields, nullptr);
  return launchPostForm(endpoint(47), fields);
}

// The device id itself is not sent. guest_id is its SHA-1 in hex, so the same device id gives the
// same guest on each call, and the signature covers the prefix followed by that hex text, not the
// device id.
bool KeSession::GuestLoginAction::build(const char *deviceId, const char *nick, bool known)
{
  begin();
  std::string prefix;
  {
    KeMutexLock guard(&session->lock);
    prefix = session->guestSignPrefix;
  }
  std::string guestId = sha1Hex(text(deviceId));
  KeHttpFields fields;
  fields["guest_id"] = guestId;
  if (nick && *nick)
    fields["nick"] = nick;
  fields["sign"] = sha1Hex(prefix + guestId);
  if (known)
    fields["known"] = "1";
  addCommonFields(fields, nullptr);
  return launchPostForm(endpoint(48), fields);
}

bool KeSession::SamsungLoginAction::build(const char *token)
{
  begin();
  KeHttpFields fields;
  fields["samsung_token"] = text(token);
  addCommonFields(fields, nullptr);
  return launchPostForm(endpoint(52), fields);
}

bool KeSession::ExternalLoginAction::build(const char *bearer)
{
  begin();
  KeHttpFields fields;
  headers["Authorization"] = "Bearer " + text(bearer);
  addCommonFields(fields, nullptr);
  return launchPostFormWithHeaders(endpoint(54), fields, headers);
}

bool KeSession::HuaweiLoginAction::build(const char *token)
{
  begin();
  KeHttpFields fields;
  fields["hw_token"] = text(token);
  addCommonFields(fields, nullptr);
  return launchPostForm(endpoint(55), fields);
}

// The token is the only field: game, app id, distribution tag and meta are not sent, unlike in the
// builders above. The two stoken logins below also do without the common fields.
bool KeSession::TokenLoginAction::build(const char *token)
{
  begin();
  KeHttpFields fields;
  fields["token"] = text(token);
  return launchPostForm(endpoint(13), fields);
}

bool KeSession::StokenLoginAction::build(const char *stoken)
{
  begin();
  KeHttpFields fields;
  fields["stoken"] = text(stoken);
  return launchPostForm(endpoint(18), fields);
}

// The request differs from that of StokenLoginAction only in the endpoint row and the format
// field.
bool KeSession::SsoStokenLoginAction::build(const char *stoken)
{
  begin();
  KeHttpFields fields;
  fields["stoken"] = text(stoken);
  fields["format"] = "auth";
  return launchPostForm(endpoint(30), fields);
}

bool KeSession::HarveltLoginAction::build(const char *partnerToken)
{
  begin();
  std::string channel;
  {
    // Copied in a block of its own, because endpoint() and addCommonFields() below each take the
    // session lock again.
    KeMutexLock guard(&session->lock);
    channel = session->channelCode;
  }
  KeHttpFields fields;
  fields["hv_token"] = text(partnerToken);
  addCommonFields(fields, nullptr);
  return launchPostForm(ke_session::harvelt_login_url(endpoint(0), channel), fields);
}

bool KeSession::PallmiLoginAction::build(uint64_t id, const char *ticket, const char *nick)
{
  begin();
  // Must be set before the launch: the answer can arrive at any time after it, and onLoginParsed()
  // then reads the id.
  accountId = id;
  char idText[24];
  snprintf(idText, sizeof idText, "%llu", (unsigned long long)id);
  KeHttpFields fields;
  fields["ticket"] = text(ticket);
  fields["pallmi_id"] = idText;
  if (nick && *nick)
    fields["nick"] = nick;
  addCommonFields(fields, nullptr);
  return launchPostForm(endpoint(46), fields);
}

// Reads the game name and the address in one locked block and does not call addCommonFields(), so
// app id, distribution tag and meta are not part of a link request.
bool KeSession::XboxLinkAction::build(const char *name, const char *token, const char *signature)
{
  begin();
  KeHttpFields fields;
  std::string url;
  {
    KeMutexLock guard(&session->lock);
    fields["game"] = session->gameName;
    url = session->endpoints[32];
  }
  fields["login"] = text(name);
  KeHttpHeaders headers;
  headers["Authorization"] = text(token);
  headers["Signature"] = text(signature);
  return launchPostFormWithHeaders(url, fields, headers);
}

// ---------------------------------------------------------------------------------
// Two-step code and user information

bool KeSession::GetTwoStepCodeAction::build()
{
  // Without a pending two-step login there is nothing to ask for. No request runs, so onFinished()
  // will not come and done has to be set here to release a waiter.
  if (!session->isTwoStepPending())
  {
    done.set();
    return false;
  }
  begin();
  KeHttpFields fields;
  std::string url;
  {
    KeMutexLock guard(&session->lock);
    // These are the ids that LoginAction::parseLoginAnswer() stored from the two-step answer.
    fields["requestId"] = session->twoStepRequestId;
    fields["userId"] = session->twoStepUserId;
    url = session->endpoints[29];
  }
  // Calls the manager directly, because none of the start methods takes a low-speed limit.
  // launched() still does the handle bookkeeping, so cancel() works as for other requests.
  return launched(KeHttpManager::instance().getWithLowSpeedTimeAsync(url, fields, TWO_STEP_WAIT_SECONDS,
                                                                     TWO_STEP_WAIT_SECONDS, TWO_STEP_WAIT_SECONDS, this));
}

void KeSession::GetTwoStepCodeAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  // The Message field decides the outcome: a body that does not parse or lacks the field fails,
  // and the status word is not looked at.
  if (!ke_session::parse_answer(body, answer) || !answer.has("Message"))
  {
    finish(KE_FAILED, nullptr);
    return;
  }
  // The string is handed over together with its drop function, so this method must not use it
  // afterwards.
  finish(KE_OK, new KeSessionString(answer.get("Message").toString()), ke_drop_session_string);
}

// Answers from the session's stored login data without any request, so the action is complete
// before build() returns.
bool KeSession::BasicUserinfoAction::build()
{
  begin();
  KeBasicUserInfo *info;
  {
    KeMutexLock guard(&session->lock);
    // Built under the lock so that all values come from the same login; finish() is called only
    // after the lock is released.
    info = new KeBasicUserInfo(session->userId, session->loginName, session->nick, session->nickOrig,
                               session->nickSfx, session->token, session->tags, session->meta);
  }
  finish(KE_OK, info, ke_drop_user_info);
  // No request means no onFinished(), so done is set by hand, after finish(), so that a waiter
  // finds the result in place.
  done.set();
  return true;
}
