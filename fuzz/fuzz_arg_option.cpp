// Searches a fuzzed argument list for a fuzzed option name repeatedly, as a caller walking
// every occurrence does: the position always advances and ends at the count, every value
// points into an argument, is empty or is the default, and the marked arguments are options
// with that name.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "prog/engine/coreUtil/bitArray.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/startup/argOption.h"

// Names the broken invariant before the crash libFuzzer records.
#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 4096;
constexpr size_t MAX_ARGS = 64;
constexpr char NULL_ARG[] = "\x7f"; // an argument of just this byte stands for a null entry
const char DEFAULT[] = "<default>";

bool points_into(const char *v, const char *arg)
{
  return arg && v >= arg && v <= arg + strlen(arg);
}

// The option text must be inside the argument, after its dashes or slash, and not empty.
void check_option_text(const char *arg)
{
  const char *text = arg_option_text(arg);
  if (!text)
    return;
  check(text == arg + 1 || text == arg + 2);
  check(*text != '\0');
  check(arg[0] == '-' || arg[0] == '/');
}

bool bit_set(const BitArray &bits, int i)
{
  return (bits.words[i / 32] >> (i % 32)) & 1;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > INPUT_LIMIT)
    return 0;
  const int startShift = int(data[0] % 8) - 2; // also before the first and past the last
  // Split at NUL bytes: the first piece is the name, the others the arguments.
  std::vector<std::string> pieces(1);
  for (size_t i = 1; i < size && pieces.size() <= MAX_ARGS; i++)
  {
    if (data[i] == 0)
      pieces.emplace_back();
    else
      pieces.back() += char(data[i]);
  }
  const std::string name = pieces[0];
  std::vector<const char *> args;
  for (size_t i = 1; i < pieces.size(); i++)
    args.push_back(pieces[i] == NULL_ARG ? nullptr : pieces[i].c_str());
  const int count = int(args.size());
  for (const char *a : args)
  {
    check_option_text(a);
    if (a)
      arg_is_option_in_value_place(a);
  }

  BitArray used;
  check(bit_array_resize(used, uint32_t(count + 1)));
  std::vector<bool> seen(size_t(count) + 1);
  int position = 1 + startShift;
  for (int rounds = 0;; rounds++)
  {
    check(rounds <= count + 1);
    const int from = position < 0 ? 0 : position;
    if (from >= count && rounds > 0)
      break;
    const char *v = arg_find_value(args.data(), count, &used, name.c_str(), &position, DEFAULT);
    check(position <= count);
    check(position > from || position == count);

    // Exactly the arguments found are newly marked, and they are options with the name.
    int marked = -1;
    for (int i = 1; i < count; i++)
      if (bit_set(used, i) && !seen[size_t(i)])
      {
        check(marked < 0);
        marked = i;
        seen[size_t(i)] = true;
      }
    if (v == DEFAULT)
    {
      check(position == count && marked < 0);
      continue;
    }
    if (marked >= 0)
    {
      check(marked >= from && marked < position);
      const char *text = arg_option_text(args[size_t(marked)]);
      check(text && strncmp(text, name.c_str(), name.size()) == 0);
      const char after = text[name.size()];
      check(after == '\0' || after == ':' || after == '=');
    }
    const bool inArg = (marked >= 0 && points_into(v, args[size_t(marked)])) ||
                       (marked >= 0 && marked + 1 < count && v == args[size_t(marked) + 1]);
    // The option at index 0 is found but never marked (it is the program's name).
    bool anyArg = false;
    for (const char *a : args)
      anyArg = anyArg || points_into(v, a);
    check(inArg || anyArg || *v == '\0');
  }
  if (used.words)
    default_heap()->free(used.words);
  return 0;
}
