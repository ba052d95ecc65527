#include "updater/downloader/bt/kedDownload.h"
#include "updater/core/keClock.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFind.h"
#include "updater/core/keLog.h"
#include "updater/core/keText.h"
#include "updater/core/keUrl.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/bt/kedPieceChecker.h"
#include "updater/downloader/bt/kedTorrentPlugins.h"
#include "updater/downloader/bt/ltResume.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedStrings.h"
#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fstream>
#include <iterator>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <map>
#include <sstream>
#include <string.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <zip.h>

namespace
{
// The loop and the waits block on a timer of this period. The alert queue gets the same timer as
// its waker, so one object serves both the regular turn and the arrival of alerts.
const int kTickMs = 50;
const int kStatusMs = 1000;
const int kStopWaitMs = 5000;
const int kFinishTicksBeforeForce = 5;
const int kCasualSeeds = 4;
const unsigned kMaxPriority = 7;
// Bounds one poll, so a flood of alerts cannot keep the loop from its tests for stop and pause.
// What is left over stays in the queue for the next turn.
const size_t kRecordsPerPoll = 1000;
const int kBlockSize = 16384;
// The key under which files outside the packs are kept in packFiles and in the sets of marked and
// finished packs, so that they run through the same completion steps as a real pack.
const char *const kBasePack = "-";
// The position is the list number given to KedLoader::trackers(): 0 is global, 1 local, 2 seeder.
// The names go to the log.
const char *const kTrackerListNames[] = {"global", "local", "seeder"};

// The numbers are those of libtorrent's own torrent_status states, since int(status.state) and the
// states carried by alert records are compared with them directly. They must not be renumbered.
enum TorrentState
{
  LT_CHECKING_FILES = 1,
  LT_DOWNLOADING_METADATA = 2,
  LT_DOWNLOADING = 3,
  LT_FINISHED = 4,
  LT_SEEDING = 5,
  LT_CHECKING_RESUME = 7,
};

void log_waited(const char *what, uint32_t started)
{
  // Unsigned subtraction gives the right span even if the 32-bit clock wrapped in between. The
  // remainder is padded to three digits: 2045 ms is logged as 2.045 seconds.
  uint32_t elapsed = ke_monotonic_ms() - started;
  ke_log("Waited %u.%03u seconds for %s", elapsed / 1000, elapsed % 1000, what);
}

std::string join_names(const KedNoCaseSet &names)
{
  std::string out;
  for (const std::string &n : names)
    out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The first and last piece a file touches, both inclusive, found by mapping its first and its last
// byte. A file that starts in piece 3 and ends in piece 5 gives {3, 5}. An empty file gives {0,
// -1}, so loops from first to last do nothing and last - first + 1 counts 0 pieces.
std::pair<int, int> piece_range(const lt::file_storage &files, int torrentIndex)
{
  const lt::file_index_t f(torrentIndex);
  const int64_t size = files.file_size(f);
  if (size <= 0)
    return {0, -1};
  return {static_cast<int>(files.map_file(f, 0, 1).piece), static_cast<int>(files.map_file(f, size - 1, 1).piece)};
}

// The local and remote ports of a TCP socket by its inode, from the kernel's tables.
bool find_socket_ports(unsigned long inode, int &local, int &remote)
{
  for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"})
  {
    std::ifstream in(table);
    std::string line;
    // The first row of the table holds the column headings.
    std::getline(in, line);
    while (std::getline(in, line))
    {
      std::istringstream fields(line);
      std::string slot, localAddress, remoteAddress, st, queues, timer, retransmit, uid, timeout;
      unsigned long node = 0;
      // The inode is the tenth column, so the nine before it are read just to get there. A row
      // that is too short or malformed puts the stream in a failed state and is passed over.
      fields >> slot >> localAddress >> remoteAddress >> st >> queues >> timer >> retransmit >> uid >> timeout >> node;
      if (!fields || node != inode)
        continue;
      // The kernel prints address and port in hexadecimal with a colon between them, so the text
      // after the last colon is read in base 16: 1F90 is port 8080.
      local = int(strtol(localAddress.substr(localAddress.rfind(':') + 1).c_str(), nullptr, 16));
      remote = int(strtol(remoteAddress.substr(remoteAddress.rfind(':') + 1).c_str(), nullptr, 16));
      return true;
    }
  }
  return false;
}

// Out of descriptors: the log shows what holds them.
void log_open_descriptors()
{
  // The names are gathered and the folder closed before any of them is examined, which frees a
  // descriptor for the socket tables opened further down. The listing also holds the descriptor
  // opendir() itself used; closed by then, it normally fails readlink() and is left out, though
  // the logged count includes it.
  std::vector<std::string> names;
  if (DIR *d = opendir("/proc/self/fd"))
  {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(e->d_name);
    closedir(d);
  }
  ke_log("Too many open files (%d files)", int(names.size()));
  for (const std::string &n : names)
  {
    std::string link = "/proc/self/fd/" + n;
    char target[4097];
    ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    struct stat st;
    if (length < 0 || stat(link.c_str(), &st) != 0)
      continue;
    // readlink() writes no terminator. The buffer was offered with one byte less than its size, so
    // this index is inside it even for the longest result.
    target[length] = 0;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
      ke_log("File %s", target);
    else if (S_ISSOCK(st.st_mode))
    {
      // A remote port of 0 marks a socket without a peer, which is logged as listening. For other
      // kinds of descriptor the type bits are shifted down to a small number, so a pipe shows as
      // type 1.
      int local = 0, remote = 0;
      if (!find_socket_ports(static_cast<unsigned long>(st.st_ino), local, remote))
        ke_log("Socket");
      else if (remote)
        ke_log("Connected socket from port %d to port %d", local, remote);
      else
        ke_log("Listening socket on port %d", local);
    }
    else
      ke_log("Other type %d", int((st.st_mode & S_IFMT) >> 12));
  }
}

bool is_symlink(const KePath &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Every file below a folder, and every symbolic link as an entry of its own: a link
// is never followed, so nothing outside the folder is listed.
void list_files_no_links(const KePath &folder, std::vector<KePath> &out)
{
  // A folder that cannot be opened adds nothing, and an entry that vanishes before lstat() is
  // passed over. Folders themselves are not put in the list, so the caller has to deal with the
  // empty ones left behind.
  DIR *d = opendir(folder.c_str());
  if (!d)
    return;
  while (dirent *e = readdir(d))
  {
    std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    KePath path(folder, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode))
      list_files_no_links(path, out);
    else
      out.push_back(path);
  }
  closedir(d);
}
} // namespace

// The storage object sits behind a shared pointer because startTorrent() hands a share of it to
// the storage registry, so it can outlive this download.
KedProject::Download::Download(KedProject *p, const char *name)
    : Action(p, name), storageOwner(std::make_shared<LtStorageFiles>(&p->kep(), &p->gameFolder(), &p->kepCacheFolder())),
      storageFiles(*storageOwner), alertQueue(std::make_shared<LtAlertQueue>())
{
  alertQueue->setWaker(&tick);
}

KedProject::Download::~Download()
{
  // The queue is shared as well and may still receive records, so it must let go of the timer
  // before that member is destroyed.
  alertQueue->setWaker(nullptr);
  // The disk thread may still run a hash or read of this torrent after it left the
  // session; it must not reach the project's manifest once the project is gone.
  storageFiles.detach();
  KedLoader *loader = project->loader();
  // startTorrent() fills the registry entry only after the queue was attached, so this one flag
  // tells whether both have to be undone. If the loader is already gone there is nothing to detach
  // from.
  if (queueAttached && loader)
  {
    loader->alertPump().detach(infoHash);
    loader->storageRegistry().remove(project->kep().infoHash);
  }
}

// ---- set-up

std::shared_ptr<lt::torrent_info> ked_manifest_torrent(const std::vector<uint8_t> &bytes)
{
  // libtorrent's default limits refuse a manifest of a large game; raise them to what
  // this manifest can hold at most.
  lt::load_torrent_limits limits;
  const int size = int(std::min<size_t>(bytes.size(), INT32_MAX));
  limits.max_buffer_size = std::max(limits.max_buffer_size, size);
  limits.max_decode_tokens = std::max(limits.max_decode_tokens, size);
  limits.max_pieces = std::max(limits.max_pieces, size / 20);
  return std::make_shared<lt::torrent_info>(lt::span<const char>(reinterpret_cast<const char *>(bytes.data()), size), limits,
                                            lt::from_span);
}

lt::file_storage ked_game_files(const lt::file_storage &orig, const std::string &folderName)
{
  // A manifest's files all sit in its top-level folder, which the storage keeps apart from
  // their paths: renaming it moves every file at once, where adding the files one by one
  // again splits each path anew (a pause for a game of many files).
  const std::string root = orig.name() + "/";
  bool underRoot = !orig.name().empty();
  for (int i = 0; underRoot && i < orig.num_files(); ++i)
  {
    const std::string path = orig.file_path(lt::file_index_t(i));
    underRoot = path.size() > root.size() && path.compare(0, root.size(), root) == 0;
  }
  lt::file_storage mapped;
  if (underRoot)
  {
    mapped = orig;
    mapped.set_name(folderName);
    return mapped;
  }
  mapped.set_piece_length(orig.piece_length());
  mapped.set_num_pieces(orig.num_pieces());
  for (int i = 0; i < orig.num_files(); ++i)
  {
    const lt::file_index_t f(i);
    std::string path = orig.file_path(f);
    size_t slash = path.find('/');
    std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
    mapped.add_file(rest.empty() ? folderName : folderName + "/" + rest, orig.file_size(f), orig.file_flags(f), orig.mtime(f));
  }
  return mapped;
}

KedTorrentAhead::KedTorrentAhead(const KePath &manifest)
{
  auto parse = [manifest]
  {
    Parsed out;
    if (!ke_read_file(manifest, out.bytes))
      return out;
    try
    {
      out.torrent = ked_manifest_torrent(out.bytes);
    }
    catch (const std::exception &)
    {
      // The download parses the bytes again and reports what is wrong with them.
    }
    return out;
  };
  try
  {
    parsed = std::async(std::launch::async, parse);
  }
  catch (const std::system_error &)
  {
    // No thread to be had: the download parses on its own.
  }
}

std::shared_ptr<lt::torrent_info> KedTorrentAhead::take(const std::vector<uint8_t> &bytes)
{
  if (!parsed.valid())
    return nullptr;
  Parsed p = parsed.get();
  return p.bytes == bytes ? std::move(p.torrent) : nullptr;
}

bool KedProject::Download::init()
{
  // The torrent is added once the manifest is parsed and the files are checked: the
  // session is made meanwhile.
  if (KedLoader *loader = project->loader())
    loader->createSessionAhead();
  if (!Action::init())
    return false;
  const KedKepContent &kep = project->kep();
  const KePath &kepPath = project->kepFile();
  if (kep.project.empty() || kep.version.empty())
  {
    ke_log("Couldn't get project or version from %s", kepPath.c_str());
    return false;
  }
  std::shared_ptr<KedTorrentAhead> ahead = project->takeTorrentAhead();
  std::vector<uint8_t> bytes;
  if (!ke_read_file(kepPath, bytes))
  {
    ke_log("Couldn't read file %s", kepPath.c_str());
    return false;
  }
  try
  {
    torrentInfo = ahead ? ahead->take(bytes) : nullptr;
    if (!torrentInfo)
      torrentInfo = ked_manifest_torrent(bytes);
  }
  catch (const std::exception &e)
  {
    ke_log("LT error: %s", e.what());
    torrentInfo.reset();
    return false;
  }
  infoHash = torrentInfo->info_hashes().v1;

  // The game folder's own name, not the manifest's top-level name, decides where
  // the files are placed.
  const lt::file_storage &orig = torrentInfo->orig_files();
  mappedFiles = ked_game_files(orig, project->gameFolder().fileName().str());
  manifestOfTorrent.assign(size_t(orig.num_files()), -1);
  torrentOfManifest.clear();
  for (int i = 0; i < orig.num_files(); ++i)
  {
    const lt::file_index_t f(i);
    if (!orig.pad_file_at(f))
    {
      manifestOfTorrent[size_t(i)] = int(torrentOfManifest.size());
      torrentOfManifest.push_back(i);
    }
  }
  if (torrentOfManifest.size() != kep.files.size())
  {
    ke_log("LT error: %zu torrent files for %zu manifest files", torrentOfManifest.size(), kep.files.size());
    return false;
  }
  torrentInfo->remap_files(mappedFiles);

  packFiles.clear();
  packFinal.clear();
  for (size_t m = 0; m < kep.files.size(); ++m)
  {
    const KedKepContent::File &f = kep.files[m];
    if (!f.inPack)
    {
      packFiles[kBasePack].push_back(m);
      continue;
    }
    for (const std::string &tag : f.tags)
      if (const char *pack = ked_pack_name(tag.c_str()))
        packFiles[pack].push_back(m);
  }
  return true;
}

// An index past the table gives 0, which is a real file and no error mark. The callers pass
// indexes into the manifest's file list, whose length init() has matched with this table.
int KedProject::Download::toTorrentIndex(size_t m) const
{
  return m < torrentOfManifest.size() ? torrentOfManifest[m] : 0;
}

// Gives -1 for pad files as well as for indexes out of range, so callers test for a negative
// result before using it as an index.
int KedProject::Download::toManifestIndex(int t) const
{
  return t >= 0 && size_t(t) < manifestOfTorrent.size() ? manifestOfTorrent[size_t(t)] : -1;
}

KePath KedProject::Download::downloadFolder()
{
  // Without a cache folder, or when seeding, files are used directly in the game folder. Otherwise
  // the cache folder is created on demand; a failure is logged and the path returned all the same,
  // so the trouble shows up later, when the folder is tested or written.
  const KePath &cache = project->kepCacheFolder();
  if (cache.empty() || seedMode)
    return project->gameFolder();
  if (!ke_file_exists(cache) && !ke_create_folders(cache))
    ke_log("Couldn't create folder %s", cache.c_str());
  return cache;
}

void KedProject::Download::reportError(unsigned code)
{
  // The error is counted when the statistics are switched on. This does not set stopEvent: a
  // caller that must end the loop does so itself afterwards, as onFileError() does.
  if (plugins && plugins->stats.load())
    KedDownloadStats::countError(int(code));
  errorReported = true;
  project->setError(int(code));
}

// ---- the loop

void KedProject::Download::run()
{
  // The stop request is tested again after nearly every step below, because handling alerts,
  // pausing or restarting can take long and can itself set stopEvent.
  if (stopped())
  {
    stop();
    return;
  }
  // The loop and the waits block on this timer without a limit and test their own deadlines when
  // they wake. It has to run before anything waits, or a quiet session would hold them for good.
  tick.start(kTickMs);
  project->setState(KE2_STATE_PREPARING, false);
  if (!startTorrent())
  {
    reportStartFailure();
    project->onTerminated();
    return;
  }
  KeTimer statusTimer;
  statusTimer.start(kStatusMs);
  int finishTicks = 0;
  bool restartFailed = false;
  for (;;)
  {
    if (stopped())
      break;
    // The request is cleared before the pause is carried out, so one made while pauseTorrent()
    // waits is not lost but seen on the next turn.
    if (pauseRequest.isSet())
    {
      pauseRequest.reset();
      pauseTorrent(true);
    }
    pollAlerts();
    if (stopped())
      break;
    // The rejected torrent is replaced here and not in the alert handler, because the old one has
    // to leave the session first. The fetcher stops before the removal since it works on that
    // torrent. With the fast-check result cleared, the new start no longer relies on it to decide
    // which files to hash.
    if (restartRequested)
    {
      restartRequested = false;
      ke_log("Restarting torrent due to resume info fail");
      project->fastCheck().clear();
      stopFetcher();
      project->loader()->getSession()->remove_torrent(torrent);
      setHandle(lt::torrent_handle());
      releaseSeeds();
      if (!startTorrent())
      {
        restartFailed = true;
        break;
      }
    }
    if (stopped())
      break;
    // A "finished" that came in while web-seed pieces were outstanding is taken up again once the
    // fetcher is idle. The state is read afresh, and LT_DOWNLOADING is passed as the previous
    // state so that it counts as the end of a download. An invalid handle gives 0, which matches
    // neither state.
    if (finishDeferred && !(fetcher && fetcher->busy()))
    {
      finishDeferred = false;
      const int state = torrent.is_valid() ? int(torrent.status({}).state) : 0;
      // Otherwise the pieces came back to libtorrent's own queue: its next "finished" ends it.
      if (state == LT_FINISHED || state == LT_SEEDING)
        onStateChanged(LT_FINISHED, LT_DOWNLOADING);
    }
    if (stopped())
      break;
    // The first state after the start is read directly, once the torrent is known to be resumed.
    // If the resume check is still running nothing is injected, and libtorrent's own state change,
    // sent when the check ends, reaches the same handler.
    if (awaitFirstState && resumedEvent.isSet() && torrent.is_valid())
    {
      awaitFirstState = false;
      lt::torrent_status s = torrent.status({});
      if (int(s.state) != LT_CHECKING_RESUME)
      {
        resumedEvent.reset();
        // 2.0 alerts cannot be built outside the library: the injected change goes
        // straight to its handler.
        onStateChanged(int(s.state), getResumeKind());
      }
    }
    if (stopped())
      break;
    if (statusTimer.takeTick() && torrent.is_valid())
    {
      lt::torrent_status s = torrent.status(lt::torrent_handle::query_accurate_download_counters);
      const int state = int(s.state);
      if (state == LT_CHECKING_FILES)
      {
        if (stopped())
        {
          stop();
          return;
        }
        project->onProgress(s.progress * 100);
      }
      if (state == LT_DOWNLOADING)
      {
        // The value shown is remembered, and downloadProgress() uses it as the lower limit for its
        // next result.
        const float p = downloadProgress(s);
        progressShown = p;
        project->onProgress(p * 100);
      }
      if (state == LT_DOWNLOADING || state == LT_FINISHED || state == LT_SEEDING)
      {
        refreshNetStatus(torrent, s);
        if (stopped())
        {
          stop();
          return;
        }
        reportNetStatus();
      }
      watchSeeds(s);
      // A safety net for a torrent that libtorrent calls finished while the project still shows a
      // download. With a limit of 5, five status ticks raise the counter and the sixth forces the
      // end, so it takes about six seconds. A busy fetcher does not count, since its pieces
      // explain the delay.
      if (project->getState() == KE2_STATE_DOWNLOADING && (state == LT_FINISHED || state == LT_SEEDING) &&
          !(fetcher && fetcher->busy()))
      {
        if (finishTicks < kFinishTicksBeforeForce)
          ++finishTicks;
        else
        {
          if (plugins && plugins->stats.load())
            KedDownloadStats::count("error", "error", "finish");
          ke_log("Torrent is finished but we still treat it as downloading");
          finishTicks = 0;
          forceCompletion();
        }
      }
    }
    if (stopped())
      break;
    tick.wait(-1);
  }
  // After a failed restart the old torrent has already left the session, so the failure is
  // reported like a failed first start. In the other cases stop() pauses the torrent, saves its
  // resume data and removes it.
  if (restartFailed)
  {
    reportStartFailure();
    project->onTerminated();
  }
  else
    stop();
}

void KedProject::Download::stop()
{
  removeTorrent();
  Action::stop();
}

namespace
{
// The storage, the resume data and the piece check all take every real file to start on
// a piece boundary: each real file but the last is followed by exactly the pad file that
// fills its last piece (none when it fills it already). A torrent laid out otherwise
// would have pieces spanning two files, which the storage cannot hold: its resume data
// would be rejected again on every restart.
bool storage_layout_fits(const lt::file_storage &files, std::string &reason)
{
  const int64_t piece = files.piece_length();
  const int count = files.num_files();
  // The last real file is looked for from the end because it alone needs no padding. An empty list
  // leaves -1 and passes; a list of nothing but pad files fails on its first entry.
  int lastReal = count - 1;
  while (lastReal >= 0 && files.pad_file_at(lt::file_index_t(lastReal)))
    --lastReal;
  for (int i = 0; i < count; ++i)
  {
    const lt::file_index_t f(i);
    // Pad files in their proper place are skipped together with the file before them, so one met
    // here fills no gap.
    if (files.pad_file_at(f))
    {
      reason = "Pad file #" + std::to_string(i) + " follows no file that needs it";
      return false;
    }
    if (i == lastReal)
    {
      if (i + 1 == count)
        return true;
      reason = "File #" + std::to_string(i + 1) + " follows the last file";
      return false;
    }
    const int64_t rest = files.file_size(f) % piece;
    // With pieces of 16384 bytes, a file of 20000 leaves 3616 bytes in its last piece and needs a
    // pad file of exactly 12768. A file that ends on a boundary, or is empty, needs none.
    if (rest == 0)
      continue;
    // The index is in range: the loop has not reached the last real file yet, so at least one
    // entry follows.
    const lt::file_index_t next(i + 1);
    if (!files.pad_file_at(next) || files.file_size(next) != piece - rest)
    {
      reason = "File #" + std::to_string(i) + " " + files.file_path(f) + " is not padded to the piece length";
      return false;
    }
    ++i;
  }
  return true;
}
} // namespace

// The order matters. The alert queue and the storage are registered before the torrent is added,
// because libtorrent's threads may need them from that moment. The torrent enters the session
// paused, gets its selection, priorities and trackers, and is resumed last. It also runs for a
// restart, so state left from the previous torrent is reset on the way.
bool KedProject::Download::startTorrent()
{
  std::string layoutError;
  if (torrentInfo && !storage_layout_fits(torrentInfo->orig_files(), layoutError))
  {
    ke_log("%s", layoutError.c_str());
    project->clearErrorText();
    project->appendErrorText(layoutError);
    reportError(KE2_ERROR_KEP);
    return false;
  }
  if (!seedMode)
    prepareFiles();
  KedLoader *loader = project->loader();
  const KedKepContent &kep = project->kep();
  std::vector<char> resume;
  bool fromFile = loadResumeData(resume);
  lt::add_torrent_params params;
  if (fromFile)
  {
    lt::error_code ec;
    params = lt::read_resume_data(resume, ec);
    if (ec)
    {
      ke_log("LT error: %s", ec.message().c_str());
      fromFile = false;
    }
    else
      ke_log("Resume data used");
  }
  // Reached when the resume file is missing, does not match the selection or cannot be parsed. The
  // files are then hashed and resume data is built from the result, so the torrent is added from
  // resume data either way. If that cannot be parsed either, the start fails.
  if (!fromFile)
  {
    if (!checkWithoutResume(resume))
    {
      startFailure = "The game files could not be checked";
      return false;
    }
    lt::error_code ec;
    params = lt::read_resume_data(resume, ec);
    if (ec)
    {
      ke_log("LT error: %s", ec.message().c_str());
      startFailure = "LT error: " + ec.message();
      return false;
    }
  }
  // The files are laid out by the remapped torrent, never renamed by resume data.
  params.renamed_files.clear();
  // Piece priorities are only ever the pad-piece plan's hold (priority 0): saved with the
  // resume data they would keep those pieces from a later run without web seeds.
  params.piece_priorities.clear();
  params.ti = torrentInfo;
  params.save_path = downloadFolder().parent().str();
  params.storage_mode = project->isTruncateAllowed() ? lt::storage_mode_sparse : lt::storage_mode_allocate;
  // Nothing is wanted until shown otherwise: selected files get the default priority, while pad
  // files, which have no manifest index, and unselected files stay at "don't download".
  params.file_priorities.assign(size_t(mappedFiles.num_files()), lt::dont_download);
  for (int i = 0; i < mappedFiles.num_files(); ++i)
  {
    int m = toManifestIndex(i);
    if (m >= 0 && selected.test(size_t(m)))
      params.file_priorities[size_t(i)] = lt::default_priority;
  }
  // A second project with the same manifest must not take over the first one's
  // torrent: the add fails instead.
  params.flags = lt::torrent_flags::paused | lt::torrent_flags::duplicate_is_error;

  // The web seeds are the link's, never libtorrent's: the peer balancer starts from
  // them, our own fetcher asks them, and the link's ledger holds them marked used until
  // the torrent leaves the session.
  HttpSeedRegistry &seeds = loader->seeds();
  plugins = std::make_shared<KedTorrentPluginLink>(&seeds);
  // Takes up to four casual seeds. If the registry has two, the third request comes back empty and
  // the loop ends with those two. Only when the very first request is empty is a single highband
  // seed asked for instead.
  for (int i = 0; i < kCasualSeeds; ++i)
  {
    std::string url = seeds.nextCasualSeed(kep.project, kep.version);
    if (url.empty())
    {
      if (i == 0)
      {
        url = seeds.nextHighbandSeed(kep.project, kep.version);
        if (!url.empty())
        {
          plugins->attach(url);
          plugins->noteTaken(url);
          ke_log("Highband HTTP seed %s added due to lack of casual seeds", url.c_str());
        }
      }
      break;
    }
    plugins->attach(url);
    plugins->noteTaken(url);
    ke_log("HTTP seed %s added", url.c_str());
  }
  // The statistics plugin, then the peer balancer: both see the torrent's first states.
  KedTorrentPluginSettings pluginSettings;
  pluginSettings.project = kep.project;
  pluginSettings.version = kep.version;
  pluginSettings.registry = &seeds;
  pluginSettings.balancer = ked_balancer_settings(*loader);
  const std::set<std::string> seederTrackers = loader->trackers(2);
  pluginSettings.seederTrackers = seederTrackers;
  pluginSettings.statsdEnabled = &loader->statsdEnabled;
  ked_add_torrent_plugins(params, pluginSettings, plugins);

  lt::session *session = nullptr;
  try
  {
    session = loader->getSession();
  }
  catch (const std::exception &e)
  {
    ke_log("Couldn't init libtorrent session: %s", e.what());
    startFailure = std::string("Couldn't init libtorrent session: ") + e.what();
    return false;
  }
  // The flag stays set over a restart, so the queue is attached once. A refusal is reported as a
  // duplicate torrent, and because the flag is then still unset, the destructor leaves the pump
  // and the registry alone.
  if (!queueAttached && !loader->alertPump().attach(session, infoHash, alertQueue))
  {
    startFailure = "LT error: " + lt::error_code(lt::errors::duplicate_torrent).message();
    ke_log("%s", startFailure.c_str());
    return false;
  }
  queueAttached = true;
  loader->storageRegistry().put(kep.infoHash, &storageFiles, std::vector<uint8_t>(resume.begin(), resume.end()), storageOwner,
                                true);
  lt::error_code ec;
  try
  {
    setHandle(session->add_torrent(std::move(params), ec));
  }
  catch (const std::exception &e)
  {
    ke_log("Couldn't init libtorrent session: %s", e.what());
    startFailure = std::string("Couldn't init libtorrent session: ") + e.what();
    return false;
  }
  // add_torrent() can fail by error code as well as by exception. The handle is made empty so that
  // later code, which tests is_valid(), takes the torrent as not there.
  if (ec)
  {
    ke_log("LT error: %s", ec.message().c_str());
    startFailure = "LT error: " + ec.message();
    setHandle(lt::torrent_handle());
    return false;
  }
  finishDeferred = false;
  // The fetcher is created before the selection and the pack priorities are applied, because both
  // end by telling it that priorities have changed. The pack priorities belong to the torrent in
  // the session, so they are set again on every start.
  startFetcher();
  applySelection();
  for (const auto &p : project->packPriorityMap())
    setPackPriority(p.first.c_str(), unsigned(p.second));
  torrent.set_flags(lt::torrent_flags::sequential_download);

  // Local trackers are tried first. The global ones are added by handleAlert() on the first reply,
  // error or warning from a tracker. Without local trackers no such alert would come, so the
  // global ones are added at once.
  globalTrackersAdded = loader->trackers(1).empty();
  addTrackers(globalTrackersAdded ? 0 : 1);
  connectForcedPeers(loader->forcedPeers());
  awaitFirstState = true;
  torrent.resume();
  // The resume check runs now: its answer reaches the network thread after the resume.
  loader->storageRegistry().releaseCheck(kep.infoHash);
  return true;
}

void KedProject::Download::addTrackers(int list)
{
  const char *name = list >= 0 && list <= 2 ? kTrackerListNames[list] : "unknown";
  for (const std::string &url : project->loader()->trackers(list))
  {
    ke_log("Using %s tracker %s", name, url.c_str());
    torrent.add_tracker(lt::announce_entry(url));
  }
}

// Takes files that are no longer selected out of the download, together with the pad file that
// completes their last piece. Files already unwanted are left as they are, so this lowers
// priorities and raises none.
void KedProject::Download::applySelection()
{
  std::vector<lt::download_priority_t> priorities = torrent.get_file_priorities();
  const int count = mappedFiles.num_files();
  for (int i = 0; i < count && !stopped(); ++i)
  {
    const lt::file_index_t f(i);
    if (size_t(i) >= priorities.size() || priorities[size_t(i)] == lt::dont_download || mappedFiles.pad_file_at(f))
      continue;
    int m = toManifestIndex(i);
    if (m >= 0 && selected.test(size_t(m)))
      continue;
    torrent.file_priority(f, lt::dont_download);
    auto [first, last] = piece_range(mappedFiles, i);
    if (last < first)
      continue;
    // Two slices mean that the last piece holds the end of this file and its padding and nothing
    // else: for a file of 20000 bytes in pieces of 16384 they are 3616 and 12768 bytes. Only then
    // does the next entry belong to this file and get switched off with it.
    std::vector<lt::file_slice> slices =
        mappedFiles.map_block(lt::piece_index_t(last), 0, mappedFiles.piece_size(lt::piece_index_t(last)));
    if (slices.size() == 2 && i + 1 < count && mappedFiles.pad_file_at(lt::file_index_t(i + 1)))
    {
      torrent.file_priority(lt::file_index_t(i + 1), lt::dont_download);
      ++i;
    }
  }
  // libtorrent works out piece priorities anew when file priorities change, which can undo the 0
  // the fetcher relies on for pieces on their way. It is therefore told after each such change,
  // here and in setPackPriority().
  if (fetcher)
    fetcher->holdBack();
}

// Works on a copy of the handle and limits the priority to 7, libtorrent's highest, so 12 is
// applied as 7 and the narrowing cast loses nothing. A null name, an unknown pack, or the base
// pack while only packs are wanted changes nothing.
void KedProject::Download::setPackPriority(const char *pack, unsigned priority)
{
  lt::torrent_handle h = handle();
  if (!pack || (strcmp(pack, kBasePack) == 0 && project->isPacksOnly()) || stopped() || !h.is_valid())
    return;
  priority = std::min(priority, kMaxPriority);
  ke_log("Setting priority %u for pack %s...", priority, pack);
  auto it = packFiles.find(pack);
  if (it == packFiles.end())
    return;
  for (size_t m : it->second)
  {
    if (stopped())
      break;
    h.file_priority(lt::file_index_t(toTorrentIndex(m)), lt::download_priority_t(uint8_t(priority)));
  }
  if (fetcher)
    fetcher->holdBack();
}

// ---- alerts

void KedProject::Download::pollAlerts()
{
  std::vector<std::unique_ptr<LtAlertRecord>> records;
  for (size_t n = 0; n < kRecordsPerPoll; ++n)
  {
    std::unique_ptr<LtAlertRecord> r = alertQueue->pop();
    if (!r)
      break;
    records.push_back(std::move(r));
  }
  // The web-seed fetcher hears of its pieces first, in their order: each verified one
  // frees room for another request, and the files those pieces complete are moved into
  // place below, which takes this thread a while on a game of many small files.
  if (fetcher)
  {
    std::vector<int> verified;
    for (const std::unique_ptr<LtAlertRecord> &r : records)
      if (r->type == lt::piece_finished_alert::alert_type)
        verified.push_back(r->piece);
      else if (r->type == lt::hash_failed_alert::alert_type)
      {
        fetcher->onPiecesVerified(verified);
        verified.clear();
        fetcher->onPieceFailed(r->piece);
      }
    fetcher->onPiecesVerified(verified);
  }
  for (const std::unique_ptr<LtAlertRecord> &r : records)
  {
    handleAlert(*r);
    drainCompletedFiles();
  }
  drainCompletedFiles();
}

// The storage's file-complete events: the storage queues them as files become final,
// on libtorrent's disk thread or through a verified piece here.
void KedProject::Download::drainCompletedFiles()
{
  // The queue is emptied even while seeding or stopping; the events are then dropped, not kept for
  // later. Before the downloading state has been seen, a complete file must have been on disk
  // already, which is what the second argument says.
  int index;
  while (storageFiles.popCompletedFile(index))
    if (!seedMode && !stopped())
      onFileComplete(index, !downloadingSeen);
  // A failed move is put into an alert record so that it takes the same way as libtorrent's own
  // file errors: message, error code and stop.
  LtAlertRecord failure;
  KePath path;
  if (storageFiles.takeMoveFailure(failure.errorValue, path) && !stopped())
  {
    failure.fileName = path.str();
    onFileError(failure);
  }
}

void KedProject::Download::handleAlert(const LtAlertRecord &r)
{
  switch (r.type)
  {
  case lt::torrent_removed_alert::alert_type: torrentRemoved.set(); return;
  case lt::save_resume_data_alert::alert_type: storeResumeData(r); return;
  case lt::torrent_paused_alert::alert_type:
    ke_log("Torrent paused");
    pausedEvent.set();
    project->onTorrentPause(1);
    return;
  // (the web-seed fetcher heard of the piece in pollAlerts)
  case lt::piece_finished_alert::alert_type: storageFiles.onPieceVerified(r.piece); return;
  case lt::hash_failed_alert::alert_type: storageFiles.onPieceFailed(r.piece); return;
  default: break;
  }
  if (stopped())
  {
    ke_log("LT message skipped due to action stop");
    return;
  }
  switch (r.type)
  {
  case lt::state_changed_alert::alert_type: onStateChanged(r.state, r.previous); break;
  case lt::cache_flushed_alert::alert_type:
    ke_log("Cache flushed due to %s", downloadComplete ? "torrent complete" : "pack complete");
    flushCache();
    break;
  case lt::save_resume_data_failed_alert::alert_type:
    ke_log("Couldn't get resume info");
    removeResumeFile(true);
    resumeSaved.set();
    break;
  case lt::fastresume_rejected_alert::alert_type:
    ke_log("Resume info rejected due to: %s", r.errorText.c_str());
    seedMode = false;
    restartRequested = true;
    removeResumeFile(false);
    break;
  case lt::torrent_resumed_alert::alert_type:
    ke_log("Torrent resumed");
    resumedEvent.set();
    pausedEvent.set();
    project->onTorrentPause(0);
    break;
  case lt::tracker_reply_alert::alert_type:
  case lt::tracker_error_alert::alert_type:
  case lt::tracker_warning_alert::alert_type:
    if (!globalTrackersAdded)
    {
      globalTrackersAdded = true;
      addTrackers(0);
    }
    break;
  case lt::file_error_alert::alert_type: onFileError(r); break;
  case lt::url_seed_alert::alert_type:
    if (r.errorValue == kSeedBanned)
      stall().onSeedBanned(r.url);
    else
      stall().onFailedAnswer(r.url, r.errorText, std::string());
    break;
  default: break;
  }
}

void KedProject::Download::storeResumeData(const LtAlertRecord &r)
{
  // When saveResumeData() gives up after its time limit it sets the event itself. Data that
  // arrives later than that, during a stop, is ignored.
  if (stopped() && resumeSaved.isSet())
    return;
  try
  {
    lt::entry resume = lt::write_resume_data(r.resumeParams);
    // Our own resume check reads the files and their priorities from every resume
    // file, as libtorrent 1.1 always wrote them.
    lt::entry::list_type &mapped = resume["mapped_files"].list();
    mapped.clear();
    for (int i = 0; i < mappedFiles.num_files(); ++i)
      mapped.emplace_back(mappedFiles.file_path(lt::file_index_t(i)));
    // libtorrent may return a list that does not cover every file. loadResumeData() refuses data
    // whose path and priority lists differ in length, so the list is written in full from the
    // selection, with 0 for pad files.
    if (r.resumeParams.file_priorities.size() != size_t(mappedFiles.num_files()))
    {
      lt::entry::list_type &priorities = resume["file_priority"].list();
      priorities.clear();
      for (int i = 0; i < mappedFiles.num_files(); ++i)
      {
        int m = toManifestIndex(i);
        priorities.emplace_back(m >= 0 && selected.test(size_t(m)) ? 1 : 0);
      }
    }
    // libtorrent 2.0 writes the block masks of unfinished pieces high bit first, the
    // storage reads them low bit first as 1.1 wrote them: a partial piece is fetched
    // again whole rather than counted wrong and never completed.
    resume.dict().erase("unfinished");
    // The file priorities rule the next start: a piece the web-seed fetcher held at 0
    // must not stay unwanted.
    resume.dict().erase("piece_priority");
    // A piece of 1 MiB has 64 blocks of 16384 bytes. The lower limit of 1 covers pieces smaller
    // than a block.
    if (!resume.find_key("blocks per piece"))
      resume["blocks per piece"] = int64_t(std::max(1, mappedFiles.piece_length() / kBlockSize));
    storageFiles.writeResume(resume);
    std::vector<uint8_t> bytes;
    lt::bencode(std::back_inserter(bytes), resume);
    KePath path = ked_resume_path(project->kepFile());
    if (ke_write_file(path, bytes))
      ke_log("Resume info has been saved into %s", path.c_str());
  }
  catch (const std::exception &e)
  {
    ke_log("LT error: %s", e.what());
  }
  // Set after an error too: a resume file that could not be written must not leave the waiting
  // side blocked.
  resumeSaved.set();
}

void KedProject::Download::onStateChanged(int s, int p)
{
  if (seedMode && s != LT_FINISHED && s != LT_SEEDING)
    return;
  // A finish taken from the torrent's status (a deferred one, below) can be newer than
  // alerts still queued: a "downloading" that the torrent has left again since would
  // report the game as downloading after its end and set the fetcher going again.
  if (s == LT_DOWNLOADING && finishedHandled && torrent.is_valid())
  {
    const int now = int(torrent.status({}).state);
    if (now == LT_FINISHED || now == LT_SEEDING)
    {
      ke_log("A downloading state older than the finish was skipped");
      return;
    }
  }
  if (fetcher && s == LT_DOWNLOADING)
    fetcher->start();
  // libtorrent's "finished" counts only the pieces it wants: those on their way from the
  // web seeds must be verified too. The run loop brings the state in once they are; a
  // piece given back to libtorrent's peers makes it download again meanwhile.
  if ((s == LT_FINISHED || s == LT_SEEDING) && !finishedHandled && fetcher && (fetcher->busy() || missingWantedPieces()))
  {
    if (!finishDeferred)
      ke_log("Torrent finished its own pieces; pieces from the web seeds are still on their way");
    finishDeferred = true;
    return;
  }
  if (s == LT_DOWNLOADING && finishDeferred)
  {
    finishDeferred = false;
    return;
  }
  if (s == LT_DOWNLOADING)
  {
    downloadingSeen = true;
    reportFilesToDownload();
    lt::torrent_status st = torrent.status(lt::torrent_handle::query_accurate_download_counters);
    bytesToDownload = st.total_wanted - st.total_wanted_done;
    if (!checkWritableFolders())
    {
      pauseTorrent(true);
      reportError(KE2_ERROR_ACCESS_RIGHTS);
      stopEvent.set();
    }
  }
  else if (s == LT_SEEDING && !finishedHandled && (p == LT_DOWNLOADING || !seedMode))
  {
    // Seeding must not be reported while the final steps are still to run: whoever does
    // not seed stops the action on it, and the download would never report its end. The
    // first state read after resuming a complete game can already be seeding, before
    // libtorrent's own "finished" comes in.
    if (p == LT_DOWNLOADING)
    {
      ke_log("Torrent become seeding before finished");
      downloadingSeen = false;
    }
    onStateChanged(LT_FINISHED, p);
    return;
  }
  else if (s == LT_FINISHED)
  {
    if (finishedHandled)
      return;
    finishedHandled = true;
    if (p == LT_DOWNLOADING)
    {
      // The last status read may be up to a second old: the page gets the end as it is.
      project->onProgress(100);
      if (torrent.is_valid())
      {
        refreshNetStatus(torrent, torrent.status(lt::torrent_handle::query_accurate_download_counters));
        reportNetStatus();
      }
    }
    LtStorageRegistry::Entry entry;
    if (project->loader()->storageRegistry().find(project->kep().infoHash, entry))
      for (int piece = 0; piece < torrentInfo->num_pieces(); ++piece)
        storageFiles.onPieceVerified(piece);
    if (!seedMode)
    {
      ke_log("Download complete, doing final steps");
      downloadComplete = true;
      if (downloadingSeen)
        requestFlush();
      else
        flushCache();
    }
    downloadingSeen = false;
    project->fastCheck().clear();
  }

  if (s == LT_SEEDING)
  {
    if (!downloadComplete || seedMode)
      project->setState(KE2_STATE_SEEDING, false);
    return;
  }
  switch (s)
  {
  case LT_DOWNLOADING_METADATA:
  case LT_DOWNLOADING: project->setState(KE2_STATE_DOWNLOADING, false); break;
  case LT_CHECKING_FILES: project->setState(KE2_STATE_CHECKING, false); break;
  case LT_FINISHED:
    project->setState(KE2_STATE_DONE, false);
    if (seedMode)
      project->setState(KE2_STATE_SEEDING, false);
    break;
  default: project->setState(KE2_STATE_PREPARING, false); break;
  }
}

// libtorrent's "finished" counts the pieces it wants by their own priority, which the
// fetcher lowers to 0 while a piece is on its way: the end is read from the files.
// Every piece of a file still wanted must have passed its hash check. A missing one
// left at priority 0 with no fetch holding it is wanted again (libtorrent downloads
// again, and its next "finished" is looked at the same way).
bool KedProject::Download::missingWantedPieces()
{
  // The caller has already made sure that a fetcher exists, and it is used here without another
  // test. True means "not an end yet". The first test is a short cut: with every piece verified
  // there is no need to look at files.
  lt::torrent_handle h = handle();
  lt::torrent_status st;
  std::vector<lt::download_priority_t> files, pieces;
  try
  {
    st = h.status(lt::torrent_handle::query_pieces);
    if (st.num_pieces >= torrentInfo->num_pieces())
      return false;
    files = h.get_file_priorities();
    pieces = h.get_piece_priorities();
  }
  catch (const std::exception &e)
  {
    ke_log("LT error: %s", e.what());
    return true; // nothing verified can be read: not an end
  }
  std::map<int, lt::download_priority_t> missing; // the piece, and its files' priority
  for (int i = 0; i < mappedFiles.num_files() && size_t(i) < files.size(); ++i)
  {
    if (files[size_t(i)] == lt::dont_download || mappedFiles.pad_file_at(lt::file_index_t(i)))
      continue;
    const auto [first, last] = piece_range(mappedFiles, i);
    // The first access to a piece creates its entry with priority 0, which is then raised to the
    // highest priority among the files that share it: files at 1 and 4 leave the piece at 4.
    for (int p = first; p <= last; ++p)
      if (p >= st.pieces.size() || !st.pieces.get_bit(lt::piece_index_t(p)))
        missing[p] = std::max(missing[p], files[size_t(i)]);
  }
  if (missing.empty())
    return false;
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> wanted;
  // While the fetcher is busy, a piece at priority 0 may be one it is holding, so nothing is
  // changed. Once it is idle, a missing piece at 0 has nobody to fetch it and gets its files'
  // priority back.
  if (!fetcher->busy())
    for (const auto &[piece, priority] : missing)
      if (size_t(piece) < pieces.size() && pieces[size_t(piece)] == lt::dont_download)
        wanted.emplace_back(lt::piece_index_t(piece), priority);
  if (!wanted.empty())
  {
    ke_log("Torrent finished with %zu pieces of wanted files missing; %zu of them wanted again", missing.size(), wanted.size());
    try
    {
      h.prioritize_pieces(wanted);
    }
    catch (const std::exception &e)
    {
      ke_log("LT error: %s", e.what());
    }
  }
  return true;
}

// Plays the two state changes that normally end a download. Clearing downloadingSeen makes the
// first one run the final steps directly, without waiting for a flush alert. The check for missing
// pieces in onStateChanged() still applies and can put the end off again.
void KedProject::Download::forceCompletion()
{
  downloadingSeen = false;
  onStateChanged(LT_FINISHED, LT_DOWNLOADING);
  onStateChanged(LT_SEEDING, LT_FINISHED);
}

// libtorrent names a file by the save path (the download folder's parent) and the
// remapped torrent path, which starts with the game folder's name: when the download
// folder is the game folder's cache, the folder's name came twice ("game/game/"). The
// player is shown the file where the game keeps it.
KePath KedProject::Download::failedFilePath(const std::string &reported)
{
  const std::string prefix = downloadFolder().parent().str() + "/" + project->gameFolder().fileName().str() + "/";
  // If the prefix is /c/game/, a reported /c/game/data/a.bin becomes data/a.bin below the game
  // folder. A path that does not start with the prefix is shown as reported.
  if (reported.compare(0, prefix.size(), prefix) != 0)
    return KePath(reported);
  return KePath(project->gameFolder(), reported.substr(prefix.size()));
}

void KedProject::Download::onFileError(const LtAlertRecord &r)
{
  // After a disk error the alerts that would end a wait for the pause or the resume data may not
  // come, so both events are set here and the stop can go on.
  resumeSaved.set();
  pausedEvent.set();
  ke_log("File system error %d", r.errorValue);
  // A sentence for the player first, then the file, as the other errors give theirs.
  const std::string why = r.errorValue == ENOSPC ? "There is not enough disk space for the game"
                                                 : "Couldn't write the game's files: " +
                                                       (r.errorText.empty() ? std::string(strerror(r.errorValue)) : r.errorText);
  project->clearErrorText();
  project->appendErrorText(why + "\n" + failedFilePath(r.fileName).str());
  // Running out of descriptors says little by itself, so what holds them is logged while they are
  // still open.
  if (r.errorValue == EMFILE)
    log_open_descriptors();
  reportError(r.errorValue == ENOSPC ? KE2_ERROR_SPACE : KE2_ERROR_DISK);
  stopEvent.set();
}

// ---- waits

bool KedProject::Download::waitForEvent(KeEvent &event, int limitMs)
{
  // The events are set by alert handlers that run on this same thread, so the wait has to poll the
  // alerts itself; blocking on the event alone would not end. Since a handler can call this,
  // pollAlerts() may be entered again from within itself. A limit of -1 waits without end, and a
  // stop request does not cut the wait short.
  const uint32_t started = ke_monotonic_ms();
  for (;;)
  {
    if (limitMs != -1 && ke_monotonic_ms() - started > uint32_t(limitMs))
      return false;
    pollAlerts();
    if (event.isSet())
      return true;
    tick.wait(-1);
  }
}

// Each early exit sets pausedEvent, so whoever waits for the pause is not left hanging when there
// is nothing to pause. Only a torrent in the downloading state is really paused.
void KedProject::Download::pauseTorrent(bool wait)
{
  ke_log("Pausing torrent...");
  if (!torrent.is_valid())
  {
    ke_log("Torrent handle invalid, nothing to pause");
    pausedEvent.set();
    return;
  }
  lt::torrent_status s = torrent.status();
  if (s.flags & lt::torrent_flags::paused)
  {
    ke_log("Torrent is already paused");
    pausedEvent.set();
    return;
  }
  if (int(s.state) != LT_DOWNLOADING)
  {
    ke_log("Torrent isn't downloading, nothing to pause");
    pausedEvent.set();
    return;
  }
  // Cleared before the request is sent. The other way round, a paused alert could be wiped out,
  // and an event left over from earlier would end the wait at once.
  pausedEvent.reset();
  torrent.pause();
  if (!wait)
    return;
  const uint32_t started = ke_monotonic_ms();
  // During a stop the wait is limited to five seconds so that closing cannot hang on the session.
  // Otherwise it takes as long as libtorrent needs.
  if (stopped())
  {
    for (;;)
    {
      if (ke_monotonic_ms() - started > uint32_t(kStopWaitMs))
      {
        ke_log("Torrent haven't become paused for reasonable time");
        pausedEvent.set();
        break;
      }
      pollAlerts();
      if (pausedEvent.isSet())
        break;
      tick.wait(-1);
    }
  }
  else
    waitForEvent(pausedEvent, -1);
  log_waited("pause", started);
}

// libtorrent hands the data over in an alert, which storeResumeData() writes to disk; this sends
// the request and, if asked to, waits. The event is set on the early exits too. During a stop the
// wait ends after five seconds and the event is set by hand, which makes storeResumeData() ignore
// a late answer.
void KedProject::Download::saveResumeData(bool wait)
{
  ke_log("Saving resume data...");
  if (!torrent.is_valid())
  {
    ke_log("Torrent handle invalid, nothing to resume");
    resumeSaved.set();
    return;
  }
  if (!torrent.need_save_resume_data())
  {
    ke_log("Torrent have no reason to save resume data");
    resumeSaved.set();
    return;
  }
  resumeSaved.reset();
  torrent.save_resume_data({});
  if (!wait)
    return;
  const uint32_t started = ke_monotonic_ms();
  if (stopped())
  {
    if (!waitForEvent(resumeSaved, kStopWaitMs))
    {
      ke_log("Torrent haven't generated resume info for reasonable time");
      resumeSaved.set();
    }
  }
  else
    waitForEvent(resumeSaved, -1);
  log_waited("resume", started);
}

// The fetcher goes first so that it asks for nothing more on a torrent that is leaving. The pause
// comes before the save, so the saved state is no longer moving. Data is saved for an unfinished
// download only; a finished one removes its resume file. The emptied handle makes a second call
// return early.
void KedProject::Download::removeTorrent()
{
  stopFetcher();
  if (!torrent.is_valid())
    return;
  pauseTorrent(true);
  lt::torrent_status s = torrent.status();
  if (int(s.state) == LT_DOWNLOADING)
    saveResumeData(true);
  ke_log("Removing torrent from session...");
  project->loader()->getSession()->remove_torrent(torrent);
  ke_log("Waiting for complete torrent stop...");
  const uint32_t started = ke_monotonic_ms();
  if (stopped())
  {
    if (waitForEvent(torrentRemoved, kStopWaitMs))
      ke_log("Torrent removed");
    else
    {
      ke_log("Torrent haven't removed for reasonable time");
      torrentRemoved.set();
    }
  }
  else
    waitForEvent(torrentRemoved, -1);
  log_waited("torrent stop", started);
  setHandle(lt::torrent_handle());
  releaseSeeds();
}

// Only sends the request. The work goes on in flushCache() when the cache_flushed alert arrives,
// so with an invalid handle nothing follows.
void KedProject::Download::requestFlush()
{
  ke_log("Flushing cache...");
  if (!torrent.is_valid())
  {
    ke_log("Torrent handle invalid, nothing to flush");
    return;
  }
  torrent.flush_cache();
}

// A pause that was asked for but not yet taken up by the loop is withdrawn first, or it would undo
// this resume on the next turn.
void KedProject::Download::resume()
{
  pauseRequest.reset();
  lt::torrent_handle h = handle();
  if (h.is_valid())
    h.resume();
}

bool KedProject::Download::isPaused()
{
  lt::torrent_handle h = handle();
  if (!h.is_valid())
    return false;
  return bool(h.status().flags & lt::torrent_flags::paused);
}

void KedProject::Download::addForcedPeers(const std::set<std::string> &peers)
{
  lt::torrent_handle h = handle();
  if (h.is_valid() && int(h.status().state) == LT_DOWNLOADING)
    connectForcedPeers(peers);
}

void KedProject::Download::connectForcedPeers(const std::set<std::string> &peers)
{
  lt::torrent_handle h = handle();
  if (!h.is_valid())
    return;
  for (const std::string &p : peers)
  {
    // Splitting at the last colon leaves the colons of an IPv6 address alone. make_address() takes
    // numeric addresses and resolves no names, so a host name is passed over, as is an entry
    // without a port.
    size_t colon = p.rfind(':');
    if (colon == std::string::npos)
      continue;
    lt::error_code ec;
    lt::address address = lt::make_address(p.substr(0, colon), ec);
    if (ec)
      continue;
    const int port = atoi(p.c_str() + colon + 1);
    ke_log("Forced peer %s:%d", address.to_string().c_str(), port);
    h.connect_peer(lt::tcp::endpoint(address, uint16_t(port)));
  }
}

bool KedProject::Download::checkWritableFolders()
{
  const KePath base = downloadFolder();
  // The set makes each folder tested once, however many files it holds. A folder that does not
  // exist yet is left out, but the base folder is tested in every case. The loop does not end at
  // the first failure, so the log names every folder that refuses.
  std::set<KePath> folders = {base};
  for (const auto &f : project->kep().files)
  {
    KePath folder = KePath(base, f.path.str()).parent();
    if (ke_is_folder_path(folder))
      folders.insert(folder);
  }
  bool all = true;
  for (const KePath &folder : folders)
    if (!ke_is_writable(folder))
    {
      ke_log("No write permissions on folder %s", folder.c_str());
      all = false;
    }
  return all;
}

// ---- status records

lt::torrent_handle KedProject::Download::handle()
{
  // Hands out a copy, so a caller keeps a usable handle even if the loop replaces the torrent
  // meanwhile. The loop's own methods read the member directly; replacing it goes through
  // setHandle().
  std::lock_guard<std::mutex> hold(handleLock);
  return torrent;
}

void KedProject::Download::setHandle(const lt::torrent_handle &h)
{
  std::lock_guard<std::mutex> hold(handleLock);
  torrent = h;
}

// Within one download the share done never goes back: a new count of the bytes still
// wanted (a state change back to downloading, a restart) would otherwise show less.
float KedProject::Download::downloadProgress(const lt::torrent_status &s)
{
  // The share done of the bytes missing when the download began. If 1000 were missing and now 5000
  // are wanted with 4200 done, the result is (1000 - 5000 + 4200) / 1000 = 0.2. Bytes held by the
  // fetcher are added because libtorrent leaves pieces at priority 0 out of its wanted total. With
  // no base, or nothing left, it is 1.
  float p = 1.0f;
  const int64_t b = bytesToDownload;
  // the pieces the fetcher holds at priority 0 are still to come
  const int64_t wanted = s.total_wanted + (fetcher ? fetcher->heldBytes() : 0);
  if (b != 0 && wanted != s.total_wanted_done)
    p = float(b - wanted + s.total_wanted_done) / float(b);
  return std::max(p, progressShown.load());
}

void KedProject::Download::reportNetStatus()
{
  KedNetStatus copy;
  {
    // The project is called with a copy and without the lock, so a handler that asks for the
    // status again cannot block on it.
    std::lock_guard<std::mutex> hold(statusLock);
    copy = netStatus;
  }
  project->onNetStatus(&copy);
}

void KedProject::Download::refreshNetStatus(const lt::torrent_handle &h, const lt::torrent_status &s)
{
  std::shared_ptr<const lt::torrent_info> info = h.torrent_file();
  if (!info)
  {
    ke_log("No torrent info found");
    return;
  }
  std::vector<lt::peer_info> peers;
  h.get_peer_info(peers);
  // The figures are gathered in a local record and stored under the lock in one assignment, so a
  // reader gets one complete set and the lock is not held during the calls to libtorrent.
  KedNetStatus n;
  n.progress = int(s.state) == LT_DOWNLOADING ? downloadProgress(s) : s.progress;
  n.paused = bool(s.flags & lt::torrent_flags::paused);
  n.totalSize = info->total_size();
  n.remaining = s.total_wanted - s.total_wanted_done;
  n.wanted = s.total_wanted;
  // The web seeds' bytes come through our own requests, which libtorrent does not count.
  n.downloaded = s.total_payload_download + fetchedEarlier + (fetcher ? fetcher->bytes() : 0);
  n.uploaded = s.total_payload_upload;
  n.peers = s.num_peers;
  for (const lt::peer_info &p : peers)
  {
    if (p.connection_type == lt::peer_info::web_seed || p.connection_type == lt::peer_info::http_seed)
    {
      ++n.webSeedConnections;
      n.webSeedDownloadRate += p.payload_down_speed;
    }
    else
    {
      ++n.btConnections;
      n.btDownloadRate += p.payload_down_speed;
    }
    n.uploadRate += p.payload_up_speed;
  }
  // Web-seed requests made by the fetcher do not appear among libtorrent's peers, so their number
  // and rate are added to what the loop above found.
  if (fetcher)
  {
    n.webSeedConnections += fetcher->requests();
    n.webSeedDownloadRate += plugins ? plugins->rate() : 0;
  }
  const int64_t rate = n.btDownloadRate + n.webSeedDownloadRate;
  // 50,000,000 bytes left at 2,000,000 per second give 25 seconds. With no data coming in the time
  // is unknown, shown as -1, which also avoids a division by zero.
  n.timeLeft = rate == 0 ? -1 : n.remaining / rate;
  n.activeTime = std::chrono::duration_cast<std::chrono::seconds>(s.active_duration).count();
  n.finishedTime = std::chrono::duration_cast<std::chrono::seconds>(s.finished_duration).count();
  n.seedingTime = std::chrono::duration_cast<std::chrono::seconds>(s.seeding_duration).count();
  std::lock_guard<std::mutex> hold(statusLock);
  netStatus = n;
}

// Reads fresh figures while the torrent is downloading, finished or seeding. In other states, or
// without a torrent, the caller gets the figures stored last and still true; only a null pointer
// gives false.
bool KedProject::Download::getNetStatus(KedNetStatus *out)
{
  if (!out)
    return false;
  lt::torrent_handle h = handle();
  if (h.is_valid())
  {
    lt::torrent_status s = h.status(lt::torrent_handle::query_accurate_download_counters);
    const int state = int(s.state);
    if (state == LT_DOWNLOADING || state == LT_FINISHED || state == LT_SEEDING)
      refreshNetStatus(h, s);
  }
  std::lock_guard<std::mutex> hold(statusLock);
  *out = netStatus;
  return true;
}

namespace
{
// The queued bit keeps its old value; libtorrent 2.0 only marks its name deprecated.
const lt::peer_flags_t kQueuedPeer{1u << 8};

// Cuts the text to the size of the target and always ends it with a zero: "abcdef" into four bytes
// gives "abc".
template <size_t N> void copy_cut(char (&to)[N], const std::string &from)
{
  const size_t n = std::min(from.size(), N - 1);
  memcpy(to, from.data(), n);
  to[n] = 0;
}

uint8_t bit(lt::peer_flags_t flags, lt::peer_flags_t which)
{
  return (flags & which) ? 1 : 0;
}
uint8_t bit(lt::peer_source_flags_t flags, lt::peer_source_flags_t which)
{
  return (flags & which) ? 1 : 0;
}

int32_t connection_kind(const lt::peer_info &p)
{
  if (p.connection_type == lt::peer_info::web_seed)
    return KED_PEER_WEB_SEED;
  if (p.connection_type == lt::peer_info::http_seed)
    return KED_PEER_HTTP_SEED;
  return (p.flags & lt::peer_info::utp_socket) ? KED_PEER_UTP : KED_PEER_TCP;
}
} // namespace

// The caller owns the list returned. Null means that there is no torrent, while an empty list
// means a torrent without peers.
KedPeersInfo *KedProject::Download::makePeersInfo()
{
  lt::torrent_handle h = handle();
  if (!h.is_valid())
    return nullptr;
  std::vector<lt::peer_info> peers;
  h.get_peer_info(peers);
  KedPeersInfo *list = new KedPeersInfo;
  list->records.reserve(peers.size());
  for (const lt::peer_info &p : peers)
  {
    KedPeerRecord r;
    memset(&r, 0, sizeof(r));
    copy_cut(r.address, p.ip.address().to_string());
    r.port = p.ip.port();
    r.downloadRate = p.payload_down_speed;
    r.uploadRate = p.payload_up_speed;
    r.totalDownloaded = p.total_download;
    r.totalUploaded = p.total_upload;
    r.fromTracker = bit(p.source, lt::peer_info::tracker);
    r.fromDht = bit(p.source, lt::peer_info::dht);
    r.fromPex = bit(p.source, lt::peer_info::pex);
    r.fromLsd = bit(p.source, lt::peer_info::lsd);
    r.fromResumeData = bit(p.source, lt::peer_info::resume_data);
    r.choking = bit(p.flags, lt::peer_info::choked);
    r.chokedByPeer = bit(p.flags, lt::peer_info::remote_choked);
    r.outgoing = bit(p.flags, lt::peer_info::outgoing_connection);
    r.queued = bit(p.flags, kQueuedPeer);
    r.connecting = bit(p.flags, lt::peer_info::connecting);
    r.handshake = bit(p.flags, lt::peer_info::handshake);
    r.onParole = bit(p.flags, lt::peer_info::on_parole);
    r.snubbed = bit(p.flags, lt::peer_info::snubbed);
    r.holePunched = bit(p.flags, lt::peer_info::holepunched);
    r.seed = bit(p.flags, lt::peer_info::seed);
    r.failCount = p.failcount;
    copy_cut(r.client, p.client);
    r.connectionKind = connection_kind(p);
    r.sendQuota = p.send_quota;
    r.peakDownloadRate = p.download_rate_peak;
    r.rttMs = p.rtt;
    list->records.push_back(r);
  }
  // The web seeds are asked by our own fetcher, not through libtorrent's connections.
  if (fetcher && plugins)
    for (const KedTorrentPluginLink::SeedFigures &f : plugins->figures())
    {
      // A record made up from the fetcher's figures. Fields that have no meaning for a web seed
      // stay 0 from the memset, and the 64-bit rate is limited to what the 32-bit field can hold.
      KedPeerRecord r;
      memset(&r, 0, sizeof(r));
      copy_cut(r.address, ke_url_host(f.url));
      r.port = ke_url_port(f.url, 80);
      r.downloadRate = int32_t(std::min<int64_t>(f.rate, INT32_MAX));
      r.totalDownloaded = f.total;
      r.outgoing = 1;
      r.seed = 1;
      r.connectionKind = KED_PEER_WEB_SEED;
      list->records.push_back(r);
    }
  return list;
}

// ---- completion of files and packs

void KedProject::Download::markFileDone(size_t m)
{
  // A file can get here when its last piece is verified, when its pack is finished and again when
  // the torrent completes. The status test keeps the later calls from reporting it once more.
  KedKepContent::File &f = project->kep().files[m];
  if (f.status == 1)
    return;
  f.status = 1;
  project->onFileDone(f, int(m), &f.status);
}

// Remembers how many files from the start of the pack are known to be final, so each call goes on
// from there. With three of five final it stores 3, and the next call begins at the fourth file. A
// change in the storage's build number makes that knowledge void and the count starts again at 0.
bool KedProject::Download::isPackComplete(const std::string &pack)
{
  if (stopped())
    return false;
  const std::vector<size_t> &files = packFiles[pack];
  FinalPrefix &known = packFinal[pack];
  const uint64_t build = storageFiles.mapBuilds();
  if (known.build != build)
    known = {build, 0};
  known.files = storageFiles.firstNotFinal(files, known.files);
  return known.files == files.size();
}

// Takes a torrent index. Pad files, files not selected and files already done are ignored, so
// repeated events for one file do no harm. What remains marks the file done and looks at each
// unfinished pack it belongs to.
void KedProject::Download::onFileComplete(int t, bool foundByCheck)
{
  if (t < 0 || t >= mappedFiles.num_files() || mappedFiles.pad_file_at(lt::file_index_t(t)))
    return;
  const int m = toManifestIndex(t);
  if (m < 0)
    return;
  KedKepContent::File &f = project->kep().files[size_t(m)];
  if (!selected.test(size_t(m)) || f.status == 1)
    return;
  markFileDone(size_t(m));
  ke_log(foundByCheck ? "File %s checked" : "File %s complete", f.path.c_str());
  std::vector<std::string> candidates;
  if (f.inPack)
  {
    for (const std::string &tag : f.tags)
      if (const char *pack = ked_pack_name(tag.c_str()))
        if (!finishedPacks.count(pack))
          candidates.push_back(pack);
  }
  else
  {
    if (finishedPacks.count(kBasePack))
      return;
    candidates.push_back(kBasePack);
  }
  if (stopped() || candidates.empty())
    return;
  const bool noneMarked = markedPacks.empty();
  // Packs marked while nothing else is marked start a flush. Once one is pending, further packs go
  // to the late set, because that flush may not cover their data; flushCache() takes them up
  // afterwards. When the whole download is complete, one set is enough.
  KedNoCaseSet &target = noneMarked || downloadComplete ? markedPacks : lateMarkedPacks;
  for (const std::string &pack : candidates)
  {
    if (!packFiles.count(pack))
      continue;
    const bool complete = isPackComplete(pack);
    if (stopped())
      return;
    if (complete && !target.count(pack) && !markedPacks.count(pack))
    {
      ke_log("Pack %s complete", pack.c_str());
      target.insert(pack);
    }
  }
  // Only the first marking starts a flush. Files found by the check have no unwritten data, so the
  // final steps run at once; after a download they wait for the flush alert.
  if (noneMarked && !markedPacks.empty() && !downloadComplete)
  {
    if (foundByCheck)
    {
      ke_log("Pack complete during files check or resume, cache flush skipped");
      flushCache();
    }
    else
    {
      ke_log("Need to flush cache due to pack complete");
      requestFlush();
    }
  }
}

// Finishes the marked packs and, after a complete download, the torrent as a whole; then it
// reports the packs; then it starts the next round for those that came in late. Every step returns
// early on a stop.
void KedProject::Download::flushCache()
{
  std::vector<std::string> finished;
  if (!markedPacks.empty() || downloadComplete)
  {
    if (downloadComplete)
    {
      markedPacks.insert(lateMarkedPacks.begin(), lateMarkedPacks.end());
      lateMarkedPacks.clear();
    }
    if (!markedPacks.empty())
      ke_log("%zu packs was marked as done: %s", markedPacks.size(), join_names(markedPacks).c_str());
    bool failed = false;
    for (const std::string &pack : markedPacks)
    {
      if (stopped())
        return;
      // Entered before the work is done, so that files completing in the meantime do not make this
      // pack a candidate again.
      finishedPacks.insert(pack);
      if (!finishPack(pack))
      {
        ke_log("Could not complete pack %s post-download action", pack.c_str());
        failed = true;
        break;
      }
      finished.push_back(pack);
    }
    markedPacks.clear();
    if (failed)
      return;
    if (downloadComplete)
    {
      if (stopped())
        return;
      // Cleared before the final steps: from here on a seeding state may be reported, and another
      // call of this method does not complete the torrent twice.
      downloadComplete = false;
      torrentComplete();
      project->setState(KE2_STATE_SEEDING, false);
    }
  }
  for (const std::string &pack : finished)
  {
    if (stopped())
      return;
    // The project hears of a pack after its files are unpacked and its version file written, and
    // after the whole torrent's steps when those were due.
    project->onPackComplete(pack.c_str());
  }
  if (lateMarkedPacks.empty())
    return;
  ke_log("%zu packs was done during cache flush: %s", lateMarkedPacks.size(), join_names(lateMarkedPacks).c_str());
  ke_log("Need to flush cache due to pack complete during previous cache flush");
  // The late packs become the marked ones and get a flush of their own. As the marked set is no
  // longer empty, packs completing from now on collect in the late set again.
  markedPacks.swap(lateMarkedPacks);
  lateMarkedPacks.clear();
  requestFlush();
}

void KedProject::Download::writeVersionFile(const std::string &pack)
{
  KePath path = ked_pack_version_path(KePath(project->contentPacksFolder()), pack);
  const std::string &version = project->kep().version;
  if (ke_write_file(path, std::vector<uint8_t>(version.begin(), version.end())))
    ke_log("Version file %s updated", path.c_str());
  else
    ke_log("Couldn't save file %s", path.c_str());
}

// Goes over the files of one pack: the base pack takes those outside the packs, any other takes
// files inside that carry its tag. Selected zip sections are unpacked. A failure is reported in
// any case, but it ends the pack only if the file is not ignorable.
bool KedProject::Download::finishPack(const std::string &pack)
{
  ke_log("Doing final steps for pack %s", pack.c_str());
  const bool base = pack == kBasePack;
  const KedNoCaseSet tag = {ked_pack_tag(pack)};
  auto &files = project->kep().files;
  for (size_t m = 0; m < files.size(); ++m)
  {
    if (stopped())
      return false;
    KedKepContent::File &f = files[m];
    if (base ? f.inPack : !(f.inPack && f.hasAnyTag(tag)))
      continue;
    markFileDone(m);
    if (f.isZipSection && selected.test(m) && !processZipSection(KePath(project->gameFolder(), f.path.str()), f.unpackType))
    {
      if (!stopped())
        reportError(unsigned(zipErrorCode));
      if (!f.ignorable)
        return false;
    }
  }
  // Written last, so a stop or a failed section leaves the version file as it was and the pack
  // does not look updated.
  if (!base && !project->contentPacksFolder().empty())
    writeVersionFile(pack);
  return true;
}

bool KedProject::Download::handleZipEntry(zip_file *entry, const KePath &dest, const struct zip_stat &st, int unpackType)
{
  // While cleanupObsolete() has set keepPaths, entries are not unpacked: their target paths are
  // noted as files to keep, and the walk through the archive goes on.
  if (keepPaths)
  {
    keepPaths->insert(dest.relativeTo(project->gameFolder()));
    return true;
  }
  // The entry must be smaller than the free space; an equal size is refused too. The error code is
  // left for the caller, which reports it.
  if (uint64_t(st.size) < ke_free_space(project->gameFolder()))
    return ked_unpack_zip_entry(entry, project->gameFolder(), dest, int64_t(st.size), int64_t(st.mtime), unpackType == 2, false,
                                &stopEvent);
  zipErrorCode = KE2_ERROR_SPACE;
  return false;
}

void KedProject::Download::torrentComplete()
{
  ke_log("Torrent complete");
  if (!completeTorrent())
  {
    ke_log("Could not complete torrent post-download action");
    return;
  }
  if (stopped())
    return;
  auto &files = project->kep().files;
  for (size_t m = 0; m < files.size(); ++m)
  {
    if (selected.test(m))
      markFileDone(m);
    else
      files[m].status = 2;
  }
  if (stopped())
    return;
  project->onProgress(100);
  project->onDownloadDone();
}

// Runs the steps that are due once for the whole torrent. Zip sections of packs finished earlier
// pass through here again, so processZipSection() must bear a second run on the same file. The
// update list goes last and gives the result, so a stop before that leaves it in place.
bool KedProject::Download::completeTorrent()
{
  removeResumeFile(true);
  if (stopped())
    return false;
  const auto &files = project->kep().files;
  for (size_t m = 0; m < files.size(); ++m)
  {
    if (stopped())
      return false;
    const KedKepContent::File &f = files[m];
    if (!selected.test(m) || !f.isZipSection)
      continue;
    if (!processZipSection(KePath(project->gameFolder(), f.path.str()), f.unpackType) && !stopped())
    {
      reportError(unsigned(zipErrorCode));
      if (!f.ignorable)
        return false;
    }
  }
  if (!project->contentPacksFolder().empty())
  {
    for (const std::string &pack : project->enabledPackSet())
    {
      // An enabled pack that the manifest no longer contains loses its version file, since a
      // leftover one would claim that the pack is installed.
      if (project->kep().packs.count(pack))
      {
        writeVersionFile(pack);
        continue;
      }
      ke_log("Pack %s isn't presented in %s", pack.c_str(), project->kepFile().c_str());
      KePath path = ked_pack_version_path(KePath(project->contentPacksFolder()), pack);
      if (!ke_file_exists(path))
        continue;
      if (ke_delete_file(path))
        ke_log("File %s has been removed", path.c_str());
      else
        ke_log("Couldn't remove file %s", path.c_str());
    }
  }
  cleanupObsolete();
  return ked_remove_update_list(project->kepFile());
}

void KedProject::Download::cleanupObsolete()
{
  std::set<KePath> keep;
  // Points at a local set and turns processZipSection() into a mere listing of what an archive
  // unpacks. It must be null again before this method returns, or later unpacking would write
  // nothing and use a dead pointer.
  keepPaths = &keep;
  const auto &files = project->kep().files;
  for (size_t m = 0; m < files.size(); ++m)
  {
    if (!selected.test(m))
      continue;
    keep.insert(files[m].path);
    if (files[m].isZipSection)
      processZipSection(KePath(project->gameFolder(), files[m].path.str()), files[m].unpackType);
  }
  keepPaths = nullptr;
  removeObsoleteIn(project->gameFolder(), keep, nullptr);
}

// Symbolic links are moved as entries of their own and never entered: a link to a
// folder outside the game folder must not make its files "obsolete".
void KedProject::Download::removeObsoleteIn(const KePath &folder, const std::set<KePath> &keep, std::set<KePath> *visited)
{
  // The first call passes no set and uses its own; the recursion shares it, so a folder is not
  // gone through twice.
  std::set<KePath> own;
  if (!visited)
    visited = &own;
  if (visited->count(folder))
  {
    ke_log("Directory was already cleaned up: %s", folder.c_str());
    return;
  }
  visited->insert(folder);
  const KePath &game = project->gameFolder();
  const auto &masks = project->cleanupMaskSet();
  const auto &ignore = project->cleanupIgnoreMaskSet();
  // A file goes if the manifest does not keep it, a cleanup mask matches it and no ignore mask
  // does. Files that match no mask, such as a player's own, stay where they are.
  auto obsolete = [&](const KePath &rel)
  { return !keep.count(rel) && ked_matches_any_mask(rel, masks) && !ked_matches_any_mask(rel, ignore); };

  std::vector<KePath> files, folders;
  if (DIR *d = opendir(folder.c_str()))
  {
    while (dirent *e = readdir(d))
    {
      std::string name = e->d_name;
      if (name == "." || name == "..")
        continue;
      KePath path(folder, name);
      // The entry's own type, as lstat gives it, without a walk of its path: the game
      // folder is looked through after every download.
      bool isFolder = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN)
      {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
          continue;
        isFolder = S_ISDIR(st.st_mode);
      }
      (isFolder ? folders : files).push_back(path);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const KePath &f : files)
    if (obsolete(f.relativeTo(game)))
      moveToObsoleteFolder(f, game);
  for (const KePath &sub : folders)
  {
    KePath rel = sub.relativeTo(game);
    // The top-level .obsolete folder and ignored folders are not entered at all, so nothing below
    // them is moved.
    if (rel == ".obsolete" || ked_matches_any_mask(rel, ignore))
      continue;
    // A folder that matches no mask is entered and its contents judged one by one. A folder that
    // does match is obsolete as a whole: below it the keep list alone decides, without the ignore
    // masks.
    if (!ked_matches_any_mask(rel, masks))
    {
      removeObsoleteIn(sub, keep, visited);
      continue;
    }
    std::vector<KePath> below;
    list_files_no_links(sub, below);
    bool anyKept = false;
    for (const KePath &f : below)
    {
      if (keep.count(f.relativeTo(game)))
        anyKept = true;
      else
        moveToObsoleteFolder(f, game);
    }
    if (anyKept)
      continue;
    // The set is walked backwards so that a/b goes before a, since a folder has to be empty to be
    // removed. The folder itself is removed last, and not at all if something in it was kept.
    KePathSet empties = ke_find_folders(sub, "*", true);
    for (auto it = empties.rbegin(); it != empties.rend(); ++it)
      if (!is_symlink(*it))
        ke_delete_folder(*it);
    if (ke_delete_folder(sub))
      ke_log("Obsolete folder %s removed", sub.c_str());
    else
      ke_log("Couldn't remove folder %s", sub.c_str());
  }
}

void KedProject::Download::removeResumeFile(bool log)
{
  KePath path = ked_resume_path(project->kepFile());
  if (!ke_file_exists(path))
    return;
  if (!ke_delete_file(path))
    ke_log("Couldn't remove file %s", path.c_str());
  else if (log)
    ke_log("Obsolete resume info has been removed");
}

// ---- resume data and file checks

bool KedProject::Download::loadResumeData(std::vector<char> &out)
{
  // Returns false when the data cannot serve this start, and startTorrent() then checks the files
  // instead. Data that fails to decode leaves an empty entry here and is turned down later by
  // read_resume_data().
  KePath path = ked_resume_path(project->kepFile());
  if (!ke_file_exists(path))
    return false;
  std::vector<uint8_t> bytes;
  if (!ke_read_file(path, bytes))
  {
    ke_log("Couldn't load resume info from %s", path.c_str());
    return false;
  }
  try
  {
    lt::error_code ec;
    lt::bdecode_node node = lt::bdecode({reinterpret_cast<const char *>(bytes.data()), int(bytes.size())}, ec);
    lt::entry resume;
    if (!ec)
      resume = lt::entry(node);
    // The save path is replaced by the present one, as the game folder may have moved or the
    // download may now use another folder than the one that was saved.
    if (resume.find_key("save_path"))
      resume["save_path"] = downloadFolder().parent().str();
    const lt::entry *priorities = resume.find_key("file_priority");
    const lt::entry *mapped = resume.find_key("mapped_files");
    if (priorities && mapped)
    {
      const lt::entry::list_type &pl = priorities->list();
      const lt::entry::list_type &ml = mapped->list();
      if (pl.size() != ml.size())
      {
        ke_log("Wrong resume: file priority and path arrays size mismatch");
        return false;
      }
      const auto &files = project->kep().files;
      std::map<KePath, size_t> byPath;
      // Filled from the last file to the first, so if a path occurs twice the lower index is the
      // one that stays.
      for (size_t m = files.size(); m-- > 0;)
        byPath[files[m].path] = m;
      for (size_t i = 0; i < ml.size(); ++i)
      {
        // The saved names start with the game folder's name, which the manifest's paths lack. Pad
        // files and files no longer in the manifest are not found and are passed over.
        auto it = byPath.find(KePath(ml[i].string()).withoutFirstComponent());
        if (it == byPath.end())
          continue;
        const bool sel = selected.test(it->second);
        const bool wanted = pl[i].integer() != 0;
        // One file whose choice has changed is enough to refuse the data: its pieces were recorded
        // under another selection and have to be looked at again.
        if (sel != wanted)
        {
          ke_log("File %s resume info priority mismatch (%s vs %s in resume)", files[it->second].path.c_str(),
                 sel ? "download" : "skip", wanted ? "download" : "skip");
          return false;
        }
      }
    }
    out.clear();
    lt::bencode(std::back_inserter(out), resume);
    return true;
  }
  catch (const std::exception &e)
  {
    ke_log("LT error: %s", e.what());
    return false;
  }
}

// Sets the pieces of a file as present without reading it, so it is for files the caller already
// takes as unchanged. An empty file sets none.
void KedProject::Download::markPiecesOfFile(KedBitmap &pieces, size_t m)
{
  auto [first, last] = piece_range(mappedFiles, toTorrentIndex(m));
  for (int p = first; p <= last; ++p)
    pieces.set(size_t(p));
}

bool KedProject::Download::checkWithoutResume(std::vector<char> &out)
{
  project->setState(KE2_STATE_CHECKING, false);
  const auto &files = project->kep().files;
  const KedBitmap &fast = project->fastCheck();
  // The fast check's bitmap names the files that need hashing, and counts only if it has one bit
  // per file. If it marks 3 of 100 files, those 3 are hashed and the other selected ones are taken
  // as complete further down. Without it every selected file is hashed.
  const bool fastCovers = fast.bits == files.size();
  KedBitmap toCheck;
  toCheck.resize(files.size());
  size_t checked = 0;
  for (size_t m = 0; m < files.size(); ++m)
    if (fastCovers ? fast.test(m) : selected.test(m))
    {
      toCheck.set(m);
      ++checked;
    }
  KedBitmap pieces;
  pieces.resize(size_t(torrentInfo->num_pieces()));
  if (checked)
  {
    KedBitmap complete, partly;
    complete.resize(files.size());
    partly.resize(files.size());
    if (!checkFiles(toCheck, complete, pieces, partly))
    {
      ke_log("Couldn't check files");
      return false;
    }
  }
  if (fastCovers)
    for (size_t m = 0; m < files.size(); ++m)
      if (selected.test(m) && !fast.test(m))
        markPiecesOfFile(pieces, m);
  if (!buildResumeData(out, selected, pieces))
    return false;
  ke_log("Resume info with %zu manually checked files used", checked);
  return true;
}

// The game folder comes first, the cache second. inCache tells where the path points, not that a
// file is there: the cache path is returned untested, and checkFiles() looks for it itself.
KePath KedProject::Download::resolvePath(const KedKepContent::File &f, bool &inCache, KedFileLookup *lookup, bool *inGame)
{
  inCache = false;
  KePath path(project->gameFolder(), f.path.str());
  const bool there = lookup ? lookup->exists(path) : ke_file_exists(path);
  if (inGame)
    *inGame = there;
  if (there || project->kepCacheFolder().empty())
    return path;
  inCache = true;
  return KePath(project->kepCacheFolder(), f.path.str());
}

bool KedProject::Download::checkFiles(const KedBitmap &toCheck, KedBitmap &complete, KedBitmap &pieces, KedBitmap &partly)
{
  const auto &files = project->kep().files;
  size_t count = 0;
  for (size_t m = 0; m < toCheck.bits; ++m)
    count += toCheck.test(m);
  ke_log("Checking %zu of %zu files...", count, toCheck.bits);
  const uint32_t started = ke_monotonic_ms();
  KedPieceChecker checker(*torrentInfo, project->gameFolder(), project->kepCacheFolder());
  // Progress is measured in pieces, so large files weigh more than small ones. The pieces of
  // missing files are in the total but are not counted as done; the final call after the loop
  // brings the figure to 100.
  int64_t total = 0;
  for (size_t m = 0; m < files.size(); ++m)
    if (toCheck.test(m))
    {
      auto [first, last] = piece_range(mappedFiles, toTorrentIndex(m));
      total += last - first + 1;
    }
  int64_t done = 0;
  KedFileLookup lookup;
  for (size_t m = 0; m < files.size(); ++m)
  {
    if (!toCheck.test(m))
      continue;
    const KedKepContent::File &f = files[m];
    bool inCache = false, inGame = false;
    KePath path = resolvePath(f, inCache, &lookup, &inGame);
    auto [first, last] = piece_range(mappedFiles, toTorrentIndex(m));
    const bool present = inGame || (inCache && lookup.exists(path));
    if (!present)
    {
      complete.reset(m);
      partly.reset(m);
      for (int p = first; p <= last; ++p)
        pieces.reset(size_t(p));
      continue;
    }
    // An empty file that exists has no pieces, so "all" stays true and it counts as complete.
    bool all = true, any = false;
    for (int p = first; p <= last; ++p)
    {
      if (stopped())
        return false;
      const bool good = checker.checkPiece(p);
      ++hashedPieces;
      good ? pieces.set(size_t(p)) : pieces.reset(size_t(p));
      all = all && good;
      any = any || good;
      ++done;
      project->onProgress(total ? float(done) * 100 / float(total) : 100);
    }
    // The checker has to let go of the file before it is truncated or moved to the game folder.
    checker.closeFile(-1);
    bool isComplete = false, isPartly = false;
    if (all)
    {
      // Good hashes do not show that a file is longer than the manifest says, so it is cut to size
      // where that is allowed. If the cut fails, its last piece is marked missing so that it is
      // fetched again, and the file counts as partly there if it has other pieces.
      if (!project->isTruncateAllowed() || ked_truncate_if_longer(path, f.size))
      {
        isComplete = true;
        if (inCache)
        {
          ked_kep_cache_pop(project->gameFolder(), project->kepCacheFolder(), f.path, f.mtime, false);
          lookup.forget(); // the move may have made the file's folders in the game folder
        }
      }
      else
      {
        if (last >= first)
          pieces.reset(size_t(last));
        isPartly = last > first;
      }
    }
    else
      isPartly = any;
    isComplete ? complete.set(m) : complete.reset(m);
    isPartly ? partly.set(m) : partly.reset(m);
  }
  const uint32_t elapsed = ke_monotonic_ms() - started;
  ke_log("Files checked for %u.%03u seconds", elapsed / 1000, elapsed % 1000);
  project->onProgress(100);
  return true;
}

bool KedProject::Download::buildResumeData(std::vector<char> &out, const KedBitmap &selection, const KedBitmap &pieces)
{
  lt::entry resume;
  const KePath &cache = project->kepCacheFolder();
  if (!makeFastResumeData(resume, project->gameFolder(), *torrentInfo, mappedFiles, selection, pieces, &stopEvent, &cache))
    return false;
  KedLoader *loader = project->loader();
  resume["upload_rate_limit"] = int64_t(loader->uploadLimit.load());
  resume["download_rate_limit"] = int64_t(loader->downloadLimit.load());
  // Read without the session, which may still be in the making: the torrent waits for it
  // only when it is added.
  resume["max_connections"] = int64_t(loader->connectionsLimit());
  out.clear();
  lt::bencode(std::back_inserter(out), resume);
  return !stopped();
}

bool KedProject::Download::buildSeedResumeData(std::vector<char> &out, const KedBitmap &selection)
{
  return buildResumeData(out, selection, KedBitmap());
}

// Hashes just the updated files and takes the other selected ones as complete. The check writes to
// a bitmap of its own, because the marks of the unchanged files are set first and the check's
// findings must then have the last word on shared pieces.
bool KedProject::Download::buildUpdatedResumeData(const KedBitmap &updated, std::vector<char> &out)
{
  const auto &files = project->kep().files;
  KedBitmap complete, partly, checked;
  complete.resize(files.size());
  partly.resize(files.size());
  checked.resize(size_t(torrentInfo->num_pieces()));
  if (!checkFiles(updated, complete, checked, partly))
  {
    ke_log("Couldn't check updated files");
    return false;
  }
  KedBitmap pieces;
  pieces.resize(checked.bits);
  for (size_t m = 0; m < files.size(); ++m)
    if (selected.test(m) && !updated.test(m))
      markPiecesOfFile(pieces, m);
  // Without pad files a piece can hold the end of an unchanged file and the start of an
  // updated one: such a piece counts only as its check found it, or the updated file's
  // part of it would never be fetched.
  for (size_t m = 0; m < files.size(); ++m)
  {
    if (!selected.test(m) || !updated.test(m))
      continue;
    auto [first, last] = piece_range(mappedFiles, toTorrentIndex(m));
    for (int p = first; p <= last; ++p)
      checked.test(size_t(p)) ? pieces.set(size_t(p)) : pieces.reset(size_t(p));
  }
  if (!buildResumeData(out, selected, pieces))
    return false;
  ke_log("Calculated resume info for updated files");
  return true;
}

// Sums the size of the wanted files in total and the size of their missing pieces in download. The
// caller owns the list; null means that a stop came in between. Besides listing, it changes state:
// final files are reported as complete, the others get status 3.
KedStrings *KedProject::Download::listFilesToUpdate(int64_t &total, int64_t &download)
{
  total = download = 0;
  KedStrings *list = new KedStrings;
  std::vector<lt::download_priority_t> priorities = torrent.get_file_priorities();
  auto &files = project->kep().files;
  for (int i = 0; i < mappedFiles.num_files(); ++i)
  {
    if (mappedFiles.pad_file_at(lt::file_index_t(i)) || size_t(i) >= priorities.size() ||
        priorities[size_t(i)] == lt::dont_download)
      continue;
    if (stopped())
    {
      list->release();
      return nullptr;
    }
    const int m = toManifestIndex(i);
    if (m < 0)
      continue;
    KedKepContent::File &f = files[size_t(m)];
    total += f.size;
    if (storageFiles.isFileFinal(size_t(m)))
    {
      onFileComplete(i, true);
      continue;
    }
    ke_log("Update file %s", f.path.c_str());
    list->add(f.path.str());
    f.status = 3;
    auto [first, last] = piece_range(mappedFiles, i);
    // Whole pieces are counted: a file of three pieces of 1 MiB with one already there adds 2 MiB.
    // For a last piece that includes padding, the padding is counted too.
    for (int p = first; p <= last; ++p)
      if (!storageFiles.isPieceComplete(p))
        download += mappedFiles.piece_size(lt::piece_index_t(p));
  }
  if (!list->empty())
  {
    ke_log("Total %u files to update", list->count());
    ke_log("Will download %s of total %s", ke_size_text(download, "GB", "MB", "KB", "B").c_str(),
           ke_size_text(total, "GB", "MB", "KB", "B").c_str());
  }
  return list;
}

void KedProject::Download::reportFilesToDownload()
{
  int64_t total = 0, download = 0;
  KedStrings *list = listFilesToUpdate(total, download);
  if (!list)
    return;
  // The list is saved next to the manifest before the project hears of it, and completeTorrent()
  // removes it again. It is released here only on a stop; otherwise it is handed on to
  // onFilesToDownload() and not touched afterwards.
  if (!stopped())
    ked_save_update_list(project->kepFile(), list);
  if (stopped())
  {
    list->release();
    return;
  }
  project->onFilesToDownload(list, download, total);
}
