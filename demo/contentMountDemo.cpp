// Demo step: Python's zipfile writes a small launcher archive, our signer signs it with
// the test key, the launcher file system checks and mounts it and prints its
// "settings.blk" with the localization marker replaced; a copy with one byte flipped
// is refused.
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/content/fileManager.h"
#include "launcher/content/signature.h"
#include "prog/engine/coreUtil/localization/localization.h"
#include "prog/engine/ioSys/genStream.h"

extern char **environ;

namespace
{
// The argument list only points into py and args, so those strings must stay alive and unchanged
// until the spawn. It ends with a null pointer, as posix_spawn requires, and the result is true
// only for a normal exit with status 0.
bool run_python(const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  std::string py = "/usr/bin/python3";
  argv.push_back(py.data());
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int status = 0;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_all(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
} // namespace

bool run_content_mount_demo(const std::string &workDir)
{
  const std::string keys = std::string(ORVAN_SOURCE_DIR) + "/testdata/keys/";
  const std::string zip = workDir + "/launcherr.dat";
  if (!run_python({keys + "zipsigner.py", "make", zip, "settings.blk=launcher{ title:t=\"@loc:demo_title@\" }",
                   "main.html=<html></html>"}))
  {
    printf("  launcher content: python could not write the archive\n");
    return false;
  }
  size_t commentLength = signZipFile(KePath(zip), KePath(keys + "zipsign_test_private.pem"));
  printf("  launcher content: signed %s (comment of %zu bytes)\n", zip.c_str(), commentLength);

  // Rows are separated by newlines and columns by semicolons, with the language in the header. The
  // table is loaded before settings.blk is opened so that @loc:demo_title@ can turn into "Sky Rend
  // launcher".
  std::string table = "key;English\ndemo_title;Sky Rend launcher\n";
  InPlaceMemLoadCB tableStream(table.data(), int(table.size()));
  load_localization_from_stream(tableStream, "English");

  // The result starts from the length of the signature comment, and the later steps can only turn
  // it false.
  bool ok = commentLength == 692;
  {
    FileManager fm(true, false);
    ok = fm.mountPlugin("", KePath(zip), 0) && ok;
    // The archive stores this name in lower case, so a successful open also shows that the lookup
    // ignores case.
    IGenLoad *settings = fm.openFile("SETTINGS.BLK");
    fm.openFile("main.html");
    if (settings)
    {
      std::unique_ptr<InPlaceMemLoadCB> text(readWholeText(settings, false));
      printf("  launcher content: settings.blk reads %.*s\n", text->getSize(), static_cast<const char *>(text->getData()));
    }
    else
      ok = false;

    // The bytes are read after signing, so the copy carries the signature. Flipping the lowest bit
    // of one byte, at index 300 if there were 900, keeps the length and leaves the file on disk
    // untouched, so a refusal can come only from the changed content.
    std::string bytes = read_all(zip);
    bytes[bytes.size() / 3] ^= 1;
    std::vector<uint8_t> flipped(bytes.begin(), bytes.end());
    bool refused = !fm.mountZipBuffer("copy", flipped, true);
    printf("  launcher content: the copy with one byte flipped is %s\n", refused ? "refused" : "MOUNTED");
    ok = refused && ok;
  }
  // Comes after the block that holds the file manager, so no file is served with replaced texts
  // once the table is gone.
  shutdown_localization();
  return ok;
}
