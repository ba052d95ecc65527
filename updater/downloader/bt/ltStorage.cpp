#include "updater/downloader/bt/ltStorage.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/downloader/kedFileUtils.h"
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/settings_pack.hpp>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

namespace
{
std::atomic<uint64_t> hashJobCount{0};
// Jobs the disk worker runs before handing their handlers back: 64 blocks of 16 KiB.
const size_t kBatchJobs = 64;
// SHA-1 threads. One hashes less than a fast download writes: a 1 GiB install from a
// loopback web seed took 1.8 s with one, 1.2 s with two and 1.0 s with four. Each piece
// is hashed on one of them (its index decides which), in the order its blocks were
// written.
const size_t kHashers = 4;
// libtorrent's web-seed connections and the pieces added whole go on delivering blocks
// after a write said the queue is over max_queued_disk_bytes: past twice that setting
// (and at least this many bytes) the network thread waits for the disk threads to
// catch up, for at most kQueueWaitMs at a time, so memory does not grow with the
// download's speed over the disk's. Twice is room enough: a 1 GiB install from a
// loopback web seed ran as fast with 2 MiB queued as with 4 MiB, and held 2.5 MiB less.
const int64_t kQueueHardCap = 2 << 20;
const int kQueueWaitMs = 1000;
// The multiple of max_queued_disk_bytes past which the network thread waits.
const int64_t kQueueHardFactor = 2;

// Opens root/relPath without following a link anywhere below root (see
// ked_open_under): a link placed in the game or cache folder fails the open (ELOOP)
// instead of sending the torrent's bytes outside.
FILE *open_game_file(const KePath &root, const KePath &relPath, bool readOnly)
{
  // A file to write is made in the same call when its folder is there (one walk for
  // each new file of a download); only a missing folder takes the second.
  int fd = ked_open_under(root, relPath, readOnly ? O_RDONLY : O_RDWR | O_CREAT, false);
  if (fd < 0 && !readOnly && errno == ENOENT)
    fd = ked_open_under(root, relPath, O_RDWR | O_CREAT, true);
  if (fd < 0)
    return nullptr;
  FILE *f = fdopen(fd, readOnly ? "rb" : "r+b");
  if (!f)
  {
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

} // namespace

LtStorageFiles::LtStorageFiles(KedKepContent *manifest, const KePath *gameFolder, const KePath *cacheFolder)
    : manifest(manifest), gameFolder(gameFolder), cacheFolder(cacheFolder)
{
}

LtStorageFiles::~LtStorageFiles()
{
  closeAll();
}

void LtStorageFiles::attach(int openFileLimit)
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  if (!manifest)
    return;
  if (!torrentFiles.empty() && builtFor == manifest->infoHash && builtRecordCount == manifest->files.size())
    return;
  closeAll();
  buildMaps(openFileLimit);
}

void LtStorageFiles::detach()
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  closeAll();
  // Every disk-thread entry checks the piece map first: without it they fail as for a
  // piece that does not exist.
  pieceMap.clear();
  manifest = nullptr;
  gameFolder = nullptr;
  cacheFolder = nullptr;
}

void LtStorageFiles::buildMaps(int openFileLimit)
{
  const std::vector<KedKepContent::File> &records = manifest->files;
  const int64_t pieceLength = manifest->pieceLength > 0 ? manifest->pieceLength : 1;
  anyFile = false;
  torrentFiles.clear();
  torrentIndexOf.assign(records.size(), -1);
  pieceMap.clear();
  recordPieces.assign(records.size(), {0, -1});
  KedFileLookup lookup;
  for (size_t r = 0; r < records.size(); ++r)
  {
    const KedKepContent::File &f = records[r];
    if (!anyFile)
      anyFile = lookup.exists(KePath(*gameFolder, f.path.str())) ||
                (!cacheFolder->empty() && lookup.exists(KePath(*cacheFolder, f.path.str())));
    torrentIndexOf[r] = int32_t(torrentFiles.size());
    torrentFiles.push_back(int32_t(r));
    if (r + 1 < records.size() && f.size % pieceLength != 0)
      torrentFiles.push_back(-1);
    int32_t first = int32_t(pieceMap.size());
    for (int64_t offset = 0; offset < f.size; offset += pieceLength)
      pieceMap.push_back({int32_t(r), offset, int32_t(std::min<int64_t>(pieceLength, f.size - offset))});
    recordPieces[r] = {first, int32_t(pieceMap.size()) - 1};
  }
  finalBits.assign(records.size(), false);
  movingBits.assign(records.size(), false);
  ++builds;
  haveBits.assign(pieceMap.size(), false);
  pieceBytes.clear();
  completed.clear();
  openFiles.assign(size_t(std::max(openFileLimit, 1)), Slot());
  builtFor = manifest->infoHash;
  builtRecordCount = records.size();
}

void LtStorageFiles::closeSlot(Slot &slot)
{
  if (slot.file)
    fclose(slot.file);
  slot = Slot();
}

void LtStorageFiles::closeAll()
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  for (Slot &slot : openFiles)
    closeSlot(slot);
}

bool LtStorageFiles::hasAnyFile()
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  return anyFile;
}

int LtStorageFiles::pieceCount()
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  return int(pieceMap.size());
}

int32_t LtStorageFiles::torrentIndexOfRecord(size_t record)
{
  // Asked for each file as it completes, under the lock the writes take: a look-up, as a
  // search of the torrent's files would make a game of many files quadratic.
  std::lock_guard<std::recursive_mutex> hold(mutex);
  return record < torrentIndexOf.size() ? torrentIndexOf[record] : -1;
}

