// Unpacks arbitrary bytes as a component update into a temporary root: whatever the
// archive names, nothing is written beside the root.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/content/appUpdater.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
class Installer final : public AppUpdater
{
public:
  Installer() : AppUpdater("http://127.0.0.1", 1) {}
  std::string getAppId() override { return "component"; }
  std::string getLocalVersion() override { return ""; }
  bool isStopping() override { return false; }
  void onVersionChecked(bool) override {}
  void onVersionCheckFailed(int32_t) override {}
  void onUpdateReceived(const std::vector<uint8_t> &, const std::string &) override {}
  void onUpdateFailed(int32_t) override {}
};

// The names in a folder.
size_t entries(const std::string &folder)
{
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it)
    count++;
  return count;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static std::string parent;
  if (parent.empty())
  {
    char pattern[] = "/tmp/fuzz_unpack_XXXXXX";
    check(mkdtemp(pattern) != nullptr);
    parent = pattern;
  }
  const std::string root = parent + "/root";
  std::filesystem::create_directories(root + "/install/sub");
  std::filesystem::create_directories(root + "/download");
  {
    Installer installer;
    installer.unpackUpdate(std::vector<uint8_t>(data, data + size), KePath(root + "/install/sub"), KePath(root + "/download"));
  }
  // Only the root lies in the parent, and only the two folders in the root.
  check(entries(parent) == 1);
  check(entries(root) == 2);
  std::filesystem::remove_all(root);
  return 0;
}
