// The storage's side of fast-resume data: checking the data libtorrent hands over
// against the files on disk, and adding the storage's own keys when it is saved.
#include "updater/downloader/bt/ltResume.h"
#include "updater/core/keBencode.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLog.h"
#include "updater/downloader/bt/ltStorage.h"
#include "updater/downloader/kedFileUtils.h"
#include <iterator>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <time.h>

namespace
{
bool non_empty_list(const KeParserVal &root, const char *key)
{
  return root.has(key) && root.get(key).isArray() && !root.get(key).elements().empty();
}

// The monotonic clock, so a change of the system time cannot distort the measured duration.
int64_t monotonic_ms()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
} // namespace

// The resume data is read from the same bytes libtorrent got, through our own parser:
// libtorrent's own reading drops "file sizes", which this check needs.
bool LtStorageFiles::verifyResume(const std::vector<uint8_t> &resumeData, lt::storage_error &error)
{
  KeBencode parser;
  KeBytes hash;
  error.operation = lt::operation_t::check_resume;
  if (resumeData.size() > UINT32_MAX || !parser.parseWithInfoHash(resumeData.data(), uint32_t(resumeData.size()), hash) ||
      !parser.root.isDict())
  {
    error.ec = lt::errors::not_a_dictionary;
    return false;
  }
  const KeParserVal &root = parser.root;
  static const struct
  {
    const char *key, *message;
  } lists[] = {{"mapped_files", "No files in resume info"},
               {"file_priority", "No file priorities in resume info"},
               {"file sizes", "No file sizes in resume info"}};
  for (const auto &l : lists)
    if (!non_empty_list(root, l.key))
    {
      ke_log("%s", l.message);
      error.ec = lt::errors::no_files_in_resume_data;
      return false;
    }
  const auto &mapped = root.get("mapped_files").elements();
  const auto &priorities = root.get("file_priority").elements();
  const auto &sizes = root.get("file sizes").elements();
  if (mapped.size() != priorities.size() || mapped.size() != sizes.size())
  {
    error.ec = lt::errors::mismatching_number_of_files;
    return false;
  }

  std::lock_guard<std::recursive_mutex> hold(mutex);
  if (!manifest) // detached: its project is gone
  {
    error.ec = lt::errors::session_is_closing;
    return false;
  }
  const int64_t started = monotonic_ms();
  std::fill(haveBits.begin(), haveBits.end(), false);
  pieceBytes.clear();
  const int pieces = int(pieceMap.size());
  const int32_t pieceLength = manifest->pieceLength;
  if (root.has("pieces") && root.get("pieces").isString())
  {
    const KeBytes &bits = root.get("pieces").bytes();
    for (int p = 0; p < pieces && size_t(p) < bits.size(); ++p)
      if (bits[size_t(p)] & 1)
      {
        haveBits[size_t(p)] = true;
        bytesOf(p) = pieceLength;
      }
  }
  else
    ke_log("Resume info with no piece status");

  if (root.has("unfinished") && root.get("unfinished").isArray())
  {
    int64_t blocksPerPiece =
        root.has("blocks per piece") && root.get("blocks per piece").isInt() ? root.get("blocks per piece").asInt64() : 0;
    if (blocksPerPiece <= 0 || blocksPerPiece > pieceLength)
    {
      ke_log("Block per piece not found in resume");
      error.ec = lt::errors::invalid_blocks_per_piece;
      return false;
    }
    const int64_t blockSize = pieceLength / blocksPerPiece;
    const size_t maskLength = blocksPerPiece <= 8 ? 1 : size_t(blocksPerPiece / 8);
    for (const KeParserVal &u : root.get("unfinished").elements())
    {
      int64_t piece = u.isDict() && u.has("piece") && u.get("piece").isInt() ? u.get("piece").asInt64() : -1;
      if (piece < 0 || piece >= pieces)
      {
        error.ec = lt::errors::invalid_piece_index;
        return false;
      }
      if (!u.has("bitmask") || !u.get("bitmask").isString() || u.get("bitmask").bytes().size() != maskLength)
        continue;
      const KeBytes &mask = u.get("bitmask").bytes();
      for (size_t bit = 0; bit < maskLength * 8; ++bit)
      {
        int64_t start = int64_t(bit) * blockSize;
        if (!(mask[bit / 8] >> (bit % 8) & 1) || start >= pieceLength)
          continue;
        int64_t add = start + blockSize > pieceLength ? pieceLength % blockSize : blockSize;
        int32_t &count = bytesOf(int(piece));
        count = int32_t(std::min<int64_t>(INT32_MAX, count + add));
      }
    }
  }

  // The folders on the way are looked at once each: a first install asks about thousands
  // of files, none of whose folders exist yet. A push into the cache makes folders, so
  // what was seen is forgotten after each.
  KedFileLookup lookup;
  for (size_t i = 0; i < torrentFiles.size() && i < mapped.size(); ++i)
  {
    const int32_t r = torrentFiles[i];
    if (r < 0 || !priorities[i].isInt() || priorities[i].asInt64() == 0)
      continue;
    const KeParserVal &entry = sizes[i];
    if (!entry.isArray() || entry.elements().size() < 2 || !entry.elements()[0].isInt() || !entry.elements()[1].isInt())
    {
      error.ec = lt::errors::mismatching_file_size;
      error.file(lt::file_index_t(int(i)));
      return false;
    }
    const int64_t resumeSize = entry.elements()[0].asInt64();
    const int64_t resumeTime = entry.elements()[1].asInt64();
    const KedKepContent::File &rec = manifest->files[size_t(r)];
    bool final = true, moved = false;
    for (int32_t p = recordPieces[size_t(r)].first; p <= recordPieces[size_t(r)].second; ++p)
      if (!haveBits[size_t(p)])
      {
        final = false;
        break;
      }
    finalBits[size_t(r)] = final;
    if (!final && !cacheFolder->empty() && lookup.exists(KePath(*gameFolder, rec.path.str())))
    {
      for (Slot &s : openFiles)
        if (s.record == r)
          closeSlot(s);
      const bool pushed = ked_kep_cache_push(*gameFolder, *cacheFolder, rec.path, &moved);
      const int pushError = errno;
      lookup.forget();
      if (!pushed)
      {
        error.ec = lt::error_code(pushError, lt::system_category());
        error.file(lt::file_index_t(int(i)));
        return false;
      }
    }
    KePath path = filePath(size_t(r));
    const bool exists = lookup.exists(path);
    const int64_t diskSize = exists ? ke_file_size(path) : 0;
    const int64_t diskTime = exists ? ke_file_mtime(path) : 0;
    if (diskSize != resumeSize)
    {
      ke_log("File %s size %lld mismatch with resume info size %lld", path.c_str(), (long long)diskSize, (long long)resumeSize);
      error.ec = lt::errors::mismatching_file_size;
      error.file(lt::file_index_t(int(i)));
      return false;
    }
    if (!moved && diskTime != resumeTime)
    {
      ke_log("File %s time %lld mismatch with resume info time %lld", path.c_str(), (long long)diskTime, (long long)resumeTime);
      error.ec = lt::errors::mismatching_file_timestamp;
      error.file(lt::file_index_t(int(i)));
      return false;
    }
    if (final && diskTime >= 0 && rec.mtime > 0)
      ked_set_file_time(path, rec.mtime, false);
  }
  const int64_t elapsed = monotonic_ms() - started;
  ke_log("Inited LT-storage from resume for %u.%03u seconds", unsigned(elapsed / 1000), unsigned(elapsed % 1000));
  error = lt::storage_error();
  return true;
}

