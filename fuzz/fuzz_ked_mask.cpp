// Matches a path against a wildcard mask (input: mask, NUL, path). Besides crashes it
// catches wildcard patterns whose matching time blows up (libFuzzer's timeout).
#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>

#include "updater/downloader/kedFileUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string::npos)
    return 0;
  const std::set<std::string> masks = {input.substr(0, nul)};
  (void)ked_matches_any_mask(KePath(input.substr(nul + 1)), masks);
  return 0;
}
