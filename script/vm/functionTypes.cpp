/*
 * Turns type names into bit masks and back, and parses one-line function declarations into a
 * FunctionTypeDecl that can be printed again. One table of names and masks serves both directions.
 * The declaration parser walks the text with a single index that each step moves forward, and
 * hands every type list to the same routine that callers can use alone. The first error ends the
 * parse with a message and a 1-based position. The printer relies on the parser's rule that
 * required parameters come before optional ones.
 */
#include "script/vm/functionTypes.h"

#include <stdio.h>
#include <string.h>

// The order matters for printing, where rows are tried from the top: "number" (0x6) has to come
// before "int" (0x2) and "float" (0x4), or it would never be printed. "object" is an alias of two
// rows, and the later one, "instance", wins as the suggestion.
const TypeNameRow TYPE_NAME_TABLE[17] = {
    {"bool", {"boolean", nullptr}, 0x8},        {"number", {"num", nullptr}, 0x6},
    {"int", {"integer", nullptr}, 0x2},         {"float", {"double", "real"}, 0x4},
    {"string", {"str", nullptr}, 0x10},         {"table", {"dict", "map"}, 0x20},
    {"array", {"list", "vector"}, 0x40},        {"userdata", {"user", "object"}, 0x80},
    {"function", {"func", "closure"}, 0x300},   {"generator", {"gen", "yield"}, 0x400},
    {"userpointer", {"ptr", "pointer"}, 0x800}, {"thread", {"coroutine", "fiber"}, 0x1000},
    {"instance", {"inst", "object"}, 0x8000},   {"class", {nullptr, nullptr}, 0x4000},
    {"weakref", {"reference", "ref"}, 0x10000}, {"null", {"nil", "none"}, 0x1},
    {"any", {nullptr, nullptr}, TYPE_MASK_ANY},
};