void LtStorageFiles::writeResume(lt::entry &resume)
{
  std::lock_guard<std::recursive_mutex> hold(mutex);
  lt::entry::list_type &sizes = resume["file sizes"].list();
  sizes.clear();
  // Pads and missing files get a pair of zeros rather than being left out, which keeps the list in
  // step with the torrent's file indices for verifyResume().
  for (int32_t r : torrentFiles)
  {
    lt::entry::list_type pair;
    int64_t size = 0, time = 0;
    if (r >= 0)
    {
      KePath path = filePath(size_t(r));
      if (ke_file_exists(path))
        size = ke_file_size(path), time = ke_file_mtime(path);
    }
    pair.emplace_back(size);
    pair.emplace_back(time);
    sizes.emplace_back(std::move(pair));
  }
  std::string &pieces = resume["pieces"].string();
  // Bytes already in the string stay as they are, and new ones start at 0. The loop only raises to
  // 3 the pieces that are both marked as had and fully counted.
  pieces.resize(pieceMap.size(), '\0');
  for (size_t p = 0; p < pieceMap.size(); ++p)
    if (haveBits[p] && bytesOfPiece(int(p)) >= pieceMap[p].length)
      pieces[p] = 3;
}

namespace
{
const int kBlockSize = 16384;
}

