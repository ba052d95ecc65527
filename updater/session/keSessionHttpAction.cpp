/*
 * Runs one HTTP request of a session action from launch to completion. A launch method calls the
 * start method of the same name, which goes straight to the HTTP manager or, in the fallback
 * variant, through a KeFallbackRequest, and launched() then records the handle for cancel(). The
 * action passes itself as the callback, so the outcome arrives in onSuccess() or onError(), and
 * onFinished() drops the handle and sets done. handleMutex guards the handle, the finished flag
 * and the fallback pointer, because callbacks may arrive while the launching thread is still
 * storing them.
 */
#include <stdio.h>

#include "updater/session/keSessionAction.h"
#include "updater/session/keSessionResult.h"

KeSession::AsyncHttpAction::AsyncHttpAction(KeSession *s, int sl, int32_t id, IKestrun2Cb *cb)
    : AsyncAction(s, sl, id, cb)
{
  ke_mutex_init(&handleMutex);
}

KeSession::AsyncHttpAction::~AsyncHttpAction() { ke_mutex_destroy(&handleMutex); }

// The test and the cancel call share one lock, so onFinished() cannot clear the handle between
// them. Once the request has finished the handle is null and this does nothing.
void KeSession::AsyncHttpAction::cancel()
{
  KeMutexLock guard(&handleMutex);
  if (request)
    KeHttpManager::instance().cancel(request);
}

// The start methods only start the request and return its handle. Storing it is left to
// launched(), so a subclass can change the way a request is sent without repeating the handle
// bookkeeping.
KeHttp::HttpReqAsync *KeSession::AsyncHttpAction::startPostForm(const std::string &url, const KeHttpFields &fields)
{
  return KeHttpManager::instance().postFormAsync(url, fields, this);
}
KeHttp::HttpReqAsync *KeSession::AsyncHttpAction::startPostFormWithHeaders(const std::string &url,
                                                                          const KeHttpFields &fields,
                                                                          const KeHttpHeaders &headers)
{
  return KeHttpManager::instance().postFormWithHeadersAsync(url, fields, headers, this);
}
KeHttp::HttpReqAsync *KeSession::AsyncHttpAction::startPostMultipart(const std::string &url,
                                                                    const KeHttp::Parts &parts)
{
  return KeHttpManager::instance().postMultipartAsync(url, parts, this);
}
KeHttp::HttpReqAsync *KeSession::AsyncHttpAction::startPostBody(const std::string &url,
                                                               const std::vector<uint8_t> &body)
{
  return KeHttpManager::instance().postBodyAsync(url, body, this);
}
KeHttp::HttpReqAsync *KeSession::AsyncHttpAction::startPostFormWithTimeouts(const std::string &url,
                                                                           const KeHttpFields &fields,
                                                                           uint32_t connect, uint32_t total)
{
  return KeHttpManager::instance().postFormWithTimeoutsAsync(url, fields, connect, total, this);
}
KeHttp::HttpReqAsync *KeSession::AsyncHttpAction::startGet(const std::string &url, const KeHttpFields &fields)
{
  return KeHttpManager::instance().getWithFieldsAsync(url, fields, this);
}
KeHttp::HttpReqAsync *KeSession::AsyncHttpAction::startGetWithTimeouts(const std::string &url,
                                                                      const KeHttpFields &fields, uint32_t connect,
                                                                      uint32_t total)
{
  return KeHttpManager::instance().getWithTimeoutsAsync(url, fields, connect, total, this);
}

bool KeSession::AsyncHttpAction::onStart(const std::string &) { return true; }
// Default for answers that carry no more than a status: the body becomes a result code and there
// is no result object. Kinds that need more of the body, such as the logins, replace this method.
void KeSession::AsyncHttpAction::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  finish(ke_parse_status_answer(body), nullptr);
}
void KeSession::AsyncHttpAction::onError(const std::string &, int32_t code) { finish(ke_transport_result(code), nullptr); }
void KeSession::AsyncHttpAction::onProgress(const std::string &, int32_t, double, double) {}
bool KeSession::AsyncHttpAction::onHeaders(const std::string &, const std::map<std::string, std::string> &)
{
  return true;
}

