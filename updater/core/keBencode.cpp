/*
 * Turns bencode bytes into KeParserVal trees and back. Reading is recursive descent: Reader::value
 * picks a method by the first byte, containers call it again for their members, and the caller's
 * cursor and remaining count, held by reference, move along. The depth both bounds the recursion
 * and selects the list in which members are gathered. parseWithInfoHash enters directly at the
 * outermost dictionary so that the raw bytes of its "info" value can be hashed. Writing recurses
 * over the value and appends to one string.
 */
#include "updater/core/keBencode.h"

#include <stdio.h>

#include <deque>
#include <iterator>
#include <memory>

#include <openssl/evp.h>

#include "updater/core/keBencodeScan.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/kePath.h"

namespace
{
const char *const INCOMPATIBLE_TYPE = "Value type incompatible with bencode";

using kebencode::consume;
using kebencode::is_digit;

// A container's members are gathered in a list kept per nesting depth for the whole
// pass, then handed over in one allocation of the exact size: most lists and
// dictionaries of a document are small, and growing each one from empty would allocate
// several times per container. A long list takes the gathering vector itself instead
// of a copy.
template <typename List> std::shared_ptr<List> take_members(List &gathered)
{
  constexpr size_t LONG_LIST = 64;
  // Up to 64 members are moved into an exact-size block and the gathering vector keeps its
  // capacity for the next container at this depth. From 65 on the vector itself is given away, and
  // gathered() clears whatever the move leaves behind.
  if (gathered.size() > LONG_LIST)
    return std::make_shared<List>(std::move(gathered));
  auto out = std::make_shared<List>(std::make_move_iterator(gathered.begin()), std::make_move_iterator(gathered.end()));
  gathered.clear();
  return out;
}

// One reader pass. Containers are stored into their output only once complete, so a
// failed read leaves the output as it was.
class Reader
{
public:
  Reader(const uint8_t *&cursor, uint32_t &remaining) : cur(cursor), rem(remaining) {}

  bool value(KeParserVal &out, int depth);
  bool dictionary(KeParserVal &out, int depth, KeBytes *infoHash);

private:
  const uint8_t *&cur;
  uint32_t &rem;
  // Indexed by depth; a deque, so a deeper level added never moves a shallower one.
  std::deque<KeParserVal::Elements> gatheredElements;
  std::deque<KeParserVal::Entries> gatheredEntries;

  template <typename List> List &gathered(std::deque<List> &levels, int depth)
  {
    // The outermost container has depth 1, so level 0 stays unused; a dictionary inside a list
    // asks for level 2 and finds levels 0 to 2 created.
    while (levels.size() <= size_t(depth))
      levels.emplace_back();
    List &list = levels[size_t(depth)];
    list.clear(); // a failed read may have left members behind
    return list;
  }

  bool integer(KeParserVal &out);
  bool byteString(const uint8_t *&data, uint32_t &size);
  bool list(KeParserVal &out, int depth);
};

bool Reader::value(KeParserVal &out, int depth)
{
  if (rem == 0)
    return false;
  const uint8_t c = *cur;
  if (is_digit(c))
  {
    const uint8_t *data;
    uint32_t size;
    if (!byteString(data, size))
      return false;
    // The bytes are copied, so the parsed value does not depend on the input buffer afterwards.
    out.shareString(std::make_shared<KeBytes>(data, data + size));
    return true;
  }
  if (c == 'i')
    return integer(out);
  if (c == 'l')
    return list(out, depth + 1);
  // A nested dictionary gets no hash target, so an "info" key below the top level is ignored.
  if (c == 'd')
    return dictionary(out, depth + 1, nullptr);
  return false;
}

bool Reader::integer(KeParserVal &out)
{
  int64_t v;
  if (!kebencode::scan_integer(cur, rem, v))
    return false;
  out.setInt(v);
  return true;
}

bool Reader::byteString(const uint8_t *&data, uint32_t &size)
{
  return kebencode::scan_string(cur, rem, data, size);
}

bool Reader::list(KeParserVal &out, int depth)
{
  // Only containers add depth, scalars do not. One container nested beyond the limit fails the
  // whole read, which bounds the stack.
  if (depth > KE_PARSE_MAX_DEPTH)
    return false;
  // The caller has already looked at the opening letter, so it is skipped without a check.
  consume(cur, rem, 1);
  if (rem == 0)
    return false;
  // Sibling lists share this vector in turn: each hands its members over before the next one
  // starts.
  KeParserVal::Elements &elements = gathered(gatheredElements, depth);
  for (;;)
  {
    if (rem == 0)
      return false;
    if (*cur == 'e')
    {
      consume(cur, rem, 1);
      break;
    }
    KeParserVal element;
    if (!value(element, depth))
      return false;
    elements.push_back(std::move(element));
  }
  out.shareElements(take_members(elements));
  return true;
}

bool Reader::dictionary(KeParserVal &out, int depth, KeBytes *infoHash)
{
  if (depth > KE_PARSE_MAX_DEPTH)
    return false;
  consume(cur, rem, 1);
  if (rem == 0)
    return false;
  KeParserVal::Entries &entries = gathered(gatheredEntries, depth);
  for (;;)
  {
    if (rem == 0)
      return false;
    if (*cur == 'e')
    {
      consume(cur, rem, 1);
      break;
    }
    if (!is_digit(*cur))
      return false;
    const uint8_t *key;
    uint32_t keySize;
    if (!byteString(key, keySize) || rem == 0)
      return false;
    const std::string_view keyText(reinterpret_cast<const char *>(key), keySize);
    // From here to the cursor after value() lies the member's raw encoding. In "d4:infod1:ai1eee"
    // that is "d1:ai1ee", 8 bytes, with its own closing 'e' but not the outer one.
    const uint8_t *valueStart = cur;
    KeParserVal member;
    if (!value(member, depth))
      return false;
    // The hash is set as soon as the member is read, so a failure later in the dictionary does not
    // undo it.
    if (infoHash)
      kebencode::take_info_hash(keyText, valueStart, size_t(cur - valueStart), *infoHash);
    ke_entries_put(entries, keyText, std::move(member));
  }
  out.shareEntries(take_members(entries));
  return true;
}

// "spam" becomes "4:spam" and an empty string "0:". The explicit size lets the data contain zero
// bytes.
bool write_bytes(std::string &text, const void *data, size_t size)
{
  char length[32];
  snprintf(length, sizeof(length), "%zu:", size);
  text += length;
  text.append(static_cast<const char *>(data), size);
  return true;
}
} // namespace

