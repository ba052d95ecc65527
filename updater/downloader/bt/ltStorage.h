// The in-place storage: libtorrent's disk jobs for a project's torrent read and write
// the game's own files. A changed file is patched in the manifest-contents cache
// folder and moved back into the game folder only when every piece of it is verified
// and written, so the game folder never holds a half-written file.
#pragma once
#include "updater/core/kePath.h"
#include "updater/downloader/kedKep.h"
#include <atomic>
#include <deque>
#include <functional>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/session_params.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <utility>
#include <vector>

// A file of the torrent became final (complete and in place in the game folder). The
// storage queues these for the project's download to take: libtorrent 2.0 keeps its
// alert manager to itself, so no alert of ours can join the session's queue.
struct LtStorageFileCompleteAlert
{
  int32_t fileIndex = -1; // in the torrent; -1 when the record has none
};

// Per-project state behind the storage: piece maps over the manifest's records, a
// small pool of open files, which pieces are verified and fully written, which files
// are final. One recursive mutex guards it all.
class LtStorageFiles
{
public:
  struct PieceEntry
  {
    int32_t record = -1;
    int64_t offset = 0; // of the piece in the record's file
    int32_t length = 0; // of the piece within the file
  };

  LtStorageFiles(KedKepContent *manifest, const KePath *gameFolder, const KePath *cacheFolder);
  ~LtStorageFiles();
  LtStorageFiles(const LtStorageFiles &) = delete;
  LtStorageFiles &operator=(const LtStorageFiles &) = delete;

  // Builds the maps on first use, and again (files closed, state cleared) when the
  // manifest was reloaded since they were built: maps of an older manifest would
  // write a new torrent's pieces into the wrong files.
  void attach(int openFileLimit);
  // The project behind the manifest and folders is going away while the disk thread may
  // still hold jobs of this storage: its files close and every later read, write, hash
  // or resume check fails instead of reaching the freed manifest.
  void detach();

  // Byte counts or -1 with the error filled in.
  int read(char *buffer, int length, int piece, int offset, lt::storage_error &error);
  // stored, when given, receives how many of the bytes went to the file (the rest fall
  // past its end and read back as zeros).
  int write(const char *buffer, int length, int piece, int offset, lt::storage_error &error, int *stored = nullptr);

  // A block for writeRun.
  struct Block
  {
    const char *data = nullptr;
    int length = 0;
    int piece = 0;
    int offset = 0; // in the piece
  };
  // Writes the longest leading run of blocks that follow one another inside one file
  // with a single system call, with the bookkeeping of as many write() calls; returns
  // how many blocks it wrote. 0 when fewer than two such blocks lead, or on any failure
  // (files may hold some of the bytes then): the caller writes them one by one with
  // write(), which reports the failure.
  size_t writeRun(const Block *blocks, size_t count);

  bool onPieceVerified(int piece);
  void onPieceFailed(int piece);
  bool isFileFinal(size_t record);
  // The position in `records` of the first one not final, looking from `from` on
  // (records.size() when none is left), under one lock for the whole walk.
  size_t firstNotFinal(const std::vector<size_t> &records, size_t from);
  // Counts the builds of the file maps: what was final before a build may not be now.
  uint64_t mapBuilds();
  bool isPieceComplete(int piece);
  KePath filePath(size_t record);
  void closeAll();
  bool hasAnyFile();

  // Torrent file indices of files that became final, in order.
  bool popCompletedFile(int &torrentFileIndex);
  // The first failure to move a finished file into the game folder since the last call
  // (errno and the file's place there).
  bool takeMoveFailure(int &error, KePath &path);

  // For the resume data and the pieces' hashes.
  int pieceCount();
  int32_t torrentIndexOfRecord(size_t record);
  const std::vector<int32_t> &torrentFileRecords() { return torrentFiles; }
  KedKepContent &kep() { return *manifest; }
  std::recursive_mutex &lock() { return mutex; }

  // For tests: runs on the moving thread, without the lock, once a complete file was
  // moved from the cache into the game folder and before it counts as final there.
  static std::function<void(LtStorageFiles &, int32_t record)> afterMove;

  // Resume data checks and output; see ltResume.cpp.
  bool verifyResume(const std::vector<uint8_t> &resumeData, lt::storage_error &error);
  void writeResume(lt::entry &resume);

private:
  struct Slot
  {
    int32_t record = -1;
    KePath path;
    FILE *file = nullptr;
    int64_t position = 0;
    bool lastWasWrite = false;
    int64_t openTime = 0;
    uint64_t useOrder = 0;
  };
  void buildMaps(int openFileLimit);
  int writeLocked(const char *buffer, int length, int piece, int offset, lt::storage_error &error, int *stored);
  size_t writeRunLocked(const Block *blocks, size_t count);
  // Moves the files checkComplete found complete into the game folder, without the lock
  // held through the moves; then they are final (or the move failure is noted).
  void finishMoves();
  Slot *openFor(int32_t record, int64_t position, bool forWrite, lt::storage_error &error);
  void closeSlot(Slot &slot);
  bool checkComplete(int32_t record);
  int32_t &bytesOf(int piece);
  int32_t bytesOfPiece(int piece) const;
  void fail(lt::storage_error &error, lt::error_code code, int32_t record, lt::operation_t op);

