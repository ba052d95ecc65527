#include "prog/daruRoda/marlet/json/directJsonWriter.h"

#include "prog/daruRoda/marlet/json/jsonLimits.h"

#include <zstd.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <numeric>
#include <vector>

namespace
{
// An array with more elements, or whose elements add up to more width, goes over several lines.
constexpr int64_t ONE_LINE_MAX_ELEMENTS = 5;
constexpr int64_t ONE_LINE_MAX_WIDTH = 50;
constexpr int64_t SCALAR_WIDTH = 6;
constexpr size_t STRING_RESERVE = 240;
constexpr int ZSTD_LEVEL = 1;

bool needs_escape(unsigned char c)
{
  return c < 0x20 || c == '"' || c == '\\';
}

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
} // namespace

void DirectJsonWriter::writeSlot(int64_t index)
{
  int64_t top = svm_get_top(vm);
  svm_push_copy(vm, index);
  writeTop(0);
  svm_set_top(vm, top);
}

void DirectJsonWriter::writeValue(const tagSDObject &value)
{
  int64_t top = svm_get_top(vm);
  svm_push_handle(vm, &value);
  writeTop(0);
  svm_set_top(vm, top);
}

void DirectJsonWriter::writeTop(int depth)
{
  uint32_t type = svm_get_type(vm, -1);
  // Room for the walk of one level (iterator, key, value, a converted key).
  svm_reserve_stack(vm, 8);
  switch (type)
  {
  case SDTYPE_NULL: writeBytes("null", 4); return;
  case SDTYPE_BOOL:
  {
    int64_t flag = 0;
    svm_get_bool(vm, -1, &flag);
    if (flag)
      writeBytes("true", 4);
    else
      writeBytes("false", 5);
    return;
  }
  case SDTYPE_INTEGER:
  {
    int64_t v = 0;
    svm_get_int(vm, -1, &v);
    writeInteger(v);
    return;
  }
  case SDTYPE_FLOAT:
  {
    float f = 0;
    svm_get_float(vm, -1, &f);
    writeFloat(f);
    return;
  }
  case SDTYPE_STRING:
  {
    const char *s = nullptr;
    int64_t n = 0;
    svm_get_string_with_length(vm, -1, &s, &n);
    writeString(s, unsigned(n));
    return;
  }
  case SDTYPE_ARRAY:
  case SDTYPE_TABLE:
    // Deeper than the reader goes (or a container holding itself): cut off here.
    if (depth >= JSON_MAX_DEPTH)
    {
      writeBytes("null", 4);
      return;
    }
    if (type == SDTYPE_ARRAY)
      writeArray(depth + 1);
    else
      writeTable(depth + 1);
    return;
  default: writePlaceholder(placeholder_of(type)); return;
  }
}

void DirectJsonWriter::writePlaceholder(const char *text)
{
  writeChar('"');
  writeCString(text);
  writeChar('"');
}

void DirectJsonWriter::writeInteger(int64_t value)
{
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  writeBytes(buffer, int(result.ptr - buffer));
}

void DirectJsonWriter::writeFloat(float value)
{
  // Strict parsers take no inf or nan; null keeps the text readable.
  if (!isfinite(value))
  {
    writeBytes("null", 4);
    return;
  }
  // "%.17g" without the locale: a decimal comma must never reach the text.
  char buffer[40];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer) - 2, double(value), std::chars_format::general, 17);
  int length = int(result.ptr - buffer);
  if (!memchr(buffer, '.', size_t(length)) && !memchr(buffer, 'e', size_t(length)) && !memchr(buffer, 'E', size_t(length)))
  {
    buffer[length++] = '.';
    buffer[length++] = '0';
  }
  writeBytes(buffer, length);
}

void DirectJsonWriter::writeString(const char *bytes, unsigned length)
{
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
  if (std::none_of(p, p + length, needs_escape))
  {
    writeChar('"');
    writeBytes(bytes, int(length));
    writeChar('"');
    return;
  }
  static const char hex[] = "0123456789ABCDEF";
  writeChar('"');
  unsigned runStart = 0;
  for (unsigned i = 0; i < length; i++)
  {
    unsigned char c = p[i];
    if (!needs_escape(c))
      continue;
    if (i > runStart)
      writeBytes(bytes + runStart, int(i - runStart));
    runStart = i + 1;
    char escaped[6] = {'\\', 0, 0, 0, 0, 0};
    int escapedLength = 2;
    switch (c)
    {
    case '"': escaped[1] = '"'; break;
    case '\\': escaped[1] = '\\'; break;
    case 0x08: escaped[1] = 'b'; break;
    case 0x09: escaped[1] = 't'; break;
    case 0x0A: escaped[1] = 'n'; break;
    case 0x0C: escaped[1] = 'f'; break;
    case 0x0D: escaped[1] = 'r'; break;
    default:
      // The vertical tab too: "\v" is no JSON escape, and strict parsers refuse it.
      escaped[1] = 'u';
      escaped[2] = '0';
      escaped[3] = '0';
      escaped[4] = hex[c >> 4];
      escaped[5] = hex[c & 15];
      escapedLength = 6;
      break;
    }
    writeBytes(escaped, escapedLength);
  }
  if (length > runStart)
    writeBytes(bytes + runStart, int(length - runStart));
  writeChar('"');
}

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
    svm_pop(vm, 2);
  }
  svm_set_top(vm, top);
  return multiLine;
}

