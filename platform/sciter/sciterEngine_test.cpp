// The engine's table as its callers use it: the module export, element operations,
// UTF-16 texts, typed values, resource requests, behaviors, event order, timers,
// pointer input at points, and the page painted into a PNG.
#include "platform/sciter/pagePng.h"
#include "platform/sciter/testPage.h"

#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

using namespace sciter_test;

namespace
{
// Reads an element's value and flattens it to one UTF-8 string that tests can compare. Text comes
// back unchanged, while booleans get a "bool:" prefix, so a checked box cannot pass for an edit
// holding the word "true".
std::string value_text(HELEMENT e)
{
  SCITER_VALUE v;
  EXPECT_EQ(api().SciterGetValue(e, &v), SCDOM_OK);
  // The view is built from the pointer and slen, so the text does not need a terminator.
  std::string out = v.t == T_STRING ? utf16_to_utf8(std::u16string_view(v.s, v.slen))
                    : v.t == T_BOOL ? (v.i ? "bool:true" : "bool:false")
                                    : "other";
  // The text has been copied into `out` by now; clearing earlier would pull the characters from
  // under the view.
  api().SciterValueClear(&v);
  return out;
}

// Records every call a handler gets: "<who> <group> <cmd hex> <element id>".
struct Recorder
{
  // One line per call in order of arrival. Tests compare the whole list, so they clear it before
  // each step they measure.
  std::vector<std::string> calls;
  std::string name;
  // Returned for everything but the subscription request. Nonzero marks a mouse or behavior event
  // as handled and keeps a timer running.
  BOOL answer = 0;
  // The groups asked for when the engine sends a subscription request. Attach and detach are not
  // among them, yet they are delivered, as the "el 0 1 t" line in the timer test shows.
  uint32_t subscription = HANDLE_MOUSE | HANDLE_BEHAVIOR_EVENT | HANDLE_TIMER;

  static BOOL proc(void *tag, HELEMENT he, uint32_t group, void *prms)
  {
    auto *self = static_cast<Recorder *>(tag);
    // Answered before anything is recorded, so call lists hold events and no negotiation.
    if (group == SUBSCRIPTIONS_REQUEST)
    {
      *static_cast<uint32_t *>(prms) = self->subscription;
      return 1;
    }
    char line[160];
    // Each group passes its own parameter struct, so the group must pick the cast. Timers carry no
    // command and their id stands in, cut to 32 bits. Whatever is none of the three named groups
    // is read as initialization parameters.
    uint32_t cmd = group == HANDLE_MOUSE            ? static_cast<MOUSE_PARAMS *>(prms)->cmd
                   : group == HANDLE_BEHAVIOR_EVENT ? static_cast<BEHAVIOR_EVENT_PARAMS *>(prms)->cmd
                   : group == HANDLE_TIMER          ? uint32_t(static_cast<TIMER_PARAMS *>(prms)->timerId)
                                                    : static_cast<INITIALIZATION_PARAMS *>(prms)->cmd;
    // Numbers are printed in hex: timer 102 on element t gives "el 10 66 t", because 102 is 0x66.
    snprintf(line, sizeof line, "%s %x %x %s", self->name.c_str(), group, cmd, attribute(he, "id").c_str());
    self->calls.push_back(line);
    // `he` is the element the handler is being called for, which can be a parent of the one that
    // raised the event, so the target is written out separately.
    if (group == HANDLE_BEHAVIOR_EVENT)
      self->calls.back() += " target=" + attribute(static_cast<BEHAVIOR_EVENT_PARAMS *>(prms)->heTarget, "id");
    return self->answer;
  }
};

// A window whose host callback attaches `behavior` to elements asking for "rec".
struct BehaviorWindow : PageWindow
{
  // One recorder serves every element that asks for "rec"; the element id at the end of each line
  // tells them apart.
  Recorder behavior{{}, "el"};
  // Answers attach requests itself and passes the other notifications to the base callback, so
  // resource requests are still handled there.
  static uint32_t host(SCITER_CALLBACK_NOTIFICATION *n, void *param)
  {
    auto *self = static_cast<BehaviorWindow *>(param);
    if (n->code != SC_ATTACH_BEHAVIOR)
      return PageWindow::callback(n, param);
    auto *attach = static_cast<SCN_ATTACH_BEHAVIOR *>(n);
    if (std::string(attach->behaviorName) != "rec")
      return 0;
    // The engine gets the procedure and its tag as a pair and hands the tag back on each call,
    // which is how `proc` finds this window's recorder.
    attach->elementProc = &Recorder::proc;
    attach->elementTag = &self->behavior;
    return 1;
  }
  // The base is built with an empty page, because loading is what triggers attach requests. The
  // real page is loaded once this callback is in place; loaded earlier, its requests would go to
  // the base callback and nothing would be recorded.
  explicit BehaviorWindow(const std::string &html) : PageWindow("")
  {
    api().SciterSetCallback(hwnd, &BehaviorWindow::host, this);
    api().SciterLoadHtml(hwnd, reinterpret_cast<const uint8_t *>(html.data()), uint32_t(html.size()), nullptr);
  }
  // The page goes first: its behaviors hear the detach while the recorder lives.
  ~BehaviorWindow()
  {
    api().TestCloseWindow(hwnd);
    hwnd = nullptr;
  }
};
} // namespace

