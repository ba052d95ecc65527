// The asynchronous HTTP client: requests run in one libcurl multi handle that only
// http_requests_poll advances; each result reaches its receiver once, then the receiver
// is released.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httprequests
{
enum RequestStatus : int32_t
{
  SUCCESS = 0,
  FAILED = 1,
  ABORTED = 2,
  SHUTDOWN = 3,
};

enum HttpMethod : int32_t
{
  HTTP_GET = 0,
  HTTP_POST = 1,
  HTTP_HEAD = 2,
  HTTP_DELETE = 3,
};

using Span = std::span<const uint8_t>;
// Header name to value, views into text the request holds.
using StringMap = std::map<std::string_view, std::string_view>;

class IAsyncHTTPCallback
{
public:
  virtual ~IAsyncHTTPCallback() = default;
  virtual void onRequestDone(RequestStatus status, int http_code, Span response, const StringMap &headers) = 0;
  virtual void onHttpProgress(int64_t /*dltotal*/, int64_t /*dlnow*/, int64_t /*ultotal*/, int64_t /*ulnow*/) {}
  virtual void onHttpHeadersResponse(const StringMap & /*headers*/) {}
  // True: the chunk was consumed and is not kept.
  virtual bool onResponseData(Span /*data*/) { return false; }
  virtual void release() = 0;
};

// One request's response headers: the raw lines the header receiver keeps and the map
// made from them at the end of every header block, whose views point into those lines.
class ResponseHeaders
{
public:
  // One raw line as libcurl hands it over, with its line end.
  void addLine(const char *data, size_t size) { lines.emplace_back(data, size); }
  // The end of a header block answered with `code`: a redirect's lines are dropped and
  // false returned; otherwise the map is made anew from every line kept so far (the lines
  // of interim answers stay, so their headers accumulate) and true returned.
  bool finishBlock(long code, bool verbose = false);
  const StringMap &map() const { return parsed; }

private:
  std::deque<std::string> lines; // stable addresses for the views
  StringMap parsed;
};

using DoneFunction = std::function<void(RequestStatus, int, Span, const StringMap &)>;
IAsyncHTTPCallback *make_http_callback(DoneFunction done);

struct AsyncRequestParams
{
  std::string url;
  IAsyncHTTPCallback *callback = nullptr;
  HttpMethod method = HTTP_GET;
  bool verifyCert = true;
  bool verifyHost = true;
  bool compressed = false;
  bool needResponseHeaders = false;
  const char *clientCert = nullptr;
  const char *clientKey = nullptr;
  const char *userAgent = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
  Span data;
  uint64_t maxResponseSize = 0;
  int32_t reqTimeoutMs = 0;
  int32_t connectTimeoutMs = 0;
  int32_t lowSpeedTime = 0;
  int32_t lowSpeedLimit = 0;
  const char *range = nullptr;
  // libcurl's receive buffer in bytes; 0 keeps its default (16 KiB). Large bodies that
  // stream to disk take fewer reads and writes with a larger one.
  int32_t receiveBufferSize = 0;
  bool callbackOnMainThread = false;
  // Off for callers restricted to certain hosts: a redirect would lead elsewhere.
  bool followRedirects = true;
};

struct InitAsyncParams
{
  const char *userAgent = nullptr;
  const char *caBundle = nullptr;
  bool verbose = false;
  bool pollThread = false;
};

struct RequestState;

RequestState *async_request(const AsyncRequestParams &params);
void abort_request(RequestState *request);
void init_async(const InitAsyncParams &params);
void shutdown_async();

// For tests: holds the active-list lock (as a running poll or start on another thread
// would), so that new requests wait in the queue; counts of both lists.
void hold_active_lock_for_test(bool hold);
int active_count();
int queued_count();
void poll_requests();
} // namespace httprequests

void http_requests_poll();
