// The downloader object: the one entry point of the game downloader. It owns the
// BitTorrent session all projects share (created on first use), the web-seed
// registry, the tracker lists, the forced peers, the shared-projects database and
// every project, and the network options the session and the downloads read.
#pragma once
#include "updater/core/kePath.h"
#include "updater/downloader/bt/ltAlertPump.h"
#include "updater/downloader/bt/ltStorage.h"
#include "updater/downloader/httpSeedRegistry.h"
#include "updater/downloader/kedProject.h"
#include "updater/downloader/kedStorage.h"
#include <atomic>
#include <libtorrent/fwd.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdint.h>
#include <string>
#include <thread>

struct KedSessionStats
{
  uint64_t downloaded = 0;
  uint64_t uploaded = 0;
  uint64_t seconds = 0;
};

class IKestrun2Downloader
{
public:
  virtual void release() = 0;
  virtual bool getSessionStats(KedSessionStats *stats) = 0;
  virtual void enableStatsd() = 0;
  virtual void addHttpSeed(const char *url, int tier) = 0;
  virtual void addHighbandSeed(const char *url) = 0;
  virtual void addForcedHttpSeed(const char *url) = 0;
  virtual void setListenPortRange(int first, int last) = 0;
  virtual void addGlobalTrackers(const char *const *urls, unsigned count) = 0;
  virtual void addLocalTrackers(const char *const *urls, unsigned count) = 0;
  virtual void addSeederTrackers(const char *const *urls, unsigned count) = 0;
  virtual void setSeedSpeeds(int minimal, int desired) = 0;
  virtual void setForeignCdnTimeout(int seconds) = 0;
  virtual void setHighbandCheckPeriod(unsigned seconds) = 0;
  virtual void setSilentMode(bool on) = 0;
  virtual void setSilentLimits(int downloadLimit, int connectionsLimit) = 0;
  virtual void addForcedPeer(const char *host, int port) = 0;
  virtual void setDht(bool on) = 0;
  virtual void setLsd(bool on) = 0;
  virtual void setPeerExchange(bool on) = 0;
  virtual void setMetadataExchange(bool on) = 0;
  virtual void setReservedFlag(bool on) = 0;
  virtual void setUtp(bool on) = 0;
  virtual void setForceIncomingEncryption(bool on) = 0;
  virtual void setForceOutgoingEncryption(bool on) = 0;
  virtual void setAllowedEncryptionLevel(int level) = 0;
  virtual void setPreferRc4(bool on) = 0;
  virtual void setDownloadLimit(unsigned bytesPerSecond) = 0;
  virtual void setUploadLimit(unsigned bytesPerSecond) = 0;
  virtual IKestrun2DownloaderProject *createProject(const char *name, const char *folder, IKestrun2DownloaderProjectCB *cb) = 0;

protected:
  virtual ~IKestrun2Downloader() = default;
};

struct KedProjectKey
{
  std::string name;
  KePath folder;
  KedProjectKey(const std::string &name, const KePath &folder) : name(name), folder(folder) {}
  bool operator<(const KedProjectKey &other) const
  {
    if (name != other.name)
      return name < other.name;
    return folder < other.folder;
  }
};

// Options only tests and the demo set: where the session listens and whether it may
// ask routers for port mappings. The launcher never changes them.
struct KedSessionTestOptions
{
  bool loopbackOnly = false;
  // Seconds before a failed web seed is asked again; 0 keeps libtorrent's setting.
  int urlseedWaitRetry = 0;
};

class KedLoader final : public IKestrun2Downloader
{
public:
  KedLoader();
  // The shared-projects database under another home folder than the user's (tests and
  // the demo, whose installations must not meet other runs' ones).
  explicit KedLoader(const KePath &sharedDbHome);
  ~KedLoader() override;

