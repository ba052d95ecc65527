// The launcher's page looked at: a fixture page shown by the main window from the file
// system, clicked and typed into (the handlers reach the script side, which changes the
// page), turned on by its slide show, saved and drawn by chromium.
#include "launcher/ui/appEH.h"
#include "launcher/ui/pageBehaviors.h"
#include "launcher/ui/uiHooks.h"
#include "launcher/ui/uiTestUtil.h"

namespace
{
using namespace uitest;

std::vector<std::string> calls;

// Stands in for the scripts' handlers: they change the page through the engine.
bool scriptSide(const char *name, bool *, bool)
{
  calls.push_back(name);
  if (std::string(name) == "goClicked")
  {
    HELEMENT status = byId("status");
    SAPI().SciterSetStyleAttribute(status, "background-color", u"rgb(0, 128, 0)");
    SAPI().SciterSetElementText(status, u"installing \U0001F3AE", 13);
  }
  return true;
}

uint32_t engineClock()
{
  return uint32_t(SAPI().TestClockNow());
}

// The size of a PNG and the RGB of some of its pixels, read by Python's zlib.
const char *PNG_PIXELS = R"(
import sys, struct, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat = 8, b''
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR': w, h, depth, ctype = struct.unpack('>IIBB', body[:10])
    if kind == b'IDAT': idat += body
    pos += 12 + n
assert depth == 8 and ctype in (2, 6)
bpp = 3 if ctype == 2 else 4
raw, stride, rows, prev = zlib.decompress(idat), w * bpp, [], bytearray(w * bpp)
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line); prev = line
px = lambda x, y: tuple(rows[y][x * bpp:x * bpp + 3])
print(w, h, *[px(int(x), int(y)) for x, y in zip(sys.argv[2::2], sys.argv[3::2])])
)";

class PageSnapshot : public WindowFixture
{
};

TEST_F(PageSnapshot, ClickedAndTypedPageRendersInChromium)
{
  std::string fixture = testutil::source_dir() + "/testdata/launcher_ui";
  mount({{"main.html", testutil::read_file(fixture + "/main.html")},
         {"css/page.css", testutil::read_file(fixture + "/css/page.css")}});
  setSlidesClock(&engineClock);
  uiHooks().callScriptFunction = &scriptSide;
  if (!getMainWindowHandle())
    ASSERT_TRUE(AppWindow::create(800, 600, "main.html"));
  else
    ASSERT_TRUE(AppWindow::loadSkin("main.html"));
  calls.clear();
  EXPECT_EQ(SAPI().TestType(byId("name"), u" B."), 1);
  EXPECT_EQ(SAPI().TestClickById(getMainWindowHandle(), "go"), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"nameChanged", "goClicked"}));
  // The slide show turns to its second slide after its 2 s.
  SAPI().TestAdvanceClock(2000);
  tickSlides();
  EXPECT_EQ(childrenWithState(byId("banner"), STATE_CURRENT), "s1");

  std::string html = dir.file("page.html"), png = dir.file("page.png");
  ASSERT_TRUE(SAPI().TestSaveHtml(getMainWindowHandle(), html.c_str()));
  auto shot = testutil::run_process({testutil::source_dir() + "/testdata/net/in-netns", "chromium", "--headless", "--no-sandbox",
                                     "--disable-gpu", "--window-size=800,600", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--no-first-run",
                                     "--user-data-dir=" + dir.file("profile"), "--screenshot=" + png, "file://" + html});
  ASSERT_EQ(shot.exitCode, 0);
  // Inside the status box (50, 300, 200 by 100), inside the current slide (400, 300,
  // 100 by 100) and beside both.
  auto pixels = testutil::run_python(PNG_PIXELS, {png, "150", "385", "245", "395", "450", "350", "300", "350"});
  ASSERT_EQ(pixels.exitCode, 0);
  EXPECT_EQ(pixels.out, "800 600 (0, 128, 0) (0, 128, 0) (0, 0, 255) (255, 255, 255)\n");
  std::string saved = testutil::read_file(html);
  EXPECT_NE(saved.find("value=\"Anna B.\""), std::string::npos);
  EXPECT_NE(saved.find("installing \xF0\x9F\x8E\xAE"), std::string::npos);
  EXPECT_NE(saved.find("<title>launcher/title</title>"), std::string::npos);
  uiHooks().callScriptFunction = nullptr;
  setSlidesClock(nullptr);
}
} // namespace
