// The headless engine's page tree: use-counted nodes built from the HTML5 parser's
// output, and their serialisation back to HTML.
#pragma once

#include <map>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

struct SciterWindowObject;
typedef int BOOL;
typedef BOOL ElementEventProc(void *tag, struct SciterElementNode *element, uint32_t group, void *prms);

enum class NodeKind : uint8_t
{
  Element,
  Text,
  Comment,
};

// One node. The parent holds one use of each child; a caller that keeps a node
// across calls holds another (use()/unuse()). A node whose last use goes away
// is freed together with its subtree.
struct SciterElementNode
{
  NodeKind kind = NodeKind::Element;
  std::string tag;      // lower case (SVG: as the SVG names it, e.g. "foreignObject")
  bool foreign = false; // in the SVG or MathML namespace: tag and attribute names keep their letter case
  std::vector<std::pair<std::string, std::string>> attrs; // in document order
  std::string text;                                       // text and comment nodes
  SciterElementNode *parent = nullptr;
  std::vector<SciterElementNode *> children;
  SciterWindowObject *window = nullptr; // set while the node is in a window's document
  uint32_t uses = 0;

  uint32_t state = 0;
  std::string value;     // edit controls: the current text
  bool valueSet = false; // the value was set at run time (not from markup)
  std::vector<std::pair<std::string, std::string>> runtimeStyles;
  int box[4] = {};       // root-relative content box: left, top, right, bottom
  bool displayed = true; // laid out (no display:none on it or above)
  std::string imageData; // loaded bytes of an img
  std::string sheetText; // loaded text of a stylesheet link
  bool behaviorAsked = false;
  ElementEventProc *proc = nullptr; // the attached behavior
  void *procTag = nullptr;

  const std::string *attr(const std::string &name) const;
  // The stored name of an attribute asked for by `name`: HTML attribute names match
  // without letter case (they are stored in lower case), foreign ones exactly.
  std::string attrKey(const char *name) const;
  void setAttr(const std::string &name, const std::string &v);
  bool isElement() const { return kind == NodeKind::Element; }
  // Element children only, the way the element operations count them.
  std::vector<SciterElementNode *> elementChildren() const;
  std::string textContent() const;
};

void node_use(SciterElementNode *node);
void node_unuse(SciterElementNode *node);
// Puts `child` (without a parent) into `parent` at the raw child position.
void node_insert(SciterElementNode *parent, size_t position, SciterElementNode *child);
// Takes a node out of its parent; the parent's use goes away.
void node_remove(SciterElementNode *node);

// Parses a whole document; answers the root <html> element (one use held by the caller).
SciterElementNode *html_parse_document(const std::string &html);
// Parses a fragment in the context of `contextTag`; the nodes come back without a
// parent, one use each held by the caller.
std::vector<SciterElementNode *> html_parse_fragment(const std::string &html, const std::string &contextTag);

// The tree as canonical lines: "<tag a=\"v\">" with attributes sorted by name,
// text as a quoted line, comments left out, two spaces per level.
std::string html_dump(const SciterElementNode *node);

struct SerializeHooks
{
  // Extra work per element (states, values, inlined resources): may change the
  // tag's attributes and supply replacement content.
  virtual void element(const SciterElementNode &node, std::vector<std::pair<std::string, std::string>> &attrs,
                       std::string &tagName, bool &replaceContent, std::string &content) const = 0;
  virtual ~SerializeHooks() = default;
};
std::string html_serialize(const SciterElementNode *node, const SerializeHooks *hooks);
std::string html_escape_text(const std::string &text, bool attribute);
bool html_is_void(const std::string &tag);
