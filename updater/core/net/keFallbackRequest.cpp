// Fallback requests: host rotation and reference counting over the request manager.
#include "updater/core/net/keFallbackRequest.h"

#include <arpa/inet.h>

#include "updater/core/keLog.h"
#include "updater/core/keUrl.h"

// Recognises IP addresses and runs one request for an owner across alternative hosts. A starter
// stores the content in the object and calls begin(), which hands the object itself to the manager
// as the callback, so the transfer's reports arrive here first. onError() tries nextHost() before
// the owner hears of the failure, and onFinished() reaches the owner when the count in references
// drops to zero. A transfer reports on its own thread, so launchLock keeps the last onFinished()
// from freeing the object under a starter.
bool ke_is_ip_address(const std::string &text)
{
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1)
    return true;
  std::string bare = text;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  return inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

KeFallbackRequest::KeFallbackRequest(const std::string &fallbackHost, bool deleteOnRelease) : deleteOnRelease(deleteOnRelease)
{
  if (!fallbackHost.empty())
    hosts.push_back(fallbackHost);
}

KeFallbackRequest::KeFallbackRequest(const std::vector<std::string> &hostList, const std::string &fallbackHost,
                                     bool deleteOnRelease)
    : deleteOnRelease(deleteOnRelease)
{
  // Hosts are tried in the order stored here, so fallbackHost comes last; duplicates stay and are
  // tried again.
  for (const std::string &h : hostList)
    if (!h.empty())
      hosts.push_back(h);
  if (!fallbackHost.empty())
    hosts.push_back(fallbackHost);
}

// references starts at 1, which stands for this first transfer. Neither it nor hostIndex is reset
// here, so an object serves one logical request.
KeHttp::HttpReqAsync *KeFallbackRequest::begin(const std::string &target, IHttpCallback *newOwner, bool post)
{
  std::unique_lock<std::mutex> launching(launchLock);
  owner = newOwner;
  url = target;
  isPost = post;
  KeHttp::HttpReqAsync *started = start();
  // Nothing of this object may be touched once the lock is let go: the transfer's
  // onFinished may be waiting for it to free the object.
  launching.unlock();
  return started;
}

KeHttp::HttpReqAsync *KeFallbackRequest::get(const std::string &target, const KeHttpFields &f, IHttpCallback *o)
{
  if (!o)
    return nullptr;
  // Copied into the object because start() sends the same content again to each further host.
  fields = f;
  return begin(target, o, false);
}

KeHttp::HttpReqAsync *KeFallbackRequest::getWithTimeouts(const std::string &target, const KeHttpFields &f, uint32_t connect,
                                                         uint32_t total, IHttpCallback *o)
{
  if (!o)
    return nullptr;
  fields = f;
  // start() picks the timed call by a non-zero connectTimeout, so the total takes effect only
  // together with it.
  connectTimeout = connect;
  totalTimeout = total;
  return begin(target, o, false);
}

KeHttp::HttpReqAsync *KeFallbackRequest::postForm(const std::string &target, const KeHttpFields &f, IHttpCallback *o)
{
  if (!o)
    return nullptr;
  fields = f;
  return begin(target, o, true);
}

KeHttp::HttpReqAsync *KeFallbackRequest::postMultipart(const std::string &target, const KeHttp::Parts &p, IHttpCallback *o)
{
  if (!o)
    return nullptr;
  parts = p;
  return begin(target, o, true);
}

KeHttp::HttpReqAsync *KeFallbackRequest::postBody(const std::string &target, const std::vector<uint8_t> &b, IHttpCallback *o)
{
  if (!o)
    return nullptr;
  body = b;
  return begin(target, o, true);
}

KeHttp::HttpReqAsync *KeFallbackRequest::postFormWithHeaders(const std::string &target, const KeHttpFields &f,
                                                             const KeHttpHeaders &h, IHttpCallback *o)
{
  if (!o)
    return nullptr;
  fields = f;
  headers = h;
  return begin(target, o, true);
}

