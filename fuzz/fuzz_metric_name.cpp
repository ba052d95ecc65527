// Takes arbitrary text as a web seed's URL, makes the downloader's metric name of its host
// and sends it through the statsd client to a socket of our own on 127.0.0.1: every line
// that arrives must be one well-formed tagged gauge, whatever the URL held.
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "prog/engine/report/statsd.h"
#include "updater/downloader/kedDownloadStats.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
int receiver = -1;
const std::string TAGS = ",env=fuzz,circuit=c,application=a,project=p";
constexpr size_t STATSD_LINE_LIMIT = 995;

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(receiver, reinterpret_cast<sockaddr *>(&in), sizeof(in)) == 0);
  socklen_t len = sizeof(in);
  check(::getsockname(receiver, reinterpret_cast<sockaddr *>(&in), &len) == 0);
  timeval tv{1, 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  static const char *parts[] = {"fuzz", nullptr};
  check(statsd::init_impl(nullptr, parts, "127.0.0.1", ntohs(in.sin_port), "fuzz", "c", "a", nullptr, "p", nullptr));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 1024)
    return 0;
  const std::string url(reinterpret_cast<const char *>(data), size);
  const std::string host = ked_metric_host(url);
  for (char c : host)
    check(name_char(c));
  const std::string name = "slowest_" + host;
  statsd::gauge_inc(name.c_str(), int64_t(size));

  const std::string expected = name + TAGS + ":+" + std::to_string(size) + "|g";
  char buf[4096];
  // The client sends a line whole or not at all: one longer than its line buffer (995 bytes)
  // is dropped with a log line. Loopback delivers at once, so "nothing" needs no wait.
  if (expected.size() > STATSD_LINE_LIMIT)
  {
    check(::recv(receiver, buf, sizeof(buf), MSG_DONTWAIT) < 0);
    return 0;
  }
  const ssize_t n = ::recv(receiver, buf, sizeof(buf), 0);
  check(n > 0);
  check(std::string(buf, size_t(n)) == expected);
  return 0;
}
