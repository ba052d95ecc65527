// The Download action's web seeds over the torrent's life: the stall watch that ends a
// download no source can finish with an error a player can read, the seeds libtorrent
// dropped for bad data asked again after a pause (only their damaged files are lost to
// them), and the release of every seed the torrent took when it leaves the session.
#include "updater/core/keClock.h"
#include "updater/core/keLog.h"
#include "updater/downloader/bt/kedDownload.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/bt/kedTorrentPlugins.h"
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

namespace
{
const int kDownloading = 3; // libtorrent's torrent state
} // namespace

std::string KedProject::Download::firstMissingFile()
{
  std::vector<int64_t> progress;
  torrent.file_progress(progress, lt::torrent_handle::piece_granularity);
  const KedKepContent &kep = project->kep();
  for (size_t m = 0; m < kep.files.size(); ++m)
  {
    const int t = toTorrentIndex(m);
    if (selected.test(m) && t >= 0 && size_t(t) < progress.size() &&
        progress[size_t(t)] < mappedFiles.file_size(lt::file_index_t(t)))
      return kep.files[m].path.str();
  }
  return std::string();
}

KedStallWatch &KedProject::Download::stall()
{
  if (!stallWatch)
  {
    KedLoader *loader = project->loader();
    const int retry = loader->getSession()->get_settings().get_int(lt::settings_pack::urlseed_wait_retry);
    stallWatch = std::make_unique<KedStallWatch>(uint32_t(loader->stallTimeout.load()), uint32_t(retry));
  }
  return *stallWatch;
}

void KedProject::Download::watchSeeds(const lt::torrent_status &s)
{
  KedLoader *loader = project->loader();
  const uint32_t retry = uint32_t(loader->getSession()->get_settings().get_int(lt::settings_pack::urlseed_wait_retry));
  stall();
  const uint32_t now = ke_monotonic_ms();
  std::set<std::string> attached = torrent.url_seeds(), attachedKeys;
  for (const std::string &url : attached)
    attachedKeys.insert(KedStallWatch::seedKey(url));
  if (padPlan)
    for (const KedPadPiecePlan::Failure &f : padPlan->takeFailures())
      stallWatch->onFailedAnswer(f.seed, f.answer, f.file);
  // A torrent whose own pieces are done while the pad pieces are still on their way
  // (finishDeferred) is downloading too.
  const bool downloading = int(s.state) == kDownloading || finishDeferred;
  // A seed the torrent still holds in the registry but libtorrent no longer has was
  // dropped by libtorrent (it sent data that failed the hash check). The files it had
  // not damaged are still good to fetch from it: it is asked again after a pause. A
  // complete torrent needs no seed back.
  for (const std::string &url : plugins->held())
  {
    if (!downloading || attachedKeys.count(KedStallWatch::seedKey(url)) || seedsToAddAgain.count(url))
      continue;
    ke_log("Web seed %s was dropped after bad data; asked again in %u seconds", url.c_str(), retry);
    stallWatch->onSeedBanned(url);
    seedsToAddAgain[url] = now + retry * 1000;
  }
  for (auto it = seedsToAddAgain.begin(); it != seedsToAddAgain.end();)
  {
    if (int32_t(now - it->second) < 0)
    {
      ++it;
      continue;
    }
    ke_log("HTTP seed %s added again", it->first.c_str());
    torrent.add_url_seed(it->first);
    attached.insert(it->first);
    it = seedsToAddAgain.erase(it);
  }

  KedStallWatch::Tick t;
  t.nowMs = now;
  t.wantedDone = s.total_wanted_done;
  t.counts = project->getState() == KE2_STATE_DOWNLOADING && downloading && !(s.flags & lt::torrent_flags::paused) &&
             loader->downloadLimit.load() == 0 && !loader->silentMode.load();
  {
    std::lock_guard<std::mutex> hold(statusLock);
    t.peers = netStatus.btConnections;
  }
  t.seeds = attached;
  switch (stallWatch->tick(t, loader->seeds().registered()))
  {
  case KedStallWatch::MOVING: return;
  case KedStallWatch::STALLED:
  {
    ke_log("No progress for %u seconds", stallWatch->stalledTicks());
    for (const std::string &line : stallWatch->answerLines(firstMissingFile()))
      ke_log("%s", line.c_str());
    giveUntriedSeedsTheirTurn(attached);
    return;
  }
  case KedStallWatch::FAILED:
  {
    const std::string text = stallWatch->errorText(firstMissingFile());
    ke_log("Download stopped: no source can finish it: %s", text.c_str());
    project->clearErrorText();
    project->appendErrorText(text);
    reportError(KE2_ERROR_NETWORK);
    stopEvent.set();
    return;
  }
  }
}

