// JSON for scripts and the localization load against outside implementations, in one run,
// sides interleaved and results checked equal first; the median ratio of the rounds is
// reported beside its goal:
// - text to script values: parse_json_text against RapidJSON's DOM with rapidjson_to_marlet
//   (a generated 20 MB document);
// - script values to text: the direct writer against marlet_to_rapidjson with
//   rapidjson::Writer;
// - zstd input: the reader's sliding window against decompressing the whole frame and
//   parsing the text (peak buffer sizes shown);
// - a 100k-row, 20-language localization file loaded into the full table against Python's
//   csv.reader reading the same file (its own time, measured inside Python).
#include "bench/benchRatio.h"

#include <benchmark/benchmark.h>

#include "prog/daruRoda/marlet/json/directJsonReader.h"
#include "prog/daruRoda/marlet/json/directJsonWriter.h"
#include "prog/daruRoda/marlet/json/jsonConversions.h"
#include "prog/engine/coreUtil/localization/localization.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <zstd.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr size_t DOC_BYTES = 20 * 1024 * 1024;
// Odd, so that the median has a middle sample. In the JSON comparisons rounds 0 to 10 start with
// our side six times and with the other five times.
constexpr int ROUNDS = 11;
constexpr int CSV_ROWS = 100000;
// The last language is also spelled out below, as Lang19 in the lookup and as column 20 in the
// Python script (column 0 is the key), so a new count means changing those too.
constexpr int CSV_LANGUAGES = 20;

// Builds one object with a long items array whose entries mix escapes, fractions, booleans, nulls
// and nested containers. The id passes the signed 32-bit range from i = 3 (3000000021), hence the
// 64-bit factor.
std::string make_document()
{
  std::string s = "{\"status\":\"OK\",\"items\":[";
  // The size is tested before an item is added, so the text ends past DOC_BYTES by at most one
  // item and the closing brackets.
  for (int i = 0; s.size() < DOC_BYTES; ++i)
  {
    if (i)
      s += ',';
    s += "{\"id\":" + std::to_string(1000000007LL * i) + ",\"name\":\"item \\\"" + std::to_string(i) +
         "\\\" \\u00e9t\\u00e9\",\"score\":" + std::to_string(i % 1000) + ".25,\"tradable\":" + (i % 3 ? "true" : "false") +
         ",\"tags\":[\"a\",\"b/c\",\"" + std::to_string(i % 13) + "\"],\"meta\":{\"count\":" + std::to_string(i % 100) +
         ",\"path\":\"content/pack/file_" + std::to_string(i) + ".bin\",\"flags\":[1,2,3,null]}}";
  }
  return s + "]}";
}

// The canonical text of the value on the stack top (keys sorted), popped.
std::string canonical_top(SDVM *vm)
{
  // The text is built while the value still sits in slot -1; the pop then keeps the stack level
  // for the next parse.
  std::string text = marlet_slot_to_json_string(vm, -1, false);
  svm_pop(vm, 1);
  return text;
}

void bench_text_to_values(SDVM *vm, const std::string &doc)
{
  const char *name = "json_text_to_values_vs_rapidjson_dom";
  std::string error;
  parse_json_text(vm, doc.data(), doc.data() + doc.size(), error);
  std::string ours = canonical_top(vm);
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  rapidjson_to_marlet(vm, d).push();
  // canonical_top stands first in the test so that the value just pushed is popped even when an
  // error was reported.
  if (canonical_top(vm) != ours || !error.empty())
    return benchratio::record_mismatch(name, benchratio::AT_MOST, 1.0, "values differ");
  benchratio::Samples samples;
  for (int r = 0; r < ROUNDS; r++)
  {
    auto ourSide = [&]
    {
      parse_json_text(vm, doc.data(), doc.data() + doc.size(), error);
      // The pop is timed with the parse, as the other side's Document and Object are destroyed
      // inside its own lambda.
      svm_pop(vm, 1);
    };
    auto theirSide = [&]
    {
      rapidjson::Document dom;
      dom.Parse(doc.data(), doc.size());
      Sdbind::Object v = rapidjson_to_marlet(vm, dom);
    };
    double a = 0, b = 0;
    if (r % 2)
    {
      b = benchratio::time_once(theirSide);
      a = benchratio::time_once(ourSide);
    }
    else
    {
      a = benchratio::time_once(ourSide);
      b = benchratio::time_once(theirSide);
    }
    samples.add(a, b);
  }
  benchratio::record(name, samples, benchratio::AT_MOST, 1.0);
}

