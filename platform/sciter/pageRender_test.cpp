// The drawn layout: element boxes against headless Chromium on the project's pages,
// hit tests, what relayouts, the window's focus element, and painted snapshots.
#include "platform/sciter/pagePng.h"
#include "platform/sciter/testPage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string.h>

using namespace sciter_test;

namespace
{
constexpr int VIEW_WIDTH = 960, VIEW_HEIGHT = 600;

// Our renderer and the browser draw with the same fonts (DejaVu only), set before
// either asks for one.
std::string fonts_conf()
{
  return testutil::source_dir() + "/testdata/fonts/fonts.conf";
}
const bool fontsPinned = [] { return setenv("FONTCONFIG_FILE", fonts_conf().c_str(), 1) == 0; }();

// Every element's content box by its path from the root ("body1/div0/span2": tag and
// index among the element children), as a page written for Chromium reports them.
const char *const BOX_SCRIPT = R"(<script>
window.addEventListener('load', function () {
  // "#N": the page laid out N px wide.
  if (location.hash) document.documentElement.style.width = location.hash.substring(1) + 'px';
  function path(e) {
    var p = [];
    for (; e.parentElement; e = e.parentElement)
      p.unshift(e.tagName.toLowerCase() + Array.prototype.indexOf.call(e.parentElement.children, e));
    return p.join('/');
  }
  var out = [];
  var all = document.documentElement.querySelectorAll('*');
  for (var i = 0; i < all.length; i++) {
    var e = all[i], s = getComputedStyle(e);
    if (e.tagName == 'SCRIPT' || s.display == 'none' || e.closest('head')) continue;
    var r = e.getBoundingClientRect(), f = parseFloat;
    out.push(path(e) + ' ' + [r.left + f(s.borderLeftWidth) + f(s.paddingLeft), r.top + f(s.borderTopWidth) + f(s.paddingTop),
      r.right - f(s.borderRightWidth) - f(s.paddingRight), r.bottom - f(s.borderBottomWidth) - f(s.paddingBottom)].join(' '));
  }
  out.push('html ' + [0, 0, document.documentElement.scrollWidth, document.documentElement.getBoundingClientRect().height].join(' '));
  document.documentElement.setAttribute('data-boxes', out.join(';'));
});
</script>)";

struct Box
{
  double l, t, r, b;
};

std::map<std::string, Box> chromium_boxes(const std::string &pageFile, const std::string &html, int width = VIEW_WIDTH)
{
  testutil::TempDir dir;
  // The page beside its resources, with the script at its end.
  std::string folder = dir.file("page");
  std::filesystem::copy(std::filesystem::path(pageFile).parent_path(), folder, std::filesystem::copy_options::recursive);
  std::string copy = folder + "/oracle-page.html";
  testutil::write_file(copy, html + BOX_SCRIPT);
  auto r = testutil::run_process({testutil::source_dir() + "/testdata/net/in-netns", "env", "HOME=" + dir.path(),
                                  "XDG_CACHE_HOME=" + dir.file("cache"), "FONTCONFIG_FILE=" + fonts_conf(), "chromium",
                                  "--headless", "--no-sandbox", "--disable-gpu", "--force-device-scale-factor=1",
                                  "--font-render-hinting=none", "--hide-scrollbars", "--window-size=960,600", "--disable-background-networking",
                                  "--disable-component-update", "--disable-sync", "--no-first-run",
                                  "--user-data-dir=" + dir.file("profile"), "--dump-dom",
                                  "file://" + copy + (width == VIEW_WIDTH ? "" : "#" + std::to_string(width))});
  EXPECT_EQ(r.exitCode, 0);
  std::map<std::string, Box> out;
  size_t at = r.out.find("data-boxes=\"");
  if (at == std::string::npos)
    return out;
  at += 12;
  std::string list = r.out.substr(at, r.out.find('"', at) - at);
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ';'))
  {
    std::stringstream fields(item);
    std::string path;
    Box b{};
    fields >> path >> b.l >> b.t >> b.r >> b.b;
    out[path] = b;
  }
  return out;
}