KeHttp::HttpReqAsync *KeFallbackRequest::postFormWithTimeouts(const std::string &target, const KeHttpFields &f, uint32_t connect,
                                                              uint32_t total, IHttpCallback *o)
{
  if (!o)
    return nullptr;
  fields = f;
  connectTimeout = connect;
  totalTimeout = total;
  return begin(target, o, true);
}

// The kind of POST is told from the members that are filled, tested in the order body, parts,
// headers; with none of them it is a form POST.
KeHttp::HttpReqAsync *KeFallbackRequest::start()
{
  KeHttpManager &m = KeHttpManager::instance();
  KeHttp::HttpReqAsync *started;
  if (!isPost)
    started = connectTimeout ? m.getWithTimeoutsAsync(url, fields, connectTimeout, totalTimeout, this, connectAddress)
                             : m.getWithFieldsAsync(url, fields, this, connectAddress);
  else if (!body.empty())
    started = m.postBodyAsync(url, body, this, connectAddress);
  else if (!parts.empty())
    started = m.postMultipartAsync(url, parts, this, connectAddress);
  else if (!headers.empty())
    started = m.postFormWithHeadersAsync(url, fields, headers, this, connectAddress);
  else
    started = connectTimeout ? m.postFormWithTimeoutsAsync(url, fields, connectTimeout, totalTimeout, this, connectAddress)
                             : m.postFormAsync(url, fields, this, connectAddress);
  current = started;
  return started;
}

KeHttp::HttpReqAsync *KeFallbackRequest::nextHost()
{
  if (hostIndex >= hosts.size())
  {
    ke_log("Couldn't work with %s, no fallback left", url.c_str());
    return nullptr;
  }
  ke_log("Couldn't work with %s, doing fallback call", url.c_str());
  const std::string host = hosts[hostIndex++];
  // An address changes just the connection target and leaves the name in the URL. A name goes into
  // the URL and clears an address left by an earlier host.
  if (ke_is_ip_address(host))
    connectAddress = host;
  else
  {
    ke_url_set_host(url, host);
    connectAddress.clear();
  }
  fallbackWanted = true;
  // Counted before the launch, since the new transfer may finish before start() returns. With one
  // fallback the count goes 1 to 2, the failed transfer's onFinished takes it to 1, and the new
  // one's takes it to 0 and tells the owner.
  references.fetch_add(1);
  KeHttp::HttpReqAsync *started = start();
  if (!started)
    references.fetch_sub(1);
  return started;
}

bool KeFallbackRequest::onStart(const std::string &u)
{
  // The owner is asked again for each host, and its refusal skips that transfer.
  return owner ? owner->onStart(u) : true;
}

void KeFallbackRequest::onSuccess(const std::string &u, const std::vector<uint8_t> &answer)
{
  fallbackWanted = false;
  if (owner)
    owner->onSuccess(u, answer);
  clear();
}

void KeFallbackRequest::onError(const std::string &u, int32_t code)
{
  // A deliberate stop must not move on to another host. When a fallback did start, the owner is
  // not told of this error.
  if (code != KeHttp::ERROR_ABORTED && code != KeHttp::ERROR_STOPPED && nextHost())
    return;
  if (owner)
    owner->onError(u, code);
  clear();
}

void KeFallbackRequest::onFinished(const std::string &u)
{
  if (references.fetch_sub(1) != 1)
    return;
  {
    // A starter that launched the transfer may still be recording it; the owner may free
    // this object from its onFinished, and deleteOnRelease frees it below.
    std::lock_guard<std::mutex> startDone(launchLock);
  }
  if (owner)
    owner->onFinished(u);
  if (deleteOnRelease)
    delete this;
}

void KeFallbackRequest::onProgress(const std::string &u, int32_t percent, double ratio, double total)
{
  if (owner)
    owner->onProgress(u, percent, ratio, total);
}

bool KeFallbackRequest::onHeaders(const std::string &, const std::map<std::string, std::string> &)
{
  // The owner's onHeaders is not called; the transfer simply goes on.
  return true;
}

void KeFallbackRequest::clear()
{
  fallbackWanted = false;
}

bool KeFallbackRequest::cancel()
{
  clear();
  // current is null before the first start, and the manager then answers false.
  return KeHttpManager::instance().cancel(current);
}
