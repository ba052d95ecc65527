// The page tree against html5lib (the HTML5 parsing algorithm as Python's lxml tree
// builder sees it), and page snapshots parsed back by it.
#include "platform/sciter/testPage.h"

#include <gtest/gtest.h>

#include <random>

using namespace sciter_test;

namespace
{
std::string fixture(const std::string &name)
{
  return testutil::source_dir() + "/testdata/sciter/" + name;
}

// Pages that lean on the parser's repairs: implied and misnested tags, tables,
// lists, entities (named, numeric, unknown, without a semicolon). Tables and
// buttons come only from the fixtures: html5lib's lxml tree builder leaves
// foster-parented elements inside the table, where the HTML5 algorithm (and our
// parser) puts them before it.
std::string generated_page(std::mt19937 &rng, bool anchors = true)
{
  static const char *tags[] = {"div", "p",  "span",   "b",      "i",  "a",  "ul",      "li",
                               "dl",  "dd", "select", "option", "em", "h2", "section", "label"};
  static const char *texts[] = {"plain",       "a &amp; b",         "&lt;x&gt;", "&copy;2024",  "&#x1F600; smile",
                                "caf&eacute;", "&notin; &notit;",   "tab\there", "line\nbreak", "&#0; nul",
                                " ",           "\xC3\xA9t\xC3\xA9", "&nbsp;",    "&unknown;",   "&#65;&#x42;"};
  std::uniform_int_distribution<int> pick(0, 99);
  // About half of the pages have no doctype, which puts an HTML5 parser into quirks mode.
  std::string page = pick(rng) < 50 ? "<!DOCTYPE html>" : "";
  std::vector<std::string> open;
  // Gives 10 to 49 steps.
  int steps = 10 + pick(rng) % 40;
  for (int s = 0; s < steps; s++)
  {
    // One draw chooses the step. A value from 40 to 64 closes a tag, but with nothing open it
    // falls through to the branch with the void elements.
    int r = pick(rng);
    if (r < 40)
    {
      std::string tag = tags[size_t(pick(rng)) % std::size(tags)];
      // The swap comes after the draw, so leaving out anchors does not shift the random numbers
      // that follow.
      if (!anchors && tag == "a")
        tag = "span";
      page += "<" + tag;
      // The step number makes the id unique within its page.
      if (pick(rng) < 40)
        page += " id=\"i" + std::to_string(s) + "\"";
      if (pick(rng) < 30)
        page += " class='c" + std::to_string(pick(rng) % 3) + " k'";
      if (pick(rng) < 20)
        page += " data-x=\"v &amp; &quot;w&quot;\"";
      page += ">";
      open.push_back(tag);
    }
    else if (r < 65 && !open.empty())
    {
      // Mostly the innermost tag, sometimes another one: misnesting.
      size_t which = pick(rng) < 75 ? open.size() - 1 : size_t(pick(rng)) % open.size();
      page += "</" + open[which] + ">";
      // The list records what the generator wrote and not the parser's state: a misnested end tag
      // may close other elements as well, which stay listed here and get a stray end tag later.
      open.erase(open.begin() + ptrdiff_t(which));
    }
    else if (r < 70)
      page += "<br><img src=\"x.png\" alt=x><input type=checkbox checked>";
    else if (r < 73)
      page += "<!-- note -->";
    else
      page += texts[size_t(pick(rng)) % std::size(texts)];
  }
  return page;
}
} // namespace

// The same source goes through the engine and through html5lib, and the two canonical dumps must
// be equal as text.
TEST(HtmlTree, FixturePagesMatchHtml5lib)
{
  for (const char *name : {"forms.html", "quirks.html"})
  {
    std::string html = testutil::read_file(fixture(name));
    // A fixture that could not be read would otherwise compare two dumps of an empty page.
    ASSERT_FALSE(html.empty()) << name;
    PageWindow page(html);
    EXPECT_EQ(dump(page.root()), oracle_dump(html)) << name;
  }
}

// All 200 pages go to the oracle in one call, which returns one dump per page in the same order.
// The seed is fixed, so a failure comes back on the next run.
TEST(HtmlTree, GeneratedPagesMatchHtml5lib)
{
  std::mt19937 rng(45);
  std::vector<std::string> pages;
  for (int i = 0; i < 200; i++)
    pages.push_back(generated_page(rng));
  std::vector<std::string> expected = oracle_dumps(pages);
  // Checked before the loop, which reads expected by the index of pages.
  ASSERT_EQ(expected.size(), pages.size());
  for (size_t i = 0; i < pages.size(); i++)
  {
    PageWindow page(pages[i]);
    ASSERT_EQ(dump(page.root()), expected[i]) << pages[i];
  }
}

