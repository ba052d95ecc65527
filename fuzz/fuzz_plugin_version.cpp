// Reads the plugin version from arbitrary archive bytes: no crash, and a version found
// has no surrounding blanks.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "launcher/host/updateMaster/pluginUpdater.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string version;
  if (readPluginVersion(std::vector<uint8_t>(data, data + size), version, "fuzz.zip") && !version.empty())
  {
    const std::string blanks = " \t\r\n";
    check(blanks.find(version.front()) == std::string::npos);
    check(blanks.find(version.back()) == std::string::npos);
  }
  return 0;
}
