// The page module "launcher.sciter" driven by a launcher machine's script against the
// headless engine: lookup by id and selector, state bits, visibility, HTML, text,
// attributes, styles and values, ids holding quotes, brackets, backslashes and line
// feeds, the overflow rule, the message boxes, and a reload that keeps the page.
#include "launcher/ui/pageDom.h"

#include "launcher/host/script/scriptHostTestUtil.h"
#include "launcher/ui/appWindow.h"
#include "launcher/ui/engineText.h"
#include "launcher/ui/sciterModule.h"
#include "platform/alert/modalAlert.h"
#include "script/stdlib/sdErrorReport.h"
#include "updater/core/keWatchdog.h"

#include <string>

namespace
{
std::string module_dir()
{
  std::string path = SCITER_MODULE_PATH;
  return path.substr(0, path.rfind('/'));
}

std::string engine_text(const std::function<void(std::u16string &)> &read)
{
  std::u16string out;
  read(out);
  return engineTextToUtf8(out);
}

void receive(const char16_t *t, uint32_t n, void *p)
{
  static_cast<std::u16string *>(p)->assign(t, n);
}

// Records each box it is asked to show and whether the watchdog was armed meanwhile.
struct RecordingAlert : IModalAlert
{
  KeWatchdog *watchdog = nullptr;
  std::vector<std::string> shown;
  int answer = 0;
  int runModal(const ModalAlertRequest &r) override
  {
    std::string line = std::string(r.critical ? "critical " : "") + r.messageText + " [";
    for (int i = 0; i < r.buttonCount; i++)
      line += std::string(i ? "|" : "") + r.buttons[i];
    line += "] armed=" + std::string(watchdog && watchdog->armedEvent.isSet() ? "yes" : "no");
    shown.push_back(line);
    return answer;
  }
};

const char *const PAGE = R"HTML(<html><head><style>
  .btn { color: red; }
  #list { height: 29px; }
  #list div { height: 10px; }
</style></head><body>
<button id="btn-ok" class="btn">OK</button>
<button id="ok" class="btn">Also</button>
<div id="status">idle</div>
<div id="panel"><p id="inner">inner</p></div>
<div id="list"><div id="c1">1</div><div id="c2">2</div><div id="c3">3</div></div>
<div id="empty"></div>
<input id="name" type="text" value="Ann">
<input id="count" type="text" value="1">
<input id="agree" type="checkbox">
<div id="quote'd">q</div>
<div id="brack]et">b</div>
<div id="back\slash">s</div>
<div id="line&#10;feed">l</div>
</body></html>)HTML";

class PageDomTest : public scripthosttest::ScriptHostTest
{
protected:
  std::unique_ptr<AppWindow> window;

  static void SetUpTestSuite() { useSciterApi(loadSciterApiFrom(module_dir())); }

  void TearDown() override
  {
    ScriptHostTest::TearDown();
    window.reset();
  }

  // The page in the main window (made on first use) and a machine whose root holds the
  // module as ::S.
  void show(const std::string &html = PAGE, const std::string &script = "")
  {
    put("main.html", html);
    put("script.mrl", "::S <- require(\"launcher.sciter\")\n" + script);
    mount();
    window = std::make_unique<AppWindow>(*files);
    if (!getMainWindowHandle())
      ASSERT_TRUE(AppWindow::create(800, 600, "main.html"));
    else
      ASSERT_TRUE(AppWindow::loadSkin("main.html"));
    ASSERT_TRUE(initScriptVm());
  }

  // Runs a script body with the root table as `this`; its result rendered: strings
  // quoted, arrays as "[a,b]", anything else as the machine converts it to text.
  std::string eval(const std::string &body)
  {
    SDVM *vm = getScriptVm();
    int64_t top = svm_get_top(vm);
    std::string out = "<error>";
    std::string source = "let S = ::S\n" + body;
    if (svm_compile_source(vm, source.c_str(), -1, "eval", true, nullptr) == 0)
    {
      svm_push_root_table(vm);
      if (svm_call_closure(vm, 1, true, true) == 0)
        out = render(Sdbind::Object::fromStack(vm, -1));
    }
    svm_set_top(vm, top);
    return out;
  }
  static std::string render(const Sdbind::Object &value)
  {
    SDVM *vm = value.getVM();
    if (value.getType() == SDTYPE_ARRAY)
    {
      std::string out;
      Sdbind::TableIterator walk(value);
      Sdbind::Object key, item;
      while (walk.next(key, item))
        out += (out.empty() ? "" : ",") + render(item);
      return "[" + out + "]";
    }
    int64_t top = svm_get_top(vm);
    value.push(vm);
    svm_push_as_string(vm, -1);
    const char *text = "";
    svm_get_string(vm, -1, &text);
    std::string out = value.getType() == SDTYPE_STRING ? "\"" + std::string(text) + "\"" : text;
    svm_set_top(vm, top);
    return out;
  }

