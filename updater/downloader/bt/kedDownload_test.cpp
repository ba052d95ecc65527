// The Download action end to end on loopback: a polling project downloads a small game
// from an aria2c seeder (a forced peer) and an nginx web seed, reports its states,
// files and packs, saves resume data when stopped and starts again from it.
#include "updater/core/keFiles.h"
#include "updater/core/keLogCapture.h"
#include "updater/downloader/bt/kedDownload.h"
#include "updater/downloader/bt/ltAlertPump.h"
#include "updater/downloader/bt/ltResume.h"
#include "updater/downloader/bt/testutil/btTestUtil.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedProjectTestUtil.h"
#include <fstream>
#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <regex>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace
{
using bttest::SourceFile;
using kedtest::RecordingCB;
using testutil::TempDir;

const std::vector<SourceFile> kGame = {
    {"bin/game.exe", 150001, 1}, {"data/level.pak", 400000, 2}, {"hd/tex.bin", 90000, 3}, {"readme.txt", 1234, 4}};
const int kPieceLength = 32768;
const char *const kPack = "hd.textures";

std::string sha1sum(const std::string &path)
{
  std::string out = testutil::run_process({"sha1sum", path}).out;
  return out.substr(0, 40);
}

// A game under src/<project>/ with its manifest at <install>/<project>.kep; the hd
// file belongs to the pack "hd.textures".
struct Game
{
  TempDir dir;
  std::string project;
  std::string install, kepPath, kepBytes;
  explicit Game(const std::string &project = "game", const std::string &installName = "install") : project(project)
  {
    install = dir.file(installName);
    kepPath = install + "/" + project + ".kep";
    kepBytes =
        bttest::make_game(dir.file("src"), project, kGame, kPieceLength, kepPath, R"({"pack_hd.textures": ["hd/tex.bin"]})");
    bttest::add_pad_files(dir.file("src"), project, kepBytes);
  }
  void expectInstalled()
  {
    for (const SourceFile &f : kGame)
    {
      EXPECT_EQ(sha1sum(install + "/" + f.path), sha1sum(dir.file("src/" + project + "/" + f.path))) << f.path;
      EXPECT_EQ(ke_file_mtime(KePath(install + "/" + f.path)), 1600000000 + f.seed) << f.path;
    }
  }
};

// The states a callback saw, without the project's first report.
std::vector<int> states_of(RecordingCB &cb)
{
  std::vector<int> out;
  for (const std::string &l : cb.lines())
    if (l.rfind("status ", 0) == 0)
      out.push_back(atoi(l.c_str() + 7));
  if (!out.empty() && out.front() == 0)
    out.erase(out.begin());
  return out;
}

std::string joined(const std::vector<int> &v)
{
  std::string s;
  for (int x : v)
    s += std::to_string(x) + " ";
  return s;
}

// Payload bytes of the pieces whose data in the game folder does not match their hash:
// what a resumed download must fetch again. Read by libtorrent's Python binding and
// hashlib, not by our own checker; pad files count as zeros and are not payload.
int64_t payload_of_broken_pieces(const Game &game)
{
  testutil::ProcessResult r = testutil::run_python(
      R"(
import hashlib, os, sys
import libtorrent as lt
info = lt.torrent_info(sys.argv[1])
files = info.files()
broken = 0
plen = info.piece_length()
for piece in range(info.num_pieces()):
    start, end = piece * plen, piece * plen + info.piece_size(piece)
    data, payload = b"", 0
    for i in range(files.num_files()):
        lo, hi = max(start, files.file_offset(i)), min(end, files.file_offset(i) + files.file_size(i))
        if lo >= hi:
            continue
        if files.file_flags(i) & lt.file_storage.flag_pad_file:
            data += bytes(hi - lo)
            continue
        payload += hi - lo
        path = os.path.join(sys.argv[2], *files.file_path(i).split(os.sep)[1:])
        try:
            with open(path, "rb") as f:
                f.seek(lo - files.file_offset(i))
                data += f.read(hi - lo)
        except OSError:
            pass
    if hashlib.sha1(data).digest() != info.hash_for_piece(piece):
        broken += payload
print(broken)
)",
      {game.kepPath, game.install});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return r.exitCode == 0 ? std::stoll(r.out) : -1;
}

// Polls the project on this thread until the condition holds.
bool poll_until(IKestrun2DownloaderProject *project, const std::function<bool()> &done)
{
  return kedtest::wait_for(
      [&]
      {
        while (project->poll())
        {
        }
        return done();
      });
}

size_t index_of(const std::vector<std::string> &lines, const std::string &line)
{
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? SIZE_MAX : size_t(it - lines.begin());
}

std::string all_lines(const std::vector<std::string> &lines)
{
  std::string s;
  for (const std::string &l : lines)
    s += l + "\n";
  return s;
}