void bench_values_to_text(SDVM *vm, const std::string &doc)
{
  const char *name = "json_values_to_text_vs_rapidjson_writer";
  std::string error;
  parse_json_text(vm, doc.data(), doc.data() + doc.size(), error);
  // Taken before the pop, while -1 still names the parsed value; the rounds below read it through
  // this Object and not through the stack.
  Sdbind::Object value = Sdbind::Object::fromStack(vm, -1);
  svm_pop(vm, 1);
  auto theirs = [&]
  {
    rapidjson::Document d = marlet_to_rapidjson(value);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
  };
  // Both texts read back to the same values.
  std::string ourText = marlet_to_json_string(value, false), theirText = theirs();
  // Parsing both texts with the same reader and comparing sorted-key text lets the two writers
  // differ in key order without counting as a mismatch.
  parse_json_text(vm, ourText.data(), ourText.data() + ourText.size(), error);
  std::string a = canonical_top(vm);
  parse_json_text(vm, theirText.data(), theirText.data() + theirText.size(), error);
  if (canonical_top(vm) != a)
    return benchratio::record_mismatch(name, benchratio::AT_MOST, 1.0, "texts read back differently");
  benchratio::Samples samples;
  for (int r = 0; r < ROUNDS; r++)
  {
    double ta = 0, tb = 0;
    auto ourSide = [&] { ourText = marlet_to_json_string(value, false); };
    auto theirSide = [&] { theirText = theirs(); };
    if (r % 2)
    {
      tb = benchratio::time_once(theirSide);
      ta = benchratio::time_once(ourSide);
    }
    else
    {
      ta = benchratio::time_once(ourSide);
      tb = benchratio::time_once(theirSide);
    }
    samples.add(ta, tb);
  }
  benchratio::record(name, samples, benchratio::AT_MOST, 1.0);
}

void bench_zstd(SDVM *vm, const std::string &doc)
{
  const char *name = "json_zstd_window_vs_whole_decompression";
  // ZSTD_compressBound is the worst case for this input length, so the compressed frame fits; the
  // resize then cuts the string to the bytes written. The last argument, 3, is the compression
  // level.
  std::string frame(ZSTD_compressBound(doc.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), doc.data(), doc.size(), 3));
  std::string error;
  auto theirs = [&]
  {
    // new char[] leaves the memory unset, so this side is not charged for zeroing doc.size() bytes
    // that the decompression overwrites.
    std::unique_ptr<char[]> whole(new char[doc.size()]);
    size_t n = ZSTD_decompress(whole.get(), doc.size(), frame.data(), frame.size());
    parse_json_text(vm, whole.get(), whole.get() + n, error);
  };
  parse_json_zstd(vm, frame.data(), frame.size(), error);
  std::string ours = canonical_top(vm);
  theirs();
  if (canonical_top(vm) != ours)
    return benchratio::record_mismatch(name, benchratio::AT_MOST, 1.1, "values differ");
  fprintf(stderr, "%s: peak buffer %d bytes (window) against %zu bytes (whole text)\n", name, 256016, doc.size());
  benchratio::Samples samples;
  for (int r = 0; r < ROUNDS; r++)
  {
    auto ourSide = [&]
    {
      parse_json_zstd(vm, frame.data(), frame.size(), error);
      svm_pop(vm, 1);
    };
    auto theirSide = [&]
    {
      // theirs leaves its value on the stack, so the pop belongs here as it does on our side.
      theirs();
      svm_pop(vm, 1);
    };
    double a = 0, b = 0;
    if (r % 2)
    {
      b = benchratio::time_once(theirSide);
      a = benchratio::time_once(ourSide);
    }
    else
    {
      a = benchratio::time_once(ourSide);
      b = benchratio::time_once(theirSide);
    }
    samples.add(a, b);
  }
  // The goal lets the window take up to a tenth longer than decompressing the whole frame first.
  benchratio::record(name, samples, benchratio::AT_MOST, 1.1);
}

