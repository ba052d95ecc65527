/*
 * Holds the session's own state and the work around it: building the endpoint URLs, changing them
 * through numbered options, handing out copies of the login fields and shutting down. The
 * constructor fills the endpoints from a table of host class and path and notes in bit masks which
 * rows share a host; string options later replace single rows or swap the host of a whole group.
 * Running requests live in the action slots, and release cancels them and waits for them before
 * the object is deleted. The accessors and the int and string options take the session lock.
 */
#include "updater/session/keSession.h"

#include <string.h>

#include "updater/core/keBencode.h"
#include "updater/core/keClock.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/keMachineId.h"
#include "updater/core/kePath.h"
#include "updater/core/keUrl.h"
#include "updater/session/keSessionAction.h"
#include "updater/session/keSessionHttp.h"
#include "updater/session/keSessionResult.h"
#include "updater/session/keSessionSettings.h"

namespace
{
// None is the answer for a row without a built-in URL; the other four pick one host each from the
// settings.
enum class HostClass : uint8_t
{
  None,
  Auth,
  Sso,
  Api,
  Version,
};

struct Row
{
  HostClass host;
  const char *path;
};

// The built-in URL of each endpoint row: host class and path.
const Row &row(int index)
{
  static const Row none{HostClass::None, ""};
  // Sparse and searched by number, not by position. Rows 24, 25 and 46 are absent, so their URLs
  // stay empty until a string option sets them. Row 40 has an empty path, which makes its URL just
  // the scheme and the SSO host.
  static const struct
  {
    int index;
    Row row;
  } table[] = {
    {0, {HostClass::Auth, "/login.php"}},
    {4, {HostClass::Version, "/keitem/get_kep.php"}},
    {6, {HostClass::Api, "/item_purchase.php"}},
    {8, {HostClass::Api, "/item_info.php"}},
    {13, {HostClass::Auth, "/login_token.php"}},
    {16, {HostClass::Auth, "/login_psn.php"}},
    {17, {HostClass::Api, "/user_stoken.php"}},
    {18, {HostClass::Api, "/login_stoken.php"}},
    {20, {HostClass::Auth, "/tag.php"}},
    {22, {HostClass::Version, "/keitem/get_version.php"}},
    {23, {HostClass::Auth, "/login_steam.php"}},
    {26, {HostClass::Auth, "/steam_link.php"}},
    {27, {HostClass::Auth, "/login_tzk.php"}},
    {28, {HostClass::Version, "/keitem/get_version_kep.php"}},
    {29, {HostClass::Auth, "/api/auth/requestTwoStep"}},
    {30, {HostClass::Sso, "/sso/LoginByStoken"}},
    {31, {HostClass::Auth, "/login_live.php"}},
    {32, {HostClass::Auth, "/live_link.php"}},
    {33, {HostClass::Sso, "/en/sso/getShortToken"}},
    {34, {HostClass::Sso, "/sso/loginByShortToken"}},
    {35, {HostClass::Auth, "/login_nintendo.php"}},
    {37, {HostClass::Auth, "/login_epic.php"}},
    {38, {HostClass::Sso, "/proxy/api/gameSession/getGsid"}},
    {39, {HostClass::Sso, "/proxy/api/gameSession/getGsidResult"}},
    {40, {HostClass::Sso, ""}},
    {42, {HostClass::Sso, "/api/permissions/refreshJwt"}},
    {43, {HostClass::Auth, "/login_apple.php"}},
    {45, {HostClass::Auth, "/login_googleplay.php"}},
    {47, {HostClass::Auth, "/login_firebase.php"}},
    {48, {HostClass::Auth, "/login_guest.php"}},
    {49, {HostClass::Api, "/google_purchase.php"}},
    {50, {HostClass::Auth, "/login_facebook.php"}},
    {51, {HostClass::Api, "/apple_purchase.php"}},
    {52, {HostClass::Auth, "/login_samsung.php"}},
    {53, {HostClass::Sso, "/proxy/oauth/exchange"}},
    {54, {HostClass::Auth, "/login_external.php"}},
    {55, {HostClass::Auth, "/login_huawei.php"}},
    {56, {HostClass::Api, "/huawei_purchase.php"}},
  };
  for (const auto &e : table)
    if (e.index == index)
      return e.row;
  return none;
}

const std::string &hostOf(HostClass c)
{
  static const std::string empty;
  const KeSessionSettings &s = ke_session_settings();
  switch (c)
  {
  case HostClass::Auth:
    return s.authHost;
  case HostClass::Sso:
    return s.ssoHost;
  case HostClass::Api:
    return s.apiHost;
  case HostClass::Version:
    return s.versionHost;
  default:
    return empty;
  }
}

// String options that replace one endpoint row.
struct RowOption
{
  uint32_t id;
  int row;
  const char *message;
};
// Maps an option to a row; the two numbers are unrelated (option 7 sets row 13). Each message
// holds exactly one %s, which setStringOption fills with the resulting URL, so a new entry needs
// the same shape.
const RowOption rowOptions[] = {
  {6, 0, "Overrided login URL: %s"},
  {7, 13, "Overrided token login URL: %s"},
  {8, 16, "Overrided PSN login URL: %s"},
  {9, 22, "Overrided game version URL: %s"},
  {10, 4, "Overrided .kep download URL: %s"},
  {11, 17, "Overrided short token URL: %s"},
  {12, 18, "Overrided short token login URL: %s"},
  {13, 20, "Overrided tag user URL: %s"},
  {22, 23, "Overrided Steam login URL: %s"},
  {23, 26, "Overrided Steam link URL: %s"},
  {24, 24, "Overrided Quorvix purchase gold URL: %s"},
  {25, 25, "Overrided Quorvix payment conf URL: %s"},
  {26, 27, "Overrided TZK login URL: %s"},
  {27, 28, "Overrided .kep version check URL: %s"},
  {28, 29, "Overrided two step code URL: %s"},
  {29, 30, "Overrided SSO short token login URL: %s"},
  {33, 46, "Overrided Pallmi login URL: %s"},
  {39, 54, "Overrided external login URL: %s"},
  {43, 55, "Overrided huawei login URL: %s"},
};

// Building a std::string from a null pointer is undefined, so null becomes the empty text here.
std::string text(const char *t) { return t ? std::string(t) : std::string(); }
bool missing(const char *t) { return !t || !*t; }
} // namespace

