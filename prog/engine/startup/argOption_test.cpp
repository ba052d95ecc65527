#include "prog/engine/startup/argOption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prog/engine/coreUtil/bitArray.h"
#include "prog/engine/memory/memAlloc.h"

namespace
{
const char *const DEF = "<absent>";

struct LookupCase
{
  std::vector<const char *> args;
  const char *name;
  int start;
  const char *value; // DEF when the default comes back
  int nextPosition;
  int usedIndex; // the argument marked as used, -1 for none
};

bool is_used(const BitArray &b, int i)
{
  return (b.words[i / 32] >> (i % 32)) & 1;
}
} // namespace

TEST(ArgFindValue, LookupTable)
{
  const LookupCase cases[] = {
      // A bare flag answers "" (present), an absent one the default.
      {{"prog", "-quiet"}, "quiet", 1, "", 2, 1},
      {{"prog", "-quiet"}, "verbose", 1, DEF, 2, -1},
      {{"prog", "--quiet"}, "quiet", 1, "", 2, 1},
      {{"prog", "/quiet"}, "quiet", 1, "", 2, 1},
      // Names match whole and case-sensitively; ':' or '=' may follow.
      {{"prog", "-quietly"}, "quiet", 1, DEF, 2, -1},
      {{"prog", "-qui"}, "quiet", 1, DEF, 2, -1},
      {{"prog", "-Quiet"}, "quiet", 1, DEF, 2, -1},
      {{"prog", "-quiet:1"}, "quiet", 1, "1", 2, 1},
      {{"prog", "-quiet=1", "next"}, "quiet", 1, "1", 2, 1},
      {{"prog", "-quiet:", "next"}, "quiet", 1, "", 2, 1}, // an empty inline value takes no argument
      {{"prog", "-opt=a:b=c"}, "opt", 1, "a:b=c", 2, 1},
      {{"prog", "-opt:=x"}, "opt", 1, "=x", 2, 1},
      // The value forms of one option.
      {{"prog", "-rootdir=/games/sky"}, "rootdir", 1, "/games/sky", 2, 1},
      {{"prog", "--rootdir:/games/sky"}, "rootdir", 1, "/games/sky", 2, 1},
      {{"prog", "/rootdir:/games/sky"}, "rootdir", 1, "/games/sky", 2, 1},
      {{"prog", "/rootdir=C:/games"}, "rootdir", 1, "C:/games", 2, 1},
      {{"prog", "-rootdir", "/games/sky"}, "rootdir", 1, "/games/sky", 3, 1},
      {{"prog", "--rootdir", "relative/dir"}, "rootdir", 1, "relative/dir", 3, 1},
      {{"prog", "/rootdir", "/games/sky"}, "rootdir", 1, "/games/sky", 3, 1},
      // A one-folder absolute path after an option is its value, not a slash option.
      {{"prog", "-rootdir", "/tmp"}, "rootdir", 1, "/tmp", 3, 1},
      {{"prog", "-rootdir", "/"}, "rootdir", 1, "/", 3, 1},
      {{"prog", "-rootdir", "/tmp", "-quiet"}, "quiet", 1, "", 4, 3},
      // ... while a slash option with an inline value still is an option there.
      {{"prog", "-quiet", "/rootdir:/games"}, "quiet", 1, "", 3, 1},
      {{"prog", "-quiet", "/rootdir:/games"}, "rootdir", 1, "/games", 3, 2},
      {{"prog", "-quiet", "/rootdir=x"}, "quiet", 1, "", 3, 1},
      // Outside a value place a bare slash word is an option.
      {{"prog", "/tmp"}, "tmp", 1, "", 2, 1},
      // Absolute paths with a further slash before any ':' or '=' are never options.
      {{"prog", "/usr/local/bin"}, "usr", 1, DEF, 2, -1},
      {{"prog", "/usr/lib:x"}, "usr", 1, DEF, 2, -1},
      {{"prog", "/a/b=c"}, "a", 1, DEF, 2, -1},
      {{"prog", "/a=b/c"}, "a", 1, "b/c", 2, 1},
      {{"prog", "/"}, "", 1, DEF, 2, -1},
      // The next argument is the value unless it is an option; a lone "-" or "--" is a value.
      {{"prog", "-config", "-quiet"}, "config", 1, "", 3, 1},
      {{"prog", "-config", "--quiet"}, "config", 1, "", 3, 1},
      {{"prog", "-out", "-"}, "out", 1, "-", 3, 1},
      {{"prog", "-out", "--"}, "out", 1, "--", 3, 1},
      {{"prog", "-out", ""}, "out", 1, "", 3, 1},
      {{"prog", "-out"}, "out", 1, "", 2, 1},
      {{"prog", "-", "--", "plain"}, "", 1, DEF, 4, -1},
      {{"prog", "rootdir", "x"}, "rootdir", 1, DEF, 3, -1},
      // Where the search starts.
      {{"prog", "-a", "1", "-a", "2"}, "a", 3, "2", 5, 3},
      {{"-a", "1"}, "a", 0, "1", 2, -1}, // argument 0 counts as used anyway
      {{"-a", "1"}, "a", -4, "1", 2, -1},
      {{"prog", "-a"}, "a", 2, DEF, 2, -1},
      {{"prog", "-a"}, "a", 9, DEF, 2, -1},
      {{"prog"}, "a", 1, DEF, 1, -1},
  };
  for (const LookupCase &c : cases)
  {
    std::string label = "name '" + std::string(c.name) + "' from " + std::to_string(c.start) + " in";
    for (const char *a : c.args)
      label += std::string(" [") + a + "]";
    const int count = int(c.args.size());
    BitArray used;
    ASSERT_TRUE(bit_array_resize(used, uint32_t(count)));
    int pos = c.start;
    const char *v = arg_find_value(c.args.data(), count, &used, c.name, &pos, DEF);
    if (c.value == DEF)
      EXPECT_EQ(v, DEF) << label << " gave " << v;
    else
      EXPECT_STREQ(v, c.value) << label;
    EXPECT_EQ(pos, c.nextPosition) << label;
    for (int i = 1; i < count; i++)
      EXPECT_EQ(is_used(used, i), i == c.usedIndex) << label << " argument " << i;
    used.allocator->free(used.words);
  }
}

