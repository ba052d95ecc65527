/*
 * Checks the argument store through its public functions. The tests that initialise it do so
 * inside run_in_child, because ovs_init_argv takes effect once per process and would otherwise
 * leave its state to the tests after it. Inside a child, checks go through ChildChecks, and the
 * test then expects the returned failure text to be empty. ArgBlock supplies writable argument
 * memory in the system's layout, which the title code can take over.
 */
#include "prog/engine/startup/argStore.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "prog/engine/startup/forkedChild_test.h"
#include "prog/engine/startup/processTitle.h"

using startup_test::ChildChecks;
using startup_test::run_in_child;

namespace
{
// Arguments laid out back to back in one block, the way the system hands them over.
struct ArgBlock
{
  std::vector<char> bytes;
  // Points into bytes and ends with a null, so bytes must not grow or move once this is filled.
  std::vector<char *> argv;

  explicit ArgBlock(const std::vector<std::string> &args)
  {
    // All texts go in before any pointer is taken, since an insertion may reallocate the buffer.
    // For {"prog", "-x"} the block is 8 bytes long and the pointers are at offsets 0 and 5.
    for (const std::string &a : args)
      bytes.insert(bytes.end(), a.c_str(), a.c_str() + a.size() + 1);
    size_t at = 0;
    for (const std::string &a : args)
    {
      argv.push_back(bytes.data() + at);
      at += a.size() + 1;
    }
    argv.push_back(nullptr);
  }
  int argc() const { return int(argv.size()) - 1; }
};

// The tests below rely on these positions: the rootdir option is 1 with its value at 2, addpath is
// 4 with an inline value, and the first argument appended after the list gets index 6.
const std::vector<std::string> ARGS = {"prog", "-rootdir", "/tmp", "-quiet", "/addpath:/a/b", "plain"};
} // namespace

// Runs in the test process itself, so it holds only as long as no other test calls ovs_init_argv
// outside a child.
TEST(ArgStore, EmptyBeforeInit)
{
  EXPECT_EQ(ovs_get_argc(), 0);
  ASSERT_NE(ovs_get_argv(), nullptr);
  EXPECT_EQ(ovs_get_argv()[0], nullptr);
  int pos = 1;
  EXPECT_STREQ(ovs_find_arg_value("quiet", &pos, "d"), "d");
  EXPECT_TRUE(ovs_is_arg_used(0));
  EXPECT_FALSE(ovs_is_arg_used(1));
  ovs_set_arg_used(1, true); // outside the (empty) set: ignored
  EXPECT_FALSE(ovs_is_arg_used(1));
}

TEST(ArgStore, CopiesTheArgumentsAndEmptiesTheSystemArray)
{
  const std::string failures = run_in_child(
      [](ChildChecks &c)
      {
        ArgBlock block(ARGS);
        char **argv = block.argv.data();
        ovs_init_argv(block.argc(), argv);

        c.expect(ovs_get_argc() == int(ARGS.size()), "argument count");
        for (size_t i = 0; i < ARGS.size(); i++)
        {
          const char *stored = ovs_get_argv()[i];
          c.expect(stored && ARGS[i] == stored, "stored argument " + std::to_string(i));
          // A pointer outside the block's byte range shows that the text was copied rather than
          // referenced.
          c.expect(stored < block.bytes.data() || stored >= block.bytes.data() + block.bytes.size(),
                   "argument " + std::to_string(i) + " is a copy");
        }
        c.expect(ovs_get_argv()[ARGS.size()] == nullptr, "stored list is null-terminated");
        c.expect(argv[0] == block.bytes.data(), "argv[0] stays at the area start");
        // The emptied entries all point at the block's last byte, the terminator of "plain", and
        // so read as empty texts.
        for (int i = 1; i < block.argc(); i++)
          c.expect(argv[i] == &block.bytes.back() && *argv[i] == '\0', "argv[" + std::to_string(i) + "] is empty");

        // Lookups read the copies even after the title overwrites the original memory.
        ovs_set_process_title("a much longer title than the whole original command line was");
        // The rootdir match at 1 takes "/tmp" from argument 2 and leaves pos at 3. The next search
        // goes on from there, passes -quiet and matches argument 4, whose value is inline, so pos
        // becomes 5.
        int pos = 1;
        const char *v = ovs_find_arg_value("rootdir", &pos, nullptr);
        c.expect(v && strcmp(v, "/tmp") == 0 && pos == 3, "rootdir value after the title was set");
        v = ovs_find_arg_value("addpath", &pos, nullptr);
        c.expect(v && strcmp(v, "/a/b") == 0 && pos == 5, "addpath found after rootdir");

        // A second initialisation changes nothing.
        ArgBlock other({"other", "-x"});
        ovs_init_argv(other.argc(), other.argv.data());
        c.expect(ovs_get_argc() == int(ARGS.size()) && strcmp(ovs_get_argv()[0], "prog") == 0, "second init ignored");
        c.expect(strcmp(other.argv[1], "-x") == 0, "second init leaves its argv alone");
      });
  EXPECT_EQ(failures, "");
}

