// Selectors against lxml.cssselect over the same page, the refused forms, and the
// style cascade the engine reads back.
#include "platform/sciter/testPage.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace sciter_test;

namespace
{
// The page grows by random steps: each opens an element followed by the text "t", or closes the
// innermost open one. Elements still open at the end get no end tag, so the parser closes them.
std::string generated_page(std::mt19937 &rng)
{
  static const char *tags[] = {"div", "p", "span", "ul", "li", "section", "em"};
  std::uniform_int_distribution<int> pick(0, 99);
  std::string page = "<!DOCTYPE html><body>";
  std::vector<std::string> open;
  for (int s = 0; s < 120; s++)
  {
    // With nothing open the step must open an element, which keeps open.back() below from running
    // on an empty vector.
    if (pick(rng) < 55 || open.empty())
    {
      std::string tag = tags[size_t(pick(rng)) % std::size(tags)];
      page += "<" + tag;
      // Twenty possible ids over up to 120 elements means ids can repeat, so an id selector may
      // have several matches.
      if (pick(rng) < 30)
        page += " id=i" + std::to_string(pick(rng) % 20);
      // Half of the classed elements get two classes, such as "c2 c4", so .c4 has to match one
      // word of the attribute and not its whole value.
      if (pick(rng) < 50)
        page += " class=\"c" + std::to_string(pick(rng) % 4) + (pick(rng) < 50 ? " c4\"" : "\"");
      if (pick(rng) < 40)
        page += " data-a=\"v" + std::to_string(pick(rng) % 3) + "\"";
      if (pick(rng) < 10)
        page += " title=\"v 1\"";
      page += ">t";
      open.push_back(tag);
    }
    else
    {
      page += "</" + open.back() + ">";
      open.pop_back();
    }
  }
  // The last paragraph carries an id with a quote and a bracket. The first fixed selector in the
  // test below looks for exactly this element.
  return page + "<p id=\"a'b]c\">odd id</p>";
}

// Builds one complex selector, or two joined by a comma in about one case in five. Each has one to
// three compounds.
std::string generated_selector(std::mt19937 &rng)
{
  std::uniform_int_distribution<int> pick(0, 99);
  // "SPAN" is in upper case because type selectors must match HTML elements without regard to
  // letter case.
  static const char *types[] = {"div", "p", "SPAN", "li", "ul", "*", "section", "em"};
  // The last two entries use hex escapes, where the space ends the escape and is not part of the
  // name: "\63 4" reads as "c4" and "\69 5" as "i5".
  static const char *simples[] = {"#i3",
                                  "#i7",
                                  ".c0",
                                  ".c1",
                                  ".c4",
                                  "[data-a]",
                                  "[data-a=v1]",
                                  "[data-a='v2']",
                                  "[title=\"v 1\"]",
                                  "[ data-a = \"v0\" ]",
                                  "[id]",
                                  ".\\63 4",
                                  "#\\69 5"};
  std::string out;
  int complexes = 1 + (pick(rng) < 20 ? 1 : 0);
  for (int c = 0; c < complexes; c++)
  {
    if (c)
      out += ", ";
    int compounds = 1 + pick(rng) % 3;
    for (int k = 0; k < compounds; k++)
    {
      // About half of the combinators are descendant ones; the rest are child combinators, with
      // and without spaces around the sign.
      if (k)
        out += pick(rng) < 50 ? " " : (pick(rng) < 50 ? " > " : ">");
      bool typed = pick(rng) < 60;
      if (typed)
        out += types[size_t(pick(rng)) % std::size(types)];
      // A compound with a type takes zero or one simple selector, and one without takes one or
      // two, so no compound is ever empty.
      int extra = (typed ? 0 : 1) + pick(rng) % 2;
      for (int e = 0; e < extra; e++)
        out += simples[size_t(pick(rng)) % std::size(simples)];
    }
  }
  return out;
}

// Numbers the elements in document order, leaving out comments, whose tag is not a string. It then
// prints one line of matching numbers per selector. The [:-1] drops the empty piece after the last
// line feed.
const char *PYTHON_SELECT = R"(
import sys, html5lib
from lxml.cssselect import CSSSelector
root = html5lib.parse(open(sys.argv[1], 'rb').read().decode('utf-8'), treebuilder='lxml',
                      namespaceHTMLElements=False).getroot()
order = {e: i for i, e in enumerate(e for e in root.iter() if isinstance(e.tag, str))}
for line in sys.stdin.read().split('\n')[:-1]:
    sel = line.replace('\\n', '\n')
    print(' '.join(str(order[e]) for e in CSSSelector(sel, translator='html')(root)))
)";
} // namespace

