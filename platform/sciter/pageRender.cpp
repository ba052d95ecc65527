/*
 * Lays out and paints an engine element tree with litehtml, taking text from Pango and drawing
 * with cairo. PageRender passes its calls to a PageState, which holds a litehtml copy of the tree.
 * A sync brings the copy up to date from the host's cascaded styles, a layout then places the
 * boxes, and content_box, hit and paint read them, so they answer for the tree as it was at the
 * last sync and layout. Two maps join nodes and copies. Form controls use one of them to read
 * their node while drawing.
 */
#include "platform/sciter/pageRender.h"

#include "platform/sciter/htmlTree.h"

#include <cairo.h>
#include <litehtml.h>
#include <litehtml/el_space.h>
#include <litehtml/el_text.h>
#include <litehtml/html_tag.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace
{
// The defaults a browser gives every page; control sizes are those of the common
// desktop browsers at their default fonts.
const char *const USER_AGENT_CSS = R"CSS(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, h1, h2, h3, h4, h5, h6, ol, p, ul, center, dir,
hr, menu, pre, header, footer, nav, section, article, aside, main, figure, figcaption, details, summary, legend,
hgroup, listing, plaintext, xmp { display: block }
head, script, style, link, meta, title, template, base, datalist, noscript, area, param, option, optgroup { display: none }
[hidden] { display: none }
html { color: black }
body { margin: 8px }
p, dl, multicol, blockquote, figure, listing, xmp, pre { margin: 1em 0 }
blockquote, figure { margin: 1em 40px }
dd { margin-left: 40px }
h1 { font-size: 2em; margin: 0.67em 0; font-weight: bold }
h2 { font-size: 1.5em; margin: 0.83em 0; font-weight: bold }
h3 { font-size: 1.17em; margin: 1em 0; font-weight: bold }
h4 { margin: 1.33em 0; font-weight: bold }
h5 { font-size: 0.83em; margin: 1.67em 0; font-weight: bold }
h6 { font-size: 0.67em; margin: 2.33em 0; font-weight: bold }
ul, ol, menu, dir { margin: 1em 0; padding-left: 40px }
ul ul, ol ol, ul ol, ol ul { margin: 0 }
ul { list-style-type: disc }
ol { list-style-type: decimal }
ul ul { list-style-type: circle }
li { display: list-item }
b, strong, th { font-weight: bold }
i, em, cite, var, dfn, address { font-style: italic }
u, ins { text-decoration: underline }
s, strike, del { text-decoration: line-through }
a[href] { color: #0000ee; text-decoration: underline; cursor: pointer }
pre, code, kbd, samp, tt, listing, xmp, plaintext { font-family: monospace; font-size: 13px }
pre, listing, xmp, plaintext { white-space: pre }
small { font-size: smaller }
big { font-size: larger }
sub { vertical-align: sub; font-size: smaller }
sup { vertical-align: super; font-size: smaller }
center { text-align: center }
hr { border: 1px inset #eeeeee; margin: 0.5em auto }
table { display: table; border-spacing: 2px; border-collapse: separate; text-indent: 0 }
caption { display: table-caption; text-align: center }
thead { display: table-header-group; vertical-align: middle }
tbody { display: table-row-group; vertical-align: middle }
tfoot { display: table-footer-group; vertical-align: middle }
tr { display: table-row; vertical-align: inherit }
col { display: table-column }
colgroup { display: table-column-group }
td, th { display: table-cell; vertical-align: inherit; padding: 1px }
th { text-align: center }
img { display: inline-block }
input, button, select, textarea { font-family: Arial; font-size: 13px; display: inline-block; color: black }
input { width: 171px; height: 15px; padding: 1px 2px; border: 2px inset #767676; background-color: white }
input[type=checkbox] { width: 13px; height: 13px; padding: 0; border: 0 none; margin: 3px 3px 3px 4px;
  box-sizing: border-box; background-color: transparent }
input[type=radio] { width: 13px; height: 13px; padding: 0; border: 0 none; margin: 3px 3px 0 5px; box-sizing: border-box;
  background-color: transparent }
input[type=hidden] { display: none }
button { padding: 1px 6px; border: 2px outset #767676; background-color: #efefef; box-sizing: border-box;
  text-align: center; white-space: nowrap }
select { height: 17px; padding: 0; border: 1px solid #767676; background-color: white; white-space: nowrap }
textarea { width: 176px; height: 30px; padding: 2px; border: 1px solid #767676; font-family: monospace;
  background-color: white; white-space: pre }
progress { display: inline-block; width: 160px; height: 16px; box-sizing: border-box }
)CSS";

// What litehtml holds as a font handle: create_font allocates one and delete_font frees it with
// its description. Measured widths are kept per font, since the same text differs in width between
// fonts.
struct Font
{
  PangoFontDescription *description = nullptr;
  litehtml::font_metrics metrics;
  unsigned decoration = 0;
  std::unordered_map<std::string, int> widths; // text -> width, px
};

// A border whose style the cascade leaves at none or hidden has no width, whatever
// width a default gave it; the layout needs that said outright.
std::string settle_borders(const std::string &decls)
{
  // Goes through the declarations in order, so that a later one overrides an earlier one, then
  // appends zero widths at the end, where they win over widths set before. In "border-width: 2px;
  // border-top: 1px; " the shorthand names no style, so "border-top-width: 0; " is added. The
  // input has to end in "; " for the added text to start a new declaration.
  static const char *const SIDES[] = {"top", "right", "bottom", "left"};
  static const char *const STYLES[] = {"none",   "hidden", "solid", "dotted", "dashed",
                                       "double", "groove", "ridge", "inset",  "outset"};
  int style[4] = {-1, -1, -1, -1}; // -1: not set; 0: none or hidden; 1: drawn
  // Splits at spaces outside parentheses, so that "1px solid rgb(1, 2, 3)" gives three words and
  // not five.
  auto words = [](const std::string &v)
  {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < v.size())
    {
      while (i < v.size() && v[i] == ' ')
        i++;
      size_t start = i;
      int depth = 0;
      while (i < v.size() && (v[i] != ' ' || depth))
      {
        depth += v[i] == '(' ? 1 : v[i] == ')' ? -1 : 0;
        i++;
      }
      if (i > start)
        out.push_back(v.substr(start, i - start));
    }
    return out;
  };
  // The first two entries of STYLES draw nothing and give 0, the rest give 1. A word not in the
  // list, such as a width or a colour, gives -1.
  auto kind = [](const std::string &w) -> int
  {
    for (size_t i = 0; i < std::size(STYLES); i++)
      if (w == STYLES[i])
        return i < 2 ? 0 : 1;
    return -1;
  };
  size_t at = 0;
  while (at < decls.size())
  {
    size_t end = decls.find("; ", at);
    std::string d = decls.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? decls.size() : end + 2;
    size_t colon = d.find(": ");
    if (colon == std::string::npos)
      continue;
    std::string name = d.substr(0, colon), value = d.substr(colon + 2);
    for (char &c : value)
      c = char(tolower(uint8_t(c)));
    if (name == "border" || name.rfind("border-", 0) == 0)
    {
      // Dropping the 7 characters of "border-" leaves "left" for a side's shorthand, "style" for
      // all four sides or "left-style" for one. Other names, such as "border-width", match nothing
      // below and change nothing.
      std::string rest = name == "border" ? "" : name.substr(7);
      int side = -1;
      for (int i = 0; i < 4; i++)
        if (rest == SIDES[i])
          side = i;
      if (rest.empty() || side >= 0)
      {
        // A shorthand without a style word resets the style to none.
        int k = 0;
        for (const std::string &w : words(value))
          if (kind(w) >= 0)
            k = kind(w);
        for (int i = 0; i < 4; i++)
          if (rest.empty() || i == side)
            style[i] = k;
      }
      else if (rest == "style")
      {
        auto v = words(value);
        if (v.empty())
          continue;
        int k[4];
        // The values stand for top, right, bottom and left; a lacking one is taken from the
        // opposite side, or from the top. "solid none" gives 1, 0, 1, 0, so the right and left
        // borders lose their width.
        k[0] = kind(v[0]);
        k[1] = v.size() > 1 ? kind(v[1]) : k[0];
        k[2] = v.size() > 2 ? kind(v[2]) : k[0];
        k[3] = v.size() > 3 ? kind(v[3]) : k[1];
        for (int i = 0; i < 4; i++)
          style[i] = k[i];
      }
      else
        for (int i = 0; i < 4; i++)
          if (rest == std::string(SIDES[i]) + "-style")
            style[i] = kind(words(value).empty() ? "" : words(value)[0]);
    }
  }
  // A side still at -1 keeps its width: its style was not set, or was set to a word that is not in
  // the list, such as "inherit".
  std::string out = decls;
  for (int i = 0; i < 4; i++)
    if (style[i] == 0)
      out += std::string("border-") + SIDES[i] + "-width: 0; ";
  return out;
}

// One font map for every page of the process: fonts load once.
PangoFontMap *shared_fonts()
{
  static PangoFontMap *fonts = pango_cairo_font_map_new();
  return fonts;
}

// Flexible and grid boxes are laid out as blocks (inline ones as inline blocks): the
// layout has neither, and would otherwise take them for inline boxes.
std::string block_fallbacks(const std::string &decls)
{
  // Pieces keep their closing "; ", so whatever is not a display declaration is copied unchanged.
  // A priority is cut off before the comparison and put back after it: "display: Inline-Flex
  // !important; " becomes "display: inline-block !important; ".
  static const std::pair<const char *, const char *> FALLBACKS[] = {
      {"flex", "block"}, {"grid", "block"}, {"inline-flex", "inline-block"}, {"inline-grid", "inline-block"}};
  std::string out;
  size_t at = 0;
  while (at < decls.size())
  {
    size_t end = decls.find("; ", at);
    end = end == std::string::npos ? decls.size() : end + 2;
    std::string d = decls.substr(at, end - at);
    at = end;
    if (d.rfind("display: ", 0) == 0)
    {
      std::string value = d.substr(9);
      while (!value.empty() && (value.back() == ' ' || value.back() == ';'))
        value.pop_back();
      std::string important;
      if (size_t bang = value.find('!'); bang != std::string::npos)
      {
        important = " " + value.substr(bang);
        value.erase(bang);
        while (!value.empty() && value.back() == ' ')
          value.pop_back();
      }
      for (char &c : value)
        c = char(tolower(uint8_t(c)));
      for (const auto &[from, to] : FALLBACKS)
        if (value == from)
          d = std::string("display: ") + to + important + "; ";
    }
    out += d;
  }
  return out;
}

// Numbers beyond any screen are held to 65535, so that the layout's integer sums stay
// in range whatever a page or a script writes.
std::string hold_lengths(const std::string &decls)
{
  // Copies the text character by character and stops at each number that starts outside a word, to
  // read it whole with its sign, fraction and exponent. "width: 1e9px; " comes out as "width:
  // 65535px; ", with the unit untouched.
  constexpr double LIMIT = 65535;
  std::string out;
  size_t i = 0;
  // The # counts as part of a word so that hex colours are left alone: without it the digits of
  // #999999 would be read as a number over the limit and cut to 65535.
  auto word_char = [&](size_t at) { return isalnum(uint8_t(decls[at])) || decls[at] == '#' || decls[at] == '_'; };
  while (i < decls.size())
  {
    char c = decls[i];
    // Strings and URLs are copied as they are.
    size_t skipTo = std::string::npos;
    if (c == '"' || c == '\'')
      skipTo = decls.find(c, i + 1);
    else if ((c == 'u' || c == 'U') && decls.compare(i, 4, "url(") == 0 && (i == 0 || !word_char(i - 1)))
      skipTo = decls.find(')', i);
    // A quote or url( that is never closed takes the rest of the text with it, unchanged.
    if (skipTo != std::string::npos || c == '"' || c == '\'' || (c == 'u' && decls.compare(i, 4, "url(") == 0))
    {
      size_t end = skipTo == std::string::npos ? decls.size() : skipTo + 1;
      out.append(decls, i, end - i);
      i = end;
      continue;
    }
    // A minus is a sign when no word character stands before it and a digit or point follows, as
    // in "margin: -5px". In a name such as "a-1" it is a hyphen, and the digit after it is copied
    // as part of the word.
    bool sign = c == '-' && (i == 0 || !word_char(i - 1)) && i + 1 < decls.size() &&
                (isdigit(uint8_t(decls[i + 1])) || decls[i + 1] == '.');
    bool starts = sign || isdigit(uint8_t(c)) || (c == '.' && i + 1 < decls.size() && isdigit(uint8_t(decls[i + 1])));
    bool inWord = i > 0 && (word_char(i - 1) || decls[i - 1] == '-' || decls[i - 1] == '.');
    if (!starts || (inWord && !sign))
    {
      out += c;
      i++;
      continue;
    }
    size_t end = sign ? i + 1 : i;
    while (end < decls.size() && (isdigit(uint8_t(decls[end])) || decls[end] == '.'))
      end++;
    // An e belongs to the number when digits follow, with or without a sign. The e of "2em" starts
    // the unit, so the number there ends at 2.
    if (end < decls.size() && (decls[end] == 'e' || decls[end] == 'E') && end + 1 < decls.size() &&
        (isdigit(uint8_t(decls[end + 1])) ||
         ((decls[end + 1] == '+' || decls[end + 1] == '-') && end + 2 < decls.size() && isdigit(uint8_t(decls[end + 2])))))
    {
      end += 2;
      while (end < decls.size() && isdigit(uint8_t(decls[end])))
        end++;
    }
    std::string number = decls.substr(i, end - i);
    double v = strtod(number.c_str(), nullptr);
    // A number within the limit goes out exactly as it was written, so nothing is lost to
    // formatting. One too large for a double, such as 1e999, reads as infinity and is held as
    // well.
    out += v > LIMIT ? "65535" : v < -LIMIT ? "-65535" : number;
    i = end;
  }
  return out;
}
} // namespace

namespace
{
// The renderer's state; internal, so that the engine's two builds (module and static
// library) in one process do not hold two definitions of it.
struct PageState final : litehtml::document_container
{
  // Not owned: the host has to outlive this state, which asks it for styles during sync and for
  // image bytes during layout and painting.
  PageHost &host;
  // Holds the default style sheet. The document is given a pointer to it, so it is declared first
  // and destroyed after the document.
  litehtml::context context;
  litehtml::document::ptr doc;
  PangoContext *pango = nullptr;
  PangoLayout *measure = nullptr;
  int viewWidth = 0, viewHeight = 0, laidOutWidth = -1;
  // styleDirty makes the next sync run the style pass, and that pass sets layoutDirty, which makes
  // the next layout run even at an unchanged width.
  bool styleDirty = true, layoutDirty = true;

  // One map between the engine's nodes and the renderer's elements (a text node
  // becomes words and spaces), and its way back.
  struct Mirror
  {
    litehtml::element::ptr element; // element nodes
    std::vector<litehtml::element::ptr> pieces;
    // These and attrs record what the copy was last made from; sync compares the node with them to
    // find what changed.
    std::string tag, text, style;
    std::vector<std::pair<std::string, std::string>> attrs;
    bool seen = false;
    bool made = false; // a text node's pieces are made
  };
  std::unordered_map<const SciterElementNode *, Mirror> mirrors;
  // Keyed by address, so an entry has to go when its element does: a new element could get the
  // same address and be taken for the old node's.
  std::unordered_map<const litehtml::element *, SciterElementNode *> owners;
  std::vector<litehtml::element::ptr> fresh; // subtrees built since the last restyle
  // Owns the decoded pictures. A null entry marks bytes that could not be drawn, so they are not
  // tried again; a source the host has no bytes for gets no entry and is asked for again.
  std::unordered_map<std::string, cairo_surface_t *> images;
  std::vector<litehtml::position> clips;

  explicit PageState(PageHost &h) : host(h)
  {
    context.load_master_stylesheet(USER_AGENT_CSS);
    pango = pango_font_map_create_context(shared_fonts());
    cairo_font_options_t *options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(pango, options);
    cairo_font_options_destroy(options);
    // Glyph places stay fractional, so a text's width is rounded once, in text_width, and not once
    // per glyph.
    pango_context_set_round_glyph_positions(pango, FALSE);
    measure = pango_layout_new(pango);
    // Made last, because litehtml calls back into create_font while it builds the document, and
    // that needs both pango and measure.
    doc = litehtml::document::createFromUTF8("<html></html>", this, &context);
  }

  ~PageState()
  {
    // The copies go first, then the document, which hands its fonts back through delete_font as it
    // goes and so needs this object still whole. The Pango objects and pictures are released after
    // that.
    owners.clear();
    mirrors.clear();
    fresh.clear();
    doc.reset();
    for (auto &i : images)
      if (i.second)
        cairo_surface_destroy(i.second);
    g_object_unref(measure);
    g_object_unref(pango);
  }

  // ---- the copy ----

  static bool skipped(const SciterElementNode *n)
  {
    if (!n->isElement())
      return true;
    // Sheets and scripts act through the engine; their elements draw nothing.
    static const char *const none[] = {"style", "script", "link", "meta", "title", "base", "template"};
    for (const char *t : none)
      if (n->tag == t)
        return true;
    // A document's root holds only its head and body; anything else put there (the
    // window's own focus element) takes no room.
    return n->parent && !n->parent->parent && n->tag != "head" && n->tag != "body";
  }

  // Leaves out the node's own style attribute, because sync_element sets the host's cascaded style
  // under that name. The document asks this container's create_element first, so form controls
  // come out as ControlElement. The owners entry is what lets hit and the controls find their node
  // again.
  litehtml::element::ptr make_element(SciterElementNode *n)
  {
    litehtml::string_map attrs;
    for (const auto &a : n->attrs)
      if (a.first != "style")
        attrs[a.first] = a.second;
    litehtml::element::ptr el = doc->create_element(n->tag.c_str(), attrs);
    if (!el)
      el = std::make_shared<litehtml::html_tag>(doc);
    owners[el.get()] = n;
    return el;
  }

  // Makes the words and spaces of a text node anew. The text is recorded before the early return,
  // so a text area's or an option's text counts as done, with no pieces, until it changes.
  void make_text(SciterElementNode *n, Mirror &m)
  {
    for (const auto &p : m.pieces)
      owners.erase(p.get());
    m.pieces.clear();
    m.text = n->text;
    m.made = true;
    // A text area's and an option's text is drawn by the control itself.
    if (n->parent && (n->parent->tag == "textarea" || n->parent->tag == "option"))
      return;
    split_text(
        n->text.c_str(), [&](const char *word) { m.pieces.push_back(std::make_shared<litehtml::el_text>(word, doc)); },
        [&](const char *space) { m.pieces.push_back(std::make_shared<litehtml::el_space>(space, doc)); });
    for (const auto &p : m.pieces)
      owners[p.get()] = n;
  }

  // Returns a list of its own, so a caller can remove children from the element while walking it.
  static std::vector<litehtml::element::ptr> children_of(const litehtml::element::ptr &el)
  {
    std::vector<litehtml::element::ptr> out;
    for (size_t i = 0; i < el->get_children_count(); i++)
      out.push_back(el->get_child(int(i)));
    return out;
  }

  // Drops the copies of the nodes below n, but not that of n itself, so that sync_element makes
  // them again. The entry is erased before the recursion, which erases others from the same map; a
  // child without an entry is passed over with what is below it.
  void forget_below(const SciterElementNode *n)
  {
    for (const SciterElementNode *c : n->children)
    {
      auto it = mirrors.find(c);
      if (it == mirrors.end())
        continue;
      if (it->second.element)
        owners.erase(it->second.element.get());
      for (const auto &p : it->second.pieces)
        owners.erase(p.get());
      mirrors.erase(it);
      forget_below(c);
    }
  }

  // Brings one element's style and children up to date, depth first, and says whether anything
  // changed. The reference m stays good while the recursion adds entries, because an unordered_map
  // does not move its elements, and forget_below erases entries further down, not this one.
  bool sync_element(SciterElementNode *n, const litehtml::element::ptr &el, Mirror &m)
  {
    bool changed = false;
    // The comparison is made on the text after all three passes, the same text that was stored, so
    // an unchanged style does not set off a new style pass.
    std::string style = hold_lengths(block_fallbacks(settle_borders(host.cascaded_style(n))));
    if (style != m.style)
    {
      el->set_attr("style", style.c_str());
      m.style = style;
      styleDirty = changed = true;
    }
    // The children the copy should have, in order. A text node puts all its pieces straight into
    // this list, so the copy can have more children here than the engine's element has.
    std::vector<litehtml::element::ptr> want;
    for (SciterElementNode *c : n->children)
    {
      if (c->kind == NodeKind::Text)
      {
        Mirror &t = mirrors[c];
        t.seen = true;
        if (!t.made || t.text != c->text)
          make_text(c, t);
        want.insert(want.end(), t.pieces.begin(), t.pieces.end());
        continue;
      }
      if (skipped(c))
        continue;
      Mirror &cm = mirrors[c];
      cm.seen = true;
      // The style and value attributes are left out of the comparison: the style is set
      // separately, and controls read the value from the node when they draw. A change in either
      // does not replace the element and what is below it.
      std::vector<std::pair<std::string, std::string>> attrs;
      for (const auto &a : c->attrs)
        if (a.first != "style" && a.first != "value")
          attrs.push_back(a);
      if (!cm.element || cm.tag != c->tag || cm.attrs != attrs)
      {
        // A new element takes new children too: defaults are matched once per element.
        if (cm.element)
          owners.erase(cm.element.get());
        forget_below(c);
        cm.element = make_element(c);
        cm.tag = c->tag;
        cm.attrs = attrs;
        // The recorded style was set on the old element. Once it is cleared, the recursive call
        // sees a difference and sets the style on the new one.
        cm.style.clear();
        fresh.push_back(cm.element);
        changed = true;
      }
      // The recursion has to run even when changed is already true, which |= ensures and a
      // short-circuiting || would not.
      changed |= sync_element(c, cm.element, cm);
      want.push_back(cm.element);
    }
    // Compares the elements themselves and their order. On a difference all children are taken out
    // and put back in the wanted order; unchanged ones keep their element, and with it the
    // defaults already matched.
    if (want != children_of(el))
    {
      for (const auto &old : children_of(el))
        el->removeChild(old);
      for (const auto &c : want)
        el->appendChild(c);
      changed = styleDirty = true;
    }
    return changed;
  }

  // Marks and sweeps: seen is cleared on all entries, set on those the walk from the root reaches,
  // and entries left unset are erased with their owners. The style pass follows, since it needs
  // the tree in its final shape.
  bool sync(SciterElementNode *root)
  {
    for (auto &m : mirrors)
      m.second.seen = false;
    // The document's own root stands for the root node, so it does not come from make_element and
    // the root node's tag and attributes are not copied to it.
    litehtml::element::ptr top = doc->root();
    Mirror &rm = mirrors[root];
    rm.seen = true;
    if (rm.element != top)
    {
      rm.element = top;
      owners[top.get()] = root;
    }
    bool changed = sync_element(root, top, rm);
    for (auto it = mirrors.begin(); it != mirrors.end();)
      if (!it->second.seen)
      {
        if (it->second.element)
          owners.erase(it->second.element.get());
        for (const auto &p : it->second.pieces)
          owners.erase(p.get());
        it = mirrors.erase(it);
        changed = true;
      }
      else
        ++it;
    if (styleDirty)
    {
      // The defaults match each new subtree once, from its top (matching recurses).
      std::unordered_set<const litehtml::element *> isFresh;
      // A new div holding a new p puts both into fresh. The parent of the p is in isFresh, so the
      // loop below matches the div alone and the p is reached through it.
      for (const auto &f : fresh)
        isFresh.insert(f.get());
      for (const auto &f : fresh)
        if (f->parent() && !isFresh.count(f->parent().get()))
        {
          f->apply_stylesheet(context.master_css());
          f->parse_attributes();
        }
      fresh.clear();
      // Every element's styles again from the defaults and its style attribute (a
      // reparse keeps the display and other values it parsed before).
      top->refresh_styles();
      top->parse_styles(false);
      // Follows parse_styles because it builds tables from the display values just parsed.
      top->init();
      styleDirty = false;
      layoutDirty = true;
    }
    if (changed)
      layoutDirty = true;
    return changed;
  }

  // ---- layout ----

  void layout(int width, int height)
  {
    // The height is taken even when nothing is laid out again: it does not decide the line breaks
    // here, and get_client_rect and the media features report it. A new width, or a change found
    // by sync, brings a full pass. The sizes are stored before media_changed, which reads them
    // back through get_media_features.
    viewHeight = height;
    if (!layoutDirty && width == laidOutWidth)
      return;
    viewWidth = width;
    doc->media_changed();
    doc->render(std::max(width, 1));
    laidOutWidth = width;
    layoutDirty = false;
  }

  litehtml::element::ptr element_of(const SciterElementNode *n) const
  {
    auto it = mirrors.find(n);
    return it == mirrors.end() ? nullptr : it->second.element;
  }

  // Walks up to the root because an element inside a display: none one keeps a display value of
  // its own.
  static bool shown(const litehtml::element::ptr &el)
  {
    for (litehtml::element::ptr p = el; p; p = p->parent())
      if (p->get_display() == litehtml::display_none || p->skip())
        return false;
    return true;
  }

  // Fills box with left, top, right and bottom in page coordinates. It returns false and leaves
  // box alone for a node that has no element in the copy, is not in the tree, or is hidden by
  // itself or by an ancestor.
  bool content_box(const SciterElementNode *n, int box[4]) const
  {
    litehtml::element::ptr el = element_of(n);
    if (!el || (!el->parent() && el != doc->root()) || !shown(el))
      return false;
    return content_box_of(el, box);
  }

  // Takes one of three ways: the union of line fragments for inline elements, the union of the
  // children for table rows and row groups, and the element's own placement for the rest. The
  // first two fall through to the third when they find no boxes.
  bool content_box_of(const litehtml::element::ptr &el, int box[4]) const
  {
    if (el->get_display() == litehtml::display_none)
      return false;
    litehtml::position p = el->get_placement();
    if (el->get_display() == litehtml::display_inline)
    {
      // An inline element is its line fragments: their union, less the padding and
      // borders at its ends.
      litehtml::position::vector boxes;
      el->get_inline_boxes(boxes);
      if (!boxes.empty())
      {
        // The fragments are measured from the nearest ancestor that is not inline, so its place is
        // added. With that block at 8,8, the fragments 10,0 to 50,16 and 0,16 to 30,32 join into
        // 0,0 to 50,32 and give 8,8 to 58,40, before borders and padding come off.
        litehtml::element::ptr block = el->parent();
        while (block && block->get_display() == litehtml::display_inline)
          block = block->parent();
        litehtml::position origin = block ? block->get_placement() : litehtml::position();
        int l = INT32_MAX, t = INT32_MAX, r = INT32_MIN, b = INT32_MIN;
        for (const auto &q : boxes)
        {
          l = std::min(l, q.left());
          t = std::min(t, q.top());
          r = std::max(r, q.right());
          b = std::max(b, q.bottom());
        }
        box[0] = origin.x + l + el->border_left() + el->padding_left();
        box[1] = origin.y + t + el->border_top() + el->padding_top();
        box[2] = origin.x + r - el->border_right() - el->padding_right();
        box[3] = origin.y + b - el->border_bottom() - el->padding_bottom();
        return true;
      }
    }
    litehtml::style_display d = el->get_display();
    if (d == litehtml::display_table_row || d == litehtml::display_table_row_group || d == litehtml::display_table_header_group ||
        d == litehtml::display_table_footer_group)
    {
      // Rows and row groups are laid out as their cells: their box is the cells' union.
      int l = INT32_MAX, t = INT32_MAX, r = INT32_MIN, b = INT32_MIN;
      for (const auto &c : children_of(el))
      {
        int cb[4];
        if (!content_box_of(c, cb))
          continue;
        // The child's content box is widened to its border box first: a cell whose content runs
        // from 11 to 50, with 1px padding and no border, counts from 10 to 51. If no child has a
        // box, l stays above r and the union is not used.
        l = std::min(l, cb[0] - c->padding_left() - c->border_left());
        t = std::min(t, cb[1] - c->padding_top() - c->border_top());
        r = std::max(r, cb[2] + c->padding_right() + c->border_right());
        b = std::max(b, cb[3] + c->padding_bottom() + c->border_bottom());
      }
      if (l <= r)
      {
        box[0] = l;
        box[1] = t;
        box[2] = r;
        box[3] = b;
        return true;
      }
    }
    box[0] = p.left();
    box[1] = p.top();
    box[2] = p.right();
    box[3] = p.bottom();
    return true;
  }

  // Goes up from the innermost element at the point until one has an owner. A word or space
  // belongs to a text node, so the answer is that node's parent element; the result is null when
  // nothing on the way up is known.
  SciterElementNode *hit(int x, int y) const
  {
    litehtml::element::ptr el = doc->root()->get_element_by_point(x, y, x, y);
    for (; el; el = el->parent())
    {
      auto it = owners.find(el.get());
      if (it != owners.end() && it->second->isElement())
        return it->second;
      if (it != owners.end())
        return it->second->parent;
    }
    return nullptr;
  }

  // ---- drawing ----

  static cairo_t *cr_of(litehtml::uint_ptr hdc) { return reinterpret_cast<cairo_t *>(hdc); }

  // Cairo intersects each rectangle with the clip already set, so what remains is the area common
  // to all. A clip can't be widened again except by a restore, so callers save the context first.
  void apply_clip(cairo_t *cr)
  {
    for (const auto &c : clips)
    {
      cairo_rectangle(cr, c.x, c.y, c.width, c.height);
      cairo_clip(cr);
    }
  }

  static void set_color(cairo_t *cr, const litehtml::web_color &c)
  {
    cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
  }

  // Starts from white, so a page without a background is not transparent. The canvas colour fills
  // the whole area because the root's or body's own box may be smaller than the window. Boxes come
  // from the last layout.
  void paint(cairo_t *cr, int width, int height)
  {
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    // The canvas takes the root's background, or the body's when the root has none.
    litehtml::element::ptr root = doc->root();
    const litehtml::background *bg = root ? root->get_background(true) : nullptr;
    if ((!bg || bg->m_color.alpha == 0) && root)
      for (size_t i = 0; i < root->get_children_count(); i++)
        if (root->get_child(int(i))->is_body())
          bg = root->get_child(int(i))->get_background(true);
    if (bg && bg->m_color.alpha)
    {
      set_color(cr, bg->m_color);
      cairo_rectangle(cr, 0, 0, width, height);
      cairo_fill(cr);
    }
    litehtml::position clip(0, 0, width, height);
    doc->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, 0, &clip);
    cairo_restore(cr);
  }

  // The surface returned stays owned by the cache, so callers must not destroy it.
  cairo_surface_t *image(const std::string &src)
  {
    auto it = images.find(src);
    if (it != images.end())
      return it->second;
    const std::string *bytes = host.resource(src);
    if (!bytes)
      return nullptr;
    struct Reader
    {
      const std::string *data;
      size_t at = 0;
    } reader{bytes};
    cairo_surface_t *s = nullptr;
    if (bytes->rfind("\x89PNG", 0) == 0)
    {
      s = cairo_image_surface_create_from_png_stream(
          [](void *closure, unsigned char *out, unsigned int length) -> cairo_status_t
          {
            auto *r = static_cast<Reader *>(closure);
            // Cairo wants exactly the length it asks for, so data that ends early is reported as
            // an error.
            if (r->data->size() - r->at < length)
              return CAIRO_STATUS_READ_ERROR;
            memcpy(out, r->data->data() + r->at, length);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
          },
          &reader);
      // On failure cairo returns a surface in an error state, not null, and that one has to be
      // destroyed too.
      if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS)
      {
        cairo_surface_destroy(s);
        s = nullptr;
      }
    }
    images[src] = s; // a format not drawn stays an empty box
    return s;
  }

  // ---- document_container ----

  litehtml::uint_ptr create_font(const char *faceName, int size, int weight, litehtml::font_style italic, unsigned int decoration,
                                 litehtml::font_metrics *fm) override
  {
    // Without its quotes a CSS list such as 'Open Sans', Arial is a family list as Pango reads it,
    // commas included.
    std::string families;
    for (const char *c = faceName ? faceName : ""; *c; c++)
      if (*c != '"' && *c != '\'')
        families += *c;
    auto *f = new Font;
    f->description = pango_font_description_new();
    pango_font_description_set_family(f->description, families.empty() ? "Times New Roman" : families.c_str());
    // An absolute size is in device units, so a CSS pixel stays a pixel whatever the font map's
    // resolution. Pango counts in units of PANGO_SCALE, and a size below 1 is raised to 1.
    pango_font_description_set_absolute_size(f->description, std::max(size, 1) * double(PANGO_SCALE));
    pango_font_description_set_weight(f->description, PangoWeight(std::clamp(weight, 100, 1000)));
    pango_font_description_set_style(f->description,
                                     italic == litehtml::fontStyleItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    f->decoration = decoration;
    PangoFontMetrics *metrics = pango_context_get_metrics(pango, f->description, nullptr);
    // Pango units become whole pixels, as litehtml counts in integers: with 1024 units to the
    // pixel, an ascent of 14848 is 14.5 and rounds to 15.
    int ascent = int(std::lround(pango_font_metrics_get_ascent(metrics) / double(PANGO_SCALE)));
    int descent = int(std::lround(pango_font_metrics_get_descent(metrics) / double(PANGO_SCALE)));
    // The normal line height holds the font's line gap too, as browsers count it.
    int height = int(std::lround(pango_font_metrics_get_height(metrics) / double(PANGO_SCALE)));
    pango_font_metrics_unref(metrics);
    f->metrics.ascent = ascent;
    f->metrics.descent = descent;
    f->metrics.height = std::max(height, ascent + descent);
    pango_layout_set_font_description(measure, f->description);
    pango_layout_set_text(measure, "x", 1);
    PangoRectangle ink;
    pango_layout_get_pixel_extents(measure, &ink, nullptr);
    // The x-height is the inked height of the letter x; a font that inks nothing for it gets half
    // the ascent.
    f->metrics.x_height = ink.height > 0 ? ink.height : ascent / 2;
    // Spaces are drawn for decorated text, so that an underline runs on between the words.
    f->metrics.draw_spaces = decoration != 0;
    if (fm)
      *fm = f->metrics;
    return reinterpret_cast<litehtml::uint_ptr>(f);
  }

  void delete_font(litehtml::uint_ptr hFont) override
  {
    auto *f = reinterpret_cast<Font *>(hFont);
    if (!f)
      return;
    pango_font_description_free(f->description);
    delete f;
  }

  // Uses the shared measuring layout and overwrites its font and text, so nothing may count on
  // what that layout held before.
  double exact_width(Font *f, const char *text)
  {
    pango_layout_set_font_description(measure, f->description);
    pango_layout_set_text(measure, text, -1);
    PangoRectangle logical;
    pango_layout_get_extents(measure, nullptr, &logical);
    return logical.width / double(PANGO_SCALE);
  }

  int text_width(const char *text, litehtml::uint_ptr hFont) override
  {
    auto *f = reinterpret_cast<Font *>(hFont);
    if (!f || !text)
      return 0;
    auto it = f->widths.find(text);
    if (it != f->widths.end())
      return it->second;
    int w = int(std::lround(exact_width(f, text)));
    // Once a font has 4096 texts the map stops growing, and texts not in it are measured at each
    // call.
    if (f->widths.size() < 4096)
      f->widths.emplace(text, w);
    return w;
  }

  void draw_text(litehtml::uint_ptr hdc, const char *text, litehtml::uint_ptr hFont, litehtml::web_color color,
                 const litehtml::position &pos) override
  {
    auto *f = reinterpret_cast<Font *>(hFont);
    if (!f || !text)
      return;
    cairo_t *cr = cr_of(hdc);
    cairo_save(cr);
    apply_clip(cr);
    // Has a layout of its own, because exact_width further down rewrites the shared one.
    PangoLayout *layout = pango_layout_new(pango);
    pango_layout_set_font_description(layout, f->description);
    pango_layout_set_text(layout, text, -1);
    set_color(cr, color);
    // Pango draws a line from its baseline, which lies one descent above the bottom: a box from 10
    // to 28 with a descent of 4 puts it at 24.
    int baseline = pos.bottom() - f->metrics.descent;
    cairo_move_to(cr, pos.left(), baseline);
    pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout, 0));
    double width = exact_width(f, text);
    // The decoration is a sixteenth of the font's height but at least 1 pixel thick, so a height
    // of 32 gives 2. It uses the unrounded width, to end where the text does.
    auto line = [&](double y)
    {
      cairo_rectangle(cr, pos.left(), y, width, std::max(1.0, f->metrics.height / 16.0));
      cairo_fill(cr);
    };
    if (f->decoration & litehtml::font_decoration_underline)
      line(baseline + 1);
    if (f->decoration & litehtml::font_decoration_linethrough)
      line(baseline - f->metrics.x_height / 2.0);
    if (f->decoration & litehtml::font_decoration_overline)
      line(pos.top());
    g_object_unref(layout);
    cairo_restore(cr);
  }

  int pt_to_px(int pt) const override { return int(std::lround(pt * 96.0 / 72.0)); }
  int get_default_font_size() const override { return 16; }
  const char *get_default_font_name() const override { return "Times New Roman"; }

  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker &marker) override
  {
    cairo_t *cr = cr_of(hdc);
    cairo_save(cr);
    apply_clip(cr);
    set_color(cr, marker.color);
    const litehtml::position &p = marker.pos;
    double cx = p.x + p.width / 2.0, cy = p.y + p.height / 2.0, r = std::max(1.0, p.width / 2.0 - 1);
    if (marker.marker_type == litehtml::list_style_type_square)
    {
      cairo_rectangle(cr, p.x, p.y, p.width, p.height);
      cairo_fill(cr);
    }
    else if (marker.marker_type == litehtml::list_style_type_circle)
    {
      cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
    }
    else if (marker.marker_type != litehtml::list_style_type_none)
    {
      cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
      cairo_fill(cr);
    }
    cairo_restore(cr);
  }

  // Nothing to do ahead of time: image() fetches and decodes a picture when its size or its pixels
  // are first asked for.
  void load_image(const char *, const char *, bool) override {}

  void get_image_size(const char *src, const char *, litehtml::size &sz) override
  {
    cairo_surface_t *s = src ? image(src) : nullptr;
    sz.width = s ? cairo_image_surface_get_width(s) : 0;
    sz.height = s ? cairo_image_surface_get_height(s) : 0;
  }

  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint &bg) override
  {
    cairo_t *cr = cr_of(hdc);
    cairo_save(cr);
    apply_clip(cr);
    cairo_rectangle(cr, bg.clip_box.x, bg.clip_box.y, bg.clip_box.width, bg.clip_box.height);
    cairo_clip(cr);
    if (bg.color.alpha)
    {
      set_color(cr, bg.color);
      cairo_paint(cr);
    }
    cairo_surface_t *img = bg.image.empty() ? nullptr : image(bg.image);
    if (img && bg.image_size.width > 0 && bg.image_size.height > 0)
    {
      double sx = bg.image_size.width / double(cairo_image_surface_get_width(img));
      double sy = bg.image_size.height / double(cairo_image_surface_get_height(img));
      cairo_pattern_t *pattern = cairo_pattern_create_for_surface(img);
      cairo_matrix_t m;
      // Pattern space is the image's own pixels: user points less the image's place, unscaled.
      cairo_matrix_init_scale(&m, 1 / sx, 1 / sy);
      // For a picture 10 pixels wide shown 20 wide at x 100, sx is 2 and the point 110 maps to
      // (110 - 100) / 2 = 5, the middle of the picture.
      cairo_matrix_translate(&m, -bg.position_x, -bg.position_y);
      cairo_pattern_set_matrix(pattern, &m);
      bool repeat = bg.repeat != litehtml::background_repeat_no_repeat;
      cairo_pattern_set_extend(pattern, repeat ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_NONE);
      cairo_set_source(cr, pattern);
      if (!repeat)
        cairo_rectangle(cr, bg.position_x, bg.position_y, bg.image_size.width, bg.image_size.height);
      else
        cairo_rectangle(cr, bg.clip_box.x, bg.clip_box.y, bg.clip_box.width, bg.clip_box.height);
      cairo_fill(cr);
      cairo_pattern_destroy(pattern);
    }
    cairo_restore(cr);
  }

  void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders &b, const litehtml::position &p, bool) override
  {
    cairo_t *cr = cr_of(hdc);
    cairo_save(cr);
    apply_clip(cr);
    // A side is a filled rectangle inside the border box. Left and right run the full height and
    // come last, so they cover the corners where the colours differ.
    auto side = [&](const litehtml::border &s, double x, double y, double w, double h)
    {
      if (s.width <= 0 || s.style == litehtml::border_style_none || s.style == litehtml::border_style_hidden)
        return;
      set_color(cr, s.color);
      cairo_rectangle(cr, x, y, w, h);
      cairo_fill(cr);
    };
    side(b.top, p.x, p.y, p.width, b.top.width);
    side(b.bottom, p.x, p.bottom() - b.bottom.width, p.width, b.bottom.width);
    side(b.left, p.x, p.y, b.left.width, p.height);
    side(b.right, p.right() - b.right.width, p.y, b.right.width, p.height);
    cairo_restore(cr);
  }

  void set_caption(const char *) override {}
  void set_base_url(const char *) override {}
  void link(const std::shared_ptr<litehtml::document> &, const litehtml::element::ptr &) override {}
  void on_anchor_click(const char *, const litehtml::element::ptr &) override {}
  void set_cursor(const char *) override {}

  void transform_text(litehtml::tstring &text, litehtml::text_transform tt) override
  {
    gchar *out = nullptr;
    if (tt == litehtml::text_transform_uppercase)
      out = g_utf8_strup(text.c_str(), -1);
    else if (tt == litehtml::text_transform_lowercase)
      out = g_utf8_strdown(text.c_str(), -1);
    else if (tt == litehtml::text_transform_capitalize && !text.empty())
    {
      // Takes the first character by its length in bytes, as it may be more than one in UTF-8. The
      // capital form can be longer than the letter: "ßa" becomes "SSa".
      gchar *first = g_utf8_strup(text.c_str(), g_utf8_next_char(text.c_str()) - text.c_str());
      text = std::string(first) + g_utf8_next_char(text.c_str());
      g_free(first);
    }
    if (out)
    {
      text = out;
      g_free(out);
    }
  }

  void import_css(litehtml::tstring &, const litehtml::tstring &, litehtml::tstring &) override {}

  // Clips are rectangles here: the corner radii are not used.
  void set_clip(const litehtml::position &pos, const litehtml::border_radiuses &, bool, bool) override { clips.push_back(pos); }
  void del_clip() override
  {
    if (!clips.empty())
      clips.pop_back();
  }

  void get_client_rect(litehtml::position &client) const override { client = litehtml::position(0, 0, viewWidth, viewHeight); }

  // Defined after ControlElement, which it creates and which in turn needs this struct complete.
  std::shared_ptr<litehtml::element> create_element(const char *tag, const litehtml::string_map &,
                                                    const std::shared_ptr<litehtml::document> &d) override;

  void get_media_features(litehtml::media_features &media) const override
  {
    media.type = litehtml::media_type_screen;
    media.width = media.device_width = viewWidth;
    media.height = media.device_height = viewHeight;
    media.color = 8;
    media.color_index = 256;
    media.monochrome = 0;
    media.resolution = 96;
  }

  void get_language(litehtml::tstring &language, litehtml::tstring &culture) const override
  {
    language = "en";
    culture.clear();
  }
};

