#include "updater/downloader/bt/kedWebSeedFetcher.h"
#include "prog/engine/coreUtil/byteCodec.h"
#include "updater/core/keLog.h"
#include "updater/downloader/kedStallWatch.h"
#include <algorithm>
#include <ctype.h>
#include <curl/curl.h>
#include <libtorrent/torrent_status.hpp>
#include <string.h>

namespace
{
// Per-request limits: a web seed that stops answering gives the piece back to the
// other sources instead of holding a worker.
const long kConnectTimeoutS = 10;
const long kLowSpeedBytes = 1;
const long kLowSpeedTimeS = 20;
const long kLimitedLowSpeedTimeS = 300;
const long kMaxRedirects = 5;
const auto kPaceSlice = std::chrono::milliseconds(50);
// Under a download limit: libtorrent's peer rate is read again after this long, and the
// fetchers keep at least this fraction of the limit.
const auto kPeerRateAge = std::chrono::milliseconds(250);
const int64_t kFetcherShareFloor = 20;
// How often the pieces to fetch are read from libtorrent again, and how soon once the
// last list is used up.
const auto kRefreshPeriod = std::chrono::milliseconds(1000);
const auto kRefreshWhenEmpty = std::chrono::milliseconds(50);
const auto kIdleWait = std::chrono::milliseconds(100);
// A piece handed over that libtorrent neither verified nor failed in this time (it had
// the piece already from a peer) no longer holds room.
const auto kHandedOverTimeout = std::chrono::seconds(30);
// What may be handed to libtorrent and not verified yet, and what the running requests
// may hold, in bytes (at least two pieces a request either way). A piece is verified a
// few milliseconds after its hand-over (written, hashed, its alert brought here): with
// 4 MiB handed over a 1 GiB install from a loopback web seed waited on that, taking
// 0.64 s where it took 0.50 s with 8 MiB. The memory stays bounded by the disk queue's
// limit, whatever this allows.
const int64_t kHandedOverBytes = 8 << 20;
const int64_t kInFlightBytes = 16 << 20;
// Consecutive pieces of one file are asked in one request up to this many bytes, and
// no more of them than an even share of what is left among the requests (so that a
// slow seed does not take the whole download while a faster one waits).
const int64_t kBatchBytes = 256 << 10;
// A Retry-After beyond this is taken as this.
const int kMaxRetryAfterS = 600;
// A server without range support answers 200 with the whole file: taken only from
// files this small, and only the range asked is kept of it.
const int64_t kWholeFileLimit = 8 << 20;
const int kDownloading = 3; // libtorrent's torrent state

// As libtorrent escapes a file path for a web seed: every byte outside the unreserved
// set and "/" as %XX.
std::string escape_path(const std::string &path)
{
  const char *const hex = bytecodec::HEX_UPPER;
  std::string out;
  for (unsigned char c : path)
  {
    if (isalnum(c) || strchr("-._~/", c))
      out += char(c);
    else
    {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The pieces of one batch, each in a buffer of its own that libtorrent can take over:
// a range's bytes land in them at their place in the batch.
struct PieceBuffers
{
  std::vector<std::vector<char>> *pieces = nullptr;
  int64_t length = 1; // the torrent's piece length

  void copy(int64_t position, const char *data, int64_t n) const
  {
    while (n > 0 && size_t(position / length) < pieces->size())
    {
      std::vector<char> &piece = (*pieces)[size_t(position / length)];
      const int64_t at = position % length;
      const int64_t take = std::min(n, int64_t(piece.size()) - at);
      if (take <= 0)
        return; // past the batch's end: the range never asks for it
      memcpy(piece.data() + at, data, size_t(take));
      data += take;
      position += take;
      n -= take;
    }
  }
};

// The body of one range request, written straight into the pieces and never more than
// the range: a 206 must bring exactly the range, a 200 from a small file is read up to
// the end of the range and then ended, an error's body is dropped. A longer body, or
// one claimed longer, ends the transfer (libcurl's write error) and is a failed answer.
struct RangeBody
{
  CURL *curl = nullptr;
  PieceBuffers to;
  int64_t position = 0; // where the range starts in the batch
  int64_t want = 0, offset = 0, fileSize = 0;
  long status = 0;
  bool decided = false, complete = false;
  int64_t skip = 0, got = 0, received = 0;
  std::string refusal;
  std::function<void(int64_t)> count;

  void decide()
  {
    decided = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status == 206 && length >= 0 && length != want)
      refusal = "a body of " + std::to_string(length) + " bytes for a range of " + std::to_string(want);
    else if (status == 200 && fileSize > kWholeFileLimit)
      refusal = "no range support";
    else if (status == 200 && length >= 0 && length != fileSize)
      refusal = "a page of " + std::to_string(length) + " bytes instead of the file";
    else if (status == 200)
      skip = offset;
  }
};

size_t take_body(char *data, size_t size, size_t count, void *to)
{
  auto *body = static_cast<RangeBody *>(to);
  const size_t n = size * count;
  if (!body->decided)
    body->decide();
  if (!body->refusal.empty())
    return 0;
  if (body->status != 200 && body->status != 206)
    return n;
  body->received += int64_t(n);
  body->count(int64_t(n));
  int64_t left = int64_t(n);
  const int64_t skipped = std::min(body->skip, left);
  body->skip -= skipped;
  data += skipped;
  left -= skipped;
  if (body->got + left > body->want)
  {
    if (body->status == 206)
    {
      body->refusal = "a body longer than the range asked";
      return 0;
    }
    left = body->want - body->got;
  }
  body->to.copy(body->position + body->got, data, left);
  body->got += left;
  if (body->status == 200 && body->got == body->want)
  {
    // the rest of the whole file is not needed
    body->complete = true;
    return 0;
  }
  return n;
}

struct CurlHolder
{
  CURL *curl = curl_easy_init();
  ~CurlHolder()
  {
    if (curl)
      curl_easy_cleanup(curl);
  }
  CurlHolder() = default;
  CurlHolder(const CurlHolder &) = delete;
  CurlHolder &operator=(const CurlHolder &) = delete;
};

thread_local CurlHolder *workerCurl = nullptr;

// Ends a running request as soon as the fetcher stops.
int abort_when_stopping(void *stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
  return static_cast<std::atomic<bool> *>(stopping)->load() ? 1 : 0;
}
} // namespace

std::function<void(const lt::torrent_handle &, const std::vector<int> &)> KedWebSeedFetcher::afterGiveBack;

KedWebSeedFetcher::KedWebSeedFetcher(const lt::torrent_handle &handle, std::shared_ptr<const lt::torrent_info> info,
                                     std::shared_ptr<KedTorrentPluginLink> link, Options options)
    : handle(handle), info(std::move(info)), link(std::move(link)), options(std::move(options))
{
}

void KedWebSeedFetcher::start()
{
  std::lock_guard<std::mutex> lock(mutex);
  if (!handle.is_valid() || !threads.empty() || stopping)
    return;
  // libcurl's global set-up once, before any worker makes a handle.
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const int64_t piece = std::max(info->piece_length(), 1);
  batchPieces = int(std::max<int64_t>(1, kBatchBytes / piece));
  const int workers = int(std::clamp<int64_t>(kInFlightBytes / (piece * batchPieces), 2, std::max(options.maxRequests, 1)));
  workerCount = workers;
  handedOverLimit = std::max<int64_t>(2 * batchPieces, kHandedOverBytes / piece);
  for (int i = 0; i < workers; ++i)
    threads.emplace_back([this] { work(); });
}

void KedWebSeedFetcher::stop()
{
  std::vector<std::thread> joining;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    wake.notify_all();
    joining.swap(threads);
  }
  for (std::thread &t : joining)
    if (t.joinable())
      t.join();
}

void KedWebSeedFetcher::onPiecesVerified(const std::vector<int> &pieces)
{
  std::lock_guard<std::mutex> lock(mutex);
  // Only a full hand-over holds the workers back here: waking every one of them for each
  // verified piece kept the alerts' thread, which brings the verifications, in the kernel.
  // The pieces come a poll's worth at a time: once that frees room every waiting worker
  // may take a batch.
  const bool wasFull = int64_t(handedOver.size()) >= handedOverLimit;
  for (int piece : pieces)
    if (handedOver.erase(piece))
      settled.insert(piece);
  if (wasFull && int64_t(handedOver.size()) < handedOverLimit)
    wake.notify_all();
}

void KedWebSeedFetcher::onPieceFailed(int piece)
{
  std::lock_guard<std::mutex> lock(mutex);
  auto it = handedOver.find(piece);
  if (it == handedOver.end())
    return;
  const lt::file_storage &files = info->orig_files();
  const auto until = Clock::now() + std::chrono::seconds(options.retrySeconds);
  // Only the files of the piece are lost to the seeds that sent them: the others are
  // still asked of them.
  for (const SeedFile &source : it->second.second)
  {
    waitUntil[source] = std::max(waitUntil[source], until);
    const std::string path = files.file_path(lt::file_index_t(source.second), "");
    failures.push_back({source.first, KedStallWatch::BAD_DATA, path.substr(path.find('/') + 1)});
    ke_log("Web seed %s sent piece %d damaged: not asked for %s for %d seconds", source.first.c_str(), piece, path.c_str(),
           options.retrySeconds);
  }
  handedOver.erase(it);
  claimed.erase(piece);
  wake.notify_all();
}

void KedWebSeedFetcher::retryNow()
{
  std::lock_guard<std::mutex> lock(mutex);
  waitUntil.clear();
  refreshed = Clock::time_point();
  wake.notify_all();
}

std::vector<KedWebSeedFetcher::Failure> KedWebSeedFetcher::takeFailures()
{
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<Failure> out;
  out.swap(failures);
  return out;
}

std::vector<KedWebSeedFetcher::Span> KedWebSeedFetcher::spans(int piece) const
{
  const lt::file_storage &files = info->orig_files();
  std::vector<Span> out;
  int64_t position = 0;
  const lt::piece_index_t p(piece);
  for (const lt::file_slice &s : files.map_block(p, 0, files.piece_size(p)))
  {
    if (!files.pad_file_at(s.file_index))
      out.push_back({static_cast<int>(s.file_index), s.offset, s.size, position});
    position += s.size;
  }
  return out;
}

bool KedWebSeedFetcher::seedAvailable(const std::string &seed, int file, Clock::time_point now) const
{
  auto it = waitUntil.find({seed, file});
  return it == waitUntil.end() || it->second <= now;
}

// The pieces libtorrent wants and has not, without those its peers are bringing, in
// the order it would ask for them: the highest priority first, then by index (the
// download is sequential).
void KedWebSeedFetcher::refresh()
{
  lt::torrent_status status;
  std::vector<lt::download_priority_t> priorities, files;
  std::vector<lt::partial_piece_info> queue;
  // read before libtorrent is asked: a peer counted after shows in the count
  const int64_t made = link->peersMade.load(), live = link->peersLive.load();
  try
  {
    // The queue before the pieces had: a piece that passes its check between the two
    // reads is then seen in one of them, never in neither (it would be asked again).
    std::lock_guard<std::mutex> answers(answerLock);
    handle.get_download_queue(queue);
    status = handle.status(lt::torrent_handle::query_pieces);
    priorities = handle.get_piece_priorities();
    files = handle.get_file_priorities();
  }
  catch (const std::exception &e)
  {
    // the torrent left the session before the fetcher was stopped: nothing to fetch
    ke_log("Web-seed fetcher: %s", e.what());
    status = lt::torrent_status();
    priorities.clear();
  }
  std::set<int> atPeers;
  for (const lt::partial_piece_info &p : queue)
    atPeers.insert(static_cast<int>(p.piece_index));
  auto has = [&](int piece) { return piece < status.pieces.size() && status.pieces.get_bit(lt::piece_index_t(piece)); };
  std::vector<int> order;
  const bool active = int(status.state) == kDownloading && !(status.flags & lt::torrent_flags::paused);
  // libtorrent's picker gives its peers the first pieces it wants (the download is
  // sequential): beside peers the fetcher takes the last ones, so that the two meet
  // once instead of asking for the same pieces all along.
  const bool peers = status.num_peers > 0;
  if (active)
    for (int level = int(static_cast<uint8_t>(lt::top_priority)); level > 0; --level)
    {
      const size_t start = order.size();
      for (size_t i = 0; i < priorities.size(); ++i)
        if (int(static_cast<uint8_t>(priorities[i])) == level && !has(int(i)) && !atPeers.count(int(i)))
          order.push_back(int(i));
      if (peers)
        std::reverse(order.begin() + std::ptrdiff_t(start), order.end());
    }
  std::lock_guard<std::mutex> lock(mutex);
  candidates.swap(order);
  fromTheEnd = peers;
  madeWithoutPeers = live == 0 && !peers ? made : -1;
  if (!files.empty())
    filePriorities.swap(files);
  cursor = 0;
  paused = !active;
  refreshed = Clock::now();
  for (auto it = settled.begin(); it != settled.end();)
    if (has(*it))
    {
      claimed.erase(*it);
      it = settled.erase(it);
    }
    else
      ++it;
  for (auto it = handedOver.begin(); it != handedOver.end();)
  {
    if (has(it->first) || refreshed - it->second.first > kHandedOverTimeout)
    {
      claimed.erase(it->first);
      it = handedOver.erase(it);
    }
    else
      ++it;
  }
}

bool KedWebSeedFetcher::nextPieces(std::vector<int> &pieces)
{
  pieces.clear();
  std::unique_lock<std::mutex> lock(mutex);
  for (;;)
  {
    if (stopping)
      return false;
    const Clock::time_point now = Clock::now();
    // A full hand-over is read again soon: libtorrent verifies pieces before the
    // download's thread brings their alerts here.
    const bool full = int64_t(handedOver.size()) >= handedOverLimit;
    if (!refreshing &&
        (now - refreshed >= kRefreshPeriod || ((full || cursor >= candidates.size()) && now - refreshed >= kRefreshWhenEmpty)))
    {
      refreshing = true;
      lock.unlock();
      refresh();
      lock.lock();
      refreshing = false;
      wake.notify_all(); // the workers that found nothing to take look again
      continue;
    }
    const std::set<std::string> seeds = link->attached();
    // Pieces handed over wait in libtorrent's queue until they are written and
    // verified: a few at a time keep the fetch ahead of the disk without piling up.
    while (!paused && !seeds.empty() && int64_t(handedOver.size()) < handedOverLimit && cursor < candidates.size())
    {
      const int p = candidates[cursor];
      if (claimed.count(p))
      {
        ++cursor;
        continue;
      }
      // Every file of the piece needs a seed that may be asked for it now; when all of
      // those are busy the piece waits for one, when there is none it is left for later.
      const std::vector<Span> first = spans(p);
      bool none = false, busy = false;
      for (const Span &s : first)
      {
        bool any = false, free = false;
        for (const std::string &seed : seeds)
          if (seedAvailable(seed, s.file, now))
          {
            any = true;
            free = free || perSeed[seed] < options.requestsPerSeed;
          }
        none = none || !any;
        busy = busy || !free;
      }
      if (none)
      {
        ++cursor;
        continue;
      }
      if (busy)
        break;
      // The pieces that follow go with it while their files are the same: one range
      // request per file for the lot.
      const int share = int(std::clamp<int64_t>(int64_t(candidates.size() - cursor) / std::max(workerCount, 1), 1, batchPieces));
      pieces.push_back(p);
      claimed.insert(p);
      ++cursor;
      // (Taken from the end, while peers take the start, they come in falling order.)
      const int step = fromTheEnd ? -1 : 1;
      const int file = fromTheEnd ? first.front().file : first.back().file;
      while (int(pieces.size()) < share && cursor < candidates.size() && candidates[cursor] == pieces.back() + step &&
             !claimed.count(candidates[cursor]))
      {
        const std::vector<Span> next = spans(candidates[cursor]);
        if (next.size() != 1 || next.front().file != file)
          break;
        pieces.push_back(candidates[cursor]);
        claimed.insert(candidates[cursor]);
        ++cursor;
      }
      std::sort(pieces.begin(), pieces.end());
      return true;
    }
    wake.wait_for(lock, kIdleWait);
  }
}

void KedWebSeedFetcher::work()
{
  CurlHolder curl;
  workerCurl = &curl;
  std::vector<int> pieces;
  std::vector<std::vector<char>> data;
  while (nextPieces(pieces))
  {
    // While they are on their way the peers leave the pieces alone (libtorrent's
    // sequential picker would ask them for the very pieces asked here); once added,
    // libtorrent counts them as its own download and the files' priority comes back.
    setPriorities(pieces, true);
    leaveToPeers(pieces);
    if (pieces.empty())
      continue;
    std::vector<std::vector<SeedFile>> sources;
    ++running;
    const bool got = fetch(pieces, data, sources);
    --running;
    if (!got || stopping)
    {
      giveBack(pieces);
      if (!got && !stopping && afterGiveBack)
        afterGiveBack(handle, pieces);
      continue;
    }
    std::vector<int> dropped;
    std::unique_lock<std::mutex> lock(mutex);
    for (size_t k = 0; k < pieces.size(); ++k)
    {
      const int piece = pieces[k];
      if (stopping)
      {
        dropped.push_back(piece);
        continue;
      }
      // noted before the add, so that its verification cannot come first
      handedOver[piece] = {Clock::now(), std::move(sources[k])};
      lock.unlock();
      try
      {
        // libtorrent's thread wakes every caller waiting on it each time it answers
        // one: the pieces go without a wait, all but the last, whose answer says that
        // libtorrent has them all (it takes calls in order) and holds the worker back
        // until then.
        if (k + 1 < pieces.size())
          handle.add_piece(lt::piece_index_t(piece), std::move(data[k]));
        else
        {
          std::lock_guard<std::mutex> answers(answerLock);
          handle.add_piece(lt::piece_index_t(piece), data[k].data());
        }
      }
      catch (const std::exception &e)
      {
        ke_log("Web-seed fetcher: piece %d not added: %s", piece, e.what());
      }
      lock.lock();
    }
    lock.unlock();
    setPriorities(pieces, false);
    lock.lock();
    for (int piece : dropped)
      claimed.erase(piece);
    // Only pieces given up free others' work here (a seed's request ending wakes a
    // worker itself): waking every waiting worker after each batch cost each of them
    // a look at the candidates, all under one lock.
    if (!dropped.empty())
      wake.notify_all();
  }
  workerCurl = nullptr;
}

// The claim ends only once the pieces are wanted again: with no claim left and a piece
// still at priority 0, libtorrent (which counts only the pieces it wants) may already
// say finished while the piece is missing.
void KedWebSeedFetcher::giveBack(const std::vector<int> &pieces)
{
  if (pieces.empty())
    return;
  setPriorities(pieces, false);
  std::lock_guard<std::mutex> lock(mutex);
  for (int piece : pieces)
    claimed.erase(piece);
  wake.notify_all();
}

void KedWebSeedFetcher::setPriorities(const std::vector<int> &pieces, bool hold)
{
  // The set of held pieces and the priorities libtorrent gets change in one order: a
  // hold set again (holdBack) never lands after the piece was given back.
  std::lock_guard<std::mutex> order(priorityLock);
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> priorities;
  for (int piece : pieces)
    priorities.emplace_back(lt::piece_index_t(piece), hold ? lt::dont_download : filePriority(piece));
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int piece : pieces)
      if (hold)
        held.insert(piece);
      else
        held.erase(piece);
  }
  try
  {
    handle.prioritize_pieces(priorities);
  }
  catch (const std::exception &e)
  {
    ke_log("Web-seed fetcher: piece priorities not set: %s", e.what());
  }
}

