/*
 * Runs HTTP and HTTPS transfers through one libcurl multi handle that advances when poll_requests
 * is called. A new request joins the active list if its lock is free at that moment, or else a
 * queue that a later poll, abort or shutdown drains into the list; up to 32 active requests are in
 * the multi handle and the rest wait. A poll collects finished and aborted requests under the
 * lock, then reports and destroys them after letting it go. The global client holds the shared
 * state, from init_async or the first request until shutdown_async. Code that needs both locks
 * takes the active-list lock before the queue lock.
 */
#include "prog/daruRoda/marlet/http/httpClient.h"

#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "prog/engine/startup/argStore.h"

#include <curl/curl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace httprequests
{
namespace
{
// Bodies are counted in 32 bits: a body that would pass that fails instead of wrapping.
constexpr uint64_t MAX_BODY = 0xFFFFFFFFu;
// Tested with <= before each move, so the list can reach 33: with 30 active and 10 queued, three
// enter and seven stay. Requests that enter directly from async_request are not held to it.
constexpr int MOVE_IN_LIMIT = 32;
// Transfers in the multi handle at once. It opens at most 10 connections; a few more
// transfers keep one ready for every connection that comes free. The rest of the active
// list waits outside: libcurl walks its list of transfers waiting for a connection on
// every removal, and every transfer in it holds its buffers, so a burst of thousands of
// requests slowed each one down; their time-outs start when they enter.
constexpr int IN_MULTI_LIMIT = 32;

// Adapts a function object to the callback interface. It deletes itself in release, so it has to
// live on the heap, as make_http_callback creates it; an empty function is allowed and ignores the
// result.
class FunctionCallback final : public IAsyncHTTPCallback
{
public:
  explicit FunctionCallback(DoneFunction done) : done(std::move(done)) {}
  void onRequestDone(RequestStatus status, int code, Span response, const StringMap &headers) override
  {
    if (done)
      done(status, code, response, headers);
  }
  void release() override { delete this; }

private:
  DoneFunction done;
};

// State shared by all requests. The active-list lock guards the two handles, both lists and the
// two counts; the queue has its own lock, so a request can be accepted while a poll is busy.
struct Client
{
  CURLM *multi = nullptr;
  CURLSH *share = nullptr;
  std::recursive_mutex activeLock;
  // Atomic because share_lock reads it from threads that may not hold the lock.
  std::atomic<std::thread::id> activeOwner{};
  // Nesting depth of the recursive lock, changed only by the thread that holds it.
  int activeDepth = 0;
  std::recursive_mutex queueLock;
  // Requests in order of entry; each knows its own place, so that a finished one leaves
  // without a walk over the others (a burst of requests puts thousands here).
  std::list<RequestState *> active;
  // Active requests not yet in the multi handle, oldest first, and the count of those in.
  std::list<RequestState *> waiting;
  int inMulti = 0;
  // Active requests marked aborted and not yet finished by a poll.
  int abortedCount = 0;
  // Requests that arrived while another thread held the active-list lock. They are not known to
  // the multi handle, nor attached to the share handle.
  std::deque<RequestState *> queue;
  std::string userAgent = "orvan2";
  std::string caBundle;
  bool verbose = false;
};

// Null before init_async and after shutdown_async; the entry points test it first.
Client *client = nullptr;

// The active-list lock, with its owner recorded so the share handle's lock callbacks can
// tell that libcurl uses it only under this lock.
struct ActiveHold
{
  bool held = false;
  explicit ActiveHold(bool wait)
  {
    // With wait false this gives up at once and held stays false, which callers must check. A
    // thread that already holds the lock succeeds either way, because the lock is recursive.
    held = wait ? (client->activeLock.lock(), true) : client->activeLock.try_lock();
    if (held && client->activeDepth++ == 0)
      client->activeOwner.store(std::this_thread::get_id());
  }
  ~ActiveHold()
  {
    if (!held)
      return;
    // The owner is cleared by the outermost hold alone, and before the unlock; cleared afterwards,
    // it could wipe out the id the next owner has just stored. For two nested holds the depth goes
    // 1, 2, 1, 0 and the owner lasts until the 0.
    if (--client->activeDepth == 0)
      client->activeOwner.store(std::thread::id());
    client->activeLock.unlock();
  }
};

// Locks nothing: exclusion comes from the active-list lock, and this reports any use of the share
// handle by a thread that does not own it.
void share_lock(CURL *, curl_lock_data, curl_lock_access, void *)
{
  if (client && client->activeOwner.load() != std::this_thread::get_id())
    logerr("HTTP: shared transfer data used without the active-list lock");
}

void share_unlock(CURL *, curl_lock_data, void *) {}

// Ignores the wanted delay, since poll_requests drives the transfers itself; returning 0 tells
// libcurl that all is well.
int timer_function(CURLM *, long, void *)
{
  return 0;
}
} // namespace

// One request from creation to its result. It owns the easy handle, the header list and the upload
// data, and holds the callback until sendResult takes it. libcurl keeps its address as user data,
// so it must not move.
struct RequestState
{
  CURL *easy = nullptr;
  IAsyncHTTPCallback *callback = nullptr;
  // 0 means no limit of its own; MAX_BODY still applies.
  uint64_t maxResponseSize = 0;
  curl_slist *headerList = nullptr;
  std::string url;
  std::vector<uint8_t> requestData;
  bool needResponseHeaders = false;
  bool callbackOnMainThread = false;
  bool aborted = false;
  bool shutDown = false;
  std::list<RequestState *>::iterator activeAt;
  std::list<RequestState *>::iterator waitingAt;
  // Tells where an active request is: false means it is on the waiting list and waitingAt is
  // valid, true means that iterator is spent.
  bool inMulti = false;
  int32_t httpCode = 0;
  int32_t result = 0;
  std::vector<uint8_t> body;
  ResponseHeaders headers;

  explicit RequestState(const AsyncRequestParams &params);
  ~RequestState();
  void sendResult();
  void finishResponseHeader();
};

namespace
{
// Called by libcurl inside curl_multi_perform, so under the active-list lock. A callback that
// returns true from onResponseData has consumed the chunk, which is then neither stored nor
// counted against the limit.
size_t body_receiver(char *data, size_t size, size_t count, void *user)
{
  auto *r = static_cast<RequestState *>(user);
  uint64_t n = uint64_t(size) * count;
  Span chunk(reinterpret_cast<const uint8_t *>(data), size_t(n));
  if (r->callback && r->callback->onResponseData(chunk))
    return size_t(n);
  uint64_t limit = r->maxResponseSize ? std::min<uint64_t>(r->maxResponseSize, MAX_BODY) : MAX_BODY;
  // The sum is 64-bit, so it cannot wrap. With a limit of 10 and 8 bytes stored, 2 more are
  // accepted and 3 are not. Returning less than was offered makes libcurl fail the transfer, which
  // sendResult reports as FAILED.
  if (r->body.size() + n > limit)
  {
    logwarn("warning: response from '%s' exceeded maximum limit of %d bytes. Request aborted", r->url.c_str(), int(limit));
    return 0;
  }
  r->body.insert(r->body.end(), chunk.begin(), chunk.end());
  return size_t(n);
}

size_t header_receiver(char *data, size_t size, size_t count, void *user)
{
  auto *r = static_cast<RequestState *>(user);
  size_t n = size * count;
  // libcurl passes one header line per call, and a bare CRLF closes the block. With redirects
  // there is a block for each response, so this can run several times in one request.
  if (n == 2 && data[0] == '\r' && data[1] == '\n')
  {
    r->finishResponseHeader();
    return n;
  }
  if (client->verbose)
    logdbg("add response header:%.*s", int(n), data);
  if (r->needResponseHeaders)
    r->headers.addLine(data, n);
  // Anything other than the full length would make libcurl fail the transfer.
  return n;
}

int progress_receiver(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
  auto *r = static_cast<RequestState *>(user);
  // Upload progress alone is not reported; the callback hears nothing until download figures
  // appear.
  if ((dltotal > 0 || dlnow > 0) && r->callback)
    r->callback->onHttpProgress(dltotal, dlnow, ultotal, ulnow);
  return 0;
}

uint32_t trace_random = 1;

int trace_writer(CURL *, curl_infotype kind, char *data, size_t size, void *)
{
  static const char *const names[] = {"CURLINFO_TEXT",     "CURLINFO_HEADER_IN",   "CURLINFO_HEADER_OUT",   "CURLINFO_DATA_IN",
                                      "CURLINFO_DATA_OUT", "CURLINFO_SSL_DATA_IN", "CURLINFO_SSL_DATA_OUT", "CURLINFO_END"};
  const char *name = unsigned(kind) < 8 ? names[kind] : "";
  if (kind == CURLINFO_DATA_IN || kind == CURLINFO_SSL_DATA_IN)
  {
    // Incoming data is traced for about one chunk in twenty, so that large downloads do not flood
    // the log. From the starting value 1 the state becomes 1103527590, its upper half is 16838,
    // and 16838 % 20 is 18, so the first chunk is skipped.
    trace_random = trace_random * 1103515245u + 12345u;
    if ((trace_random >> 16) % 20 != 0)
      return 0;
  }
  bool dataKind =
      kind == CURLINFO_DATA_IN || kind == CURLINFO_DATA_OUT || kind == CURLINFO_SSL_DATA_IN || kind == CURLINFO_SSL_DATA_OUT;
  // For text and headers the last character, normally the line end, is cut off. Data kinds get
  // length 0: their name is logged, their bytes are not.
  int length = !dataKind && size >= 2 ? int(size - 1) : 0;
  logdbg("[http] %s %.*s", name, length, data);
  return 0;
}

// Under the active-list lock: the oldest waiting active requests go into the multi handle
// while it has room.
void fill_multi()
{
  while (client->inMulti < IN_MULTI_LIMIT && !client->waiting.empty())
  {
    RequestState *r = client->waiting.front();
    client->waiting.pop_front();
    curl_easy_setopt(r->easy, CURLOPT_SHARE, client->share);
    curl_multi_add_handle(client->multi, r->easy);
    r->inMulti = true;
    client->inMulti++;
  }
}

// Under the active-list lock: the request joins the end of the active list.
void enter_active(RequestState *r)
{
  // A newcomer goes on both lists and behind those already waiting; fill_multi may take it off the
  // waiting list at once.
  r->activeAt = client->active.insert(client->active.end(), r);
  r->waitingAt = client->waiting.insert(client->waiting.end(), r);
  fill_multi();
}

// Under the active-list lock: the request leaves the active list and the multi handle.
void leave_active(RequestState *r)
{
  if (r->inMulti)
  {
    // Must happen before the easy handle is cleaned up. The freed place is not filled here;
    // poll_requests does that once it has collected everything.
    curl_multi_remove_handle(client->multi, r->easy);
    r->inMulti = false;
    client->inMulti--;
  }
  else
    client->waiting.erase(r->waitingAt);
  // Keeps the count right on every way out, including an aborted request whose transfer finished
  // by itself first.
  if (r->aborted)
    client->abortedCount--;
  client->active.erase(r->activeAt);
}

// Under the active-list lock: queued requests enter until more than 32 are active.
void move_queued_in()
{
  // Taken while the active-list lock is held. This order has to stay the same everywhere, or two
  // threads could block each other.
  std::lock_guard<std::recursive_mutex> q(client->queueLock);
  while (int(client->active.size()) <= MOVE_IN_LIMIT && !client->queue.empty())
  {
    RequestState *r = client->queue.front();
    client->queue.pop_front();
    enter_active(r);
  }
}
} // namespace

// Copies the URL and body and sets up the easy handle, but starts nothing. It reads the client's
// settings, so the client must exist already.
RequestState::RequestState(const AsyncRequestParams &params)
    : callback(params.callback), maxResponseSize(params.maxResponseSize), url(params.url),
      requestData(params.data.begin(), params.data.end()), needResponseHeaders(params.needResponseHeaders),
      callbackOnMainThread(params.callbackOnMainThread)
{
  easy = curl_easy_init();
  const char *agent = params.userAgent ? params.userAgent : client->userAgent.c_str();
  if (client->verbose)
  {
    logdbg("RequestState constructor url:%s, Http request:%d, userAgent:%s", url.c_str(), int(params.method),
           params.userAgent ? params.userAgent : "(null)");
    logdbg("RequestState constructor verifyCert:%d, verifyHost:%d reqTimeoutMs:%d", int(params.verifyCert),
           int(params.verifyHost), params.reqTimeoutMs);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, body_receiver);
  // Verbose mode installs the header receiver too, just for logging; lines are kept only if the
  // caller wants headers.
  if (needResponseHeaders || client->verbose)
  {
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_receiver);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  }
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress_receiver);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  // The share handle is attached when the request enters the multi handle, under the
  // active-list lock.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 12L);
  // Without this libcurl sets and restores a SIGPIPE handler around every transfer of
  // every perform step, two system calls per active request per poll, which made a burst
  // of small requests several times slower; the process ignores SIGPIPE from its start.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (params.receiveBufferSize > 0)
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long(params.receiveBufferSize));
  curl_easy_setopt(easy, CURLOPT_HEADER, 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, long(params.followRedirects));
  // Redirect loops end; local files and other schemes are not reachable by URL.
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, long(client->verbose));
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, trace_writer);
  if (params.range)
    curl_easy_setopt(easy, CURLOPT_RANGE, params.range);
  if (params.verifyCert && !client->caBundle.empty())
    curl_easy_setopt(easy, CURLOPT_CAINFO, client->caBundle.c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, long(params.verifyCert));
  // 2 makes libcurl match the certificate against the host name, 0 turns that check off; it is
  // separate from the peer check above.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, params.verifyHost ? 2L : 0L);
  // Both values are needed: the transfer fails when it stays below the limit for the whole time.
  if (params.lowSpeedTime > 0 && params.lowSpeedLimit > 0)
  {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(params.lowSpeedTime));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, long(params.lowSpeedLimit));
  }
  if (params.reqTimeoutMs > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(params.reqTimeoutMs));
  // Replaces the 12 seconds set above, because libcurl uses the later of the two settings.
  if (params.connectTimeoutMs > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(params.connectTimeoutMs));
  if (params.compressed)
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (params.clientCert && params.clientKey)
  {
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLCERT, params.clientCert);
    curl_easy_setopt(easy, CURLOPT_SSLKEY, params.clientKey);
  }
  for (const auto &h : params.headers)
  {
    std::string line = h.first + ": " + h.second;
    if (client->verbose)
      logdbg("append header:%s", line.c_str());
    headerList = curl_slist_append(headerList, line.c_str());
  }
  switch (params.method)
  {
  case HTTP_DELETE:
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    if (client->verbose)
      logdbg("HTTP Request DELETE");
    break;
  case HTTP_HEAD:
    // Without this libcurl would wait for a body that a HEAD response does not carry.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (client->verbose)
      logdbg("HTTP Request HEAD");
    break;
  case HTTP_POST:
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so requestData must stay unchanged until the transfer
    // ends. An empty body needs an explicit size of 0, or libcurl would try to read the data from
    // its read callback.
    if (!requestData.empty())
    {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, requestData.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, long(requestData.size()));
      headerList = curl_slist_append(headerList, ("Content-Length: " + std::to_string(requestData.size())).c_str());
    }
    else
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    if (client->verbose)
      logdbg("HTTP Request POST. Request data:%.*s", int(requestData.size()), reinterpret_cast<const char *>(requestData.data()));
    break;
  // Other methods keep libcurl's default, a GET.
  default: break;
  }
  // libcurl keeps the pointer and does not copy the list, so the list is freed only after the
  // handle in the destructor.
  if (headerList)
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
}

