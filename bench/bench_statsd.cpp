// statsd sends per second from one thread to a loopback receiver (a thread that
// drains the socket). Each round also times the same lines written with snprintf and
// sent with a plain send() on a connected UDP socket (the two alternate which goes
// first); the median ratio of the rounds (ours / reference) counts. A first, slow
// round checks that the receiver gets the same lines from both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchRatio.h"
#include "prog/engine/report/statsd.h"

namespace
{
constexpr int SENDS_PER_ITERATION = 10000;
constexpr int CHECKED_LINES = 100;
constexpr int ROUNDS = 21;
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
          {
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
              continue;
            received.fetch_add(1);
            if (capturing.load())
            {
              std::lock_guard<std::mutex> g(mutex);
              captured.emplace_back(buf, size_t(n));
            }
          }
        });
  }
  ~LoopbackReceiver()
  {
    stop.store(true);
    drainer.join();
    close(fd);
  }
  // The lines `send` makes the receiver get, in order; sent slowly enough that none
  // is dropped.
  template <typename Send> std::vector<std::string> capture(Send send)
  {
    {
      std::lock_guard<std::mutex> g(mutex);
      captured.clear();
    }
    capturing.store(true);
    for (int i = 0; i < CHECKED_LINES; i++)
    {
      send(i);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;)
    {
      {
        std::lock_guard<std::mutex> g(mutex);
        if (captured.size() >= size_t(CHECKED_LINES) || Clock::now() > deadline)
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    capturing.store(false);
    std::lock_guard<std::mutex> g(mutex);
    return captured;
  }

  int port = 0;
  std::atomic<long> received{0};

private:
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> capturing{false};
  std::mutex mutex;
  std::vector<std::string> captured; // guarded by mutex
  std::thread drainer;
};

// The outside reference: the same line by snprintf, one send each, on a connected socket.
class Reference
{
public:
  Reference(int port, bool tagged) : tagged(tagged)
  {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(uint16_t(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in));
  }
  ~Reference() { close(fd); }
  void send_one(long value)
  {
    char line[996];
    const int n = tagged ? snprintf(line, sizeof(line), "%s,env=%s,circuit=%s,application=%s,project=%s,platform=%s,host=%s:%s%ld|%s",
                                    "start", "production", "production", "launcher", "PROJECT", "mac", "host_client", "", value, "c")
                         : snprintf(line, sizeof(line), "%s%s:%s%ld|%s", "production.launcher.mac.", "start", "", value, "c");
    send(fd, line, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

private:
  int fd = -1;
  bool tagged;
};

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
  const bool tagged = env != nullptr;
  const std::string name = tagged ? "statsd_counter_tagged/vs_snprintf_send" : "statsd_counter_prefix/vs_snprintf_send";
  Reference reference(rx.port, tagged);
  const auto ourLines = rx.capture([](int i) { statsd::counter("start", i); });
  const auto refLines = rx.capture([&](int i) { reference.send_one(i); });
  if (ourLines != refLines || ourLines.size() != size_t(CHECKED_LINES))
    benchratio::record_mismatch(name, benchratio::NO_GOAL, 0,
                                "ours sent " + std::to_string(ourLines.size()) + " lines (first '" + (ourLines.empty() ? "" : ourLines[0]) +
                                    "'), the reference " + std::to_string(refLines.size()) + " (first '" +
                                    (refLines.empty() ? "" : refLines[0]) + "')");
  benchratio::Samples samples;
  double ours = 0, ref = 0;
  bool oursFirst = true;
  for (auto _ : state)
  {
    double tOurs = 0, tRef = 0;
    auto runOurs = [&]
    {
      tOurs = benchratio::time_once(
          []
          {
            for (int i = 0; i < SENDS_PER_ITERATION; i++)
              statsd::counter("start", i);
          });
    };
    auto runRef = [&]
    {
      tRef = benchratio::time_once(
          [&]
          {
            for (int i = 0; i < SENDS_PER_ITERATION; i++)
              reference.send_one(i);
          });
    };
    if (oursFirst)
      runOurs(), runRef();
    else
      runRef(), runOurs();
    oursFirst = !oursFirst;
    ours += tOurs;
    ref += tRef;
    samples.add(tOurs, tRef);
  }
  benchratio::record(name, samples, benchratio::NO_GOAL, 0);
  statsd::shutdown();
  const double sends = double(state.iterations()) * SENDS_PER_ITERATION;
  state.counters["sends_per_sec"] = sends / ours;
  state.counters["ref_sends_per_sec"] = sends / ref;
  state.counters["ratio_vs_ref"] = samples.median();
}
void BM_StatsdCounterPrefixFormat(benchmark::State &state)
{
  run_counter_benchmark(state, nullptr);
}
void BM_StatsdCounterTaggedFormat(benchmark::State &state)
{
  run_counter_benchmark(state, "production");
}
BENCHMARK(BM_StatsdCounterPrefixFormat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ROUNDS);
BENCHMARK(BM_StatsdCounterTaggedFormat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ROUNDS);
} // namespace
