/*
 * Keeps one settings object for the whole process, created with built-in values on first use.
 * Loading a file replaces all of it and resetting restores the built-in values. Callers get a
 * reference to that one object, so a later load or reset changes what they see through it.
 */
#include "updater/session/keSessionSettings.h"

#include "updater/core/keConfig.h"
#include "updater/core/keLog.h"

KeSessionSettings::KeSessionSettings()
    : authHost("auth.invalid"), ssoHost("sso.invalid"), apiHost("api.invalid"), versionHost("version.invalid"),
      authFallbackAddress("auth-fallback.invalid"), versionFallbackAddress("version-fallback.invalid"),
      purchaseFallbackAddress("purchase-fallback.invalid"), shopHost("shop.invalid"), purchaseCheckHost("purchase-check.invalid"),
      kepmasterFallbackAddress("192.0.2.1"), caHosts{"dl1.invalid", "dl2.invalid", "dl3.invalid", "dl4.invalid"},
      statsHost("stats.invalid")
{
}

namespace
{
KeSessionSettings &settings()
{
  static KeSessionSettings s;
  return s;
}
} // namespace

const KeSessionSettings &ke_session_settings()
{
  return settings();
}

bool ke_session_load_settings(const KePath &path)
{
  KeConfig config;
  // A file that cannot be read leaves the current settings as they were.
  if (!config.load(path))
  {
    ke_log("Couldn't read session settings %s: %s", path.c_str(), config.lastError.c_str());
    return false;
  }
  // Starts from the built-in values, not the current ones, so nothing from an earlier load
  // survives a second one.
  KeSessionSettings next;
  // A key missing from the file keeps the field's built-in value.
  auto take = [&](const char *key, std::string &field)
  {
    if (config.keys.count(key))
      field = config.getString(key);
  };
  take("authHost", next.authHost);
  take("ssoHost", next.ssoHost);
  take("apiHost", next.apiHost);
  take("versionHost", next.versionHost);
  take("authFallbackAddress", next.authFallbackAddress);
  take("versionFallbackAddress", next.versionFallbackAddress);
  take("purchaseFallbackAddress", next.purchaseFallbackAddress);
  take("shopHost", next.shopHost);
  take("purchaseCheckHost", next.purchaseCheckHost);
  take("partnerSigningKey", next.partnerSigningKey);
  take("kepmasterFallbackAddress", next.kepmasterFallbackAddress);
  take("caHost1", next.caHosts[0]);
  take("caHost2", next.caHosts[1]);
  take("caHost3", next.caHosts[2]);
  take("caHost4", next.caHosts[3]);
  take("statsHost", next.statsHost);
  next.loopbackOnly = config.getBool("loopbackOnly", false);
  next.stallTimeout = config.getIntOr("stallTimeout", next.stallTimeout);
  next.webSeedRetry = config.getIntOr("webSeedRetry", next.webSeedRetry);
  next.folderLockWait = config.getIntOr("folderLockWait", next.folderLockWait);
  // Assigned only after every key has been read.
  settings() = next;
  return true;
}

void ke_session_reset_settings()
{
  settings() = KeSessionSettings();
}
