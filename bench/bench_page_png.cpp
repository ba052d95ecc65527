// The HTML engine's painter, whole process, against headless Chromium taking a
// screenshot of the same page, and the engine's redraw after a text change.
//
// page_png/proof_page: the launcher proof's page (testdata/launcherProof/data/main.html)
// painted into a 960 x 600 PNG by this program run again as "--paint PAGE PNG" (load,
// lay out, paint, write), against `chromium --headless --screenshot` of the same page at
// the same size; both started the same way, in a network namespace of their own, with
// the same fonts (testdata/fonts/fonts.conf). Both PNGs, read back by cairo, must show
// the page's background and the Install button's colour at the same points. Rounds
// interleaved, median ratio of the two process times.
//
// page_redraw/text_change_ms: the same page in a 960 x 600 view; each step sets the
// "percent" text to a new number and paints the page into the window's buffer, which
// lays it out again first; the median milliseconds of a step.
#include "bench/benchRatio.h"
#include "platform/sciter/pagePng.h"
#include "platform/sciter/sciterApi.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace
{
constexpr int ROUNDS = 5;
constexpr int REDRAWS = 200;
constexpr int WIDTH = 960, HEIGHT = 600;
constexpr double PNG_GOAL = 0.15, REDRAW_GOAL_MS = 5;
constexpr const char *PNG_NAME = "page_png/proof_page";
constexpr const char *REDRAW_NAME = "page_redraw/text_change_ms";

std::string source_path(const std::string &rel)
{
  return std::string(ORVAN_SOURCE_DIR) + "/" + rel;
}

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

HWINDOW open_page(const std::string &html)
{
  ISciterAPI &api = *SciterAPI();
  SciterRect frame{0, 0, WIDTH, HEIGHT};
  HWINDOW w = api.SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
  api.SciterLoadHtml(w, reinterpret_cast<const uint8_t *>(html.data()), uint32_t(html.size()), nullptr);
  api.SciterSetViewSize(w, WIDTH, HEIGHT);
  return w;
}

// Runs argv in its own network namespace with the pinned fonts; true on exit status 0.
bool run(std::vector<std::string> argv)
{
  argv.insert(argv.begin(),
              {source_path("testdata/net/in-netns"), "env", "FONTCONFIG_FILE=" + source_path("testdata/fonts/fonts.conf")});
  std::vector<char *> args;
  for (std::string &a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The colours at the points both pictures must agree on ("" when the PNG is unreadable
// or not the page's size).
std::string probe(const std::string &png)
{
  cairo_surface_t *s = cairo_image_surface_create_from_png(png.c_str());
  std::string out;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(s) == WIDTH &&
      cairo_image_surface_get_height(s) == HEIGHT)
  {
    cairo_surface_flush(s);
    const uint8_t *data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    // The background far from any text, and the middle of the button's left part.
    for (auto [x, y] : {std::pair{900, 550}, {50, 120}})
    {
      uint32_t p = *reinterpret_cast<const uint32_t *>(data + size_t(y) * size_t(stride) + size_t(x) * 4);
      char text[16];
      snprintf(text, sizeof text, "%06x ", p & 0xFFFFFF);
      out += text;
    }
  }
  cairo_surface_destroy(s);
  return out;
}

void BM_PagePng(benchmark::State &state)
{
  const std::string page = source_path("testdata/launcherProof/data/main.html");
  char dirTemplate[] = "/tmp/bench_page_png.XXXXXX";
  const std::string dir = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string exe = n > 0 ? std::string(self, size_t(n)) : "";
  for (auto _ : state)
  {
    benchratio::Samples samples;
    bool agree = true;
    std::string why;
    for (int round = 0; round < ROUNDS; round++)
    {
      const std::string ours = dir + "/ours.png", theirs = dir + "/chromium.png";
      unlink(ours.c_str());
      unlink(theirs.c_str());
      bool okOurs = false, okTheirs = false;
      double tOurs = benchratio::time_once([&] { okOurs = run({exe, "--paint", page, ours}); });
      double tTheirs = benchratio::time_once(
          [&]
          {
            okTheirs =
                run({"env", "HOME=" + dir, "XDG_CACHE_HOME=" + dir + "/cache", "chromium", "--headless", "--no-sandbox",
                     "--disable-gpu", "--hide-scrollbars", "--force-device-scale-factor=1", "--font-render-hinting=none",
                     "--window-size=960,600", "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--no-first-run", "--user-data-dir=" + dir + "/profile", "--screenshot=" + theirs, "file://" + page});
          });
      std::string a = probe(ours), b = probe(theirs);
      if (!okOurs || !okTheirs || a.empty() || a != b)
      {
        agree = false;
        why = "ours " + std::string(okOurs ? "ran" : "failed") + " [" + a + "], chromium " + (okTheirs ? "ran" : "failed") +
              " [" + b + "]";
        break;
      }
      samples.add(tOurs, tTheirs);
    }
    if (agree)
      benchratio::record(PNG_NAME, samples, benchratio::AT_MOST, PNG_GOAL);
    else
      benchratio::record_mismatch(PNG_NAME, benchratio::AT_MOST, PNG_GOAL, why);
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0)
    fprintf(stderr, "could not remove %s\n", dir.c_str());
}

void BM_PageRedraw(benchmark::State &state)
{
  ISciterAPI &api = *SciterAPI();
  HWINDOW w = open_page(read_file(source_path("testdata/launcherProof/data/main.html")));
  HELEMENT root = nullptr, percent = nullptr;
  api.SciterGetRootElement(w, &root);
  api.SciterSelectElements(
      root, "#percent",
      [](HELEMENT e, void *p) -> BOOL
      {
        *static_cast<HELEMENT *>(p) = e;
        return 1;
      },
      &percent);
  std::vector<uint8_t> pixels(size_t(WIDTH) * HEIGHT * 4);
  api.SciterPaint(w, pixels.data(), WIDTH, HEIGHT, WIDTH * 4);
  for (auto _ : state)
  {
    std::vector<double> ms;
    bool changed = true;
    for (int i = 0; i < REDRAWS; i++)
    {
      std::u16string text;
      for (char c : std::to_string(i % 101))
        text += char16_t(c);
      uint64_t before = api.SciterChangeCount(w);
      ms.push_back(1000 * benchratio::time_once(
                              [&]
                              {
                                api.SciterSetElementText(percent, text.c_str(), uint32_t(text.size()));
                                api.SciterPaint(w, pixels.data(), WIDTH, HEIGHT, WIDTH * 4);
                              }));
      changed = changed && api.SciterChangeCount(w) > before;
    }
    std::sort(ms.begin(), ms.end());
    if (changed && percent)
      benchratio::record(REDRAW_NAME, ms[ms.size() / 2], benchratio::AT_MOST, REDRAW_GOAL_MS);
    else
      benchratio::record_mismatch(REDRAW_NAME, benchratio::AT_MOST, REDRAW_GOAL_MS, "the text change was not seen");
  }
  api.TestCloseWindow(w);
}

BENCHMARK(BM_PagePng)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PageRedraw)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

// "--paint PAGE PNG": the process the first comparison times on our side.
int main(int argc, char **argv)
{
  if (argc == 4 && strcmp(argv[1], "--paint") == 0)
  {
    HWINDOW w = open_page(read_file(argv[2]));
    std::string error;
    bool ok = page_png(*SciterAPI(), w, WIDTH, HEIGHT, argv[3], &error);
    if (!ok)
      fprintf(stderr, "%s\n", error.c_str());
    SciterAPI()->TestCloseWindow(w);
    return ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
