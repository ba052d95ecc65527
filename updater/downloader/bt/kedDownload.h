// The Download action: brings a project's selected files to its manifest from peers
// and web seeds through the shared BitTorrent session and the in-place storage,
// recovers from stops and crashes through resume data and its own piece check,
// finishes files and packs as they arrive and keeps seeding until stopped.
#pragma once
#include "updater/core/keSync.h"
#include "updater/core/keTimer.h"
#include "updater/downloader/bt/kedTorrentPlugins.h"
#include "updater/downloader/bt/kedWebSeedFetcher.h"
#include "updater/downloader/bt/ltAlertPump.h"
#include "updater/downloader/bt/ltStorage.h"
#include "updater/downloader/kedPeers.h"
#include "updater/downloader/kedProject.h"
#include "updater/downloader/kedStallWatch.h"
#include <future>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class KedStrings;
class KedFileLookup;

// A manifest's bytes as libtorrent's torrent, with limits raised to what the bytes can
// hold; throws what libtorrent throws for bytes it cannot read.
std::shared_ptr<lt::torrent_info> ked_manifest_torrent(const std::vector<uint8_t> &bytes);

// The torrent's files as they are placed: under the game folder's own name instead of
// the manifest's top-level name (a file without one takes the folder's name itself).
// Like `orig`, the result may read its file names from the torrent that holds `orig`:
// it must not outlive that torrent.
lt::file_storage ked_game_files(const lt::file_storage &orig, const std::string &folderName);

// A manifest read and parsed as a torrent on a thread of its own, started when a new
// manifest is saved: the manifest's other readers and the launcher's answer to it run
// meanwhile, and the download that follows takes the torrent instead of parsing again.
class KedTorrentAhead
{
public:
  explicit KedTorrentAhead(const KePath &manifest);
  // The torrent when it was parsed from exactly `bytes`, once the parse is done; null
  // when the file held other bytes or did not parse (the caller parses them itself).
  std::shared_ptr<lt::torrent_info> take(const std::vector<uint8_t> &bytes);

private:
  struct Parsed
  {
    std::vector<uint8_t> bytes;
    std::shared_ptr<lt::torrent_info> torrent;
  };
  std::future<Parsed> parsed;
};

class KedProject::Download : public KedProject::Action
{
public:
  // The web-seed steering plugin every torrent of a download carries.
  using PeerBalancer = KedPeerBalancerLt;

  explicit Download(KedProject *project, const char *name = "Files download");
  ~Download() override;

  KedRtti *asKind(int kind) override { return kind == KED_KIND_DOWNLOAD ? this : nullptr; }
  bool init() override;
  void run() override;
  void addForcedPeers(const std::set<std::string> &peers) override;
  void pause() override { pauseRequest.set(); }
  void resume() override;
  bool isPaused() override;
  void setPackPriority(const char *pack, unsigned priority) override;
  bool handleZipEntry(zip_file *entry, const KePath &dest, const struct zip_stat &st, int unpackType) override;
  void stop() override;
  // The resume data for the start: the stored ".resume" file when it fits the current
  // selection. The update family provides its own.
  virtual bool loadResumeData(std::vector<char> &out);
  // The torrent state reported as "previous" by the injected first state change.
  virtual int getResumeKind() { return 1; }

  // Status for the launcher's thread; the record is the last refreshed one.
  bool getNetStatus(KedNetStatus *out);
  // A new snapshot of the torrent's connections, released by the caller; null while
  // there is no torrent.
  KedPeersInfo *makePeersInfo();

  // Resume data and file checks.
  bool checkWithoutResume(std::vector<char> &out);
  bool checkFiles(const KedBitmap &toCheck, KedBitmap &complete, KedBitmap &pieces, KedBitmap &partly);
  bool buildResumeData(std::vector<char> &out, const KedBitmap &selection, const KedBitmap &pieces);
  // Every selected file present, nothing hashed: the start of a forced seeding.
  bool buildSeedResumeData(std::vector<char> &out, const KedBitmap &selection);
  // Only the updated files are hashed; the other selected files count as present.
  bool buildUpdatedResumeData(const KedBitmap &updated, std::vector<char> &out);
  KedStrings *listFilesToUpdate(int64_t &total, int64_t &download);
  void reportFilesToDownload();
  // The file where it is: in the game folder, else in the cache folder. `lookup`, when
  // given, answers whether it is in the game folder; `inGame`, when given, is set to
  // that answer.
  KePath resolvePath(const KedKepContent::File &file, bool &inCache, KedFileLookup *lookup = nullptr, bool *inGame = nullptr);

  // File and pack completion.
  void onFileComplete(int torrentIndex, bool foundByCheck);
  void markFileDone(size_t index);
  void flushCache();
  bool finishPack(const std::string &pack);
  bool completeTorrent();
  void torrentComplete();
  void cleanupObsolete();
  void removeObsoleteIn(const KePath &folder, const std::set<KePath> &keep, std::set<KePath> *visited);
  void removeResumeFile(bool log);

  // Alerts, waits and the torrent's life.
  void pollAlerts();
  void handleAlert(const LtAlertRecord &record);
  void onStateChanged(int state, int previous);
  void forceCompletion();
  void pauseTorrent(bool wait);
  bool waitForEvent(KeEvent &event, int limitMs);
  void saveResumeData(bool wait);
  void removeTorrent();
  void requestFlush();
  void connectForcedPeers(const std::set<std::string> &peers);
  bool checkWritableFolders();