TEST(ArgFindValue, RepeatedLookupsWalkEveryOccurrence)
{
  const char *args[] = {"prog", "-addpath", "/data/one", "-quiet", "--addpath:/data/two", "/addpath", "/data/three"};
  const int count = int(std::size(args));
  std::vector<std::string> found;
  int pos = 1;
  while (const char *v = arg_find_value(args, count, nullptr, "addpath", &pos, nullptr))
    found.push_back(v);
  EXPECT_EQ(found, (std::vector<std::string>{"/data/one", "/data/two", "/data/three"}));
  EXPECT_EQ(pos, count);
}

TEST(ArgFindValue, ConfigBeforeAnOptionResumesAfterIt)
{
  const char *args[] = {"prog", "-config", "-quiet", "-config", "a=1"};
  int pos = 1;
  EXPECT_STREQ(arg_find_value(args, 5, nullptr, "config", &pos, nullptr), "");
  EXPECT_EQ(pos, 3);
  EXPECT_STREQ(arg_find_value(args, 5, nullptr, "config", &pos, nullptr), "a=1");
  EXPECT_EQ(pos, 5);
}

TEST(ArgFindValue, NullInputsGiveTheDefault)
{
  const char *args[] = {"prog", "-a", nullptr};
  EXPECT_STREQ(arg_find_value(args, 3, nullptr, "a", nullptr, "d"), ""); // a null next argument is no value
  EXPECT_STREQ(arg_find_value(args, 3, nullptr, nullptr, nullptr, "d"), "d");
  EXPECT_STREQ(arg_find_value(nullptr, 3, nullptr, "a", nullptr, "d"), "d");
  int pos = 1;
  EXPECT_STREQ(arg_find_value(args, 2, nullptr, "b", &pos, "d"), "d");
  EXPECT_EQ(pos, 2);
}

TEST(ArgOptionText, Shapes)
{
  struct Case
  {
    const char *arg;
    const char *text; // null: not an option
    bool optionInValuePlace;
  } cases[] = {
      {"-a", "a", true},      {"--a", "a", true},       {"---a", "-a", true},       {"-", nullptr, false},
      {"--", nullptr, false}, {"/", nullptr, false},    {"/a", "a", false},         {"/a:b", "a:b", true},
      {"/a=b", "a=b", true},  {"/a/b", nullptr, false}, {"/a/b:c", nullptr, false}, {"/a:b/c", "a:b/c", true},
      {"a", nullptr, false},  {"", nullptr, false},     {"C:/x", nullptr, false},
  };
  for (const Case &c : cases)
  {
    const char *t = arg_option_text(c.arg);
    if (c.text)
      EXPECT_STREQ(t, c.text) << c.arg;
    else
      EXPECT_EQ(t, nullptr) << c.arg;
    EXPECT_EQ(arg_is_option_in_value_place(c.arg), c.optionInValuePlace) << c.arg;
  }
  EXPECT_EQ(arg_option_text(nullptr), nullptr);
}