RequestState::~RequestState()
{
  // curl_easy_cleanup can still call the header and progress callbacks while it closes a
  // connection; they are switched off first so that none reaches an object being destroyed.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headerList);
}

// Turns the collected lines into the name and value map and returns false for a redirect, whose
// headers are dropped so that those of the next response start afresh.
bool ResponseHeaders::finishBlock(long code, bool verbose)
{
  // The entries are views into lines, so they have to go before the lines do.
  parsed.clear();
  if (code >= 300 && code <= 399)
  {
    lines.clear();
    return false;
  }
  for (const std::string &line : lines)
  {
    if (verbose)
      logdbg("finishResponseHeader header: %s", line.c_str());
    // The status line normally has no colon and is skipped here. For "A: b\r\n" the colon is at 1,
    // the value starts at 3 and ends at 4, which gives "A" and "b".
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ')
      start++;
    size_t end = line.find("\r\n", colon + 1);
    if (end == std::string::npos)
      end = line.size();
    // A header with an empty or blank value is left out of the map.
    if (end <= start)
      continue;
    // Both views point into the stored line, so the map is good only while lines is unchanged. A
    // repeated name keeps its last value.
    parsed[std::string_view(line.data(), colon)] = std::string_view(line.data() + start, end - start);
  }
  return true;
}

