/*
 * Captures the calling thread's return addresses into an array and turns such arrays into readable
 * text. A capture shorter than its array ends in a mark, and the text functions stop at that mark
 * or at the given count, whichever comes first. Frames are named through the dynamic linker and
 * written through a cursor that tracks the room left, so long text is cut. A callback can add more
 * text after the frames. The counter of running captures is shared by all threads, while the extra
 * source is kept per thread.
 */
#include "prog/engine/osApiWrappers/callStack.h"

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/osApiWrappers/textCursor.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace
{
constexpr int CALL_STACK_STR_SIZE = 8188;
constexpr int CALL_STACK_STR_EX_SIZE = 8192;
constexpr int SYMBOL_NAME_SIZE = 512;

std::atomic<int> captures_in_progress{0};
thread_local ExtraStackSource extra_source;

bool is_end_mark(const void *p)
{
  return p == call_stack_end_mark();
}

void cursor_printf(TextCursor &cursor, const char *format, ...) __attribute__((format(printf, 2, 3)));
void cursor_printf(TextCursor &cursor, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  text_cursor_vprintf(cursor, format, args);
  va_end(args);
}

// Symbol name and start of the symbol holding `address`; an empty name and a
// null start when none is known.
const void *symbol_at(const void *address, char *name, int name_size)
{
  if (!address_symbol_name(address, nullptr, nullptr, name, name_size))
    return nullptr;
  // A second look-up, because address_symbol_name hands back the name but not where the symbol
  // starts.
  Dl_info info{};
  if (!dladdr(address, &info))
    return nullptr;
  return info.dli_saddr;
}

int text_length(const char *text, const TextCursor &cursor)
{
  return int(cursor.pos - text);
}
} // namespace

int capture_call_stack(const void **stack, int capacity)
{
  if (!stack || capacity <= 0)
    return 0;
  captures_in_progress.fetch_add(1);
  const int count = backtrace(const_cast<void **>(stack), capacity);
  // A full array gets no mark, so readers need the count as well as the array.
  if (count < capacity)
    stack[count] = call_stack_end_mark();
  captures_in_progress.fetch_sub(1);
  return count;
}

int capture_call_stack_from(const void **stack, bool mark)
{
  if (stack && mark)
    stack[0] = call_stack_end_mark();
  return 0;
}

int call_stack_captures_in_progress()
{
  return captures_in_progress.load();
}

ExtraStackSource set_extra_stack_source(stack_text_cb_t formatter, void *data)
{
  // The old source is returned whole, so a caller can put it back after a temporary change.
  const ExtraStackSource previous = extra_source;
  extra_source = formatter ? ExtraStackSource{formatter, data} : ExtraStackSource{};
  return previous;
}

ExtraStackText get_extra_stack_text(char *buffer, int capacity)
{
  if (buffer && capacity > 0)
    buffer[0] = '\0';
  if (!extra_source.formatter || !buffer || capacity <= 0)
    return {};
  int count = extra_source.formatter(buffer, capacity, extra_source.data, 0);
  // The terminator is written at this index, so the formatter's answer is clamped: with capacity
  // 64, an answer of 64 or more becomes 63 and a negative one 0.
  count = count < 0 ? 0 : (count > capacity - 1 ? capacity - 1 : count);
  buffer[count] = '\0';
  return {extra_source.formatter, count};
}

bool address_symbol_name(const void *address, const char **source_file, int *source_line, char *name, int name_size)
{
  if (source_file)
    *source_file = nullptr;
  if (source_line)
    *source_line = 0;
  if (name && name_size > 0)
    name[0] = '\0';

  // dladdr can find the module yet no symbol in it, so dli_sname is checked as well.
  Dl_info info{};
  if (!address || is_end_mark(address) || !dladdr(address, &info) || !info.dli_sname)
    return false;
  if (!name || name_size <= 0)
    return true;

  int status = -1;
  // Plain C names fail to demangle and are used as they stand. The result comes from malloc, hence
  // the free below, which accepts null.
  char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  const char *text = status == 0 && demangled ? demangled : info.dli_sname;
  TextCursor cursor{name, name_size};
  text_cursor_append(cursor, text, int(strlen(text)));
  free(demangled);
  return true;
}

int address_to_text(char *text, int size, const void *address)
{
  if (!text || size <= 0)
    return 0;
  char name[SYMBOL_NAME_SIZE];
  const void *start = symbol_at(address, name, sizeof(name));
  TextCursor cursor{text, size};
  // Without a symbol, start is null and the offset is the whole address: 0x1234 gives " + 0x1234".
  cursor_printf(cursor, "%s + 0x%lx", name, (unsigned long)(uintptr_t(address) - uintptr_t(start)));
  return text_length(text, cursor);
}

int call_stack_to_text(char *text, int size, const void *const *stack, int count)
{
  if (!text || size <= 0)
    return 0;
  TextCursor cursor{text, size};
  if (!stack)
  {
    text_cursor_append(cursor, "n/a", 3);
    return text_length(text, cursor);
  }
  int frames = 0;
  while (frames < count && !is_end_mark(stack[frames]))
    frames++;

  cursor_printf(cursor, "Call stack (%d frames):\n", frames);
  char name[SYMBOL_NAME_SIZE];
  // Stops once the room is used up, though the heading still gives the full number of frames.
  for (int i = 0; i < frames && cursor.remaining > 0; i++)
  {
    const void *start = symbol_at(stack[i], name, sizeof(name));
    cursor_printf(cursor, " 0x%lx - %s + 0x%lx\n", (unsigned long)uintptr_t(stack[i]), name,
                  (unsigned long)(uintptr_t(stack[i]) - uintptr_t(start)));
  }
  return text_length(text, cursor);
}

char *get_call_stack_text(char *buf, int size, const void *const *stack, int count, const CallStackExtra *extra)
{
  if (!buf || size <= 0)
    return buf;
  int len = call_stack_to_text(buf, size, stack, count);
  // The callback is told about the stack even when only the terminator's byte is left.
  if (extra && extra->cb && len < size)
  {
    const int added = extra->cb(buf + len, size - len, extra->data, extra->count);
    if (added > 0)
      len += added;
  }
  // The callback's answer may exceed its room: with size 100, 90 characters and an answer of 20,
  // len is 110 and the terminator goes to index 99.
  buf[len < size - 1 ? len : size - 1] = '\0';
  return buf;
}

void get_call_stack_str(DynString &out, const void *const *stack, int count)
{
  char *block = out.resize(CALL_STACK_STR_SIZE);
  // The text gets one byte less than the block, whose last byte is then cleared separately.
  get_call_stack_text(block, CALL_STACK_STR_SIZE - 1, stack, count);
  block[CALL_STACK_STR_SIZE - 1] = '\0';
}

void get_call_stack_str_ex(DynString &out, const void *const *stack, int count, const CallStackExtra *extra)
{
  char *block = out.resize(CALL_STACK_STR_EX_SIZE);
  get_call_stack_text(block, CALL_STACK_STR_EX_SIZE, stack, count, extra);
}
