/*
 * Sends information messages to syslog, or to a redirect function while one is set.
 */
#include "platform/systemLog/systemLog.h"

#include <syslog.h>

#include <atomic>

namespace
{
std::atomic<system_log_sink_t> sink{nullptr};
} // namespace

bool system_log_info_enabled()
{
  if (sink.load())
    return true;
  // setlogmask(0) reads the mask without changing it.
  return (setlogmask(0) & LOG_MASK(LOG_INFO)) != 0;
}

void system_log_info(const char *text)
{
  if (!text)
    return;
  // One load serves both test and call, so a concurrent reset cannot leave a null call.
  if (const system_log_sink_t redirect = sink.load())
  {
    redirect(text);
    return;
  }
  syslog(LOG_USER | LOG_INFO, "%s", text);
}

void system_log_set_sink(system_log_sink_t redirect)
{
  sink.store(redirect);
}
