// The web seeds of a torrent, asked by our own HTTP range requests: libtorrent is given
// no URL seed at all, and the pieces fetched here are handed to it whole (add_piece),
// beside what its BitTorrent peers bring. libtorrent 2.0.8's own web-seed connection
// reads freed memory when a server claims a body far longer than the range it was
// asked (a Content-Length lie), never takes a 200 answer to a range request, keeps
// asking for bodies that come short, delivers the block that ends a piece of pad bytes
// from a request entry it has already dropped, and keeps about one request in flight
// per seed. Here a few requests run at once for each seed, no body beyond the range
// asked is ever held, and a seed whose bytes failed the hash check loses only the file
// it damaged.
#pragma once
#include "updater/downloader/bt/kedTorrentPlugins.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The session's download limit as one budget for every source: libtorrent keeps its
// peers under the limit, and the fetchers of the session share what the peers leave of
// it (a small part stays theirs, so that a request in flight is not starved into a
// stall while the peers take it all).
class KedRateBudget
{
public:
  // `limit`: bytes a second, 0 for none; `peerRate`: libtorrent's payload download rate.
  KedRateBudget(std::function<int64_t()> limit, std::function<int64_t()> peerRate)
      : limit(std::move(limit)), peerRate(std::move(peerRate))
  {
  }
  bool limited() const { return limit && limit() > 0; }
  // Takes `n` bytes just fetched; waits until the bytes taken before have had their
  // time under the budget, or until `stopping`.
  void take(int64_t n, const std::atomic<bool> &stopping);

private:
  using Clock = std::chrono::steady_clock;
  // What the fetchers may take now, in bytes a second (under `lock`).
  double rate(int64_t limitNow, Clock::time_point now);

  std::function<int64_t()> limit, peerRate;
  std::mutex lock;
  Clock::time_point free{}; // when the bytes taken so far have had their time
  Clock::time_point peersRead{};
  int64_t peers = 0;
};

class KedWebSeedFetcher
{
public:
  struct Options
  {
    std::atomic<int64_t> *sessionBytes = nullptr; // a session total the fetched bytes are added to as well
    std::shared_ptr<KedRateBudget> budget;        // the session's download limit, none: no limit
    int retrySeconds = 128;                       // a seed that failed for a file is asked again after this
    int requestsPerSeed = 4;                      // requests in flight to one seed at most
    int maxRequests = 16;                         // and in all
  };
  // The seeds are those `link` holds attached; the fetcher reports its bytes to it.
  KedWebSeedFetcher(const lt::torrent_handle &handle, std::shared_ptr<const lt::torrent_info> info,
                    std::shared_ptr<KedTorrentPluginLink> link, Options options);
  ~KedWebSeedFetcher() { stop(); }
  KedWebSeedFetcher(const KedWebSeedFetcher &) = delete;
  KedWebSeedFetcher &operator=(const KedWebSeedFetcher &) = delete;

  // Starts the requests (once): the pieces libtorrent wants, has not and is not
  // downloading from a peer are fetched, the most wanted first.
  void start();
  // Ends every running request and joins them; the pieces not fetched stay libtorrent's.
  void stop();
  // libtorrent verified the pieces, or found one damaged (its hash-failed alert).
  void onPiecesVerified(const std::vector<int> &pieces);
  void onPieceFailed(int piece);
  // The seeds that failed wait no longer: a stalled download asks every one again.
  void retryNow();
  // The pieces on their way are kept from the peers at priority 0: libtorrent recomputes
  // every piece priority when a file priority changes, and this sets them again.
  void holdBack();
  // Some piece is on its way or not verified yet: libtorrent's "finished", which counts
  // only the pieces it wants, is not the end.
  bool busy();
  // The bytes of the pieces held at priority 0 now, which libtorrent does not count as
  // wanted.
  int64_t heldBytes();

