// Feeds arbitrary text to compile_typemask: it must not crash, and an accepted text
// yields masks that are "any" (-1) or a nonzero set of known type bits, never more
// masks than the text has letters and dots.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "script/vm/sdObject.h"

namespace
{
constexpr int64_t KNOWN_BITS = 0x1DFFF;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str(); // up to the first zero byte, as a C string
  TypeMaskVector masks;
  if (!compile_typemask(masks, text.c_str()))
    return 0;
  size_t symbols = 0;
  for (char c : text)
    symbols += c != ' ' && c != '|';
  if (masks.count > symbols)
    abort();
  for (uint32_t i = 0; i < masks.count; i++)
    if (masks[i] != -1 && (masks[i] == 0 || (masks[i] & ~KNOWN_BITS) != 0))
      abort();
  return 0;
}
