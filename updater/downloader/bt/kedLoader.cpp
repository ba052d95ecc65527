#include "updater/downloader/bt/kedLoader.h"
#include "updater/core/keClock.h"
#include "updater/core/keLog.h"
#include "updater/downloader/kedProjectPoll.h"
#include <arpa/inet.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/extensions/smart_ban.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/extensions/ut_pex.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/session_status.hpp>
#include <libtorrent/settings_pack.hpp>
#include <netdb.h>

namespace
{
const char *const kUserAgentFormat = "keload/4.0.%d.%d";
const char *const kDhtRouter = "router.bittorrent.com:6881";
// Also the ceiling for silent mode, which can lower the connection count but not raise it.
const int kConnectionsLimit = 50;

// Bit 0x400000 was unused when the mask was chosen; libtorrent now posts
// piece_finished_alert under it, which moves files into place as their last piece passes.
const lt::alert_category_t kAlertMask = lt::alert_category::error | lt::alert_category::peer | lt::alert_category::storage |
                                        lt::alert_category::tracker | lt::alert_category::status |
                                        lt::alert_category::performance_warning | lt::alert_category::piece_progress;

// The session takes an explicit extension list; each entry adds one torrent plugin.
struct TorrentPluginFactory final : lt::plugin
{
  using Create = std::shared_ptr<lt::torrent_plugin> (*)(const lt::torrent_handle &, lt::client_data_t);
  explicit TorrentPluginFactory(Create create) : create(create) {}
  // libtorrent calls this for a torrent added to the session; the stored function builds the
  // plugin, so one class serves PEX, metadata and smart ban alike.
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle &h, lt::client_data_t d) override
  {
    return create(h, d);
  }
  Create create;
};
} // namespace

IKestrun2Downloader *createKedLoader()
{
  // The caller receives a raw pointer and owns the loader.
  return new KedLoader();
}

KedLoader::KedLoader() : shared(new KedStorage())
{
  startTime = ke_monotonic_ms();
}

KedLoader::KedLoader(const KePath &sharedDbHome) : shared(new KedStorage(sharedDbHome))
{
  startTime = ke_monotonic_ms();
}

// Teardown order matters: background creation is joined, projects are cancelled and destroyed, the
// pump stops, and the session goes last.
KedLoader::~KedLoader()
{
  {
    std::lock_guard<std::mutex> hold(aheadLock);
    // The thread uses this and may still be assigning session, so it has to end before anything
    // below looks at session. Joining under aheadLock cannot deadlock, because the thread's path
    // through getSession and createSession does not take that lock.
    if (sessionAhead.joinable())
      sessionAhead.join();
  }
  for (auto &p : projects)
    p.second->cancel();
  shared->stopLoader();
  // A stopping download still removes its torrent and waits for the alerts that
  // answer it: the projects end while the session and its alert pump still run.
  projects.clear();
  pump.stop();
  // Null when no one ever asked for a session; there is nothing to release then.
  if (session)
  {
    lt::settings_pack pack;
    // Destroying the session waits for the "stopped" announces to trackers. One-second timeouts
    // keep an unresponsive tracker from holding up shutdown.
    pack.set_int(lt::settings_pack::tracker_completion_timeout, 1);
    pack.set_int(lt::settings_pack::tracker_receive_timeout, 1);
    pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
    session->apply_settings(pack);
    ke_log("Releasing LT session...");
    session.reset();
    ke_log("LT session deleted");
  }
}

int KedLoader::connectionsChoice() const
{
  return silentMode ? std::min(silentConnectionsLimit.load(), kConnectionsLimit) : kConnectionsLimit;
}

void KedLoader::applySilentLimits(lt::settings_pack &pack)
{
  const int connections = connectionsChoice();
  appliedConnections = connections;
  pack.set_int(lt::settings_pack::connections_limit, connections);
  if (silentMode)
  {
    int limit = silentDownloadLimit ? silentDownloadLimit.load() : int(downloadLimit.load());
    pack.set_int(lt::settings_pack::download_rate_limit, limit);
    return;
  }
  pack.set_int(lt::settings_pack::download_rate_limit, int(downloadLimit.load()));
}

