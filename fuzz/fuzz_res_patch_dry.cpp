// Runs the resource-pack patcher in a dry run over an arbitrary new pack-headers image
// against one fixed installed folder (written once by the folder generator of testdata/).
// A stored image gets its digest recomputed first, so that mutated directories, lists and
// header copies reach the patcher instead of failing the digest. A dry run writes nothing:
// the folder must be the same after every input.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "launcher/content/gameResPatcher.h"
#include "prog/engine/coreUtil/md5.h"
#include "prog/engine/ioSys/orvanException.h"
#include "prog/engine/ioSys/vromfsLoad.h"
#include "prog/engine/log/log.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

namespace
{
int drop_lines(int, const char *, const SafeFmtArg *, int, const char *, int)
{
  return 0;
}

std::map<std::string, uintmax_t> listing(const std::string &dir)
{
  std::map<std::string, uintmax_t> out;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out[e.path().string()] = e.file_size();
  return out;
}

struct Installed
{
  std::string game;
  std::map<std::string, uintmax_t> files;
  Installed()
  {
    char name[] = "/tmp/fuzz_res_patch_dry_XXXXXX";
    check(mkdtemp(name) != nullptr);
    const std::string src = ORVAN_SOURCE_DIR_DEFAULT;
    const std::string cmd =
        "/usr/bin/python3 " + src + "/testdata/respack_gen.py " + src + "/testdata/respack/update.json " + name + " > /dev/null";
    check(system(cmd.c_str()) == 0);
    game = std::string(name) + "/game";
    // The stale temporary file of the fixture goes at the first identical pack.
    unlink((game + "/res/same.grp.1").c_str());
    files = listing(game);
  }
};

// A stored image whose digest matches its body; other images stay as they are.
void fix_digest(std::vector<uint8_t> &image)
{
  VromfsDumpParts parts;
  if (!parse_vromfs_dump_header(image.data(), int64_t(image.size()), parts) || parts.packed || !parts.body ||
      parts.digestSize != 16)
    return;
  Md5Context ctx;
  md5_init(&ctx);
  md5_update(&ctx, parts.body, int(parts.bodySize));
  uint8_t digest[16];
  md5_final(&ctx, digest);
  memcpy(image.data() + (parts.digest - image.data()), digest, 16);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool once = (log_set_interceptor(drop_lines), true);
  (void)once;
  static Installed installed;
  if (size > (1 << 20))
    return 0;
  std::vector<uint8_t> image(data, data + size);
  fix_digest(image);
  try
  {
    int r = patch_update_game_resources(installed.game.c_str(), nullptr, image.data(), int(image.size()), "res", nullptr, true,
                                        GRP_HEADERS_IMAGE_NAME, RES_PACK_LIST_NAME);
    // Header copies are not held to their textures' bounds, so overlapping textures can
    // count more reused bytes than a pack holds: the percentage is only bounded below.
    check(r >= -1);
  }
  catch (const OrvanException &)
  {
    // Stream errors leave the patcher for its caller, as they do in the launcher.
  }
  check(listing(installed.game) == installed.files);
  return 0;
}