// Goes through the exported table alone and not through api(), so it proves that the built module
// can be loaded and used by a program that knows just its entry point.
TEST(SciterEngine, ModuleExportsTheTable)
{
  // RTLD_NOW resolves the module's functions at load, so a missing symbol fails here with a
  // message and not at some later call. RTLD_LOCAL keeps its symbols from being used to resolve
  // other libraries loaded later.
  void *lib = dlopen(SCITER_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto *entry = reinterpret_cast<SciterAPI_ptr *>(dlsym(lib, "SciterAPI"));
  ASSERT_NE(entry, nullptr);
  ISciterAPI *table = entry();
  SciterRect frame{0, 0, 100, 100};
  HWINDOW w = table->SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
  // An unclosed fragment without head or body; the parser has to supply both, which the child
  // count below checks.
  std::string html = "<p>hi";
  EXPECT_TRUE(table->SciterLoadHtml(w, reinterpret_cast<const uint8_t *>(html.data()), uint32_t(html.size()), nullptr));
  HELEMENT root = nullptr;
  ASSERT_EQ(table->SciterGetRootElement(w, &root), SCDOM_OK);
  uint32_t count = 0;
  table->SciterGetChildrenCount(root, &count);
  EXPECT_EQ(count, 2u); // head and body
  // The window must go before dlclose: the table's functions are code inside the module and cannot
  // be called once it is unloaded.
  table->TestCloseWindow(w);
  dlclose(lib);
}

TEST(SciterEngine, TextsTravelAsUtf16LikeIconv)
{
  // The samples cover UTF-8 sequences of one, two, three and four bytes. The four-byte ones matter
  // most, since each becomes a surrogate pair in UTF-16.
  for (const char *text : {"plain", "caf\xC3\xA9", "one \xF0\x9F\x98\x80 emoji", "\xE2\x82\xAC\xF0\x9F\x8E\xAE\xF0\x9F\x8E\xAE"})
  {
    std::u16string ours = utf8_to_utf16(text);
    auto iconv = testutil::run_process({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, text);
    ASSERT_EQ(iconv.exitCode, 0);
    // Compares raw bytes, two per unit, so it relies on the host being little-endian like the
    // UTF-16LE asked of iconv.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ours.data()), ours.size() * 2), iconv.out) << text;
    EXPECT_EQ(utf16_to_utf8(ours), text);
  }
  // Broken input becomes U+FFFD and the rest stays.
  EXPECT_EQ(utf8_to_utf16("a\xFF"
                          "b\xC3"),
            u"a\uFFFDb\uFFFD");
  EXPECT_EQ(utf16_to_utf8(std::u16string(u"x") + char16_t(0xD800) + u"y"), "x\xEF\xBF\xBDy");

  PageWindow page("<p id=t>old</p>");
  HELEMENT p = page.byId("t");
  std::u16string text = u"score \U0001F3AE 100";
  // The length counts UTF-16 units and not characters: the emoji takes two, so this text is 6 + 2
  // + 4 = 12 units long.
  ASSERT_EQ(api().SciterSetElementText(p, text.c_str(), uint32_t(text.size())), SCDOM_OK);
  EXPECT_EQ(value_text(p), "score \xF0\x9F\x8E\xAE 100");
  api().SciterSetAttributeByName(p, "title", u"\U0001F600");
  EXPECT_EQ(attribute(p, "title"), "\xF0\x9F\x98\x80");
}

TEST(SciterEngine, TreeWalkAndChanges)
{
  PageWindow page("<div id=list>text<p id=a>a</p><!--c--><p id=b>b</p></div>");
  HELEMENT list = page.byId("list");
  uint32_t count = 0;
  ASSERT_EQ(api().SciterGetChildrenCount(list, &count), SCDOM_OK);
  // The list has four child nodes, but text and comment are skipped, so the count is 2 and index 1
  // is b.
  EXPECT_EQ(count, 2u);
  HELEMENT child = nullptr, parent = nullptr;
  ASSERT_EQ(api().SciterGetNthChild(list, 1, &child), SCDOM_OK);
  EXPECT_EQ(attribute(child, "id"), "b");
  // Valid indexes end at count - 1, so index 2 of two children must fail.
  EXPECT_NE(api().SciterGetNthChild(list, 2, &child), SCDOM_OK);
  ASSERT_EQ(api().SciterGetParentElement(page.byId("a"), &parent), SCDOM_OK);
  EXPECT_EQ(parent, list);
  EXPECT_NE(api().SciterGetParentElement(page.root(), &parent), SCDOM_OK);
  std::string tag;
  // The name is handed to a callback with its length. A lambda without captures converts to a
  // plain function pointer, so the result string travels through the last argument.
  api().SciterGetElementType(
      list, [](const char *t, uint32_t n, void *p) { static_cast<std::string *>(p)->assign(t, n); }, &tag);
  EXPECT_EQ(tag, "div");

  // A missing attribute fails; a null value removes one.
  EXPECT_NE(api().SciterGetAttributeByNameCB(
                list, "nope", [](const char16_t *, uint32_t, void *) {}, nullptr),
            SCDOM_OK);
  api().SciterSetAttributeByName(list, "data-x", u"1");
  EXPECT_EQ(attribute(list, "data-x"), "1");
  api().SciterSetAttributeByName(list, "data-x", nullptr);
  EXPECT_EQ(page.select("[data-x]").size(), 0u);

  // States set and clear in one call.
  uint32_t state = 0;
  api().SciterSetElementState(list, 0x80 | 0x20, 0, 1);
  // The second argument sets bits and the third clears them. The first call leaves 0xA0; this one
  // adds 0x8 and drops 0x80, which gives 0x28.
  api().SciterSetElementState(list, 0x8, 0x80, 1);
  api().SciterGetElementState(list, &state);
  EXPECT_EQ(state, 0x28u);

  // A new element goes in at an element index; a detached one lives while held.
  HELEMENT input = nullptr;
  ASSERT_EQ(api().SciterCreateElement("input", nullptr, &input), SCDOM_OK);
  ASSERT_EQ(api().SciterInsertElement(input, list, 0), SCDOM_OK);
  api().SciterGetNthChild(list, 0, &child);
  EXPECT_EQ(child, input);
  HELEMENT a = page.byId("a");
  // The hold is taken before the detach because the page stops keeping the element then, and the
  // handle is read again below. It is given back once the element is in the page again.
  api().Sciter_UseElement(a);
  ASSERT_EQ(api().SciterDetachElement(a), SCDOM_OK);
  EXPECT_EQ(page.byId("a"), nullptr);
  EXPECT_EQ(attribute(a, "id"), "a");
  // An index past the end appends. The list held input and b, so a now follows b and is the second
  // paragraph.
  ASSERT_EQ(api().SciterInsertElement(a, list, 99), SCDOM_OK);
  api().Sciter_UnuseElement(a);
  EXPECT_EQ(page.select("#list > p")[1], a);
  // An element cannot go inside itself.
  EXPECT_EQ(api().SciterInsertElement(list, a, 0), SCDOM_INVALID_PARAMETER);
  HELEMENT lonely = nullptr;
  // Covers dropping an element that no page ever contained. There is no result to compare; the
  // calls just have to return.
  api().SciterCreateElement("span", u"never inserted", &lonely);
  api().Sciter_UnuseElement(lonely);
}

TEST(SciterEngine, ControlsTakeTypedValuesFromMarkup)
{
  // The markup holds the parser's edge cases: options without end tags, and a newline right after
  // the textarea tag that is not part of its value.
  PageWindow page(R"(<input id=t value="hello"><input id=c type=checkbox checked><input id=r type=radio>
    <select id=s><option>one<option value=2 selected>two</select><textarea id=a>
note</textarea><button id=b>Go</button><p id=p>para <b>bold</b></p><input id=d disabled>)");
  // A select answers its chosen option's value attribute, hence "2" and not "two". A button and a
  // plain element answer their text, nested elements included, hence "para bold".
  struct Case
  {
    const char *id;
    uint32_t type;
    const char *value;
  } cases[] = {{"t", CTL_EDIT, "hello"},  {"c", CTL_CHECKBOX, "bool:true"}, {"r", CTL_RADIO, "bool:false"},
               {"s", CTL_SELECT, "2"},    {"a", CTL_TEXTAREA, "note"},      {"b", CTL_BUTTON, "Go"},
               {"p", CTL_NO, "para bold"}};
  for (const Case &c : cases)
  {
    uint32_t type = 99;
    api().SciterControlGetType(page.byId(c.id), &type);
    EXPECT_EQ(type, c.type) << c.id;
    EXPECT_EQ(value_text(page.byId(c.id)), c.value) << c.id;
  }
  uint32_t state = 0;
  api().SciterGetElementState(page.byId("c"), &state);
  // The `checked` attribute shows up as state bit 0x40, and `disabled` as 0x80 just below.
  EXPECT_EQ(state & 0x40, 0x40u);
  api().SciterGetElementState(page.byId("d"), &state);
  EXPECT_EQ(state & 0x80, 0x80u);

  SCITER_VALUE off{};
  off.t = T_BOOL;
  off.i = 0;
  api().SciterSetValue(page.byId("c"), &off);
  EXPECT_EQ(value_text(page.byId("c")), "bool:false");
  // An edit stores text, so an integer set into it reads back as the string "42".
  SCITER_VALUE number{};
  number.t = T_INT;
  number.i = 42;
  api().SciterSetValue(page.byId("t"), &number);
  EXPECT_EQ(value_text(page.byId("t")), "42");
  std::u16string one = u"one";
  SCITER_VALUE choice{};
  // `s` points into the local string and slen leaves out the terminator. An option without a value
  // attribute is chosen by its text, so "one" matches.
  choice.t = T_STRING;
  choice.s = one.data();
  choice.slen = 3;
  EXPECT_EQ(api().SciterSetValue(page.byId("s"), &choice), SCDOM_OK);
  EXPECT_EQ(value_text(page.byId("s")), "one");
  std::u16string none = u"none";
  choice.s = none.data();
  choice.slen = 4;
  // A value that matches no option is refused and the earlier choice stays.
  EXPECT_NE(api().SciterSetValue(page.byId("s"), &choice), SCDOM_OK);
  EXPECT_EQ(value_text(page.byId("s")), "one");
  // Typing appends to an edit and is refused by a disabled one.
  api().TestType(page.byId("t"), u"!");
  EXPECT_EQ(value_text(page.byId("t")), "42!");
  EXPECT_LT(api().TestType(page.byId("d"), u"x"), 0);
  // A paragraph is no edit control, so typing into it fails with a negative result as well.
  EXPECT_LT(api().TestType(page.byId("p"), u"x"), 0);
}

TEST(SciterEngine, ResourcesAreRequestedAndMayArriveLater)
{
  std::string html = R"(<link rel=stylesheet href="late.css"><link rel=icon href="i.ico"><img src="a.png"><img>
                        <p id=p>x</p>)";
  PageWindow discarded(html);
  // Four elements could ask for something, but the icon link and the image without a source
  // request nothing, leaving two requests in document order.
  EXPECT_EQ(discarded.requested, (std::vector<std::string>{"late.css", "a.png"}));
  // Discarded requests are forgotten: a late answer finds nothing waiting.
  std::string css = "#p { color: red }";
  EXPECT_FALSE(
      api().SciterDataReady(discarded.hwnd, u"late.css", reinterpret_cast<const uint8_t *>(css.data()), uint32_t(css.size())));
  EXPECT_EQ(style(discarded.byId("p"), "color"), "");

  // Accepted ones wait for their bytes, which may come after the page loaded.
  PageWindow waiting(html, {}, 800, 600, true);
  EXPECT_EQ(style(waiting.byId("p"), "color"), "");
  EXPECT_TRUE(
      api().SciterDataReady(waiting.hwnd, u"late.css", reinterpret_cast<const uint8_t *>(css.data()), uint32_t(css.size())));
  EXPECT_EQ(style(waiting.byId("p"), "color"), "red");
  // The first delivery used up the waiting request, so a second one for the same address is turned
  // down.
  EXPECT_FALSE(
      api().SciterDataReady(waiting.hwnd, u"late.css", reinterpret_cast<const uint8_t *>(css.data()), uint32_t(css.size())));
}

TEST(SciterEngine, BehaviorsAttachFromTheStylePropertyAndGetTimers)
{
  BehaviorWindow page(R"(<style>.ticker { behavior: rec }</style><div id=t class=ticker></div><div id=u></div>)");
  // Group 0 with command 1 is the attach. It comes once, for t, as u does not have the class yet.
  EXPECT_EQ(page.behavior.calls, (std::vector<std::string>{"el 0 1 t"}));
  HELEMENT t = page.byId("t");
  page.behavior.calls.clear();
  // The answer must be nonzero here, or the timer would end after its first tick.
  page.behavior.answer = 1;
  ASSERT_EQ(api().SciterSetTimer(t, 1000, 102), SCDOM_OK);
  uint64_t start = api().TestClockNow();
  // The test clock moves by call, so no real time passes. A period of 1000 within 2500 is due at
  // 1000 and 2000, which makes two calls.
  api().TestAdvanceClock(2500);
  EXPECT_EQ(api().TestClockNow(), start + 2500);
  EXPECT_EQ(page.behavior.calls, (std::vector<std::string>{"el 10 66 t", "el 10 66 t"}));
  // Re-arming replaces the timer; zero stops it; a false answer stops it too.
  api().SciterSetTimer(t, 300, 102);
  page.behavior.calls.clear();
  // The new period of 300 is due at 300 and 600 within 700. Had the old timer survived, its next
  // tick after the remaining 500 would have made a third call.
  api().TestAdvanceClock(700);
  EXPECT_EQ(page.behavior.calls.size(), 2u);
  api().SciterSetTimer(t, 0, 102);
  api().TestAdvanceClock(5000);
  EXPECT_EQ(page.behavior.calls.size(), 2u);
  page.behavior.answer = 0;
  api().SciterSetTimer(t, 100, 7);
  // Ten ticks would fit, but the first is answered with 0 and ends the timer, so the two calls
  // already recorded grow to three.
  api().TestAdvanceClock(1000);
  EXPECT_EQ(page.behavior.calls.size(), 3u);

  // A runtime class change brings the behavior to another element; leaving the page detaches it.
  page.behavior.calls.clear();
  api().SciterSetAttributeByName(page.byId("u"), "class", u"ticker");
  // Detaching the element gives command 0 for u, the counterpart of the attach that the class
  // change caused.
  api().SciterDetachElement(page.byId("u"));
  EXPECT_EQ(page.behavior.calls, (std::vector<std::string>{"el 0 1 u", "el 0 0 u"}));
}

TEST(SciterEngine, EventsSinkThenBubbleWithTheWindowFirstAndLast)
{
  BehaviorWindow page(R"(<style>.rec { behavior: rec }</style>
    <div id=outer class=rec><button id=go>Go</button><input id=c type=checkbox>
    <select id=s><option id=o1>1<option id=o2>2</select><input id=e></div>)");
  Recorder window{{}, "win"};
  api().SciterWindowAttachEventHandler(page.hwnd, &Recorder::proc, &window, HANDLE_MOUSE | HANDLE_BEHAVIOR_EVENT);
  // Drops the attach recorded during loading, so the lists start with the first mouse event.
  page.behavior.calls.clear();

  api().TestMouse(page.byId("go"), MOUSE_MOVE, 0);
  // Each event arrives twice: first sinking, with 0x8000 added to the command, then bubbling
  // without it. The button has no recorder of its own, so the "el" lines name outer.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"win 1 8002 go", "win 1 2 go"}));
  EXPECT_EQ(page.behavior.calls, (std::vector<std::string>{"el 1 8002 outer", "el 1 2 outer"}));

  // A handled event goes on with the flag.
  window.calls.clear();
  page.behavior.calls.clear();
  page.behavior.answer = 1;
  EXPECT_EQ(api().TestMouse(page.byId("go"), MOUSE_DOWN, MAIN_MOUSE_BUTTON), 1);
  // The sinking call carries no handled flag, while the bubbling one has 0x10000 added. The window
  // therefore got its first call before the page handled the press and its second one after.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"win 1 8004 go", "win 1 10004 go"}));
  page.behavior.answer = 0;

  struct Case
  {
    const char *id;
    // An empty list means that the click must raise no behavior event. A click on option o2 is
    // reported for its select s, not for the option.
    std::vector<std::string> behaviorEvents; // the window's last behavior call per click
  } cases[] = {
      {"go", {"win 100 0 go target=go"}},
      {"c", {"win 100 2 c target=c"}},
      {"o2", {"win 100 5 s target=s"}},
      {"e", {}},
  };
  for (const Case &c : cases)
  {
    window.calls.clear();
    api().TestClickById(page.hwnd, c.id);
    std::vector<std::string> mouse, behavior;
    // The space after the 1 matters: "win 100 ..." has a digit there, so behavior events do not
    // match the mouse prefix.
    for (const std::string &call : window.calls)
      (call.rfind("win 1 ", 0) == 0 ? mouse : behavior).push_back(call);
    std::string id = c.id;
    // A clickable control handles the main button's events itself: the window's last
    // call sees them handled.
    bool clickable = !c.behaviorEvents.empty();
    // The handled flag is added to the command: 0x10000 + 0x4 gives 10004 and 0x10000 + 0xff gives
    // 100ff. It appears on the bubbling calls, so the sinking ones below are the same for every
    // case.
    std::string down = clickable ? "10004" : "4", up = clickable ? "10003" : "3", click = clickable ? "100ff" : "ff";
    EXPECT_EQ(mouse, (std::vector<std::string>{"win 1 8004 " + id, "win 1 " + down + " " + id, "win 1 8003 " + id,
                                               "win 1 " + up + " " + id, "win 1 80ff " + id, "win 1 " + click + " " + id}))
        << c.id;
    if (c.behaviorEvents.empty())
      EXPECT_TRUE(behavior.empty()) << c.id;
    else
      EXPECT_EQ(behavior.back(), c.behaviorEvents.back()) << c.id;
  }
  // The clicks above must also have changed the controls: the box is checked and the second option
  // chosen.
  EXPECT_EQ(value_text(page.byId("c")), "bool:true");
  EXPECT_EQ(value_text(page.byId("s")), "2");
  EXPECT_LT(api().TestClickById(page.hwnd, "missing"), 0);

  window.calls.clear();
  api().TestType(page.byId("e"), u"ab");
  // Two letters typed in one call raise one change, seen once sinking and once bubbling, not one
  // per letter.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"win 100 8004 e target=e", "win 100 4 e target=e"}));
}

// The page as it stands (values typed, states changed, styles set at run time) is
// painted off-screen into a PNG that Python's zlib reads back.
TEST(SciterEngine, PagePaintsIntoAPngWithItsCurrentState)
{
  testutil::TempDir dir;
  std::string source = testutil::source_dir() + "/testdata/sciter";
  PageWindow page(testutil::read_file(source + "/forms.html"), source);
  // The page is changed in the ways a user or program would before it is saved and painted, so the
  // outputs below must show the current state and not the markup as loaded.
  api().TestClickById(page.hwnd, "agree");
  api().TestType(page.byId("name"), u" B.");
  api().TestClickById(page.hwnd, "go");
  api().SciterSetStyleAttribute(page.byId("box"), "background-color", u"rgb(0, 128, 255)");
  std::string html = dir.file("page.html"), png = dir.file("page.png");
  // Writes the live page out as HTML; the file is read at the end to check the typed text and the
  // checkbox.
  ASSERT_TRUE(api().TestSaveHtml(page.hwnd, html.c_str()));
  std::string error;
  ASSERT_TRUE(page_png(api(), page.hwnd, 800, 600, png, &error)) << error;
  EXPECT_FALSE(std::filesystem::exists(png + ".part"));
  // The target folder does not exist, so painting must report failure, and it must leave no
  // ".part" file, just as after success.
  EXPECT_FALSE(page_png(api(), page.hwnd, 800, 600, dir.file("missing/page.png"), &error));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing/page.png.part")));
  // The PNG's size, and the pixels inside and around the box (left 50, top 60, 200 by 100).
  auto pixels = testutil::run_python(R"(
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
print(w, h, px(60, 70), px(249, 159), px(150, 110), px(45, 110))
)",
                                     {png});
  ASSERT_EQ(pixels.exitCode, 0);
  // The box covers x 50 to 249 and y 60 to 159. The points are one near its top left corner, its
  // very last pixel and its centre, all in the colour set at run time, then one five pixels left
  // of it, still white.
  EXPECT_EQ(pixels.out, "800 600 (0, 128, 255) (0, 128, 255) (0, 128, 255) (255, 255, 255)\n");
  std::string saved = testutil::read_file(html);
  // Typing appends, so the " B." entered above ends up behind the name already in the field.
  EXPECT_NE(saved.find("value=\"Anna B.\""), std::string::npos);
  EXPECT_NE(saved.find("state-checked"), std::string::npos);
  // When the variable is set, it names the path where a copy of the picture is kept outside the
  // temporary folder.
  if (getenv("SCITER_KEEP_SCREENSHOT"))
    testutil::write_file(getenv("SCITER_KEEP_SCREENSHOT"), testutil::read_file(png));
}

