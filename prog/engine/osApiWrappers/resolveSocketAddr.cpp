/*
 * Resolves a host on a short-lived thread and hands the result to the main thread as a delayed
 * action. Each request is one heap object that holds its own copy of the host text and the
 * callback, because the caller has moved on by the time the lookup runs. Success and failure take
 * the same route to the callback and differ only in whether the address is valid.
 */
#include "prog/engine/osApiWrappers/resolveSocketAddr.h"

#include <string.h>

#include <string>
#include <utility>

#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/ovThread.h"

namespace
{
constexpr size_t RESOLVER_STACK_SIZE = 64 << 10;

// One resolve: looks the host up, posts the result and deletes itself.
class BgThread final : public OvThread
{
public:
  BgThread(const char *host_name, int port_num, sockets::ResolveCallback cb)
      : OvThread(nullptr, RESOLVER_STACK_SIZE), hasHost(host_name && *host_name), host(hasHost ? host_name : ""), port(port_num),
        callback(std::move(cb))
  {
  }

  void execute() override
  {
    logdbg("[network] async resolving address %s:%d", host.c_str(), port);
    sockets::SocketAddr addr;
    if (!resolve(addr))
      addr.in = sockaddr_in{}; // a failed step leaves no family behind
    if (addr.isValid())
    {
      char text[64] = "";
      socket_addr_to_string(addr.get(), sockets::SocketAddr::SIZE, text, sizeof(text));
      logdbg("[network] %s:%d has been resolved: %s", host.c_str(), port, text);
    }
    else
      logdbg("[network] %s:%d has been failed", host.c_str(), port);

    // The action owns the callback and a copy of the address, since this object is gone before the
    // action needs them.
    post_delayed_action(make_delayed_action(
        [cb = std::move(callback), addr]()
        {
          if (cb)
            cb(addr);
        }));
    // Deleting from execute detaches the thread and takes it off the thread list.
    delete this;
  }

private:
  bool hasHost;
  std::string host;
  int port;
  sockets::ResolveCallback callback;

  bool resolve(sockets::SocketAddr &addr) const
  {
    // The port is set only after the lookup has filled the address, so port 70000 fails with an
    // address already present; execute clears it.
    if (socket_addr_from_string(OSAF_IPV4, hasHost ? host.c_str() : nullptr, addr.get(), sockets::SocketAddr::SIZE) != 0)
      return false;
    return socket_addr_set_port(addr.get(), sockets::SocketAddr::SIZE, port) == 0;
  }
};
} // namespace

namespace sockets
{
void resolve_socket_addr_async(const char *host, int port, ResolveCallback callback)
{
  BgThread *thread = new BgThread(host, port, std::move(callback));
  // Once started, the object belongs to its thread and may already be deleted, so it must not be
  // touched here.
  if (thread->start())
    return;
  delete thread;
  logerr("Failed to start thread <%s>", "");
}
} // namespace sockets
