// The shared helpers of the content tests (no tests of their own).
#include <filesystem>

#include "launcher/content/resPackTestUtil.h"

namespace respack_test
{
std::map<std::string, std::string> snapshot(const std::string &folder)
{
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto &e : std::filesystem::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file())
      out[std::filesystem::relative(e.path(), folder).string()] = testutil::read_file(e.path().string());
  return out;
}

bool same_file(const std::string &a, const std::string &b)
{
  return testutil::run_process({"cmp", "-s", a, b}).exitCode == 0;
}
} // namespace respack_test