namespace
{
// The box is relative to the page root, so the midpoints computed from it can serve directly as
// pointer coordinates in the test below.
SciterRect location(HELEMENT e)
{
  SciterRect box{};
  EXPECT_EQ(api().SciterGetElementLocation(e, &box, ROOT_RELATIVE_CONTENT_BOX), SCDOM_OK);
  return box;
}

// Starts from zero, so an untouched result reads as no state bits set.
uint32_t state_of(HELEMENT e)
{
  uint32_t s = 0;
  api().SciterGetElementState(e, &s);
  return s;
}
} // namespace

// The window hands over pointer input at points: the element drawn there gets the
// same events a test click sends, hover and press follow the pointer, and every
// change of what is drawn raises the change count.
TEST(SciterEngine, PointerInputAtAPointReachesTheElementDrawnThere)
{
  // Zero margins and block controls of fixed height stack the two in separate rows, so their
  // midpoints cannot fall on each other.
  BehaviorWindow page(R"(<style>.rec { behavior: rec } html, body { margin: 0 }</style>
    <div id=outer class=rec><button id=go style="display:block;height:20px">Go</button>
    <input id=c type=checkbox style="display:block;height:20px"></div>)");
  Recorder window{{}, "win"};
  api().SciterWindowAttachEventHandler(page.hwnd, &Recorder::proc, &window, HANDLE_MOUSE | HANDLE_BEHAVIOR_EVENT);
  // The view size is fixed before the boxes are read, because the points taken from them must fit
  // the layout the events are tested against.
  api().SciterSetViewSize(page.hwnd, 300, 200);
  HELEMENT go = page.byId("go"), c = page.byId("c");
  SciterRect g = location(go), k = location(c);
  int gx = (g.left + g.right) / 2, gy = (g.top + g.bottom) / 2;
  HELEMENT hit = nullptr;
  ASSERT_EQ(api().SciterHitTest(page.hwnd, gx, gy, &hit), SCDOM_OK);
  EXPECT_EQ(hit, go);

  // Taken before the move so that growth can be checked; the amount of growth is left open.
  uint64_t before = api().SciterChangeCount(page.hwnd);
  window.calls.clear();
  EXPECT_EQ(api().SciterPointerEvent(page.hwnd, MOUSE_MOVE, gx, gy, 0, 0), 0);
  EXPECT_TRUE(state_of(go) & 0x2); // hover, on the element and its parents
  EXPECT_TRUE(state_of(page.byId("outer")) & 0x2);
  EXPECT_GT(api().SciterChangeCount(page.hwnd), before);
  // The pointer was not over the button before, so a sink and bubble pair with command 0 comes
  // ahead of the pair for the move itself.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"win 1 8000 go", "win 1 0 go", "win 1 8002 go", "win 1 2 go"}));

  window.calls.clear();
  // The last two arguments are the button that changed and the buttons held afterwards: main and
  // main for a press, main and 0 for a release, 0 and main for a drag.
  EXPECT_EQ(api().SciterPointerEvent(page.hwnd, MOUSE_DOWN, gx, gy, MAIN_MOUSE_BUTTON, MAIN_MOUSE_BUTTON), 1);
  EXPECT_TRUE(state_of(go) & 0x4); // active while pressed
  EXPECT_EQ(api().SciterPointerEvent(page.hwnd, MOUSE_UP, gx, gy, MAIN_MOUSE_BUTTON, 0), 1);
  EXPECT_FALSE(state_of(go) & 0x4);
  // No click was sent: the engine made it from a press and a release over the same element.
  EXPECT_EQ(window.calls.back(), "win 100 0 go target=go");

  // A press on one element released over another is no click.
  int cx = (k.left + k.right) / 2, cy = (k.top + k.bottom) / 2;
  api().SciterPointerEvent(page.hwnd, MOUSE_DOWN, gx, gy, MAIN_MOUSE_BUTTON, MAIN_MOUSE_BUTTON);
  api().SciterPointerEvent(page.hwnd, MOUSE_MOVE, cx, cy, 0, MAIN_MOUSE_BUTTON);
  EXPECT_FALSE(state_of(go) & 0x2);
  api().SciterPointerEvent(page.hwnd, MOUSE_UP, cx, cy, MAIN_MOUSE_BUTTON, 0);
  // The checkbox saw just the release, so it stays unchecked; the full press and release that
  // follow do check it.
  EXPECT_EQ(value_text(c), "bool:false");
  api().SciterPointerEvent(page.hwnd, MOUSE_DOWN, cx, cy, MAIN_MOUSE_BUTTON, MAIN_MOUSE_BUTTON);
  api().SciterPointerEvent(page.hwnd, MOUSE_UP, cx, cy, MAIN_MOUSE_BUTTON, 0);
  EXPECT_EQ(value_text(c), "bool:true");
  // Another button is no click either.
  api().SciterPointerEvent(page.hwnd, MOUSE_DOWN, cx, cy, PROP_MOUSE_BUTTON, PROP_MOUSE_BUTTON);
  api().SciterPointerEvent(page.hwnd, MOUSE_UP, cx, cy, PROP_MOUSE_BUTTON, 0);
  EXPECT_EQ(value_text(c), "bool:true");

  // The point lies outside the view, and leaving must take the hover off the element that had it.
  api().SciterPointerEvent(page.hwnd, MOUSE_LEAVE, -1, -1, 0, 0);
  EXPECT_FALSE(state_of(c) & 0x2);
  // An unknown command and a null window are both refused with a negative result.
  EXPECT_LT(api().SciterPointerEvent(page.hwnd, 77, 0, 0, 0, 0), 0);
  EXPECT_LT(api().SciterPointerEvent(nullptr, MOUSE_MOVE, 0, 0, 0, 0), 0);
  // The element under the pointer may leave the page.
  api().SciterPointerEvent(page.hwnd, MOUSE_MOVE, cx, cy, 0, 0);
  // Removes the element that currently has the hover. The next move has to cope with its absence;
  // the test took no hold on it and so does not touch the handle again.
  api().SciterDetachElement(c);
  EXPECT_EQ(api().SciterPointerEvent(page.hwnd, MOUSE_MOVE, cx, cy, 0, 0) >= 0, true);
}

