/*
 * Runs the HTTP client against a local nginx and checks how each request ends: status, code, body,
 * headers and number of deliveries. A test builds its parameters with params_for, whose receiver
 * copies the outcome into a Result, starts the request and polls until that Result is marked done.
 * Results arrive only through those polls or a shutdown. The curl program fetches the same URLs
 * and serves as the reference for the verdicts. One fixture serves plain HTTP; the other serves
 * TLS and restarts the client so that it takes the test CA.
 */
#include "prog/daruRoda/marlet/http/httpClient.h"

#include "prog/engine/log/logCapture.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace
{
using namespace httprequests;

// The receiver writes here through a reference, so a Result must stay at one address until its
// request has been delivered. Status starts at -1, which no RequestStatus has, so an undelivered
// request cannot pass for a finished one.
struct Result
{
  bool done = false;
  int status = -1;
  int code = -1;
  // Counts deliveries, so a test can tell a single result from a repeated one.
  int calls = 0;
  std::string body;
  std::string headers; // "name=value;" in map order
};

// Body and headers are copied inside the receiver because both are only views into memory that
// belongs to the request. The caller may still change the returned parameters before it starts the
// request.
AsyncRequestParams params_for(const std::string &url, Result &out)
{
  AsyncRequestParams p;
  p.url = url;
  p.needResponseHeaders = true;
  p.callback = make_http_callback(
      [&out](RequestStatus status, int code, Span body, const StringMap &headers)
      {
        out.done = true;
        out.calls++;
        out.status = status;
        out.code = code;
        out.body.assign(reinterpret_cast<const char *>(body.data()), body.size());
        for (const auto &h : headers)
          out.headers += std::string(h.first) + "=" + std::string(h.second) + ";";
      });
  return p;
}

// Polls until the request is delivered (the receiver's flag, not a clock, decides).
void wait_done(const Result &r)
{
  // There is no time limit here: a request that is never delivered hangs the test instead of
  // failing it.
  while (!r.done)
  {
    http_requests_poll();
    usleep(1000);
  }
}

// curl's verdict on the same URL, following redirects as the client does: its exit
// status and the code it printed.
std::pair<int, int> curl_verdict(const std::string &url, const std::string &options = "")
{
  // The redirect limit of 30 and the restriction to http and https mirror the client's rules, so
  // that /loop and the file: URL fail in both. The body is discarded and only the code is printed.
  std::string cmd = "curl -L -s -o /dev/null -w '%{http_code}' --max-redirs 30 --proto =http,https --proto-redir =http,https " +
                    options + " '" + url + "'";
  FILE *f = popen(cmd.c_str(), "r");
  // The zeroed buffer and the read of at most 31 bytes keep the text terminated for atoi.
  char buf[32] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  buf[n] = 0;
  int rc = pclose(f);
  // Without curl's option to fail on HTTP errors, a 404 still exits with 0, just as the client
  // calls it SUCCESS.
  return {WEXITSTATUS(rc), atoi(buf)};
}

class HttpClient : public ::testing::Test
{
protected:
  testutil::TempDir dir;
  testutil::NginxServer nginx;
  int port = 0;
  std::string base;

  // Every test gets its own directory, port and nginx, so the access log read by one test holds no
  // requests of another.
  void SetUp() override
  {
    port = testutil::free_tcp_port();
    mkdir(dir.file("nginx").c_str(), 0755);
    std::string b100(100, 'a'), b150(150, 'b');
    // /sleep holds its answer back for 30 seconds, so a request to it is still running when a test
    // aborts it or shuts the client down. /n/ answers with its own path, which lets a test match
    // each answer to its request.
    std::string block = "server { listen 127.0.0.1:" + std::to_string(port) +
                        ";\n"
                        "location = /ok { return 200 'hello'; }\n"
                        "location = /empty { return 204; }\n"
                        "location = /redir { return 302 /r2; }\n"
                        "location = /r2 { return 302 /ok; }\n"
                        "location = /loop { return 302 /loop; }\n"
                        // /r/<letter><n x's> redirects n times, then answers.
                        "location ~ ^/r/([a-z])x(.*)$ { return 302 /r/$1$2; }\n"
                        "location ~ ^/r/[a-z]$ { return 200 'end'; }\n"
                        "location = /hdr { add_header X-Dup first; add_header X-Dup second; add_header X-Sp ' v '; "
                        "return 200 'h'; }\n"
                        "location = /b100 { return 200 '" +
                        b100 +
                        "'; }\n"
                        "location = /b150 { return 200 '" +
                        b150 +
                        "'; }\n"
                        "location = /echo { echo_read_request_body; echo_request_body; }\n"
                        "location = /sleep { echo_sleep 30; echo late; }\n"
                        "location /n/ { return 200 '$uri'; }\n"
                        "location /gz/ { alias " +
                        dir.file("www") +
                        "/; default_type text/plain; gzip on; gzip_types text/plain; gzip_min_length 1; }\n"
                        "}\n";
    mkdir(dir.file("www").c_str(), 0755);
    std::string text;
    // The repetitive text gives gzip something to shrink, and it is long enough to arrive in
    // several pieces.
    for (int i = 0; i < 4000; i++)
      text += "line " + std::to_string(i) + " of a text that compresses well\n";
    ASSERT_TRUE(testutil::write_file(dir.file("www/text.txt"), text));
    ASSERT_TRUE(nginx.start(dir.file("nginx"), block, port));
    base = "http://127.0.0.1:" + std::to_string(port);
  }
};

// Covers answers with and without a body, an error code, redirects, an endless redirect, a refused
// scheme and a refused connection. Success must agree with curl for each of them, and each
// receiver must be called exactly once.
TEST_F(HttpClient, VerdictsAgreeWithCurl)
{
  // A port that was just found free and that no server here listens on, so connecting to it fails.
  int closed = testutil::free_tcp_port();
  const std::string urls[] = {base + "/ok",
                              base + "/missing",
                              base + "/empty",
                              base + "/redir",
                              base + "/loop",
                              "file:///etc/hostname",
                              "http://127.0.0.1:" + std::to_string(closed) + "/"};
  for (const std::string &url : urls)
  {
    Result r;
    async_request(params_for(url, r));
    wait_done(r);
    auto [rc, code] = curl_verdict(url);
    EXPECT_EQ(r.status == SUCCESS, rc == 0) << url << " curl exit " << rc;
    // The codes are compared only when curl succeeded; after a failure there may be no answer to
    // take a code from.
    if (rc == 0)
      EXPECT_EQ(r.code, code) << url;
    EXPECT_EQ(r.calls, 1);
  }
}

// Redirects are followed up to 30 times: a chain of 30 ends at its answer, one more
// redirect (or a loop) fails without another request.
TEST_F(HttpClient, RedirectsStopAtTheLimit)
{
  struct Case
  {
    std::string path;
    int status;
    std::string body;
    size_t requests;
  } cases[] = {
      {"/r/a" + std::string(30, 'x'), SUCCESS, "end", 31},
      {"/r/b" + std::string(31, 'x'), FAILED, "", 31},
      {"/loop", FAILED, "", 31},
  };
  // The path /r/a with 30 x's loses one x per redirect: 30 redirects plus the final /r/a make 31
  // requests. With 31 x's the request for /r/bx is the 31st and is answered by one redirect too
  // many, so /r/b itself is never asked for.
  for (const Case &c : cases)
  {
    Result r;
    async_request(params_for(base + c.path, r));
    wait_done(r);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // The first four characters of the path pick out the log lines of one case, "/r/a", "/r/b" or
    // "/loo". The different letters keep the two chains from being counted together.
    std::string log = nginx.accessLog(), line = "\"GET " + c.path.substr(0, 4);
    size_t requests = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      requests++;
    EXPECT_EQ(requests, c.requests) << c.path;
  }
}

// The size limit is inclusive: 100 bytes pass a limit of 100, while 150 bytes fail although the
// code 200 had already arrived. A limit of 0 means no limit, and a 404 is a successful transfer.
TEST_F(HttpClient, BodiesHeadersAndLimits)
{
  struct Case
  {
    std::string path;
    uint64_t limit;
    int status;
    int code;
    std::string body;
  } cases[] = {
      {"/ok", 0, SUCCESS, 200, "hello"},
      {"/redir", 0, SUCCESS, 200, "hello"},
      {"/b100", 100, SUCCESS, 200, std::string(100, 'a')},
      {"/b150", 100, FAILED, 200, ""},
      {"/missing", 0, SUCCESS, 404, "<html>"},
  };
  for (const Case &c : cases)
  {
    Result r;
    AsyncRequestParams p = params_for(base + c.path, r);
    p.maxResponseSize = c.limit;
    async_request(p);
    wait_done(r);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.code, c.code) << c.path;
    // Only the beginning is compared, since the text of nginx's error page is not fixed beyond
    // "<html>". For the case that expects an empty body this comparison holds whatever arrived.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.path;
  }
  Result h;
  async_request(params_for(base + "/hdr", h));
  wait_done(h);
  // The later of two equal headers; blanks after the colon dropped, trailing ones kept.
  EXPECT_NE(h.headers.find("X-Dup=second;"), std::string::npos) << h.headers;
  EXPECT_NE(h.headers.find("X-Sp=v ;"), std::string::npos) << h.headers;
  Result red;
  async_request(params_for(base + "/redir", red));
  wait_done(red);
  EXPECT_EQ(red.headers.find("Location"), std::string::npos) << red.headers; // only the 200's headers
}

