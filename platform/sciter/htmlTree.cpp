/*
 * Turns Gumbo's parse output into use-counted nodes, mends the places where that parser departs
 * from HTML5, and writes a tree back as a canonical dump or as HTML. Conversion also fills a side
 * table with each node's source offset and, for texts, a slice of the source; the repairs decide
 * by this table what belongs before an end tag. The slices point into the caller's string, so the
 * table lives no longer than one parse call. Decoding such a slice goes through the fragment
 * parser again. Every move of a node keeps the rule that a parent holds one use of each child.
 */
#include "platform/sciter/htmlTree.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string.h>
#include <unordered_map>

// Compares names exactly. The pointer leads into attrs and is good only until that list changes;
// null means absent, which differs from an attribute with an empty value.
const std::string *SciterElementNode::attr(const std::string &name) const
{
  for (const auto &a : attrs)
    if (a.first == name)
      return &a.second;
  return nullptr;
}

std::string SciterElementNode::attrKey(const char *name) const
{
  std::string key = name;
  // "onClick" becomes "onclick" on an HTML element, while "viewBox" on an SVG element stays as
  // asked. The cast to uint8_t matters because tolower is undefined for negative char values.
  if (!foreign)
    for (char &c : key)
      c = char(std::tolower(uint8_t(c)));
  return key;
}

// Replaces a value in place, so the attribute order stays, and adds new names at the end. The name
// is stored as given; attrKey supplies the stored form.
void SciterElementNode::setAttr(const std::string &name, const std::string &v)
{
  for (auto &a : attrs)
    if (a.first == name)
    {
      a.second = v;
      return;
    }
  attrs.emplace_back(name, v);
}

std::vector<SciterElementNode *> SciterElementNode::elementChildren() const
{
  std::vector<SciterElementNode *> out;
  for (SciterElementNode *c : children)
    if (c->isElement())
      out.push_back(c);
  return out;
}

// Comments contribute nothing: "<p>a<!--n--><b>b</b></p>" gives "ab".
std::string SciterElementNode::textContent() const
{
  if (kind == NodeKind::Text)
    return text;
  std::string out;
  if (kind == NodeKind::Element)
    for (const SciterElementNode *c : children)
      out += c->textContent();
  return out;
}

void node_use(SciterElementNode *node)
{
  node->uses++;
}

// The caller must hold a use, since the count is unsigned and would wrap below zero. When the last
// use goes, each child loses its parent's use: a child that someone else holds lives on as a
// detached root, the others are freed with their subtrees.
void node_unuse(SciterElementNode *node)
{
  if (--node->uses > 0)
    return;
  for (SciterElementNode *c : node->children)
  {
    // Cleared first, so that a child that survives does not point at the freed parent.
    c->parent = nullptr;
    node_unuse(c);
  }
  delete node;
}

void node_insert(SciterElementNode *parent, size_t position, SciterElementNode *child)
{
  // Any position past the end appends.
  position = std::min(position, parent->children.size());
  parent->children.insert(parent->children.begin() + ptrdiff_t(position), child);
  child->parent = parent;
  // This is the parent's use. Uses the caller holds are left as they are, so a new node, which
  // starts at zero, then belongs to the parent alone.
  node_use(child);
}

// The node may be freed in here, so a caller that needs it afterwards takes its own use first. A
// node without a parent is left alone.
void node_remove(SciterElementNode *node)
{
  SciterElementNode *parent = node->parent;
  if (!parent)
    return;
  auto &ch = parent->children;
  ch.erase(std::remove(ch.begin(), ch.end(), node), ch.end());
  node->parent = nullptr;
  node_unuse(node);
}

