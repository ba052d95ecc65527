/*
 * Turns JSON text into KeParserVal trees and back. Reading goes through a Reader that holds the
 * caller's cursor and remaining count by reference, so both move as bytes are consumed; the first
 * usable byte selects the routine, and objects and arrays call back into the value reader with a
 * depth count. Containers are built aside and handed over once closed, so a failed read leaves the
 * output as it was. Writing walks the tree recursively, appending to one string, and stops at the
 * first value without a JSON form.
 */
#include "updater/core/keJson.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <stdio.h>
#include <stdlib.h>

#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/core/kePath.h"

namespace
{
const char *const INCOMPATIBLE_TYPE = "Value type incompatible with JSON";

bool is_digit(uint8_t c)
{
  return c >= '0' && c <= '9';
}

// The white space of the C locale's isspace.
bool is_space(uint8_t c)
{
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Every other byte (closing brackets, commas, colons, letters, bytes from 0x80 up) is
// skipped where a value is expected.
bool can_start_value(uint8_t c)
{
  return c == '"' || c == '-' || is_digit(c) || c == '[' || c == '{' || c == 'f' || c == 't' || c == 'n';
}

// Surrogate halves are not paired: each is written as its own three bytes.
template <typename Buffer> void append_utf8(Buffer &out, uint32_t cp)
{
  if (cp < 0x80)
    out.push_back(typename Buffer::value_type(cp));
  else if (cp < 0x800)
  {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    out.push_back(typename Buffer::value_type(0xC0 | (cp >> 6)));
    out.push_back(typename Buffer::value_type(0x80 | (cp & 0x3F)));
  }
  else
  {
    // U+20AC gives E2 82 AC. Four hex digits reach 0xFFFF at most, so three bytes are enough.
    out.push_back(typename Buffer::value_type(0xE0 | (cp >> 12)));
    out.push_back(typename Buffer::value_type(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(typename Buffer::value_type(0x80 | (cp & 0x3F)));
  }
}

class Reader
{
public:
  Reader(const uint8_t *&cursor, uint32_t &remaining) : cur(cursor), rem(remaining) {}

  bool value(KeParserVal &out, int depth);

private:
  const uint8_t *&cur;
  uint32_t &rem;

  // Moves both together, so that rem stays the number of readable bytes at cur. The caller must
  // have checked that n is at most rem; a larger n would wrap the unsigned count.
  void consume(uint32_t n)
  {
    cur += n;
    rem -= n;
  }
  bool literal(std::string_view word)
  {
    // The length is tested first, so the view never reaches past the input. What follows the word
    // is not looked at: "truex" reads as true and leaves the x.
    if (rem < word.size() || std::string_view(reinterpret_cast<const char *>(cur), word.size()) != word)
      return false;
    consume(uint32_t(word.size()));
    return true;
  }
  // Skips white space and the given separator byte; false when nothing is left.
  bool skipSpaceAnd(uint8_t separator)
  {
    while (rem > 0 && (is_space(*cur) || *cur == separator))
      consume(1);
    return rem > 0;
  }
  // A template because values collect into KeBytes and keys into std::string. The cursor must
  // stand on the opening quote.
  template <typename Buffer> bool stringBytes(Buffer &s);
  bool string(KeParserVal &out);
  bool key(std::string &k);
  void number(KeParserVal &out);
  bool object(KeParserVal &out, int depth);
  bool array(KeParserVal &out, int depth);
};

bool Reader::value(KeParserVal &out, int depth)
{
  while (rem > 0 && !can_start_value(*cur))
    consume(1);
  // Success with nothing read is caught by the containers themselves: in "[x]" the x and the
  // bracket are both skipped here, and array then fails because no input is left.
  if (rem == 0)
    return true;
  switch (*cur)
  {
  case '"': return string(out);
  // Depth counts open containers, the outermost being 1; scalars do not add to it.
  case '[': return array(out, depth + 1);
  case '{': return object(out, depth + 1);
  case 'f':
    if (!literal("false"))
      return false;
    out.setBool(false);
    return true;
  case 't':
    if (!literal("true"))
      return false;
    out.setBool(true);
    return true;
  case 'n':
    if (!literal("null"))
      return false;
    out.reset();
    return true;
  // Just a minus sign or a digit can get here, since can_start_value admits nothing else without a
  // case above.
  default: number(out); return true;
  }
}

template <typename Buffer> bool Reader::stringBytes(Buffer &s)
{
  consume(1);
  while (rem > 0)
  {
    const uint8_t c = *cur;
    if (c == '"')
    {
      consume(1);
      return true;
    }
    if (c != '\\')
    {
      // Plain bytes in one run: raw control characters and UTF-8 stay as they are.
      uint32_t n = 1;
      while (n < rem && cur[n] != '"' && cur[n] != '\\')
        ++n;
      s.insert(s.end(), cur, cur + n);
      consume(n);
      continue;
    }
    // A backslash as the last byte is a failure, unlike a string that simply ends without its
    // closing quote.
    if (rem < 2)
      return false;
    const uint8_t e = cur[1];
    switch (e)
    {
    case '"':
    case '\'':
    case '/':
    case '\\': s.push_back(e); break;
    case 'b': s.push_back(0x08); break;
    case 'f': s.push_back(0x0C); break;
    case 'n': s.push_back(0x0A); break;
    case 'r': s.push_back(0x0D); break;
    case 't': s.push_back(0x09); break;
    case 'v': s.push_back(0x0B); break;
    case 'u':
    {
      // After the backslash the u and four digits must be present. rem is at least 2 here, so the
      // subtraction cannot wrap.
      if (rem - 1 < 5)
        return false;
      uint32_t cp = 0;
      for (int i = 2; i < 6; ++i)
      {
        const int h = bytecodec::hex_digit_value(cur[i]);
        if (h < 0)
          return false;
        cp = cp * 16 + uint32_t(h);
      }
      append_utf8(s, cp);
      consume(6);
      // The whole escape is consumed already, so the two-byte step below must not run.
      continue;
    }
    default: break; // an unknown escape stands for nothing
    }
    consume(2);
  }
  // Cut off by the end of the input: what was read is the string.
  return true;
}

bool Reader::string(KeParserVal &out)
{
  KeBytes s;
  if (!stringBytes(s))
    return false;
  out.setString(std::move(s));
  return true;
}

bool Reader::key(std::string &k)
{
  // A key is read like any value; only a string can be one, so anything else fails
  // without building the value first.
  while (rem > 0 && !can_start_value(*cur))
    consume(1);
  if (rem == 0 || *cur != '"')
    return false;
  return stringBytes(k);
}

void Reader::number(KeParserVal &out)
{
  // A sign counts at the start only. A lone "-" has no digits and converts to 0.
  uint32_t n = *cur == '-' ? 1 : 0;
  bool point = false;
  while (n < rem)
  {
    if (is_digit(cur[n]))
      ++n;
    else if (cur[n] == '.' && !point)
    {
      // A second point ends the run, so "1.2.3" reads as 1.2 and leaves ".3"; inside an array the
      // point is then skipped and 3 becomes the next element.
      point = true;
      ++n;
    }
    else
      break;
  }
  // The conversions need a terminating zero, which the input need not have, so the run is copied.
  const std::string run(reinterpret_cast<const char *>(cur), n);
  consume(n);
  if (point)
    out.setFloat(ke_decimal_to_float(run.c_str()));
  else
    out.setInt(strtoll(run.c_str(), nullptr, 10)); // saturates at the 64-bit limits
}

bool Reader::object(KeParserVal &out, int depth)
{
  // Refusing before the recursion goes on keeps the stack use bounded whatever the input's
  // nesting.
  if (depth > KE_PARSE_MAX_DEPTH)
    return false;
  consume(1);
  // Passing a blank adds no separator to the white space, so a comma right after the opening brace
  // is not taken here.
  if (rem == 0 || !skipSpaceAnd(' '))
    return false;
  auto entries = std::make_shared<KeParserVal::Entries>();
  if (*cur == '}')
    consume(1);
  else
    for (;;)
    {
      std::string k;
      if (!key(k) || rem == 0)
        return false;
      // The colon is optional and may repeat: {"a" 1} and {"a"::1} read alike.
      if (!skipSpaceAnd(':'))
        return false;
      KeParserVal member;
      if (!value(member, depth))
        return false;
      // A repeated key keeps its last value and entries are ordered by key: {"b":1,"a":2,"b":3}
      // gives a 2 and b 3.
      ke_entries_put(*entries, std::move(k), std::move(member));
      if (!skipSpaceAnd(','))
        return false;
      // Tested after the commas are skipped, which is why {"a":1,,} closes normally.
      if (*cur == '}')
      {
        consume(1);
        break;
      }
    }
  out.shareEntries(std::move(entries));
  return true;
}

bool Reader::array(KeParserVal &out, int depth)
{
  if (depth > KE_PARSE_MAX_DEPTH)
    return false;
  consume(1);
  if (rem == 0 || !skipSpaceAnd(' '))
    return false;
  auto elements = std::make_shared<KeParserVal::Elements>();
  if (*cur == ']')
    consume(1);
  else
    for (;;)
    {
      KeParserVal element;
      if (!value(element, depth))
        return false;
      elements->push_back(std::move(element));
      // Running out of input before the closing bracket fails the whole array, and the elements
      // read so far are dropped.
      if (rem == 0 || !skipSpaceAnd(','))
        return false;
      if (*cur == ']')
      {
        consume(1);
        break;
      }
    }
  out.shareElements(std::move(elements));
  return true;
}

// Strict parsers refuse raw control characters inside strings, so every one without a
// short escape is written as \u00XX; the reader turns that back into the same byte.
void write_string(std::string &text, const uint8_t *p, size_t size)
{
  const char *const HEX = bytecodec::HEX_LOWER;
  text += '"';
  // Start of the bytes not copied yet. Ordinary bytes just lengthen this run; a byte that needs an
  // escape first flushes the run, then moves the start past itself.
  size_t plain = 0;
  for (size_t i = 0; i < size; ++i)
  {
    const uint8_t c = p[i];
    const char *esc = nullptr;
    switch (c)
    {
    case 0x08: esc = "\\b"; break;
    case 0x09: esc = "\\t"; break;
    case 0x0A: esc = "\\n"; break;
    case 0x0C: esc = "\\f"; break;
    case 0x0D: esc = "\\r"; break;
    case '"': esc = "\\\""; break;
    case '/': esc = "\\/"; break;
    case '\\': esc = "\\\\"; break;
    default:
      // This continue belongs to the for loop: bytes from 0x20 up stay in the run, while other
      // control bytes fall out of the switch with esc still null.
      if (c >= 0x20)
        continue;
    }
    text.append(reinterpret_cast<const char *>(p + plain), i - plain);
    plain = i + 1;
    if (esc)
      text += esc;
    else
    {
      const char u[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
      text.append(u, sizeof(u));
    }
  }
  text.append(reinterpret_cast<const char *>(p + plain), size - plain);
  text += '"';
}

void dump_value(const KeParserVal &v, int depth)
{
  const std::string indent(size_t(depth) * 2, ' ');
  // Nothing is logged for a null, so a null member shows up as its key line alone.
  if (v.isNull())
    return;
  if (v.isBool())
    ke_log("%s [b] %i", indent.c_str(), v.asBool() ? 1 : 0);
  else if (v.isInt())
    ke_log("%s [i] %lld", indent.c_str(), (long long)v.asInt64());
  else if (v.isFloat())
    ke_log("%s [f] %g", indent.c_str(), double(v.asFloat()));
  else if (v.isString())
    ke_log("%s [s] %s", indent.c_str(), v.toString().c_str());
  else if (v.isDict())
  {
    const std::string inner(size_t(depth + 1) * 2, ' ');
    ke_log("%s{", indent.c_str());
    for (const KeParserVal::Entry &e : v.entries())
    {
      ke_log("%s%s:", inner.c_str(), e.first.c_str());
      dump_value(e.second, depth + 1);
    }
    ke_log("%s}", indent.c_str());
  }
  else if (v.isArray())
  {
    ke_log("%s[", indent.c_str());
    for (const KeParserVal &e : v.elements())
      dump_value(e, depth + 1);
    ke_log("%s]", indent.c_str());
  }
}
} // namespace

bool KeJson::parse(const uint8_t *&cursor, uint32_t &remaining, KeParserVal &out)
{
  // Empty input fails here, whereas input holding nothing but junk succeeds in value.
  if (!cursor || remaining == 0)
    return false;
  return Reader(cursor, remaining).value(out, 0);
}

bool KeJson::write(std::string &text, const KeParserVal &value)
{
  if (value.isNull())
  {
    ke_log("%s", INCOMPATIBLE_TYPE);
    return false;
  }
  if (value.isBool())
  {
    text += value.asBool() ? "true" : "false";
    return true;
  }
  if (value.isInt())
  {
    char buf[32];
    snprintf(buf, sizeof(buf), "%lld", (long long)value.asInt64());
    text += buf;
    return true;
  }
  if (value.isString())
  {
    const KeBytes &b = value.bytes();
    write_string(text, b.data(), b.size());
    return true;
  }
  if (value.isArray())
  {
    text += '[';
    bool first = true;
    for (const KeParserVal &e : value.elements())
    {
      if (!first)
        text += ',';
      first = false;
      if (!write(text, e))
        return false;
    }
    text += ']';
    return true;
  }
  if (value.isDict())
  {
    text += '{';
    bool first = true;
    for (const KeParserVal::Entry &e : value.entries())
    {
      if (!first)
        text += ',';
      first = false;
      write_string(text, reinterpret_cast<const uint8_t *>(e.first.data()), e.first.size());
      text += ':';
      if (!write(text, e.second))
        return false;
    }
    text += '}';
    return true;
  }
  // Floats end up here. Enclosing write calls pass the false upward without logging again, so one
  // failure gives one line.
  ke_log("%s", INCOMPATIBLE_TYPE);
  return false;
}

bool KeJson::writeFile(const KePath &path) const
{
  std::string text;
  // The text is completed in memory first, so a document that cannot be written never touches the
  // file.
  if (!toString(text))
    return false;
  return ke_write_text_file(path, text);
}

void KeJson::dump() const
{
  dump_value(root, 0);
}
