// Demo step: the downloader installs a small game the way the launcher asks for it.
// A second BitTorrent session in this process seeds it on 127.0.0.1; a polling
// project downloads it through KedProject::download (rate-limited so it can be
// stopped half way), printing its messages; the second download starts from the
// resume data the stop saved.
#include "demo/demoGame.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/kedQuietProjectCB.h"
#include <stdio.h>
#include <string>
#include <vector>

bool run_game_download_demo(const std::string &workDir);

namespace
{
const std::vector<DemoGameFile> kGame = {
    {"bin/game.exe", 300000, 777}, {"data/level1.pak", 500000, 778}, {"data/level2.pak", 200000, 779}, {"readme.txt", 1234, 780}};
const unsigned kSlowRate = 150000;

// Prints what the project reports; the main thread polls it.
class PrintingCB final : public KedQuietProjectCB
{
public:
  int lastDecile = -1;
  bool done = false, terminated = false;
  void onStatus(int state, int previous) override { printf("  state %d (was %d)\n", state, previous); }
  void onProgress(float p) override
  {
    if (int(p / 10) != lastDecile)
      printf("  progress %.0f%%\n", double(p));
    lastDecile = int(p / 10);
  }
  void onPackComplete(const char *pack) override { printf("  pack complete: %s\n", pack); }
  void onFileDone(const char *path, int, int *) override { printf("  file done: %s\n", path); }
  void onTerminated() override
  {
    printf("  stopped\n");
    terminated = true;
  }
  void onDownloadDone() override
  {
    printf("  download done\n");
    done = true;
  }
  void onError(int code) override { printf("  error %d\n", code); }
  void onFilesToDownload(IKestrun2Strings *files) override { printf("  %u files to download\n", files->count()); }
  void onDownloadSize(int64_t toDownload, int64_t total) override
  {
    printf("  %lld of %lld bytes to fetch\n", (long long)toDownload, (long long)total);
  }
  bool wantsPolling() override { return true; }
};

} // namespace

bool run_game_download_demo(const std::string &workDir)
{
  printf("== A game installed through a downloader project, stopped and resumed ==\n");
  KePath base(workDir + "/game_download_demo");
  KePath seedRoot(base, "seed"), game(base, "game");
  KePath kepPath(game, "game.kep");
  if (!demo_write_files(KePath(seedRoot, "game"), kGame) || !ke_create_folders(game) ||
      !demo_make_manifest(KePath(seedRoot, "game"), kepPath, kGame))
  {
    printf("could not write the demo game\n");
    return false;
  }
  std::unique_ptr<lt::session> seeder = demo_seeder(kepPath, seedRoot);
  if (!seeder)
    return false;

  // Installations of this demo alone: a game left by another run would be copied
  // instead of downloaded.
  KeOwned<KedLoader> loader(new KedLoader(KePath(base, "home")));
  KedSessionTestOptions options;
  options.loopbackOnly = true;
  loader->setTestOptions(options);
  loader->setDht(false);
  loader->setLsd(false);
  loader->setListenPortRange(0, 0);
  loader->addForcedPeer("127.0.0.1", seeder->listen_port());
  loader->setDownloadLimit(kSlowRate);
  PrintingCB cb;
  IKestrun2DownloaderProject *project = loader->createProject("game", game.c_str(), &cb);
  project->setKepCacheFolder("game_kepcache");
  printf("-- first download, slowed down and stopped half way\n");
  project->download();
  KedNetStatus net;
  bool halfWay = demo_poll_until(project, [&] { return project->getNetStatus(&net) && net.downloaded > 400000; });
  project->stop();
  bool stopped = demo_poll_until(project, [&] { return cb.terminated; });
  bool saved = ke_file_exists(KePath(kepPath.str() + ".resume"));
  printf("-- stopped after %lld bytes; resume data %s\n", (long long)net.downloaded, saved ? "saved" : "MISSING");

  printf("-- second download, from the resume data\n");
  loader->setDownloadLimit(0);
  cb.lastDecile = -1;
  project->download();
  bool finished = demo_poll_until(project, [&] { return cb.done && project->getState() == 6; });
  bool same = true;
  for (const DemoGameFile &f : kGame)
  {
    std::vector<uint8_t> a, b;
    same = same && ke_read_file(KePath(KePath(seedRoot, "game"), f.path), a) && ke_read_file(KePath(game, f.path), b) && a == b;
  }
  loader.reset();
  printf("game files %s\n", same ? "all equal to the seed" : "MISMATCH");
  return halfWay && stopped && saved && finished && same;
}
