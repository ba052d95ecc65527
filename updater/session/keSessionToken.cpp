// Token renewal, short tokens, identity tokens, logged-in and single-sign-on addresses,
// the signed partner address, the web-login session id and the item page.
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include "updater/core/keJson.h"
#include "updater/core/keLog.h"
#include "updater/core/keText.h"
#include "updater/core/keUrl.h"
#include "updater/session/keSessionRequests.h"
#include "updater/session/keSessionResult.h"
#include "updater/session/keSessionSettings.h"

namespace
{
// Renews the session's tokens, fetches short ones and composes addresses that carry them. Renewals
// store the new token or JWT in the session under its lock, while the other requests hand their
// text to the caller. The address actions keep their arguments in build(), request a short token
// and put the address together in onSuccess(). The signed partner address needs no request and
// finishes within build(). The item page can run two requests in a row and ends when its stage is
// Done and no request is left running.
const char *const NO_BROWSER = "Open URL in browser not implemented on this platform";
const char *const TOKEN_LOGIN_PATH = "/kestrun/token_login.php?stoken=";
const char *const CHANNEL_KEY = "channelCode=";
// The length of "channelCode=": a shorter text cannot contain the key.
const size_t MIN_CHANNEL_QUERY = 12;
const char *const PARTNER_CHANNEL = "pml";
const char *const DEFAULT_CHANNEL = "963";

std::string text(const char *t) { return t ? std::string(t) : std::string(); }

std::string sessionToken(KeSession *s)
{
  KeMutexLock guard(&s->lock);
  return s->token;
}

std::string row(KeSession *s, int index)
{
  KeMutexLock guard(&s->lock);
  return s->endpoints[index];
}

// MD5 as 32 lower-case hexadecimal characters; empty when the digest cannot be made.
std::string md5Hex(const std::string &data)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr))
    return {};
  return ke_to_hex(digest, size);
}

// A short token from an answer: 0 with the text, 0xFFFF when it is empty, the status
// result otherwise.
void finishWithToken(KeSession::AsyncAction *a, const std::vector<uint8_t> &body, const char *key)
{
  KeParserVal answer;
  if (!ke_session::parse_answer(body, answer))
  {
    a->finish(KE_FAILED, nullptr);
    return;
  }
  uint32_t result = ke_session::status_result(answer);
  if (result != KE_OK)
  {
    a->finish(result, nullptr);
    return;
  }
  std::string value = answer.get(key).toString();
  if (value.empty())
    a->finish(KE_FAILED, nullptr);
  else
    a->finish(KE_OK, new KeSessionString(value), ke_drop_session_string);
}

// The short token of an OK answer, or the result to finish with (0xFFFF when empty).
uint32_t shortToken(const std::vector<uint8_t> &body, const char *key, std::string &value)
{
  KeParserVal answer;
  if (!ke_session::parse_answer(body, answer))
    return KE_FAILED;
  uint32_t result = ke_session::status_result(answer);
  if (result != KE_OK)
    return result;
  value = answer.get(key).toString();
  return value.empty() ? KE_FAILED : KE_OK;
}
} // namespace

// ---------------------------------------------------------------------------------
// The signed partner address

std::string ke_session::harvelt_logged_url(const std::string &url, const std::string &loginName,
                                           uint64_t partnerAccountId, const std::string &channelCode,
                                           const std::string &signingKey, int64_t now)
{
  // The channel is the URL's own if it has one, else the session's code, else a default that
  // depends on the partner account. With a partner id, the session code "abc" and
  // "/p?channelCode=x&a=1" the channel is x; without the URL's value it is abc, and without both
  // it is pml.
  std::string channel = partnerAccountId ? PARTNER_CHANNEL : DEFAULT_CHANNEL;
  bool ownChannel = false;
  std::string pathAndQuery = ke_url_path(url);
  size_t at = pathAndQuery.find(CHANNEL_KEY);
  if (pathAndQuery.size() >= MIN_CHANNEL_QUERY && at != std::string::npos)
  {
    // The value ends at the next "&" or at the end of the text: "channelCode=x1&b=2" gives x1. An
    // empty value counts as absent.
    size_t start = at + strlen(CHANNEL_KEY);
    size_t end = pathAndQuery.find('&', start);
    std::string value = pathAndQuery.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!value.empty())
    {
      channel = value;
      ownChannel = true;
    }
  }
  if (!ownChannel && !channelCode.empty())
    channel = channelCode;
  // A partner account is named by its decimal id instead of the login name; its 20 digits at most
  // fit the buffer.
  std::string account = loginName;
  if (partnerAccountId)
  {
    char id[24];
    snprintf(id, sizeof id, "%llu", (unsigned long long)partnerAccountId);
    account = id;
  }
  // One text serves both the signature and the address, so the two agree. For account bob, channel
  // 963, time 100 and key k the signed text is "accountIdbobchannelCode963timestamp100k".
  char stamp[24];
  snprintf(stamp, sizeof stamp, "%lld", (long long)now);
  // The partner checks the signature over the plain values; the address carries them
  // percent-encoded, so a login name with "&" or "=" stays one value.
  std::string sign = md5Hex("accountId" + account + "channelCode" + channel + "timestamp" + stamp + signingKey);
  std::string query = "accountId=" + ke_url_encode(account);
  // A channel the URL already carries is signed but not added a second time.
  if (!ownChannel)
    query += "&channelCode=" + ke_url_encode(channel);
  query += std::string("&timestamp=") + stamp + "&sign=" + sign;
  std::string address = url;
  ke_url_add_query(address, query);
  return address;
}