// The empty body matters as well: a POST without data must still complete and come back empty.
TEST_F(HttpClient, PostEchoesItsBody)
{
  for (std::string body : {std::string("a=1&b=2"), std::string()})
  {
    Result r;
    AsyncRequestParams p = params_for(base + "/echo", r);
    p.method = HTTP_POST;
    p.data = Span(reinterpret_cast<const uint8_t *>(body.data()), body.size());
    async_request(p);
    wait_done(r);
    EXPECT_EQ(r.status, SUCCESS);
    EXPECT_EQ(r.body, body);
  }
}

// Follows an abort through the three places a request can be in: running, waiting in the queue,
// and already delivered. An abort only marks the request; the receiver hears of it at a later
// poll.
TEST_F(HttpClient, AbortActiveQueuedAndUnknown)
{
  LogCapture log;
  Result active;
  RequestState *a = async_request(params_for(base + "/sleep", active));
  http_requests_poll();
  abort_request(a);
  EXPECT_FALSE(active.done);
  wait_done(active);
  EXPECT_EQ(active.status, ABORTED);
  abort_request(a); // delivered already: only logged
  EXPECT_NE(log.text().find("HTTP: trying to abort non-existent http request"), std::string::npos);

  // With the lock held, new requests cannot enter the active list, so they pile up in the queue
  // where their number can be checked.
  hold_active_lock_for_test(true);
  Result queued;
  RequestState *q = async_request(params_for(base + "/sleep", queued));
  EXPECT_EQ(queued_count(), 1);
  // Each Result is allocated separately because the receivers hold references to them, which a
  // growing vector of plain Results would break.
  std::vector<std::unique_ptr<Result>> many;
  for (int i = 0; i < 40; i++)
  {
    many.push_back(std::make_unique<Result>());
    async_request(params_for(base + "/sleep", *many.back()));
  }
  EXPECT_EQ(queued_count(), 41);
  hold_active_lock_for_test(false);
  // The abort moves queued requests in first, so it finds this one active.
  abort_request(q);
  // Of the 41 queued requests the abort moved 33 into the active list, the aborted one among them
  // as the oldest, and 8 stayed queued.
  EXPECT_EQ(active_count(), 33);
  EXPECT_EQ(queued_count(), 8);
  wait_done(queued);
  EXPECT_EQ(queued.status, ABORTED);
  // The shutdown must end the other 40 whether they are active or still queued, each exactly once.
  shutdown_async();
  for (auto &r : many)
  {
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->status, SHUTDOWN);
  }
  EXPECT_EQ(queued.calls, 1);
}
// More requests than the multi handle takes at once: those waiting outside it start as
// others finish, can be aborted while they wait, and are ended by the shutdown.
TEST_F(HttpClient, BurstBeyondTheTransfersInFlight)
{
  std::vector<std::unique_ptr<Result>> burst;
  for (int i = 0; i < 300; i++)
  {
    burst.push_back(std::make_unique<Result>());
    async_request(params_for(base + "/n/" + std::to_string(i), *burst.back()));
  }
  // The active list also counts the requests that wait outside the multi handle, so all 300 show
  // up here before the first poll.
  EXPECT_EQ(active_count(), 300);
  for (int i = 0; i < 300; i++)
  {
    wait_done(*burst[i]);
    EXPECT_EQ(burst[i]->status, SUCCESS);
    // Comparing the path shows that no answer was handed to another request's receiver, however
    // the transfers were interleaved.
    EXPECT_EQ(burst[i]->body, "/n/" + std::to_string(i));
  }
  EXPECT_EQ(active_count(), 0);

  std::vector<std::unique_ptr<Result>> sleeping;
  std::vector<RequestState *> handles;
  for (int i = 0; i < 50; i++)
  {
    sleeping.push_back(std::make_unique<Result>());
    handles.push_back(async_request(params_for(base + "/sleep", *sleeping.back())));
  }
  http_requests_poll();
  abort_request(handles[45]);       // still waiting outside the multi handle
  abort_request(handles[0]);        // in it
  EXPECT_FALSE(sleeping[45]->done); // both end at a poll, not inside the abort
  wait_done(*sleeping[45]);
  wait_done(*sleeping[0]);
  EXPECT_EQ(sleeping[45]->status, ABORTED);
  EXPECT_EQ(sleeping[0]->status, ABORTED);
  // Two of the 50 have been delivered as aborted; the remaining 48 are still held up by /sleep.
  EXPECT_EQ(active_count(), 48);
  shutdown_async();
  for (int i = 0; i < 50; i++)
  {
    EXPECT_EQ(sleeping[i]->calls, 1) << i;
    // The two aborted requests keep their status: the shutdown must not deliver them a second
    // time.
    EXPECT_EQ(sleeping[i]->status, i == 0 || i == 45 ? ABORTED : SHUTDOWN) << i;
  }
}

