// Downloads whose only source is a web seed that misbehaves (testing/fault_seed.py on
// loopback): each ends installed or with an error a player can read, never stuck, and
// installs once the fault is gone.
#include "testing/faultSeed.h"
#include "updater/core/keFiles.h"
#include "updater/core/keLogCapture.h"
#include "updater/downloader/bt/kedLoader.h"
#include "updater/downloader/bt/kedWebSeedFetcher.h"
#include "updater/downloader/bt/testutil/btTestUtil.h"
#include "updater/downloader/kedProjectTestUtil.h"
#include "updater/downloader/kedStallWatch.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <libtorrent/session.hpp>
#include <map>
#include <mutex>
#include <thread>

namespace
{
using bttest::SourceFile;
using kedtest::lines_with;
using kedtest::poll_until;
using kedtest::RecordingCB;
using testutil::FaultSeed;
using testutil::TempDir;

const int kPieceLength = 16384;
const std::vector<SourceFile> kGame = {{"bin/game.exe", 150001, 1}, {"data/level.pak", 400000, 2}, {"data/a.bin", 40000, 3},
                                       {"data/b.bin", 70001, 4},    {"data/c.bin", 33333, 5},      {"hd/tex.bin", 90000, 6},
                                       {"hd/tex2.bin", 120000, 7},  {"readme.txt", 1234, 8}};

// The game under www/game/1.0/game/, where a web seed registered as http://host/ is
// asked for it, and its manifest in the install folder.
struct Game
{
  TempDir dir;
  std::string install = dir.file("install");
  std::string kepPath = install + "/game.kep";
  std::string www = dir.file("www");
  Game()
  {
    ke_create_folders(KePath(www + "/game/1.0"));
    ke_create_folders(KePath(install));
    bttest::make_game(www + "/game/1.0", "game", kGame, kPieceLength, kepPath);
  }
  // "" when every file of the game is installed with its bytes.
  std::string differences() const
  {
    std::string out;
    for (const SourceFile &f : kGame)
      if (testutil::read_file(install + "/" + f.path) != testutil::read_file(www + "/game/1.0/game/" + f.path))
        out += f.path + " ";
    return out;
  }
};

// Seconds instead of the minutes a player's download is given: libtorrent asks a seed
// that failed again after 2 s, and 6 s without progress is a stall.
const int kRetrySeconds = 2;
const int kStallSeconds = 6;

struct Loader
{
  KedLoader *loader = bttest::new_test_loader();
  Loader()
  {
    bttest::loopback_options(*loader);
    loader->setStallTimeout(kStallSeconds);
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::urlseed_wait_retry, kRetrySeconds);
    loader->getSession()->apply_settings(pack);
  }
  ~Loader() { loader->release(); }
};

// A polling project of the game in `install`, downloading with the seed as its only
// source.
IKestrun2DownloaderProject *download_from(Loader &l, const FaultSeed &seed, const std::string &install, RecordingCB &cb)
{
  l.loader->addHttpSeed(seed.url().c_str(), 1);
  cb.polling = true;
  IKestrun2DownloaderProject *project = l.loader->createProject("game", install.c_str(), &cb);
  project->download();
  return project;
}

std::string all_lines(const std::vector<std::string> &lines)
{
  std::string s;
  for (const std::string &l : lines)
    s += l + "\n";
  return s;
}

const char *const kFaulted = "game/1.0/game/data/b.bin";

// The files of the game the seed never sent whole and right, by the requests it answered.
std::string files_not_served(const FaultSeed &seed)
{
  std::map<std::string, long long> sent;
  for (const FaultSeed::Request &r : seed.requests())
    if ((r.status == 206 || r.status == 200) && r.fault.empty())
      sent[r.path] += r.sent;
  std::string out;
  for (const SourceFile &f : kGame)
    if (sent["game/1.0/game/" + f.path] < (long long)f.size)
      out += f.path + " ";
  return out;
}

// A download that ended in its error installs once the seed's faults are gone.
::testing::AssertionResult installs_once_mended(IKestrun2DownloaderProject *project, FaultSeed &seed, RecordingCB &cb,
                                                KeLogCapture &log)
{
  if (!poll_until(
          project, [&] { return cb.has("terminated") || project->getState() == 0; }, std::chrono::seconds(30)))
    return ::testing::AssertionFailure() << "the failed download did not end";
  if (!seed.clearFaults())
    return ::testing::AssertionFailure() << "the seed kept its faults";
  cb.clear();
  project->download();
  if (!poll_until(
          project, [&] { return cb.has("downloaddone"); }, std::chrono::seconds(60)))
    return ::testing::AssertionFailure() << all_lines(cb.lines()) << lines_with(log, "seed");
  return ::testing::AssertionSuccess();
}

