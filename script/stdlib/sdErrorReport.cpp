// Error reports of a Marlet VM.
#include "script/stdlib/sdErrorReport.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace
{
// Only levels 0 to 9 have their locals listed, however many levels the call stack part shows.
constexpr int CALL_STACK_LOCAL_LEVELS = 10;
constexpr int64_t CALL_STACK_FIRST_LEVELS = 20;
constexpr int64_t CALL_STACK_LAST_LEVELS = 20;
constexpr int ARRAY_ELEMENTS_SHOWN = 4;
constexpr int TABLE_PAIRS_SHOWN = 3;
constexpr const char NO_DUMP_PREFIX[] = "no_dump_";
// Both the size of the first block and the step in which makeRoom enlarges it.
constexpr uint64_t REPORT_BLOCK_STEP = 128;
// The report goes to the launcher log; credentials held in locals must not.
constexpr const char MASKED_TEXT[] = "\"***\"";
// Keep these in lower case: svmstd_is_secret_name lowers the name it checks but not the parts, so
// a part with a capital would never match.
constexpr const char *SECRET_NAME_PARTS[] = {"password", "passwd", "secret", "token",
                                             "jwt",      "auth",   "cookie", "ticket"};

// Where report pieces go: the error print function, or a growing VM-heap block.
class ReportSink
{
public:
  // The print function is looked up once here. A buffering sink never calls it, so formatting a
  // report works without one.
  explicit ReportSink(SDVM *vm, bool toBuffer) : vm(vm), toBuffer(toBuffer), print(svm_get_error_function(vm)) {}
  ~ReportSink()
  {
    // The heap is told the block's size on release, so capacity must equal what was last
    // allocated.
    if (block)
      svm_free(svm_get_heap(vm), block, capacity);
  }

  // A buffering sink needs its first block before anything is written. A printing sink owns no
  // block and succeeds at once.
  bool start()
  {
    if (!toBuffer)
      return true;
    block = static_cast<char *>(svm_alloc(svm_get_heap(vm), REPORT_BLOCK_STEP));
    if (!block)
      return false;
    capacity = REPORT_BLOCK_STEP;
    return true;
  }

  void put(const char *format, ...) __attribute__((format(printf, 2, 3)))
  {
    va_list args;
    va_start(args, format);
    if (!toBuffer)
    {
      if (print)
      {
        char small[512];
        // The first vsnprintf uses up its argument list, so it gets a copy and args stays fresh
        // for the second pass.
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(small, sizeof(small), format, copy);
        va_end(copy);
        // n leaves out the terminator: 511 characters still fit the stack array, while 512 go
        // through the string. Either way the finished text is passed as an argument to "%s", so
        // percent signs from script strings are not read as format directives.
        if (n >= 0 && size_t(n) < sizeof(small))
          print(vm, "%s", small);
        else if (n >= 0)
        {
          std::string big(size_t(n) + 1, '\0');
          vsnprintf(big.data(), big.size(), format, args);
          print(vm, "%s", big.c_str());
        }
      }
      va_end(args);
      return;
    }
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // Room is asked for the terminator too, but used advances by n alone, so the next piece
    // overwrites it. Ten characters at the start need 11 bytes and leave used at 10.
    if (n >= 0 && makeRoom(uint64_t(n) + 1))
    {
      vsnprintf(block + used, capacity - used, format, args);
      used += uint64_t(n);
    }
    va_end(args);
  }

  void pushText() { svm_push_string(vm, block, int64_t(used)); }

private:
  // Grows in whole steps to cover the missing bytes; a piece that cannot get room is dropped.
  bool makeRoom(uint64_t need)
  {
    // used never exceeds capacity, so this unsigned subtraction cannot wrap.
    if (capacity - used >= need)
      return true;
    // With capacity 128, used 100 and need 301, 28 bytes are free and 273 missing; 273 / 128 + 1
    // gives 3 steps, so the block grows to 512.
    uint64_t missing = need - (capacity - used);
    uint64_t grown = capacity + REPORT_BLOCK_STEP * (missing / REPORT_BLOCK_STEP + 1);
    char *p = static_cast<char *>(svm_realloc(svm_get_heap(vm), block, capacity, grown));
    // The fields change only after success, so on failure they still describe the old block and
    // the text gathered so far.
    if (!p)
      return false;
    block = p;
    capacity = grown;
    return true;
  }

  SDVM *vm;
  bool toBuffer;
  PrintFunction print;
  char *block = nullptr;
  uint64_t capacity = 0;
  uint64_t used = 0;
};

// Writes the converted text of the value on the stack top (nothing when it fails).
void put_converted(SDVM *vm, ReportSink &sink, int64_t index)
{
  // Reads the value at index and leaves the converted string on top only until it is written. A
  // failed conversion has its error cleared, so that writing the report does not leave an error of
  // its own in the VM.
  if (svm_push_as_string(vm, index) != 0)
  {
    svm_clear_error(vm);
    return;
  }
  const char *text = nullptr;
  if (svm_get_string(vm, -1, &text) == 0 && text)
    sink.put("%s", text);
  svm_pop(vm, 1);
}

// The short form of the value at the index: containers by their kind, functions by name.
void put_short(SDVM *vm, ReportSink &sink, int64_t index, bool masked)
{
  // A negative index is made absolute because the helpers push values: with top 5, -2 becomes 4
  // and keeps meaning the same slot. The masked flag affects strings only.
  int64_t top = svm_get_top(vm);
  if (index < 0)
    index = top + 1 + index;
  const char *text = nullptr;
  switch (svm_get_type(vm, index))
  {
  case SDTYPE_STRING:
    if (masked)
      sink.put("%s", MASKED_TEXT);
    else if (svm_get_string(vm, index, &text) == 0)
      sink.put("\"%s\"", text);
    break;
  case SDTYPE_ARRAY:
    sink.put("ARRAY");
    break;
  case SDTYPE_TABLE:
    sink.put("TABLE");
    break;
  case SDTYPE_CLASS:
    sink.put("CLASS");
    break;
  case SDTYPE_CLOSURE:
  case SDTYPE_NATIVECLOSURE:
    sink.put("FN:");
    if (svm_push_closure_name(vm, index) == 0)
      put_converted(vm, sink, -1);
    else
      svm_clear_error(vm);
    break;
  default:
    put_converted(vm, sink, index);
  }
  // Drops the closure name that the function case may have pushed, so callers find the stack as
  // they left it.
  svm_set_top(vm, top);
}

void put_array(SDVM *vm, ReportSink &sink, int64_t index, const char *name)
{
  // The index must be absolute, since each element's key and value are pushed above the array
  // while it is read.
  int64_t size = svm_get_size(vm, index);
  sink.put("[%s] ARRAY=[", name);
  for (int64_t i = 0; i < size; i++)
  {
    if (i > 0)
      sink.put(", ");
    // Ten elements print as "1, 2, 3, 4, ...] (10)". An array of exactly four ends before this
    // test can match and shows neither dots nor a count.
    if (i == ARRAY_ELEMENTS_SHOWN)
    {
      sink.put("...");
      break;
    }
    svm_push_int(vm, i);
    if (svm_get_slot_raw(vm, index) == 0)
    {
      put_short(vm, sink, -1, false);
      svm_pop(vm, 1);
    }
  }
  if (size < ARRAY_ELEMENTS_SHOWN + 1)
    sink.put("]\n");
  else
    sink.put("] (%d)\n", int(size));
}

void put_table(SDVM *vm, ReportSink &sink, int64_t index, const char *name)
{
  int64_t count = svm_get_size(vm, index);
  int64_t top = svm_get_top(vm);
  sink.put("[%s] TABLE={", name);
  svm_push_null(vm); // iteration position
  int shown = 0;
  // Each step leaves the key at -2 and the value at -1 above the iteration position. Popping just
  // those two uncovers the position for the next step.
  while (svm_iterate_next(vm, index) == 0)
  {
    if (shown > 0)
      sink.put(", ");
    if (shown == TABLE_PAIRS_SHOWN)
    {
      sink.put("...");
      break;
    }
    const char *key = nullptr;
    // The key's name decides whether its value is masked, in the way a local's own name does in
    // put_local.
    bool masked = false;
    if (svm_get_type(vm, -2) == SDTYPE_STRING && svm_get_string(vm, -2, &key) == 0)
    {
      sink.put("%s", key);
      masked = svmstd_is_secret_name(key);
    }
    else
      put_short(vm, sink, -2, false);
    sink.put("=");
    put_short(vm, sink, -1, masked);
    svm_pop(vm, 2);
    shown++;
  }
  // Removes the iteration position, and also the unread pair that is still on the stack when the
  // loop breaks at the limit.
  svm_set_top(vm, top);
  if (count < TABLE_PAIRS_SHOWN + 1)
    sink.put("}\n");
  else
    sink.put("} (%d)\n", int(count));
}

// One local's entry; its value is on the stack top.
void put_local(SDVM *vm, ReportSink &sink, const char *name)
{
  int64_t i64 = 0;
  float f = 0;
  const char *text = nullptr;
  // Types without a case of their own write nothing, not even the name.
  switch (svm_get_type(vm, -1))
  {
  case SDTYPE_NULL:
    sink.put("[%s] NULL\n", name);
    break;
  case SDTYPE_INTEGER:
    svm_get_int(vm, -1, &i64);
    sink.put("[%s] %lld\n", name, (long long)i64);
    break;
  case SDTYPE_FLOAT:
    svm_get_float(vm, -1, &f);
    sink.put("[%s] %.14g\n", name, double(f));
    break;
  case SDTYPE_BOOL:
    svm_get_bool(vm, -1, &i64);
    sink.put("[%s] %s\n", name, i64 ? "true" : "false");
    break;
  case SDTYPE_STRING:
    if (svmstd_is_secret_name(name))
      sink.put("[%s] %s\n", name, MASKED_TEXT);
    else if (svm_get_string(vm, -1, &text) == 0)
      sink.put("[%s] \"%s\"\n", name, text);
    break;
  case SDTYPE_USERPOINTER:
    sink.put("[%s] USERPOINTER\n", name);
    break;
  case SDTYPE_GENERATOR:
    sink.put("[%s] GENERATOR\n", name);
    break;
  case SDTYPE_THREAD:
    sink.put("[%s] THREAD\n", name);
    break;
  case SDTYPE_CLASS:
    sink.put("[%s] CLASS\n", name);
    break;
  case SDTYPE_WEAKREF:
    sink.put("[%s] WEAKREF\n", name);
    break;
  case SDTYPE_USERDATA:
    sink.put("[%s] USERDATA\n", name);
    break;
  case SDTYPE_CLOSURE:
    sink.put("[%s] CLOSURE=", name);
    put_short(vm, sink, -1, false);
    sink.put("\n");
    break;
  case SDTYPE_NATIVECLOSURE:
    sink.put("[%s] NATIVECLOSURE=", name);
    put_short(vm, sink, -1, false);
    sink.put("\n");
    break;
  case SDTYPE_INSTANCE:
    sink.put("[%s] INSTANCE=", name);
    put_short(vm, sink, -1, false);
    sink.put("\n");
    break;
  case SDTYPE_ARRAY:
    // Containers get the absolute top index instead of -1, because put_array and put_table push
    // while they read.
    put_array(vm, sink, svm_get_top(vm), name);
    break;
  case SDTYPE_TABLE:
    put_table(vm, sink, svm_get_top(vm), name);
    break;
  default:
    break;
  }
}

void write_call_stack(SDVM *vm, ReportSink &sink)
{
  sink.put("\nCALLSTACK\n");
  // Runaway recursion leaves up to the depth limit of levels open: the report lists the
  // innermost and the outermost ones and counts the rest.
  StackInfo info;
  // The depth is found by asking for one level after another until the query fails; the total is
  // needed before the first line is written.
  int64_t levels = 0;
  while (svm_get_stack_info(vm, levels, &info) == 0)
    levels++;
  // An innermost level with a negative line is left out of the list and of the skipped count.
  const int64_t first = levels > 0 && svm_get_stack_info(vm, 0, &info) == 0 && info.line < 0 ? 1 : 0;
  // For 101 levels with first at 1, skipped is 60: levels 1 to 20 are listed, the count is printed
  // at 21, and listing resumes at 81 for the last 20. Zero or less means that all are listed.
  const int64_t skipped = levels - first - CALL_STACK_FIRST_LEVELS - CALL_STACK_LAST_LEVELS;
  for (int64_t level = first; level < levels && svm_get_stack_info(vm, level, &info) == 0; level++)
  {
    if (skipped > 0 && level == first + CALL_STACK_FIRST_LEVELS)
    {
      sink.put("... %lld levels skipped\n", (long long)skipped);
      // One less than skipped, because continue still runs the loop's own increment.
      level += skipped - 1;
      continue;
    }
    sink.put("*FUNCTION [%s()] %s:%d\n", info.functionName ? info.functionName : "unknown",
             info.sourceName ? info.sourceName : "unknown", int(info.line));
  }
  sink.put("\nLOCALS\n");
  for (int64_t level = 0; level < CALL_STACK_LOCAL_LEVELS; level++)
  {
    for (int64_t n = 0;; n++)
    {
      int64_t top = svm_get_top(vm);
      // Locals are numbered from 0 and a null name ends the level. The top is restored after each
      // one, so the walk adds nothing to the stack.
      const char *name = svm_push_local(vm, level, n);
      if (!name)
      {
        svm_set_top(vm, top);
        break;
      }
      // The array size counts the terminator, hence the -1 for a prefix match. Such a local is
      // left out entirely, name included.
      if (strncmp(name, NO_DUMP_PREFIX, sizeof(NO_DUMP_PREFIX) - 1) != 0)
        put_local(vm, sink, name);
      svm_set_top(vm, top);
    }
  }
}

int64_t default_runtime_error_handler(SDVM *vm)
{
  // Slot 2 holds the error value. Anything but a string there is reported as "unknown", and the
  // call stack follows in both cases.
  if (!svm_get_error_function(vm) || svm_get_top(vm) < 1)
    return 0;
  ReportSink sink(vm, false);
  const char *text = nullptr;
  if (svm_get_top(vm) >= 2 && svm_get_type(vm, 2) == SDTYPE_STRING && svm_get_string(vm, 2, &text) == 0)
    sink.put("\nAN ERROR HAS OCCURRED [%s]\n", text);
  else
    sink.put("\nAN ERROR HAS OCCURRED [unknown]\n");
  write_call_stack(vm, sink);
  return 0;
}
} // namespace

