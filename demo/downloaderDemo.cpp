// Demo step of the game downloader: a small game folder with its ".kep" manifest (two
// content packs and one zip section), a fast check through a polling project, one
// damaged file and a second check; every poll message is printed.
#include <stdio.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <string>
#include <thread>

#include "updater/core/keBencode.h"
#include "updater/core/keFiles.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedProjectPoll.h"
#include "updater/downloader/kedQuietProjectCB.h"

bool run_downloader_demo(const std::string &workDir);

namespace
{
// Prints what the project reports and sets finished on the four callbacks that end a check:
// terminated, check failed, check done and error. Status and progress leave it alone, so
// check_and_poll keeps waiting through them.
class PrintingCB : public KedQuietProjectCB
{
public:
  bool finished = false;
  void onStatus(int s, int p) override { printf("    poll: status %d (was %d)\n", s, p); }
  void onProgress(float p) override { printf("    poll: progress %.0f%%\n", double(p)); }
  void onTerminated() override { finished = true; }
  void onCheckFailed(IKestrun2Strings *files) override
  {
    printf("    poll: check failed for %u file(s):", files->count());
    for (uint32_t i = 0; i < files->count(); i++)
      printf(" %s", files->get(i));
    printf("\n");
    finished = true;
  }
  void onCheckDone() override
  {
    printf("    poll: check done, every file sound\n");
    finished = true;
  }
  void onError(int code) override
  {
    printf("    poll: error %d\n", code);
    finished = true;
  }
  bool wantsPolling() override { return true; }
};

constexpr int64_t PIECE = 16384;

// Builds a list value of strings, the form the manifest uses both for a path split into its
// components and for the patterns of a tag.
KeParserVal text_list(std::initializer_list<std::string> items)
{
  KeParserVal v;
  KeParserVal::Elements e;
  for (const std::string &s : items)
  {
    KeParserVal x;
    x.setString(s);
    e.push_back(x);
  }
  v.setElements(e);
  return v;
}

// Writes the game's files first and then describes them as they are on disk, so that length, mtime
// and SHA-1 in the manifest match what the first check finds. The order of files[] matters: index
// 3 gets the zip keys, and the caller expects base.bin as the first entry.
bool write_game(const std::string &game)
{
  const char *files[] = {"base.bin", "packs/hd/tex.dds", "packs/sd/tex.dds", "bin.zip"};
  ke_create_folders(KePath(game + "/packs/hd"));
  ke_create_folders(KePath(game + "/packs/sd"));
  ke_write_text_file(KePath(game + "/base.bin"), std::string(20000, 'b'));
  ke_write_text_file(KePath(game + "/packs/hd/tex.dds"), std::string(3000, 'h'));
  ke_write_text_file(KePath(game + "/packs/sd/tex.dds"), std::string(1000, 's'));
  zip_t *z = zip_open((game + "/bin.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  // libzip reads these buffers only when zip_close writes the archive, and the last argument 0
  // leaves them unfreed, so they must live until then.
  static const std::string a(5000, 'a'), b = "launcher library";
  zip_file_add(z, "lib/a.so", zip_source_buffer(z, a.data(), a.size(), 0), 0);
  zip_file_add(z, "lib/b.so", zip_source_buffer(z, b.data(), b.size(), 0), 0);
  if (zip_close(z) != 0)
    return false;

  KeBencode kep;
  KeParserVal::Elements list;
  for (size_t i = 0; i < 4; i++)
  {
    KePath path(game + "/" + files[i]);
    int64_t size = ke_file_size(path);
    KeParserVal f;
    f.member("length").setInt(size);
    f.member("mtime").setInt(ke_file_mtime(path));
    KeParserVal &parts = f.member("path");
    KeParserVal::Elements e;
    for (const std::string &c : KePath(files[i]).components())
    {
      KeParserVal x;
      x.setString(c);
      e.push_back(x);
    }
    parts.setElements(e);
    std::vector<uint8_t> bytes;
    ke_read_file(path, bytes);
    f.member("sha1").setString(ked_sha1(bytes.data(), bytes.size()));
    if (i == 3)
    {
      // The unpacked size of both entries together: 5000 + 16 = 5016 bytes.
      f.member("zip").setInt(int64_t(a.size() + b.size()));
      f.member("zipp") = text_list({"lib/a.so", "lib/b.so"});
    }
    list.push_back(f);
    // Each real file but the last starts a piece: a pad entry fills the gap.
    if (i + 1 < 4 && size % PIECE)
    {
      // For base.bin, 20000 % 16384 = 3616, so the pad is 12768 bytes and the next file starts at
      // 32768, the third piece. A size that is an exact multiple of PIECE gets no pad, and neither
      // does the last file.
      KeParserVal pad;
      pad.member("attr").setString("p");
      pad.member("length").setInt(PIECE - size % PIECE);
      pad.member("path") = text_list({".pad", std::to_string(PIECE - size % PIECE)});
      list.push_back(pad);
    }
  }
  KeParserVal &info = kep.root.member("info");
  info.member("name").setString("skyrend");
  info.member("piece length").setInt(PIECE);
  info.member("files").setElements(list);
  KeParserVal &k = kep.root.member("kep");
  k.member("project").setString("skyrend");
  k.member("version").setString("1.0.0");
  k.member("kep_version").setInt(2);
  KeParserVal &tags = k.member("tags");
  tags.member("pack_hd").member("mac") = text_list({"packs/hd/*"});
  tags.member("pack_sd").member("mac") = text_list({"packs/sd/*"});
  tags.member("bin").member("mac") = text_list({"bin.zip"});
  return kep.writeFile(KePath(game + "/skyrend.kep"));
}

// Starts a fast check and delivers its messages on this thread until the callback reports an end,
// for at most 3000 rounds 10 ms apart, about 30 s. A timeout is not reported: the caller judges by
// the files and their status. cb serves both checks, so finished must be cleared before each
// start.
void check_and_poll(KedProjectPoll &project, PrintingCB &cb)
{
  cb.finished = false;
  project.checkFast();
  for (int i = 0; i < 3000 && !cb.finished; i++)
  {
    while (project.poll())
    {
    }
    if (!cb.finished)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Delivers what was queued behind the finishing message, so that it is not mistaken for the next
  // check's output.
  while (project.poll())
  {
  }
}
} // namespace

bool run_downloader_demo(const std::string &workDir)
{
  printf("downloader: fast check of a small game folder\n");
  const std::string game = workDir + "/skyrend";
  if (!write_game(game))
  {
    printf("  couldn't write the game folder\n");
    return false;
  }
  // The project reports through this object, so it is declared outside the project's block and
  // outlives it.
  PrintingCB cb;
  bool ok;
  {
    KedProjectPoll project(nullptr, "skyrend", game.c_str(), &cb);
    project.enablePack("hd");
    printf("  first check (the zip section's entries are unpacked from bin.zip):\n");
    check_and_poll(project, cb);
    // write_game puts lib/a.so only inside bin.zip, so a loose file of 5000 bytes shows that the
    // check unpacked it.
    ok = ke_file_size(KePath(game + "/lib/a.so")) == 5000;
    // One byte shorter than the 20000 in the manifest, so the damage already shows in the size.
    ke_write_text_file(KePath(game + "/base.bin"), std::string(19999, 'b'));
    printf("  base.bin damaged, second check:\n");
    check_and_poll(project, cb);
    KeOwned<IKestrun2Kep> snapshot(project.getKep());
    if (snapshot)
    {
      for (int32_t i = 0; i < snapshot->getFileCount(); i++)
      {
        const IKestrun2KepFile *f = snapshot->getFile(uint32_t(i));
        printf("    %-18s status %d%s\n", f->getPath(), f->getStatus(), f->getZipIndex() >= 0 ? " (in bin.zip)" : "");
      }
      // The first entry is the shortened base.bin. The step passes only if that has status 3,
      // entry 2 has status 2 and the unpacking above worked.
      ok = ok && snapshot->getFile(0)->getStatus() == 3 && snapshot->getFile(2)->getStatus() == 2;
      snapshot.reset();
    }
    else
      ok = false;
  }
  printf("  downloader demo %s\n", ok ? "ok" : "FAILED");
  return ok;
}