TEST(HtmlTree, FragmentsParseInTheirElementsContext)
{
  std::mt19937 rng(7);
  // Misnested anchors are left out here: when they are rebuilt after a block in
  // fragment mode, html5lib and the parser part ways (whole pages agree).
  std::vector<std::string> fragments;
  for (int i = 0; i < 100; i++)
    fragments.push_back(generated_page(rng, false));
  std::vector<std::string> expected = oracle_dumps(fragments, true);
  ASSERT_EQ(expected.size(), fragments.size());
  for (size_t i = 0; i < fragments.size(); i++)
  {
    const std::string &html = fragments[i];
    // Every fragment gets a new page, so nothing from an earlier one can affect the result.
    PageWindow page("<body><div></div>");
    HELEMENT div = page.select("div").at(0);
    ASSERT_EQ(api().SciterSetElementHtml(div, reinterpret_cast<const uint8_t *>(html.data()), uint32_t(html.size()),
                                         SIH_REPLACE_CONTENT),
              SCDOM_OK);
    // The dump begins with the line of the div itself, so the oracle's text must have that line
    // too.
    ASSERT_EQ(dump(div), expected[i]) << html;
  }
  // A fragment in a table row's context keeps its cells.
  PageWindow table("<table><tr id=r></tr></table>");
  HELEMENT row = table.byId("r");
  // In the context of a div the parser would drop the td tags and keep just the text. Here the
  // second <td> also has to close the first.
  std::string cells = "<td>1<td>2";
  api().SciterSetElementHtml(row, reinterpret_cast<const uint8_t *>(cells.data()), uint32_t(cells.size()), 0);
  EXPECT_EQ(dump(row), "<tr id=\"r\">\n  <td>\n    \"1\"\n  <td>\n    \"2\"\n");
}

// The three placements build on each other: the append changes the list, the replacement works on
// the changed list, and the last call must be refused.
TEST(HtmlTree, PlacementsAppendAndReplace)
{
  PageWindow page("<div id=list><p id=a>a</p></div><p id=after>z</p>");
  HELEMENT list = page.byId("list");
  std::string more = "<p id=b>b</p>tail";
  ASSERT_EQ(api().SciterSetElementHtml(list, reinterpret_cast<const uint8_t *>(more.data()), uint32_t(more.size()),
                                       SIH_APPEND_AFTER_LAST),
            SCDOM_OK);
  // The new nodes follow the old child in their order, and loose text such as "tail" is inserted
  // as a text node of its own.
  EXPECT_EQ(dump(list), "<div id=\"list\">\n  <p id=\"a\">\n    \"a\"\n  <p id=\"b\">\n    \"b\"\n  \"tail\"\n");
  std::string outer = "<span id=s>new</span><i>two</i>";
  ASSERT_EQ(api().SciterSetElementHtml(page.byId("a"), reinterpret_cast<const uint8_t *>(outer.data()), uint32_t(outer.size()),
                                       SOH_REPLACE),
            SCDOM_OK);
  // Two nodes take the place of one, at its old position before the appended paragraph.
  EXPECT_EQ(dump(list), "<div id=\"list\">\n  <span id=\"s\">\n    \"new\"\n  <i>\n    \"two\"\n  <p id=\"b\">\n"
                        "    \"b\"\n  \"tail\"\n");
  // The replaced element has left the document, so its id finds nothing.
  EXPECT_EQ(page.byId("a"), nullptr);
  // The root has no place to be replaced in.
  EXPECT_EQ(api().SciterSetElementHtml(page.root(), reinterpret_cast<const uint8_t *>("x"), 1, SOH_REPLACE),
            SCDOM_INVALID_PARAMETER);
}

TEST(HtmlTree, EntitiesDecodeAsPythonsHtmlModule)
{
  // The numeric references include ones that name no valid character: zero, a value above U+10FFFF
  // and the surrogate D800. "&#128;" stands for the euro sign under HTML's replacement table, and
  // "&notit;" is "&not" followed by "it;".
  const char *cases[] = {"&amp;&lt;&gt;&quot;&apos;", "&copy &copy; &COPY;", "&notit; &notin;", "&#x1F600;&#128512;",
                         "&#0;&#x110000;&#xD800;",    "&#128; &#x9F;",       "&nosuch; &amp",   "&NotNestedGreaterGreater;"};
  for (const char *text : cases)
  {
    PageWindow page(std::string("<body><p>") + text + "</p>");
    SCITER_VALUE v;
    api().SciterGetValue(page.select("p").at(0), &v);
    std::string ours = utf16_to_utf8(std::u16string_view(v.s, v.slen));
    // The text was copied into ours on the line before, so the value can be released here.
    api().SciterValueClear(&v);
    // The surrogatepass handler keeps Python from raising an error if a lone surrogate is left in
    // the result.
    auto expected = testutil::run_python("import html,sys; sys.stdout.buffer.write(html.unescape(sys.argv[1])"
                                         ".encode('utf-8','surrogatepass'))",
                                         {text});
    EXPECT_EQ(ours, expected.out) << text;
  }
}