int KedLoader::connectionsLimit() const
{
  // Once made, the session holds what it was last given; until then it will be made with
  // what the options say now.
  return sessionCreated ? appliedConnections.load() : connectionsChoice();
}

// Sends the four encryption settings together from the stored fields, so a change to one goes out
// with the current values of the others. It dereferences session, hence callers test
// sessionCreated first.
void KedLoader::applyEncryption()
{
  lt::settings_pack pack;
  // pe_forced accepts encrypted connections only, while pe_enabled also allows plain ones.
  pack.set_int(lt::settings_pack::out_enc_policy,
               forceOutgoingEncryption ? lt::settings_pack::pe_forced : lt::settings_pack::pe_enabled);
  pack.set_int(lt::settings_pack::in_enc_policy,
               forceIncomingEncryption ? lt::settings_pack::pe_forced : lt::settings_pack::pe_enabled);
  pack.set_int(lt::settings_pack::allowed_enc_level, allowedEncryptionLevel);
  pack.set_bool(lt::settings_pack::prefer_rc4, preferRc4);
  session->apply_settings(pack);
}

// Starts building the session on a background thread so that a later getSession finds it ready or
// nearly so.
void KedLoader::createSessionAhead()
{
  std::lock_guard<std::mutex> hold(aheadLock);
  // A thread stays joinable after its work is done until joined, so a repeated call returns here.
  // Assigning over a joinable std::thread would terminate the process.
  if (sessionCreated || sessionAhead.joinable())
    return;
  sessionAhead = std::thread([this] { getSession(); });
}

lt::session *KedLoader::getSession()
{
  // Concurrent first callers, the background thread included, block here until one of them has
  // finished createSession; all then see the same session.
  std::call_once(sessionOnce, [this] { createSession(); });
  return session.get();
}