// In a real window the element timers follow the real clock: each run fires what is
// due and answers the wait to the next one.
TEST(SciterEngine, WindowTimersRunOnTheRealClock)
{
  BehaviorWindow page(R"(<style>.ticker { behavior: rec }</style><div id=t class=ticker></div>)");
  // UINT32_MAX is the answer when no timer is armed, so there is nothing to wait for.
  EXPECT_EQ(api().SciterRunTimers(page.hwnd), UINT32_MAX);
  page.behavior.calls.clear();
  page.behavior.answer = 1;
  ASSERT_EQ(api().SciterSetTimer(page.byId("t"), 20, 5), SCDOM_OK);
  // Run right after arming, this fires nothing and answers the time left, at most the full period
  // of 20.
  uint32_t wait = api().SciterRunTimers(page.hwnd);
  EXPECT_LE(wait, 20u);
  EXPECT_TRUE(page.behavior.calls.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(45));
  wait = api().SciterRunTimers(page.hwnd);
  // More than two periods fit in the sleep, but one call is enough here, since the exact count
  // would depend on how late ticks are treated.
  EXPECT_GE(page.behavior.calls.size(), 1u);
  EXPECT_EQ(page.behavior.calls.front(), "el 10 5 t");
  // The nonzero answer kept the timer armed, so there is again a wait of at most one period.
  EXPECT_LE(wait, 20u);
  api().SciterSetTimer(page.byId("t"), 0, 5);
  // Stopping the timer brings back the "nothing to wait for" answer, and a null window gets the
  // same.
  EXPECT_EQ(api().SciterRunTimers(page.hwnd), UINT32_MAX);
  EXPECT_EQ(api().SciterRunTimers(nullptr), UINT32_MAX);
}
