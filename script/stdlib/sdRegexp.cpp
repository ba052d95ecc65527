// The byte regular-expression engine: a recursive-descent compiler into a node array
// and a recursive matcher that never backtracks into repetitions.
#include "script/stdlib/sdRegexp.h"

#include "script/vm/svmApi.h"

#include <string.h>

namespace
{
// Named node types start at 256 because a literal character has no type of its own: its node's
// type is the byte itself, as a signed value from -128 to 127. A new type has to stay above that
// range or it would be taken for a character.
enum : int64_t
{
  REX_REPEAT = 256,
  REX_OR = 257,
  REX_CAPTURE = 258,
  REX_GROUP = 259,
  REX_ANY = 260,
  REX_CLASS = 261,
  REX_CLASS_LETTER = 262,
  REX_NEGATED_CLASS = 263,
  REX_RANGE = 264,
  REX_EOL = 266,
  REX_BOL = 267,
  REX_WORD_BOUNDARY = 268,
  REX_BALANCED = 269,
};

// Marks an absent link. It is also the signed value of byte 0xFF, so it can be tested against a
// link but not against a node's type.
constexpr int64_t NONE = -1;
// The largest value that fits the 16 bits a repetition keeps for its maximum, so {2,65535} and
// {2,} compile to the same limits.
constexpr int64_t NO_LIMIT = 0xFFFF;

const char ERR_LETTER[] = "letter expected";
const char ERR_ESCAPE[] = "letter expected for argument of escape sequence";
const char ERR_PAREN[] = "expected paren";
const char ERR_EMPTY_CLASS[] = "empty class";
const char ERR_RANGE[] = "invalid range";
const char ERR_NUMBER[] = "number expected";
const char ERR_COMMA[] = ", or } expected";
const char ERR_OVERFLOW[] = "overflow in numeric constant";
const char ERR_BALANCED[] = "balanced chars expected";
const char ERR_SAME[] = "open/close char can't be the same";
const char ERR_UNEXPECTED[] = "unexpected character";
const char ERR_NESTING[] = "expressions nested too deeply";
} // namespace

// Links are indexes, not pointers, because the node array moves when it grows. next chains the
// elements of a sequence or the members of a class. left and right depend on the type: child
// nodes, range bounds, a class letter, a pair of balanced bytes, a capture's number or a
// repetition's packed limits.
struct RexNode
{
  int64_t type;
  int64_t left;
  int64_t right;
  int64_t next;
};

// Holds the compiled nodes and also the state of the running match, so one expression must not run
// two matches at the same time. textBegin and textEnd point into the caller's text.
struct Rex
{
  VmHeap *heap;
  const char *p;
  RexNode *nodes;
  int64_t capacity;
  int64_t count;
  int64_t first;
  int64_t subexpCount;
  RexMatch *matches;
  // The number of the only capturing group that may record next; match_group advances it.
  int64_t currentSubexp;
  const char *textBegin;
  const char *textEnd;
  int depth;
  bool depthExceeded;
};