void RequestState::finishResponseHeader()
{
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // finishBlock comes first in the condition because it must run for every block, even when nobody
  // is to be told.
  if (headers.finishBlock(code, client->verbose) && needResponseHeaders && callback)
    callback->onHttpHeadersResponse(headers.map());
}

namespace
{
// A result on its way to the main thread. It owns copies, since the request is destroyed right
// after sendResult returns.
struct PostedResult
{
  IAsyncHTTPCallback *callback;
  RequestStatus status;
  int code;
  std::vector<uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Runs the posted result. The unique_ptr frees it at the end, so body and header strings outlive
// the call to the callback.
void deliver_posted(void *arg)
{
  std::unique_ptr<PostedResult> p(static_cast<PostedResult *>(arg));
  StringMap headers;
  for (const auto &h : p->headers)
    headers[h.first] = h.second;
  p->callback->onRequestDone(p->status, p->code, Span(p->body.data(), p->body.size()), headers);
  p->callback->release();
}
} // namespace

// Reports the outcome and releases the callback. It does not free the request; the caller does
// that next.
void RequestState::sendResult()
{
  // An abort wins over shutdown, and both win over the transfer's own result. SUCCESS means that
  // libcurl finished the exchange: a 404 arrives as SUCCESS with code 404.
  RequestStatus status = aborted ? ABORTED : shutDown ? SHUTDOWN : result != 0 ? FAILED : SUCCESS;
  if (client && client->verbose)
    logdbg("sendResult result: %d", int(status));
  IAsyncHTTPCallback *cb = callback;
  // Cleared before the call, so a second sendResult finds nothing and no callback is released
  // twice.
  callback = nullptr;
  if (!cb)
    return;
  // Direct delivery passes views into this request, valid just for the duration of the call. The
  // posted way below takes the body over and copies the header strings.
  if (!callbackOnMainThread || *main_thread_flag())
  {
    cb->onRequestDone(status, httpCode, Span(body.data(), body.size()), headers.map());
    cb->release();
    return;
  }
  auto *p = new PostedResult{cb, status, httpCode, std::move(body), {}};
  if (needResponseHeaders)
    for (const auto &h : headers.map())
      p->headers.emplace_back(std::string(h.first), std::string(h.second));
  post_delayed_callback(deliver_posted, p, "http result");
}

// An easy handle lets go of the share handle as it is cleaned up: under the active-list
// lock, like every other use of it.
void destroy_request(RequestState *r)
{
  ActiveHold hold(true);
  delete r;
}

IAsyncHTTPCallback *make_http_callback(DoneFunction done)
{
  return new FunctionCallback(std::move(done));
}

// Creates the client once. A later call returns at once and its parameters are ignored until
// shutdown_async has run.
void init_async(const InitAsyncParams &params)
{
  if (client)
    return;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  client = new Client;
  client->verbose = ovs_find_arg_value("verbose-http-requests", nullptr, nullptr) != nullptr || params.verbose;
  client->multi = curl_multi_init();
  curl_multi_setopt(client->multi, CURLMOPT_TIMERFUNCTION, timer_function);
  curl_multi_setopt(client->multi, CURLMOPT_TIMERDATA, nullptr);
  curl_multi_setopt(client->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 10L);
  client->share = curl_share_init();
  // Transfers share resolved names, cookies and TLS sessions, so a cookie set by one response is
  // seen by later requests.
  curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(client->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(client->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  if (params.userAgent)
    client->userAgent = params.userAgent;
  if (params.caBundle)
    client->caBundle = params.caBundle;
  logdbg("AsyncHTTPClient ca bundle: '%s'", client->caBundle.c_str());
  // The client can be created again after a shutdown, but the exit handler is registered once for
  // the process.
  static bool registered = false;
  if (!registered)
    atexit(shutdown_async);
  registered = true;
}

// Starts a request and returns without waiting. The pointer serves abort_request and dies once the
// result has been sent, so the caller must not free or read it.
RequestState *async_request(const AsyncRequestParams &params)
{
  // A request after shutdown also lands here and gets a client with default settings, not the
  // earlier agent or CA bundle.
  if (!client)
    init_async(InitAsyncParams());
  auto *r = new RequestState(params);
  {
    // Does not wait, so a caller is not held up by a poll in another thread; the queue takes the
    // request instead.
    ActiveHold hold(false);
    if (hold.held)
    {
      enter_active(r);
    }
    else
    {
      logdbg("Curl: cannot lock active_requests list. Put request to the queue.");
      std::lock_guard<std::recursive_mutex> q(client->queueLock);
      client->queue.push_back(r);
    }
  }
  logdbg("send request to '%s'", r->url.c_str());
  return r;
}

// Does one round of work without blocking. Data, header and progress callbacks run inside it under
// the lock, final results after it.
void poll_requests()
{
  if (!client)
    return;
  // Collected first and reported below, so that a slow result callback does not keep other threads
  // from the active list.
  std::vector<RequestState *> finished;
  {
    ActiveHold hold(false);
    if (!hold.held)
      return;
    move_queued_in();
    int ready = 0;
    // The time-out of 0 makes this a check and not a wait.
    curl_multi_wait(client->multi, nullptr, 0, 0, &ready);
    int running = 0;
    if (ready > 0 || !client->active.empty())
      curl_multi_perform(client->multi, &running);
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(client->multi, &left))
    {
      if (msg->msg != CURLMSG_DONE)
      {
        if (client->verbose)
          logdbg("curl msg not done. msgInQueue: %d", left);
        continue;
      }
      // The result is read out now because the message does not survive curl_multi_remove_handle,
      // which leave_active calls. The URL and IP strings belong to the easy handle and last until
      // the request is destroyed.
      CURLcode res = msg->data.result;
      long code = 0;
      RequestState *r = nullptr;
      char *effective = nullptr;
      char *ip = nullptr;
      double total = 0, connect = 0, lookup = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &r);
      curl_easy_getinfo(msg->easy_handle, CURLINFO_EFFECTIVE_URL, &effective);
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIMARY_IP, &ip);
      curl_easy_getinfo(msg->easy_handle, CURLINFO_TOTAL_TIME, &total);
      curl_easy_getinfo(msg->easy_handle, CURLINFO_CONNECT_TIME, &connect);
      curl_easy_getinfo(msg->easy_handle, CURLINFO_NAMELOOKUP_TIME, &lookup);
      const char *shown = effective ? effective : !r->url.empty() ? r->url.c_str() : "<unknown url>";
      // Leaving the list here also keeps the loop over aborted requests from collecting this one a
      // second time.
      leave_active(r);
      if (res != CURLE_OK)
        logdbg("request to '%s' ip: %s failed: %s. times: total %.2fms, conn %.2fms, nl %.2fms. size: %d", shown, ip ? ip : "",
               curl_easy_strerror(res), total * 1000, connect * 1000, lookup * 1000, int(r->body.size()));
      else
        logdbg("request to '%s' ip: %s succeed with code %d. times: total %.2fms, conn %.2fms, nl %.2fms. size: %d", shown,
               ip ? ip : "", int(code), total * 1000, connect * 1000, lookup * 1000, int(r->body.size()));
      r->httpCode = int32_t(code);
      r->result = int32_t(res);
      finished.push_back(r);
    }
    // leave_active lowers the count, so the walk ends at the last aborted request and does not
    // start when there is none.
    for (auto it = client->active.begin(); client->abortedCount > 0 && it != client->active.end();)
    {
      // The iterator moves on first, because leave_active erases this element.
      RequestState *r = *it++;
      if (r->aborted)
      {
        leave_active(r);
        finished.push_back(r);
      }
    }
    // Transfers that came free make room for waiting ones; the next poll starts them.
    fill_multi();
  }
  for (RequestState *r : finished)
  {
    r->sendResult();
    destroy_request(r);
  }
}

