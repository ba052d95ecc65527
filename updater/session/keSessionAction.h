// The request framework: every request of the session runs as an action in the slot of
// its kind, carries the request id reported to the client, the result and its data,
// and a done event that is set only after the client's callback has returned.
#pragma once

#include <atomic>

#include "updater/core/kePath.h"
#include "updater/core/keSync.h"
#include "updater/session/keSession.h"

class KeSession::AsyncAction
{
public:
  AsyncAction(KeSession *session, int slot, int32_t requestId, IKestrun2Cb *callback);
  virtual ~AsyncAction();
  // Stops the network side; the action still completes through its callback.
  virtual void cancel() = 0;

  // Marks the action running.
  void begin();
  // Stores result and data, then calls the client's callback. `drop` releases data of
  // this kind; it is used when the data reaches nobody.
  void finish(uint32_t result, void *data, void (*drop)(void *) = nullptr);

  KeSession *session;
  int32_t slot;
  int32_t requestId;
  KeEvent done; // set while idle or finished
  std::atomic<bool> started{false};
  void *data = nullptr;
  IKestrun2Cb *callback;
  uint32_t result = 0xFFFF;
  // Set for the asynchronous form: data without a callback is then released at once.
  bool asyncForm = false;
  void (*dropData)(void *) = nullptr;
};

// A kind answered from the session's own state; nothing to cancel.
class KeSession::LocalAction : public KeSession::AsyncAction
{
public:
  using AsyncAction::AsyncAction;
  void cancel() override {}
};

class KeSession::GetKepVersionAction final : public KeSession::LocalAction
{
public:
  using LocalAction::LocalAction;
  bool build(const KePath &manifest);
};

void ke_drop_session_string(void *data);
void ke_drop_binary(void *data);

template <typename A> uint32_t KeSession::factory(int slot, const KeAsyncCall *call, A *&out)
{
  KeMutexLock guard(&lock);
  for (int i = 0; i < kSlotCount; i++)
  {
    AsyncAction *a = actions[i];
    if (a && a->started && a->done.isSet())
    {
      actions[i] = nullptr;
      delete a;
    }
  }
  if (actions[slot])
    return 1;
  const Kind &k = kind(slot);
  if (k.needsLogin && !(flags & 1))
    return 4;
  A *a = new A(this, slot, k.requestId, call ? call->callback : nullptr);
  a->asyncForm = call != nullptr;
  actions[slot] = a;
  out = a;
  return 0;
}

// ---------------------------------------------------------------------------------
// Actions that run an HTTP request. The HTTP layer calls the action itself.

#include "updater/core/net/keFallbackRequest.h"
#include "updater/core/net/kepmasterGetFile.h"

class KeSession::AsyncHttpAction : public KeSession::AsyncAction, public IHttpCallback
{
public:
  AsyncHttpAction(KeSession *session, int slot, int32_t requestId, IKestrun2Cb *callback);
  ~AsyncHttpAction() override;
  void cancel() override;

  virtual KeHttp::HttpReqAsync *startPostForm(const std::string &url, const KeHttpFields &fields);
  virtual KeHttp::HttpReqAsync *startPostFormWithHeaders(const std::string &url, const KeHttpFields &fields,
                                                         const KeHttpHeaders &headers);
  virtual KeHttp::HttpReqAsync *startPostMultipart(const std::string &url, const KeHttp::Parts &parts);
  virtual KeHttp::HttpReqAsync *startPostBody(const std::string &url, const std::vector<uint8_t> &body);
  virtual KeHttp::HttpReqAsync *startPostFormWithTimeouts(const std::string &url, const KeHttpFields &fields,
                                                          uint32_t connectTimeout, uint32_t totalTimeout);
  virtual KeHttp::HttpReqAsync *startGet(const std::string &url, const KeHttpFields &fields);
  virtual KeHttp::HttpReqAsync *startGetWithTimeouts(const std::string &url, const KeHttpFields &fields,
                                                     uint32_t connectTimeout, uint32_t totalTimeout);

