// The Download action's web seeds over the torrent's life: our own fetcher that asks
// them, the stall watch that ends a download no source can finish with an error a
// player can read, and the release of every seed the torrent took when it leaves the
// session.
#include "updater/core/keClock.h"
#include "updater/core/keLog.h"
#include "updater/downloader/bt/kedDownload.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/bt/kedTorrentPlugins.h"
#include <algorithm>
#include <libtorrent/session.hpp>
#include <libtorrent/session_status.hpp>
#include <libtorrent/torrent_status.hpp>

namespace
{
const int kDownloading = 3; // libtorrent's torrent state
// Requests in flight to one web seed, and in all (see KedWebSeedFetcher).
const int kRequestsPerSeed = 8;
const int kFetcherRequests = 16;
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
  stall();
  const uint32_t now = ke_monotonic_ms();
  const std::set<std::string> attached = plugins ? plugins->attached() : std::set<std::string>();
  if (fetcher)
    for (const KedWebSeedFetcher::Failure &f : fetcher->takeFailures())
      stallWatch->onFailedAnswer(f.seed, f.answer, f.file);
  // A torrent whose own pieces are done while the fetcher's are still on their way
  // (finishDeferred) is downloading too.
  const bool downloading = int(s.state) == kDownloading || finishDeferred;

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

// A download that stands still gives every seed another try: the seeds that failed for
// a file are asked for it again without waiting out their pause. The balancer adds
// casual seeds only while it measures speed and highband ones after minutes below the
// minimal speed: the seeds this torrent has not had yet are attached now, so that each
// registered seed is tried before the download gives up.
void KedProject::Download::giveUntriedSeedsTheirTurn(const std::set<std::string> &attached)
{
  if (fetcher)
    fetcher->retryNow();
  for (const std::string &url : attached)
    ke_log("HTTP seed %s asked again for every file", url.c_str());
  HttpSeedRegistry &seeds = project->loader()->seeds();
  const KedKepContent &kep = project->kep();
  auto attach = [&](const std::string &url, const char *what)
  {
    plugins->noteTaken(url);
    plugins->attach(url);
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
  for (const std::string &url : plugins->attached())
    now.insert(KedStallWatch::seedKey(url));
  for (const std::string &base : seeds.registered())
  {
    const std::string url = HttpSeedRegistry::seedUrl(base, kep.project, kep.version);
    if (now.count(KedStallWatch::seedKey(url)))
      continue;
    plugins->attach(url);
    ke_log("HTTP seed %s shared with another download for a stalled one", url.c_str());
  }
}

void KedProject::Download::startFetcher()
{
  stopFetcher();
  if (seedMode || !plugins)
    return;
  KedLoader *loader = project->loader();
  KedWebSeedFetcher::Options options;
  options.sessionBytes = &loader->ownFetchedBytes;
  std::call_once(loader->webSeedBudgetMade,
                 [loader]
                 {
                   auto limit = [loader]() -> int64_t
                   {
                     return loader->silentMode.load() && loader->silentDownloadLimit.load() > 0
                                ? loader->silentDownloadLimit.load()
                                : int64_t(loader->downloadLimit.load());
                   };
                   // The session's synchronous totals are among libtorrent 2.0's deprecated
                   // calls; the budget reads them a few times a second at most.
                   auto peerRate = [loader]() -> int64_t
                   {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                     return loader->getSession()->status().payload_download_rate;
#pragma GCC diagnostic pop
                   };
                   loader->webSeedBudget = std::make_shared<KedRateBudget>(limit, peerRate);
                 });
  options.budget = loader->webSeedBudget;
  options.retrySeconds = std::max(1, loader->getSession()->get_settings().get_int(lt::settings_pack::urlseed_wait_retry));
  options.requestsPerSeed = kRequestsPerSeed;
  options.maxRequests = kFetcherRequests;
  fetcher = std::make_unique<KedWebSeedFetcher>(torrent, torrentInfo, plugins, std::move(options));
}

void KedProject::Download::stopFetcher()
{
  if (!fetcher)
    return;
  fetcher->stop();
  fetchedEarlier += fetcher->bytes();
  fetcher.reset();
}

void KedProject::Download::releaseSeeds()
{
  if (plugins)
    plugins->releaseAll();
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
