// URLs taken apart and put together as plain text, without a parser object and without
// validation: a URL is scheme "://" host [":" port] [path] [query], any part may be
// missing, and a URL without "://" starts with its host. Nothing is decoded.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

// The text before the first ":"; empty when there is none or it is the first byte.
std::string ke_url_scheme(std::string_view url);
// Replaces everything up to and including the first "://" by the scheme (which gets
// "://" added unless it ends with it), or puts the scheme in front.
void ke_url_set_scheme(std::string &url, std::string_view scheme);

// Adds the part with one "/" between them when neither side has one.
void ke_url_append(std::string &url, std::string_view part);
std::string ke_url_joined(std::string_view base, std::string_view part);
// Adds the query after "?" or "&" as the URL needs.
void ke_url_add_query(std::string &url, std::string_view query);

// From just after the first "://" (or the start) to the first ":" or "/" after it.
std::string ke_url_host(std::string_view url);
void ke_url_set_host(std::string &url, std::string_view host);
// The decimal digits after the ":" that ends the host; the default when there are none.
uint32_t ke_url_port(std::string_view url, uint32_t defaultPort);
void ke_url_set_port(std::string &url, uint32_t port);
// Scheme and host, without the port.
std::string ke_url_origin(std::string_view url);
void ke_url_set_origin(std::string &url, std::string_view origin);
// Everything after the host: the port comes along (":8443/x?y").
std::string ke_url_path(std::string_view url);
void ke_url_set_path(std::string &url, std::string_view path);
std::string ke_url_without_scheme(std::string_view url);

// Percent-encoding for query values: letters, digits and "." stay, a space becomes "+",
// every other byte "%xx" in lower-case hexadecimal.
std::string ke_url_encode(std::string_view text);