// The body must equal the file on disk in both cases. Only the Content-Encoding header shows
// whether it travelled compressed, so that header is checked as well.
TEST_F(HttpClient, GzipAnswerArrivesDecoded)
{
  const std::string url = base + "/gz/text.txt";
  const std::string text = testutil::read_file(dir.file("www/text.txt"));
  struct Case
  {
    bool compressed;
    const char *curlOption;
    bool gzipped;
  } cases[] = {{true, "--compressed", true}, {false, "", false}};
  for (const Case &c : cases)
  {
    Result r;
    AsyncRequestParams p = params_for(url, r);
    p.compressed = c.compressed;
    async_request(p);
    wait_done(r);
    auto [rc, code] = curl_verdict(url, c.curlOption);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(r.status, SUCCESS) << c.curlOption;
    EXPECT_EQ(r.code, code) << c.curlOption;
    EXPECT_EQ(r.body, text) << c.curlOption;
    EXPECT_EQ(r.headers.find("Content-Encoding=gzip;") != std::string::npos, c.gzipped) << r.headers;
  }
}

// nginx over TLS: one server with the test CA's certificate (also reached as 127.0.0.2,
// a name the certificate does not hold), one with a certificate of another CA.
class HttpClientTls : public ::testing::Test
{
protected:
  testutil::TempDir dir;
  testutil::NginxServer nginx;
  int good = 0, other = 0;
  std::string certs;