// Form controls and progress bars draw their value over their box; the value is
// read from the engine's element at drawing time, so typing or a new value needs
// no new copy.
constexpr int SELECT_ARROW_WIDTH = 20;

// An ordinary litehtml element for the box, background and borders, with its engine node looked up
// through owners when needed. It corrects its size and baseline during layout and paints the
// node's value over the box. It keeps a plain reference to the page, so the page has to outlive
// it.
class ControlElement final : public litehtml::html_tag
{
public:
  ControlElement(const std::shared_ptr<litehtml::document> &d, PageState &r) : litehtml::html_tag(d), page(r) {}

  const SciterElementNode *node() const
  {
    auto owner = page.owners.find(this);
    return owner == page.owners.end() ? nullptr : owner->second;
  }

  // A control's baseline is that of the text it shows, centred in its box.
  int get_base_line() override
  {
    // Check boxes, radio buttons, progress bars and text areas sit on their bottom
    // margin edge.
    const SciterElementNode *n = node();
    if (!n)
      return litehtml::html_tag::get_base_line();
    const std::string *type = n->attr("type");
    if (n->tag == "progress" || n->tag == "textarea" || (type && (*type == "checkbox" || *type == "radio")))
      return 0;
    litehtml::font_metrics fm;
    get_font(&fm);
    // Counted upwards from the bottom margin edge: with content and font both 15 high, a descent
    // of 3, and 3 of bottom border and padding, it is 3 + 0 + 3 = 6.
    return content_margins_bottom() + (m_pos.height - fm.height) / 2 + fm.descent;
  }

