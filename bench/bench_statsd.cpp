// statsd sends per second from one thread to a loopback receiver (a thread that
// drains the socket). Each iteration also times the same lines written with
// snprintf and sent with a plain send() on a connected UDP socket, and reports
// the ratio (ours / reference).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "prog/engine/report/statsd.h"

namespace
{
constexpr int SENDS_PER_ITERATION = 10000;
using Clock = std::chrono::steady_clock;

class LoopbackReceiver
{
public:
  LoopbackReceiver()
  {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in));
    socklen_t len = sizeof(in);
    getsockname(fd, reinterpret_cast<sockaddr *>(&in), &len);
    port = ntohs(in.sin_port);
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    drainer = std::thread(
        [this]
        {
          char buf[2048];
          while (!stop.load())
            if (recv(fd, buf, sizeof(buf), 0) > 0)
              received.fetch_add(1);
        });
  }
  ~LoopbackReceiver()
  {
    stop.store(true);
    drainer.join();
    close(fd);
  }
  int port = 0;
  std::atomic<long> received{0};

private:
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread drainer;
};

// The outside reference: the same prefix-format line by snprintf, one send each.
double reference_seconds(int port)
{
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(uint16_t(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in));
  const auto t0 = Clock::now();
  char line[996];
  for (int i = 0; i < SENDS_PER_ITERATION; i++)
  {
    const int n = snprintf(line, sizeof(line), "%s%s:%s%ld|%s", "production.launcher.mac.", "start", "", long(i), "c");
    send(fd, line, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  return s;
}

struct NullLogger final : statsd::ILogger
{
  void logError(const char *, va_list) override {}
  void logInfo(const char *, va_list) override {}
};

// `env` null keeps the prefix format; once a start gave tag values the client
// stays in the tagged format, so the tagged benchmark is registered last.
void run_counter_benchmark(benchmark::State &state, const char *env)
{
  LoopbackReceiver rx;
  NullLogger log;
  const char *parts[] = {"production", "launcher", "mac", nullptr};
  if (!statsd::init_impl(&log, parts, "127.0.0.1", rx.port, env, env, "launcher", "mac", "PROJECT", "host_client"))
  {
    state.SkipWithError("statsd start failed");
    return;
  }
  double ours = 0, ref = 0;
  for (auto _ : state)
  {
    const auto t0 = Clock::now();
    for (int i = 0; i < SENDS_PER_ITERATION; i++)
      statsd::counter("start", i);
    ours += std::chrono::duration<double>(Clock::now() - t0).count();
    ref += reference_seconds(rx.port);
  }
  statsd::shutdown();
  const double sends = double(state.iterations()) * SENDS_PER_ITERATION;
  state.counters["sends_per_sec"] = sends / ours;
  state.counters["ref_sends_per_sec"] = sends / ref;
  state.counters["ratio_vs_ref"] = ours / ref;
}
void BM_StatsdCounterPrefixFormat(benchmark::State &state)
{
  run_counter_benchmark(state, nullptr);
}
void BM_StatsdCounterTaggedFormat(benchmark::State &state)
{
  run_counter_benchmark(state, "production");
}
BENCHMARK(BM_StatsdCounterPrefixFormat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatsdCounterTaggedFormat)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
