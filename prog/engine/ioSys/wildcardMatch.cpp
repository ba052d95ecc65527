#include "prog/engine/ioSys/wildcardMatch.h"

// Greedy matching with one backtrack point: on a mismatch the last '*' absorbs one more
// character. Linear in practice and never exponential, whatever the number of stars.
bool wildcard_match(const char *pattern, const char *text)
{
  if (!pattern || !text)
    return false;
  const char *star = nullptr;
  const char *resume = nullptr;
  while (*text)
  {
    if (*pattern == '*')
    {
      star = pattern++;
      resume = text;
    }
    else if (*pattern == '?' || *pattern == *text)
    {
      pattern++;
      text++;
    }
    else if (star)
    {
      pattern = star + 1;
      text = ++resume;
    }
    else
      return false;
  }
  while (*pattern == '*')
    pattern++;
  return *pattern == '\0';
}