KePath LtStorageFiles::filePath(size_t record)
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  if (!manifest)
    return KePath();
  const KePath &rel = manifest->files[record].path;
  bool final = record < finalBits.size() && finalBits[record];
  if (cacheFolder->empty() || final)
    return KePath(*gameFolder, rel.str());
  return KePath(*cacheFolder, rel.str());
}

bool LtStorageFiles::isFileFinal(size_t record)
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  return record < finalBits.size() && finalBits[record];
}

size_t LtStorageFiles::firstNotFinal(const std::vector<size_t> &records, size_t from)
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  while (from < records.size() && records[from] < finalBits.size() && finalBits[records[from]])
    ++from;
  return from;
}

uint64_t LtStorageFiles::mapBuilds()
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  return builds;
}

int32_t &LtStorageFiles::bytesOf(int piece)
{
  auto it = std::lower_bound(pieceBytes.begin(), pieceBytes.end(), std::make_pair(int32_t(piece), INT32_MIN));
  if (it == pieceBytes.end() || it->first != piece)
    it = pieceBytes.insert(it, {int32_t(piece), 0});
  return it->second;
}

int32_t LtStorageFiles::bytesOfPiece(int piece) const
{
  auto it = std::lower_bound(pieceBytes.begin(), pieceBytes.end(), std::make_pair(int32_t(piece), INT32_MIN));
  return it == pieceBytes.end() || it->first != piece ? 0 : it->second;
}

bool LtStorageFiles::isPieceComplete(int piece)
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  if (piece < 0 || size_t(piece) >= pieceMap.size())
    return false;
  return haveBits[size_t(piece)] && bytesOfPiece(piece) >= pieceMap[size_t(piece)].length;
}

void LtStorageFiles::fail(lt::storage_error &error, lt::error_code code, int32_t record, lt::operation_t op)
{
  error.ec = code;
  int32_t index = record < 0 ? -1 : torrentIndexOfRecord(size_t(record));
  error.file(lt::file_index_t(index));
  error.operation = op;
}

LtStorageFiles::Slot *LtStorageFiles::openFor(int32_t record, int64_t position, bool forWrite, lt::storage_error &error)
{
  const KedKepContent::File &rec = manifest->files[size_t(record)];
  const lt::operation_t op = forWrite ? lt::operation_t::partfile_write : lt::operation_t::partfile_read;
  if (forWrite && (finalBits[size_t(record)] || movingBits[size_t(record)]))
  {
    ke_log("Couldn't grant write access to in-game file %s", rec.path.c_str());
    fail(error, lt::error_code(EACCES, lt::system_category()), record, op);
    return nullptr;
  }
  Slot *slot = nullptr;
  for (Slot &s : openFiles)
    if (s.record == record)
      slot = &s;
  bool justOpened = false;
  if (!slot)
  {
    slot = &openFiles[0];
    for (Slot &s : openFiles)
      if (s.useOrder < slot->useOrder)
        slot = &s;
    closeSlot(*slot);
    KePath path = filePath(size_t(record));
    const bool final = finalBits[size_t(record)];
    FILE *f = nullptr;
    // A complete file on its way to the game folder is read where it is now, and never
    // made again in the cache.
    if (movingBits[size_t(record)])
    {
      f = open_game_file(*cacheFolder, rec.path, true);
      if (!f && errno == ENOENT)
        f = open_game_file(*gameFolder, rec.path, true);
    }
    else
      f = open_game_file(cacheFolder->empty() || final ? *gameFolder : *cacheFolder, rec.path, final);
    if (!f)
    {
      int e = errno;
      ke_log("Couldn't open file %s, error %d", path.c_str(), e);
      fail(error, lt::error_code(e, lt::system_category()), record, op);
      return nullptr;
    }
    slot->record = record;
    slot->path = path;
    slot->file = f;
    slot->position = 0;
    slot->openTime = int64_t(::time(nullptr));
    slot->useOrder = ++useCounter;
    justOpened = true;
  }
  struct stat opened;
  if (forWrite && justOpened && (fstat(fileno(slot->file), &opened) != 0 || opened.st_size != rec.size))
  {
    if (ftruncate(fileno(slot->file), off_t(rec.size)) != 0)
    {
      int e = errno;
      ke_log("Couldn't set file %s size %lld, error %d", slot->path.c_str(), (long long)rec.size, e);
      fail(error, lt::error_code(e, lt::system_category()), record, op);
      closeSlot(*slot);
      return nullptr;
    }
    slot->position = -1;
  }
  // Writes go to the descriptor at their own offset; only reads use the stream's
  // position. A read after a write positions the stream again, which drops its read
  // buffer: that may hold bytes from before the write.
  if (!forWrite && (slot->position != position || slot->lastWasWrite))
  {
    if (fseeko(slot->file, off_t(position), SEEK_SET) != 0)
    {
      int e = errno;
      ke_log("Couldn't set file %s position %lld, error %d", slot->path.c_str(), (long long)position, e);
      fail(error, lt::error_code(e, lt::system_category()), record, op);
      closeSlot(*slot);
      return nullptr;
    }
    slot->position = position;
  }
  slot->lastWasWrite = forWrite;
  return slot;
}

int LtStorageFiles::read(char *buffer, int length, int piece, int offset, lt::storage_error &error)
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  if (piece < 0 || size_t(piece) >= pieceMap.size() || pieceMap[size_t(piece)].record < 0)
  {
    fail(error, lt::errors::invalid_piece_index, -1, lt::operation_t::partfile_read);
    return -1;
  }
  const PieceEntry &entry = pieceMap[size_t(piece)];
  const int64_t size = manifest->files[size_t(entry.record)].size;
  int64_t position = entry.offset + offset;
  if (position >= size)
  {
    memset(buffer, 0, size_t(length));
    return length;
  }
  Slot *slot = openFor(entry.record, position, false, error);
  if (!slot)
    return -1;
  size_t want = size_t(std::min<int64_t>(length, size - position));
  size_t got = fread(buffer, 1, want, slot->file);
  if (got < want && ferror(slot->file))
  {
    int e = errno;
    ke_log("Couldn't read file %s, error %d", slot->path.c_str(), e);
    fail(error, lt::error_code(e, lt::system_category()), entry.record, lt::operation_t::partfile_read);
    closeSlot(*slot);
    return -1;
  }
  slot->position += int64_t(got);
  memset(buffer + got, 0, size_t(length) - got);
  return length;
}

