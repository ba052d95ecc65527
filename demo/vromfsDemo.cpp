// Demo step: the image writer of testdata/ builds a small packed image, the engine loads
// it with its digest checked, mounts it and reads an entry through the file layer, and a
// copy with one flipped byte is refused.
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/vromfsLoad.h"
#include "prog/engine/ioSys/vromfsMount.h"
#include "prog/engine/memory/memAlloc.h"

extern char **environ;

namespace
{
const char *const PYTHON = "/usr/bin/python3";
const char *const IMAGE_DESCRIPTION =
    R"({"files":[{"name":"resPacks.blk","text":"pack:t=\"res/base.grp\"\n"},)"
    R"({"name":"config/launcher.txt","text":"launcher settings in a packed image\n"}],"body":"zstd"})";

bool run_writer(const std::string &out_path)
{
  std::string script = std::string(ORVAN_SOURCE_DIR) + "/testdata/vromfs_gen.py";
  const char *argv[] = {PYTHON, script.c_str(), IMAGE_DESCRIPTION, out_path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The writer prints where the parts lie; the demo has no use for it.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, PYTHON, &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_entry(const char *name)
{
  FileHandle fp = file_open(name, VF_READ);
  if (!fp)
    return "";
  std::string text(size_t(file_length(fp)), '\0');
  int n = file_read(fp, text.data(), int(text.size()));
  file_close(fp);
  text.resize(n > 0 ? size_t(n) : 0);
  return text;
}

bool flipped_copy_refused(const std::string &path, const std::string &copy)
{
  FILE *in = fopen(path.c_str(), "rb");
  if (!in)
    return false;
  std::string bytes;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), in)) > 0;)
    bytes.append(buf, n);
  fclose(in);
  // One byte of the stored digest: the body still unpacks, only the check can catch it.
  bytes[bytes.size() - 3] ^= 0x01;
  FILE *out = fopen(copy.c_str(), "wb");
  if (!out)
    return false;
  fwrite(bytes.data(), 1, bytes.size(), out);
  fclose(out);
  VromfsImage *img = load_vromfs_dump(copy.c_str(), default_heap());
  default_heap()->free(img);
  return img == nullptr;
}
} // namespace

bool run_vromfs_demo(const std::string &workDir)
{
  std::string path = workDir + "/grp_hdr.vromfs.bin";
  if (!run_writer(path))
  {
    printf("  packed image: the image writer did not run\n");
    return false;
  }
  VromfsImage *img = load_vromfs_dump(path.c_str(), default_heap());
  if (!img)
  {
    printf("  packed image: %s did not load\n", path.c_str());
    return false;
  }
  static char mountPath[] = "vrom/";
  add_vromfs(img, false, mountPath);
  std::string text = read_entry("vrom/config/launcher.txt");
  remove_vromfs(img);
  bool refused = flipped_copy_refused(path, workDir + "/flipped.vromfs.bin");
  printf("  packed image: %llu entries, digest checked, mounted at %s\n    vrom/config/launcher.txt: %s"
         "    copy with one flipped byte: %s\n",
         (unsigned long long)img->dir.nameCount, mountPath, text.c_str(), refused ? "refused" : "LOADED");
  default_heap()->free(img);
  return !text.empty() && refused;
}