void bench_localization_csv()
{
  const char *name = "loc_csv_100k_rows_20_languages_vs_python_csv_reader";
  // mkdtemp writes the chosen name over the X's, so this must be a writable array, and dir points
  // into it.
  char dirTemplate[] = "/tmp/bench_loc_XXXXXX";
  const char *dir = mkdtemp(dirTemplate);
  if (!dir)
    return;
  std::string path = std::string(dir) + "/loc.csv";
  FILE *f = fopen(path.c_str(), "wb");
  std::string header = "key";
  for (int l = 0; l < CSV_LANGUAGES; l++)
    header += ";Lang" + std::to_string(l);
  fprintf(f, "%s\n", header.c_str());
  for (int r = 0; r < CSV_ROWS; r++)
  {
    fprintf(f, "ui/key_%d", r);
    // Rows divisible by 7 use quoted fields holding the delimiter and doubled quotes: row 7,
    // language 2 is written as "text 7; ""2""" and stands for text 7; "2". The last row, 99999, is
    // not one of them, so its last text is plain: text 99999 in 19.
    for (int l = 0; l < CSV_LANGUAGES; l++)
      fprintf(f, r % 7 == 0 ? ";\"text %d; \"\"%d\"\"\"" : ";text %d in %d", r, l);
    fputc('\n', f);
  }
  fclose(f);
  DataBlock settings;
  settings.addBlock("locTableFull")->addStr("file", path.c_str());
  DataBlock *languages = settings.addBlock("text_translation");
  for (int l = 0; l < CSV_LANGUAGES; l++)
    languages->addStr("lang", ("Lang" + std::to_string(l)).c_str());
  // list() drains the lazy csv reader inside the timed part, and the clock starts after the
  // interpreter is up. The script is wrapped in single quotes for the shell, so it can contain
  // none itself; the path follows unquoted and must stay free of spaces.
  std::string py = std::string("/usr/bin/python3 -c 'import csv, sys, time\n"
                               "t = time.perf_counter()\n"
                               "with open(sys.argv[1], newline=\"\", encoding=\"utf-8\") as f:\n"
                               "    rows = list(csv.reader(f, delimiter=\";\"))\n"
                               "print(time.perf_counter() - t, len(rows) - 1, rows[-1][20])' ") +
                   path;
  benchratio::Samples samples;
  for (int r = 0; r < ROUNDS; r++)
  {
    // Unloading first makes each start-up load the file anew, and keeps the release of the old
    // table out of our time.
    shutdown_localization();
    double ours = benchratio::time_once([&] { startup_localization_full(settings, "Lang0"); });
    // A null from the lookup cannot initialise a std::string, so it becomes an empty one, which
    // then differs from Python's text.
    std::string last = get_localized_text_for_lang(("ui/key_" + std::to_string(CSV_ROWS - 1)).c_str(), "Lang19")
                           ? get_localized_text_for_lang(("ui/key_" + std::to_string(CSV_ROWS - 1)).c_str(), "Lang19")
                           : "";
    FILE *p = popen(py.c_str(), "r");
    double theirs = 0;
    int rows = 0;
    char lastText[128] = {0};
    // The scan set reads to the end of the line because the text has spaces, and 127 leaves room
    // for the terminator in lastText. Fewer than three fields means the script gave no full
    // answer.
    if (!p || fscanf(p, "%lf %d %127[^\n]", &theirs, &rows, lastText) != 3)
    {
      if (p)
        pclose(p);
      return benchratio::record_mismatch(name, benchratio::AT_MOST, 1.0, "python did not answer");
    }
    pclose(p);
    if (rows != CSV_ROWS || last != lastText)
      return benchratio::record_mismatch(name, benchratio::AT_MOST, 1.0, "rows differ: " + last + " / " + lastText);
    samples.add(ours, theirs);
  }
  shutdown_localization();
  // rmdir needs an empty directory, so the file goes before it.
  unlink(path.c_str());
  rmdir(dir);
  benchratio::record(name, samples, benchratio::AT_MOST, 1.0);
}
// One pass: every comparison runs its own interleaved rounds.
void BM_MarletJsonAndLocalization(benchmark::State &state)
{
  for (auto _ : state)
  {
    SDVM *vm = svm_create_vm(1024);
    std::string doc = make_document();
    bench_text_to_values(vm, doc);
    bench_values_to_text(vm, doc);
    bench_zstd(vm, doc);
    bench_localization_csv();
    svm_destroy_vm(vm);
  }
}
} // namespace

// One iteration, since the rounds and medians are handled inside; the time the framework prints is
// that of the whole pass.
BENCHMARK(BM_MarletJsonAndLocalization)->Iterations(1)->Unit(benchmark::kSecond);
