// The drawn layout: element boxes against headless Chromium on the project's pages,
// hit tests, what relayouts, the window's focus element, and painted snapshots.
#include "platform/sciter/pagePng.h"
#include "platform/sciter/testPage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
  auto r = testutil::run_process({testutil::source_dir() + "/testdata/net/in-netns",
                                  "env",
                                  "HOME=" + dir.path(),
                                  "XDG_CACHE_HOME=" + dir.file("cache"),
                                  "FONTCONFIG_FILE=" + fonts_conf(),
                                  "chromium",
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--force-device-scale-factor=1",
                                  "--font-render-hinting=none",
                                  "--hide-scrollbars",
                                  "--window-size=960,600",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--no-first-run",
                                  "--user-data-dir=" + dir.file("profile"),
                                  "--dump-dom",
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
    {"launcherProof/data/main.html", "body1/p7/span0", "an empty inline element has no box: it is placed at its line's start"},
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
  for (const char *f : {"/testdata/launcherProof/data/main.html", "/testdata/launcher_ui/main.html",
                        "/testdata/sciter/forms.html", "/testdata/sciter/quirks.html", "/testdata/sciter/layout.html"})
  {
    // The layout is the standards-mode one: both read the page in that mode.
    std::string html = testutil::read_file(src + f);
    bool doctype = html.find("<!DOCTYPE") != std::string::npos || html.find("<!doctype") != std::string::npos;
    pages.push_back({f, src + f, (doctype ? "" : "<!DOCTYPE html>") + html});
  }
  // The page demo's page, as written in the demo.
  std::string demo = testutil::read_file(src + "/demo/launcherPageDemo.cpp");
  size_t from = demo.find("R\"HTML("), to = demo.find(")HTML\"");
  if (from != std::string::npos && to != std::string::npos)
    pages.push_back({"demo/launcherPageDemo.cpp", src + "/demo/launcherPageDemo.cpp",
                     "<!DOCTYPE html>" + demo.substr(from + 7, to - from - 7)});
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
        printf("%s %s: ours %g %g %g %g, chromium %g %g %g %g\n", page.name, path.c_str(), o.l, o.t, o.r, o.b, b.l, b.t, b.r,
               b.b);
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
  <div id=wide style="width: 1e40px; height: 5555555555555555555px"></div><div id=nan style="width: nanpx"></div>
  <div id=left style="margin-left: -1e40px; width: 10px; height: 1px"></div>)");
  EXPECT_EQ(api().SciterGetMinWidth(page.hwnd), 65535u);
  EXPECT_EQ(api().SciterGetMinHeight(page.hwnd, 65535), 65535u + 1); // and the 1 px line below
  SciterRect box{};
  api().SciterGetElementLocation(page.byId("nan"), &box, ROOT_RELATIVE_CONTENT_BOX);
  EXPECT_EQ(box.top, 65535);
  api().SciterGetElementLocation(page.byId("left"), &box, ROOT_RELATIVE_CONTENT_BOX);
  EXPECT_EQ(box.left, -65535);
}

namespace
{
std::string id_of(HELEMENT e)
{
  std::string tag;
  api().SciterGetElementType(
      e, [](const char *t, uint32_t n, void *p) { static_cast<std::string *>(p)->assign(t, n); }, &tag);
  std::string id = attribute(e, "id");
  return id.empty() ? tag : id;
}

const char *const HIT_PAGE = R"(<!DOCTYPE html><html><head><style>
body { margin: 0; font-family: sans-serif }
#top { height: 50px; padding: 10px; background-color: #eee }
#in { display: inline-block; width: 60px; height: 20px }
#over { position: absolute; left: 200px; top: 0; width: 100px; height: 100px }
#gone { display: none; height: 300px }
#bottom { margin-top: 20px; height: 40px }
</style></head><body><div id=top><span id=word>word</span> <span id=in></span></div>
<div id=gone></div><div id=bottom><button id=go>Go</button></div><div id=over></div></body></html>)";
} // namespace

