// The script HTTP module as scripts use it, from a compiled script in a machine bound to
// the event bus, the host polling as its main loop does, against the curl program on the
// same nginx on loopback:
// - httpDownload of 256 MiB into a file, the done event ending it, against `curl -s -o`
//   into a file (goal: within 1.1x its time); both files are compared with the served one;
// - 2000 small GET requests answered by callback against `curl --parallel --parallel-max
//   10` on the same URLs (goal: within 1.2x); the client also keeps at most 10
//   connections. Every answer carries its own path, and both sides' sorted answers must
//   equal the list of paths.
// Sides alternate which runs first; the median ratio of our time to curl's is printed
// (five download rounds, then nine rounds of the requests), each round's times beside it.
// HTTP_BENCH_ONLY=download or =requests runs that comparison alone.
#include "bench/benchRatio.h"
#include "prog/daruRoda/marlet/http/eventBus.h"
#include "prog/daruRoda/marlet/http/httpClient.h"
#include "prog/daruRoda/marlet/http/sdHttpClient.h"
#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/osApiWrappers/mainThread.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdModulesFileAccess.h"
#include "script/stdlib/sdStream.h"
#include "script/vm/svmApi.h"
#include "testing/serverProcess.h"
#include "testing/testUtil.h"

#include <benchmark/benchmark.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// 256 shifted left by 20 bits is 268,435,456 bytes. The content stays in memory for the whole run
// and each written file is read back whole to compare, so a larger size costs memory as well as
// time.
constexpr size_t DOWNLOAD_BYTES = size_t(256) << 20;
constexpr int REQUESTS = 2000;
constexpr int ROUNDS = 5;
constexpr int REQUEST_ROUNDS = 9;
constexpr double DOWNLOAD_GOAL = 1.1;
constexpr double REQUESTS_GOAL = 1.2;

// A xorshift generator with a fixed seed, so each run serves the same bytes. It fills eight bytes
// a step, and min() cuts the last word short: with n = 10 the second step starts at 8 and copies 2
// bytes.
std::string make_bytes(size_t n)
{
  std::string s(n, '\0');
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < n; i += 8)
  {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(&s[i], &x, std::min<size_t>(8, n - i));
  }
  return s;
}

// A slot holding something other than a bool counts as false, so the bool is read only after its
// type has been checked.
bool flag(const Sdbind::Object &state, const char *name)
{
  Sdbind::Object v = state.getSlot(name);
  return v.getType() == SDTYPE_BOOL && svm_get_handle_bool(&v.getHandle());
}