// Counts the real files before the given one: with the files a, pad, b, torrent index 2 gives 1. A
// pad's index gives that of the next real file. An index out of range gives 0, which a caller
// cannot tell from the first file.
int ked_torrent_to_file_index(int torrentIndex, const lt::file_storage &files)
{
  if (torrentIndex < 0 || torrentIndex >= files.num_files())
  {
    ke_log("Wrong torrent file index %d", torrentIndex);
    return 0;
  }
  int index = 0;
  for (int i = 0; i < torrentIndex; ++i)
    if (!files.pad_file_at(lt::file_index_t(i)))
      ++index;
  return index;
}

// Walks the torrent's files and skips pads: with a, pad, b, file index 1 gives 2. Index 0 is
// answered without the walk, which relies on the torrent not starting with a pad. Failures also
// return 0.
int ked_file_to_torrent_index(size_t fileIndex, const std::vector<KedKepContent::File> &records, const lt::file_storage &files)
{
  if (fileIndex >= records.size())
  {
    ke_log("Wrong torrent file index %zu", fileIndex);
    return 0;
  }
  if (fileIndex == 0)
    return 0;
  size_t seen = 0;
  for (int i = 0; i < files.num_files(); ++i)
  {
    if (files.pad_file_at(lt::file_index_t(i)))
      continue;
    if (seen == fileIndex)
      return i;
    ++seen;
  }
  ke_log("End of storage files list reached");
  return 0;
}

