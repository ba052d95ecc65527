// Built-in methods of strings, numbers, bools, null, functions, generators, threads,
// classes, instances, weak references and user data, and the function-information table.
#include "script/vm/baseLibInternal.h"
#include "script/vm/nativeSignature.h"
#include "script/vm/shortCopy.h"
#include "script/vm/svmStringHelpers.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace baselib
{
namespace
{
// Larger than either filling needs: closure_info sets 15 keys and native_info 16.
constexpr int64_t FUNCINFO_SLOTS = 20;
// Counts the separator string (`this`), the array and the filter.
constexpr int64_t JOIN_MAX_ARGS = 3;
// How many values ahead of the one being joined the joins ask for; a run shorter than this gets no
// prefetch at all.
constexpr uint32_t JOIN_PREFETCH_AHEAD = 32;
// What a join of strings reserves for each one before it has read them.
constexpr int64_t JOIN_GUESSED_LENGTH = 16;
// From base 14 on, the letter e in a text no longer makes it a float and only a dot does: "1e2"
// reads as 100.0 in base 10, but as the integer 482 in base 16.
constexpr int FLOAT_READING_BASE_LIMIT = 13;

// Stack position 1 of a native call is `this`, so the first argument written in a script is at 2,
// and arg_count includes `this`.
tagSDObject self(SDVM *vm)
{
  return arg(vm, 1);
}

// Reads the string member without testing the type. The natives that call it depend on the type
// mask beside them in STRING_METHODS, so a new one needs a mask that admits just strings for
// `this`.
SDString *self_string(SDVM *vm)
{
  return arg(vm, 1).string;
}

int64_t push_text(SDVM *vm, const char *text, int64_t length)
{
  svm_push_string(vm, text, length);
  return RESULT;
}

int64_t push_text(SDVM *vm, const std::string &text)
{
  return push_text(vm, text.data(), int64_t(text.size()));
}

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. The test is fixed
// rather than isspace, so the locale cannot change how a text is split.
bool is_white(uint8_t c)
{
  return c == ' ' || (c >= 9 && c <= 13);
}

// Converts the value to its string form (honouring _tostring); false on failure.
bool convert_to_text(SDVM *vm, const tagSDObject &v, std::string &out)
{
  // Held in a local because _tostring can run script code, which may drop the other references to
  // the value while it is being converted.
  ValueRef value(v);
  ValueRef s;
  if (!vm->toString(value.value, s.value) || s.value.type != SDTYPE_STRING)
    return false;
  out.assign(s.value.string->chars, size_t(s.value.string->length));
  return true;
}

// Appends the value's text: a string's own characters with no copy on the way, any other
// value through its string form (`converted` is scratch for it). False on failure.
bool append_text(SDVM *vm, const tagSDObject &v, std::string &out, std::string &converted)
{
  if (v.type == SDTYPE_STRING)
  {
    out.append(v.string->chars, size_t(v.string->length));
    return true;
  }
  if (!convert_to_text(vm, v, converted))
    return false;
  out += converted;
  return true;
}

// The strings of a long run of values are cold: asking for one a few values on keeps
// several of those reads in flight.
void prefetch_value(const tagSDObject &v)
{
  if (is_refcounted(v.type))
    __builtin_prefetch(v.pointer);
}

// Joins a run of strings with a separator straight into the block of the result, grown
// as it fills: each string is read once and its text copied once (no pass for the length
// first, no buffer copied into the result). False, with nothing pushed, when a value is
// not a string. With dropValues (a native's own arguments, which the call releases once
// it returns) each value's reference is dropped as soon as its text is copied, while the
// string is still in cache: releasing a long argument list afterwards would read every
// one of those strings again, cold by then.
bool push_joined_strings(SDVM *vm, const SDString *separator, tagSDObject *values, int64_t count, bool dropValues)
{
  // All types are checked before anything is allocated or dropped. A false return therefore leaves
  // the values as they were, and the callers can start again with their converting loop.
  for (int64_t i = 0; i < count; i++)
    if (values[i].type != SDTYPE_STRING)
      return false;
  StringTable &table = vm->shared->strings;
  const char *separatorChars = separator->chars;
  const int64_t separatorLength = separator->length;
  // For 10 values and a two-character separator this is 10 * (2 + 16) = 180. It is only a first
  // guess, corrected below by growing and by the final resize.
  int64_t capacity = count * (separatorLength + JOIN_GUESSED_LENGTH);
  // The block is not in the string table yet, so its characters may still be written and its size
  // changed. It must go through intern before a script sees it.
  SDString *result = table.makeUnlinked(capacity);
  int64_t length = 0;
  for (int64_t i = 0; i < count; i++)
  {
    if (i + JOIN_PREFETCH_AHEAD < count)
      prefetch_value(values[i + JOIN_PREFETCH_AHEAD]);
    const SDString *piece = values[i].string;
    // Read once: the stores into the result could otherwise be taken to change it.
    const int64_t pieceLength = piece->length;
    // The first piece has no separator before it: room for one is only reserved, not used.
    const int64_t room = separatorLength + pieceLength;
    if (length + room > capacity)
    {
      // At least doubling keeps the number of copies small for long runs, and the max covers one
      // piece longer than that. With 170 of 180 used, a separator of 2 and a piece of 30 need 202,
      // so the capacity becomes 360.
      capacity = std::max(length + room, capacity * 2);
      result = table.resizeUnlinked(result, capacity);
    }
    // Computed after the resize, because growing can move the block and leave an earlier pointer
    // dangling.
    char *to = result->chars + length;
    if (i > 0)
    {
      if (separatorLength == 1)
        *to = *separatorChars;
      else
        copy_short_text(to, separatorChars, size_t(separatorLength));
      to += separatorLength;
    }
    copy_short_text(to, piece->chars, size_t(pieceLength));
    // Derived from the write position, so the separator counts only when it was really written:
    // pieces "ab" and "c" with "-" give 2, then 2 + 1 + 1 = 4.
    length = int64_t(to - result->chars) + pieceLength;
    // Must come after the copy, since dropping the reference may free the piece. From here on,
    // piece must not be read.
    if (dropValues)
      set_null(values[i]);
  }
  // Cuts the block to the length really used before it is interned. The object is then made from
  // what intern returns, not from result, because an equal string may already be in the table.
  result = table.resizeUnlinked(result, length);
  const tagSDObject value = make_object(SDTYPE_STRING, table.intern(result));
  svm_push_handle(vm, &value);
  return true;
}

// Expects the table being filled on the stack top. Once key and value are pushed it lies at -3,
// and creating the slot takes both off again, so calls can follow one another with the table back
// on top.
void set_slot(SDVM *vm, const char *key, const tagSDObject &value)
{
  svm_push_string(vm, key, -1);
  svm_push_handle(vm, &value);
  svm_create_slot(vm, -3, false);
}

// ---------------------------------------------------------------------------
// Number parsing

enum class Parse
{
  OK_INT,
  OK_FLOAT,
  FAILED
};

// Reads the longest number at the start of the text and ignores what follows, so "12abc" gives 12;
// it fails only when no number starts the text. The choice between float and integer looks at the
// whole text, though: in base 10 "12 apples" contains an e and comes back as the float 12. Exactly
// one of i and f is set on success, as the result tells.
Parse parse_number(const SDString *s, int64_t base, int64_t &i, float &f)
{
  const char *text = s->chars;
  bool asFloat = base > FLOAT_READING_BASE_LIMIT ? strchr(text, '.') != nullptr
                                                 : (strchr(text, '.') || strchr(text, 'e') || strchr(text, 'E'));
  char *end = nullptr;
  errno = 0;
  if (asFloat)
  {
    f = float(strtod(text, &end));
    return end != text ? Parse::OK_FLOAT : Parse::FAILED;
  }
  // Base 0 is let through and makes strtoll go by the prefix: "0x1F" is 31 and "017" is 15. Other
  // bases outside 2 to 36 must be stopped here, because strtoll may then leave end null, which the
  // comparison below would take for success. Texts read as floats return earlier, whatever the
  // base.
  if (base < 0 || base == 1 || base > 36)
    return Parse::FAILED;
  i = strtoll(text, &end, int(base));
  return end != text ? Parse::OK_INT : Parse::FAILED;
}

bool parse_float(const SDString *s, float &f)
{
  char *end = nullptr;
  f = float(strtod(s->chars, &end));
  return end != s->chars;
}

// Reads an optional number base: 10 when the argument is absent, false only when it is neither a
// bool nor a number. A bool counts as 0 or 1, so false selects reading by prefix, while true gives
// base 1, which parse_number refuses for integers. The range is left to parse_number.
bool base_arg(SDVM *vm, int64_t index, int64_t &base)
{
  base = 10;
  if (arg_count(vm) < index)
    return true;
  const tagSDObject &b = arg(vm, index);
  if (b.type == SDTYPE_BOOL)
    base = b.raw ? 1 : 0;
  else if (!number_arg(b, base))
    return false;
  return true;
}

// ---------------------------------------------------------------------------
// String

int64_t s_constructor(SDVM *vm)
{
  if (svm_push_as_string(vm, 2) != 0)
    return svm_raise_error(vm, "cannot convert to String");
  return RESULT;
}

int64_t s_tointeger(SDVM *vm)
{
  int64_t base;
  int64_t i = 0;
  float f = 0;
  if (!base_arg(vm, 2, base))
    return svm_raise_error(vm, "cannot convert the string to integer");
  // A text with a decimal point or exponent is accepted too and converted through float, which has
  // fewer exact digits than a 64-bit integer.
  switch (parse_number(self_string(vm), base, i, f))
  {
  case Parse::OK_INT:
    svm_push_int(vm, i);
    return RESULT;
  case Parse::OK_FLOAT:
    svm_push_int(vm, svm_float_to_int(f));
    return RESULT;
  default:
    return svm_raise_error(vm, "cannot convert the string to integer");
  }
}

int64_t s_tofloat(SDVM *vm)
{
  float f;
  if (!parse_float(self_string(vm), f))
    return svm_raise_error(vm, "cannot convert the string to float");
  svm_push_float(vm, f);
  return RESULT;
}

int64_t s_tostring(SDVM *vm)
{
  svm_push_copy(vm, 1);
  return RESULT;
}

int64_t s_hash(SDVM *vm)
{
  int64_t h = int64_t(self_string(vm)->hash);
  // The complement makes the result non-negative for every input: -1 becomes 0 and -5 becomes 4.
  // Negation would overflow for the smallest 64-bit value.
  svm_push_int(vm, h < 0 ? ~h : h);
  return RESULT;
}

int64_t s_slice(SDVM *vm)
{
  SDString *s = self_string(vm);
  int64_t start, end;
  // When slice_bounds reports no usable range, the script gets an empty string rather than an
  // error.
  if (!slice_bounds(vm, s->length, start, end))
    return push_text(vm, "", 0);
  return push_text(vm, s->chars + start, end - start);
}

// The offset of the first occurrence at or after the start, -1 when none, -2 after
// raising an error. Zero bytes end both texts.
int64_t find_substring(SDVM *vm)
{
  // The comma expression raises the error and then yields -2, which keeps a failure apart from the
  // -1 of a text that was not found. Callers must test for -2 before they treat the result as an
  // offset.
  if (arg_count(vm) < 2 || arg(vm, 2).type != SDTYPE_STRING)
    return svm_raise_error(vm, "invalid param"), -2;
  SDString *s = self_string(vm);
  const char *needle = arg(vm, 2).string->chars;
  if (!*needle)
    return svm_raise_error(vm, "empty substring"), -2;
  int64_t start = 0;
  if (arg_count(vm) >= 3)
    number_arg(arg(vm, 3), start);
  // strstr stops at the first zero byte, so a start at or beyond it gives no match instead of
  // searching the bytes behind it. A negative start is not counted from the end here, unlike in
  // change_case.
  if (start < 0 || start >= s->length || start >= int64_t(strlen(s->chars)))
    return -1;
  const char *found = strstr(s->chars + start, needle);
  return found ? found - s->chars : -1;
}

int64_t s_indexof(SDVM *vm)
{
  int64_t at = find_substring(vm);
  if (at == -2)
    return FAILED;
  // Not found becomes null, so a script can tell it from a match at offset 0.
  if (at < 0)
    svm_push_null(vm);
  else
    svm_push_int(vm, at);
  return RESULT;
}

int64_t s_contains(SDVM *vm)
{
  int64_t at = find_substring(vm);
  if (at == -2)
    return FAILED;
  svm_push_bool(vm, at >= 0);
  return RESULT;
}

int64_t s_hasindex(SDVM *vm)
{
  int64_t i = 0;
  number_arg(arg(vm, 2), i);
  svm_push_bool(vm, i >= 0 && i < self_string(vm)->length);
  return RESULT;
}

// Returns the whole string with the case changed only in the half-open range start to end;
// negative indexes count from the end. On "abcd", toupper(1, 3) gives "aBCd" and toupper(-2) gives
// "abCD". Only the ASCII letters change, so the bytes of multi-byte characters stay as they are.
int64_t change_case(SDVM *vm, bool upper)
{
  SDString *s = self_string(vm);
  int64_t start = 0, end = s->length;
  if (arg_count(vm) >= 2)
    number_arg(arg(vm, 2), start);
  if (arg_count(vm) >= 3)
    number_arg(arg(vm, 3), end);
  if (start < 0)
    start += s->length;
  if (end < 0)
    end += s->length;
  if (end < start)
    return svm_raise_error(vm, "wrong indexes");
  // Together with the check above this leaves 0 <= start <= end <= length, which the unchecked
  // indexing in the loop needs.
  if (end > s->length || start < 0)
    return svm_raise_error(vm, "slice out of range");
  std::string out(s->chars, size_t(s->length));
  for (int64_t i = start; i < end; i++)
  {
    char &c = out[size_t(i)];
    if (upper && c >= 'a' && c <= 'z')
      c = char(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  }
  return push_text(vm, out);
}

int64_t s_tolower(SDVM *vm)
{
  return change_case(vm, false);
}

int64_t s_toupper(SDVM *vm)
{
  return change_case(vm, true);
}

// The value a subst brace group names, or false when none does.
bool subst_value(SDVM *vm, const std::string &name, ValueRef &out)
{
  // A name made only of digits is first taken as an argument position, and any name can be a key
  // in the table arguments. An empty name has no digits, hence the initial value.
  int64_t n = arg_count(vm);
  bool digits = !name.empty();
  uint32_t index = 0;
  for (char c : name)
  {
    if (c < '0' || c > '9')
      digits = false;
    // Digit groups wrap as an unsigned 32-bit value.
    index = index * 10u + uint32_t(c - '0');
  }
  // Position 0 is argument 2, because 1 is the format string itself. With two values passed n is
  // 3, so {1} is served here, while {2} falls through and is looked up as the string key "2". The
  // sum is done in 64 bits so that a large index cannot wrap back into range.
  if (digits && int64_t(index) + 2 <= n)
  {
    out.assign(arg(vm, int64_t(index) + 2));
    return true;
  }
  ValueRef key(make_string(vm->shared, name.data(), int64_t(name.size())));
  // Tables are tried in argument order and the first one holding the key wins, even if its value
  // is null. Arguments of other types are passed over.
  for (int64_t i = 2; i <= n; i++)
  {
    const tagSDObject &t = arg(vm, i);
    tagSDObject found;
    if (t.type == SDTYPE_TABLE && t.table->get(key.value, found))
    {
      out.assign(found);
      return true;
    }
  }
  return false;
}

int64_t s_subst(SDVM *vm)
{
  SDString *s = self_string(vm);
  // The shortest group that can be replaced, such as {x}, has three characters.
  if (s->length < 3)
  {
    svm_push_copy(vm, 1);
    return RESULT;
  }
  std::string text(s->chars, size_t(s->length));
  for (size_t p = 0; p + 2 < text.size();)
  {
    if (text[p] != '{')
    {
      p++;
      continue;
    }
    size_t q = p + 1;
    // Counts inner braces so that the group ends at its own closing one. In "{a{b}c}" the name is
    // first "a{b}c"; if nothing supplies that, the scan moves on by one character and later tries
    // "{b}" by itself.
    int depth = 0;
    for (; q < text.size(); q++)
    {
      if (text[q] == '{')
        depth++;
      else if (text[q] == '}')
      {
        if (depth == 0)
          break;
        depth--;
      }
    }
    // A brace that is never closed, and the empty group {}, stay in the text as they are. So does
    // a group with an unknown name, below.
    if (q >= text.size() || q == p + 1)
    {
      p++;
      continue;
    }
    ValueRef value;
    if (!subst_value(vm, text.substr(p + 1, q - p - 1), value))
    {
      p++;
      continue;
    }
    std::string replacement;
    if (!convert_to_text(vm, value.value, replacement))
      return svm_raise_error(vm, "subst: Failed to convert value to string");
    text.replace(p, q - p + 1, replacement);
    // Continues behind the inserted text, so braces inside a value are not expanded. Otherwise a
    // value of "{0}" put in for {0} would be replaced again without end.
    p += replacement.size();
  }
  return push_text(vm, text);
}

int64_t s_replace(SDVM *vm)
{
  SDString *s = self_string(vm);
  SDString *from = arg(vm, 2).string;
  SDString *to = arg(vm, 3).string;
  // An empty pattern would match at each position without moving p on, and the loop below would
  // not end.
  if (from->length == 0)
  {
    svm_push_copy(vm, 1);
    return RESULT;
  }
  std::string out;
  out.reserve(size_t(s->length));
  int64_t p = 0;
  // Matches are taken from left to right and do not overlap: replacing "aa" by "b" in "aaa"
  // matches at 0, moves to 2 and leaves one "a" over, giving "ba".
  while (p + from->length <= s->length)
  {
    if (memcmp(s->chars + p, from->chars, size_t(from->length)) == 0)
    {
      out.append(to->chars, size_t(to->length));
      p += from->length;
    }
    else
      out.push_back(s->chars[p++]);
  }
  // Copies the tail too short to hold another match. When the pattern is longer than the string,
  // the loop never ran and this is the whole text.
  out.append(s->chars + p, size_t(s->length - p));
  return push_text(vm, out);
}

int64_t s_join(SDVM *vm)
{
  if (arg_count(vm) > JOIN_MAX_ARGS)
    return svm_raise_error(vm, "Too many arguments");
  // The separator, array and filter are held in locals because a filter or a _tostring runs script
  // code in the middle of the join.
  ValueRef separator(self(vm));
  ValueRef array(arg(vm, 2));
  ValueRef filter(arg_count(vm) >= 3 ? arg(vm, 3) : make_null());
  bool hasFilter = arg_count(vm) >= 3;
  // The quick path needs plain strings throughout and no filter. It is told not to drop the
  // values, as they belong to the array and must survive the call. If it returns false nothing has
  // been pushed, and the loop below does the work.
  if (!hasFilter && push_joined_strings(vm, separator.value.string, array.value.array->elements.data,
                                        int64_t(array.value.array->size()), false))
    return RESULT;
  std::string out;
  std::string converted;
  bool first = true;
  // The size is read again on each turn, since the filter or a _tostring can shorten the array
  // during the loop.
  for (uint32_t i = 0; i < array.value.array->size(); i++)
  {
    if (i + JOIN_PREFETCH_AHEAD < array.value.array->size())
      prefetch_value(array.value.array->elements[i + JOIN_PREFETCH_AHEAD]);
    ValueRef e(read_through_weak(array.value.array->elements[i]));
    if (hasFilter)
    {
      if (filter.value.type == SDTYPE_BOOL)
      {
        // A filter of true leaves out nulls and empty strings; a filter of false keeps everything.
        // Items left out get no separator either.
        if (filter.value.raw && (is_null(e.value) || (e.value.type == SDTYPE_STRING && e.value.string->length == 0)))
          continue;
      }
      else
      {
        // Pushes the function, then the separator as its `this`, then the item, which is why two
        // arguments are passed.
        svm_push_handle(vm, &filter.value);
        svm_push_handle(vm, &separator.value);
        svm_push_handle(vm, &e.value);
        if (svm_call_closure(vm, 2, true, true) != 0)
        {
          // After a failed call only the function is left on the stack; after a successful one the
          // result lies above it, hence the pop of 2 below.
          svm_pop(vm, 1);
          return FAILED;
        }
        bool keep = !value_is_false(*vm->top());
        svm_pop(vm, 2);
        if (!keep)
          continue;
      }
    }
    // A flag rather than a test of i, because the filter may have left out the leading items: "",
    // "a", "b" with a filter of true and "," gives "a,b".
    if (!first)
      out.append(separator.value.string->chars, size_t(separator.value.string->length));
    if (!append_text(vm, e.value, out, converted))
      return svm_raise_error(vm, "Failed to convert array item to string");
    first = false;
  }
  return push_text(vm, out);
}

int64_t s_concat(SDVM *vm)
{
  SDString *sep = self_string(vm);
  const int64_t count = arg_count(vm);
  // The values lie next to each other on the stack, so they are passed as a run starting at
  // argument 2. They belong to this call and may be dropped during the copy. If a value is not a
  // string, none has been dropped, and the loop below can still read them all.
  if (push_joined_strings(vm, sep, count >= 2 ? &arg(vm, 2) : nullptr, count - 1, true))
    return RESULT;
  std::string out;
  std::string converted;
  for (int64_t i = 2; i <= count; i++)
  {
    if (i + JOIN_PREFETCH_AHEAD <= count)
      prefetch_value(arg(vm, i + JOIN_PREFETCH_AHEAD));
    if (i > 2)
      out.append(sep->chars, size_t(sep->length));
    if (!append_text(vm, arg(vm, i), out, converted))
      return svm_raise_error(vm, "Failed to convert array item to string");
  }
  return push_text(vm, out);
}

// Appends pieces of a text, as strings, to the array on the stack top, a few pieces
// behind the scan that finds them: the pieces of a long text are mostly strings already
// interned and cold, and the scan asks for each one's bucket, then its chain, while the
// pieces before it are interned, so that their misses overlap.
class PieceInterner
{
public:
  // Appends to the array on top of the stack.
  explicit PieceInterner(SDVM *vm) : array(vm->top()->array), table(vm->shared->strings) {}

  // Queues a piece without copying it, so the text must stay alive until flush. The piece has its
  // bucket prefetched now, its chain four additions later, and is interned eight additions later,
  // when the ring is full and needs its place.
  void add(const char *text, int64_t length)
  {
    if (count == AHEAD)
      internOldest();
    Piece &piece = ring[(first + count) % AHEAD];
    const uint64_t hash = string_hash(text, length);
    piece = {text, length, hash, string_slot(hash, text, length)};
    table.prefetchBucket(piece.slot);
    count++;
    // Picks the piece four places behind the newest: with first 0 and count 5 that is ring[0]. The
    // test also keeps the unsigned subtraction from going below zero.
    if (count > AHEAD / 2)
      table.prefetchChain(ring[(first + count - 1 - AHEAD / 2) % AHEAD].slot);
  }

  // Must be called after the last add, because up to eight pieces are still waiting and no
  // destructor appends them.
  void flush()
  {
    while (count > 0)
      internOldest();
  }

private:
  static constexpr uint32_t AHEAD = 8;
  // The hash and slot are worked out once in add and passed on to the table, so interning does not
  // read the text again to hash it.
  struct Piece
  {
    const char *text;
    int64_t length;
    uint64_t hash;
    uint64_t slot;
  };

  // Needs count above zero. The oldest piece goes first, so the array receives the pieces in the
  // order of the text.
  void internOldest()
  {
    const Piece &piece = ring[first];
    array->append(make_object(SDTYPE_STRING, table.add(piece.text, piece.length, piece.hash, piece.slot)));
    first = (first + 1) % AHEAD;
    count--;
  }

  SDArray *array;
  StringTable &table;
  Piece ring[AHEAD];
  uint32_t first = 0;
  uint32_t count = 0;
};

int64_t s_split(SDVM *vm)
{
  SDString *s = self_string(vm);
  // Has to come before the PieceInterner, which takes the array from the stack top.
  svm_create_array(vm, 0);
  PieceInterner pieces(vm);
  if (arg_count(vm) < 3 || is_null(arg(vm, 2)))
  {
    int64_t p = 0;
    while (p < s->length)
    {
      while (p < s->length && is_white(uint8_t(s->chars[p])))
        p++;
      int64_t start = p;
      while (p < s->length && !is_white(uint8_t(s->chars[p])))
        p++;
      // Runs of white space, also at the ends, produce no empty pieces: "  a  b " gives "a" and
      // "b", and a blank string gives an empty array.
      if (p > start)
        pieces.add(s->chars + start, p - start);
    }
    pieces.flush();
    return RESULT;
  }
  SDString *sep = arg(vm, 2).string;
  // The search below reads the separator's first byte and compares length - 1 more, which for an
  // empty one would wrap to a huge size.
  if (sep->length == 0)
    return svm_raise_error(vm, "empty separator");
  // A match lies wholly inside the string: a separator holding a zero byte must not
  // match past the end and resume outside it. Candidates are found by its first byte.
  int64_t start = 0, p = 0;
  // The last offset at which the separator still fits. It is negative when the separator is longer
  // than the string; the loop is then skipped and the whole string becomes the only piece.
  const int64_t lastStart = s->length - sep->length;
  while (p <= lastStart)
  {
    const void *found = memchr(s->chars + p, uint8_t(sep->chars[0]), size_t(lastStart - p + 1));
    if (!found)
      break;
    p = static_cast<const char *>(found) - s->chars;
    // memchr has already matched the first byte, so only the rest is compared.
    if (memcmp(s->chars + p + 1, sep->chars + 1, size_t(sep->length - 1)) == 0)
    {
      pieces.add(s->chars + start, p - start);
      p += sep->length;
      start = p;
    }
    else
      p++;
  }
  // The rest is added even when it is empty, and neighbouring separators leave empty pieces
  // between them: ",a," at "," gives "", "a" and "". Joining the pieces with the same separator
  // restores the text.
  pieces.add(s->chars + start, s->length - start);
  pieces.flush();
  return RESULT;
}

int64_t s_weakref(SDVM *vm)
{
  svm_create_weak_ref(vm, 1);
  return RESULT;
}

int64_t s_clone(SDVM *vm)
{
  svm_push_copy(vm, 1);
  return RESULT;
}

// ---------------------------------------------------------------------------
// Null, Integer, Float, Bool

int64_t null_constructor(SDVM *)
{
  return NO_RESULT;
}

int64_t int_constructor(SDVM *vm)
{
  // Without an argument the result is 0. A number base is read from argument 3, and only when the
  // value is a string.
  if (arg_count(vm) < 2)
  {
    svm_push_int(vm, 0);
    return RESULT;
  }
  const tagSDObject &v = arg(vm, 2);
  int64_t i = 0;
  float f = 0;
  switch (v.type)
  {
  case SDTYPE_BOOL:
    svm_push_int(vm, v.raw ? 1 : 0);
    return RESULT;
  case SDTYPE_INTEGER:
  case SDTYPE_FLOAT:
    number_arg(v, i);
    svm_push_int(vm, i);
    return RESULT;
  case SDTYPE_STRING:
  {
    int64_t base;
    if (!base_arg(vm, 3, base))
      return svm_raise_error(vm, "cannot convert string to Integer");
    Parse r = parse_number(v.string, base, i, f);
    if (r == Parse::FAILED)
      return svm_raise_error(vm, "cannot convert string to Integer");
    svm_push_int(vm, r == Parse::OK_INT ? i : svm_float_to_int(f));
    return RESULT;
  }
  default:
    return svm_raise_error(vm, "cannot convert to Integer");
  }
}

int64_t float_constructor(SDVM *vm)
{
  if (arg_count(vm) < 2)
  {
    svm_push_float(vm, 0);
    return RESULT;
  }
  const tagSDObject &v = arg(vm, 2);
  float f = 0;
  switch (v.type)
  {
  case SDTYPE_BOOL:
    svm_push_float(vm, v.raw ? 1.0f : 0.0f);
    return RESULT;
  case SDTYPE_INTEGER:
    svm_push_float(vm, float(v.integer));
    return RESULT;
  case SDTYPE_FLOAT:
    svm_push_float(vm, float_value(v));
    return RESULT;
  case SDTYPE_STRING:
    if (!parse_float(v.string, f))
      return svm_raise_error(vm, "cannot convert string to Float");
    svm_push_float(vm, f);
    return RESULT;
  default:
    return svm_raise_error(vm, "cannot convert to Float");
  }
}

int64_t bool_constructor(SDVM *vm)
{
  svm_push_bool(vm, arg_count(vm) >= 2 && !value_is_false(arg(vm, 2)));
  return RESULT;
}

// A bool is handled before number_arg, as in base_arg. If number_arg sets nothing, the result is
// 0.
int64_t number_as_int(const tagSDObject &v)
{
  if (v.type == SDTYPE_BOOL)
    return v.raw ? 1 : 0;
  int64_t i = 0;
  number_arg(v, i);
  return i;
}

int64_t n_tointeger(SDVM *vm)
{
  svm_push_int(vm, number_as_int(self(vm)));
  return RESULT;
}

int64_t n_tofloat(SDVM *vm)
{
  const tagSDObject &v = self(vm);
  float f = v.type == SDTYPE_FLOAT ? float_value(v) : v.type == SDTYPE_INTEGER ? float(v.integer) : (v.raw ? 1.0f : 0.0f);
  svm_push_float(vm, f);
  return RESULT;
}

int64_t n_tochar(SDVM *vm)
{
  // Keeps the low eight bits, so 321 gives the character 65, "A". The length is passed as 1, which
  // lets 0 produce a string holding one zero byte.
  char c = char(uint8_t(number_as_int(self(vm))));
  return push_text(vm, &c, 1);
}

int64_t n_itself(SDVM *vm)
{
  svm_push_copy(vm, 1);
  return RESULT;
}

// ---------------------------------------------------------------------------
// Function and Class calls

bool called_from_script(SDVM *vm)
{
  // The top frame is that of the running native, so its caller is one below it.
  return vm->frameCount >= 2 && vm->frames[vm->frameCount - 2].closure.type == SDTYPE_CLOSURE;
}

// Calls `this` with the values at first..last as its arguments (`this` of the callee
// first; null when none).
int64_t call_self(SDVM *vm, int64_t first, int64_t last, bool raiseError, bool allowTail)
{
  // Counts the callee's `this` among the values: f.call(env, 1, 2) has four stack arguments, and 2
  // to 4 make n = 3. Called with nothing, n is 0 and a null is pushed in place of `this`, so the
  // callee still gets one argument.
  int64_t n = last >= first ? last - first + 1 : 0;
  svm_reserve_stack(vm, n + 3);
  svm_push_copy(vm, 1);
  if (n == 0)
    svm_push_null(vm);
  for (int64_t i = first; i <= last; i++)
    svm_push_copy(vm, i);
  int64_t count = n ? n : 1;
  const tagSDObject &f = self(vm);
  // A tail call hands the callee to the calling script instead of running it nested in this
  // native, so it is used only where a script closure called this native. Generator functions,
  // native closures and classes take the ordinary call below, as do pcall and the class methods,
  // which pass allowTail false.
  if (allowTail && f.type == SDTYPE_CLOSURE && !f.closure->proto->isGenerator && called_from_script(vm))
    return svm_tail_call(vm, count);
  return svm_call_closure(vm, count, true, raiseError) == 0 ? RESULT : FAILED;
}

int64_t f_call(SDVM *vm)
{
  return call_self(vm, 2, arg_count(vm), true, true);
}

int64_t f_pcall(SDVM *vm)
{
  return call_self(vm, 2, arg_count(vm), false, false);
}

// Like call_self, but the values come from an array whose first element becomes the callee's
// `this`. An empty array passes a null `this`. Failure is returned as FAILED in both modes;
// raiseError only goes on to svm_call_closure.
int64_t array_call(SDVM *vm, bool raiseError)
{
  ValueRef array(arg(vm, 2));
  SDArray *a = array.value.array;
  int64_t n = a->size();
  svm_reserve_stack(vm, n + 3);
  svm_push_copy(vm, 1);
  if (n == 0)
    svm_push_null(vm);
  for (uint32_t i = 0; i < a->size(); i++)
    svm_push_handle(vm, &a->elements[i]);
  return svm_call_closure(vm, n ? n : 1, true, raiseError) == 0 ? RESULT : FAILED;
}

int64_t f_acall(SDVM *vm)
{
  return array_call(vm, true);
}

int64_t f_pacall(SDVM *vm)
{
  return array_call(vm, false);
}

int64_t f_bindenv(SDVM *vm)
{
  // svm_bind_environment is given the function's position and finds the environment on the stack
  // top, so the environment is copied there first.
  svm_push_copy(vm, 2);
  return svm_bind_environment(vm, 1) == 0 ? RESULT : FAILED;
}

int64_t f_getfreevar(SDVM *vm)
{
  int64_t i = arg(vm, 2).integer;
  // The result table goes onto the stack before the variable's value, so that it is on top again
  // after the pop below, where set_slot expects it.
  svm_create_table(vm);
  const char *name = svm_push_free_variable(vm, 1, i);
  if (!name)
    return svm_raise_error(vm, "Invalid free variable index");
  // Holds the value while it is off the stack, between the pop and the moment it is stored in the
  // table.
  ValueRef value(*vm->top());
  svm_pop(vm, 1);
  set_slot(vm, "name", make_string(vm->shared, name));
  set_slot(vm, "value", value.value);
  return RESULT;
}

// ---------------------------------------------------------------------------
// Generator and Thread

int64_t g_getstatus(SDVM *vm)
{
  static const char *const WORDS[] = {"running", "suspended", "dead"};
  uint32_t s = self(vm).generator->state;
  // The number of the state is the index into WORDS; a value beyond the last entry is reported as
  // dead instead of reading past the array.
  svm_push_string(vm, s <= 2 ? WORDS[s] : "dead", -1);
  return RESULT;
}

SDVM *thread_arg(SDVM *vm)
{
  // Null when `this` is not a thread; callers raise an error before they use the result.
  return self(vm).type == SDTYPE_THREAD ? self(vm).thread : nullptr;
}

// Copies the thread's top to the caller and pops it from the thread.
void take_thread_result(SDVM *vm, SDVM *thread)
{
  svm_push_stack_copy_from(vm, thread, -1);
  svm_pop(thread, 1);
}

int64_t th_call(SDVM *vm)
{
  SDVM *thread = thread_arg(vm);
  if (!thread)
    return svm_raise_error(vm, "wrong parameter");
  // The values passed, without the thread itself. They are copied from this stack to the thread's,
  // above its root table, which serves as `this`; hence n + 1 arguments in the call. The value
  // lying below the root table on the thread's stack is what gets called.
  int64_t n = arg_count(vm) - 1;
  if (svm_reserve_stack(thread, n + 3) != 0)
    return svm_raise_error(vm, "cannot resize the thread's stack");
  svm_push_root_table(thread);
  for (int64_t i = 2; i <= arg_count(vm); i++)
    svm_push_stack_copy_from(thread, vm, i);
  if (svm_call_closure(thread, n + 1, true, true) != 0)
  {
    // The error was raised in the thread, so it is copied to the calling VM, which would otherwise
    // fail without a message of its own.
    vm->lastError.assign(thread->lastError.value);
    return FAILED;
  }
  take_thread_result(vm, thread);
  return RESULT;
}

int64_t wake_thread(SDVM *vm, bool throwError)
{
  SDVM *thread = thread_arg(vm);
  if (!thread)
    return svm_raise_error(vm, "wrong parameter");
  // Only a suspended thread can go on. The numbers 0, 1 and 2 stand for the words idle, running
  // and suspended listed in th_getstatus.
  int64_t state = svm_get_vm_state(thread);
  if (state == 0)
    return svm_raise_error(vm, "cannot wakeup a idle thread");
  if (state == 1)
    return svm_raise_error(vm, "cannot wakeup a running thread");
  bool pushed = arg_count(vm) >= 2;
  bool propagate = true;
  if (throwError)
  {
    // The error value is moved to the thread and made its current error, so that on waking it is
    // thrown at the point where the thread was suspended. An optional bool in argument 3 says
    // whether an error that the thread leaves uncaught also fails this call.
    svm_push_stack_copy_from(thread, vm, 2);
    svm_raise_top(thread);
    if (arg_count(vm) >= 3 && arg(vm, 3).type == SDTYPE_BOOL)
      propagate = arg(vm, 3).raw != 0;
  }
  else if (pushed)
    svm_push_stack_copy_from(thread, vm, 2);
  // The second argument tells the thread that a value was pushed for it. It stays false when
  // throwing, as the pushed value then serves as the error.
  int64_t r = svm_wake_up_vm(thread, !throwError && pushed, true, true, throwError);
  if (r != 0)
  {
    // Cuts the thread's stack back to its bottom value, so nothing of the failed run is left on
    // it. This is done before either return, even when the error is then swallowed.
    svm_set_top(thread, 1);
    if (throwError && !propagate)
      return NO_RESULT;
    vm->lastError.assign(thread->lastError.value);
    return FAILED;
  }
  take_thread_result(vm, thread);
  // Idle here means that the thread ran to its end rather than suspending again. Its stack is cut
  // back only then and only after the result was taken; a suspended thread still needs its values.
  if (svm_get_vm_state(thread) == 0)
    svm_set_top(thread, 1);
  return RESULT;
}

int64_t th_wakeup(SDVM *vm)
{
  return wake_thread(vm, false);
}

int64_t th_wakeupthrow(SDVM *vm)
{
  return wake_thread(vm, true);
}

int64_t th_getstatus(SDVM *vm)
{
  static const char *const WORDS[] = {"idle", "running", "suspended"};
  int64_t s = svm_get_vm_state(self(vm).thread);
  // Guards the lookup in WORDS against a state outside its three entries.
  if (s < 0 || s > 2)
    return svm_raise_error(vm, "internal VM error");
  svm_push_string(vm, WORDS[s], -1);
  return RESULT;
}

int64_t th_getstackinfos(SDVM *vm)
{
  SDVM *thread = thread_arg(vm);
  if (!thread)
    return svm_raise_error(vm, "wrong parameter");
  // Remembered so that anything svm_push_stack_info puts on the thread's stack can be removed
  // without knowing how much it was.
  int64_t top = svm_get_top(thread);
  int64_t level = 0;
  number_arg(arg(vm, 2), level);
  if (svm_push_stack_info(thread, level))
    svm_push_stack_copy_from(vm, thread, -1);
  else
    svm_push_null(vm);
  svm_set_top(thread, top);
  return RESULT;
}

// ---------------------------------------------------------------------------
// Class, Instance, WeakRef, UserData

int64_t c_instance(SDVM *vm)
{
  return svm_create_instance(vm, 1) == 0 ? RESULT : FAILED;
}

int64_t c_getbase(SDVM *vm)
{
  return svm_push_base_class(vm, 1) == 0 ? RESULT : FAILED;
}

int64_t c_newmember(SDVM *vm)
{
  bool isStatic = arg_count(vm) >= 5 && !value_is_false(arg(vm, 5));
  // The key and then the value must be on the stack top, in this order, for svm_create_member.
  // Without argument 5 the member is not static.
  svm_push_copy(vm, 2);
  svm_push_copy(vm, 3);
  return svm_create_member(vm, 1, isStatic) == 0 ? NO_RESULT : FAILED;
}

// Lets the same natives serve classes and instances: an instance answers with its class. Other
// types give null.
SDClass *class_of_self(SDVM *vm)
{
  const tagSDObject &v = self(vm);
  return v.type == SDTYPE_CLASS ? v.klass : v.type == SDTYPE_INSTANCE ? v.instance->klass : nullptr;
}

int64_t c_getfuncinfos(SDVM *vm)
{
  SDClass *cls = class_of_self(vm);
  // A class is called through its _call metamethod, so that function is the one described.
  // push_function_info pushes nothing when it returns false, which leaves room for the null.
  if (!cls || !push_function_info(vm, cls->metamethods[MM_CALL]))
    svm_push_null(vm);
  return RESULT;
}

int64_t c_call(SDVM *vm)
{
  return call_self(vm, 2, arg_count(vm), true, false);
}

int64_t c_getmetamethod(SDVM *vm)
{
  int index = vm->shared->metamethodIndexOf(arg(vm, 2));
  if (index < 0)
    return svm_raise_error(vm, "Unknown metamethod");
  return push(vm, class_of_self(vm)->metamethods[index]);
}

int64_t c_lock(SDVM *vm)
{
  SDClass *cls = self(vm).klass;
  // Locking an already locked class is no error. The class itself is returned, so calls can be
  // chained.
  if (!cls->isLocked() && !cls->lock(vm))
    return FAILED;
  svm_push_copy(vm, 1);
  return RESULT;
}

int64_t i_getclass(SDVM *vm)
{
  return svm_push_class_of(vm, 1) == 0 ? RESULT : FAILED;
}

int64_t i_rawset(SDVM *vm)
{
  // Tested before the copies are pushed, so a frozen instance is left unchanged. On success the
  // instance is returned.
  if (refuse_frozen(vm))
    return FAILED;
  svm_push_copy(vm, 2);
  svm_push_copy(vm, 3);
  if (svm_set_slot_raw(vm, 1) != 0)
    return FAILED;
  svm_push_copy(vm, 1);
  return RESULT;
}

int64_t w_constructor(SDVM *vm)
{
  svm_create_weak_ref(vm, 2);
  return RESULT;
}

int64_t w_ref(SDVM *vm)
{
  return svm_push_weak_ref_value(vm, 1) == 0 ? RESULT : FAILED;
}

int64_t u_getfuncinfos(SDVM *vm)
{
  SDTable *d = self(vm).userData->delegate;
  tagSDObject call;
  // The delegate is looked up by the metamethod's name, as it is a plain table without the indexed
  // metamethods a class has. Each failing step ends in a null result.
  if (!d || !d->get(*vm->shared->metamethodName(MM_CALL), call) || !push_function_info(vm, call))
    svm_push_null(vm);
  return RESULT;
}

// ---------------------------------------------------------------------------
// Function information

void push_int_array(SDVM *vm, const char *key, const int64_t *values, int64_t n)
{
  svm_push_string(vm, key, -1);
  svm_create_array(vm, 0);
  for (int64_t i = 0; i < n; i++)
  {
    svm_push_int(vm, values[i]);
    svm_append_to_array(vm, -2);
  }
  svm_create_slot(vm, -3, false);
}

void closure_info(SDVM *vm, SDClosure *c)
{
  SDFunctionProto *p = c->proto;
  set_slot(vm, "native", make_bool(false));
  set_slot(vm, "pure", make_bool(p->pure));
  set_slot(vm, "nodiscard", make_bool(p->nodiscard));
  set_slot(vm, "name", p->name.value);
  set_slot(vm, "freevars", make_integer(p->outerVarCount));
  set_slot(vm, "src", p->sourceName.value);
  int64_t line = 0;
  // The line table begins with a 32-bit header that holds the first line together with a flag bit,
  // which is masked off. It is copied out with memcpy because lineInfo need not be aligned for a
  // 32-bit read. Without line information the line is reported as 0.
  if (p->lineInfoCount)
  {
    uint32_t header;
    memcpy(&header, p->lineInfo, sizeof(header));
    line = int64_t(header & ~linetable::COMPACT_BIT);
  }
  set_slot(vm, "line", make_integer(line));
  // The variable-argument parameter comes last and is left out of the list; it is described by
  // varargs and varargs_type_mask instead. With 4 parameters, varParams set and one default, 3 are
  // listed and 2 are required.
  uint32_t listed = p->parameterCount - (p->varParams ? 1 : 0);
  svm_push_string(vm, "parameters", -1);
  svm_create_array(vm, 0);
  for (uint32_t i = 0; i < listed; i++)
  {
    svm_push_handle(vm, &p->parameters[i]);
    svm_append_to_array(vm, -2);
  }
  svm_create_slot(vm, -3, false);
  svm_push_string(vm, "defparams", -1);
  svm_create_array(vm, 0);
  for (uint32_t i = 0; i < c->defaultCount; i++)
  {
    svm_push_handle(vm, &c->defaultValues[i]);
    svm_append_to_array(vm, -2);
  }
  svm_create_slot(vm, -3, false);
  set_slot(vm, "required_params", make_integer(int64_t(listed) - int64_t(c->defaultCount)));
  set_slot(vm, "varargs", make_bool(p->varParams != 0));
  std::string masks;
  int64_t typeMasks[256];
  int64_t n = 0;
  // A missing mask array is reported as -1, all bits set, for each parameter. The bound of 256
  // keeps the writes inside the local array.
  for (uint32_t i = 0; i < listed && n < 256; i++)
    typeMasks[n++] = p->paramTypeMasks ? int64_t(p->paramTypeMasks[i]) : -1;
  push_int_array(vm, "typecheck", typeMasks, n);
  set_slot(vm, "return_type_mask", make_integer(p->resultTypeMask));
  int64_t varargsMask = 0;
  if (p->varParams)
    varargsMask = p->paramTypeMasks ? int64_t(p->paramTypeMasks[p->parameterCount - 1]) : -1;
  set_slot(vm, "varargs_type_mask", make_integer(varargsMask));
  // Stays null when the table has no entry for this prototype, whose address is the key.
  tagSDObject doc = make_null();
  vm->shared->docstrings.value.table->get(make_user_pointer(p), doc);
  set_slot(vm, "doc", doc);
}

void native_info(SDVM *vm, SDNativeClosure *c)
{
  // The number of arguments needed, counting `this`: a check of 3 means exactly 3, -2 means at
  // least 2, and 0 means no check, taken as 1. With k = 3 and no declaration, the parameters are
  // listed as this, arg1 and arg2.
  int64_t k = c->paramCheck == 0 ? 1 : c->paramCheck < 0 ? -c->paramCheck : c->paramCheck;
  tagSDObject declText;
  NativeFunctionSignature sig(vm->shared);
  bool declared = false;
  // One table serves two purposes for a native: the declaration text is stored under the bitwise
  // complement of the function's address, and the documentation, read further down, under the
  // address itself. Code that stores either must use the same keys.
  if (vm->shared->docstrings.value.table->get(
          make_user_pointer(reinterpret_cast<void *>(~reinterpret_cast<uintptr_t>(c->function))), declText) &&
      declText.type == SDTYPE_STRING)
  {
    int pos;
    ValueRef message;
    // If the text does not parse, the function is described from its argument check alone, just as
    // if it had no declaration.
    declared = parse_function_type_string(vm->shared, declText.string->chars, sig, pos, message);
  }
  set_slot(vm, "native", make_bool(true));
  set_slot(vm, "pure", make_bool(c->pure));
  set_slot(vm, "nodiscard", make_bool(c->nodiscard));
  set_slot(vm, "name", c->name.value);
  set_slot(vm, "freevars", make_integer(c->freeVarCount));
  set_slot(vm, "src", make_null());
  set_slot(vm, "line", make_null());
  svm_push_string(vm, "parameters", -1);
  svm_create_array(vm, 0);
  svm_push_string(vm, "this", -1);
  svm_append_to_array(vm, -2);
  if (declared)
    for (uint32_t i = 0; i < sig.paramNames.count; i++)
    {
      svm_push_handle(vm, &sig.paramNames[i]);
      svm_append_to_array(vm, -2);
    }
  else
    for (int64_t i = 1; i < k; i++)
    {
      char name[32];
      snprintf(name, sizeof(name), "arg%d", int(i));
      svm_push_string(vm, name, -1);
      svm_append_to_array(vm, -2);
    }
  svm_create_slot(vm, -3, false);
  svm_push_string(vm, "defparams", -1);
  // Only the number of optional parameters is known for a native, not their default values, so the
  // array is created with that length and not filled in.
  svm_create_array(vm, declared ? int32_t(int64_t(sig.paramNames.count) - sig.requiredCount) : 0);
  svm_create_slot(vm, -3, false);
  set_slot(vm, "required_params", make_integer(k));
  set_slot(vm, "paramscheck", make_integer(c->paramCheck));
  // Without a declaration, a check of zero or below sets no upper limit on the arguments, so the
  // function counts as taking variable ones, with -1 as their mask.
  bool varargs = declared ? sig.varargsMask != 0 : c->paramCheck <= 0;
  set_slot(vm, "varargs", make_bool(varargs));
  push_int_array(vm, "typecheck", c->typeChecks.data, c->typeChecks.count);
  set_slot(vm, "return_type_mask", make_integer(c->resultTypeMask));
  set_slot(vm, "varargs_type_mask", make_integer(declared ? sig.varargsMask : varargs ? -1 : 0));
  tagSDObject doc = make_null();
  vm->shared->docstrings.value.table->get(make_user_pointer(reinterpret_cast<void *>(c->function)), doc);
  set_slot(vm, "doc", doc);
}
} // namespace

// Pushes one table on success and nothing on failure, so a caller can push null in its place. Only
// script closures and native closures are accepted; a class or instance must first be resolved to
// its call metamethod, as c_getfuncinfos does.
bool push_function_info(SDVM *vm, const tagSDObject &fn)
{
  if (fn.type != SDTYPE_CLOSURE && fn.type != SDTYPE_NATIVECLOSURE)
    return false;
  // Keeps the function alive while the table is filled, since fn only refers to a value the caller
  // holds elsewhere.
  ValueRef hold(fn);
  svm_create_table_sized(vm, FUNCINFO_SLOTS);
  if (fn.type == SDTYPE_CLOSURE)
    closure_info(vm, hold.value.closure);
  else
    native_info(vm, hold.value.nativeClosure);
  return true;
}

// The number after each native is its argument check and counts `this`: 3 for replace means
// exactly two script arguments, and -2 for indexof means at least one. The natives read their
// arguments without testing most types, so the check and the mask must be changed together with
// the code. The empty row ends the table.
const NativeRegistration STRING_METHODS[] = {
    {"constructor", s_constructor, 2, nullptr, nullptr, false, false},
    {"len", m_len, 1, "s", nullptr, true, false},
    {"tointeger", s_tointeger, -1, "sn", nullptr, true, false},
    {"tofloat", s_tofloat, 1, "s", nullptr, true, false},
    {"tostring", s_tostring, 1, ".", nullptr, true, false},
    {"hash", s_hash, 1, "s", nullptr, true, false},
    {"slice", s_slice, -1, "s n  n", nullptr, true, false},
    {"indexof", s_indexof, -2, "s s n", nullptr, true, false},
    {"contains", s_contains, -2, "s s n", nullptr, true, false},
    {"hasindex", s_hasindex, -2, "s n", nullptr, true, false},
    {"tolower", s_tolower, -1, "s n n", nullptr, true, false},
    {"toupper", s_toupper, -1, "s n n", nullptr, true, false},
    {"subst", s_subst, -2, "s", nullptr, true, false},
    {"replace", s_replace, 3, "s s s", nullptr, true, false},
    {"join", s_join, -2, "s a b|c", nullptr, true, false},
    {"concat", s_concat, -2, "s", nullptr, true, false},
    {"split", s_split, -1, "s s", nullptr, true, false},
    {"weakref", s_weakref, 1, nullptr, nullptr, false, false},
    {"clone", s_clone, 1, ".", nullptr, false, false},
    {"strip", strlib_native<strlib_strip, 1>, 1, "s", nullptr, false, false},
    {"lstrip", strlib_native<strlib_lstrip, 1>, 1, "s", nullptr, false, false},
    {"rstrip", strlib_native<strlib_rstrip, 1>, 1, "s", nullptr, false, false},
    {"split_by_chars", strlib_native<strlib_split_by_chars, 1>, -2, "ssb", nullptr, false, false},
    {"escape", strlib_native<strlib_escape, 1>, 1, "s", nullptr, false, false},
    {"startswith", strlib_native<strlib_startswith, 1>, 2, "ss", nullptr, false, false},
    {"endswith", strlib_native<strlib_endswith, 1>, 2, "ss", nullptr, false, false},
    {}};

const NativeRegistration NULL_METHODS[] = {{"constructor", null_constructor, -1, nullptr, nullptr, false, false}, {}};

// Rows shared by the integer, float and bool tables. They include the closing empty row, so a row
// for one type alone must stand before the macro. A weak reference to a number or its clone is the
// number itself, so both use n_itself.
#define NUMBER_ROWS                                                                                                    \
  {"tointeger", n_tointeger, 1, "n|b", nullptr, true, false}, {"tofloat", n_tofloat, 1, "n|b", nullptr, true, false},   \
      {"tostring", m_tostring, 1, ".", nullptr, true, false}, {"tochar", n_tochar, 1, "n|b", nullptr, true, false},     \
      {"weakref", n_itself, 1, nullptr, nullptr, false, false}, {"clone", n_itself, 1, ".", nullptr, false, false},     \
  {                                                                                                                    \
  }

const NativeRegistration INTEGER_METHODS[] = {{"constructor", int_constructor, -1, nullptr, nullptr, false, false},
                                              NUMBER_ROWS};
const NativeRegistration FLOAT_METHODS[] = {{"constructor", float_constructor, -1, nullptr, nullptr, false, false},
                                            NUMBER_ROWS};
const NativeRegistration BOOL_METHODS[] = {{"constructor", bool_constructor, -1, nullptr, nullptr, false, false},
                                           NUMBER_ROWS};
#undef NUMBER_ROWS

const NativeRegistration FUNCTION_METHODS[] = {
    {"call", f_call, -1, "c", nullptr, false, false},
    {"pcall", f_pcall, -1, "c", nullptr, false, false},
    {"acall", f_acall, 2, "ca", nullptr, false, false},
    {"pacall", f_pacall, 2, "ca", nullptr, false, false},
    {"weakref", m_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", m_tostring, 1, ".", nullptr, false, false},
    {"bindenv", f_bindenv, 2, "c x|y|t", nullptr, false, false},
    {"getfuncinfos", m_getfuncinfos, 1, "c", nullptr, false, false},
    {"getfreevar", f_getfreevar, 2, "ci", nullptr, false, false},
    {"clone", m_clone, 1, ".", nullptr, false, false},
    {}};

const NativeRegistration GENERATOR_METHODS[] = {
    {"getstatus", g_getstatus, 1, "g", nullptr, false, false},
    {"weakref", m_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", m_tostring, 1, ".", nullptr, false, false},
    {"clone", m_clone, 1, ".", nullptr, false, false},
    {}};

const NativeRegistration THREAD_METHODS[] = {
    {"call", th_call, -1, "v", nullptr, false, false},
    {"wakeup", th_wakeup, -1, "v", nullptr, false, false},
    {"wakeupthrow", th_wakeupthrow, -2, "v.b", nullptr, false, false},
    {"getstatus", th_getstatus, 1, "v", nullptr, false, false},
    {"weakref", m_weakref, 1, nullptr, nullptr, false, false},
    {"getstackinfos", th_getstackinfos, 2, "vn", nullptr, false, false},
    {"tostring", m_tostring, 1, ".", nullptr, false, false},
    {"clone", m_clone, 1, ".", nullptr, false, false},
    {}};

// pcall, acall and pacall are the natives of functions, reused because they only pass `this` on to
// be called; the mask alone differs.
const NativeRegistration CLASS_METHODS[] = {
    {"rawget", m_rawget, 2, "y", nullptr, true, false},
    {"rawset", m_rawset, 3, "y", nullptr, false, false},
    {"rawin", m_rawin, 2, "y", nullptr, true, false},
    {"weakref", m_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", m_tostring, 1, ".", nullptr, false, false},
    {"instance", c_instance, 1, "y", nullptr, false, false},
    {"getbase", c_getbase, 1, "y", nullptr, true, false},
    {"newmember", c_newmember, -3, "y", nullptr, false, false},
    {"getfuncinfos", c_getfuncinfos, 1, "y", nullptr, false, false},
    {"call", c_call, -1, "y", nullptr, false, false},
    {"pcall", f_pcall, -1, "y", nullptr, false, false},
    {"acall", f_acall, 2, "ya", nullptr, false, false},
    {"pacall", f_pacall, 2, "ya", nullptr, false, false},
    {"__update", m_update, -2, "t|yt|y|x", nullptr, false, false},
    {"__merge", m_merge, -2, "t|yt|y|x", nullptr, true, false},
    {"getmetamethod", c_getmetamethod, 2, "ys", nullptr, false, false},
    {"hasindex", m_hasindex, 2, "y.", nullptr, true, false},
    {"clone", m_clone, 1, ".", nullptr, false, false},
    {"is_frozen", m_is_frozen, 1, ".", nullptr, false, false},
    {"lock", c_lock, 1, "y", nullptr, false, false},
    {}};

// getfuncinfos and getmetamethod are shared with classes and reach the instance's class through
// class_of_self.
const NativeRegistration INSTANCE_METHODS[] = {
    {"getclass", i_getclass, 1, "x", nullptr, true, false},
    {"rawget", m_rawget, 2, "x", nullptr, true, false},
    {"rawset", i_rawset, 3, "x", nullptr, false, false},
    {"rawin", m_rawin, 2, "x", nullptr, true, false},
    {"weakref", m_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", m_tostring, 1, ".", nullptr, false, false},
    {"getfuncinfos", c_getfuncinfos, 1, "x", nullptr, false, false},
    {"getmetamethod", c_getmetamethod, 2, "xs", nullptr, false, false},
    {"hasindex", m_hasindex, 2, "x.", nullptr, true, false},
    {"clone", m_clone, 1, ".", nullptr, false, false},
    {"is_frozen", m_is_frozen, 1, ".", nullptr, false, false},
    {"swap", m_swap, 3, "x..", nullptr, false, false},
    {}};

const NativeRegistration WEAKREF_METHODS[] = {
    {"constructor", w_constructor, 2, nullptr, nullptr, false, false},
    {"ref", w_ref, 1, "r", nullptr, false, false},
    {"weakref", m_weakref, 1, nullptr, nullptr, false, false},
    {"tostring", m_tostring, 1, ".", nullptr, false, false},
    {"clone", m_clone, 1, ".", nullptr, false, false},
    {}};

const NativeRegistration USERDATA_METHODS[] = {
    {"getfuncinfos", u_getfuncinfos, 1, "u", nullptr, false, false},
    {"clone", m_clone, 1, ".", nullptr, false, false},
    {"is_frozen", m_is_frozen, 1, ".", nullptr, false, false},
    {}};
} // namespace baselib