namespace
{
// Works byte by byte and keeps the length, so an offset found in the lowered text also fits the
// original.
std::string lower(std::string s)
{
  for (char &c : s)
    c = char(std::tolower(uint8_t(c)));
  return s;
}

std::string tag_name(const GumboElement &el)
{
  // A copy, because the next call trims the piece in place from the whole tag, such as "<Foo
  // a=1>", down to the name "Foo".
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  // SVG's mixed-case element names ("foreignObject", "linearGradient") as the HTML5
  // parser adjusts them; the parser itself hands them over in lower case.
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG && piece.data)
    if (const char *svg = gumbo_normalize_svg_tagname(&piece))
      return svg;
  // Tags the parser knows have a fixed lower-case name. Unknown ones fall through to the source
  // text, so "<X-Foo>" becomes "x-foo".
  if (el.tag != GUMBO_TAG_UNKNOWN)
    return gumbo_normalized_tagname(el.tag);
  return lower(std::string(piece.data, piece.length));
}

// Foreign attributes keep their prefix ("xlink:href", "xml:lang", "xmlns:xlink"):
// the parser hands over the local name and the namespace apart.
std::string attribute_name(const GumboAttribute &a)
{
  switch (a.attr_namespace)
  {
  case GUMBO_ATTR_NAMESPACE_XLINK: return std::string("xlink:") + a.name;
  case GUMBO_ATTR_NAMESPACE_XML: return std::string("xml:") + a.name;
  // A plain xmlns attribute is in this namespace too, with "xmlns" as its local name; without the
  // test it would come out as "xmlns:xmlns".
  case GUMBO_ATTR_NAMESPACE_XMLNS: return strcmp(a.name, "xmlns") == 0 ? std::string("xmlns") : std::string("xmlns:") + a.name;
  default: return a.name;
  }
}

// Where a converted node came from in the source, for the repairs below.
struct Origin
{
  size_t start = 0;       // offset of the node's first byte
  GumboStringPiece raw{}; // a text's source bytes (entities not yet decoded)
};
using Origins = std::unordered_map<const SciterElementNode *, Origin>;

// Copies a node and its subtree. The result has a use count of zero: the parent's loop sets it to
// one for children, and the callers do so for the root.
SciterElementNode *convert(const GumboNode *g, Origins &origins)
{
  auto *n = new SciterElementNode;
  switch (g->type)
  {
  case GUMBO_NODE_ELEMENT:
  case GUMBO_NODE_TEMPLATE:
  {
    // Gumbo keeps a template's data in v.element as well, so its contents become ordinary children
    // here.
    const GumboElement &el = g->v.element;
    n->tag = tag_name(el);
    n->foreign = el.tag_namespace != GUMBO_NAMESPACE_HTML;
    origins[n].start = el.start_pos.offset;
    for (unsigned i = 0; i < el.attributes.length; i++)
    {
      auto *a = static_cast<const GumboAttribute *>(el.attributes.data[i]);
      n->attrs.emplace_back(attribute_name(*a), a->value);
    }
    for (unsigned i = 0; i < el.children.length; i++)
    {
      SciterElementNode *c = convert(static_cast<const GumboNode *>(el.children.data[i]), origins);
      // The parser may leave neighbouring texts apart; a tree holds them as one.
      if (c->kind == NodeKind::Text && !n->children.empty() && n->children.back()->kind == NodeKind::Text)
      {
        n->children.back()->text += c->text;
        // References into an unordered_map stay valid when it grows, so holding two at once is
        // fine.
        Origin &kept = origins[n->children.back()];
        const Origin &added = origins[c];
        // The slices are joined only if they touch in the source. Otherwise the slice goes on
        // covering just the first part, while the text holds both.
        if (kept.raw.data && added.raw.data && kept.raw.data + kept.raw.length == added.raw.data)
          kept.raw.length += added.raw.length;
        // The entry has to go before the node: a later node may get the same address, and an
        // element sets only its start, so it would inherit this raw slice.
        origins.erase(c);
        delete c;
        continue;
      }
      n->children.push_back(c);
      c->parent = n;
      c->uses = 1;
    }
    break;
  }
  case GUMBO_NODE_COMMENT:
    n->kind = NodeKind::Comment;
    n->text = g->v.text.text;
    origins[n].start = g->v.text.start_pos.offset;
    break;
  // Plain text, white space and CDATA all end up as text nodes.
  default:
    n->kind = NodeKind::Text;
    n->text = g->v.text.text;
    origins[n] = {g->v.text.start_pos.offset, g->v.text.original_text};
    break;
  }
  return n;
}