void our_boxes(HELEMENT e, const std::string &path, std::map<std::string, Box> &out)
{
  uint32_t count = 0;
  api().SciterGetChildrenCount(e, &count);
  for (uint32_t i = 0; i < count; i++)
  {
    HELEMENT c = nullptr;
    api().SciterGetNthChild(e, i, &c);
    std::string tag;
    api().SciterGetElementType(
        c, [](const char *t, uint32_t n, void *p) { static_cast<std::string *>(p)->assign(t, n); }, &tag);
    std::string p = (path.empty() ? "" : path + "/") + tag + std::to_string(i);
    SciterRect r{};
    api().SciterGetElementLocation(c, &r, ROOT_RELATIVE_CONTENT_BOX);
    out[p] = Box{double(r.left), double(r.top), double(r.right), double(r.bottom)};
    our_boxes(c, p, out);
  }
}

// What the layout does not do as a browser does (each one named in the README): the
// boxes it moves are left out of the comparison.
struct Unsupported
{
  const char *page;
  const char *path; // the box, or every box under it with a trailing "/"
  const char *what;
};
const Unsupported UNSUPPORTED[] = {
    {"launcher_ui/main.html", "body1", "a first child's top margin does not collapse through an empty block"},
    {"launcher_ui/main.html", "body1/div0", "a first child's top margin does not collapse through an empty block"},
    {"sciter/quirks.html", "body1/select8", "options in an optgroup are not indented when a select is sized"},
    {"sciter/quirks.html", "body1/table14/", "a table is not widened to its caption; columns have no boxes"},
    {"sciter/quirks.html", "body1/table14", "a table is not widened to its caption; columns have no boxes"},
    {"sciter/layout.html", "body1/p3/a0", "text is measured a word at a time in whole pixels: a line may break a word earlier"},
};

const Unsupported *unsupported(const std::string &page, const std::string &path)
{
  for (const Unsupported &u : UNSUPPORTED)
  {
    std::string p = u.path;
    bool under = p.back() == '/' && path.rfind(p, 0) == 0;
    if (page.size() >= strlen(u.page) && page.compare(page.size() - strlen(u.page), std::string::npos, u.page) == 0 &&
        (path == p || under))
      return &u;
  }
  return nullptr;
}

struct Page
{
  const char *name;
  std::string file; // the page; its folder holds its resources
  std::string html;
};

std::vector<Page> oracle_pages()
{
  std::string src = testutil::source_dir();
  std::vector<Page> pages;
  for (const char *f : {"/testdata/launcherProof/data/main.html", "/testdata/launcher_ui/main.html", "/testdata/sciter/forms.html",
                        "/testdata/sciter/quirks.html", "/testdata/sciter/layout.html"})
  {
    // The layout is the standards-mode one: both read the page in that mode.
    std::string html = testutil::read_file(src + f);
    bool doctype = html.find("<!DOCTYPE") != std::string::npos || html.find("<!doctype") != std::string::npos;
    pages.push_back({f, src + f, (doctype ? "" : "<!DOCTYPE html>") + html});
  }
  return pages;
}
} // namespace

