// The update family end to end on loopback: an installed game moves from manifest 1.0
// to 2.0 fetching only what changed from an nginx web seed, single files come on
// request, and a forced seeding serves an aria2c downloader found through opentracker.
#include "updater/core/keFiles.h"
#include "updater/core/keLogCapture.h"
#include "updater/downloader/bt/kedUpdate.h"
#include "updater/downloader/bt/testutil/btTestUtil.h"
#include "updater/downloader/kedFileUtils.h"
#include "updater/downloader/kedProjectTestUtil.h"
#include "updater/downloader/kedStrings.h"
#include <gtest/gtest.h>
#include <libtorrent/address.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>
#include <sys/stat.h>

namespace
{
using kedtest::RecordingCB;
using testutil::TempDir;

// One row describes a file for both sides of a test: the Python helper creates it from these
// values, and the expectations compare the installed file with them. Equal size and seed give
// equal bytes, so two versions share content by sharing both numbers.
struct GameFile
{
  std::string path;
  size_t size;
  int seed;      // content
  int64_t mtime; // as the manifest lists it
};

// The 150001 bytes of game.exe fill pieces 0 to 3 and reach 18929 bytes into piece 4. The test of
// the shared piece depends on that remainder.
const int kPieceLength = 32768;
// Times are written as offsets from this base, so that a file's time tells which manifest it
// agrees with: level.pak has +2 in 1.0 and +12 in 2.0.
const int64_t kT = 1600000000;

// 1.0 -> 2.0: game.exe changes, level.pak keeps its bytes under a new time, readme.txt
// stays, old.dat and DbgHelp.dll are dropped, new.dat is added. hd/tex.bin is a pack
// file the test projects leave unselected.
const std::vector<GameFile> kV1 = {{"bin/game.exe", 150001, 1, kT + 1}, {"data/level.pak", 100000, 2, kT + 2},
                                   {"data/old.dat", 5000, 3, kT + 3},   {"DbgHelp.dll", 4000, 4, kT + 4},
                                   {"hd/tex.bin", 70000, 5, kT + 5},    {"readme.txt", 1234, 6, kT + 6}};
const std::vector<GameFile> kV2 = {{"bin/game.exe", 150001, 11, kT + 11}, {"data/level.pak", 100000, 2, kT + 12},
                                   {"data/new.dat", 50000, 7, kT + 13},   {"hd/tex.bin", 70000, 5, kT + 5},
                                   {"readme.txt", 1234, 6, kT + 6}};

// Writes the version's files under <root>/game/ and its manifest to kepPath.
void make_version(const std::string &root, const std::string &version, const std::vector<GameFile> &files,
                  const std::string &kepPath, bool pad)
{
  // The script splits this text at line ends and tabs, so a path in the tables must contain
  // neither.
  std::string list;
  for (const GameFile &f : files)
    list += f.path + "\t" + std::to_string(f.size) + "\t" + std::to_string(f.seed) + "\t" + std::to_string(f.mtime) + "\n";
  // The generator is seeded per file, which makes the content repeatable between runs. os.utime
  // has to come before make_kep, because make_kep is passed no times and can take them only from
  // the files. randbytes needs Python 3.9 or newer.
  testutil::ProcessResult r = testutil::run_python(R"(
import os, random, sys
sys.path.insert(0, sys.argv[1])
import kepmaker
root, version, piece, out, pad = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6] == "1"
rels = []
for line in sys.stdin.read().splitlines():
    rel, size, seed, mtime = line.split("\t")
    full = os.path.join(root, "game", rel)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(random.Random(int(seed)).randbytes(int(size)))
    os.utime(full, (int(mtime), int(mtime)))
    rels.append(rel)
data = kepmaker.make_kep(os.path.join(root, "game"), rels, piece_length=piece, project="game", version=version,
                         tags={"pack_hd": ["hd/tex.bin"]}, pad=pad)
os.makedirs(os.path.dirname(out), exist_ok=True)
open(out, "wb").write(data)
)",
                                                   {testutil::source_dir() + "/testdata/kep", root, version,
                                                    std::to_string(kPieceLength), kepPath, pad ? "1" : "0"},
                                                   list);
  // A failed ASSERT in a helper leaves the helper, not the test that called it, so the script's
  // output is printed here, where the cause is still known.
  ASSERT_EQ(r.exitCode, 0) << r.out;
}