std::string grep(const KeLogCapture &log, const std::string &text)
{
  std::string s;
  for (const std::string &l : log.all())
    if (l.find(text) != std::string::npos)
      s += l + "\n";
  return s;
}

// nginx serving the sources where a web seed registered for the project finds them:
// <base>/<project>/<version>/<torrent name>/<path>.
int start_web_seed(testutil::NginxServer &nginx, Game &game)
{
  int port = testutil::free_tcp_port();
  ke_create_folders(KePath(game.dir.file("nginx")));
  std::string block = "server { listen 127.0.0.1:" + std::to_string(port) + "; location /" + game.project + "/1.0/ { alias " +
                      game.dir.file("src") + "/; } }";
  return nginx.start(game.dir.file("nginx"), block, port) ? port : 0;
}

struct Loader
{
  // A database of installations of this test alone: another run's finished game would
  // otherwise be copied instead of downloaded.
  TempDir home;
  KedLoader *loader = new KedLoader(KePath(home.path()));
  Loader() { bttest::loopback_options(*loader); }
  ~Loader() { loader->release(); }
};

// A polling project of the game under root/<install>, its packs folder root/packs.
IKestrun2DownloaderProject *make_project(KedLoader *loader, const std::string &root, const std::string &project,
                                         const std::string &install, RecordingCB &cb)
{
  cb.polling = true;
  IKestrun2DownloaderProject *p = loader->createProject(project.c_str(), install.c_str(), &cb);
  p->setKepCacheFolder((project + "_kepcache").c_str());
  std::string packs = root + "/packs";
  ke_create_folders(KePath(packs));
  p->enableContentPacks(packs.c_str());
  p->enablePack(kPack);
  return p;
}

IKestrun2DownloaderProject *make_project(KedLoader *loader, Game &game, RecordingCB &cb)
{
  return make_project(loader, game.dir.path(), game.project, game.install, cb);
}

// The torrent parsed ahead is the download's only when it came from the bytes the
// download reads: a manifest replaced meanwhile, or one libtorrent cannot read, is
// parsed again by the download (which then reports its error).
TEST(KedDownload, TorrentParsedAheadIsTakenOnlyForTheSameBytes)
{
  Game game;
  const std::vector<uint8_t> bytes(game.kepBytes.begin(), game.kepBytes.end());
  ASSERT_EQ(testutil::read_file(game.kepPath), game.kepBytes);
  const lt::sha1_hash expected = ked_manifest_torrent(bytes)->info_hashes().v1;

  KedTorrentAhead same{KePath(game.kepPath)};
  std::shared_ptr<lt::torrent_info> taken = same.take(bytes);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->info_hashes().v1, expected);
  EXPECT_EQ(taken->num_files(), ked_manifest_torrent(bytes)->num_files());

  // Parsed while the old manifest was there; the download reads the new one.
  KedTorrentAhead replaced{KePath(game.kepPath)};
  Game other("other");
  const std::vector<uint8_t> newBytes(other.kepBytes.begin(), other.kepBytes.end());
  EXPECT_FALSE(replaced.take(newBytes));

  const std::string garbage = game.dir.file("garbage.kep");
  ASSERT_TRUE(testutil::write_file(garbage, "d4:infoi1ee"));
  KedTorrentAhead broken{KePath(garbage)};
  EXPECT_FALSE(broken.take(std::vector<uint8_t>{'d', '4', ':', 'i', 'n', 'f', 'o', 'i', '1', 'e', 'e'}));
  EXPECT_FALSE(KedTorrentAhead(KePath(game.dir.file("missing.kep"))).take({}));
}