// Composes the address from values copied in one lock scope, so name, channel and partner account
// belong together. No request runs, so it finishes and sets `done` itself and returns true.
bool KeSession::HarveltLoggedUrlAction::build(const char *url)
{
  begin();
  std::string login, channel;
  uint64_t partner;
  {
    KeMutexLock guard(&session->lock);
    login = session->loginName;
    channel = session->channelCode;
    partner = session->partnerAccountId;
  }
  const std::string &key = ke_session_settings().partnerSigningKey;
  if (key.empty())
    ke_log("The partner signing key is not set; the partner address carries an unkeyed signature");
  std::string address =
    ke_session::harvelt_logged_url(text(url), login, partner, channel, key, ke_session::wall_seconds());
  finish(KE_OK, new KeSessionString(address), ke_drop_session_string);
  done.set();
  return true;
}

// ---------------------------------------------------------------------------------
// Renewals

bool KeSession::RenewTokenAction::build(const std::string &token)
{
  begin();
  KeHttpFields fields;
  fields["token"] = token;
  return launchPostForm(row(session, 13), fields);
}

// An unreadable answer or a failure status leaves the session as it was. finish() runs after both
// guards have ended, so the completion does not meet a held session lock.
void KeSession::RenewTokenAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  if (!ke_session::parse_answer(body, answer))
  {
    finish(KE_FAILED, nullptr);
    return;
  }
  uint32_t result = ke_session::status_result(answer);
  if (result == KE_OK)
  {
    std::string token = answer.get("token").toString();
    int64_t lifetime = answer.get("token_exp").asInt64();
    std::string tags = answer.get("tags").toString();
    {
      // Token, lifetime and expiry change together, so no reader under the lock sees a new token
      // with the old expiry.
      KeMutexLock guard(&session->lock);
      session->token = token;
      session->tokenLifetime = lifetime;
      session->tokenExpiry = ke_session::expiry_after(lifetime);
    }
    KeMutexLock guard(&session->lock);
    session->tags = tags;
  }
  finish(result, nullptr);
}

std::vector<uint8_t> KeSession::RenewJwtAction::body(const std::string &jwt)
{
  // Written by the JSON writer so that a quote or backslash in the token cannot end
  // the string early; a real JWT (base64url and dots) comes out byte for byte.
  KeParserVal root;
  root.member("jwt").setString(jwt);
  std::string json;
  KeJson::write(json, root);
  return std::vector<uint8_t>(json.begin(), json.end());
}

bool KeSession::RenewJwtAction::build(const std::string &jwt)
{
  begin();
  return launchPostBody(row(session, 42), body(jwt));
}

// Replaces the JWT alone; the account token and its expiry are left as they are.
void KeSession::RenewJwtAction::onSuccess(const std::string &, const std::vector<uint8_t> &answerBody)
{
  KeParserVal answer;
  if (!ke_session::parse_answer(answerBody, answer))
  {
    finish(KE_FAILED, nullptr);
    return;
  }
  uint32_t result = ke_session::status_result(answer);
  if (result == KE_OK)
  {
    std::string jwt = answer.get("jwt").toString();
    KeMutexLock guard(&session->lock);
    session->jwt = jwt;
  }
  finish(result, nullptr);
}

// ---------------------------------------------------------------------------------
// Short and identity tokens

bool KeSession::GetStokenAction::build()
{
  begin();
  KeHttpFields fields;
  std::string url;
  {
    // Token, JWT and address come from one lock scope, so a renewal in between cannot mix old and
    // new. The JWT field is left out when the session has none.
    KeMutexLock guard(&session->lock);
    fields["token"] = session->token;
    if (!session->jwt.empty())
      fields["jwt"] = session->jwt;
    url = session->endpoints[17];
  }
  return launchPostForm(url, fields);
}

void KeSession::GetStokenAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  finishWithToken(this, body, "stoken");
}