// ---------------------------------------------------------------------------------
// Kinds, endpoints, creation and release

const KeSession::Kind &KeSession::kind(int slot)
{
  using F = Fallback;
  // Answer for a slot outside the table; its request id 0 reads the same as an unused slot.
  static const Kind none{0, false, F::None};
  // Indexed by slot, so the order of entries matters: slot 3 is request 8, slot 56 is request 58.
  // Slots 14, 34 and 40 are placeholders that keep the later ones in place. Request 22 stands in
  // two slots, 17 with the login requirement and 18 without it.
  static const Kind table[kSlotCount] = {
    {1, false, F::Auth},      {2, true, F::None},       {3, true, F::None},       {8, false, F::Version},
    {9, false, F::Version},   {10, false, F::None},     {11, true, F::Purchase},  {12, true, F::Auth},
    {13, false, F::Purchase}, {14, false, F::None},     {15, true, F::None},      {16, true, F::None},
    {17, false, F::None},     {18, false, F::Auth},     {0, false, F::None},      {20, true, F::None},
    {21, false, F::Auth},     {22, true, F::None},      {22, false, F::None},     {23, false, F::Auth},
    {24, true, F::Auth},      {25, false, F::None},     {26, false, F::Version},  {27, false, F::Auth},
    {28, true, F::Auth},      {29, false, F::None},     {30, true, F::Auth},      {31, false, F::Auth},
    {32, false, F::Version},  {33, false, F::None},     {34, false, F::None},     {35, false, F::None},
    {36, false, F::None},     {37, true, F::None},      {0, false, F::None},      {38, false, F::Auth},
    {39, true, F::None},      {40, false, F::Auth},     {41, false, F::None},     {42, false, F::None},
    {0, false, F::None},      {43, false, F::None},     {44, true, F::None},      {45, false, F::Auth},
    {46, true, F::None},      {47, false, F::Auth},     {48, false, F::None},     {49, false, F::Auth},
    {51, false, F::Auth},     {50, true, F::Purchase},  {52, false, F::Auth},     {53, true, F::Purchase},
    {54, false, F::Auth},     {55, true, F::None},      {56, false, F::Auth},     {57, false, F::Auth},
    {58, true, F::Purchase},
  };
  return slot >= 0 && slot < kSlotCount ? table[slot] : none;
}