// Clearing the handle and raising the flag are one locked step, so a concurrent cancel() sees
// either the live handle or none. done is set last and outside the block: a thread woken by it
// could destroy the action, and the mutex is a member that must not still be held then.
void KeSession::AsyncHttpAction::onFinished(const std::string &)
{
  {
    KeMutexLock guard(&handleMutex);
    request = nullptr;
    // Covers a request that ends before launched() gets to run: launched() then finds the flag and
    // does not store a handle that is already dead.
    requestFinished = true;
    // Runs while handleMutex is held, so whatever it drops cannot be in use by a cancel() on
    // another thread.
    forgetRequest();
  }
  done.set();
}

// Turns a start result into a launch result. A null handle means nothing was started, so done is
// set here instead of being left to onFinished(); otherwise a waiter could block forever.
bool KeSession::AsyncHttpAction::launched(KeHttp::HttpReqAsync *handle)
{
  if (!handle)
  {
    done.set();
    return false;
  }
  KeMutexLock guard(&handleMutex);
  // A request that already finished leaves no handle to cancel.
  if (!requestFinished)
    request = handle;
  return true;
}

bool KeSession::AsyncHttpAction::launchPostForm(const std::string &url, const KeHttpFields &fields)
{
  return launched(startPostForm(url, fields));
}
bool KeSession::AsyncHttpAction::launchPostFormWithHeaders(const std::string &url, const KeHttpFields &fields,
                                                           const KeHttpHeaders &headers)
{
  return launched(startPostFormWithHeaders(url, fields, headers));
}
bool KeSession::AsyncHttpAction::launchPostMultipart(const std::string &url, const KeHttp::Parts &parts)
{
  return launched(startPostMultipart(url, parts));
}
bool KeSession::AsyncHttpAction::launchPostBody(const std::string &url, const std::vector<uint8_t> &body)
{
  return launched(startPostBody(url, body));
}
bool KeSession::AsyncHttpAction::launchPostFormWithTimeouts(const std::string &url, const KeHttpFields &fields,
                                                            uint32_t connect, uint32_t total)
{
  return launched(startPostFormWithTimeouts(url, fields, connect, total));
}
bool KeSession::AsyncHttpAction::launchGet(const std::string &url, const KeHttpFields &fields)
{
  return launched(startGet(url, fields));
}
bool KeSession::AsyncHttpAction::launchGetWithTimeouts(const std::string &url, const KeHttpFields &fields,
                                                       uint32_t connect, uint32_t total)
{
  return launched(startGetWithTimeouts(url, fields, connect, total));
}

// Replaces the stored handle so that cancel() reaches the new request. After the finish it stores
// null instead, by the same rule as launched().
void KeSession::AsyncHttpAction::setRequest(KeHttp::HttpReqAsync *handle)
{
  KeMutexLock guard(&handleMutex);
  request = requestFinished ? nullptr : handle;
}

// Takes the session lock itself, so builders that need session values of their own read them in a
// separate block that ends before this call. A non-empty game argument wins over the session's
// game name.
void KeSession::AsyncHttpAction::addCommonFields(KeHttpFields &fields, const char *game)
{
  KeMutexLock guard(&session->lock);
  fields["game"] = game && *game ? std::string(game) : session->gameName;
  // Both 0 and 0xFFFFFFFF mean that there is no id to send; the field is then left out, not sent
  // empty.
  if (session->appId != 0 && session->appId != 0xFFFFFFFFu)
  {
    char id[16];
    snprintf(id, sizeof id, "%u", session->appId);
    fields["gapp_id"] = id;
  }
  if (!session->distributionTag.empty())
    fields["distr"] = session->distributionTag;
  // Moved in as a std::string: gcc 12 at -O3 misreads the inlined assign of a one-byte literal as an overlapping copy.
  if (session->sendMeta)
    fields["meta"] = std::string("1");
}

// Goes through the form fields so that form and multipart requests carry the same common values.
// Each value becomes the bytes of one part, and a part already stored under the same name is
// replaced.
void KeSession::AsyncHttpAction::addCommonParts(KeHttp::Parts &parts, const char *game)
{
  KeHttpFields fields;
  addCommonFields(fields, game);
  for (const auto &f : fields)
  {
    KeHttp::MultipartPart part;
    part.data.assign(f.second.begin(), f.second.end());
    parts[f.first] = part;
  }
}

// ---------------------------------------------------------------------------------

