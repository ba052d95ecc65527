// The native module "orvan.http": asynchronous HTTP requests and file downloads for
// scripts, with results by callback or as event-bus events, and an optional per-machine
// list of the hosts a machine may contact.
#pragma once

#include "script/vm/svmApi.h"

#include <string>
#include <vector>

class SdModules;

namespace bindmarlet
{
void bind_orvan_http(SdModules &modules);
// The closing machine's pending callbacks and contexts are dropped; requests go on.
void http_on_vm_shutdown(SDVM *vm);
// 0 when the machine may contact the URL's host, else a raised script error (negative).
int64_t check_http_host(SDVM *vm, const char *url);
void set_http_allowed_hosts(SDVM *vm, const std::vector<std::string> &hosts);
// When on, httpRequest returns only once no waitable request is pending.
void set_http_wait_switch(bool on);
// For tests: how long a download may stay under 1 byte/s before it is given up (60 s).
void set_download_low_speed_time(int32_t seconds);
} // namespace bindmarlet