// An active request is only marked here and gets its ABORTED result from a later poll. One still
// queued ends at once, and an unknown pointer is just logged.
void abort_request(RequestState *request)
{
  if (!client)
  {
    logdbg("HTTP: trying to abort non-existent http request %p", (void *)request);
    return;
  }
  {
    ActiveHold hold(true);
    move_queued_in();
    // The pointer is compared and not followed until it is found, so one whose request has already
    // finished does no harm here.
    auto it = std::find(client->active.begin(), client->active.end(), request);
    if (it != client->active.end())
    {
      logdbg("request to '%s' aborted", request->url.c_str());
      // Aborting the same request twice must count once, since leave_active subtracts once.
      if (!request->aborted)
        client->abortedCount++;
      request->aborted = true;
      return;
    }
  }
  {
    // Reached when the active list was too full to take the request in. It has never been attached
    // to the share handle, so a plain delete does here, without destroy_request.
    std::lock_guard<std::recursive_mutex> q(client->queueLock);
    auto it = std::find(client->queue.begin(), client->queue.end(), request);
    if (it != client->queue.end())
    {
      logdbg("request to '%s' aborted", request->url.c_str());
      request->aborted = true;
      request->sendResult();
      client->queue.erase(it);
      delete request;
      return;
    }
  }
  logdbg("HTTP: trying to abort non-existent http request %p", (void *)request);
}

