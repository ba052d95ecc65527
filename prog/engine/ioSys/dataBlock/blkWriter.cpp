// BLK text output: pretty (CR LF, indented) and compact (LF) forms, and the bounded dump.
// The tree is walked with an explicit stack, so code-built chains of any depth are written.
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
constexpr int VALUE_BUFFER_SIZE = 256;
constexpr char COMMENT_MARK = 0x0C;

bool is_name_char(unsigned char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
         c == '~';
}

// The kind byte of a comment name ("@", 0x0C, kind), or 0 for any other name.
int comment_kind(const char *name)
{
  if (!name || name[0] != '@' || name[1] != COMMENT_MARK)
    return 0;
  const int k = (unsigned char)name[2];
  return (k == 1 || k == 2 || k == 0x11 || k == 0x12) && name[3] == 0 ? k : 0;
}

bool is_trailing_kind(int k) { return k == 0x11 || k == 0x12; }
bool is_block_comment_kind(int k) { return k == 2 || k == 0x12; }

struct BudgetExhausted
{
};

// Small buffered front of the target stream: a text of many short pieces would otherwise
// cost one stream call per piece.
class TextOut
{
public:
  explicit TextOut(IGenSave &s) : cwr(s) {}
  void put(const char *s, size_t n)
  {
    if (n > sizeof(buf) - used)
    {
      flush();
      if (n > sizeof(buf))
      {
        cwr.write(s, int(n));
        return;
      }
    }
    memcpy(buf + used, s, n);
    used += n;
  }
  void put(const char *s) { put(s, strlen(s)); }
  void put(char c) { put(&c, 1); }
  void flush()
  {
    if (used)
      cwr.write(buf, int(used));
    used = 0;
  }

private:
  IGenSave &cwr;
  char buf[8192];
  size_t used = 0;
};