// The files are placed under the game folder's name: the same paths, sizes, flags, times
// and offsets as the manifest's files added one by one under that name, for manifests
// with nested folders and pad files, a real one, and a single file without a folder.
TEST(KedDownload, GameFilesAreTheManifestsUnderTheFolderName)
{
  auto added_one_by_one = [](const lt::file_storage &orig, const std::string &folderName)
  {
    lt::file_storage fs;
    fs.set_piece_length(orig.piece_length());
    fs.set_num_pieces(orig.num_pieces());
    for (int i = 0; i < orig.num_files(); ++i)
    {
      const lt::file_index_t f(i);
      const std::string path = orig.file_path(f);
      const size_t slash = path.find('/');
      const std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
      fs.add_file(rest.empty() ? folderName : folderName + "/" + rest, orig.file_size(f), orig.file_flags(f), orig.mtime(f));
    }
    return fs;
  };
  auto storage = [](const std::vector<std::tuple<std::string, int64_t, lt::file_flags_t, std::time_t>> &files)
  {
    lt::file_storage fs;
    fs.set_piece_length(16);
    for (const auto &[path, size, flags, mtime] : files)
      fs.add_file(path, size, flags, mtime);
    fs.set_num_pieces(int((fs.total_size() + 15) / 16));
    return fs;
  };
  Game game;
  const std::vector<uint8_t> bytes(game.kepBytes.begin(), game.kepBytes.end());
  // Its files read their names from it.
  const std::shared_ptr<lt::torrent_info> fixture = ked_manifest_torrent(bytes);
  struct Case
  {
    const char *name;
    lt::file_storage orig;
  };
  const Case cases[] = {
      {"nested folders and a pad file", storage({{"demo/a/b/c.bin", 20, {}, 0},
                                                 {"demo/.pad/12", 12, lt::file_storage::flag_pad_file, 0},
                                                 {"demo/d.txt", 5, lt::file_storage::flag_executable, 1700000000}})},
      {"the fixture's manifest", fixture->orig_files()},
      {"one file without a folder", storage({{"solo.bin", 30, {}, 0}})},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const lt::file_storage expected = added_one_by_one(c.orig, "Sky Rend");
    const lt::file_storage mapped = ked_game_files(c.orig, "Sky Rend");
    ASSERT_EQ(mapped.num_files(), expected.num_files());
    EXPECT_EQ(mapped.total_size(), expected.total_size());
    EXPECT_EQ(mapped.num_pieces(), expected.num_pieces());
    EXPECT_EQ(mapped.piece_length(), expected.piece_length());
    for (int i = 0; i < expected.num_files(); ++i)
    {
      const lt::file_index_t f(i);
      EXPECT_EQ(mapped.file_path(f), expected.file_path(f)) << i;
      EXPECT_EQ(mapped.file_path(f, "/save"), expected.file_path(f, "/save")) << i;
      EXPECT_EQ(mapped.file_size(f), expected.file_size(f)) << i;
      EXPECT_EQ(mapped.file_offset(f), expected.file_offset(f)) << i;
      EXPECT_EQ(mapped.file_flags(f), expected.file_flags(f)) << i;
      EXPECT_EQ(mapped.mtime(f), expected.mtime(f)) << i;
      EXPECT_EQ(mapped.pad_file_at(f), expected.pad_file_at(f)) << i;
    }
  }
}

TEST(KedDownload, PollingProjectDownloadsFromSeederAndWebSeed)
{
  Game game;
  testutil::ServerProcess seeder;
  int port = bttest::start_aria2_seeder(seeder, game.dir.file("src"), game.kepPath, game.dir.file("aria2.log"));
  ASSERT_NE(port, 0);
  testutil::NginxServer nginx;
  int webPort = start_web_seed(nginx, game);
  ASSERT_NE(webPort, 0);
  KeLogCapture log;
  Loader l;
  l.loader->addForcedPeer("127.0.0.1", port);
  l.loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(webPort) + "/").c_str(), 1);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, game, cb);
  project->download();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone") && project->getState() == KE2_STATE_SEEDING; }))
      << joined(states_of(cb)) << all_lines(log.all()) << all_lines(cb.lines());
  poll_until(project, [&] { return !states_of(cb).empty() && states_of(cb).back() == KE2_STATE_SEEDING; });
  game.expectInstalled();

  // 2 (preparing), 1 (checking), 2 again while the resume data is checked, then 4, 5, 6;
  // a download that ends within one status round may report seeding (6) once before the
  // finishing state (5), as a download with nothing to fetch does.
  std::string states = joined(states_of(cb));
  EXPECT_TRUE(std::regex_match(states, std::regex("2 1 (2 )*4 (6 )?5 6 "))) << states;
  std::vector<std::string> lines = cb.lines();
  size_t files = index_of(lines, "files bin/game.exe,data/level.pak,hd/tex.bin,readme.txt");
  size_t pack = index_of(lines, std::string("pack ") + kPack);
  size_t done = index_of(lines, "downloaddone");
  EXPECT_LT(files, pack);
  EXPECT_LT(pack, SIZE_MAX);
  EXPECT_LT(files, done);
  EXPECT_TRUE(cb.has("progress 100.0"));
  EXPECT_TRUE(log.contains("HTTP seed http://127.0.0.1:" + std::to_string(webPort) + "/game/1.0 added"))
      << grep(log, "HTTP seed");
  EXPECT_TRUE(log.contains("Forced peer 127.0.0.1:" + std::to_string(port)));
  // the pack's version file carries the manifest's version
  EXPECT_EQ(testutil::read_file(game.dir.file("packs/hd.textures.ver")), "1.0");
  EXPECT_FALSE(ke_file_exists(KePath(game.kepPath + ".resume")));
  EXPECT_FALSE(ke_file_exists(KePath(game.kepPath + ".update")));
  KedNetStatus net;
  EXPECT_TRUE(project->getNetStatus(&net));
  EXPECT_EQ(net.wanted, 150001 + 400000 + 90000 + 1234);
  EXPECT_EQ(net.remaining, 0);
  // The session's totals at the call, even for a download far shorter than a second.
  KedSessionStats stats;
  ASSERT_TRUE(l.loader->getSessionStats(&stats));
  EXPECT_GT(stats.downloaded, 0u);
  EXPECT_GE(stats.downloaded, uint64_t(net.downloaded));

  // A finish the download took from the torrent's status (one deferred while the web
  // seeds' pieces were on their way) can be newer than a state change still queued: a
  // "downloading" that the torrent has left again since changes nothing.
  auto *download = static_cast<KedProject::Download *>(dynamic_cast<KedProject *>(project)->currentAs(KED_KIND_DOWNLOAD));
  ASSERT_NE(download, nullptr);
  auto stale = std::make_unique<LtAlertRecord>();
  stale->type = lt::state_changed_alert::alert_type;
  stale->state = lt::torrent_status::downloading;
  stale->previous = lt::torrent_status::finished;
  const size_t reported = states_of(cb).size();
  download->alerts()->push(std::move(stale));
  poll_until(
      project,
      [&] { return states_of(cb).size() > reported || log.contains("A downloading state older than the finish was skipped"); });
  EXPECT_EQ(joined(states_of(cb)), states);
  EXPECT_EQ(project->getState(), KE2_STATE_SEEDING);
}