  void SetUp() override
  {
    certs = dir.file("certs");
    mkdir(dir.file("nginx").c_str(), 0755);
    ASSERT_EQ(testutil::run_process({testutil::source_dir() + "/testdata/net/make-certs.sh", certs}).exitCode, 0);
    good = testutil::free_tcp_port();
    other = testutil::free_tcp_port();
    auto server = [this](int port, const std::string &cert, bool secondAddress)
    {
      std::string listen = "listen 127.0.0.1:" + std::to_string(port) + " ssl;\n";
      // Only the good server listens on the second address. Reaching it there gives a valid chain
      // but a name that does not match, so the host check is tested apart from the CA check.
      if (secondAddress)
        listen += "listen 127.0.0.2:" + std::to_string(port) + " ssl;\n";
      return "server { " + listen + "ssl_certificate " + certs + "/" + cert + ".pem; ssl_certificate_key " + certs + "/" + cert +
             ".key;\nlocation = /ok { return 200 'secure'; }\n}\n";
    };
    ASSERT_TRUE(nginx.start(dir.file("nginx"), server(good, "server", true) + server(other, "other", false), good));
    // nginx.start is given only the first port, so the second server is waited for separately.
    ASSERT_TRUE(testutil::wait_for_tcp_port("127.0.0.1", other, 10000));
    // The client takes its CA bundle when it starts.
    shutdown_async();
    InitAsyncParams init;
    const std::string ca = certs + "/ca.pem";
    init.caBundle = ca.c_str();
    init_async(init);
  }
  // The CA file lies in this test's own directory, so the client that was set up with it ends
  // together with the test.
  void TearDown() override { shutdown_async(); }
};

TEST_F(HttpClientTls, VerdictsWithTheTestCaAgreeWithCurl)
{
  struct Case
  {
    std::string url;
    int status;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(good) + "/ok", SUCCESS},
      {"https://localhost:" + std::to_string(good) + "/ok", SUCCESS},
      {"https://127.0.0.1:" + std::to_string(other) + "/ok", FAILED}, // signed by another CA
      {"https://127.0.0.2:" + std::to_string(good) + "/ok", FAILED},  // a name the certificate lacks
  };
  for (const Case &c : cases)
  {
    Result r;
    async_request(params_for(c.url, r));
    wait_done(r);
    // curl is given the same CA file, so both judge the certificates by the same root.
    auto [rc, code] = curl_verdict(c.url, "--cacert " + certs + "/ca.pem");
    EXPECT_EQ(r.status == SUCCESS, rc == 0) << c.url << " curl exit " << rc;
    EXPECT_EQ(r.status, c.status) << c.url;
    if (rc == 0)
    {
      EXPECT_EQ(r.code, code) << c.url;
      EXPECT_EQ(r.body, "secure") << c.url;
    }
    EXPECT_EQ(r.calls, 1);
  }
  // Without checks the other CA's server answers.
  Result r;
  AsyncRequestParams p = params_for("https://127.0.0.1:" + std::to_string(other) + "/ok", r);
  // Both checks are turned off for this one request only; the client keeps its CA bundle.
  p.verifyCert = false;
  p.verifyHost = false;
  async_request(p);
  wait_done(r);
  EXPECT_EQ(r.status, SUCCESS);
  EXPECT_EQ(r.body, "secure");
}
} // namespace