// The first 40 characters of sha1sum's output are the hex digest; the file name after them would
// make equal files look different.
std::string sha1sum(const std::string &path) { return testutil::run_process({"sha1sum", path}).out.substr(0, 40); }

std::string all_lines(const std::vector<std::string> &lines)
{
  std::string s;
  for (const std::string &l : lines)
    s += l + "\n";
  return s;
}

// Looks for a part of a line, for messages whose full text a test does not know, such as the
// "Additional download" line, or to prove that no line of a kind was written.
bool has_line_with(const KeLogCapture &log, const std::string &text)
{
  for (const std::string &l : log.all())
    if (l.find(text) != std::string::npos)
      return true;
  return false;
}

// Version 1.0 installed in <dir>/install (its manifest kept as game_old.kep), version
// 2.0's manifest as game.kep, the sources of both under src1 and src2.
struct Installed
{
  // Declared first, so that the temporary folder exists before the constructor builds paths in it.
  TempDir dir;
  std::string install, kepPath;
  explicit Installed(bool pad = true)
  {
    install = dir.file("install");
    kepPath = install + "/game.kep";
    // The script creates the folder of the manifest it writes, so this call also brings the
    // install folder into being.
    make_version(dir.file("src1"), "1.0", kV1, install + "/game_old.kep", pad);
    make_version(dir.file("src2"), "2.0", kV2, kepPath, pad);
    // The pack file is left out of the installation, matching a project that has not selected it.
    for (const GameFile &f : kV1)
      if (f.path != "hd/tex.bin")
        copy(dir.file("src1/game/" + f.path), install + "/" + f.path, f.mtime);
  }
  static void copy(const std::string &from, const std::string &to, int64_t mtime)
  {
    ASSERT_TRUE(ke_copy_file(KePath(from), KePath(to), true));
    // The time is set after the copy, because writing the file would otherwise leave the time of
    // the test run on it.
    ASSERT_TRUE(ke_set_file_mtime(KePath(to), mtime));
  }
  // Compares content and time with the 2.0 sources. The default leaves out the unselected pack
  // file; an empty list checks all five files.
  void expectVersion2(const std::vector<std::string> &skip = {"hd/tex.bin"})
  {
    for (const GameFile &f : kV2)
    {
      if (std::find(skip.begin(), skip.end(), f.path) != skip.end())
        continue;
      EXPECT_EQ(sha1sum(install + "/" + f.path), sha1sum(dir.file("src2/game/" + f.path))) << f.path;
      // For level.pak this is the real proof of the update: its bytes were right from the start,
      // but its time had to move from kT + 2 to kT + 12.
      EXPECT_EQ(ke_file_mtime(KePath(install + "/" + f.path)), f.mtime) << f.path;
    }
  }
  // nginx serving a version's sources where the web-seed registry looks for them.
  int startWebSeed(testutil::NginxServer &nginx, const std::string &version, const std::string &src)
  {
    // Zero stands for a server that did not start, which is why the callers assert that the port
    // differs from it.
    int port = testutil::free_tcp_port();
    ke_create_folders(KePath(dir.file("nginx")));
    // With alias, the part of the URL that matched the location is replaced by the folder:
    // /game/2.0/game/bin/game.exe is read from src2/game/bin/game.exe.
    std::string block = "server { listen 127.0.0.1:" + std::to_string(port) + "; location /game/" + version + "/ { alias " +
                        dir.file(src) + "/; } }";
    return nginx.start(dir.file("nginx"), block, port) ? port : 0;
  }
};

