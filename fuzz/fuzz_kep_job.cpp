// Hands arbitrary downloads to the manifest update job as the session's answer: a
// download is either saved as it came (the previous manifest kept under "_old") or
// refused, and a refused one changes no file but its own copy "game.kep.refused";
// whatever the manifest names, nothing is created beside the game folder.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "launcher/content/project/downloadKep.h"
#include "launcher/host/script/scriptCbQueue.h"
#include "prog/engine/osApiWrappers/mainThread.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace fs = std::filesystem;

namespace
{
const std::string INSTALLED = "d3:kepd7:project4:game7:version3:1.0ee";
const std::string OLDER = "d3:kepd7:project4:game7:version3:0.9ee";

std::vector<uint8_t> download;

int fetchDownload(const std::string &, const std::string &, std::vector<uint8_t> &bytes)
{
  bytes = download;
  return 0;
}

class Owner final : public KepJobOwner
{
public:
  explicit Owner(const std::string &folder) : folder(folder), cache(KePath(folder, "game_kepcache")) {}
  const std::string &projectName() const override { return name; }
  const KePath &gameFolder() const override { return folder; }
  const KePath &kepCacheFolder() const override { return cache; }
  void setCleanInstall(bool) override {}
  std::atomic<int32_t> &lastProgress() override { return progress; }
  bool takeObsoleteFiles(KeEvent &, std::set<KePath> &) override { return true; }
  void handleZipSections() override {}
  void setJobErrorText(const std::string &) override {}

private:
  std::string name = "game";
  KePath folder, cache;
  std::atomic<int32_t> progress{-1};
};

std::string readFile(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::string &bytes)
{
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry under a folder: relative path -> content ("/" for a folder).
std::map<std::string, std::string> snapshot(const std::string &folder)
{
  std::map<std::string, std::string> out;
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    out[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? readFile(entry.path().string()) : "/";
  return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static std::string parent;
  if (parent.empty())
  {
    char pattern[] = "/tmp/fuzz_kep_job_XXXXXX";
    check(mkdtemp(pattern) != nullptr);
    parent = pattern;
    mark_main_thread();
    kepFetchHook() = fetchDownload;
  }
  const std::string game = parent + "/game";
  fs::create_directories(game + "/res");
  writeFile(game + "/game.kep", INSTALLED);
  writeFile(game + "/game_old.kep", OLDER);
  download.assign(data, data + size);
  const auto before = snapshot(parent);
  {
    Owner owner(game);
    Sdbind::Object none;
    DownloadKep job(owner, game + "/game.kep", "game", "", none, none, none, none);
    job.run();
  }
  scriptCbQueue().clear();

  // A refusal keeps the download aside, as it came, and changes nothing else.
  auto after = snapshot(parent);
  const std::string refused = "game/game.kep.refused";
  if (after.count(refused))
  {
    check(after[refused] == std::string(download.begin(), download.end()));
    after.erase(refused);
    check(after == before);
  }
  // Saving always moves the installed manifest to "_old", so an unchanged tree is a
  // refusal, and a changed one must be the download saved whole.
  if (after != before)
  {
    check(readFile(game + "/game.kep") == std::string(download.begin(), download.end()));
    check(readFile(game + "/game_old.kep") == INSTALLED);
    check(!fs::exists(game + "/game.kep.tmp"));
    // Only the game folder lies in the parent.
    check(std::distance(fs::directory_iterator(parent), fs::directory_iterator()) == 1);
  }
  fs::remove_all(game);
  return 0;
}
