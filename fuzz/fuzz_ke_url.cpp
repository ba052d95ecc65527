// Takes arbitrary text as a URL through every ke_url_ getter and setter: origin and
// path always rebuild the URL, the host and the text without the scheme are parts of
// it, and setting a part to what the getter gave changes nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "updater/core/keUrl.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  const std::string url(reinterpret_cast<const char *>(data), size);
  const std::string scheme = ke_url_scheme(url);
  const std::string host = ke_url_host(url);
  const std::string origin = ke_url_origin(url);
  const std::string path = ke_url_path(url);
  const std::string rest = ke_url_without_scheme(url);
  check(url.starts_with(scheme));
  check(origin + path == url);
  check(url.ends_with(rest));
  check(origin.ends_with(host));
  check(rest.starts_with(host));

  std::string u = url;
  ke_url_set_host(u, host);
  check(u == url);
  ke_url_set_origin(u, origin);
  check(u == url);
  ke_url_set_path(u, path);
  check(u == url);

  std::string withPort = url;
  ke_url_set_port(withPort, 8443);
  check(url.empty() ? withPort.empty() : ke_url_port(withPort, 0) == 8443);
  check(ke_url_host(withPort) == host);

  std::string moved = url;
  ke_url_set_host(moved, "h");
  check(url.empty() || ke_url_host(moved) == "h");
  std::string schemed = url;
  ke_url_set_scheme(schemed, "svc");
  check(schemed.starts_with("svc://"));

  std::string joined = ke_url_joined(url, "x");
  check(joined.ends_with("x"));
  ke_url_add_query(joined, "q=1");
  check(joined.ends_with("q=1"));

  const std::string encoded = ke_url_encode(url);
  for (const char c : encoded)
    check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '%');
  return 0;
}