// The element drawn at a point: the deepest box there, positioned boxes above the
// flow, nothing for hidden ones, the root outside every box.
TEST(PageRender, PointsHitTheElementDrawnThere)
{
  PageWindow page(HIT_PAGE, {}, 400, 300);
  api().SciterSetViewSize(page.hwnd, 400, 300);
  struct Case
  {
    int x, y;
    const char *hit;
  } cases[] = {
      {5, 5, "top"},  {15, 15, "word"},    {80, 15, "in"},    {150, 15, "top"},   {250, 50, "over"}, {210, 5, "over"},
      {15, 90, "go"}, {100, 90, "bottom"}, {100, 72, "body"}, {100, 250, "html"}, {-5, -5, "html"},  {399, 299, "html"},
  };
  for (const Case &c : cases)
  {
    HELEMENT e = nullptr;
    ASSERT_EQ(api().SciterHitTest(page.hwnd, c.x, c.y, &e), SCDOM_OK);
    EXPECT_EQ(id_of(e), c.hit) << c.x << "," << c.y;
  }
  // A shown block is hit where it is drawn.
  api().SciterSetStyleAttribute(page.byId("gone"), "display", u"block");
  HELEMENT e = nullptr;
  api().SciterHitTest(page.hwnd, 100, 100, &e);
  EXPECT_EQ(id_of(e), "gone");
  EXPECT_EQ(api().SciterHitTest(nullptr, 0, 0, &e), SCDOM_INVALID_HWND);
  EXPECT_EQ(api().SciterHitTest(page.hwnd, 0, 0, nullptr), SCDOM_INVALID_PARAMETER);
}

// Which operations change what is drawn: each raises the change count and the boxes
// follow at once, or leaves both alone.
TEST(PageRender, DomOperationsRelayoutWhenTheyChangeTheDrawing)
{
  PageWindow page(HIT_PAGE, {}, 400, 300);
  api().SciterSetViewSize(page.hwnd, 400, 300);
  HELEMENT bottom = page.byId("bottom"), word = page.byId("word"), top = page.byId("top");
  struct Case
  {
    const char *what;
    std::function<void()> run;
    bool relayout;     // the change count rises
    const char *moved; // an element whose box moves or resizes ("" for none)
  } cases[] = {
      {"text", [&] { api().SciterSetElementText(word, u"a much longer word", 18); }, true, "word"},
      {"style", [&] { api().SciterSetStyleAttribute(top, "height", u"80px"); }, true, "bottom"},
      {"attribute", [&] { api().SciterSetAttributeByName(top, "class", u"x"); }, true, ""},
      {"state", [&] { api().SciterSetElementState(bottom, 0x20, 0, 1); }, true, ""},
      {"same state", [&] { api().SciterSetElementState(bottom, 0x20, 0, 1); }, false, ""},
      {"insert",
       [&]
       {
         HELEMENT p = nullptr;
         api().SciterCreateElement("p", u"new", &p);
         HELEMENT body = nullptr;
         api().SciterGetParentElement(top, &body);
         api().SciterInsertElement(p, body, 0);
       },
       true, "bottom"},
      {"html",
       [&] { api().SciterSetElementHtml(bottom, reinterpret_cast<const uint8_t *>("<b>x</b>"), 8, SIH_APPEND_AFTER_LAST); }, true,
       ""},
      {"detach", [&] { api().SciterDetachElement(page.byId("gone")); }, true, ""},
      {"view size", [&] { api().SciterSetViewSize(page.hwnd, 300, 300); }, true, "bottom"},
      {"read",
       [&]
       {
         attribute(top, "class");
         style(top, "height");
       },
       false, ""},
      {"hit test",
       [&]
       {
         HELEMENT e;
         api().SciterHitTest(page.hwnd, 1, 1, &e);
       },
       false, ""},
  };
  auto box = [](HELEMENT e)
  {
    SciterRect r{};
    api().SciterGetElementLocation(e, &r, ROOT_RELATIVE_CONTENT_BOX);
    return std::vector<int>{r.left, r.top, r.right, r.bottom};
  };
  for (const Case &c : cases)
  {
    std::vector<int> before = *c.moved ? box(page.byId(c.moved)) : std::vector<int>();
    uint64_t count = api().SciterChangeCount(page.hwnd);
    c.run();
    EXPECT_EQ(api().SciterChangeCount(page.hwnd) > count, c.relayout) << c.what;
    if (*c.moved)
    {
      EXPECT_NE(box(page.byId(c.moved)), before) << c.what << ": " << c.moved << " did not move";
    }
  }
}

