// Simplifies arbitrary path text in place: the text never grows and stays terminated inside
// its buffer. Simplifying a second time changes nothing for text without blanks or double
// quotes: the prefixes are recognised before those are cleaned away, so cleaning can expose
// a prefix (or the absence of one) that only the second pass sees. Nor when the first pass
// left a scheme with nothing after it: "vfs://" alone is no scheme prefix, and its "//"
// collapses the second time.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "prog/engine/coreUtil/strUtil.h"

// Names the broken invariant before the crash libFuzzer records.
#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > INPUT_LIMIT)
    return 0;
  std::vector<char> path(data, data + size);
  path.push_back('\0'); // exact size: ASan sees any access past the terminator's buffer
  const size_t before = strlen(path.data());
  simplify_file_path(path.data());
  const size_t once = strnlen(path.data(), path.size());
  check(once < path.size());
  check(once <= before);

  if (strpbrk(std::string(data, data + size).c_str(), " \t\r\n\""))
    return 0;
  const std::string first(path.data(), once);
  if (first.size() >= 3 && first.compare(first.size() - 3, 3, "://") == 0)
    return 0;
  simplify_file_path(path.data());
  check(strnlen(path.data(), path.size()) == once);
  check(first == path.data());
  return 0;
}