// Ends every request with SHUTDOWN, or ABORTED if it was already marked, then takes the client
// down. Also runs at process exit.
void shutdown_async()
{
  if (!client || !client->multi)
    return;
  std::vector<RequestState *> taken;
  {
    ActiveHold hold(true);
    move_queued_in();
    // A copy, because leave_active erases from the list being walked.
    taken.assign(client->active.begin(), client->active.end());
    for (RequestState *r : taken)
      leave_active(r);
    // Picks up what move_queued_in left behind: with 40 queued and none active, 33 moved in and 7
    // are taken here, still in order.
    std::lock_guard<std::recursive_mutex> q(client->queueLock);
    taken.insert(taken.end(), client->queue.begin(), client->queue.end());
    client->queue.clear();
  }
  for (RequestState *r : taken)
  {
    r->shutDown = true;
    r->sendResult();
    destroy_request(r);
  }
  {
    ActiveHold hold(true);
    // The requests are gone by now, as they must be: libcurl refuses to free a share handle that
    // an easy handle still uses.
    curl_multi_cleanup(client->multi);
    client->multi = nullptr;
    curl_share_cleanup(client->share);
    client->share = nullptr;
  }
  // Outside the block above, since the hold's destructor still uses the client's lock.
  delete client;
  client = nullptr;
}

