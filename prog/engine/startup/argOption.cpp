#include "prog/engine/startup/argOption.h"

#include <string.h>

#include "prog/engine/coreUtil/bitArray.h"

namespace
{
constexpr int FIRST_ARG = 1;

bool is_value_separator(char c)
{
  return c == ':' || c == '=';
}

const char *find_value_separator(const char *s)
{
  return strpbrk(s, ":=");
}

// A slash argument names a path when a further '/' comes before its first ':' or '=' (or
// there is a further '/' and no separator at all).
bool slash_arg_is_path(const char *text)
{
  const char *slash = strchr(text, '/');
  if (!slash)
    return false;
  const char *sep = find_value_separator(text);
  return !sep || slash < sep;
}

void mark_used(BitArray *used, int index)
{
  if (!used || index <= 0 || uint32_t(index) >= used->bitCount)
    return;
  used->words[index / 32] |= 1u << (index % 32);
}

struct Match
{
  bool matched = false;
  const char *inlineValue = nullptr; // the text after ':' or '=', null without one
};

Match match_option(const char *text, const char *name, size_t nameLen)
{
  Match m;
  if (strncmp(text, name, nameLen) != 0)
    return m;
  const char next = text[nameLen];
  m.matched = next == '\0' || is_value_separator(next);
  if (m.matched && next != '\0')
    m.inlineValue = text + nameLen + 1;
  return m;
}
} // namespace

const char *arg_option_text(const char *arg)
{
  if (!arg)
    return nullptr;
  if (arg[0] == '-')
  {
    const char *text = arg[1] == '-' ? arg + 2 : arg + 1;
    return *text ? text : nullptr;
  }
  if (arg[0] == '/' && arg[1] != '\0')
    return slash_arg_is_path(arg + 1) ? nullptr : arg + 1;
  return nullptr;
}

bool arg_is_option_in_value_place(const char *arg)
{
  const char *text = arg_option_text(arg);
  if (!text)
    return false;
  if (arg[0] != '/')
    return true;
  // A one-folder absolute path ("/tmp") has the shape of a bare slash option; after an
  // option that still wants its value it is far more likely that value than another option.
  return find_value_separator(text) != nullptr;
}

const char *arg_find_value(const char *const *args, int count, BitArray *used, const char *name, int *position, const char *def)
{
  int start = position ? *position : FIRST_ARG;
  if (start < 0)
    start = 0;
  if (!args || !name)
    count = 0;
  const size_t nameLen = name ? strlen(name) : 0;
  for (int i = start; i < count; i++)
  {
    const char *text = arg_option_text(args[i]);
    if (!text)
      continue;
    const Match m = match_option(text, name, nameLen);
    if (!m.matched)
      continue;
    mark_used(used, i);
    const char *value = m.inlineValue ? m.inlineValue : "";
    int next = i + 1;
    if (!m.inlineValue && next < count)
    {
      if (args[next] && !arg_is_option_in_value_place(args[next]))
        value = args[next];
      next++;
    }
    if (position)
      *position = next;
    return value;
  }
  if (position)
    *position = count;
  return def;
}
