/*
 * Checks the HTTP client from its encoders up to whole requests against local test servers, mostly
 * with independent judges: Python parses the encoded bodies, and the curl program decides how a
 * transfer should end. The encoding tests need no server. The others share one set of servers and
 * the single KeHttpManager, which the fixture resets before each test because tests change its
 * settings and leave them so. Results are read from a callback object, from the servers' echoes
 * and access log, or from the captured log. Asynchronous requests must have ended before their
 * callback objects go out of scope.
 */
#include "updater/core/net/keHttp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>

#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/keLogCapture.h"
#include "updater/core/keMachineId.h"
#include "updater/core/net/httpTestServers.h"

using httptest::Recorder;
using httptest::Servers;
using testutil::run_process;
using testutil::run_python;

namespace
{
class Http : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A fatal assertion in SetUp keeps the test body from running, so a missing server gives one
    // clear message.
    ASSERT_TRUE(Servers::get().ok) << "test servers did not start";
    httptest::reset_manager();
  }
  const Servers &s = Servers::get();
};

std::string text(const std::vector<uint8_t> &bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

// The form encoding, checked against Python's parse_qsl for the round trip.
TEST(HttpEncoding, FormBodyEncodesValuesOnlyInKeyOrder)
{
  EXPECT_EQ(KeHttp::formBody({}), "");
  // The fields come out sorted by key, whatever order they were given in. In the value a space
  // becomes "+" and "&" becomes "%26".
  EXPECT_EQ(KeHttp::formBody({{"b", "1&2"}, {"a", "x y"}}), "a=x+y&b=1%262");
  // The key keeps its space: only values are encoded.
  EXPECT_EQ(KeHttp::formBody({{"a b", "a b&c"}}), "a b=a+b%26c");
  // Encoding works byte by byte with small hex digits, so the two UTF-8 bytes of one letter give
  // two escapes.
  EXPECT_EQ(KeHttp::urlEncode("\xc3\xa9"), "%c3%a9");
  // Even the characters that URLs may carry unescaped are encoded.
  EXPECT_EQ(KeHttp::urlEncode("-._~\x01"), "%2d%2e%5f%7e%01");
  // Every byte value except zero. Python decodes as latin-1, which maps each byte to one
  // character, so the hex dump compares all 255 values exactly.
  std::string all;
  for (int c = 1; c < 256; c++)
    all += char(c);
  auto r = run_python("import sys,urllib.parse\n"
                      "print(urllib.parse.parse_qsl(sys.stdin.read(), encoding='latin-1')[0][1].encode('latin-1').hex())",
                      {}, KeHttp::formBody({{"k", all}}));
  EXPECT_EQ(r.out, testutil::to_hex(all) + "\n");
}

// The values are numbered after sorting: "a" gets index 0 and "x" index 1, which replaces the
// "old" already stored under that key.
TEST(HttpEncoding, FormAddListNumbersValuesInSetOrder)
{
  KeHttpFields fields{{"ids[1]", "old"}};
  ke_form_add_list(fields, "ids", {"x", "a"});
  EXPECT_EQ(fields, (KeHttpFields{{"ids[0]", "a"}, {"ids[1]", "x"}}));
}

TEST(HttpEncoding, MultipartBodyParsesInPythonEmail)
{
  KeHttp::Parts parts;
  parts["b"].data = {'2'};
  parts["a"].data = {'1'};
  parts["f"].fileName = "x.bin";
  // A zero, a line break and a byte above 127 show that file data passes through raw, and that a
  // CRLF inside it does not end the part.
  parts["f"].data = {0, 1, 2, '\r', '\n', 255};
  std::vector<uint8_t> body;
  std::string boundary = KeHttp::multipartBody(parts, body);
  EXPECT_EQ(boundary.size(), 24u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The parser learns the boundary only from this header, so it is put in front of the body.
  std::string head = "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n";
  auto r = run_python("import sys,email,email.policy\n"
                      "m=email.message_from_bytes(sys.stdin.buffer.read(),policy=email.policy.HTTP)\n"
                      "for p in m.iter_parts():\n"
                      " print(p.get_param('name',header='content-disposition'),p.get_filename(),p.get_content_type(),"
                      "p.get_payload(decode=True).hex())",
                      {}, head + text(body));
  // The parts follow key order although "b" was added first. The payloads are in hex: 31 is the
  // character "1". A part without a file name has None there.
  EXPECT_EQ(r.out, "a None text/plain 31\nb None text/plain 32\nf x.bin application/octet-stream 0001020d0aff\n");
}

TEST(HttpEncoding, MultipartPartFromFileNamesThePartAfterTheFile)
{
  testutil::TempDir dir;
  testutil::write_file(dir.file("n.dat"), "abc");
  KeHttp::MultipartPart part;
  part.fileName = "keep";
  // A file that cannot be read must leave the part as it was, so the name set before is still
  // there afterwards.
  EXPECT_FALSE(KeHttp::MultipartPart::fromFile(part, KePath(dir.file("missing"))));
  EXPECT_EQ(part.fileName, "keep");
  EXPECT_TRUE(KeHttp::MultipartPart::fromFile(part, KePath(dir.file("n.dat"))));
  EXPECT_EQ(part.fileName, "n.dat");
  EXPECT_EQ(text(part.data), "abc");
}

TEST(HttpEncoding, HeaderMapSplitsAtFirstColonAndLastWins)
{
  // Two answers in a row, as a followed redirect leaves them. The Location value has a colon of
  // its own, so only the first colon may split the line, and the spaces around the second X-Step
  // value must go.
  std::string raw = "HTTP/1.1 302 Found\r\nLocation: svc://cdn/x\r\nX-Step: one\r\n\r\nHTTP/1.1 200 OK\r\nX-Step:  two \r\n"
                    "x-step: lower\r\n\r\n";
  auto map = KeHttp::headerMap(std::vector<uint8_t>(raw.begin(), raw.end()));
  EXPECT_EQ(map["Location"], "svc://cdn/x");
  EXPECT_EQ(map["X-Step"], "two");
  // Names differing only in case are separate keys.
  EXPECT_EQ(map["x-step"], "lower");
  EXPECT_EQ(map.count("HTTP/1.1 200 OK"), 1u);
  EXPECT_EQ(map["HTTP/1.1 200 OK"], "");
}

TEST(HttpEncoding, UserAgentAndMethodNames)
{
  EXPECT_EQ(KeHttp::userAgent(""), "kestrun2 lib");
  EXPECT_EQ(KeHttp::userAgent("launcher 1.2"), "kestrun2 lib / launcher 1.2");
  EXPECT_STREQ(KeHttp::methodName(KeHttp::Head), "HEAD");
  // A value outside the enumeration gives an empty string, not a null pointer.
  EXPECT_STREQ(KeHttp::methodName(KeHttp::Method(7)), "");
}

// Every endpoint ends as curl (with the same limits) says: its exit code when it fails,
// else 22 exactly when the status is not 200.
struct Endpoint
{
  const char *name;
  std::function<std::string(const Servers &)> url;
  // Extra options for the curl program; they must ask for the same as setup does for our request,
  // or the two results cannot be compared.
  std::vector<std::string> curlArgs;
  // Null when the plain request will do.
  std::function<void(KeHttp::HttpReq &)> setup;
  std::string caFile; // empty: the test CA
};

// Each row runs twice, first through the curl program and then through runRequest, and both must
// end the same way. A new case needs only a row, not a known error number.
TEST_F(Http, EndpointsEndAsCurlSays)
{
  auto readFile = [](const std::string &p)
  {
    std::string t = testutil::read_file(p);
    return std::vector<uint8_t>(t.begin(), t.end());
  };
  std::string certs = s.certs;
  auto clientCert = [=](const std::string &pass)
  {
    // Captures by value because the returned function runs later, when pass no longer exists.
    return [=](KeHttp::HttpReq &r)
    {
      r.clientCert = readFile(certs + "/client.pem");
      r.clientKey = readFile(certs + "/client.key");
      r.keyPassword = pass;
    };
  };
  auto port = [](int p) { return std::to_string(p); };
  const std::vector<Endpoint> table = {
      {"200", [](const Servers &v) { return v.plainUrl("/hello.txt"); }, {}, nullptr, ""},
      {"404", [](const Servers &v) { return v.plainUrl("/404"); }, {}, nullptr, ""},
      {"500", [](const Servers &v) { return v.plainUrl("/500"); }, {}, nullptr, ""},
      {"204", [](const Servers &v) { return v.plainUrl("/204"); }, {}, nullptr, ""},
      {"range 206",
       [](const Servers &v) { return v.plainUrl("/hello.txt"); },
       {"-H", "Range: bytes=0-1"},
       [](KeHttp::HttpReq &r) { r.headers["Range"] = "bytes=0-1"; },
       ""},
      {"closed port", [&](const Servers &v) { return "http://127.0.0.1:" + port(v.closed) + "/"; }, {}, nullptr, ""},
      {"tls to plain port", [&](const Servers &v) { return "https://127.0.0.1:" + port(v.plain) + "/"; }, {}, nullptr, ""},
      {"tls 200", [](const Servers &v) { return v.tlsUrl("/hello.txt"); }, {}, nullptr, ""},
      {"other ca", [&](const Servers &v) { return "https://localhost:" + port(v.tlsOther) + "/hello.txt"; }, {}, nullptr, ""},
      {"name outside certificate", [&](const Servers &) { return "https://127.0.0.2:443/hello.txt"; }, {}, nullptr, ""},
      {"missing ca file", [](const Servers &v) { return v.tlsUrl("/hello.txt"); }, {}, nullptr, "/nonexistent/ca.pem"},
      {"client certificate",
       [&](const Servers &v) { return "https://localhost:" + port(v.tlsClient) + "/"; },
       {"--cert", certs + "/client.pem", "--key", certs + "/client.key", "--pass", "client-pass"},
       clientCert("client-pass"),
       ""},
      {"client key wrong pass phrase",
       [&](const Servers &v) { return "https://localhost:" + port(v.tlsClient) + "/"; },
       {"--cert", certs + "/client.pem", "--key", certs + "/client.key", "--pass", "wrong"},
       clientCert("wrong"),
       ""},
      {"no client certificate",
       [&](const Servers &v) { return "https://localhost:" + port(v.tlsClient) + "/"; },
       {},
       nullptr,
       ""},
      {"redirect loop", [](const Servers &v) { return v.plainUrl("/loop"); }, {}, nullptr, ""},
      {"redirect to file", [](const Servers &v) { return v.plainUrl("/tofile"); }, {}, nullptr, ""},
      {"redirect to ftp", [](const Servers &v) { return v.plainUrl("/toftp"); }, {}, nullptr, ""},
      {"file url", [](const Servers &) { return std::string("file:///etc/hostname"); }, {}, nullptr, ""},
      {"low speed",
       [](const Servers &v) { return v.plainUrl("/slow/data.bin"); },
       {"--speed-limit", "64", "--speed-time", "2"},
       [](KeHttp::HttpReq &r) { r.lowSpeedTime = 2; },
       ""},
      {"total time-out",
       [](const Servers &v) { return v.plainUrl("/sleep"); },
       {"-m", "1"},
       [](KeHttp::HttpReq &r) { r.totalTimeout = 1; },
       ""},
  };
  for (const Endpoint &e : table)
  {
    SCOPED_TRACE(e.name);
    std::string url = e.url(s);
    std::string ca = e.caFile.empty() ? s.ca() : e.caFile;
    // Mirrors the fixed settings of the transport: redirects are followed up to 30 times, and only
    // HTTP and HTTPS are allowed at the start and after a redirect. The body is thrown away and
    // only the status code is printed.
    std::vector<std::string> argv = {"curl", "-sSL",         "-o", "/dev/null", "-w",          "%{http_code}",  "--cacert",
                                     ca,     "--max-redirs", "30", "--proto",   "=http,https", "--proto-redir", "=http,https"};
    argv.insert(argv.end(), e.curlArgs.begin(), e.curlArgs.end());
    argv.push_back(url);
    auto curl = run_process(argv);
    // A 404 ends curl with exit code 0 and prints "404", so 22 is expected. A closed port ends it
    // with 7, and that number is expected unchanged. Only a printed "200" gives 0.
    int32_t expected = curl.exitCode != 0 ? curl.exitCode : (curl.out == "200" ? 0 : 22);

    // The "*" entry serves every host without an entry of its own, and each row overwrites the one
    // before.
    KeHttpManager::instance().caFiles["*"] = KePath(ca);
    std::vector<uint8_t> out;
    KeHttpSimpleCb cb(&out);
    KeHttp::HttpReq req(KeHttp::Get, url, 5, 0, &cb);
    if (e.setup)
      e.setup(req);
    KeHttp::runRequest(req);
    EXPECT_EQ(cb.success, expected == 0);
    EXPECT_EQ(cb.success ? 0 : int32_t(cb.errorCode), expected) << "curl printed " << curl.out;
    // The finished event must come after a failure as well as after a success, since waiting
    // callers depend on it.
    EXPECT_TRUE(cb.finishedEvent.isSet());
  }
}

// Points TMPDIR at an empty directory during a request with a client certificate and checks that
// the directory is still empty.
TEST_F(Http, ClientCertificateNeverReachesATemporaryFile)
{
  testutil::TempDir tmp;
  const char *old = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  std::string cert = testutil::read_file(s.certs + "/client.pem"), key = testutil::read_file(s.certs + "/client.key");
  std::vector<uint8_t> out;
  KeHttpSimpleCb cb(&out);
  KeHttp::HttpReq req(KeHttp::Get, "https://localhost:" + std::to_string(s.tlsClient) + "/", 5, 0, &cb);
  req.clientCert.assign(cert.begin(), cert.end());
  req.clientKey.assign(key.begin(), key.end());
  req.keyPassword = "client-pass";
  KeHttp::runRequest(req);
  // A variable that was not set before has to be removed again, not set to an empty value.
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_TRUE(cb.success);
  EXPECT_EQ(text(out), "client ok");
  // The minimum depth leaves out the directory itself, so any output would be the name of
  // something left inside.
  EXPECT_EQ(run_process({"find", tmp.path(), "-mindepth", "1"}).out, "");
}

TEST_F(Http, PostedFormAndMultipartArriveAsSent)
{
  KeHttpManager &m = KeHttpManager::instance();
  std::string out;
  KeHttpFields fields{{"name", "a b&c=d"}, {"utf", "\xc3\xa9"}, {"empty", ""}};
  ASSERT_TRUE(m.postFormSync(s.plainUrl("/echo"), fields, out));
  // Python drops fields with blank values by default; keep_blank_values lets the "empty" field
  // take part in the comparison.
  auto r = run_python("import sys,urllib.parse\nprint(sorted(urllib.parse.parse_qsl(sys.stdin.read().strip(),"
                      "keep_blank_values=True)))",
                      {}, out);
  EXPECT_EQ(r.out, "[('empty', ''), ('name', 'a b&c=d'), ('utf', '\xc3\xa9')]\n");

  KeHttp::Parts parts;
  parts["file"].fileName = "a.bin";
  parts["file"].data = {'x', 0, 'y'};
  parts["plain"].data = {'v'};
  std::string headers;
  // The small-letter header checks that the caller's Content-Type is found whatever its case and
  // gives way to the multipart one.
  ASSERT_TRUE(m.postMultipartWithHeadersSync(s.plainUrl("/headers"), parts, {{"content-type", "text/plain"}}, headers));
  EXPECT_EQ(headers.find("text/plain"), std::string::npos);
  std::string echoed;
  ASSERT_TRUE(m.postMultipartSync(s.plainUrl("/echo"), parts, echoed));
  ASSERT_NE(headers.find("boundary="), std::string::npos);
  // Each request's boundary carries the second it was made in: this body's is read from
  // its own first line, not from the request before it.
  ASSERT_EQ(echoed.rfind("--", 0), 0u) << echoed;
  // The first line is two dashes and the boundary. With 24 characters the line break is at 26, and
  // 26 - 2 is the length to take.
  std::string boundary = echoed.substr(2, echoed.find("\r\n") - 2);
  ASSERT_EQ(boundary.size(), 24u) << echoed;
  r = run_python("import sys,email,email.policy\n"
                 "m=email.message_from_bytes(sys.stdin.buffer.read(),policy=email.policy.HTTP)\n"
                 "print([(p.get_param('name',header='content-disposition'),p.get_filename(),p.get_payload(decode=True)) "
                 "for p in m.iter_parts()])",
                 {},
                 "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n" + echoed.substr(0, echoed.size() - 1));
  // The zero byte in the middle shows that the body's length is not taken from a terminator.
  EXPECT_EQ(r.out, "[('file', 'a.bin', b'x\\x00y'), ('plain', None, b'v')]\n");
}

TEST_F(Http, RequestHeaderLinesSortedWithOneContentTypeAndClientId)
{
  KeHttpManager &m = KeHttpManager::instance();
  m.userAgentSuffix = "suffix";
  std::string out;
  // With a raw body the caller's type stays and the default octet-stream line is not added.
  ASSERT_TRUE(m.postBodyWithHeadersSync(s.plainUrl("/headers"), {'r'}, {{"content-type", "text/plain"}, {"A-First", "1"}}, out));
  EXPECT_NE(out.find("User-Agent: kestrun2 lib / suffix\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Client-Id: " + ke_machine_id() + "\r\n"), std::string::npos);
  EXPECT_NE(out.find("content-type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(out.find("application/octet-stream"), std::string::npos);
  // The lines are sorted by byte value: "A" comes before "X", and "X" before the small "c".
  EXPECT_LT(out.find("A-First: 1"), out.find("X-Client-Id:"));
  EXPECT_LT(out.find("X-Client-Id:"), out.find("content-type:"));

  // With form fields it is the other way round: the body is always form-encoded, so the caller's
  // type is replaced.
  ASSERT_TRUE(m.postFormWithHeadersSync(s.plainUrl("/headers"), {{"a", "1"}}, {{"Content-Type", "text/plain"}}, out));
  EXPECT_EQ(out.find("text/plain"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_LT(out.find("Content-Type:"), out.find("X-Client-Id:"));

  // A POST without any content still states a length of 0 and the form type.
  ASSERT_TRUE(m.postSync(s.plainUrl("/headers"), out));
  EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  std::string log = s.nginx.accessLog();
  // Takes the log's last line. The search starts two characters before the end to pass over the
  // final line break; if no other is found, npos + 1 wraps to 0 and the whole text is kept.
  log = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_NE(log.find("\"" + ke_machine_id() + "\""), std::string::npos) << log;
}

TEST_F(Http, GetAppendsTheQueryOnlyWhenThereAreFields)
{
  KeHttpManager &m = KeHttpManager::instance();
  std::string out;
  ASSERT_TRUE(m.getWithFieldsSync(s.plainUrl("/hello.txt"), {}, out));
  ASSERT_TRUE(m.getWithFieldsSync(s.plainUrl("/hello.txt?x=1"), {{"k", "a b"}}, out));
  std::string log = s.nginx.accessLog();
  // The match runs from the path straight to the protocol, so a stray "?" after the path would
  // fail it.
  EXPECT_NE(log.find("\"GET /hello.txt HTTP/1.1\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /hello.txt?x=1?k=a+b HTTP/1.1\""), std::string::npos) << log;
}

TEST_F(Http, RedirectsLeaveTheLastAnswersHeadersAndGzipIsDecoded)
{
  Recorder rec;
  KeHttp::HttpReq req(KeHttp::Get, s.plainUrl("/r1"), 5, 0, &rec);
  KeHttp::runRequest(req);
  // The callbacks get the URL that was asked for, not the one the redirects led to, and onHeaders
  // runs once for the whole chain.
  ASSERT_EQ(rec.all(),
            (std::vector<std::string>{"start " + s.plainUrl("/r1"), "headers", "success " + s.plainUrl("/r1"), "finished"}));
  // The answers' headers are merged: a repeated name has its last value, while one that later
  // answers do not repeat remains.
  EXPECT_EQ(rec.headers["X-Step"], "two");
  EXPECT_EQ(rec.headers["X-First"], "1");
  EXPECT_EQ(rec.headers["Content-Length"], "6");
  EXPECT_EQ(text(rec.body), "hello\n");

  Recorder gz;
  KeHttp::HttpReq zipped(KeHttp::Get, s.plainUrl("/gz/text.txt"), 5, 0, &gz);
  KeHttp::runRequest(zipped);
  // The header still names gzip although the body has already been decoded, so a receiver must not
  // decode it again.
  EXPECT_EQ(gz.headers["Content-Encoding"], "gzip");
  EXPECT_EQ(text(gz.body), testutil::read_file(s.www + "/gz/text.txt"));
}

TEST_F(Http, ProgressIsMonotoneAndReachesTheEnd)
{
  Recorder rec;
  KeHttp::HttpReq req(KeHttp::Get, s.plainUrl("/big.bin"), 5, 0, &rec);
  KeHttp::runRequest(req);
  ASSERT_EQ(rec.body.size(), 300000u);
  ASSERT_FALSE(rec.progress.empty());
  // Equal neighbours are allowed, because curl may report the same state more than once.
  for (size_t i = 1; i < rec.progress.size(); i++)
    EXPECT_LE(rec.progress[i - 1], rec.progress[i]);
  // 300000 * 100.0 / 300000 is exactly 100, so comparing the doubles for equality works.
  EXPECT_EQ(rec.progress.back(), 100.0);
}

// The body buffer is sized from Content-Length, which is only the server's claim: a
// terabyte announced for five bytes ends as curl ends it, and a true length gives the
// body exactly (the little server answers every connection the same way).
TEST_F(Http, AnnouncedLengthIsOnlyAClaim)
{
  testutil::TempDir dir;
  const std::string script = dir.file("claim.py");
  // The server waits for the blank line that ends a request before it answers, and closes a
  // connection that sends nothing without an answer. Closing after "hello" is what makes the
  // larger length untrue.
  testutil::write_file(
      script, "import socket, sys\n"
              "length, port = sys.argv[1], int(sys.argv[2])\n"
              "s = socket.socket()\n"
              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "s.bind(('127.0.0.1', port))\n"
              "s.listen(8)\n"
              "while True:\n"
              "    c, _ = s.accept()\n"
              "    try:\n"
              "        data = b''\n"
              "        while b'\\r\\n\\r\\n' not in data:\n"
              "            chunk = c.recv(4096)\n"
              "            if not chunk:\n"
              "                break\n"
              "            data += chunk\n"
              "        if data:\n"
              "            c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: ' + length.encode() + b'\\r\\n\\r\\nhello')\n"
              "    except OSError:\n"
              "        pass\n"
              "    c.close()\n");
  // The first length is 2 to the power 40, 1024 times the most that the transport sets aside, so
  // only the capped amount is reserved for it.
  for (const char *length : {"1099511627776", "5"})
  {
    SCOPED_TRACE(length);
    const int port = testutil::free_tcp_port();
    testutil::ServerProcess server;
    ASSERT_TRUE(server.start({"/usr/bin/python3", script, length, std::to_string(port)}, dir.file("claim.log")));
    ASSERT_TRUE(server.waitForPort(port));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto curl = run_process({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", url});
    std::vector<uint8_t> out;
    uint32_t code = 0;
    bool ok = KeHttpManager::instance().getSync(url, out, code);
    EXPECT_EQ(ok, curl.exitCode == 0);
    if (ok)
      EXPECT_EQ(text(out), "hello");
    else
    {
      EXPECT_EQ(int32_t(code), curl.exitCode);
      // The five bytes that did arrive are not handed over when the transfer fails.
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST_F(Http, RefusalsSkipTheTransferOrTheBody)
{
  Recorder refuse;
  // A callback that refuses in onStart gets no error and no headers, only the finished notice.
  refuse.startResult = false;
  KeHttp::HttpReq a(KeHttp::Get, s.plainUrl("/hello.txt"), 5, 0, &refuse);
  KeHttp::runRequest(a);
  EXPECT_EQ(refuse.all(), (std::vector<std::string>{"start " + s.plainUrl("/hello.txt"), "finished"}));
  Recorder drop;
  // Refusing in onHeaders drops the body silently: neither success nor an error follows, but
  // finished still does.
  drop.headersResult = false;
  KeHttp::HttpReq b(KeHttp::Get, s.plainUrl("/hello.txt"), 5, 0, &drop);
  KeHttp::runRequest(b);
  EXPECT_EQ(drop.all(), (std::vector<std::string>{"start " + s.plainUrl("/hello.txt"), "headers", "finished"}));
}

TEST_F(Http, CancelEndsWith42AndFinished)
{
  KeLogCapture log;
  KeHttpManager &m = KeHttpManager::instance();
  Recorder rec;
  KeHttpManager::Req *req = m.getWithTotalTimeoutAsync(s.plainUrl("/slow/data.bin"), 0, &rec);
  // A running request can be neither started again nor changed, which the refused setKeyPassword
  // below checks as well.
  EXPECT_FALSE(m.start(req));
  EXPECT_TRUE(log.contains("Attempt to start already running HTTP request"));
  EXPECT_FALSE(m.setKeyPassword(req, "x"));
  EXPECT_TRUE(m.cancel(req));
  // cancel only asks for the stop, so the events may be read only after the finished notice.
  ASSERT_TRUE(rec.finished.wait(20000));
  auto events = rec.all();
  ASSERT_EQ(events.size(), 3u);
  // The code is 42 whether the stop was seen before the transfer, by a write callback or by the
  // progress callback.
  EXPECT_EQ(events[1], "error 42 " + s.plainUrl("/slow/data.bin"));
  EXPECT_TRUE(log.contains("Download of " + s.plainUrl("/slow/data.bin") + " terminated"));
  m.stopAll();
  // After stopAll the manager no longer knows the request, so both calls refuse it.
  EXPECT_FALSE(m.cancel(req));
  EXPECT_FALSE(m.wait(req, 0));
}

TEST_F(Http, CreatedRequestsTakeSettersThenStart)
{
  KeHttpManager &m = KeHttpManager::instance();
  Recorder rec;
  // createGet does not launch anything, so the setters are still accepted until start.
  KeHttpManager::Req *req = m.createGet("https://localhost:" + std::to_string(s.tlsClient) + "/", &rec);
  std::string cert = testutil::read_file(s.certs + "/client.pem"), key = testutil::read_file(s.certs + "/client.key");
  EXPECT_TRUE(m.setClientCert(req, std::vector<uint8_t>(cert.begin(), cert.end())));
  EXPECT_TRUE(m.setClientKey(req, std::vector<uint8_t>(key.begin(), key.end())));
  EXPECT_TRUE(m.setKeyPassword(req, "client-pass"));
  EXPECT_TRUE(m.start(req));
  // The wait must succeed before the body is read, because another thread fills it.
  EXPECT_TRUE(m.wait(req, 20000));
  EXPECT_EQ(text(rec.body), "client ok");
}

TEST_F(Http, BuildersFillTimeouts)
{
  KeHttpManager &m = KeHttpManager::instance();
  m.totalTimeout = 7;
  KeHttpManager::Req *a = m.createGet("http://x/", nullptr);
  EXPECT_EQ(a->connectTimeout, 15u);
  EXPECT_EQ(a->totalTimeout, 7u);
  EXPECT_EQ(a->lowSpeedTime, 10u);
  // A request that was never started still belongs to the caller.
  delete a;
  // The manager frees a finished request when it next launches one; the requests are
  // held in onStart until their fields have been read.
  struct Held : Recorder
  {
    // Set by the test once the fields have been read. It keeps onStart from returning, so the
    // request cannot finish and be freed before that.
    KeEvent release;
    bool onStart(const std::string &url) override
    {
      while (!release.wait(-1))
        ;
      return Recorder::onStart(url);
    }
  } r1, r2, r3;
  // Zeros passed here stand for the defaults: 10 seconds of low speed, 15 to connect, and the
  // manager's total of 7.
  KeHttpManager::Req *low = m.getWithLowSpeedTimeAsync(s.plainUrl("/hello.txt"), {}, 0, 0, 0, &r1);
  KeHttpManager::Req *total = m.getWithTotalTimeoutAsync(s.plainUrl("/hello.txt"), 0, &r2);
  KeHttpManager::Req *given = m.getWithTimeoutsAsync(s.plainUrl("/hello.txt"), {}, 3, 0, &r3);
  EXPECT_EQ(low->lowSpeedTime, 10u);
  EXPECT_EQ(low->connectTimeout, 15u);
  EXPECT_EQ(low->totalTimeout, 7u);
  // Here the zero is kept as given and does not turn into the manager's 7.
  EXPECT_EQ(total->totalTimeout, 0u);
  EXPECT_EQ(given->connectTimeout, 3u);
  EXPECT_EQ(given->totalTimeout, 7u);
  // The release has to come before stopAll, which would otherwise wait for threads held in
  // onStart. stopAll in turn must end the requests before r1 to r3 are destroyed.
  for (Held *r : {&r1, &r2, &r3})
    r->release.set();
  m.stopAll();
}

TEST_F(Http, DnsServersResolveThroughResolveEntries)
{
  KeHttpManager &m = KeHttpManager::instance();
  std::vector<uint8_t> out;
  uint32_t code = 0;
  EXPECT_FALSE(m.getSync("https://h1.test/hello.txt", out, code));
  // 6 is curl's code for a host that could not be resolved: without configured servers the test
  // name is unknown.
  EXPECT_EQ(code, 6u);
  uint32_t formCode = 0;
  EXPECT_FALSE(m.postFormSync("https://h1.test/echo", {}, out, formCode));
  EXPECT_EQ(formCode, 6u);

  // The address has a port of its own, so the test also shows that the port reaches c-ares.
  m.dnsServers = {"127.0.0.1:5353"};
  KeLogCapture log;
  EXPECT_TRUE(m.getSync("https://h1.test/hello.txt", out, code)) << code;
  EXPECT_EQ(text(out), "hello\n");
  // An explicit port goes into the entry, so it applies to that connection too.
  EXPECT_TRUE(m.getSync("https://h1.test:" + std::to_string(s.tls) + "/hello.txt", out, code)) << code;
  // One URL for each way to find the port: 8443 is explicit, 80 comes from the http scheme, and
  // 443 is taken when there is no scheme.
  std::vector<std::string> entries = KeHttp::preResolve({"https://h1.test:8443/x", "http://h2.test/", "h3.test"}, m.dnsServers);
  // The answers may arrive in any order.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"h1.test:8443:127.0.0.1", "h2.test:80:127.0.0.1", "h3.test:443:127.0.0.1"}));
  EXPECT_TRUE(KeHttp::preResolve({"https://nowhere.invalid/"}, m.dnsServers).empty());
  bool logged = false;
  // Only the start of the line is compared, as the rest is c-ares' own error text.
  for (const std::string &line : log.all())
    logged = logged || line.rfind("https://nowhere.invalid/: ", 0) == 0;
  EXPECT_TRUE(logged) << testing::PrintToString(log.all());
}

TEST_F(Http, VerboseDumpMasksSecrets)
{
  KeHttpManager &m = KeHttpManager::instance();
  m.verbose = true;
  KeLogCapture log;
  std::string out;
  ASSERT_TRUE(m.getSync(s.plainUrl("/json"), out));
  // Makes sure that the secret really was in the answer; otherwise its absence from the log would
  // prove nothing.
  ASSERT_NE(out.find("S1cret"), std::string::npos);
  std::string all;
  for (const std::string &line : log.all())
    all += line + "\n";
  EXPECT_NE(all.find("visible"), std::string::npos) << all;
  // The key is still logged, only its value is hidden. It is not in the fixed mask list and is
  // found by its "_token" ending.
  EXPECT_NE(all.find("\"refresh_token\""), std::string::npos) << all;
  // Looks for a fragment, so a value that was masked only in part fails too.
  EXPECT_EQ(all.find("cret"), std::string::npos) << all;
}
} // namespace