// The candidates come from a look at libtorrent's queue up to a second old: a peer may
// have been asked for a piece since. Once the hold is in (libtorrent handles calls in
// the order made, so the queue read now comes after it), no peer starts these pieces;
// those already started stay the peer's, or both would bring them. The batch stays one
// run of pieces: only its part before or after the pieces a peer has is kept.
void KedWebSeedFetcher::leaveToPeers(std::vector<int> &pieces)
{
  std::vector<lt::partial_piece_info> queue;
  lt::torrent_status status;
  bool peers = false;
  int64_t made = -1;
  {
    std::lock_guard<std::mutex> lock(mutex);
    peers = fromTheEnd;
    made = madeWithoutPeers;
  }
  // No peer was there at the refresh and none has come since: none began these pieces,
  // and the queue is not asked for (each answer of libtorrent's thread costs a wake-up).
  if (made >= 0 && link->peersMade.load() == made)
    return;
  try
  {
    // (The queue first, as in refresh: a piece a peer ends between the reads is seen.)
    // A piece brought whole since the refresh needs a peer that was there at it.
    std::lock_guard<std::mutex> answers(answerLock);
    handle.get_download_queue(queue);
    if (peers)
      status = handle.status(lt::torrent_handle::query_pieces);
  }
  catch (const std::exception &)
  {
    return; // the torrent left the session: the fetch ends on its own
  }
  // A piece a peer began, or even brought whole, since the candidates were read.
  std::set<int> atPeers;
  for (const lt::partial_piece_info &p : queue)
    atPeers.insert(static_cast<int>(p.piece_index));
  for (int piece : pieces)
    if (piece < status.pieces.size() && status.pieces.get_bit(lt::piece_index_t(piece)))
      atPeers.insert(piece);
  std::vector<int> kept, released;
  // the longest run at either end without a piece at the peers
  size_t head = 0, tail = 0;
  while (head < pieces.size() && !atPeers.count(pieces[head]))
    ++head;
  while (tail < pieces.size() && !atPeers.count(pieces[pieces.size() - 1 - tail]))
    ++tail;
  if (head == pieces.size())
    return;
  const size_t keepFrom = tail > head ? pieces.size() - tail : 0, keepTo = tail > head ? pieces.size() : head;
  for (size_t k = 0; k < pieces.size(); ++k)
    (k >= keepFrom && k < keepTo ? kept : released).push_back(pieces[k]);
  pieces.swap(kept);
  giveBack(released);
}

