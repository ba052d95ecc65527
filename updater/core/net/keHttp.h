// The updater library's HTTP client: a request value, the callback interface every
// transfer reports through, and the process-wide manager that holds the shared settings
// and runs asynchronous requests, each on a thread of its own.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "updater/core/kePath.h"
#include "updater/core/keSync.h"
#include "updater/core/keThread.h"
#include "updater/core/keThreadGroup.h"

// Every operation receives first the URL of the request concerned.
class IHttpCallback
{
public:
  virtual ~IHttpCallback() = default;
  // False skips the transfer; only onFinished follows.
  virtual bool onStart(const std::string &url) = 0;
  // Status 200 and onHeaders accepted the answer.
  virtual void onSuccess(const std::string &url, const std::vector<uint8_t> &body) = 0;
  // 2 no handle, 22 status other than 200, 42 stopped, else the libcurl result code.
  virtual void onError(const std::string &url, int32_t code) = 0;
  // Always the last call for a request that reached its run step.
  virtual void onFinished(const std::string &url) = 0;
  virtual void onProgress(const std::string &url, int32_t percent, double ratio, double total) = 0;
  // Before onSuccess; false drops the body (neither onSuccess nor onError follows).
  virtual bool onHeaders(const std::string &url, const std::map<std::string, std::string> &headers) = 0;
};

typedef std::map<std::string, std::string> KeHttpFields;
typedef std::map<std::string, std::string> KeHttpHeaders;

namespace KeHttp
{
// Error codes the HTTP layer produces itself (the others are libcurl result codes).
constexpr int32_t ERROR_NO_HANDLE = 2;
constexpr int32_t ERROR_HTTP_STATUS = 22;
constexpr int32_t ERROR_ABORTED = 23;
constexpr int32_t ERROR_STOPPED = 42;
constexpr uint32_t DEFAULT_LOW_SPEED_TIME = 10;

enum Method : int32_t
{
  Post = 0,
  Get = 1,
  Head = 2,
};
// "POST", "GET", "HEAD"; empty for any other value.
const char *methodName(Method method);

struct MultipartPart
{
  std::string fileName; // empty for a plain field
  std::vector<uint8_t> data;

  // Reads the file into data and names the part after the file's last component;
  // leaves fileName as it was when the file cannot be read.
  static bool fromFile(MultipartPart &part, const KePath &path);
};
typedef std::map<std::string, MultipartPart> Parts;

class HttpReq
{
public:
  HttpReq(Method method, const std::string &url, uint32_t connectTimeout, uint32_t totalTimeout, IHttpCallback *callback);
  HttpReq(Method method, const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout, uint32_t totalTimeout,
          IHttpCallback *callback);
  HttpReq(Method method, const std::string &url, const KeHttpFields &fields, uint32_t lowSpeedTime, uint32_t connectTimeout,
          uint32_t totalTimeout, IHttpCallback *callback);
  HttpReq(const std::string &url, const Parts &parts, uint32_t connectTimeout, uint32_t totalTimeout, IHttpCallback *callback);
  HttpReq(const std::string &url, const Parts &parts, uint32_t lowSpeedTime, uint32_t connectTimeout, uint32_t totalTimeout,
          IHttpCallback *callback);
  HttpReq(const std::string &url, const std::vector<uint8_t> &body, uint32_t connectTimeout, uint32_t totalTimeout,
          IHttpCallback *callback);
  HttpReq(Method method, const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
          uint32_t connectTimeout, uint32_t totalTimeout, IHttpCallback *callback);
  HttpReq(const std::string &url, const Parts &parts, const KeHttpHeaders &headers, uint32_t connectTimeout,
          uint32_t totalTimeout, IHttpCallback *callback);
  HttpReq(const std::string &url, const std::vector<uint8_t> &body, const KeHttpHeaders &headers, uint32_t connectTimeout,
          uint32_t totalTimeout, IHttpCallback *callback);
  virtual ~HttpReq() = default;
  HttpReq(const HttpReq &) = delete;
  HttpReq &operator=(const HttpReq &) = delete;

  virtual bool isStopRequested() { return false; }

