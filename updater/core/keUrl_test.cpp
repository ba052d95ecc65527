/*
 * Checks the URL functions against tables of literal strings and against Python's urllib.parse run
 * as a child process. The tables pin the exact text for missing parts, doubled delimiters and
 * empty URLs. The Python tests send one item per line on standard input and compare the output
 * line by line, so both sides must keep the same order and count.
 */
#include "updater/core/keUrl.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/testUtil.h"

namespace
{
using Setter = void (*)(std::string &, std::string_view);

// Takes the URL by value, so a table row stays unchanged while the setter edits the copy.
std::string applied(Setter set, std::string url, std::string_view arg)
{
  set(url, arg);
  return url;
}

std::string with_port(std::string url, uint32_t port)
{
  ke_url_set_port(url, port);
  return url;
}

// Splits at newlines without keeping them. A final newline adds no empty last entry, but empty
// lines in between are kept, which the index-by-index comparisons below depend on.
std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size())
  {
    const size_t end = text.find('\n', start);
    // When no newline is left, end is npos and the length is larger than the rest; substr cuts it
    // to what remains.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}
} // namespace

// In each row origin followed by path spells the whole URL again, because both are cut at the
// host's end. That is why the port shows up in the path column.
TEST(KeUrl, ReadsRanges)
{
  struct Case
  {
    std::string url, scheme, host;
    uint32_t port; // 0: none (the default 0 comes back)
    std::string origin, path, withoutScheme;
  };
  // The rows differ in what follows the host. "h:80x" yields port 80 because reading stops at the
  // first non-digit, while "h:x80" and a bare "h:" have no digits and yield the default. The ":"
  // in "t=12:30" comes after the "/" that ended the host, so it is not taken for a port.
  const Case cases[] = {
      {"svc://hosta:8443/p?t=12:30", "svc", "hosta", 8443, "svc://hosta", ":8443/p?t=12:30", "hosta:8443/p?t=12:30"},
      {"svc://hosta/p?t=12:30", "svc", "hosta", 0, "svc://hosta", "/p?t=12:30", "hosta/p?t=12:30"},
      {"svc://h:8080", "svc", "h", 8080, "svc://h", ":8080", "h:8080"},
      {"svc://h:/p", "svc", "h", 0, "svc://h", ":/p", "h:/p"},
      {"svc://h:x80/p", "svc", "h", 0, "svc://h", ":x80/p", "h:x80/p"},
      {"svc://h:80x/p", "svc", "h", 80, "svc://h", ":80x/p", "h:80x/p"},
      {"svc://", "svc", "", 0, "svc://", "", ""},
      {"svc://h", "svc", "h", 0, "svc://h", "", "h"},
      {"host:8080/x", "host", "host", 8080, "host", ":8080/x", "host:8080/x"},
      {"hosta/x", "", "hosta", 0, "hosta", "/x", "hosta/x"},
      {"a", "", "a", 0, "a", "", "a"},
      {":", "", "", 0, "", ":", ":"},
      {"://", "", "", 0, "://", "", ""},
      {"user:pw@h:1/p", "user", "user", 0, "user", ":pw@h:1/p", "user:pw@h:1/p"},
      {"svc://user:pw@h/p", "svc", "user", 0, "svc://user", ":pw@h/p", "user:pw@h/p"},
      {"", "", "", 0, "", "", ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ke_url_scheme(c.url), c.scheme);
    EXPECT_EQ(ke_url_host(c.url), c.host);
    EXPECT_EQ(ke_url_port(c.url, 0), c.port);
    EXPECT_EQ(ke_url_origin(c.url), c.origin);
    EXPECT_EQ(ke_url_path(c.url), c.path);
    EXPECT_EQ(ke_url_without_scheme(c.url), c.withoutScheme);
  }
  // The table passes 0 as the default, which looks the same as a port of 0. These two calls show
  // that a nonzero default comes back both without a ":" and with a ":" that has no digits.
  EXPECT_EQ(ke_url_port("svc://h/p", 443), 443u);
  EXPECT_EQ(ke_url_port("svc://h:/p", 443), 443u);
}