void KedLoader::createSession()
{
  namespace sp = lt;
  lt::settings_pack pack;
  char agent[64];
  snprintf(agent, sizeof(agent), kUserAgentFormat, 1, 1);
  pack.set_str(sp::settings_pack::user_agent, agent);
  pack.set_int(sp::settings_pack::mixed_mode_algorithm, sp::settings_pack::prefer_tcp);
  pack.set_int(sp::settings_pack::urlseed_wait_retry, 128);
  pack.set_int(sp::settings_pack::torrent_connect_boost, 16);
  pack.set_int(sp::settings_pack::peer_timeout, 90);
  pack.set_int(sp::settings_pack::peer_connect_timeout, 10);
  pack.set_int(sp::settings_pack::inactivity_timeout, 60);
  pack.set_int(sp::settings_pack::suggest_mode, sp::settings_pack::suggest_read_cache);
  pack.set_int(sp::settings_pack::handshake_timeout, 7);
  // The factor of 100 is a percentage of the upload rate to a peer, so the send buffer aims at
  // about one second of data, held between 2 MiB and 8 MiB: 4 MiB/s gives 4 MiB, 20 MiB/s is cut
  // to 8 MiB.
  pack.set_int(sp::settings_pack::send_buffer_low_watermark, 2097152);
  pack.set_int(sp::settings_pack::send_buffer_watermark, 8388608);
  pack.set_int(sp::settings_pack::send_buffer_watermark_factor, 100);
  pack.set_int(sp::settings_pack::seed_choking_algorithm, sp::settings_pack::fastest_upload);
  pack.set_int(sp::settings_pack::connection_speed, 10);
  pack.set_int(sp::settings_pack::max_http_recv_buffer_size, 8388608);
  pack.set_int(sp::settings_pack::max_suggest_pieces, 15);
  pack.set_int(sp::settings_pack::dht_announce_interval, 600);
  pack.set_int(sp::settings_pack::unchoke_slots_limit, 16);
  pack.set_int(sp::settings_pack::connections_slack, 15);
  // libtorrent drops alerts once the queue is full, and files are moved into place on piece
  // alerts, so the queue has to absorb bursts between reads.
  pack.set_int(sp::settings_pack::alert_queue_size, 10000);
  pack.set_int(sp::settings_pack::max_allowed_in_request_queue, 5000);
  pack.set_int(sp::settings_pack::upload_rate_limit, int(uploadLimit.load()));
  pack.set_int(sp::settings_pack::file_pool_size, 20);
  // With the next setting, announces go to every tracker in every tier instead of stopping at the
  // first that answers.
  pack.set_bool(sp::settings_pack::announce_to_all_tiers, true);
  pack.set_bool(sp::settings_pack::announce_to_all_trackers, true);
  pack.set_bool(sp::settings_pack::anonymous_mode, false);
  pack.set_bool(sp::settings_pack::strict_end_game_mode, false);
  pack.set_bool(sp::settings_pack::enable_outgoing_utp, utp);
  pack.set_bool(sp::settings_pack::enable_incoming_utp, utp);
  applySilentLimits(pack);

  pack.set_int(sp::settings_pack::out_enc_policy,
               forceOutgoingEncryption ? sp::settings_pack::pe_forced : sp::settings_pack::pe_enabled);
  pack.set_int(sp::settings_pack::in_enc_policy,
               forceIncomingEncryption ? sp::settings_pack::pe_forced : sp::settings_pack::pe_enabled);
  pack.set_int(sp::settings_pack::allowed_enc_level, allowedEncryptionLevel);
  pack.set_bool(sp::settings_pack::prefer_rc4, preferRc4);
  pack.set_int(sp::settings_pack::alert_mask, int(static_cast<uint32_t>(kAlertMask)));

  // Raising last to at least first keeps the retry count below from going negative when the range
  // is reversed or has no upper end.
  const int first = firstPort, last = std::max(int(lastPort), int(firstPort));
  const std::string host4 = testOptions.loopbackOnly ? "127.0.0.1" : "0.0.0.0";
  std::string listen = host4 + ":" + std::to_string(first);
  if (!testOptions.loopbackOnly)
    listen += ",[::]:" + std::to_string(first);
  pack.set_str(sp::settings_pack::listen_interfaces, listen);
  // Each retry moves one port up: 6881 to 6889 gives 8 retries, so 6889 is the last port tried.
  pack.set_int(sp::settings_pack::max_retry_port_bind, last - first);

  // libtorrent 2.0 turns all four on by default: each is set explicitly.
  pack.set_bool(sp::settings_pack::enable_dht, dht);
  pack.set_str(sp::settings_pack::dht_bootstrap_nodes, dht ? kDhtRouter : "");
  pack.set_bool(sp::settings_pack::enable_lsd, lsd);
  // Port mapping on a router is pointless for a listener bound to loopback, so both protocols
  // follow that option.
  pack.set_bool(sp::settings_pack::enable_upnp, !testOptions.loopbackOnly);
  pack.set_bool(sp::settings_pack::enable_natpmp, !testOptions.loopbackOnly);
  // Replaces the 128 seconds set earlier; zero or less keeps them.
  if (testOptions.urlseedWaitRetry > 0)
    pack.set_int(sp::settings_pack::urlseed_wait_retry, testOptions.urlseedWaitRetry);

  // The empty list suppresses libtorrent's default plugins, so PEX and metadata exchange are
  // present only when their flags are set at this moment. Smart ban is added regardless.
  lt::session_params params(std::move(pack), {});
  if (peerExchange)
    params.extensions.push_back(std::make_shared<TorrentPluginFactory>(&lt::create_ut_pex_plugin));
  if (metadataExchange)
    params.extensions.push_back(std::make_shared<TorrentPluginFactory>(&lt::create_ut_metadata_plugin));
  params.extensions.push_back(std::make_shared<TorrentPluginFactory>(&lt::create_smart_ban_plugin));
  // The disk layer keeps working with registry for as long as the session lives, so registry must
  // outlast it.
  params.disk_io_constructor = lt_storage_disk_io(&registry);
  session.reset(new lt::session(std::move(params)));
  // Restarts the clock set in the constructor, so reported seconds count from session creation.
  startTime = ke_monotonic_ms();
  // Set last: setters take this flag as leave to dereference session.
  sessionCreated = true;
}