  Method method;
  std::string url;
  KeHttpFields fields;
  KeHttpHeaders headers;
  Parts parts;
  std::vector<uint8_t> body;
  std::vector<uint8_t> clientCert; // PEM; empty = none
  std::vector<uint8_t> clientKey;  // empty = none
  std::string keyPassword;
  // An IP address the connection goes to while the URL's host stays in use for TLS and
  // the Host header; empty = none.
  std::string connectAddress;
  IHttpCallback *callback = nullptr; // not owned
  std::vector<uint8_t> responseBody;
  std::vector<uint8_t> responseHeaders;
  uint32_t connectTimeout = 0; // seconds; 0 = libcurl's default
  uint32_t totalTimeout = 0;   // seconds; 0 = no limit
  uint32_t lowSpeedTime = DEFAULT_LOW_SPEED_TIME;
};

// The run step: onStart, the transfer when it agreed, onFinished.
void runRequest(HttpReq &request);

// A request on a thread of its own, named after its URL; owned by the manager's group.
class HttpReqAsync : public HttpReq, public KeBetterThread
{
public:
  template <typename... Args>
  explicit HttpReqAsync(Args &&...args) : HttpReq(std::forward<Args>(args)...), KeBetterThread(url.c_str())
  {
  }
  // Stops a running transfer and waits for it before the fields go.
  ~HttpReqAsync() override;

  bool isStopRequested() override { return stopEvent.isSet(); }
  // The run step on the calling thread.
  virtual void perform() { runRequest(*this); }
  void run() override { runRequest(*this); }
};

// The url-encoded form: key=value pairs in key order joined by "&"; keys unencoded.
std::string formBody(const KeHttpFields &fields);
// Letters and digits stay, a space becomes "+", every other byte "%xx".
std::string urlEncode(const std::string &value);
// Builds the multipart/form-data body into out and returns its boundary.
std::string multipartBody(const Parts &parts, std::vector<uint8_t> &out);

// Carries out the request on the calling thread and reports to its callback.
void transfer(HttpReq &request);
// Resolves the URLs' hosts through the DNS servers; entries "host:port:address".
std::vector<std::string> preResolve(const std::set<std::string> &urls, const std::set<std::string> &dnsServers);
// Case-insensitive look-up and removal among the request's own headers.
bool hasHeader(const HttpReq &request, const std::string &name);
void removeHeader(HttpReq &request, const std::string &name);
// The answer header map: "name: value" lines split at the first colon, trimmed, later
// equal names replacing earlier ones.
std::map<std::string, std::string> headerMap(const std::vector<uint8_t> &rawHeaders);
// The verbose answer dump; JSON bodies have their secret values masked.
void logBody(const uint8_t *data, uint32_t size, const char *contentType);
// "kestrun2 lib", plus " / suffix" when the suffix is not empty.
std::string userAgent(const std::string &suffix);
} // namespace KeHttp

// Sets name[0], name[1], ... to the values in set order.
void ke_form_add_list(KeHttpFields &fields, const std::string &name, const std::set<std::string> &values);

class KeHttpManager
{
public:
  static KeHttpManager &instance();
  // Destroys the instance (stopping every request) when there is one.
  static void shutdown();

  bool globalInit();
  void globalShutdown();

  typedef KeHttp::HttpReqAsync Req;
  typedef std::vector<uint8_t> Bytes;