// The highest priority of the piece's files, as libtorrent gives a piece (the file
// priorities as the last refresh read them).
lt::download_priority_t KedWebSeedFetcher::filePriority(int piece)
{
  lt::download_priority_t priority = lt::dont_download;
  std::lock_guard<std::mutex> lock(mutex);
  for (const Span &s : spans(piece))
    if (size_t(s.file) < filePriorities.size())
      priority = std::max(priority, filePriorities[size_t(s.file)]);
  return priority;
}

void KedWebSeedFetcher::holdBack()
{
  std::lock_guard<std::mutex> order(priorityLock);
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> priorities;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int piece : held)
      priorities.emplace_back(lt::piece_index_t(piece), lt::dont_download);
    refreshed = Clock::time_point(); // the file priorities changed
  }
  try
  {
    handle.prioritize_pieces(priorities);
  }
  catch (const std::exception &e)
  {
    ke_log("Web-seed fetcher: piece priorities not set: %s", e.what());
  }
}

bool KedWebSeedFetcher::busy()
{
  std::lock_guard<std::mutex> lock(mutex);
  return claimed.size() > settled.size(); // every settled piece is still claimed
}

int64_t KedWebSeedFetcher::heldBytes()
{
  std::lock_guard<std::mutex> lock(mutex);
  int64_t bytes = 0;
  for (int piece : held)
    bytes += info->orig_files().piece_size(lt::piece_index_t(piece));
  return bytes;
}

