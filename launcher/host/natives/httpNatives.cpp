// The launcher's HTTP natives.
#include "launcher/host/natives/httpNatives.h"

#include "launcher/host/natives/launcherNatives.h"
#include "launcher/host/natives/launcherState.h"
#include "launcher/host/process/launcherProcess.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/log/log.h"
#include "updater/core/keJson.h"

namespace
{
// The tags are compared byte for byte, so "<BODY>" or a tag with attributes does not match.
constexpr std::string_view BODY_START = "<body>";
constexpr std::string_view BODY_END = "</body>";
const char *const JSON_SENDER = "JSON sender";

// The script's tostring text of a value; false when the conversion fails.
bool scriptText(const Sdbind::Object &value, std::string &text)
{
  SDVM *vm = value.getVM();
  if (!vm)
    return false;
  // The value and its text are both left on the VM stack. Putting the top back at the end removes
  // them on success and on failure alike.
  int64_t top = svm_get_top(vm);
  value.push();
  const char *chars = nullptr;
  int64_t length = 0;
  // The conversion can run a script's own _tostring method, so it can fail. The characters belong
  // to the string on the stack and must be copied before the top is put back.
  bool ok = svm_push_as_string(vm, -1) == 0 && svm_get_string_with_length(vm, -1, &chars, &length) == 0;
  if (ok)
    text.assign(chars, size_t(length));
  else
    svm_clear_error(vm);
  svm_set_top(vm, top);
  return ok;
}

// Decides whether a post delivers its answer or drops it. Null is not a closure, so such a post is
// still sent.
bool isClosure(const Sdbind::Object &value)
{
  return value.getType() == SDTYPE_CLOSURE;
}
} // namespace

bool HttpCallCb::onStart(const std::string &)
{
  // Refusing here keeps the request from being sent; onFinished still follows and frees this
  // object.
  return !launcherProcess().appStopping.isSet();
}

void HttpCallCb::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  postBody(body.data(), body.size());
}

void HttpCallCb::postBody(const uint8_t *data, size_t size)
{
  // This runs on the request's HTTP thread, so the script function is not called here but queued
  // with its own copy of the body.
  if (launcherProcess().appStopping.isSet())
    return;
  queueOwnerCallback<ScriptCbOwnerString>(callback, std::string(reinterpret_cast<const char *>(data), size));
}

void HttpCallCb::onFinished(const std::string &)
{
  delete this;
}

void HttpCallWaitableCb::onFinished(const std::string &)
{
  // The unused function goes to the queue before the event lets the shutdown go on and
  // close it.
  callback.clear();
  // The pointer is copied out because the member goes away with this object. The event is set
  // last, since the waiting thread may go on at once.
  KeEvent *event = doneEvent;
  delete this;
  event->set();
}

bool HttpEasyCb::onStart(const std::string &)
{
  return !launcherProcess().appStopping.isSet();
}

void HttpEasyCb::onFinished(const std::string &)
{
  delete this;
}

void HttpEasyWaitableCb::onFinished(const std::string &)
{
  // The same order as in HttpCallWaitableCb: keep the pointer, delete, then set. There is no
  // script function to release here.
  KeEvent *event = doneEvent;
  delete this;
  event->set();
}

// One pass looks for the start tag and, once that is found, for the end tag, so a "</body>" before
// the start is ignored. In "<b<body><</body>" the start tag is at 2, the text begins at 8, the end
// tag is at 9, and the result is "<". The result points into page and is valid only as long as
// page's data.
std::string_view extractNewsBody(std::string_view page)
{
  const size_t n = page.size();
  // Fewer than 13 characters cannot hold both tags.
  if (n < BODY_START.size() + BODY_END.size())
    return page;
  size_t start = std::string_view::npos, end = std::string_view::npos;
  // Adding on the left avoids an unsigned subtraction. The last position still has room for the
  // end tag, the longer of the two.
  for (size_t i = 0; i + BODY_END.size() <= n; i++)
  {
    if (page[i] != '<')
      continue;
    if (start == std::string_view::npos)
    {
      if (page.compare(i, BODY_START.size(), BODY_START) == 0)
        start = i + BODY_START.size();
    }
    else if (page.compare(i, BODY_END.size(), BODY_END) == 0)
    {
      end = i;
      break;
    }
  }
  if (start == std::string_view::npos || end == std::string_view::npos)
    return page;
  return page.substr(start, end - start);
}