// Two projects in one session, downloading at once: each sees only its own torrent.
TEST(KedDownload, TwoProjectsInOneSessionSeeOnlyTheirOwnTorrent)
{
  Game a("alpha", "alpha"), b("beta", "beta");
  testutil::ServerProcess seedA, seedB;
  int portA = bttest::start_aria2_seeder(seedA, a.dir.file("src"), a.kepPath, a.dir.file("aria2.log"));
  int portB = bttest::start_aria2_seeder(seedB, b.dir.file("src"), b.kepPath, b.dir.file("aria2.log"));
  ASSERT_NE(portA, 0);
  ASSERT_NE(portB, 0);
  KeLogCapture log;
  Loader l;
  // one address per seeder: libtorrent keeps one peer per address in a torrent
  l.loader->addForcedPeer("127.0.0.1", portA);
  l.loader->addForcedPeer("127.0.0.2", portB);
  RecordingCB cbA, cbB;
  IKestrun2DownloaderProject *pa = make_project(l.loader, a, cbA);
  IKestrun2DownloaderProject *pb = make_project(l.loader, b, cbB);
  pa->download();
  pb->download();
  ASSERT_TRUE(poll_until(pa,
                         [&]
                         {
                           while (pb->poll())
                           {
                           }
                           return cbA.has("downloaddone") && cbB.has("downloaddone");
                         }))
      << all_lines(log.all()) << all_lines(cbA.lines()) << all_lines(cbB.lines());
  a.expectInstalled();
  b.expectInstalled();
  for (RecordingCB *cb : {&cbA, &cbB})
  {
    std::string states = joined(states_of(*cb));
    EXPECT_TRUE(std::regex_match(states, std::regex("2 1 (2 )*4 5 6 "))) << states;
    std::vector<std::string> lines = cb->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "downloaddone"), 1);
  }
}

// A second project with the same manifest cannot take over the first one's torrent.
TEST(KedDownload, SameManifestInSecondProjectFailsToStart)
{
  Game game;
  testutil::ServerProcess seeder;
  int port = bttest::start_aria2_seeder(seeder, game.dir.file("src"), game.kepPath, game.dir.file("aria2.log"));
  ASSERT_NE(port, 0);
  KeLogCapture log;
  Loader l;
  l.loader->addForcedPeer("127.0.0.1", port);
  RecordingCB cb, other;
  IKestrun2DownloaderProject *first = make_project(l.loader, game, cb);
  first->download();
  ASSERT_TRUE(poll_until(first, [&] { return cb.has("downloaddone"); }));
  std::string copy = game.dir.file("copy");
  ke_create_folders(KePath(copy));
  ASSERT_TRUE(ke_copy_file(KePath(game.kepPath), KePath(copy + "/game.kep"), false));
  other.polling = true;
  IKestrun2DownloaderProject *second = l.loader->createProject("game", copy.c_str(), &other);
  second->download();
  ASSERT_TRUE(poll_until(second, [&] { return other.has("terminated"); }));
  EXPECT_TRUE(log.contains("LT error: torrent already exists in session")) << all_lines(log.all());
  // The page learns why: an error with its text, not only the end of the action.
  EXPECT_TRUE(other.has("error 0")) << all_lines(other.lines());
  EXPECT_STREQ(second->getLastErrorText(), "LT error: torrent already exists in session");
  EXPECT_EQ(first->getState(), KE2_STATE_SEEDING);
}
} // namespace