struct Loader
{
  // A database of installations of this test alone: a game another test or run left
  // registered would otherwise be copied instead of fetched.
  testutil::TempDir home;
  // Members are built in order, so the home folder exists before the loader uses it. The
  // destructor body releases the loader before `home` is removed.
  KedLoader *loader = new KedLoader(KePath(home.path()));
  Loader() { bttest::loopback_options(*loader); }
  ~Loader() { loader->release(); }
};

IKestrun2DownloaderProject *make_project(KedLoader *loader, const std::string &install, RecordingCB &cb, bool cache = true)
{
  cb.polling = true;
  IKestrun2DownloaderProject *p = loader->createProject("game", install.c_str(), &cb);
  if (cache)
    p->setKepCacheFolder("game_kepcache");
  return p;
}

// Empties the project's queue before each look at the condition, since the recorded callbacks
// arrive through poll(). Waiting without polling would let a finished project look stuck.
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

// Keeps the states in the order they were reported, repeats included. The number starts at offset
// 7, right after "status ", and atoi stops at the first character that is not a digit.
std::vector<int> states_of(RecordingCB &cb)
{
  std::vector<int> out;
  for (const std::string &l : cb.lines())
    if (l.rfind("status ", 0) == 0)
      out.push_back(atoi(l.c_str() + 7));
  return out;
}

// The time-only change is never asked for; the dropped file leaves the game folder and
// the contents cache; DbgHelp.dll stays.
TEST(KedUpdate, FetchesOnlyChangedAndAddedFiles)
{
  // The fixture has to outlive the loader and the project, which work inside its folders, so it is
  // declared before them.
  Installed fx;
  // a stale copy of a dropped file in the contents cache goes as well
  Installed::copy(fx.dir.file("src1/game/data/old.dat"), fx.install + "/game_kepcache/data/old.dat", kT + 3);
  testutil::NginxServer nginx;
  int port = fx.startWebSeed(nginx, "2.0", "src2");
  ASSERT_NE(port, 0);
  KeLogCapture log;
  Loader l;
  l.loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), 1);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, fx.install, cb);
  project->update();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone"); })) << all_lines(log.all()) << all_lines(cb.lines());
  fx.expectVersion2();
  EXPECT_FALSE(ke_file_exists(KePath(fx.install + "/data/old.dat")));
  EXPECT_TRUE(ke_file_exists(KePath(fx.install + "/DbgHelp.dll")));
  EXPECT_TRUE(log.contains("File to delete: " + fx.install + "/data/old.dat"));
  EXPECT_FALSE(ke_file_exists(KePath(fx.install + "/game_kepcache/data/old.dat")));
  EXPECT_TRUE(log.contains("File to delete: " + fx.install + "/game_kepcache/data/old.dat"));
  EXPECT_FALSE(has_line_with(log, "File to delete: " + fx.install + "/DbgHelp.dll"));
  EXPECT_TRUE(log.contains("File to update due to hash changed: " + fx.install + "/bin/game.exe")) << all_lines(log.all());
  // new.dat is absent from the game folder, and its path is resolved in the contents cache,
  // whereas game.exe is found in the game folder.
  EXPECT_TRUE(log.contains("File to update due to hash changed: " + fx.install + "/game_kepcache/data/new.dat"));
  // The two are game.exe and new.dat. level.pak differs in time alone, readme.txt not at all, and
  // hd/tex.bin is not selected.
  EXPECT_TRUE(log.contains("Total 2 files to update"));
  EXPECT_TRUE(log.contains("Calculated resume info for updated files"));
  EXPECT_TRUE(log.contains("Resume data used"));
  EXPECT_TRUE(cb.has("files bin/game.exe,data/new.dat")) << all_lines(cb.lines());
  // The pending list must be gone after a finished update, or the next one would take this one for
  // interrupted and skip the fast path.
  EXPECT_FALSE(ke_file_exists(KePath(fx.kepPath + ".update")));
  EXPECT_EQ(states_of(cb).at(1), KE2_STATE_CHECKING);
  // The server's own log shows what was really requested, independent of what the project reports
  // about itself.
  const std::string access = nginx.accessLog();
  EXPECT_NE(access.find("GET /game/2.0/game/bin/game.exe"), std::string::npos) << access;
  EXPECT_NE(access.find("GET /game/2.0/game/data/new.dat"), std::string::npos) << access;
  EXPECT_EQ(access.find("readme.txt"), std::string::npos) << access;
  EXPECT_EQ(access.find("level.pak"), std::string::npos) << access;
}

