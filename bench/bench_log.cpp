// Log lines per second into a file, from 1 and 8 threads, against fprintf into a
// stream with a 128 KiB buffer writing the same kind of line (time prefix, tag, text).
#include "prog/engine/log/log.h"
#include "prog/engine/osApiWrappers/timeBase.h"

#include <benchmark/benchmark.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace
{
constexpr size_t STREAM_BUFFER_SIZE = 128 << 10;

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
} // namespace