namespace
{
// A download stopped half way saves its resume data; the next one starts from it
// without hashing anything and ends with the same files.
TEST(KedDownload, StopSavesResumeAndNextDownloadUsesIt)
{
  Game game;
  testutil::ServerProcess seeder;
  int port = bttest::start_aria2_seeder(seeder, game.dir.file("src"), game.kepPath, game.dir.file("aria2.log"));
  ASSERT_NE(port, 0);
  KeLogCapture log;
  Loader l;
  l.loader->addForcedPeer("127.0.0.1", port);
  l.loader->setDownloadLimit(100000);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, game, cb);
  project->download();
  KedNetStatus net;
  ASSERT_TRUE(poll_until(
      project,
      [&] { return project->getState() == KE2_STATE_DOWNLOADING && project->getNetStatus(&net) && net.downloaded > 100000; }))
      << all_lines(log.all());
  project->stop();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("terminated"); }));
  EXPECT_FALSE(cb.has("downloaddone"));
  EXPECT_TRUE(ke_file_exists(KePath(game.kepPath + ".resume"))) << all_lines(log.all());
  EXPECT_TRUE(log.contains("Resume info has been saved into " + game.kepPath + ".resume"));

  l.loader->setDownloadLimit(0);
  log.clear();
  cb.clear();
  project->download();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone"); })) << all_lines(log.all());
  EXPECT_TRUE(log.contains("Resume data used"));
  EXPECT_EQ(grep(log, "Checking "), "");
  EXPECT_EQ(grep(log, "Resume info rejected"), "");
  game.expectInstalled();
  if (::testing::Test::HasFailure())
    ADD_FAILURE() << all_lines(log.all());
}

// A resume file as libtorrent 1.1 wrote it is taken as it is.
TEST(KedDownload, ResumeFileInOlderFormatIsAccepted)
{
  Game game;
  for (const SourceFile &f : kGame)
  {
    KePath to(game.install + "/" + f.path);
    ASSERT_TRUE(ke_copy_file(KePath(game.dir.file("src/game/" + f.path)), to, true));
    ASSERT_TRUE(ke_set_file_mtime(to, 1600000000 + f.seed));
  }
  lt::error_code ec;
  lt::torrent_info ti(game.kepBytes.data(), int(game.kepBytes.size()), ec);
  KedKepContent kep;
  ASSERT_TRUE(readKepManifest(KePath(game.kepPath), kep, 0));
  KedBitmap selection;
  selection.resize(kep.files.size());
  for (size_t i = 0; i < kep.files.size(); ++i)
    selection.set(i);
  std::vector<char> bytes;
  KePath cache;
  ASSERT_TRUE(makeFastResumeBytes(bytes, KePath(game.install), ti, ti.files(), selection, {}, nullptr, &cache));
  ASSERT_TRUE(testutil::write_file(game.kepPath + ".resume", std::string(bytes.begin(), bytes.end())));
  KeLogCapture log;
  Loader l;
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, game, cb);
  uint64_t hashes = lt_storage_hash_jobs();
  project->download();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone"); })) << all_lines(log.all());
  EXPECT_TRUE(log.contains("Resume data used"));
  EXPECT_EQ(grep(log, "Resume info rejected"), "");
  EXPECT_EQ(lt_storage_hash_jobs(), hashes);
  EXPECT_EQ(testutil::read_file(game.dir.file("packs/hd.textures.ver")), "1.0");
  game.expectInstalled();
}

struct Finished
{
  Game game;
  testutil::ServerProcess seeder;
  int port = 0;
  Finished()
  {
    port = bttest::start_aria2_seeder(seeder, game.dir.file("src"), game.kepPath, game.dir.file("aria2.log"));
    EXPECT_NE(port, 0);
    for (const SourceFile &f : kGame)
    {
      KePath to(game.install + "/" + f.path);
      EXPECT_TRUE(ke_copy_file(KePath(game.dir.file("src/game/" + f.path)), to, true));
      EXPECT_TRUE(ke_set_file_mtime(to, 1600000000 + f.seed));
    }
  }
};

// A byte flipped in a finished file, its size and time kept, is found by the own
// check; only that file is downloaded again.
TEST(KedDownload, FlippedByteIsFoundAndOnlyItsFileFetched)
{
  Finished fx;
  std::string path = fx.game.install + "/data/level.pak";
  std::string bytes = testutil::read_file(path);
  bytes[200000] ^= 0x01;
  ASSERT_TRUE(testutil::write_file(path + ".tmp", bytes));
  ASSERT_EQ(testutil::run_process({"touch", "-r", path, path + ".tmp"}).exitCode, 0);
  ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
  KeLogCapture log;
  Loader l;
  l.loader->addForcedPeer("127.0.0.1", fx.port);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, fx.game, cb);
  project->download();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone"); })) << all_lines(log.all());
  EXPECT_TRUE(log.contains("Checking 4 of 4 files..."));
  EXPECT_TRUE(cb.has("files data/level.pak")) << all_lines(cb.lines()) << all_lines(log.all());
  fx.game.expectInstalled();
}

