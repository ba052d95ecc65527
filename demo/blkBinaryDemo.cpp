// Demo step: the settings block saved as plain and zstd-packed binary BLK and read back, then a
// dictionary-packed BLK with a shared name map loaded from a mounted packed image.
#include <spawn.h>
#include <stdio.h>
#include <string>
#include <sys/wait.h>

#include "prog/engine/ioSys/dataBlock/blkBinary.h"
#include "prog/engine/ioSys/dataBlock/blkSharedNameMap.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/ioSys/vromfsLoad.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/startup/settings/settingsBlocks.h"

extern char **environ;

namespace
{
const char *const SHARED_NAMES[] = {"video", "mode", "window", "width"};

// Writes two digits for each byte, high half first, so '{' (0x7b) becomes "7b". The cast matters
// for bytes above 127: where char is signed, 0xE9 is -23, and shifting that would give a negative
// index. The low half needs no cast because & 15 already yields 0 to 15.
std::string hex_of(const char *p, size_t n)
{
  static const char D[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++)
    s += {D[(unsigned char)p[i] >> 4], D[p[i] & 15]};
  return s;
}

// The description travels as a plain argument with no shell between, so its JSON quotes need no
// escaping. The tool's standard output is sent to /dev/null to keep it out of the demo's own text.
bool run_image_writer(const std::string &description, const std::string &out_path)
{
  const std::string script = std::string(ORVAN_SOURCE_DIR) + "/testdata/vromfs_gen.py";
  const char *python = "/usr/bin/python3";
  const char *argv[] = {python, script.c_str(), description.c_str(), out_path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, python, &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order of the tests matters: pid is set only when the spawn succeeded, so waitpid must not
  // run after a nonzero rc. A child ended by a signal counts as failure too.
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool settings_round_trip(const std::string &workDir)
{
  DataBlock fallback;
  const char text[] = "video{ mode:t=\"windowed\"\n width:i=1280 }\n";
  fallback.loadText(text, sizeof(text) - 1);
  const DataBlock *settings = ovs_get_settings();
  // An empty settings block would make the round trip prove nothing, so the small built-in text
  // stands in when there are no settings or they hold neither parameters nor blocks.
  const DataBlock &src = settings && (settings->paramCount() || settings->blockCount()) ? *settings : fallback;
  const std::string one = workDir + "/settings.type1.blk", two = workDir + "/settings.type2.blk";
  DataBlock a, b;
  const bool ok = src.saveToBinaryFile(one.c_str()) && src.saveToPackedFile(two.c_str()) && a.load(one.c_str()) &&
                  b.load(two.c_str()) && a == src && b == src;
  printf("  binary BLK: settings saved as type 1 and type 2, both read back %s\n", ok ? "equal" : "DIFFERENT");
  return ok;
}

bool image_form5(const std::string &workDir)
{
  SharedNameMap shared;
  DataBlockNameMap names;
  // Both maps get the same names in the same order. The body is saved against one and the stored
  // name map is written from the other, so a name must have the same id in both for the tree to
  // read back correctly.
  for (const char *n : SHARED_NAMES)
  {
    shared.addNameId(n);
    names.addNameId(n);
  }
  DataBlock tree;
  const char text[] = "video{ mode:t=\"fullscreen\"\n width:i=2560 }\nwindow:b=no\n";
  tree.loadText(text, sizeof(text) - 1);
  DynamicMemGeneralSaveCB body(default_heap(), 0, 256), map(default_heap(), 0, 256);
  if (!tree.saveBinaryBody(body, &shared) || !write_name_map(map, names, nullptr))
    return false;
  // The dictionary is simply the source text of the tree, passed as hex like the two payloads.
  const std::string dict = hex_of(text, sizeof(text) - 1);
  const std::string description = "{\"files\": [{\"name\": \"display.blk\", \"blk\": 5, \"payload\": \"" +
                                  hex_of(body.data, size_t(body.dataSize)) + "\"}], \"name_map\": {\"payload\": \"" +
                                  hex_of(map.data, size_t(map.dataSize)) + "\", \"dict\": \"" + dict + "\"}}";
  const std::string path = workDir + "/blk_shared.vromfs.bin";
  if (!run_image_writer(description, path))
  {
    printf("  binary BLK: the image writer did not run\n");
    return false;
  }
  VromfsImage *img = load_vromfs_dump(path.c_str(), default_heap());
  if (!img)
    return false;
  static char mountPath[] = "blkimg/";
  add_vromfs(img, false, mountPath);
  bool ok = false;
  {
    // The block scope destroys the loaded tree before the image is unmounted and the cached name
    // maps and dictionaries are released.
    DataBlock loaded;
    if (loaded.load("blkimg/display.blk"))
    {
      const DataBlock *video = loaded.getBlockByName("video");
      const int width = video ? video->getInt("width", 0) : 0;
      printf("  binary BLK: form 5 from a mounted image with its shared name map and dictionary: video/width = %d\n", width);
      ok = loaded == tree && width == 2560;
    }
    else
      printf("  binary BLK: the form-5 file did not load\n");
  }
  // Taking down goes from user to owner: unmount first, then drop name maps and dictionaries no
  // longer in use, and free the image memory last, since nothing may refer to it after that.
  remove_vromfs(img);
  release_unused_blk_name_maps();
  release_unused_vromfs_dicts();
  default_heap()->free(img);
  return ok;
}
} // namespace

bool run_blk_binary_demo(const std::string &workDir)
{
  // Both results are stored before they are combined, so the second part runs and prints even when
  // the first one failed.
  const bool a = settings_round_trip(workDir);
  const bool b = image_form5(workDir);
  return a && b;
}
