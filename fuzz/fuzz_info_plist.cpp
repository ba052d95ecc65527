// Takes arbitrary bytes as an Info.plist: the reader never crashes, and a list it
// accepts gives the same values when read again.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "platform/bundle/bundle.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 65536)
    return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::map<std::string, std::string> first, second;
  first["kept"] = "on failure";
  const bool ok = parse_info_plist(text, first);
  if (!ok)
  {
    check(first.size() == 1 && first["kept"] == "on failure");
    return 0;
  }
  check(parse_info_plist(text, second));
  check(first == second);
  return 0;
}
