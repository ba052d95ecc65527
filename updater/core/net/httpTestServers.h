// Servers shared by the HTTP client's tests: one nginx (plain, TLS, client-certificate
// and other-CA servers), dnsmasq for the *.test names, the TLS fixtures, and a
// recording callback. The tests run in a network namespace of their own.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/net/keHttp.h"

namespace httptest
{
// Starts the web and DNS servers once per test process and gives tests a callback that logs what a
// request reports. The first Servers::get() writes the files to serve, picks the ports, then
// starts nginx and dnsmasq in turn; a failed start returns early and leaves ok false, so a test
// checks ok before it uses a URL. A test then calls reset_manager(), hands a Recorder to a
// request, waits on finished and compares the recorded events.
struct Servers
{
  testutil::TempDir dir;
  std::string certs, www;
  int plain = 0, tls = 0, tlsClient = 0, tlsOther = 0, closed = 0;
  testutil::NginxServer nginx;
  testutil::ServerProcess dnsmasq;
  bool ok = false;

  static Servers &get()
  {
    static Servers servers;
    return servers;
  }

  std::string plainUrl(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(plain) + path; }
  std::string tlsUrl(const std::string &path) const { return "https://localhost:" + std::to_string(tls) + path; }
  std::string ca() const { return certs + "/ca.pem"; }

private:
  Servers()
  {
    certs = dir.file("certs");
    www = dir.file("www");
    testutil::run_process({"mkdir", "-p", certs, www + "/gz", www + "/slow", dir.file("nginx")});
    if (testutil::run_process({testutil::source_dir() + "/testdata/net/make-certs.sh", certs}).exitCode != 0)
      return;
    testutil::write_file(www + "/hello.txt", "hello\n");
    std::string text;
    for (int i = 0; i < 2000; i++)
      text += "line " + std::to_string(i) + " of a text that compresses well\n";
    testutil::write_file(www + "/gz/text.txt", text);
    // Served under /slow/ at 16 bytes a second, these 4096 bytes need about 256 seconds, which
    // leaves a test time to cancel the transfer.
    testutil::write_file(www + "/slow/data.bin", std::string(4096, 'x'));
    testutil::write_file(www + "/big.bin", std::string(300000, 'b'));
    plain = testutil::free_tcp_port();
    // The other ports follow the first one, so plain 40000 gives 40001 to 40004.
    tls = plain + 1;
    tlsClient = plain + 2;
    tlsOther = plain + 3;
    // No server block below listens on this port, so it gives tests a refused connection.
    closed = plain + 4;
    std::string p = std::to_string(plain);
    std::string tlsCert = "ssl_certificate " + certs + "/server.pem; ssl_certificate_key " + certs + "/server.key;\n";
    // The 1m body buffer keeps posted bodies in memory, where $request_body can echo them. The
    // first server is the default for its port, so names such as h3.test get its files, while
    // h2.test on the same port matches the second block and gets 404.
    std::string blocks =
        "client_body_buffer_size 1m;\n"
        "server {\n listen 127.0.0.1:" +
        p + " default_server;\n root " + www +
        ";\n"
        " location /gz/ { default_type text/plain; gzip on; gzip_types text/plain; gzip_min_length 1; }\n"
        " location = /r1 { add_header X-Step one always; add_header X-First 1 always; return 302 /r2; }\n"
        " location = /r2 { add_header X-Step two always; return 302 /hello.txt; }\n"
        " location = /loop { return 302 /loop; }\n"
        " location = /tofile { return 302 file:///etc/hostname; }\n"
        " location = /toftp { return 302 ftp://127.0.0.1/x; }\n"
        " location = /404 { return 404; }\n location = /500 { return 500; }\n location = /204 { return 204; }\n"
        " location /slow/ { limit_rate 16; }\n"
        " location = /sleep { echo_sleep 4; echo done; }\n"
        " location = /echo { echo_read_request_body; echo $request_body; }\n"
        " location = /headers { echo $echo_client_request_headers; }\n"
        " location = /json { default_type application/json; return 200 '{\"name\":\"visible\",\"token\":\"S1cret\","
        "\"stoken\":\"S2cret\",\"password\":\"S3cret\",\"2step\":\"S4cret\",\"code\":\"S5cret\",\"ticket\":\"S6cret\","
        "\"sign\":\"S7cret\",\"guest_id\":\"S8cret\",\"refresh_token\":\"S9cret\",\"jwt\":\"S10cret\"}'; }\n"
        "}\n"
        "server { listen 127.0.0.1:" +
        p +
        "; server_name h2.test; return 404; }\n"
        "server { listen 443 ssl; listen 127.0.0.1:" +
        std::to_string(tls) + " ssl; " + tlsCert + " root " + www +
        "; }\n"
        "server { listen 127.0.0.1:" +
        std::to_string(tlsClient) + " ssl; " + tlsCert + " ssl_client_certificate " + certs +
        "/client-ca.pem; ssl_verify_client on;\n location / { return 200 'client ok'; } }\n"
        "server { listen 127.0.0.1:" +
        std::to_string(tlsOther) + " ssl; ssl_certificate " + certs +
        "/other.pem; "
        "ssl_certificate_key " +
        certs + "/other.key; root " + www + "; }\n";
    if (!nginx.start(dir.file("nginx"), blocks, plain))
      return;
    // The start above was given the plain port, so the listener on 443 is waited for separately.
    if (!testutil::wait_for_tcp_port("127.0.0.1", 443, 10000))
      return;
    if (!dnsmasq.start({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--user=root",
                        "--listen-address=127.0.0.1", "--port=5353", "--bind-interfaces", "--pid-file=", "--log-facility=-",
                        "--address=/h1.test/127.0.0.1", "--address=/h2.test/127.0.0.1", "--address=/h3.test/127.0.0.1",
                        "--address=/dead.test/127.0.0.2"},
                       dir.file("dnsmasq.log")))
      return;
    ok = dnsmasq.waitForPort(5353);
  }
};

// Records every notification; the test waits on `finished`.
struct Recorder : IHttpCallback
{
  std::mutex mutex; // guards everything below but `finished`
  std::vector<std::string> events;
  std::vector<uint8_t> body;
  std::map<std::string, std::string> headers;
  std::vector<double> progress;
  int32_t code = 0;
  // A test sets one of these to false before the request starts to make onStart or onHeaders
  // refuse it.
  bool startResult = true, headersResult = true;
  KeEvent finished;

