// Capturing the calling thread's call stack and turning return addresses into
// text ("Call stack (%d frames):\n" and one line per frame) for the log and the
// fatal path.
#pragma once

#include <stdint.h>

class DynString;

// Marks the end of a captured stack shorter than its array (all bits set).
inline const void *call_stack_end_mark()
{
  return reinterpret_cast<const void *>(~uintptr_t(0));
}

// Fills `stack` with the calling thread's return addresses, innermost first, and
// answers their number; when fewer than `capacity`, the entry after the last is
// call_stack_end_mark().
int capture_call_stack(const void **stack, int capacity);
// Another thread's stack cannot be captured here: answers 0, and with `mark`
// set makes the first entry call_stack_end_mark().
int capture_call_stack_from(const void **stack, bool mark);
// Captures currently in progress (process-wide).
int call_stack_captures_in_progress();

// Appends the text of an extra stack (e.g. a script interpreter's frames) at
// `text`, which has `room` bytes, and answers the characters added; `data` and
// `count` are the values it was registered or called with.
using stack_text_cb_t = int (*)(char *text, int room, void *data, int count);

// The calling thread's extra stack source; nothing in the engine sets one.
struct ExtraStackSource
{
  stack_text_cb_t formatter = nullptr;
  void *data = nullptr;
};
// Installs a source for the calling thread (null formatter: none) and answers the previous one.
ExtraStackSource set_extra_stack_source(stack_text_cb_t formatter, void *data);

struct ExtraStackText
{
  stack_text_cb_t formatter = nullptr; // null when no source is set
  int count = 0;                       // characters written into the buffer
};
// Writes the source's current text into `buffer` (`capacity` bytes, always
// terminated when capacity > 0); {null, 0} and an empty buffer without a source.
ExtraStackText get_extra_stack_text(char *buffer, int capacity);

// The name of the symbol containing `address` (dynamic-linker look-up),
// demangled when possible, cut to `name_size` and terminated. Source file and line
// are not known here: both outputs (optional) are cleared. False, with an empty
// name, when no symbol covers the address.
bool address_symbol_name(const void *address, const char **source_file, int *source_line, char *name, int name_size);

// "<symbol> + 0x<offset from the symbol>" (an empty symbol when none is known).
// Answers the characters written.
int address_to_text(char *text, int size, const void *address);

// "Call stack (%d frames):\n" counting entries before the first call_stack_end_mark(),
// then per frame " <address> - <symbol> + 0x<offset>\n"; "n/a" when `stack` is
// null. Cut to `size` and terminated; answers the characters written.
int call_stack_to_text(char *text, int size, const void *const *stack, int count);

// An extra text appended after the frames: called as cb(text end, room left, data, count).
struct CallStackExtra
{
  stack_text_cb_t cb = nullptr;
  void *data = nullptr;
  int count = 0;
};
// call_stack_to_text into `buf`, then the extra text when `extra` has a callback;
// terminated at the combined length (at most size - 1). Answers `buf`.
char *get_call_stack_text(char *buf, int size, const void *const *stack, int count, const CallStackExtra *extra = nullptr);
// The same text in a DynString on the default heap (8188-byte block, text in the
// first 8187); the used length stays at the block size, the text ends at its NUL.
void get_call_stack_str(DynString &out, const void *const *stack, int count);
// As above with the extra text and an 8192-byte block (text in the first 8191).
void get_call_stack_str_ex(DynString &out, const void *const *stack, int count, const CallStackExtra *extra);
