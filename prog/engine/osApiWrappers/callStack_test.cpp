/*
 * Tests capturing a call stack, naming its addresses and formatting it as text, using the running
 * executable as its own sample. The functions in stacktest give the captures frames with known
 * names, and addr2line, run on the same binary, supplies an independent answer to compare those
 * names with. Other tests build short stacks by hand, ended by the end mark, so that the exact
 * text, the cut at the buffer's end and the appended extra text can be checked. The extra stack
 * source stays set between calls, so the test that sets it also takes it back out.
 */
#include "prog/engine/osApiWrappers/callStack.h"

#include "prog/engine/coreUtil/dynString.h"
#include "testing/testUtil.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Functions with external linkage, so the dynamic linker can name them.
namespace stacktest
{
// Inlined, this function would have no frame of its own and its name could not be expected in the
// captured stack.
__attribute__((noinline)) int capture_here(const void **stack, int capacity)
{
  const int n = capture_call_stack(stack, capacity);
  asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
  return n;
}
// Has to remain a separate frame directly above capture_here, because the first test expects the
// two names in neighbouring entries.
__attribute__((noinline)) int capture_one_level_down(const void **stack, int capacity)
{
  const int n = capture_here(stack, capacity);
  asm volatile("" ::: "memory");
  return n;
}
// The tests use its address and never its result: dladdr on it finds the load base of this
// executable, and it is a symbol whose name is known.
__attribute__((noinline)) int plain_function(int x)
{
  return x * 3 + 1;
}
} // namespace stacktest

namespace
{
const void *end_mark()
{
  return call_stack_end_mark();
}

// What addr2line -f -C says the function at each address is (addresses of this
// executable only; the offset is taken from the load base, as PIE needs).
std::vector<std::string> addr2line_functions(const std::vector<const void *> &addresses)
{
  std::vector<std::string> argv = {"addr2line", "-f", "-C", "-e", "/proc/self/exe"};
  Dl_info self{};
  EXPECT_NE(dladdr(reinterpret_cast<const void *>(&stacktest::plain_function), &self), 0);
  // addr2line is a process of its own, in which /proc/self/exe would be addr2line itself, so the
  // path known to the dynamic linker replaces that entry.
  argv[4] = self.dli_fname;
  for (const void *a : addresses)
  {
    char hex[32];
    // With a load base of 0x1000, an address of 0x1234 is passed as 0x234.
    snprintf(hex, sizeof(hex), "0x%lx", (unsigned long)(uintptr_t(a) - uintptr_t(self.dli_fbase)));
    argv.push_back(hex);
  }
  const testutil::ProcessResult r = testutil::run_process(argv);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> names;
  std::istringstream lines(r.out);
  std::string function, location;
  // With -f each address gives two lines, the function and then its source location. The location
  // is read just to stay in step, so a complete answer has one name per address, which the callers
  // check before indexing.
  while (std::getline(lines, function) && std::getline(lines, location))
    names.push_back(function);
  return names;
}

// Drops the found flag, so callers compare the text alone; names longer than 511 characters would
// be cut.
std::string symbol_name(const void *address)
{
  char name[512];
  address_symbol_name(address, nullptr, nullptr, name, sizeof(name));
  return name;
}
} // namespace

TEST(CallStack, CaptureMarksTheEndAndNamesTheCallers)
{
  const void *stack[64];
  const int n = stacktest::capture_one_level_down(stack, 64);
  // The two helpers and this test body make at least three frames.
  ASSERT_GE(n, 3);
  // A count below the capacity means there was room for the end mark, so reading stack[n] next
  // stays inside the array.
  ASSERT_LT(n, 64);
  EXPECT_EQ(stack[n], end_mark());
  EXPECT_EQ(call_stack_captures_in_progress(), 0);

  // Frames of this executable, named by addr2line; the innermost frame may lie
  // in a library (a sanitizer's interceptor of backtrace), which it cannot read, or
  // be such an interceptor linked into the executable (clang's sanitizer runtime),
  // which addr2line and the dynamic symbol table name differently: that frame is left out.
  Dl_info self{};
  ASSERT_NE(dladdr(reinterpret_cast<const void *>(&stacktest::plain_function), &self), 0);
  std::vector<const void *> ours;
  // Four frames are enough to reach both helpers even when the innermost one is an interceptor.
  // Frames whose load base differs from this executable's are passed over.
  for (int i = 0; i < n && ours.size() < 4; i++)
  {
    Dl_info info{};
    if (dladdr(stack[i], &info) && info.dli_fbase == self.dli_fbase)
      ours.push_back(stack[i]);
  }
  const std::vector<std::string> expected = addr2line_functions(ours);
  ASSERT_EQ(expected.size(), ours.size());
  std::vector<std::string> names;
  for (size_t i = 0; i < ours.size(); i++)
  {
    // rfind with position 0 can match at the very start alone, which makes it a prefix test.
    // Skipping an entry leaves names shorter than expected, so i indexes ours and expected but not
    // names.
    if (expected[i].rfind("__interceptor_", 0) == 0)
      continue;
    names.push_back(symbol_name(ours[i]));
    EXPECT_EQ(names.back(), expected[i]) << "frame " << i;
  }
  // Searched for rather than taken from index 0, since another frame may lie further in.
  const auto here = std::find(names.begin(), names.end(), "stacktest::capture_here(void const**, int)");
  ASSERT_NE(here, names.end());
  // Guards the read of here[1], the caller's entry, because frames run from the innermost
  // outwards.
  ASSERT_NE(here + 1, names.end());
  EXPECT_EQ(here[1], "stacktest::capture_one_level_down(void const**, int)");
}

