// The libcurl transport of an HTTP request, its data callbacks, and the optional
// pre-resolution of the request's host through configured DNS servers with c-ares.
#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>

#include <algorithm>
#include <mutex>

#include "prog/engine/memory/physMem.h"
#include "updater/core/keLog.h"
#include "updater/core/keMachineId.h"
#include "updater/core/keText.h"
#include "updater/core/keUrl.h"
#include "updater/core/net/keHttp.h"

namespace KeHttp
{
namespace
{
const char *const USER_AGENT = "kestrun2 lib";
const char *const TERMINATED = "Download of %s terminated";
// Goes to curl with the request's lowSpeedTime: a transfer that stays below 64 bytes per second
// for that many seconds ends as a time-out.
const long LOW_SPEED_LIMIT = 64; // bytes per second
// A redirect loop ends with CURLE_TOO_MANY_REDIRECTS instead of running for ever, and
// neither the URL nor a redirect may leave HTTP(S) (file:// would read local files).
const long MAX_REDIRECTS = 30;
const char *const ALLOWED_PROTOCOLS = "http,https";
const uint32_t TRACE_LIMIT = 1024;
// Fallback of connection_port when the services database does not know the scheme.
const uint32_t DEFAULT_TLS_PORT = 443;
// host_of cuts to this length, and onResolved sizes its entry buffer from it, so the two must
// change together.
const size_t MAX_HOST_LENGTH = 255;
const size_t MAX_SCHEME_LENGTH = 15;
const size_t MAX_BODY_RESERVE = size_t(1) << 30;

// Keys whose values never reach the log in clear: session tokens, passwords and codes.
const KeLogMask SECRET_MASKS[] = {{"jwt", 0},   {"login", 0}, {"token", 0},  {"stoken", 0}, {"password", 0},
                                  {"2step", 0}, {"code", 0},  {"ticket", 0}, {"sign", 0},   {"guest_id", 0}};
const char *const TOKEN_SUFFIX = "_token";

// Guards aresInitStatus: it is written inside call_once and read after it, so a thread that comes
// second waits and then sees the finished result.
std::once_flag aresOnce;
int aresInitStatus = ARES_SUCCESS;

// The c-ares library's global set-up is not thread-safe, so it is done once per process
// and never released while request threads may still resolve.
bool ares_ready()
{
  std::call_once(aresOnce, [] { aresInitStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  return aresInitStatus == ARES_SUCCESS;
}

std::string host_of(const std::string &url)
{
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of(":/", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (host.size() > MAX_HOST_LENGTH)
    host.resize(MAX_HOST_LENGTH);
  return host;
}

// The port a resolve entry must name to apply to the URL's connection: its explicit port
// when it has one, otherwise its scheme's port from the services database.
int connection_port(const std::string &url)
{
  uint32_t explicitPort = ke_url_port(url, 0);
  if (explicitPort)
    return int(explicitPort);
  size_t sep = url.find("://");
  std::string scheme = sep == std::string::npos ? "https" : url.substr(0, std::min(sep, MAX_SCHEME_LENGTH));
  servent entry;
  servent *found = nullptr;
  char buffer[1024];
  // The _r form writes into the local buffer instead of static storage, so requests on several
  // threads can ask at once. The call can return 0 with found still null when there is no such
  // service, hence both tests. s_port is in network byte order.
  if (getservbyname_r(scheme.c_str(), "tcp", &entry, buffer, sizeof(buffer), &found) == 0 && found)
    return ntohs(uint16_t(found->s_port));
  return int(DEFAULT_TLS_PORT);
}

// The argument of one c-ares query. c-ares keeps only its address, so it must stay where it is
// until the query's callback has run.
struct Lookup
{
  std::string url;
  std::string host;
  // Not owned: the lookups of one preResolve call share its result list.
  std::vector<std::string> *entries;
};

void onResolved(void *arg, int status, int, hostent *host)
{
  Lookup *lookup = static_cast<Lookup *>(arg);
  // A failed name is only logged and adds no entry; the other lookups go on, and curl later
  // resolves that name in its usual way.
  if (status != ARES_SUCCESS)
  {
    ke_log("%s: %s", lookup->url.c_str(), ares_strerror(status));
    return;
  }
  if (!host || host->h_addrtype != AF_INET)
    return;
  int port = connection_port(lookup->url);
  for (char **a = host->h_addr_list; a && *a; ++a)
  {
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, *a, text, sizeof(text)))
      continue;
    // The 64 bytes past the host hold two colons, the port, an address of at most 15 characters
    // and the terminating zero.
    char entry[MAX_HOST_LENGTH + 64];
    snprintf(entry, sizeof(entry), "%s:%d:%s", lookup->host.c_str(), port, text);
    lookup->entries->push_back(entry);
  }
}

// Drives the channel until each query has ended by an answer, an error or a time-out.
void waitResolver(ares_channel channel)
{
  for (;;)
  {
    fd_set readers, writers;
    // select overwrites both sets, so they are built anew on every turn.
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    // ares_fds returns the highest descriptor plus one, which is what select expects, and 0 once
    // no query is pending.
    int count = ares_fds(channel, &readers, &writers);
    if (count == 0)
      return;
    timeval wait;
    timeval *timeout = ares_timeout(channel, nullptr, &wait);
    select(count, &readers, &writers, nullptr, timeout);
    // Must also run when select timed out with no socket ready: this is where c-ares retries a
    // server or gives a query up.
    ares_process(channel, &readers, &writers);
  }
}

// Shared by the body and header callbacks. curl treats a return value other than the number of
// bytes it passed as a write error and aborts, so returning 0 is how a stop request ends the
// transfer from here.
size_t append_to(std::vector<uint8_t> &buffer, HttpReq *request, const char *data, size_t size, size_t count)
{
  if (!request)
    return 0;
  if (request->isStopRequested())
  {
    ke_log(TERMINATED, request->url.c_str());
    return 0;
  }
  size_t bytes = size * count;
  const uint8_t *from = reinterpret_cast<const uint8_t *>(data);
  buffer.insert(buffer.end(), from, from + bytes);
  return bytes;
}

// What the body callback needs besides the request: the handle, to ask for the length.
struct BodySink
{
  HttpReq *request;
  CURL *curl;
};

// The body buffer is sized once from the answer's Content-Length when it announces one:
// growing it by doubling would allocate and fill about twice the body's size in fresh
// memory, and every first touch of a page is a page fault. A length is only a claim of
// the server, so no more than MAX_BODY_RESERVE is set aside on it; a body larger than
// that (or without a length, or decoded from gzip) still grows as it arrives.
void reserve_body(const BodySink &sink)
{
  std::vector<uint8_t> &body = sink.request->responseBody;
  curl_off_t length = -1;
  // Only the first chunk finds the body empty, so the reservation happens once. curl reports -1
  // for an unknown length, which leaves the buffer to grow by itself.
  if (!body.empty() || curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0)
    return;
  // An announced 300000 bytes reserves 300000; an announced 1099511627776 reserves only
  // 1073741824.
  body.reserve(size_t(std::min<curl_off_t>(length, curl_off_t(MAX_BODY_RESERVE))));
  // A large body is written once from start to end: with huge pages it takes a fault
  // every 2 MiB instead of every 4 KiB.
  phys_advise_huge_pages(body.data(), body.capacity());
}

size_t writeBody(char *data, size_t size, size_t count, void *user)
{
  BodySink *sink = static_cast<BodySink *>(user);
  if (!sink || !sink->request)
    return 0;
  reserve_body(*sink);
  return append_to(sink->request->responseBody, sink->request, data, size, count);
}

// curl calls this for each header line, status lines and the answers of followed redirects
// included, so responseHeaders collects them all in order of arrival.
size_t writeHeader(char *data, size_t size, size_t count, void *user)
{
  HttpReq *request = static_cast<HttpReq *>(user);
  return request ? append_to(request->responseHeaders, request, data, size, count) : 0;
}

// A non-zero return makes curl abort the transfer. curl also calls this while no data flows, so a
// stop is noticed on a stalled connection, where the write callbacks would stay silent.
int reportProgress(void *user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t, curl_off_t)
{
  HttpReq *request = static_cast<HttpReq *>(user);
  if (!request)
    return 0;
  if (request->isStopRequested())
  {
    ke_log(TERMINATED, request->url.c_str());
    return 1;
  }
  double total = double(downloadTotal);
  // Without a known total there is no ratio: 0 instead of a division by zero.
  double ratio = total >= 1 ? double(downloaded) * 100.0 / total : 0.0;
  // Cuts the fraction off: 299999 of 300000 bytes is 99 percent, and 100 appears only with the
  // last byte.
  int32_t percent = total >= 1 ? int32_t(ratio) : 0;
  if (request->callback)
    request->callback->onProgress(request->url, percent, ratio, total);
  return 0;
}

// Passes on curl's own messages and drops the headers and data that curl also offers here. The
// text has no terminating zero, so its size goes with it.
int writeTrace(CURL *, curl_infotype kind, char *text, size_t size, void *)
{
  if (kind == CURLINFO_TEXT)
    ke_log_payload(reinterpret_cast<const uint8_t *>(text), uint32_t(std::min<size_t>(size, TRACE_LIMIT)));
  return 0;
}

// Owns the handle and both lists, so every early return of transfer releases them. curl does not
// copy the lists, so they must live until the transfer is over.
struct EasyHandle
{
  CURL *handle = curl_easy_init();
  curl_slist *headerList = nullptr;
  curl_slist *resolveList = nullptr;
  ~EasyHandle()
  {
    curl_slist_free_all(headerList);
    curl_slist_free_all(resolveList);
    if (handle)
      curl_easy_cleanup(handle);
  }
  // Resets the pointers because the destructor frees the same lists again, which does nothing for
  // null. The handle stays open for the queries that follow the transfer.
  void freeLists()
  {
    curl_slist_free_all(headerList);
    curl_slist_free_all(resolveList);
    headerList = resolveList = nullptr;
  }
};

// Without a callback the failure shows only in the log.
void fail(HttpReq &request, int32_t code)
{
  if (request.callback)
    request.callback->onError(request.url, code);
}

std::string bracketed(const std::string &address)
{
  if (address.find(':') != std::string::npos && address.front() != '[')
    return "[" + address + "]";
  return address;
}

// The URL's own host wins over the "*" entry. Null leaves curl's default CA store in force. The
// pointer leads into the manager's map and is valid only while that entry exists.
const KePath *ca_file_for(const std::string &url)
{
  const auto &caFiles = KeHttpManager::instance().caFiles;
  auto it = caFiles.find(ke_url_host(url));
  if (it == caFiles.end())
    it = caFiles.find("*");
  return it == caFiles.end() ? nullptr : &it->second;
}
} // namespace

std::string userAgent(const std::string &suffix)
{
  std::string agent = USER_AGENT;
  if (!suffix.empty())
    agent += " / " + suffix;
  return agent;
}

// Header names ignore case, so the list is scanned with strcasecmp: "content-type" answers for
// "Content-Type".
bool hasHeader(const HttpReq &request, const std::string &name)
{
  for (const auto &h : request.headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
      return true;
  return false;
}

// Removes each spelling of the name, not just the first match; erase returns the next element, so
// the loop must not advance again.
void removeHeader(HttpReq &request, const std::string &name)
{
  for (auto it = request.headers.begin(); it != request.headers.end();)
    it = strcasecmp(it->first.c_str(), name.c_str()) == 0 ? request.headers.erase(it) : std::next(it);
}

// Later lines overwrite earlier ones, so after redirects a repeated name holds the last answer's
// value. Names keep their case, and a status line becomes a key with an empty value.
std::map<std::string, std::string> headerMap(const std::vector<uint8_t> &rawHeaders)
{
  std::map<std::string, std::string> map;
  std::string text(rawHeaders.begin(), rawHeaders.end());
  for (const std::string &line : ke_split_text(text, "\r\n"))
  {
    if (line.empty())
      continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      map[ke_trim(line)] = std::string();
    else
      map[ke_trim(std::string_view(line).substr(0, colon))] = ke_trim(std::string_view(line).substr(colon + 1));
  }
  return map;
}

void logBody(const uint8_t *data, uint32_t size, const char *contentType)
{
  ke_log("=======");
  if (contentType && strcasecmp(contentType, "application/json") == 0)
  {
    std::vector<KeLogMask> masks(std::begin(SECRET_MASKS), std::end(SECRET_MASKS));
    // Every key that ends in "_token" is a secret too; the masks name whole keys, so
    // the body's own such keys are added by name.
    std::vector<std::string> tokenKeys;
    std::string_view body(reinterpret_cast<const char *>(data), size);
    for (size_t at = body.find(TOKEN_SUFFIX); at != std::string_view::npos; at = body.find(TOKEN_SUFFIX, at + 1))
    {
      // In {"refresh_token":"x"} the suffix is found at 9, close is 15 and open is 1, so the 13
      // characters from 2 on give "refresh_token". A suffix not followed by a quote is not the end
      // of a key and is skipped.
      size_t close = at + strlen(TOKEN_SUFFIX);
      if (close >= body.size() || body[close] != '"')
        continue;
      size_t open = body.rfind('"', at);
      if (open == std::string_view::npos || open + 1 >= at + 1)
        continue;
      tokenKeys.emplace_back(body.substr(open + 1, close - open - 1));
    }
    // The masks keep pointers into tokenKeys, so they are added only once that list is complete:
    // growing it could move the strings.
    for (const std::string &key : tokenKeys)
      masks.push_back({key.c_str(), 0});
    ke_log_json_payload(data, size, masks.data(), uint32_t(masks.size()));
  }
  else
    ke_log_payload(data, size);
  ke_log("=======");
}

// An empty result is not an error for transfer: it then sets no resolve entries, and curl looks
// the host up itself.
std::vector<std::string> preResolve(const std::set<std::string> &urls, const std::set<std::string> &dnsServers)
{
  std::vector<std::string> entries;
  if (urls.empty() || dnsServers.empty() || !ares_ready())
    return entries;
  ares_channel channel = nullptr;
  if (ares_init(&channel) != ARES_SUCCESS)
    return entries;
  // The ports form: the plain form would drop a server's ":port".
  std::string servers = ke_join(dnsServers, ',');
  std::vector<Lookup> lookups;
  // The reservation and the separate filling loop keep each Lookup at a fixed address before any
  // query receives it.
  lookups.reserve(urls.size());
  if (ares_set_servers_ports_csv(channel, servers.c_str()) == ARES_SUCCESS)
  {
    for (const std::string &url : urls)
      lookups.push_back({url, host_of(url), &entries});
    // All queries are started before the wait, so they run side by side instead of one after
    // another.
    for (Lookup &lookup : lookups)
      ares_gethostbyname(channel, lookup.host.c_str(), AF_INET, onResolved, &lookup);
    waitResolver(channel);
  }
  // Comes while lookups and entries still exist, because c-ares may call back for queries left
  // open when a channel is destroyed.
  ares_destroy(channel);
  return entries;
}

// Runs one request on the calling thread and reports at most one end: onError, or onHeaders
// followed by onSuccess. Start and finish notices are not sent from here.
void transfer(HttpReq &request)
{
  const std::string url = request.url;
  if (request.isStopRequested())
  {
    ke_log(TERMINATED, url.c_str());
    fail(request, ERROR_STOPPED);
    return;
  }
  ke_log("Sending %s request to %s", methodName(request.method), url.c_str());
  EasyHandle easy;
  CURL *curl = easy.handle;
  if (!curl)
  {
    ke_log("Couldn't create CURL");
    fail(request, ERROR_NO_HANDLE);
    return;
  }
  KeHttpManager &manager = KeHttpManager::instance();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  BodySink bodySink{&request, curl};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bodySink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &request);
  // Keeps curl from using signals for its time-outs, which would not work with requests on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(request.connectTimeout));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(request.totalTimeout));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_LIMIT);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(request.lowSpeedTime));
  const std::string agent = userAgent(manager.userAgentSuffix);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl compare the certificate's names with the URL's host.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const KePath *caFile = ca_file_for(url);
  if (caFile && !caFile->empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());

  std::vector<std::string> resolve;
  if (!request.connectAddress.empty())
    resolve.push_back(ke_url_host(url) + ":" + std::to_string(connection_port(url)) + ":" + bracketed(request.connectAddress));
  else if (!manager.dnsServers.empty())
    resolve = preResolve({url}, manager.dnsServers);
  for (const std::string &entry : resolve)
    easy.resolveList = curl_slist_append(easy.resolveList, entry.c_str());
  if (easy.resolveList)
    curl_easy_setopt(curl, CURLOPT_RESOLVE, easy.resolveList);

  // The certificate and key go to libcurl from memory: a private key never touches disk.
  curl_blob certBlob{request.clientCert.data(), request.clientCert.size(), CURL_BLOB_COPY};
  curl_blob keyBlob{request.clientKey.data(), request.clientKey.size(), CURL_BLOB_COPY};
  if (!request.clientCert.empty())
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &certBlob);
  if (!request.keyPassword.empty())
    curl_easy_setopt(curl, CURLOPT_KEYPASSWD, request.keyPassword.c_str());
  if (!request.clientKey.empty())
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &keyBlob);