bool makeFastResumeData(lt::entry &resume, const KePath &gameFolder, const lt::torrent_info &torrent,
                        const lt::file_storage &files, const KedBitmap &selection, const KedBitmap &givenPieces, KeEvent *stop,
                        const KePath *cacheFolder)
{
  const int pieceCount = torrent.num_pieces();
  const bool haveGiven = givenPieces.bits != 0;
  KedBitmap local;
  if (!haveGiven)
    local.resize(size_t(pieceCount));
  const int pieceLength = torrent.piece_length();

  resume["file-format"] = "libtorrent resume file";
  resume["file-version"] = 1;
  lt::sha1_hash hash = torrent.info_hashes().v1;
  resume["info-hash"] = std::string(hash.data(), hash.size());
  resume["libtorrent-version"] = "1.1.13.0";
  for (const char *key : {"total_uploaded", "total_downloaded", "active_time", "finished_time", "seeding_time", "num_seeds",
                          "num_downloaders", "upload_rate_limit", "download_rate_limit", "sequential_download", "paused",
                          "auto_managed", "seed_mode", "super_seeding"})
    resume[key] = 0;
  resume["max_connections"] = 2147483647;
  resume["max_uploads"] = 2147483647;
  resume["blocks per piece"] = pieceLength / std::min(pieceLength, kBlockSize);
  resume["trackers"] = lt::entry::list_type();
  lt::entry::list_type &mapped = resume["mapped_files"].list();
  lt::entry::list_type &priorities = resume["file_priority"].list();
  lt::entry::list_type &sizes = resume["file sizes"].list();

  if (stop && stop->isSet())
    return false;
  // The game's index of each file counted on the way: looking it up for every file
  // would walk the files before it each time, a pause for a game of many files.
  int real = 0;
  KedFileLookup lookup;
  for (int i = 0; i < files.num_files(); ++i)
  {
    const lt::file_index_t fi(i);
    const bool pad = files.pad_file_at(fi);
    const int r = real;
    if (!pad)
      ++real;
    const std::string path = files.file_path(fi);
    mapped.emplace_back(path);
    lt::entry::list_type entry;
    if (pad || !selection.test(size_t(r)))
    {
      priorities.emplace_back(0);
      if (pad)
      {
        entry.emplace_back(files.file_size(fi));
        entry.emplace_back(int64_t(files.mtime(fi)));
        entry.emplace_back(0);
        sizes.emplace_back(std::move(entry));
        if (stop && stop->isSet())
          return false;
        continue;
      }
    }
    else
      priorities.emplace_back(1);
    int complete = 0;
    if (!pad && selection.test(size_t(r)))
    {
      complete = 1;
      const int64_t size = files.file_size(fi);
      if (size > 0)
      {
        int first = static_cast<int>(files.map_file(fi, 0, 1).piece);
        int last = static_cast<int>(files.map_file(fi, size - 1, 1).piece);
        for (int p = first; p <= last; ++p)
        {
          if (haveGiven && !givenPieces.test(size_t(p)))
          {
            complete = 0;
            break;
          }
          if (!haveGiven)
            local.set(size_t(p));
        }
      }
    }
    const KePath rel = KePath(path).withoutFirstComponent();
    KePath disk;
    bool exists;
    if (cacheFolder && !cacheFolder->empty() && !complete)
    {
      // The game folder's file where there is one (found there on the way, so not looked
      // for again), else the cache's.
      bool inCache = false;
      disk = ked_file_path(gameFolder, *cacheFolder, rel, &inCache, &lookup);
      exists = !inCache || lookup.exists(disk);
    }
    else
    {
      disk = KePath(gameFolder, rel.str());
      exists = lookup.exists(disk);
    }
    entry.emplace_back(exists ? ke_file_size(disk) : 0);
    entry.emplace_back(exists ? ke_file_mtime(disk) : 0);
    entry.emplace_back(complete);
    sizes.emplace_back(std::move(entry));
    if (stop && stop->isSet())
      return false;
  }
  const KedBitmap &set = haveGiven ? givenPieces : local;
  std::string pieces(size_t(pieceCount), '\0');
  for (int p = 0; p < pieceCount; ++p)
    if (set.test(size_t(p)))
      pieces[size_t(p)] = 3;
  resume["pieces"] = pieces;
  return true;
}

bool makeFastResumeBytes(std::vector<char> &out, const KePath &gameFolder, const lt::torrent_info &torrent,
                         const lt::file_storage &files, const KedBitmap &selection, const KedBitmap &pieces, KeEvent *stop,
                         const KePath *cacheFolder)
{
  lt::entry resume;
  if (!makeFastResumeData(resume, gameFolder, torrent, files, selection, pieces, stop, cacheFolder))
    return false;
  out.clear();
  lt::bencode(std::back_inserter(out), resume);
  // Stop is looked at once more after the encoding, so `out` can be filled although the result is
  // false.
  return !(stop && stop->isSet());
}

std::vector<char> ked_write_resume(const lt::add_torrent_params &params, LtStorageFiles &storage)
{
  lt::entry resume = lt::write_resume_data(params);
  // Must come between libtorrent's writing and the encoding: without the "file sizes" added here,
  // verifyResume() would refuse the data at the next start.
  storage.writeResume(resume);
  std::vector<char> out;
  lt::bencode(std::back_inserter(out), resume);
  return out;
}