// Script output goes to stderr, which keeps it apart from the round times printed on stdout.
void print_to_stderr(SDVM *, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

// The host's main-loop work until the script's state says it is done; false when the
// answers stopped coming for a minute.
bool poll_until(SDVM *vm, const Sdbind::Object &state)
{
  auto last = benchratio::Clock::now();
  // Starting at -1 makes the first pass count as progress, because the sum of n and got is not
  // negative when a run begins.
  for (int64_t seen = -1; !flag(state, "done");)
  {
    http_requests_poll();
    perform_delayed_actions_main();
    sdeventbus::process_events(vm);
    // n grows with each answered request, but got is set only by the done event. For a download
    // the sum therefore stays still until the end, and the 60 seconds cover the whole transfer.
    // Both slots are read as raw integers, so the script must keep them integers.
    int64_t n = state.getSlot("n").getHandle().integer + state.getSlot("got").getHandle().integer;
    if (n != seen)
    {
      seen = n;
      last = benchratio::Clock::now();
    }
    else if (benchratio::Clock::now() - last > std::chrono::seconds(60))
      return false;
  }
  return true;
}

// The sorted lines of a text.
std::vector<std::string> sorted_lines(const std::string &text)
{
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size())
  {
    size_t end = text.find('\n', at);
    // The newline stays part of its line, and a last line without one runs to the end of the text:
    // "b\na" gives "a" and "b\n". A lost final newline thus shows up as a difference.
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The answers the script collected, one blob each.
std::string collected_bodies(SDVM *vm, const Sdbind::Object &state)
{
  // The bodies are joined without a separator. This works because nginx ends each answer with a
  // newline, which sorted_lines later splits on.
  std::string out;
  Sdbind::Object bodies = state.getSlot("bodies");
  bodies.push(vm);
  // The size is read from the stack top, so the array is pushed just for this call and popped at
  // once. Each element below gets the same pairing, which keeps the stack level over 2000 items.
  int64_t n = svm_get_size(vm, -1);
  svm_pop(vm, 1);
  for (int64_t i = 0; i < n; i++)
  {
    bodies.getSlotAt(i).push(vm);
    void *data = nullptr;
    int64_t size = svmstd_get_blob_size(vm, -1);
    // An item that yields no bytes adds nothing, so its path is absent from the text and the
    // comparison with the expected list fails.
    if (size > 0 && svmstd_get_blob_data(vm, -1, &data) >= 0 && data)
      out.append(static_cast<const char *>(data), size_t(size));
    svm_pop(vm, 1);
  }
  return out;
}

// Sets up the server, the files and the script machine, runs the rounds inside one benchmark
// iteration, then records each comparison and takes the machine down. Wrong answers are remembered
// in the mismatch flags and do not stop the rounds.
void BM_HttpScript(benchmark::State &state)
{
  testutil::TempDir dir;
  mkdir(dir.file("www").c_str(), 0755);
  mkdir(dir.file("nginx").c_str(), 0755);
  const std::string content = make_bytes(DOWNLOAD_BYTES);
  if (!testutil::write_file(dir.file("www/big.bin"), content))
  {
    state.SkipWithError("could not write the served file");
    return;
  }
  int port = testutil::free_tcp_port();
  // Declared after dir, so it is destroyed before the directory that holds its configuration and
  // served files.
  testutil::NginxServer nginx;
  if (!nginx.start(dir.file("nginx"),
                   "server { listen 127.0.0.1:" + std::to_string(port) + "; access_log off;\nroot " + dir.file("www") +
                       ";\nlocation /n/ { return 200 \"$uri\\n\"; }\n}",
                   port))
  {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string ours = dir.file("ours.bin"), theirs = dir.file("curl.bin");
  std::string expectedPaths, curlConfig;
  for (int i = 0; i < REQUESTS; i++)
  {
    // The trailing newline matches what nginx returns for /n/. The lists are ordered as text, so
    // "/n/10\n" comes before "/n/2\n" here and in both sides' answers alike.
    expectedPaths += "/n/" + std::to_string(i) + "\n";
    curlConfig += "url = \"" + base + "/n/" + std::to_string(i) + "\"\n";
  }
  const std::vector<std::string> expected = sorted_lines(expectedPaths);
  testutil::write_file(dir.file("urls.txt"), curlConfig);

  mark_main_thread();
  clear_base_paths();
  // The script is written into this directory and required by its bare name, client.mrl, so the
  // directory has to be a base path first.
  add_base_path((dir.path() + "/").c_str());
  SDVM *vm = svm_create_vm(1024);
  svm_set_print_functions(vm, print_to_stderr, print_to_stderr);
  svmstd_set_default_error_handlers(vm);
  SdModules *modules = new SdModules(vm, new SdModulesOrvanFileAccess(true, 0));
  modules->registerIoStreamLib();
  // The event bus and the HTTP module are bound before client.mrl is loaded, because its first two
  // lines require them.
  sdeventbus::bind_eventbus(*modules, "ui", 1, false, false);
  bindmarlet::bind_orvan_http(*modules);
  // The script and the host share the table S. Each start function clears done, and the handlers
  // set it last, after the results the host will read. The request run also replaces bodies with a
  // new array, so the host must fetch that slot again after each run. The 2000th answer, not the
  // last one sent, ends a run.
  testutil::write_file(dir.file("client.mrl"),
                       "let E = require(\"eventbus\")\n"
                       "let H = require(\"orvan.http\")\n"
                       "let S = {done = false, status = -1, code = 0, got = 0, bodies = [], n = 0}\n"
                       "E.subscribe(\"big_done\", function(e) {\n"
                       "  S.status = e.status\n  S.code = e.http_code\n  S.got = e.downloaded\n  S.done = true\n})\n"
                       "let download = function() {\n"
                       "  S.done = false\n"
                       "  H.httpDownload({url = \"" +
                           base + "/big.bin\", filepath = \"" + ours +
                           "\", doneEventId = \"big_done\", id = \"big\"})\n"
                           "}\n"
                           "let answered = function(r) {\n"
                           "  S.bodies.append(r.body)\n"
                           "  S.n = S.n + 1\n"
                           "  if (S.n == " +
                           std::to_string(REQUESTS) +
                           ") S.done = true\n"
                           "}\n"
                           "let requests = function() {\n"
                           "  S.done = false\n  S.n = 0\n  S.bodies = []\n"
                           "  for (local i = 0; i < " +
                           std::to_string(REQUESTS) +
                           "; i++)\n"
                           "    H.httpRequest({url = \"" +
                           base +
                           "/n/\" + i, method = \"GET\", callback = answered})\n"
                           "}\n"
                           "return {S = S, download = download, requests = requests}\n");
  Sdbind::Object exports;
  std::string error;
  if (!modules->requireModule("client.mrl", true, nullptr, exports, error))
  {
    state.SkipWithError(("the script did not compile: " + error).c_str());
    return;
  }
  // This refers to the script's own table, so changes made by the handlers are seen here without
  // fetching it again.
  Sdbind::Object scriptState = exports.getSlot("S");
  Sdbind::Object none(vm, make_null());
  Sdbind::FunctionRef download(vm, none, exports.getSlot("download"));
  Sdbind::FunctionRef requests(vm, none, exports.getSlot("requests"));

  benchratio::Samples downloadSamples, requestSamples;
  bool downloadMismatch = false, requestMismatch = false;
  const char *only = getenv("HTTP_BENCH_ONLY");
  // With the variable unset both comparisons run. A value other than the two known words matches
  // neither test, so nothing is run or recorded.
  const bool runDownloads = !only || strcmp(only, "download") == 0;
  const bool runRequests = !only || strcmp(only, "requests") == 0;
  for (auto _ : state)
  {
    for (int round = 0; runDownloads && round < ROUNDS; round++)
    {
      double ourTime = 0, curlTime = 0;
      for (int side = 0; side < 2; side++)
      {
        // Round 0 runs ours first (0 + 0 is even), round 1 runs curl first (0 + 1 is odd), and so
        // on.
        if ((side + round) % 2 == 0)
        {
          // Removed before the clock starts, so the download creates a new file and a leftover
          // from an earlier round cannot pass the comparison.
          remove(ours.c_str());
          bool ok = false;
          // Only the call and the polling are timed. Reading the file back and comparing it happen
          // after the clock has stopped.
          ourTime = benchratio::time_once([&] { ok = download.call() && poll_until(vm, scriptState); });
          ok = ok && scriptState.getSlot("status").getHandle().integer == 0 &&
               scriptState.getSlot("code").getHandle().integer == 200;
          if (!ok || testutil::read_file(ours) != content)
          {
            downloadMismatch = true;
            fprintf(stderr, "httpDownload: %s\n", ok ? "different bytes" : "failed");
          }
        }
        else
        {
          remove(theirs.c_str());
          testutil::ProcessResult r;
          // curl's time includes starting its process, while our side runs inside this one.
          curlTime = benchratio::time_once([&] { r = testutil::run_process({"curl", "-s", "-o", theirs, base + "/big.bin"}); });
          if (r.exitCode != 0 || testutil::read_file(theirs) != content)
          {
            downloadMismatch = true;
            fprintf(stderr, "curl -o: %s\n", r.exitCode ? "failed" : "different bytes");
          }
        }
      }
      downloadSamples.add(ourTime, curlTime);
      printf("httpDownload round %d: ours %.3f s, curl %.3f s\n", round, ourTime, curlTime);
      // Both copies go before the next round, which frees about 512 MiB of disk space.
      remove(ours.c_str());
      remove(theirs.c_str());
    }
    // The small requests after the downloads, so that no round follows the other
    // comparison's large writes.
    for (int round = 0; runRequests && round < REQUEST_ROUNDS; round++)
    {
      double ourTime = 0, curlTime = 0;
      for (int side = 0; side < 2; side++)
      {
        if ((side + round) % 2 == 0)
        {
          bool ok = false;
          ourTime = benchratio::time_once([&] { ok = requests.call() && poll_until(vm, scriptState); });
          // The bodies are gathered outside the timed part. Sorting is needed because the answers
          // may arrive in another order than the requests were sent.
          if (!ok || sorted_lines(collected_bodies(vm, scriptState)) != expected)
          {
            requestMismatch = true;
            fprintf(stderr, "httpRequest: the answers differ from the paths\n");
          }
        }
        else
        {
          testutil::ProcessResult r;
          curlTime = benchratio::time_once(
              [&]
              {
                // The -K file lists all 2000 URLs, so a single curl process serves the round and
                // its answers come back together on stdout.
                r = testutil::run_process(
                    {"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", "10", "-K", dir.file("urls.txt")});
              });
          if (r.exitCode != 0 || sorted_lines(r.out) != expected)
          {
            requestMismatch = true;
            fprintf(stderr, "curl --parallel: %s\n", r.exitCode ? "failed" : "the answers differ from the paths");
          }
        }
      }
      requestSamples.add(ourTime, curlTime);
      printf("httpRequest round %d: ours %.3f s, curl %.3f s\n", round, ourTime, curlTime);
    }
  }
  const char *downloadName = "httpDownload_256MiB/vs_curl_o_file";
  const char *requestName = "httpRequest_2000_small/vs_curl_parallel_10";
  // One wrong round is enough to record a mismatch in place of the ratio, since the time of a side
  // that gave wrong results says nothing.
  if (runDownloads && downloadMismatch)
    benchratio::record_mismatch(downloadName, benchratio::AT_MOST, DOWNLOAD_GOAL, "a side did not write the served file");
  else if (runDownloads)
  {
    benchratio::record(downloadName, downloadSamples, benchratio::AT_MOST, DOWNLOAD_GOAL);
    state.counters["download_ratio"] = downloadSamples.median();
  }
  if (runRequests && requestMismatch)
    benchratio::record_mismatch(requestName, benchratio::AT_MOST, REQUESTS_GOAL, "a side's answers differ from the paths");
  else if (runRequests)
  {
    benchratio::record(requestName, requestSamples, benchratio::AT_MOST, REQUESTS_GOAL);
    state.counters["requests_ratio"] = requestSamples.median();
  }
  // The handles into the machine are dropped first, while it still exists. Left to their
  // destructors, they would be released after svm_destroy_vm.
  download = Sdbind::FunctionRef();
  requests = Sdbind::FunctionRef();
  scriptState = Sdbind::Object();
  exports = Sdbind::Object();
  none = Sdbind::Object();
  bindmarlet::http_on_vm_shutdown(vm);
  httprequests::shutdown_async();
  // Runs what is still queued after the HTTP shutdown, while the event bus, the modules and the
  // machine are still there.
  perform_delayed_actions_main();
  sdeventbus::unbind_eventbus(vm);
  delete modules;
  svm_destroy_vm(vm);
  clear_base_paths();
}
} // namespace

// One iteration is enough because the repeated rounds are inside the function. More would add
// further full sets of rounds to the same samples.
BENCHMARK(BM_HttpScript)->Iterations(1)->Unit(benchmark::kSecond);
