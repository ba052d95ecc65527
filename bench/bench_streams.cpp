// Compressed load streams against a bare library loop on the same data (the wrapper's
// overhead) and against the command-line tools, and the asynchronous writer against
// fwrite with a 128 KiB buffer on many short lines. In every comparison both sides read
// the same source and write to the same kind of sink: memory to a 64 KiB buffer, a file
// to /dev/null, lines to the same file. An untimed round first checks that both sides
// give the same byte count and CRC-32; each timed round checks the byte count again.
// The two sides alternate which runs first; the median ratio (ours / reference) counts.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchRatio.h"
#include "prog/engine/ioSys/asyncWriter.h"
#include "prog/engine/ioSys/fileStream.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/ioSys/zlibLoadCB.h"
#include "prog/engine/ioSys/zstdIo.h"
#include "prog/engine/ioSys/zstdLoadCB.h"

namespace
{
constexpr size_t DATA_SIZE = 16 << 20;
constexpr int READ_PIECE = 65536;
constexpr int LINES = 200000;
constexpr int FWRITE_BUFFER = 128 << 10;
constexpr int ROUNDS = 11;
constexpr size_t GZIP_HEADER = 10; // no name, comment or extra field: deflate_with writes none
constexpr size_t GZIP_TRAILER = 8;

// Where the decoded bytes go: counted always, digested in the checking round, written
// to a descriptor (/dev/null) when there is one.
struct Sink
{
  bool digest = false;
  int fd = -1;
  size_t bytes = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  bool failed = false;

  void put(const void *data, size_t n)
  {
    bytes += n;
    if (digest)
      crc = crc32(crc, (const Bytef *)data, uInt(n));
    if (fd >= 0 && write(fd, data, n) != ssize_t(n))
      failed = true;
  }
  bool same(const Sink &o) const { return bytes == o.bytes && crc == o.crc && !failed && !o.failed; }
  std::string text() const { return std::to_string(bytes) + " bytes, crc " + std::to_string(crc); }
};

struct DevNull
{
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ~DevNull() { close(fd); }
};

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

const std::string &gzip_file_bytes()
{
  static const std::string data = deflate_with(15 + 16);
  return data;
}

std::string temp_path(const char *name)
{
  return std::string(P_tmpdir) + "/bench_streams_" + std::to_string(getpid()) + "_" + name;
}

std::string temp_file(const char *name, const std::string &data)
{
  std::string path = temp_path(name);
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  return path;
}

void drain_stream(IGenLoad &in, std::vector<char> &buf, Sink &sink)
{
  for (int n; (n = in.readSome(buf.data(), READ_PIECE)) > 0;)
    sink.put(buf.data(), size_t(n));
}

void bare_zstd(const std::string &frame, std::vector<char> &buf, Sink &sink)
{
  ZSTD_DStream *ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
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
    sink.put(buf.data(), out.pos);
    if (r == 0 || ZSTD_isError(r))
      break;
  }
  ZSTD_freeDStream(ds);
}

void bare_inflate(const std::string &data, std::vector<char> &buf, Sink &sink)
{
  z_stream s = {};
  inflateInit2(&s, -15);
  size_t fed = 0;
  for (;;)
  {
    if (s.avail_in == 0 && fed < data.size())
    {
      // The same 16 KiB input pieces the stream reader fetches.
      size_t piece = std::min<size_t>(16384, data.size() - fed);
      s.next_in = (Bytef *)data.data() + fed;
      s.avail_in = unsigned(piece);
      fed += piece;
    }
    s.next_out = (Bytef *)buf.data();
    s.avail_out = READ_PIECE;
    int r = inflate(&s, Z_SYNC_FLUSH);
    sink.put(buf.data(), READ_PIECE - s.avail_out);
    if (r != Z_OK)
      break;
  }
  inflateEnd(&s);
}

// Runs a command directly (no shell) with its standard output on `out_fd`, or collected
// into `sink` when out_fd is -1. False when it could not run or failed.
bool run_tool(const std::vector<std::string> &args, int out_fd, Sink *sink)
{
  int fds[2] = {-1, -1};
  if (out_fd < 0 && pipe(fds) != 0)
    return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : fds[1], STDOUT_FILENO);
  if (out_fd < 0)
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd < 0)
  {
    close(fds[1]);
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
      sink->put(buf, size_t(n));
    close(fds[0]);
  }
  int status = 0;
  return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The loop every comparison shares: one checking round, then interleaved timed rounds.
// `ours` and `ref` fill the sink they are given.
template <typename Ours, typename Ref>
void compare(benchmark::State &state, const std::string &name, Ours ours, Ref ref, int sink_fd, int64_t bytes_per_side)
{
  Sink a{true, sink_fd}, b{true, sink_fd};
  ours(a);
  ref(b);
  if (!a.same(b) || a.bytes == 0)
  {
    benchratio::record_mismatch(name, benchratio::NO_GOAL, 0, "ours " + a.text() + ", reference " + b.text());
    state.SkipWithError("the two sides disagree");
    return;
  }
  benchratio::Samples samples;
  bool ourFirst = true;
  for (auto _ : state)
  {
    Sink x{false, sink_fd}, y{false, sink_fd};
    double tOurs = 0, tRef = 0;
    auto runOurs = [&] { tOurs = benchratio::time_once([&] { ours(x); }); };
    auto runRef = [&] { tRef = benchratio::time_once([&] { ref(y); }); };
    if (ourFirst)
      runOurs(), runRef();
    else
      runRef(), runOurs();
    ourFirst = !ourFirst;
    // The tools write straight to /dev/null: their byte count is the checking round's.
    if (x.failed || y.failed || x.bytes != a.bytes || (y.bytes != 0 && y.bytes != b.bytes))
      benchratio::record_mismatch(name, benchratio::NO_GOAL, 0, "ours " + x.text() + ", reference " + y.text());
    samples.add(tOurs, tRef);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes_per_side * 2);
  state.counters["ratio"] = samples.median();
  benchratio::record(name, samples, benchratio::NO_GOAL, 0);
}