// Another installation of the game holds version 2.0: the changed and the added file are
// copied from it, the project passes through the copying state and nothing is fetched.
TEST(KedUpdate, CopiesIdenticalFilesFromAnotherInstallation)
{
  Installed fx;
  const std::string other = fx.dir.file("other");
  // This copy includes the pack file, so the other folder is a complete 2.0 installation.
  for (const GameFile &f : kV2)
    Installed::copy(fx.dir.file("src2/game/" + f.path), other + "/" + f.path, f.mtime);
  ASSERT_TRUE(ke_copy_file(KePath(fx.kepPath), KePath(other + "/game.kep"), true));
  testutil::NginxServer nginx;
  int port = fx.startWebSeed(nginx, "2.0", "src2");
  ASSERT_NE(port, 0);
  KeLogCapture log;
  Loader l;
  // Registration has to precede update(), because the search for files to copy takes place during
  // its preparation.
  ASSERT_TRUE(l.loader->sharedProjects().registerProjectFiles(KePath(other), KePath(other + "/game.kep")));
  // The web seed is offered although it should stay idle: with a source at hand, an access log
  // without a GET shows that copying made fetching unnecessary.
  l.loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), 1);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, fx.install, cb, false);
  project->update();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone"); })) << all_lines(log.all());
  fx.expectVersion2();
  EXPECT_TRUE(log.contains("Copied " + other + "/bin/game.exe to " + fx.install + "/bin/game.exe")) << all_lines(log.all());
  EXPECT_TRUE(log.contains("Copied " + other + "/data/new.dat to " + fx.install + "/data/new.dat"));
  std::vector<int> states = states_of(cb);
  EXPECT_NE(std::find(states.begin(), states.end(), int(KE2_STATE_COPYING)), states.end());
  const std::string access = nginx.accessLog();
  // Any request would mean that a copied file was still treated as missing in the resume data.
  EXPECT_EQ(access.find("GET "), std::string::npos) << access;
}

// With no source the update waits in the download; stopped there, it leaves the pending
// list with the files still to fetch, and the next fast check reports them.
TEST(KedUpdate, StoppedUpdateLeavesPendingListForFastCheck)
{
  // No web seed or tracker is added here, so the download cannot finish before the test stops it.
  Installed fx;
  KeLogCapture log;
  Loader l;
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, fx.install, cb);
  project->update();
  // Waiting for the reported file names makes sure that the stop comes after the preparation has
  // narrowed the pending list to these two files.
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("files bin/game.exe,data/new.dat"); }))
      << all_lines(log.all()) << all_lines(cb.lines());
  project->stop();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("terminated"); }));
  KedStrings *pending = ked_load_update_list(KePath(fx.kepPath));
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(RecordingCB::join(pending), "bin/game.exe,data/new.dat");
  // The loaded list belongs to the caller, so the test gives it back with release().
  pending->release();
  // Old lines are dropped, so that the wait below sees just the results of the fast check.
  cb.clear();
  project->checkFast();
  std::string failed;
  // Both outcomes end the wait. A check that wrongly passes leaves `failed` empty, and the
  // expectations below then fail without waiting for a timeout.
  ASSERT_TRUE(poll_until(project,
                         [&]
                         {
                           for (const std::string &line : cb.lines())
                             if (line.rfind("checkfailed ", 0) == 0)
                               failed = line;
                           return !failed.empty() || cb.has("checkdone");
                         }))
      << all_lines(cb.lines());
  EXPECT_NE(failed.find("bin/game.exe"), std::string::npos) << failed;
  EXPECT_NE(failed.find("data/new.dat"), std::string::npos) << failed;
}