double KedRateBudget::rate(int64_t limitNow, Clock::time_point now)
{
  if (peerRate && now - peersRead >= kPeerRateAge)
  {
    peers = std::max<int64_t>(0, peerRate());
    peersRead = now;
  }
  return double(std::max(limitNow - peers, limitNow / kFetcherShareFloor));
}

// The bytes of every request are spread over time so that together they keep to the
// limit (each request's own cap would not: a small file's body comes in one read). Each
// read takes the next slot of the budget in turn and waits for it.
void KedRateBudget::take(int64_t n, const std::atomic<bool> &stopping)
{
  const int64_t limitNow = limit ? limit() : 0;
  if (limitNow <= 0)
    return; // every read of every request comes here: no lock without a limit
  Clock::time_point at;
  {
    std::lock_guard<std::mutex> hold(lock);
    const Clock::time_point now = Clock::now();
    const double r = rate(limitNow, now);
    at = std::max(free, now);
    free = at + std::chrono::microseconds(int64_t(double(n) * 1e6 / r));
  }
  while (!stopping && Clock::now() < at)
    std::this_thread::sleep_for(std::min<Clock::duration>(kPaceSlice, at - Clock::now()));
}

void KedWebSeedFetcher::failed(const std::string &seed, int file, const std::string &answer, int delaySeconds)
{
  const lt::file_storage &files = info->orig_files();
  const std::string path = files.file_path(lt::file_index_t(file), "");
  std::lock_guard<std::mutex> lock(mutex);
  waitUntil[{seed, file}] = Clock::now() + std::chrono::seconds(delaySeconds);
  failures.push_back({seed, answer, path.substr(path.find('/') + 1)});
}

