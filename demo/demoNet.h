// Loopback helpers of the demo steps that start a service of their own.
#pragma once

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be had).
int demo_free_port();
// Whether something accepts connections on 127.0.0.1:port.
bool demo_port_open(int port);

#include <sys/types.h>

#include <string>
#include <vector>

// Runs a program to its end; whether it exited with 0.
bool demo_run_program(std::vector<std::string> args);

// A loopback server process, stopped and reaped when the holder goes, whatever the step's
// outcome.
struct DemoServer
{
  pid_t pid = -1;
  // Starts args[0] with its output appended to `out` and waits until it accepts
  // connections on 127.0.0.1:port; false when it cannot start or exits first.
  bool start(std::vector<std::string> args, const std::string &out, int port);
  ~DemoServer();
};