  if (request.callback)
  {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, reportProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);
  }
  else
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);

  // The set sorts the lines by byte value, so capitals come before small letters, and drops
  // identical ones.
  std::set<std::string> lines;
  lines.insert("X-Client-Id: " + ke_machine_id());
  std::vector<uint8_t> outgoing;
  // Parts win over a raw body, and a raw body wins over form fields.
  if (!request.parts.empty())
  {
    std::string boundary = multipartBody(request.parts, outgoing);
    lines.insert("Content-Type: multipart/form-data; boundary=" + boundary);
    // A Content-Type from the caller would lack the boundary, without which the receiver cannot
    // split the body.
    removeHeader(request, "Content-Type");
  }
  else if (!request.body.empty())
  {
    outgoing = request.body;
    if (!hasHeader(request, "Content-Type"))
      lines.insert("Content-Type: application/octet-stream");
  }
  else
  {
    std::string form = formBody(request.fields);
    outgoing.assign(form.begin(), form.end());
    if (request.method == Post)
    {
      lines.insert("Content-Type: application/x-www-form-urlencoded");
      removeHeader(request, "Content-Type");
    }
  }
  // The payload now lives in outgoing. The request is left without it, so running it a second time
  // would send no content.
  request.parts.clear();
  request.fields.clear();
  request.body.clear();
  for (const auto &h : request.headers)
    lines.insert(h.first + ": " + h.second);
  for (const std::string &line : lines)
    easy.headerList = curl_slist_append(easy.headerList, line.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headerList);

  std::string getUrl;
  if (request.method == Get)
  {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (!outgoing.empty())
    {
      getUrl = url + "?" + std::string(outgoing.begin(), outgoing.end());
      curl_easy_setopt(curl, CURLOPT_URL, getUrl.c_str());
    }
  }
  else if (request.method == Post)
  {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so outgoing must stay unchanged until
    // curl_easy_perform returns. The explicit size lets the body contain zero bytes, and makes an
    // empty POST send a length of 0.
    if (!outgoing.empty())
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, outgoing.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(outgoing.size()));
  }
  if (manager.verbose)
  {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, writeTrace);
  }

  // Asked again because pre-resolution may have waited on DNS servers since the first check.
  if (request.isStopRequested())
  {
    ke_log(TERMINATED, url.c_str());
    fail(request, ERROR_STOPPED);
    return;
  }
  CURLcode result = curl_easy_perform(curl);
  easy.freeLists();
  char *ipText = nullptr;
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ipText);
  // Copied because the text belongs to the handle; it may also be null when no connection was
  // made.
  std::string ip = ipText ? ipText : "";
  if (result != CURLE_OK)
  {
    ke_log("Couldn't send request to %s (IP: %s). Error code %d (%s)", url.c_str(), ip.empty() ? "empty string" : ip.c_str(),
           int(result), curl_easy_strerror(result));
    // A stop reaches this point as a write error or as an aborted callback, depending on which
    // callback saw it first, so both are turned into the one stop code. Other failures keep curl's
    // own number.
    fail(request, request.isStopRequested() ? ERROR_STOPPED : int32_t(result));
    return;
  }
  long status = 0;
  double seconds = 0;
  char *contentType = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &seconds);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
  ke_log("%s loaded from IP %s with HTTP status code %d (%g seconds, %zu bytes %s):", url.c_str(),
         ip.empty() ? "(empty string)" : ip.c_str(), int(status), seconds, request.responseBody.size(),
         contentType ? contentType : "");
  if (manager.verbose)
    logBody(request.responseBody.data(), uint32_t(request.responseBody.size()), contentType);
  if (!request.callback)
    return;
  // Other successful codes such as 204 and 206 count as errors too, and onHeaders is not called
  // for them.
  if (status != 200)
  {
    request.callback->onError(url, ERROR_HTTP_STATUS);
    return;
  }
  // When onHeaders returns false the body is dropped, and neither success nor an error is
  // reported.
  if (request.callback->onHeaders(url, headerMap(request.responseHeaders)))
    request.callback->onSuccess(url, request.responseBody);
}
} // namespace KeHttp

// Only curl's set-up decides the result. The function does not set initialised, which
// globalShutdown looks at.
bool KeHttpManager::globalInit()
{
  bool ok = curl_global_init(CURL_GLOBAL_SSL) == CURLE_OK;
  curl_version_info(CURLVERSION_NOW);
  RAND_status();
  return ok;
}

void KeHttpManager::globalShutdown()
{
  if (!initialised)
    return;
  // The running requests must end first, since curl's global state may not be released while a
  // transfer uses it.
  stopAll();
  curl_global_cleanup();
  initialised = false;
}