  // A height given to a border-box control holds its padding and border. A select
  // is as wide as its widest option and its arrow.
  int render(int x, int y, int max_width, bool second_pass) override
  {
    int width = litehtml::html_tag::render(x, y, max_width, second_pass);
    // A height of 30 with 2 of padding and 4 of borders leaves 24 for the content; a height
    // smaller than those two leaves 0, not a negative one.
    if (m_box_sizing == litehtml::box_sizing_border_box && !get_css_height().is_predefined())
      m_pos.height = std::max(0, m_pos.height - m_padding.height() - m_borders.height());
    const SciterElementNode *n = node();
    if (n && n->tag == "button")
    {
      // A button's content sits in the middle of a box taller than it.
      int bottom = 0;
      for (size_t i = 0; i < get_children_count(); i++)
        bottom = std::max(bottom, get_child(int(i))->bottom());
      // With 24 of height and content ending at 16, the children move down by 4. Content taller
      // than the box gives no positive shift and stays at the top.
      int shift = (m_pos.height - bottom) / 2;
      for (size_t i = 0; shift > 0 && i < get_children_count(); i++)
        get_child(int(i))->get_position().y += shift;
    }
    if (!n || n->tag != "select" || !get_css_width().is_predefined())
      return width;
    int widest = 0;
    litehtml::uint_ptr font = get_font();
    // Options are display: none in the copy, so their text is measured from the engine's nodes.
    // The scan goes into other elements too, which finds the options inside an optgroup.
    std::function<void(const SciterElementNode *)> scan = [&](const SciterElementNode *e)
    {
      for (const SciterElementNode *c : e->children)
        if (c->isElement() && c->tag == "option")
          widest = std::max(widest, page.text_width(c->textContent().c_str(), font));
        else if (c->isElement())
          scan(c);
    };
    scan(n);
    widest += SELECT_ARROW_WIDTH;
    if (widest > m_pos.width)
    {
      // The box and the returned width grow by the same amount, so that the parent makes room for
      // it: options 90 wide need 110 with the arrow, and a box of 60 adds 50 to both.
      width += widest - m_pos.width;
      m_pos.width = widest;
    }
    return width;
  }