int LtStorageFiles::write(const char *buffer, int length, int piece, int offset, lt::storage_error &error, int *stored)
{
  const int result = writeLocked(buffer, length, piece, offset, error, stored);
  finishMoves();
  return result;
}

int LtStorageFiles::writeLocked(const char *buffer, int length, int piece, int offset, lt::storage_error &error, int *stored)
{
  if (stored)
    *stored = 0;
  std::lock_guard<std::recursive_mutex> hold(mutex);
  if (piece < 0 || size_t(piece) >= pieceMap.size() || pieceMap[size_t(piece)].record < 0)
  {
    fail(error, lt::errors::invalid_piece_index, -1, lt::operation_t::partfile_write);
    return -1;
  }
  const PieceEntry entry = pieceMap[size_t(piece)];
  const int64_t position = entry.offset + offset;
  int64_t remaining = manifest->files[size_t(entry.record)].size - position;
  if (remaining <= 0)
    return length;
  Slot *slot = openFor(entry.record, position, true, error);
  if (!slot)
    return -1;
  size_t n = size_t(std::min<int64_t>(length, remaining));
  // Straight to the file, not through the stream's buffer: a refused write (a full
  // disk) then fails here, where libtorrent hears of it. Pieces are verified from
  // memory, so bytes left in a buffer whose flush fails at close would leave a file
  // that counts as complete without them.
  if (!ke_write_all(fileno(slot->file), buffer, n, position))
  {
    int e = errno;
    ke_log("Couldn't write file %s, error %d", slot->path.c_str(), e);
    fail(error, lt::error_code(e, lt::system_category()), entry.record, lt::operation_t::partfile_write);
    closeSlot(*slot);
    return -1;
  }
  if (stored)
    *stored = int(n);
  bytesOf(piece) += int32_t(n);
  // A file completes with its last verified piece fully on disk; pieces are verified
  // after their writes, so most writes cannot finish a file and skip the walk over it.
  if (haveBits[size_t(piece)] && bytesOfPiece(piece) >= entry.length)
    checkComplete(entry.record);
  return length;
}

size_t LtStorageFiles::writeRun(const Block *blocks, size_t count)
{
  const size_t written = writeRunLocked(blocks, count);
  finishMoves();
  return written;
}

size_t LtStorageFiles::writeRunLocked(const Block *blocks, size_t count)
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  int32_t record = -1;
  int64_t first = 0, end = 0;
  size_t n = 0;
  for (; n < count && n < size_t(IOV_MAX); ++n)
  {
    const Block &b = blocks[n];
    if (b.piece < 0 || size_t(b.piece) >= pieceMap.size() || b.length <= 0)
      break;
    const PieceEntry &entry = pieceMap[size_t(b.piece)];
    const int64_t position = entry.offset + b.offset;
    if (entry.record < 0 || (n > 0 && (entry.record != record || position != end)) || b.offset < 0 ||
        b.offset + int64_t(b.length) > entry.length)
      break;
    if (n == 0)
    {
      record = entry.record;
      first = position;
    }
    end = position + b.length;
  }
  if (n < 2 || finalBits[size_t(record)])
    return 0;
  lt::storage_error ignored; // write() reports it when the blocks are written again
  Slot *slot = openFor(record, first, true, ignored);
  if (!slot)
    return 0;
  std::vector<iovec> parts(n);
  for (size_t i = 0; i < n; ++i)
    parts[i] = {const_cast<char *>(blocks[i].data), size_t(blocks[i].length)};
  if (pwritev(fileno(slot->file), parts.data(), int(n), off_t(first)) != ssize_t(end - first))
    return 0;
  for (size_t i = 0; i < n; ++i)
  {
    const int piece = blocks[i].piece;
    bytesOf(piece) += int32_t(blocks[i].length);
    // as in write(): the last verified piece of a file fully on disk completes it
    if (haveBits[size_t(piece)] && bytesOfPiece(piece) >= pieceMap[size_t(piece)].length)
      checkComplete(record);
  }
  return n;
}

bool LtStorageFiles::checkComplete(int32_t record)
{
  auto [first, last] = recordPieces[size_t(record)];
  for (int32_t p = first; p <= last; ++p)
    if (!haveBits[size_t(p)] || bytesOfPiece(p) < pieceMap[size_t(p)].length)
      return false;
  if (cacheFolder->empty())
    return true;
  if (movingBits[size_t(record)])
    return false;
  if (!finalBits[size_t(record)])
  {
    for (Slot &s : openFiles)
      if (s.record == record)
        closeSlot(s);
    // Moved by finishMoves once the lock is let go: the disk thread's writes to every
    // other file would wait for the move's system calls.
    const KedKepContent::File &rec = manifest->files[size_t(record)];
    movingBits[size_t(record)] = true;
    pendingMoves.push_back({record, builds, *gameFolder, *cacheFolder, rec.path, rec.mtime});
    movesWaiting = true;
    return true;
  }
  completed.push_back(LtStorageFileCompleteAlert{torrentIndexOfRecord(size_t(record))});
  eventsWaiting = true;
  return true;
}

std::function<void(LtStorageFiles &, int32_t)> LtStorageFiles::afterMove;

