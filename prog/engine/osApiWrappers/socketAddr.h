// Socket address records: text to address (numeric or looked up by name), port,
// family and raw address access, byte order, and the machine's host name.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "prog/engine/osApiWrappers/osSockets.h"

// Record sizes of this platform's address families.
inline constexpr int SOCKET_ADDR_IPV4_SIZE = int(sizeof(sockaddr_in));
inline constexpr int SOCKET_ADDR_IPV6_SIZE = int(sizeof(sockaddr_in6));
inline constexpr int SOCKET_ADDR_LOCAL_SIZE = 110; // sizeof(sockaddr_un)

// Every function takes the record and its size. Integer results are 0 on success
// and -1 with the thread's last error otherwise: EAFNOSUPPORT for a family other
// than IPv4, IPv6 and local, EINVAL for a record too small for its family.

// Zeroes the record and fills it from `text`:
//   IPv4: "host" or "host:port";
//   IPv6: "host" or "[host]:port";
//   local: the path (at most SOCKET_ADDR_LOCAL_SIZE - 3 characters).
// A host is a numeric address or a name looked up with getaddrinfo; a port is all
// decimal digits below 65536 and the host before it shorter than 256 characters.
int socket_addr_from_string(int family, const char *text, sockaddr *addr, int addr_size);

// Fills the address part for the record's family (IPv4 or IPv6) from a numeric
// text or a name look-up; the first result wins.
bool socket_resolve_host(const char *host, sockaddr *addr, int addr_size);

int socket_addr_set_port(sockaddr *addr, int addr_size, int port);
// The port in host order, or -1.
int socket_addr_get_port(const sockaddr *addr, int addr_size);

// `family` is OSAF_IPV4 or OSAF_IPV6.
int socket_addr_set_family(sockaddr *addr, int addr_size, int family);
// OSAF_INVALID for an unset family or on error.
OsSocketAddressFamily socket_addr_get_family(const sockaddr *addr, int addr_size);

// The raw address: 4 bytes for IPv4, 16 for IPv6 (`ip_size` is the buffer's size).
int socket_addr_set_ip(sockaddr *addr, int addr_size, const void *ip, int ip_size);
int socket_addr_get_ip(const sockaddr *addr, int addr_size, void *ip, int ip_size);

// The numeric address without the port, or the path of a local address.
int socket_addr_to_string(const sockaddr *addr, int addr_size, char *text, int text_size);

uint32_t socket_htonl(uint32_t v);
uint32_t socket_ntohl(uint32_t v);
uint16_t socket_htons(uint16_t v);
uint16_t socket_ntohs(uint16_t v);

// The machine's host name in `buf`; else `fallback` copied (cut to fit); else null.
char *get_host_name(char *buf, size_t buf_size, const char *fallback);

namespace sockets
{
// An IPv4 socket address record.
struct SocketAddr
{
  sockaddr_in in{};

  static constexpr int SIZE = SOCKET_ADDR_IPV4_SIZE;
  sockaddr *get() { return reinterpret_cast<sockaddr *>(&in); }
  const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&in); }
  bool isValid() const { return socket_addr_get_family(get(), SIZE) == OSAF_IPV4; }
};
} // namespace sockets