  void draw(litehtml::uint_ptr hdc, int x, int y, const litehtml::position *clip) override
  {
    // The box is drawn first and the value goes on top. A button stops here, because its content
    // is ordinary child elements; so does an element whose node is no longer known.
    litehtml::html_tag::draw(hdc, x, y, clip);
    auto owner = page.owners.find(this);
    if (owner == page.owners.end() || owner->second->tag == "button")
      return;
    const SciterElementNode *n = owner->second;
    litehtml::position pos = m_pos;
    pos.x += x;
    pos.y += y;
    cairo_t *cr = reinterpret_cast<cairo_t *>(hdc);
    cairo_save(cr);
    page.apply_clip(cr);
    const std::string *type = n->attr("type");
    std::string t = type ? *type : "";
    for (char &c : t)
      c = char(tolower(uint8_t(c)));
    // The bit of a node's state that marks a ticked box, a chosen radio button and, in a select,
    // the chosen option.
    constexpr uint32_t STATE_CHECKED = 0x40;
    if (n->tag == "progress")
    {
      // Falls back to the default when the attribute is absent, does not start with a number, or
      // is not finite.
      auto number = [&](const char *name, double def)
      {
        const std::string *v = n->attr(name);
        char *end = nullptr;
        double d = v ? strtod(v->c_str(), &end) : def;
        return v && end != v->c_str() && std::isfinite(d) ? d : def;
      };
      double max = number("max", 1), value = n->valueSet ? strtod(n->value.c_str(), nullptr) : number("value", 0);
      // A value of 30 with a max of 40 gives 0.75; values outside the range are held to its ends,
      // and a max of 0 or less gives an empty bar.
      double part = max > 0 && std::isfinite(value) ? std::clamp(value / max, 0.0, 1.0) : 0;
      // A rounded bar across the middle of the box, as browsers draw one.
      double h = std::min(double(pos.height), 10.0), y0 = pos.y + (pos.height - h) / 2, r = h / 2;
      // Two half circles joined by straight edges, so the width has to be at least h or the ends
      // would cross. In a box 160 by 16, h is 10 and r is 5, and a part of 0.05 is 8 wide and is
      // not drawn.
      auto bar = [&](double width)
      {
        cairo_new_sub_path(cr);
        cairo_arc(cr, pos.x + width - r, y0 + r, r, -M_PI / 2, M_PI / 2);
        cairo_arc(cr, pos.x + r, y0 + r, r, M_PI / 2, 3 * M_PI / 2);
        cairo_close_path(cr);
      };
      if (pos.width >= h)
      {
        bar(pos.width);
        cairo_set_source_rgb(cr, 0.94, 0.94, 0.94);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        if (pos.width * part >= h)
        {
          bar(pos.width * part);
          cairo_set_source_rgb(cr, 0.0, 0.46, 0.88);
          cairo_fill(cr);
        }
      }
    }
    else if (n->tag == "input" && (t == "checkbox" || t == "radio"))
    {
      bool on = n->state & STATE_CHECKED;
      // The half pixel puts the 1-pixel outline on pixel centres, where it is sharp: a box 13 wide
      // gets a radius of 6.
      double cx = pos.x + pos.width / 2.0, cy = pos.y + pos.height / 2.0, r = std::min(pos.width, pos.height) / 2.0 - 0.5;
      cairo_set_line_width(cr, 1);
      if (t == "radio")
        cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
      else
        cairo_rectangle(cr, pos.x + 0.5, pos.y + 0.5, pos.width - 1, pos.height - 1);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_fill_preserve(cr);
      cairo_set_source_rgb(cr, 0.46, 0.46, 0.46);
      cairo_stroke(cr);
      if (on)
      {
        cairo_set_source_rgb(cr, 0.0, 0.46, 0.88);
        if (t == "radio")
        {
          cairo_arc(cr, cx, cy, r / 2, 0, 2 * M_PI);
          cairo_fill(cr);
        }
        else
        {
          cairo_set_line_width(cr, 2);
          cairo_move_to(cr, pos.x + pos.width * 0.2, pos.y + pos.height * 0.5);
          cairo_line_to(cr, pos.x + pos.width * 0.42, pos.y + pos.height * 0.75);
          cairo_line_to(cr, pos.x + pos.width * 0.8, pos.y + pos.height * 0.25);
          cairo_stroke(cr);
        }
      }
    }
    else
    {
      // The text to show stays empty for a password field, so nothing of it is drawn. A value set
      // on the node goes before the value attribute of an input and before the content of a text
      // area.
      std::string text;
      if (n->tag == "select")
      {
        // The first option is the fallback when none is checked or the checked text is empty; of
        // several checked ones with text, the last in the tree is shown.
        const SciterElementNode *first = nullptr;
        std::function<void(const SciterElementNode *)> find = [&](const SciterElementNode *e)
        {
          for (const SciterElementNode *c : e->children)
            if (c->isElement() && c->tag == "option")
            {
              if (!first)
                first = c;
              if (c->state & STATE_CHECKED)
                text = c->textContent();
            }
            else if (c->isElement())
              find(c);
        };
        find(n);
        if (text.empty() && first)
          text = first->textContent();
      }
      else if (n->tag == "input" && t != "password")
        text = n->valueSet ? n->value : n->attr("value") ? *n->attr("value") : "";
      else if (n->tag == "textarea")
        text = n->valueSet ? n->value : n->textContent();
      if (!text.empty())
      {
        litehtml::font_metrics fm;
        litehtml::uint_ptr font = get_font(&fm);
        litehtml::web_color color = get_color("color", true, litehtml::web_color(0, 0, 0));
        size_t start = 0;
        int line = 0;
        while (start <= text.size())
        {
          size_t end = text.find('\n', start);
          std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
          if (!part.empty())
          {
            litehtml::position p(pos.x, pos.y + line * fm.height, pos.width, fm.height);
            if (n->tag == "select" || n->tag == "input")
              p.y = pos.y + (pos.height - fm.height) / 2;
            // Pushed so that draw_text cuts long text at the control's content box, and popped at
            // once to keep the stack in step with the set_clip and del_clip calls of litehtml.
            page.clips.push_back(pos);
            page.draw_text(hdc, part.c_str(), font, color, p);
            page.clips.pop_back();
          }
          if (end == std::string::npos || n->tag != "textarea")
            break;
          start = end + 1;
          line++;
        }
      }
    }
    cairo_restore(cr);
  }

private:
  PageState &page;
};
std::shared_ptr<litehtml::element> PageState::create_element(const char *tag, const litehtml::string_map &,
                                                             const std::shared_ptr<litehtml::document> &d)
{
  // Null tells the document to make its own element for the tag.
  std::string t = tag ? tag : "";
  if (t == "input" || t == "progress" || t == "select" || t == "textarea" || t == "button")
    return std::make_shared<ControlElement>(d, *this);
  return nullptr;
}
} // namespace

