/*
 * Turns values on a script machine's stack into JSON text, kept in a std::string or passed to a
 * callback as a zstd frame. writeAt picks the form by type and recurses through writeArray and
 * writeTable, while the text gathers between cursor and bufferEnd. When that space runs out,
 * makeRoom either grows the string or compresses what has gathered and starts the buffer again.
 * Iterators, keys and values of the open containers stay on the machine's stack, so each level
 * must leave the stack as it found it. finish comes last: it cuts the string to its text or ends
 * the frame.
 */
#include "prog/daruRoda/marlet/json/directJsonWriter.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include "prog/daruRoda/marlet/json/jsonLimits.h"

#include <zstd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <math.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace
{
// An array with more elements, or whose elements add up to more width, goes over several lines.
constexpr int64_t ONE_LINE_MAX_ELEMENTS = 5;
// Five strings of 10 bytes add up to 50 and stay on one line; one byte more breaks the array up.
constexpr int64_t ONE_LINE_MAX_WIDTH = 50;
// Counted for each element that is not a string, whatever its real length. Five of them make 30,
// so numbers alone never pass the width limit.
constexpr int64_t SCALAR_WIDTH = 6;
constexpr size_t STRING_RESERVE = 240;
constexpr int ZSTD_LEVEL = 1;

// Bytes from 0x80 up pass unchanged, so UTF-8 text is neither checked nor escaped.
bool needs_escape(unsigned char c)
{
  return c < 0x20 || c == '"' || c == '\\';
}

// Types with no JSON form are written as these texts in quotes, so the document stays parsable.
const char *placeholder_of(uint32_t type)
{
  switch (type)
  {
  case SDTYPE_USERPOINTER: return "<userpointer>";
  case SDTYPE_CLOSURE: return "<closure>";
  case SDTYPE_NATIVECLOSURE: return "<native closure>";
  case SDTYPE_GENERATOR: return "<generator>";
  case SDTYPE_THREAD: return "<thread>";
  case SDTYPE_CLASS: return "<class>";
  case SDTYPE_WEAKREF: return "<weakref>";
  case SDTYPE_USERDATA: return "<userdata>";
  case SDTYPE_INSTANCE: return "<instance>";
  default: return "<unknown>";
  }
}

bool is_container(uint32_t type)
{
  return type == SDTYPE_ARRAY || type == SDTYPE_TABLE;
}

// A string key's bytes; null text for a key of another type.
struct KeyText
{
  const char *text;
  // Left unset when text is null, so test text first.
  int64_t length;
};

// Where the next byte that a string must escape lies (length when none is left).
unsigned next_escape(const unsigned char *p, unsigned i, unsigned length)
{
#if defined(__SSE2__)
  // SSE2 has no unsigned byte comparison: the larger of x and 0x1F equals 0x1F just when x is at
  // most 0x1F. A signed comparison would take bytes from 0x80 up for control characters.
  const __m128i controlMax = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // The subtraction is unsigned, so i must not be past length. Full blocks of 16 alone are loaded,
  // which keeps the reads inside the string.
  for (; length - i >= 16; i += 16)
  {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, controlMax), controlMax);
    __m128i special = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first special
    // byte.
    if (int mask = _mm_movemask_epi8(special))
      return i + unsigned(__builtin_ctz(unsigned(mask)));
  }
#endif
  // Handles the last 15 bytes or fewer, or the whole string where SSE2 is missing.
  while (i < length && !needs_escape(p[i]))
    i++;
  return i;
}
} // namespace

// Fills the room that is left, then asks for more until the rest fits. With 10 bytes of room and n
// = 25, it copies 10 and goes round again with 15.
void DirectJsonWriter::putLong(const char *bytes, size_t n)
{
  for (;;)
  {
    size_t room = size_t(bufferEnd - cursor);
    if (n <= room)
      break;
    memcpy(cursor, bytes, room);
    cursor += room;
    bytes += room;
    n -= room;
    // The request is capped because a buffer of fixed size cannot make room for a string of any
    // length; the loop carries the remainder over.
    makeRoom(std::min(n, ROOM_MAX));
  }
  memcpy(cursor, bytes, n);
  cursor += n;
}