std::string KeSession::builtinUrl(int index)
{
  const Row &r = row(index);
  if (r.host == HostClass::None)
    return {};
  return "https://" + hostOf(r.host) + r.path;
}

KeSession::KeSession(const char *client, const char *game, uint32_t id, const char *distr)
{
  // Set up before anything else, as the accessors, the options and release lock it.
  ke_mutex_init(&lock);
  const KeSessionSettings &s = ke_session_settings();
  // Copied at creation: a later change in the settings reaches these fields only when an option
  // resets them with an empty value.
  authFallbackAddress = s.authFallbackAddress;
  kepmasterFallbackAddress = s.versionFallbackAddress;
  purchaseFallbackAddress = s.purchaseFallbackAddress;
  for (int i = 0; i < kRowCount; i++)
  {
    const Row &r = row(i);
    if (r.host == HostClass::None)
      continue;
    endpoints[i] = builtinUrl(i);
    // The host is read back from the finished URL, so the masks follow what the URL holds. The
    // three host tests below are independent: if two settings name the same host, a row joins both
    // masks and either host option moves it.
    std::string host = ke_url_host(endpoints[i]);
    // Only the account hosts are grouped; the version rows belong to no mask.
    if (r.host == HostClass::Version)
      continue;
    // The 64-bit one is needed because rows run up to 56, past the width of an int.
    if (host == s.authHost)
      authHostRows |= uint64_t(1) << i;
    if (host == s.ssoHost)
      ssoHostRows |= uint64_t(1) << i;
    if (host == s.apiHost)
      apiHostRows |= uint64_t(1) << i;
  }
  if (!missing(client))
  {
    clientName = client;
    ke_session_http_set_user_agent_suffix(clientName);
  }
  if (!missing(distr))
    distributionTag = distr;
  if (!missing(game))
    gameName = game;
  appId = id;
  ke_log("Created kestrun2 session for %s / %u / %s", clientName.c_str(), appId, distributionTag.c_str());
}

KeSession::~KeSession() { ke_mutex_destroy(&lock); }

// Stops the session in two passes. The first asks each unfinished action to cancel, so that they
// wind down side by side; the second deletes finished ones and looks again every 100 ms until no
// slot is occupied. The call therefore blocks for as long as the slowest action takes, and the
// session pointer is dead when it returns.
void KeSession::release()
{
  {
    KeMutexLock guard(&lock);
    for (int i = 0; i < kSlotCount; i++)
      if (actions[i] && !actions[i]->done.isSet())
      {
        ke_log("Action %d is active, stop it", i);
        actions[i]->cancel();
      }
  }
  for (;;)
  {
    bool active = false;
    {
      KeMutexLock guard(&lock);
      for (int i = 0; i < kSlotCount; i++)
      {
        if (!actions[i])
          continue;
        if (actions[i]->done.isSet())
        {
          // Deleted only once done is set; the cleared slot is skipped on later rounds.
          delete actions[i];
          actions[i] = nullptr;
        }
        else
        {
          ke_log("Action %d is still active, waiting more", i);
          active = true;
        }
      }
    }
    if (!active)
      break;
    // Slept outside the guard's scope, so an action that needs the lock to finish can take it
    // meanwhile.
    ke_sleep_ms(100);
  }
  delete this;
}