// Every fault a CDN shows, on one file of the game: the download ends installed, or with
// error 8 and a text naming the seed, its answer and the file, and the files the fault
// did not touch installed; once the fault is gone, the next download installs the game.
TEST(KedWebSeedFaults, EachFaultEndsInstalledOrWithReadableError)
{
  struct Case
  {
    const char *fault;
    bool installs;      // the fault is one a download gets past
    const char *answer; // in the error text
    bool onlyItsFile;   // the files after it are fetched all the same
  };
  const Case cases[] = {
      {"status,status=404", false, "404", true},
      {"status,status=500", false, "500", true},
      {"status,status=503,retry_after=1,times=2", true, "", true},
      {"status,status=429,retry_after=1,times=2", true, "", true},
      {"wrong-bytes", false, KedStallWatch::BAD_DATA, true},
      {"truncate,keep=1000", false, "partial file", true},
      // a server without range support is used for files this small
      {"no-range", true, "", true},
      {"portal", false, "a page of ", true},
      {"reset", false, "", true},
      {"stall", false, "", false},
      // a 2 GiB body claimed for the range: refused before any of it is read
      {"length-lie", false, "a body of 2147483648 bytes for a range of ", true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.fault);
    Game game;
    FaultSeed seed;
    ASSERT_TRUE(seed.start(game.www, {std::string(kFaulted) + "=" + c.fault}, game.dir.path()));
    KeLogCapture log;
    Loader l;
    RecordingCB cb;
    IKestrun2DownloaderProject *project = download_from(l, seed, game.install, cb);
    ASSERT_TRUE(poll_until(
        project, [&] { return cb.has("downloaddone") || cb.has("error 8"); }, std::chrono::seconds(90)))
        << all_lines(cb.lines()) << all_lines(log.all());
    if (c.installs)
      EXPECT_TRUE(cb.has("downloaddone")) << project->getLastErrorText();
    if (cb.has("error 8"))
    {
      const std::string text = project->getLastErrorText();
      EXPECT_NE(text.find("Web seed 127.0.0.1 answered "), std::string::npos) << text;
      EXPECT_NE(text.find(c.answer), std::string::npos) << text;
      EXPECT_NE(text.find(" for data/b.bin"), std::string::npos) << text;
      EXPECT_NE(game.differences().find("data/b.bin "), std::string::npos) << text;
      if (c.onlyItsFile)
        EXPECT_EQ(files_not_served(seed), "data/b.bin ") << text;
      ASSERT_TRUE(installs_once_mended(project, seed, cb, log));
    }
    EXPECT_EQ(game.differences(), "") << lines_with(log, "seed");
  }
}

// A seed without range support answers a range request with the whole file: from a
// file larger than 8 MiB that is refused, and the error names the seed and its answer.
// The pieces a failed answer gave back are held at priority 0 once more just after (as
// a hold racing the give-back leaves them), and libtorrent, which counts only the
// pieces it wants, then finishes without them: the download must not end "done" with
// b.bin missing. The fetcher's worker waits there until the project says done, or long
// enough for it to have said so.
TEST(KedWebSeedFaults, FinishWithoutAPieceGivenBackIsNotDone)
{
  Game game;
  FaultSeed seed;
  ASSERT_TRUE(seed.start(game.www, {std::string(kFaulted) + "=status,status=404"}, game.dir.path()));
  KeLogCapture log;
  // (Ended after the loader, whose fetchers run the hook.)
  struct Unhook
  {
    ~Unhook() { KedWebSeedFetcher::afterGiveBack = nullptr; }
  } unhook;
  std::atomic<IKestrun2DownloaderProject *> watched{nullptr};
  std::atomic<bool> once{false};
  Loader l;
  RecordingCB cb;
  KedWebSeedFetcher::afterGiveBack = [&](const lt::torrent_handle &h, const std::vector<int> &pieces)
  {
    if (once.exchange(true))
      return;
    std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> stale;
    for (int piece : pieces)
      stale.emplace_back(lt::piece_index_t(piece), lt::dont_download);
    h.prioritize_pieces(stale);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && !(watched && watched.load()->getState() == KE2_STATE_DONE))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  IKestrun2DownloaderProject *project = download_from(l, seed, game.install, cb);
  watched = project;
  ASSERT_TRUE(poll_until(
      project, [&] { return cb.has("downloaddone") || cb.has("error 8"); }, std::chrono::seconds(90)))
      << all_lines(cb.lines());
  EXPECT_TRUE(once.load());
  EXPECT_FALSE(cb.has("downloaddone")) << game.differences();
  EXPECT_TRUE(cb.has("error 8")) << all_lines(cb.lines());
  const std::string text = project->getLastErrorText();
  EXPECT_NE(text.find(" for data/b.bin"), std::string::npos) << text;
  ASSERT_TRUE(installs_once_mended(project, seed, cb, log));
  EXPECT_EQ(game.differences(), "");
}

