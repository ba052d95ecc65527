/*
 * Turns assembler text into function prototypes by way of a tree of Func records. assemble_proto
 * reads the lines into that tree, with a stack of open functions telling which one a line belongs
 * to, and keeps label operands as fixups. Once the text is read, resolve patches the fixups, since
 * a label may stand after its use. build then creates the prototypes, nested ones inside their
 * parents. Errors in the text or its labels end the work before a prototype is created, so the
 * output is assigned only on success.
 */
#include "script/vm/testasm/vmAssembler.h"

#include <stdlib.h>

#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace
{
// A literal as parsed, before any VM value exists for it. Booleans share i with integers, so kind
// must be looked at first.
struct Literal
{
  enum Kind
  {
    NUL,
    INT,
    FLT,
    STR,
    BOOL
  } kind = NUL;
  int64_t i = 0;
  float f = 0;
  std::string s;
  bool operator==(const Literal &o) const
  {
    // Comparing kind keeps 1 and true apart, though both hold i = 1.
    return kind == o.kind && i == o.i && (kind != FLT || f == o.f) && s == o.s;
  }
};

// A label operand waiting for its label's position. The instruction is named by index because the
// code vector moves as it grows.
struct Fixup
{
  size_t index; // instruction word
  char field;   // 't', 'b', 'c', 'w', 'd' (b*256+c)
  std::string label;
  int mode; // 0 relative to next, 1 to:, 2 back:
  int line;
};

// One function while it is being read. Nested functions are owned through pointers, so the raw
// pointers on the open stack stay valid when a nested vector grows.
struct Func
{
  std::string name = "main";
  std::string source = "asm";
  // Counts "this", so 1 means no parameters of its own.
  uint32_t params = 1;
  uint32_t stack = 16;
  bool vararg = false;
  bool generator = false;
  std::vector<SDInstruction> code;
  std::vector<Literal> literals;
  std::vector<std::unique_ptr<Func>> nested;
  struct Outer
  {
    uint32_t kind;
    int64_t source;
    std::string name;
  };
  std::vector<Outer> outers;
  struct Local
  {
    std::string name;
    uint32_t reg, first, last;
  };
  std::vector<Local> locals;
  std::vector<int32_t> defaults;
  uint32_t memos = 0;
  struct Line
  {
    int32_t index;
    uint32_t line;
    bool stmt;
  };
  std::vector<Line> lines;
  // Set by .line until the next instruction takes the pending entry.
  bool pendingLine = false;
  Func::Line pending{};
  std::map<std::string, size_t> labels;
  std::vector<Fixup> fixups;
};

// Succeeds only when the whole text is one literal; trailing characters make it fail.
bool parse_literal(const std::string &text, Literal &out)
{
  if (text == "null")
    out.kind = Literal::NUL;
  else if (text == "true" || text == "false")
  {
    out.kind = Literal::BOOL;
    out.i = text == "true";
  }
  else if (!text.empty() && text[0] == '"')
  {
    out.kind = Literal::STR;
    for (size_t i = 1; i < text.size(); i++)
    {
      char ch = text[i];
      // The closing quote must be the last character, so "a"b is refused.
      if (ch == '"')
        return i + 1 == text.size();
      if (ch == '\\' && i + 1 < text.size())
      {
        char e = text[++i];
        if (e == 'n')
          ch = '\n';
        else if (e == '0')
          ch = '\0';
        else if (e == 'x' && i + 2 < text.size())
        {
          ch = char(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        }
        else
          ch = e;
      }
      out.s.push_back(ch);
    }
    // The text ran out before a closing quote.
    return false;
  }
  else
  {
    char *end = nullptr;
    // The letter n catches nan and inf. The 0x test keeps hex numbers such as 0x1e integers
    // despite their e.
    bool isFloat = text.find_first_of(".eEn") != std::string::npos && text.find("0x") == std::string::npos;
    if (isFloat)
    {
      out.kind = Literal::FLT;
      out.f = strtof(text.c_str(), &end);
    }
    else
    {
      out.kind = Literal::INT;
      // Parsed unsigned so that hex values with the top bit set fit: 0xFFFFFFFFFFFFFFFF becomes
      // -1. Negative numbers are parsed again as signed below.
      out.i = int64_t(strtoull(text.c_str(), &end, 0));
      if (!text.empty() && text[0] == '-')
        out.i = strtoll(text.c_str(), &end, 0);
    }
    // For 5x, end stops at the x and the literal is refused. Empty text needs its own test because
    // end then points at the terminator.
    return end && *end == 0 && !text.empty();
  }
  return true;
}

// Reuses the first equal literal, so repeated K: operands share one index; otherwise the literal
// goes to the end and earlier indices stay valid.
int32_t literal_index(Func &f, const Literal &l)
{
  for (size_t i = 0; i < f.literals.size(); i++)
    if (f.literals[i] == l)
      return int32_t(i);
  f.literals.push_back(l);
  return int32_t(f.literals.size() - 1);
}

// Splits a line into words, keeping quoted text together.
std::vector<std::string> split_words(const std::string &line)
{
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++)
  {
    char ch = line[i];
    if (quoted)
    {
      cur.push_back(ch);
      // Copies the escaped character along with its backslash, so \" doesn't end the quoted text.
      // Decoding is left to parse_literal.
      if (ch == '\\' && i + 1 < line.size())
        cur.push_back(line[++i]);
      else if (ch == '"')
        quoted = false;
      continue;
    }
    // Reached only outside quotes, so a semicolon inside a string is kept as text.
    if (ch == ';')
      break;
    if (ch == '"')
      quoted = true;
    if (ch == ' ' || ch == '\t')
    {
      if (!cur.empty())
        words.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(ch);
  }
  if (!cur.empty())
    words.push_back(cur);
  return words;
}

int opcode_by_name(const std::string &name)
{
  for (int op = 0; op < _OP_COUNT; op++)
    if (name == opcode_name(uint8_t(op)))
      return op;
  return -1;
}

// Values are cut to the width of the field: -1 in a byte field is stored as 255.
void set_field(SDInstruction &ins, char field, int64_t v)
{
  switch (field)
  {
  case 't':
    ins.target = uint8_t(v);
    break;
  case 'b':
    ins.byte2 = uint8_t(v);
    break;
  case 'c':
    ins.byte3 = uint8_t(v);
    break;
  case 'w':
    ins.wide = int32_t(v);
    break;
  case 'd':
    // The high byte goes to byte2 and the low byte to byte3: 0x1234 is stored as 0x12 and 0x34.
    ins.byte2 = uint8_t(uint64_t(v) >> 8);
    ins.byte3 = uint8_t(v);
    break;
  default:
    break;
  }
}

tagSDObject literal_value(VmSharedState *ss, const Literal &l)
{
  switch (l.kind)
  {
  case Literal::INT:
    return make_integer(l.i);
  case Literal::FLT:
    return make_float(l.f);
  case Literal::STR:
    // The length is passed along so that a string with an embedded \0 isn't cut short.
    return make_string(ss, l.s.data(), int64_t(l.s.size()));
  case Literal::BOOL:
    return make_bool(l.i != 0);
  default:
    return make_null();
  }
}

// Expects resolved fixups, since the code words are copied as they are. The result comes back
// without a reference of build's own, so the caller must store it in a counted holder at once.
SDFunctionProto *build(VmSharedState *ss, Func &f)
{
  SDFunctionProto::Counts c;
  // These counts must match the loops below, which write one entry for each element counted here.
  c.instructions = uint32_t(f.code.size());
  c.literals = uint32_t(f.literals.size());
  c.parameters = f.params;
  c.functions = uint32_t(f.nested.size());
  c.outerVars = uint32_t(f.outers.size());
  c.lineInfos = uint32_t(f.lines.size());
  // The line entries below are written in the wide form, so this has to stay false.
  c.compactLines = false;
  c.localVars = uint32_t(f.locals.size());
  c.defaultParams = uint32_t(f.defaults.size());
  c.staticMemos = f.memos;
  SDFunctionProto *p = SDFunctionProto::create(ss, uint32_t(ss->languageFeatures), c);
  // Holds a reference while the strings and nested prototypes are created.
  ValueRef hold(make_object(SDTYPE_FUNCPROTO, p));
  if (!f.code.empty())
    memcpy(p->instructions, f.code.data(), f.code.size() * sizeof(SDInstruction));
  for (size_t i = 0; i < f.literals.size(); i++)
    assign_value(p->literals[i], literal_value(ss, f.literals[i]));
  for (uint32_t i = 0; i < f.params; i++)
  {
    // Appended rather than "p" + ...: gcc 12 at -O3 misreads that inlined insert as an overlapping copy.
    std::string n = i == 0 ? std::string("this") : std::string("p").append(std::to_string(i));
    assign_value(p->parameters[i], make_string(ss, n.c_str()));
    p->paramTypeMasks[i] = -1;
  }
  for (size_t i = 0; i < f.nested.size(); i++)
  {
    // Nested prototypes keep the order of their .func lines, so the first one inside a function
    // has index 0.
    SDFunctionProto *n = build(ss, *f.nested[i]);
    assign_value(p->functions[i], make_object(SDTYPE_FUNCPROTO, n));
  }
  for (size_t i = 0; i < f.outers.size(); i++)
  {
    p->outerVarInfos[i].kind = f.outers[i].kind;
    assign_value(p->outerVarInfos[i].source, make_integer(f.outers[i].source));
    assign_value(p->outerVarInfos[i].name, make_string(ss, f.outers[i].name.c_str()));
  }
  for (size_t i = 0; i < f.locals.size(); i++)
  {
    LocalVarInfo &l = p->localVarInfos[i];
    assign_value(l.name, make_string(ss, f.locals[i].name.c_str()));
    l.reg = f.locals[i].reg;
    l.firstInstruction = f.locals[i].first;
    l.lastInstruction = f.locals[i].last;
  }
  for (size_t i = 0; i < f.defaults.size(); i++)
    p->defaultParams[i] = f.defaults[i];
  if (!f.lines.empty())
  {
    uint32_t base = f.lines[0].line;
    for (const Func::Line &l : f.lines)
      base = l.line < base ? l.line : base;
    memcpy(p->lineInfo, &base, 4);
    for (size_t i = 0; i < f.lines.size(); i++)
    {
      uint8_t *e = p->lineInfo + linetable::HEADER_BYTES + i * linetable::WIDE_ENTRY_BYTES;
      uint32_t second = (f.lines[i].line - base) | (f.lines[i].stmt ? 0x80000000u : 0);
      memcpy(e, &f.lines[i].index, 4);
      memcpy(e + 4, &second, 4);
    }
  }
  p->stackSize = f.stack;
  p->varParams = f.vararg ? 1 : 0;
  p->isGenerator = f.generator ? 1 : 0;
  p->name.assign(make_string(ss, f.name.c_str()));
  p->sourceName.assign(make_string(ss, f.source.c_str()));
  // Resetting hold could drop the last reference and free the prototype. The extra count carries
  // it past the reset and is then taken off by hand, which frees nothing.
  p->refCount++;
  hold.reset();
  p->refCount--;
  return p;
}

// Labels are looked up in the function's own map, so a jump can't name a label of an enclosing or
// nested function.
bool resolve(Func &f, std::string &error)
{
  for (const Fixup &x : f.fixups)
  {
    auto it = f.labels.find(x.label);
    if (it == f.labels.end())
    {
      error = "line " + std::to_string(x.line) + ": unknown label " + x.label;
      return false;
    }
    SDInstruction &ins = f.code[x.index];
    // An opcode with a hint takes two words, so the next instruction is then two further on.
    size_t next = x.index + 1 + (opcode_has_hint(ins.op) ? 1 : 0);
    // For an instruction at 3 without a hint and a label at 7, mode 0 gives 7 - 4 = 3 and mode 1
    // gives 4. For a label at 1, mode 2 gives 3 + 1 - 1 = 3.
    int64_t v = x.mode == 0 ? int64_t(it->second) - int64_t(next)
                : x.mode == 1 ? int64_t(it->second) - int64_t(x.index)
                              : int64_t(x.index) + 1 - int64_t(it->second);
    set_field(ins, x.field, v);
  }
  for (auto &n : f.nested)
    if (!resolve(*n, error))
      return false;
  return true;
}
} // namespace

bool assemble_proto(VmSharedState *ss, const std::string &text, ValueRef &outProto, std::string &error)
{
  std::unique_ptr<Func> top;
  std::vector<Func *> open;
  std::istringstream in(text);
  std::string rawLine;
  int lineNo = 0;
  auto fail = [&](const std::string &why)
  {
    error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (std::getline(in, rawLine))
  {
    lineNo++;
    std::vector<std::string> w = split_words(rawLine);
    if (w.empty())
      continue;
    if (w[0] == ".func")
    {
      auto f = std::make_unique<Func>();
      if (w.size() > 1)
        f->name = w[1];
      for (size_t i = 2; i < w.size(); i++)
      {
        const std::string &a = w[i];
        if (a.rfind("params=", 0) == 0)
          f->params = uint32_t(atoi(a.c_str() + 7));
        else if (a.rfind("stack=", 0) == 0)
          f->stack = uint32_t(atoi(a.c_str() + 6));
        else if (a.rfind("source=", 0) == 0)
          f->source = a.substr(7);
        else if (a == "vararg")
          f->vararg = true;
        else if (a == "generator")
          f->generator = true;
        else
          return fail("unknown .func option " + a);
      }
      // Taken before the unique_ptr is moved into top or the parent, which leaves f empty.
      Func *raw = f.get();
      if (open.empty())
      {
        // Only one function may stand outside all others, as the caller gets a single prototype.
        if (top)
          return fail("a second top function");
        top = std::move(f);
      }
      else
        open.back()->nested.push_back(std::move(f));
      open.push_back(raw);
      continue;
    }
    if (open.empty())
      return fail("text outside .func");
    Func &f = *open.back();
    if (w[0] == ".end")
    {
      open.pop_back();
      continue;
    }
    if (w[0] == ".lit" && w.size() == 2)
    {
      Literal l;
      if (!parse_literal(w[1], l))
        return fail("bad literal " + w[1]);
      // Added without looking for an equal one, so explicit .lit lines keep the positions they are
      // written in.
      f.literals.push_back(l);
      continue;
    }
    if (w[0] == ".outer" && w.size() >= 3)
    {
      f.outers.push_back({uint32_t(atoi(w[1].c_str())), atoll(w[2].c_str()), w.size() > 3 ? w[3] : "o"});
      continue;
    }
    if (w[0] == ".local" && w.size() == 5)
    {
      f.locals.push_back({w[1], uint32_t(atoi(w[2].c_str())), uint32_t(atoi(w[3].c_str())), uint32_t(atoi(w[4].c_str()))});
      continue;
    }
    if (w[0] == ".default" && w.size() == 2)
    {
      f.defaults.push_back(atoi(w[1].c_str()));
      continue;
    }
    if (w[0] == ".memos" && w.size() == 2)
    {
      f.memos = uint32_t(atoi(w[1].c_str()));
      continue;
    }
    if (w[0] == ".line" && w.size() >= 2)
    {
      // The entry is filed only when an instruction follows; a second .line before that replaces
      // the first.
      f.pendingLine = true;
      f.pending.line = uint32_t(atoi(w[1].c_str()));
      f.pending.stmt = w.size() > 2 && w[2] == "stmt";
      continue;
    }
    if (w[0].back() == ':' && w.size() == 1)
    {
      // A label names the next word to be added. After the last instruction it equals the code
      // size.
      f.labels[w[0].substr(0, w[0].size() - 1)] = f.code.size();
      continue;
    }
    int op = opcode_by_name(w[0]);
    if (op < 0)
      return fail("unknown opcode " + w[0]);
    if (f.pendingLine)
    {
      // Counts hint words too, so it is an index into the final code array.
      f.pending.index = int32_t(f.code.size());
      f.lines.push_back(f.pending);
      f.pendingLine = false;
    }
    SDInstruction ins{};
    ins.op = uint8_t(op);
    size_t index = f.code.size();
    for (size_t i = 1; i < w.size(); i++)
    {
      const std::string &a = w[i];
      // Splits at the first equals sign, so a value such as K:"a=b" may contain more of them.
      size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0)
        return fail("operand without name: " + a);
      std::string name = a.substr(0, eq);
      std::string v = a.substr(eq + 1);
      char field = name == "bc" ? 'd' : name[0];
      if (name.size() != 1 && name != "bc")
        return fail("unknown operand " + name);
      // The three label forms leave the field at 0 for now; resolve fills it in after the whole
      // text is read.
      if (v.rfind("@", 0) == 0)
        f.fixups.push_back({index, field, v.substr(1), 0, lineNo});
      else if (v.rfind("to:", 0) == 0)
        f.fixups.push_back({index, field, v.substr(3), 1, lineNo});
      else if (v.rfind("back:", 0) == 0)
        f.fixups.push_back({index, field, v.substr(5), 2, lineNo});
      else if (v.rfind("K:", 0) == 0)
      {
        Literal l;
        if (!parse_literal(v.substr(2), l))
          return fail("bad literal " + v);
        set_field(ins, field, literal_index(f, l));
      }
      else if (v.rfind("F:", 0) == 0)
      {
        float fl = strtof(v.c_str() + 2, nullptr);
        int32_t bits;
        // Copies the float's bits unchanged, so 1.5 becomes 0x3FC00000. They take 32 bits, so only
        // w can hold them whole.
        memcpy(&bits, &fl, sizeof(bits));
        set_field(ins, field, bits);
      }
      else if (v.rfind("hi:", 0) == 0)
      {
        size_t comma = v.find(",lo:");
        if (comma == std::string::npos)
          return fail("hi: needs ,lo:");
        int64_t hi = atoll(v.c_str() + 3), lo = atoll(v.c_str() + comma + 4);
        // hi:2,lo:5 gives 131077. lo must lie within 0 to 65535, or its upper bits mix with hi.
        set_field(ins, field, (hi << 16) | lo);
      }
      else
      {
        char *end = nullptr;
        int64_t n = strtoll(v.c_str(), &end, 0);
        if (!end || *end)
          return fail("bad number " + v);
        set_field(ins, field, n);
      }
    }
    f.code.push_back(ins);
    // Reserves the hint word as zeros right away, so that later labels and line entries count it.
    if (opcode_has_hint(ins.op))
      f.code.push_back(SDInstruction{});
  }
  // Catches text without any .func as well as a function left open at the end.
  if (!top || !open.empty())
  {
    error = "unbalanced .func/.end";
    return false;
  }
  if (!resolve(*top, error))
    return false;
  SDFunctionProto *p = build(ss, *top);
  outProto.assign(make_object(SDTYPE_FUNCPROTO, p));
  return true;
}

bool assemble_closure(VmSharedState *ss, const std::string &text, ValueRef &outClosure, std::string &error)
{
  // Keeps the prototype alive while the closure is created over it. On failure outClosure is left
  // as it was.
  ValueRef proto;
  if (!assemble_proto(ss, text, proto, error))
    return false;
  outClosure.assign(make_object(SDTYPE_CLOSURE, SDClosure::create(ss, proto.value.proto)));
  return true;
}