IKestrun2UserProc *KeSession::getUserProc() { return this; }
IKestrun2ItemProc *KeSession::getItemProc() { return this; }

uint32_t KeSession::getLoginFlags()
{
  KeMutexLock guard(&lock);
  return flags;
}

// ---------------------------------------------------------------------------------
// Options

uint32_t KeSession::setIntOption(uint32_t id, int32_t value)
{
  KeMutexLock guard(&lock);
  switch (id)
  {
  // Sets the HTTP layer's value and both of this session's, so it overwrites an earlier option 3
  // or 31. Set the general value first and the narrower ones after it; option 2 relates to 4 and
  // 32 in the same way.
  case 1:
    ke_session_http_set_connect_timeout(value);
    requestConnectTimeout = value;
    versionConnectTimeout = value;
    return 0;
  case 2:
    ke_session_http_set_total_timeout(value);
    requestTotalTimeout = value;
    versionTotalTimeout = value;
    return 0;
  case 3:
    requestConnectTimeout = value;
    return 0;
  case 4:
    requestTotalTimeout = value;
    return 0;
  case 5:
    ke_session_http_set_verbose(value != 0);
    return 0;
  case 16:
    useAuthFallback = value != 0;
    return 0;
  case 18:
    useKepmasterFallback = value != 0;
    return 0;
  case 20:
    usePurchaseFallback = value != 0;
    return 0;
  case 30:
    ke_session_http_set_file_download_limit(value);
    return 0;
  case 31:
    versionConnectTimeout = value;
    return 0;
  case 32:
    versionTotalTimeout = value;
    return 0;
  case 37:
    sendMeta = value != 0;
    return 0;
  case 45:
    webLoginWait = value;
    return 0;
  default:
    return 2;
  }
}

uint32_t KeSession::setStringOption(uint32_t id, const char *valueText)
{
  std::string value = text(valueText);
  KeMutexLock guard(&lock);
  // Row options are looked up before the switch. An empty value restores the built-in URL with the
  // host from the settings, so it also undoes a host set through options 40 to 42: after option 40
  // with "h", option 6 with an empty value puts row 0 back on authHost.
  for (const RowOption &o : rowOptions)
    if (o.id == id)
    {
      endpoints[o.row] = value.empty() ? builtinUrl(o.row) : value;
      ke_log(o.message, endpoints[o.row].c_str());
      return 0;
    }
  const KeSessionSettings &s = ke_session_settings();
  // Shared by the three fallback addresses; an empty value brings back the one from the settings.
  auto address = [&](std::string &field, const std::string &builtin, const char *message)
  {
    field = value.empty() ? builtin : value;
    ke_log(message, field.c_str());
    return 0u;
  };
  // The mask was fixed in the constructor and goes by row, not by the current URL. A row replaced
  // through its own option therefore still belongs to its group: a URL given by option 6 has its
  // host replaced by a later option 40.
  auto hosts = [&](uint64_t mask, const std::string &builtin)
  {
    const std::string &host = value.empty() ? builtin : value;
    for (int i = 0; i < kRowCount; i++)
      if (mask & (uint64_t(1) << i))
        ke_url_set_host(endpoints[i], host);
    return 0u;
  };
  switch (id)
  {
  case 17:
    return address(authFallbackAddress, s.authFallbackAddress, "Overrided fallback IP: %s");
  case 19:
    return address(kepmasterFallbackAddress, s.versionFallbackAddress, "Overrided kepmaster fallback IP: %s");
  case 21:
    return address(purchaseFallbackAddress, s.purchaseFallbackAddress, "Overrided Vellmark.Net fallback IP: %s");
  // Stored as given; unlike the addresses, an empty value has no default to fall back to.
  case 34:
    firebaseSignPrefix = value;
    return 0;
  case 35:
    guestSignPrefix = value;
    return 0;
  case 36:
    // A failure of ke_system_id answers 0xFFFF, apart from the 2 of an unknown id.
    if (!ke_system_id(KePath(value)))
      return 0xFFFF;
    ke_log("System ID path: %s", value.c_str());
    return 0;
  case 38:
    channelCode = value;
    ke_log("Overrided channelCode: %s", value.c_str());
    return 0;
  case 40:
    return hosts(authHostRows, s.authHost);
  case 41:
    return hosts(ssoHostRows, s.ssoHost);
  case 42:
    return hosts(apiHostRows, s.apiHost);
  default:
    return 2;
  }
}

