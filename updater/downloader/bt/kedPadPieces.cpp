#include "updater/downloader/bt/kedPadPieces.h"
#include "prog/engine/coreUtil/byteCodec.h"
#include "updater/core/keLog.h"
#include <algorithm>
#include <chrono>
#include <ctype.h>
#include <curl/curl.h>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <mutex>
#include <string.h>

namespace
{
// Per-request limits: a web seed that stops answering gives the piece back to
// libtorrent's other sources instead of holding the download.
const long kConnectTimeoutS = 10;
const long kLowSpeedBytes = 1;
const long kLowSpeedTimeS = 20;
// A pad piece that no seed served is asked for again after 1, 2, 4 ... seconds, at most
// this many.
const int kMaxRetryDelayS = 60;
const auto kRetryPoll = std::chrono::milliseconds(50);
// What the workers may have handed to libtorrent and not seen verified yet, in bytes
// (at least two pieces a worker), and how long a worker waits for room there.
const int64_t kHandedOverBytes = 4 << 20;
const int kHandedOverWaitMs = 1000;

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

// A server without range support answers 200 with the whole file: taken only from
// files this small, whose whole body may be held to cut the range out of it.
const int64_t kWholeFileLimit = 8 << 20;

// The body of one range request, never more than the request can use: the range for a
// 206, the whole file for a 200 from a small file, nothing of an error's body. A longer
// body ends the transfer (libcurl's write error) and is a failed answer, whatever the
// server's Content-Length claimed.
struct RangeBody
{
  CURL *curl = nullptr;
  int64_t rangeSize = 0, fileSize = 0;
  long status = 0;
  int64_t limit = -1; // -1 until the status is known
  std::string data;
  const char *refusal = nullptr;
};

size_t append_body(char *data, size_t size, size_t count, void *to)
{
  auto *body = static_cast<RangeBody *>(to);
  const size_t n = size * count;
  if (body->limit < 0)
  {
    curl_easy_getinfo(body->curl, CURLINFO_RESPONSE_CODE, &body->status);
    if (body->status == 206)
      body->limit = body->rangeSize;
    else if (body->status == 200 && body->fileSize <= kWholeFileLimit)
      body->limit = body->fileSize;
    else if (body->status == 200)
    {
      body->refusal = "no range support";
      return 0;
    }
    else
      body->limit = 0;
  }
  if (body->status != 200 && body->status != 206)
    return n; // an error page: read and dropped
  if (int64_t(body->data.size() + n) > body->limit)
  {
    body->refusal = "a body longer than the range asked";
    return 0;
  }
  body->data.append(data, n);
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

// Ends a running request as soon as the plan stops.
int abort_when_stopping(void *stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
  return static_cast<std::atomic<bool> *>(stopping)->load() ? 1 : 0;
}
} // namespace

std::vector<int> ked_pad_pieces(const lt::file_storage &files)
{
  std::vector<int> pieces;
  for (lt::file_index_t i : files.file_range())
    if (files.pad_file_at(i) && files.file_size(i) > 0)
    {
      int piece = int(files.file_offset(i) / files.piece_length());
      if (pieces.empty() || pieces.back() != piece)
        pieces.push_back(piece);
    }
  return pieces;
}

void KedPadPiecePlan::hold(const lt::torrent_handle &h, std::shared_ptr<const lt::torrent_info> ti, std::vector<int> pieces)
{
  handle = h;
  info = std::move(ti);
  {
    std::lock_guard<std::mutex> lock(mutex);
    held = std::set<int>(pieces.begin(), pieces.end());
  }
  if (!pieces.empty())
    ke_log("%zu pieces ending in pad bytes are fetched apart from the web-seed connections", pieces.size());
  holdBack();
}

void KedPadPiecePlan::holdBack()
{
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> zero;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int piece : held)
      zero.emplace_back(lt::piece_index_t(piece), lt::dont_download);
  }
  if (!zero.empty() && handle.is_valid())
    handle.prioritize_pieces(zero);
}