TEST(CallStack, SymbolNamesMatchAddr2line)
{
  // Entry addresses from both the test and the code under test, so the lookup is checked beyond
  // the test's own symbols.
  const std::vector<const void *> addresses = {
      reinterpret_cast<const void *>(&stacktest::plain_function),
      reinterpret_cast<const void *>(&stacktest::capture_here),
      reinterpret_cast<const void *>(&call_stack_to_text),
      reinterpret_cast<const void *>(&get_call_stack_str_ex),
  };
  const std::vector<std::string> expected = addr2line_functions(addresses);
  ASSERT_EQ(expected.size(), addresses.size());
  for (size_t i = 0; i < addresses.size(); i++)
    EXPECT_EQ(symbol_name(addresses[i]), expected[i]);
}

TEST(CallStack, SymbolNameIsCutClearedAndFalseWithoutSymbol)
{
  const void *fn = reinterpret_cast<const void *>(&stacktest::plain_function);
  // Eight bytes hold seven characters and the terminator, so "stacktest::..." is cut to "stackte"
  // and still counts as found.
  char small[8];
  // Starting values other than null and 0 prove that the call overwrites both outputs.
  const char *file = "x";
  int line = 7;
  EXPECT_TRUE(address_symbol_name(fn, &file, &line, small, sizeof(small)));
  EXPECT_STREQ(small, "stackte");
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(line, 0);

  // Filled beforehand to show that a failed lookup clears the buffer instead of leaving old text
  // in it.
  char name[64] = "junk";
  EXPECT_FALSE(address_symbol_name(nullptr, nullptr, nullptr, name, sizeof(name)));
  EXPECT_STREQ(name, "");
  EXPECT_FALSE(address_symbol_name(end_mark(), nullptr, nullptr, name, sizeof(name)));
}

TEST(CallStack, AddressTextGivesSymbolAndOffset)
{
  const char *base = reinterpret_cast<const char *>(&stacktest::plain_function);
  char text[256];
  // The address is never executed, so it need not be the start of an instruction.
  address_to_text(text, sizeof(text), base + 2);
  EXPECT_STREQ(text, "stacktest::plain_function(int) + 0x2");
  address_to_text(text, sizeof(text), nullptr);
  // A null address has no symbol, which leaves the name empty and the offset 0.
  EXPECT_STREQ(text, " + 0x0");
}

TEST(CallStack, TextCountsFramesBeforeTheEndMark)
{
  const char *fn = reinterpret_cast<const char *>(&stacktest::plain_function);
  // The end mark at index 2 stops the count at two although the size passed is 4; the fn behind it
  // must not show up in the text.
  const void *stack[] = {fn + 1, fn + 4, end_mark(), fn};
  char text[512];
  call_stack_to_text(text, sizeof(text), stack, 4);
  char expected[512];
  snprintf(expected, sizeof(expected),
           "Call stack (2 frames):\n 0x%lx - stacktest::plain_function(int) + 0x1\n"
           " 0x%lx - stacktest::plain_function(int) + 0x4\n",
           (unsigned long)uintptr_t(fn + 1), (unsigned long)uintptr_t(fn + 4));
  EXPECT_STREQ(text, expected);

  call_stack_to_text(text, sizeof(text), nullptr, 4);
  EXPECT_STREQ(text, "n/a");
  // A size of 0 is a valid empty stack and gives the header, unlike the null stack above.
  call_stack_to_text(text, sizeof(text), stack, 0);
  EXPECT_STREQ(text, "Call stack (0 frames):\n");
}

TEST(CallStack, TextIsCutToTheBufferAndTerminated)
{
  const void *stack[16];
  const int n = stacktest::capture_here(stack, 16);
  char full[4096];
  const int fullLen = call_stack_to_text(full, sizeof(full), stack, n);
  ASSERT_EQ(fullLen, int(strlen(full)));
  // With a one-digit frame count the header is 23 characters long, so sizes 23, 24 and 25 cut it
  // by one, fit it exactly and admit one character more. The last two sizes do the same for the
  // whole text.
  for (int size : {1, 2, 10, 23, 24, 25, 60, fullLen, fullLen + 1})
  {
    // An exact-size heap block: the sanitizer catches a write past it.
    std::unique_ptr<char[]> buf(new char[size_t(size)]);
    const int len = call_stack_to_text(buf.get(), size, stack, n);
    EXPECT_EQ(len, int(strlen(buf.get()))) << size;
    EXPECT_EQ(std::string(buf.get()), std::string(full, size_t(len))) << size;
    // The length excludes the terminator: size 10 gives 9, and fullLen + 1 is the first size that
    // gives all of fullLen.
    EXPECT_EQ(len, size - 1 < fullLen ? size - 1 : fullLen) << size;
  }
}