uint32_t KeSession::setListOption(int32_t id, const char *const *entries, uint32_t count)
{
  if (!entries)
    return 2;
  if (id == 44 || id == 15)
  {
    // The whole list is checked first, so a null or empty entry leaves the earlier setting in
    // place.
    for (uint32_t i = 0; i < count; i++)
      if (missing(entries[i]))
        return 2;
    if (id == 44)
    {
      // Replaces the earlier hosts; a count of 0 clears them.
      kepmasterHosts.assign(entries, entries + count);
      ke_log("%u kepmaster fallback hosts added", count);
    }
    else
      ke_session_http_set_dns_servers(std::set<std::string>(entries, entries + count));
    return 0;
  }
  if (id == 14)
  {
    // Entries come in pairs of a name and a CA file path, so the count must be even and at least
    // 2. Each pair is passed on as it is reached; a null path becomes an empty one.
    if (count % 2 || count < 2)
      return 2;
    for (uint32_t i = 0; i < count; i += 2)
    {
      if (missing(entries[i]))
        return 2;
      ke_session_http_set_ca_file(entries[i], KePath(text(entries[i + 1])));
    }
    return 0;
  }
  return 2;
}

// ---------------------------------------------------------------------------------
// Accessors

IKestrun2String *KeSession::newText(const std::string &field)
{
  // The caller passes the field by reference, so the copy is made here, under the lock. The client
  // owns the new object and ends it with release.
  KeMutexLock guard(&lock);
  return new KeSessionString(field);
}

void KeSession::copyText(const std::string &field, std::string *out)
{
  if (!out)
    return;
  KeMutexLock guard(&lock);
  *out = field;
}

IKestrun2String *KeSession::getXboxLoginUrl() { return newText(endpoints[31]); }
void KeSession::getXboxLoginUrlText(std::string *t) { copyText(endpoints[31], t); }
IKestrun2String *KeSession::getXboxLinkUrl() { return newText(endpoints[32]); }
void KeSession::getXboxLinkUrlText(std::string *t) { copyText(endpoints[32], t); }
int32_t KeSession::getSpareValue()
{
  KeMutexLock guard(&lock);
  return spareValue;
}
IKestrun2String *KeSession::getSpare() { return newText(spareText); }
void KeSession::getSpareText(std::string *t) { copyText(spareText, t); }
IKestrun2String *KeSession::getToken() { return newText(token); }
void KeSession::getTokenText(std::string *t) { copyText(token, t); }
IKestrun2String *KeSession::getJwt() { return newText(jwt); }
void KeSession::getJwtText(std::string *t) { copyText(jwt, t); }
IKestrun2String *KeSession::getCountry() { return newText(country); }
void KeSession::getCountryText(std::string *t) { copyText(country, t); }
int64_t KeSession::getTokenExpiry()
{
  KeMutexLock guard(&lock);
  return tokenExpiry;
}
int64_t KeSession::getTokenLifetime()
{
  KeMutexLock guard(&lock);
  return tokenLifetime;
}
int KeSession::isTwoStepPending()
{
  KeMutexLock guard(&lock);
  // Both ids are needed; one alone counts as not pending.
  return !twoStepRequestId.empty() && !twoStepUserId.empty();
}
int KeSession::twoStepHasQxPass()
{
  KeMutexLock guard(&lock);
  return hasQxPass;
}
int KeSession::twoStepHasQVR()
{
  KeMutexLock guard(&lock);
  return hasQVR;
}
int KeSession::twoStepHasEmail()
{
  KeMutexLock guard(&lock);
  return hasTwoStepEmail;
}
int32_t KeSession::getEshopError()
{
  KeMutexLock guard(&lock);
  return eshopError;
}
IKestrun2String *KeSession::getEshopMsg() { return newText(eshopMsg); }
void KeSession::getEshopMsgText(std::string *t) { copyText(eshopMsg, t); }
void KeSession::getDistributionTagText(std::string *t) { copyText(distributionTag, t); }
int KeSession::hasPsnPlus()
{
  KeMutexLock guard(&lock);
  return psnPlus;
}
int KeSession::hasGamePass()
{
  KeMutexLock guard(&lock);
  return gamePass;
}
int32_t KeSession::getFcm()
{
  KeMutexLock guard(&lock);
  return fcm;
}
void KeSession::getLoginMsgText(std::string *t) { copyText(loginMsg, t); }
void KeSession::getLoginText(std::string *t)
{
  KeMutexLock guard(&lock);
  // While fcm is negative, its starting value being -1, the caller's text is left untouched rather
  // than emptied.
  if (t && fcm >= 0)
    *t = loginName;
}