bool KedWebSeedFetcher::fetch(const std::vector<int> &pieces, std::vector<std::vector<char>> &data,
                              std::vector<std::vector<SeedFile>> &sources)
{
  if (!workerCurl || !workerCurl->curl || pieces.empty())
    return false;
  const lt::file_storage &files = info->orig_files();
  const int64_t length = info->piece_length();
  // zeroed: the bytes of pad files are not asked for
  data.resize(pieces.size());
  for (size_t k = 0; k < pieces.size(); ++k)
    data[k].assign(size_t(files.piece_size(lt::piece_index_t(pieces[k]))), 0);
  sources.assign(pieces.size(), {});
  // The pieces' spans, each file's run of them merged into one range.
  std::vector<std::pair<Span, std::vector<size_t>>> ranges; // the range, and the pieces it fills
  for (size_t k = 0; k < pieces.size(); ++k)
    for (Span s : spans(pieces[k]))
    {
      s.position += int64_t(k) * length;
      if (!ranges.empty())
      {
        Span &last = ranges.back().first;
        if (last.file == s.file && last.offset + last.size == s.offset && last.position + last.size == s.position)
        {
          last.size += s.size;
          ranges.back().second.push_back(k);
          continue;
        }
      }
      ranges.push_back({s, {k}});
    }
  for (const auto &[s, filled] : ranges)
  {
    // The seeds that may be asked for this file, the least busy first.
    std::vector<std::pair<int, std::string>> order;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const Clock::time_point now = Clock::now();
      for (const std::string &seed : link->attached())
        if (seedAvailable(seed, s.file, now))
          order.emplace_back(perSeed[seed], seed);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    bool got = false;
    for (const auto &[busy, seed] : order)
    {
      if (stopping)
        return false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++perSeed[seed];
      }
      int retryAfter = 0;
      const std::string answer = request(seed, s, data, retryAfter);
      {
        std::lock_guard<std::mutex> lock(mutex);
        --perSeed[seed];
      }
      wake.notify_one(); // a worker waiting for this seed may go on
      if (answer.empty())
      {
        for (size_t k : filled)
          sources[k].emplace_back(seed, s.file);
        got = true;
        break;
      }
      if (stopping)
        return false;
      const int delay = retryAfter > 0 ? std::min(retryAfter, kMaxRetryAfterS) : options.retrySeconds;
      ke_log("Web seed %s answered %s for %s (piece %d): asked again in %d seconds", seed.c_str(), answer.c_str(),
             files.file_path(lt::file_index_t(s.file), "").c_str(), pieces[filled.front()], delay);
      failed(seed, s.file, answer, delay);
    }
    if (!got)
      return false;
  }
  return true;
}

