// Builds the answer header map from arbitrary header bytes: no crash, every name and
// value trimmed, no value holds a line break, and a second build gives the same map.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "updater/core/net/keHttp.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
constexpr size_t INPUT_LIMIT = 1 << 14;
bool trimmed(const std::string &t)
{
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return t.empty() || (!space(t.front()) && !space(t.back()));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > INPUT_LIMIT)
    return 0;
  std::vector<uint8_t> raw(data, data + size);
  auto map = KeHttp::headerMap(raw);
  for (const auto &entry : map)
  {
    check(trimmed(entry.first));
    check(trimmed(entry.second));
    check(entry.second.find("\r\n") == std::string::npos);
  }
  check(KeHttp::headerMap(raw) == map);
  return 0;
}
