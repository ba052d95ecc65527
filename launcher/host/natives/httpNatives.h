// The launcher's HTTP natives: JSON posts of script tables (answered through a script
// callback, and a form the script shutdown waits for) and news pages cut to their body.
// Every request runs on its own HTTP thread; answers reach the script through the
// script callback queue.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "launcher/host/script/scriptCallbacks.h"
#include "updater/core/net/keHttp.h"

// Hands the answer body to the script function as one string, unless the launcher is
// stopping; a transport error calls nothing. Deletes itself when the request ends.
class HttpCallCb : public IHttpCallback
{
public:
  explicit HttpCallCb(const Sdbind::Object &callback) : callback(callback) {}
  bool onStart(const std::string &url) override;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
  void onError(const std::string &, int32_t) override {}
  void onFinished(const std::string &url) override;
  void onProgress(const std::string &, int32_t, double, double) override {}
  bool onHeaders(const std::string &, const std::map<std::string, std::string> &) override { return true; }

protected:
  void postBody(const uint8_t *data, size_t size);

  ScriptObjHolder callback;
};

// As HttpCallCb, and sets the event when the request has ended.
class HttpCallWaitableCb : public HttpCallCb
{
public:
  HttpCallWaitableCb(const Sdbind::Object &callback, KeEvent *doneEvent) : HttpCallCb(callback), doneEvent(doneEvent) {}
  void onFinished(const std::string &url) override;

private:
  KeEvent *doneEvent;
};

// A request whose answer nobody reads.
class HttpEasyCb : public IHttpCallback
{
public:
  bool onStart(const std::string &url) override;
  void onSuccess(const std::string &, const std::vector<uint8_t> &) override {}
  void onError(const std::string &, int32_t) override {}
  void onFinished(const std::string &url) override;
  void onProgress(const std::string &, int32_t, double, double) override {}
  bool onHeaders(const std::string &, const std::map<std::string, std::string> &) override { return true; }
};

class HttpEasyWaitableCb : public HttpEasyCb
{
public:
  explicit HttpEasyWaitableCb(KeEvent *doneEvent) : doneEvent(doneEvent) {}
  void onFinished(const std::string &url) override;

private:
  KeEvent *doneEvent;
};

// Hands the script only the text between "<body>" and "</body>".
class NewsDownloadCb : public HttpCallCb
{
public:
  using HttpCallCb::HttpCallCb;
  void onSuccess(const std::string &url, const std::vector<uint8_t> &body) override;
};

// The part of a news page between its first "<body>" and the "</body>" after it
// (exact, case-sensitive tags); the whole page when either is missing.
std::string_view extractNewsBody(std::string_view page);

// The JSON text of a script table: every value as its tostring text (entries whose
// conversion fails are left out), members in the byte order of their names; "{}" for
// a table without entries. Main thread.
std::string scriptTableToJson(const Sdbind::Object &table);
// The request body for a script value: a string as it is, an array as a JSON array of
// its elements each converted as a table, a table as above. False (and a log line) for
// any other type.
bool scriptValueToJsonBody(const Sdbind::Object &data, std::string &body);

// The bodies of the natives `httpPostJson` (asynchronous) and `httpPostJsonSync`: posts
// the data as JSON to the URL; the callback, when it is a closure, receives the answer.
// A synchronous post adds an event to waitableEvents that the script shutdown waits
// for. Whether a request was started.
bool httpDoPostJson(const char *url, const Sdbind::Object &data, const Sdbind::Object &callback, bool asynchronous);
bool httpPostJson(const char *url, const Sdbind::Object &data, const Sdbind::Object &callback);
bool httpPostJsonSync(const char *url, const Sdbind::Object &data, const Sdbind::Object &callback);
// The body of the native `getGameNews`: fetches the page and hands the callback the
// text between its body tags. Nothing happens without a URL or a callback.
void getGameNews(const char *url, const Sdbind::Object &callback);
