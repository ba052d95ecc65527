// Mounting an arbitrary in-memory archive with the signature check off: every key
// lands under the mount name, and the localization marker scan always ends.
#include "launcher/content/fileManager.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  {
    FileManager fm(true, false);
    std::vector<uint8_t> bytes(data, data + size);
    KePathSet names;
    fm.mountZipBuffer("mnt", bytes, false, &names);
    for (const KePath &k : names)
    {
      if (k.str().compare(0, 4, "mnt/") != 0)
        abort();
      if (!fm.findFile(k))
        abort();
    }
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  localizeText(text.c_str(), size % 2 == 0);
  return 0;
}