bool KeSession::SsoGetShortTokenAction::build()
{
  begin();
  KeHttpFields fields;
  fields["token"] = sessionToken(session);
  return launchPostForm(row(session, 33), fields);
}

void KeSession::SsoGetShortTokenAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  finishWithToken(this, body, "short_token");
}

bool KeSession::GetOpenIdJwtAction::build()
{
  begin();
  KeHttpHeaders headers;
  std::string url;
  {
    KeMutexLock guard(&session->lock);
    headers["Authorization"] = "Bearer " + session->jwt;
    url = session->endpoints[53];
  }
  return launchPostFormWithHeaders(url, KeHttpFields(), headers);
}

void KeSession::GetOpenIdJwtAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  // Only the token counts: an answer with a failure status but a token still gives it.
  KeParserVal answer;
  std::string token;
  if (ke_session::parse_answer(body, answer))
    token = answer.get("id_token").toString();
  // The token is also empty when the answer could not be read, so one test covers both failures.
  if (token.empty())
    finish(KE_FAILED, nullptr);
  else
    finish(KE_OK, new KeSessionString(token), ke_drop_session_string);
}

// ---------------------------------------------------------------------------------
// Addresses

std::string KeSession::LoggedUrlAction::address(const std::string &shopHost, const std::string &host,
                                                const std::string &returnUrl, const std::string &shortToken)
{
  // An explicit host wins, then the host of a return address with a scheme, then the shop host.
  // With shop.test as the shop and no explicit host, a full return address on a.test moves the
  // login page to a.test, while the return address "/x" keeps shop.test.
  std::string base = "https://" + shopHost;
  if (!host.empty())
    ke_url_set_host(base, host);
  else if (!ke_url_scheme(returnUrl).empty())
    ke_url_set_host(base, ke_url_host(returnUrl));
  // Encoding keeps a "&" or "=" inside the return address from being read as another parameter of
  // the login page.
  ke_url_append(base, TOKEN_LOGIN_PATH + ke_url_encode(shortToken) + "&ret=" + ke_url_encode(returnUrl));
  return base;
}

// Keeps copies of both arguments, since the address is composed when the answer arrives and the
// caller's strings may be gone by then.
bool KeSession::LoggedUrlAction::build(const char *ret, const char *hostName)
{
  begin();
  returnUrl = text(ret);
  host = text(hostName);
  KeHttpFields fields;
  fields["token"] = sessionToken(session);
  return launchPostForm(row(session, 17), fields);
}

void KeSession::LoggedUrlAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  std::string token;
  uint32_t result = shortToken(body, "stoken", token);
  if (result != KE_OK)
  {
    finish(result, nullptr);
    return;
  }
  std::string url = address(ke_session_settings().shopHost, host, returnUrl, token);
  finish(KE_OK, new KeSessionString(url), ke_drop_session_string);
}

// The portal address must have no query of its own, because "?" is added in any case. The service
// goes out when it is named and not "any": with "forum" the query holds short_token, service and
// return_url, with "any" just the first and last.
std::string KeSession::SsoLoggedUrlAction::address(const std::string &portalUrl, const std::string &serviceName,
                                                   const std::string &returnUrl, const std::string &shortToken)
{
  std::string url = portalUrl + "?short_token=" + ke_url_encode(shortToken);
  if (!serviceName.empty() && serviceName != "any")
    url += "&service=" + ke_url_encode(serviceName);
  url += "&return_url=" + ke_url_encode(returnUrl);
  return url;
}

bool KeSession::SsoLoggedUrlAction::build(const char *ret, const char *spareText, const char *serviceName)
{
  begin();
  returnUrl = text(ret);
  spare = text(spareText);
  service = text(serviceName);
  KeHttpFields fields;
  std::string url;
  {
    // The portal is copied along with the request's address, so onSuccess() needs no lock and both
    // come from the same endpoints.
    KeMutexLock guard(&session->lock);
    fields["token"] = session->token;
    url = session->endpoints[33];
    portal = session->endpoints[34];
  }
  return launchPostForm(url, fields);
}

void KeSession::SsoLoggedUrlAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  std::string token;
  uint32_t result = shortToken(body, "short_token", token);
  if (result != KE_OK)
  {
    finish(result, nullptr);
    return;
  }
  finish(KE_OK, new KeSessionString(address(portal, service, returnUrl, token)), ke_drop_session_string);
}

// ---------------------------------------------------------------------------------
// Web login session id

bool KeSession::WebLoginSessionIdAction::build()
{
  begin();
  KeHttpFields fields;
  {
    KeMutexLock guard(&session->lock);
    // Moved in as a std::string: gcc 12 at -O3 misreads the inlined assign of a one-byte literal as an overlapping copy.
    if (session->appId == 0)
      fields["nojwt"] = std::string("1");
  }
  addCommonFields(fields, nullptr);
  return launchPostForm(row(session, 38), fields);
}