void BM_ZstdLoadCB_vs_bare(benchmark::State &state)
{
  const std::string &frame = zstd_frame();
  std::vector<char> buf(READ_PIECE);
  compare(
      state, "zstd_load/vs_bare_zstd",
      [&](Sink &sink)
      {
        InPlaceMemLoadCB src(frame.data(), int(frame.size()));
        ZstdLoadCB z(src, int(frame.size()));
        drain_stream(z, buf, sink);
      },
      [&](Sink &sink) { bare_zstd(frame, buf, sink); }, -1, DATA_SIZE);
}
BENCHMARK(BM_ZstdLoadCB_vs_bare)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);

void BM_ZlibLoadCB_vs_bare(benchmark::State &state)
{
  const std::string &data = raw_deflate();
  std::vector<char> buf(READ_PIECE);
  compare(
      state, "zlib_load/vs_bare_inflate",
      [&](Sink &sink)
      {
        InPlaceMemLoadCB src(data.data(), int(data.size()));
        ZlibLoadCB z(src, int(data.size()), true, false);
        drain_stream(z, buf, sink);
      },
      [&](Sink &sink) { bare_inflate(data, buf, sink); }, -1, DATA_SIZE);
}
BENCHMARK(BM_ZlibLoadCB_vs_bare)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);

// The same compressed file on disk for both: the tool reads it and writes to /dev/null;
// ours reads it through the engine's file stream and writes what it decodes to /dev/null.
void BM_ZstdLoadCB_vs_zstd_cli(benchmark::State &state)
{
  const std::string path = temp_file("z.zst", zstd_frame());
  DevNull null;
  std::vector<char> buf(READ_PIECE);
  compare(
      state, "zstd_file_load/vs_zstd_cli",
      [&](Sink &sink)
      {
        FullFileLoadCB src(path.c_str());
        ZstdLoadCB z(src, int(src.targetDataSize()));
        drain_stream(z, buf, sink);
      },
      [&](Sink &sink) { sink.failed |= !run_tool({"zstd", "-q", "-d", "-c", path}, sink.digest ? -1 : null.fd, &sink); },
      null.fd, DATA_SIZE);
  unlink(path.c_str());
}
BENCHMARK(BM_ZstdLoadCB_vs_zstd_cli)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);

// gzip's own format for both: ours steps over the 10-byte header and reads the deflate
// data up to the 8-byte trailer.
void BM_ZlibLoadCB_vs_gzip_cli(benchmark::State &state)
{
  const std::string &gz = gzip_file_bytes();
  const std::string path = temp_file("z.gz", gz);
  DevNull null;
  std::vector<char> buf(READ_PIECE);
  compare(
      state, "gzip_file_load/vs_gzip_cli",
      [&](Sink &sink)
      {
        FullFileLoadCB src(path.c_str());
        const int64_t size = src.targetDataSize();
        src.seekRel(int(GZIP_HEADER));
        ZlibLoadCB z(src, int(size - int64_t(GZIP_HEADER + GZIP_TRAILER)), true, false);
        drain_stream(z, buf, sink);
      },
      [&](Sink &sink) { sink.failed |= !run_tool({"gzip", "-d", "-c", path}, sink.digest ? -1 : null.fd, &sink); },
      null.fd, DATA_SIZE);
  unlink(path.c_str());
}
BENCHMARK(BM_ZlibLoadCB_vs_gzip_cli)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);

// Both write the same lines to the same file; the file is the sink, read back to check.
void file_into(const std::string &path, Sink &sink)
{
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
  {
    sink.failed = true;
    return;
  }
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
    sink.put(buf, n);
  fclose(f);
}

void BM_AsyncWriter_vs_fwrite(benchmark::State &state)
{
  std::vector<std::string> lines;
  for (int i = 0; i < 64; i++)
    lines.push_back("[I] 12:34:56.789 net: peer " + std::to_string(i * 7919) + " sent " + std::to_string(i * 31) + " bytes\n");
  size_t total = 0;
  for (int i = 0; i < LINES; i++)
    total += lines[i & 63].size();
  const std::string path = temp_path("log");
  // Timed rounds count the file's size only; the checking round reads the file back.
  auto settle = [&](Sink &sink)
  {
    if (sink.digest)
      file_into(path, sink);
    else
    {
      struct stat st;
      sink.bytes = stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
    }
  };
  compare(
      state, "async_writer/vs_fwrite",
      [&](Sink &sink)
      {
        AsyncWriterCB *w = create_async_writer(path.c_str(), 131072, false);
        for (int i = 0; i < LINES; i++)
          w->write(lines[i & 63].data(), int(lines[i & 63].size()));
        delete w;
        settle(sink);
      },
      [&](Sink &sink)
      {
        FILE *f = fopen(path.c_str(), "wb");
        setvbuf(f, nullptr, _IOFBF, FWRITE_BUFFER);
        for (int i = 0; i < LINES; i++)
          fwrite(lines[i & 63].data(), 1, lines[i & 63].size(), f);
        fclose(f);
        settle(sink);
      },
      -1, int64_t(total));
  unlink(path.c_str());
}
BENCHMARK(BM_AsyncWriter_vs_fwrite)->Unit(benchmark::kMillisecond)->Iterations(ROUNDS);
} // namespace