void DirectJsonWriter::writeIndent()
{
  if (!pretty || indent <= 0)
    return;
  // Two spaces a level, in chunks of at most ROOM_MAX, so that deep nesting never asks for more
  // room than makeRoom is meant to give.
  for (size_t n = size_t(indent) * 2; n > 0;)
  {
    size_t chunk = std::min(n, ROOM_MAX);
    ensure(chunk);
    memset(cursor, ' ', chunk);
    cursor += chunk;
    n -= chunk;
  }
}

// Works on a copy at top + 1, so index may count from the top of the stack: writeAt needs a
// position that stays right while the walk pushes more values.
void DirectJsonWriter::writeSlot(int64_t index)
{
  int64_t top = svm_get_top(vm);
  svm_push_copy(vm, index);
  writeAt(top + 1, 0);
  svm_set_top(vm, top);
}

void DirectJsonWriter::writeValue(const tagSDObject &value)
{
  int64_t top = svm_get_top(vm);
  svm_push_handle(vm, &value);
  writeAt(top + 1, 0);
  svm_set_top(vm, top);
}

// index must be absolute. depth is the number of containers already open around the value, 0 for
// the outermost.
void DirectJsonWriter::writeAt(int64_t index, int depth)
{
  uint32_t type = svm_get_type(vm, index);
  switch (type)
  {
  case SDTYPE_NULL: put("null", 4); return;
  case SDTYPE_BOOL:
  {
    int64_t flag = 0;
    svm_get_bool(vm, index, &flag);
    if (flag)
      put("true", 4);
    else
      put("false", 5);
    return;
  }
  case SDTYPE_INTEGER:
  {
    int64_t v = 0;
    svm_get_int(vm, index, &v);
    writeInteger(v);
    return;
  }
  case SDTYPE_FLOAT:
  {
    float f = 0;
    svm_get_float(vm, index, &f);
    writeFloat(f);
    return;
  }
  case SDTYPE_STRING:
  {
    const char *s = nullptr;
    int64_t n = 0;
    svm_get_string_with_length(vm, index, &s, &n);
    writeString(s, unsigned(n));
    return;
  }
  case SDTYPE_ARRAY:
  case SDTYPE_TABLE:
    // Deeper than the reader goes (or a container holding itself): cut off here.
    if (depth >= JSON_MAX_DEPTH)
    {
      put("null", 4);
      return;
    }
    // Room for the walk of one level (iterator, key, value, a converted key).
    svm_reserve_stack(vm, 8);
    if (type == SDTYPE_ARRAY)
      writeArray(index, depth + 1);
    else
      writeTable(index, depth + 1);
    return;
  default: writePlaceholder(placeholder_of(type)); return;
  }
}

void DirectJsonWriter::writePlaceholder(const char *text)
{
  put('"');
  put(text, strlen(text));
  put('"');
}

void DirectJsonWriter::writeInteger(int64_t value)
{
  // The longest value, -9223372036854775808, takes 20 characters.
  ensure(24);
  cursor = std::to_chars(cursor, cursor + 24, value).ptr;
}

void DirectJsonWriter::writeFloat(float value)
{
  // Strict parsers take no inf or nan; null keeps the text readable.
  if (!isfinite(value))
  {
    put("null", 4);
    return;
  }
  // "%.17g" without the locale: a decimal comma must never reach the text.
  ensure(40);
  // 17 digits show the float's exact neighbourhood as a double: 0.1f comes out as
  // 0.10000000149011612. The conversion may use 38 of the 40 bytes, which leaves two for the ".0"
  // below.
  char *first = cursor;
  char *last = std::to_chars(first, first + 38, double(value), std::chars_format::general, 17).ptr;
  size_t length = size_t(last - first);
  // A whole number such as 1.0f is printed as "1"; the added ".0" keeps it distinct from an
  // integer in the text.
  if (!memchr(first, '.', length) && !memchr(first, 'e', length) && !memchr(first, 'E', length))
  {
    *last++ = '.';
    *last++ = '0';
  }
  cursor = last;
}

