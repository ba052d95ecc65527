/*
 * Offers scripts the module orvan.http: requests answered by a callback or an event, downloads
 * into files, aborting and polling. A request is recorded in `pending`, while a download's state
 * belongs to its receiver; both get a number in liveIds, which is what the script holds. When a
 * result arrives, that number is removed first, and then the script is told through its callback
 * or the event bus. A VM listed in allowedHosts may reach only its listed hosts, which is checked
 * before a request starts, and its redirects are off. http_on_vm_shutdown must run before a VM
 * goes away, because records hold its objects.
 */
#include "prog/daruRoda/marlet/http/sdHttpClient.h"

#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/daruRoda/marlet/http/httpClient.h"
#include "prog/daruRoda/marlet/json/directJsonWriter.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/timeBase.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdStream.h"

#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace bindmarlet
{
namespace
{
// What a script's request needs until its result arrives. The record is owned by `pending` and
// destroyed by request_done, so a pointer to it must not be used after a poll that may have
// delivered it.
struct HttpRequestCallback
{
  int64_t id = 0;
  httprequests::RequestState *request = nullptr;
  Sdbind::FunctionRef callback;
  Sdbind::Object context;
  std::string respEventId;
  // Marks a request that holds up sd_request's waiting loop while the wait switch is on.
  bool waitable = false;
  // Its own place in `pending`, so that a finished request leaves the list without a
  // walk over every other request in flight.
  std::list<std::unique_ptr<HttpRequestCallback>>::iterator self;
};

// Holds script requests only. Downloads are not listed here, so the waiting loop in sd_request
// does not wait for them.
std::list<std::unique_ptr<HttpRequestCallback>> pending;
// A VM without an entry is unrestricted, while an entry with an empty set forbids every host.
std::map<SDVM *, std::set<std::string>> allowedHosts;
bool waitSwitch = false;
// Ids are never reused: a script holding the id of a delivered request cannot abort a
// newer one that got the same address.
int64_t nextId = 0;
// Shared by requests and downloads, so httpAbort works on the ids of both. An entry lasts until
// the result is delivered, also after an abort.
std::unordered_map<int64_t, httprequests::RequestState *> liveIds;

// The first id is 1, so 0 never names a request and sd_abort can start from it.
int64_t register_id(httprequests::RequestState *r)
{
  int64_t id = ++nextId;
  liveIds[id] = r;
  return id;
}

// A slot of the table read without delegation; null when missing.
Sdbind::Object raw_slot(SDVM *vm, int64_t table, const char *key)
{
  int64_t top = svm_get_top(vm);
  svm_push_string(vm, key, -1);
  Sdbind::Object v(vm, make_null());
  if (svm_get_slot_raw(vm, table) == 0)
    v = Sdbind::Object::fromStack(vm, -1);
  svm_clear_error(vm);
  svm_set_top(vm, top);
  return v;
}

// Like raw_slot, but the lookup also follows delegation. Both put the stack back to its old height
// and clear the error of a failed lookup, so a missing key leaves no trace. The table index must
// count from the bottom, as the pushed key would shift one counted from the top.
Sdbind::Object slot(SDVM *vm, int64_t table, const char *key)
{
  int64_t top = svm_get_top(vm);
  svm_push_string(vm, key, -1);
  Sdbind::Object v(vm, make_null());
  if (svm_get_slot(vm, table) == 0)
    v = Sdbind::Object::fromStack(vm, -1);
  svm_clear_error(vm);
  svm_set_top(vm, top);
  return v;
}

// Converts a value of another type to its text. The bytes are copied out before the stack is
// restored, because they belong to the string lying on it. On failure `out` keeps its old content
// and false is returned.
bool to_text(SDVM *vm, const Sdbind::Object &v, std::string &out)
{
  int64_t top = svm_get_top(vm);
  v.push(vm);
  const char *text = nullptr;
  int64_t length = 0;
  bool ok = svm_push_as_string(vm, -1) == 0 && svm_get_string_with_length(vm, -1, &text, &length) >= 0;
  if (ok)
    out.assign(text, size_t(length));
  svm_clear_error(vm);
  svm_set_top(vm, top);
  return ok;
}

// Expects a value that is a string already; callers check the type first and use to_text where a
// conversion is wanted.
std::string as_string(const Sdbind::Object &v)
{
  return svm_get_handle_string(&v.getHandle());
}

// Fills the same table for the callback and for the event. Keys without content are left out: with
// no headers there is no "headers" slot, and with an empty body no "body" slot.
void fill_result(Sdbind::Object &table, int status, int code, const Sdbind::Object &context, httprequests::Span body,
                 const httprequests::StringMap &headers)
{
  SDVM *vm = table.getVM();
  auto &t = static_cast<Sdbind::TableObject &>(table);
  t.setSlotInt("status", status);
  t.setSlotInt("http_code", code);
  // The event's table may belong to another VM than the request. An object cannot be carried
  // across VMs, so the context becomes null there.
  t.setValue("context", context.getVM() == vm ? context : Sdbind::Object(vm, make_null()));
  if (!headers.empty())
  {
    Sdbind::TableObject h(vm);
    for (const auto &kv : headers)
    {
      svm_push_string(vm, kv.second.data(), int64_t(kv.second.size()));
      Sdbind::Object value = Sdbind::Object::fromStack(vm, -1);
      svm_pop(vm, 1);
      // The name is a view without a terminating zero, so it is copied into a string before being
      // passed on as C text.
      h.setValue(std::string(kv.first).c_str(), value);
    }
    t.setValue("headers", h);
  }
  if (!body.empty())
  {
    // The new blob is left on top of the stack. Its bytes are filled in directly, then it is taken
    // as an object and popped.
    void *bytes = svmstd_create_blob(vm, int64_t(body.size()));
    if (bytes)
    {
      memcpy(bytes, body.data(), body.size());
      Sdbind::Object blob = Sdbind::Object::fromStack(vm, -1);
      svm_pop(vm, 1);
      t.setValue("body", blob);
    }
  }
}

// Delivers a request's result and ends its record. A request may have both a callback and an
// event, and then gets both, the callback first. After a shutdown neither is used and only the
// record is cleaned up.
void request_done(HttpRequestCallback *record, httprequests::RequestStatus status, int code, httprequests::Span body,
                  const httprequests::StringMap &headers)
{
  // Goes first, so that a callback which aborts its own id finds nothing to abort.
  liveIds.erase(record->id);
  if (status != httprequests::SHUTDOWN)
  {
    // There is no VM when the script gave no callback, or when http_on_vm_shutdown took it away in
    // the meantime.
    if (SDVM *vm = record->callback.getVM())
    {
      Sdbind::Object table = Sdbind::TableObject(vm);
      fill_result(table, status, code, record->context, body, headers);
      if (!record->callback.callWithObject(table))
        logerr("Failed to call HTTP request callback");
    }
    if (!record->respEventId.empty())
    {
      Sdbind::Object context = record->context;
      sdeventbus::send_event_with_builder(
          record->respEventId.c_str(), [&](sdeventbus::Value &v) { fill_result(v, status, code, context, body, headers); },
          "native");
    }
  }
  // Destroys the record, so this has to be the last use of it.
  pending.erase(record->self);
}

// Reads the request table at stack position 2, builds the parameters and starts the request; the
// script gets the id back. All arguments are checked before the record is made, so an error leaves
// nothing in `pending`.
int64_t sd_request(SDVM *vm)
{
  std::string url;
  to_text(vm, raw_slot(vm, 2, "url"), url);
  if (url.empty())
    return svmstd_raise_error_fmt(vm, "No url provided");
  if (check_http_host(vm, url.c_str()) < 0)
    return -1;
  httprequests::AsyncRequestParams p;
  p.url = url;
  // The host check sees only the first URL. A restricted VM therefore gets no redirects, which
  // could lead to a host outside its list.
  p.followRedirects = allowedHosts.find(vm) == allowedHosts.end();
  // POST is the default and also stays in place when "method" is not a string; a string other than
  // the three known names is an error.
  p.method = httprequests::HTTP_POST;
  Sdbind::Object method = raw_slot(vm, 2, "method");
  if (method.getType() == SDTYPE_STRING)
  {
    std::string m = as_string(method);
    if (m == "GET")
      p.method = httprequests::HTTP_GET;
    else if (m == "HEAD")
      p.method = httprequests::HTTP_HEAD;
    else if (m != "POST")
      return svmstd_raise_error_fmt(vm, "Only GET, POST and HEAD methods are supported");
  }
  Sdbind::Object agent = raw_slot(vm, 2, "userAgent");
  // The parameters hold only a pointer, so the text lives in this local. An empty agent given by
  // the script still sets the pointer, unlike a missing one.
  std::string userAgent = agent.getType() == SDTYPE_STRING ? as_string(agent) : "";
  if (agent.getType() == SDTYPE_STRING)
    p.userAgent = userAgent.c_str();
  Sdbind::Object timeout = raw_slot(vm, 2, "timeout_ms");
  p.reqTimeoutMs = 10000;
  if (timeout.getType() == SDTYPE_INTEGER)
  {
    int64_t t = svm_get_handle_int(&timeout.getHandle());
    // Values are held between 0 and 20000: 50000 becomes 20000 and -5 becomes 0. Without an
    // integer the 10000 set above remains.
    p.reqTimeoutMs = t < 1 ? 0 : int32_t(std::min<int64_t>(t, 20000));
  }
  Sdbind::Object needHeaders = raw_slot(vm, 2, "needResponseHeaders");
  p.needResponseHeaders = true;
  if (!needHeaders.isNull())
  {
    // Any non-null value counts by its truth, so 0 turns the headers off just as false does.
    int64_t truth = 0;
    needHeaders.push(vm);
    svm_get_truth(vm, -1, &truth);
    svm_pop(vm, 1);
    p.needResponseHeaders = truth != 0;
  }
  Sdbind::Object data = raw_slot(vm, 2, "data");
  Sdbind::Object json = raw_slot(vm, 2, "json");
  // The only field looked up with delegation: a request table may inherit its headers.
  Sdbind::Object headers = slot(vm, 2, "headers");
  if (!data.isNull() && !json.isNull())
    return svmstd_raise_error_fmt(vm, "Only one of 'data' and 'json' arguments can be provided");
  std::string body;
  bool binary = false;
  uint32_t dataType = data.getType();
  if (dataType == SDTYPE_STRING)
    body = as_string(data);
  else if (dataType == SDTYPE_TABLE || dataType == SDTYPE_CLASS || dataType == SDTYPE_INSTANCE)
  {
    void *bytes = nullptr;
    data.push(vm);
    // An instance may be a blob, whose bytes are sent as they are. Any other instance is treated
    // like a table, and its fields become form text.
    bool blob = dataType == SDTYPE_INSTANCE && svmstd_get_blob_data(vm, -1, &bytes) >= 0;
    if (blob)
    {
      body.assign(static_cast<const char *>(bytes), size_t(std::max<int64_t>(0, svmstd_get_blob_size(vm, -1))));
      binary = true;
    }
    svm_clear_error(vm);
    svm_pop(vm, 1);
    if (!blob)
    {
      // Form text as scripts give it: nothing is escaped (scripts encode their values).
      Sdbind::TableIterator it(data);
      Sdbind::Object key, value;
      bool first = true;
      while (it.next(key, value))
      {
        std::string k, v;
        if (!to_text(vm, key, k))
          return svmstd_raise_error_fmt(vm, "Failed to convert data object key to string");
        if (!to_text(vm, value, v))
          return svmstd_raise_error_fmt(vm, "Failed to convert data object value to string");
        // A table with a = 1 and b = 2 gives "a=1&b=2", in whatever order the iterator returns the
        // keys.
        body += (first ? "" : "&") + k + "=" + v;
        first = false;
      }
    }
  }
  else if (!data.isNull())
    return svmstd_raise_error_fmt(vm, "Unsupported 'data' type %s (%#X), only string, table, class and instance are supported",
                                  svm_get_type_name(dataType), dataType);
  uint32_t jsonType = json.getType();
  // A string is taken as finished JSON and sent unchanged; tables, classes and instances are
  // serialized. `data` is null whenever `json` is given, so no earlier body is overwritten.
  if (jsonType == SDTYPE_STRING)
    body = as_string(json);
  else if (jsonType == SDTYPE_TABLE || jsonType == SDTYPE_CLASS || jsonType == SDTYPE_INSTANCE)
    body = marlet_to_json_string(json, false);
  else if (!json.isNull())
    return svmstd_raise_error_fmt(vm, "Unsupported 'json' type %s (%#X), only string, table, class and instance are supported",
                                  svm_get_type_name(jsonType), jsonType);
  bool contentType = false;
  if (headers.getType() == SDTYPE_TABLE)
  {
    Sdbind::TableIterator it(headers);
    Sdbind::Object key, value;
    while (it.next(key, value))
    {
      if (key.getType() != SDTYPE_STRING)
        return svmstd_raise_error_fmt(vm, "Header name is not a string");
      std::string name = as_string(key), text;
      if (!to_text(vm, value, text))
        text = "n/a";
      // Header names are compared without regard to case, so a script's own "content-type" also
      // keeps the defaults below from being added.
      if (strcasecmp(name.c_str(), "Content-Type") == 0)
        contentType = true;
      p.headers.emplace_back(name, text);
    }
  }
  if (!contentType && !json.isNull())
    p.headers.emplace_back("Content-Type", "application/json");
  else if (!contentType && binary)
    p.headers.emplace_back("Content-Type", "application/octet-stream");
  Sdbind::Object callback = raw_slot(vm, 2, "callback");
  // Null is accepted, since a script may rely on the event alone or ignore the result. Classes and
  // instances pass because they can be callable.
  switch (callback.getType())
  {
  case SDTYPE_NULL:
  case SDTYPE_CLOSURE:
  case SDTYPE_NATIVECLOSURE:
  case SDTYPE_CLASS:
  case SDTYPE_INSTANCE: break;
  default: return svmstd_raise_error_fmt(vm, "Provided callback is not of callable type");
  }
  Sdbind::Object eventId = raw_slot(vm, 2, "respEventId");
  if (!eventId.isNull() && eventId.getType() != SDTYPE_STRING)
    return svmstd_raise_error_fmt(vm, "'respEventId' must be a string");
  auto record = std::make_unique<HttpRequestCallback>();
  if (!callback.isNull())
    record->callback = Sdbind::FunctionRef(vm, Sdbind::Object(vm, make_null()), callback);
  record->respEventId = eventId.isNull() ? "" : as_string(eventId);
  Sdbind::Object waitable = raw_slot(vm, 2, "waitable");
  // Only a real bool counts here; an integer 1 does not make the request waitable.
  record->waitable = waitable.getType() == SDTYPE_BOOL && svm_get_handle_bool(&waitable.getHandle());
  record->context = raw_slot(vm, 2, "context");
  p.verifyCert = p.verifyHost = p.compressed = true;
  p.callbackOnMainThread = true;
  p.data = httprequests::Span(reinterpret_cast<const uint8_t *>(body.data()), body.size());
  // Moving the unique_ptr into the list does not move the record, so this pointer stays good for
  // the receiver until request_done erases it.
  HttpRequestCallback *r = record.get();
  p.callback = httprequests::make_http_callback([r](httprequests::RequestStatus s, int code, httprequests::Span b,
                                                    const httprequests::StringMap &h) { request_done(r, s, code, b, h); });
  // The record enters the list and learns its place before the request starts, because
  // request_done needs that place to remove it.
  r->self = pending.insert(pending.end(), std::move(record));
  r->request = httprequests::async_request(p);
  r->id = register_id(r->request);
  // Copied now, since the polls below may deliver this request and destroy its record.
  int64_t id = r->id;
  // Waits until no waitable request is left in the whole list, not just this one. A request that
  // is not waitable is held up too if another one is pending. Polling here is needed because
  // results arrive only through it.
  while (waitSwitch && std::any_of(pending.begin(), pending.end(), [](const auto &x) { return x->waitable; }))
  {
    http_requests_poll();
    usleep(10000);
  }
  svm_push_int(vm, id);
  return 1;
}

// An unknown or already delivered id is no error for the script, only a debug line. The entry in
// liveIds stays, because the result still arrives through the receiver, which removes it.
int64_t sd_abort(SDVM *vm)
{
  int64_t id = 0;
  svm_get_int(vm, 2, &id);
  auto it = liveIds.find(id);
  if (it == liveIds.end())
  {
    logdbg("HTTP: trying to abort non-existent http request %lld", (long long)id);
    return 0;
  }
  httprequests::abort_request(it->second);
  return 0;
}

int64_t sd_poll(SDVM *)
{
  http_requests_poll();
  return 0;
}

// ------------------------------------------------------------------------------------
// Downloads: the body goes to a temporary file beside the target, which replaces the
// target only when the transfer succeeded with a 2xx answer.

struct DownloadState
{
  int64_t id = 0;
  httprequests::RequestState *request = nullptr;
  std::string scriptId, doneEvent, progressEvent, path, tempPath;
  bool preallocate = true;
  std::unique_ptr<char[]> fileBuffer; // the file's stdio buffer, alive until it closes
  FILE *file = nullptr;
  int64_t contentLength = -1;
  int64_t downloaded = 0;
  // Set once a write has failed. Later data is then swallowed, and the download cannot end as a
  // success even if the transfer did.
  bool writeFailed = false;
  int updatePeriodMs = 500;
  // Time of the last posted progress event; a negative value means none yet, so the first chunk
  // reports at once.
  int lastProgress = -1;
  bool progressSent = false;
};

void send_progress(const std::string &event, const std::string &id, int64_t downloaded)
{
  sdeventbus::send_event_with_builder(
      event.c_str(),
      [&](sdeventbus::Value &v)
      {
        auto &t = static_cast<Sdbind::TableObject &>(static_cast<Sdbind::Object &>(v));
        t.setSlotInt64("downloaded", downloaded);
        t.setSlotString("id", id.c_str());
      },
      "native");
}

// Streams a body into the temporary file and settles the file's fate at the end. The client calls
// it with headers, then data, then the final result, and releases it last.
class DownloadCallback final : public httprequests::IAsyncHTTPCallback
{
public:
  explicit DownloadCallback(std::unique_ptr<DownloadState> s) : state(std::move(s)) {}

  void onHttpHeadersResponse(const httprequests::StringMap &headers) override
  {
    DownloadState &s = *state;
    // Once data has been written, reserving space would move the write position back to the start
    // and overwrite the body.
    if (s.downloaded > 0 || !s.file)
      return;
    auto it = headers.find("Content-Length");
    if (it == headers.end())
      return;
    s.contentLength = strtoll(std::string(it->second).c_str(), nullptr, 10);
    // A zero length has nothing to reserve.
    if (s.preallocate && s.contentLength > 0)
    {
      // For a length of 1000 a single zero is written at offset 999, which makes the file 1000
      // bytes long; then writing starts again at 0.
      if (fseeko(s.file, s.contentLength - 1, SEEK_SET) == 0)
        fputc(0, s.file);
      fseeko(s.file, 0, SEEK_SET);
    }
  }

  // Returns true on every path, also after a failure, so the client does not gather the body in
  // memory.
  bool onResponseData(httprequests::Span data) override
  {
    DownloadState &s = *state;
    if (s.writeFailed)
      return true;
    if (!s.file || fwrite(data.data(), 1, data.size(), s.file) != data.size())
    {
      logerr("Writing to the file failed, aborting download");
      s.writeFailed = true;
      // The abort does not end the request here. The result comes later through onRequestDone,
      // which removes the temporary file.
      httprequests::abort_request(s.request);
      return true;
    }
    s.downloaded += int64_t(data.size());
    int now = get_time_msec();
    // Events are at least updatePeriodMs apart. A period of zero or less reports every chunk.
    if (!s.progressEvent.empty() && (s.lastProgress < 0 || now - s.lastProgress >= s.updatePeriodMs))
    {
      s.lastProgress = now;
      // The event is sent later from a delayed action, which carries copies of the names and the
      // count because this state may be gone by then.
      post_delayed_action(
          make_delayed_action([event = s.progressEvent, id = s.scriptId, n = s.downloaded] { send_progress(event, id, n); }),
          "http download progress");
    }
    return true;
  }

  // Decides whether the download counts, closes the file, moves or removes it, and then sends the
  // done event. That event is sent for every status, SHUTDOWN included.
  void onRequestDone(httprequests::RequestStatus status, int code, httprequests::Span, const httprequests::StringMap &) override
  {
    DownloadState &s = *state;
    liveIds.erase(s.id);
    // An answer such as 404 keeps the status SUCCESS, but its body does not replace the target;
    // the script has to look at http_code too.
    bool keep = status == httprequests::SUCCESS && code >= 200 && code <= 299 && !s.writeFailed;
    if (s.file)
    {
      // The file ends where the body ended (a compressed answer's Content-Length may be
      // longer than what was written).
      // The file buffer may still hold the body's last bytes: a write failing here fails
      // the download as one failing on the way would.
      bool written = !keep || (fflush(s.file) == 0 && ftruncate(fileno(s.file), off_t(s.downloaded)) == 0);
      // The close comes first in the expression, so it runs even when an earlier step failed. Its
      // own result counts as well, because it can report a late write error.
      written = fclose(s.file) == 0 && written;
      s.file = nullptr;
      if (keep && !written)
      {
        logerr("Writing to the file failed, aborting download");
        s.writeFailed = true;
        keep = false;
      }
    }
    // Both names lie in the same directory, so this is a plain rename that replaces an existing
    // target in one step. Readers see either the old file or the complete new one.
    if (keep && rename(s.tempPath.c_str(), s.path.c_str()) != 0)
    {
      logerr("Failed to move the download into '%s'", s.path.c_str());
      status = httprequests::FAILED;
      keep = false;
    }
    if (!keep)
      unlink(s.tempPath.c_str());
    // The transfer itself succeeded, but its last bytes could not be stored. The script gets the
    // same status as when a write fails on the way and aborts the request.
    if (status == httprequests::SUCCESS && s.writeFailed)
      status = httprequests::ABORTED;
    sdeventbus::send_event_with_builder(
        s.doneEvent.c_str(),
        [&](sdeventbus::Value &v)
        {
          auto &t = static_cast<Sdbind::TableObject &>(static_cast<Sdbind::Object &>(v));
          t.setSlotInt("status", status);
          t.setSlotInt("http_code", code);
          t.setSlotString("id", s.scriptId.c_str());
          t.setSlotInt64("downloaded", s.downloaded);
        },
        "native");
  }

  void release() override { delete this; }

  std::unique_ptr<DownloadState> state;
};

// The download file's buffer: the bytes of a body written to its file at once.
constexpr size_t DOWNLOAD_FILE_BUFFER = size_t(1) << 20;

// A download below 1 byte/s for 60 s is given up.
int32_t downloadLowSpeedTime = 60;

// Checks all arguments, opens the temporary file and starts the transfer, returning an id that
// httpAbort accepts. That id is separate from the script's own "id" string, which comes back in
// the events.
int64_t sd_download(SDVM *vm)
{
  auto s = std::make_unique<DownloadState>();
  Sdbind::Object url = raw_slot(vm, 2, "url");
  if (url.getType() != SDTYPE_STRING)
    return svmstd_raise_error_fmt(vm, "Url is required and must be a string");
  std::string urlText = as_string(url);
  if (check_http_host(vm, urlText.c_str()) < 0)
    return -1;
  Sdbind::Object path = raw_slot(vm, 2, "filepath");
  if (path.getType() != SDTYPE_STRING)
    return svmstd_raise_error_fmt(vm, "Filepath is required and must be a string");
  s->path = as_string(path);
  // The folder keeps its separator: "a/b/c.bin" gives "a/b/". A bare file name gives an empty
  // folder, and the directory check is skipped.
  size_t cut = s->path.find_last_of("/:");
  std::string folder = cut == std::string::npos ? "" : s->path.substr(0, cut + 1);
  struct stat st;
  if (!folder.empty() && (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    return svmstd_raise_error_fmt(vm, "Directory %s does not exist", folder.c_str());
  // Every argument is checked before a file is touched.
  Sdbind::Object done = raw_slot(vm, 2, "doneEventId");
  if (done.getType() != SDTYPE_STRING)
    return svmstd_raise_error_fmt(vm, "doneEventId is required and must be a string");
  Sdbind::Object progress = raw_slot(vm, 2, "progressEventId");
  if (!progress.isNull() && progress.getType() != SDTYPE_STRING)
    return svmstd_raise_error_fmt(vm, "progressEventId must be a string");
  Sdbind::Object id = raw_slot(vm, 2, "id");
  if (id.getType() != SDTYPE_STRING)
    return svmstd_raise_error_fmt(vm, "id is required must be a string");
  Sdbind::Object period = raw_slot(vm, 2, "updatePeriodMs");
  if (!period.isNull() && period.getType() != SDTYPE_INTEGER)
    return svmstd_raise_error_fmt(vm, "updatePeriodMs must be an integer");
  Sdbind::Object prealloc = raw_slot(vm, 2, "preallocateFile");
  if (!prealloc.isNull() && prealloc.getType() != SDTYPE_BOOL)
    return svmstd_raise_error_fmt(vm, "preallocateFile must be a bool");
  s->doneEvent = as_string(done);
  s->progressEvent = progress.isNull() ? "" : as_string(progress);
  s->scriptId = as_string(id);
  // The script's integer has 64 bits and the field is an int, so the value is clamped instead of
  // being cut off.
  if (!period.isNull())
    s->updatePeriodMs = int(std::clamp<int64_t>(svm_get_handle_int(&period.getHandle()), INT32_MIN, INT32_MAX));
  if (!prealloc.isNull())
    s->preallocate = svm_get_handle_bool(&prealloc.getHandle());
  // Process id and next request id keep parallel downloads to one target apart: with process 4242
  // and last id 7, "c.bin" is written as "c.bin.part4242_8".
  s->tempPath = s->path + ".part" + std::to_string(getpid()) + "_" + std::to_string(nextId + 1);
  s->file = fopen(s->tempPath.c_str(), "wb");
  if (!s->file)
    return svmstd_raise_error_fmt(vm, "Failed to open file %s", s->path.c_str());
  // The body comes in pieces of at most 16 KiB; written one by one (and flushed, as they
  // were), a 256 MiB body took about 34,000 write calls. Gathered here it takes 256.
  s->fileBuffer = std::make_unique_for_overwrite<char[]>(DOWNLOAD_FILE_BUFFER);
  // The buffer has to be set before the first read or write on the stream, and it must outlive the
  // stream; the state holds both.
  setvbuf(s->file, s->fileBuffer.get(), _IOFBF, DOWNLOAD_FILE_BUFFER);
  httprequests::AsyncRequestParams p;
  p.url = urlText;
  p.followRedirects = allowedHosts.find(vm) == allowedHosts.end();
  p.method = httprequests::HTTP_GET;
  p.verifyCert = p.verifyHost = p.compressed = p.needResponseHeaders = true;
  p.callbackOnMainThread = true;
  p.headers.emplace_back("Content-Type", "application/octet-stream");
  p.lowSpeedTime = downloadLowSpeedTime;
  p.lowSpeedLimit = 1;
  // Read as the curl program does: a file body in 100 KiB pieces.
  p.receiveBufferSize = 100 * 1024;
  // Taken before the state moves into the receiver, which owns it from then on. The request and
  // the id are still filled in through this pointer.
  DownloadState *state = s.get();
  p.callback = new DownloadCallback(std::move(s));
  state->request = httprequests::async_request(p);
  state->id = register_id(state->request);
  svm_push_int(vm, state->id);
  return 1;
}
} // namespace

// Returns 0 when the VM may use the URL; otherwise it raises a script error and returns that
// negative value, which callers pass on.
int64_t check_http_host(SDVM *vm, const char *url)
{
  auto entry = allowedHosts.find(vm);
  if (entry == allowedHosts.end())
    return 0;
  if (strncasecmp(url, "http:", 5) != 0 && strncasecmp(url, "https:", 6) != 0)
    return svmstd_raise_error_fmt(vm, "Unknown scheme (only http and https are supported)");
  // The scheme test above guarantees that there is a colon, so strchr finds one.
  const char *afterScheme = strchr(url, ':') + 1;
  if (strncmp(afterScheme, "//", 2) != 0)
    return svmstd_raise_error_fmt(vm, "Host name / address required");
  // The host as the transfer library will read it (user info and ports taken apart).
  std::string host;
  CURLU *u = curl_url();
  char *h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h)
    host = h;
  // The host text belongs to libcurl and was copied above. After a failed parse the pointer is
  // still null, which curl_free accepts.
  curl_free(h);
  curl_url_cleanup(u);
  if (host.empty())
    return svmstd_raise_error_fmt(vm, "Host name / address required");
  if (entry->second.count(host))
    return 0;
  return svmstd_raise_error_fmt(vm, "Request to host '%s' is forbidden", host.c_str());
}

// Replaces the VM's earlier list. An empty vector does not lift the restriction but forbids every
// host.
void set_http_allowed_hosts(SDVM *vm, const std::vector<std::string> &hosts)
{
  allowedHosts[vm] = std::set<std::string>(hosts.begin(), hosts.end());
}

void set_http_wait_switch(bool on)
{
  waitSwitch = on;
}

void set_download_low_speed_time(int32_t seconds)
{
  downloadLowSpeedTime = seconds;
}

// Requests of this VM keep running, but their records let go of its callback and context.
// request_done then skips the callback and still sends the event if one was asked for.
void http_on_vm_shutdown(SDVM *vm)
{
  for (auto &r : pending)
  {
    if (r->callback.getVM() == vm)
      r->callback = Sdbind::FunctionRef();
    if (r->context.getVM() == vm)
      r->context.reset();
  }
  // The map is keyed by address, so a stale entry would restrict a later VM created at the same
  // place.
  allowedHosts.erase(vm);
}

// Each function that takes arguments gets the calling environment at stack position 1 and its
// argument at 2, which is why the code above reads index 2. The constants are the values a script
// finds in "status".
void bind_orvan_http(SdModules &modules)
{
  SDVM *vm = modules.getVM();
  Sdbind::TableObject exports(vm);
  bool ok =
      exports.bindNativeClosure("httpRequest", sd_request, 2, ".t", nullptr) &&
      exports.bindNativeClosure("httpAbort", sd_abort, 2, ".i", nullptr) &&
      exports.bindNativeClosure("httpDownload", sd_download, 2, ".t", nullptr) &&
      exports.bindNativeClosure("poll", sd_poll, 1, ".", nullptr) && exports.setSlotInt("HTTP_SUCCESS", httprequests::SUCCESS) &&
      exports.setSlotInt("HTTP_FAILED", httprequests::FAILED) && exports.setSlotInt("HTTP_ABORTED", httprequests::ABORTED) &&
      exports.setSlotInt("HTTP_SHUTDOWN", httprequests::SHUTDOWN);
  if (!ok || !modules.addNativeModule("orvan.http", exports))
    logerr("orvan.http: the module could not be registered");
}
} // namespace bindmarlet