TEST(KedWebSeedFaults, NoRangeSupportOnLargeFileEndsWithTheSeedNamed)
{
  TempDir dir;
  const std::string www = dir.file("www"), install = dir.file("install");
  ke_create_folders(KePath(www + "/game/1.0"));
  ke_create_folders(KePath(install));
  bttest::make_game(www + "/game/1.0", "game", {{"big.bin", (9 << 20) + 1000, 1}, {"small.bin", 1000, 2}}, kPieceLength,
                    install + "/game.kep");
  FaultSeed seed;
  ASSERT_TRUE(seed.start(www, {"game/1.0/game/big.bin=no-range"}, dir.path()));
  KeLogCapture log;
  Loader l;
  RecordingCB cb;
  IKestrun2DownloaderProject *project = download_from(l, seed, install, cb);
  ASSERT_TRUE(poll_until(
      project, [&] { return cb.has("error 8"); }, std::chrono::seconds(90)))
      << all_lines(cb.lines()) << lines_with(log, "eed");
  EXPECT_STREQ(project->getLastErrorText(), "Web seed 127.0.0.1 answered no range support for big.bin");
}

// A game that has installed seeds on and keeps its web seed marked used; a second game
// of the same process, with that seed its only source, still installs.
TEST(KedWebSeedFaults, SecondGameSharesTheSeedTheFirstStillHolds)
{
  Game game;
  const std::string otherInstall = game.dir.file("other"), otherWww = game.www + "/other/1.0";
  ke_create_folders(KePath(otherWww));
  ke_create_folders(KePath(otherInstall));
  bttest::make_game(otherWww, "other", {{"data/x.bin", 50000, 9}, {"y.bin", 3000, 10}}, kPieceLength,
                    otherInstall + "/other.kep");
  FaultSeed seed;
  ASSERT_TRUE(seed.start(game.www, {}, game.dir.path()));
  KeLogCapture log;
  Loader l;
  RecordingCB cb;
  IKestrun2DownloaderProject *first = download_from(l, seed, game.install, cb);
  ASSERT_TRUE(poll_until(
      first, [&] { return cb.has("downloaddone"); }, std::chrono::seconds(60)))
      << all_lines(cb.lines());
  ASSERT_TRUE(poll_until(
      first, [&] { return first->getState() == KE2_STATE_SEEDING; }, std::chrono::seconds(30)));

  RecordingCB otherCb;
  otherCb.polling = true;
  IKestrun2DownloaderProject *other = l.loader->createProject("other", otherInstall.c_str(), &otherCb);
  other->download();
  ASSERT_TRUE(poll_until(
      other, [&] { return otherCb.has("downloaddone"); }, std::chrono::seconds(60)))
      << all_lines(otherCb.lines()) << lines_with(log, "seed");
  EXPECT_EQ(testutil::read_file(otherInstall + "/data/x.bin"), testutil::read_file(otherWww + "/other/data/x.bin"));
  EXPECT_EQ(first->getState(), KE2_STATE_SEEDING);
  EXPECT_NE(lines_with(log, "/other/1.0 shared with another download for a stalled one"), "") << lines_with(log, "seed");
}

// What the page shows of a download: the percent and "Downloaded".
class StatusCB : public RecordingCB
{
public:
  void onProgress(float p) override
  {
    RecordingCB::onProgress(p);
    std::lock_guard<std::mutex> hold(lock);
    if (downloading)
      percents.push_back(p);
  }
  void onStatus(int s, int p) override
  {
    RecordingCB::onStatus(s, p);
    std::lock_guard<std::mutex> hold(lock);
    downloading = s == KE2_STATE_DOWNLOADING || (downloading && s != KE2_STATE_DONE && s != KE2_STATE_SEEDING);
  }
  void onNetStatus(const KedNetStatus *s) override
  {
    RecordingCB::onNetStatus(s);
    std::lock_guard<std::mutex> hold(lock);
    downloaded = s->downloaded;
    mostWebSeedRequests = std::max(mostWebSeedRequests, s->webSeedConnections);
  }
  std::mutex lock; // guards the fields below
  bool downloading = false;
  std::vector<float> percents;
  int64_t downloaded = 0;
  int32_t mostWebSeedRequests = 0;
};

// The game installed from a seed that sends each answer at `rate` bytes a second, with
// what the page was shown on the way.
struct PacedInstall
{
  Game game;
  FaultSeed seed;
  KeLogCapture log;
  Loader l;
  StatusCB cb;
  IKestrun2DownloaderProject *project = nullptr;