bool svmstd_is_secret_name(const char *name)
{
  if (!name)
    return false;
  std::string lower(name);
  // tolower needs a value in the unsigned char range, so bytes above 127 are cast first. Parts
  // match anywhere in the name: "myTicketId" becomes "myticketid" and contains "ticket".
  for (char &c : lower)
    c = char(tolower(uint8_t(c)));
  for (const char *part : SECRET_NAME_PARTS)
    if (lower.find(part) != std::string::npos)
      return true;
  return false;
}

void svmstd_print_call_stack(SDVM *vm)
{
  if (!svm_get_error_function(vm))
    return;
  ReportSink sink(vm, false);
  write_call_stack(vm, sink);
}

int64_t svmstd_format_call_stack(SDVM *vm)
{
  // Works without an error print function, unlike svmstd_print_call_stack, since the sink only
  // fills its buffer.
  ReportSink sink(vm, true);
  if (!sink.start())
    return svm_raise_error(vm, "Cannot allocate memory");
  write_call_stack(vm, sink);
  sink.pushText();
  return 0;
}

// The severity is ignored; the message is printed as it was given.
void svmstd_print_compile_error(SDVM *vm, int, const char *message, const char *sourceName, int64_t line,
                                int64_t column, const char *extra)
{
  PrintFunction print = svm_get_error_function(vm);
  if (!print)
    return;
  print(vm, "%s\n", message);
  print(vm, "%s:%d:%d\n", sourceName, int(line), int(column));
  if (extra)
    print(vm, "%s\n", extra);
}

void svmstd_set_default_error_handlers(SDVM *vm)
{
  svm_set_compile_error_handler(vm, svmstd_print_compile_error);
  svm_create_native_closure(vm, default_runtime_error_handler, 0);
  svm_set_error_handler(vm);
}

int64_t svmstd_raise_error_fmt(SDVM *vm, const char *format, ...)
{
  // A text of 255 characters fits the first buffer. One of 300 fails the test, sets size to 301
  // and fits on the second pass. The argument list is started anew each time because vsnprintf
  // consumes it.
  int64_t size = 256;
  for (;;)
  {
    char *buffer = static_cast<char *>(svm_get_scratch_buffer(vm, size));
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size_t(size), format, args);
    va_end(args);
    if (n < 0)
      return svm_raise_error(vm, "@failed to generate formatted error message");
    if (n < size)
      return svm_raise_error(vm, buffer);
    size = int64_t(n) + 1;
  }
}