  bool onStart(const std::string &url) override
  {
    std::lock_guard<std::mutex> g(mutex);
    events.push_back("start " + url);
    return startResult;
  }
  void onSuccess(const std::string &url, const std::vector<uint8_t> &b) override
  {
    std::lock_guard<std::mutex> g(mutex);
    events.push_back("success " + url);
    body = b;
  }
  void onError(const std::string &url, int32_t c) override
  {
    std::lock_guard<std::mutex> g(mutex);
    events.push_back("error " + std::to_string(c) + " " + url);
    code = c;
  }
  void onFinished(const std::string &) override
  {
    {
      std::lock_guard<std::mutex> g(mutex);
      events.push_back("finished");
    }
    // Set after the lock is released: the woken test may destroy the Recorder at once, and its
    // mutex must not be held then. "finished" is already recorded, so all() includes it.
    finished.set();
  }
  void onProgress(const std::string &, int32_t, double ratio, double) override
  {
    std::lock_guard<std::mutex> g(mutex);
    // Ratios have a list of their own, so that events can be compared exactly however often
    // progress is reported.
    progress.push_back(ratio);
  }
  bool onHeaders(const std::string &, const std::map<std::string, std::string> &h) override
  {
    std::lock_guard<std::mutex> g(mutex);
    events.push_back("headers");
    headers = h;
    return headersResult;
  }
  // Copies under the lock, so a test may call it while a transfer is still reporting, but not
  // while it holds the mutex itself.
  std::vector<std::string> all()
  {
    std::lock_guard<std::mutex> g(mutex);
    return events;
  }
};

// Resets the manager's settings every test may change.
inline void reset_manager()
{
  KeHttpManager &m = KeHttpManager::instance();
  m.caFiles.clear();
  // Servers::get() starts the servers here if no test has used them yet.
  m.caFiles["*"] = KePath(Servers::get().ca());
  m.dnsServers.clear();
  m.verbose = false;
  m.userAgentSuffix.clear();
  m.connectTimeout = 15;
  m.totalTimeout = 0;
}
} // namespace httptest