// Returns false and leaves stats untouched when there is no session yet; it does not create one.
bool KedLoader::getSessionStats(KedSessionStats *stats)
{
  if (!stats || !sessionCreated)
    return false;
    // The session's totals at the call: a sample taken now and then would report nothing
    // for a download shorter than its period. libtorrent 2.0 keeps this synchronous read
    // only among its deprecated calls; the alternative (post_session_stats) answers later
    // through the alert queue.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  lt::session_status status = session->status();
#pragma GCC diagnostic pop
  // ownFetchedBytes is counted by the loader itself and added to libtorrent's payload total; the
  // upload figure has no such addition.
  stats->downloaded = uint64_t(status.total_payload_download + ownFetchedBytes.load());
  stats->uploaded = uint64_t(status.total_payload_upload);
  // Whole seconds, rounded down: 1999 ms reports 1.
  stats->seconds = (ke_monotonic_ms() - startTime) / 1000;
  return true;
}

void KedLoader::enableStatsd()
{
  statsdEnabled = true;
  ke_log("Enabled statsd in keload");
}

void KedLoader::addHttpSeed(const char *url, int tier)
{
  // Tiers below 1 are raised to 1, so the -1 that addForcedHttpSeed registers cannot arrive
  // through this call.
  if (url && *url)
    seedRegistry.addCasual(url, std::max(tier, 1));
}

void KedLoader::addHighbandSeed(const char *url)
{
  if (url && *url)
    seedRegistry.addHighband(url);
}

void KedLoader::addForcedHttpSeed(const char *url)
{
  if (url && *url)
    seedRegistry.add(url, -1);
}

// Only createSession reads the range, so it has to be set before the session is first requested.
void KedLoader::setListenPortRange(int first, int last)
{
  firstPort = uint16_t(first);
  lastPort = uint16_t(last);
}

namespace
{
// Tolerates a null array and null entries. The strings are copied and the set drops duplicates;
// callers hold listsLock.
void add_urls(std::set<std::string> &to, const char *const *urls, unsigned count)
{
  for (unsigned i = 0; urls && i < count; ++i)
    if (urls[i])
      to.insert(urls[i]);
}
} // namespace

void KedLoader::addGlobalTrackers(const char *const *urls, unsigned count)
{
  std::lock_guard<std::mutex> hold(listsLock);
  add_urls(globalTrackers, urls, count);
}

void KedLoader::addLocalTrackers(const char *const *urls, unsigned count)
{
  std::lock_guard<std::mutex> hold(listsLock);
  add_urls(localTrackers, urls, count);
}

void KedLoader::addSeederTrackers(const char *const *urls, unsigned count)
{
  std::lock_guard<std::mutex> hold(listsLock);
  add_urls(seederTrackers, urls, count);
}

// Kind 0 is global, 1 is local, any other value is seeder. The copy is made under the lock, so the
// caller can iterate it freely.
std::set<std::string> KedLoader::trackers(int kind)
{
  std::lock_guard<std::mutex> hold(listsLock);
  return kind == 0 ? globalTrackers : kind == 1 ? localTrackers : seederTrackers;
}

void KedLoader::setSeedSpeeds(int minimal, int desired)
{
  minimalSeedSpeed = minimal;
  desiredSeedSpeed = desired;
}

void KedLoader::setSilentMode(bool on)
{
  silentMode = on;
  ke_log("Silent mode %s", on ? "on" : "off");
  // Without a session the stored flag is enough, since createSession calls applySilentLimits too.
  if (!sessionCreated)
    return;
  lt::settings_pack pack;
  applySilentLimits(pack);
  session->apply_settings(pack);
}

