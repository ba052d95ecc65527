// The headless HTML engine's selectors against lxml.cssselect: 1000 generated selectors
// (type, "*", id, class, attribute presence and value, compounds, descendant and child
// combinators, lists) run over one parsed 2 MB page through the engine's table, and
// the same selectors, compiled once, run by Python's lxml over the same page. The
// match counts of every selector must agree; page parsing and selector compiling on
// the Python side are outside its timing. Rounds interleaved, median ratio.
#include "bench/benchRatio.h"
#include "bench/scriptVsPython.h"
#include "platform/sciter/sciterApi.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{
constexpr size_t PAGE_BYTES = 2 * 1024 * 1024;
constexpr int SELECTORS = 1000;
constexpr int ROUNDS = 3;
constexpr double GOAL = 1.5;
constexpr const char *NAME = "css_select/1000x2MB";

struct Lcg
{
  uint64_t state = 0x2545F4914F6CDD1DULL;
  uint32_t next(uint32_t n)
  {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return uint32_t((state >> 33) % n);
  }
};

const char *TAGS[] = {"div", "span", "p", "ul", "li", "a", "b", "section"};

// Nested sections of blocks: every element closed, nothing the two parsers would
// rearrange.
std::string makePage(int &elements)
{
  Lcg r;
  std::string body;
  elements = 0;
  auto attrs = [&](int id)
  {
    std::string a = " id=\"e" + std::to_string(id) + "\" class=\"c" + std::to_string(r.next(20));
    if (r.next(2))
      a += " c" + std::to_string(r.next(20));
    a += "\"";
    if (r.next(3) == 0)
      a += " data-k=\"v" + std::to_string(r.next(10)) + "\"";
    if (r.next(7) == 0)
      a += " title=\"t\"";
    return a;
  };
  // Each call appends one start tag with the next id, in order.
  auto open = [&](const char *tag) { body += std::string("<") + tag + attrs(elements++) + ">"; };
  while (body.size() < PAGE_BYTES)
  {
    open("section");
    for (int d = 0; d < 6; d++)
    {
      open("div");
      open("p");
      body += "text ";
      open("b");
      body += "bold</b> ";
      open("a");
      body += "link</a></p>";
      open("ul");
      for (int i = 0; i < 3; i++)
      {
        open("li");
        open("span");
        body += "item</span></li>";
      }
      body += "</ul></div>";
    }
    body += "</section>\n";
  }
  return "<!DOCTYPE html><html><head><title>bench</title></head><body>" + body + "</body></html>";
}

// Selectors as pages write them. A descendant combinator's left side is a selective
// compound (an id, a tag with a class, a tag with an attribute value): lxml's XPath
// form of "div *" or "* .c" takes seconds per selector on this page, which would
// measure only that.
std::vector<std::string> makeSelectors(int elements)
{
  Lcg r;
  r.state = 0x9E3779B97F4A7C15ULL;
  auto simple = [&]() -> std::string
  {
    switch (r.next(8))
    {
    case 0: return TAGS[r.next(8)];
    case 1: return "#e" + std::to_string(r.next(uint32_t(elements)));
    case 2: return ".c" + std::to_string(r.next(20));
    case 3: return "[data-k]";
    case 4: return "[data-k=\"v" + std::to_string(r.next(10)) + "\"]";
    case 5: return std::string(TAGS[r.next(8)]) + ".c" + std::to_string(r.next(20));
    case 6: return ".c" + std::to_string(r.next(20)) + ".c" + std::to_string(r.next(20));
    default: return std::string(TAGS[r.next(8)]) + "[title]";
    }
  };
  auto selective = [&]() -> std::string
  {
    switch (r.next(3))
    {
    case 0: return "#e" + std::to_string(r.next(uint32_t(elements)));
    case 1: return std::string(TAGS[r.next(8)]) + ".c" + std::to_string(r.next(20));
    default: return std::string(TAGS[r.next(8)]) + "[data-k=\"v" + std::to_string(r.next(10)) + "\"]";
    }
  };
  auto complex = [&]() -> std::string
  {
    switch (r.next(4))
    {
    case 0: return simple();
    case 1: return simple() + " > " + simple();
    case 2: return selective() + " " + simple();
    default: return selective() + " " + simple() + " > " + simple();
    }
  };
  std::vector<std::string> out;
  for (int i = 0; i < SELECTORS; i++)
    out.push_back(i % 100 == 0 ? std::string("*") : r.next(5) == 0 ? complex() + ", " + complex() : complex());
  return out;
}