// A file whose size changed behind the resume file makes libtorrent reject the data;
// the download restarts with its own check.
TEST(KedDownload, SizeChangedBehindResumeRestartsTheTorrent)
{
  Finished fx;
  lt::error_code ec;
  lt::torrent_info ti(fx.game.kepBytes.data(), int(fx.game.kepBytes.size()), ec);
  KedKepContent kep;
  ASSERT_TRUE(readKepManifest(KePath(fx.game.kepPath), kep, 0));
  KedBitmap selection;
  selection.resize(kep.files.size());
  for (size_t i = 0; i < kep.files.size(); ++i)
    selection.set(i);
  std::vector<char> bytes;
  KePath cache;
  ASSERT_TRUE(makeFastResumeBytes(bytes, KePath(fx.game.install), ti, ti.files(), selection, {}, nullptr, &cache));
  ASSERT_TRUE(testutil::write_file(fx.game.kepPath + ".resume", std::string(bytes.begin(), bytes.end())));
  ASSERT_TRUE(ked_truncate_file(KePath(fx.game.install + "/readme.txt"), 1000));
  KeLogCapture log;
  Loader l;
  l.loader->addForcedPeer("127.0.0.1", fx.port);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, fx.game, cb);
  project->download();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone"); })) << all_lines(log.all());
  EXPECT_TRUE(log.contains("Restarting torrent due to resume info fail"));
  EXPECT_TRUE(log.contains("Checking 4 of 4 files..."));
  fx.game.expectInstalled();
}

// Installing a game that is already complete, again and again as a player pressing the
// button would: every run reports its end before seeding. The launcher stops an action
// that reports seeding when it does not seed, so a seeding report that came first cut
// the final steps short and the page waited for an end that never came. Whether the
// torrent is seen finished or already seeding first is up to libtorrent's timing, hence
// the rounds.
TEST(KedDownload, ACompleteGameReportsItsEndBeforeSeeding)
{
  Finished fx;
  KeLogCapture log;
  Loader l;
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, fx.game, cb);
  for (int round = 0; round < 30; ++round)
  {
    cb.clear();
    project->download();
    ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone") || project->getState() == KE2_STATE_SEEDING; }))
        << all_lines(log.all());
    while (project->poll())
    {
    }
    const std::vector<std::string> lines = cb.lines();
    const auto seeding =
        std::find_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("status 6 ", 0) == 0; });
    ASSERT_LT(index_of(lines, "downloaddone"), size_t(seeding - lines.begin())) << "round " << round << "\n" << all_lines(lines);
    project->stopCurrent();
    ASSERT_TRUE(poll_until(project, [&] { return project->getState() == KE2_STATE_UNKNOWN; })) << all_lines(log.all());
  }
  fx.game.expectInstalled();
}
} // namespace

namespace
{
// With no forced peer and no web seed, the seeder is found through a tracker on
// loopback (opentracker), announced as libtorrent lets a loopback tracker be.
TEST(KedDownload, SeederFoundThroughLocalTracker)
{
  Game game;
  testutil::ServerProcess tracker, seeder;
  int trackerPort = testutil::free_tcp_port();
  // Debian's opentracker serves only the torrents of its whitelist, which it reads
  // inside the folder it confines itself to, as user "nobody"
  ASSERT_EQ(chmod(game.dir.path().c_str(), 0755), 0);
  KedKepContent kep;
  ASSERT_TRUE(readKepManifest(KePath(game.kepPath), kep, 0));
  ASSERT_TRUE(testutil::write_file(game.dir.file("whitelist"), ked_hex_text(kep.infoHash.data(), kep.infoHash.size()) + "\n"));
  ASSERT_TRUE(tracker.start({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P",
                             std::to_string(trackerPort), "-d", game.dir.path(), "-w", "/whitelist"},
                            game.dir.file("tracker.log")));
  ASSERT_TRUE(tracker.waitForPort(trackerPort));
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  int port = testutil::free_tcp_port();
  ASSERT_TRUE(seeder.start({"aria2c", "--seed-ratio=0.0", "--bt-seed-unverified=true", "--dir=" + game.dir.file("src"),
                            "--listen-port=" + std::to_string(port), "--enable-dht=false", "--enable-dht6=false",
                            "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true", "--no-conf=true",
                            "--console-log-level=warn", "--summary-interval=0", "--bt-tracker=" + announce, "-T", game.kepPath},
                           game.dir.file("aria2.log")));
  ASSERT_TRUE(seeder.waitForPort(port));
  KeLogCapture log;
  Loader l;
  const char *urls[] = {announce.c_str()};
  l.loader->addGlobalTrackers(urls, 1);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, game, cb);
  project->download();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone"); })) << all_lines(log.all());
  EXPECT_TRUE(log.contains("Using global tracker " + announce));
  game.expectInstalled();
}
} // namespace