// Text that the source places before `endTag` ("</form", "</menuitem") but that the
// parser put into a later text node: the decoded part of that node that belongs
// before the end tag, or nothing when the node does not cross one.
std::optional<std::string> text_before_end_tag(const SciterElementNode *text, const Origin &origin, const char *endTag)
{
  // A text made by append_text has no source slice, so it cannot be split.
  if (!origin.raw.data)
    return std::nullopt;
  std::string raw(origin.raw.data, origin.raw.length);
  // Searching the lowered copy also finds "</FORM >".
  size_t at = lower(raw).find(endTag);
  if (at == std::string::npos)
    return std::nullopt;
  // The raw prefix decoded as the parser decodes text (entities, NUL).
  std::string prefix;
  // The fragment nodes come back with one use each, and node_unuse frees them once their text is
  // taken.
  for (const SciterElementNode *c : html_parse_fragment(raw.substr(0, at), "div"))
  {
    prefix += c->textContent();
    node_unuse(const_cast<SciterElementNode *>(c));
  }
  // The prefix is measured in decoded bytes: " re&amp;st&lt;" is 14 bytes in the source but 7 in
  // the node, " re&st<". If the node does not begin with it, cutting would remove the wrong bytes,
  // so nothing is returned.
  if (text->text.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  // May be an empty string, when the end tag comes first in the slice. That differs from nullopt:
  // the end tag was found, but nothing stands before it.
  return prefix;
}

// Extends a text that is already last, which keeps neighbouring texts in one node, and makes no
// node for empty text.
void append_text(SciterElementNode *parent, const std::string &text)
{
  if (text.empty())
    return;
  if (!parent->children.empty() && parent->children.back()->kind == NodeKind::Text)
  {
    parent->children.back()->text += text;
    return;
  }
  auto *t = new SciterElementNode;
  t->kind = NodeKind::Text;
  t->text = text;
  node_insert(parent, parent->children.size(), t);
}

// Takes `count` bytes off the front of a text node; drops the node when none are left.
void cut_text_front(SciterElementNode *text, size_t count)
{
  // The count is in decoded bytes. The caller must not touch the node after this call, since it
  // may have been freed.
  text->text.erase(0, count);
  if (text->text.empty())
    node_remove(text);
}

// The parser leaves the text just before "</form>" outside the form
// ("<form>Name <input> remember</form>" puts " remember" after it): the part of the
// following text that the source places before the end tag goes back in.
void repair_form_texts(SciterElementNode *n, Origins &origins)
{
  // The size is read anew on each pass, because cutting a text down to nothing removes it from
  // this list.
  for (size_t i = 0; i + 1 < n->children.size(); i++)
  {
    SciterElementNode *form = n->children[i], *next = n->children[i + 1];
    if (!form->isElement() || form->foreign || form->tag != "form" || next->kind != NodeKind::Text)
      continue;
    if (auto inside = text_before_end_tag(next, origins[next], "</form"))
    {
      append_text(form, *inside);
      cut_text_front(next, inside->size());
    }
  }
  for (size_t i = 0; i < n->children.size(); i++)
    if (n->children[i]->isElement())
      repair_form_texts(n->children[i], origins);
}

// The parser takes <menuitem> for an empty element that may stand in <head>; HTML5
// gives it content up to its end tag, and a menuitem ends the head: the menuitem and
// what followed it in the head open the body, and what the source places before
// "</menuitem>" goes into it.
// `lowerSource`: the whole source in lower case, made once for the walk.
void repair_menuitems(SciterElementNode *n, const std::string &lowerSource, Origins &origins)
{
  for (size_t i = 0; i < n->children.size(); i++)
  {
    SciterElementNode *item = n->children[i];
    // An item that already has children is passed over.
    if (!item->isElement() || item->foreign || item->tag != "menuitem" || !item->children.empty())
      continue;
    // Without an end tag the item reaches to the end of the source and takes all its following
    // siblings.
    size_t end = lowerSource.find("</menuitem", origins[item].start);
    if (end == std::string::npos)
      end = lowerSource.size();
    // Taking a sibling shortens the list, so the next candidate is at i + 1 again.
    while (i + 1 < n->children.size())
    {
      SciterElementNode *next = n->children[i + 1];
      if (next->kind == NodeKind::Text)
      {
        std::optional<std::string> inside = text_before_end_tag(next, origins[next], "</menuitem");
        if (inside)
        {
          // This text crosses the end tag: its front part goes into the item, the rest stays
          // behind it, and the item is complete.
          append_text(item, *inside);
          cut_text_front(next, inside->size());
          break;
        }
      }
      if (origins[next].start >= end)
        break;
      // The extra use carries the node from one parent to the next; without it node_remove could
      // free it in between.
      node_use(next);
      node_remove(next);
      node_insert(item, item->children.size(), next);
      node_unuse(next);
    }
  }
  // Runs after the moves, so menuitems that were just taken into another one are reached through
  // it.
  for (SciterElementNode *c : n->children)
    if (c->isElement())
      repair_menuitems(c, lowerSource, origins);
}

void move_menuitems_out_of_head(SciterElementNode *html)
{
  SciterElementNode *head = nullptr, *body = nullptr;
  for (SciterElementNode *c : html->children)
  {
    if (c->isElement() && c->tag == "head")
      head = c;
    if (c->isElement() && c->tag == "body")
      body = c;
  }
  if (!head || !body)
    return;
  size_t first = 0;
  // What stands before the first menuitem stays in the head. With title, menuitem and link, the
  // title stays and the other two become the body's children 0 and 1.
  while (first < head->children.size() && !(head->children[first]->isElement() && head->children[first]->tag == "menuitem"))
    first++;
  size_t at = 0;
  while (first < head->children.size())
  {
    // The index stays the same, because each removal shifts the following node into its place.
    SciterElementNode *moved = head->children[first];
    node_use(moved);
    node_remove(moved);
    node_insert(body, at++, moved);
    node_unuse(moved);
  }
}

// Comments may stand beside <html> at document level, so the first element is looked for. Those
// comments do not enter the tree.
const GumboNode *root_element(const GumboOutput *out)
{
  const GumboVector &ch = out->document->v.document.children;
  for (unsigned i = 0; i < ch.length; i++)
  {
    auto *g = static_cast<const GumboNode *>(ch.data[i]);
    if (g->type == GUMBO_NODE_ELEMENT)
      return g;
  }
  return out->root;
}
} // namespace