// Every displayed element's content box is within 4 px of Chromium's on each edge.
TEST(PageRender, ElementBoxesMatchChromium)
{
  ASSERT_TRUE(fontsPinned);
  for (const Page &page : oracle_pages())
  {
    ASSERT_FALSE(page.html.empty()) << page.name;
    auto theirs = chromium_boxes(page.file, page.html);
    ASSERT_FALSE(theirs.empty()) << page.name;
    PageWindow window(page.html, std::filesystem::path(page.file).parent_path().string(), VIEW_WIDTH, VIEW_HEIGHT);
    api().SciterSetViewSize(window.hwnd, VIEW_WIDTH, VIEW_HEIGHT);
    std::map<std::string, Box> ours;
    our_boxes(window.root(), "", ours);
    for (const auto &[path, b] : theirs)
    {
      if (path == "html")
        continue;
      auto it = ours.find(path);
      if (it == ours.end())
      {
        ADD_FAILURE() << page.name << ": no " << path;
        continue;
      }
      if (unsupported(page.name, path))
        continue;
      const Box &o = it->second;
      double worst = std::max({std::abs(o.l - b.l), std::abs(o.t - b.t), std::abs(o.r - b.r), std::abs(o.b - b.b)});
      if (getenv("PAGE_RENDER_BOXES"))
        printf("%s %s: ours %g %g %g %g, chromium %g %g %g %g\n", page.name, path.c_str(), o.l, o.t, o.r, o.b, b.l, b.t, b.r, b.b);
      EXPECT_LE(worst, 4.0) << page.name << " " << path << ": ours " << o.l << " " << o.t << " " << o.r << " " << o.b
                            << ", chromium " << b.l << " " << b.t << " " << b.r << " " << b.b;
    }
    if (getenv("PAGE_RENDER_PNG_DIR"))
      page_png(api(), window.hwnd, VIEW_WIDTH, VIEW_HEIGHT,
               std::string(getenv("PAGE_RENDER_PNG_DIR")) + "/" +
                   std::filesystem::path(page.file).parent_path().filename().string() + ".png");
  }
}

// The minimum width is the page's min-content width and the height at a width is
// the document's height there, as Chromium lays the page out at those widths;
// measuring moves none of the drawn boxes.
TEST(PageRender, MinimumSizesAreMeasuredWithoutMovingTheDrawnBoxes)
{
  std::string file = testutil::source_dir() + "/testdata/sciter/sizes.html";
  std::string html = testutil::read_file(file);
  PageWindow page(html, {}, 400, 300);
  api().SciterSetViewSize(page.hwnd, 400, 300);
  std::map<std::string, Box> before, after;
  our_boxes(page.root(), "", before);
  uint32_t minWidth = api().SciterGetMinWidth(page.hwnd);
  uint32_t narrow = api().SciterGetMinHeight(page.hwnd, minWidth), wide = api().SciterGetMinHeight(page.hwnd, 400);
  our_boxes(page.root(), "", after);
  for (const auto &[path, b] : before)
    EXPECT_TRUE(after[path].l == b.l && after[path].t == b.t && after[path].r == b.r && after[path].b == b.b) << path;
  // The fixed block (100 px, 5 px padding each side, 20 px left margin) and the body's
  // 8 px padding each side: 146 px, wider than any word.
  EXPECT_EQ(minWidth, 146u);
  EXPECT_NEAR(double(narrow), chromium_boxes(file, html, int(minWidth)).at("html").b, 4.0);
  EXPECT_NEAR(double(wide), chromium_boxes(file, html, 400).at("html").b, 4.0);
  EXPECT_GT(narrow, wide);
  api().SciterSetStyleAttribute(page.byId("gone"), "display", u"block");
  EXPECT_EQ(api().SciterGetMinHeight(page.hwnd, 400), wide + 500);
}

// Lengths beyond any screen (found by fuzzing: a float outside int) are held to 65535 px.
TEST(PageRender, HugeLengthsAreHeldToOneScreenfulLimit)
{
  PageWindow page(R"(<style>html, body { margin: 0; padding: 0 }</style>
  <div id=wide style="width: 1e40px; height: 5555555555555555555px"></div><div id=nan style="width: nanpx"></div>)");
  EXPECT_EQ(api().SciterGetMinWidth(page.hwnd), 65535u);
  EXPECT_EQ(api().SciterGetMinHeight(page.hwnd, 65535), 65535u);
  SciterRect box{};
  api().SciterGetElementLocation(page.byId("nan"), &box, ROOT_RELATIVE_CONTENT_BOX);
  EXPECT_EQ(box.top, 65535);
}
