// Manifest signature check over arbitrary bytes with a fixed key: it must never crash
// and never accept (nothing here is signed by that key's private half).
#include "launcher/content/signature.h"

#include <stdint.h>
#include <stdlib.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::vector<uint8_t> manifest(data, data + size);
  if (verifyKepSignature(manifest, builtinZipPublicKey()))
    abort();
  if (manifest.size() > size)
    abort(); // only ever removes bytes
  return 0;
}
