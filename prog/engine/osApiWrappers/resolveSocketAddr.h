// Host name resolution off the main thread: the IPv4 address reaches a callback
// on the main thread through the delayed-action queue.
#pragma once

#include <functional>

#include "prog/engine/osApiWrappers/socketAddr.h"

namespace sockets
{
// Called on the main thread with the resolved address and port; a failed
// resolution delivers an address whose family reads OSAF_INVALID.
using ResolveCallback = std::function<void(const SocketAddr &addr)>;

// Resolves `host` (a null or empty host resolves to nothing) on a thread of its
// own and posts the callback to the main thread. Returns at once.
void resolve_socket_addr_async(const char *host, int port, ResolveCallback callback);
} // namespace sockets