void DirectJsonWriter::writeArray(int depth)
{
  int64_t arrayIndex = svm_get_top(vm);
  int64_t count = svm_get_size(vm, -1);
  writeChar('[');
  if (count <= 0)
  {
    writeChar(']');
    return;
  }
  bool multiLine = pretty && arrayIsMultiLine(arrayIndex, count);
  if (multiLine)
  {
    writeChar('\n');
    indent++;
    writeIndent();
  }
  svm_push_null(vm);
  bool first = true;
  while (svm_iterate_next(vm, arrayIndex) == 0)
  {
    if (!first)
    {
      writeChar(',');
      if (multiLine)
      {
        writeChar('\n');
        writeIndent();
      }
      else if (pretty)
        writeChar(' ');
    }
    first = false;
    writeTop(depth);
    svm_pop(vm, 2);
  }
  svm_pop(vm, 1);
  if (multiLine)
  {
    indent--;
    writeChar('\n');
    writeIndent();
  }
  writeChar(']');
}

void DirectJsonWriter::writeTable(int depth)
{
  int64_t tableIndex = svm_get_top(vm);
  // The pairs stay on the stack while the table is written: that holds them.
  int64_t pairsBase = tableIndex + 2;
  svm_reserve_stack(vm, 3 * svm_get_size(vm, -1) + 8);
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
    svm_set_top(vm, tableIndex);
    writeBytes("{}", 2);
    return;
  }
  // Pair i: key at pairsBase + 3i, value at pairsBase + 3i + 1 (an iterator copy between pairs).
  auto keyIndex = [&](int64_t i) { return pairsBase + 3 * i; };
  std::vector<uint32_t> order(static_cast<size_t>(count));
  std::iota(order.begin(), order.end(), 0u);
  if (allStringKeys)
  {
    std::vector<const char *> names(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; i++)
      svm_get_string(vm, keyIndex(i), &names[size_t(i)]);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return strcmp(names[a], names[b]) < 0; });
  }
  writeChar('{');
  if (pretty)
  {
    writeChar('\n');
    indent++;
    writeIndent();
  }
  bool first = true;
  for (uint32_t i : order)
  {
    if (!first)
    {
      writeChar(',');
      if (pretty)
      {
        writeChar('\n');
        writeIndent();
      }
    }
    first = false;
    int64_t k = keyIndex(i);
    if (svm_get_type(vm, k) == SDTYPE_STRING)
    {
      const char *s = nullptr;
      int64_t n = 0;
      svm_get_string_with_length(vm, k, &s, &n);
      writeString(s, unsigned(n));
      if (pretty)
        writeBytes(": ", 2);
      else
        writeChar(':');
    }
    else
    {
      int64_t top = svm_get_top(vm);
      const char *s = nullptr;
      int64_t n = 0;
      if (svm_push_as_string(vm, k) == 0 && svm_get_string_with_length(vm, -1, &s, &n) >= 0)
        writeString(s, unsigned(n));
      else
      {
        svm_clear_error(vm);
        writePlaceholder("<type conversion error>");
      }
      svm_set_top(vm, top);
      writeBytes(": ", 2);
    }
    svm_push_copy(vm, k + 1);
    writeTop(depth);
    svm_pop(vm, 1);
  }
  if (pretty)
  {
    indent--;
    writeChar('\n');
    writeIndent();
  }
  writeChar('}');
  svm_set_top(vm, tableIndex);
}

void DirectJsonStringWriter::writeIndent()
{
  if (pretty && indent > 0)
    out.append(size_t(indent) * 2, ' ');
}

DirectJsonZstdWriter::DirectJsonZstdWriter(SDVM *vm, JsonZstdWriteCb write, void *user)
    : DirectJsonWriter(vm, false), write(write), user(user)
{
  context = ZSTD_createCCtx();
  outBuffer = new char[OUT_BUFFER_SIZE]();
  if (!context || ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, ZSTD_LEVEL)))
    failed = true;
}

DirectJsonZstdWriter::~DirectJsonZstdWriter()
{
  finish();
  delete[] outBuffer;
}

void DirectJsonZstdWriter::writeCString(const char *text)
{
  compress(text, strlen(text));
}

void DirectJsonZstdWriter::flushOut()
{
  if (outPos > 0)
    write(outBuffer, outPos, user);
  outPos = 0;
}

void DirectJsonZstdWriter::compress(const void *bytes, size_t size)
{
  ZSTD_inBuffer in = {bytes, size, 0};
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
  if (!context)
    return;
  ZSTD_inBuffer in = {nullptr, 0, 0};
  while (!failed)
  {
    ZSTD_outBuffer out = {outBuffer, OUT_BUFFER_SIZE, 0};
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
  out.reserve(STRING_RESERVE);
  DirectJsonStringWriter writer(vm, out, pretty);
  writer.writeSlot(index);
  return out;
}

std::string marlet_to_json_string(const Sdbind::Object &value, bool pretty)
{
  SDVM *vm = value.getVM();
  if (!vm)
    return "null";
  std::string out;
  out.reserve(STRING_RESERVE);
  DirectJsonStringWriter writer(vm, out, pretty);
  writer.writeValue(value.getHandle());
  return out;
}

void marlet_to_json_string(const Sdbind::Object &value, bool pretty, std::string &out)
{
  out = marlet_to_json_string(value, pretty);
}

void marlet_slot_to_zstd_json(SDVM *vm, int64_t index, JsonZstdWriteCb write, void *user)
{
  DirectJsonZstdWriter writer(vm, write, user);
  writer.writeSlot(index);
  writer.finish();
}