// Each round gives the same page to the engine and to Python and compares, for 152 selectors, the
// positions of the matched elements. The generator runs on between rounds, so each round has its
// own page.
TEST(CssSelector, GeneratedSelectorsMatchLxmlCssselect)
{
  std::mt19937 rng(2045);
  for (int round = 0; round < 3; round++)
  {
    std::string html = generated_page(rng);
    testutil::TempDir dir;
    testutil::write_file(dir.file("page.html"), html);
    PageWindow page(html);
    // Handles mean nothing to Python, so both sides speak in positions. Selecting "*" must return
    // the elements in document order for the two numberings to agree.
    std::vector<HELEMENT> all = page.select("*");
    std::map<HELEMENT, size_t> order;
    for (size_t i = 0; i < all.size(); i++)
      order[all[i]] = i;
    // Two fixed selectors come first. The second has quoted values on both sides of "div", so a
    // string read on to the last quote would swallow the middle selector.
    std::vector<std::string> selectors = {"[id='a\\'b\\]c']", "[id='x'],div,[id='y']"};
    for (int i = 0; i < 150; i++)
      selectors.push_back(generated_selector(rng));
    std::string input, ours;
    for (const std::string &s : selectors)
    {
      int result = -1;
      std::vector<HELEMENT> found = page.select(s, &result);
      ASSERT_EQ(result, SCDOM_OK) << s;
      std::string line;
      for (HELEMENT e : found)
        line += (line.empty() ? "" : " ") + std::to_string(order[e]);
      // A selector without matches still adds an empty line, which keeps line i belonging to
      // selector i.
      ours += line + "\n";
      std::string escaped;
      // A line feed inside a selector would split the input line, so it travels as a backslash and
      // "n", and the script turns it back.
      for (char ch : s)
        escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
      input += escaped + "\n";
    }
    auto oracle = testutil::run_python(PYTHON_SELECT, {dir.file("page.html")}, input);
    ASSERT_EQ(oracle.exitCode, 0);
    // Line by line, so a failure names its selector.
    std::vector<std::string> oracleLines, ourLines;
    for (auto *pair : {&oracle.out, &ours})
    {
      auto &lines = pair == &ours ? ourLines : oracleLines;
      size_t start = 0, end;
      while ((end = pair->find('\n', start)) != std::string::npos)
      {
        lines.push_back(pair->substr(start, end - start));
        start = end + 1;
      }
    }
    ASSERT_EQ(ourLines.size(), selectors.size());
    ASSERT_EQ(oracleLines.size(), selectors.size());
    for (size_t i = 0; i < selectors.size(); i++)
      EXPECT_EQ(ourLines[i], oracleLines[i]) << selectors[i];
    // Without this check both sides could agree on an empty result and the escape would go
    // untested.
    EXPECT_NE(ourLines[0], "") << "the escaped id selects its element";
  }
}

TEST(CssSelector, HexEscapesInStringsAreCharacters)
{
  // lxml.cssselect keeps hex escapes in strings as written and drops what follows "\\";
  // CSS reads both as characters.
  PageWindow page("<body><p id=\"a'b]c\\d\ne\">x</p><p id='x'>y</p>");
  // "\5c " is a backslash and "\a " a line feed. The space ends each escape; without it, the "d"
  // and the "e" after them would be read as further hex digits.
  EXPECT_EQ(page.select("p[id=\"a'b]c\\5c d\\a e\"]").size(), 1u);
  EXPECT_EQ(page.select("[id='a\\'b\\]c\\\\d\\a e']").size(), 1u);
  // The escaped quotes do not end the string, so this is one attribute value with commas in it.
  // Read as a list of three selectors, its middle "p" would match both paragraphs.
  EXPECT_EQ(page.select("[id='x\\'],p,[id=\\'y']").size(), 0u);
}