struct PageRender::Impl
{
  PageState state;
  explicit Impl(PageHost &host) : state(host) {}
};

PageRender::PageRender(PageHost &host) : impl(std::make_unique<Impl>(host)) {}
// Defined here, where Impl is complete, because unique_ptr needs that to delete it.
PageRender::~PageRender() = default;

bool PageRender::sync(SciterElementNode *root)
{
  return root && impl->state.sync(root);
}

void PageRender::layout(int width, int height)
{
  impl->state.layout(width, height);
}

// Lays the page out 1 pixel wide, so that lines break wherever they can, and takes how far the
// content still reaches. The trial replaces the boxes behind layout's back, so the flag is set to
// force a new pass at the view size, or later reads would see the narrow boxes.
int PageRender::min_width()
{
  int width = impl->state.doc->render(1);
  width = std::max(width, impl->state.doc->width());
  impl->state.layoutDirty = true;
  impl->state.layout(impl->state.viewWidth, impl->state.viewHeight);
  return width;
}

// Another trial layout, undone in the same way. The view size does not change for it, so media
// queries are not run again for the trial width.
int PageRender::height_at(int width)
{
  impl->state.doc->render(std::max(width, 1));
  int height = impl->state.doc->height();
  impl->state.layoutDirty = true;
  impl->state.layout(impl->state.viewWidth, impl->state.viewHeight);
  return height;
}

bool PageRender::content_box(const SciterElementNode *element, int box[4]) const
{
  return impl->state.content_box(element, box);
}

SciterElementNode *PageRender::hit(int x, int y) const
{
  return impl->state.hit(x, y);
}

void PageRender::paint(cairo_t *cr, int width, int height)
{
  impl->state.paint(cr, width, height);
}
