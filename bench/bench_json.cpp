// Reading a 10 MB JSON document (web answers: arrays of objects with texts, integers,
// booleans and nesting) against jsoncpp's reader, in the same run with the sides
// alternating and the results checked equal; the median of the per-round ratios is
// reported beside its goal. RapidJSON's DOM is timed beside for reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>
#include <rapidjson/document.h>

#include "updater/core/keJson.h"

namespace
{
constexpr size_t TARGET_BYTES = 10 * 1024 * 1024;
constexpr double GOAL = 1.0;

// Built on the first call and kept, so the readers get the same bytes in each round and building
// it is not timed. The size is checked between items, so the text ends a little above the target
// with its last item whole.
const std::string &document()
{
  static const std::string doc = []
  {
    std::string s = "{\"status\":\"OK\",\"items\":[";
    for (int i = 0; s.size() < TARGET_BYTES; ++i)
    {
      if (i)
        s += ',';
      s += "{\"id\":" + std::to_string(1000000007LL * i) + ",\"name\":\"item \\\"" + std::to_string(i) +
           "\\\" \\u00e9t\\u00e9\",\"owner\":\"user_" + std::to_string(i % 977) +
           "@example.com\",\"tradable\":" + (i % 3 ? "true" : "false") + ",\"tags\":[\"a\",\"b/c\",\"" + std::to_string(i % 13) +
           "\"],\"meta\":{\"count\":" + std::to_string(i % 100) + ",\"path\":\"content\\/pack\\/file_" + std::to_string(i) +
           ".bin\",\"flags\":[1,2,3,null]}}";
    }
    return s + "],\"total\":" + std::to_string(TARGET_BYTES) + "}";
  }();
  return doc;
}

// The same summary from each tree: items, the sum of the ids and counts, and the bytes
// of all names.
struct Summary
{
  size_t items = 0;
  // With roughly 50,000 items the ids add up to about 1.2e18, which fits in 64 signed bits.
  int64_t sum = 0;
  size_t nameBytes = 0;
  bool operator==(const Summary &) const = default;
};

// Parses and walks the tree. The tree is local, so freeing it is part of the measured time, as it
// is for the other two readers. A failed parse returns zero items, which the caller rejects.
Summary ours_once(const std::string &doc)
{
  KeJson j;
  Summary s;
  if (!j.parseString(doc))
    return s;
  for (const KeParserVal &item : j.root.get("items").elements())
  {
    ++s.items;
    s.sum += item.get("id").asInt64() + item.get("meta").get("count").asInt64();
    s.nameBytes += item.get("name").bytes().size();
  }
  return s;
}

Summary jsoncpp_once(const std::string &doc)
{
  // Made once and reused, so only the first round pays for building the reader.
  static const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  Json::Value root;
  Json::String errors;
  Summary s;
  if (!reader->parse(doc.data(), doc.data() + doc.size(), &root, &errors))
    return s;
  for (const Json::Value &item : root["items"])
  {
    ++s.items;
    s.sum += item["id"].asInt64() + item["meta"]["count"].asInt64();
    s.nameBytes += item["name"].asString().size();
  }
  return s;
}

Summary rapidjson_once(const std::string &doc)
{
  rapidjson::Document d;
  Summary s;
  if (d.Parse(doc.data(), doc.size()).HasParseError())
    return s;
  for (const auto &item : d["items"].GetArray())
  {
    ++s.items;
    s.sum += item["id"].GetInt64() + item["meta"]["count"].GetInt64();
    s.nameBytes += item["name"].GetStringLength();
  }
  return s;
}

// The callable stores its result through a captured reference, so only the duration is returned.
template <typename Fn> double timed(Fn &&fn)
{
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_JsonDocumentVsJsoncpp(benchmark::State &state)
{
  const std::string &doc = document();
  std::vector<double> ratios, rapidRatios;
  double ours = 0, theirs = 0, rapid = 0;
  int round = 0;
  for (auto _ : state)
  {
    Summary a, b, c;
    double ta = 0, tb = 0, tc = 0;
    // Each side takes each place in turn.
    switch (round++ % 3)
    {
    case 0:
      ta = timed([&] { a = ours_once(doc); });
      tb = timed([&] { b = jsoncpp_once(doc); });
      tc = timed([&] { c = rapidjson_once(doc); });
      break;
    case 1:
      tb = timed([&] { b = jsoncpp_once(doc); });
      tc = timed([&] { c = rapidjson_once(doc); });
      ta = timed([&] { a = ours_once(doc); });
      break;
    default:
      tc = timed([&] { c = rapidjson_once(doc); });
      ta = timed([&] { a = ours_once(doc); });
      tb = timed([&] { b = jsoncpp_once(doc); });
      break;
    }
    // The check for zero items is needed because three failed parses would give equal, empty
    // summaries.
    if (a.items == 0 || !(a == b) || !(a == c))
    {
      state.SkipWithError("the readers disagree");
      return;
    }
    ours += ta;
    theirs += tb;
    rapid += tc;
    // Below 1 means ours was faster. Taking the ratio within a round keeps a slow round from
    // weighing on the others.
    ratios.push_back(ta / tb);
    rapidRatios.push_back(ta / tc);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(rapidRatios.begin(), rapidRatios.end());
  state.counters["bytes"] = double(doc.size());
  // The times are means over the iterations while the ratio is a median, so dividing the printed
  // times need not give median_ratio.
  state.counters["ours_ms"] = ours * 1000 / double(state.iterations());
  state.counters["jsoncpp_ms"] = theirs * 1000 / double(state.iterations());
  state.counters["rapidjson_ms"] = rapid * 1000 / double(state.iterations());
  state.counters["median_ratio"] = ratios[ratios.size() / 2];
  state.counters["goal"] = GOAL;
  state.counters["ratio_vs_rapidjson"] = rapidRatios[rapidRatios.size() / 2];
}
BENCHMARK(BM_JsonDocumentVsJsoncpp)->Unit(benchmark::kMillisecond)->Iterations(15);
} // namespace