void LtStorageFiles::finishMoves()
{
  // Every write comes here: without a move waiting it takes the lock no second time.
  if (!movesWaiting.load())
    return;
  std::vector<PendingMove> moves;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    moves.swap(pendingMoves);
    movesWaiting = false;
  }
  for (const PendingMove &m : moves)
  {
    errno = 0;
    const bool moved = ked_kep_cache_pop(m.gameFolder, m.cacheFolder, m.path, m.mtime, false);
    const int e = errno;
    if (afterMove)
      afterMove(*this, m.record);
    std::lock_guard<std::recursive_mutex> hold(mutex);
    if (m.builds != builds)
      continue; // the maps were built again meanwhile: the record is another file's now
    movingBits[size_t(m.record)] = false;
    if (!moved)
    {
      // A link in the way (or any other failure) must stop the download: the file
      // would stay in the cache for ever and the download never finish.
      if (moveError == 0)
      {
        moveError = e != 0 ? e : EIO;
        eventsWaiting = true;
        moveErrorPath = KePath(m.gameFolder, m.path.str());
      }
      continue;
    }
    finalBits[size_t(m.record)] = true;
    completed.push_back(LtStorageFileCompleteAlert{torrentIndexOfRecord(size_t(m.record))});
    eventsWaiting = true;
  }
}

bool LtStorageFiles::onPieceVerified(int piece)
{
  bool complete = false;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex);
    if (piece < 0 || size_t(piece) >= pieceMap.size())
      return false;
    if (haveBits[size_t(piece)] && bytesOfPiece(piece) >= pieceMap[size_t(piece)].length)
      return true;
    haveBits[size_t(piece)] = true;
    complete = checkComplete(pieceMap[size_t(piece)].record);
  }
  finishMoves();
  return complete;
}

void LtStorageFiles::onPieceFailed(int piece)
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  if (piece < 0 || size_t(piece) >= pieceMap.size())
    return;
  haveBits[size_t(piece)] = false;
  // The bytes on disk failed the hash: they are downloaded again and counted again.
  auto it = std::lower_bound(pieceBytes.begin(), pieceBytes.end(), std::make_pair(int32_t(piece), INT32_MIN));
  if (it != pieceBytes.end() && it->first == piece)
    pieceBytes.erase(it);
}

bool LtStorageFiles::takeMoveFailure(int &error, KePath &path)
{
  if (!eventsWaiting)
    return false;
  std::lock_guard<std::recursive_mutex> hold(mutex);
  if (moveError == 0)
    return false;
  error = moveError;
  path = moveErrorPath;
  moveError = 0;
  eventsWaiting = !completed.empty();
  return true;
}

bool LtStorageFiles::popCompletedFile(int &torrentFileIndex)
{
  if (!eventsWaiting)
    return false;
  std::lock_guard<std::recursive_mutex> hold(mutex);
  if (completed.empty())
  {
    eventsWaiting = moveError != 0;
    return false;
  }
  torrentFileIndex = completed.front().fileIndex;
  completed.pop_front();
  eventsWaiting = !completed.empty() || moveError != 0;
  return true;
}

void LtStorageRegistry::put(const std::vector<uint8_t> &infoHash, LtStorageFiles *files, std::vector<uint8_t> resume,
                            std::shared_ptr<void> owner, bool holdCheck)
{
  std::lock_guard<std::mutex> hold(mutex);
  entries[infoHash] = Entry{files, std::move(resume), std::move(owner), holdCheck ? std::make_shared<LtCheckGate>() : nullptr};
}

void LtStorageRegistry::releaseCheck(const std::vector<uint8_t> &infoHash)
{
  std::shared_ptr<LtCheckGate> gate;
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = entries.find(infoHash);
    if (it == entries.end() || !it->second.gate)
      return;
    gate = it->second.gate;
  }
  std::lock_guard<std::mutex> hold(gate->mutex);
  gate->open = true;
  if (gate->parked)
  {
    gate->parked();
    gate->parked = nullptr;
  }
}

void LtStorageRegistry::remove(const std::vector<uint8_t> &infoHash)
{
  std::lock_guard<std::mutex> hold(mutex);
  entries.erase(infoHash);
}

bool LtStorageRegistry::find(const std::vector<uint8_t> &infoHash, Entry &entry)
{
  std::lock_guard<std::mutex> hold(mutex);
  auto it = entries.find(infoHash);
  if (it == entries.end())
    return false;
  entry = it->second;
  return true;
}

uint64_t lt_storage_hash_jobs()
{
  return hashJobCount.load();
}

namespace
{
// The storage of one torrent: what libtorrent's disk jobs for it work on. libtorrent 2.0
// has no per-torrent storage interface to derive from (its disk I/O object serves every
// torrent of the session, LtDiskIo below), so this is plain state handed to each job.
struct LtStorage
{
  LtStorageFiles *files = nullptr;
  const lt::file_storage *layout = nullptr;
  std::vector<uint8_t> resume;
  std::shared_ptr<void> torrent;
  std::shared_ptr<void> owner;
  std::shared_ptr<LtCheckGate> gate;
  // Pieces hashed as their blocks are written in order (each map touched only on its
  // own hasher, the one of its pieces): the hash job then needs no read-back. Anything
  // out of order falls back to reading.
  struct RunningHash
  {
    int next = 0;
    lt::hasher hasher;
  };
  std::array<std::unordered_map<int, RunningHash>, kHashers> running;
  std::unordered_map<int, RunningHash> &runningOf(int piece) { return running[size_t(piece) % kHashers]; }
  void dropRunning(int piece) { runningOf(piece).erase(piece); }
};
using LtStoragePtr = std::shared_ptr<LtStorage>;

// The network thread copies every block it hands over into a buffer of its own. A
// buffer of the glibc heap for each (16 KiB, past its per-thread caches, freed on
// another thread) cost that thread about a sixth of its time on a fast install:
// buffers come back here once their block is written and hashed. At most 4 MiB are
// kept: the write queue at its hard cap, and the blocks the hashers still hold.
class BlockBuffers
{
public:
  std::vector<char> take()
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (spare.empty())
      return {};
    std::vector<char> v = std::move(spare.back());
    spare.pop_back();
    return v;
  }
  void give(std::vector<char> &&v)
  {
    if (v.capacity() == 0)
      return;
    std::lock_guard<std::mutex> hold(mutex);
    if (spare.size() < kKept)
      spare.push_back(std::move(v));
  }

private:
  static constexpr size_t kKept = 256;
  std::mutex mutex;
  std::vector<std::vector<char>> spare;
};