  // Starting builders; the optional last argument is the connect address.
  Req *postAsync(const std::string &url, IHttpCallback *cb, const std::string &connectAddress = "");
  Req *postFormAsync(const std::string &url, const KeHttpFields &fields, IHttpCallback *cb,
                     const std::string &connectAddress = "");
  Req *postMultipartAsync(const std::string &url, const KeHttp::Parts &parts, IHttpCallback *cb,
                          const std::string &connectAddress = "");
  Req *postBodyAsync(const std::string &url, const Bytes &body, IHttpCallback *cb, const std::string &connectAddress = "");
  Req *postFormWithHeadersAsync(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
                                IHttpCallback *cb, const std::string &connectAddress = "");
  Req *postMultipartWithHeadersAsync(const std::string &url, const KeHttp::Parts &parts, const KeHttpHeaders &headers,
                                     IHttpCallback *cb, const std::string &connectAddress = "");
  Req *postBodyWithHeadersAsync(const std::string &url, const Bytes &body, const KeHttpHeaders &headers, IHttpCallback *cb,
                                const std::string &connectAddress = "");
  Req *postFormWithTimeoutsAsync(const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout,
                                 uint32_t totalTimeout, IHttpCallback *cb, const std::string &connectAddress = "");
  Req *postMultipartWithTimeoutsAsync(const std::string &url, const KeHttp::Parts &parts, uint32_t connectTimeout,
                                      uint32_t totalTimeout, IHttpCallback *cb, const std::string &connectAddress = "");
  Req *postFormWithHeadersAndTimeoutsAsync(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
                                           uint32_t connectTimeout, uint32_t totalTimeout, IHttpCallback *cb,
                                           const std::string &connectAddress = "");
  Req *getAsync(const std::string &url, IHttpCallback *cb, const std::string &connectAddress = "");
  Req *getWithFieldsAsync(const std::string &url, const KeHttpFields &fields, IHttpCallback *cb,
                          const std::string &connectAddress = "");
  Req *getWithFieldsAndHeadersAsync(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
                                    IHttpCallback *cb, const std::string &connectAddress = "");
  // The total time-out as given (0 = no limit), the manager's connect time-out.
  Req *getWithTotalTimeoutAsync(const std::string &url, uint32_t totalTimeout, IHttpCallback *cb,
                                const std::string &connectAddress = "");
  Req *getWithTimeoutsAsync(const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout, uint32_t totalTimeout,
                            IHttpCallback *cb, const std::string &connectAddress = "");
  Req *getWithLowSpeedTimeAsync(const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout,
                                uint32_t totalTimeout, uint32_t lowSpeedTime, IHttpCallback *cb,
                                const std::string &connectAddress = "");
  Req *getWithHeadersAndTimeoutsAsync(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
                                      uint32_t connectTimeout, uint32_t totalTimeout, IHttpCallback *cb,
                                      const std::string &connectAddress = "");

  // Create-only builders: complete with the setters, then start().
  Req *createPost(const std::string &url, IHttpCallback *cb);
  Req *createPostForm(const std::string &url, const KeHttpFields &fields, IHttpCallback *cb);
  Req *createPostMultipart(const std::string &url, const KeHttp::Parts &parts, IHttpCallback *cb);
  Req *createPostBody(const std::string &url, const Bytes &body, IHttpCallback *cb);
  Req *createPostFormWithHeaders(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
                                 IHttpCallback *cb);
  Req *createPostMultipartWithHeaders(const std::string &url, const KeHttp::Parts &parts, const KeHttpHeaders &headers,
                                      IHttpCallback *cb);
  Req *createPostBodyWithHeaders(const std::string &url, const Bytes &body, const KeHttpHeaders &headers, IHttpCallback *cb);
  Req *createGet(const std::string &url, IHttpCallback *cb);
  Req *createGetWithFields(const std::string &url, const KeHttpFields &fields, IHttpCallback *cb);
  Req *createGetWithFieldsAndHeaders(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
                                     IHttpCallback *cb);

  bool start(Req *request);
  bool cancel(Req *request);
  bool wait(Req *request, int32_t timeoutMs);
  bool setClientCert(Req *request, const Bytes &cert);
  bool setClientKey(Req *request, const Bytes &key);
  bool setKeyPassword(Req *request, const std::string &password);
  void stopAll();

