/*
 * Answers a script's request for window sizes in three steps: the native checks and reads the two
 * minimums, the display sizes are filtered by both, and the texts go onto the VM stack as one
 * array. The set supplies the order, by width and then by height, and drops duplicates. When no
 * size passes, the minimum becomes the single entry, so the array is never empty.
 */
#include "launcher/host/natives/resolutionsNative.h"

#include <set>

#include "launcher/host/natives/nativeDialogs.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindArgs.h"
#include "script/vm/svmApi.h"

std::vector<std::string> getResolutionTexts(int minWidth, int minHeight)
{
  std::set<std::pair<int, int>> sizes;
  getDisplayResolutions(sizes);
  std::vector<std::pair<int, int>> chosen;
  for (const auto &size : sizes)
    if (size.first >= minWidth && size.second >= minHeight)
      chosen.push_back(size);
  if (chosen.empty())
    chosen.push_back({minWidth, minHeight});
  std::vector<std::string> texts;
  for (const auto &size : chosen)
    texts.push_back(std::to_string(size.first) + " x " + std::to_string(size.second));
  return texts;
}

int64_t getResolutions(SDVM *vm)
{
  // Slot 1 is `this`, so the numbers are in slots 2 and 3; -1 reports the failed check as a script
  // error.
  if (!Sdbind::check_int_arg(vm, 2) || !Sdbind::check_int_arg(vm, 3))
    return -1;
  const std::pair<int32_t, int32_t> minimum = Sdbind::read_int_pair(vm, 2);
  pushResolutionTexts(vm, minimum.first, minimum.second);
  return 1;
}

void pushResolutionTexts(SDVM *vm, int minWidth, int minHeight)
{
  svm_create_array(vm, 0);
  for (const std::string &text : getResolutionTexts(minWidth, minHeight))
  {
    svm_push_string(vm, text.c_str(), int64_t(text.size()));
    // At -2 lies the array, below the text just pushed; appending takes the text off, so the array
    // is on top again for the next one.
    svm_append_to_array(vm, -2);
  }
}