// Shared by every disk subsystem of the process and never destroyed: a block may be
// released on a disk thread while the process's statics are torn down.
BlockBuffers &blockBuffers()
{
  static BlockBuffers *buffers = new BlockBuffers;
  return *buffers;
}

// A block on its way to the files; the worker may write it together with the blocks
// queued after it that continue it in the same file.
struct PendingWrite
{
  LtStoragePtr storage;
  lt::peer_request request;
  std::vector<char> data;
  bool written = false; // by a run of blocks, without error: all of it stored
  ~PendingWrite() { blockBuffers().give(std::move(data)); }
};

struct Job
{
  std::function<void()> run;
  std::shared_ptr<PendingWrite> write; // set for a block write
};

// One thread running queued jobs in the order they were queued, in batches of up to
// kBatchJobs; each job's captures are dropped right after it ran (as with one job at a
// time). Handlers its jobs complete are gathered and go to the network thread in one
// post at the end of the batch, or earlier through flush().
class JobThread
{
public:
  // Called before the job at `at` of a batch runs; returns how many jobs from there on
  // it has prepared together (0: none), which then run before it is called again.
  using Prepare = std::function<size_t(std::vector<Job> &batch, size_t at)>;

  explicit JobThread(lt::io_context &ioc, Prepare prepare = nullptr) : ioc(ioc), prepare(std::move(prepare)) {}
  ~JobThread() { stop(); }
  JobThread(const JobThread &) = delete;
  JobThread &operator=(const JobThread &) = delete;

  void start()
  {
    thread = std::thread([this] { run(); });
  }
  bool onThread() const { return std::this_thread::get_id() == thread.get_id(); }

  void push(std::function<void()> run, std::shared_ptr<PendingWrite> write = nullptr)
  {
    bool sleeping;
    {
      std::lock_guard<std::mutex> hold(mutex);
      jobs.push_back(Job{std::move(run), std::move(write)});
      sleeping = idle;
    }
    // a busy thread takes the job without a wake-up call
    if (sleeping)
      wake.notify_one();
  }

  // On the thread: a handler to post with the others of the batch.
  void complete(std::function<void()> handler) { completions.push_back(std::move(handler)); }

  // On the thread: posts the handlers gathered so far.
  void flush()
  {
    if (completions.empty())
      return;
    boost::asio::post(ioc,
                      [done = std::move(completions)]() mutable
                      {
                        for (std::function<void()> &f : done)
                          f();
                      });
    completions.clear();
  }

  // Runs the jobs still queued, then ends the thread.
  void stop()
  {
    {
      std::lock_guard<std::mutex> hold(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable() && !onThread())
      thread.join();
  }

private:
  void run()
  {
    std::vector<Job> batch;
    for (;;)
    {
      {
        std::unique_lock<std::mutex> hold(mutex);
        idle = true;
        wake.wait(hold, [this] { return stopping || !jobs.empty(); });
        idle = false;
        if (jobs.empty())
          return;
        const size_t n = std::min(jobs.size(), kBatchJobs);
        for (size_t i = 0; i < n; ++i)
        {
          batch.push_back(std::move(jobs.front()));
          jobs.pop_front();
        }
      }
      for (size_t at = 0; at < batch.size();)
      {
        const size_t end = at + std::max<size_t>(prepare ? prepare(batch, at) : 0, 1);
        for (; at < end; ++at)
        {
          batch[at].run();
          batch[at] = Job();
        }
      }
      batch.clear();
      flush();
    }
  }

  lt::io_context &ioc;
  const Prepare prepare;
  std::mutex mutex; // guards jobs, idle, stopping
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  bool idle = false;                              // the thread waits for jobs
  std::vector<std::function<void()>> completions; // the batch's handlers (thread only)
  std::thread thread;
};

// All jobs run on one worker thread in the order they were issued, so a hash, read
// or release of a storage always sees its earlier writes. SHA-1 runs on the hashers,
// fed by the worker in that same order: each written block goes on to its piece's
// running hash on the piece's hasher while the worker writes the next ones, and a hash
// job reaches that hasher after every block of its piece. Whatever a hasher works on
// for a storage (its running hashes, a read-back) is queued there by the worker; what
// ends a storage's use (its files closed, its last reference) passes every hasher in
// turn, after the jobs queued on each before it. So no two threads touch the same
// state unguarded.
class LtDiskIo final : public lt::disk_interface, public lt::buffer_allocator_interface
{
public:
  LtDiskIo(lt::io_context &ioc, const lt::settings_interface &settings, LtStorageRegistry *registry)
      : ioc(ioc), settings(settings), registry(registry),
        worker(ioc, [](std::vector<Job> &batch, size_t at) { return writeRun(batch, at); })
  {
    for (std::unique_ptr<JobThread> &h : hashers)
    {
      h = std::make_unique<JobThread>(ioc);
      h->start();
    }
    worker.start();
  }
  ~LtDiskIo() override { abort(true); }