// Changes the page the way a user and a host program would, saves it, and lets html5lib read the
// saved file. Values, states and resources must be found in the markup itself.
TEST(HtmlTree, SnapshotParsesBackWithStatesAndInlinedResources)
{
  testutil::TempDir dir;
  PageWindow page(testutil::read_file(fixture("forms.html")), testutil::source_dir() + "/testdata/sciter");
  // Lists the resources the page asked for, in the order of the requests.
  EXPECT_EQ(page.requested, (std::vector<std::string>{"page.css", "logo.png"}));
  // The typed text is added after the field's value. It holds a character outside the BMP and all
  // the signs that need escaping in markup.
  api().TestType(page.byId("name"), u" \U0001F600<&>\"");
  api().TestClick(page.byId("agree"));
  api().TestClick(page.select("option[value=b]").at(0));
  // The saved page shows these state bits as extra classes: the button's "btn big" is followed by
  // state-current and state-disabled.
  api().SciterSetElementState(page.byId("go"), 0x20 | 0x80, 0, 1);
  api().SciterSetStyleAttribute(page.byId("box"), "background-color", u"rgb(0, 128, 255)");
  SCITER_VALUE notes{};
  // A parser drops one line feed right after <textarea>, so the saved page needs two for this
  // leading one to come back.
  std::u16string notesText = u"\nnew & <notes>";
  notes.t = T_STRING;
  // The value points into notesText, which therefore has to live until SciterSetValue has been
  // called.
  notes.s = notesText.data();
  notes.slen = uint32_t(notesText.size());
  api().SciterSetValue(page.byId("notes"), &notes);
  std::string path = dir.file("saved.html");
  ASSERT_TRUE(api().TestSaveHtml(page.hwnd, path.c_str()));

  std::string saved = testutil::read_file(path);
  // The helper one() insists on a single match, so a lost or doubled element ends the script with
  // an error. The last two prints check that no link is left, that the second style element holds
  // the linked sheet, and that the image's data URI decodes to the bytes of the file.
  auto check = testutil::run_python(R"(
import sys, html5lib, base64
t = html5lib.parse(open(sys.argv[1], 'rb').read().decode('utf-8'), treebuilder='lxml', namespaceHTMLElements=False)
r = t.getroot()
def one(q):
    f = r.findall('.//' + q)
    assert len(f) == 1, q
    return f[0]
print(one("input[@id='name']").get('value'))
print('checked' in one("input[@id='agree']").attrib)
print([o.get('value') for o in r.iter('option') if 'selected' in o.attrib])
print(one("button[@id='go']").get('class'))
print(one("div[@id='box']").get('style'))
print(repr(one("textarea[@id='notes']").text))
print(len(r.findall('.//link')), [s.text.strip().splitlines()[0] for s in r.iter('style')][1])
src = one("img[@id='logo']").get('src')
print(src.split(',')[0], base64.b64decode(src.split(',')[1]) == open(sys.argv[2], 'rb').read())
)",
                                    {path, fixture("logo.png")});
  // Checked first, with the saved page as the message, because a failed assertion in the script
  // would leave the output incomplete.
  EXPECT_EQ(check.exitCode, 0) << saved;
  EXPECT_EQ(check.out, "Anna \xF0\x9F\x98\x80<&>\"\nTrue\n['b']\nbtn big state-current state-disabled\n"
                       "background-color: rgb(0, 128, 255);\n'\\nnew & <notes>'\n0 /* a linked sheet */\n"
                       "data:image/png;base64 True\n");

  // The saved page is a page like any other: our tree of it is html5lib's.
  PageWindow reloaded(saved);
  EXPECT_EQ(dump(reloaded.root()), oracle_dump(saved));
}

TEST(HtmlTree, SnapshotToAnUnwritablePlaceFailsWithoutAFile)
{
  PageWindow page("<p>x");
  // The folder does not exist, so the save has to report failure through its return value.
  EXPECT_FALSE(api().TestSaveHtml(page.hwnd, "/nonexistent-folder/page.html"));
}