// Without pad files a piece holds the end of the changed game.exe and the start of the
// unchanged level.pak: the resume data must leave it missing, or game.exe's part of it
// would never be fetched.
TEST(KedUpdate, PieceSharedWithUpdatedFileStaysMissing)
{
  // Padding is switched off because it would start level.pak on a piece boundary, and no piece
  // would be shared.
  Installed fx(false);
  Loader l;
  RecordingCB cb;
  auto *project = static_cast<KedProject *>(make_project(l.loader, fx.install, cb, false));
  // The update object is used directly and run() is not called, so the resume data can be examined
  // without any download.
  KedProject::Update update(project);
  ASSERT_TRUE(update.init());
  const auto &files = project->kep().files;
  // The bit set below and the piece arithmetic both rely on this order of the files.
  ASSERT_EQ(files[0].path, "bin/game.exe");
  ASSERT_EQ(files[1].path, "data/level.pak");
  KedBitmap updated;
  updated.resize(files.size());
  updated.set(0);
  std::vector<char> out;
  ASSERT_TRUE(update.buildUpdatedResumeData(updated, out));
  lt::error_code ec;
  lt::bdecode_node resume = lt::bdecode(out, ec);
  ASSERT_FALSE(ec);
  // In libtorrent's resume data this string has one byte per piece, and bit 0 of the byte says
  // that the piece is present.
  const std::string pieces(resume.dict_find_string_value("pieces"));
  // 150001 / 32768 gives 4. Piece 4 covers bytes 131072 to 163839, while level.pak begins at byte
  // 150001, so both files have a part in it.
  const size_t shared = 150001 / kPieceLength;
  // Guards the index shared + 1 used further down.
  ASSERT_GT(pieces.size(), shared + 2);
  for (size_t p = 0; p <= shared; ++p)
    EXPECT_EQ(pieces[p] & 1, 0) << p;
  // level.pak's other pieces and readme.txt's count as present
  EXPECT_EQ(pieces[shared + 1] & 1, 1);
  EXPECT_EQ(pieces.back() & 1, 1);
}

// The edges of the fast update: each starts from the same installation with one thing
// changed, and ends with version 2.0 installed.
struct EdgeCase
{
  // The name becomes part of the test's name, where gtest accepts letters and digits but no spaces
  // or dashes.
  const char *name;
  // Applied to the finished installation before the loader and the project exist, so the project
  // meets the change from its first look at the files.
  std::function<void(Installed &)> arrange;
  // Lines expected in the log. "{install}" stands for the install folder, which is not known until
  // the fixture has been built.
  std::vector<std::string> logged;
};

class KedUpdateEdgeTest : public ::testing::TestWithParam<EdgeCase>
{
};

TEST_P(KedUpdateEdgeTest, EndsWithTheNewVersion)
{
  const EdgeCase &c = GetParam();
  Installed fx;
  c.arrange(fx);
  testutil::NginxServer nginx;
  int port = fx.startWebSeed(nginx, "2.0", "src2");
  ASSERT_NE(port, 0);
  KeLogCapture log;
  Loader l;
  l.loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), 1);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, fx.install, cb);
  project->update();
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone"); })) << all_lines(log.all());
  // Taken by value, because the placeholder is replaced in the string while the parameter itself
  // is const.
  for (std::string line : c.logged)
  {
    // The 9 is the length of "{install}". One replacement is enough, as no expected line holds it
    // twice.
    if (line.find("{install}") != std::string::npos)
      line.replace(line.find("{install}"), 9, fx.install);
    EXPECT_TRUE(log.contains(line)) << line << "\n" << all_lines(log.all());
  }
  fx.expectVersion2();
  EXPECT_FALSE(ke_file_exists(KePath(fx.kepPath + ".update")));
}