namespace
{
// Compile errors leave the parse at once; the expression is released by the caller.
struct RexCompileError
{
  const char *message;
};

// Character nodes, range bounds and text bytes compare as signed 8-bit values.
int64_t byte_value(char c)
{
  return int64_t(static_cast<signed char>(c));
}

bool is_white(uint8_t c)
{
  return c == ' ' || (c >= 9 && c <= 13);
}

bool is_print(uint8_t c)
{
  return c >= 32 && c <= 126;
}

bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

bool is_class_letter(char c)
{
  // The test for 0 is needed because strchr also finds the string's terminator, which would make
  // the pattern's end a class letter.
  return c != 0 && strchr("aAwWsSdDxXcCpPlu", c) != nullptr;
}

bool is_punct(uint8_t c)
{
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

bool is_alpha(uint8_t c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(uint8_t c)
{
  return is_digit(char(c)) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The letters l and u have no upper-case opposite here, so \L and \U compile to plain characters.
// The tests know ASCII only: byte 0xE9 fails 'a' and therefore passes 'A'.
bool match_class_letter(int64_t letter, uint8_t c)
{
  switch (letter)
  {
  case 'a': return is_alpha(c);
  case 'A': return !is_alpha(c);
  case 'w': return is_alpha(c) || is_digit(char(c)) || c == '_';
  case 'W': return !(is_alpha(c) || is_digit(char(c)) || c == '_');
  case 's': return is_white(c);
  case 'S': return !is_white(c);
  case 'd': return is_digit(char(c));
  case 'D': return !is_digit(char(c));
  case 'x': return is_hex(c);
  case 'X': return !is_hex(c);
  case 'c': return c < 32 || c == 127;
  case 'C': return !(c < 32 || c == 127);
  case 'p': return is_punct(c);
  case 'P': return !is_punct(c);
  case 'l': return c >= 'a' && c <= 'z';
  case 'u': return c >= 'A' && c <= 'Z';
  default: return false;
  }
}

// ---------------------------------------------------------------------------
// Compiling

class Compiler
{
public:
  explicit Compiler(Rex *exp) : exp(exp) {}

  void compile()
  {
    // The whole pattern is wrapped in a capture created first, so it takes number 0 and written
    // groups count from 1.
    exp->first = newNode(REX_CAPTURE);
    int64_t body = list();
    // The body is built into a local first, since list() can move the node array; an element
    // address taken before the call would dangle.
    exp->nodes[exp->first].left = body;
    // list() returns at the first byte it cannot use. Anything but the terminator is a stray one,
    // such as the ")" of "a)" or the second star of "a**".
    if (*exp->p != 0)
      fail(ERR_UNEXPECTED);
  }

private:
  Rex *exp;
  int nesting = 0;

  [[noreturn]] void fail(const char *message) { throw RexCompileError{message}; }

  int64_t newNode(int64_t type)
  {
    if (exp->count == exp->capacity)
    {
      // Doubling works because the capacity starts at 1 or more. The pattern "a" starts with room
      // for one node and needs two, the outer capture and the character.
      int64_t grown = exp->capacity * 2;
      exp->nodes = static_cast<RexNode *>(
          svm_realloc(exp->heap, exp->nodes, uint64_t(exp->capacity) * sizeof(RexNode), uint64_t(grown) * sizeof(RexNode)));
      // The capacity has to follow the block's real size, because release() passes it to svm_free.
      exp->capacity = grown;
    }
    RexNode &n = exp->nodes[exp->count];
    n.type = type;
    n.left = NONE;
    n.right = NONE;
    n.next = NONE;
    // Numbers are handed out as nodes are created, and a group's node is created before its
    // contents, so captures are numbered by their opening paren.
    if (type == REX_CAPTURE)
      n.right = exp->subexpCount++;
    return exp->count++;
  }

  void expect(char c)
  {
    if (*exp->p != c)
      fail(ERR_PAREN);
    exp->p++;
  }

  // A list: "^"? sequence ("|" list)?. "|" binds weakest; the right side of each
  // alternation is built in this loop through node indexes (the node array moves as it
  // grows), so a long alternation does not deepen the recursion.
  int64_t list()
  {
    int64_t result = NONE;
    int64_t pendingAlt = NONE; // the alternation whose right side is still open
    for (;;)
    {
      int64_t head = NONE;
      // "^" is an anchor only here, at the start of an alternative. Further on it reaches
      // character() and stands for itself, so "a^" matches the text "a^".
      if (*exp->p == '^')
      {
        exp->p++;
        head = newNode(REX_BOL);
      }
      int64_t seq = sequence();
      if (head != NONE)
        exp->nodes[head].next = seq;
      else
        head = seq;
      int64_t piece = head;
      bool more = *exp->p == '|';
      if (more)
      {
        exp->p++;
        piece = newNode(REX_OR);
        exp->nodes[piece].left = head;
      }
      // For "a|b|c" the first round makes the result OR(a, open), the second puts OR(b, open) into
      // the open right side, and the third closes that one with c.
      if (pendingAlt == NONE)
        result = piece;
      else
        exp->nodes[pendingAlt].right = piece;
      if (!more)
        return result;
      pendingAlt = piece;
    }
  }

  // A sequence: elements, each with an optional quantifier, chained through next,
  // until the pattern's end, ")", "*", "+" or "|".
  int64_t sequence()
  {
    int64_t first = NONE, last = NONE;
    for (;;)
    {
      // An element is read before the stop bytes are looked at, so a sequence is never empty and
      // its first byte can be a literal "|", ")", "*" or "+". That is why "|a" matches the text
      // "|a", and why "()" fails: the ")" is taken as a character and the closing paren is then
      // missing.
      int64_t e = quantified(element());
      if (first == NONE)
        first = e;
      else
        exp->nodes[last].next = e;
      last = e;
      char c = *exp->p;
      // "?" does not stop a sequence, so "a*?" is a repetition of "a" followed by a literal
      // question mark.
      if (c == '|' || c == ')' || c == '*' || c == '+' || c == 0)
        return first;
    }
  }

  int64_t element()
  {
    switch (*exp->p)
    {
    case '(':
    {
      exp->p++;
      int64_t group;
      if (*exp->p == '?')
      {
        exp->p++;
        expect(':');
        group = newNode(REX_GROUP);
      }
      else
        group = newNode(REX_CAPTURE);
      // Each level costs several native stack frames, so the depth is checked before list()
      // recurses. Exactly REX_MAX_NESTING open groups are still accepted.
      if (++nesting > REX_MAX_NESTING)
        fail(ERR_NESTING);
      int64_t inner = list();
      nesting--;
      exp->nodes[group].left = inner;
      expect(')');
      return group;
    }
    case '[':
    {
      exp->p++;
      int64_t cls = charClass();
      expect(']');
      return cls;
    }
    case '$': exp->p++; return newNode(REX_EOL);
    case '.': exp->p++; return newNode(REX_ANY);
    default: return character(false);
    }
  }

  // The caller has checked that the first byte is a digit. positions grows tenfold per further
  // digit and reaches 1000000000 at the tenth, so nine digits pass, ten fail, and the value stays
  // below 1000000000.
  int64_t number()
  {
    int64_t value = *exp->p - '0';
    int64_t positions = 10;
    exp->p++;
    while (is_digit(*exp->p))
    {
      value = value * 10 + (*exp->p++ - '0');
      if (positions == 1000000000)
        fail(ERR_OVERFLOW);
      positions *= 10;
    }
    return value;
  }

  int64_t quantified(int64_t node)
  {
    int64_t p0 = 0, p1 = 0;
    switch (*exp->p)
    {
    case '*': p0 = 0, p1 = NO_LIMIT; break;
    case '+': p0 = 1, p1 = NO_LIMIT; break;
    case '?': p0 = 0, p1 = 1; break;
    case '{':
      exp->p++;
      if (!is_digit(*exp->p))
        fail(ERR_NUMBER);
      p0 = number() & 0xFFFF;
      if (*exp->p == '}')
        p1 = p0;
      else if (*exp->p == ',')
      {
        exp->p++;
        p1 = NO_LIMIT;
        if (is_digit(*exp->p))
          p1 = number() & 0xFFFF;
        if (*exp->p != '}')
          fail(ERR_PAREN);
      }
      else
        fail(ERR_COMMA);
      break;
    default: return node;
    }
    // Every case above leaves the position on the quantifier's last byte, "}" included, and this
    // step consumes it.
    exp->p++;
    int64_t repeat = newNode(REX_REPEAT);
    exp->nodes[repeat].left = node;
    // Minimum and maximum share one field, 16 bits each, which is why both were masked: {2,3}
    // becomes 2 * 65536 + 3 = 131075.
    exp->nodes[repeat].right = (p0 << 16) | p1;
    return repeat;
  }

  int64_t charNode(char c) { return newNode(byte_value(c)); }

  int64_t character(bool inClass)
  {
    if (*exp->p == '\\')
    {
      exp->p++;
      char c = *exp->p;
      switch (c)
      {
      case 0: fail(ERR_ESCAPE);
      case 'n': exp->p++; return charNode('\n');
      case 't': exp->p++; return charNode('\t');
      case 'r': exp->p++; return charNode('\r');
      case 'f': exp->p++; return charNode('\f');
      case 'v': exp->p++; return charNode('\v');
      case 'm':
      {
        exp->p++;
        char open = *exp->p;
        // Testing the first byte before reading the second keeps the read inside the pattern when
        // it ends right after \m.
        if (open == 0)
          fail(ERR_BALANCED);
        char close = exp->p[1];
        if (close == 0)
          fail(ERR_BALANCED);
        if (open == close)
          fail(ERR_SAME);
        exp->p += 2;
        int64_t n = newNode(REX_BALANCED);
        exp->nodes[n].left = byte_value(open);
        exp->nodes[n].right = byte_value(close);
        return n;
      }
      case 'b':
      case 'B':
        // Inside a class there is no position to test, so \b and \B fall through to the plain
        // letters.
        if (!inClass)
        {
          exp->p++;
          int64_t n = newNode(REX_WORD_BOUNDARY);
          exp->nodes[n].left = c;
          return n;
        }
        break;
      default:
        if (is_class_letter(c))
        {
          exp->p++;
          int64_t n = newNode(REX_CLASS_LETTER);
          exp->nodes[n].left = c;
          return n;
        }
        break;
      }
      // Any other escaped byte stands for itself, even one that is refused unescaped, such as
      // 0xE9.
      exp->p++;
      return charNode(c);
    }
    if (!is_print(uint8_t(*exp->p)))
      fail(ERR_LETTER);
    return charNode(*exp->p++);
  }

  // A range's high end, read as one byte.
  int64_t rangeEnd()
  {
    if (*exp->p == '\\')
    {
      exp->p++;
      switch (*exp->p)
      {
      case 0: fail(ERR_ESCAPE);
      case 'n': exp->p++; return '\n';
      case 't': exp->p++; return '\t';
      case 'r': exp->p++; return '\r';
      case 'f': exp->p++; return '\f';
      case 'v': exp->p++; return '\v';
      default: return byte_value(*exp->p++);
      }
    }
    if (!is_print(uint8_t(*exp->p)))
      fail(ERR_LETTER);
    return byte_value(*exp->p++);
  }

  int64_t charClass()
  {
    int64_t cls;
    if (*exp->p == '^')
    {
      exp->p++;
      cls = newNode(REX_NEGATED_CLASS);
    }
    else
      cls = newNode(REX_CLASS);
    if (*exp->p == ']')
      fail(ERR_EMPTY_CLASS);
    int64_t chain = cls;
    // A member is held back until the next byte is known, because a following "-" turns it into
    // the low end of a range. In "[a-c-e]" the range a-c leaves nothing pending, so the second "-"
    // becomes a member itself, and so does "e".
    int64_t pendingMember = NONE;
    // A missing "]" cannot run past the pattern: character() fails on the terminator.
    while (*exp->p != ']')
    {
      if (*exp->p == '-' && pendingMember != NONE)
      {
        exp->p++;
        // Compared as written, before an escape is resolved; a class letter's type
        // lies above every byte, so it never starts a range.
        if (exp->nodes[pendingMember].type > byte_value(*exp->p))
          fail(ERR_RANGE);
        int64_t low = exp->nodes[pendingMember].type;
        int64_t range = newNode(REX_RANGE);
        exp->nodes[range].left = low;
        exp->nodes[range].right = rangeEnd();
        exp->nodes[chain].next = range;
        chain = range;
        pendingMember = NONE;
        continue;
      }
      if (pendingMember != NONE)
      {
        exp->nodes[chain].next = pendingMember;
        chain = pendingMember;
      }
      pendingMember = character(true);
    }
    if (pendingMember != NONE)
      exp->nodes[chain].next = pendingMember;
    // Members were appended through next, starting at the class node itself. They move to left
    // because the class needs its own next for the element that follows it in the sequence.
    exp->nodes[cls].left = exp->nodes[cls].next;
    exp->nodes[cls].next = NONE;
    return cls;
  }
};

// ---------------------------------------------------------------------------
// Matching

bool acceptable(int64_t n, int64_t p0, int64_t p1)
{
  return (p0 == p1 && p0 == n) || (n >= p0 && p1 == NO_LIMIT) || (n >= p0 && n <= p1);
}

// The caller passes the first member, which exists because an empty class is refused at compile
// time. One matching member is enough; negation is applied by match_dispatch.
bool match_class(const Rex *exp, const RexNode *member, char c)
{
  for (;;)
  {
    switch (member->type)
    {
    case REX_RANGE:
      if (byte_value(c) >= member->left && byte_value(c) <= member->right)
        return true;
      break;
    case REX_CLASS_LETTER:
      if (match_class_letter(member->left, uint8_t(c)))
        return true;
      break;
    default:
      if (byte_value(c) == member->type)
        return true;
      break;
    }
    if (member->next == NONE)
      return false;
    member = &exp->nodes[member->next];
  }
}
} // namespace

namespace
{
const char *match_node(Rex *exp, const RexNode *node, const char *str, const RexNode *next);

// Matches a chain of nodes (each with the node after it, the last with `next`, as its
// continuation): the end of the whole chain, or null.
const char *match_chain(Rex *exp, const RexNode *n, const char *str, const RexNode *next)
{
  for (;;)
  {
    // The continuation is not matched here; it only tells a repetition where it may stop. In
    // "(a*)b" the a* is last in its group, so it gets the b from outside.
    const RexNode *continuation = n->next != NONE ? &exp->nodes[n->next] : next;
    str = match_node(exp, n, str, continuation);
    if (!str || n->next == NONE)
      return str;
    n = &exp->nodes[n->next];
  }
}

// A side of an alternation: its nodes in turn, without continuation.
const char *match_side(Rex *exp, const RexNode *n, const char *str)
{
  for (;;)
  {
    str = match_node(exp, n, str, nullptr);
    if (!str || n->next == NONE)
      return str;
    n = &exp->nodes[n->next];
  }
}

const char *match_group(Rex *exp, const RexNode *node, const char *str, const RexNode *next)
{
  int64_t capture = NONE;
  // A group records only if its number is the one due. In "(a)+" the counter has moved to 2 after
  // the first repetition, so later ones do not overwrite the first span.
  if (node->type == REX_CAPTURE && node->right == exp->currentSubexp)
  {
    capture = exp->currentSubexp++;
    exp->matches[capture].begin = str;
  }
  int64_t counterAfterStart = exp->currentSubexp;
  const char *end = match_chain(exp, &exp->nodes[node->left], str, next);
  if (!end)
  {
    if (capture != NONE)
      exp->matches[capture] = RexMatch{nullptr, 0};
    return nullptr;
  }
  // The counter returns to the value it had just after this group opened, dropping the advance
  // made by inner groups. In "((a)b)(c)" it is 2 after the first group, so the third group's
  // number is not due and it records nothing.
  exp->currentSubexp = counterAfterStart;
  if (capture != NONE)
    exp->matches[capture].len = end - exp->matches[capture].begin;
  return end;
}

// Takes repetitions one by one and stops once the count is acceptable and the following node
// matches. At least one is tried before that test unless the maximum is 0: "a*a" on "aaa" takes
// one "a", sees that the next "a" fits, and the chain ends at 2.
const char *match_repeat(Rex *exp, const RexNode *node, const char *str, const RexNode *next)
{
  int64_t p0 = (node->right >> 16) & 0xFFFF, p1 = node->right & 0xFFFF;
  const RexNode *stop = node->next != NONE ? &exp->nodes[node->next] : next;
  const RexNode *repeated = &exp->nodes[node->left];
  int64_t n = 0;
  // s becomes null when a repetition fails, so good keeps the end of the last one that matched.
  // With no repetition it is the start, the result when the minimum is 0.
  const char *s = str, *good = str;
  while (p1 == NO_LIMIT || n < p1)
  {
    const char *before = s;
    s = match_node(exp, repeated, s, stop);
    if (!s)
      break;
    n++;
    good = s;
    // A stop node that is itself a repetition with minimum 0 always matches: testing it
    // would end every repetition at once.
    if (stop && !(stop->type == REX_REPEAT && ((stop->right >> 16) & 0xFFFF) == 0))
    {
      // The stop node may be a repetition itself, so it is given the node after it as its own
      // continuation.
      const RexNode *stopNext = nullptr;
      if (stop->next != NONE)
        stopNext = &exp->nodes[stop->next];
      else if (next && next->next != NONE)
        stopNext = &exp->nodes[next->next];
      // Only a look ahead: the end it finds is dropped, and the caller's chain matches the stop
      // node again.
      if (match_node(exp, stop, s, stopNext) && acceptable(n, p0, p1))
        break;
    }
    if (s >= exp->textEnd)
      break;
    // A repetition that matched the empty text would repeat the same way for ever: it
    // could be repeated as often as the minimum asks, so the count is met here.
    if (s == before)
    {
      if (n < p0)
        n = p0;
      break;
    }
  }
  return acceptable(n, p0, p1) ? good : nullptr;
}

// Boundaries are about whitespace, not word letters. Inside the text the byte at p is compared
// with the one after it, so in "foo bar" there is a boundary at 2, where "o" is followed by a
// space.
bool word_boundary_at(const Rex *exp, const char *p)
{
  if (p == exp->textBegin && p < exp->textEnd && !is_white(uint8_t(*p)))
    return true;
  if (p == exp->textEnd)
    return p > exp->textBegin && !is_white(uint8_t(p[-1]));
  // The byte after the last one is the terminator, never whitespace.
  bool nextWhite = p + 1 < exp->textEnd && is_white(uint8_t(p[1]));
  return is_white(uint8_t(p[0])) != nextWhite;
}

// Counts depth in a loop, so deeply nested text does not add to the recursion. Open and close
// differ, which the compiler checks.
const char *match_balanced(const Rex *exp, const RexNode *node, const char *str)
{
  if (str >= exp->textEnd || byte_value(*str) != node->left)
    return nullptr;
  int64_t depth = 1;
  while (++str < exp->textEnd)
  {
    if (byte_value(*str) == node->right)
    {
      if (--depth == 0)
        return str + 1;
    }
    else if (byte_value(*str) == node->left)
      depth++;
  }
  return nullptr;
}

const char *match_dispatch(Rex *exp, const RexNode *node, const char *str, const RexNode *next)
{
  switch (node->type)
  {
  case REX_REPEAT: return match_repeat(exp, node, str, next);
  case REX_OR:
  {
    // The right side is tried only when the left fails at this position. A left side that matched
    // is kept even if what follows the alternation then fails: "(?:a|ab)c" does not match "abc".
    if (const char *end = match_side(exp, &exp->nodes[node->left], str))
      return end;
    return match_side(exp, &exp->nodes[node->right], str);
  }
  case REX_CAPTURE:
  case REX_GROUP: return match_group(exp, node, str, next);
  case REX_EOL: return str == exp->textEnd ? str : nullptr;
  case REX_BOL: return str == exp->textBegin ? str : nullptr;
  case REX_ANY: return str < exp->textEnd ? str + 1 : nullptr;
  case REX_CLASS:
  case REX_NEGATED_CLASS:
  {
    if (str >= exp->textEnd)
      return nullptr;
    bool member = match_class(exp, &exp->nodes[node->left], *str);
    // A negated class accepts the byte when it is no member, but it still needs a byte and fails
    // at the text's end.
    return member == (node->type == REX_CLASS) ? str + 1 : nullptr;
  }
  case REX_CLASS_LETTER:
    if (str >= exp->textEnd || !match_class_letter(node->left, uint8_t(*str)))
      return nullptr;
    return str + 1;
  case REX_WORD_BOUNDARY: return word_boundary_at(exp, str) == (node->left == 'b') ? str : nullptr;
  case REX_BALANCED: return match_balanced(exp, node, str);
  default:
    if (str >= exp->textEnd || byte_value(*str) != node->type)
      return nullptr;
    return str + 1;
  }
}

// Every node is matched through here, so this is where recursion is counted.
const char *match_node(Rex *exp, const RexNode *node, const char *str, const RexNode *next)
{
  if (exp->depth >= REX_MAX_MATCH_DEPTH)
  {
    exp->depthExceeded = true;
    return nullptr;
  }
  exp->depth++;
  // Once the limit was hit, nodes entered later fail without running, so an alternation does not
  // go on to explore its other side.
  const char *end = exp->depthExceeded ? nullptr : match_dispatch(exp, node, str, next);
  exp->depth--;
  return end;
}

void begin_match(Rex *exp, const char *begin, const char *end)
{
  exp->textBegin = begin;
  exp->textEnd = end;
  exp->depth = 0;
  exp->depthExceeded = false;
}

// Also used for a half-built expression after a compile error, when matches is still null. The
// sizes passed must be those the blocks were allocated with.
void release(Rex *exp)
{
  if (exp->nodes)
    svm_free(exp->heap, exp->nodes, uint64_t(exp->capacity) * sizeof(RexNode));
  if (exp->matches)
    svm_free(exp->heap, exp->matches, uint64_t(exp->subexpCount) * sizeof(RexMatch));
  svm_free(exp->heap, exp, sizeof(Rex));
}
} // namespace

Rex *svmstd_rex_compile(VmHeap *heap, const char *pattern, const char **error)
{
  Rex *exp = static_cast<Rex *>(svm_alloc(heap, sizeof(Rex)));
  // Zeroing leaves nodes and matches null, which release() relies on, and starts the node and
  // capture counts at 0.
  memset(exp, 0, sizeof(Rex));
  exp->heap = heap;
  exp->p = pattern;
  int64_t length = int64_t(strlen(pattern));
  exp->capacity = length > 0 ? length : 1;
  exp->nodes = static_cast<RexNode *>(svm_alloc(heap, uint64_t(exp->capacity) * sizeof(RexNode)));
  try
  {
    Compiler(exp).compile();
  }
  catch (const RexCompileError &e)
  {
    *error = e.message;
    release(exp);
    return nullptr;
  }
  // Allocated only now because the number of captures is known after the parse; it is at least 1
  // for the outer capture.
  exp->matches = static_cast<RexMatch *>(svm_alloc(heap, uint64_t(exp->subexpCount) * sizeof(RexMatch)));
  svmstd_rex_clear_subexps(exp);
  // The pattern belongs to the caller and is not needed after compiling, so no pointer to it is
  // kept.
  exp->p = nullptr;
  return exp;
}

void svmstd_rex_free(Rex *exp)
{
  if (exp)
    release(exp);
}

bool svmstd_rex_match(Rex *exp, const char *text)
{
  begin_match(exp, text, text + strlen(text));
  exp->currentSubexp = 0;
  const char *end = match_node(exp, &exp->nodes[exp->first], text, nullptr);
  // The end is checked after the match has settled, and nothing is retried to reach it: "a|ab"
  // does not match "ab", since the first alternative ends at 1.
  return end && end == exp->textEnd;
}

bool svmstd_rex_search(Rex *exp, const char *text, const char **outBegin, const char **outEnd)
{
  return svmstd_rex_search_range(exp, text, text + strlen(text), outBegin, outEnd);
}

bool svmstd_rex_search_range(Rex *exp, const char *begin, const char *end, const char **outBegin, const char **outEnd)
{
  // "^" and word boundaries see begin as the start of the text, even when the range lies inside a
  // longer string. This runs before the empty-range return so that the depth flag of an earlier
  // match is cleared too.
  begin_match(exp, begin, end);
  if (begin >= end)
    return false;
  for (const char *start = begin; start < end && !exp->depthExceeded; start++)
  {
    // Each start begins with capture 0 due again; otherwise the outer group would not record.
    exp->currentSubexp = 0;
    const char *matchEnd = match_node(exp, &exp->nodes[exp->first], start, nullptr);
    if (matchEnd)
    {
      *outBegin = start;
      *outEnd = matchEnd;
      return true;
    }
  }
  return false;
}

int64_t svmstd_rex_get_subexp_count(Rex *exp)
{
  return exp->subexpCount;
}

// Leaves *out untouched when n is out of range. A copied span still points into the matched text,
// so it is usable only while that text lives.
bool svmstd_rex_get_subexp(Rex *exp, int64_t n, RexMatch *out)
{
  if (n < 0 || n >= exp->subexpCount)
    return false;
  *out = exp->matches[n];
  return true;
}

bool svmstd_rex_depth_exceeded(const Rex *exp)
{
  return exp->depthExceeded;
}

void svmstd_rex_clear_subexps(Rex *exp)
{
  for (int64_t i = 0; i < exp->subexpCount; i++)
    exp->matches[i] = RexMatch{nullptr, 0};
}