// A refusal means an empty result together with SCDOM_INVALID_PARAMETER. The list mixes broken
// input with valid CSS such as "div + p", so a caller can tell "not supported" from "no match".
TEST(CssSelector, FormsOutsideTheSupportedSetAreRefused)
{
  PageWindow page("<body><div class=a><p>x</p></div>");
  for (const char *s : {"",
                        " ",
                        "div:first-child",
                        "div:nosuchstate",
                        "div + p",
                        "div ~ p",
                        "p::before",
                        "[class~=a]",
                        "[class|=a]",
                        "[class^=a]",
                        "div,",
                        ",div",
                        "> p",
                        "div >",
                        "#1a",
                        ".",
                        "[a",
                        "[a=]",
                        "['a']",
                        "[a='unterminated]",
                        "div p:first-child",
                        "*|p",
                        "div\\"})
  {
    int result = -1;
    EXPECT_TRUE(page.select(s, &result).empty()) << s;
    EXPECT_EQ(result, SCDOM_INVALID_PARAMETER) << '"' << s << '"';
  }
}

TEST(CssSelector, StylesCascadeFromSheetsAttributesAndRuntimeSets)
{
  // The rules for p inside @media and inside the comment would turn the paragraphs black or pink
  // if they were applied.
  PageWindow page(R"(<style>
    p { color: red; visibility: visible }
    .note { color: green }
    div > p.note { color: blue }
    @media screen { p { color: black } }
    p { display: block }
    /* comment { color: pink } */
  </style>
  <div><p class=note id=a style="visibility: hidden; COLOR : gray">x</p><p id=b>y</p><p class=note id=c>z</p></div>)");
  HELEMENT a = page.byId("a"), b = page.byId("b"), c = page.byId("c");
  // The style attribute beats the .note rule, and "COLOR : gray" counts as color despite its
  // capitals and the space before the colon.
  EXPECT_EQ(style(a, "color"), "gray");
  EXPECT_EQ(style(a, "visibility"), "hidden");
  // Red shows that the later @media rule was left out: it has the same specificity and would win
  // by order.
  EXPECT_EQ(style(b, "color"), "red");
  EXPECT_EQ(style(c, "color"), "blue");
  EXPECT_EQ(style(c, "display"), "block");
  // A property that nothing declares reads as an empty string.
  EXPECT_EQ(style(c, "margin"), "");
  api().SciterSetStyleAttribute(c, "color", u"white");
  EXPECT_EQ(style(c, "color"), "white");
  // Null takes the run-time value away, and the value from the style sheet shows through again.
  api().SciterSetStyleAttribute(c, "color", nullptr);
  EXPECT_EQ(style(c, "color"), "blue");
}

// Element states match as pseudo-classes, as the page's style sheet uses them.
TEST(CssSelector, StatePseudoClassesMatchTheElementsStates)
{
  PageWindow page("<body><div id=d class=s><input id=c type=checkbox checked><input id=x disabled></div>");
  api().SciterSetElementState(page.byId("d"), 0x20 | 0x2, 0, 0); // current, hover
  // The expected ids are listed in document order. An empty list stands for a selector that is
  // accepted but matches nothing.
  struct Case
  {
    const char *selector;
    std::vector<std::string> ids;
  } cases[] = {
      {".s:current", {"d"}}, {"div:hover > input", {"c", "x"}}, {":checked", {"c"}}, {"input:disabled", {"x"}},
      {"div:focus", {}},     {":current:hover", {"d"}},
  };
  for (const Case &c : cases)
  {
    int result = -1;
    std::vector<std::string> ids;
    for (HELEMENT e : page.select(c.selector, &result))
      ids.push_back(attribute(e, "id"));
    EXPECT_EQ(result, SCDOM_OK) << c.selector;
    EXPECT_EQ(ids, c.ids) << c.selector;
  }
  // The third argument names the bits to clear: with 0x20 gone, :current stops matching.
  api().SciterSetElementState(page.byId("d"), 0, 0x20, 0);
  EXPECT_TRUE(page.select(".s:current").empty());
}
