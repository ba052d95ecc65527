/*
 * Turns text into socket address records and back, and reads or writes a record's family, port and
 * raw address. The text path zeroes the record, stamps the family, then resolves the host and
 * stores the port, in that order, because the later steps choose their layout from the family
 * already in the record. A numeric host is parsed in place; other hosts go through getaddrinfo.
 * Accessors check the record's family against the given size before casting it. Failures go
 * through the thread's last socket error.
 */
#include "prog/engine/osApiWrappers/socketAddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

// The header spells the size out as 110, so this ties it to the real structure: 2 bytes of family
// plus 108 of path. A platform with another layout stops the build here.
static_assert(SOCKET_ADDR_LOCAL_SIZE == int(sizeof(sockaddr_un)));

namespace
{
constexpr int MAX_HOST_LEN = 255; // a host before ":port" must be shorter than 256
constexpr int MAX_PORT = 65535;
// The longest path that fits the record with its terminating zero.
constexpr size_t MAX_LOCAL_PATH = sizeof(sockaddr_un::sun_path) - 1;

// Returns -1 so that an integer function can store the error and leave in one statement; the bool
// and family functions drop the -1 with a comma expression.
int fail_with(int error)
{
  socket_set_last_error(error);
  return -1;
}

// The record's family checked against its size: EAFNOSUPPORT for an unknown
// family, EINVAL when the record is too small for it; 0 when it fits.
int check_record(const sockaddr *addr, int addr_size)
{
  // The size must cover the family field before that field is read.
  if (!addr || addr_size < int(sizeof(sa_family_t)))
    return EINVAL;
  switch (addr->sa_family)
  {
  case AF_INET: return addr_size < SOCKET_ADDR_IPV4_SIZE ? EINVAL : 0;
  case AF_INET6: return addr_size < SOCKET_ADDR_IPV6_SIZE ? EINVAL : 0;
  case AF_UNIX: return addr_size < SOCKET_ADDR_LOCAL_SIZE ? EINVAL : 0;
  default: return EAFNOSUPPORT;
  }
}

// Only IPv4 and IPv6 records carry a port and a raw address.
int check_ip_record(const sockaddr *addr, int addr_size)
{
  const int err = check_record(addr, addr_size);
  if (err)
    return err;
  return addr->sa_family == AF_UNIX ? EAFNOSUPPORT : 0;
}

// Call only after check_ip_record has passed: whatever is not AF_INET is treated as an IPv6
// record, so an unchecked family or short record would give a pointer to the wrong place.
void *ip_bytes(sockaddr *addr)
{
  if (addr->sa_family == AF_INET)
    return &reinterpret_cast<sockaddr_in *>(addr)->sin_addr;
  return &reinterpret_cast<sockaddr_in6 *>(addr)->sin6_addr;
}

int ip_size_of(const sockaddr *addr)
{
  return addr->sa_family == AF_INET ? 4 : 16;
}

// Maps getaddrinfo's own error codes to errno values, so callers see one kind of error.
// `sys_errno` counts only for EAI_SYSTEM, with EIO standing in when it is zero.
int addrinfo_error_to_errno(int gai_error, int sys_errno)
{
  switch (gai_error)
  {
  case EAI_SYSTEM: return sys_errno ? sys_errno : EIO;
  case EAI_MEMORY: return ENOMEM;
  case EAI_FAMILY:
  case EAI_ADDRFAMILY: return EAFNOSUPPORT;
  case EAI_AGAIN: return ETIMEDOUT;
  default: return EHOSTUNREACH; // the name has no address
  }
}

// The record must already hold AF_INET or AF_INET6 and be large enough for it, since its family
// picks both the query and the number of bytes copied back. On failure the record is left as it
// was.
bool lookup_name(const char *host, sockaddr *addr)
{
  addrinfo hints{};
  hints.ai_family = addr->sa_family;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo *found = nullptr;
  // Cleared so that an EAI_SYSTEM result cannot report an errno left over from an earlier call.
  errno = 0;
  const int res = getaddrinfo(host, nullptr, &hints, &found);
  if (res != 0 || !found)
  {
    socket_set_last_error(addrinfo_error_to_errno(res, errno));
    return false;
  }
  const socklen_t want = addr->sa_family == AF_INET ? SOCKET_ADDR_IPV4_SIZE : SOCKET_ADDR_IPV6_SIZE;
  // Checked before the copy, which reads `want` bytes from the result and replaces the whole
  // record, family included.
  const bool ok = found->ai_addr && found->ai_addrlen >= want && found->ai_addr->sa_family == addr->sa_family;
  if (ok)
  {
    // Keep the caller's port: only the address part comes from the look-up.
    const in_port_t port = reinterpret_cast<sockaddr_in *>(addr)->sin_port;
    // This overwrites the port too, which is why it is saved before and put back after.
    memcpy(addr, found->ai_addr, want);
    reinterpret_cast<sockaddr_in *>(addr)->sin_port = port;
  }
  else
    socket_set_last_error(EAFNOSUPPORT);
  freeaddrinfo(found);
  return ok;
}

// A port is one or more decimal digits with a value up to 65535; -1 otherwise.
int parse_port(const char *text)
{
  if (!*text)
    return -1;
  int port = 0;
  for (const char *p = text; *p; p++)
  {
    if (*p < '0' || *p > '9')
      return -1;
    port = port * 10 + (*p - '0');
    // Testing after each digit also prevents overflow: `port` is at most 65535 before the next
    // step, so it never exceeds 655359. For "70000" the value passes the limit at the fifth digit.
    if (port > MAX_PORT)
      return -1;
  }
  return port;
}

// `host` is not terminated at `host_len`, so it is copied out first. The record's family must
// already be set. An empty host, as in ":80", is refused with EINVAL by socket_resolve_host.
int fill_host_and_port(sockaddr *addr, int addr_size, const char *host, size_t host_len, const char *port_text)
{
  if (host_len > size_t(MAX_HOST_LEN))
    return fail_with(EINVAL);
  // Parsed before the host is resolved, so a bad port fails without a name look-up.
  const int port = parse_port(port_text);
  if (port < 0)
    return fail_with(EINVAL);
  char host_buf[MAX_HOST_LEN + 1];
  // `host_len` is at most 255 here, which leaves the last of the 256 bytes for the terminator.
  memcpy(host_buf, host, host_len);
  host_buf[host_len] = '\0';
  if (!socket_resolve_host(host_buf, addr, addr_size))
    return -1;
  return socket_addr_set_port(addr, addr_size, port);
}

int fill_host(sockaddr *addr, int addr_size, const char *host)
{
  return socket_resolve_host(host, addr, addr_size) ? 0 : -1;
}

int fill_local(const char *text, sockaddr *addr, int addr_size)
{
  if (addr_size < SOCKET_ADDR_LOCAL_SIZE)
    return fail_with(EINVAL);
  // A cut path would name another socket: refuse it instead.
  const size_t len = strlen(text);
  if (len > MAX_LOCAL_PATH)
    return fail_with(ENAMETOOLONG);
  sockaddr_un *un = reinterpret_cast<sockaddr_un *>(addr);
  un->sun_family = AF_UNIX;
  // The extra byte is the terminating zero; a path of 107 characters fills all 108 bytes.
  memcpy(un->sun_path, text, len + 1);
  return 0;
}

int fill_ipv6(const char *text, sockaddr *addr, int addr_size)
{
  if (addr_size < SOCKET_ADDR_IPV6_SIZE)
    return fail_with(EINVAL);
  addr->sa_family = AF_INET6;
  // An IPv6 address contains colons itself, so only "]:" marks a port. In "[::1]:8080" the bracket
  // is at index 4: the host is the 3 characters from index 1 and the port text starts at index 6.
  const char *close = strstr(text, "]:");
  if (text[0] == '[' && close)
    return fill_host_and_port(addr, addr_size, text + 1, size_t(close - text - 1), close + 2);
  return fill_host(addr, addr_size, text);
}

int fill_ipv4(const char *text, sockaddr *addr, int addr_size)
{
  if (addr_size < SOCKET_ADDR_IPV4_SIZE)
    return fail_with(EINVAL);
  addr->sa_family = AF_INET;
  // The first colon splits the text, so a second one lands in the port text and parse_port rejects
  // it.
  const char *colon = strchr(text, ':');
  if (colon)
    return fill_host_and_port(addr, addr_size, text, size_t(colon - text), colon + 1);
  return fill_host(addr, addr_size, text);
}
} // namespace