KeSession::FallbackAction::FallbackAction(KeSession *s, int sl, int32_t id, IKestrun2Cb *cb)
    : AsyncHttpAction(s, sl, id, cb)
{
  // Made by the factory under the session lock.
  switch (KeSession::kind(sl).fallback)
  {
  // address points into the session and is no copy: withFallback() reads the text at launch, so a
  // change made after the action was created still counts. With the option off it is not set here.
  case Fallback::Auth:
    if (s->useAuthFallback)
      address = &s->authFallbackAddress;
    break;
  case Fallback::Purchase:
    if (s->usePurchaseFallback)
      address = &s->purchaseFallbackAddress;
    break;
  // The one kind that also brings a host list. hostList is set together with address, which is why
  // withFallback() looks at the list only when there is an address.
  case Fallback::Version:
    if (s->useKepmasterFallback)
    {
      hostList = &s->kepmasterHosts;
      address = &s->kepmasterFallbackAddress;
    }
    break;
  case Fallback::None:
    break;
  }
}

// Cancels through the KeFallbackRequest, not through the base's handle. The pointer is tested and
// used under handleMutex, so code that deletes the object must clear the pointer under the same
// mutex, as withFallback() does after a failed start.
void KeSession::FallbackAction::cancel()
{
  KeMutexLock guard(&handleMutex);
  if (fallback)
    fallback->cancel();
}

// Builds the KeFallbackRequest and calls start on it with handleMutex held. A cancel() or
// onFinished() on another thread therefore waits until the pointer is either in place or cleared
// again.
template <typename F> KeHttp::HttpReqAsync *KeSession::FallbackAction::withFallback(F start)
{
  // The session's values are copied first: the session lock is never taken under the
  // handle mutex (release takes them the other way round).
  std::string host;
  std::vector<std::string> list;
  if (address)
  {
    // The host and the list are copied under one lock, so they belong to the same state of the
    // settings.
    KeMutexLock sessionGuard(&session->lock);
    host = *address;
    if (hostList)
      list = *hostList;
  }
  KeMutexLock guard(&handleMutex);
  // Without an address the request is still wrapped, with an empty host, so starting and
  // cancelling keep a single path.
  if (!address)
    fallback = new KeFallbackRequest(std::string(), true);
  else if (hostList)
    fallback = new KeFallbackRequest(list, host, true);
  else
    fallback = new KeFallbackRequest(host, true);
  KeFallbackRequest *f = fallback;
  KeHttp::HttpReqAsync *handle = start(f);
  if (!handle)
  {
    // Not started: nothing else will free it.
    delete f;
    fallback = nullptr;
  }
  return handle;
}

// The lambda picks the KeFallbackRequest call while the action stays the callback, so answers
// reach the same handlers as without a fallback. It is called before withFallback() returns, so
// the captured references do not outlive the arguments.
KeHttp::HttpReqAsync *KeSession::FallbackAction::startPostForm(const std::string &url, const KeHttpFields &fields)
{
  return withFallback([&](KeFallbackRequest *f) { return f->postForm(url, fields, this); });
}
KeHttp::HttpReqAsync *KeSession::FallbackAction::startPostFormWithHeaders(const std::string &url,
                                                                         const KeHttpFields &fields,
                                                                         const KeHttpHeaders &headers)
{
  return withFallback([&](KeFallbackRequest *f) { return f->postFormWithHeaders(url, fields, headers, this); });
}
KeHttp::HttpReqAsync *KeSession::FallbackAction::startPostMultipart(const std::string &url,
                                                                   const KeHttp::Parts &parts)
{
  return withFallback([&](KeFallbackRequest *f) { return f->postMultipart(url, parts, this); });
}
KeHttp::HttpReqAsync *KeSession::FallbackAction::startPostBody(const std::string &url,
                                                              const std::vector<uint8_t> &body)
{
  return withFallback([&](KeFallbackRequest *f) { return f->postBody(url, body, this); });
}
KeHttp::HttpReqAsync *KeSession::FallbackAction::startPostFormWithTimeouts(const std::string &url,
                                                                          const KeHttpFields &fields,
                                                                          uint32_t connect, uint32_t total)
{
  return withFallback([&](KeFallbackRequest *f) { return f->postFormWithTimeouts(url, fields, connect, total, this); });
}
KeHttp::HttpReqAsync *KeSession::FallbackAction::startGet(const std::string &url, const KeHttpFields &fields)
{
  return withFallback([&](KeFallbackRequest *f) { return f->get(url, fields, this); });
}
KeHttp::HttpReqAsync *KeSession::FallbackAction::startGetWithTimeouts(const std::string &url,
                                                                     const KeHttpFields &fields, uint32_t connect,
                                                                     uint32_t total)
{
  return withFallback([&](KeFallbackRequest *f) { return f->getWithTimeouts(url, fields, connect, total, this); });
}