void NewsDownloadCb::onSuccess(const std::string &, const std::vector<uint8_t> &body)
{
  std::string_view page(reinterpret_cast<const char *>(body.data()), body.size());
  std::string_view cut = extractNewsBody(page);
  // The cut text still points into body, so postBody must copy it before this call returns, which
  // it does.
  postBody(reinterpret_cast<const uint8_t *>(cut.data()), cut.size());
}

std::string scriptTableToJson(const Sdbind::Object &table)
{
  KeParserVal dictionary;
  Sdbind::TableIterator walk(table);
  Sdbind::Object key, value;
  std::string name, text;
  while (walk.next(key, value))
  {
    // An entry is left out when either its value or its key has no text; the others are still
    // written.
    if (!scriptText(value, text) || !scriptText(key, name))
      continue;
    dictionary.member(name).setString(std::string_view(text));
  }
  // A table without entries is an empty object, not nothing: an empty body or a
  // "[{...},]" array is not JSON.
  std::string json;
  // The dictionary also stays null when entries exist but none of them could be converted.
  if (dictionary.isNull() || !KeJson::write(json, dictionary))
    return "{}";
  return json;
}

bool scriptValueToJsonBody(const Sdbind::Object &data, std::string &body)
{
  switch (data.getType())
  {
  // The string is not parsed or checked, so the script must supply valid JSON itself.
  case SDTYPE_STRING: return scriptText(data, body);
  case SDTYPE_ARRAY:
  {
    // One character, not a literal: gcc 12 -O3 misreads the literal assignment's copy
    // as an overlapping one (-Wrestrict).
    body.assign(1, '[');
    Sdbind::TableIterator walk(data);
    Sdbind::Object index, element;
    while (walk.next(index, element))
    {
      // A length above 1 means an element already follows the "[", so the comma goes between
      // elements: "[" becomes "[{}" and then "[{},{}".
      if (body.size() > 1)
        body += ",";
      body += scriptTableToJson(element);
    }
    body += "]";
    return true;
  }
  case SDTYPE_TABLE: body = scriptTableToJson(data); return true;
  default: logdbg("Unsupported JSON object type %d", int32_t(data.getType())); return false;
  }
}

bool httpDoPostJson(const char *url, const Sdbind::Object &data, const Sdbind::Object &callback, bool asynchronous)
{
  if (!url || !*url)
    return false;
  std::string body;
  // The data is converted before a callback or an event is created, so an unsupported type leaves
  // nothing to undo.
  if (!scriptValueToJsonBody(data, body))
    return false;
  const KeHttpHeaders headers = {{"Content-Type", "application/json"}};
  IHttpCallback *cb = nullptr;
  KeEvent *event = nullptr;
  if (asynchronous)
    cb = isClosure(callback) ? static_cast<IHttpCallback *>(new HttpCallCb(callback)) : new HttpEasyCb();
  else
  {
    logdbg("Created waitable event #%u for %s", uint32_t(launcherProcess().waitableEvents.size()), JSON_SENDER);
    // The vector holds pointers to the events, so this address stays valid when later posts make
    // the vector grow.
    event = launcherProcess().waitableEvents.emplace_back(std::make_unique<KeEvent>()).get();
    cb = isClosure(callback) ? static_cast<IHttpCallback *>(new HttpCallWaitableCb(callback, event))
                             : new HttpEasyWaitableCb(event);
  }
  const std::vector<uint8_t> bytes(body.begin(), body.end());
  // Once the request is accepted, cb deletes itself in onFinished, possibly before this call
  // returns, so it must not be touched after success.
  if (KeHttpManager::instance().postBodyWithHeadersAsync(url, bytes, headers, cb))
    return true;
  // No request, so no onFinished: the event must not keep the shutdown waiting.
  delete cb;
  if (event)
    event->set();
  return false;
}

bool httpPostJson(const char *url, const Sdbind::Object &data, const Sdbind::Object &callback)
{
  return httpDoPostJson(url, data, callback, true);
}

bool httpPostJsonSync(const char *url, const Sdbind::Object &data, const Sdbind::Object &callback)
{
  return httpDoPostJson(url, data, callback, false);
}

void getGameNews(const char *url, const Sdbind::Object &callback)
{
  // Both checks come before the callback object is created, because that object is freed only
  // through a request.
  if (!url || callback.isNull())
    return;
  // The hook is optional and gets the URL before the request starts.
  if (launcherNativeHooks.registerHostCaBundle)
    launcherNativeHooks.registerHostCaBundle(url);
  KeHttpManager::instance().getAsync(url, new NewsDownloadCb(callback));
}
