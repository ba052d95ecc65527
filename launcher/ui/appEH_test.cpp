// The page's event handler: clicks, presses, moves and changes reach scripts as
// event-bus events or root-function calls named by element attributes, through the
// real engine and a real bus with a script listening.
#include "launcher/ui/appEH.h"

#include "launcher/ui/uiHooks.h"
#include "launcher/ui/uiTestUtil.h"
#include "prog/daruRoda/marlet/http/eventBusTestUtil.h"

namespace
{
using namespace uitest;

std::vector<std::string> &called()
{
  static std::vector<std::string> names;
  return names;
}

bool recordCall(const char *name, bool *, bool reportMissing)
{
  called().push_back(std::string(name) + (reportMissing ? "" : "?"));
  return true;
}

std::string joined(const std::vector<std::string> &v)
{
  std::string out;
  for (const std::string &s : v)
    out += (out.empty() ? "" : " ") + s;
  return out;
}

const char *PAGE = R"(<html><body>
<div id="top" onClick="topClick"><div id="mid" onClickEvent="midEvent"><span id="leaf">leaf</span></div>
  <p id="para"><b id="bold">text</b></p></div>
<div id="both" onClick="bothFn" onClickEvent="bothEv">both</div>
<button id="btn" onClick="btnFn" onClickEvent="btnEv">b</button>
<button id="heard" onClick="heardFn" onClickEvent="heardEv">h</button>
<select id="sel" onChange="selFn" onChangeEvent="selEv"><option id="o1" value="1">1</option><option id="o2" value="2">2</option></select>
<input id="chk" type="checkbox" onChange="chkFn">
<input id="edit" onChange="editFn">
<div id="hover" onMouseEnter="enterFn" onMouseLeave="leaveFn" onMouseMove="moveFn" onMouseUp="upFn" onMouseDown="downFn"
  onMouseMoveEvent="">hover</div>
<div id="plain">plain</div>
</body></html>)";

class AppEventHandler : public bustest::BusFixture
{
protected:
  std::unique_ptr<FileManager> files;
  std::unique_ptr<AppWindow> window;
  testutil::TempDir pages;

  static void SetUpTestSuite() { useBuiltEngine(); }
  void SetUp() override
  {
    BusFixture::SetUp();
    called().clear();
    uiHooks().callScriptFunction = &recordCall;
    files = std::make_unique<FileManager>(false, true);
    window = std::make_unique<AppWindow>(*files);
    ASSERT_TRUE(testutil::write_file(pages.file("main.html"), PAGE));
    ASSERT_TRUE(files->mountFolder("", KePath(pages.path())));
    if (!getMainWindowHandle())
      ASSERT_TRUE(AppWindow::create(800, 600, "main.html"));
    else
      ASSERT_TRUE(AppWindow::loadSkin("main.html"));
  }
  void TearDown() override
  {
    uiHooks().callScriptFunction = nullptr;
    window.reset();
    files.reset();
    BusFixture::TearDown();
  }
};

enum Action
{
  Click, // down, up, click with the main button, then the control's event
  Mouse, // one mouse event with the given buttons
  Type,  // typing into an edit
};

struct Case
{
  const char *name;
  Action action;
  const char *id;
  uint32_t cmd;
  uint32_t buttons;
  const char *calls; // root functions called, in order
  int handled;       // the engine's answer: some handler handled it
};

TEST_F(AppEventHandler, AttributesNameTheFunctionOrEvent)
{
  auto &ui = bound("ui", 1);
  auto heard = recorder(ui, "heardEv");
  auto selHeard = recorder(ui, "selEv");
  const Case cases[] = {
      // The click walk: the div's function for a click on text inside it...
      {"click inside a div", Click, "bold", 0, 0, "topClick", 1},
      // ...stopped by an element between that names only an event nobody listens to.
      {"event-only element stops the walk", Click, "leaf", 0, 0, "", 0},
      {"unheard event with a function: nothing", Click, "both", 0, 0, "", 0},
      // A button's click event falls back to the function; its mouse click does not.
      {"button click falls back to the function", Click, "btn", 0, 0, "btnFn", 1},
      {"heard button event: no function", Click, "heard", 0, 0, "", 1},
      {"both buttons held: no click", Mouse, "bold", MOUSE_CLICK, 3, "", 0},
      {"both buttons held: no up", Mouse, "hover", MOUSE_UP, 3, "", 0},
      {"both buttons held: no down", Mouse, "hover", MOUSE_DOWN, 3, "", 0},
      {"secondary button: no click", Mouse, "bold", MOUSE_CLICK, PROP_MOUSE_BUTTON, "", 0},
      {"enter whatever the buttons", Mouse, "hover", MOUSE_ENTER, 3, "enterFn", 1},
      {"leave", Mouse, "hover", MOUSE_LEAVE, 0, "leaveFn", 1},
      {"move (an empty event attribute is no event)", Mouse, "hover", MOUSE_MOVE, 0, "moveFn", 1},
      {"up", Mouse, "hover", MOUSE_UP, MAIN_MOUSE_BUTTON, "upFn", 1},
      {"down", Mouse, "hover", MOUSE_DOWN, MAIN_MOUSE_BUTTON, "downFn", 1},
      {"move over a plain element", Mouse, "plain", MOUSE_MOVE, 0, "", 0},
      {"checkbox state change", Click, "chk", 0, 0, "chkFn", 1},
      {"typing into an edit", Type, "edit", 0, 0, "editFn", 1},
      // A selection change reads the select (whose event a script hears).
      {"selection change", Click, "o2", 0, 0, "", 1},
  };
  for (const Case &c : cases)
  {
    called().clear();
    HELEMENT e = byId(c.id);
    ASSERT_NE(e, nullptr) << c.name;
    int r = c.action == Click  ? SAPI().TestClick(e)
            : c.action == Type ? SAPI().TestType(e, u"x")
                               : SAPI().TestMouse(e, c.cmd, c.buttons);
    EXPECT_EQ(joined(called()), c.calls) << c.name;
    EXPECT_EQ(r, c.handled) << c.name;
  }
  sdeventbus::process_all_events();
  EXPECT_EQ(got(heard), "[null]");
  EXPECT_EQ(got(selHeard), "[null]");
}