// An element whose attributes change is made again with its children; the defaults
// (a list's indent, its items' margins) hold however often that happens.
TEST(PageRender, ElementsMadeAgainKeepTheirDefaults)
{
  PageWindow page("<!DOCTYPE html><body><ul id=list><li id=item>one<ul><li id=inner>two</ul></ul>", {}, 400, 300);
  api().SciterSetViewSize(page.hwnd, 400, 300);
  std::map<std::string, Box> before, after;
  our_boxes(page.root(), "", before);
  for (int i = 0; i < 50; i++)
  {
    api().SciterSetAttributeByName(page.byId("list"), "class", i % 2 ? u"a" : u"b");
    api().SciterSetAttributeByName(page.byId("item"), "title", i % 2 ? u"x" : u"y");
    api().SciterGetMinHeight(page.hwnd, 400);
  }
  our_boxes(page.root(), "", after);
  EXPECT_EQ(before.at("body1/ul0/li0/ul0/li0").l, 88); // the body's 8 px and two indents of 40 px
  for (const auto &[path, b] : before)
    EXPECT_TRUE(after[path].l == b.l && after[path].t == b.t && after[path].r == b.r && after[path].b == b.b) << path;
}

// The window's own focus element, put first in the root, takes no room and draws
// nothing: every other box stays where it was, and so does every pixel.
TEST(PageRender, FocusElementInTheRootTakesNoRoom)
{
  PageWindow page(HIT_PAGE, {}, 400, 300);
  api().SciterSetViewSize(page.hwnd, 400, 300);
  std::map<std::string, Box> before, after;
  our_boxes(page.root(), "", before);
  std::vector<uint8_t> pixelsBefore(400 * 300 * 4), pixelsAfter(400 * 300 * 4);
  ASSERT_TRUE(api().SciterPaint(page.hwnd, pixelsBefore.data(), 400, 300, 1600));
  HELEMENT input = nullptr;
  ASSERT_EQ(api().SciterCreateElement("input", nullptr, &input), SCDOM_OK);
  ASSERT_EQ(api().SciterInsertElement(input, page.root(), 0), SCDOM_OK);
  api().SciterSetElementState(input, 0x8, 0, 0);
  EXPECT_EQ(api().TestClickById(page.hwnd, "go"), 1);
  our_boxes(page.root(), "", after);
  for (const auto &[path, b] : before)
  {
    // The root's children moved one place on; compare each box with its new path.
    std::string moved = path;
    if (path.rfind("head0", 0) == 0)
      moved = "head1" + path.substr(5);
    else if (path.rfind("body1", 0) == 0)
      moved = "body2" + path.substr(5);
    const Box &a = after.at(moved);
    EXPECT_TRUE(a.l == b.l && a.t == b.t && a.r == b.r && a.b == b.b) << path;
  }
  ASSERT_TRUE(api().SciterPaint(page.hwnd, pixelsAfter.data(), 400, 300, 1600));
  EXPECT_TRUE(pixelsBefore == pixelsAfter);
  // A bad buffer is refused, not written past.
  EXPECT_FALSE(api().SciterPaint(page.hwnd, pixelsAfter.data(), 400, 300, 1599));
  EXPECT_FALSE(api().SciterPaint(page.hwnd, nullptr, 400, 300, 1600));
}

