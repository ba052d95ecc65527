// Hands arbitrary zip entry names and unpack types to the bridge's entry placement: a
// name is refused or placed inside its family's folder of the game bundle, never
// outside it, and nothing outside the temporary game bundle is touched.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "launcher/content/project/downloaderProject.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFind.h"
#include "updater/core/keOwned.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
std::string &rootFolder()
{
  static std::string root;
  return root;
}
KePath &bundle()
{
  static KePath path;
  return path;
}

// The text below the bundle (compared as text: a relative KePath would expand a leading
// "~" of an entry name).
std::string below(const std::string &path)
{
  const std::string prefix = bundle().str() + "/";
  check(path.compare(0, prefix.size(), prefix) == 0);
  return path.substr(prefix.size());
}

bool hasDotDot(const std::string &path)
{
  return path == ".." || path.rfind("../", 0) == 0 || path.find("/../") != std::string::npos ||
         (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

DownloaderProject &bridge()
{
  static DownloaderProject *b = []
  {
    char pattern[] = "/tmp/fuzz_zip_entry_XXXXXX";
    check(mkdtemp(pattern) != nullptr);
    rootFolder() = pattern;
    bundle() = KePath(rootFolder() + "/Game.app");
    check(ke_create_folders(KePath(bundle(), "Contents/Resources")));
    check(ke_write_text_file(KePath(rootFolder() + "/outside.txt"), "keep"));
    atexit([] { ke_remove_tree(KePath(rootFolder()), false); });
    DownloaderProjectHooks &h = downloaderProjectHooks();
    h.downloader = []() -> IKestrun2Downloader * { return nullptr; };
    h.pageSeedingOn = [] { return false; };
    h.pageCircuit = [] { return std::string("fuzz"); };
    h.gameBundlePath = [](KePath &out)
    {
      out = bundle();
      return true;
    };
    return new DownloaderProject("game", KePath(rootFolder()), false);
  }();
  return *b;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  DownloaderProject &b = bridge();
  if (size == 0)
    return 0;
  const int unpackType = data[0] % 8;
  const std::string name(reinterpret_cast<const char *>(data + 1), size - 1);

  KePath placed;
  if (zipEntryDestination(bundle(), name, placed))
  {
    check(name.find('\0') == std::string::npos);
    check(!hasDotDot(below(placed.str())));
  }

  // The callback sees the name up to its first NUL, as the downloader hands it over.
  if (KeOwned<IKestrun2String> t{b.translateZipPath("section", name.c_str(), unpackType)})
  {
    const std::string out(t->text(), t->length());
    t.reset();
    const std::string relative = below(out);
    check(relative.rfind("Contents/", 0) == 0);
    check(!hasDotDot(relative));
  }
  check(ke_file_exists(KePath(rootFolder() + "/outside.txt")));
  return 0;
}
