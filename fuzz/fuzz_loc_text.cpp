// Marks arbitrary text for Chinese and Japanese line breaks: no read past the text (ASan on
// an exact-size copy), every input byte comes out in order with only tabs added or dropped.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanLocalize.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
std::string without_marks(const std::string &text)
{
  std::string out;
  for (char c : text)
    if (c != '\t')
      out.push_back(c);
  return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string cn = bindmarlet::insert_cn_line_breaks(text);
  const std::string jp = bindmarlet::insert_jp_line_breaks(text);
  check(cn.size() <= text.size() * 6 + 6 && jp.size() <= text.size() * 6 + 6);
  // Zero-width spaces may be dropped from runs of marks, so compare only inputs without them.
  if (text.find("\xE2\x80\x8B") == std::string::npos)
  {
    const std::string plain = without_marks(text);
    check(without_marks(cn) == plain);
    check(without_marks(jp) == plain);
  }
  return 0;
}