void DirectJsonWriter::writeString(const char *bytes, unsigned length)
{
  const char *const hex = bytecodec::HEX_UPPER;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
  put('"');
  unsigned runStart = 0;
  for (;;)
  {
    unsigned i = next_escape(p, runStart, length);
    if (i > runStart)
      put(bytes + runStart, i - runStart);
    if (i == length)
      break;
    runStart = i + 1;
    unsigned char c = p[i];
    ensure(6);
    char *e = cursor;
    e[0] = '\\';
    cursor += 2;
    switch (c)
    {
    case '"': e[1] = '"'; break;
    case '\\': e[1] = '\\'; break;
    case 0x08: e[1] = 'b'; break;
    case 0x09: e[1] = 't'; break;
    case 0x0A: e[1] = 'n'; break;
    case 0x0C: e[1] = 'f'; break;
    case 0x0D: e[1] = 'r'; break;
    default:
      // The vertical tab too: "\v" is no JSON escape, and strict parsers refuse it.
      e[1] = 'u';
      e[2] = '0';
      e[3] = '0';
      e[4] = hex[c >> 4];
      e[5] = hex[c & 15];
      cursor += 4;
      break;
    }
  }
  put('"');
}

// Decides the layout before anything is written, by a walk of its own over the elements. A nested
// container that is not empty forces several lines; an empty one counts as a scalar.
bool DirectJsonWriter::arrayIsMultiLine(int64_t arrayIndex, int64_t count)
{
  if (count > ONE_LINE_MAX_ELEMENTS)
    return true;
  int64_t width = 0;
  int64_t top = svm_get_top(vm);
  svm_push_null(vm);
  bool multiLine = false;
  while (!multiLine && svm_iterate_next(vm, arrayIndex) == 0)
  {
    uint32_t type = svm_get_type(vm, -1);
    if (type == SDTYPE_STRING)
      width += svm_get_size(vm, -1);
    else if (is_container(type) && svm_get_size(vm, -1) > 0)
      multiLine = true;
    else
      width += SCALAR_WIDTH;
    if (width > ONE_LINE_MAX_WIDTH)
      multiLine = true;
    // Takes off the value and the key, leaving the iterator on top where the next step expects it.
    svm_pop(vm, 2);
  }
  svm_set_top(vm, top);
  return multiLine;
}

void DirectJsonWriter::writeArray(int64_t arrayIndex, int depth)
{
  int64_t count = svm_get_size(vm, arrayIndex);
  put('[');
  if (count <= 0)
  {
    put(']');
    return;
  }
  bool multiLine = pretty && arrayIsMultiLine(arrayIndex, count);
  if (multiLine)
  {
    put('\n');
    indent++;
    writeIndent();
  }
  // A null starts the iteration; svm_iterate_next then keeps its place in that slot.
  svm_push_null(vm);
  // Each step leaves the key and the value above the iterator.
  int64_t valueIndex = svm_get_top(vm) + 2;
  bool first = true;
  while (svm_iterate_next(vm, arrayIndex) == 0)
  {
    if (!first)
    {
      put(',');
      if (multiLine)
      {
        put('\n');
        writeIndent();
      }
      else if (pretty)
        put(' ');
    }
    first = false;
    // Must leave the stack at the same height, or the pop below would take the iterator instead of
    // the pair.
    writeAt(valueIndex, depth);
    svm_pop(vm, 2);
  }
  svm_pop(vm, 1);
  if (multiLine)
  {
    indent--;
    put('\n');
    writeIndent();
  }
  put(']');
}

