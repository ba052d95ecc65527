// The Download action's reading of a stored resume file over arbitrary bytes, with a
// fixed manifest and selection: it answers yes or no and, for yes, hands on bytes
// that decode again; it never crashes.
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/downloader/bt/kedDownload.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedQuietProjectCB.h"
#include <iterator>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <stdlib.h>
#include <unistd.h>

namespace
{
void quiet(const char *) {}

using SilentCB = KedQuietProjectCB;

// Three files of one piece each (16 KiB pieces, no pad files needed).
std::string manifest()
{
  lt::entry top;
  lt::entry &info = top["info"];
  info["name"] = "game";
  info["piece length"] = 16384;
  info["pieces"] = std::string(60, 'p');
  lt::entry::list_type &files = info["files"].list();
  const char *const names[][2] = {{"bin", "a.exe"}, {"data", "b.pak"}, {"c.txt", nullptr}};
  const int sizes[] = {16384, 16384, 100};
  for (int i = 0; i < 3; ++i)
  {
    lt::entry f;
    f["length"] = sizes[i];
    f["sha1"] = std::string(20, char('a' + i));
    for (const char *part : names[i])
      if (part)
        f["path"].list().emplace_back(part);
    files.push_back(f);
  }
  top["kep"]["project"] = "game";
  top["kep"]["version"] = "1.0";
  top["kep"]["kep_version"] = 2;
  top["kep"]["tags"] = lt::entry::dictionary_type();
  std::string out;
  lt::bencode(std::back_inserter(out), top);
  return out;
}

struct World
{
  std::string folder;
  SilentCB cb;
  KedProject *project = nullptr;
  KedProject::Download *download = nullptr;
  World()
  {
    ke_set_log_sink(quiet);
    char name[] = "/tmp/fuzz_download_resume_XXXXXX";
    folder = mkdtemp(name);
    folder += "/game";
    std::string bytes = manifest();
    if (!ke_create_folders(KePath(folder)) ||
        !ke_write_file(KePath(folder + "/game.kep"), std::vector<uint8_t>(bytes.begin(), bytes.end())))
      abort();
    project = new KedProject(nullptr, "game", folder.c_str(), &cb);
    download = new KedProject::Download(project);
    if (!download->init())
      abort();
  }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static World world;
  KePath resume(world.folder + "/game.kep.resume");
  if (!ke_write_file(resume, std::vector<uint8_t>(data, data + size)))
    abort();
  std::vector<char> out;
  if (world.download->loadResumeData(out))
  {
    lt::error_code ec;
    lt::bdecode(out, ec);
    if (ec)
      abort();
  }
  return 0;
}