void KedPadPiecePlan::start(int workers)
{
  if (!handle.is_valid() || !threads.empty())
    return;
  // Only pieces of wanted files are fetched; the others go back as they were.
  const std::vector<lt::download_priority_t> priorities = handle.get_file_priorities();
  const lt::file_storage &files = info->files();
  auto wanted = [&](int piece)
  {
    for (const lt::file_slice &s : files.map_block(lt::piece_index_t(piece), 0, files.piece_size(lt::piece_index_t(piece))))
      if (!files.pad_file_at(s.file_index))
        return size_t(static_cast<int>(s.file_index)) < priorities.size() &&
               priorities[size_t(static_cast<int>(s.file_index))] != lt::dont_download;
    return false;
  };
  const lt::typed_bitfield<lt::piece_index_t> have = handle.status(lt::torrent_handle::query_pieces).pieces;
  auto has = [&](int piece) { return piece < have.size() && have.get_bit(lt::piece_index_t(piece)); };
  std::vector<int> missing, had;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int piece : held)
      (wanted(piece) && !has(piece) ? missing : had).push_back(piece);
  }
  for (int piece : had)
    release(piece, false);
  {
    std::lock_guard<std::mutex> lock(mutex);
    queue.assign(missing.begin(), missing.end());
  }
  if (missing.empty())
    return;
  // libcurl's global set-up once, before any worker makes a handle.
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handedOverLimit = std::max(size_t(2 * workers), size_t(kHandedOverBytes / std::max(info->piece_length(), 1)));
  for (int i = 0; i < workers; ++i)
    threads.emplace_back([this] { work(); });
}

bool KedPadPiecePlan::busy()
{
  std::lock_guard<std::mutex> lock(mutex);
  return !held.empty() || !unverified.empty();
}

void KedPadPiecePlan::onPieceVerified(int piece)
{
  std::lock_guard<std::mutex> lock(mutex);
  unverified.erase(piece);
  verified.notify_all();
}

void KedPadPiecePlan::stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    verified.notify_all();
  }
  for (std::thread &t : threads)
    if (t.joinable())
      t.join();
  threads.clear();
}

// A fetched piece stays at priority 0 (libtorrent has it once verified); one that
// could not be fetched goes back to libtorrent's own sources with its file's priority.
void KedPadPiecePlan::release(int piece, bool fetched)
{
  if (fetched)
  {
    std::lock_guard<std::mutex> lock(mutex);
    held.erase(piece);
    unverified.insert(piece);
    ++addedCount;
    return;
  }
  const lt::file_storage &files = info->files();
  lt::download_priority_t priority = lt::default_priority;
  for (const lt::file_slice &s : files.map_block(lt::piece_index_t(piece), 0, files.piece_size(lt::piece_index_t(piece))))
    if (!files.pad_file_at(s.file_index))
    {
      priority = handle.file_priority(s.file_index);
      break;
    }
  handle.piece_priority(lt::piece_index_t(piece), priority);
  std::lock_guard<std::mutex> lock(mutex);
  held.erase(piece);
}

bool KedPadPiecePlan::peerConnected()
{
  std::vector<lt::peer_info> peers;
  handle.get_peer_info(peers);
  for (const lt::peer_info &p : peers)
    if (p.connection_type == lt::peer_info::standard_bittorrent)
      return true;
  return false;
}

bool KedPadPiecePlan::nextPiece(int &piece)
{
  for (;;)
  {
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Pieces handed over wait in libtorrent's queue until they are written and
      // verified: a few at a time keep the fetch ahead of the disk without piling up.
      // A piece that never verifies holds a worker back for a while only.
      verified.wait_for(lock, std::chrono::milliseconds(kHandedOverWaitMs),
                        [&] { return stopping || unverified.size() < handedOverLimit; });
      if (stopping)
        return false;
      if (!queue.empty())
      {
        piece = queue.front();
        queue.pop_front();
        return true;
      }
      if (retries.empty())
        return false;
      if (std::chrono::steady_clock::now() >= retries.begin()->first)
      {
        piece = retries.begin()->second;
        retries.erase(retries.begin());
        return true;
      }
    }
    std::this_thread::sleep_for(kRetryPoll);
  }
}

