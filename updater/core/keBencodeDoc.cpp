/*
 * Reads bencode into one flat vector of tokens and answers queries by walking it. A container's
 * token precedes those of its members, a dictionary key is a STRING token directly before its
 * value, and `next` leads past a value with all it contains. parse fills the vector through Reader
 * and empties it again on failure. Nodes hold just a document pointer and an index, so another
 * parse changes what existing nodes refer to.
 */
#include "updater/core/keBencodeDoc.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "updater/core/keBencodeScan.h"

// The grammar, limits and failure points of KeBencode's reader (its scalars scanned by the
// same code), so that the two accept and refuse the same inputs; only what a value is
// stored as differs.
class KeBencodeDoc::Reader
{
public:
  Reader(KeBencodeDoc &doc, const uint8_t *cursor, uint32_t remaining) : doc(doc), cur(cursor), rem(remaining) {}

  bool value(int depth);
  bool dictionary(int depth, KeBytes *infoHash);

private:
  KeBencodeDoc &doc;
  const uint8_t *cur;
  uint32_t rem;

  void consume(uint32_t n) { kebencode::consume(cur, rem, n); }
  uint32_t open(Kind kind)
  {
    const uint32_t at = uint32_t(doc.tokens.size());
    Token &t = doc.tokens.emplace_back();
    t.kind = kind;
    // This is already final for a scalar; list and dictionary overwrite it once their members are
    // in.
    t.next = at + 1;
    return at;
  }
  void openString(uint32_t start, uint32_t size)
  {
    Token &t = doc.tokens[open(STRING)];
    t.text.start = start;
    t.text.size = size;
  }
  bool integer();
  bool byteString(uint32_t &start, uint32_t &size);
  bool list(int depth);
};

bool KeBencodeDoc::Reader::value(int depth)
{
  if (rem == 0)
    return false;
  const uint8_t c = *cur;
  if (kebencode::is_digit(c))
  {
    uint32_t start, size;
    if (!byteString(start, size))
      return false;
    openString(start, size);
    return true;
  }
  if (c == 'i')
    return integer();
  if (c == 'l')
    return list(depth + 1);
  if (c == 'd')
    return dictionary(depth + 1, nullptr);
  return false;
}

bool KeBencodeDoc::Reader::integer()
{
  int64_t v;
  if (!kebencode::scan_integer(cur, rem, v))
    return false;
  // open may reallocate the vector, but it runs before the element is looked up, so the number
  // lands in the new storage.
  doc.tokens[open(INT)].number = v;
  return true;
}

bool KeBencodeDoc::Reader::byteString(uint32_t &start, uint32_t &size)
{
  const uint8_t *data;
  if (!kebencode::scan_string(cur, rem, data, size))
    return false;
  // Offsets count from the start of the whole input, so base must be set before reading begins; 32
  // bits suffice because the input size is 32-bit too.
  start = uint32_t(data - doc.base);
  return true;
}

bool KeBencodeDoc::Reader::list(int depth)
{
  if (depth > KE_PARSE_MAX_DEPTH)
    return false;
  consume(1);
  if (rem == 0)
    return false;
  // Kept as an index, since adding the members can move the tokens and would leave a reference
  // dangling.
  const uint32_t at = open(LIST);
  for (;;)
  {
    if (rem == 0)
      return false;
    if (*cur == 'e')
    {
      consume(1);
      break;
    }
    if (!value(depth))
      return false;
  }
  // For "li1ei2ee" the list is token 0 and its integers are 1 and 2, so next becomes 3. An empty
  // list keeps the index right after itself.
  doc.tokens[at].next = uint32_t(doc.tokens.size());
  return true;
}

