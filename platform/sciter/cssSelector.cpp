/*
 * Parses CSS selectors and simple style sheets and tests selectors against element nodes.
 * SelectorParser is a recursive descent parser: a list consists of complex selectors, these of
 * compounds, and these of simple parts, all read through one shared position that moves forward
 * except for one small step back over blanks. Matching runs the other way, from the rightmost
 * compound up through the element's ancestors. The sheet parser strips comments first, cuts the
 * text at braces and semicolons, and hands each prelude to the selector parser and each block to
 * the declaration parser.
 */
#include "platform/sciter/cssSelector.h"

#include "platform/sciter/htmlTree.h"

#include <cctype>
#include <iterator>

namespace
{
bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool is_name_char(char c)
{
  // Bytes from 0x80 up are parts of UTF-8 sequences, so non-ASCII names pass through byte by byte.
  // The cast keeps the argument in the range the ctype functions accept.
  return std::isalnum(uint8_t(c)) || c == '-' || c == '_' || uint8_t(c) >= 0x80;
}
bool is_hex(char c)
{
  return std::isxdigit(uint8_t(c)) != 0;
}

// Zero, surrogates and values past 0x10FFFF become the replacement character U+FFFD. Otherwise the
// value is split into groups of six bits from the right: 0x20AC gives E2 82 AC.
void append_utf8(std::string &out, uint32_t cp)
{
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    cp = 0xFFFD;
  if (cp < 0x80)
    out += char(cp);
  else if (cp < 0x800)
  {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  }
  else if (cp < 0x10000)
  {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
  else
  {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Holds a reference to the text, which must outlive the parser, and serves for one pass, as the
// position is never reset. After a failure the output may be partly filled; css_parse_selector
// discards it.
class SelectorParser
{
public:
  explicit SelectorParser(const std::string &t) : s(t) {}

  // Succeeds only when the whole text is used up. After a comma another selector must follow, so
  // "a," is refused.
  bool parseList(CssSelectorList &out)
  {
    skipSpace();
    for (;;)
    {
      CssComplex complex;
      if (!parseComplex(complex))
        return false;
      out.push_back(std::move(complex));
      skipSpace();
      if (pos == s.size())
        return true;
      if (s[pos] != ',')
        return false;
      pos++;
      skipSpace();
    }
  }

private:
  const std::string &s;
  size_t pos = 0;

  void skipSpace()
  {
    while (pos < s.size() && is_space(s[pos]))
      pos++;
  }

  // An escape after the backslash: up to six hex digits and one optional space, or one character.
  bool parseEscape(std::string &out)
  {
    if (pos >= s.size() || s[pos] == '\n')
      return false;
    if (is_hex(s[pos]))
    {
      uint32_t cp = 0;
      for (int k = 0; k < 6 && pos < s.size() && is_hex(s[pos]); k++)
        cp = cp * 16 + uint32_t(std::stoi(std::string(1, s[pos++]), nullptr, 16));
      // This one blank just ends the number and is dropped: "\31 a" gives "1a", while "\31a" would
      // be read as the single code point 0x31A.
      if (pos < s.size() && is_space(s[pos]))
        pos++;
      append_utf8(out, cp);
      return true;
    }
    out += s[pos++];
    return true;
  }

  // Reads a name into out, clearing it first. A digit cannot start a name, not even after a
  // hyphen, so "-5" fails while "-a" and "--a" pass; a lone "-" fails too.
  bool parseIdent(std::string &out)
  {
    size_t start = pos;
    out.clear();
    if (pos < s.size() && s[pos] == '-')
      out += s[pos++];
    if (pos >= s.size())
      return false;
    char c = s[pos];
    if (c == '\\')
    {
      pos++;
      if (!parseEscape(out))
        return false;
    }
    else if (std::isalpha(uint8_t(c)) || c == '_' || uint8_t(c) >= 0x80 || (c == '-' && out == "-"))
      out += s[pos++];
    else
      return false;
    while (pos < s.size())
    {
      if (s[pos] == '\\')
      {
        pos++;
        if (!parseEscape(out))
          return false;
      }
      else if (is_name_char(s[pos]))
        out += s[pos++];
      else
        break;
    }
    return pos > start;
  }

  // Expects the position on the opening quote, and the same character must close the string. A
  // backslash before a line break joins the lines and adds nothing; a bare line break or a missing
  // end quote fails.
  bool parseString(std::string &out)
  {
    char q = s[pos++];
    out.clear();
    while (pos < s.size() && s[pos] != q)
    {
      if (s[pos] == '\n')
        return false;
      if (s[pos] == '\\')
      {
        pos++;
        if (pos < s.size() && s[pos] == '\n')
        {
          pos++;
          continue;
        }
        if (!parseEscape(out))
          return false;
        continue;
      }
      out += s[pos++];
    }
    if (pos >= s.size())
      return false;
    pos++;
    return true;
  }

  static std::string lower(std::string v)
  {
    for (char &c : v)
      c = char(std::tolower(uint8_t(c)));
    return v;
  }

  // Reads an optional type or "*", then parts until a character that starts none. Type, attribute
  // and state names are lowered; ids, classes and attribute values keep their case.
  bool parseCompound(CssCompound &out)
  {
    size_t start = pos;
    std::string name;
    if (pos < s.size() && s[pos] == '*')
      pos++;
    else if (pos < s.size() &&
             (std::isalpha(uint8_t(s[pos])) || s[pos] == '_' || s[pos] == '-' || s[pos] == '\\' || uint8_t(s[pos]) >= 0x80))
    {
      if (!parseIdent(name))
        return false;
      out.parts.push_back({CssSimple::Type, lower(name), {}});
    }
    // A "::" or a final ":" ends this loop unread; the callers then find neither a comma nor the
    // end of the text and refuse the selector.
    while (pos < s.size())
    {
      char c = s[pos];
      if (c == '#' || c == '.')
      {
        pos++;
        if (!parseIdent(name))
          return false;
        out.parts.push_back({c == '#' ? CssSimple::Id : CssSimple::Class, name, {}});
      }
      else if (c == '[')
      {
        pos++;
        skipSpace();
        if (!parseIdent(name))
          return false;
        skipSpace();
        if (pos < s.size() && s[pos] == ']')
        {
          pos++;
          out.parts.push_back({CssSimple::HasAttr, lower(name), {}});
          continue;
        }
        if (pos >= s.size() || s[pos] != '=')
          return false;
        pos++;
        skipSpace();
        std::string value;
        if (pos < s.size() && (s[pos] == '\'' || s[pos] == '"'))
        {
          if (!parseString(value))
            return false;
        }
        else if (!parseIdent(value))
          return false;
        skipSpace();
        if (pos >= s.size() || s[pos] != ']')
          return false;
        pos++;
        out.parts.push_back({CssSimple::AttrEquals, lower(name), value});
      }
      else if (c == ':' && pos + 1 < s.size() && s[pos + 1] != ':')
      {
        // Element states match as pseudo-classes; other pseudo-classes are refused.
        pos++;
        if (!parseIdent(name))
          return false;
        uint32_t bit = css_state_bit(lower(name));
        if (!bit)
          return false;
        out.parts.push_back({CssSimple::State, lower(name), {}, bit});
      }
      else
        break;
    }
    // Tells "*", which adds no part but moves the position, from nothing at all. This is what
    // refuses "a >" and an empty list member.
    return pos > start;
  }

  bool parseComplex(CssComplex &out)
  {
    CssCompound first;
    if (!parseCompound(first))
      return false;
    out.compounds.push_back(std::move(first));
    for (;;)
    {
      // Blanks are a combinator only if another compound follows. In "a , b" the position goes
      // back to just after "a", and parseList deals with the blank and the comma.
      size_t before = pos;
      skipSpace();
      char combinator = ' ';
      if (pos < s.size() && s[pos] == '>')
      {
        combinator = '>';
        pos++;
        skipSpace();
      }
      else if (pos == before || pos >= s.size() || s[pos] == ',')
      {
        pos = before;
        break;
      }
      CssCompound next;
      next.combinator = combinator;
      if (!parseCompound(next))
        return false;
      out.compounds.push_back(std::move(next));
    }
    // Ids, then classes, attributes and states, then types count in separate bytes, so plain
    // number comparison ranks selectors: "div.a > #b:hover" gives 0x10201.
    for (const CssCompound &c : out.compounds)
      for (const CssSimple &p : c.parts)
        out.specificity += p.kind == CssSimple::Id ? 0x10000 : p.kind == CssSimple::Type ? 1 : 0x100;
    return true;
  }
};

// The index of a name is its bit number, so the order is part of the meaning: "hover" at index 1
// is bit value 2, "current" at index 5 is 32. Inserting a name in the middle would shift the bits
// after it.
const char *const STATE_PSEUDO_CLASSES[] = {
    "link",      "hover",      "active",    "focus",     "visited", "current",   "checked",    "disabled", "readonly", "expanded",
    "collapsed", "incomplete", "animating", "focusable", "anchor",  "synthetic", "owns-popup", "tabfocus", "empty",    "busy"};

// Compares whole words between blanks, so "btn" is not found in "btn-big" but is found in "btn-big
// btn".
bool has_class(const std::string &list, const std::string &name)
{
  size_t i = 0;
  while (i < list.size())
  {
    while (i < list.size() && is_space(list[i]))
      i++;
    size_t start = i;
    while (i < list.size() && !is_space(list[i]))
      i++;
    if (i > start && list.compare(start, i - start, name) == 0 && i - start == name.size())
      return true;
  }
  return false;
}

// All parts must hold; with no parts, as for "*", the element matches. Tags and attribute values
// are compared exactly, so a type part, lowered by the parser, matches only a lower-case tag.
bool compound_matches(const CssCompound &compound, const SciterElementNode *e)
{
  for (const CssSimple &p : compound.parts)
  {
    const std::string *v = nullptr;
    switch (p.kind)
    {
    case CssSimple::Type:
      if (e->tag != p.name)
        return false;
      break;
    case CssSimple::Id:
      v = e->attr("id");
      if (!v || *v != p.name)
        return false;
      break;
    case CssSimple::Class:
      v = e->attr("class");
      if (!v || !has_class(*v, p.name))
        return false;
      break;
    case CssSimple::HasAttr:
      if (!e->attr(p.name))
        return false;
      break;
    case CssSimple::AttrEquals:
      v = e->attr(p.name);
      if (!v || *v != p.value)
        return false;
      break;
    case CssSimple::State:
      if (!(e->state & p.state))
        return false;
      break;
    }
  }
  return true;
}

// Matches compounds 0 to index, with e standing for the one at index. For a blank combinator each
// ancestor is tried in turn, with the rest of the selector checked anew: in "a > b c" a nearer "b"
// without an "a" parent does not stop a farther one from matching. The recursion is as deep as the
// selector has compounds.
bool matches_from(const CssComplex &sel, size_t index, const SciterElementNode *e)
{
  if (!compound_matches(sel.compounds[index], e))
    return false;
  if (index == 0)
    return true;
  char combinator = sel.compounds[index].combinator;
  for (const SciterElementNode *p = e->parent; p && p->isElement(); p = p->parent)
  {
    if (matches_from(sel, index - 1, p))
      return true;
    // A child combinator allows the direct parent only, so the first pass decides.
    if (combinator == '>')
      return false;
  }
  return false;
}
} // namespace

uint32_t css_state_bit(const std::string &name)
{
  for (size_t i = 0; i < std::size(STATE_PSEUDO_CLASSES); i++)
    if (name == STATE_PSEUDO_CLASSES[i])
      return 1u << i;
  return 0;
}

const char *css_state_name(size_t bit)
{
  return bit < std::size(STATE_PSEUDO_CLASSES) ? STATE_PSEUDO_CLASSES[bit] : nullptr;
}

std::optional<CssSelectorList> css_parse_selector(const std::string &text)
{
  CssSelectorList list;
  SelectorParser parser(text);
  if (!parser.parseList(list))
    return std::nullopt;
  return list;
}

bool css_matches(const CssComplex &selector, const SciterElementNode *element)
{
  // Needs at least one compound, or the index would wrap around; parseComplex stores one before it
  // can succeed.
  return element->isElement() && matches_from(selector, selector.compounds.size() - 1, element);
}

bool css_matches(const CssSelectorList &list, const SciterElementNode *element)
{
  for (const CssComplex &c : list)
    if (css_matches(c, element))
      return true;
  return false;
}

namespace
{
std::string trim(const std::string &s)
{
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a]))
    a++;
  while (b > a && is_space(s[b - 1]))
    b--;
  return s.substr(a, b - a);
}

std::string strip_comments(const std::string &text)
{
  std::string out;
  for (size_t i = 0; i < text.size(); i++)
  {
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*')
    {
      size_t end = text.find("*/", i + 2);
      // A comment that is never closed swallows the rest of the text.
      if (end == std::string::npos)
        break;
      // Stops on the closing slash; the loop's own step moves past it.
      i = end + 1;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The end of a block that starts at `open` (a "{"), nested blocks included.
size_t block_end(const std::string &s, size_t open)
{
  int depth = 0;
  for (size_t i = open; i < s.size(); i++)
  {
    if (s[i] == '{')
      depth++;
    else if (s[i] == '}' && --depth == 0)
      return i;
  }
  // An unclosed block runs to the end of the text, so the caller still gets its contents.
  return s.size();
}
} // namespace

// Splits at semicolons and then at the first colon, so later colons stay in the value. Pieces
// without a colon, a name or a value are dropped. A repeated name keeps its first place but takes
// the last value: "color: red; COLOR: blue" leaves one pair, "color" and "blue".
CssDeclarations css_parse_declarations(const std::string &text)
{
  CssDeclarations out;
  std::string s = strip_comments(text);
  size_t i = 0;
  while (i < s.size())
  {
    size_t end = s.find(';', i);
    if (end == std::string::npos)
      end = s.size();
    std::string decl = s.substr(i, end - i);
    i = end + 1;
    size_t colon = decl.find(':');
    if (colon == std::string::npos)
      continue;
    std::string name = trim(decl.substr(0, colon));
    std::string value = trim(decl.substr(colon + 1));
    if (name.empty() || value.empty())
      continue;
    for (char &c : name)
      c = char(std::tolower(uint8_t(c)));
    bool replaced = false;
    for (auto &d : out)
      if (d.first == name)
      {
        d.second = value;
        replaced = true;
      }
    if (!replaced)
      out.emplace_back(name, value);
  }
  return out;
}

// Joins the pairs in stored order, as in "color: red; margin: 0;", with no blank at either end.
std::string css_declarations_text(const CssDeclarations &declarations)
{
  std::string out;
  for (const auto &d : declarations)
    out += (out.empty() ? "" : " ") + d.first + ": " + d.second + ";";
  return out;
}

// Gives each selector of a list its own rule with a copy of the declarations and the next order
// number: "a, b {...}" with firstOrder 5 makes rules 5 and 6. One selector that does not parse
// drops the whole list, and no numbers are used up.
std::vector<CssRule> css_parse_sheet(const std::string &text, uint32_t firstOrder)
{
  std::vector<CssRule> rules;
  std::string s = strip_comments(text);
  size_t i = 0;
  uint32_t order = firstOrder;
  while (i < s.size())
  {
    size_t open = s.find('{', i);
    size_t semicolon = s.find(';', i);
    std::string prelude = trim(s.substr(i, (open == std::string::npos ? s.size() : open) - i));
    // An at-rule ends at a semicolon if one comes before any brace. npos is the largest value, so
    // the comparison also holds when no brace follows and fails when there is no semicolon.
    if (!prelude.empty() && prelude[0] == '@' && semicolon < open)
    {
      i = semicolon + 1; // "@import ...;" and the like
      continue;
    }
    if (open == std::string::npos)
      break;
    // Nested braces are counted, so an at-rule with rules inside is skipped as one block.
    size_t close = block_end(s, open);
    if (!prelude.empty() && prelude[0] != '@')
    {
      auto list = css_parse_selector(prelude);
      if (list)
      {
        CssDeclarations decls = css_parse_declarations(s.substr(open + 1, close - open - 1));
        for (CssComplex &c : *list)
          rules.push_back({std::move(c), decls, order++});
      }
    }
    i = close + 1;
  }
  return rules;
}