// Collects the pairs on the stack first, then writes them in order. When every key is a string
// they are sorted, so the text does not depend on the table's own order; with a key of another
// type they keep the order of iteration.
void DirectJsonWriter::writeTable(int64_t tableIndex, int depth)
{
  int64_t top = svm_get_top(vm);
  // The pairs stay on the stack while the table is written: that holds them.
  int64_t pairsBase = top + 2;
  // Three slots for each pair (key, value, iterator copy), and 8 spare for the first null and
  // converted keys.
  svm_reserve_stack(vm, 3 * svm_get_size(vm, tableIndex) + 8);
  svm_push_null(vm);
  bool allStringKeys = true;
  int64_t count = 0;
  while (svm_iterate_next(vm, tableIndex) == 0)
  {
    if (svm_get_type(vm, -2) != SDTYPE_STRING)
      allStringKeys = false;
    count++;
    // Leave the pair below a fresh copy of the iterator.
    svm_push_copy(vm, -3);
  }
  if (count == 0)
  {
    svm_set_top(vm, top);
    put("{}", 2);
    return;
  }
  // Pair i: key at pairsBase + 3i, value at pairsBase + 3i + 1 (an iterator copy between pairs).
  auto keyIndex = [&](int64_t i) { return pairsBase + 3 * i; };
  // Most tables are small: their order and names need no allocation.
  constexpr size_t INLINE_PAIRS = 16;
  uint32_t inlineOrder[INLINE_PAIRS];
  KeyText inlineNames[INLINE_PAIRS];
  std::vector<uint32_t> heapOrder;
  std::vector<KeyText> heapNames;
  uint32_t *order = inlineOrder;
  KeyText *names = inlineNames;
  if (size_t(count) > INLINE_PAIRS)
  {
    heapOrder.resize(size_t(count));
    heapNames.resize(size_t(count));
    order = heapOrder.data();
    names = heapNames.data();
  }
  // The texts point into the strings themselves, which the stack slots hold until the closing
  // svm_set_top.
  for (int64_t i = 0; i < count; i++)
  {
    order[i] = uint32_t(i);
    KeyText &name = names[i];
    if (!allStringKeys && svm_get_type(vm, keyIndex(i)) != SDTYPE_STRING)
      name.text = nullptr;
    else
      svm_get_string_with_length(vm, keyIndex(i), &name.text, &name.length);
  }
  // Sorts indexes, leaving the stack slots in place. The order is by bytes, so "B" comes before
  // "a" and "k10" before "k2".
  if (allStringKeys)
    std::sort(order, order + count, [&](uint32_t a, uint32_t b) { return strcmp(names[a].text, names[b].text) < 0; });
  put('{');
  if (pretty)
  {
    put('\n');
    indent++;
    writeIndent();
  }
  bool first = true;
  for (int64_t j = 0; j < count; j++)
  {
    uint32_t i = order[j];
    if (!first)
    {
      put(',');
      if (pretty)
      {
        put('\n');
        writeIndent();
      }
    }
    first = false;
    int64_t k = keyIndex(i);
    if (names[i].text)
    {
      writeString(names[i].text, unsigned(names[i].length));
      if (pretty)
        put(": ", 2);
      else
        put(':');
    }
    else
    {
      // A key that is not a string is converted on top of the stack and dropped once written, so
      // the pairs below do not move.
      int64_t keyTop = svm_get_top(vm);
      const char *s = nullptr;
      int64_t n = 0;
      if (svm_push_as_string(vm, k) == 0 && svm_get_string_with_length(vm, -1, &s, &n) >= 0)
        writeString(s, unsigned(n));
      else
      {
        // The failed conversion must not leave its error behind on the machine, as the writing
        // goes on.
        svm_clear_error(vm);
        writePlaceholder("<type conversion error>");
      }
      svm_set_top(vm, keyTop);
      put(": ", 2);
    }
    writeAt(k + 1, depth);
  }
  if (pretty)
  {
    indent--;
    put('\n');
    writeIndent();
  }
  put('}');
  svm_set_top(vm, top);
}

// Appends to what out already holds. Until finish runs, out is longer than its text and nobody
// else may change it, since cursor and bufferEnd point into it.
DirectJsonStringWriter::DirectJsonStringWriter(SDVM *vm, std::string &out, bool pretty) : DirectJsonWriter(vm, pretty), out(out)
{
  size_t used = out.size();
  out.resize(used + STRING_RESERVE);
  cursor = out.data() + used;
  bufferEnd = out.data() + out.size();
}

void DirectJsonStringWriter::makeRoom(size_t n)
{
  size_t used = size_t(cursor - out.data());
  // At least doubles, so long texts are not copied again for each small piece. With 238 bytes used
  // of 240 and n = 6, the size becomes 480.
  out.resize(std::max(out.size() * 2, used + n));
  // resize may have moved the bytes, so both pointers are worked out afresh.
  cursor = out.data() + used;
  bufferEnd = out.data() + out.size();
}

