// Demo step: an installed game moves to its next manifest, then is cleaned and removed.
// Version 1.0 is installed; version 2.0 changes one file, renames one and drops one. A
// second BitTorrent session in this process seeds 2.0 on 127.0.0.1. The project compares
// the manifests (the renamed file is moved, the obsolete files listed), updates (only
// the changed file comes over the network), purifies junk by masks and uninstalls.
#include "demo/demoGame.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedQuietProjectCB.h"
#include <stdio.h>
#include <string>
#include <vector>

// Drives one downloader project through compare, update, stop, purify and uninstall against a
// seeder in the same process. After each request the code polls until the matching flag in the
// shared PrintingCB turns true, so the callbacks move the run from step to step. Results are
// gathered in booleans and joined at the end, so later steps still run and print after an earlier
// one failed. Each step works on the folder the previous one left, so their order matters.
bool run_update_demo(const std::string &workDir);

namespace
{
const int64_t kTime = 1700000000;
// level1.pak has 300000 bytes in both lists and differs only in its third value, 2 against 22, so
// its size alone does not show the change. level2b.pak repeats the 150000 and 3 of level2.pak.
const std::vector<DemoGameFile> kV1 = {
    {"bin/game.exe", 200000, 1}, {"data/level1.pak", 300000, 2}, {"data/level2.pak", 150000, 3}, {"readme.txt", 1234, 4}};
// level1.pak changes, level2.pak becomes level2b.pak, readme.txt is dropped.
const std::vector<DemoGameFile> kV2 = {
    {"bin/game.exe", 200000, 1}, {"data/level1.pak", 300000, 22}, {"data/level2b.pak", 150000, 3}};

// A file that cannot be read on either side counts as a difference. Only the listed paths are
// compared, so extra files go unnoticed.
bool same_files(const KePath &a, const KePath &b, const std::vector<DemoGameFile> &files)
{
  for (const DemoGameFile &f : files)
  {
    std::vector<uint8_t> x, y;
    if (!ke_read_file(KePath(a, f.path), x) || !ke_read_file(KePath(b, f.path), y) || x != y)
      return false;
  }
  return true;
}

// A null list gives an empty string; the names a and b give "a, b".
std::string joined(IKestrun2Strings *files)
{
  std::string s;
  for (uint32_t i = 0; files && i < files->count(); ++i)
    s += (i ? ", " : "") + std::string(files->get(i));
  return s;
}

// The flags only go from false to true and nothing resets them, so each wait needs its own.
// onError sets none, so an error alone satisfies no wait.
class PrintingCB final : public KedQuietProjectCB
{
public:
  bool done = false, obsoleteSeen = false, purified = false, uninstalled = false, terminated = false;
  std::string toDownload;
  void onStatus(int state, int previous) override { printf("  state %d (was %d)\n", state, previous); }
  void onTerminated() override
  {
    printf("  stopped\n");
    terminated = true;
  }
  void onDownloadDone() override
  {
    printf("  update done\n");
    done = true;
  }
  void onUninstallDone() override
  {
    printf("  uninstall done\n");
    uninstalled = true;
  }
  void onPurifyDone() override
  {
    printf("  purify done\n");
    purified = true;
  }
  void onError(int code) override { printf("  error %d\n", code); }
  void onFilesToDownload(IKestrun2Strings *files) override
  {
    toDownload = joined(files);
    printf("  files to fetch: %s\n", toDownload.c_str());
  }
  void onDownloadSize(int64_t toFetch, int64_t total) override
  {
    printf("  %lld of %lld bytes to fetch\n", (long long)toFetch, (long long)total);
  }
  void onObsoleteFiles(IKestrun2Strings *files) override
  {
    printf("  obsolete files: %s\n", files ? joined(files).c_str() : "(no previous manifest)");
    obsoleteSeen = true;
  }
  bool wantsPolling() override { return true; }
};

} // namespace