// The first case writes a bencoded list with one string of 12 characters, bin/game.exe, as an
// interrupted update would leave it. "4 of 5" counts the manifest's files without the unselected
// hd/tex.bin. In the last case kT + 99 matches readme.txt's time in neither manifest, so it joins
// game.exe and new.dat to make three.
const EdgeCase kEdges[] = {
    {"InterruptedUpdateChecksEveryFile",
     [](Installed &fx) { ASSERT_TRUE(testutil::write_file(fx.kepPath + ".update", "l12:bin/game.exee")); },
     {"Already updating, fast update skipped, full files check must be performed", "Checking 4 of 5 files..."}},
    {"SizeMismatchOfUnchangedFileChecksEveryFile",
     [](Installed &fx) { ASSERT_TRUE(ked_truncate_file(KePath(fx.install + "/readme.txt"), 1000)); },
     {"File readme.txt size mismatch (1000 instead of 1234), full files check must be performed", "Checking 4 of 5 files..."}},
    {"TimeOfNeitherManifestFetchesTheFile",
     [](Installed &fx) { ASSERT_TRUE(ke_set_file_mtime(KePath(fx.install + "/readme.txt"), kT + 99)); },
     {"File to update due to time mismatch: {install}/readme.txt", "Total 3 files to update"}},
};

INSTANTIATE_TEST_SUITE_P(FastUpdate, KedUpdateEdgeTest, ::testing::ValuesIn(kEdges),
                         [](const ::testing::TestParamInfo<EdgeCase> &i) { return std::string(i.param.name); });
} // namespace

namespace
{
// Version 2.0 installed whole, hd/tex.bin only when asked for.
void install_version2(Installed &fx, bool withPack)
{
  // Clearing the 1.0 files first also takes away old.dat and DbgHelp.dll, which the copies below
  // would not overwrite. hd/tex.bin was not installed, so its deletion finds nothing, and the
  // result is ignored.
  for (const GameFile &f : kV1)
    ke_delete_file(KePath(fx.install + "/" + f.path));
  for (const GameFile &f : kV2)
    if (withPack || f.path != "hd/tex.bin")
      Installed::copy(fx.dir.file("src2/game/" + f.path), fx.install + "/" + f.path, f.mtime);
}

TEST(KedPartialDownload, FetchesOnlyTheRequestedFile)
{
  Installed fx;
  install_version2(fx, false);
  testutil::NginxServer nginx;
  int port = fx.startWebSeed(nginx, "2.0", "src2");
  ASSERT_NE(port, 0);
  KeLogCapture log;
  Loader l;
  l.loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), 1);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, fx.install, cb);
  const std::string absolute = fx.install + "/hd/tex.bin";
  // One path is absolute and one is unknown: the first has to be matched to its manifest entry,
  // the second is logged and must not spoil the request for the other.
  const char *paths[] = {absolute.c_str(), "no/such.file"};
  ASSERT_TRUE(project->partialDownload(paths, 2));
  ASSERT_TRUE(poll_until(project, [&] { return cb.has("downloaddone"); })) << all_lines(log.all()) << all_lines(cb.lines());
  // The empty list makes the pack file count as well, since it is the one that was asked for.
  fx.expectVersion2({});
  EXPECT_TRUE(log.contains("File no/such.file not found in " + fx.kepPath)) << all_lines(log.all());
  EXPECT_TRUE(log.contains("Creating resume info for partial download..."));
  EXPECT_TRUE(has_line_with(log, "Additional download ") && has_line_with(log, "hd/tex.bin"));
  // Just the requested file is left to check; the other four are declared present by the resume
  // data.
  EXPECT_TRUE(log.contains("Checking 1 of 5 files..."));
  EXPECT_TRUE(cb.has("files hd/tex.bin")) << all_lines(cb.lines());
  const std::string access = nginx.accessLog();
  EXPECT_NE(access.find("GET /game/2.0/game/hd/tex.bin"), std::string::npos) << access;
  for (const char *other : {"game.exe", "level.pak", "new.dat", "readme.txt"})
    EXPECT_EQ(access.find(other), std::string::npos) << other << "\n" << access;
}