  testing::AssertionResult run(long long rate)
  {
    if (!seed.start(game.www, {}, game.dir.path(), rate))
      return testing::AssertionFailure() << "the seed did not start";
    project = download_from(l, seed, game.install, cb);
    if (!poll_until(
            project, [&] { return cb.has("downloaddone"); }, std::chrono::seconds(120)))
      return testing::AssertionFailure() << all_lines(cb.lines());
    const std::string wrong = game.differences();
    if (!wrong.empty())
      return testing::AssertionFailure() << "files not installed right: " << wrong;
    return testing::AssertionSuccess();
  }
};

// The percent of a web-seed download (a seed that sends each answer at 400 kB/s, so
// that the page reads it several times) only rises and ends at 100; "Downloaded" at the
// end holds every byte of the game, the pieces our own requests fetched included; the
// states end downloading, done, seeding, and none once the launcher stops it.
TEST(KedWebSeedFaults, ProgressOnlyRisesAndDownloadedCountsEveryByte)
{
  PacedInstall install;
  ASSERT_TRUE(install.run(400000));
  IKestrun2DownloaderProject *project = install.project;
  StatusCB &cb = install.cb;
  // With seeding off the launcher stops the download once it is installed.
  ASSERT_TRUE(poll_until(
      project, [&] { return project->getState() == KE2_STATE_SEEDING; }, std::chrono::seconds(30)));
  project->stop();
  ASSERT_TRUE(poll_until(
      project, [&] { return project->getState() == KE2_STATE_UNKNOWN; }, std::chrono::seconds(30)));
  // The states end in their order: done, seeding, and none once stopped.
  std::vector<std::string> states;
  for (const std::string &line : cb.lines())
    if (line.rfind("status ", 0) == 0)
      states.push_back(line);
  ASSERT_GE(states.size(), 4u) << all_lines(cb.lines());
  EXPECT_EQ(std::vector<std::string>(states.end() - 4, states.end()),
            (std::vector<std::string>{"status 4 1", "status 5 4", "status 6 5", "status 0 6"}))
      << all_lines(cb.lines());
  std::lock_guard<std::mutex> hold(cb.lock);
  ASSERT_FALSE(cb.percents.empty()) << all_lines(cb.lines());
  EXPECT_TRUE(std::is_sorted(cb.percents.begin(), cb.percents.end())) << all_lines(cb.lines());
  EXPECT_EQ(cb.percents.back(), 100.0f);
  int64_t gameBytes = 0;
  for (const SourceFile &f : kGame)
    gameBytes += int64_t(f.size);
  EXPECT_GE(cb.downloaded, gameBytes);
}

// A CDN that caps each answer (here 20 kB/s) is asked several ranges at once: the
// network status shows the requests in flight to the one seed, and the game installs.
TEST(KedWebSeedFaults, SeveralRequestsRunAtOnceToOneSeed)
{
  PacedInstall install;
  ASSERT_TRUE(install.run(20000));
  std::lock_guard<std::mutex> hold(install.cb.lock);
  EXPECT_GE(install.cb.mostWebSeedRequests, 4) << all_lines(install.cb.lines());
}
} // namespace

namespace
{
// A web seed whose every answer is a redirect to the same path as a local file (the
// game's own bytes, so that following it would install): a redirect leads to web
// servers only, and the download ends with the seed named.
TEST(KedWebSeedFaults, RedirectToALocalFileIsNotFollowed)
{
  Game game;
  const int port = testutil::free_tcp_port();
  testutil::ServerProcess server;
  ASSERT_TRUE(
      server.start({"/usr/bin/python3", "-c",
                    "import http.server, sys, urllib.parse\n"
                    "class H(http.server.BaseHTTPRequestHandler):\n"
                    "    def do_GET(self):\n"
                    "        self.send_response(302)\n"
                    "        self.send_header('Location', 'file://' + sys.argv[2] + urllib.parse.urlsplit(self.path).path)\n"
                    "        self.send_header('Content-Length', '0')\n"
                    "        self.end_headers()\n"
                    "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n",
                    std::to_string(port), game.www},
                   game.dir.file("redirect.log")));
  ASSERT_TRUE(server.waitForPort(port));
  KeLogCapture log;
  Loader l;
  RecordingCB cb;
  l.loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), 1);
  cb.polling = true;
  IKestrun2DownloaderProject *project = l.loader->createProject("game", game.install.c_str(), &cb);
  project->download();
  ASSERT_TRUE(poll_until(
      project, [&] { return cb.has("downloaddone") || cb.has("error 8"); }, std::chrono::seconds(90)))
      << all_lines(cb.lines());
  EXPECT_TRUE(cb.has("error 8")) << all_lines(cb.lines());
  EXPECT_NE(std::string(project->getLastErrorText()).find("Web seed 127.0.0.1 answered "), std::string::npos)
      << project->getLastErrorText();
  EXPECT_NE(game.differences().find("data/a.bin "), std::string::npos);
}
} // namespace