// ---------------------------------------------------------------------------------
// Local manifests

KePath KeSession::manifestPath(const char *folder, const char *project)
{
  KePath path(KePath(text(folder)), text(project));
  path.replaceExtension("kep");
  return path;
}

std::string KeSession::readLocalKepVersion(const KePath &path)
{
  std::vector<uint8_t> bytes;
  // Missing, unreadable and unparsable files all end in the same empty text, so a caller can't
  // tell them apart.
  if (!ke_file_exists(path) || !ke_read_file(path, bytes))
    return {};
  KeBencode codec;
  if (!codec.parseBytes(bytes))
    return {};
  return codec.root.get("kep").get("version").toString();
}

// ---------------------------------------------------------------------------------
// Creation functions

IKestrun2Session *ke_create_session(const char *clientName) { return new KeSession(clientName, nullptr, 0, nullptr); }
// Arguments a creation function lacks go in as null or 0, which leaves the matching field empty or
// 0.
IKestrun2Session *ke_create_session_app(const char *clientName, uint32_t appId)
{
  return new KeSession(clientName, nullptr, appId, nullptr);
}
IKestrun2Session *ke_create_session_distr(const char *clientName, const char *distributionTag)
{
  return new KeSession(clientName, nullptr, 0, distributionTag);
}
IKestrun2Session *ke_create_session_app_distr(const char *clientName, uint32_t appId, const char *distributionTag)
{
  return new KeSession(clientName, nullptr, appId, distributionTag);
}
IKestrun2Session *ke_create_session_full(const char *clientName, const char *gameName, uint32_t appId,
                                         const char *distributionTag)
{
  return new KeSession(clientName, gameName, appId, distributionTag);
}
// Carries over the client name, game name, app id and distribution tag only. Login state, endpoint
// changes and running actions stay with the existing session. The cast is unchecked, so existing
// must be a KeSession.
IKestrun2Session *ke_clone_session(IKestrun2Session *existing)
{
  if (!existing)
    return new KeSession(nullptr, nullptr, 0, nullptr);
  KeSession *s = static_cast<KeSession *>(existing);
  return new KeSession(s->clientName.c_str(), s->gameName.c_str(), s->appId, s->distributionTag.c_str());
}
IKestrun2Session *ke_clone_session_app(IKestrun2Session *existing, uint32_t appId)
{
  if (!existing)
    return new KeSession(nullptr, nullptr, appId, nullptr);
  KeSession *s = static_cast<KeSession *>(existing);
  return new KeSession(s->clientName.c_str(), s->gameName.c_str(), appId, s->distributionTag.c_str());
}
