// The headless engine's CSS: selectors (type, "*", "#id", ".class", "[a]", "[a=v]",
// state pseudo-classes (":hover", ":current"...), compounds, descendant and child combinators, lists; everything else is
// refused) and style sheets of plain rules and declarations.
#pragma once

#include <optional>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

struct SciterElementNode;

struct CssSimple
{
  enum Kind : uint8_t
  {
    Type,
    Id,
    Class,
    HasAttr,
    AttrEquals,
    State, // a state pseudo-class such as ":hover" or ":current"
  } kind;
  std::string name;
  std::string value;
  uint32_t state = 0; // the state bit of a State part
};

// The state bit a pseudo-class name stands for (0: not a state), and the name of bit `bit`.
uint32_t css_state_bit(const std::string &name);
const char *css_state_name(size_t bit);

struct CssCompound
{
  std::vector<CssSimple> parts; // an empty list is "*"
  char combinator = ' ';        // how it joins the compound before it: ' ' or '>'
};

struct CssComplex
{
  std::vector<CssCompound> compounds; // left to right
  uint32_t specificity = 0;
};

using CssSelectorList = std::vector<CssComplex>;

// Empty on a selector outside the supported set or a malformed one.
std::optional<CssSelectorList> css_parse_selector(const std::string &text);
bool css_matches(const CssSelectorList &list, const SciterElementNode *element);
bool css_matches(const CssComplex &selector, const SciterElementNode *element);

using CssDeclarations = std::vector<std::pair<std::string, std::string>>; // lower-case names

struct CssRule
{
  CssComplex selector;
  CssDeclarations declarations;
  uint32_t order = 0;
};

// A sheet's rules; a member of a selector list outside the supported set, and
// at-rules are skipped whole.
std::vector<CssRule> css_parse_sheet(const std::string &text, uint32_t firstOrder);
CssDeclarations css_parse_declarations(const std::string &text);
std::string css_declarations_text(const CssDeclarations &declarations);