TEST(KeUrl, SetsRanges)
{
  struct Case
  {
    // Holds any function of this shape; ke_url_set_port takes a number and has its own test below.
    Setter set;
    std::string url, arg, expected;
  };
  const Case cases[] = {
      {ke_url_set_scheme, "hosta/x", "svc", "svc://hosta/x"},
      {ke_url_set_scheme, "abc://hosta", "svc://", "svc://hosta"},
      {ke_url_set_scheme, "", "svc", "svc://"},
      {ke_url_set_scheme, "hosta", "svc:", "svc:://hosta"},
      {ke_url_set_scheme, "ab", "svc", "svc://ab"},
      {ke_url_set_scheme, "a://b://c", "x", "x://b://c"},
      {ke_url_append, "svc://h/a/", "b", "svc://h/a/b"},
      {ke_url_append, "svc://h/a", "/b", "svc://h/a/b"},
      {ke_url_append, "svc://h/a/", "/b", "svc://h/a//b"},
      {ke_url_append, "svc://h/a", "b", "svc://h/a/b"},
      {ke_url_append, "svc://h/a", "", "svc://h/a"},
      {ke_url_append, "", "b", "b"},
      {ke_url_add_query, "svc://h/p", "x=1", "svc://h/p?x=1"},
      {ke_url_add_query, "svc://h/p?x=1", "y=2", "svc://h/p?x=1&y=2"},
      {ke_url_add_query, "svc://h/p?", "x=1", "svc://h/p?x=1"},
      {ke_url_add_query, "svc://h/p?x=1&", "y=2", "svc://h/p?x=1&y=2"},
      {ke_url_add_query, "svc://h/p", "", "svc://h/p"},
      {ke_url_add_query, "", "x=1", "x=1"},
      {ke_url_set_host, "svc://hosta:8443/p", "hostb", "svc://hostb:8443/p"},
      {ke_url_set_host, "svc://hosta:8443/p", "10.1.2.3", "svc://10.1.2.3:8443/p"},
      {ke_url_set_host, "svc://hosta/p?q=a:b", "hostb", "svc://hostb/p?q=a:b"},
      {ke_url_set_host, "hosta/p", "hostb", "hostb/p"},
      {ke_url_set_host, "svc://", "h", "svc://h"},
      {ke_url_set_host, "", "h", ""},
      {ke_url_set_origin, "svc://h:8443/p", "x://y", "x://y:8443/p"},
      {ke_url_set_origin, "", "x://y", ""},
      {ke_url_set_path, "svc://h:8443/p?q", "/other", "svc://h/other"},
      {ke_url_set_path, "svc://h", "/p", "svc://h/p"},
      {ke_url_set_path, "", "/p", ""},
  };
  for (const Case &c : cases)
  {
    // The trace names the URL and argument, since a failure would otherwise only point at the
    // shared line below.
    SCOPED_TRACE(c.url + " + " + c.arg);
    EXPECT_EQ(applied(c.set, c.url, c.arg), c.expected);
  }
  EXPECT_EQ(ke_url_joined("svc://h/a", "b"), "svc://h/a/b");
}

TEST(KeUrl, SetsPorts)
{
  EXPECT_EQ(with_port("svc://h/p", 8443), "svc://h:8443/p");
  EXPECT_EQ(with_port("svc://h:80/p", 8443), "svc://h:8443/p");
  EXPECT_EQ(with_port("svc://h:80", 1), "svc://h:1");
  // The largest uint32_t prints as ten digits, the longest text the port buffer must hold.
  EXPECT_EQ(with_port("svc://h", 4294967295u), "svc://h:4294967295");
  // The ":" in the query lies past the "/" that ends the host, so a new port is inserted instead
  // of "2" being replaced.
  EXPECT_EQ(with_port("h/p?u=1:2", 9), "h:9/p?u=1:2");
  // A ":" without digits gets the digits after it, not a second ":".
  EXPECT_EQ(with_port("svc://h:/p", 8443), "svc://h:8443/p");
  EXPECT_EQ(with_port("", 80), "");
}

