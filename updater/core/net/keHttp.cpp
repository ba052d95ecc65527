// Requests, the form and multipart encodings, the manager and the simple callbacks.
#include "updater/core/net/keHttp.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <stdio.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"

namespace KeHttp
{
// Builds HTTP requests, encodes form and multipart bodies, and runs requests through one shared
// manager. The Async methods create a request on the heap and launch() gives it to the manager's
// thread group, which owns it from then on; the create methods leave that step to a later start().
// The Sync methods build the request on the stack and call runRequest() on the caller's thread, so
// the group never sees them. Since a request in the group can be reaped once it is done, cancel()
// and wait() look a pointer up there before they use it.
const char *methodName(Method method)
{
  switch (method)
  {
  case Post: return "POST";
  case Get: return "GET";
  case Head: return "HEAD";
  }
  return "";
}

// The non-empty file name stored here is what makes multipartBody() write the part as a file
// upload. When the file can't be read, fileName keeps its earlier value and the part should not be
// sent.
bool MultipartPart::fromFile(MultipartPart &part, const KePath &path)
{
  if (!ke_read_file(path, part.data))
    return false;
  part.fileName = path.fileName().str();
  return true;
}

// The other constructors end up here and then fill in their own content. The callback is kept as a
// plain pointer, so its object has to live until onFinished has been called.
HttpReq::HttpReq(Method method, const std::string &url, uint32_t connectTimeout, uint32_t totalTimeout, IHttpCallback *callback)
    : method(method), url(url), callback(callback), connectTimeout(connectTimeout), totalTimeout(totalTimeout)
{
}

HttpReq::HttpReq(Method method, const std::string &url, const KeHttpFields &fields, uint32_t connectTimeout,
                 uint32_t totalTimeout, IHttpCallback *callback)
    : HttpReq(method, url, connectTimeout, totalTimeout, callback)
{
  this->fields = fields;
}

// lowSpeedTime comes before the two timeouts. All three are uint32_t, so the compiler won't notice
// swapped arguments.
HttpReq::HttpReq(Method method, const std::string &url, const KeHttpFields &fields, uint32_t lowSpeedTime,
                 uint32_t connectTimeout, uint32_t totalTimeout, IHttpCallback *callback)
    : HttpReq(method, url, fields, connectTimeout, totalTimeout, callback)
{
  this->lowSpeedTime = lowSpeedTime;
}

// Requests with parts or a raw body take no method argument, because they are sent as POST.
HttpReq::HttpReq(const std::string &url, const Parts &parts, uint32_t connectTimeout, uint32_t totalTimeout,
                 IHttpCallback *callback)
    : HttpReq(Post, url, connectTimeout, totalTimeout, callback)
{
  this->parts = parts;
}

// One more number than the constructor above selects this overload, and the extra one is the first
// of the three.
HttpReq::HttpReq(const std::string &url, const Parts &parts, uint32_t lowSpeedTime, uint32_t connectTimeout,
                 uint32_t totalTimeout, IHttpCallback *callback)
    : HttpReq(url, parts, connectTimeout, totalTimeout, callback)
{
  this->lowSpeedTime = lowSpeedTime;
}

HttpReq::HttpReq(const std::string &url, const std::vector<uint8_t> &body, uint32_t connectTimeout, uint32_t totalTimeout,
                 IHttpCallback *callback)
    : HttpReq(Post, url, connectTimeout, totalTimeout, callback)
{
  this->body = body;
}

// Headers are stored after the delegated constructor has set the fields, so both are sent with the
// one request.
HttpReq::HttpReq(Method method, const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
                 uint32_t connectTimeout, uint32_t totalTimeout, IHttpCallback *callback)
    : HttpReq(method, url, fields, connectTimeout, totalTimeout, callback)
{
  this->headers = headers;
}

HttpReq::HttpReq(const std::string &url, const Parts &parts, const KeHttpHeaders &headers, uint32_t connectTimeout,
                 uint32_t totalTimeout, IHttpCallback *callback)
    : HttpReq(url, parts, connectTimeout, totalTimeout, callback)
{
  this->headers = headers;
}

HttpReq::HttpReq(const std::string &url, const std::vector<uint8_t> &body, const KeHttpHeaders &headers, uint32_t connectTimeout,
                 uint32_t totalTimeout, IHttpCallback *callback)
    : HttpReq(url, body, connectTimeout, totalTimeout, callback)
{
  this->headers = headers;
}

// Fixes the order of reports that callbacks rely on: onStart, the transfer, then onFinished. A
// false from onStart skips the transfer but not onFinished, so a waiter is still woken. Without a
// callback the transfer simply runs.
void runRequest(HttpReq &request)
{
  IHttpCallback *cb = request.callback;
  if (!cb || cb->onStart(request.url))
    transfer(request);
  // This has to stay the last use of the callback: a KeFallbackRequest made with deleteOnRelease
  // frees itself inside this call.
  if (cb)
    cb->onFinished(request.url);
}

HttpReqAsync::~HttpReqAsync()
{
  // The thread works on this object's data, so it is told to stop and waited for here, before the
  // members are destroyed. Without the stop event the destructor would last as long as the
  // transfer.
  stopEvent.set();
  KeBetterThread::wait(-1);
}

// Keeps ASCII letters and digits, turns a space into '+' and writes every other byte as %xx, so "a
// b&c" becomes "a+b%26c". A real '+' becomes %2b and can't be mistaken for a space. Characters
// such as '-' and '.' are escaped too.
std::string urlEncode(const std::string &value)
{
  const char *const hex = bytecodec::HEX_LOWER;
  std::string out;
  out.reserve(value.size());
  // The byte must be unsigned: with a signed char, a value of 0x80 or more would shift to a
  // negative index into hex. UTF-8 text is escaped byte by byte, so the bytes C3 A9 give %c3%a9.
  for (unsigned char c : value)
  {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out += char(c);
    else if (c == ' ')
      out += '+';
    else
    {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Joins the pairs as name=value, so a="1 2" and b="x" give "a=1+2&b=x". Only the values are
// encoded; names go out as they are, which keeps the brackets that ke_form_add_list() adds.
std::string formBody(const KeHttpFields &fields)
{
  std::string out;
  for (const auto &f : fields)
  {
    // Each pair adds at least its '=', so an empty string here means the first pair, even when
    // name and value are both empty.
    if (!out.empty())
      out += '&';
    out += f.first;
    out += '=';
    out += urlEncode(f.second);
  }
  return out;
}

namespace
{
void append(std::vector<uint8_t> &out, const std::string &text)
{
  out.insert(out.end(), text.begin(), text.end());
}
} // namespace

// Writes the body to out and returns the boundary, which the request's Content-Type header must
// repeat for the receiver to find the parts. Earlier contents of out are dropped.
std::string multipartBody(const Parts &parts, std::vector<uint8_t> &out)
{
  out.clear();
  // Three 32-bit numbers of eight hex digits make 24 characters, which fit with the terminating
  // zero.
  char boundary[32];
  // The time and two addresses vary the boundary between calls; the casts keep the low 32 bits of
  // each address.
  snprintf(boundary, sizeof(boundary), "%08X%08X%08X", uint32_t(time(nullptr)), uint32_t(uintptr_t(&parts)),
           uint32_t(uintptr_t(out.data())));
  for (const auto &p : parts)
  {
    const std::string &name = p.first;
    // A part with a file name is announced as binary file content, one without as a plain form
    // field. Both headers end with the empty line that separates them from the data.
    if (!p.second.fileName.empty())
      append(out, std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
                      p.second.fileName +
                      "\"\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n");
    else
      append(out, std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n");
    // The data is copied as raw bytes, so zeros and line breaks inside a file survive.
    out.insert(out.end(), p.second.data.begin(), p.second.data.end());
    // This line break belongs to the next delimiter and not to the data, so it is needed even when
    // the data ends with one.
    append(out, "\r\n");
  }
  // The two trailing dashes mark the end of the body. With no parts this line is the whole body.
  append(out, std::string("--") + boundary + "--\r\n");
  return boundary;
}
} // namespace KeHttp

// Spreads a list over numbered fields: name "id" with the values "b" and "a" gives id[0]=a and
// id[1]=b. The set sorts the values and removes duplicates, and an empty set adds nothing. A field
// that already has such a name is overwritten.
void ke_form_add_list(KeHttpFields &fields, const std::string &name, const std::set<std::string> &values)
{
  uint32_t index = 0;
  for (const std::string &v : values)
  {
    // The largest index gives "[4294967295]", 12 characters and the zero, so the suffix is not cut
    // short.
    char suffix[16];
    snprintf(suffix, sizeof(suffix), "[%u]", index++);
    fields[name + suffix] = v;
  }
}

// ---- manager ----

namespace
{
// Pause between two looks at a request in wait(); a finished request is noticed about this much
// late.
const int WAIT_POLL_MS = 5;
std::mutex instanceMutex;
KeHttpManager *theInstance = nullptr; // guarded by instanceMutex

// Destroys the manager at process exit, so no request thread outlives the library.
struct InstanceOwner
{
  // Defined after instanceMutex, so it is destroyed first and shutdown() can still lock the mutex.
  ~InstanceOwner() { KeHttpManager::shutdown(); }
} instanceOwner;
} // namespace

// The manager is created on first use, and again when used after shutdown(). A reference from
// before a shutdown is dangling, so fetch it anew rather than keeping it.
KeHttpManager &KeHttpManager::instance()
{
  std::lock_guard<std::mutex> lock(instanceMutex);
  if (!theInstance)
    theInstance = new KeHttpManager();
  return *theInstance;
}

// Safe to call twice, since the second call finds a null pointer and deletes nothing.
void KeHttpManager::shutdown()
{
  KeHttpManager *doomed;
  {
    // The pointer is taken under the lock, but the delete runs without it. Callbacks on request
    // threads may call instance(), as a fallback does, and would block on this mutex while the
    // manager is being destroyed.
    std::lock_guard<std::mutex> lock(instanceMutex);
    doomed = theInstance;
    theInstance = nullptr;
  }
  delete doomed;
}

void ke_http_shutdown()
{
  KeHttpManager::shutdown();
}

KeHttpManager::KeHttpManager() : threads(0)
{
  // The result is kept in initialised, and the object exists whether or not the setup worked.
  initialised = globalInit();
}

KeHttpManager::~KeHttpManager()
{
  globalShutdown();
}

KeHttpManager::Req *KeHttpManager::launch(Req *request, const std::string &connectAddress)
{
  // Must be set before the request joins the group: from then on its thread may read it, and the
  // request may even be over before add() returns.
  request->connectAddress = connectAddress;
  threads.add(request);
  // The caller gets the pointer as a handle for cancel() and wait(). The group owns the object, so
  // the caller must not delete it or read its members.
  return request;
}

// This family differs in the content and in where the timeouts come from. Methods without timeout
// arguments read the manager's settings at the time of the call, so a later change doesn't reach
// requests that are already made.
KeHttpManager::Req *KeHttpManager::postAsync(const std::string &url, IHttpCallback *cb, const std::string &addr)
{
  return launch(new Req(KeHttp::Post, url, connectTimeout, totalTimeout, cb), addr);
}
KeHttpManager::Req *KeHttpManager::postFormAsync(const std::string &url, const KeHttpFields &fields, IHttpCallback *cb,
                                                 const std::string &addr)
{
  return launch(new Req(KeHttp::Post, url, fields, connectTimeout, totalTimeout, cb), addr);
}
KeHttpManager::Req *KeHttpManager::postMultipartAsync(const std::string &url, const KeHttp::Parts &parts, IHttpCallback *cb,
                                                      const std::string &addr)
{
  return launch(new Req(url, parts, connectTimeout, totalTimeout, cb), addr);
}
KeHttpManager::Req *KeHttpManager::postBodyAsync(const std::string &url, const Bytes &body, IHttpCallback *cb,
                                                 const std::string &addr)
{
  return launch(new Req(url, body, connectTimeout, totalTimeout, cb), addr);
}
KeHttpManager::Req *KeHttpManager::postFormWithHeadersAsync(const std::string &url, const KeHttpFields &fields,
                                                            const KeHttpHeaders &headers, IHttpCallback *cb,
                                                            const std::string &addr)
{
  return launch(new Req(KeHttp::Post, url, fields, headers, connectTimeout, totalTimeout, cb), addr);
}
KeHttpManager::Req *KeHttpManager::postMultipartWithHeadersAsync(const std::string &url, const KeHttp::Parts &parts,
                                                                 const KeHttpHeaders &headers, IHttpCallback *cb,
                                                                 const std::string &addr)
{
  return launch(new Req(url, parts, headers, connectTimeout, totalTimeout, cb), addr);
}
KeHttpManager::Req *KeHttpManager::postBodyWithHeadersAsync(const std::string &url, const Bytes &body,
                                                            const KeHttpHeaders &headers, IHttpCallback *cb,
                                                            const std::string &addr)
{
  return launch(new Req(url, body, headers, connectTimeout, totalTimeout, cb), addr);
}
// The caller's values go through connectOr() and totalOr() before they reach the request.
// KeFallbackRequest uses this call when it has a connect timeout.
KeHttpManager::Req *KeHttpManager::postFormWithTimeoutsAsync(const std::string &url, const KeHttpFields &fields, uint32_t connect,
                                                             uint32_t total, IHttpCallback *cb, const std::string &addr)
{
  return launch(new Req(KeHttp::Post, url, fields, connectOr(connect), totalOr(total), cb), addr);
}
KeHttpManager::Req *KeHttpManager::postMultipartWithTimeoutsAsync(const std::string &url, const KeHttp::Parts &parts,
                                                                  uint32_t connect, uint32_t total, IHttpCallback *cb,
                                                                  const std::string &addr)
{
  return launch(new Req(url, parts, connectOr(connect), totalOr(total), cb), addr);
}
KeHttpManager::Req *KeHttpManager::postFormWithHeadersAndTimeoutsAsync(const std::string &url, const KeHttpFields &fields,
                                                                       const KeHttpHeaders &headers, uint32_t connect,
                                                                       uint32_t total, IHttpCallback *cb, const std::string &addr)
{
  return launch(new Req(KeHttp::Post, url, fields, headers, connectOr(connect), totalOr(total), cb), addr);
}
KeHttpManager::Req *KeHttpManager::getAsync(const std::string &url, IHttpCallback *cb, const std::string &addr)
{
  return launch(new Req(KeHttp::Get, url, connectTimeout, totalTimeout, cb), addr);
}
KeHttpManager::Req *KeHttpManager::getWithFieldsAsync(const std::string &url, const KeHttpFields &fields, IHttpCallback *cb,
                                                      const std::string &addr)
{
  return launch(new Req(KeHttp::Get, url, fields, connectTimeout, totalTimeout, cb), addr);
}
KeHttpManager::Req *KeHttpManager::getWithFieldsAndHeadersAsync(const std::string &url, const KeHttpFields &fields,
                                                                const KeHttpHeaders &headers, IHttpCallback *cb,
                                                                const std::string &addr)
{
  return launch(new Req(KeHttp::Get, url, fields, headers, connectTimeout, totalTimeout, cb), addr);
}
// The total is passed on unchanged here, without totalOr(), and the connect timeout is the
// manager's.
KeHttpManager::Req *KeHttpManager::getWithTotalTimeoutAsync(const std::string &url, uint32_t total, IHttpCallback *cb,
                                                            const std::string &addr)
{
  return launch(new Req(KeHttp::Get, url, connectTimeout, total, cb), addr);
}
KeHttpManager::Req *KeHttpManager::getWithTimeoutsAsync(const std::string &url, const KeHttpFields &fields, uint32_t connect,
                                                        uint32_t total, IHttpCallback *cb, const std::string &addr)
{
  return launch(new Req(KeHttp::Get, url, fields, connectOr(connect), totalOr(total), cb), addr);
}
KeHttpManager::Req *KeHttpManager::getWithLowSpeedTimeAsync(const std::string &url, const KeHttpFields &fields, uint32_t connect,
                                                            uint32_t total, uint32_t lowSpeed, IHttpCallback *cb,
                                                            const std::string &addr)
{
  // Zero asks for the default: 0 becomes DEFAULT_LOW_SPEED_TIME, while 20 stays 20.
  uint32_t lowSpeedTime = lowSpeed ? lowSpeed : KeHttp::DEFAULT_LOW_SPEED_TIME;
  // The low speed time goes first here, although this method takes it after the two timeouts.
  return launch(new Req(KeHttp::Get, url, fields, lowSpeedTime, connectOr(connect), totalOr(total), cb), addr);
}
KeHttpManager::Req *KeHttpManager::getWithHeadersAndTimeoutsAsync(const std::string &url, const KeHttpFields &fields,
                                                                  const KeHttpHeaders &headers, uint32_t connect, uint32_t total,
                                                                  IHttpCallback *cb, const std::string &addr)
{
  return launch(new Req(KeHttp::Get, url, fields, headers, connectOr(connect), totalOr(total), cb), addr);
}

// The create methods return a request that is not running and belongs to the caller until start()
// hands it to the group. In between, the client certificate, key and password can be set. No
// connect address is set on this path.
KeHttpManager::Req *KeHttpManager::createPost(const std::string &url, IHttpCallback *cb)
{
  return new Req(KeHttp::Post, url, connectTimeout, totalTimeout, cb);
}
KeHttpManager::Req *KeHttpManager::createPostForm(const std::string &url, const KeHttpFields &fields, IHttpCallback *cb)
{
  return new Req(KeHttp::Post, url, fields, connectTimeout, totalTimeout, cb);
}
KeHttpManager::Req *KeHttpManager::createPostMultipart(const std::string &url, const KeHttp::Parts &parts, IHttpCallback *cb)
{
  return new Req(url, parts, connectTimeout, totalTimeout, cb);
}
KeHttpManager::Req *KeHttpManager::createPostBody(const std::string &url, const Bytes &body, IHttpCallback *cb)
{
  return new Req(url, body, connectTimeout, totalTimeout, cb);
}
KeHttpManager::Req *KeHttpManager::createPostFormWithHeaders(const std::string &url, const KeHttpFields &fields,
                                                             const KeHttpHeaders &headers, IHttpCallback *cb)
{
  return new Req(KeHttp::Post, url, fields, headers, connectTimeout, totalTimeout, cb);
}
KeHttpManager::Req *KeHttpManager::createPostMultipartWithHeaders(const std::string &url, const KeHttp::Parts &parts,
                                                                  const KeHttpHeaders &headers, IHttpCallback *cb)
{
  return new Req(url, parts, headers, connectTimeout, totalTimeout, cb);
}
KeHttpManager::Req *KeHttpManager::createPostBodyWithHeaders(const std::string &url, const Bytes &body,
                                                             const KeHttpHeaders &headers, IHttpCallback *cb)
{
  return new Req(url, body, headers, connectTimeout, totalTimeout, cb);
}
KeHttpManager::Req *KeHttpManager::createGet(const std::string &url, IHttpCallback *cb)
{
  return new Req(KeHttp::Get, url, connectTimeout, totalTimeout, cb);
}
KeHttpManager::Req *KeHttpManager::createGetWithFields(const std::string &url, const KeHttpFields &fields, IHttpCallback *cb)
{
  return new Req(KeHttp::Get, url, fields, connectTimeout, totalTimeout, cb);
}
KeHttpManager::Req *KeHttpManager::createGetWithFieldsAndHeaders(const std::string &url, const KeHttpFields &fields,
                                                                 const KeHttpHeaders &headers, IHttpCallback *cb)
{
  return new Req(KeHttp::Get, url, fields, headers, connectTimeout, totalTimeout, cb);
}

// The membership checks and the actions run under the group's lock (it is recursive,
// and contains() takes it too), so the group cannot reap the request in between.
bool KeHttpManager::start(Req *request)
{
  if (!request)
    return false;
  // Adding a member a second time would put one object under the group's ownership twice, so a
  // running request is refused and logged.
  if (threads.contains(request))
  {
    ke_log("Attempt to start already running HTTP request");
    return false;
  }
  // Ownership passes to the group here. After true the caller holds just a handle; after false for
  // a request that was never started, it still owns the object.
  threads.add(request);
  return true;
}

// Asks the request to stop and returns without waiting for it; the outcome reaches the callback
// later, on the request's thread. False means null or no longer in the group, so the handle of a
// reaped request is harmless here.
bool KeHttpManager::cancel(Req *request)
{
  if (!request)
    return false;
  return threads.withMember(request, [](KeBetterThread *t) { t->stopEvent.set(); });
}

// Returns true once the request is done. A negative timeout waits without limit and zero looks
// once. False can mean that time ran out, but also that the request is null or has already left
// the group, so it doesn't prove that the request is still running.
bool KeHttpManager::wait(Req *request, int32_t timeoutMs)
{
  if (!request)
    return false;
  // The done event is polled under the group's lock, never waited on while holding it:
  // a request that starts another from its callbacks (a fallback) needs the lock to add
  // it, and would otherwise stall until this wait timed out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;)
  {
    bool done = false;
    // The lookup is repeated on each round because the request may be reaped during the sleep, and
    // the pointer must not be used after that.
    if (!threads.withMember(request, [&](KeBetterThread *t) { done = t->isDone(); }))
      return false;
    // Tested before the deadline, so a request that is done on the last look still counts.
    if (done)
      return true;
    // The deadline is checked between sleeps, so a timeout of 12 ms with looks at about 0, 5, 10
    // and 15 ms ends near 15.
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_POLL_MS));
  }
}

// Call this between a create method and start(). Once the request is in the group its thread may
// be reading the certificate, so the change is refused with false.
bool KeHttpManager::setClientCert(Req *request, const Bytes &cert)
{
  if (!request || threads.contains(request))
    return false;
  request->clientCert = cert;
  return true;
}

// Follows the same rule as setClientCert(): the key is replaced before the start or not at all.
bool KeHttpManager::setClientKey(Req *request, const Bytes &key)
{
  if (!request || threads.contains(request))
    return false;
  request->clientKey = key;
  return true;
}

// Also refused for a request in the group, and the old password then stays.
bool KeHttpManager::setKeyPassword(Req *request, const std::string &password)
{
  if (!request || threads.contains(request))
    return false;
  request->keyPassword = password;
  return true;
}

void KeHttpManager::stopAll()
{
  threads.stopAll();
}

// ---- synchronous calls ----

namespace
{
// The callback keeps no copy of the answer (its `out` is null): on success the body is
// moved out of the request, so that a large answer is held once, not twice.
bool run_bytes(KeHttp::HttpReq &request, KeHttpSimpleCb &cb, std::vector<uint8_t> &out)
{
  // The callback lives in the calling method, which is enough because runRequest() returns after
  // the last report.
  request.callback = &cb;
  KeHttp::runRequest(request);
  // On failure out keeps what it held before, so callers must go by the result and not by the
  // contents of out.
  if (cb.success)
    out = std::move(request.responseBody);
  return cb.success;
}
} // namespace

// The macro is a whole method body: it declares cb and request, returns, and expects the method's
// result parameter to be called out. The arguments are those of an HttpReq constructor without the
// callback, which is added at the end.
#define KE_SYNC_BYTES(...)                                                                                                       \
  KeHttpSimpleCb cb(nullptr);                                                                                                    \
  KeHttp::HttpReq request(__VA_ARGS__, &cb);                                                                                     \
  return run_bytes(request, cb, out)
// Needs a parameter errorCode as well. It is assigned after success too, so the caller's earlier
// value is lost either way.
#define KE_SYNC_CODE(...)                                                                                                        \
  KeHttpSimpleCb cb(nullptr);                                                                                                    \
  KeHttp::HttpReq request(__VA_ARGS__, &cb);                                                                                     \
  bool ok = run_bytes(request, cb, out);                                                                                         \
  errorCode = cb.errorCode;                                                                                                      \
  return ok
// Text is copied into the string by the callback, since a byte vector can't be moved into a
// string. The answer is therefore held twice until the request is destroyed, which matters for
// large ones.
#define KE_SYNC_TEXT(...)                                                                                                        \
  KeHttpSimpleCbString cb(&out);                                                                                                 \
  KeHttp::HttpReq request(__VA_ARGS__, &cb);                                                                                     \
  KeHttp::runRequest(request);                                                                                                   \
  return cb.success

// The Sync methods block the calling thread for the whole transfer. Their requests never join the
// group, so cancel() has no handle for them. The type of out picks the overload, bytes or text.
bool KeHttpManager::postSync(const std::string &url, Bytes &out)
{
  KE_SYNC_BYTES(KeHttp::Post, url, connectTimeout, totalTimeout);
}
bool KeHttpManager::postSync(const std::string &url, std::string &out)
{
  KE_SYNC_TEXT(KeHttp::Post, url, connectTimeout, totalTimeout);
}
bool KeHttpManager::postFormSync(const std::string &url, const KeHttpFields &fields, Bytes &out)
{
  KE_SYNC_BYTES(KeHttp::Post, url, fields, connectTimeout, totalTimeout);
}
// Use this form when the reason for a failure matters; the overload without errorCode reports just
// true or false.
bool KeHttpManager::postFormSync(const std::string &url, const KeHttpFields &fields, Bytes &out, uint32_t &errorCode)
{
  KE_SYNC_CODE(KeHttp::Post, url, fields, connectTimeout, totalTimeout);
}
bool KeHttpManager::postFormSync(const std::string &url, const KeHttpFields &fields, std::string &out)
{
  KE_SYNC_TEXT(KeHttp::Post, url, fields, connectTimeout, totalTimeout);
}
bool KeHttpManager::postMultipartSync(const std::string &url, const KeHttp::Parts &parts, Bytes &out)
{
  KE_SYNC_BYTES(url, parts, connectTimeout, totalTimeout);
}
bool KeHttpManager::postMultipartSync(const std::string &url, const KeHttp::Parts &parts, Bytes &out, uint32_t &errorCode)
{
  KE_SYNC_CODE(url, parts, connectTimeout, totalTimeout);
}
bool KeHttpManager::postMultipartSync(const std::string &url, const KeHttp::Parts &parts, std::string &out)
{
  KE_SYNC_TEXT(url, parts, connectTimeout, totalTimeout);
}
bool KeHttpManager::postBodySync(const std::string &url, const Bytes &body, Bytes &out)
{
  KE_SYNC_BYTES(url, body, connectTimeout, totalTimeout);
}
bool KeHttpManager::postBodySync(const std::string &url, const Bytes &body, std::string &out)
{
  KE_SYNC_TEXT(url, body, connectTimeout, totalTimeout);
}
bool KeHttpManager::postFormWithHeadersSync(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
                                            Bytes &out)
{
  KE_SYNC_BYTES(KeHttp::Post, url, fields, headers, connectTimeout, totalTimeout);
}
bool KeHttpManager::postFormWithHeadersSync(const std::string &url, const KeHttpFields &fields, const KeHttpHeaders &headers,
                                            std::string &out)
{
  KE_SYNC_TEXT(KeHttp::Post, url, fields, headers, connectTimeout, totalTimeout);
}
bool KeHttpManager::postMultipartWithHeadersSync(const std::string &url, const KeHttp::Parts &parts, const KeHttpHeaders &headers,
                                                 Bytes &out)
{
  KE_SYNC_BYTES(url, parts, headers, connectTimeout, totalTimeout);
}
bool KeHttpManager::postMultipartWithHeadersSync(const std::string &url, const KeHttp::Parts &parts, const KeHttpHeaders &headers,
                                                 std::string &out)
{
  KE_SYNC_TEXT(url, parts, headers, connectTimeout, totalTimeout);
}
bool KeHttpManager::postBodyWithHeadersSync(const std::string &url, const Bytes &body, const KeHttpHeaders &headers, Bytes &out)
{
  KE_SYNC_BYTES(url, body, headers, connectTimeout, totalTimeout);
}
bool KeHttpManager::postBodyWithHeadersSync(const std::string &url, const Bytes &body, const KeHttpHeaders &headers,
                                            std::string &out)
{
  KE_SYNC_TEXT(url, body, headers, connectTimeout, totalTimeout);
}
// As in the asynchronous calls, the given timeouts pass through connectOr() and totalOr() first.
bool KeHttpManager::postFormWithTimeoutsSync(const std::string &url, const KeHttpFields &fields, uint32_t connect, uint32_t total,
                                             Bytes &out)
{
  KE_SYNC_BYTES(KeHttp::Post, url, fields, connectOr(connect), totalOr(total));
}
bool KeHttpManager::postFormWithTimeoutsSync(const std::string &url, const KeHttpFields &fields, uint32_t connect, uint32_t total,
                                             Bytes &out, uint32_t &errorCode)
{
  KE_SYNC_CODE(KeHttp::Post, url, fields, connectOr(connect), totalOr(total));
}
bool KeHttpManager::postMultipartWithTimeoutsSync(const std::string &url, const KeHttp::Parts &parts, uint32_t connect,
                                                  uint32_t total, uint32_t lowSpeed, Bytes &out)
{
  // The constructor wants the low speed time before the timeouts, the reverse of this method's
  // parameters. Zero selects the default.
  KE_SYNC_BYTES(url, parts, lowSpeed ? lowSpeed : KeHttp::DEFAULT_LOW_SPEED_TIME, connectOr(connect), totalOr(total));
}
bool KeHttpManager::getSync(const std::string &url, Bytes &out)
{
  KE_SYNC_BYTES(KeHttp::Get, url, connectTimeout, totalTimeout);
}
bool KeHttpManager::getSync(const std::string &url, Bytes &out, uint32_t &errorCode)
{
  KE_SYNC_CODE(KeHttp::Get, url, connectTimeout, totalTimeout);
}
bool KeHttpManager::getSync(const std::string &url, std::string &out)
{
  KE_SYNC_TEXT(KeHttp::Get, url, connectTimeout, totalTimeout);
}
bool KeHttpManager::getWithFieldsSync(const std::string &url, const KeHttpFields &fields, Bytes &out)
{
  KE_SYNC_BYTES(KeHttp::Get, url, fields, connectTimeout, totalTimeout);
}
bool KeHttpManager::getWithFieldsSync(const std::string &url, const KeHttpFields &fields, Bytes &out, uint32_t &errorCode)
{
  KE_SYNC_CODE(KeHttp::Get, url, fields, connectTimeout, totalTimeout);
}
bool KeHttpManager::getWithFieldsSync(const std::string &url, const KeHttpFields &fields, std::string &out)
{
  KE_SYNC_TEXT(KeHttp::Get, url, fields, connectTimeout, totalTimeout);
}
bool KeHttpManager::getWithTimeoutsSync(const std::string &url, const KeHttpFields &fields, uint32_t connect, uint32_t total,
                                        Bytes &out, uint32_t &errorCode)
{
  KE_SYNC_CODE(KeHttp::Get, url, fields, connectOr(connect), totalOr(total));
}

// ---- simple callbacks ----

bool KeHttpSimpleCb::onStart(const std::string &)
{
  // Resetting the event lets one callback object serve several requests in turn; otherwise a wait
  // for the second would return at once. success keeps its old value until onSuccess or onError.
  finishedEvent.reset();
  return true;
}
void KeHttpSimpleCb::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  // A null out means that the caller takes the body from the request itself, as run_bytes() does.
  if (out)
    *out = body;
  success = true;
}
void KeHttpSimpleCb::onError(const std::string &, int32_t code)
{
  // errorCode is written on failure only, so after a success it still holds its earlier value.
  errorCode = uint32_t(code);
  success = false;
}
void KeHttpSimpleCb::onFinished(const std::string &)
{
  // Set last, after the result fields, so whoever waits on the event finds them complete.
  finishedEvent.set();
}

bool KeHttpSimpleCbString::onStart(const std::string &)
{
  finishedEvent.reset();
  return true;
}
void KeHttpSimpleCbString::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  // The bytes are taken over as they are, with no conversion and with any zero bytes kept in the
  // string.
  if (out)
    out->assign(body.begin(), body.end());
  success = true;
}
// The code is dropped here, so the text calls can tell that a request failed but not why.
void KeHttpSimpleCbString::onError(const std::string &, int32_t)
{
  success = false;
}
void KeHttpSimpleCbString::onFinished(const std::string &)
{
  finishedEvent.set();
}
