// Cuts arbitrary bytes as a news page: no crash, and the result is either the whole
// page or exactly the text between the first "<body>" and the "</body>" after it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string_view>

#include "launcher/host/natives/httpNatives.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string_view page(reinterpret_cast<const char *>(data), size);
  std::string_view body = extractNewsBody(page);
  const size_t start = page.find("<body>");
  const size_t end = start == std::string_view::npos ? start : page.find("</body>", start + 6);
  if (size < 13 || end == std::string_view::npos)
  {
    check(body.data() == page.data() && body.size() == page.size());
    return 0;
  }
  check(body.data() == page.data() + start + 6);
  check(body.size() == end - start - 6);
  return 0;
}