  lt::storage_holder new_torrent(const lt::storage_params &p, const std::shared_ptr<void> &torrent) override
  {
    auto s = std::make_shared<LtStorage>();
    std::vector<uint8_t> hash(p.info_hash.begin(), p.info_hash.end());
    LtStorageRegistry::Entry entry;
    if (registry->find(hash, entry))
    {
      s->files = entry.files;
      s->resume = std::move(entry.resume);
      s->owner = std::move(entry.owner);
      s->gate = std::move(entry.gate);
      s->files->attach(settings.get_int(lt::settings_pack::file_pool_size));
    }
    else
      ke_log("No in-place storage registered for the torrent");
    s->layout = &p.files;
    s->torrent = torrent;
    std::lock_guard<std::mutex> hold(mutex);
    int index = 0;
    while (storages.count(index))
      ++index;
    storages[index] = s;
    return lt::storage_holder(lt::storage_index_t(index), *this);
  }

  void remove_torrent(lt::storage_index_t index) override
  {
    LtStoragePtr s = get(index);
    {
      std::lock_guard<std::mutex> hold(mutex);
      storages.erase(int(static_cast<int>(index)));
    }
    // a check still held is dropped here, on the network thread, with its handler
    dropParkedCheck(s);
    // The storage keeps the torrent object alive, and after the removal this job holds
    // the last reference: dropped here, the torrent and its plugins would be destroyed
    // on the disk threads while the network thread still works on their peers. The
    // reference goes back to the network thread instead, after the storage's earlier
    // jobs on both threads have run and released theirs (each thread runs its jobs one
    // by one, in order, and the hasher gets the storage's work only from the worker).
    if (s)
      worker.push(
          [this, s]() mutable
          {
            afterHashers(
                [this, last = std::move(s)]() mutable
                {
                  // after any read-back of a hash job, which opens files again
                  if (last->files)
                    last->files->closeAll();
                  complete([last = std::move(last)] {});
                });
          });
  }

  void async_read(lt::storage_index_t index, const lt::peer_request &r,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error &)> handler, lt::disk_job_flags_t) override
  {
    LtStoragePtr s = get(index);
    worker.push(
        [this, s, r, handler]
        {
          lt::storage_error error;
          char *buf = new char[size_t(r.length)];
          if (!s || !s->files)
            error.ec = lt::errors::invalid_piece_index;
          else
            s->files->read(buf, r.length, static_cast<int>(r.piece), r.start, error);
          auto holder = std::make_shared<lt::disk_buffer_holder>(*this, buf, r.length);
          complete([handler, holder, error] { handler(std::move(*holder), error); });
        });
  }

  bool async_write(lt::storage_index_t index, const lt::peer_request &r, const char *buf, std::shared_ptr<lt::disk_observer> o,
                   std::function<void(const lt::storage_error &)> handler, lt::disk_job_flags_t) override
  {
    auto block = std::make_shared<PendingWrite>();
    block->storage = get(index);
    block->request = r;
    block->data = blockBuffers().take();
    block->data.assign(buf, buf + r.length);
    int64_t limit = settings.get_int(lt::settings_pack::max_queued_disk_bytes);
    waitForQueueRoom(std::max(kQueueHardCap, kQueueHardFactor * limit));
    int64_t queued = queuedBytes.fetch_add(r.length) + r.length;
    const bool overLimit = queued > limit;
    // The observer is registered before its block is queued: the hasher may drain the
    // queue and wake the observers before this call returns, and one added after that
    // wake-up would wait for a write that never comes.
    if (overLimit)
    {
      std::lock_guard<std::mutex> hold(mutex);
      observers.push_back(o);
    }
    worker.push(
        [this, block, handler, limit]
        {
          const LtStoragePtr &s = block->storage;
          const lt::peer_request &r = block->request;
          lt::storage_error error;
          int stored = -1; // -1: nothing written, the piece's running hash is dropped
          if (!s || !s->files)
            error.ec = lt::errors::invalid_piece_index;
          else if (block->written)
            stored = r.length;
          else if (s->files->write(block->data.data(), r.length, static_cast<int>(r.piece), r.start, error, &stored) < 0)
            stored = -1;
          complete([handler, error] { handler(error); });
          // The block counts against the queue limit until the hasher is done with it.
          hasherOf(static_cast<int>(r.piece))
              .push(
                  [this, block, stored, limit]
                  {
                    const LtStoragePtr &s = block->storage;
                    const lt::peer_request &r = block->request;
                    if (s && s->files)
                    {
                      if (stored < 0)
                        s->dropRunning(static_cast<int>(r.piece));
                      else
                        hashWritten(*s, static_cast<int>(r.piece), r.start, block->data.data(), r.length, stored);
                    }
                    int64_t left = queuedBytes.fetch_sub(r.length) - r.length;
                    if (left <= limit / 2)
                      wakeObservers();
                    if (writerWaiting)
                    {
                      std::lock_guard<std::mutex> hold(roomMutex);
                      room.notify_all();
                    }
                  });
        },
        block);
    return overLimit;
  }

  void async_hash(lt::storage_index_t index, lt::piece_index_t piece, lt::span<lt::sha256_hash>, lt::disk_job_flags_t,
                  std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> handler) override
  {
    LtStoragePtr s = get(index);
    worker.push(
        [this, s, piece, handler]
        {
          ++hashJobCount;
          // the handlers of the piece's writes reach the network thread before its hash
          worker.flush();
          hasherOf(static_cast<int>(piece)).push([this, s, piece, handler] { hashPiece(s, piece, handler); });
        });
  }

