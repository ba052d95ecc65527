// A read-only bencode document kept as one flat array of tokens over the input bytes,
// for large documents read once (a manifest lists hundreds of thousands of files):
// the tree of parsed values costs several blocks per value to build and as many to
// free, this costs one array. It accepts exactly what KeBencode accepts, and its
// nodes answer as the parsed values of the same document would (a repeated key keeps
// its last value; members listed in key order; the same text and number readings).
// The input must outlive the document.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/core/keParserVal.h"

class KeBencodeDoc
{
  struct Token;

public:
  class Node;
  // Members of a dictionary in key order, each key once.
  using Members = std::vector<std::pair<std::string_view, Node>>;

  // A value of the document, or null (an absent member, a read of a missing kind).
  class Node
  {
  public:
    Node() = default;

    bool isNull() const { return !doc; }
    bool isInt() const;
    bool isString() const;
    bool isList() const;
    bool isDict() const;

    // As KeParserVal reads them: an integer's decimal text, a string's bytes; the
    // integer, or a string's leading decimal number; empty or 0 for other kinds.
    std::string toString() const;
    int64_t asInt64() const;
    // A string's bytes; empty for any other kind.
    std::string_view bytes() const;

    // Dictionary members: the later of a repeated key; null when absent or when this
    // is no dictionary.
    Node get(std::string_view key) const;
    bool has(std::string_view key) const { return !get(key).isNull(); }
    Members members() const;
    // Calls `f(key, value)` for every member in document order, repeated keys too:
    // a reader that keeps the last value of each key sees what get() answers.
    template <typename F> void forEachMember(F &&f) const;

    // List elements; none for any other kind.
    template <typename F> void forEachElement(F &&f) const;
    std::vector<Node> elements() const;
    size_t listSize() const;

  private:
    friend class KeBencodeDoc;
    Node(const KeBencodeDoc *doc, uint32_t index) : doc(doc), index(index) {}
    const Token &token() const;

    const KeBencodeDoc *doc = nullptr;
    uint32_t index = 0;
  };

  // Reads the value at the start of the input (what follows it is ignored). When it
  // is a dictionary, `infoHash` becomes the SHA-1 of the raw bytes of its "info" value
  // (the later one when there are two); as with KeBencode, a member read before a
  // failure has already set it. Empty input fails.
  bool parse(const uint8_t *data, uint32_t size, KeBytes *infoHash);
  Node root() const { return tokens.empty() ? Node() : Node(this, 0); }

private:
  enum Kind : uint8_t
  {
    INT,
    STRING,
    LIST,
    DICT
  };
  struct Token
  {
    union
    {
      int64_t number; // INT
      struct
      {
        uint32_t start; // STRING: offset of the bytes in the input
        uint32_t size;
      } text;
    };
    uint32_t next; // the token after this value and everything inside it
    Kind kind;
  };

  const uint8_t *base = nullptr;
  std::vector<Token> tokens;

  class Reader;
};

inline const KeBencodeDoc::Token &KeBencodeDoc::Node::token() const
{
  return doc->tokens[index];
}

template <typename F> void KeBencodeDoc::Node::forEachMember(F &&f) const
{
  if (!isDict())
    return;
  const uint32_t end = token().next;
  for (uint32_t k = index + 1; k < end;)
  {
    const Token &key = doc->tokens[k];
    const Node value(doc, k + 1);
    f(std::string_view(reinterpret_cast<const char *>(doc->base) + key.text.start, key.text.size), value);
    k = value.token().next;
  }
}

template <typename F> void KeBencodeDoc::Node::forEachElement(F &&f) const
{
  if (!isList())
    return;
  const uint32_t end = token().next;
  for (uint32_t e = index + 1; e < end; e = doc->tokens[e].next)
    f(Node(doc, e));
}