TEST_F(AppEventHandler, HeardClickEventIsSentInsteadOfTheFunction)
{
  auto &ui = bound("ui", 1);
  auto mid = recorder(ui, "midEvent");
  auto both = recorder(ui, "bothEv");
  // Only listeners for another source: the event counts as unheard.
  auto other = recorder(ui, "topClickEv", "[\"ui\"]");
  EXPECT_EQ(SAPI().TestClick(byId("leaf")), 1);
  EXPECT_EQ(SAPI().TestClick(byId("both")), 1);
  EXPECT_EQ(joined(called()), "");
  sdeventbus::process_all_events();
  EXPECT_EQ(got(mid), "[null]");
  EXPECT_EQ(got(both), "[null]");
  EXPECT_EQ(got(other), "[]");
}

TEST_F(AppEventHandler, ChangesOfEditableSelectCaptionsReadTheSelect)
{
  HELEMENT select = byId("sel");
  HELEMENT caption = nullptr;
  ASSERT_EQ(SAPI().SciterCreateElement("caption", u"typed", &caption), SCDOM_OK);
  ASSERT_EQ(SAPI().SciterInsertElement(caption, select, 0), SCDOM_OK);
  ASSERT_EQ(SAPI().SciterSetAttributeByName(caption, "onChange", u"captionFn"), SCDOM_OK);
  BEHAVIOR_EVENT_PARAMS p{EDIT_VALUE_CHANGED, caption, caption};
  EXPECT_TRUE(appEventHandler.onBehaviorEvent(caption, p));
  EXPECT_EQ(joined(called()), "selFn");
  // A caption elsewhere is an element of its own.
  HELEMENT loose = nullptr;
  ASSERT_EQ(SAPI().SciterCreateElement("caption", u"x", &loose), SCDOM_OK);
  ASSERT_EQ(SAPI().SciterInsertElement(loose, byId("plain"), 0), SCDOM_OK);
  SAPI().SciterSetAttributeByName(loose, "onChange", u"looseFn");
  called().clear();
  BEHAVIOR_EVENT_PARAMS q{EDIT_VALUE_CHANGED, loose, loose};
  EXPECT_TRUE(appEventHandler.onBehaviorEvent(loose, q));
  EXPECT_EQ(joined(called()), "looseFn");
  // Codes with flag bits (sinking, handled) and unknown codes are not handled.
  BEHAVIOR_EVENT_PARAMS sinking{uint32_t(BUTTON_CLICK) | uint32_t(SINKING), byId("btn"), byId("btn")};
  EXPECT_FALSE(appEventHandler.onBehaviorEvent(byId("btn"), sinking));
  BEHAVIOR_EVENT_PARAMS unknown{77, byId("btn"), byId("btn")};
  EXPECT_FALSE(appEventHandler.onBehaviorEvent(byId("btn"), unknown));
}

size_t focusInputs()
{
  size_t n = 0;
  for (HELEMENT e : select("html > input"))
    n += (state(e) & 0x8) ? 1 : 0;
  return n;
}

TEST_F(AppEventHandler, ButtonClicksFocusOneInputOutsideSelects)
{
  // A button inside a select leaves the focus alone.
  HELEMENT inSelect = nullptr;
  ASSERT_EQ(SAPI().SciterCreateElement("button", u"in", &inSelect), SCDOM_OK);
  ASSERT_EQ(SAPI().SciterInsertElement(inSelect, byId("sel"), 0), SCDOM_OK);
  SAPI().TestClick(inSelect);
  EXPECT_EQ(select("html > input").size(), 0u);
  // Elsewhere the first click makes the input (the root's first child), the next reuse it.
  SAPI().TestClick(byId("btn"));
  SAPI().TestClick(byId("heard"));
  SAPI().TestClick(byId("chk"));
  EXPECT_EQ(select("html > input").size(), 1u);
  EXPECT_EQ(focusInputs(), 1u);
  HELEMENT root = nullptr, first = nullptr;
  SAPI().SciterGetRootElement(getMainWindowHandle(), &root);
  SAPI().SciterGetNthChild(root, 0, &first);
  EXPECT_EQ(first, select("html > input").at(0));
  // A new page forgets it: the next click makes a new one in the new page.
  ASSERT_TRUE(AppWindow::loadSkin("main.html"));
  EXPECT_EQ(select("html > input").size(), 0u);
  SAPI().TestClick(byId("btn"));
  EXPECT_EQ(focusInputs(), 1u);
}
} // namespace