  void async_hash2(lt::storage_index_t, lt::piece_index_t piece, int, lt::disk_job_flags_t,
                   std::function<void(lt::piece_index_t, const lt::sha256_hash &, const lt::storage_error &)> handler) override
  {
    lt::storage_error error;
    error.ec = boost::asio::error::operation_not_supported;
    boost::asio::post(ioc, [handler, piece, error] { handler(piece, lt::sha256_hash(), error); });
  }

  void async_move_storage(lt::storage_index_t, std::string p, lt::move_flags_t,
                          std::function<void(lt::status_t, const std::string &, const lt::storage_error &)> handler) override
  {
    boost::asio::post(ioc, [handler, p] { handler(lt::status_t::no_error, p, lt::storage_error()); });
  }

  void async_release_files(lt::storage_index_t index, std::function<void()> handler) override
  {
    LtStoragePtr s = get(index);
    worker.push(
        [this, s, handler]
        {
          // closed once the hash jobs queued before have run: a read-back opens files
          afterHashers(
              [this, s, handler]
              {
                if (s && s->files)
                  s->files->closeAll();
                if (handler)
                  complete(handler);
              });
        });
  }

  void async_check_files(lt::storage_index_t index, const lt::add_torrent_params *resumeData,
                         lt::aux::vector<std::string, lt::file_index_t>,
                         std::function<void(lt::status_t, const lt::storage_error &)> handler) override
  {
    LtStoragePtr s = get(index);
    (void)resumeData; // read through our own parse of the same bytes, kept in the registry
    std::function<void()> check = [this, s, handler]
    {
      lt::storage_error error;
      lt::status_t status = lt::status_t::no_error;
      if (!s || !s->files)
        status = lt::status_t::need_full_check;
      else if (!s->resume.empty())
      {
        if (!s->files->verifyResume(s->resume, error))
          status = lt::status_t::need_full_check;
      }
      else if (s->files->hasAnyFile())
        status = lt::status_t::need_full_check;
      complete([handler, status, error] { handler(status, error); });
    };
    if (s && s->gate)
    {
      std::lock_guard<std::mutex> hold(s->gate->mutex);
      if (!s->gate->open)
      {
        s->gate->parked = [this, check = std::move(check)]() mutable { worker.push(std::move(check)); };
        return;
      }
    }
    worker.push(std::move(check));
  }

  void async_stop_torrent(lt::storage_index_t index, std::function<void()> handler) override
  {
    async_release_files(index, std::move(handler));
  }

  void async_rename_file(lt::storage_index_t, lt::file_index_t file, std::string name,
                         std::function<void(const std::string &, lt::file_index_t, const lt::storage_error &)> handler) override
  {
    boost::asio::post(ioc, [handler, name, file] { handler(name, file, lt::storage_error()); });
  }

  void async_delete_files(lt::storage_index_t, lt::remove_flags_t,
                          std::function<void(const lt::storage_error &)> handler) override
  {
    boost::asio::post(ioc, [handler] { handler(lt::storage_error()); });
  }

  void async_set_file_priority(
      lt::storage_index_t, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(const lt::storage_error &, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> handler) override
  {
    boost::asio::post(ioc, [handler, prio] { handler(lt::storage_error(), prio); });
  }

  void async_clear_piece(lt::storage_index_t index, lt::piece_index_t piece,
                         std::function<void(lt::piece_index_t)> handler) override
  {
    LtStoragePtr s = get(index);
    worker.push(
        [this, s, piece, handler]
        {
          if (s && s->files)
            s->files->onPieceFailed(static_cast<int>(piece));
          // the piece's new blocks reach the hasher after this
          if (s)
            hasherOf(static_cast<int>(piece)).push([s, piece] { s->dropRunning(static_cast<int>(piece)); });
          complete([handler, piece] { handler(piece); });
        });
  }

  void update_stats_counters(lt::counters &) const override {}
  std::vector<lt::open_file_state> get_status(lt::storage_index_t) const override { return {}; }

  // Always waits for the queued jobs: their handlers must reach the io_context while
  // the session still runs it; a handler left there past the session's end is
  // destroyed with parts of the session already gone. The worker ends first: its jobs
  // may still queue work on the hasher.
  void abort(bool) override
  {
    std::vector<LtStoragePtr> all;
    {
      std::lock_guard<std::mutex> hold(mutex);
      for (const auto &entry : storages)
        all.push_back(entry.second);
    }
    for (const LtStoragePtr &s : all)
      dropParkedCheck(s);
    worker.stop();
    for (std::unique_ptr<JobThread> &h : hashers)
      h->stop();
  }

  void submit_jobs() override {}
  void settings_updated() override {}

  void free_disk_buffer(char *b) override { delete[] b; }

private:
  // On the worker, before the block write at `at` of a batch runs: the blocks written
  // by the jobs from there on that continue one another in one file go out in one
  // system call; each job then only completes its block.
  static size_t writeRun(std::vector<Job> &batch, size_t at)
  {
    const PendingWrite *head = batch[at].write.get();
    if (!head || !head->storage || !head->storage->files)
      return 0;
    std::vector<LtStorageFiles::Block> blocks;
    for (size_t i = at; i < batch.size() && batch[i].write && batch[i].write->storage == head->storage; ++i)
    {
      const PendingWrite &w = *batch[i].write;
      blocks.push_back({w.data.data(), w.request.length, static_cast<int>(w.request.piece), w.request.start});
    }
    const size_t n = blocks.size() < 2 ? 0 : head->storage->files->writeRun(blocks.data(), blocks.size());
    for (size_t i = at; i < at + n; ++i)
      batch[i].write->written = true;
    return n;
  }

  // On the hasher: the piece's running hash when its blocks came in order from its
  // start to its end, else the piece read back from the files.
  void hashPiece(const LtStoragePtr &s, lt::piece_index_t piece,
                 const std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> &handler)
  {
    lt::storage_error error;
    lt::hasher h;
    if (!s || !s->files)
      error.ec = lt::errors::invalid_piece_index;
    else if (!takeRunningHash(*s, piece, h))
    {
      const int size = s->layout->piece_size(piece);
      std::vector<char> block(16384);
      for (int offset = 0; offset < size && !error; offset += int(block.size()))
      {
        int n = std::min(int(block.size()), size - offset);
        if (s->files->read(block.data(), n, static_cast<int>(piece), offset, error) < 0)
          break;
        h.update(block.data(), n);
      }
    }
    lt::sha1_hash hash = h.final();
    complete([handler, piece, hash, error] { handler(piece, hash, error); });
  }

  // The piece's running hash into `h` when its blocks came from its start to its end;
  // the running hash is dropped either way.
  static bool takeRunningHash(LtStorage &s, lt::piece_index_t piece, lt::hasher &h)
  {
    std::unordered_map<int, LtStorage::RunningHash> &running = s.runningOf(static_cast<int>(piece));
    auto it = running.find(static_cast<int>(piece));
    if (it == running.end())
      return false;
    const bool whole = it->second.next == s.layout->piece_size(piece);
    if (whole)
      h = it->second.hasher;
    running.erase(it);
    return whole;
  }

  // Feeds a written block to its piece's running hash when it continues it; bytes past
  // the file's end count as the zeros a read would return.
  static void hashWritten(LtStorage &s, int piece, int start, const char *data, int length, int stored)
  {
    std::unordered_map<int, LtStorage::RunningHash> &running = s.runningOf(piece);
    if (start == 0)
      running[piece] = LtStorage::RunningHash();
    auto it = running.find(piece);
    if (it == running.end())
      return;
    if (it->second.next != start)
    {
      // a gap or a rewrite: the stored bytes are hashed from the file later
      running.erase(it);
      return;
    }
    it->second.hasher.update(data, stored);
    if (stored < length)
    {
      static const std::vector<char> zeros(16384);
      for (int left = length - stored; left > 0;)
      {
        const int n = std::min(left, int(zeros.size()));
        it->second.hasher.update(zeros.data(), n);
        left -= n;
      }
    }
    it->second.next = start + length;
  }

  static void dropParkedCheck(const LtStoragePtr &s)
  {
    if (!s || !s->gate)
      return;
    std::function<void()> parked;
    {
      std::lock_guard<std::mutex> hold(s->gate->mutex);
      s->gate->open = true;
      parked.swap(s->gate->parked);
    }
  }

  LtStoragePtr get(lt::storage_index_t index)
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = storages.find(static_cast<int>(index));
    return it == storages.end() ? nullptr : it->second;
  }