TEST(KeUrl, EncodesBytes)
{
  EXPECT_EQ(ke_url_encode(""), "");
  EXPECT_EQ(ke_url_encode(" "), "+");
  EXPECT_EQ(ke_url_encode("a b-c.d"), "a+b%2dc.d");
  // Encoding works on bytes, not characters: this one two-byte UTF-8 character becomes two
  // escapes.
  EXPECT_EQ(ke_url_encode("\xc3\xa9"), "%c3%a9");
  EXPECT_EQ(ke_url_encode("-_~/:=&?%+"), "%2d%5f%7e%2f%3a%3d%26%3f%25%2b");
  // The explicit length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(ke_url_encode(std::string("\0\xff", 2)), "%00%ff");
  EXPECT_EQ(ke_url_encode("AZaz09."), "AZaz09.");
}

// Random bytes come back through Python's percent-decoding, with "+" read as a space.
TEST(KeUrl, EncodeRoundTripsThroughPython)
{
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string input;
  std::vector<std::string> raws;
  for (int i = 0; i < 200; ++i)
  {
    // Lengths run from 0 to 39, so an empty string can occur and then takes an empty line of its
    // own.
    std::string raw(rng() % 40, '\0');
    for (char &c : raw)
      c = char(rng() % 256);
    raws.push_back(raw);
    // A raw newline is encoded as "%0a", so the one added here is the only separator and each
    // string stays on one line.
    input += ke_url_encode(raw) + "\n";
  }
  // The script drops only the piece after the last newline, which keeps empty lines. Turning "+"
  // into a space before decoding is correct because a literal plus arrives as "%2b". Hexadecimal
  // output keeps arbitrary bytes printable.
  const auto decoded = testutil::run_python(R"(
import sys, urllib.parse
for line in sys.stdin.read().split('\n')[:-1]:
    print(urllib.parse.unquote_to_bytes(line.replace('+', ' ')).hex())
)",
                                            {}, input);
  ASSERT_EQ(decoded.exitCode, 0);
  const std::vector<std::string> lines = lines_of(decoded.out);
  // Checked with ASSERT because the loop indexes lines by the position in raws.
  ASSERT_EQ(lines.size(), raws.size());
  for (size_t i = 0; i < raws.size(); ++i)
    EXPECT_EQ(lines[i], testutil::to_hex(raws[i])) << i;
}

// Host, port and path agree with urllib.parse.urlsplit on URLs without user information
// or IPv6 addresses.
TEST(KeUrl, HostPortAndPathAgreeWithPython)
{
  // Host names are in lower case because urlsplit lower-cases them, while ke_url_host returns the
  // text as written.
  const std::vector<std::string> urls = {
      "https://example.com/",
      "https://example.com:8443/a/b?x=1&y=2",
      "http://h/p?t=12:30",
      "http://h:80",
      "http://10.0.0.1:65535/seed/file.bin",
      "https://cdn-1.example.org/path/with:colon",
      "ftp://h.example/a;b?c#frag",
      "http://xn--bcher-kva.example/",
      "https://h:0/",
  };
  std::string input;
  for (const std::string &u : urls)
    input += u + "\n";
  const auto split = testutil::run_python(R"(
import sys, urllib.parse
for line in sys.stdin.read().split('\n')[:-1]:
    s = urllib.parse.urlsplit(line)
    path = s.path + ('?' + s.query if s.query else '') + ('#' + s.fragment if s.fragment else '')
    print('%s %s %s' % (s.hostname, s.port if s.port is not None else -1, path))
)",
                                          {}, input);
  ASSERT_EQ(split.exitCode, 0);
  const std::vector<std::string> lines = lines_of(split.out);
  ASSERT_EQ(lines.size(), urls.size());
  for (size_t i = 0; i < urls.size(); ++i)
  {
    SCOPED_TRACE(urls[i]);
    const std::string &u = urls[i];
    const uint32_t port = ke_url_port(u, UINT32_MAX);
    std::string path = ke_url_path(u);
    // For ":8443/a/b" this removes 1 + 4 bytes and leaves "/a/b", as Python's path has no port. It
    // relies on ports written without leading zeros.
    if (port != UINT32_MAX)
      path = path.substr(1 + std::to_string(port).size()); // our path starts with the port
    // Same layout as the script's print, with -1 for no port; an empty path leaves a trailing
    // space on both sides.
    const std::string ours = ke_url_host(u) + " " + (port == UINT32_MAX ? std::string("-1") : std::to_string(port)) + " " + path;
    EXPECT_EQ(ours, lines[i]);
  }
}
