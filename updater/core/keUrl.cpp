/*
 * Locates the parts of a URL by searching for delimiters and reads or replaces them as plain text,
 * keeping no parsed form between calls. The host is found first as a half-open byte range, and
 * port, origin and path are measured from its ends, so each getter and its setter agree on the
 * limits. An empty URL has no host range: the host, port, origin and path setters leave it empty,
 * while the scheme, append and query functions still write to it.
 */
#include "updater/core/keUrl.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <stdio.h>

namespace
{
constexpr std::string_view SCHEME_END = "://";

struct HostRange
{
  bool found = false; // an empty URL has none
  size_t start = 0;
  size_t end = 0;
};

HostRange host_range(std::string_view url)
{
  HostRange r;
  if (url.empty())
    return r;
  r.found = true;
  const size_t scheme = url.size() > 2 ? url.find(SCHEME_END) : std::string_view::npos;
  r.start = scheme == std::string_view::npos ? 0 : scheme + SCHEME_END.size();
  const size_t stop = url.find_first_of(":/", r.start);
  r.end = stop == std::string_view::npos ? url.size() : stop;
  return r;
}

bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

// The digits after the ":" that ends the host, as [start, end); start == end when the
// host ends at a ":" followed by no digit; false when it does not end at a ":".
bool port_range(std::string_view url, const HostRange &host, size_t &start, size_t &end)
{
  // host.end may equal the size, so that test must come before the byte is read.
  if (!host.found || host.end >= url.size() || url[host.end] != ':')
    return false;
  start = end = host.end + 1;
  while (end < url.size() && is_digit(url[end]))
    ++end;
  return true;
}
} // namespace

std::string ke_url_scheme(std::string_view url)
{
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos)
    return {};
  return std::string(url.substr(0, colon));
}

void ke_url_set_scheme(std::string &url, std::string_view scheme)
{
  std::string prefix(scheme);
  if (!prefix.ends_with(SCHEME_END))
    prefix += SCHEME_END;
  const size_t pos = url.find(SCHEME_END);
  if (pos == std::string::npos)
    url.insert(0, prefix);
  else
    url.replace(0, pos + SCHEME_END.size(), prefix);
}

void ke_url_append(std::string &url, std::string_view part)
{
  if (part.empty())
    return;
  // Only a missing slash is added; a doubled one stays, so "a/" and "/b" give "a//b".
  if (!url.empty() && url.back() != '/' && part.front() != '/')
    url += '/';
  url += part;
}

std::string ke_url_joined(std::string_view base, std::string_view part)
{
  std::string url(base);
  ke_url_append(url, part);
  return url;
}

void ke_url_add_query(std::string &url, std::string_view query)
{
  if (query.empty())
    return;
  if (!url.empty() && url.back() != '&' && url.back() != '?')
    url += url.find('?') == std::string::npos ? '?' : '&';
  url += query;
}

std::string ke_url_host(std::string_view url)
{
  const HostRange h = host_range(url);
  return std::string(url.substr(h.start, h.end - h.start));
}

void ke_url_set_host(std::string &url, std::string_view host)
{
  const HostRange h = host_range(url);
  if (h.found)
    url.replace(h.start, h.end - h.start, host);
}

uint32_t ke_url_port(std::string_view url, uint32_t defaultPort)
{
  size_t start, end;
  if (!port_range(url, host_range(url), start, end) || start == end)
    return defaultPort;
  uint32_t port = 0; // unsigned: a digit run past 32 bits wraps, it never overflows
  for (size_t i = start; i < end; ++i)
    port = port * 10 + uint32_t(url[i] - '0');
  return port;
}

void ke_url_set_port(std::string &url, uint32_t port)
{
  const HostRange h = host_range(url);
  if (!h.found)
    return;
  char digits[16];
  snprintf(digits, sizeof(digits), "%u", port);
  size_t start, end;
  if (port_range(url, h, start, end))
    url.replace(start, end - start, digits); // also fills a ":" that had no digits
  else
    url.insert(h.end, std::string(":") + digits);
}

std::string ke_url_origin(std::string_view url)
{
  return std::string(url.substr(0, host_range(url).end));
}

void ke_url_set_origin(std::string &url, std::string_view origin)
{
  const HostRange h = host_range(url);
  if (h.found)
    url.replace(0, h.end, origin);
}

std::string ke_url_path(std::string_view url)
{
  // An end equal to the size is a valid substr position and gives an empty path.
  return std::string(url.substr(host_range(url).end));
}

void ke_url_set_path(std::string &url, std::string_view path)
{
  const HostRange h = host_range(url);
  // The replaced range starts at the host's end, so an old port goes with the old path.
  if (h.found)
    url.replace(h.end, url.size() - h.end, path);
}

std::string ke_url_without_scheme(std::string_view url)
{
  return std::string(url.substr(host_range(url).start));
}

std::string ke_url_encode(std::string_view text)
{
  const char *const HEX = bytecodec::HEX_LOWER;
  std::string out;
  out.reserve(text.size());
  for (const char ch : text)
  {
    // char may be signed; without this a byte such as 0xc3 would be negative and index outside
    // HEX.
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(char(c)) || c == '.')
      out += char(c);
    else if (c == ' ')
      out += '+';
    else
    {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}
