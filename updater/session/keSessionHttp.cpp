/*
 * Plain setters that store each value directly in the HTTP manager singleton, taking no lock here.
 * Both timeouts go through seconds() first, so -5 is stored as 0 and 30 stays 30.
 */
#include "updater/session/keSessionHttp.h"

#include "updater/core/net/keHttp.h"
#include "updater/core/net/kepmasterGetFile.h"

// A negative number of seconds is no limit, as 0 is.
static uint32_t seconds(int32_t value) { return value > 0 ? uint32_t(value) : 0; }

void ke_session_http_set_connect_timeout(int32_t s) { KeHttpManager::instance().connectTimeout = seconds(s); }
void ke_session_http_set_total_timeout(int32_t s) { KeHttpManager::instance().totalTimeout = seconds(s); }
void ke_session_http_set_verbose(bool on) { KeHttpManager::instance().verbose = on; }
void ke_session_http_set_user_agent_suffix(const std::string &suffix)
{
  KeHttpManager::instance().userAgentSuffix = suffix;
}
void ke_session_http_set_dns_servers(const std::set<std::string> &servers)
{
  KeHttpManager::instance().dnsServers = servers;
}
void ke_session_http_set_ca_file(const std::string &host, const KePath &file)
{
  KeHttpManager::instance().caFiles[host] = file;
}
// Stored as given, without seconds(), so a negative value is not turned into 0 here.
void ke_session_http_set_file_download_limit(int32_t s) { kepmasterDownloadTimeout = s; }
