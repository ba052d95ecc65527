// Log lines per second into a file, from 1 and 8 threads, against fprintf into a
// stream with a 128 KiB buffer writing the same kind of line (time prefix, tag, text).
// BM_log_vs_fprintf runs both in alternating rounds (open, write from the threads,
// close), checks that both files hold every line, and reports the median ratio of the
// rounds (ours / reference).
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/timeBase.h"

#include "bench/benchRatio.h"

#include <benchmark/benchmark.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace
{
// Measures logging throughput in two ways. BM_log_message and BM_fprintf let the library choose
// the iteration count and report lines per second, each on its own. BM_log_vs_fprintf writes a
// fixed number of lines through both writers in every round, so the two times can be divided.
// Files go into the one directory that folder() creates.
constexpr size_t STREAM_BUFFER_SIZE = 128 << 10;

// mkdtemp replaces the X characters inside templ itself, so on success templ holds the real
// directory name. An unset or empty TMPDIR falls back to /tmp, and a failed mkdtemp to the working
// directory.
std::string bench_folder()
{
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/orvan_bench_log_XXXXXX";
  return mkdtemp(templ.data()) ? templ : std::string(".");
}

const std::string &folder()
{
  static const std::string f = bench_folder();
  return f;
}

void BM_log_message(benchmark::State &state)
{
  // Threads wait for each other when the state loop starts and again when it ends, so thread 0 can
  // open the log before the loop and close it after, with no thread writing outside that span.
  if (state.thread_index() == 0)
    start_log_to_file((folder() + "/engine.txt").c_str());
  int i = 0;
  for (auto _ : state)
    logdbg("frame %d: loaded %s in %d ms", i++, "textures/ground.dds", 17);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0)
  {
    close_log_files();
    unlink(get_log_filename());
  }
}
BENCHMARK(BM_log_message)->Threads(1)->Threads(8)->UseRealTime();

// Global because every benchmark thread runs BM_fprintf with its own locals, yet all write to the
// stream thread 0 opened.
FILE *plain_stream = nullptr;

void BM_fprintf(benchmark::State &state)
{
  if (state.thread_index() == 0)
  {
    plain_stream = fopen((folder() + "/plain.txt").c_str(), "wb");
    setvbuf(plain_stream, nullptr, _IOFBF, STREAM_BUFFER_SIZE);
  }
  int i = 0;
  for (auto _ : state)
  {
    // Builds the prefix from seconds and hundredths: 12345 ms gives 12 and 345 / 10 = 34, printed
    // as " 12.34".
    const int ms = get_time_msec();
    fprintf(plain_stream, "%3d.%02d [D]  frame %d: loaded %s in %d ms\n", ms / 1000, ms % 1000 / 10, i++, "textures/ground.dds",
            17);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0)
  {
    fclose(plain_stream);
    unlink((folder() + "/plain.txt").c_str());
  }
}
BENCHMARK(BM_fprintf)->Threads(1)->Threads(8)->UseRealTime();
constexpr int LINES_PER_ROUND = 40000;
constexpr const char *LINE_TEXT = "loaded textures/ground.dds in 17 ms";

// Lines of the file that carry the message.
int message_lines(const std::string &path)
{
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    n += line.find(LINE_TEXT) != std::string::npos;
  return n;
}

// Runs `write_lines(first, count)` on `threads` threads that share LINES_PER_ROUND lines.
template <typename Write> void on_threads(int threads, Write write_lines)
{
  std::vector<std::thread> pool;
  // Integer division: 8 threads get 5,000 lines each, and thread 3 starts at 15,000. A thread
  // count that doesn't divide 40,000 leaves the remainder unwritten, which is why the caller works
  // out its expected total the same way.
  const int each = LINES_PER_ROUND / threads;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([=] { write_lines(t * each, each); });
  for (auto &th : pool)
    th.join();
}

void BM_log_vs_fprintf(benchmark::State &state)
{
  const int threads = int(state.range(0));
  const std::string ourPath = folder() + "/ratio_engine.txt", refPath = folder() + "/ratio_plain.txt";
  const std::string name = "log_lines/vs_fprintf/" + std::to_string(threads) + "_threads";
  const int expected = LINES_PER_ROUND / threads * threads;
  benchratio::Samples samples;
  bool oursFirst = true;
  for (auto _ : state)
  {
    double tOurs = 0, tRef = 0;
    auto runOurs = [&]
    {
      // Opening, joining the writers and closing all fall inside the timed span, so lines still
      // buffered at the end are paid for on both sides.
      tOurs = benchratio::time_once(
          [&]
          {
            start_log_to_file(ourPath.c_str());
            on_threads(threads,
                       [](int first, int count)
                       {
                         for (int i = first; i < first + count; i++)
                           logdbg("frame %d: %s", i, LINE_TEXT);
                       });
            close_log_files();
          });
    };
    auto runRef = [&]
    {
      tRef = benchratio::time_once(
          [&]
          {
            // message_lines counts the whole file, so "wb" must empty what the last round left.
            FILE *f = fopen(refPath.c_str(), "wb");
            setvbuf(f, nullptr, _IOFBF, STREAM_BUFFER_SIZE);
            on_threads(threads,
                       [f](int first, int count)
                       {
                         for (int i = first; i < first + count; i++)
                         {
                           const int ms = get_time_msec();
                           fprintf(f, "%3d.%02d [D]  frame %d: %s\n", ms / 1000, ms % 1000 / 10, i, LINE_TEXT);
                         }
                       });
            fclose(f);
          });
    };
    // Swapping the order each round keeps any advantage of going second from favouring one side.
    if (oursFirst)
      runOurs(), runRef();
    else
      runRef(), runOurs();
    oursFirst = !oursFirst;
    state.PauseTiming();
    const int ours = message_lines(ourPath), ref = message_lines(refPath);
    if (ours != expected || ref != expected)
      benchratio::record_mismatch(name, benchratio::NO_GOAL, 0,
                                  std::to_string(ours) + " and " + std::to_string(ref) + " lines of " + std::to_string(expected));
    state.ResumeTiming();
    samples.add(tOurs, tRef);
  }
  unlink(ourPath.c_str());
  unlink(refPath.c_str());
  state.counters["ratio"] = samples.median();
  benchratio::record(name, samples, benchratio::NO_GOAL, 0);
}
BENCHMARK(BM_log_vs_fprintf)->Arg(1)->Arg(8)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