int socket_addr_from_string(int family, const char *text, sockaddr *addr, int addr_size)
{
  if (!text || !*text || !addr || addr_size <= 0)
    return fail_with(EINVAL);
  // Gives a text without a port the port 0 and clears the fields that are not set later. The
  // caller's old contents are gone even when the call then fails.
  memset(addr, 0, size_t(addr_size));
  switch (family)
  {
  case OSAF_LOCAL: return fill_local(text, addr, addr_size);
  case OSAF_IPV6: return fill_ipv6(text, addr, addr_size);
  case OSAF_IPV4: return fill_ipv4(text, addr, addr_size);
  default: return fail_with(EAFNOSUPPORT);
  }
}

bool socket_resolve_host(const char *host, sockaddr *addr, int addr_size)
{
  if (!host || !*host)
    return fail_with(EINVAL), false;
  const int err = check_ip_record(addr, addr_size);
  if (err)
    return fail_with(err), false;
  // Numeric text is tried first and needs no look-up. inet_pton answers 1 only for a valid address
  // of this family, so anything else is taken as a name.
  if (inet_pton(addr->sa_family, host, ip_bytes(addr)) == 1)
    return true;
  return lookup_name(host, addr);
}

// The range check comes before the cast to 16 bits; without it 65536 would be stored as port 0.
int socket_addr_set_port(sockaddr *addr, int addr_size, int port)
{
  const int err = check_ip_record(addr, addr_size);
  if (err)
    return fail_with(err);
  if (port < 0 || port > MAX_PORT)
    return fail_with(EINVAL);
  // sin_port and sin6_port share their offset.
  reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(uint16_t(port));
  return 0;
}