bool KeBencodeDoc::Reader::dictionary(int depth, KeBytes *infoHash)
{
  if (depth > KE_PARSE_MAX_DEPTH)
    return false;
  consume(1);
  if (rem == 0)
    return false;
  const uint32_t at = open(DICT);
  for (;;)
  {
    if (rem == 0)
      return false;
    if (*cur == 'e')
    {
      consume(1);
      break;
    }
    if (!kebencode::is_digit(*cur))
      return false;
    uint32_t keyStart, keySize;
    if (!byteString(keyStart, keySize) || rem == 0)
      return false;
    // The key's token must go in before the value is read: forEachMember expects each value at the
    // index after its key.
    openString(keyStart, keySize);
    const uint8_t *valueStart = cur;
    if (!value(depth))
      return false;
    if (infoHash)
      kebencode::take_info_hash(std::string_view(reinterpret_cast<const char *>(doc.base) + keyStart, keySize), valueStart,
                                size_t(cur - valueStart), *infoHash);
  }
  doc.tokens[at].next = uint32_t(doc.tokens.size());
  return true;
}

bool KeBencodeDoc::parse(const uint8_t *data, uint32_t size, KeBytes *infoHash)
{
  base = data;
  tokens.clear();
  if (!data || size == 0)
    return false;
  // Every value takes at least two bytes of input; manifests average about eight a
  // token, so this is nearly always the only allocation.
  tokens.reserve(size / 8 + 16);
  Reader reader(*this, data, size);
  // A dictionary is entered directly to pass infoHash on, at the depth value(0) would give it.
  const bool read = *data == 'd' ? reader.dictionary(1, infoHash) : reader.value(0);
  // Tokens of a partly read document are dropped, so root() is null after a failure.
  if (!read)
    tokens.clear();
  return read;
}

bool KeBencodeDoc::Node::isInt() const
{
  // The document pointer is tested first because token() dereferences it; a null node therefore
  // answers false to each kind test.
  return doc && token().kind == INT;
}

bool KeBencodeDoc::Node::isString() const
{
  return doc && token().kind == STRING;
}

bool KeBencodeDoc::Node::isList() const
{
  return doc && token().kind == LIST;
}

bool KeBencodeDoc::Node::isDict() const
{
  return doc && token().kind == DICT;
}

std::string KeBencodeDoc::Node::toString() const
{
  if (isInt())
  {
    char buf[32];
    snprintf(buf, sizeof(buf), "%lld", (long long)token().number);
    return buf;
  }
  // Lists, dictionaries and null nodes come through here too and give an empty text.
  return std::string(bytes());
}

int64_t KeBencodeDoc::Node::asInt64() const
{
  if (isInt())
    return token().number;
  const std::string_view b = bytes();
  if (b.empty())
    return 0;
  // strtoll needs a terminated text, and the bytes in the input have no terminator. In
  // "l2:123:abce" the string "12" is followed by the next length, so reading in place would give
  // 123.
  return strtoll(std::string(b).c_str(), nullptr, 10); // saturates like atoll
}

std::string_view KeBencodeDoc::Node::bytes() const
{
  if (!isString())
    return {};
  const Token &t = token();
  return std::string_view(reinterpret_cast<const char *>(doc->base) + t.text.start, t.text.size);
}

KeBencodeDoc::Node KeBencodeDoc::Node::get(std::string_view key) const
{
  // Stays null when nothing matches. Each call walks the whole dictionary, since a later member
  // may replace the match, so one forEachMember pass is cheaper for reading many keys.
  Node found;
  forEachMember(
      [&](std::string_view k, Node v)
      {
        if (k == key)
          found = v;
      });
  return found;
}

KeBencodeDoc::Members KeBencodeDoc::Node::members() const
{
  Members all;
  forEachMember([&](std::string_view k, Node v) { all.emplace_back(k, v); });
  // Bytewise key order; of a repeated key the later member stays.
  std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  Members out;
  out.reserve(all.size());
  // An entry is kept only if the next one has another key. Members b=1, a=2, b=3 sort to a=2, b=1,
  // b=3, and b=1 is dropped.
  for (size_t i = 0; i < all.size(); i++)
    if (i + 1 == all.size() || all[i + 1].first != all[i].first)
      out.push_back(all[i]);
  return out;
}

std::vector<KeBencodeDoc::Node> KeBencodeDoc::Node::elements() const
{
  std::vector<Node> out;
  forEachElement([&](Node e) { out.push_back(e); });
  return out;
}

size_t KeBencodeDoc::Node::listSize() const
{
  // No count is stored, so each call walks the direct elements; a nested list counts as one.
  size_t n = 0;
  forEachElement([&](Node) { n++; });
  return n;
}
