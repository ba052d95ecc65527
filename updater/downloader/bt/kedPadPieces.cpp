#include "updater/downloader/bt/kedPadPieces.h"
#include "prog/engine/coreUtil/byteCodec.h"
#include "updater/core/keLog.h"
#include <algorithm>
#include <chrono>
#include <ctype.h>
#include <curl/curl.h>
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

size_t append_body(char *data, size_t size, size_t count, void *to)
{
  auto *body = static_cast<std::string *>(to);
  body->append(data, size * count);
  return size * count;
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

void KedPadPiecePlan::work()
{
  CurlHolder curl;
  workerCurl = &curl;
  for (;;)
  {
    int piece;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Pieces handed over wait in libtorrent's queue until they are written and
      // verified: a few at a time keep the fetch ahead of the disk without piling up.
      // A piece that never verifies holds a worker back for a while only.
      verified.wait_for(lock, std::chrono::milliseconds(kHandedOverWaitMs),
                        [&] { return stopping || unverified.size() < handedOverLimit; });
      if (stopping || queue.empty())
        break;
      piece = queue.front();
      queue.pop_front();
    }
    std::vector<char> data;
    if (fetch(piece, data))
    {
      // noted before the add, so its verification cannot come first
      release(piece, true);
      handle.add_piece(lt::piece_index_t(piece), std::move(data));
    }
    else if (!stopping)
    {
      ke_log("Pad piece %d not fetched: left to the torrent's sources", piece);
      release(piece, false);
    }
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
      std::string body;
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
      // 206 with exactly the range; a 200 is the whole file, right only when the
      // range was the whole file.
      if (rc == CURLE_OK && (status == 206 || (status == 200 && s.offset == 0)) && int64_t(body.size()) == s.size)
      {
        memcpy(data.data() + position, body.data(), body.size());
        fetchedBytes += int64_t(body.size());
        got = true;
        break;
      }
      ke_log("Pad piece %d: %s range %s answered %ld (%s), %zu bytes", piece, url.c_str(), range.c_str(), status,
             curl_easy_strerror(rc), body.size());
    }
    if (!got)
      return false;
    position += s.size;
  }
  return true;
}