TEST(CallStack, CaptureFromAnotherThreadCapturesNothing)
{
  const void *stack[2] = {nullptr, nullptr};
  // The flag decides whether an end mark is written: without it the array stays untouched, with it
  // the mark lands in entry 0 while the count is still 0.
  EXPECT_EQ(capture_call_stack_from(stack, false), 0);
  EXPECT_EQ(stack[0], nullptr);
  EXPECT_EQ(capture_call_stack_from(stack, true), 0);
  EXPECT_EQ(stack[0], end_mark());
  EXPECT_EQ(capture_call_stack(nullptr, 4), 0);
  EXPECT_EQ(capture_call_stack(stack, 0), 0);
}

namespace
{
int script_frames(char *text, int room, void *data, int count)
{
  return snprintf(text, size_t(room), "script %s #%d\n", static_cast<const char *>(data), count);
}
// Claims more characters than it had room for.
int overlong_frames(char *text, int room, void *, int)
{
  // Fills the room to its last byte and leaves no terminator, so the caller has to clamp the
  // answer and end the text itself.
  memset(text, 'x', size_t(room));
  return room + 100;
}
} // namespace

TEST(CallStack, ExtraStackSourceIsPerThreadAndAppended)
{
  char text[128];
  // Expects that nothing has set a source on this thread yet, so it must come before the set call
  // below.
  EXPECT_EQ(get_extra_stack_text(text, sizeof(text)).formatter, nullptr);
  EXPECT_STREQ(text, "");

  // Static storage outlives the registration, which holds the bare pointer; the check on mine.data
  // expects that same pointer back.
  static char tag[] = "main.mrl";
  const ExtraStackSource previous = set_extra_stack_source(script_frames, tag);
  EXPECT_EQ(previous.formatter, nullptr);
  const ExtraStackText extra = get_extra_stack_text(text, sizeof(text));
  EXPECT_EQ(extra.formatter, &script_frames);
  EXPECT_STREQ(text, "script main.mrl #0\n");
  EXPECT_EQ(extra.count, int(strlen(text)));

  // Setting null hands back the source registered above and leaves the thread without one for
  // later tests.
  const ExtraStackSource mine = set_extra_stack_source(nullptr, nullptr);
  EXPECT_EQ(mine.formatter, &script_frames);
  EXPECT_EQ(mine.data, tag);

  const void *stack[] = {end_mark()};
  const CallStackExtra withScript{script_frames, tag, 3};
  EXPECT_STREQ(get_call_stack_text(text, sizeof(text), stack, 1, &withScript), "Call stack (0 frames):\nscript main.mrl #3\n");

  const CallStackExtra overlong{overlong_frames, nullptr, 0};
  // The header takes 23 of the 40 bytes, so the callback gets 17 and claims 117; the result must
  // still end at 39 characters.
  std::unique_ptr<char[]> exact(new char[40]);
  get_call_stack_text(exact.get(), 40, stack, 1, &overlong);
  EXPECT_EQ(strlen(exact.get()), 39u);
}

TEST(CallStack, StringFormsKeepTheWholeBlockUsed)
{
  const void *stack[8];
  const int n = stacktest::capture_here(stack, 8);
  DynString s;
  get_call_stack_str(s, stack, n);
  // The used size covers the whole block however short the text is, so it does not tell the text's
  // length.
  EXPECT_EQ(s.usedSize(), 8188u);
  EXPECT_EQ(strncmp(s.str(), "Call stack (", 12), 0);

  DynString ex;
  static char tag[] = "x";
  const CallStackExtra extra{script_frames, tag, 1};
  get_call_stack_str_ex(ex, stack, n, &extra);
  EXPECT_EQ(ex.usedSize(), 8192u);
  EXPECT_NE(strstr(ex.str(), "script x #1\n"), nullptr);
}

namespace
{
// Records the room it was offered and writes nothing, so the text stays as the frames left it.
int calls_counted(char *, int room, void *data, int)
{
  static_cast<std::vector<int> *>(data)->push_back(room);
  return 0;
}
} // namespace

TEST(CallStack, ExtraCallbackRunsEvenWhenTheFramesFillTheBuffer)
{
  const void *stack[] = {end_mark()};
  const char header[] = "Call stack (0 frames):\n";
  std::vector<int> rooms;
  const CallStackExtra extra{calls_counted, &rooms, 0};
  // sizeof counts the terminator, so the header alone fills this buffer exactly.
  char buf[sizeof(header)];
  get_call_stack_text(buf, int(sizeof(buf)), stack, 1, &extra);
  EXPECT_STREQ(buf, header);
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0], 1); // only the terminator's byte was left
}