TEST(ArgStore, UsedArgumentBits)
{
  const std::string failures = run_in_child(
      [](ChildChecks &c)
      {
        std::vector<std::string> args = ARGS;
        // With the 6 fixed arguments this makes 46, so indexes 32 to 45 fall into the second word.
        for (int i = 0; i < 40; i++) // more than one word of bits
          args.push_back("-n" + std::to_string(i));
        ArgBlock block(args);
        ovs_init_argv(block.argc(), block.argv.data());

        for (int i = 0; i < block.argc(); i++)
          c.expect(ovs_is_arg_used(i) == (i == 0), "initially used only 0: " + std::to_string(i));
        int pos = 1;
        ovs_find_arg_value("rootdir", &pos, nullptr);
        // A null position searches from argument 1. Names match whole, so "-n3" is passed over and
        // the match is argument 43, bit 11 of word 1.
        ovs_find_arg_value("n37", nullptr, nullptr);
        c.expect(ovs_is_arg_used(1), "matched option is used");
        c.expect(!ovs_is_arg_used(2), "its value is not");
        c.expect(ovs_is_arg_used(6 + 37), "option in the second word is used");
        // A lookup without a match must set no bit; the count at the end would show one.
        ovs_find_arg_value("absent", nullptr, nullptr);

        ovs_set_arg_used(2, true);
        c.expect(ovs_is_arg_used(2), "set");
        ovs_set_arg_used(1, false);
        c.expect(!ovs_is_arg_used(1), "cleared");
        ovs_set_arg_used(0, false);
        c.expect(ovs_is_arg_used(0), "argument 0 stays used");
        const int n = block.argc();
        // The index n is the first one past the set, which makes it the boundary case; -1 and 1 <<
        // 30 lie far outside on either side.
        ovs_set_arg_used(n, true);
        ovs_set_arg_used(-1, true);
        ovs_set_arg_used(1 << 30, true);
        c.expect(!ovs_is_arg_used(n) && !ovs_is_arg_used(-1) && !ovs_is_arg_used(1 << 30), "outside the set");
        int usedCount = 0;
        for (int i = 1; i < n; i++)
          usedCount += ovs_is_arg_used(i);
        // Argument 2 was set by hand and 43 by its lookup, while the bit of argument 1 was cleared
        // again. Argument 0 is not counted.
        c.expect(usedCount == 2, "exactly two used: " + std::to_string(usedCount));
      });
  EXPECT_EQ(failures, "");
}

TEST(ArgStore, EnvironmentIsCopied)
{
  const std::string failures = run_in_child(
      [](ChildChecks &c)
      {
        setenv("ORVAN_STARTUP_MARK", "value=1", 1);
        // Taken after setenv, so the marked entry is among those compared, and before
        // initialisation, which moves environ away from this array.
        char **before = environ;
        std::vector<std::string> texts;
        for (char **e = before; *e; e++)
          texts.push_back(*e);

        ArgBlock block({"prog"});
        ovs_init_argv(block.argc(), block.argv.data());

        c.expect(environ != before, "environment pointer moved to the copy");
        size_t n = 0;
        for (char **e = environ; *e; e++, n++)
        {
          // Entries must match in order and text, while the check below demands that their
          // addresses differ.
          c.expect(n < texts.size() && texts[n] == *e, "entry " + std::to_string(n) + " equal");
          c.expect(n < texts.size() && *e != before[n], "entry " + std::to_string(n) + " is a copy");
        }
        c.expect(n == texts.size(), "same number of entries");

        // Wiping the system's strings leaves the engine's environment intact.
        for (char **e = before; *e; e++)
          memset(*e, 'X', strlen(*e));
        // The original strings now hold only 'X' characters, so the right value can only come from
        // the copy.
        const char *mark = getenv("ORVAN_STARTUP_MARK");
        c.expect(mark && strcmp(mark, "value=1") == 0, "getenv reads the copy");
        // The copied array has room for just its entries and the terminator, so adding a new name
        // makes the C library cope with an environ array that it did not allocate.
        setenv("ORVAN_STARTUP_OTHER", "2", 1);
        const char *other = getenv("ORVAN_STARTUP_OTHER");
        c.expect(other && strcmp(other, "2") == 0, "setenv still works");
      });
  EXPECT_EQ(failures, "");
}

TEST(ArgStore, EmptyOrMissingArgumentsAreHandled)
{
  const std::string failures = run_in_child(
      [](ChildChecks &c)
      {
        ovs_init_argv(0, nullptr);
        c.expect(ovs_get_argc() == 0 && ovs_get_argv()[0] == nullptr, "no arguments");
        c.expect(ovs_set_process_title("t") == 0 && strcmp(ovs_get_process_title(), "") == 0, "no title area");
        int pos = 1;
        // The stored count is 0, so a miss sets pos to 0 although the search was asked to start at
        // 1.
        c.expect(strcmp(ovs_find_arg_value("a", &pos, "d"), "d") == 0 && pos == 0, "lookup gives the default");
      });
  EXPECT_EQ(failures, "");

  // This case needs a child of its own, because the initialisation without arguments has already
  // used up the one effective call in the first.
  const std::string failures2 = run_in_child(
      [](ChildChecks &c)
      {
        // The pointer array is writable but the texts are literals, which must not be written to,
        // so no title is set here.
        char *argv[] = {(char *)"prog", (char *)"", nullptr};
        ovs_init_argv(2, argv);
        c.expect(ovs_get_argc() == 2 && strcmp(ovs_get_argv()[1], "") == 0, "an empty argument is stored empty");
      });
  EXPECT_EQ(failures2, "");
}
