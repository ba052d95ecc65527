// The engine's own MD5, SHA3-256 and CRC-32 against OpenSSL's EVP digests and zlib's
// crc32 on the same buffers, in one run; prints ours/reference time ratios at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "prog/engine/coreUtil/crc32.h"
#include "prog/engine/coreUtil/md5.h"
#include "prog/engine/coreUtil/sha3.h"

namespace
{
const std::vector<int64_t> SIZES = {64, 1024, 64 << 10, 1 << 20};
constexpr const char *OURS = "ours";
constexpr const char *REFERENCE = "ref";
constexpr const char *MIN_STATISTIC = "min";
constexpr int REPETITIONS = 5;
constexpr double MIN_SECONDS_PER_REPETITION = 0.2;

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

void set_throughput(benchmark::State &state)
{
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void md5_ours(benchmark::State &state)
{
  auto data = input_bytes(size_t(state.range(0)));
  uint8_t digest[MD5_DIGEST_BYTES];
  for (auto _ : state)
  {
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data.data(), int(data.size()));
    md5_final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  set_throughput(state);
}

void sha3_ours(benchmark::State &state)
{
  auto data = input_bytes(size_t(state.range(0)));
  uint8_t digest[SHA3_256_DIGEST_BYTES];
  for (auto _ : state)
  {
    Sha3_256Context ctx;
    sha3_256_init(&ctx);
    sha3_256_update(&ctx, data.data(), int(data.size()));
    sha3_256_final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  set_throughput(state);
}

// OpenSSL at its best: the digest fetched once and one context reused.
void evp_digest(benchmark::State &state, const char *name)
{
  auto data = input_bytes(size_t(state.range(0)));
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state)
  {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  set_throughput(state);
}

void md5_ref(benchmark::State &state)
{
  evp_digest(state, "MD5");
}
void sha3_ref(benchmark::State &state)
{
  evp_digest(state, "SHA3-256");
}

void crc32_ours(benchmark::State &state)
{
  auto data = input_bytes(size_t(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32_calc(data.data(), uint32_t(data.size()), 0xFFFFFFFFu));
  set_throughput(state);
}

void crc32_ref(benchmark::State &state)
{
  auto data = input_bytes(size_t(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32(0L, data.data(), uInt(data.size())));
  set_throughput(state);
}

// Console output as usual, plus each benchmark's fastest repetition kept by name for
// the ratio table: the minimum is the figure least disturbed by other load.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == MIN_STATISTIC)
        times[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const
  {
    printf("\nours / reference time (below 1 is faster than the reference)\n");
    for (const auto &[name, ourTime] : times)
    {
      size_t at = name.find(std::string("/") + OURS + "/");
      if (at == std::string::npos)
        continue;
      std::string refName = name.substr(0, at) + "/" + REFERENCE + name.substr(at + 1 + strlen(OURS));
      auto ref = times.find(refName);
      if (ref != times.end() && ref->second > 0)
        printf("  %-22s %.2f\n", name.substr(0, at).append(name.substr(at + strlen(OURS) + 1)).c_str(), ourTime / ref->second);
    }
  }

private:
  std::map<std::string, double> times;
};

void register_pair(const char *family, void (*ours)(benchmark::State &), void (*ref)(benchmark::State &))
{
  for (auto [fn, who] : {std::pair{ours, OURS}, std::pair{ref, REFERENCE}})
  {
    auto *b = benchmark::RegisterBenchmark((std::string(family) + "/" + who).c_str(), fn);
    for (int64_t size : SIZES)
      b->Arg(size);
    b->Repetitions(REPETITIONS)
        ->MinTime(MIN_SECONDS_PER_REPETITION)
        ->DisplayAggregatesOnly(true)
        ->ComputeStatistics(MIN_STATISTIC, [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
  }
}
} // namespace

int main(int argc, char **argv)
{
  register_pair("md5", md5_ours, md5_ref);        // reference: OpenSSL EVP MD5
  register_pair("sha3_256", sha3_ours, sha3_ref); // reference: OpenSSL EVP SHA3-256
  register_pair("crc32", crc32_ours, crc32_ref);  // reference: zlib crc32
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