namespace
{
struct TestHolder
{
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  bool holding = false;
};
TestHolder *testHolder = nullptr;
} // namespace

// Makes the active-list lock look busy, so a test can drive requests into the queue. Repeating the
// same call does nothing.
void hold_active_lock_for_test(bool hold)
{
  if (!client)
    init_async(InitAsyncParams());
  if (hold && !testHolder)
  {
    testHolder = new TestHolder;
    // A separate thread has to hold it: the lock is recursive, so the calling thread would simply
    // get in again. Waiting on cv gives up m but keeps the active-list lock.
    testHolder->thread = std::thread(
        []
        {
          ActiveHold h(true);
          std::unique_lock<std::mutex> l(testHolder->m);
          testHolder->holding = true;
          testHolder->cv.notify_all();
          testHolder->cv.wait(l, [] { return testHolder->release; });
        });
    // Returns only once the lock is really taken; the flag covers a notification sent before this
    // wait began.
    std::unique_lock<std::mutex> l(testHolder->m);
    testHolder->cv.wait(l, [] { return testHolder->holding; });
  }
  else if (!hold && testHolder)
  {
    {
      std::lock_guard<std::mutex> l(testHolder->m);
      testHolder->release = true;
    }
    testHolder->cv.notify_all();
    // The thread uses the mutex and the condition variable until it ends, so it is joined before
    // they are deleted.
    testHolder->thread.join();
    delete testHolder;
    testHolder = nullptr;
  }
}

int active_count()
{
  if (!client)
    return 0;
  // Waits for the lock, so it blocks while another thread holds it, the test holder included.
  ActiveHold hold(true);
  return int(client->active.size());
}

int queued_count()
{
  if (!client)
    return 0;
  // Needs the queue lock alone, so it can be asked while the active list is held.
  std::lock_guard<std::recursive_mutex> q(client->queueLock);
  return int(client->queue.size());
}
} // namespace httprequests

void http_requests_poll()
{
  httprequests::poll_requests();
}
