// The account session's service hosts, fallback addresses and partner values. They are
// settings, not part of the program: the host loads them from a configuration file
// before it creates a session, and every session of the process reads the same record.
// Without a file every host is a name that can never resolve and the key is empty.
#pragma once

#include <string>

#include "updater/core/kePath.h"

struct KeSessionSettings
{
  std::string authHost;                // authentication service
  std::string ssoHost;                 // single-sign-on portal
  std::string apiHost;                 // account API
  std::string versionHost;             // update master service
  std::string authFallbackAddress;     // tried after the authentication host
  std::string versionFallbackAddress;  // tried after the update master hosts
  std::string purchaseFallbackAddress; // tried after the item and purchase hosts
  std::string shopHost;                // item pages
  std::string purchaseCheckHost;       // purchase counts
  std::string partnerSigningKey;       // never logged
  // The IPv4 address the launcher's own update master requests try once after every
  // fallback host.
  std::string kepmasterFallbackAddress;
  // The update distribution hosts whose TLS certificates the bundled CA file verifies
  // (keys "caHost1" to "caHost4").
  std::string caHosts[4];
  // The launcher's statistics server (statsd over UDP).
  std::string statsHost;
  // Keeps the downloader's peers on loopback (no local service discovery, no DHT):
  // for runs on a machine's own network only.
  bool loopbackOnly = false;
  // Seconds a download may make no progress before the downloader counts it as stalled
  // and tries its seeds again ("stallTimeout").
  int stallTimeout = 60;
  // With loopbackOnly: seconds before a web seed that failed is asked again
  // ("webSeedRetry"; 0 keeps the session's own), so runs on loopback meet their faults
  // in seconds.
  int webSeedRetry = 0;
  // Seconds an install waits for a game folder another launcher writes to before it
  // gives up with the "in use" error ("folderLockWait").
  int folderLockWait = 90;

  KeSessionSettings();
};

// The process-wide record (defaults until a file is loaded).
const KeSessionSettings &ke_session_settings();

// Reads the keys "authHost", "ssoHost", "apiHost", "versionHost", "authFallbackAddress",
// "versionFallbackAddress", "purchaseFallbackAddress", "shopHost", "purchaseCheckHost",
// "partnerSigningKey", "kepmasterFallbackAddress", "caHost1" to "caHost4", "statsHost",
// "loopbackOnly" (a bool), "stallTimeout", "webSeedRetry" and "folderLockWait" (seconds) from a
// configuration file; a missing key keeps its default.
// False (with the reason logged, the record unchanged) when the file cannot be read.
// Call before any session exists; the record is not locked.
bool ke_session_load_settings(const KePath &path);

// Back to the defaults (for hosts that reconfigure, and for tests).
void ke_session_reset_settings();
