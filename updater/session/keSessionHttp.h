// The process-wide HTTP settings that session options change. They belong to every
// session and every other user of the HTTP layer in the process and are written
// without a process-wide lock: a client sets them before it starts requests.
#pragma once

#include <stdint.h>

#include <set>
#include <string>

#include "updater/core/kePath.h"

void ke_session_http_set_connect_timeout(int32_t seconds);
void ke_session_http_set_total_timeout(int32_t seconds);
void ke_session_http_set_verbose(bool on);
void ke_session_http_set_user_agent_suffix(const std::string &suffix);
void ke_session_http_set_dns_servers(const std::set<std::string> &servers);
void ke_session_http_set_ca_file(const std::string &host, const KePath &file);
// The total time limit that every manifest download started later copies.
void ke_session_http_set_file_download_limit(int32_t seconds);