SciterElementNode *html_parse_document(const std::string &html)
{
  GumboOutput *out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  Origins origins;
  SciterElementNode *root = convert(root_element(out), origins);
  root->uses = 1;
  // Must come before repair_menuitems, which gives an item its content from the siblings after it:
  // the item first has to stand in the body beside them.
  move_menuitems_out_of_head(root);
  repair_menuitems(root, lower(html), origins);
  repair_form_texts(root, origins);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return root;
}

std::vector<SciterElementNode *> html_parse_fragment(const std::string &html, const std::string &contextTag)
{
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = gumbo_tag_enum(contextTag.c_str());
  // A context tag that Gumbo does not know is treated as a div.
  if (options.fragment_context == GUMBO_TAG_UNKNOWN)
    options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput *out = gumbo_parse_with_options(&options, html.data(), html.size());
  Origins origins;
  SciterElementNode *holder = convert(out->root, origins);
  holder->uses = 1;
  repair_menuitems(holder, lower(html), origins);
  repair_form_texts(holder, origins);
  gumbo_destroy_output(&options, out);
  std::vector<SciterElementNode *> nodes = holder->children;
  // Emptying the list before the delete hands the holder's one use of each node over to the
  // caller.
  holder->children.clear();
  for (SciterElementNode *n : nodes)
    n->parent = nullptr;
  delete holder;
  return nodes;
}

