// Update master requests with host fallback.
#include "launcher/host/updateMaster/kepmasterFailbackCb.h"

#include "prog/engine/log/log.h"
#include "updater/core/keUrl.h"
#include "updater/session/keSessionSettings.h"

KepmasterFailbackCb::KepmasterFailbackCb(const std::string &url, const KeHttpFields &fields,
                                         const std::vector<std::string> &fallbackHosts, KeEvent *stopEvent)
    : url(url), fields(fields), fallbackHosts(fallbackHosts), builtinAddress(ke_session_settings().kepmasterFallbackAddress),
      stopEvent(stopEvent)
{
}

void KepmasterFailbackCb::start()
{
  if (startKepmasterRequest())
    return;
  onFailed();
  delete this;
}

bool KepmasterFailbackCb::startKepmasterRequest()
{
  // Counted before the launch: the new attempt may finish before the call returns.
  runningAttempts.fetch_add(1);
  if (KeHttpManager::instance().getWithFieldsAsync(url, fields, this))
    return true;
  runningAttempts.fetch_sub(1);
  return false;
}

bool KepmasterFailbackCb::onStart(const std::string &u)
{
  if (!stopEvent || !stopEvent->isSet())
    return true;
  // A refused start skips the transfer without an error of its own: report it as the
  // aborted transfer it is.
  onError(u, KeHttp::ERROR_STOPPED);
  return false;
}

void KepmasterFailbackCb::fallBack(const std::string &failedUrl)
{
  logdbg("Couldn't work with %s, doing failback call", failedUrl.c_str());
  const std::string &host = nextHost < fallbackHosts.size() ? fallbackHosts[nextHost] : builtinAddress;
  nextHost++;
  ke_url_set_host(url, host);
  onFallback = true;
  if (!startKepmasterRequest())
  {
    onFallback = false;
    onFailed();
  }
}

void KepmasterFailbackCb::onSuccess(const std::string &u, const std::vector<uint8_t> &body)
{
  onFallback = false;
  if (acceptAnswer(body))
  {
    onAnswer(body);
    return;
  }
  // A rejected answer with nothing left to try must still end the chain with a report:
  // its user waits for one.
  if (fallbackPossible())
    fallBack(u);
  else
    onFailed();
}

void KepmasterFailbackCb::onError(const std::string &u, int32_t code)
{
  if (code == KeHttp::ERROR_STOPPED)
  {
    onFailed();
    onFallback = false;
    return;
  }
  if (fallbackPossible())
  {
    fallBack(u);
    return;
  }
  onFailed();
  onFallback = false;
}

void KepmasterFailbackCb::onFinished(const std::string &)
{
  releaseAttempt();
}

void KepmasterFailbackCb::releaseAttempt()
{
  if (runningAttempts.fetch_sub(1) == 1)
    delete this;
}