namespace
{
// html5lib's etree builder, which keeps namespaces: foreign elements and namespaced
// attributes written as the page wrote them ("svg", "xlink:href").
const char *const PYTHON_NS_DUMP = R"(
import sys, html5lib
NS = {'http://www.w3.org/1999/xlink': 'xlink:', 'http://www.w3.org/XML/1998/namespace': 'xml:',
      'http://www.w3.org/2000/xmlns/': 'xmlns:'}
def name(n):
    if n.startswith('{'):
        ns, local = n[1:].split('}')
        prefix = NS.get(ns, '')
        return 'xmlns' if prefix == 'xmlns:' and local == 'xmlns' else prefix + local
    return n
def q(s): return '"' + s.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n') + '"'
def dump(e, d, out):
    attrs = sorted((name(k), v) for k, v in e.attrib.items())
    out.append('  ' * d + '<' + name(e.tag).split(':')[-1] + ''.join(' %s=%s' % (k, q(v)) for k, v in attrs) + '>')
    if e.text: out.append('  ' * (d + 1) + q(e.text))
    for c in e:
        if isinstance(c.tag, str): dump(c, d + 1, out)
        if c.tail: out.append('  ' * (d + 1) + q(c.tail))
    return out
pages = sys.stdin.buffer.read().decode('utf-8').split('\0')
sys.stdout.write('\0'.join(''.join(l + '\n' for l in
    dump(html5lib.parse(p, treebuilder='etree', namespaceHTMLElements=False), 0, [])) for p in pages))
)";
} // namespace

// Where the HTML5 parser's own repairs go wrong, the tree still matches html5lib: text
// before "</form>", menuitem (content of its own, and no place in <head>), SVG's
// mixed-case names and prefixed attributes.
TEST(HtmlTree, ParserFaultsAreRepairedAsHtml5libBuildsThePage)
{
  // The form cases cover text with entities, text that must stay outside, two forms in a row and
  // an end tag written "</FORM >". The menuitem cases cover one in the head, one with several
  // kinds of content and one without an end tag.
  const std::vector<std::string> pages = {
      "<form>Name <input id=n> remember</form>",
      "<form>plain</form>after",
      "<div><form>a <b>x</b> re&amp;st&lt;</form> tail</div>",
      "<form><p>in</p>last</form><form>second</form>",
      "<form>t</FORM >x",
      "<head><menuitem>x</menuitem><title>t</title></head><body>b",
      "<head><menuitem label=a><link rel=x></head><body>z",
      "<body><menuitem>x<!-- c --><b>y</b></menuitem>after",
      "<body><menuitem>open to the end",
      "<svg viewBox=\"0 0 1 1\" xlink:href=\"#a\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
      "<foreignObject xml:lang=\"en\"><linearGradient/></foreignObject></svg>",
      "<math definitionURL=x><mi>i</mi></math>",
  };
  // The script splits its input and joins its output at NUL characters, so a page in this list
  // must not contain one.
  std::vector<std::string> expected = python_dumps(PYTHON_NS_DUMP, pages);
  ASSERT_EQ(expected.size(), pages.size());
  for (size_t i = 0; i < pages.size(); i++)
  {
    PageWindow page(pages[i]);
    EXPECT_EQ(dump(page.root()), expected[i]) << pages[i];
  }
}

// SVG attributes keep their case and are reached by it; HTML ones match without it.
TEST(HtmlTree, ForeignAttributeNamesKeepTheirCase)
{
  // The paragraph's attribute is written "onClick" in the markup but stored as "onclick", while
  // the svg element keeps "viewBox".
  PageWindow page("<p id=p onClick=go></p><svg id=s viewBox='0 0 1 1'></svg>");
  HELEMENT svg = page.byId("s"), p = page.byId("p");
  EXPECT_EQ(attribute(svg, "viewBox"), "0 0 1 1");
  // The wrong letter case finds nothing on a foreign element, and the lookup then gives an empty
  // string.
  EXPECT_EQ(attribute(svg, "viewbox"), "");
  api().SciterSetAttributeByName(svg, "viewBox", u"0 0 2 2");
  // The dump shows one viewBox with the new value, so the call replaced the attribute and did not
  // add a second one.
  EXPECT_EQ(dump(svg), "<svg id=\"s\" viewBox=\"0 0 2 2\">\n");
  EXPECT_EQ(attribute(p, "onClick"), "go");
  api().SciterSetAttributeByName(p, "onClick", u"stop");
  // Setting "onClick" reaches the stored "onclick"; with an exact comparison the paragraph would
  // now have both names.
  EXPECT_EQ(dump(p), "<p id=\"p\" onclick=\"stop\">\n");
}
