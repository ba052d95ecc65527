// 256 MiB from nginx on loopback: KeHttpManager::getSync against references that end
// with the same result, the whole body in this process's memory:
//   - bare libcurl: an easy handle whose write callback appends to a vector, reserved
//     from the answer's Content-Length (what a careful libcurl user writes);
//   - the curl program: `curl -s -o -` read through a pipe into a vector reserved to the
//     file's size.
// Every side's bytes are checked equal to the served file (random content), the sides
// rotate which runs first in each round, and each comparison prints the median ratio of
// our time to its time. `curl -o /dev/null` is shown beside them without a goal: it
// keeps nothing, so it does not do the same work.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/benchRatio.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"
#include "updater/core/net/keHttp.h"

extern char **environ;

namespace
{
constexpr int64_t FILE_SIZE = 256LL << 20;
constexpr int ROUNDS = 5;
// At least 0.9 of the reference's throughput: our time at most 1/0.9 of its time.
constexpr double GOAL = 1.0 / 0.9;

typedef std::vector<uint8_t> Bytes;

// A file of pseudo-random bytes, so that a side returning the wrong bytes is caught.
Bytes make_content()
{
  Bytes content(static_cast<size_t>(FILE_SIZE));
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < content.size(); i += 8)
  {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(content.data() + i, &x, 8);
  }
  return content;
}

bool write_file(const std::string &path, const Bytes &content)
{
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  return fclose(f) == 0 && ok;
}

struct Collector
{
  CURL *curl;
  Bytes *out;
};

size_t collect(char *data, size_t size, size_t count, void *user)
{
  Collector *c = static_cast<Collector *>(user);
  if (c->out->empty())
  {
    curl_off_t length = -1;
    if (curl_easy_getinfo(c->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      c->out->reserve(size_t(length));
  }
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data);
  c->out->insert(c->out->end(), bytes, bytes + size * count);
  return size * count;
}

bool bare_libcurl(const std::string &url, Bytes &out)
{
  CURL *curl = curl_easy_init();
  if (!curl)
    return false;
  Collector c{curl, &out};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &c);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status == 200;
}

// Runs argv with its standard output read into out (reserved to `expected` bytes).
bool read_program(const std::vector<std::string> &argv, size_t expected, Bytes &out)
{
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0)
  {
    close(fds[0]);
    return false;
  }
  // One chunk beyond the expected size, so that the read that meets the end of the
  // output does not grow the buffer.
  constexpr size_t CHUNK = 64 << 10;
  out.reserve(expected + CHUNK);
  for (;;)
  {
    size_t at = out.size();
    out.resize(at + CHUNK);
    ssize_t got = read(fds[0], out.data() + at, CHUNK);
    out.resize(at + size_t(std::max<ssize_t>(got, 0)));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Side
{
  // checksBytes false: the side returns only the byte count, as text.
  Side(const char *name, const char *op, double goal, std::function<bool(Bytes &)> fetch, bool checksBytes = true)
      : name(name), op(op), goal(goal), fetch(std::move(fetch)), checksBytes(checksBytes)
  {
  }
  const char *name; // the comparison's name; empty for our side
  const char *op;
  double goal;
  std::function<bool(Bytes &)> fetch; // true and the body, or false
  bool checksBytes;
  double seconds = 0;
  benchratio::Samples samples;
  bool mismatch = false;
};

void BM_HttpFetch256MiB(benchmark::State &state)
{
  testutil::TempDir dir;
  testutil::run_process({"mkdir", "-p", dir.file("www"), dir.file("nginx")});
  const Bytes content = make_content();
  if (!write_file(dir.file("www/big.bin"), content))
  {
    state.SkipWithError("could not write the served file");
    return;
  }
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

  std::vector<Side> sides;
  sides.emplace_back("", "", 0, [&](Bytes &out) { return manager.getSync(url, out); });
  sides.emplace_back("http_get_256MiB/vs_libcurl_to_memory", benchratio::AT_MOST, GOAL,
                     [&](Bytes &out) { return bare_libcurl(url, out); });
  sides.emplace_back("http_get_256MiB/vs_curl_cli_to_memory", benchratio::AT_MOST, GOAL,
                     [&](Bytes &out) {
                       return read_program({"curl", "-s", "-o", "-", url}, size_t(FILE_SIZE), out);
                     });
  sides.emplace_back(
      "http_get_256MiB/vs_curl_cli_devnull", benchratio::NO_GOAL, 0,
      [&](Bytes &out)
      {
        auto r = testutil::run_process({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url});
        out.assign(r.out.begin(), r.out.end());
        return r.exitCode == 0;
      },
      false);
  const std::string sizeText = std::to_string(FILE_SIZE);

  for (auto _ : state)
  {
    for (int round = 0; round < ROUNDS; round++)
    {
      for (size_t k = 0; k < sides.size(); k++)
      {
        Side &side = sides[(k + size_t(round)) % sides.size()];
        Bytes out;
        bool ok = false;
        side.seconds = benchratio::time_once([&] { ok = side.fetch(out); });
        bool same = side.checksBytes ? out == content : std::string(out.begin(), out.end()) == sizeText;
        if (!ok || !same)
        {
          side.mismatch = true;
          fprintf(stderr, "%s: %s (%zu bytes)\n", *side.name ? side.name : "getSync", ok ? "different bytes" : "failed",
                  out.size());
        }
      }
      for (size_t k = 1; k < sides.size(); k++)
        sides[k].samples.add(sides[0].seconds, sides[k].seconds);
    }
  }
  for (size_t k = 1; k < sides.size(); k++)
  {
    Side &side = sides[k];
    if (side.mismatch || sides[0].mismatch)
      benchratio::record_mismatch(side.name, side.op, side.goal, "a side did not return the served file");
    else
    {
      benchratio::record(side.name, side.samples, side.op, side.goal);
      state.counters[side.name] = side.samples.median();
      printf("getSync 256 MiB: %.2fx the throughput of %s\n", 1.0 / side.samples.median(), side.name);
    }
  }
}
BENCHMARK(BM_HttpFetch256MiB)->Iterations(1)->Unit(benchmark::kSecond);
} // namespace