// A download that stands still gives every seed another try. libtorrent asks a seed
// no more for a file it once answered with an error, a passing 503 too: the attached
// seeds are attached anew, which makes it ask for every file again. The balancer adds
// casual seeds only while it measures speed and highband ones after minutes below the
// minimal speed: the seeds this torrent has not had yet are attached now, so that each
// registered seed is tried before the download gives up.
void KedProject::Download::giveUntriedSeedsTheirTurn(const std::set<std::string> &attached)
{
  for (const std::string &url : attached)
  {
    torrent.remove_url_seed(url);
    torrent.add_url_seed(url);
    ke_log("HTTP seed %s asked again for every file", url.c_str());
  }
  HttpSeedRegistry &seeds = project->loader()->seeds();
  const KedKepContent &kep = project->kep();
  auto attach = [&](const std::string &url, const char *what)
  {
    plugins->noteTaken(url);
    torrent.add_url_seed(url);
    ke_log("%s %s added for a stalled download", what, url.c_str());
  };
  for (size_t i = 0, n = seeds.registered().size(); i < n; ++i)
  {
    std::string url = seeds.nextCasualSeed(kep.project, kep.version);
    if (url.empty())
      break;
    attach(url, "HTTP seed");
  }
  bool highband = false;
  for (const std::string &url : attached)
    highband = highband || seeds.isHighband(url);
  if (!highband)
  {
    std::string url = seeds.nextHighbandSeed(kep.project, kep.version);
    if (!url.empty())
      attach(url, "Highband HTTP seed");
  }
  // A seed another torrent holds (a game that seeds on, a second download at once) is
  // shared rather than left out: a seed for each torrent of its own spreads the load,
  // none at all would keep this one waiting for ever. It is not marked: the other
  // torrent's release must not depend on this one.
  std::set<std::string> now;
  for (const std::string &url : torrent.url_seeds())
    now.insert(KedStallWatch::seedKey(url));
  for (const std::string &base : seeds.registered())
  {
    const std::string url = HttpSeedRegistry::seedUrl(base, kep.project, kep.version);
    if (now.count(KedStallWatch::seedKey(url)))
      continue;
    torrent.add_url_seed(url);
    ke_log("HTTP seed %s shared with another download for a stalled one", url.c_str());
  }
}

void KedProject::Download::onBadPiece(int piece)
{
  {
    std::lock_guard<std::mutex> hold(statusLock);
    if (netStatus.btConnections > 0)
      return;
  }
  std::string file;
  for (const lt::file_slice &s :
       mappedFiles.map_block(lt::piece_index_t(piece), 0, mappedFiles.piece_size(lt::piece_index_t(piece))))
  {
    const int m = toManifestIndex(static_cast<int>(s.file_index));
    if (m >= 0)
    {
      file = project->kep().files[size_t(m)].path.str();
      break;
    }
  }
  for (const std::string &url : torrent.url_seeds())
    stall().onFailedAnswer(url, KedStallWatch::BAD_DATA, file);
}

void KedProject::Download::releaseSeeds()
{
  if (plugins)
    plugins->releaseAll();
  seedsToAddAgain.clear();
}

void KedProject::Download::reportStartFailure()
{
  releaseSeeds();
  if (errorReported)
    return;
  project->clearErrorText();
  project->appendErrorText(startFailure.empty() ? "The download could not start" : startFailure);
  reportError(KE2_ERROR_UNKNOWN);
}
