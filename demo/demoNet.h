// Loopback helpers of the demo steps that start a service of their own.
#pragma once

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be had).
int demo_free_port();
// Whether something accepts connections on 127.0.0.1:port.
bool demo_port_open(int port);