namespace
{
// Escapes backslashes, quotes and line feeds, so a text fills exactly one line of the dump.
std::string quote_dump(const std::string &s)
{
  std::string out = "\"";
  for (char c : s)
  {
    if (c == '\\' || c == '"')
      out += '\\';
    if (c == '\n')
    {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

void dump_into(const SciterElementNode *n, int depth, std::string &out)
{
  if (n->kind == NodeKind::Comment)
    return;
  out.append(size_t(depth) * 2, ' ');
  if (n->kind == NodeKind::Text)
  {
    out += quote_dump(n->text) + "\n";
    return;
  }
  // Sorted in a copy; the node keeps its document order.
  auto attrs = n->attrs;
  std::sort(attrs.begin(), attrs.end());
  out += "<" + n->tag;
  for (const auto &a : attrs)
    out += " " + a.first + "=" + quote_dump(a.second);
  out += ">\n";
  for (const SciterElementNode *c : n->children)
    dump_into(c, depth + 1, out);
}

// Text inside these elements is written without escaping, because a parser does not decode
// entities there and "&lt;" would come back as four characters.
bool raw_text_parent(const std::string &tag)
{
  static const char *raw[] = {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext", "noscript"};
  for (const char *r : raw)
    if (tag == r)
      return true;
  return false;
}

void serialize_into(const SciterElementNode *n, const SerializeHooks *hooks, std::string &out)
{
  if (n->kind == NodeKind::Comment)
  {
    out += "<!--" + n->text + "-->";
    return;
  }
  if (n->kind == NodeKind::Text)
  {
    bool raw = n->parent && raw_text_parent(n->parent->tag);
    out += raw ? n->text : html_escape_text(n->text, false);
    return;
  }
  auto attrs = n->attrs;
  std::string tag = n->tag;
  bool replace = false;
  std::string content;
  // The hook works on copies of the attributes and the tag, so saving a page leaves the tree
  // unchanged. Its replacement content is written as it is and must already be HTML.
  if (hooks)
    hooks->element(*n, attrs, tag, replace, content);
  out += "<" + tag;
  for (const auto &a : attrs)
    out += " " + a.first + "=\"" + html_escape_text(a.second, true) + "\"";
  out += ">";
  // Tested with the tag the hook may have changed. A void element gets neither content nor an end
  // tag.
  if (html_is_void(tag))
    return;
  if (replace)
    out += content;
  else
  {
    // A parser drops one line feed right after these start tags. For a text "\nx" two are written,
    // so that one survives.
    if ((tag == "pre" || tag == "textarea" || tag == "listing") && !n->children.empty() &&
        n->children.front()->kind == NodeKind::Text && !n->children.front()->text.empty() && n->children.front()->text[0] == '\n')
      out += "\n";
    for (const SciterElementNode *c : n->children)
      serialize_into(c, hooks, out);
  }
  out += "</" + tag + ">";
}
} // namespace

std::string html_dump(const SciterElementNode *node)
{
  std::string out;
  dump_into(node, 0, out);
  return out;
}

// Compares exactly, so the tag must be in lower case. "menuitem" is not in the list and therefore
// gets an end tag.
bool html_is_void(const std::string &tag)
{
  static const char *voids[] = {"area", "base",  "br",     "col",   "embed", "hr",       "img",     "input", "link",
                                "meta", "param", "source", "track", "wbr",   "basefont", "bgsound", "frame", "keygen"};
  for (const char *v : voids)
    if (tag == v)
      return true;
  return false;
}

std::string html_escape_text(const std::string &text, bool attribute)
{
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++)
  {
    char c = text[i];
    // Text escapes "<" and ">", attribute values the double quote, and both escape "&" and the
    // no-break space. The latter is the two bytes C2 A0 in UTF-8; other characters that begin with
    // C2 pass through unchanged.
    if (c == '&')
      out += "&amp;";
    else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0')
    {
      out += "&nbsp;";
      i++;
    }
    else if (attribute && c == '"')
      out += "&quot;";
    else if (!attribute && c == '<')
      out += "&lt;";
    else if (!attribute && c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string html_serialize(const SciterElementNode *node, const SerializeHooks *hooks)
{
  std::string out;
  serialize_into(node, hooks, out);
  return out;
}