void put_quoted(TextOut &out, const char *s)
{
  if (!s)
    s = "";
  const bool multiline = strpbrk(s, "\r\n") != nullptr;
  const char q = strchr(s, '"') && !strchr(s, '\'') ? '\'' : '"';
  if (multiline)
  {
    out.put(q), out.put(q), out.put(q), out.put('\n');
  }
  else
    out.put(q);
  for (const char *p = s; *p; p++)
  {
    const char *run = p;
    while (*p && *p != '~' && *p != '\t' && *p != '\r' && *p != q)
      p++;
    if (p > run)
      out.put(run, size_t(p - run));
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
  if (multiline)
  {
    out.put('\n'), out.put(q), out.put(q), out.put(q);
  }
  else
    out.put(q);
}

void put_name(TextOut &out, const char *name)
{
  if (!name)
  {
    put_quoted(out, "@null");
    return;
  }
  bool bare = *name != 0;
  for (const char *p = name; *p && bare; p++)
    bare = is_name_char((unsigned char)*p);
  if (bare)
    out.put(name);
  else
    put_quoted(out, name);
}

// "%g" of a float widened to double, as printf writes it (to_chars is specified to match).
char *put_g(char *p, char *e, float f)
{
  return std::to_chars(p, e, double(f), std::chars_format::general, 6).ptr;
}

void put_reals(TextOut &out, const float *f, int n)
{
  char b[VALUE_BUFFER_SIZE];
  char *p = b, *e = b + sizeof(b);
  for (int i = 0; i < n; i++)
  {
    if (i)
      *p++ = ',', *p++ = ' ';
    p = put_g(p, e, f[i]);
  }
  out.put(b, size_t(p - b));
}

void put_value(TextOut &out, int type, const void *v)
{
  char b[VALUE_BUFFER_SIZE];
  b[0] = 0;
  const float *f = static_cast<const float *>(v);
  const int32_t *i = static_cast<const int32_t *>(v);
  switch (type)
  {
    case DataBlock::TYPE_STRING: put_quoted(out, static_cast<const char *>(v)); return;
    case DataBlock::TYPE_INT: snprintf(b, sizeof(b), "%d", i[0]); break;
    case DataBlock::TYPE_REAL: put_reals(out, f, 1); return;
    case DataBlock::TYPE_POINT2: put_reals(out, f, 2); return;
    case DataBlock::TYPE_POINT3: put_reals(out, f, 3); return;
    case DataBlock::TYPE_POINT4: put_reals(out, f, 4); return;
    case DataBlock::TYPE_IPOINT2: snprintf(b, sizeof(b), "%d, %d", i[0], i[1]); break;
    case DataBlock::TYPE_IPOINT3: snprintf(b, sizeof(b), "%d, %d, %d", i[0], i[1], i[2]); break;
    case DataBlock::TYPE_IPOINT4: snprintf(b, sizeof(b), "%d, %d, %d, %d", i[0], i[1], i[2], i[3]); break;
    case DataBlock::TYPE_BOOL: snprintf(b, sizeof(b), "%s", (*static_cast<const uint8_t *>(v) & 1) ? "yes" : "no"); break;
    case DataBlock::TYPE_E3DCOLOR:
    {
      const uint32_t c = *static_cast<const uint32_t *>(v);
      snprintf(b, sizeof(b), "%d, %d, %d, %d", int((c >> 16) & 0xFF), int((c >> 8) & 0xFF), int(c & 0xFF), int(c >> 24));
      break;
    }
    case DataBlock::TYPE_TM:
      snprintf(b, sizeof(b), "[[%g, %g, %g] [%g, %g, %g] [%g, %g, %g] [%g, %g, %g]]", double(f[0]), double(f[1]), double(f[2]),
               double(f[3]), double(f[4]), double(f[5]), double(f[6]), double(f[7]), double(f[8]), double(f[9]), double(f[10]),
               double(f[11]));
      break;
    case DataBlock::TYPE_INT64:
    {
      long long x;
      memcpy(&x, v, 8);
      snprintf(b, sizeof(b), "%lld", x);
      break;
    }
    default: break;
  }
  out.put(b);
}

class Writer
{
public:
  Writer(IGenSave &cwr, bool limited, int64_t budget) : out(cwr), limited(limited), budget(budget) {}

  void run(const DataBlock &root, int level, int depth);
  void flush() { out.flush(); }
  TextOut out;

private:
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
  void eol(int level)
  {
    if (limited || !pretty(level))
      out.put('\n');
    else
      out.put("\r\n", 2);
    if (limited && --budget <= 0)
      throw BudgetExhausted();
  }
  void indent(int level)
  {
    if (level >= 1)
    {
      static const char spaces[] = "        ";
      for (int n = level * 2; n > 0; n -= 8)
        out.put(spaces, size_t(n < 8 ? n : 8));
    }
  }
  bool writeParams(const DataBlock &b, int level);
  void writeCommentBlock(const DataBlock &b, int kind, int level);

  bool limited;
  int64_t budget;
  bool comments = DataBlock::parseCommentsAsParams.load(std::memory_order_relaxed);
};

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
      out.put(':');
      out.put(DataBlock::typeShortName(type));
      out.put('=');
      put_value(out, type, value);
    }
    if (!pretty(level) && n == 1 && b.blockCount() == 0)
    {
      out.put(';');
      continue;
    }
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
    const size_t top = stack.size() - 1;
    const DataBlock *b = stack[top].b;
    const int lv = stack[top].level;
    if (stack[top].next >= b->blockCount())
    {
      stack.pop_back();
      if (stack.empty())
        break;
      const Frame &parent = stack.back();
      indent(parent.level);
      out.put('}');
      eol(parent.level);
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
    const int childDepth = stack[top].depth > 0 ? stack[top].depth - 1 : stack[top].depth;
    stack.push_back({child, childLevel, childDepth, 0, false, false});
    stack.back().paramsWritten = writeParams(*child, childLevel);
  }
}
} // namespace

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
  out.flush();
}

void write_raw_string(IGenSave &cwr, const char *s)
{
  if (s && *s)
    cwr.write(s, int(strlen(s)));
}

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
    LFileGeneralSaveCB cwr(fh);
    try
    {
      ok = b.writeText(cwr, level);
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
  Writer w(cwr, true, budget);
  try
  {
    if (budget <= 0)
      throw BudgetExhausted();
    w.run(*this, level, max_depth);
    w.flush();
    return true;
  }
  catch (const BudgetExhausted &)
  {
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