TEST(KedPartialDownload, AlreadySelectedFileMeansNothingToDo)
{
  Installed fx;
  install_version2(fx, false);
  KeLogCapture log;
  Loader l;
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, fx.install, cb);
  const char *paths[] = {"readme.txt"};
  ASSERT_TRUE(project->partialDownload(paths, 1));
  // With nothing to fetch no downloaddone arrives, so the test waits for the log line that marks
  // the end of the action.
  ASSERT_TRUE(kedtest::wait_for([&] { return log.contains("Delete complete action \"Partial download\""); }))
      << all_lines(log.all());
  EXPECT_TRUE(log.contains("Nothing to partial download"));
  while (project->poll())
  {
  }
  // rfind with position 0 compares the beginning of the line alone. Every recorded line has to be
  // a report of state 0, which rules out checking and downloading states.
  for (const std::string &line : cb.lines())
    EXPECT_EQ(line.rfind("status 0", 0), 0u) << line;
}

// The seeding project declares every selected file present without hashing one and
// announces itself to opentracker on loopback as a seeder.
TEST(KedSeed, SeedsWithoutCheckingAndAnnouncesAsComplete)
{
  Installed fx;
  install_version2(fx, true);
  testutil::ServerProcess tracker;
  int trackerPort = testutil::free_tcp_port();
  // Debian's opentracker serves only its whitelist, read inside its folder as "nobody"
  ASSERT_EQ(chmod(fx.dir.path().c_str(), 0755), 0);
  // The tracker and the scrape both need the game's info hash, which is read here from the same
  // manifest the project uses.
  KedKepContent kep;
  ASSERT_TRUE(readKepManifest(KePath(fx.kepPath), kep, 0));
  ASSERT_TRUE(testutil::write_file(fx.dir.file("whitelist"), ked_hex_text(kep.infoHash.data(), kep.infoHash.size()) + "\n"));
  // opentracker takes the TCP port with -p and the UDP port with -P. The whitelist path is given
  // as seen from inside the folder named by -d.
  ASSERT_TRUE(tracker.start({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P", std::to_string(trackerPort),
                             "-d", fx.dir.path(), "-w", "/whitelist"},
                            fx.dir.file("tracker.log")));
  // An announce sent before the tracker listens could be lost, so the project is started after the
  // port answers.
  ASSERT_TRUE(tracker.waitForPort(trackerPort));
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  KeLogCapture log;
  Loader l;
  const char *urls[] = {announce.c_str()};
  l.loader->addGlobalTrackers(urls, 1);
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, fx.install, cb);
  std::string packs = fx.dir.file("packs");
  ke_create_folders(KePath(packs));
  // The pack must be enabled before seed(), so that hd/tex.bin belongs to the selection. A peer
  // that lacks a part of the game would not be counted as complete.
  project->enableContentPacks(packs.c_str());
  project->enablePack("hd");
  project->seed();
  ASSERT_TRUE(poll_until(project, [&] { return project->getState() == KE2_STATE_SEEDING; })) << all_lines(log.all());
  EXPECT_TRUE(log.contains("Creating resume info for forced seeding..."));
  // Any line with this text would mean that files were hashed in spite of the prepared resume
  // data.
  EXPECT_FALSE(has_line_with(log, "Checking "));
  std::vector<int> states = states_of(cb);
  EXPECT_EQ(std::count(states.begin(), states.end(), int(KE2_STATE_DOWNLOADING)), 0);
  EXPECT_EQ(states.at(1), KE2_STATE_CHECKING);

  // the tracker counts the project as a complete peer of the game (its scrape answer,
  // read by Python's own HTTP client)
  const std::string hex = ked_hex_text(kep.infoHash.data(), kep.infoHash.size());
  testutil::ProcessResult r;
  // The announce happens in the background, so the scrape is repeated until the tracker has
  // counted it. A failed request only leaves the text out of the output and leads to another try.
  ASSERT_TRUE(kedtest::wait_for(
      [&]
      {
        // The info hash is raw bytes, hence the percent-encoding. Decoding the answer as latin-1
        // maps every byte to a character, so the hash inside it cannot raise an error.
        r = testutil::run_python(R"(
import sys, urllib.parse, urllib.request
port, info = sys.argv[1], bytes.fromhex(sys.argv[2])
url = "http://127.0.0.1:%s/scrape?info_hash=%s" % (port, urllib.parse.quote_from_bytes(info))
sys.stdout.write(urllib.request.urlopen(url, timeout=5).read().decode("latin-1"))
)",
                                 {std::to_string(trackerPort), hex});
        // In bencoding this is the key "complete", 8 characters long, followed by the integer 1:
        // one seeder.
        return r.out.find("8:completei1e") != std::string::npos;
      }))
      << r.out << all_lines(log.all());
  project->stop();
}