  // Synchronous calls on the caller's thread; true on success.
  bool postSync(const std::string &url, Bytes &out);
  bool postSync(const std::string &url, std::string &out);
  bool postFormSync(const std::string &url, const KeHttpFields &fields, Bytes &out);
  bool postFormSync(const std::string &url, const KeHttpFields &fields, Bytes &out, uint32_t &errorCode);
  bool postFormSync(const std::string &url, const KeHttpFields &fields, std::string &out);
  bool postMultipartSync(const std::string &url, const KeHttp::Parts &parts, Bytes &out);
  bool postMultipartSync(const std::string &url, const KeHttp::Parts &parts, Bytes &out, uint32_t &errorCode);
  bool postMultipartSync(const std::string &url, const KeHttp::Parts &parts, std::string &out);
  bool postBodySync(const std::string &url, const Bytes &body, Bytes &out);
  bool postBodySync(const std::string &url, const Bytes &body, std::string &out);
  bool postFormWithHeadersSync(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers, Bytes &out);
  bool postFormWithHeadersSync(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
                               std::string &out);
  bool postMultipartWithHeadersSync(const std::string &url, const KeHttp::Parts &parts, const KeHttpHeaders &headers, Bytes &out);
  bool postMultipartWithHeadersSync(const std::string &url, const KeHttp::Parts &parts, const KeHttpHeaders &headers,
                                    std::string &out);
  bool postBodyWithHeadersSync(const std::string &url, const Bytes &body, const KeHttpHeaders &headers, Bytes &out);
  bool postBodyWithHeadersSync(const std::string &url, const Bytes &body, const KeHttpHeaders &headers, std::string &out);
  bool postFormWithTimeoutsSync(const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout,
                                uint32_t totalTimeout, Bytes &out);
  bool postFormWithTimeoutsSync(const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout,
                                uint32_t totalTimeout, Bytes &out, uint32_t &errorCode);
  bool postMultipartWithTimeoutsSync(const std::string &url, const KeHttp::Parts &parts, uint32_t connectTimeout,
                                     uint32_t totalTimeout, uint32_t lowSpeedTime, Bytes &out);
  bool getSync(const std::string &url, Bytes &out);
  bool getSync(const std::string &url, Bytes &out, uint32_t &errorCode);
  bool getSync(const std::string &url, std::string &out);
  bool getWithFieldsSync(const std::string &url, const KeHttpFields &fields, Bytes &out);
  bool getWithFieldsSync(const std::string &url, const KeHttpFields &fields, Bytes &out, uint32_t &errorCode);
  bool getWithFieldsSync(const std::string &url, const KeHttpFields &fields, std::string &out);
  bool getWithTimeoutsSync(const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout, uint32_t totalTimeout,
                           Bytes &out, uint32_t &errorCode);

  bool initialised = false;
  KeThreadGroup threads;
  uint32_t connectTimeout = 15;
  uint32_t totalTimeout = 0;
  bool verbose = false;
  std::map<std::string, KePath> caFiles; // host (or "*") to CA bundle
  std::set<std::string> dnsServers;      // "address" or "address:port"
  std::string userAgentSuffix;

  ~KeHttpManager();

private:
  KeHttpManager();
  Req *launch(Req *request, const std::string &connectAddress);
  uint32_t connectOr(uint32_t given) const { return given ? given : connectTimeout; }
  uint32_t totalOr(uint32_t given) const { return given ? given : totalTimeout; }
};

// Destroys the manager instance early; nothing else.
void ke_http_shutdown();

// Collects a synchronous answer as bytes.
class KeHttpSimpleCb : public IHttpCallback
{
public:
  explicit KeHttpSimpleCb(std::vector<uint8_t> *out) : out(out) {}
  bool onStart(const std::string &url) override;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &url, int32_t code) override;
  void onFinished(const std::string &url) override;
  void onProgress(const std::string &, int32_t, double, double) override {}
  bool onHeaders(const std::string &, const std::map<std::string, std::string> &) override { return true; }

  bool success = false;
  std::vector<uint8_t> *out;
  uint32_t errorCode = 0;
  KeEvent finishedEvent;
};

// Collects a synchronous answer as text; keeps no error code.
class KeHttpSimpleCbString : public IHttpCallback
{
public:
  explicit KeHttpSimpleCbString(std::string *out) : out(out) {}
  bool onStart(const std::string &url) override;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &url, int32_t code) override;
  void onFinished(const std::string &url) override;
  void onProgress(const std::string &, int32_t, double, double) override {}
  bool onHeaders(const std::string &, const std::map<std::string, std::string> &) override { return true; }

  bool success = false;
  std::string *out;
  KeEvent finishedEvent;
};