void kebencode::take_info_hash(std::string_view key, const uint8_t *value, size_t size, KeBytes &infoHash)
{
  constexpr size_t SHA1_SIZE = 20;
  if (key != "info")
    return;
  // The digest is written straight into this buffer, so it must have its 20 bytes before the call.
  infoHash.resize(SHA1_SIZE);
  EVP_Digest(value, size, infoHash.data(), nullptr, EVP_sha1(), nullptr);
}

bool KeBencode::parse(const uint8_t *&cursor, uint32_t &remaining, KeParserVal &out)
{
  if (!cursor)
    return false;
  // On success the cursor stands just past the value, so a caller can read several in a row; after
  // a failure it may have moved part of the way.
  return Reader(cursor, remaining).value(out, 0);
}

bool KeBencode::parseWithInfoHash(const KeBytes &input, KeBytes &infoHash)
{
  if (input.size() > UINT32_MAX)
    return false; // the remaining count is 32-bit: a longer input would be read cut short
  return parseWithInfoHash(input.data(), uint32_t(input.size()), infoHash);
}

bool KeBencode::parseWithInfoHash(const uint8_t *cursor, uint32_t remaining, KeBytes &infoHash)
{
  if (!cursor || remaining == 0)
    return false;
  // Any other kind of value is still parsed into root, with infoHash untouched.
  if (*cursor != 'd')
    return parse(cursor, remaining, root);
  // Depth 1 is what value() would pass for an outermost container, so the nesting limit is the
  // same on either route.
  return Reader(cursor, remaining).dictionary(root, 1, &infoHash);
}

bool KeBencode::write(std::string &text, const KeParserVal &value)
{
  if (value.isNull())
  {
    ke_log("%s", INCOMPATIBLE_TYPE);
    return false;
  }
  if (value.isBool())
  {
    text += value.asBool() ? "i1e" : "i0e";
    return true;
  }
  if (value.isInt())
  {
    char buf[32];
    // The longest number, "-9223372036854775808", has 20 characters; with 'i', 'e' and the
    // terminator that makes 23 of the 32 bytes.
    snprintf(buf, sizeof(buf), "i%llde", (long long)value.asInt64());
    text += buf;
    return true;
  }
  if (value.isString())
  {
    const KeBytes &b = value.bytes();
    return write_bytes(text, b.data(), b.size());
  }
  if (value.isArray())
  {
    text += 'l';
    // A failing element leaves the list unclosed in the text, so the text is usable only when the
    // outermost call returns true.
    for (const KeParserVal &e : value.elements())
      if (!write(text, e))
        return false;
    text += 'e';
    return true;
  }
  if (value.isDict())
  {
    text += 'd';
    // Members go out in the order entries() holds them; nothing is sorted here.
    for (const KeParserVal::Entry &e : value.entries())
    {
      write_bytes(text, e.first.data(), e.first.size());
      if (!write(text, e.second))
        return false;
    }
    text += 'e';
    return true;
  }
  ke_log("%s", INCOMPATIBLE_TYPE);
  return false;
}

bool KeBencode::writeFile(const KePath &path) const
{
  std::string text;
  if (!toString(text))
    return false;
  return ke_write_text_file(path, text);
}