  std::recursive_mutex mutex; // guards every field below
  KedKepContent *manifest;
  const KePath *gameFolder;
  const KePath *cacheFolder;
  std::vector<uint8_t> builtFor; // info hash the maps were built for
  size_t builtRecordCount = 0;
  uint64_t builds = 0;
  bool anyFile = false;
  std::vector<Slot> openFiles;
  uint64_t useCounter = 0;
  std::vector<int32_t> torrentFiles;
  std::vector<int32_t> torrentIndexOf; // each record's index in torrentFiles
  std::vector<bool> finalBits;
  std::vector<bool> movingBits; // complete, on their way from the cache to the game folder
  struct PendingMove
  {
    int32_t record;
    uint64_t builds; // of the maps the record belongs to
    KePath gameFolder, cacheFolder, path;
    int64_t mtime;
  };
  std::vector<PendingMove> pendingMoves;
  std::atomic<bool> movesWaiting{false}; // pendingMoves holds some (set under the lock)
  std::vector<PieceEntry> pieceMap;
  std::vector<std::pair<int32_t, int32_t>> recordPieces; // first, last (inclusive; last < first: none)
  std::vector<bool> haveBits;
  std::vector<std::pair<int32_t, int32_t>> pieceBytes; // piece, bytes on disk; sorted
  std::deque<LtStorageFileCompleteAlert> completed;
  int moveError = 0;
  KePath moveErrorPath;
  // Whether `completed` or `moveError` may hold something: the download looks after each
  // of its alerts, and a look at empty queues no longer waits for the lock the disk
  // thread holds through every write.
  std::atomic<bool> eventsWaiting{false};
};

// Holds a new torrent's resume-data check until its download has resumed the torrent.
// A torrent that passes the check while still paused resolves its web seeds but leaves
// them unconnected until the session's next second tick (up to a second later); checked
// after the resume, it connects them at once.
struct LtCheckGate
{
  std::mutex mutex; // guards both fields
  bool open = false;
  std::function<void()> parked; // queues the held check on the disk worker
};

// Which project state the disk I/O of a new torrent works on: filled by the download
// before it adds the torrent, keyed by the torrent's info hash.
class LtStorageRegistry
{
public:
  struct Entry
  {
    LtStorageFiles *files = nullptr;
    std::vector<uint8_t> resume; // the bencoded resume data handed to the add, if any
    // Keeps `files` alive while the disk I/O still holds the torrent's storage: its
    // last jobs run after libtorrent has reported the torrent removed.
    std::shared_ptr<void> owner;
    std::shared_ptr<LtCheckGate> gate; // set when the check waits for releaseCheck
  };
  // holdCheck: the torrent's resume check waits for releaseCheck.
  void put(const std::vector<uint8_t> &infoHash, LtStorageFiles *files, std::vector<uint8_t> resume = {},
           std::shared_ptr<void> owner = {}, bool holdCheck = false);
  void remove(const std::vector<uint8_t> &infoHash);
  bool find(const std::vector<uint8_t> &infoHash, Entry &entry);
  // Lets the held check of the torrent run (called after resuming it; idempotent).
  void releaseCheck(const std::vector<uint8_t> &infoHash);

private:
  // Orders info hashes by their bytes, then length. Written out because gcc 12 at -O3
  // misreads std::vector's own ordering, once inlined, as a memcmp of unbounded size.
  struct InfoHashLess
  {
    bool operator()(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) const
    {
      const size_t n = a.size() < b.size() ? a.size() : b.size();
      const int c = n ? memcmp(a.data(), b.data(), n) : 0;
      return c != 0 ? c < 0 : a.size() < b.size();
    }
  };
  std::mutex mutex; // guards entries
  std::map<std::vector<uint8_t>, Entry, InfoHashLess> entries;
};

// A disk I/O constructor for session_params: jobs of every storage run in order on
// our own worker thread, their handlers are posted back to the session's io_context.
lt::disk_io_constructor_type lt_storage_disk_io(LtStorageRegistry *registry);

// Counts the hash jobs a disk I/O instance ran (tests: a good resume spares rehashing).
uint64_t lt_storage_hash_jobs();