int socket_addr_get_port(const sockaddr *addr, int addr_size)
{
  const int err = check_ip_record(addr, addr_size);
  if (err)
    return fail_with(err);
  return ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port);
}

// Changes only the family field: the port and address bytes stay and are read with the new
// family's layout. After a switch the address should be set again.
int socket_addr_set_family(sockaddr *addr, int addr_size, int family)
{
  if (!addr)
    return fail_with(EINVAL);
  if (family == OSAF_IPV4)
  {
    if (addr_size < SOCKET_ADDR_IPV4_SIZE)
      return fail_with(EINVAL);
    addr->sa_family = AF_INET;
    return 0;
  }
  if (family == OSAF_IPV6)
  {
    if (addr_size < SOCKET_ADDR_IPV6_SIZE)
      return fail_with(EINVAL);
    addr->sa_family = AF_INET6;
    return 0;
  }
  return fail_with(EAFNOSUPPORT);
}

OsSocketAddressFamily socket_addr_get_family(const sockaddr *addr, int addr_size)
{
  // A zeroed record is unset rather than wrong, so it answers OSAF_INVALID without touching the
  // last error. check_record would report EAFNOSUPPORT for it.
  if (addr && addr_size >= int(sizeof(sa_family_t)) && addr->sa_family == AF_UNSPEC)
    return OSAF_INVALID;
  const int err = check_record(addr, addr_size);
  if (err)
    return fail_with(err), OSAF_INVALID;
  switch (addr->sa_family)
  {
  case AF_INET: return OSAF_IPV4;
  case AF_INET6: return OSAF_IPV6;
  default: return OSAF_LOCAL;
  }
}

// `ip_size` may be larger than needed; only 4 or 16 bytes are copied. The bytes are taken in
// network order, as the record stores them.
int socket_addr_set_ip(sockaddr *addr, int addr_size, const void *ip, int ip_size)
{
  const int err = check_ip_record(addr, addr_size);
  if (err)
    return fail_with(err);
  if (!ip || ip_size < ip_size_of(addr))
    return fail_with(EINVAL);
  memcpy(ip_bytes(addr), ip, size_t(ip_size_of(addr)));
  return 0;
}

int socket_addr_get_ip(const sockaddr *addr, int addr_size, void *ip, int ip_size)
{
  const int err = check_ip_record(addr, addr_size);
  if (err)
    return fail_with(err);
  if (!ip || ip_size < ip_size_of(addr))
    return fail_with(EINVAL);
  // The cast only lets ip_bytes serve both directions; the record is not written.
  memcpy(ip, ip_bytes(const_cast<sockaddr *>(addr)), size_t(ip_size_of(addr)));
  return 0;
}

int socket_addr_to_string(const sockaddr *addr, int addr_size, char *text, int text_size)
{
  const int err = check_record(addr, addr_size);
  if (err)
    return fail_with(err);
  if (!text || text_size <= 0)
    return fail_with(EINVAL);
  if (addr->sa_family == AF_UNIX)
  {
    const sockaddr_un *un = reinterpret_cast<const sockaddr_un *>(addr);
    // Bounded by the array, because a record filled elsewhere may hold a path with no terminating
    // zero.
    const size_t len = strnlen(un->sun_path, sizeof(un->sun_path));
    // Equal is already too small, as the terminator needs a byte: a path of 16 characters needs a
    // buffer of 17.
    if (len >= size_t(text_size))
      return fail_with(ENOSPC);
    memcpy(text, un->sun_path, len);
    text[len] = '\0';
    return 0;
  }
  if (!inet_ntop(addr->sa_family, ip_bytes(const_cast<sockaddr *>(addr)), text, socklen_t(text_size)))
    return fail_with(errno);
  return 0;
}

uint32_t socket_htonl(uint32_t v)
{
  return htonl(v);
}
uint32_t socket_ntohl(uint32_t v)
{
  return ntohl(v);
}
uint16_t socket_htons(uint16_t v)
{
  return htons(v);
}
uint16_t socket_ntohs(uint16_t v)
{
  return ntohs(v);
}

char *get_host_name(char *buf, size_t buf_size, const char *fallback)
{
  if (!buf || buf_size == 0)
    return nullptr;
  // gethostname may cut a long name without terminating it, so a buffer with no zero byte counts
  // as a failure and the fallback is used.
  if (gethostname(buf, buf_size) == 0 && memchr(buf, '\0', buf_size))
    return buf;
  if (!fallback)
    return nullptr;
  snprintf(buf, buf_size, "%s", fallback);
  return buf;
}
