// The updater runtime step of the demo: the updater log reaches the engine log the way
// the launcher wires it, the machine identifier, a 50 ms timer ticking beside a pinged
// watchdog, and a JSON body logged with its token hidden.
#include <stdio.h>

#include <chrono>
#include <string>

#include "prog/engine/log/log.h"
#include "updater/core/keLog.h"
#include "updater/core/keMachineId.h"
#include "updater/core/keTimer.h"
#include "updater/core/keWatchdog.h"

namespace
{
constexpr int DEMO_TICKS = 10;
constexpr int32_t TICK_MS = 50;
constexpr uint32_t WATCHDOG_SECONDS = 30;
constexpr const char *SECRET_TOKEN = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.demo";

// As the launcher does: every updater line becomes one engine debug line.
void updater_to_engine_log(const char *text)
{
  logdbg("%s", text);
}

std::string read_log_file()
{
  flushDebugFile();
  std::string text;
  if (FILE *f = fopen(get_log_filename(), "rb"))
  {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
      text.append(buf, n);
    fclose(f);
  }
  return text;
}
} // namespace

bool run_updater_demo(const std::string &workDir)
{
  (void)workDir;
  ke_set_log_sink(updater_to_engine_log);
  ke_log_sink_newline = false;
  ke_log("updater log joined the engine log");

  const std::string machineId = ke_machine_id();
  printf("  updater: machine id %s\n", machineId.c_str());

  KeWatchdog watchdog(WATCHDOG_SECONDS);
  watchdog.start();
  KeTimer timer;
  timer.start(TICK_MS);
  int ticks = 0;
  auto begin = std::chrono::steady_clock::now();
  while (ticks < DEMO_TICKS && timer.wait(5000))
  {
    if (timer.takeTick())
      ticks++;
    watchdog.pingEvent.set();
  }
  const long long ms =
      (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  timer.stop();
  const bool fired = watchdog.firedEvent.isSet();
  printf("  updater: %d ticks of a %d ms timer in %lld ms, watchdog pinged each tick, fired: %s\n", ticks, TICK_MS, ms,
         fired ? "yes" : "no");

  const std::string body = std::string("{\"user\":\"pilot\",\"token\": \"") + SECRET_TOKEN + "\",\"region\":\"eu\"}";
  const KeLogMask masks[] = {{"token", 0}};
  ke_log_json_payload(reinterpret_cast<const uint8_t *>(body.data()), uint32_t(body.size()), masks, 1);
  const std::string log = read_log_file();
  const size_t at = log.find("\"token\":[");
  const bool hidden = log.find(SECRET_TOKEN) == std::string::npos && at != std::string::npos;
  if (at != std::string::npos)
  {
    size_t lineStart = log.rfind('\n', at);
    size_t lineEnd = log.find('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    printf("  updater: payload logged as | %s\n", log.substr(lineStart, lineEnd - lineStart).c_str());
  }
  printf("  updater: token %s in the log file\n", hidden ? "hidden" : "NOT hidden");
  return machineId.size() > 4 && ticks == DEMO_TICKS && !fired && hidden;
}
