// KeWatchdog: the thread that ends a hung process. Not pinged within its timeout it
// logs the hang and ends the process: with exit code 100 when a terminate handler is
// installed (during the host's shutdown), otherwise abnormally after the hang hook.
#pragma once

#include <stdint.h>

#include <atomic>

#include "updater/core/keThread.h"

class KeWatchdog : public KeBetterThread
{
public:
  using Handler = void (*)();

  explicit KeWatchdog(uint32_t timeoutSeconds);
  // Stops the thread (within about 100 ms).
  ~KeWatchdog() override;
  void run() override;

  // The host drives the watchdog through these fields: ping = set pingEvent; pause =
  // reset armedEvent; resume = set pingEvent, then set armedEvent.
  std::atomic<uint32_t> timeoutMs;
  KeEvent firedEvent;
  KeEvent armedEvent;
  std::atomic<uint32_t> lastPingMs; // written by the watchdog thread
  KeEvent pingEvent;
  std::atomic<Handler> onTerminate{nullptr};
  std::atomic<Handler> onHang{nullptr};

private:
  [[noreturn]] void fire(uint32_t elapsedMs, uint32_t timeout);
};