namespace
{
constexpr uint32_t CLOSURE_BITS = 0x300;
constexpr size_t MAX_SIGNATURE_TEXT = 2047;
constexpr int MAX_DEFAULT_NESTING = 38;

// a is n characters without a terminator, b is zero-terminated. The check of y stops at the end of
// a shorter b, and the final check of b[n] rejects a longer one. Only ASCII letters are folded,
// whatever the locale.
bool equals_ignoring_case(const char *a, size_t n, const char *b)
{
  for (size_t i = 0; i < n; i++)
  {
    char x = a[i], y = b[i];
    if (!y)
      return false;
    if (x >= 'A' && x <= 'Z')
      x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = char(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return b[n] == 0;
}

bool is_blank(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_name_start(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c)
{
  return is_name_start(c) || (c >= '0' && c <= '9');
}

// Needs no length, because the terminating zero is not a blank and ends the loop.
size_t skip_blanks(const char *t, size_t i)
{
  while (is_blank(t[i]))
    i++;
  return i;
}
} // namespace

bool lookup_type_name(const char *text, size_t length, uint32_t &mask, const char *&suggestion)
{
  suggestion = nullptr;
  // Every native's declaration is read at start-up, its type names all exact: the
  // suggestion is looked for only once no row matches.
  for (const TypeNameRow &row : TYPE_NAME_TABLE)
    if (strlen(row.name) == length && memcmp(row.name, text, length) == 0)
    {
      mask = row.mask;
      return true;
    }
  // Does not stop at the first hit, so the last matching row gives the suggestion. "INT" suggests
  // "int" and "dict" suggests "table", but neither is accepted as a type, and mask is left as it
  // was.
  for (const TypeNameRow &row : TYPE_NAME_TABLE)
  {
    if (equals_ignoring_case(text, length, row.name))
      suggestion = row.name;
    for (const char *alias : row.aliases)
      if (alias && equals_ignoring_case(text, length, alias))
        suggestion = row.name;
  }
  return false;
}

void type_mask_to_string(char *buf, size_t size, uint32_t mask)
{
  // With size 0 there is no room even for the terminator, and size - 1 below would wrap around.
  if (!size)
    return;
  std::string s = type_mask_to_string(mask);
  // One byte is kept for the terminator: with size 4, "int|null" becomes "int".
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(buf, s.data(), n);
  buf[n] = 0;
}

std::string type_mask_to_string(uint32_t mask)
{
  // Either closure bit alone is widened to both. The "function" row needs the full 0x300 to match,
  // so a mask of 0x100 would otherwise print as nothing.
  if (mask & CLOSURE_BITS)
    mask |= CLOSURE_BITS;
  // Has to be tested before the loop: the rows above "any" would take their bits out of the mask
  // first and leave a long list of names.
  if (mask == TYPE_MASK_ANY)
    return "any";
  std::string out;
  for (const TypeNameRow &row : TYPE_NAME_TABLE)
  {
    if (!mask)
      break;
    // A row is used only when all its bits are still present. For 0x3, "number" is skipped because
    // 0x4 is missing, then "int" and "null" match, giving "int|null". A mask of 0, or a bit that
    // no row has, adds no text.
    if ((row.mask & mask) != row.mask)
      continue;
    if (!out.empty())
      out += '|';
    out += row.name;
    // Removing the printed bits keeps "int" and "float" from appearing again after "number".
    mask &= ~row.mask;
  }
  return out;
}

// Offsets in errors count from start, not from the beginning of text, so a caller has to add its
// own start. On failure mask may already hold the types read before the error, and end is not set.
bool parse_type_list(const char *text, size_t start, uint32_t &mask, size_t &end, size_t &errorOffset, std::string &errorMessage)
{
  size_t i = skip_blanks(text, start);
  bool paren = text[i] == '(';
  if (paren)
    i = skip_blanks(text, i + 1);
  mask = 0;
  for (;;)
  {
    // Also reached after a '|', so "int|" fails here with offset 4.
    if (!is_name_start(text[i]))
    {
      errorOffset = i - start;
      errorMessage = "Expected type name";
      return false;
    }
    size_t nameStart = i;
    while (is_name_char(text[i]))
      i++;
    uint32_t m = 0;
    const char *suggestion = nullptr;
    if (!lookup_type_name(text + nameStart, i - nameStart, m, suggestion))
    {
      char msg[256];
      std::string name(text + nameStart, i - nameStart);
      if (suggestion)
        snprintf(msg, sizeof(msg), "Invalid type name '%s', did you mean '%s'?", name.c_str(), suggestion);
      else
        snprintf(msg, sizeof(msg), "Invalid type name '%s'", name.c_str());
      // i has already moved past the name, so the offset points just behind the unknown word. For
      // "foo" it is 3.
      errorOffset = i - start;
      errorMessage = msg;
      return false;
    }
    mask |= m;
    i = skip_blanks(text, i);
    if (text[i] != '|')
      break;
    i = skip_blanks(text, i + 1);
  }
  if (paren)
  {
    if (text[i] != ')')
    {
      errorOffset = i - start;
      errorMessage = "Expected ')' after type list";
      return false;
    }
    // Blanks are skipped so that the caller finds the next significant character, such as the '.'
    // after an object type, directly at end.
    i = skip_blanks(text, i + 1);
  }
  end = i;
  return true;
}

namespace
{
// The text is not copied, and results go straight into the caller's references. Methods take the
// index by reference and move it past what they read. They return false on failure, after setting
// the position and message, so callers simply pass the false on.
struct TypeStringParser
{
  const char *t;
  FunctionTypeDecl &sig;
  int &errorPos;
  std::string &errorMessage;

  bool fail(size_t at, const char *message)
  {
    errorPos = int(at + 1);
    errorMessage = message;
    return false;
  }

  bool typeList(size_t &i, uint32_t &mask)
  {
    size_t end = 0, offset = 0;
    if (!parse_type_list(t, i, mask, end, offset, errorMessage))
    {
      // Adds the list's own offset to its start, plus 1 for the 1-based position. In "f(x: foo)"
      // the list starts at index 4 and fails at offset 4, so the reported position is 9, the ')'.
      errorPos = int(i + 1 + offset);
      return false;
    }
    i = end;
    return true;
  }

  // A false here only means the word is absent and sets no error. The words are passed with a
  // trailing space, so "pure(" is still read as a function called pure.
  bool prefix(size_t &i, const char *word, bool &flag)
  {
    size_t n = strlen(word);
    if (strncmp(t + i, word, n) != 0)
      return false;
    flag = true;
    i = skip_blanks(t, i + n);
    return true;
  }

  bool name(size_t &i, std::string &out, const char *message)
  {
    if (!is_name_start(t[i]))
      return fail(i, message);
    size_t s = i;
    while (is_name_char(t[i]))
      i++;
    out.assign(t + s, i - s);
    return true;
  }

  // The default value's text, from its first non-blank character up to the character
  // that ends it (',' ')' or ']' outside brackets and strings).
  bool defaultValue(size_t &i, std::string &out)
  {
    i = skip_blanks(t, i);
    size_t s = i;
    // Holds the closing bracket expected at each open level, innermost last.
    char stack[MAX_DEFAULT_NESTING];
    int depth = 0;
    for (;;)
    {
      char c = t[i];
      // A string that runs to the end of the text is reported here too: the quote branch stops on
      // the zero and continues, which brings the loop back to this check.
      if (!c)
        return fail(i, depth ? "Unfinished default value, unmatched brackets" : "Unterminated function type string");
      // Only at depth 0 do these characters end the value. In "x = [1, 2], y" the first comma is
      // at depth 1, so the value is "[1, 2]". Blanks before the ending character stay in the text.
      if (depth == 0 && (c == ',' || c == ')' || c == ']'))
        break;
      if (c == '"' || c == '\'')
      {
        char q = c;
        for (i++; t[i] && t[i] != q; i++)
          if (t[i] == '\\')
          {
            // Without this test the two steps of the index would jump over the terminating zero.
            if (!t[i + 1])
              return fail(i, "Unterminated string in default value");
            i++;
          }
        if (!t[i])
          continue;
        i++;
        continue;
      }
      if (c == '(' || c == '[' || c == '{')
      {
        // Checked before the push, so the bracket stack cannot overflow; the 39th open bracket is
        // the first one refused.
        if (depth == MAX_DEFAULT_NESTING)
          return fail(i, "Default value too complex. Too many nested structures");
        stack[depth++] = c == '(' ? ')' : c == '[' ? ']' : '}';
      }
      else if (c == ')' || c == ']' || c == '}')
      {
        // At depth 0 only '}' gets this far, since ')' and ']' have already ended the value there.
        if (!depth || stack[depth - 1] != c)
          return fail(i, c == ')'   ? "Unmatched ')' in default value"
                         : c == ']' ? "Unmatched ']' in default value"
                                    : "Unmatched '}' in default value");
        depth--;
      }
      i++;
    }
    if (i == s)
      return fail(i, "Expected default value after '='");
    out.assign(t + s, i - s);
    return true;
  }

  bool run()
  {
    if (!t || !*t)
    {
      errorPos = 1;
      errorMessage = "Empty function type string";
      return false;
    }
    size_t i = skip_blanks(t, 0);
    // A declaration without ": type" at its end returns null, whose mask is 0x1.
    sig.returnMask = 0x1;
    sig.objectMask = -1;
    sig.requiredCount = 0;
    sig.varargsMask = 0;
    sig.paramNames.clear();
    sig.paramMasks.clear();
    sig.defaults.clear();
    sig.hasDefault.clear();
    // Accepts the two words in either order. The body is empty because prefix moves the index
    // itself.
    while (prefix(i, "pure ", sig.pure) || prefix(i, "nodiscard ", sig.nodiscard))
    {
    }

    if (t[i] == '(')
    {
      uint32_t mask = 0;
      if (!typeList(i, mask))
        return false;
      sig.objectMask = int32_t(mask);
      i = skip_blanks(t, i);
      if (t[i] != '.')
        return fail(i, "Expected '.' after object type");
      i = skip_blanks(t, i + 1);
      if (!name(i, sig.name, "Expected function name after '.'"))
        return false;
    }
    else
    {
      // The first word can be the function's name or its object type, and only the character
      // behind it tells which. For "int.abs(" the word is read as a name, then the '.' sends it
      // through typeList again, and "abs" replaces it as the name.
      size_t wordStart = i;
      if (!name(i, sig.name, "Expected function name"))
        return false;
      if (t[i] == '.')
      {
        size_t wordEnd = i;
        size_t p = wordStart;
        uint32_t mask = 0;
        if (!typeList(p, mask))
          return false;
        if (p != wordEnd)
          return fail(wordStart, "Invalid object type");
        // "any" as the object type becomes -1, the same value as no object type at all.
        sig.objectMask = int32_t(mask);
        i = skip_blanks(t, i + 1);
        if (!name(i, sig.name, "Expected function name after '.'"))
          return false;
      }
    }

    i = skip_blanks(t, i);
    if (t[i] != '(')
      return fail(i, "Expected '(' after function name");
    i++;
    if (!parameters(i))
      return false;

    i = skip_blanks(t, i);
    if (t[i] == ':')
    {
      i++;
      uint32_t mask = 0;
      if (!typeList(i, mask))
        return false;
      sig.returnMask = mask;
    }
    i = skip_blanks(t, i);
    if (t[i])
      return fail(i, "Unexpected characters after function type string");
    return true;
  }

  // From just after '(' to just after ')'.
  bool parameters(size_t &i)
  {
    // optionalOpen is true between '[' and ']', optionalDone after the ']', and afterItem when a
    // comma or a closing character has to come next. sawDefault covers only parameters outside the
    // block.
    bool optionalOpen = false, optionalDone = false, ellipsis = false, afterItem = false, sawDefault = false;
    for (;;)
    {
      i = skip_blanks(t, i);
      char c = t[i];
      if (!c)
        return fail(i, "Unterminated argument list");
      if (c == ')')
      {
        if (optionalOpen)
          return fail(i, "Unmatched '['");
        i++;
        return true;
      }
      if (c == ',')
      {
        if (!afterItem)
          return fail(i, "Argument expected before ','");
        afterItem = false;
        i++;
        continue;
      }
      if (c == '[')
      {
        if (optionalOpen)
          return fail(i, "Nested optional blocks are not allowed");
        if (optionalDone || ellipsis)
          return fail(i, "Optional block must be the last argument");
        size_t next = skip_blanks(t, i + 1);
        if (t[next] == ')')
          return fail(next, "Unmatched '['");
        optionalOpen = true;
        afterItem = false;
        i++;
        continue;
      }
      if (c == ']')
      {
        if (!optionalOpen)
          return fail(i, "Unmatched ']'");
        optionalOpen = false;
        optionalDone = true;
        i = skip_blanks(t, i + 1);
        if (t[i] == ',')
        {
          // Looks ahead without moving i; the comma itself is consumed by the next turn of the
          // loop. After an optional block only "..." may follow, as in "(a, [b], ...)".
          size_t next = skip_blanks(t, i + 1);
          if (strncmp(t + next, "...", 3) != 0)
            return fail(next, "Argument after optional block");
        }
        else if (t[i] != ')')
          return fail(i, "Argument after optional block");
        afterItem = true;
        continue;
      }
      if (strncmp(t + i, "...", 3) == 0)
      {
        if (ellipsis)
          return fail(i, "Multiple ellipsis arguments");
        ellipsis = true;
        i = skip_blanks(t, i + 3);
        // Untyped until a list follows. An explicit ": any" gives the same -1.
        sig.varargsMask = -1;
        if (t[i] == ':')
        {
          i++;
          uint32_t mask = 0;
          if (!typeList(i, mask))
            return false;
          sig.varargsMask = int32_t(mask);
        }
        i = skip_blanks(t, i);
        if (t[i] != ')' && t[i] != ']')
          return fail(i, "Expected ')' after ellipsis argument");
        afterItem = true;
        continue;
      }
      if (afterItem)
        return fail(i, "Expected ',' or ')'");
      std::string paramName;
      if (!name(i, paramName, "Expected argument name"))
        return false;
      i = skip_blanks(t, i);
      uint32_t mask = TYPE_MASK_ANY;
      if (t[i] == ':')
      {
        i++;
        if (!typeList(i, mask))
          return false;
      }
      else if (!strchr("),[]=", t[i]) || !t[i])
        return fail(i, "Expected ':' after argument name");
      i = skip_blanks(t, i);
      std::string def;
      bool has = false;
      if (t[i] == '=')
      {
        i++;
        if (!defaultValue(i, def))
          return false;
        has = true;
      }
      // In "f(a, b = 1, [c])" only a is counted, so requiredCount is 1 with three parameters
      // stored. Once a default has been seen, later parameters outside the block need one too,
      // which keeps the required ones at the front.
      if (!optionalOpen)
      {
        if (!has && sawDefault)
          return fail(i, "Default value expected after optional argument");
        if (has)
          sawDefault = true;
        else
          sig.requiredCount++;
      }
      // The four vectors grow together and share one index; function_type_text depends on their
      // equal length.
      sig.paramNames.push_back(paramName);
      sig.paramMasks.push_back(mask);
      sig.defaults.push_back(def);
      sig.hasDefault.push_back(has);
      i = skip_blanks(t, i);
      if (!strchr(")[],", t[i]) || !t[i])
        return fail(i, "Expected ',' or ')'");
      afterItem = t[i] != '[';
    }
  }
};

// A mask that is exactly one row prints bare, such as "number." for 0x6. A combination needs
// parentheses, such as "(int|string).", because the parser takes only a single word before the '.'
// without them.
std::string object_mask_text(int32_t objectMask)
{
  uint32_t m = uint32_t(objectMask);
  for (const TypeNameRow &row : TYPE_NAME_TABLE)
    if (row.mask == m)
      return type_mask_to_string(m) + ".";
  return "(" + type_mask_to_string(m) + ").";
}
} // namespace

// On failure sig may be partly filled. On success errorPos and errorMessage are not touched, so
// only the return value tells the outcome.
bool parse_function_type_text(const char *text, FunctionTypeDecl &sig, int &errorPos, std::string &errorMessage)
{
  TypeStringParser p{text, sig, errorPos, errorMessage};
  return p.run();
}

std::string function_type_text(const FunctionTypeDecl &sig)
{
  std::string s;
  if (sig.pure)
    s += "pure ";
  if (sig.nodiscard)
    s += "nodiscard ";
  if (sig.objectMask != -1)
    s += object_mask_text(sig.objectMask);
  s += sig.name;
  s += '(';
  size_t n = sig.paramNames.size();
  // Everything from index requiredCount on goes into one bracket block, so "f(a, b = 1)" prints as
  // "f(a, [b = 1])". Parsed again, that gives the same requiredCount of 1.
  bool optional = sig.requiredCount >= 0 && size_t(sig.requiredCount) < n;
  for (size_t k = 0; k < n; k++)
  {
    if (optional && k == size_t(sig.requiredCount))
      s += k == 0 ? "[" : ", [";
    else if (k)
      s += ", ";
    s += sig.paramNames[k];
    if (sig.paramMasks[k] != TYPE_MASK_ANY)
      s += ": " + type_mask_to_string(sig.paramMasks[k]);
    if (sig.hasDefault[k])
      s += " = " + sig.defaults[k];
  }
  if (optional)
    s += "]";
  if (sig.varargsMask != 0)
  {
    if (n)
      s += ", ";
    s += "...";
    if (sig.varargsMask != -1)
      s += ": " + type_mask_to_string(uint32_t(sig.varargsMask));
  }
  s += ')';
  // A null return is left out because the parser assumes it when no return type is given.
  if (sig.returnMask != 0x1)
    s += ": " + (sig.returnMask == TYPE_MASK_ANY ? std::string("any") : type_mask_to_string(sig.returnMask));
  // A cut text may end in the middle of a parameter and then no longer parses.
  if (s.size() > MAX_SIGNATURE_TEXT)
    s.resize(MAX_SIGNATURE_TEXT);
  return s;
}
