// The engine's own MD5, SHA3-256 and CRC-32 against OpenSSL's EVP digests and zlib's
// crc32 on the same buffers, in one run: the two sides alternate round by round, must
// give the same digest, and the median of the per-round time ratios (ours / reference)
// is reported.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/benchRatio.h"
#include "prog/engine/coreUtil/crc32.h"
#include "prog/engine/coreUtil/md5.h"
#include "prog/engine/coreUtil/sha3.h"

namespace
{
const std::vector<int64_t> SIZES = {64, 1024, 64 << 10, 1 << 20};
constexpr int ROUNDS = 41;
// The goals hold for buffers of this size and more; smaller ones are shown, not held.
constexpr int64_t GOAL_FROM_SIZE = 64 << 10;
constexpr double SHA3_GOAL = 1.3;
// MD5 is held to OpenSSL's hand-written assembly within a twentieth of its time.
constexpr double MD5_GOAL = 1.05;
// CRC-32 is held to zlib's crc32 on the same buffers, within half again its time.
constexpr double CRC32_GOAL = 1.5;

std::vector<uint8_t> input_bytes(size_t n)
{
  std::vector<uint8_t> v(n);
  uint32_t x = 0x12345678;
  for (auto &b : v)
  {
    x = x * 1664525u + 1013904223u;
    b = uint8_t(x >> 24);
  }
  return v;
}

// One round of a comparison: each side digests the buffer this many times, so that a
// side takes about a millisecond even on the smallest buffer and the clock's resolution
// does not count.
int repeats_for(size_t size)
{
  return int(std::max<size_t>(1, (1u << 20) / size));
}

using Digest = std::vector<uint8_t>;

Digest md5_ours(const std::vector<uint8_t> &data)
{
  Digest d(MD5_DIGEST_BYTES);
  Md5Context ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.data(), int(data.size()));
  md5_final(&ctx, d.data());
  return d;
}

Digest sha3_ours(const std::vector<uint8_t> &data)
{
  Digest d(SHA3_256_DIGEST_BYTES);
  Sha3_256Context ctx;
  sha3_256_init(&ctx);
  sha3_256_update(&ctx, data.data(), int(data.size()));
  sha3_256_final(&ctx, d.data());
  return d;
}

Digest crc32_ours(const std::vector<uint8_t> &data)
{
  const uint32_t c = crc32_calc(data.data(), uint32_t(data.size()), 0xFFFFFFFFu);
  return Digest{uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
}

Digest crc32_ref(const std::vector<uint8_t> &data)
{
  const uint32_t c = uint32_t(crc32(0L, data.data(), uInt(data.size())));
  return Digest{uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
}

// OpenSSL at its best: the digest fetched once and one context reused.
class Evp
{
public:
  explicit Evp(const char *name) : md(EVP_MD_fetch(nullptr, name, nullptr)), ctx(EVP_MD_CTX_new()) {}
  Evp(const Evp &) = delete;
  Evp &operator=(const Evp &) = delete;
  ~Evp()
  {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  Digest operator()(const std::vector<uint8_t> &data)
  {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    return Digest(digest, digest + len);
  }

private:
  EVP_MD *md;
  EVP_MD_CTX *ctx;
};

std::string size_name(int64_t size)
{
  return size >= (1 << 20) ? std::to_string(size >> 20) + "MiB" : size >= 1024 ? std::to_string(size >> 10) + "KiB" : std::to_string(size) + "B";
}

// Ours and the reference in alternating rounds (ours first in one round, the reference
// first in the next) on the same buffer; every round checks that both gave the same
// digest. The median ratio of the rounds is reported; sizes from GOAL_FROM_SIZE on
// print their ratio line for the summary.
template <typename Ours, typename Ref>
void compare(benchmark::State &state, const char *family, Ours ours, Ref ref, const char *op, double goal)
{
  const auto data = input_bytes(size_t(state.range(0)));
  const int repeats = repeats_for(data.size());
  const std::string name = std::string(family) + "/" + size_name(state.range(0));
  benchratio::Samples samples;
  bool ourFirst = true;
  for (auto _ : state)
  {
    Digest a, b;
    double tOurs = 0, tRef = 0;
    auto runOurs = [&] { tOurs = benchratio::time_once([&] { for (int i = 0; i < repeats; i++) benchmark::DoNotOptimize(a = ours(data)); }); };
    auto runRef = [&] { tRef = benchratio::time_once([&] { for (int i = 0; i < repeats; i++) benchmark::DoNotOptimize(b = ref(data)); }); };
    if (ourFirst)
      runOurs(), runRef();
    else
      runRef(), runOurs();
    ourFirst = !ourFirst;
    if (a != b)
      benchratio::record_mismatch(name, op, goal, "different digests");
    samples.add(tOurs, tRef);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * repeats * 2);
  state.counters["ratio"] = samples.median();
  if (state.range(0) >= GOAL_FROM_SIZE)
    benchratio::record(name, samples, op, goal);
}

void register_comparison(const char *family, void (*fn)(benchmark::State &))
{
  auto *b = benchmark::RegisterBenchmark(family, fn);
  for (int64_t size : SIZES)
    b->Arg(size);
  b->Iterations(ROUNDS)->Unit(benchmark::kMillisecond);
}
} // namespace

int main(int argc, char **argv)
{
  register_comparison("md5", [](benchmark::State &s) { compare(s, "md5", md5_ours, Evp("MD5"), benchratio::AT_MOST, MD5_GOAL); });
  register_comparison("sha3_256", [](benchmark::State &s) { compare(s, "sha3_256", sha3_ours, Evp("SHA3-256"), benchratio::AT_MOST, SHA3_GOAL); });
  register_comparison("crc32", [](benchmark::State &s) { compare(s, "crc32", crc32_ours, crc32_ref, benchratio::AT_MOST, CRC32_GOAL); });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