// A second libtorrent session on loopback, knowing only the manifest, connects to the
// seeding project and downloads the whole game from it.
TEST(KedSeed, ServesAnotherSession)
{
  Installed fx;
  install_version2(fx, true);
  KeLogCapture log;
  Loader l;
  RecordingCB cb;
  IKestrun2DownloaderProject *project = make_project(l.loader, fx.install, cb);
  std::string packs = fx.dir.file("packs");
  ke_create_folders(KePath(packs));
  project->enableContentPacks(packs.c_str());
  // Without the pack the project would lack the pieces of hd/tex.bin, and the other session could
  // not become a seed.
  project->enablePack("hd");
  project->seed();
  ASSERT_TRUE(poll_until(project, [&] { return project->getState() == KE2_STATE_SEEDING; })) << all_lines(log.all());

  lt::settings_pack pack;
  // A second loopback address keeps the two sessions apart, and port 0 lets the system choose a
  // free one.
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.2:0");
  // With the discovery services off, the explicit connect_peer below is what brings the two
  // together.
  for (auto s : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd, lt::settings_pack::enable_upnp,
                 lt::settings_pack::enable_natpmp})
    pack.set_bool(s, false);
  pack.set_int(lt::settings_pack::alert_mask, int(static_cast<uint32_t>(lt::alert_category::error | lt::alert_category::peer_log |
                                                                        lt::alert_category::status)));
  lt::session peer{lt::session_params(std::move(pack))};
  const std::string kepBytes = testutil::read_file(fx.kepPath);
  lt::add_torrent_params params;
  lt::error_code ec;
  params.ti = std::make_shared<lt::torrent_info>(kepBytes.data(), int(kepBytes.size()), ec);
  ASSERT_FALSE(ec);
  const std::string down = fx.dir.file("peer");
  params.save_path = down;
  lt::torrent_handle h = peer.add_torrent(std::move(params));
  // The port is read from the running session, which is listening by the time the seeding state is
  // reached.
  h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), l.loader->getSession()->listen_port()));
  // Collected for the failure message, which prints at most the last 20000 characters.
  std::string peerLog;
  ASSERT_TRUE(kedtest::wait_for(
      [&]
      {
        // The project is polled here too, so that its events keep being handled while the peer
        // downloads.
        while (project->poll())
        {
        }
        std::vector<lt::alert *> alerts;
        peer.pop_alerts(&alerts);
        // libtorrent owns the alerts and frees them at the next pop_alerts, so their text is
        // copied at once.
        for (lt::alert *a : alerts)
          peerLog += a->message() + "\n";
        return h.status({}).is_seeding;
      }))
      << peerLog.substr(peerLog.size() > 20000 ? peerLog.size() - 20000 : 0) << all_lines(log.all());
  // The torrent puts its files below a folder with its own name, so the peer's copies lie under
  // game/. All five files are compared, the pack file included.
  for (const GameFile &f : kV2)
    EXPECT_EQ(sha1sum(down + "/game/" + f.path), sha1sum(fx.install + "/" + f.path)) << f.path;
  project->stop();
}
} // namespace