// Stores only. The values reach a running session the next time setSilentMode is called, so set
// them before switching it on.
void KedLoader::setSilentLimits(int limit, int connections)
{
  silentDownloadLimit = limit;
  silentConnectionsLimit = connections;
}

// Resolves the host once, to its first IPv4 address, and adds nothing if the lookup fails.
void KedLoader::addForcedPeer(const char *host, int port)
{
  if (!host)
    return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result)
    return;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(result->ai_addr)->sin_addr, text, sizeof(text));
  freeaddrinfo(result);
  // Locked only now, so a slow name lookup does not block other users of the lists. Two names that
  // resolve to the same address and port collapse into one entry.
  std::lock_guard<std::mutex> hold(listsLock);
  peers.insert(std::string(text) + ":" + std::to_string(uint16_t(port)));
}

std::set<std::string> KedLoader::forcedPeers()
{
  std::lock_guard<std::mutex> hold(listsLock);
  return peers;
}

void KedLoader::setDht(bool on)
{
  dht = on;
  if (!sessionCreated)
    return;
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_dht, on);
  // A session created with DHT off was not given the router, so it is supplied along with the
  // switch.
  if (on)
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, kDhtRouter);
  session->apply_settings(pack);
}

void KedLoader::setLsd(bool on)
{
  lsd = on;
  if (!sessionCreated)
    return;
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_lsd, on);
  session->apply_settings(pack);
}

// One flag drives both directions, as in createSession.
void KedLoader::setUtp(bool on)
{
  utp = on;
  if (!sessionCreated)
    return;
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, on);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, on);
  session->apply_settings(pack);
}

void KedLoader::setForceIncomingEncryption(bool on)
{
  forceIncomingEncryption = on;
  if (sessionCreated)
    applyEncryption();
}

void KedLoader::setForceOutgoingEncryption(bool on)
{
  forceOutgoingEncryption = on;
  if (sessionCreated)
    applyEncryption();
}

void KedLoader::setAllowedEncryptionLevel(int level)
{
  allowedEncryptionLevel = level;
  if (sessionCreated)
    applyEncryption();
}

void KedLoader::setPreferRc4(bool on)
{
  preferRc4 = on;
  if (sessionCreated)
    applyEncryption();
}

void KedLoader::setDownloadLimit(unsigned bytesPerSecond)
{
  downloadLimit = bytesPerSecond;
  // Dividing by 1048576 shows MiB: 1572864 prints as 1.50.
  ke_log("Set download limit to %u (%.2f MB/sec)", bytesPerSecond, bytesPerSecond / 1048576.0);
  if (!sessionCreated)
    return;
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::download_rate_limit, int(bytesPerSecond));
  session->apply_settings(pack);
}

void KedLoader::setUploadLimit(unsigned bytesPerSecond)
{
  uploadLimit = bytesPerSecond;
  ke_log("Set upload limit to %u (%.2f MB/sec)", bytesPerSecond, bytesPerSecond / 1048576.0);
  if (!sessionCreated)
    return;
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::upload_rate_limit, int(bytesPerSecond));
  session->apply_settings(pack);
}

// Returns null if a name, folder or callback is missing. The loader keeps ownership, so the caller
// must not delete the result.
IKestrun2DownloaderProject *KedLoader::createProject(const char *name, const char *folder, IKestrun2DownloaderProjectCB *cb)
{
  if (!name || !*name || !folder || !*folder || !cb)
    return nullptr;
  KedProjectKey key(name, KePath(folder));
  auto it = projects.find(key);
  // The same name and folder yield the existing project; the callback passed this time is not
  // used.
  if (it != projects.end())
    return it->second.get();
  shared->scanProject(name);
  shared->registerFolder(KePath(folder), name);
  // The callback decides the type once, at creation.
  KedProject *project = cb->wantsPolling() ? new KedProjectPoll(this, name, folder, cb) : new KedProject(this, name, folder, cb);
  projects[key].reset(project);
  return project;
}
