// Compressed load streams against a bare library loop on the same data (the
// wrapper's overhead) and against the command-line tools, and the asynchronous
// writer against fwrite with a 128 KiB buffer on many short lines. Every
// iteration times both sides and reports ours / reference as "ratio".
#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include <zstd.h>

#include <benchmark/benchmark.h>

#include "prog/engine/ioSys/asyncWriter.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/ioSys/zlibLoadCB.h"
#include "prog/engine/ioSys/zstdIo.h"
#include "prog/engine/ioSys/zstdLoadCB.h"

namespace
{
using Clock = std::chrono::steady_clock;
constexpr size_t DATA_SIZE = 16 << 20;
constexpr int READ_PIECE = 65536;
constexpr int LINES = 200000;
constexpr int FWRITE_BUFFER = 128 << 10;

double seconds_since(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const std::string &sample_text()
{
  static const std::string text = []
  {
    static const char *const words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    std::string out;
    uint32_t x = 12345;
    while (out.size() < DATA_SIZE)
    {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      out += words[x % 8];
      out += (x >> 8) % 7 ? ' ' : '\n';
      if ((x >> 4) % 5 == 0)
        out += std::to_string(x % 100000);
    }
    out.resize(DATA_SIZE);
    return out;
  }();
  return text;
}

const std::string &zstd_frame()
{
  static const std::string frame = []
  {
    const std::string &text = sample_text();
    std::string out(zstd_compress_bound(text.size()), '\0');
    out.resize(zstd_compress(out.data(), out.size(), text.data(), text.size(), 3));
    return out;
  }();
  return frame;
}

std::string deflate_with(int window_bits)
{
  const std::string &text = sample_text();
  z_stream s = {};
  deflateInit2(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, text.size()), '\0');
  s.next_in = (Bytef *)text.data();
  s.avail_in = unsigned(text.size());
  s.next_out = (Bytef *)out.data();
  s.avail_out = unsigned(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

const std::string &raw_deflate()
{
  static const std::string data = deflate_with(-15);
  return data;
}

std::string temp_file(const char *name, const std::string &data)
{
  std::string path = std::string(P_tmpdir) + "/bench_streams_" + std::to_string(getpid()) + "_" + name;
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  return path;
}

size_t drain_stream(IGenLoad &in, std::vector<char> &buf)
{
  size_t total = 0;
  for (int n; (n = in.readSome(buf.data(), READ_PIECE)) > 0;)
    total += size_t(n);
  return total;
}

size_t bare_zstd(const std::string &frame, std::vector<char> &buf)
{
  ZSTD_DStream *ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  size_t total = 0;
  ZSTD_inBuffer in = {frame.data(), 0, 0};
  for (size_t fed = 0;;)
  {
    if (in.pos == in.size && fed < frame.size())
    {
      // The same 32 KiB input pieces the stream reader fetches.
      size_t piece = std::min<size_t>(32768, frame.size() - fed);
      in = {frame.data() + fed, piece, 0};
      fed += piece;
    }
    ZSTD_outBuffer out = {buf.data(), READ_PIECE, 0};
    size_t r = ZSTD_decompressStream(ds, &out, &in);
    total += out.pos;
    if (r == 0 || ZSTD_isError(r))
      break;
  }
  ZSTD_freeDStream(ds);
  return total;
}

size_t bare_inflate(const std::string &data, std::vector<char> &buf)
{
  z_stream s = {};
  inflateInit2(&s, -15);
  size_t fed = 0, total = 0;
  for (;;)
  {
    if (s.avail_in == 0 && fed < data.size())
    {
      size_t piece = std::min<size_t>(16384, data.size() - fed);
      s.next_in = (Bytef *)data.data() + fed;
      s.avail_in = unsigned(piece);
      fed += piece;
    }
    s.next_out = (Bytef *)buf.data();
    s.avail_out = READ_PIECE;
    int r = inflate(&s, Z_SYNC_FLUSH);
    total += READ_PIECE - s.avail_out;
    if (r != Z_OK)
      break;
  }
  inflateEnd(&s);
  return total;
}

void report(benchmark::State &state, double ours, double ref)
{
  state.counters["ratio"] = benchmark::Counter(ours / ref);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(DATA_SIZE));
}

void BM_ZstdLoadCB_vs_bare(benchmark::State &state)
{
  const std::string &frame = zstd_frame();
  std::vector<char> buf(READ_PIECE);
  double ours = 0, ref = 0;
  for (auto _ : state)
  {
    auto t0 = Clock::now();
    InPlaceMemLoadCB src(frame.data(), int(frame.size()));
    ZstdLoadCB z(src, int(frame.size()));
    benchmark::DoNotOptimize(drain_stream(z, buf));
    ours += seconds_since(t0);
    t0 = Clock::now();
    benchmark::DoNotOptimize(bare_zstd(frame, buf));
    ref += seconds_since(t0);
  }
  report(state, ours, ref);
}
BENCHMARK(BM_ZstdLoadCB_vs_bare)->Unit(benchmark::kMillisecond);

void BM_ZlibLoadCB_vs_bare(benchmark::State &state)
{
  const std::string &data = raw_deflate();
  std::vector<char> buf(READ_PIECE);
  double ours = 0, ref = 0;
  for (auto _ : state)
  {
    auto t0 = Clock::now();
    InPlaceMemLoadCB src(data.data(), int(data.size()));
    ZlibLoadCB z(src, int(data.size()), true, false);
    benchmark::DoNotOptimize(drain_stream(z, buf));
    ours += seconds_since(t0);
    t0 = Clock::now();
    benchmark::DoNotOptimize(bare_inflate(data, buf));
    ref += seconds_since(t0);
  }
  report(state, ours, ref);
}
BENCHMARK(BM_ZlibLoadCB_vs_bare)->Unit(benchmark::kMillisecond);

// The command-line tools read a file and write to /dev/null; ours reads the same
// file through the engine's file stream path (whole file in memory first, like them).
void tool_comparison(benchmark::State &state, const std::string &packed, const char *command_format, bool zstd)
{
  std::string path = temp_file(zstd ? "z.zst" : "z.gz", packed);
  std::string command(512, '\0');
  command.resize(size_t(snprintf(command.data(), command.size(), command_format, path.c_str())));
  std::vector<char> buf(READ_PIECE);
  double ours = 0, ref = 0;
  for (auto _ : state)
  {
    auto t0 = Clock::now();
    FILE *f = fopen(path.c_str(), "rb");
    std::string file(packed.size(), '\0');
    benchmark::DoNotOptimize(fread(file.data(), 1, file.size(), f));
    fclose(f);
    InPlaceMemLoadCB src(file.data(), int(file.size()));
    if (zstd)
    {
      ZstdLoadCB z(src, int(file.size()));
      benchmark::DoNotOptimize(drain_stream(z, buf));
    }
    else
    {
      ZlibLoadCB z(src, int(file.size()), false, false);
      benchmark::DoNotOptimize(drain_stream(z, buf));
    }
    ours += seconds_since(t0);
    t0 = Clock::now();
    if (system(command.c_str()) != 0)
      state.SkipWithError("tool failed");
    ref += seconds_since(t0);
  }
  report(state, ours, ref);
  unlink(path.c_str());
}

void BM_ZstdLoadCB_vs_zstd_cli(benchmark::State &state)
{
  tool_comparison(state, zstd_frame(), "zstd -q -d -c %s > /dev/null", true);
}
BENCHMARK(BM_ZstdLoadCB_vs_zstd_cli)->Unit(benchmark::kMillisecond);

void BM_ZlibLoadCB_vs_gzip_cli(benchmark::State &state)
{
  // gzip reads the gzip wrapper; ours reads the zlib wrapper of the same deflate data.
  static const std::string gz = deflate_with(15 + 16);
  std::string path = temp_file("z.gz", gz);
  static const std::string zlib_wrapped = deflate_with(15);
  std::string command = "gzip -dc " + path + " > /dev/null";
  std::vector<char> buf(READ_PIECE);
  double ours = 0, ref = 0;
  for (auto _ : state)
  {
    auto t0 = Clock::now();
    InPlaceMemLoadCB src(zlib_wrapped.data(), int(zlib_wrapped.size()));
    ZlibLoadCB z(src, int(zlib_wrapped.size()), false, false);
    benchmark::DoNotOptimize(drain_stream(z, buf));
    ours += seconds_since(t0);
    t0 = Clock::now();
    if (system(command.c_str()) != 0)
      state.SkipWithError("gzip failed");
    ref += seconds_since(t0);
  }
  report(state, ours, ref);
  unlink(path.c_str());
}
BENCHMARK(BM_ZlibLoadCB_vs_gzip_cli)->Unit(benchmark::kMillisecond);

void BM_AsyncWriter_vs_fwrite(benchmark::State &state)
{
  std::vector<std::string> lines;
  for (int i = 0; i < 64; i++)
    lines.push_back("[I] 12:34:56.789 net: peer " + std::to_string(i * 7919) + " sent " + std::to_string(i * 31) + " bytes\n");
  std::string path = std::string(P_tmpdir) + "/bench_streams_" + std::to_string(getpid()) + "_log";
  double ours = 0, ref = 0;
  for (auto _ : state)
  {
    auto t0 = Clock::now();
    AsyncWriterCB *w = create_async_writer(path.c_str(), 131072, false);
    for (int i = 0; i < LINES; i++)
      w->write(lines[i & 63].data(), int(lines[i & 63].size()));
    delete w;
    ours += seconds_since(t0);
    t0 = Clock::now();
    FILE *f = fopen(path.c_str(), "wb");
    setvbuf(f, nullptr, _IOFBF, FWRITE_BUFFER);
    for (int i = 0; i < LINES; i++)
      fwrite(lines[i & 63].data(), 1, lines[i & 63].size(), f);
    fclose(f);
    ref += seconds_since(t0);
  }
  state.counters["ratio"] = benchmark::Counter(ours / ref);
  unlink(path.c_str());
}
BENCHMARK(BM_AsyncWriter_vs_fwrite)->Unit(benchmark::kMillisecond);
} // namespace