const char *PYTHON = R"(import sys, time, zlib, lxml.html
from lxml.cssselect import CSSSelector
root = lxml.html.document_fromstring(open(sys.argv[1], 'rb').read())
selectors = [CSSSelector(l) for l in open(sys.argv[2], encoding='utf-8').read().split('\n') if l]
t = time.perf_counter()
counts = [len(s(root)) for s in selectors]
t = time.perf_counter() - t
print('%08x' % zlib.crc32(','.join(map(str, counts)).encode()), t)
)";

void BM_CssSelect(benchmark::State &state)
{
  for (auto _ : state)
  {
    int elements = 0;
    std::string page = makePage(elements);
    std::vector<std::string> selectors = makeSelectors(elements);
    std::string lines;
    for (const std::string &s : selectors)
      lines += s + "\n";
    std::string pageFile = scriptvspython::write_temp("css_page", page, ".html");
    std::string selectorFile = scriptvspython::write_temp("css_selectors", lines, ".txt");
    std::string script = scriptvspython::write_temp("css_select", PYTHON, ".py");

    ISciterAPI &api = *SciterAPI();
    SciterRect frame{0, 0, 800, 600};
    HWINDOW w = api.SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
    api.SciterLoadHtml(w, reinterpret_cast<const uint8_t *>(page.data()), uint32_t(page.size()), nullptr);
    HELEMENT root = nullptr;
    api.SciterGetRootElement(w, &root);

    benchratio::Samples samples;
    for (int round = 0; round < ROUNDS; round++)
    {
      std::string counts;
      bool ok = true;
      double ours = benchratio::time_once(
          [&]
          {
            for (const std::string &s : selectors)
            {
              uint32_t n = 0;
              ok &= api.SciterSelectElements(
                        root, s.c_str(),
                        [](HELEMENT, void *p) -> BOOL
                        {
                          ++*static_cast<uint32_t *>(p);
                          return 0;
                        },
                        &n) == SCDOM_OK;
              counts += (counts.empty() ? "" : ",") + std::to_string(n);
            }
          });
      char ourCrc[16];
      snprintf(ourCrc, sizeof ourCrc, "%08lx", crc32(0, reinterpret_cast<const Bytef *>(counts.data()), uInt(counts.size())));
      std::string theirCrc;
      double theirs = 0;
      if (!ok ||
          !scriptvspython::run_outside("/usr/bin/python3 " + script + " " + pageFile + " " + selectorFile, theirCrc, theirs))
      {
        benchratio::record_mismatch(NAME, benchratio::AT_MOST, GOAL, ok ? "python did not answer" : "a selector was refused");
        break;
      }
      if (theirCrc != ourCrc)
      {
        benchratio::record_mismatch(NAME, benchratio::AT_MOST, GOAL, "match counts differ");
        break;
      }
      samples.add(ours, theirs);
    }
    if (!samples.empty())
      benchratio::record(NAME, samples, benchratio::AT_MOST, GOAL);
    state.counters["elements"] = elements;
    api.TestCloseWindow(w);
    unlink(pageFile.c_str());
    unlink(selectorFile.c_str());
    unlink(script.c_str());
  }
}
} // namespace

BENCHMARK(BM_CssSelect)->Iterations(1)->Unit(benchmark::kSecond);