  // A web seed's answer that brought no usable data.
  struct Failure
  {
    std::string seed;   // the seed's URL as the torrent has it
    std::string answer; // "HTTP 404", a transfer error, KedStallWatch::BAD_DATA
    std::string file;   // the file asked for, without the torrent's name
  };
  // The failures since the last call.
  std::vector<Failure> takeFailures();
  // Payload bytes fetched so far, and the requests running now.
  int64_t bytes() const { return fetchedBytes.load(); }
  int requests() const { return running.load(); }

  // For tests: runs on a worker once a failed fetch gave its pieces back to libtorrent.
  static std::function<void(const lt::torrent_handle &, const std::vector<int> &)> afterGiveBack;

private:
  struct Span
  {
    int file;
    int64_t offset, size, position; // in the file; in the piece
  };
  // A seed that failed for a file waits until then before it is asked for it again.
  using SeedFile = std::pair<std::string, int>;
  using Clock = std::chrono::steady_clock;

  void work();
  // The next pieces to fetch, consecutive pieces of one file; false once stopped.
  bool nextPieces(std::vector<int> &pieces);
  void refresh();
  bool seedAvailable(const std::string &seed, int file, Clock::time_point now) const;
  std::vector<Span> spans(int piece) const;
  // Fetches the pieces, each into its own buffer of `data`; `sources` gets who sent
  // which file of each.
  bool fetch(const std::vector<int> &pieces, std::vector<std::vector<char>> &data, std::vector<std::vector<SeedFile>> &sources);
  // One range request into the batch's pieces, `span.position` counted from the first;
  // "" when the range came whole, else the failed answer.
  std::string request(const std::string &seed, const Span &span, std::vector<std::vector<char>> &data, int &retryAfter);
  void failed(const std::string &seed, int file, const std::string &answer, int delaySeconds);
  // Holds the pieces at priority 0, or gives them their files' priority back.
  void setPriorities(const std::vector<int> &pieces, bool hold);
  // Gives the pieces their priority back, then ends their claim.
  void giveBack(const std::vector<int> &pieces);
  // Gives back the pieces of a held batch a peer began before the hold took effect.
  void leaveToPeers(std::vector<int> &pieces);
  lt::download_priority_t filePriority(int piece);

  lt::torrent_handle handle;
  std::shared_ptr<const lt::torrent_info> info;
  std::shared_ptr<KedTorrentPluginLink> link;
  Options options;

  std::mutex priorityLock; // taken before `mutex`: one order of held-set and priority changes
  // Held by the one worker that waits for an answer of libtorrent's thread (taken with
  // no other lock held). That thread wakes every caller waiting on it each time it
  // answers one: with the workers queued here, each answer wakes one.
  std::mutex answerLock;
  std::mutex mutex;        // guards everything below up to `threads`
  std::condition_variable wake;
  std::vector<int> candidates; // the pieces to fetch, in order, as the last refresh saw them
  size_t cursor = 0;
  bool fromTheEnd = false; // the candidates run from the last piece down (peers take the first)
  // The peers counted up to the last refresh when none was there at it, else -1.
  int64_t madeWithoutPeers = -1;
  Clock::time_point refreshed;
  bool refreshing = false;
  bool paused = false;
  std::vector<lt::download_priority_t> filePriorities; // as the last refresh read them
  std::set<int> held;                                  // at priority 0 while on their way
  std::set<int> claimed;                               // fetching, or handed over and not verified
  // Verified pieces whose claim lasts until a refresh sees them had: the candidates of
  // the refresh before may still name them.
  std::set<int> settled;
  std::map<int, std::pair<Clock::time_point, std::vector<SeedFile>>> handedOver; // when, and who sent which file
  std::map<SeedFile, Clock::time_point> waitUntil;
  std::map<std::string, int> perSeed; // requests running per seed
  std::vector<Failure> failures;
  int batchPieces = 1, workerCount = 1;
  int64_t handedOverLimit = 0; // pieces handed over and not verified before a worker waits

  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};
  std::atomic<int64_t> fetchedBytes{0};
};
