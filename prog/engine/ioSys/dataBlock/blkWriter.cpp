// BLK text output: pretty (CR LF, indented) and compact (LF) forms, and the bounded dump.
// The tree is walked with an explicit stack, so code-built chains of any depth are written.
#include <array>
#include <charconv>
#include <stdio.h>
#include <string.h>
#include <vector>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/fileStream.h"
#include "prog/engine/ioSys/genStream.h"

namespace
{
// Upper bound for any value that is not a string. The longest is a TYPE_TM: twelve reals of at
// most 12 characters ("-1.17549e-38") plus 29 of brackets and separators, 173 in all.
constexpr int VALUE_BUFFER_SIZE = 256;
constexpr char COMMENT_MARK = 0x0C;

// Characters a name may hold and still be written without quotes.
constexpr auto NAME_CHARS = []
{
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++)
    t[size_t(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                   c == '.' || c == '~';
  return t;
}();

// The kind byte of a comment name ("@", 0x0C, kind), or 0 for any other name.
int comment_kind(const char *name)
{
  // The tests run left to right and stop at the first mismatch, so a name shorter than three bytes
  // is never read past its terminator.
  if (!name || name[0] != '@' || name[1] != COMMENT_MARK)
    return 0;
  const int k = (unsigned char)name[2];
  return (k == 1 || k == 2 || k == 0x11 || k == 0x12) && name[3] == 0 ? k : 0;
}

// A trailing comment stays on the line of the param before it. 0x12 is both trailing and block
// style, so the two predicates overlap.
bool is_trailing_kind(int k) { return k == 0x11 || k == 0x12; }
bool is_block_comment_kind(int k) { return k == 2 || k == 0x12; }

// Thrown by Writer::eol() to unwind the whole walk once the line budget is used up; printLimited()
// catches it.
struct BudgetExhausted
{
};

// Buffered front of the target stream: a text of many short pieces would otherwise cost one
// stream call per piece. Values are formatted in place: room() makes space for a bounded
// piece and commit() takes its end.
class TextOut
{
public:
  // Must stay at least VALUE_BUFFER_SIZE, because room() can offer no more than an empty buffer.
  static constexpr size_t CAPACITY = 16384;

  explicit TextOut(IGenSave &s) : cwr(s) {}
  // n must not exceed CAPACITY: flushing empties the buffer but does not grow it. The pointer
  // holds only until the next put(), room() or flush(), so commit() has to come before those.
  char *room(size_t n)
  {
    if (n > size_t(buf + CAPACITY - cur))
      flush();
    return cur;
  }
  void commit(char *end) { cur = end; }
  void put(const char *s, size_t n)
  {
    if (n > size_t(buf + CAPACITY - cur))
    {
      // Flushing first keeps the output in order when an oversized piece bypasses the buffer.
      flush();
      if (n > CAPACITY)
      {
        cwr.write(s, int(n));
        return;
      }
    }
    memcpy(cur, s, n);
    cur += n;
  }
  void put(const char *s) { put(s, strlen(s)); }
  void put(char c) { *room(1) = c, cur++; }
  // There is no flush on destruction, so whoever owns a TextOut calls this last or the buffered
  // tail is lost.
  void flush()
  {
    if (cur != buf)
      cwr.write(buf, int(cur - buf));
    cur = buf;
  }

private:
  IGenSave &cwr;
  char buf[CAPACITY];
  char *cur = buf;
};

// What put_quoted must look at in a string: line breaks pick the triple-quoted form, the
// quote characters pick the quote, and the rest need an escape whatever the quote.
enum : uint8_t
{
  CH_LINE = 1,
  CH_DQUOTE = 2,
  CH_SQUOTE = 4,
  CH_ESCAPE = 8,
};
// CR carries two bits because it both selects the triple-quoted form and needs an escape inside
// it.
constexpr auto QUOTE_CLASS = []
{
  std::array<uint8_t, 256> t{};
  t['\n'] = CH_LINE;
  t['\r'] = CH_LINE | CH_ESCAPE;
  t['"'] = CH_DQUOTE;
  t['\''] = CH_SQUOTE;
  t['~'] = CH_ESCAPE;
  t['\t'] = CH_ESCAPE;
  return t;
}();

// Copies runs of plain characters whole and stops only at those that may need an escape, so a~b
// comes out as a~~b. In the multiline form a quote is escaped only when another follows: three in
// a row become ~"~"" and two bare quotes never touch, so the text cannot close the literal early.
// LF passes through unchanged.
void put_quoted_escaped(TextOut &out, const char *s, char q, bool multiline)
{
  for (const char *p = s; *p; p++)
  {
    const char *run = p;
    while (*p && *p != '~' && *p != '\t' && *p != '\r' && *p != q)
      p++;
    if (p > run)
      out.put(run, size_t(p - run));
    // Leaves before the loop's own p++ could step over the terminator.
    if (!*p)
      break;
    const char c = *p;
    if (c == '~')
      out.put("~~", 2);
    else if (c == '\t')
      out.put("~t", 2);
    // The parser drops CR inside triple quotes; the escape keeps it.
    else if (c == '\r')
      out.put("~r", 2);
    else if (c == q && (!multiline || p[1] == q))
      out.put('~'), out.put(c);
    else
      out.put(c);
  }
}

// One scan finds both the length and the character classes, so a string with nothing to escape is
// written in a single put. Null is written as an empty string.
void put_quoted(TextOut &out, const char *s)
{
  if (!s)
    s = "";
  uint8_t seen = 0;
  size_t n = 0;
  for (; s[n]; n++)
    seen |= QUOTE_CLASS[(unsigned char)s[n]];
  const bool multiline = seen & CH_LINE;
  // Single quotes are used only when they avoid escaping: say "hi" is wrapped in them and stays as
  // it is, while a text holding both kinds gets double quotes and escapes for the inner ones.
  const char q = (seen & CH_DQUOTE) && !(seen & CH_SQUOTE) ? '\'' : '"';
  const bool escapes = (seen & CH_ESCAPE) || (seen & (q == '"' ? CH_DQUOTE : CH_SQUOTE));
  if (multiline)
  {
    out.put(q), out.put(q), out.put(q), out.put('\n');
  }
  else
    out.put(q);
  if (escapes)
    put_quoted_escaped(out, s, q, multiline);
  else
    out.put(s, n);
  if (multiline)
  {
    out.put('\n'), out.put(q), out.put(q), out.put(q);
  }
  else
    out.put(q);
}

// Writes the name bare when every character is in NAME_CHARS and quotes it otherwise. A null name
// becomes the quoted "@null".
void put_name(TextOut &out, const char *name)
{
  if (!name)
  {
    put_quoted(out, "@null");
    return;
  }
  size_t n = 0;
  // The entry for the terminator is false, which ends the scan. An empty name leaves n at 0 and is
  // therefore quoted.
  while (NAME_CHARS[(unsigned char)name[n]])
    n++;
  if (n && !name[n])
    out.put(name, n);
  else
    put_quoted(out, name);
}

// 10^k for k = 0..38, exact.
constexpr auto POW10 = []
{
  // 10^38 is the largest power of ten that fits in 128 bits, so the table cannot grow.
  std::array<unsigned __int128, 39> t{};
  t[0] = 1;
  for (size_t k = 1; k < t.size(); k++)
    t[k] = t[k - 1] * 10;
  return t;
}();

// m * 2^e2 * 10^k rounded half to even (as printf rounds) when its integer part has six
// digits; otherwise n is 0 and tooLong says whether there were more. False when the
// operands would not fit in 128 bits; the caller then formats another way.
struct Scaled
{
  uint64_t n;
  bool tooLong;
};
bool scale_float(uint32_t m, int e2, int k, Scaled &r)
{
  // Keeps the operands within 128 bits: m has 24 bits and 10^31 is below 2^103, while an e2 of 100
  // shifts m to 124 bits at most. put_g() pairs a non-negative e2 only with a negative k, so
  // multiplication and left shift do not add up.
  if (k > 31 || k < -33 || e2 > 100 || e2 < -120)
    return false;
  unsigned __int128 num = m, den = 1;
  if (k >= 0)
    num *= POW10[size_t(k)];
  else
    den = POW10[size_t(-k)];
  unsigned __int128 q, rem;
  bool up;
  if (e2 >= 0)
    num <<= e2;
  // A power-of-two divisor needs only a shift and a mask instead of a 128-bit division. e2 < 0
  // makes s at least 1, which keeps s - 1 a valid shift.
  if (e2 < 0 && den == 1)
  {
    const int s = -e2;
    q = num >> s;
    rem = num & (((unsigned __int128)1 << s) - 1);
    const unsigned __int128 half = (unsigned __int128)1 << (s - 1);
    up = rem > half || (rem == half && (q & 1));
  }
  else
  {
    if (e2 < 0)
      den <<= -e2;
    q = num / den;
    rem = num % den;
    up = 2 * rem > den || (2 * rem == den && (q & 1));
  }
  // The range is tested before rounding, so n may still come out as 1000000; put_g() handles that
  // carry.
  if (q >= 1000000 || q < 100000)
  {
    r.tooLong = q >= 1000000;
    r.n = 0;
    return true;
  }
  r.tooLong = false;
  r.n = uint64_t(q) + (up ? 1 : 0);
  return true;
}

// "%g" of a float widened to double, as printf writes it: six significant digits of the
// exact value, fixed or exponent form by the decimal exponent, no trailing zeros. Values the
// integer path does not cover go to to_chars, which is specified to match printf.
char *put_g(char *p, char *e, float f)
{
  uint32_t bits;
  memcpy(&bits, &f, sizeof(bits));
  const uint32_t biased = (bits >> 23) & 0xFF;
  uint32_t m = bits & 0x7FFFFF;
  // Infinities, NaNs and subnormals leave here, before the sign is written, since to_chars writes
  // it itself.
  if (biased == 0xFF || (biased == 0 && m != 0))
    return std::to_chars(p, e, double(f), std::chars_format::general, 6).ptr;
  // Comes before the zero test, so negative zero prints as -0.
  if (bits >> 31)
    *p++ = '-';
  if (biased == 0)
  {
    *p++ = '0';
    return p;
  }
  // Restores the implicit leading bit, so the value is exactly m * 2^e2; 150 is the exponent bias
  // 127 plus the 23 fraction bits.
  m |= 0x800000;
  const int e2 = int(biased) - 150;
  // floor(log10(v)) is this or one more (v is in [2^(e2+23), 2^(e2+24))).
  int x = ((e2 + 23) * 78913) >> 18;
  Scaled s;
  for (;;)
  {
    // Scaling by 10^(5 - x) leaves six integer digits when x is right. For 10.0 the first guess is
    // x = 0, which gives 1000000 and is too long; x = 1 then gives 100000.
    if (!scale_float(m, e2, 5 - x, s)) // to_chars writes its own sign
      return std::to_chars(p - (bits >> 31), e, double(f), std::chars_format::general, 6).ptr;
    if (!s.tooLong && s.n == 0)
      x--;
    else if (s.tooLong)
      x++;
    else
      break;
  }
  uint64_t n = s.n;
  // Rounding can carry into a seventh digit: 999999.5 rounds to 1000000, which becomes 100000 with
  // x = 6 and prints as 1e+06.
  if (n == 1000000)
    n = 100000, x++;
  char d[6];
  for (int i = 5; i >= 0; i--)
    d[i] = char('0' + n % 10), n /= 10;
  int digits = 6;
  while (digits > 1 && d[digits - 1] == '0')
    digits--;
  // x is taken after the carry, as the choice of form depends on the rounded value. 1234567 has x
  // = 6 and prints as 1.23457e+06, while 0.0001 has x = -4 and stays fixed.
  if (x < -4 || x >= 6)
  {
    *p++ = d[0];
    if (digits > 1)
    {
      *p++ = '.';
      memcpy(p, d + 1, size_t(digits - 1));
      p += digits - 1;
    }
    *p++ = 'e';
    *p++ = x < 0 ? '-' : '+';
    const int ax = x < 0 ? -x : x;
    *p++ = char('0' + ax / 10);
    *p++ = char('0' + ax % 10);
    return p;
  }
  if (x >= 0)
  {
    // Copies x + 1 digits even if digits is smaller, because d still holds the stripped zeros: 100
    // has digits = 1 and x = 2.
    memcpy(p, d, size_t(x + 1));
    p += x + 1;
    if (digits > x + 1)
    {
      *p++ = '.';
      memcpy(p, d + x + 1, size_t(digits - x - 1));
      p += digits - x - 1;
    }
    return p;
  }
  *p++ = '0';
  *p++ = '.';
  // Adds -x - 1 zeros after the point; 0.0015 has x = -3, so two zeros precede 15.
  for (int i = -1; i > x; i--)
    *p++ = '0';
  memcpy(p, d, size_t(digits));
  return p + digits;
}

char *put_reals(char *p, char *e, const float *f, int n)
{
  for (int i = 0; i < n; i++)
  {
    if (i)
      *p++ = ',', *p++ = ' ';
    p = put_g(p, e, f[i]);
  }
  return p;
}

char *put_ints(char *p, char *e, const int32_t *v, int n)
{
  for (int i = 0; i < n; i++)
  {
    if (i)
      *p++ = ',', *p++ = ' ';
    p = std::to_chars(p, e, v[i]).ptr;
  }
  return p;
}

// Writes twelve consecutive floats as four groups of three; an identity matrix gives [[1, 0, 0]
// [0, 1, 0] [0, 0, 1] [0, 0, 0]].
char *put_tm(char *p, char *e, const float *f)
{
  *p++ = '[';
  for (int c = 0; c < 4; c++)
  {
    if (c)
      *p++ = ' ';
    *p++ = '[';
    p = put_reals(p, e, f + c * 3, 3);
    *p++ = ']';
  }
  *p++ = ']';
  return p;
}

// Strings have no length bound and go through put_quoted(); the other types are formatted straight
// into the output buffer within VALUE_BUFFER_SIZE.
void put_value(TextOut &out, int type, const void *v)
{
  if (type == DataBlock::TYPE_STRING)
  {
    put_quoted(out, static_cast<const char *>(v));
    return;
  }
  char *const b = out.room(VALUE_BUFFER_SIZE);
  char *const e = b + VALUE_BUFFER_SIZE;
  char *p = b;
  const float *f = static_cast<const float *>(v);
  const int32_t *i = static_cast<const int32_t *>(v);
  switch (type)
  {
  case DataBlock::TYPE_INT: p = std::to_chars(p, e, i[0]).ptr; break;
  case DataBlock::TYPE_REAL: p = put_reals(p, e, f, 1); break;
  case DataBlock::TYPE_POINT2: p = put_reals(p, e, f, 2); break;
  case DataBlock::TYPE_POINT3: p = put_reals(p, e, f, 3); break;
  case DataBlock::TYPE_POINT4: p = put_reals(p, e, f, 4); break;
  case DataBlock::TYPE_IPOINT2: p = put_ints(p, e, i, 2); break;
  case DataBlock::TYPE_IPOINT3: p = put_ints(p, e, i, 3); break;
  case DataBlock::TYPE_IPOINT4: p = put_ints(p, e, i, 4); break;
  case DataBlock::TYPE_BOOL:
    // Only the lowest bit decides.
    if (*static_cast<const uint8_t *>(v) & 1)
      memcpy(p, "yes", 3), p += 3;
    else
      memcpy(p, "no", 2), p += 2;
    break;
  case DataBlock::TYPE_E3DCOLOR:
  {
    const uint32_t c = *static_cast<const uint32_t *>(v);
    // Alpha sits in the top byte but is written last: 0x80FF4020 prints as 255, 64, 32, 128.
    const int32_t rgba[4] = {int32_t((c >> 16) & 0xFF), int32_t((c >> 8) & 0xFF), int32_t(c & 0xFF), int32_t(c >> 24)};
    p = put_ints(p, e, rgba, 4);
    break;
  }
  case DataBlock::TYPE_TM: p = put_tm(p, e, f); break;
  case DataBlock::TYPE_INT64:
  {
    int64_t x;
    memcpy(&x, v, 8);
    p = std::to_chars(p, e, x).ptr;
    break;
  }
  default: break;
  }
  out.commit(p);
}

// ":<short type name>=" between a param's name and its value.
struct TypeTag
{
  char text[8];
  size_t len;
};
// The tags are built once, on the first call. The extra slot at TYPE_COUNT serves every type
// outside the valid range.
const TypeTag &type_tag(int type)
{
  static const auto tags = []
  {
    std::array<TypeTag, DataBlock::TYPE_COUNT + 1> t{};
    for (int i = 0; i <= DataBlock::TYPE_COUNT; i++)
    {
      // snprintf returns the untruncated length, so a short type name may have at most five
      // characters; a longer one would make len exceed the stored text.
      const int n = snprintf(t[size_t(i)].text, sizeof(t[size_t(i)].text), ":%s=", DataBlock::typeShortName(i));
      t[size_t(i)].len = size_t(n);
    }
    return t;
  }();
  return tags[size_t(type >= 0 && type < DataBlock::TYPE_COUNT ? type : DataBlock::TYPE_COUNT)];
}

// Walks a block tree and writes it through one TextOut. A negative level selects the compact form;
// limited adds the line budget and the depth cut.
class Writer
{
public:
  Writer(IGenSave &cwr, bool limited, int64_t budget) : out(cwr), limited(limited), budget(budget) {}

  void run(const DataBlock &root, int level, int depth);
  void flush() { out.flush(); }
  TextOut out;

private:
  // One open block of the walk: next is the index of the child to visit, and the two flags decide
  // whether a blank line separates the params from the first child.
  struct Frame
  {
    const DataBlock *b;
    int level;
    int depth;
    uint32_t next;
    bool paramsWritten;
    bool subWritten;
  };

  bool pretty(int level) const { return level >= 0; }
  // Ends a line and, in limited mode, charges it to the budget. The throw comes after the newline,
  // so the last permitted line is complete.
  void eol(int level)
  {
    if (limited || !pretty(level))
      out.put('\n');
    else
      out.put("\r\n", 2);
    if (limited && --budget <= 0)
      throw BudgetExhausted();
  }
  // Two spaces per level, in chunks of 64; a negative level writes nothing.
  void indent(int level)
  {
    static const char spaces[] = "                                                                ";
    constexpr int RUN = int(sizeof(spaces) - 1);
    for (int n = level * 2; n > 0; n -= RUN)
      out.put(spaces, size_t(n < RUN ? n : RUN));
  }
  bool writeParams(const DataBlock &b, int level);
  void writeCommentBlock(const DataBlock &b, int kind, int level);

  bool limited;
  int64_t budget;
  // Read once per writer, so a change of the global flag during a dump cannot mix the two
  // behaviours.
  bool comments = DataBlock::parseCommentsAsParams.load(std::memory_order_relaxed);
};

// Returns whether anything was written, not whether params exist: a block holding only hidden
// comments returns false and gets no blank line before its children.
bool Writer::writeParams(const DataBlock &b, int level)
{
  const DataBlock::Param *params = b.getParamsPtr();
  const uint32_t n = b.paramCount();
  bool written = false;
  bool sameLine = false;
  for (uint32_t i = 0; i < n; i++)
  {
    const DataBlock::Param &p = params[i];
    const int type = int(p.type());
    const char *name = b.nameOfId(int(p.nameId()));
    const int kind = type == DataBlock::TYPE_STRING ? comment_kind(name) : 0;
    if (kind && !comments)
      continue;
    if (!sameLine)
      indent(level);
    sameLine = false;
    written = true;
    const void *value = b.paramValuePtr(p);
    if (kind)
    {
      const char *text = static_cast<const char *>(value);
      if (is_block_comment_kind(kind))
        out.put("/*", 2), out.put(text ? text : ""), out.put("*/", 2);
      else
        out.put("//", 2), out.put(text ? text : "");
      eol(level);
      continue;
    }
    if (type == DataBlock::TYPE_STRING && name && strcmp(name, "@include") == 0)
    {
      out.put("include ", 8);
      put_quoted(out, static_cast<const char *>(value));
    }
    else
    {
      put_name(out, name);
      const TypeTag &tag = type_tag(type);
      out.put(tag.text, tag.len);
      put_value(out, type, value);
    }
    // In compact form a lone param shares the line with its braces, as in name{a:i=5;}. run()
    // tests the same condition before ending the line after the opening brace, so the two must
    // change together.
    if (!pretty(level) && n == 1 && b.blockCount() == 0)
    {
      out.put(';');
      continue;
    }
    // Looks one param ahead: if a trailing comment follows, the line stays open and the next pass
    // skips the indent, giving a:i=1 //note.
    if (comments && i + 1 < n && params[i + 1].type() == DataBlock::TYPE_STRING &&
        is_trailing_kind(comment_kind(b.nameOfId(int(params[i + 1].nameId())))))
    {
      out.put(' ');
      sameLine = true;
      continue;
    }
    eol(level);
  }
  return written;
}

void Writer::writeCommentBlock(const DataBlock &b, int kind, int level)
{
  // The comment text is the block's first param; a block without params gives an empty comment.
  const char *text = b.paramCount() ? b.getStr(0u) : "";
  indent(level);
  if (is_block_comment_kind(kind))
    out.put("/*", 2), out.put(text ? text : ""), out.put("*/", 2);
  else
    out.put("//", 2), out.put(text ? text : "");
  eol(level);
}

void Writer::run(const DataBlock &root, int level, int depth)
{
  std::vector<Frame> stack;
  stack.push_back({&root, level, depth, 0, false, false});
  stack.back().paramsWritten = writeParams(root, level);
  while (!stack.empty())
  {
    // Frames are reached by index and b and lv are copied, because push_back may move the stack's
    // storage.
    const size_t top = stack.size() - 1;
    const DataBlock *b = stack[top].b;
    const int lv = stack[top].level;
    if (stack[top].next >= b->blockCount())
    {
      stack.pop_back();
      // The root has no braces of its own, so popping it ends the walk without a closing line.
      if (stack.empty())
        break;
      const Frame &parent = stack.back();
      indent(parent.level);
      out.put('}');
      eol(parent.level);
      // Pretty output puts a blank line between sibling blocks but none after the last one.
      if (pretty(parent.level) && parent.next < parent.b->blockCount())
        eol(parent.level);
      continue;
    }
    const uint32_t i = stack[top].next++;
    const bool last = i + 1 == b->blockCount();
    const DataBlock *child = b->getBlock(i);
    const char *name = child->getBlockName();
    const int kind = comment_kind(name);
    if (kind)
    {
      if (!comments)
        continue;
      // At level 0 a leading comment block follows the params without a blank line.
      if (!stack[top].subWritten && pretty(lv) && stack[top].paramsWritten && lv >= 1)
        eol(lv);
      stack[top].subWritten = true;
      writeCommentBlock(*child, kind, lv);
      continue;
    }
    if (!stack[top].subWritten && pretty(lv) && stack[top].paramsWritten)
      eol(lv);
    stack[top].subWritten = true;
    indent(lv);
    put_name(out, name);
    if (!child->paramCount() && !child->blockCount())
    {
      out.put("{}", 2);
      eol(lv);
      if (pretty(lv) && !last)
        eol(lv);
      continue;
    }
    // At depth 1 a child that is not empty is shown by name only. With a max_depth of 2 the root's
    // children are opened and their own children are cut.
    if (limited && stack[top].depth == 1)
    {
      out.put("{ ... }", 7);
      eol(lv);
      if (pretty(lv) && !last)
        eol(lv);
      continue;
    }
    out.put('{');
    if (pretty(lv) || !(child->paramCount() == 1 && child->blockCount() == 0))
      eol(lv);
    const int childLevel = lv >= 0 ? lv + 1 : lv;
    // Counts down to the cut at 1. Zero and negative depths stay as they are, so they never reach
    // it and mean no limit.
    const int childDepth = stack[top].depth > 0 ? stack[top].depth - 1 : stack[top].depth;
    stack.push_back({child, childLevel, childDepth, 0, false, false});
    stack.back().paramsWritten = writeParams(*child, childLevel);
  }
}
} // namespace

// n counts spaces, not levels; 20 is written as 8, 8 and 4.
void write_indent(IGenSave &cwr, int n)
{
  static const char spaces[] = "        ";
  for (; n > 0; n -= 8)
    cwr.write(spaces, n < 8 ? n : 8);
}

void write_quoted_string(IGenSave &cwr, const char *s)
{
  TextOut out(cwr);
  put_quoted(out, s);
  // Flushed before returning, so the caller may go on writing to cwr directly and the order holds.
  out.flush();
}

void write_raw_string(IGenSave &cwr, const char *s)
{
  if (s && *s)
    cwr.write(s, int(strlen(s)));
}

// Lets SaveException pass to the caller; the print and save functions turn it into false.
bool DataBlock::writeText(IGenSave &cwr, int level) const
{
  Writer w(cwr, false, 0);
  w.run(*this, level, -1);
  w.flush();
  return true;
}

bool DataBlock::printToTextStream(IGenSave &cwr) const
{
  try
  {
    return writeText(cwr, 0);
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}

bool DataBlock::printToTextStreamCompact(IGenSave &cwr) const
{
  try
  {
    return writeText(cwr, -1);
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}

namespace
{
bool save_text_file(const DataBlock &b, const char *file_name, int level)
{
  FileHandle fh = file_open(file_name, VF_WRITE | VF_CREATE);
  if (!fh)
    return false;
  bool ok = false;
  {
    // The inner scope destroys the stream before file_close() takes away its handle.
    LFileGeneralSaveCB cwr(fh);
    try
    {
      ok = b.writeText(cwr, level);
      // Kept inside the try, so a SaveException raised while flushing also makes the save fail.
      cwr.flush();
    }
    catch (const IGenSave::SaveException &)
    {
      ok = false;
    }
  }
  file_close(fh);
  return ok;
}
} // namespace

bool DataBlock::saveToTextFile(const char *file_name) const { return save_text_file(*this, file_name, 0); }
bool DataBlock::saveToTextFileCompact(const char *file_name) const { return save_text_file(*this, file_name, -1); }

bool DataBlock::printLimited(IGenSave &cwr, uint32_t max_lines, int max_depth, int level) const
{
  const int64_t budget = max_lines > 0x7FFFFFFFu ? 0x7FFFFFFF : int64_t(max_lines);
  // Declared outside the try so that the lines still in its buffer survive the throw and come out
  // ahead of the "..." mark.
  Writer w(cwr, true, budget);
  try
  {
    // eol() checks the budget only after writing a line, so a limit of zero has to be caught here;
    // the output is then just the "..." line.
    if (budget <= 0)
      throw BudgetExhausted();
    w.run(*this, level, max_depth);
    w.flush();
    return true;
  }
  catch (const BudgetExhausted &)
  {
    // Handlers of the same try do not cover each other, so a write failure here needs its own try
    // to keep the exception from escaping.
    try
    {
      w.out.put("...\n", 4);
      w.flush();
    }
    catch (const IGenSave::SaveException &)
    {
    }
    return false;
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}