void KeSession::WebLoginSessionIdAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  if (!ke_session::parse_answer(body, answer))
  {
    finish(KE_FAILED, nullptr);
    return;
  }
  uint32_t result = ke_session::status_result(answer);
  std::string id = result == KE_OK ? answer.get("gsid").toString() : std::string();
  // The id is empty for two reasons: a failure status, which is passed on, or an OK answer without
  // "gsid", which finishes as KE_OK with no data.
  if (id.empty())
    finish(result, nullptr);
  else
    finish(KE_OK, new KeSessionString(id), ke_drop_session_string);
}

// ---------------------------------------------------------------------------------
// Item page: the item's address, then a short token to open it with

bool KeSession::OpenItemPageAction::build(const char *item)
{
  begin();
  stage = Stage::Item;
  itemId = text(item);
  // Kept for the second request, which is sent only if the session had a token at this point.
  token = sessionToken(session);
  KeHttpFields fields;
  fields["guid"] = itemId;
  if (!token.empty())
    fields["token"] = token;
  std::string url = row(session, 8);
  // Kept under the handle mutex: the first answer may start the second request, whose
  // handle must not be overwritten by this one's.
  KeMutexLock guard(&handleMutex);
  KeHttp::HttpReqAsync *first = startPostForm(url, fields);
  if (!first)
  {
    done.set();
    return false;
  }
  running = 1;
  request = first;
  return true;
}

// Sets the stage before finish(), so the request's onFinished() knows that no further one follows.
void KeSession::OpenItemPageAction::end(uint32_t result)
{
  {
    KeMutexLock guard(&handleMutex);
    stage = Stage::Done;
  }
  finish(result, nullptr);
}

// Handles both answers and tells them apart by the stage. The first must give the item's address;
// if there is a token, it then starts the request for the short token. The second ends in KE_OK
// even when it is unreadable or carries a failure status, with KE_PSN_RESTRICTED as the one
// exception.
void KeSession::OpenItemPageAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  KeParserVal answer;
  bool parsed = ke_session::parse_answer(body, answer);
  if (stage == Stage::Stoken)
  {
    if (parsed && ke_session::status_result(answer) == KE_PSN_RESTRICTED)
    {
      end(KE_PSN_RESTRICTED);
      return;
    }
    if (parsed && ke_session::status_result(answer) == KE_OK)
      shortToken = answer.get("stoken").toString();
    ke_log("%s", NO_BROWSER);
    end(KE_OK);
    return;
  }
  if (!parsed)
  {
    end(KE_FAILED);
    return;
  }
  uint32_t result = ke_session::status_result(answer);
  if (result != KE_OK)
  {
    end(result);
    return;
  }
  itemUrl = answer.get("items").get(itemId).get("url").toString();
  if (itemUrl.empty())
  {
    end(KE_FAILED);
    return;
  }
  // Without a token there is nothing to exchange, so the action ends after one request.
  if (token.empty())
  {
    ke_log("%s", NO_BROWSER);
    end(KE_OK);
    return;
  }
  KeHttpFields fields;
  fields["token"] = token;
  std::string url = row(session, 17);
  // Started and stored under the handle mutex, so that the second request cannot end
  // (and the first one's finish be taken for the last) before its handle is kept.
  {
    KeMutexLock guard(&handleMutex);
    stage = Stage::Stoken;
    KeHttp::HttpReqAsync *second = KeHttpManager::instance().postFormAsync(url, fields, this);
    if (second)
    {
      // Becomes 2 while the first request has yet to finish: that one's onFinished() lowers it to
      // 1 and returns, and the second's lowers it to 0 and ends the action.
      running++;
      request = second;
      return;
    }
  }
  // Finished outside the handle mutex: the client's callback may call into the session.
  end(KE_FAILED);
}

// A transport error of the second request does not fail the action, as the item's address is known
// by then. An error of the first marks the stage Done and goes to the base class.
void KeSession::OpenItemPageAction::onError(const std::string &url, int32_t code)
{
  if (stage == Stage::Stoken)
  {
    ke_log("%s", NO_BROWSER);
    end(KE_OK);
    return;
  }
  {
    KeMutexLock guard(&handleMutex);
    stage = Stage::Done;
  }
  AsyncHttpAction::onError(url, code);
}

// Counts one request down and releases the waiter when the stage is Done and none is left. `done`
// is set after the guard ends, so a woken waiter finds the mutex free.
void KeSession::OpenItemPageAction::onFinished(const std::string &)
{
  {
    KeMutexLock guard(&handleMutex);
    running--;
    if (stage != Stage::Done || running > 0)
      return;
    request = nullptr;
    requestFinished = true;
  }
  done.set();
}