  // Hands a finished job's handler to the network thread: on the worker or the hasher
  // it waits for the end of the batch, so that one post runs the handlers of many jobs.
  void complete(std::function<void()> handler)
  {
    if (worker.onThread())
      return worker.complete(std::move(handler));
    for (std::unique_ptr<JobThread> &h : hashers)
      if (h->onThread())
        return h->complete(std::move(handler));
    boost::asio::post(ioc, std::move(handler));
  }

  JobThread &hasherOf(int piece) { return *hashers[size_t(piece) % kHashers]; }

  // Runs `job` on the last hasher once every hasher has run the jobs queued on it
  // before this call: it passes them one after the other. Called on the worker. Each
  // thread posts the handlers of its earlier jobs before the job moves on: held to the
  // end of a batch, they could reach the network thread after the job's own.
  void afterHashers(std::function<void()> job, size_t from = 0)
  {
    if (from == 0)
      worker.flush();
    else
      hashers[from - 1]->flush();
    if (from + 1 >= kHashers)
      return hashers[from]->push(std::move(job));
    hashers[from]->push([this, job = std::move(job), from]() mutable { afterHashers(std::move(job), from + 1); });
  }

  // The disk threads never wait for the network thread, so the wait ends as they work.
  void waitForQueueRoom(int64_t cap)
  {
    if (queuedBytes <= cap)
      return;
    std::unique_lock<std::mutex> hold(roomMutex);
    writerWaiting = true;
    room.wait_for(hold, std::chrono::milliseconds(kQueueWaitMs), [&] { return queuedBytes <= cap; });
    writerWaiting = false;
  }

  void wakeObservers()
  {
    std::vector<std::weak_ptr<lt::disk_observer>> waiting;
    {
      std::lock_guard<std::mutex> hold(mutex);
      waiting.swap(observers);
    }
    if (waiting.empty())
      return;
    boost::asio::post(ioc,
                      [waiting]
                      {
                        for (const auto &w : waiting)
                          if (auto o = w.lock())
                            o->on_disk();
                      });
  }

  lt::io_context &ioc;
  const lt::settings_interface &settings;
  LtStorageRegistry *registry;
  std::atomic<int64_t> queuedBytes{0};
  std::atomic<bool> writerWaiting{false};
  std::mutex roomMutex; // with room: the network thread's wait for the write queue to shrink
  std::condition_variable room;
  std::mutex mutex; // guards storages, observers
  std::map<int, LtStoragePtr> storages;
  std::vector<std::weak_ptr<lt::disk_observer>> observers;
  JobThread worker; // files: every job, in the order issued
  // SHA-1 of the written blocks and the hash jobs, each piece on its own one, in the
  // worker's order
  std::array<std::unique_ptr<JobThread>, kHashers> hashers;
};
} // namespace

lt::disk_io_constructor_type lt_storage_disk_io(LtStorageRegistry *registry)
{
  return [registry](lt::io_context &ioc, const lt::settings_interface &settings, lt::counters &)
  { return std::unique_ptr<lt::disk_interface>(new LtDiskIo(ioc, settings, registry)); };
}
