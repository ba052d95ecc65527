// The base of the launcher's own update master requests (version check, CDN
// configuration): a GET that, when the transport fails or the answer is rejected, is
// repeated on each fallback host in turn and then once on the built-in fallback address.
// Subclasses decide which answers they accept and what to do with them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "updater/core/keSync.h"
#include "updater/core/net/keHttp.h"

class KepmasterFailbackCb : public IHttpCallback
{
public:
  // The built-in address is the session settings' "kepmasterFallbackAddress".
  KepmasterFailbackCb(const std::string &url, const KeHttpFields &fields, const std::vector<std::string> &fallbackHosts,
                      KeEvent *stopEvent);
  KepmasterFailbackCb(const KepmasterFailbackCb &) = delete;
  KepmasterFailbackCb &operator=(const KepmasterFailbackCb &) = delete;

  bool onStart(const std::string &url) override;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &url, int32_t code) override;
  // The object deletes itself once the last of its attempts has finished.
  void onFinished(const std::string &url) override;
  void onProgress(const std::string &, int32_t, double, double) override {}
  bool onHeaders(const std::string &, const std::map<std::string, std::string> &) override { return true; }

  // The chain gave up (each of these three runs on an attempt's thread).
  virtual void onFailed() = 0;
  virtual bool acceptAnswer(const std::vector<uint8_t> &body) = 0;
  virtual void onAnswer(const std::vector<uint8_t> &body) = 0;

  // Starts the first attempt. The object belongs to its attempts from here on; when no
  // request could be made it reports onFailed and deletes itself.
  void start();

protected:
  ~KepmasterFailbackCb() override = default;

private:
  // Starts a GET of url with fields, counting it as a running attempt.
  bool startKepmasterRequest();
  bool fallbackPossible() const { return nextHost <= fallbackHosts.size(); }
  void fallBack(const std::string &failedUrl);
  void releaseAttempt();

  // Attempts run one after another (each fallback starts from the thread of the attempt
  // before it), so the fields below are handed on, never shared at once; only the
  // count is touched by two attempts together (the finishing one and its successor).
  bool onFallback = false;
  std::string url;
  KeHttpFields fields;
  std::vector<std::string> fallbackHosts;
  std::string builtinAddress;
  size_t nextHost = 0;
  KeEvent *stopEvent;
  std::atomic<int32_t> runningAttempts{0};
};