bool run_update_demo(const std::string &workDir)
{
  printf("== An installed game updated to its next manifest, purified and uninstalled ==\n");
  KePath base(workDir + "/update_demo");
  KePath seedGame(KePath(base, "seed"), "game"), game(base, "game");
  KePath kepPath(game, "game.kep");
  // Both manifests go into the installed folder, the old one at the path derived from game.kep,
  // although the 2.0 files lie under seed. Files are written before their manifest is made, and
  // the first failure skips the rest.
  if (!demo_write_files(game, kV1, kTime) || !demo_make_manifest(game, ked_old_kep_path(kepPath), kV1, {"--version", "1.0"}) ||
      !demo_write_files(seedGame, kV2, kTime) || !demo_make_manifest(seedGame, kepPath, kV2, {"--version", "2.0"}))
  {
    printf("could not write the demo game\n");
    return false;
  }
  std::unique_ptr<lt::session> seeder = demo_seeder(kepPath, seedGame.parent());
  if (!seeder)
    return false;

  KeOwned<KedLoader> loader(new KedLoader(KePath(base, "home")));
  KedSessionTestOptions options;
  options.loopbackOnly = true;
  loader->setTestOptions(options);
  loader->setDht(false);
  loader->setLsd(false);
  loader->setListenPortRange(0, 0);
  // With DHT and local discovery off, the loader is told of the seeder directly; the port is read
  // from the running session.
  loader->addForcedPeer("127.0.0.1", seeder->listen_port());
  PrintingCB cb;
  IKestrun2DownloaderProject *project = loader->createProject("game", game.c_str(), &cb);
  project->setKepCacheFolder("game_kepcache");

  printf("-- compare 1.0 with 2.0\n");
  project->compareKep();
  bool compared = demo_poll_until(project, [&] { return cb.obsoleteSeen; });

  printf("-- update\n");
  project->update();
  bool updated = demo_poll_until(project, [&] { return cb.done; });
  bool same = same_files(seedGame, game, kV2);
  // The match is exact: a second fetched name would add a comma and fail it.
  bool onlyChanged = cb.toDownload == "data/level1.pak";
  bool dropped = !ke_file_exists(KePath(game, "readme.txt"));
  printf("game files %s; fetched %s; readme.txt %s\n", same ? "all equal to 2.0" : "MISMATCH",
         onlyChanged ? "only the changed file" : "MORE THAN THE CHANGED FILE", dropped ? "deleted" : "STILL THERE");
  // the update goes on seeding until stopped
  project->stop();
  demo_poll_until(project, [&] { return cb.terminated; });

  printf("-- purify by masks (crash dumps and logs)\n");
  ke_write_text_file(KePath(game, "crash.tmp"), "dump");
  ke_create_folders(KePath(game, "logs"));
  ke_write_text_file(KePath(game, "logs/launcher.log"), "log");
  // The first mask is meant for crash.tmp, the second for logs/launcher.log. The count passed
  // below must follow this array.
  const char *masks[] = {"*.tmp", "logs/*"};
  project->purifyEx(masks, 2, nullptr, 0);
  bool purified = demo_poll_until(project, [&] { return cb.purified; });
  bool junkGone = !ke_file_exists(KePath(game, "crash.tmp")) && !ke_file_exists(KePath(game, "logs/launcher.log"));
  printf("junk %s, game files %s\n", junkGone ? "removed" : "STILL THERE", same_files(seedGame, game, kV2) ? "kept" : "DAMAGED");

  printf("-- uninstall\n");
  project->uninstall();
  bool uninstalled = demo_poll_until(project, [&] { return cb.uninstalled; });
  bool gone = true;
  for (const DemoGameFile &f : kV2)
    gone = gone && !ke_file_exists(KePath(game, f.path));
  printf("game files %s\n", gone ? "removed" : "STILL THERE");
  // Locals are destroyed in reverse order, so cb would go before the loader whose project was
  // given its address. Letting the loader go here keeps cb alive longer.
  loader.reset();
  return compared && updated && same && onlyChanged && dropped && purified && junkGone && uninstalled && gone;
}
