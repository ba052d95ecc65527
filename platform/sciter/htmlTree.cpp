#include "platform/sciter/htmlTree.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>

const std::string *SciterElementNode::attr(const std::string &name) const
{
  for (const auto &a : attrs)
    if (a.first == name)
      return &a.second;
  return nullptr;
}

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

void node_unuse(SciterElementNode *node)
{
  if (--node->uses > 0)
    return;
  for (SciterElementNode *c : node->children)
  {
    c->parent = nullptr;
    node_unuse(c);
  }
  delete node;
}

void node_insert(SciterElementNode *parent, size_t position, SciterElementNode *child)
{
  position = std::min(position, parent->children.size());
  parent->children.insert(parent->children.begin() + ptrdiff_t(position), child);
  child->parent = parent;
  node_use(child);
}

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
std::string lower(std::string s)
{
  for (char &c : s)
    c = char(std::tolower(uint8_t(c)));
  return s;
}

std::string tag_name(const GumboElement &el)
{
  if (el.tag != GUMBO_TAG_UNKNOWN)
    return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return lower(std::string(piece.data, piece.length));
}

SciterElementNode *convert(const GumboNode *g)
{
  auto *n = new SciterElementNode;
  switch (g->type)
  {
  case GUMBO_NODE_ELEMENT:
  case GUMBO_NODE_TEMPLATE:
  {
    const GumboElement &el = g->v.element;
    n->tag = tag_name(el);
    for (unsigned i = 0; i < el.attributes.length; i++)
    {
      auto *a = static_cast<const GumboAttribute *>(el.attributes.data[i]);
      n->attrs.emplace_back(a->name, a->value);
    }
    for (unsigned i = 0; i < el.children.length; i++)
    {
      SciterElementNode *c = convert(static_cast<const GumboNode *>(el.children.data[i]));
      // The parser may leave neighbouring texts apart; a tree holds them as one.
      if (c->kind == NodeKind::Text && !n->children.empty() && n->children.back()->kind == NodeKind::Text)
      {
        n->children.back()->text += c->text;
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
    break;
  default:
    n->kind = NodeKind::Text;
    n->text = g->v.text.text;
    break;
  }
  return n;
}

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
  SciterElementNode *root = convert(root_element(out));
  root->uses = 1;
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return root;
}

std::vector<SciterElementNode *> html_parse_fragment(const std::string &html, const std::string &contextTag)
{
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = gumbo_tag_enum(contextTag.c_str());
  if (options.fragment_context == GUMBO_TAG_UNKNOWN)
    options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput *out = gumbo_parse_with_options(&options, html.data(), html.size());
  SciterElementNode *holder = convert(out->root);
  gumbo_destroy_output(&options, out);
  std::vector<SciterElementNode *> nodes = holder->children;
  holder->children.clear();
  for (SciterElementNode *n : nodes)
    n->parent = nullptr;
  delete holder;
  return nodes;
}

namespace
{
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
  auto attrs = n->attrs;
  std::sort(attrs.begin(), attrs.end());
  out += "<" + n->tag;
  for (const auto &a : attrs)
    out += " " + a.first + "=" + quote_dump(a.second);
  out += ">\n";
  for (const SciterElementNode *c : n->children)
    dump_into(c, depth + 1, out);
}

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
  if (hooks)
    hooks->element(*n, attrs, tag, replace, content);
  out += "<" + tag;
  for (const auto &a : attrs)
    out += " " + a.first + "=\"" + html_escape_text(a.second, true) + "\"";
  out += ">";
  if (html_is_void(tag))
    return;
  if (replace)
    out += content;
  else
  {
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