  // Preparation of the game folder before the torrent is added, and pack requests
  // (kedPrepare.cpp).
  struct PackRequestPaths
  {
    KePath full;    // "<pack>.rq2": the whole pack is requested
    KePath partial; // "<pack>.rqp": part of it is
  };
  // Ordered by byte comparison of the pack tag; lives for one request pass.
  using PackRequestTable = std::vector<std::pair<std::string, PackRequestPaths>>;
  void prepareFiles();
  void makeAllWritable();
  static void makeWritable(const KePath &path);
  bool requestAdditionalDownloads(KedBitmap *bitmap);
  bool findRequestedFiles(KedBitmap &bitmap);
  int findManifestFile(const KePath &path);
  bool copyFromInstallation(size_t index, const KePath &destination, bool &copied);
  static PackRequestPaths &packRequestPaths(PackRequestTable &table, const std::string &tag);

  // Web seeds and stalls (kedDownloadSeeds.cpp): once a second, the stall watch fed
  // with the fetcher's failed answers; every seed the torrent took is released when it
  // leaves.
  void watchSeeds(const lt::torrent_status &status);
  void giveUntriedSeedsTheirTurn(const std::set<std::string> &attached);
  void releaseSeeds();
  KedStallWatch &stall();
  // The web-seed fetcher of the torrent just added (none in seed mode).
  void startFetcher();
  // Some piece of a wanted file has not passed its check (at the end libtorrent reports).
  bool missingWantedPieces();
  void stopFetcher();
  // The first selected file not complete yet: where a sequential download stands.
  std::string firstMissingFile();

  bool startTorrent();
  // A failed start that no check reported: its reason becomes the project's error.
  void reportStartFailure();
  void reportError(unsigned code);
  KePath downloadFolder();
  int toTorrentIndex(size_t manifestIndex) const;
  int toManifestIndex(int torrentIndex) const;

  // For tests: how many pieces the last own check hashed.
  uint64_t piecesHashed() const { return hashedPieces; }
  // For tests: the queue the session's alert pump fills for this download.
  std::shared_ptr<LtAlertQueue> alerts() const { return alertQueue; }

protected:
  bool seedMode = false;

private:
  void applySelection();
  void addTrackers(int list);
  void storeResumeData(const LtAlertRecord &record);
  void onFileError(const LtAlertRecord &record);
  // The game file libtorrent's name of a failed file stands for.
  KePath failedFilePath(const std::string &reported);
  void refreshNetStatus(const lt::torrent_handle &h, const lt::torrent_status &status);
  float downloadProgress(const lt::torrent_status &status);
  // Hands the last refreshed status to the project.
  void reportNetStatus();
  void markPiecesOfFile(KedBitmap &pieces, size_t manifestIndex);
  void drainCompletedFiles();
  bool isPackComplete(const std::string &pack);
  void writeVersionFile(const std::string &pack);

  std::shared_ptr<lt::torrent_info> torrentInfo;
  bool finishedHandled = false;
  bool downloadingSeen = false;
  lt::file_storage mappedFiles;
  std::vector<int> manifestOfTorrent; // -1 for pad files
  std::vector<int> torrentOfManifest;
  // Written on the action thread; the launcher's thread copies it under handleLock.
  lt::torrent_handle torrent;
  // Where the torrent's statistics plugin announces itself (null stats until it exists).
  std::shared_ptr<KedTorrentPluginLink> plugins;
  // Our own requests to the torrent's web seeds, beside libtorrent's peers.
  std::unique_ptr<KedWebSeedFetcher> fetcher;
  bool finishDeferred = false; // libtorrent finished while the fetcher was busy
  std::mutex handleLock;
  lt::torrent_handle handle();
  void setHandle(const lt::torrent_handle &h);
  std::mutex statusLock; // guards netStatus
  KedNetStatus netStatus;
  KeEvent resumeSaved, torrentRemoved, pausedEvent, pauseRequest;
  KeTimer tick;
  bool downloadComplete = false;
  KeEvent resumedEvent;
  bool awaitFirstState = false;
  bool restartRequested = false;
  KedNoCaseSet finishedPacks, markedPacks, lateMarkedPacks;
  std::map<std::string, std::vector<size_t>, KedNoCaseLess> packFiles;
  // How many of a pack's files, from its first on, were final when last looked at (and
  // in which build of the storage's maps): files end in about the manifest's order, so
  // each look goes on from there instead of walking every finished file again.
  struct FinalPrefix
  {
    uint64_t build = 0;
    size_t files = 0;
  };
  std::map<std::string, FinalPrefix, KedNoCaseLess> packFinal;
  int zipErrorCode = KE2_ERROR_UNPACKING_ARCHIVE;
  std::set<KePath> *keepPaths = nullptr;
  std::atomic<int64_t> bytesToDownload{0};
  std::atomic<float> progressShown{0}; // the highest download progress reported
  int64_t fetchedEarlier = 0;          // fetched by the fetchers of earlier starts
  bool globalTrackersAdded = false;
  std::unique_ptr<KedStallWatch> stallWatch;
  bool errorReported = false;
  std::string startFailure;

  // Shared with the disk I/O, which may still close its files after the action ended.
  std::shared_ptr<LtStorageFiles> storageOwner;
  LtStorageFiles &storageFiles;
  std::shared_ptr<LtAlertQueue> alertQueue;
  lt::sha1_hash infoHash;
  bool queueAttached = false;
  uint64_t hashedPieces = 0;
};