std::string KedWebSeedFetcher::request(const std::string &seed, const Span &span, std::vector<std::vector<char>> &data,
                                       int &retryAfter)
{
  CURL *curl = workerCurl->curl;
  const lt::file_storage &files = info->orig_files();
  std::string url = seed;
  if (url.empty() || url.back() != '/')
    url += '/';
  url += escape_path(files.file_path(lt::file_index_t(span.file), ""));
  const std::string range = std::to_string(span.offset) + "-" + std::to_string(span.offset + span.size - 1);
  RangeBody body;
  body.curl = curl;
  body.to = {&data, std::max<int64_t>(info->piece_length(), 1)};
  body.position = span.position;
  body.want = span.size;
  body.offset = span.offset;
  body.fileSize = files.file_size(lt::file_index_t(span.file));
  body.count = [&](int64_t n)
  {
    if (options.budget)
      options.budget->take(n, stopping);
    fetchedBytes += n;
    if (options.sessionBytes)
      *options.sessionBytes += n;
    link->countBytes(seed, n);
  };
  // Under a download limit a request may wait long between its reads: only a seed that
  // sends nothing for minutes is given up then (a limited download is never a stall).
  const bool limited = options.budget && options.budget->limited();
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A seed's redirect may lead to another web server, never to a local file or another
  // scheme.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limited ? kLimitedLowSpeedTimeS : kLowSpeedTimeS);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopping);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (body.refusal.empty() && ((rc == CURLE_OK && status == 206 && body.got == body.want) ||
                               (status == 200 && body.complete && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR))))
    return std::string();
  curl_off_t after = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0)
    retryAfter = int(std::min<curl_off_t>(after, kMaxRetryAfterS));
  if (!body.refusal.empty())
    return body.refusal;
  if (status != 0 && status != 200 && status != 206)
    return "HTTP " + std::to_string(status);
  if (rc != CURLE_OK)
    return curl_easy_strerror(rc);
  return "a short body (" + std::to_string(body.got) + " bytes)";
}