namespace
{
// A download of the game from the nginx web seed alone into a folder of another name;
// `prepare` runs on the folder before the download starts.
struct WebSeedOnly
{
  Game game{"game", "Sky Install"};
  testutil::NginxServer nginx;
  KeLogCapture log;
  Loader l;
  RecordingCB cb;
  IKestrun2DownloaderProject *project = nullptr;

  bool start(const std::function<void()> &prepare = {})
  {
    const int webPort = start_web_seed(nginx, game);
    if (webPort == 0)
      return false;
    if (prepare)
      prepare();
    l.loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(webPort) + "/").c_str(), 1);
    project = make_project(l.loader, game, cb);
    project->download();
    return true;
  }
};

// A registered web seed alone installs the game into a folder of another name: the
// seed is asked for the manifest's own paths, the files land under the folder's.
TEST(KedDownload, WebSeedAloneInstallsIntoFolderOfAnotherName)
{
  WebSeedOnly d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(poll_until(d.project, [&] { return d.cb.has("downloaddone"); })) << all_lines(d.log.all());
  d.game.expectInstalled();
  EXPECT_NE(d.nginx.accessLog().find("GET /game/1.0/game/data/level.pak"), std::string::npos) << d.nginx.accessLog();
}

// A game file that cannot be written (a folder stands at its path): the error's text
// says so in a sentence, then names the file where the install keeps it.
TEST(KedDownload, AFileThatCannotBeWrittenIsNamedInTheErrorText)
{
  WebSeedOnly d;
  ASSERT_TRUE(d.start([&] { ASSERT_TRUE(ke_create_folders(KePath(d.game.install + "/data/level.pak/inside"))); }));
  ASSERT_TRUE(poll_until(d.project, [&] { return d.cb.has("error 5") || d.cb.has("error 2") || d.cb.has("downloaddone"); }))
      << all_lines(d.log.all());
  const std::string text = d.project->getLastErrorText();
  const size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  EXPECT_EQ(text.rfind("Couldn't write the game's files: ", 0), 0u) << text;
  EXPECT_EQ(text.substr(newline + 1), d.game.install + "/data/level.pak") << text;
}
} // namespace

namespace
{
struct PeersHolder
{
  IKestrun2DownloaderPeers *list;
  explicit PeersHolder(IKestrun2DownloaderPeers *l) : list(l) {}
  ~PeersHolder()
  {
    if (list)
      list->release();
  }
};

bool terminated(const char *text, size_t size)
{
  return memchr(text, 0, size) != nullptr;
}

// While a download runs, the peer list shows the forced aria2c seeder (our connection,
// over TCP) and the nginx web seed, each at the port it listens on.
TEST(KedDownload, PeerListShowsSeederAndWebSeedWhileDownloading)
{
  Game game;
  testutil::ServerProcess seeder;
  int port = bttest::start_aria2_seeder(seeder, game.dir.file("src"), game.kepPath, game.dir.file("aria2.log"));
  ASSERT_NE(port, 0);
  testutil::NginxServer nginx;
  int webPort = start_web_seed(nginx, game);
  ASSERT_NE(webPort, 0);
  KeLogCapture log;
  Loader l;
  l.loader->addForcedPeer("127.0.0.1", port);
  l.loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(webPort) + "/").c_str(), 1);
  // slow enough that both sources are still connected while we look
  l.loader->setDownloadLimit(50000);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, game, cb);
  EXPECT_EQ(project->getPeers(), nullptr);
  project->download();

  KedPeerRecord bt{}, web{};
  bool seenBt = false, seenWeb = false;
  unsigned lastCount = 0;
  ASSERT_TRUE(poll_until(project,
                         [&]
                         {
                           PeersHolder peers(project->getPeers());
                           if (!peers.list)
                             return false;
                           lastCount = peers.list->count();
                           EXPECT_EQ(peers.list->get(lastCount), nullptr);
                           for (unsigned i = 0; i < lastCount; ++i)
                           {
                             const KedPeerRecord *r = peers.list->get(i);
                             if (!r)
                               return false;
                             if (r->connectionKind == KED_PEER_TCP && r->port == uint32_t(port) && r->totalDownloaded > 0)
                             {
                               bt = *r;
                               seenBt = true;
                             }
                             if (r->connectionKind == KED_PEER_WEB_SEED && r->port == uint32_t(webPort))
                             {
                               web = *r;
                               seenWeb = true;
                             }
                           }
                           return seenBt && seenWeb;
                         }))
      << "peers " << lastCount << " bt " << seenBt << " web " << seenWeb << "\n"
      << all_lines(log.all());

  EXPECT_STREQ(bt.address, "127.0.0.1");
  EXPECT_EQ(bt.outgoing, 1);
  EXPECT_EQ(bt.fromTracker + bt.fromDht + bt.fromPex + bt.fromLsd + bt.fromResumeData, 0);
  EXPECT_EQ(bt.seed, 1);
  EXPECT_TRUE(terminated(bt.client, sizeof(bt.client)));
  EXPECT_GT(strlen(bt.client), 0u);
  EXPECT_EQ(memcmp(bt.reserved, "\0\0\0\0", 4), 0);
  EXPECT_STREQ(web.address, "127.0.0.1");
  EXPECT_EQ(web.reserved[0] + web.reserved[1] + web.reserved[2] + web.reserved[3], 0);

  project->stop();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("terminated"); }));
  EXPECT_EQ(project->getPeers(), nullptr);
}
} // namespace