// An image a style names (url() in a background) is asked for through the engine's
// load callback like an img, and drawn (repeated) once it arrives; a load that never
// comes leaves the box empty.
TEST(PageRender, StyleImagesLoadThroughTheEngine)
{
  std::string dir = testutil::source_dir() + "/testdata/sciter";
  PageWindow page(R"(<!DOCTYPE html><html><head><style>
    body { margin: 0 } #bg { background-image: url("logo.png"); width: 8px; height: 6px }
    #none { background: url(missing.png) repeat; width: 8px; height: 6px }</style></head>
    <body><div id=bg></div><div id=none></div></body></html>)",
                  dir, 20, 20);
  api().SciterSetViewSize(page.hwnd, 20, 20);
  std::vector<uint32_t> pixels(20 * 20);
  ASSERT_TRUE(api().SciterPaint(page.hwnd, reinterpret_cast<uint8_t *>(pixels.data()), 20, 20, 80));
  EXPECT_EQ(page.requested, (std::vector<std::string>{"logo.png", "missing.png"}));
  // The picture is 4 x 3 of rgb(0, 200, 0): repeated over the 8 x 6 box.
  auto at = [&](int x, int y) { return pixels[size_t(y) * 20 + size_t(x)]; };
  for (auto [x, y] : {std::pair{0, 0}, {3, 2}, {5, 4}, {7, 5}})
    EXPECT_EQ(at(x, y), 0xFF00C800u) << x << "," << y;
  EXPECT_EQ(at(9, 3), 0xFFFFFFFFu);
  EXPECT_EQ(at(3, 8), 0xFFFFFFFFu); // the missing picture draws nothing
  // Asked once, however often the page is laid out again.
  api().SciterSetStyleAttribute(page.byId("bg"), "width", u"12px");
  api().SciterPaint(page.hwnd, reinterpret_cast<uint8_t *>(pixels.data()), 20, 20, 80);
  EXPECT_EQ(page.requested.size(), 2u);
  EXPECT_EQ(at(10, 1), 0xFF00C800u);
}

// Flexible and grid boxes, which the layout does not have, fall back to blocks: their
// children stack as in a block, nothing collapses into a line, and the engine's own
// style read still gives what the page says.
TEST(PageRender, FlexAndGridFallBackToBlocks)
{
  PageWindow page(R"(<!DOCTYPE html><html><head><style>
    body { margin: 0 } #row { display: flex; } #grid { display: GRID !important } .cell { height: 20px }
    #pill { display: inline-flex; width: 30px; height: 10px }</style></head>
    <body><div id=row><div class=cell id=a>a</div><div class=cell id=b>b</div></div>
    <div id=grid><div class=cell id=c>c</div></div><span id=pill></span></body></html>)",
                  {}, 200, 200);
  api().SciterSetViewSize(page.hwnd, 200, 200);
  struct Case
  {
    const char *id;
    std::vector<int> box;
  } cases[] = {
      {"row", {0, 0, 200, 40}},
      {"a", {0, 0, 200, 20}},
      {"b", {0, 20, 200, 40}},
      {"c", {0, 40, 200, 60}},
  };
  for (const Case &c : cases)
  {
    SciterRect r{};
    api().SciterGetElementLocation(page.byId(c.id), &r, ROOT_RELATIVE_CONTENT_BOX);
    EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}), c.box) << c.id;
  }
  SciterRect pill{};
  api().SciterGetElementLocation(page.byId("pill"), &pill, ROOT_RELATIVE_CONTENT_BOX);
  EXPECT_EQ(pill.right - pill.left, 30);
  EXPECT_EQ(pill.bottom - pill.top, 10);
  EXPECT_EQ(style(page.byId("row"), "display"), "flex");
}