  HELEMENT element(const char *id) { return findDomElementById(id); }
  std::string style(const char *id, const char *name)
  {
    return engine_text([&](std::u16string &o) { SAPI().SciterGetStyleAttribute(element(id), name, receive, &o); });
  }
  std::string attribute(const char *id, const char *name)
  {
    return engine_text([&](std::u16string &o) { SAPI().SciterGetAttributeByNameCB(element(id), name, receive, &o); });
  }
  uint32_t state(const char *id)
  {
    uint32_t s = 0;
    SAPI().SciterGetElementState(element(id), &s);
    return s;
  }
  std::string text(const char *id)
  {
    SCITER_VALUE v;
    SAPI().SciterGetValue(element(id), &v);
    std::string out = v.t == T_STRING ? engineTextToUtf8(v.s, v.slen) : "<not text>";
    SAPI().SciterValueClear(&v);
    return out;
  }
};
} // namespace

TEST_F(PageDomTest, BeforeTheWindowNothingIsFound)
{
  if (getMainWindowHandle())
    GTEST_SKIP() << "the process's window exists already";
  EXPECT_EQ(findDomElementById("status"), nullptr);
  std::vector<HELEMENT> out;
  selectDomElements("div", out);
  EXPECT_TRUE(out.empty());
}

TEST_F(PageDomTest, IdsAndSelectorsAddressElements)
{
  show();
  LogCapture log;
  EXPECT_EQ(eval("S.disable(\"btn-ok\")"), "null");
  EXPECT_TRUE(state("btn-ok") & 0x80);
  EXPECT_FALSE(state("ok") & 0x80);
  EXPECT_EQ(eval("S.disable(\".btn\")"), "null");
  EXPECT_TRUE(state("ok") & 0x80);
  EXPECT_EQ(eval("S.enable(\"#ok\")"), "null");
  EXPECT_FALSE(state("ok") & 0x80);
  EXPECT_TRUE(state("btn-ok") & 0x80);
  EXPECT_TRUE(log.lines().empty()) << log.text();

  eval("S.enable(\".nothing\")");
  eval("S.enable(\"nosuchid\")");
  eval("S.enable(\"div[\")"); // a selector the engine refuses finds nothing
  EXPECT_EQ(scripthosttest::debug_lines(log),
            (std::vector<std::string>{"No DOM elements matching selector .nothing", "DOM element nosuchid not found",
                                      "No DOM elements matching selector div["}));

  // Readers of a missing id answer their defaults without a line.
  log.clear();
  EXPECT_EQ(eval("return [S.isEnabled(\"gone\"), S.isVisible(\"gone\"), S.isChecked(\"gone\"), S.exists(\"gone\"), "
                 "S.getControlState(\"gone\"), S.getValue(\"gone\", 7), S.getValue(\"gone\")]"),
            "[true,true,false,false,0,7,null]");
  EXPECT_EQ(std::string(getDomElementText("gone", "fallback")), "fallback");
  const char *def = "same pointer";
  EXPECT_EQ(getDomElementText("gone", def), def);
  EXPECT_TRUE(getDomElementBool("gone", true));
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(PageDomTest, StateBitsAndConstants)
{
  show();
  const std::pair<const char *, int> constants[] = {
      {"STATE_LINK", 0x1},           {"STATE_HOVER", 0x2},         {"STATE_ACTIVE", 0x4},      {"STATE_FOCUS", 0x8},
      {"STATE_VISITED", 0x10},       {"STATE_CURRENT", 0x20},      {"STATE_CHECKED", 0x40},    {"STATE_DISABLED", 0x80},
      {"STATE_READONLY", 0x100},     {"STATE_EXPANDED", 0x200},    {"STATE_COLLAPSED", 0x400}, {"STATE_INCOMPLETE", 0x800},
      {"STATE_ANIMATING", 0x1000},   {"STATE_FOCUSABLE", 0x2000},  {"STATE_ANCHOR", 0x4000},   {"STATE_SYNTHETIC", 0x8000},
      {"STATE_OWNS_POPUP", 0x10000}, {"STATE_TABFOCUS", 0x20000},  {"STATE_EMPTY", 0x40000},   {"STATE_BUSY", 0x80000},
      {"STATE_POPUP", 0x8000000},    {"STATE_PRESSED", 0x4000000},
  };
  for (const auto &[name, value] : constants)
    EXPECT_EQ(eval(std::string("return S.") + name), std::to_string(value)) << name;

  eval("S.setControlState(\"status\", S.STATE_CURRENT | S.STATE_BUSY, 0)");
  EXPECT_EQ(eval("return S.getControlState(\"status\")"), std::to_string(0x20 | 0x80000));
  eval("S.setControlState(\"status\", S.STATE_EXPANDED, S.STATE_BUSY)");
  EXPECT_EQ(state("status"), uint32_t(0x20 | 0x200));
  EXPECT_EQ(eval("return S.isEnabled(\"status\")"), "true");
  eval("S.disable(\"status\")");
  EXPECT_EQ(eval("return S.isEnabled(\"status\")"), "false");

  eval("S.check(\"agree\")");
  EXPECT_EQ(eval("return S.isChecked(\"agree\")"), "true");
  EXPECT_EQ(eval("return S.getValue(\"agree\")"), "true");
  EXPECT_TRUE(isChecked("agree"));
  eval("S.uncheck(\"agree\")");
  EXPECT_EQ(eval("return S.isChecked(\"agree\")"), "false");
  EXPECT_EQ(eval("return S.getValue(\"agree\")"), "false");
  // Not checked, but a value that reads as a nonzero integer counts.
  EXPECT_EQ(eval("return S.isChecked(\"count\")"), "true");
  EXPECT_EQ(eval("return S.isChecked(\"name\")"), "false");
}

TEST_F(PageDomTest, VisibilityStylesAttributesHtmlAndText)
{
  show();
  eval("S.hide(\".btn\")");
  EXPECT_EQ(style("ok", "visibility"), "hidden");
  EXPECT_EQ(eval("return [S.isVisible(\"ok\"), S.isVisible(\"btn-ok\")]"), "[false,false]");
  eval("S.show(\"ok\")");
  EXPECT_EQ(style("ok", "visibility"), "visible");
  EXPECT_EQ(eval("return S.isVisible(\"ok\")"), "true");
  eval("S.display(\"#panel, #status\", false)");
  EXPECT_EQ(style("panel", "display"), "none");
  EXPECT_EQ(eval("return [S.isVisible(\"panel\"), S.isVisible(\"status\")]"), "[false,false]");
  eval("S.display(\"panel\", true)");
  EXPECT_EQ(style("panel", "display"), "block");
  EXPECT_EQ(eval("return S.isVisible(\"panel\")"), "true");

  eval("S.setStyleAttribute(\"div#status\", \"color\", \"rgb(1,2,3)\")");
  EXPECT_EQ(style("status", "color"), "rgb(1,2,3)");
  eval("S.setAttribute(\".btn\", \"title\", \"Нажми \xF0\x9F\x8E\xAE\")");
  EXPECT_EQ(attribute("ok", "title"), "Нажми \xF0\x9F\x8E\xAE");
  EXPECT_EQ(attribute("btn-ok", "title"), "Нажми \xF0\x9F\x8E\xAE");

  // One character beyond the basic plane does not cost the rest of the text.
  eval("S.setText(\"status\", \"ready \xF0\x9F\x9A\x80 go\")");
  EXPECT_EQ(text("status"), "ready \xF0\x9F\x9A\x80 go");
  EXPECT_EQ(eval("return S.getValue(\"status\")"), "\"ready \xF0\x9F\x9A\x80 go\"");

  eval("S.setHtml(\"panel\", \"<span id='fresh'>new</span><b>bold</b>\")");
  EXPECT_EQ(eval("return [S.exists(\"inner\"), S.exists(\"fresh\")]"), "[false,true]");
  EXPECT_EQ(text("panel"), "newbold");
  eval("S.setOuterHtml(\"panel\", \"<section id='swapped'>s</section>\")");
  EXPECT_EQ(eval("return [S.exists(\"panel\"), S.exists(\"fresh\"), S.exists(\"swapped\")]"), "[false,false,true]");
}

TEST_F(PageDomTest, ValuesByKind)
{
  show();
  EXPECT_EQ(eval("return S.getValue(\"name\")"), "\"Ann\"");
  EXPECT_EQ(std::string(getDomElementText("name", "x")), "Ann");
  eval("S.setValue(\"name\", \"Bob\")");
  EXPECT_EQ(text("name"), "Bob");
  eval("S.setValue(\"name\", 42)");
  EXPECT_EQ(text("name"), "42");
  EXPECT_TRUE(getDomElementBool("name", false));
  eval("S.setValue(\"name\", 0)");
  EXPECT_FALSE(getDomElementBool("name", true));
  eval("S.setValue(\"name\", 2.5)");
  EXPECT_EQ(text("name"), "2.5");
  EXPECT_TRUE(getDomElementBool("name", true)); // "2.5" is no integer: the default
  EXPECT_FALSE(getDomElementBool("name", false));
  eval("S.setValue(\"name\", true)");
  EXPECT_EQ(text("name"), "true");
  // Tables, arrays and null change nothing.
  eval("S.setValue(\"name\", {a = 1}); S.setValue(\"name\", [1]); S.setValue(\"name\", null)");
  EXPECT_EQ(text("name"), "true");
  eval("S.setValue(\"agree\", true)");
  EXPECT_EQ(eval("return S.getValue(\"agree\")"), "true");
  eval("S.setValue(\"agree\", false)");
  EXPECT_EQ(eval("return S.isChecked(\"agree\")"), "false");
  // A checkbox's value is no text: the text reader answers its default.
  EXPECT_EQ(std::string(getDomElementText("agree", "not text")), "not text");

  // Wrong argument kinds are refused before the natives run.
  EXPECT_EQ(eval("try { S.getValue(5) } catch (e) { return \"refused\" }"), "\"refused\"");
  EXPECT_EQ(eval("try { S.setText(\"status\") } catch (e) { return \"refused\" }"), "\"refused\"");
}

// An engine that answers a checkbox's value as a text (ours answers a bool): the table of
// the real engine with the value and control-type reads of one element replaced.
namespace
{
ISciterAPI realApi;
HELEMENT textCheckbox = nullptr;
std::u16string checkboxText;

int text_checkbox_value(HELEMENT e, SCITER_VALUE *v)
{
  if (e != textCheckbox)
    return realApi.SciterGetValue(e, v);
  *v = SCITER_VALUE{};
  v->t = T_STRING;
  v->s = new char16_t[checkboxText.size() + 1];
  std::copy(checkboxText.begin(), checkboxText.end(), v->s);
  v->s[checkboxText.size()] = 0;
  v->slen = uint32_t(checkboxText.size());
  return SCDOM_OK;
}
} // namespace

TEST_F(PageDomTest, CheckboxTextTrueOrFalseReadsAsBool)
{
  show();
  realApi = SAPI();
  ISciterAPI patched = realApi;
  patched.SciterGetValue = text_checkbox_value;
  textCheckbox = element("agree");
  useSciterApi(&patched);
  const std::pair<std::u16string, const char *> cases[] = {
      {u"true", "true"}, {u"false", "false"}, {u"yes", "\"yes\""}, {u"True", "\"True\""}, {u"", "\"\""}};
  for (const auto &[value, expected] : cases)
  {
    checkboxText = value;
    EXPECT_EQ(eval("return S.getValue(\"agree\")"), expected) << engineTextToUtf8(value);
  }
  // Only a checkbox: the same text in an edit control stays a text.
  textCheckbox = element("name");
  checkboxText = u"true";
  EXPECT_EQ(eval("return S.getValue(\"name\")"), "\"true\"");
  useSciterApi(loadSciterApiFrom(module_dir()));
}

TEST_F(PageDomTest, IdsAreMatchedExactly)
{
  show();
  // Each id with a character a selector would read differently names its own element.
  const char *ids[] = {"quote'd", "brack]et", "back\\slash", "line\nfeed"};
  for (const char *id : ids)
  {
    ASSERT_NE(findDomElementById(id), nullptr) << id;
    std::string before = text(id);
    std::string sid = "\"" + std::string(id) + "\"";
    for (size_t at = 0; (at = sid.find_first_of("\\\n", at)) != std::string::npos; at += 2)
      sid.replace(at, 1, sid[at] == '\n' ? "\\n" : "\\\\");
    EXPECT_EQ(eval("return S.exists(" + sid + ")"), "true") << id;
    eval("S.setText(" + sid + ", \"changed\")");
    EXPECT_EQ(text(id), "changed") << id;
  }
  // A text that would break out of "[id='...']" and select other elements selects none.
  const std::string breakout = "\"x'],div,[id='y\"";
  EXPECT_EQ(eval("return S.exists(" + breakout + ")"), "false");
  eval("S.setText(" + breakout + ", \"hijacked\")");
  eval("S.setHtml(" + breakout + ", \"hijacked\")");
  eval("S.setValue(" + breakout + ", \"hijacked\")");
  EXPECT_EQ(eval("return S.getValue(" + breakout + ", \"none\")"), "\"none\"");
  EXPECT_EQ(text("status"), "idle");
  EXPECT_EQ(text("panel"), "inner");
  EXPECT_EQ(std::string(getDomElementText("x'],input,[id='y", "none")), "none");
  EXPECT_FALSE(isChecked("x'],input,[id='y"));
  EXPECT_EQ(findDomElementById("x'],div,[id='y"), nullptr);
  EXPECT_EQ(findDomElementById(""), nullptr);
}

TEST_F(PageDomTest, PartialOverflowHidesOnlyWhatSticksOut)
{
  // The list's box is 29 px high; its third 10 px child ends one pixel below it.
  show();
  eval("S.hidePartialOverflow(\"list\")");
  EXPECT_EQ(style("c1", "visibility"), "");
  EXPECT_EQ(style("c2", "visibility"), "");
  EXPECT_EQ(style("c3", "visibility"), "hidden");
  // A fitting child is never shown again, and an element without children is left alone.
  SAPI().SciterSetStyleAttribute(element("list"), "height", u"40px");
  eval("S.hidePartialOverflow(\"list\"); S.hidePartialOverflow(\"empty\"); S.hidePartialOverflow(\"gone\")");
  EXPECT_EQ(style("c3", "visibility"), "hidden");
}

TEST_F(PageDomTest, MessageBoxesDisarmTheWatchdog)
{
  show();
  KeWatchdog watchdog(30);
  files->watchdog = &watchdog;
  RecordingAlert alert;
  alert.watchdog = &watchdog;
  IModalAlert *previous = set_modal_alert(&alert);
  eval("::infoMessage(\"Installed\", \"caption\")");
  eval("::errorMessage(\"Disk full\", \"caption\")");
  alert.answer = 0;
  EXPECT_EQ(eval("return ::questMessage(\"Remove?\", \"caption\")"), "true");
  alert.answer = 1;
  EXPECT_EQ(eval("return ::questMessage(\"Remove?\", \"caption\")"), "false");
  set_modal_alert(previous);
  EXPECT_EQ(alert.shown, (std::vector<std::string>{"Installed [OK] armed=no", "critical Disk full [OK] armed=no",
                                                   "Remove? [Yes|No] armed=no", "Remove? [Yes|No] armed=no"}));
  EXPECT_TRUE(watchdog.armedEvent.isSet());
  EXPECT_TRUE(watchdog.pingEvent.isSet());

  // The headless alert answers what a test queued.
  headless_modal_alert().setLineSink([](const char *) {});
  headless_modal_alert().pushAnswer(1);
  EXPECT_FALSE(questMessage("Quit?", nullptr));
  headless_modal_alert().pushAnswer(0);
  EXPECT_TRUE(questMessage("Quit?", nullptr));
  headless_modal_alert().setLineSink(nullptr);
  files->watchdog = nullptr;
}

TEST_F(PageDomTest, ReloadKeepsThePage)
{
  show(PAGE, "::onInitComplete <- @() ::S.setText(\"status\", \"machine \" + ::S.getValue(\"name\"))\n");
  eval("S.setValue(\"name\", \"second\"); S.setText(\"panel\", \"changed by the first machine\")");
  HWINDOW before = getMainWindowHandle();
  reloadScriptVm();
  ASSERT_NE(getScriptVm(), nullptr);
  EXPECT_EQ(getMainWindowHandle(), before);
  EXPECT_EQ(text("panel"), "changed by the first machine");
  // The new machine's onInitComplete read what the old one left on the page.
  EXPECT_EQ(text("status"), "machine second");
}
