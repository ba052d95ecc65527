// Takes arbitrary text as the main display's description: the reader never crashes,
// and what it accepts prints back to text that reads the same.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/window/appWindow.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 16384)
    return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  AppDisplaySize screen, again;
  std::vector<AppDisplaySize> modes, modesAgain;
  if (!parse_display_modes(text, screen, modes))
    return 0;
  std::string printed = std::to_string(screen.first) + " " + std::to_string(screen.second) + "\n";
  for (const AppDisplaySize &mode : modes)
    printed += std::to_string(mode.first) + " " + std::to_string(mode.second) + "\n";
  check(parse_display_modes(printed, again, modesAgain));
  check(again == screen && modesAgain == modes);
  return 0;
}