  bool onStart(const std::string &url) override;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &url, int32_t code) override;
  void onFinished(const std::string &url) override;
  void onProgress(const std::string &url, int32_t percent, double ratio, double total) override;
  bool onHeaders(const std::string &url, const std::map<std::string, std::string> &headers) override;

  bool launchPostForm(const std::string &url, const KeHttpFields &fields);
  bool launchPostFormWithHeaders(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers);
  bool launchPostMultipart(const std::string &url, const KeHttp::Parts &parts);
  bool launchPostBody(const std::string &url, const std::vector<uint8_t> &body);
  bool launchPostFormWithTimeouts(const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout,
                                  uint32_t totalTimeout);
  bool launchGet(const std::string &url, const KeHttpFields &fields);
  bool launchGetWithTimeouts(const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout,
                             uint32_t totalTimeout);
  void setRequest(KeHttp::HttpReqAsync *request);
  void addCommonFields(KeHttpFields &fields, const char *game);
  void addCommonParts(KeHttp::Parts &parts, const char *game);

  KeHttp::HttpReqAsync *request = nullptr; // guarded by handleMutex
  pthread_mutex_t handleMutex;

protected:
  // Under the handle mutex when the request has finished: forget every pointer into
  // the HTTP layer, whose objects may be gone once onFinished returns.
  virtual void forgetRequest() {}
  bool launched(KeHttp::HttpReqAsync *handle);
  bool requestFinished = false; // guarded by handleMutex
};

class KeSession::FallbackAction : public KeSession::AsyncHttpAction
{
public:
  FallbackAction(KeSession *session, int slot, int32_t requestId, IKestrun2Cb *callback);
  void cancel() override;

  KeHttp::HttpReqAsync *startPostForm(const std::string &url, const KeHttpFields &fields) override;
  KeHttp::HttpReqAsync *startPostFormWithHeaders(const std::string &url, const KeHttpFields &fields,
                                                 const KeHttpHeaders &headers) override;
  KeHttp::HttpReqAsync *startPostMultipart(const std::string &url, const KeHttp::Parts &parts) override;
  KeHttp::HttpReqAsync *startPostBody(const std::string &url, const std::vector<uint8_t> &body) override;
  KeHttp::HttpReqAsync *startPostFormWithTimeouts(const std::string &url, const KeHttpFields &fields,
                                                  uint32_t connectTimeout, uint32_t totalTimeout) override;
  KeHttp::HttpReqAsync *startGet(const std::string &url, const KeHttpFields &fields) override;
  KeHttp::HttpReqAsync *startGetWithTimeouts(const std::string &url, const KeHttpFields &fields,
                                             uint32_t connectTimeout, uint32_t totalTimeout) override;
  virtual const KeHttpHeaders *requestHeaders() { return nullptr; }

  // Frees itself after its last attempt; dropped in onFinished.
  KeFallbackRequest *fallback = nullptr;
  const std::vector<std::string> *hostList = nullptr; // the session's; not owned
  const std::string *address = nullptr;               // the session's; not owned

protected:
  void forgetRequest() override { fallback = nullptr; }
  // Makes and stores the fallback request under the handle mutex, then runs `start`
  // with the mutex still held, so the request cannot finish and free itself first.
  template <typename F> KeHttp::HttpReqAsync *withFallback(F start);
};

class KeSession::CommonVersionAction : public KeSession::FallbackAction
{
public:
  using FallbackAction::FallbackAction;
};

class KeSession::GetVersionAction final : public KeSession::CommonVersionAction
{
public:
  using CommonVersionAction::CommonVersionAction;
  bool build(const std::string &project, const std::string &tag, int32_t connectTimeout, int32_t totalTimeout);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

class KeSession::CheckVersionAction final : public KeSession::CommonVersionAction
{
public:
  using CommonVersionAction::CommonVersionAction;
  bool build(const KePath &manifest, const std::string &project, const std::string &tag);
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;

  KePath manifest;
};

class KeSession::KepmasterAction : public KeSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  void cancel() override;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  // Starts the two-stage fetch; false (done event set) when it did not start.
  bool startKepFetch(const std::string &url, const KeHttpFields &fields);

  KepmasterGetFile *fetch = nullptr; // frees itself when it finishes; dropped in onFinished

protected:
  void forgetRequest() override { fetch = nullptr; }
};

class KeSession::GetKepAction final : public KeSession::KepmasterAction
{
public:
  using KepmasterAction::KepmasterAction;
  bool build(const std::string &project, const std::string &tag);
};

class KeSession::CheckNewerKepAction final : public KeSession::KepmasterAction
{
public:
  using KepmasterAction::KepmasterAction;
  bool build(const KePath &manifest, const std::string &project, const std::string &tag);
};
