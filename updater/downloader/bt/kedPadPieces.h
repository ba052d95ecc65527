// The pieces that end in pad bytes, fetched from the web seeds by our own HTTP range
// requests and handed to libtorrent whole, never through libtorrent's web-seed
// connection. libtorrent 2.0.8 delivers the block that ends such a piece from a request
// entry it has already popped off its queue (and whose memory it may have freed): the
// block arrives with a garbage length ("peer sent 0 length piece"), is never asked again
// and the download stalls, or the network thread crashes. Holding these pieces back
// from libtorrent (priority 0) and adding them with add_piece keeps every web-seed
// request free of pad bytes; the seeders still serve all other pieces.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The pieces of a torrent whose last bytes belong to a pad file.
std::vector<int> ked_pad_pieces(const lt::file_storage &files);

class KedPadPiecePlan
{
public:
  // sessionBytes: a total of the whole session the fetched bytes are added to as well.
  explicit KedPadPiecePlan(std::atomic<int64_t> *sessionBytes = nullptr) : sessionBytes(sessionBytes) {}
  ~KedPadPiecePlan() { stop(); }
  KedPadPiecePlan(const KedPadPiecePlan &) = delete;
  KedPadPiecePlan &operator=(const KedPadPiecePlan &) = delete;

  // Takes the pieces out of libtorrent's hands (priority 0) before the torrent starts.
  void hold(const lt::torrent_handle &handle, std::shared_ptr<const lt::torrent_info> info, std::vector<int> pieces);
  // libtorrent recomputes every piece priority when a file priority changes: the
  // pieces not added yet are held back again.
  void holdBack();
  // Starts fetching the held pieces libtorrent does not have yet (the others go back
  // to it); `workers` requests run at once.
  void start(int workers);
  // Some held piece is not yet verified by libtorrent: its "finished" is not the end
  // (the pieces stay at priority 0 after they are added, so that libtorrent's state
  // does not swing back to downloading for them).
  bool busy();
  // libtorrent verified the piece (its piece-finished alert).
  void onPieceVerified(int piece);
  // Ends the requests (the pieces not added stay held); joins the threads.
  void stop();
  // A web seed's answer that brought no usable data.
  struct Failure
  {
    std::string seed;   // the seed's URL as the torrent has it
    std::string answer; // "HTTP 404", a transfer error
    std::string file;   // the file asked for, without the torrent's name
  };
  // The failures since the last call.
  std::vector<Failure> takeFailures();
  // Pieces added so far, and the payload bytes fetched for them.
  int added() const { return addedCount.load(); }
  int64_t bytes() const { return fetchedBytes.load(); }

private:
  void work();
  // The next piece to fetch, waiting for a retry that is due; false when none is left
  // or the plan stops.
  bool nextPiece(int &piece);
  bool peerConnected();
  bool fetch(int piece, std::vector<char> &data);
  void release(int piece, bool fetched);

  lt::torrent_handle handle;
  std::shared_ptr<const lt::torrent_info> info;
  std::mutex mutex; // guards held, unverified, queue, retries, failedTries and failures
  std::vector<Failure> failures;
  std::multimap<std::chrono::steady_clock::time_point, int> retries; // pieces to ask for again
  std::map<int, int> failedTries;
  std::set<int> held;       // not fetched yet
  std::set<int> unverified; // handed to libtorrent, not verified yet
  std::deque<int> queue;
  std::condition_variable verified; // with mutex: a piece left `unverified`, or stop
  size_t handedOverLimit = 8;       // pieces in `unverified` before a worker waits
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<int> addedCount{0};
  std::atomic<int64_t> fetchedBytes{0};
  std::atomic<int64_t> *sessionBytes;
};
