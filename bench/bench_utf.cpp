// UTF-8 to UTF-32 conversion speed of the engine's converter against glibc's iconv(3) on the
// same mixed-script text; "ratio" (engine / iconv time) below 1 means the engine converter
// is faster.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iconv.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "bench/benchRatio.h"
#include "prog/engine/coreUtil/unicode.h"

namespace
{
// Latin, Cyrillic, CJK and emoji: one- to four-byte sequences in proportions of real text.
std::string make_text()
{
  const std::string words[] = {"the quick brown fox ",
                               "jumps over ",
                               "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ",
                               "\xe4\xb8\x96\xe7\x95\x8c ",
                               "caf\xc3\xa9 ",
                               "\xf0\x9f\x98\x80 ",
                               "lazy dog. "};
  std::string text;
  for (unsigned i = 0; text.size() < (1u << 20); i = i * 1103515245u + 12345u)
    text += words[(i >> 16) % 7];
  return text;
}

const std::string &text()
{
  static const std::string t = make_text();
  return t;
}

size_t engine_convert(const std::string &in, std::vector<wchar_t> &out)
{
  const char *src = in.data();
  wchar_t *dst = out.data();
  if (convert_utf8_to_utf32(&src, in.data() + in.size(), &dst, out.data() + out.size(), utf_strict) != utf_ok)
    abort();
  return size_t(dst - out.data());
}

size_t iconv_convert(iconv_t cd, const std::string &in, std::vector<wchar_t> &out)
{
  char *src = const_cast<char *>(in.data());
  size_t srcLeft = in.size();
  char *dst = (char *)out.data();
  size_t dstLeft = out.size() * sizeof(wchar_t);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == size_t(-1))
    abort();
  return (out.size() * sizeof(wchar_t) - dstLeft) / sizeof(wchar_t);
}

struct Iconv
{
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  ~Iconv() { iconv_close(cd); }
};

void BM_Utf8ToUtf32_Engine(benchmark::State &state)
{
  std::vector<wchar_t> out(text().size());
  for (auto _ : state)
    benchmark::DoNotOptimize(engine_convert(text(), out));
  state.SetBytesProcessed(int64_t(state.iterations() * text().size()));
}
BENCHMARK(BM_Utf8ToUtf32_Engine);

void BM_Utf8ToUtf32_Iconv(benchmark::State &state)
{
  Iconv ic;
  std::vector<wchar_t> out(text().size());
  for (auto _ : state)
    benchmark::DoNotOptimize(iconv_convert(ic.cd, text(), out));
  state.SetBytesProcessed(int64_t(state.iterations() * text().size()));
}
BENCHMARK(BM_Utf8ToUtf32_Iconv);

// Both converters, interleaved (each first in every other round), on the same text into
// buffers of the same size; both must give the same code points. The median ratio of the
// rounds, engine / iconv time, counts.
void BM_Utf8ToUtf32_Ratio(benchmark::State &state)
{
  Iconv ic;
  std::vector<wchar_t> a(text().size()), b(text().size());
  benchratio::Samples samples;
  bool engineFirst = true;
  for (auto _ : state)
  {
    size_t na = 0, nb = 0;
    double tEngine = 0, tIconv = 0;
    auto runEngine = [&] { tEngine = benchratio::time_once([&] { na = engine_convert(text(), a); }); };
    auto runIconv = [&] { tIconv = benchratio::time_once([&] { nb = iconv_convert(ic.cd, text(), b); }); };
    if (engineFirst)
      runEngine(), runIconv();
    else
      runIconv(), runEngine();
    engineFirst = !engineFirst;
    if (na != nb || !std::equal(a.begin(), a.begin() + ptrdiff_t(na), b.begin()))
      benchratio::record_mismatch("utf8_to_utf32/vs_iconv", benchratio::NO_GOAL, 0, "different code points");
    samples.add(tEngine, tIconv);
  }
  state.counters["ratio"] = samples.median();
  benchratio::record("utf8_to_utf32/vs_iconv", samples, benchratio::NO_GOAL, 0);
}
BENCHMARK(BM_Utf8ToUtf32_Ratio)->Iterations(41);
} // namespace
