// Reads arbitrary bytes as a version-service answer: no crash; a download is started
// only for a 32-character hash and a URL beginning with "http"; "NOITEM" wins over all.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "updater/core/net/kepmasterGetFile.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  std::vector<uint8_t> answer(data, data + size);
  std::string hash = "previous", url = "http://previous";
  auto kind = KepmasterGetFile::readAnswer(answer, hash, url);
  if (size >= 6 && memcmp(data, "NOITEM", 6) == 0)
    check(kind == KepmasterGetFile::ANSWER_NO_ITEM);
  if (kind == KepmasterGetFile::ANSWER_FILE)
  {
    check(hash.size() == 32);
    check(url.size() >= 5 && url.compare(0, 4, "http") == 0);
    check(hash.find('\n') == std::string::npos && url.find('\n') == std::string::npos);
  }
  return 0;
}