namespace
{
// The child half of KilledHalfWayResumesFetchingOnlyWhatWasMissing, run in a process
// of its own: downloads slowly from the forced seeder and writes "remaining
// downloaded" after each poll until it is killed.
const char *const kChildDir = "KED_KILL9_DIR";
const char *const kChildPort = "KED_KILL9_PORT";

TEST(KedDownloadChild, DownloadsUntilKilled)
{
  const char *dir = getenv(kChildDir);
  const char *port = getenv(kChildPort);
  if (!dir || !port)
    GTEST_SKIP() << "runs only as the child process of the kill test";
  const std::string root = dir;
  Loader l;
  l.loader->addForcedPeer("127.0.0.1", atoi(port));
  l.loader->setDownloadLimit(60000);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, root, "game", root + "/install", cb);
  project->download();
  const std::string status = root + "/child.status";
  poll_until(project,
             [&]
             {
               KedNetStatus net;
               if (project->getState() == KE2_STATE_DOWNLOADING && project->getNetStatus(&net))
               {
                 testutil::write_file(status + ".tmp",
                                      std::to_string(net.remaining) + " " + std::to_string(net.downloaded) + "\n");
                 rename((status + ".tmp").c_str(), status.c_str());
               }
               return cb.has("downloaddone");
             });
  ADD_FAILURE() << "the download was not killed before it ended";
}

// A download killed with SIGKILL half way leaves no resume file and unflushed writes;
// the next run checks the files, keeps what is whole and fetches only the rest.
TEST(KedDownload, KilledHalfWayResumesFetchingOnlyWhatWasMissing)
{
  Game game;
  testutil::ServerProcess seeder;
  int port = bttest::start_aria2_seeder(seeder, game.dir.file("src"), game.kepPath, game.dir.file("aria2.log"));
  ASSERT_NE(port, 0);
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  testutil::ServerProcess child;
  ASSERT_TRUE(
      child.start({exe, "--gtest_filter=KedDownloadChild.DownloadsUntilKilled"}, game.dir.file("child.log"),
                  {std::string(kChildDir) + "=" + game.dir.path(), std::string(kChildPort) + "=" + std::to_string(port)}));
  const int64_t wanted = 150001 + 400000 + 90000 + 1234;
  int64_t remaining = -1, downloaded = -1;
  ASSERT_TRUE(kedtest::wait_for(
      [&]
      {
        // Half fetched, and some of it whole on disk: on a busy machine the writes can lag
        // far behind what the child has received.
        std::ifstream in(game.dir.file("child.status"));
        return bool(in >> remaining >> downloaded) && remaining < wanted / 2 && payload_of_broken_pieces(game) < wanted;
      }))
      << child.log();
  ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
  child.stop();
  // the last figures the child wrote before it died
  std::ifstream in(game.dir.file("child.status"));
  ASSERT_TRUE(bool(in >> remaining >> downloaded));
  EXPECT_GT(remaining, 0);
  EXPECT_FALSE(ke_file_exists(KePath(game.kepPath + ".resume")));
  // What the kill left broken on disk: the child's last figures lag behind its writes.
  const int64_t broken = payload_of_broken_pieces(game);
  EXPECT_GT(broken, 0);
  EXPECT_LT(broken, wanted);

  KeLogCapture log;
  Loader l;
  l.loader->addForcedPeer("127.0.0.1", port);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, game, cb);
  project->download();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone"); })) << all_lines(log.all());
  game.expectInstalled();
  KedNetStatus net;
  ASSERT_TRUE(project->getNetStatus(&net));
  // The resumed run keeps every piece the kill left whole and fetches the broken ones
  // once (one redundant block of slack).
  EXPECT_GT(net.downloaded, 0);
  EXPECT_LE(net.downloaded, broken + 16384) << "broken at the kill " << broken << " (the child's last figure " << remaining
                                            << "), fetched after it " << net.downloaded << ", fetched before it " << downloaded;
  printf("killed with %lld of %lld bytes broken; the next run fetched %lld\n", (long long)broken, (long long)wanted,
         (long long)net.downloaded);
}
} // namespace
