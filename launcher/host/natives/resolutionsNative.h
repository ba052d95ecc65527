// The settings page's window sizes: the main display's sizes at least as large as a
// minimum, as "W x H" texts in ascending order; the minimum itself when none is.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

class SDVM;

std::vector<std::string> getResolutionTexts(int minWidth, int minHeight);

// The raw root native getResolutions(minWidth, minHeight), registered with the
// parameter count 3 (`this` and two numbers).
int64_t getResolutions(SDVM *vm);
// Pushes getResolutionTexts(minWidth, minHeight) as one array of texts.
void pushResolutionTexts(SDVM *vm, int minWidth, int minHeight);
inline constexpr int GET_RESOLUTIONS_PARAMS = 3;
