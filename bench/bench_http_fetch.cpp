// 256 MiB from nginx on loopback: KeHttpManager::getSync against `curl -o /dev/null` and
// against bare libcurl (easy handle, counting write callback) in the same run. Every
// side's byte count is checked equal to the file size; the sides rotate which runs first
// in each round, and the median ratio (other side's time / ours) is printed beside the goal.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/net/keHttp.h"

namespace
{
constexpr int64_t FILE_SIZE = 256LL << 20;
constexpr int ROUNDS = 3;
constexpr double GOAL = 0.9;

double seconds_of(const std::function<bool()> &work, bool &ok)
{
  auto start = std::chrono::steady_clock::now();
  ok = work() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t count_bytes(char *, size_t size, size_t count, void *user)
{
  *static_cast<int64_t *>(user) += int64_t(size * count);
  return size * count;
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_HttpFetch256MiB(benchmark::State &state)
{
  testutil::TempDir dir;
  testutil::run_process({"mkdir", "-p", dir.file("www"), dir.file("nginx")});
  testutil::run_process({"truncate", "-s", std::to_string(FILE_SIZE), dir.file("www/big.bin")});
  int port = testutil::free_tcp_port();
  testutil::NginxServer nginx;
  if (!nginx.start(dir.file("nginx"), "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + dir.file("www") + "; }",
                   port))
  {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  KeHttpManager &manager = KeHttpManager::instance();
  std::vector<double> vsCurl, vsLibcurl;
  bool ok = true;
  for (auto _ : state)
  {
    for (int round = 0; round < ROUNDS; round++)
    {
      double ours = 0, cli = 0, bare = 0;
      auto runOurs = [&]
      {
        std::vector<uint8_t> out;
        ours = seconds_of([&] { return manager.getSync(url, out) && int64_t(out.size()) == FILE_SIZE; }, ok);
      };
      auto runCli = [&]
      {
        cli = seconds_of(
            [&]
            {
              auto r = testutil::run_process({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url});
              return r.exitCode == 0 && r.out == std::to_string(FILE_SIZE);
            },
            ok);
      };
      auto runBare = [&]
      {
        bare = seconds_of(
            [&]
            {
              int64_t got = 0;
              CURL *curl = curl_easy_init();
              curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
              curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_bytes);
              curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
              CURLcode rc = curl_easy_perform(curl);
              curl_easy_cleanup(curl);
              return rc == CURLE_OK && got == FILE_SIZE;
            },
            ok);
      };
      std::vector<std::function<void()>> sides = {runOurs, runCli, runBare};
      std::rotate(sides.begin(), sides.begin() + round % 3, sides.end());
      for (auto &side : sides)
        side();
      vsCurl.push_back(cli / ours);
      vsLibcurl.push_back(bare / ours);
    }
  }
  if (!ok)
  {
    state.SkipWithError("a side did not fetch the whole file");
    return;
  }
  state.counters["ratio_vs_curl_cli"] = median(vsCurl);
  state.counters["ratio_vs_bare_libcurl"] = median(vsLibcurl);
  printf("getSync 256 MiB: %.2fx of curl -o /dev/null, %.2fx of bare libcurl (goal >= %.1fx)\n", median(vsCurl),
         median(vsLibcurl), GOAL);
}
BENCHMARK(BM_HttpFetch256MiB)->Iterations(1)->Unit(benchmark::kSecond);
} // namespace