void DirectJsonStringWriter::finish()
{
  // Once only: the string may have been moved away since.
  if (!cursor)
    return;
  out.resize(size_t(cursor - out.data()));
  cursor = bufferEnd = nullptr;
}

// After a failure here the walk still runs, but compress drops the gathered bytes.
DirectJsonZstdWriter::DirectJsonZstdWriter(SDVM *vm, JsonZstdWriteCb write, void *user)
    : DirectJsonWriter(vm, false), write(write), user(user)
{
  context = ZSTD_createCCtx();
  outBuffer = new char[OUT_BUFFER_SIZE]();
  inBuffer = new char[IN_BUFFER_SIZE];
  cursor = inBuffer;
  bufferEnd = inBuffer + IN_BUFFER_SIZE;
  if (!context || ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, ZSTD_LEVEL)))
    failed = true;
}

DirectJsonZstdWriter::~DirectJsonZstdWriter()
{
  // Comes before the deletes because ending the frame uses both buffers. It may still call write,
  // so the callback's user data must be alive here.
  finish();
  delete[] outBuffer;
  delete[] inBuffer;
}

// Empties the whole buffer whatever size is asked for, so a request must not exceed
// IN_BUFFER_SIZE.
void DirectJsonZstdWriter::makeRoom(size_t)
{
  compress(inBuffer, size_t(cursor - inBuffer));
  cursor = inBuffer;
}

// outBuffer is used again straight after, so the callback must be done with the bytes when it
// returns. It is not called for zero bytes.
void DirectJsonZstdWriter::flushOut()
{
  if (outPos > 0)
    write(outBuffer, outPos, user);
  outPos = 0;
}

void DirectJsonZstdWriter::compress(const void *bytes, size_t size)
{
  ZSTD_inBuffer in = {bytes, size, 0};
  // zstd may take the input in parts or give out nothing yet, so the loop runs until all input is
  // consumed, not until output appears.
  while (!failed && in.pos < in.size)
  {
    ZSTD_outBuffer out = {outBuffer, OUT_BUFFER_SIZE, 0};
    size_t result = ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
    outPos = out.pos;
    flushOut();
    // An error would make the same bytes be offered forever: stop compressing.
    if (ZSTD_isError(result))
      failed = true;
  }
}

void DirectJsonZstdWriter::finish()
{
  // A null context marks a writer already finished, which lets the destructor call this again.
  if (!context)
    return;
  makeRoom(0);
  ZSTD_inBuffer in = {nullptr, 0, 0};
  while (!failed)
  {
    ZSTD_outBuffer out = {outBuffer, OUT_BUFFER_SIZE, 0};
    // With ZSTD_e_end the result is how much is still to be flushed; 0 means the frame is
    // complete.
    size_t remaining = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
    outPos = out.pos;
    flushOut();
    if (ZSTD_isError(remaining))
      failed = true;
    else if (remaining == 0)
      break;
  }
  ZSTD_freeCCtx(context);
  context = nullptr;
}

std::string marlet_slot_to_json_string(SDVM *vm, int64_t index, bool pretty)
{
  std::string out;
  DirectJsonStringWriter writer(vm, out, pretty);
  writer.writeSlot(index);
  // Needed before the return: until then out still carries the spare bytes after its text.
  writer.finish();
  return out;
}

std::string marlet_to_json_string(const Sdbind::Object &value, bool pretty)
{
  // A holder without a machine has no value to walk and is written as null.
  SDVM *vm = value.getVM();
  if (!vm)
    return "null";
  std::string out;
  DirectJsonStringWriter writer(vm, out, pretty);
  writer.writeValue(value.getHandle());
  writer.finish();
  return out;
}

void marlet_to_json_string(const Sdbind::Object &value, bool pretty, std::string &out)
{
  // Replaces what out held, unlike the writer itself, which appends.
  out = marlet_to_json_string(value, pretty);
}

// The callback runs during the walk and again in finish, so all output has been handed over when
// this returns.
void marlet_slot_to_zstd_json(SDVM *vm, int64_t index, JsonZstdWriteCb write, void *user)
{
  DirectJsonZstdWriter writer(vm, write, user);
  writer.writeSlot(index);
  writer.finish();
}