  void release() override { delete this; }
  bool getSessionStats(KedSessionStats *stats) override;
  void enableStatsd() override;
  void addHttpSeed(const char *url, int tier) override;
  void addHighbandSeed(const char *url) override;
  void addForcedHttpSeed(const char *url) override;
  void setListenPortRange(int first, int last) override;
  void addGlobalTrackers(const char *const *urls, unsigned count) override;
  void addLocalTrackers(const char *const *urls, unsigned count) override;
  void addSeederTrackers(const char *const *urls, unsigned count) override;
  void setSeedSpeeds(int minimal, int desired) override;
  void setForeignCdnTimeout(int seconds) override { foreignCdnTimeout = seconds; }
  void setHighbandCheckPeriod(unsigned seconds) override { highbandCheckPeriod = seconds ? int(seconds) : 60; }
  void setSilentMode(bool on) override;
  void setSilentLimits(int downloadLimit, int connectionsLimit) override;
  void addForcedPeer(const char *host, int port) override;
  void setDht(bool on) override;
  void setLsd(bool on) override;
  void setPeerExchange(bool on) override { peerExchange = on; }
  void setMetadataExchange(bool on) override { metadataExchange = on; }
  void setReservedFlag(bool on) override { reservedFlag = on; }
  void setUtp(bool on) override;
  void setForceIncomingEncryption(bool on) override;
  void setForceOutgoingEncryption(bool on) override;
  void setAllowedEncryptionLevel(int level) override;
  void setPreferRc4(bool on) override;
  void setDownloadLimit(unsigned bytesPerSecond) override;
  void setUploadLimit(unsigned bytesPerSecond) override;
  IKestrun2DownloaderProject *createProject(const char *name, const char *folder, IKestrun2DownloaderProjectCB *cb) override;

  // The shared session, created once even when several action threads ask at once.
  lt::session *getSession();
  // Starts making the session on a thread of its own, for a download that will ask for
  // it once its manifest and files are read: the two no longer wait for each other.
  void createSessionAhead();
  bool hasSession() const { return sessionCreated.load(); }
  // The session's connection limit, known without waiting for the session: what it was
  // last given, or before it is made what it will be made with.
  int connectionsLimit() const;
  void setTestOptions(const KedSessionTestOptions &o) { testOptions = o; }
  // Seconds a download may go without progress before it counts as stalled (tests
  // lower it).
  void setStallTimeout(int seconds) { stallTimeout = seconds > 0 ? seconds : 1; }
  // A copy of the forced peers ("address:port"): the main thread adds to them while
  // running downloads read them.
  std::set<std::string> forcedPeers();
  LtStorageRegistry &storageRegistry() { return registry; }
  // The session's one alert reader; running from the session's creation to its end.
  LtAlertPump &alertPump() { return pump; }
  HttpSeedRegistry &seeds() { return seedRegistry; }
  KedStorage &sharedProjects() { return *shared; }
  std::set<std::string> trackers(int kind); // 0 global, 1 local, 2 seeder

  // Options read by the action threads.
  std::atomic<uint16_t> firstPort{27032}, lastPort{27042};
  std::atomic<bool> dht{true}, lsd{true}, peerExchange{true}, reservedFlag{false}, metadataExchange{true}, utp{true};
  std::atomic<bool> forceIncomingEncryption{false}, forceOutgoingEncryption{false}, preferRc4{false};
  std::atomic<int> allowedEncryptionLevel{3};
  std::atomic<int> minimalSeedSpeed{0}, desiredSeedSpeed{0}, foreignCdnTimeout{300}, highbandCheckPeriod{60};
  std::atomic<unsigned> downloadLimit{0}, uploadLimit{0};
  std::atomic<bool> statsdEnabled{false}, silentMode{false};
  std::atomic<int> stallTimeout{60};
  // Payload our own requests fetched beside libtorrent's (the pad pieces): part of the
  // session's totals.
  std::atomic<int64_t> ownFetchedBytes{0};
  std::atomic<int> silentDownloadLimit{0}, silentConnectionsLimit{50};
  // The download limit as one budget for libtorrent's peers and every web-seed fetcher
  // of the session (made by the first download that starts one).
  std::shared_ptr<class KedRateBudget> webSeedBudget;
  std::once_flag webSeedBudgetMade;

private:
  void createSession();
  void applySilentLimits(lt::settings_pack &pack);
  // The connection limit the options ask for, and the one applySilentLimits last gave.
  int connectionsChoice() const;
  std::atomic<int> appliedConnections{0};
  void applyEncryption();

  std::map<KedProjectKey, std::unique_ptr<KedProject>> projects;
  std::unique_ptr<lt::session> session;
  std::once_flag sessionOnce;
  std::atomic<bool> sessionCreated{false};
  std::mutex aheadLock; // guards sessionAhead
  std::thread sessionAhead;
  std::mutex listsLock; // guards peers and the tracker sets
  std::set<std::string> peers;
  std::set<std::string> globalTrackers, localTrackers, seederTrackers;
  std::atomic<uint32_t> startTime{0};
  HttpSeedRegistry seedRegistry;
  std::unique_ptr<KedStorage> shared;
  LtStorageRegistry registry;
  KedSessionTestOptions testOptions;
  LtAlertPump pump;
};

IKestrun2Downloader *createKedLoader();