void KedPadPiecePlan::work()
{
  CurlHolder curl;
  workerCurl = &curl;
  int piece;
  while (nextPiece(piece))
  {
    std::vector<char> data;
    if (fetch(piece, data))
    {
      // noted before the add, so its verification cannot come first
      release(piece, true);
      handle.add_piece(lt::piece_index_t(piece), std::move(data));
      continue;
    }
    if (stopping)
      break;
    // libtorrent's own web-seed connection cannot fetch these pieces (see the header):
    // only a BitTorrent peer can take one over; without one it is asked for again.
    if (peerConnected())
    {
      ke_log("Pad piece %d not fetched: left to the torrent's peers", piece);
      release(piece, false);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const int tries = ++failedTries[piece];
    const auto delay = std::chrono::seconds(std::min(1 << std::min(tries - 1, 6), kMaxRetryDelayS));
    ke_log("Pad piece %d not fetched: asked for again in %lld seconds", piece, (long long)delay.count());
    retries.emplace(std::chrono::steady_clock::now() + delay, piece);
  }
  workerCurl = nullptr;
}

bool KedPadPiecePlan::fetch(int piece, std::vector<char> &data)
{
  if (!workerCurl || !workerCurl->curl)
    return false;
  CURL *curl = workerCurl->curl;
  const lt::file_storage &files = info->orig_files();
  const int size = files.piece_size(lt::piece_index_t(piece));
  data.assign(size_t(size), 0);
  std::set<std::string> seeds = handle.url_seeds();
  int64_t position = 0;
  for (const lt::file_slice &s : files.map_block(lt::piece_index_t(piece), 0, size))
  {
    if (files.pad_file_at(s.file_index))
    {
      position += s.size;
      continue;
    }
    bool got = false;
    for (const std::string &seed : seeds)
    {
      if (stopping)
        return false;
      std::string url = seed;
      if (url.empty() || url.back() != '/')
        url += '/';
      url += escape_path(files.file_path(s.file_index, ""));
      const std::string range = std::to_string(s.offset) + "-" + std::to_string(s.offset + s.size - 1);
      RangeBody body;
      body.curl = curl;
      body.rangeSize = s.size;
      body.fileSize = files.file_size(s.file_index);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeS);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopping);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      CURLcode rc = curl_easy_perform(curl);
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      // 206 with exactly the range; a 200 is the whole file, the range cut out of it.
      const char *cut = nullptr;
      if (rc == CURLE_OK && status == 206 && int64_t(body.data.size()) == s.size)
        cut = body.data.data();
      else if (rc == CURLE_OK && status == 200 && int64_t(body.data.size()) == body.fileSize)
        cut = body.data.data() + s.offset;
      if (cut)
      {
        memcpy(data.data() + position, cut, size_t(s.size));
        fetchedBytes += int64_t(body.data.size());
        if (sessionBytes)
          *sessionBytes += int64_t(body.data.size());
        got = true;
        break;
      }
      ke_log("Pad piece %d: %s range %s answered %ld (%s), %zu bytes", piece, url.c_str(), range.c_str(), status,
             body.refusal ? body.refusal : curl_easy_strerror(rc), body.data.size());
      std::string answer;
      if (body.refusal)
        answer = body.refusal;
      else if (status >= 300)
        answer = "HTTP " + std::to_string(status);
      else if (rc != CURLE_OK)
        answer = curl_easy_strerror(rc);
      else
        answer = "a short body (" + std::to_string(body.data.size()) + " bytes)";
      const std::string path = files.file_path(s.file_index, "");
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back({seed, answer, path.substr(path.find('/') + 1)});
    }
    if (!got)
      return false;
    position += s.size;
  }
  return true;
}

std::vector<KedPadPiecePlan::Failure> KedPadPiecePlan::takeFailures()
{
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<Failure> out;
  out.swap(failures);
  return out;
}
