// KeFallbackRequest: one logical HTTP request for an owner that, when a transfer
// fails, repeats it on the next of a list of alternative hosts, and tells the owner
// onFinished once, after the last transfer it started.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "updater/core/net/keHttp.h"

class KeFallbackRequest : public IHttpCallback
{
public:
  KeFallbackRequest(const std::string &fallbackHost, bool deleteOnRelease);
  KeFallbackRequest(const std::vector<std::string> &hostList, const std::string &fallbackHost, bool deleteOnRelease);
  // Does not stop a running transfer.
  ~KeFallbackRequest() override = default;
  KeFallbackRequest(const KeFallbackRequest &) = delete;
  KeFallbackRequest &operator=(const KeFallbackRequest &) = delete;

  bool onStart(const std::string &url) override;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &url, int32_t code) override;
  // With deleteOnRelease the object frees itself here after the owner's onFinished.
  void onFinished(const std::string &url) override;
  void onProgress(const std::string &url, int32_t percent, double ratio, double total) override;
  bool onHeaders(const std::string &url, const std::map<std::string, std::string> &headers) override;
  // Starts the same request on the next alternative host; empty when none is left.
  virtual KeHttp::HttpReqAsync *nextHost();
  // Starts a transfer of the current URL and content.
  virtual KeHttp::HttpReqAsync *start();
  virtual void clear();

  // Starters: empty (and nothing changed) without an owner.
  KeHttp::HttpReqAsync *get(const std::string &url, const KeHttpFields &fields, IHttpCallback *owner);
  KeHttp::HttpReqAsync *getWithTimeouts(const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout,
                                        uint32_t totalTimeout, IHttpCallback *owner);
  KeHttp::HttpReqAsync *postForm(const std::string &url, const KeHttpFields &fields, IHttpCallback *owner);
  KeHttp::HttpReqAsync *postMultipart(const std::string &url, const KeHttp::Parts &parts, IHttpCallback *owner);
  KeHttp::HttpReqAsync *postBody(const std::string &url, const std::vector<uint8_t> &body, IHttpCallback *owner);
  KeHttp::HttpReqAsync *postFormWithHeaders(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
                                            IHttpCallback *owner);
  KeHttp::HttpReqAsync *postFormWithTimeouts(const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout,
                                             uint32_t totalTimeout, IHttpCallback *owner);

  // clear(), then stops the running transfer (which reports 42 to the owner).
  bool cancel();

  IHttpCallback *owner = nullptr; // not owned
  // The transfer started last; owned by the manager's group. Read by cancel() on any thread.
  std::atomic<KeHttp::HttpReqAsync *> current{nullptr};
  KeHttpFields fields;
  KeHttp::Parts parts;
  std::vector<uint8_t> body;
  KeHttpHeaders headers;
  uint32_t connectTimeout = 0;
  uint32_t totalTimeout = 0;
  bool deleteOnRelease;
  std::atomic<int32_t> references{1};
  std::vector<std::string> hosts;
  uint64_t hostIndex = 0;
  bool isPost = false;
  std::atomic<bool> fallbackWanted{false};
  std::string url;
  std::string connectAddress;

private:
  KeHttp::HttpReqAsync *begin(const std::string &url, IHttpCallback *owner, bool post);

  // Held by the starters from the launch until the transfer is recorded in `current`: a
  // transfer can end on its own thread before the launch returns, and the last
  // onFinished must not free the object while the starter still writes to it.
  std::mutex launchLock;
};

// Whether the text is an IPv4 address in dotted decimal or an IPv6 address, with or
// without brackets.
bool ke_is_ip_address(const std::string &text);
